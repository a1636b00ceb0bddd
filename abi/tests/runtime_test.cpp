// Start-up, shut-down and the stream registry, with the simulated machine
// under the test's control. Each test case runs in a process of its own.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "error_hook.hpp"
#include "globals.hpp"
#include "log_capture.hpp"
#include "sim/machine.h"
#include "zp/task/executor.hpp"
#include "win/process.h"
#include "zephane.h"

namespace zp::abi {
namespace {

using testing::LogCapture;
using testing::LogLine;

// A safety net for conditions that another thread makes true.
bool eventually(const std::function<bool()> &condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::shared_ptr<ZephaneRuntime> current_runtime() {
  auto g = GlobalSlot::get().read();
  return g ? (*g)->runtime : nullptr;
}

ZephaneInitConfig config() { return ZephaneInitConfig{"test-host"}; }

class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    unsetenv("ZP_OVERRIDE_UNSUPPORTED_OS");
    unsetenv("SYSTEMROOT");
  }
  LogCapture log;
};

// ---------------------------------------------------------------- start-up

TEST_F(Runtime, StartAppliesProcessSettingsAndShutdownHandsThemBack) {
  sim::set_mouse_params({4, 12, 2});
  ASSERT_EQ(zephane_init(nullptr), ZEPHANE_INVALID_PARAMETER);
  const ZephaneInitConfig c = config();
  ASSERT_EQ(zephane_init(&c), ZEPHANE_SUCCESS);
  EXPECT_EQ(sim::dpi_awareness_context(),
            reinterpret_cast<std::uintptr_t>(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2));
  EXPECT_EQ(sim::priority_class(), HIGH_PRIORITY_CLASS);
  EXPECT_EQ(sim::execution_state(), ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED);
  EXPECT_EQ(sim::mouse_params(), (sim::MouseParams{0, 0, 0}));
  EXPECT_EQ(current_runtime()->user_agent(), "test-host");

  zephane_shutdown();
  EXPECT_EQ(sim::execution_state(), ES_CONTINUOUS);
  // The host's own tuning comes back, not a stock value.
  EXPECT_EQ(sim::mouse_params(), (sim::MouseParams{4, 12, 2}));
}

TEST_F(Runtime, FailedStartHandsBackTheExecutionState) {
  sim::set_monitors({});  // no primary display: the capture object cannot be made
  const ZephaneInitConfig c = config();
  EXPECT_EQ(zephane_init(&c), ZEPHANE_FAILURE);
  EXPECT_TRUE(log.contains({1, "runtime::runtime", "No primary video input"}));
  EXPECT_EQ(sim::execution_state(), ES_CONTINUOUS);
  EXPECT_EQ(current_runtime(), nullptr);
  EXPECT_EQ(zephane_outbound_stream_close(1), ZEPHANE_RUNTIME_NOT_INITIALIZED);
}

TEST_F(Runtime, FailedInjectorRestoresMouseAndFailsStart) {
  sim::set_mouse_params({6, 10, 1});
  sim::remove_export("user32.dll", "InjectKeyboardInput");
  const ZephaneInitConfig c = config();
  EXPECT_EQ(zephane_init(&c), ZEPHANE_FAILURE);
  EXPECT_EQ(sim::mouse_params(), (sim::MouseParams{6, 10, 1}));
  EXPECT_EQ(sim::execution_state(), ES_CONTINUOUS);
  EXPECT_EQ(current_runtime(), nullptr);
}

TEST_F(Runtime, StartOnAWorkerThreadIsRefusedWithoutEffect) {
  const ZephaneInitConfig c = config();
  auto answer = boost::asio::co_spawn(
      task::Runtime::get()->io(),
      [](ZephaneInitConfig c) -> boost::asio::awaitable<ZephaneResult> { co_return zephane_init(&c); }(c),
      boost::asio::use_future);
  EXPECT_EQ(answer.get(), ZEPHANE_FAILURE);
  EXPECT_EQ(current_runtime(), nullptr);
  EXPECT_TRUE(sim::execution_state_calls().empty());
  // The refusal left nothing behind that would stop a proper start.
  EXPECT_EQ(zephane_init(&c), ZEPHANE_SUCCESS);
  zephane_shutdown();
}

TEST_F(Runtime, ConcurrentStartsLetExactlyOneThrough) {
  std::atomic<int> successes{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      const ZephaneInitConfig c = config();
      (zephane_init(&c) == ZEPHANE_SUCCESS ? successes : failures)++;
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(successes, 1);
  EXPECT_EQ(failures, 3);
  EXPECT_NE(current_runtime(), nullptr);
  zephane_shutdown();
}

TEST_F(Runtime, StartAndShutdownGetTheirTurnWhileHostThreadsKeepCallingIn) {
  // More callers than processors, each calling in back to back and staying
  // inside the call for a while (the refused handler record's release runs
  // under the slot's read lock): at every moment some caller holds the slot
  // for reading, so a writer that waits for a moment without readers would
  // wait for ever.
  const unsigned callers = 2 * std::max(1u, std::thread::hardware_concurrency());
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> calls{0};
  const auto busy_release = [](void *) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        zephane_connection_set_connection_request_handler(1, {nullptr, busy_release, nullptr});
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return calls.load() > 10 * callers; }));

  // Run on a thread of their own so a starved writer fails the test instead
  // of hanging it (the time-out is only a safety net).
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const ZephaneInitConfig c = config();
    EXPECT_EQ(zephane_init(&c), ZEPHANE_SUCCESS);
    EXPECT_NE(current_runtime(), nullptr);
    zephane_shutdown();
    done = true;
  });
  const bool finished = eventually([&] { return done.load(); });
  stop = true;
  for (auto &t : threads) t.join();
  writer.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(current_runtime(), nullptr);
}

