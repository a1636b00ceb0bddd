// Start-up, shut-down and the stream registry, with the simulated machine
// under the test's control. Each test case runs in a process of its own.
// GCC 12 sees a received broadcast variant as maybe uninitialised (a false
// positive at -O2 with sanitizers).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <set>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture_double.hpp"
#include "connection_handlers.hpp"
#include "error_hook.hpp"
#include "models/zephane/logic.hpp"
#include "models/zephane/media.hpp"
#include "network/peer/data_channels.hpp"
#include "network/peer/logic_handler.hpp"
#include "globals.hpp"
#include "stream_registry.hpp"
#include "input_record.hpp"
#include "capture/bridge_session_host.hpp"
#include "capture/host_media.hpp"
#include "win/atl/atlbase.h"
#include "win/d3d/d3d11.h"
#include "win/kernel32/handles.h"
#include "win/kernel32/synch.h"
#include "win/mf/mferror.h"
#include "win/wil/result.h"
#include "log_capture.hpp"
#include "sim/graphics.h"
#include "sim/machine.h"
#include "zp/runtime/stream_loops.hpp"
#include "zp/runtime_testing/detached_connection.hpp"
#include "zp/task/executor.hpp"
#include "win/process.h"
#include "zephane.h"

namespace zp::abi {
namespace {

using testing::LogCapture;
using testing::LogLine;

// A safety net for conditions that another thread makes true.
bool eventually(const std::function<bool()> &condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
    describe_machine();
    unsetenv("ZP_OVERRIDE_UNSUPPORTED_OS");
    unsetenv("SYSTEMROOT");
  }
  // Changes to the default machine, made before the runtime starts.
  virtual void describe_machine() {}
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

// The runtime's capture object is built over the machine's engine: its
// display is the engine's video input, its encoder the NVENC entry, and a
// started capture delivers the drawn desktop as encoded video, a key frame
// with its sequence header first.
TEST_F(Runtime, StartBuildsTheCaptureOverTheMachinesEngine) {
  const ZephaneInitConfig c = config();
  ASSERT_EQ(zephane_init(&c), ZEPHANE_SUCCESS);
  auto capture = current_runtime()->capture();
  ASSERT_TRUE(capture);
  const std::string device = "\\\\.\\DISPLAY1";
  EXPECT_EQ(capture->primary_video_input().device_name, device);
  auto current = capture->current_display_mode();
  ASSERT_TRUE(current) << current.error().display();
  const WidthHeightFps mode{current->width, current->height, current->refresh_rate};
  auto picked = capture->pick_encoder_variant(mode);
  ASSERT_TRUE(picked) << picked.error().display();
  EXPECT_EQ(picked->second.name, "H.264 High");

  auto configuration = capture->video_only_configuration(mode);
  configuration.encoder = picked->first;
  configuration.variant = picked->second;
  auto events = capture->subscribe();
  ASSERT_TRUE(events);
  auto started = capture->start(configuration, mode);
  ASSERT_TRUE(started) << started.error().display();
  sim::fill_desktop(device, 0xFF336699);
  sim::present_desktop(device);

  std::optional<capture::VideoData> video;
  ASSERT_TRUE(eventually([&] {
    auto received = events->try_recv();
    if (!received) return false;
    auto *event = std::get_if<capture::CaptureEventPtr>(&*received);
    if (event == nullptr) return true;  // lagged or closed: fails below
    if (auto *data = std::get_if<capture::VideoData>(&(*event)->value)) video = *data;
    return video.has_value();
  }));
  ASSERT_TRUE(video) << "the broadcast lagged or closed";
  EXPECT_TRUE(video->key_frame);
  EXPECT_EQ(std::vector<int>({video->content.width, video->content.height}),
            std::vector<int>({static_cast<int>(mode.width), static_cast<int>(mode.height)}));
  // Length-prefixed NAL units: a sequence parameter set comes before the
  // first IDR slice.
  std::vector<int> types;
  for (std::size_t at = 0; at + 5 <= video->data.size();) {
    const std::size_t length = (std::size_t{video->data[at]} << 24) | (std::size_t{video->data[at + 1]} << 16) |
                               (std::size_t{video->data[at + 2]} << 8) | video->data[at + 3];
    types.push_back(video->data[at + 4] & 0x1F);
    at += 4 + length;
  }
  const auto sps = std::find(types.begin(), types.end(), 7);
  const auto idr = std::find(types.begin(), types.end(), 5);
  EXPECT_TRUE(sps < idr && idr != types.end()) << "NAL unit types " << ::testing::PrintToString(types);

  EXPECT_TRUE(capture->stop_and_restore_display());
  capture.reset();
  zephane_shutdown();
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
  std::shared_ptr<stream::OutboundStream> start_stream(StreamId id, bool host_fed = false) {
    auto s = std::make_shared<stream::OutboundStream>(id, host_fed);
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

// ------------------------------------------------------- stream events

// Records what the host's stream handlers were called with.
struct HostSide {
  std::mutex mutex;
  std::vector<std::string> calls;
  int released = 0;

  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
  static HostSide &of(void *u) { return *static_cast<HostSide *>(u); }
  static void release(void *u) {
    std::lock_guard lock(of(u).mutex);
    ++of(u).released;
  }
};

OutboundStreamEvent input_event(std::uint64_t peer, RemoteInput input) {
  return {OutboundStreamEvent::ByofbInput{PeerId{peer}, std::move(input)}};
}

TEST_F(Streams, EventsReachOnlyTheirOwnHandlers) {
  auto s = start_stream(12, true);
  HostSide host;
  const ZephanePeerHandler join{&host, HostSide::release, [](void *u, std::uint64_t p) {
                                  HostSide::of(u).add("join " + std::to_string(p));
                                }};
  const ZephanePeerHandler leave{&host, HostSide::release, [](void *u, std::uint64_t p) {
                                   HostSide::of(u).add("leave " + std::to_string(p));
                                 }};
  const ZephaneInputHandler input{&host, HostSide::release, [](void *u, const ZephaneStreamInput *in) {
                                    std::string call = "input " + std::to_string(in->peer_id) + " kind " +
                                                       std::to_string(in->input.kind);
                                    if (in->input.kind == 8) call += std::string(" ") + in->input.payload.logical_input.input_string;
                                    if (in->input.kind == 3)
                                      call += " " + std::to_string(in->input.payload.mouse_absolute.x) + "," +
                                              std::to_string(in->input.payload.mouse_absolute.y);
                                    HostSide::of(u).add(call);
                                  }};
  const ZephaneCloseHandler close{&host, HostSide::release, [](void *u, std::uint32_t c) {
                                    HostSide::of(u).add("close " + std::to_string(c));
                                  }};
  ASSERT_EQ(zephane_outbound_stream_set_peer_join_handler(12, &join), ZEPHANE_SUCCESS);
  ASSERT_EQ(zephane_outbound_stream_set_peer_leave_handler(12, &leave), ZEPHANE_SUCCESS);
  ASSERT_EQ(zephane_outbound_stream_set_input_handler(12, &input), ZEPHANE_SUCCESS);
  ASSERT_EQ(zephane_outbound_stream_set_close_handler(12, &close), ZEPHANE_SUCCESS);

  auto events = s->event_sender();
  using E = OutboundStreamEvent;
  ASSERT_EQ(events.try_send(E{E::Join{PeerId{5}}}), task::SendStatus::Ok);
  ASSERT_EQ(events.try_send(E{E::Leave{PeerId{6}}}), task::SendStatus::Ok);
  // A text with a NUL would reach the host cut short: never delivered.
  ASSERT_EQ(events.try_send(input_event(5, {remote_input::LogicalInput{std::string("ab\0cd", 5)}})),
            task::SendStatus::Ok);
  ASSERT_EQ(events.try_send(input_event(5, {remote_input::LogicalInput{"héllo"}})), task::SendStatus::Ok);
  ASSERT_EQ(events.try_send(input_event(7, {remote_input::MouseAbsolute{-3, 40}})), task::SendStatus::Ok);
  // Stream errors reach no handler: no export sets the error slot.
  ASSERT_EQ(events.try_send(E{E::Error{StreamError::NoAvailableEncoder}}), task::SendStatus::Ok);
  ASSERT_EQ(events.try_send(E{E::Close{}}), task::SendStatus::Ok);
  ASSERT_TRUE(eventually([&] { return host.seen().size() == 5; }));
  EXPECT_EQ(host.seen(), (std::vector<std::string>{"join 5", "leave 6", "input 5 kind 8 héllo",
                                                   "input 7 kind 3 -3,40", "close 0"}));
  EXPECT_TRUE(log.contains({1, "zephanesdk::zephane_stream",
                            "expected input_to_c(&input) to be Ok, but it was a text holds a NUL byte at position 2"}));
  const auto released = [&] {
    std::lock_guard lock(host.mutex);
    return host.released;
  };
  EXPECT_EQ(released(), 0);
  EXPECT_EQ(zephane_outbound_stream_close(12), ZEPHANE_SUCCESS);
  // The event task holds the handlers until it has ended: their records go
  // on its thread, after the close returned.
  EXPECT_TRUE(eventually([&] { return released() == 4; }));
  EXPECT_EQ(released(), 4);
}

// The runtime may report a stream's end while the acceptance's success call
// is still setting the stream's handlers (its events are held back until
// that call returns): the entry stays for those setters, and the handlers
// then get the join, leave and close the stream queued before it went.
TEST_F(Streams, AStreamThatEndsDuringItsAcceptanceStillReachesTheHandlersSetThere) {
  // The slot's object lives until the shut-down in TearDown; its lock is
  // not held here, as the calls below take it themselves.
  RuntimeGlobals *globals = nullptr;
  {
    auto slot = GlobalSlot::get().read();
    ASSERT_TRUE(slot);
    globals = &**slot;
  }
  RuntimeGlobals &g = *globals;
  g.stream_holds->hold(14);
  auto s = start_stream(14);
  {
    // The sender goes at once: the event task ends when the queue does.
    auto events = s->event_sender();
    using E = OutboundStreamEvent;
    ASSERT_EQ(events.try_send(E{E::Join{PeerId{5}}}), task::SendStatus::Ok);
    ASSERT_EQ(events.try_send(E{E::Leave{PeerId{5}}}), task::SendStatus::Ok);
    ASSERT_EQ(events.try_send(E{E::Close{}}), task::SendStatus::Ok);
  }
  runtime->outbound_streams()->remove(14);
  s.reset();  // the entry's reference is the last: its queue ends with it
  ASSERT_EQ(runtime->events().try_send(RuntimeEvent::stream_end(14)), task::SendStatus::Ok);
  // The registry takes its events in order: once stream 15 is known, the
  // end of 14 has been handled.
  auto later = start_stream(15);

  HostSide host;
  const ZephanePeerHandler join{&host, HostSide::release, [](void *u, std::uint64_t p) {
                                  HostSide::of(u).add("join " + std::to_string(p));
                                }};
  const ZephanePeerHandler leave{&host, HostSide::release, [](void *u, std::uint64_t p) {
                                   HostSide::of(u).add("leave " + std::to_string(p));
                                 }};
  const ZephaneCloseHandler close{&host, HostSide::release, [](void *u, std::uint32_t c) {
                                    HostSide::of(u).add("close " + std::to_string(c));
                                  }};
  ASSERT_EQ(zephane_outbound_stream_set_peer_join_handler(14, &join), ZEPHANE_SUCCESS);
  ASSERT_EQ(zephane_outbound_stream_set_peer_leave_handler(14, &leave), ZEPHANE_SUCCESS);
  ASSERT_EQ(zephane_outbound_stream_set_close_handler(14, &close), ZEPHANE_SUCCESS);
  EXPECT_TRUE(host.seen().empty());  // held until the success call returns

  start_stream_events(g, 14, [&] { g.stream_holds->release(14); });
  EXPECT_TRUE(eventually([&] { return host.seen().size() == 3; }));
  EXPECT_EQ(host.seen(), (std::vector<std::string>{"join 5", "leave 5", "close 0"}));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(host.mutex);
    return host.released == 3;
  }));
  std::uint32_t level = 0;
  EXPECT_EQ(zephane_outbound_stream_get_peer_default_permissions(14, &level), ZEPHANE_NO_SUCH_STREAM);
}

TEST_F(Streams, AnEventAfterCloseEndsTheTaskWithoutCallingTheHost) {
  auto s = start_stream(13);
  HostSide host;
  const ZephaneCloseHandler close{&host, HostSide::release, [](void *u, std::uint32_t c) {
                                    HostSide::of(u).add("close " + std::to_string(c));
                                  }};
  ASSERT_EQ(zephane_outbound_stream_set_close_handler(13, &close), ZEPHANE_SUCCESS);
  ASSERT_EQ(zephane_outbound_stream_close(13), ZEPHANE_SUCCESS);
  ASSERT_EQ(s->event_sender().try_send({OutboundStreamEvent::Close{}}), task::SendStatus::Ok);
  EXPECT_TRUE(eventually([&] {
    return log.contains({1, "zephanesdk::zephane_stream", "expected weak_inner.upgrade() to be Some(), but it was None"});
  }));
  EXPECT_TRUE(host.seen().empty());
  EXPECT_EQ(host.released, 1);
  // The receiver was taken once, by the C interface.
  EXPECT_FALSE(s->take_event_receiver().has_value());
}

TEST(InputRecords, FieldsLandWhereTheHostReadsThem) {
  models::zephane::TouchAbsolute t1{}, t2{};
  t1.pointer_info.pointer_id = 1;
  t1.pointer_info.x = -5;
  t1.touch_mask.bits = 0x4;
  t1.pressure = 512;
  t2.pointer_info.pointer_id = 2;
  t2.contact_bottom = 77;
  auto touches = input_to_c({remote_input::TouchesAbsolute{{t1, t2}}});
  ASSERT_TRUE(touches);
  const ZephaneInputRecord &tr = (*touches)->record();
  EXPECT_EQ(tr.kind, 9u);
  ASSERT_EQ(tr.payload.touches_absolute.count, 2u);
  EXPECT_EQ(tr.payload.touches_absolute.touches[0].pointer_info.x, -5);
  EXPECT_EQ(tr.payload.touches_absolute.touches[0].touch_mask, 0x4u);
  EXPECT_EQ(tr.payload.touches_absolute.touches[0].pressure, 512u);
  EXPECT_EQ(tr.payload.touches_absolute.touches[1].pointer_info.pointer_id, 2u);
  EXPECT_EQ(tr.payload.touches_absolute.touches[1].contact_bottom, 77);

  models::zephane::PenAbsolute pen{};
  pen.pointer_info.frame_id = 9;
  pen.pen_flags.bits = 0x2;
  pen.tilt_y = -30;
  auto p = input_to_c({pen});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->record().kind, 10u);
  EXPECT_EQ((*p)->record().payload.pen_absolute.frame_id, 9u);
  EXPECT_EQ((*p)->record().payload.pen_absolute.pen_flags, 0x2u);
  EXPECT_EQ((*p)->record().payload.pen_absolute.tilt_y, -30);

