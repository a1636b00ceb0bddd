// Start-up and shut-down of the SDK.
#include <chrono>
#include <cstring>
#include <mutex>

#include "globals.hpp"
#include "stream_registry.hpp"
#include "zp/runtime/stream_loops.hpp"
#include "zp/task/executor.hpp"
#include "zp/task/spawn.hpp"
#include "zp/text.hpp"

namespace zp::abi {
namespace {
// Concurrent starts run one after the other; each still gets the answer it
// would get alone.
std::mutex g_init_mutex;
// How long a shut-down waits for the stream loops to end: a loop's step
// (waiting for room for one frame, stopping its capture) takes well under a
// second; this only bounds a loop that something else still holds.
constexpr std::chrono::milliseconds kStreamLoopsEnd{5000};
}  // namespace
}  // namespace zp::abi

extern "C" ZephaneResult zephane_init(const ZephaneInitConfig *config) {
  using namespace zp::abi;
  return guarded("zephane_init", [&]() -> Result {
    if (config == nullptr) {
      log_absent(kTarget, "config");
      return Result::InvalidParameter;
    }
    std::string user_agent;
    if (config->user_agent != nullptr) {
      user_agent.assign(config->user_agent, std::strlen(config->user_agent));
      if (auto err = zp::text::utf8_error(user_agent)) {
        ZP_LOG_ERROR(kTarget, "{}", *err);
        return Result::InvalidParameter;
      }
    }
    if (zp::task::Runtime::get() == nullptr) return Result::Failure;
    // Start-up blocks its caller, which a worker thread must never do; and a
    // thread inside an export already holds the slot it would have to write.
    if (zp::task::Runtime::on_worker_thread() || GlobalSlot::held_by_this_thread()) {
      ZP_LOG_ERROR(kTarget, "zephane_init must not be called from inside a callback of the SDK");
      return Result::Failure;
    }

    std::lock_guard serial(g_init_mutex);
    if (GlobalSlot::get().read()) return Result::Failure;

    auto runtime = zp::ZephaneRuntime::init(zp::InitConfig{std::move(user_agent)});
    if (!runtime) return Result::Failure;

    auto outgoing = runtime->take_outgoing_events();
    zp::task::spawn(stream_registry_task(std::move(*outgoing)), "stream_registry_task");
    GlobalSlot::get().store(std::make_unique<RuntimeGlobals>(std::move(runtime)));
    return Result::Success;
  });
}

extern "C" void zephane_shutdown(void) {
  using namespace zp::abi;
  guarded_void("zephane_shutdown", [] {
    if (GlobalSlot::held_by_this_thread()) {
      // Waiting for our own read lock would never end.
      ZP_LOG_ERROR(kTarget, "zephane_shutdown must not be called from inside an SDK call");
      return;
    }
    if (auto globals = GlobalSlot::get().take()) {
      // Released outside the lock: releasing runs host code that may call in.
      globals->runtime.reset();
      globals->connections.clear();
      globals->streams.clear();
    }
    // The task runtime stays, and each stream loop ends on it once its
    // stream has gone, releasing the capture engine's objects; a host that
    // ends its process after this call would otherwise destroy the
    // library's globals under them. A handler's worker does not wait: the
    // loops may need that very worker to end. A host thread waits also when
    // the globals went earlier (a shut-down from a handler), so its own call
    // tells it when it may leave.
    if (zp::task::Runtime::on_worker_thread()) return;
    if (zp::stream::wait_for_stream_loops(std::chrono::milliseconds(0))) return;
    ZP_LOG_DEBUG(kTarget, "zephane_shutdown: waiting for the stream loops to end");
    if (!zp::stream::wait_for_stream_loops(kStreamLoopsEnd)) {
      ZP_LOG_WARN(kTarget, "zephane_shutdown: stream loops still run after {} ms; returning without them",
                  kStreamLoopsEnd.count());
    }
  });
}