TEST_F(Runtime, NotificationWindowBroadcastsSystemEventsUntilShutdown) {
  const ZephaneInitConfig c = config();
  ASSERT_EQ(zephane_init(&c), ZEPHANE_SUCCESS);
  auto events = current_runtime()->subscribe_system_events();
  sim::broadcast_display_change();
  sim::set_clipboard_text("hello");
  EXPECT_EQ(std::get<SystemEvent>(events.blocking_recv()), SystemEvent::DisplayChanged);
  EXPECT_EQ(std::get<SystemEvent>(events.blocking_recv()), SystemEvent::ClipboardChanged);
  EXPECT_TRUE(sim::window_class_registered("zephane-sdk.broadcast-window"));
  EXPECT_EQ(sim::clipboard_listener_count(), 1u);

  zephane_shutdown();
  // The queue closes once the window thread has let go of its sender too.
  EXPECT_TRUE(std::holds_alternative<task::Closed>(events.blocking_recv()));
  EXPECT_TRUE(eventually([] { return sim::live_window_count() == 0; }));
}

// ---------------------------------------------------------------- streams

class Streams : public Runtime {
 protected:
  void SetUp() override {
    Runtime::SetUp();
    const ZephaneInitConfig c = config();
    ASSERT_EQ(zephane_init(&c), ZEPHANE_SUCCESS);
    runtime = current_runtime();
  }
  void TearDown() override {
    runtime.reset();
    zephane_shutdown();
  }

  // Announces a stream the way the streaming code does and waits until the
  // C interface knows it.
  std::shared_ptr<stream::OutboundStream> start_stream(StreamId id) {
    auto s = std::make_shared<stream::OutboundStream>(id);
    runtime->outbound_streams()->insert(id, s);
    EXPECT_EQ(runtime->events().try_send(RuntimeEvent::stream_start(id)), task::SendStatus::Ok);
    EXPECT_TRUE(eventually([&] {
      std::uint32_t out;
      return zephane_outbound_stream_get_peer_default_permissions(id, &out) == ZEPHANE_SUCCESS;
    }));
    return s;
  }

  std::shared_ptr<ZephaneRuntime> runtime;
};

TEST_F(Streams, IdsUseOnlyTheirLowByte) {
  auto s = start_stream(3);
  std::uint32_t perms = 99;
  EXPECT_EQ(zephane_outbound_stream_set_peer_default_permissions(259, 0x30), ZEPHANE_SUCCESS);
  EXPECT_EQ(zephane_outbound_stream_get_peer_default_permissions(3, &perms), ZEPHANE_SUCCESS);
  EXPECT_EQ(perms, 0x30u);
  EXPECT_EQ(zephane_outbound_stream_set_peer_default_permissions(3, 0x80), ZEPHANE_INVALID_PARAMETER);
  EXPECT_EQ(zephane_outbound_stream_get_peer_default_permissions(3, nullptr), ZEPHANE_INVALID_PARAMETER);
  EXPECT_EQ(zephane_outbound_stream_get_peer_default_permissions(4, &perms), ZEPHANE_NO_SUCH_STREAM);
  EXPECT_TRUE(log.contains({1, "zephanesdk", "expected runtime.outbound_stream(stream_id) to be Some(), but it was None"}));
}