  models::zephane::GamepadReport pad{};
  pad.buttons.bits = 0x1000;
  pad.right_thumb_y = -1;
  pad.slot = 3;
  auto g = input_to_c({pad});
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->record().kind, 1u);
  EXPECT_EQ((*g)->record().payload.gamepad_report.buttons, 0x1000u);
  EXPECT_EQ((*g)->record().payload.gamepad_report.right_thumb_y, -1);
  EXPECT_EQ((*g)->record().payload.gamepad_report.slot, 3);

  auto clip = input_to_c({remote_input::SetClipboardText{"copied"}});
  ASSERT_TRUE(clip);
  EXPECT_EQ((*clip)->record().kind, 12u);
  EXPECT_STREQ((*clip)->record().payload.set_clipboard_text.text, "copied");
}

// ------------------------------------------------------------ input filter

struct FilterSide {
  std::uint8_t answer = 1;
  int calls = 0;
  int released = 0;
  ZephaneInputFilterRecord last{};
  std::string last_text;
  std::uint32_t last_kind = 0;
};

std::uint8_t filter_fn(void *u, const ZephaneInputFilterRecord *r) {
  auto &f = *static_cast<FilterSide *>(u);
  ++f.calls;
  f.last = *r;
  f.last_text.assign(reinterpret_cast<const char *>(r->text), r->text_length);
  f.last_kind = r->input->kind;
  return f.answer;
}

TEST_F(Streams, FilterAnswersPassOddValuesAndTwo) {
  auto s = start_stream(14);
  FilterSide f;
  const ZephaneInputFilter record{&f, [](void *u) { ++static_cast<FilterSide *>(u)->released; }, filter_fn};
  ASSERT_EQ(zephane_outbound_stream_set_input_filter(14, &record), ZEPHANE_SUCCESS);
  const RemoteInput click{remote_input::MouseClick{}};
  const struct {
    std::uint8_t answer;
    bool passes;
  } cases[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, false}, {254, false}, {255, true}};
  for (const auto &c : cases) {
    f.answer = c.answer;
    EXPECT_EQ(s->filter_allows(99, click, "seat-2"), c.passes) << int(c.answer);
  }
  EXPECT_EQ(f.calls, 7);
  EXPECT_EQ(f.last.peer_id, 99u);
  EXPECT_EQ(f.last.stream_id, 14);
  EXPECT_EQ(f.last_kind, 5u);
  EXPECT_EQ(f.last_text, "seat-2");

  // A text with a NUL blocks the input without asking the host.
  f.answer = 1;
  EXPECT_FALSE(s->filter_allows(99, {remote_input::SetClipboardText{std::string("a\0", 2)}}, ""));
  EXPECT_EQ(f.calls, 7);

  // The replaced filter's record goes when its last holder lets go of it.
  auto held = s->input_filter();
  const ZephaneInputFilter no_handler{&f, [](void *u) { ++static_cast<FilterSide *>(u)->released; }, nullptr};
  ASSERT_EQ(zephane_outbound_stream_set_input_filter(14, &no_handler), ZEPHANE_SUCCESS);
  EXPECT_EQ(f.released, 0);
  held.reset();
  EXPECT_EQ(f.released, 1);
  EXPECT_TRUE(s->filter_allows(99, click, ""));  // no handler: the input passes
  EXPECT_EQ(f.calls, 7);
  s->set_input_filter(nullptr);
  EXPECT_EQ(f.released, 2);
}

// -------------------------------------------------------- host submissions

// Devices and textures of the simulated adapters, as a host application and
// the capture engine make them.
struct Gpu {
  CComPtr<ID3D11Device> device;
  CComPtr<ID3D11DeviceContext> context;
};

Gpu make_gpu(UINT adapter_index = 0) {
  Gpu g;
  CComPtr<IDXGIFactory1> factory;
  EXPECT_EQ(CreateDXGIFactory1(uuid_of<IDXGIFactory1>(), reinterpret_cast<void **>(&factory)), S_OK);
  CComPtr<IDXGIAdapter1> adapter;
  EXPECT_EQ(factory->EnumAdapters1(adapter_index, &adapter), S_OK);
  EXPECT_EQ(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                              D3D11_SDK_VERSION, &g.device, nullptr, &g.context),
            S_OK);
  return g;
}

constexpr UINT kHostWidth = 64;
constexpr UINT kHostHeight = 48;

D3D11_TEXTURE2D_DESC frame_desc(UINT misc = 0, UINT width = kHostWidth, UINT height = kHostHeight) {
  D3D11_TEXTURE2D_DESC d{};
  d.Width = width;
  d.Height = height;
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  d.SampleDesc = {1, 0};
  d.Usage = D3D11_USAGE_DEFAULT;
  d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  d.MiscFlags = misc;
  return d;
}

// One colour over the whole frame; without a colour, the texture as made.
CComPtr<ID3D11Texture2D> make_texture(ID3D11Device *device, const D3D11_TEXTURE2D_DESC &d,
                                      std::optional<std::uint32_t> bgra = std::nullopt) {
  CComPtr<ID3D11Texture2D> t;
  std::vector<std::uint32_t> pixels(std::size_t{d.Width} * d.Height, bgra.value_or(0));
  const D3D11_SUBRESOURCE_DATA initial{pixels.data(), d.Width * 4, 0};
  EXPECT_EQ(device->CreateTexture2D(&d, bgra ? &initial : nullptr, &t), S_OK);
  return t;
}

