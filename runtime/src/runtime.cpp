#include "zp/runtime/runtime.hpp"

#include <chrono>

#include "capture/capture.hpp"
#include "input/injector.hpp"
#include "memory_release.hpp"
#include "network/zephane_connection/zephane_connection.hpp"
#include "os.hpp"
#include "process.hpp"
#include "system/window_thread.hpp"
#include "zp/log.hpp"
#include "zp/task/spawn.hpp"
#include "zp/tovrin/context.hpp"

namespace zp {

namespace {
constexpr char kRuntimeTarget[] = "runtime::runtime";
// Long enough for a stream's or a peer's threads to have ended and freed
// what they held; short enough that a host sees its memory fall soon after.
constexpr auto kMemoryReleaseDelay = std::chrono::seconds(2);
// A release locks each of the host's arenas in turn: at most one a minute.
constexpr auto kMemoryReleaseInterval = std::chrono::minutes(1);
}  // namespace

ZephaneRuntime::~ZephaneRuntime() {
  // The order matters: the transport goes before the queues it may feed, and
  // the execution state is handed back last.
  capture_.reset();
  context_.reset();
  outgoing_events_.reset();
  events_.reset();
  injector_.reset();
  outbound_streams_.reset();
  user_agent_.clear();
  system_events_.reset();
  alive_.reset();
  keep_awake_.reset();
}

std::optional<task::Receiver<RuntimeEvent>> ZephaneRuntime::take_outgoing_events() {
  std::lock_guard lock(outgoing_mutex_);
  auto r = std::move(outgoing_events_);
  outgoing_events_.reset();
  return r;
}

std::shared_ptr<ZephaneRuntime> ZephaneRuntime::init(InitConfig config) {
  if (!check_os_supported()) return nullptr;

  ZP_LOG_INFO(kRuntimeTarget, "Initializing ZephaneSDK");

  configure_process();
  // From here a failure must hand the execution state back.
  auto keep_awake = std::make_unique<KeepAwake>();

  auto [internal_tx, internal_rx] = task::bounded<RuntimeEvent>(kRuntimeEventCapacity);
  auto [outgoing_tx, outgoing_rx] = task::bounded<RuntimeEvent>(kRuntimeEventCapacity);

  auto capture = capture::Capture::create();
  if (!capture) {
    ZP_LOG_ERROR(kRuntimeTarget, "{}", capture.error().display());
    return nullptr;
  }

  task::BroadcastSender<SystemEvent> system_events(kSystemEventCapacity);

  auto alive = std::make_shared<system::AliveToken>();
  system::start_message_pump_thread(alive, system_events);

  auto context = tovrin::Context::init();
  if (!context) {
    ZP_LOG_ERROR(kRuntimeTarget, "Tovrin initialization failed: {}", tovrin::display_string(context.error()));
    return nullptr;
  }

  auto injector = input::Injector::create();
  if (!injector) {
    ZP_LOG_ERROR(kRuntimeTarget, "{}", injector.error().display());
    return nullptr;
  }

  auto streams = std::make_shared<stream::OutboundStreams>();

  configure_process();

  std::shared_ptr<ZephaneRuntime> rt(new ZephaneRuntime());
  rt->capture_ = std::move(capture).value();
  rt->context_ = std::move(context).value();
  rt->outgoing_events_.emplace(std::move(outgoing_rx));
  rt->events_ = std::move(internal_tx);
  rt->injector_ = std::move(injector).value();
  rt->outbound_streams_ = std::move(streams);
  rt->user_agent_ = std::move(config.user_agent);
  rt->system_events_.emplace(std::move(system_events));
  rt->alive_ = std::move(alive);
  rt->keep_awake_ = std::move(keep_awake);
  if (host_allows_memory_release()) {
    rt->memory_release_ = MemoryRelease::create(task::Clock::system(), kMemoryReleaseDelay, kMemoryReleaseInterval);
  }

  task::spawn(process_outgoing_events(rt, std::move(internal_rx), std::move(outgoing_tx)),
              "process_outgoing_events");
  return rt;
}

boost::asio::awaitable<void> process_outgoing_events(std::weak_ptr<ZephaneRuntime> weak,
                                                     task::Receiver<RuntimeEvent> internal,
                                                     task::Sender<RuntimeEvent> outgoing) {
  for (;;) {
    auto event = co_await internal.recv();
    if (!event) co_return;
    auto rt = weak.lock();
    if (!rt) co_return;
    if (event->kind == RuntimeEvent::Kind::StreamEnd) {
      auto registered = rt->outbound_streams()->get(event->stream_id);
      // A newer stream took the id after this one left the registry (a
      // set-up that failed takes its stream out before posting the end): the
      // end is not about it.
      const bool newer = registered && event->serial != 0 && registered->serial() != event->serial;
      if (!newer) {
        if (registered) {
          ZP_LOG_ERROR(kRuntimeTarget,
                       "Got RuntimeEvent::StreamEnd({}), however stream is still owned by atleast 1 peer",
                       event->stream_id);
        }
        rt->outbound_streams()->remove(event->stream_id);
      }
      rt->release_freed_memory_soon();
    }
    // Not holding the runtime while waiting for room in the outgoing queue.
    rt.reset();
    if (auto unsent = co_await outgoing.send(*event)) {
      ZP_LOG_WARN(kRuntimeTarget, "process_outgoing_events failed to forward event: SendError({})",
                  debug_string(*unsent));
      co_return;
    }
  }
}

void ZephaneRuntime::release_freed_memory_soon() const {
  if (memory_release_) memory_release_->request();
}

boost::asio::awaitable<Result<StartedConnection>> ZephaneRuntime::create_connection(
    std::string gateway_url, ConnectionConfig config) {
  // The steps live with the connection; this only hands over the runtime's
  // handles.
  return network::ZephaneConnection::create(std::move(gateway_url), std::move(config),
                                            network::RuntimeHandles{weak_from_this(), events_});
}

}  // namespace zp