TEST_F(Streams, PeerPermissionsChangeOnlyForMembers) {
  auto s = start_stream(5);
  std::uint32_t perms = 0;
  EXPECT_EQ(zephane_outbound_stream_get_peer_permissions(5, 42, &perms), ZEPHANE_NO_SUCH_PEER);
  EXPECT_EQ(zephane_outbound_stream_set_peer_permissions(5, 42, 0x10), ZEPHANE_SUCCESS);
  EXPECT_EQ(zephane_outbound_stream_get_peer_permissions(5, 42, &perms), ZEPHANE_NO_SUCH_PEER);
  s->add_member(42, 0x20);
  EXPECT_EQ(zephane_outbound_stream_set_peer_permissions(5, 42, 0x7F), ZEPHANE_SUCCESS);
  EXPECT_EQ(zephane_outbound_stream_get_peer_permissions(5, 42, &perms), ZEPHANE_SUCCESS);
  EXPECT_EQ(perms, 0x7Fu);
}

std::atomic<int> g_released{0};
void count_release(void *) { ++g_released; }
void on_peer(void *, std::uint64_t) {}

TEST_F(Streams, HandlerRecordsAreReleasedOnReplaceAndOnClose) {
  start_stream(7);
  g_released = 0;
  const ZephanePeerHandler first{nullptr, count_release, on_peer};
  EXPECT_EQ(zephane_outbound_stream_set_peer_join_handler(7, &first), ZEPHANE_SUCCESS);
  EXPECT_EQ(g_released, 0);
  EXPECT_EQ(zephane_outbound_stream_set_peer_join_handler(7, &first), ZEPHANE_SUCCESS);
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(zephane_outbound_stream_set_peer_join_handler(8, &first), ZEPHANE_NO_SUCH_STREAM);
  EXPECT_EQ(g_released, 2);
  EXPECT_EQ(zephane_outbound_stream_close(263), ZEPHANE_SUCCESS);
  EXPECT_EQ(g_released, 3);
  EXPECT_EQ(zephane_outbound_stream_close(7), ZEPHANE_NO_SUCH_STREAM);
}

TEST_F(Streams, EndOfAStreamStillHeldIsLoggedButRemoved) {
  auto s = start_stream(9);
  ASSERT_EQ(runtime->events().try_send(RuntimeEvent::stream_end(9)), task::SendStatus::Ok);
  EXPECT_TRUE(eventually([&] {
    std::uint32_t out;
    return zephane_outbound_stream_get_peer_default_permissions(9, &out) == ZEPHANE_NO_SUCH_STREAM;
  }));
  EXPECT_TRUE(log.contains({1, "runtime::runtime",
                            "Got RuntimeEvent::StreamEnd(9), however stream is still owned by atleast 1 peer"}));
  EXPECT_EQ(runtime->outbound_streams()->get(9), nullptr);
}

}  // namespace
}  // namespace zp::abi

namespace zp::abi {
namespace {
TEST(ResultNames, DebugFormsAreTheVariantNames) {
  EXPECT_STREQ(result_name(13), "BufferToSmall");
  EXPECT_STREQ(result_name(10), "RuntimeNotInitialized");
  EXPECT_STREQ(result_name(14), "NoSuchChannel");
}
}  // namespace
}  // namespace zp::abi

namespace zp {
namespace {
TEST(RuntimeEvents, DebugFormsNameTheStream) {
  EXPECT_EQ(debug_string(RuntimeEvent::stream_end(3)), "StreamEnd(3)");
  EXPECT_EQ(debug_string(RuntimeEvent::stream_start(255)), "StreamStart(255)");
  EXPECT_EQ(debug_string(SystemEvent::ClipboardChanged), "ClipboardChanged");
}
}  // namespace
}  // namespace zp

namespace zp::abi {
namespace {
TEST(ErrorHook, TerminationLeavesAReportWithABacktrace) {
  ASSERT_TRUE(error_hook_installed());
  EXPECT_DEATH(
      {
        try {
          throw std::runtime_error("escaped on purpose");
        } catch (...) {
          std::terminate();
        }
      },
      "uncaught exception: escaped on purpose(.|\n)*backtrace:");
}
}  // namespace
}  // namespace zp::abi