// The texture's pixels read back on `gpu`, holding its keyed mutex if it
// has one.
std::vector<std::uint32_t> pixels_of(const Gpu &gpu, ID3D11Texture2D *texture) {
  D3D11_TEXTURE2D_DESC d{};
  texture->GetDesc(&d);
  D3D11_TEXTURE2D_DESC staging_desc = d;
  staging_desc.Usage = D3D11_USAGE_STAGING;
  staging_desc.BindFlags = 0;
  staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  staging_desc.MiscFlags = 0;
  CComPtr<ID3D11Texture2D> staging;
  EXPECT_EQ(gpu.device->CreateTexture2D(&staging_desc, nullptr, &staging), S_OK);
  CComQIPtr<IDXGIKeyedMutex> mutex(texture);
  if (mutex) {
    EXPECT_EQ(mutex->AcquireSync(0, INFINITE), S_OK);
  }
  gpu.context->CopyResource(staging, texture);
  if (mutex) {
    EXPECT_EQ(mutex->ReleaseSync(0), S_OK);
  }
  D3D11_MAPPED_SUBRESOURCE mapped{};
  EXPECT_EQ(gpu.context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
  std::vector<std::uint32_t> out(std::size_t{d.Width} * d.Height);
  for (UINT y = 0; y < d.Height; ++y) {
    const auto *row = static_cast<const std::uint8_t *>(mapped.pData) + y * mapped.RowPitch;
    std::memcpy(out.data() + std::size_t{y} * d.Width, row, d.Width * 4);
  }
  gpu.context->Unmap(staging, 0);
  return out;
}

std::vector<std::uint32_t> flat(std::uint32_t bgra) {
  return std::vector<std::uint32_t>(std::size_t{kHostWidth} * kHostHeight, bgra);
}

ULONG refs(IUnknown *object) {
  object->AddRef();
  return object->Release();
}

ZephaneResult submit_frame(std::uint32_t stream, ID3D11Texture2D *texture) {
  const ZephaneVideoSubmitOptions options{0, texture};
  return zephane_outbound_stream_submit_video(stream, &options);
}

bool signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// The stream's session host, driven as the engine's produce adapter drives it.
struct EngineSide {
  std::shared_ptr<capture::host::SessionHost> host;
  std::optional<D3D11_TEXTURE2D_DESC> format;

  HRESULT start(ID3D11Device *device) {
    auto wrapped = std::make_shared<capture::host::windows::Device>();
    wrapped->device = device;
    format.reset();
    try {
      host->start(wrapped, [&](const capture::host::windows::BufferFormat &given) { format = given.desc; });
    } catch (const wil::ResultException &failure) {
      return failure.GetErrorCode();
    }
    return S_OK;
  }
  CComPtr<ID3D11Texture2D> next() {
    CComPtr<ID3D11Texture2D> texture;
    host->next(0, 0, [&](capture::host::windows::Buffer buffer) { texture = buffer.texture; });
    return texture;
  }
};

// A second adapter, added once the runtime stands (its capture inputs are
// those of the default machine).
class HostTextures : public Streams {
 protected:
  void SetUp() override {
    Streams::SetUp();
    sim::Adapter second = sim::default_adapter();
    second.description = u"Simulated Second Adapter";
    second.luid = LUID{0x5151, 0};
    second.instance_id = "PCI\\VEN_10DE&DEV_2485&SUBSYS_146B10DE&REV_A1\\4&1A2B3C4D&0&0010";
    sim::set_adapters({sim::default_adapter(), second});
  }
};

TEST_F(HostTextures, SubmissionsAnswerByHostStateDescriptionAndDevice) {
  start_stream(20);
  auto hosted = start_stream(21, true);
  const Gpu engine = make_gpu();
  const Gpu host = make_gpu();
  const Gpu other_adapter = make_gpu(1);
  auto frame = make_texture(host.device, frame_desc(), 0xFF102030);
  EXPECT_EQ(submit_frame(20, frame), ZEPHANE_NOT_BYOFB);
  EXPECT_EQ(submit_frame(21, frame), ZEPHANE_BYOFB_SESSION_NOT_READY);
  ZephaneVideoSubmitOptions no_texture{0, nullptr};
  EXPECT_EQ(zephane_outbound_stream_submit_video(21, &no_texture), ZEPHANE_INVALID_PARAMETER);
  EXPECT_EQ(zephane_outbound_stream_submit_video(21, nullptr), ZEPHANE_INVALID_PARAMETER);

  const auto &state = hosted->host_state();
  state->set_size(kHostWidth, kHostHeight);
  EngineSide side{hosted->session_host()};
  ASSERT_EQ(side.start(engine.device), S_OK);
  ASSERT_TRUE(side.format);
  const D3D11_TEXTURE2D_DESC &f = *side.format;
  EXPECT_EQ(std::vector<UINT>({f.Width, f.Height, f.MipLevels, f.ArraySize, UINT(f.Format), f.SampleDesc.Count,
                               f.SampleDesc.Quality, UINT(f.Usage), f.BindFlags, f.CPUAccessFlags, f.MiscFlags}),
            std::vector<UINT>({kHostWidth, kHostHeight, 1, 1, 87, 1, 0, 0, 8, 0, 0x900}));
  CComPtr<ID3D11Texture2D> shared = side.next();
  ASSERT_TRUE(shared);
  const auto blank = pixels_of(engine, shared);

  // Another description is refused and copies nothing.
  struct {
    const char *what;
    D3D11_TEXTURE2D_DESC desc;
  } mismatched[] = {{"width", frame_desc()}, {"height", frame_desc()}, {"format", frame_desc()},
                    {"mip levels", frame_desc()}, {"array size", frame_desc()}};
  mismatched[0].desc.Width += 2;
  mismatched[1].desc.Height -= 2;
  mismatched[2].desc.Format = DXGI_FORMAT_NV12;
  mismatched[3].desc.MipLevels = 2;
  mismatched[4].desc.ArraySize = 2;
  for (const auto &c : mismatched) {
    auto texture = make_texture(host.device, c.desc);
    EXPECT_EQ(submit_frame(21, texture), ZEPHANE_INVALID_TEXTURE_FORMAT) << c.what;
    EXPECT_EQ(refs(texture), 1u) << c.what;
  }
  EXPECT_EQ(pixels_of(engine, shared), blank);

  // From the engine's own device: copied there, the host texture never
  // opened elsewhere (no copy queue to flush).
  const capture::TextureEvents &events = state->events();
  auto own = make_texture(engine.device, frame_desc(), 0xFF0000FF);
  EXPECT_EQ(submit_frame(21, own), ZEPHANE_SUCCESS);
  const auto blank_after_own = pixels_of(engine, shared);
  EXPECT_EQ(blank_after_own, flat(0xFF0000FF));
  EXPECT_FALSE(signalled(events.foreign_copy_done));
  EXPECT_TRUE(signalled(events.copied));

  // From another adapter's device: the host texture cannot be opened there.
  log.clear();
  auto elsewhere = make_texture(other_adapter.device, frame_desc(), 0xFF708090);
  EXPECT_EQ(submit_frame(21, elsewhere), ZEPHANE_FAILURE);
  EXPECT_EQ(refs(elsewhere), 1u);
  auto logged = [&](const char *text) {
    bool found = false;
    for (const auto &line : log.lines())
      found |= line.target == "runtime::capture" && line.level == 1 && line.message.find(text) != std::string::npos;
    return found;
  };
  EXPECT_TRUE(logged("0x80070057"));
  EXPECT_EQ(pixels_of(engine, shared), blank_after_own);

  // From a second device of the adapter: each copy flushed with the first
  // event. The host texture is opened there once: a second opening would
  // fail.
  EXPECT_EQ(submit_frame(21, frame), ZEPHANE_SUCCESS);
  EXPECT_TRUE(signalled(events.foreign_copy_done));
  EXPECT_TRUE(signalled(events.copied));
  EXPECT_EQ(pixels_of(engine, shared), flat(0xFF102030));
  sim::fail_call("ID3D11Device1::OpenSharedResource1", static_cast<DWORD>(E_FAIL));
  auto second_frame = make_texture(host.device, frame_desc(), 0xFF405060);
  EXPECT_EQ(submit_frame(21, second_frame), ZEPHANE_SUCCESS);
  EXPECT_TRUE(signalled(events.foreign_copy_done));
  EXPECT_TRUE(signalled(events.copied));
  EXPECT_EQ(pixels_of(engine, shared), flat(0xFF405060));
  // A third device has to open it, and that opening fails.
  log.clear();
  const Gpu third = make_gpu();
  auto third_frame = make_texture(third.device, frame_desc(), 0xFF111111);
  EXPECT_EQ(submit_frame(21, third_frame), ZEPHANE_FAILURE);
  EXPECT_TRUE(logged("0x80004005"));
  EXPECT_FALSE(signalled(events.copied));
  EXPECT_EQ(pixels_of(engine, shared), flat(0xFF405060));

  // A keyed mutex whose holder is gone: copied without it.
  CComPtr<ID3D11Texture2D> orphaned =
      make_texture(host.device, frame_desc(D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE),
                   0xFF00FF00);
  {
    const Gpu holder = make_gpu();
    HANDLE handle = nullptr;
    ASSERT_EQ(CComQIPtr<IDXGIResource1>(orphaned)->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, nullptr,
                                                                       &handle),
              S_OK);
    CComPtr<ID3D11Texture2D> held;
    ASSERT_EQ(CComQIPtr<ID3D11Device1>(holder.device)
                  ->OpenSharedResource1(handle, ID3D11Texture2D::iid, reinterpret_cast<void **>(&held)),
              S_OK);
    CloseHandle(handle);
    ASSERT_EQ(CComQIPtr<IDXGIKeyedMutex>(held)->AcquireSync(0, 0), S_OK);
  }
  EXPECT_EQ(submit_frame(21, orphaned), ZEPHANE_SUCCESS);
  EXPECT_EQ(pixels_of(engine, shared), flat(0xFF00FF00));
  EXPECT_FALSE(sim::abandoned_texture_accesses().empty());
  EXPECT_EQ(refs(orphaned), 1u);

  // After a restart a device seen before reaches the new host texture, not
  // the one it opened before.
  side.host->stop();
  EXPECT_EQ(submit_frame(21, frame), ZEPHANE_BYOFB_SESSION_NOT_READY);
  ASSERT_EQ(side.start(engine.device), S_OK);
  CComPtr<ID3D11Texture2D> renewed = side.next();
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed, shared);
  EXPECT_EQ(submit_frame(21, frame), ZEPHANE_SUCCESS);
  EXPECT_EQ(pixels_of(engine, renewed), flat(0xFF102030));

  // A start at 0 x 0 makes no texture and fails.
  side.host->stop();
  state->set_size(0, 0);
  EXPECT_EQ(side.start(engine.device), E_INVALIDARG);
  EXPECT_FALSE(side.next());
  EXPECT_EQ(submit_frame(21, frame), ZEPHANE_BYOFB_SESSION_NOT_READY);
  side.host->stop();

  // Every submission gave back the reference it took; the host state let go
  // of its own.
  for (ID3D11Texture2D *t : {frame.p, second_frame.p, third_frame.p, own.p, shared.p, renewed.p}) {
    EXPECT_EQ(refs(t), 1u);
  }
  EXPECT_TRUE(sim::graphics_violations().empty());
}

// Two host threads submit from devices of their own while an engine thread
// pulls the host texture and copies it out, as the produce loop does on
// every turn.
TEST_F(HostTextures, SubmissionsFromTwoThreadsBesideTheProduceLoop) {
  auto hosted = start_stream(24, true);
  hosted->host_state()->set_size(kHostWidth, kHostHeight);
  const Gpu engine = make_gpu();
  CComQIPtr<ID3D10Multithread>(engine.device)->SetMultithreadProtected(TRUE);
  EngineSide side{hosted->session_host()};
  ASSERT_EQ(side.start(engine.device), S_OK);

  std::atomic<int> hosts_done{0};
  std::atomic<int> pulls{0};
  std::thread produce([&] {
    auto pooled = make_texture(engine.device, frame_desc());
    while (hosts_done.load() < 2 || pulls.load() < 10) {
      CComPtr<ID3D11Texture2D> latest = side.next();
      if (!latest) continue;
      CComQIPtr<IDXGIKeyedMutex> mutex(latest);
      if (mutex->AcquireSync(0, INFINITE) != S_OK) continue;
      engine.context->CopyResource(pooled, latest);
      mutex->ReleaseSync(0);
      ++pulls;
    }
  });
  std::vector<ZephaneResult> answers[2];
  std::thread hosts[2];
  for (int h = 0; h < 2; ++h) {
    hosts[h] = std::thread([&, h] {
      const Gpu mine = make_gpu();
      for (int i = 0; i < 50; ++i) {
        auto texture = make_texture(mine.device, frame_desc(), 0xFF000000u | (h << 16) | i);
        answers[h].push_back(submit_frame(24, texture));
      }
      ++hosts_done;
    });
  }
  for (auto &t : hosts) t.join();
  produce.join();
  side.host->stop();
  for (const auto &a : answers) EXPECT_EQ(a, std::vector<ZephaneResult>(50, ZEPHANE_SUCCESS));
  EXPECT_TRUE(sim::graphics_violations().empty());
}

TEST_F(Streams, HostAudioIsAnnouncedWithEverySubmissionAndHandedToTheEngine) {
  start_stream(22);
  auto hosted = start_stream(23, true);
  const std::int16_t pcm16[6] = {1, -1, 2, -2, 3, -3};
  const std::int32_t pcm32[4] = {10, -10, 20, -20};
  const ZephaneAudioSubmitOptions o16{48000, 2, 3, 0, pcm16};
  const ZephaneAudioSubmitOptions o32{44100, 1, 4, 1, pcm32};

  EXPECT_EQ(zephane_outbound_stream_submit_audio(22, &o16), ZEPHANE_NOT_BYOFB);
  // Before the engine's audio production: accepted and dropped.
  EXPECT_EQ(zephane_outbound_stream_submit_audio(23, &o16), ZEPHANE_SUCCESS);

  std::vector<WAVEFORMATEXTENSIBLE> formats;
  std::vector<std::vector<std::uint8_t>> pushed;
  HRESULT format_answer = S_OK;
  auto host = hosted->session_host();
  host->audio_start(
      [&](const capture::host::windows::AudioBufferFormat &given) {
        formats.push_back(given.format);
        return format_answer;
      },
      [&](const capture::host::windows::AudioBuffer &buffer) {
        pushed.push_back(buffer.bytes);
        return S_OK;
      });
  EXPECT_TRUE(formats.empty());
  EXPECT_EQ(zephane_outbound_stream_submit_audio(23, &o16), ZEPHANE_SUCCESS);
  EXPECT_EQ(zephane_outbound_stream_submit_audio(23, &o16), ZEPHANE_SUCCESS);
  EXPECT_EQ(zephane_outbound_stream_submit_audio(23, &o32), ZEPHANE_SUCCESS);
  ASSERT_EQ(formats.size(), 3u);
  auto fields = [](const WAVEFORMATEXTENSIBLE &w) {
    const WAVEFORMATEX &x = w.Format;
    return std::vector<std::uint32_t>{x.wFormatTag, x.nChannels, x.nSamplesPerSec, x.nAvgBytesPerSec,
                                      x.nBlockAlign, x.wBitsPerSample, x.cbSize};
  };
  // 16-bit stereo at 48 kHz, announced with each submission.
  EXPECT_EQ(fields(formats[0]), (std::vector<std::uint32_t>{1, 2, 48000, 192000, 4, 16, 0}));
  EXPECT_EQ(fields(formats[1]), fields(formats[0]));
  // 4-byte samples are 32-bit integer PCM.
  EXPECT_EQ(fields(formats[2]), (std::vector<std::uint32_t>{1, 1, 44100, 176400, 4, 32, 0}));
  ASSERT_EQ(pushed.size(), 3u);
  EXPECT_EQ(pushed[0].size(), sizeof pcm16);
  EXPECT_EQ(std::memcmp(pushed[0].data(), pcm16, sizeof pcm16), 0);
  EXPECT_EQ(pushed[2].size(), sizeof pcm32);
  EXPECT_EQ(std::memcmp(pushed[2].data(), pcm32, sizeof pcm32), 0);
  // Floating-point samples would be described as the extensible kind.
  EXPECT_EQ(fields(capture::bridge::audio_buffer_format({2, 32, 48000, 2})->format),
            (std::vector<std::uint32_t>{0xFFFE, 2, 48000, 384000, 8, 32, 22}));
  // What its 16-bit block alignment or 32-bit byte rate cannot hold is no
  // format, not a wrapped one.
  EXPECT_FALSE(capture::bridge::audio_buffer_format({1, 32, 48000, 16385}));
  EXPECT_FALSE(capture::bridge::audio_buffer_format({1, 16, 65539, 32767}));

  // A format the engine refuses: the host hears Failure and a line; the
  // samples are not pushed, and the next good buffer is taken.
  log.clear();
  format_answer = MF_E_INVALIDMEDIATYPE;
  EXPECT_EQ(zephane_outbound_stream_submit_audio(23, &o32), ZEPHANE_FAILURE);
  EXPECT_EQ(pushed.size(), 3u);
  bool logged = false;
  for (const auto &line : log.lines()) logged |= line.target == "runtime::capture" && line.level == 1;
  EXPECT_TRUE(logged);
  format_answer = S_OK;
  EXPECT_EQ(zephane_outbound_stream_submit_audio(23, &o16), ZEPHANE_SUCCESS);
  EXPECT_EQ(pushed.size(), 4u);

  log.clear();
  const std::vector<std::uint8_t> wide(std::size_t{32768} * 4);  // one frame of any format below
  const struct {
    ZephaneAudioSubmitOptions options;
    const char *logged;
  } refused[] = {
      {{48000, 2, 0, 0, pcm16}, nullptr},              // no frames
      {{48000, 0, 3, 0, pcm16}, nullptr},              // no channels
      {{0, 2, 3, 0, pcm16}, nullptr},                  // no sample rate
      {{48000, 2, 3, 0, nullptr}, "buffer.as_ref()"},  // no samples
      // frames x channels x 4 bytes overflows: refused before any copy.
      {{48000, 4, UINT64_MAX / 8 + 1, 1, pcm32}, "too large"},
      {{48000, 2, UINT64_MAX / 2 + 1, 0, pcm16}, "too large"},
      // A frame of more than 65,535 bytes, or more than 4,294,967,295 bytes a
      // second: no WAVEFORMATEX holds it.
      {{48000, 16385, 1, 1, wide.data()}, "16385 channels x 4 bytes at 48000 Hz is too large"},
      {{8000, 16384, 1, 1, wide.data()}, "too large"},
      {{8000, 32768, 1, 0, wide.data()}, "too large"},
      {{65539, 32767, 1, 0, wide.data()}, "too large"},
      {{536870912, 2, 1, 1, wide.data()}, "too large"},
      {{UINT32_MAX, 1, 1, 0, wide.data()}, "too large"},
  };
  auto stream_lines = [&] {
    std::vector<LogLine> out;
    for (auto &l : log.lines())
      if (l.target == "zephanesdk::zephane_stream") out.push_back(l);
    return out;
  };
  for (const auto &c : refused) {
    const std::size_t before = stream_lines().size();
    EXPECT_EQ(zephane_outbound_stream_submit_audio(23, &c.options), ZEPHANE_INVALID_PARAMETER);
    const auto lines = stream_lines();
    if (c.logged == nullptr) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back().level, 1u);
      EXPECT_NE(lines.back().message.find(c.logged), std::string::npos) << lines.back().message;
    }
  }
  EXPECT_EQ(zephane_outbound_stream_submit_audio(23, nullptr), ZEPHANE_INVALID_PARAMETER);
  EXPECT_EQ(formats.size(), 5u);
  // The largest formats there are reach the engine as they are.
  const ZephaneAudioSubmitOptions widest[] = {{65537, 16383, 1, 1, wide.data()}, {65538, 32767, 1, 0, wide.data()}};
  for (const auto &o : widest) EXPECT_EQ(zephane_outbound_stream_submit_audio(23, &o), ZEPHANE_SUCCESS);
  ASSERT_EQ(formats.size(), 7u);
  EXPECT_EQ(fields(formats[5]), (std::vector<std::uint32_t>{1, 16383, 65537, 4294770684u, 65532, 32, 0}));
  EXPECT_EQ(fields(formats[6]), (std::vector<std::uint32_t>{1, 32767, 65538, 4294967292u, 65534, 16, 0}));
  EXPECT_EQ(pushed.back().size(), std::size_t{65534});

  // After the engine's audio stop the samples are dropped again.
  host->audio_stop();
  EXPECT_EQ(zephane_outbound_stream_submit_audio(23, &o16), ZEPHANE_SUCCESS);
  EXPECT_EQ(pushed.size(), 6u);
}

}  // namespace
}  // namespace zp::abi

namespace zp::abi {
namespace {
// ---------------------------------------------------------------- connections

// A gateway connection made without its gateway link: the test feeds its
// outgoing event queue and registers peers with queues of its own.
class Connections : public Streams {
 protected:
  static constexpr std::uint64_t kConn = 500;

  void SetUp() override {
    Streams::SetUp();
    conn = std::make_unique<runtime_testing::DetachedConnection>();
    events = conn->events();
    auto entry = make_connection_entry(conn->handle());
    handlers = entry.handlers;
    auto g = GlobalSlot::get().read();
    std::unique_lock lock((*g)->connections_mutex);
    (*g)->connections.emplace(kConn, std::move(entry));
  }
  void TearDown() override {
    handlers.reset();
    conn.reset();
    events.reset();
    Streams::TearDown();
  }

  task::OneshotReceiver<RequestResponse> request(std::uint64_t peer, std::string external) {
    auto [tx, rx] = task::oneshot<RequestResponse>();
    IncomingConnectionRequest r{PeerId{peer}, ExternalId{std::move(external)}, ConnectionRequestId{}, std::move(tx)};
    EXPECT_EQ(events.try_send(ConnectionEvent{ConnectionEvent::Request{std::move(r)}}), task::SendStatus::Ok);
    return std::move(rx);
  }

  task::Sender<PeerEvent> add_peer(std::uint64_t peer, std::string external) {
    auto [tx, rx] = task::bounded<PeerEvent>(16);
    register_peer_entry(*handlers, PeerId{peer}, std::move(external), std::move(rx));
    return std::move(tx);
  }

  std::unique_ptr<runtime_testing::DetachedConnection> conn;
  task::Sender<ConnectionEvent> events;
  std::shared_ptr<ConnectionHandlers> handlers;
};

// What the host's callbacks saw, from worker threads.
struct Outcomes {
  std::mutex mutex;
  std::vector<std::string> seen;
  int released = 0;

  void add(std::string s) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(s));
  }
  bool has(const std::string &s) {
    std::lock_guard lock(mutex);
    return std::find(seen.begin(), seen.end(), s) != seen.end();
  }
  int releases() {
    std::lock_guard lock(mutex);
    return released;
  }
  static Outcomes &of(void *u) { return *static_cast<Outcomes *>(u); }
  static void ok64(void *u, std::uint64_t v) { of(u).add("ok " + std::to_string(v)); }
  static void ok32(void *u, std::uint32_t v) { of(u).add("ok " + std::to_string(v)); }
  static void err(void *u, std::uint32_t c) { of(u).add("err " + std::to_string(c)); }
  static void release(void *u) {
    std::lock_guard lock(of(u).mutex);
    ++of(u).released;
  }
  ZephaneAsyncCompletion64 c64() { return {this, release, ok64, err}; }
  ZephaneAsyncCompletion32 c32() { return {this, release, ok32, err}; }
};

struct RequestHost {
  Outcomes *out;
  static void on_request(void *u, ZephaneConnectionRequestInfo info) {
    auto *h = static_cast<RequestHost *>(u);
    h->out->add("request " + std::to_string(info.peer_id) + " " + info.external_id);
    // Answering from inside the handler frees the pending entry; the text
    // handed over is the handler's own copy and stays readable.
    if (info.peer_id == 7) zephane_connection_reject_request(kConn_, info.peer_id, "busy");
    h->out->add(std::string("still ") + info.external_id);
  }
  static constexpr std::uint64_t kConn_ = 500;
};

TEST_F(Connections, RequestsReachTheHandlerAndAreAnsweredByRejectOrAccept) {
  Outcomes out;
  RequestHost host{&out};
  ASSERT_EQ(zephane_connection_set_connection_request_handler(
                kConn, ZephaneConnectionRequestHandler{&host, nullptr, RequestHost::on_request}),
            ZEPHANE_SUCCESS);

  auto rejected = request(7, "guest");
  auto nul = request(8, std::string("a\0b", 3));
  auto accepted = request(9, "viewer");
  ASSERT_TRUE(eventually([&] { return out.has("still viewer"); }));
  EXPECT_TRUE(out.has("request 7 guest"));
  EXPECT_TRUE(out.has("still guest"));
  EXPECT_FALSE(out.has("request 8 a"));  // a NUL in the id: dropped, never offered

  auto answer = rejected.blocking_recv();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<RequestResponse::Reject>(answer->value));
  EXPECT_EQ(std::get<RequestResponse::Reject>(answer->value).reason, "busy");
  EXPECT_FALSE(nul.blocking_recv());

  // Accepting answers with the port range and completes once the peer is
  // registered, with its id.
  ASSERT_EQ(zephane_connection_accept_request(kConn, 9, {4000, 5000}, out.c64()), ZEPHANE_SUCCESS);
  answer = accepted.blocking_recv();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<RequestResponse::Accept>(answer->value));
  EXPECT_EQ(std::get<RequestResponse::Accept>(answer->value).config.ports, (PortRange{4000, 5000}));
  auto peer = add_peer(9, "viewer");
  ASSERT_TRUE(eventually([&] { return out.has("ok 9") && out.releases() == 1; }));

  // No pending request any more: accept reports 1, reject still returns 0.
  ASSERT_EQ(zephane_connection_accept_request(kConn, 9, {0, 0}, out.c64()), ZEPHANE_SUCCESS);
  ASSERT_TRUE(eventually([&] { return out.has("err 1") && out.releases() == 2; }));
  EXPECT_EQ(zephane_connection_reject_request(kConn, 9, nullptr), ZEPHANE_SUCCESS);
  // A backwards port range is reported through on_error.
  ASSERT_EQ(zephane_connection_accept_request(kConn, 9, {5000, 4000}, out.c64()), ZEPHANE_SUCCESS);
  ASSERT_TRUE(eventually([&] { return out.has("err 3") && out.releases() == 3; }));
  EXPECT_EQ(zephane_connection_reject_request(kConn + 1, 9, "x"), ZEPHANE_NO_SUCH_CONNECTION);
}

TEST_F(Connections, PendingAcceptsEndWithFailureWhenThePeerFailsOrAtShutdown) {
  Outcomes failed_peer, at_shutdown;
  auto first = request(3, "a");
  auto second = request(4, "b");
  ASSERT_TRUE(eventually([&] {
    std::shared_lock lock(handlers->requests_mutex);
    return handlers->pending_requests.size() == 2;
  }));
  ASSERT_EQ(zephane_connection_accept_request(kConn, 3, {0, 0}, failed_peer.c64()), ZEPHANE_SUCCESS);
  ASSERT_EQ(zephane_connection_accept_request(kConn, 4, {0, 0}, at_shutdown.c64()), ZEPHANE_SUCCESS);
  ASSERT_TRUE(first.blocking_recv());
  ASSERT_TRUE(second.blocking_recv());

  ASSERT_EQ(events.try_send(ConnectionEvent{ConnectionEvent::Leave{PeerId{3}}}), task::SendStatus::Ok);
  ASSERT_TRUE(eventually([&] { return failed_peer.has("err 1") && failed_peer.releases() == 1; }));
  EXPECT_FALSE(at_shutdown.has("err 1"));

  handlers.reset();
  Streams::TearDown();  // shut-down does not wait for the peer
  ASSERT_TRUE(eventually([&] { return at_shutdown.has("err 1") && at_shutdown.releases() == 1; }));
  EXPECT_EQ(at_shutdown.seen.size(), 1u);
}

TEST_F(Connections, PeersListExternalIdsAndCloseOnlyTheHostsEntry) {
  auto a = add_peer(11, "abcdef");
  auto b = add_peer(12, "x");
  std::uint64_t ids[5] = {};
  std::uint32_t len = 5;
  ASSERT_EQ(zephane_connection_get_peers(kConn, ids, &len), ZEPHANE_SUCCESS);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(std::min(ids[0], ids[1]), 11u);
  EXPECT_EQ(std::max(ids[0], ids[1]), 12u);
  len = 1;
  EXPECT_EQ(zephane_connection_get_peers(kConn, ids, &len), ZEPHANE_BUFFER_TO_SMALL);
  EXPECT_EQ(len, 2u);
  len = 9;
  EXPECT_EQ(zephane_connection_get_peers(kConn, nullptr, &len), ZEPHANE_BUFFER_TO_SMALL);
  EXPECT_EQ(len, 2u);

  const struct {
    std::uint32_t given;
    ZephaneResult result;
    std::uint32_t after;
  } cases[] = {{7, ZEPHANE_SUCCESS, 7}, {20, ZEPHANE_SUCCESS, 20}, {6, ZEPHANE_BUFFER_TO_SMALL, 7}};
  for (const auto &c : cases) {
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    std::uint32_t n = c.given;
    EXPECT_EQ(zephane_peer_connection_get_external_id(kConn, 11, buf, &n), c.result) << c.given;
    EXPECT_EQ(n, c.after);
    if (c.result == ZEPHANE_SUCCESS) {
      EXPECT_STREQ(buf, "abcdef");
    }
  }
  std::uint32_t n = 7;
  EXPECT_EQ(zephane_peer_connection_get_external_id(kConn, 11, nullptr, &n), ZEPHANE_INVALID_PARAMETER);
  EXPECT_EQ(zephane_peer_connection_get_external_id(kConn, 99, nullptr, &n), ZEPHANE_NO_SUCH_PEER);
  EXPECT_EQ(zephane_peer_connection_get_external_id(kConn + 1, 11, nullptr, &n), ZEPHANE_NO_SUCH_CONNECTION);

  EXPECT_EQ(zephane_peer_connection_close(kConn, 11), ZEPHANE_SUCCESS);
  EXPECT_EQ(zephane_peer_connection_close(kConn, 11), ZEPHANE_NO_SUCH_PEER);
  len = 5;
  ASSERT_EQ(zephane_connection_get_peers(kConn, ids, &len), ZEPHANE_SUCCESS);
  EXPECT_EQ(ids[0], 12u);
  // A peer whose transport failed leaves the list too.
  ASSERT_EQ(events.try_send(ConnectionEvent{ConnectionEvent::Leave{PeerId{12}}}), task::SendStatus::Ok);
  ASSERT_TRUE(eventually([&] {
    std::uint32_t l = 0;
    return zephane_connection_get_peers(kConn, nullptr, &l) == ZEPHANE_BUFFER_TO_SMALL && l == 0;
  }));
}

// The host's peer handlers: what each receives, and a handler that replaces
// its own slot from inside its call.
struct PeerHost {
  Outcomes out;
  std::atomic<int> replaced_released{0};
  std::atomic<bool> in_call{false};
  std::atomic<bool> released_during_call{false};

  static PeerHost &of(void *u) { return *static_cast<PeerHost *>(u); }
  static void on_state(void *u, std::uint32_t s) { of(u).out.add("state " + std::to_string(s)); }
  static void on_opened(void *u, ZephaneDataChannelInfo i) {
    of(u).out.add(std::string("opened ") + i.name + " " + std::to_string(i.reliability));
  }
  static void on_data(void *u, ZephaneDataChannelMessage m) {
    of(u).out.add("data " + std::string(reinterpret_cast<const char *>(m.data), m.length) + " " +
                  std::to_string(m.context) + " " + std::to_string(m.sync_key));
  }
  static void on_request(void *u, ZephaneStreamRequestInfo i) {
    auto &h = of(u);
    h.in_call = true;
    // Setting this very slot: no deadlock, and the running record is
    // released only after this call returns.
    ZephaneStreamRequestHandler next{u, replaced_release, on_request};
    zephane_peer_connection_set_stream_request_handler(500, 21, next);
    h.out.add("stream " + std::to_string(i.requested_input_level) + " " +
              std::to_string(i.supports_app_isolation));
    h.in_call = false;
  }
  static void replaced_release(void *u) {
    auto &h = of(u);
    if (h.in_call) h.released_during_call = true;
    ++h.replaced_released;
  }
};

PeerEvent stream_request(std::uint32_t level, task::OneshotSender<StreamRequestAnswer> tx) {
  return PeerEvent{PeerEvent::StreamRequest{
      IncomingStreamRequest{PeerId{21}, ExternalId{"p"}, InputPermission{level}, true, std::move(tx)}}};
}

TEST_F(Connections, PeerEventsReachTheirHandlers) {
  auto peer = add_peer(21, "p");
  PeerHost host;
  void *u = &host;
  ASSERT_EQ(zephane_peer_connection_set_state_change_handler(kConn, 21, {u, nullptr, PeerHost::on_state}),
            ZEPHANE_SUCCESS);
  ASSERT_EQ(zephane_peer_connection_set_data_channel_opened_handler(kConn, 21, {u, nullptr, PeerHost::on_opened}),
            ZEPHANE_SUCCESS);
  ASSERT_EQ(zephane_peer_connection_set_data_channel_data_handler(kConn, 21, "chat", {u, nullptr, PeerHost::on_data}),
            ZEPHANE_SUCCESS);
  ASSERT_EQ(zephane_peer_connection_set_stream_request_handler(kConn, 21,
                                                               {u, PeerHost::replaced_release, PeerHost::on_request}),
            ZEPHANE_SUCCESS);
  int released = 0;
  ZephaneDataChannelDataHandler refused{&released, [](void *r) { ++*static_cast<int *>(r); }, PeerHost::on_data};
  EXPECT_EQ(zephane_peer_connection_set_data_channel_data_handler(kConn, 21, nullptr, refused),
            ZEPHANE_INVALID_PARAMETER);
  EXPECT_EQ(zephane_peer_connection_set_data_channel_data_handler(kConn, 22, "chat", refused), ZEPHANE_NO_SUCH_PEER);
  EXPECT_EQ(released, 2);

  auto msg = [](std::string text, MessageContext ctx) {
    return PeerEvent{PeerEvent::Message{"chat", std::vector<std::uint8_t>(text.begin(), text.end()), ctx}};
  };
  ASSERT_EQ(peer.try_send(PeerEvent{PeerEvent::StateChange{ConnectionState::Connected}}), task::SendStatus::Ok);
  ASSERT_EQ(peer.try_send(PeerEvent{PeerEvent::DataChannel{"chat", ChannelReliability::Unreliable}}),
            task::SendStatus::Ok);
  ASSERT_EQ(peer.try_send(PeerEvent{PeerEvent::DataChannel{std::string("c\0d", 3), ChannelReliability::Reliable}}),
            task::SendStatus::Ok);
  ASSERT_EQ(peer.try_send(msg("hi", {MessageContext::Standalone{}})), task::SendStatus::Ok);
  ASSERT_EQ(peer.try_send(msg("q", {MessageContext::Request{9}})), task::SendStatus::Ok);
  ASSERT_EQ(peer.try_send(msg("r", {MessageContext::Response{4}})), task::SendStatus::Ok);
  ASSERT_EQ(peer.try_send(PeerEvent{PeerEvent::Message{"other", {1}, {}}}), task::SendStatus::Ok);
  auto [over_tx, over_rx] = task::oneshot<StreamRequestAnswer>();
  ASSERT_EQ(peer.try_send(stream_request(0x80, std::move(over_tx))), task::SendStatus::Ok);
  auto [tx, rx] = task::oneshot<StreamRequestAnswer>();
  ASSERT_EQ(peer.try_send(stream_request(0x03, std::move(tx))), task::SendStatus::Ok);

  ASSERT_TRUE(eventually([&] { return host.out.has("stream 3 1"); }));
  for (const char *s : {"state 2", "opened chat 0", "data hi 1 0", "data q 2 9", "data r 3 4"}) {
    EXPECT_TRUE(host.out.has(s)) << s;
  }
  EXPECT_EQ(host.out.seen.size(), 6u);  // nothing for "other", the NUL name or level 0x80
  EXPECT_FALSE(over_rx.blocking_recv());
  // The replaced record goes once the running call has returned, on the task's thread.
  EXPECT_TRUE(eventually([&] { return host.replaced_released == 1; }));
  EXPECT_FALSE(host.released_during_call);

  // The pending request is answered by the host's rejection.
  EXPECT_EQ(zephane_peer_connection_reject_stream_request(kConn, 21, "later"), ZEPHANE_SUCCESS);
  auto answer = rx.blocking_recv();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<StreamRequestAnswer::Rejection>(answer->value));
  EXPECT_EQ(std::get<StreamRequestAnswer::Rejection>(answer->value).reason, "later");
  EXPECT_EQ(zephane_peer_connection_reject_stream_request(kConn, 21, "again"), ZEPHANE_SUCCESS);
  EXPECT_EQ(zephane_peer_connection_close(kConn, 21), ZEPHANE_SUCCESS);
  EXPECT_EQ(host.replaced_released, 2);
}

// A host whose state handler counts its record's release and can hold the
// peer's event task inside its call for "Connected".
struct HeldStateHost {
  Outcomes out;
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};
  static HeldStateHost &of(void *u) { return *static_cast<HeldStateHost *>(u); }
  static void on_state(void *u, std::uint32_t s) {
    auto &h = of(u);
    h.out.add("state " + std::to_string(s));
    if (s != 2 || !h.hold) return;
    h.holding = true;
    eventually([&] { return !h.hold.load(); });
  }
  static void release(void *u) { Outcomes::release(&of(u).out); }
  ZephaneStateChangeHandler record() { return {this, release, on_state}; }
};

// The runtime queues a failed peer's Failed state before it announces the
// leave on the connection's own queue, which another task reads: the host
// still hears Failed when the leave is handled first, and the peer's records
// go only after it. A peer whose task waits on an empty queue goes at once.
TEST_F(Connections, AFailedPeersQueuedStateReachesTheHostBeforeItsEntryGoes) {
  auto listed = [&] {
    std::uint32_t n = 0;
    zephane_connection_get_peers(kConn, nullptr, &n);
    return n;
  };
  auto state = [](ConnectionState s) { return PeerEvent{PeerEvent::StateChange{s}}; };

  HeldStateHost busy;
  busy.hold = true;
  auto busy_peer = add_peer(31, "busy");
  ASSERT_EQ(zephane_peer_connection_set_state_change_handler(kConn, 31, busy.record()), ZEPHANE_SUCCESS);
  ASSERT_EQ(busy_peer.try_send(state(ConnectionState::Connected)), task::SendStatus::Ok);
  ASSERT_TRUE(eventually([&] { return busy.holding.load(); }));
  ASSERT_EQ(busy_peer.try_send(state(ConnectionState::Failed)), task::SendStatus::Ok);
  ASSERT_EQ(events.try_send(ConnectionEvent{ConnectionEvent::Leave{PeerId{31}}}), task::SendStatus::Ok);
  ASSERT_TRUE(eventually([&] { return listed() == 0; }));
  EXPECT_EQ(zephane_peer_connection_close(kConn, 31), ZEPHANE_NO_SUCH_PEER);
  EXPECT_EQ(busy.out.releases(), 0);
  busy.hold = false;
  ASSERT_TRUE(eventually([&] { return busy.out.releases() == 1; }));
  {
    std::lock_guard lock(busy.out.mutex);
    EXPECT_EQ(busy.out.seen, (std::vector<std::string>{"state 2", "state 4"}));
  }
  // The queue takes nothing after the leave.
  EXPECT_EQ(busy_peer.try_send(state(ConnectionState::Connected)), task::SendStatus::Closed);

  HeldStateHost idle;
  auto idle_peer = add_peer(32, "idle");
  ASSERT_EQ(zephane_peer_connection_set_state_change_handler(kConn, 32, idle.record()), ZEPHANE_SUCCESS);
  ASSERT_EQ(idle_peer.try_send(state(ConnectionState::Connected)), task::SendStatus::Ok);
  ASSERT_TRUE(eventually([&] { return idle.out.has("state 2"); }));
  ASSERT_EQ(events.try_send(ConnectionEvent{ConnectionEvent::Leave{PeerId{32}}}), task::SendStatus::Ok);
  ASSERT_TRUE(eventually([&] { return idle.out.releases() == 1; }));
  EXPECT_EQ(listed(), 0u);

  // A peer whose queue ended before its leave (the runtime let go of the
  // peer first): nothing is left to deliver, and the leave lets the entry go.
  HeldStateHost gone;
  {
    auto gone_peer = add_peer(33, "gone");
    ASSERT_EQ(zephane_peer_connection_set_state_change_handler(kConn, 33, gone.record()), ZEPHANE_SUCCESS);
    ASSERT_EQ(gone_peer.try_send(state(ConnectionState::Failed)), task::SendStatus::Ok);
  }
  ASSERT_TRUE(eventually([&] { return handlers->peer(PeerId{33})->events_ended(); }));
  EXPECT_TRUE(gone.out.has("state 4"));
  ASSERT_EQ(events.try_send(ConnectionEvent{ConnectionEvent::Leave{PeerId{33}}}), task::SendStatus::Ok);
  EXPECT_TRUE(eventually([&] { return gone.out.releases() == 1; })) << "the entry kept itself after its task ended";
}

TEST_F(Connections, StreamAcceptanceCarriesTheChoicesAndMapsTheOutcome) {
  auto peer = add_peer(21, "p");
  const struct {
    StreamSetupOutcome outcome;
    const char *seen;
  } cases[] = {{StreamId{5}, "ok 5"},
               {models::zephane::StreamError::NoAvailableEncoder, "err 7"},
               {models::zephane::StreamError::NoSuchStream, "err 4"},
               {models::zephane::StreamError::UnknownError, "err 1"}};
  for (const auto &c : cases) {
    auto [tx, rx] = task::oneshot<StreamRequestAnswer>();
    handlers->peer(PeerId{21})->store_stream_request(std::move(tx));
    Outcomes out;
    const std::uint32_t pids[] = {4, 4, 9};
    ZephaneStreamAcceptOptions o{};
    o.source_kind = 2;
    o.input_level = 0x7F;
    o.process_ids = pids;
    o.process_count = 3;
    o.resolution_kind = 7;
    o.constant_width = 1280;
    o.constant_height = 720;
    o.completion = out.c32();
    ASSERT_EQ(zephane_peer_connection_accept_stream_request(kConn, 21, o), ZEPHANE_SUCCESS);
    auto answer = rx.blocking_recv();
    ASSERT_TRUE(answer);
    auto *acc = std::get_if<StreamAcceptance>(&answer->value);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(std::get<StreamSource::AppIsolation>(acc->source.value).process_ids, (std::set<std::uint32_t>{4, 9}));
    EXPECT_EQ(std::get<ResolutionChoice::Constant>(acc->resolution.value).width, 1280u);
    EXPECT_EQ(acc->input_level.bits, 0x7Fu);
    EXPECT_EQ(acc->filter, nullptr);
    acc->outcome.send(c.outcome);
    ASSERT_TRUE(eventually([&] { return out.has(c.seen) && out.releases() == 1; })) << c.seen;
  }
  // Nothing pending: Failure through on_error; bad level or callbacks refused
  // at once with both records released.
  Outcomes out;
  ZephaneStreamAcceptOptions o{};
  o.completion = out.c32();
  ASSERT_EQ(zephane_peer_connection_accept_stream_request(kConn, 21, o), ZEPHANE_SUCCESS);
  ASSERT_TRUE(eventually([&] { return out.has("err 1") && out.releases() == 1; }));
  o.input_level = 0x80;
  o.input_filter = ZephaneInputFilter{&out, Outcomes::release, nullptr};
  EXPECT_EQ(zephane_peer_connection_accept_stream_request(kConn, 21, o), ZEPHANE_INVALID_PARAMETER);
  EXPECT_EQ(out.releases(), 3);
  o.input_level = 0;
  o.completion.on_error = nullptr;
  EXPECT_EQ(zephane_peer_connection_accept_stream_request(kConn, 21, o), ZEPHANE_INVALID_CALLBACK);
  EXPECT_EQ(out.releases(), 5);
}

TEST_F(Connections, StreamAcceptEndsWithFailureWhenTheSetUpDropsItsOutcome) {
  auto peer = add_peer(21, "p");
  auto [tx, rx] = task::oneshot<StreamRequestAnswer>();
  handlers->peer(PeerId{21})->store_stream_request(std::move(tx));
  Outcomes out;
  ZephaneStreamAcceptOptions o{};
  o.completion = out.c32();
  ASSERT_EQ(zephane_peer_connection_accept_stream_request(kConn, 21, o), ZEPHANE_SUCCESS);
  auto answer = rx.blocking_recv();  // the set-up never answers
  ASSERT_TRUE(answer);
  answer.reset();
  ASSERT_TRUE(eventually([&] { return out.has("err 1") && out.releases() == 1; }));
}

// The stream set-up behind the accept call, for real: the peer's logic
// handler raises the request, the host accepts from its request handler, the
// peer answers the offer, and the new stream reaches the stream calls.
TEST_F(Connections, AnAcceptedStreamIsSetUpAndReachesTheStreamCalls) {
  auto engine = zp::testing::install_engine_double();
  auto events = add_peer(21, "p");
  auto channels = std::make_shared<network::peer::DataChannels>();
  auto logic = std::make_shared<network::peer::LogicHandler>(
      network::peer::LogicHandlerOptions{PeerId{21}, PeerId{kConn}, ExternalId{"p"}, runtime, events, channels});
  auto deliver = [&](models::zephane::LogicBody body, std::uint32_t sync_key) {
    const models::zephane::LogicDatagram datagram{{models::zephane::DATAGRAM_MAGIC, sync_key, 21, kConn},
                                                  std::move(body)};
    jorvo::Buffer bytes;
    ASSERT_TRUE(datagram.serialize_into(bytes).ok());
    logic->handle(bytes);
  };
  auto sent = [&] { return channels->builtin(network::peer::Builtin::Logic)->waiting().size(); };

  // The success call is where the host first learns the id: it sets the
  // join handler right there, and the requesting peer's join (made before
  // the outcome) still reaches it.
  Outcomes out;
  ZephaneStreamRequestHandler on_request{&out, nullptr, [](void *u, ZephaneStreamRequestInfo info) {
                                           ZephaneStreamAcceptOptions o{};
                                           o.source_kind = 1;
                                           o.input_level = info.requested_input_level;
                                           o.completion = Outcomes::of(u).c32();
                                           o.completion.on_success = [](void *u, std::uint32_t id) {
                                             const ZephanePeerHandler join{u, nullptr, [](void *u, std::uint64_t p) {
                                                                             Outcomes::of(u).add("join " +
                                                                                                 std::to_string(p));
                                                                           }};
                                             Outcomes::of(u).add(
                                                 "set " + std::to_string(zephane_outbound_stream_set_peer_join_handler(
                                                              id, &join)));
                                             Outcomes::ok32(u, id);
                                           };
                                           zephane_peer_connection_accept_stream_request(kConn, 21, o);
                                         }};
  ASSERT_TRUE(eventually([&] { return handlers->peer(PeerId{21}) != nullptr; }));
  ASSERT_EQ(zephane_peer_connection_set_stream_request_handler(kConn, 21, on_request), ZEPHANE_SUCCESS);
  deliver(models::zephane::LogicBody{models::zephane::Capabilities{}}, 1);
  deliver(models::zephane::LogicBody{models::zephane::StreamRequest{models::zephane::InputPermission{0x30}, 1280,
                                                                    720, 60}},
          5);
  ASSERT_TRUE(eventually([&] { return sent() == 1; }));  // the offer
  deliver(models::zephane::LogicBody{models::zephane::StreamResponse{}}, 9);
  ASSERT_TRUE(eventually([&] { return out.has("ok 0") && out.releases() == 1; }));
  EXPECT_TRUE(out.has("set 0"));
  EXPECT_TRUE(eventually([&] { return out.has("join 21"); }));
  EXPECT_EQ(sent(), 2u);  // the announcement
  std::uint32_t level = 0;
  ASSERT_TRUE(eventually(
      [&] { return zephane_outbound_stream_get_peer_default_permissions(0, &level) == ZEPHANE_SUCCESS; }));
  EXPECT_EQ(level, 0x30u);
  EXPECT_EQ(engine->start_count(), 1u);
}

// A set-up that fails after its capture started (the engine closes its
// samples, so the peer cannot join) has already announced StreamStart: the
// stream must leave the stream calls again, its capture stopped.
TEST_F(Connections, AStreamWhoseSetUpFailsAfterCaptureStartLeavesTheStreamCalls) {
  auto engine = zp::testing::install_engine_double();
  engine->with([&] { engine->close_on_start = true; });
  auto events = add_peer(21, "p");
  auto channels = std::make_shared<network::peer::DataChannels>();
  auto logic = std::make_shared<network::peer::LogicHandler>(
      network::peer::LogicHandlerOptions{PeerId{21}, PeerId{kConn}, ExternalId{"p"}, runtime, events, channels});
  auto deliver = [&](models::zephane::LogicBody body, std::uint32_t sync_key) {
    const models::zephane::LogicDatagram datagram{{models::zephane::DATAGRAM_MAGIC, sync_key, 21, kConn},
                                                  std::move(body)};
    jorvo::Buffer bytes;
    ASSERT_TRUE(datagram.serialize_into(bytes).ok());
    logic->handle(bytes);
  };
  auto sent = [&] { return channels->builtin(network::peer::Builtin::Logic)->waiting().size(); };

  Outcomes out;
  ZephaneStreamRequestHandler on_request{&out, nullptr, [](void *u, ZephaneStreamRequestInfo) {
                                           ZephaneStreamAcceptOptions o{};
                                           o.source_kind = 1;
                                           o.input_level = 0x30;
                                           o.completion = Outcomes::of(u).c32();
                                           zephane_peer_connection_accept_stream_request(kConn, 21, o);
                                         }};
  ASSERT_TRUE(eventually([&] { return handlers->peer(PeerId{21}) != nullptr; }));
  ASSERT_EQ(zephane_peer_connection_set_stream_request_handler(kConn, 21, on_request), ZEPHANE_SUCCESS);
  deliver(models::zephane::LogicBody{models::zephane::Capabilities{}}, 1);
  deliver(models::zephane::LogicBody{models::zephane::StreamRequest{models::zephane::InputPermission{0x30}, 1280,
                                                                    720, 60}},
          5);
  ASSERT_TRUE(eventually([&] { return sent() == 1; }));  // the offer
  deliver(models::zephane::LogicBody{models::zephane::StreamResponse{}}, 9);
  ASSERT_TRUE(eventually([&] { return out.has("err 1") && out.releases() == 1; }));
  EXPECT_EQ(sent(), 1u);  // no announcement
  EXPECT_EQ(engine->start_count(), 1u);
  EXPECT_GE(engine->with([&] { return engine->stops; }), 1);
  EXPECT_EQ(runtime->outbound_streams()->get(0), nullptr);

  // The runtime's events reach the C interface in order: once a later
  // stream is known there, the failed one's start and end were both read.
  auto marker = std::make_shared<stream::OutboundStream>(StreamId{99}, false);
  runtime->outbound_streams()->insert(99, marker);
  ASSERT_EQ(runtime->events().try_send(RuntimeEvent::stream_start(99)), task::SendStatus::Ok);
  std::uint32_t level = 0;
  ASSERT_TRUE(eventually(
      [&] { return zephane_outbound_stream_get_peer_default_permissions(99, &level) == ZEPHANE_SUCCESS; }));
  EXPECT_EQ(zephane_outbound_stream_get_peer_default_permissions(0, &level), ZEPHANE_NO_SUCH_STREAM);
}

// ---------------------------------------------------------------- streams over the machine's engine

// One peer of the host, in this process: its logic handler on the host takes
// the peer's messages, and what the host sends the peer stays queued on the
// peer's channels (they never open) for the test to read. The host's stream
// request handler accepts with the source kind the test chose. Capture runs
// on the machine's own engine, on a small display to keep its frames small.
class EngineStreams : public Connections {
 protected:
  static constexpr std::uint64_t kPeer = 21;
  static constexpr char kDisplay[] = "\\\\.\\DISPLAY1";

  struct Frame {
    std::uint8_t stream_id;
    models::zephane::FrameKind kind;
    std::vector<std::uint8_t> data;
  };

  void describe_machine() override { sim::set_monitors({{RECT{0, 0, 640, 480}, true}}); }

  void SetUp() override {
    Connections::SetUp();
    if (HasFatalFailure()) return;
    capture::set_engine_factory(nullptr);
    peer_events = add_peer(kPeer, "p");
    channels = std::make_shared<network::peer::DataChannels>();
    logic = std::make_shared<network::peer::LogicHandler>(network::peer::LogicHandlerOptions{
        PeerId{kPeer}, PeerId{kConn}, ExternalId{"p"}, runtime, peer_events, channels});
    ASSERT_TRUE(eventually([&] { return handlers->peer(PeerId{kPeer}) != nullptr; }));
    ASSERT_EQ(zephane_peer_connection_set_stream_request_handler(kConn, kPeer, {this, nullptr, on_request}),
              ZEPHANE_SUCCESS);
    deliver(models::zephane::LogicBody{models::zephane::Capabilities{}}, 1);
  }
  void TearDown() override {
    // The streams' captures end before the process does: an engine still
    // running on a worker while the process exits would outlive its statics.
    for (const auto &[id, stream] : started) EXPECT_EQ(zephane_outbound_stream_close(id), ZEPHANE_SUCCESS);
    logic.reset();
    for (const auto &[id, stream] : started) EXPECT_TRUE(eventually([&] { return stream.expired(); }));
    channels.reset();
    peer_events.reset();
    Connections::TearDown();
  }

  static void on_request(void *u, ZephaneStreamRequestInfo info) {
    auto *self = static_cast<EngineStreams *>(u);
    ZephaneStreamAcceptOptions o{};
    o.source_kind = self->source_kind.load();
    o.input_level = info.requested_input_level;
    o.completion = self->outcomes.c32();
    zephane_peer_connection_accept_stream_request(kConn, kPeer, o);
  }

  void deliver(models::zephane::LogicBody body, std::uint32_t sync_key) {
    const models::zephane::LogicDatagram datagram{{models::zephane::DATAGRAM_MAGIC, sync_key, kPeer, kConn},
                                                  std::move(body)};
    jorvo::Buffer bytes;
    ASSERT_TRUE(datagram.serialize_into(bytes).ok());
    logic->handle(bytes);
  }

  // Bodies of what the host sent on the logic channel, in order.
  template <class Body>
  std::vector<Body> logic_sent() {
    std::vector<Body> out;
    logic_raw = channels->builtin(network::peer::Builtin::Logic)->waiting();
    for (const auto &bytes : logic_raw) {
      auto d = models::zephane::LogicDatagram::deserialize(bytes);
      EXPECT_TRUE(d.ok());
      if (!d.ok()) continue;
      if (const auto *body = std::get_if<Body>(&d->value.body.value)) out.push_back(*body);
    }
    return out;
  }

  // The peer asks for a stream (as the host's handler will accept it) and
  // answers the offer: what the accept call completed with, "ok ID" or
  // "err CODE".
  std::string request_stream(std::uint32_t kind) {
    source_kind = kind;
    const std::size_t offers = logic_sent<models::zephane::StreamOffer>().size();
    const std::size_t completed = [&] {
      std::lock_guard lock(outcomes.mutex);
      return outcomes.seen.size();
    }();
    deliver(models::zephane::LogicBody{models::zephane::StreamRequest{models::zephane::InputPermission{0x30}, 640,
                                                                      480, 60}},
            5);
    EXPECT_TRUE(eventually([&] { return logic_sent<models::zephane::StreamOffer>().size() > offers; }));
    deliver(models::zephane::LogicBody{models::zephane::StreamResponse{}}, 9);
    std::string outcome;
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(outcomes.mutex);
      if (outcomes.seen.size() <= completed) return false;
      outcome = outcomes.seen[completed];
      return true;
    }));
    if (outcome.rfind("ok ", 0) == 0) {
      const auto id = static_cast<StreamId>(std::stoul(outcome.substr(3)));
      started.emplace_back(id, runtime->outbound_streams()->get(id));
    }
    return outcome;
  }

  // Whole video frames queued for the peer, chunk parts rejoined.
  std::vector<Frame> video_frames() const {
    namespace mz = models::zephane;
    std::vector<Frame> out;
    auto keep = [&](const mz::MediaDatagram &d) {
      if (const auto *f = std::get_if<mz::VideoFrame>(&d.body.value)) {
        out.push_back({f->stream_id, f->frame_kind, {f->data.begin(), f->data.end()}});
      }
    };
    std::map<std::uint16_t, std::map<std::uint8_t, std::vector<std::uint8_t>>> parts;
    for (const auto &bytes : channels->builtin(network::peer::Builtin::Video)->waiting()) {
      auto d = mz::MediaDatagram::deserialize(bytes);
      EXPECT_TRUE(d.ok());
      if (!d.ok()) continue;
      const auto *part = std::get_if<mz::ChunkPart>(&d->value.body.value);
      if (part == nullptr) {
        keep(d->value);
        continue;
      }
      auto &group = parts[part->chunk_id];
      group[part->index].assign(part->data.begin(), part->data.end());
      if (group.size() != part->count) continue;
      std::vector<std::uint8_t> whole;
      for (const auto &[index, piece] : group) whole.insert(whole.end(), piece.begin(), piece.end());
      parts.erase(part->chunk_id);
      auto joined = mz::MediaDatagram::deserialize(whole);
      EXPECT_TRUE(joined.ok());
      if (joined.ok()) keep(joined->value);
    }
    return out;
  }

  // The peer joins the announced stream; the frames received until the
  // first key frame of the stream, that one included. The desktop keeps
  // changing meanwhile: the capture repeats an unchanged desktop only a few
  // times, so a peer joining a desktop that has long been still would get
  // its key frame only at the next change.
  std::vector<Frame> join_until_key_frame(std::uint8_t id) {
    deliver(models::zephane::LogicBody{models::zephane::JoinStream{id}}, 11);
    std::vector<Frame> frames;
    EXPECT_TRUE(eventually([&] {
      sim::present_desktop(kDisplay);
      frames = video_frames();
      const auto key = std::find_if(frames.begin(), frames.end(), [&](const Frame &f) {
        return f.stream_id == id && f.kind == models::zephane::FrameKind::Key;
      });
      if (key == frames.end()) return false;
      frames.erase(key + 1, frames.end());
      return true;
    }));
    return frames;
  }

  std::atomic<std::uint32_t> source_kind{1};
  Outcomes outcomes;
  task::Sender<PeerEvent> peer_events;
  std::shared_ptr<network::peer::DataChannels> channels;
  std::shared_ptr<network::peer::LogicHandler> logic;
  std::vector<std::vector<std::uint8_t>> logic_raw;  // what the decoded bodies point into
  std::vector<std::pair<StreamId, std::weak_ptr<stream::OutboundStream>>> started;
};

// A stream accepted as host-fed streams what the host submits and never
// shows the peer the desktop: no duplication, no display mode switch. A
// desktop stream of the same peer afterwards streams the desktop as usual.
TEST_F(EngineStreams, AHostFedStreamNeverCapturesTheDesktop) {
  const auto mode_before = sim::monitors()[0].current;
  const std::string hosted = request_stream(0);
  ASSERT_EQ(hosted.rfind("ok ", 0), 0u) << hosted;
  const auto hosted_id = static_cast<std::uint8_t>(std::stoul(hosted.substr(3)));
  // The host's frames are taken once the engine made its texture.
  const Gpu host = make_gpu();
  auto frame = make_texture(host.device, frame_desc(0, 640, 480), 0xFF2040FF);
  EXPECT_TRUE(eventually([&] { return submit_frame(hosted_id, frame) == ZEPHANE_SUCCESS; }));
  const auto hosted_frames = join_until_key_frame(hosted_id);
  EXPECT_FALSE(hosted_frames.empty());
  EXPECT_EQ(sim::duplications_made(kDisplay), 0u);
  EXPECT_TRUE(sim::mode_changes().empty());
  EXPECT_EQ(sim::monitors()[0].current, mode_before);
  EXPECT_EQ(zephane_outbound_stream_close(hosted_id), ZEPHANE_SUCCESS);
  started.clear();

  const std::string desktop = request_stream(1);
  ASSERT_EQ(desktop.rfind("ok ", 0), 0u) << desktop;
  const auto id = static_cast<std::uint8_t>(std::stoul(desktop.substr(3)));
  const auto frames = join_until_key_frame(id);
  EXPECT_FALSE(frames.empty());
  for (const auto &f : frames) {
    if (f.stream_id == id) continue;
    EXPECT_EQ(f.stream_id, hosted_id);  // frames of the closed stream, queued before
  }
  EXPECT_GE(sim::duplications_made(kDisplay), 1u);
}

// zephane_shutdown as a host's handler calls it: on one of the runtime's workers.
void shut_down_from_a_handler() {
  boost::asio::co_spawn(
      task::Runtime::get()->io(), []() -> boost::asio::awaitable<void> {
        zephane_shutdown();
        co_return;
      }(),
      boost::asio::use_future)
      .get();
}

// A handler that shuts the SDK down returns without waiting for the stream
// loops, which may need its very worker to end. Here the peer's side, which
// the test holds, keeps the loop going until the test lets it go.
TEST_F(EngineStreams, AShutDownFromAHandlerDoesNotWaitForTheStreamLoops) {
  const std::string desktop = request_stream(1);
  ASSERT_EQ(desktop.rfind("ok ", 0), 0u) << desktop;
  ASSERT_FALSE(join_until_key_frame(static_cast<std::uint8_t>(std::stoul(desktop.substr(3)))).empty());
  ASSERT_FALSE(stream::wait_for_stream_loops(std::chrono::milliseconds(0))) << "no loop to wait for";
  shut_down_from_a_handler();
  EXPECT_EQ(current_runtime(), nullptr);
  for (const auto &line : log.lines()) EXPECT_EQ(line.message.find("stream loops still run"), std::string::npos);
  started.clear();
  logic.reset();
  EXPECT_TRUE(stream::wait_for_stream_loops(std::chrono::seconds(30)));
}

// After a shut-down from a handler the host's own call is the one that
// waits: it returns once the loop that outlived the first has ended. A start
// in between, while that loop still runs, is refused like any start after a
// shut-down and leaves the loop streaming.
TEST_F(EngineStreams, AfterAShutDownFromAHandlerTheHostsOwnShutDownWaitsForTheStreamLoops) {
  const std::string desktop = request_stream(1);
  ASSERT_EQ(desktop.rfind("ok ", 0), 0u) << desktop;
  const auto id = static_cast<std::uint8_t>(std::stoul(desktop.substr(3)));
  ASSERT_FALSE(join_until_key_frame(id).empty());
  shut_down_from_a_handler();
  started.clear();

  const ZephaneInitConfig c = config();
  EXPECT_EQ(zephane_init(&c), ZEPHANE_FAILURE);
  EXPECT_TRUE(log.contains({1, "runtime::runtime", "Tovrin initialization failed: AlreadyInitialized"}));
  EXPECT_EQ(current_runtime(), nullptr);
  ASSERT_FALSE(stream::wait_for_stream_loops(std::chrono::milliseconds(0))) << "the peer holds the loop";
  const std::size_t before = video_frames().size();
  EXPECT_TRUE(eventually([&] {
    sim::present_desktop(kDisplay);
    return video_frames().size() > before;
  }));

  std::atomic<bool> returned{false};
  bool loops_ended = false;
  std::thread host([&] {
    zephane_shutdown();
    loops_ended = stream::wait_for_stream_loops(std::chrono::milliseconds(0));
    returned = true;
  });
  const LogLine waiting{4, "zephanesdk", "zephane_shutdown: waiting for the stream loops to end"};
  EXPECT_TRUE(eventually([&] { return returned || log.contains(waiting); }));
  logic.reset();  // the peer goes, and with it the loop
  host.join();
  EXPECT_TRUE(loops_ended) << "zephane_shutdown returned while a stream loop still ran";
}

// The announcement names the container the engine was started with, and the
// frames are in it: raw H.264 access units, each NAL unit behind its
// four-byte big-endian length, the first key frame opening with its
// sequence parameter set.
TEST_F(EngineStreams, ADesktopStreamAnnouncesTheRawContainerItsFramesAreIn) {
  const std::string outcome = request_stream(1);
  ASSERT_EQ(outcome.rfind("ok ", 0), 0u) << outcome;
  const auto announced = logic_sent<models::zephane::StreamAnnouncement>();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].chosen_video_config.container, models::zephane::VideoContainer::Raw);
  EXPECT_EQ(announced[0].chosen_video_config.codec.friendly_name, "H.264 High");

  const auto frames = join_until_key_frame(announced[0].stream_id);
  ASSERT_FALSE(frames.empty());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const auto &data = frames[i].data;
    std::vector<int> types;
    std::size_t at = 0;
    while (data.size() - at >= 5) {
      const std::size_t length = (std::size_t{data[at]} << 24) | (std::size_t{data[at + 1]} << 16) |
                                 (std::size_t{data[at + 2]} << 8) | data[at + 3];
      if (length == 0 || length > data.size() - at - 4) break;
      types.push_back(data[at + 4] & 0x1F);
      at += 4 + length;
    }
    EXPECT_EQ(at, data.size()) << "the lengths do not cover the frame";
    if (i + 1 < frames.size()) continue;
    const auto sps = std::find(types.begin(), types.end(), 7);
    const auto idr = std::find(types.begin(), types.end(), 5);
    EXPECT_TRUE(sps < idr && idr != types.end()) << "NAL unit types " << ::testing::PrintToString(types);
  }
}

TEST_F(Connections, ConnectAndCreateChannelWithoutRuntimePeersFail) {
  Outcomes out;
  ZephaneConnectToPeerOptions c{kConn, 30, {0, 0}, out.c64()};
  ASSERT_EQ(zephane_connection_connect_to_peer(c), ZEPHANE_SUCCESS);
  ASSERT_TRUE(eventually([&] { return out.has("err 1") && out.releases() == 1; }));
  ZephaneCreateDataChannelOptions d{kConn, 30, "chat", 1, out.c32()};
  ASSERT_EQ(zephane_peer_connection_create_data_channel(d), ZEPHANE_SUCCESS);
  ASSERT_TRUE(eventually([&] { return out.has("err 11") && out.releases() == 2; }));
  EXPECT_EQ(zephane_peer_connection_data_channel_send(kConn, 30, "chat", nullptr, 0, 1, 0), ZEPHANE_NO_SUCH_PEER);
}

// A runtime peer that offers (and so takes user channels) but has no remote:
// its channels never open.
TEST_F(Connections, SendChecksAndAChannelThatNeverOpensEndsWithFailureAtShutdown) {
  auto made = conn->add_offering_peer(PeerId{40}, PeerId{kConn}, "remote");
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(register_peer(*handlers, made.value()));
  made = Error("dropped");

  // The state-change handler hears the current state at once, on this thread.
  struct StateSeen {
    std::thread::id thread;
    std::uint32_t state = 99;
  } seen;
  ZephaneStateChangeHandler sh{&seen, nullptr, [](void *u, std::uint32_t s) {
                                 static_cast<StateSeen *>(u)->thread = std::this_thread::get_id();
                                 static_cast<StateSeen *>(u)->state = s;
                               }};
  ASSERT_EQ(zephane_peer_connection_set_state_change_handler(kConn, 40, sh), ZEPHANE_SUCCESS);
  EXPECT_EQ(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(seen.state, 0u);  // New: nothing gathered yet

  const std::uint8_t byte = 1;
  // An unknown channel is 14 before the data pointer is looked at.
  EXPECT_EQ(zephane_peer_connection_data_channel_send(kConn, 40, "chat", nullptr, 0, 1, 0), ZEPHANE_NO_SUCH_CHANNEL);

  Outcomes out;
  ASSERT_EQ(zephane_peer_connection_create_data_channel({kConn, 40, "chat", 1, out.c32()}), ZEPHANE_SUCCESS);
  ASSERT_TRUE(eventually([&] { return conn->handle().peer(PeerId{40})->has_channel("chat"); }));

  const struct {
    const std::uint8_t *data;
    std::uint32_t length;
    std::uint32_t context;
    ZephaneResult result;
  } cases[] = {{nullptr, 1, 1, ZEPHANE_INVALID_PARAMETER}, {&byte, 1, 0, ZEPHANE_INVALID_PARAMETER},
               {&byte, 1, 4, ZEPHANE_INVALID_PARAMETER},   {&byte, 1, 1, ZEPHANE_SUCCESS},
               {&byte, 1, 2, ZEPHANE_SUCCESS},             {&byte, 1, 3, ZEPHANE_SUCCESS}};
  for (const auto &c : cases) {
    EXPECT_EQ(zephane_peer_connection_data_channel_send(kConn, 40, "chat", c.data, c.length, c.context, 7), c.result)
        << c.context;
  }
  // More than 255 pieces of 16,000 bytes: the peer refuses it, the call says 1.
  std::vector<std::uint8_t> big(255u * 16000u + 1u, 0);
  EXPECT_EQ(zephane_peer_connection_data_channel_send(kConn, 40, "chat", big.data(),
                                                      static_cast<std::uint32_t>(big.size()), 1, 0),
            ZEPHANE_FAILURE);
  EXPECT_TRUE(log.contains({1, "zephanesdk", "Unknown MessageContext"}));

  // Closing the host's entry leaves the runtime peer: sending still works.
  EXPECT_EQ(zephane_peer_connection_close(kConn, 40), ZEPHANE_SUCCESS);
  EXPECT_EQ(zephane_peer_connection_data_channel_send(kConn, 40, "chat", &byte, 1, 1, 0), ZEPHANE_SUCCESS);

  // The channel never opens; shut-down drops the peer and with it the open
  // callback, and the creation ends with Failure.
  EXPECT_FALSE(out.has("ok 0"));
  handlers.reset();
  conn.reset();
  Streams::TearDown();
  ASSERT_TRUE(eventually([&] { return out.has("err 1") && out.releases() == 1; }));
}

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

