// Outbound streams over the simulated machine and the capture engine double:
// the input gate, capture start and the display, the cursor region, the
// input channel's dispatch, and the stream loop that feeds one peer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "capture_double.hpp"
#include "input/injection_context.hpp"
#include "input/injector.hpp"
#include "log_capture.hpp"
#include "models/zephane/input.hpp"
#include "models/zephane/media.hpp"
#include "network/peer/input_handler.hpp"
#include "sim/machine.h"
#include "stream/send_timing.hpp"
#include "stream/stream_loop.hpp"
#include "win/user32.h"
#include "zp/runtime/outbound_streams.hpp"
#include "zp/runtime/stream_loops.hpp"
#include "zp/task/clock.hpp"
#include "zp/task/spawn.hpp"

namespace zp::stream {
namespace {

namespace wire = models::zephane;
using testing::LogLine;
using testing::LogRecord;
using Perm = wire::InputPermission;

constexpr StreamId kId = 7;
constexpr std::uint64_t kPeer = 41;
constexpr std::uint64_t kOther = 42;
constexpr PeerId kUs{1000};
constexpr auto kSafety = std::chrono::seconds(60);

WidthHeightFps mode(std::uint32_t w, std::uint32_t h, std::uint32_t fps) { return {w, h, fps, std::nullopt}; }

wire::InputEvent key(wire::KeyAction action, std::uint8_t code) {
  return {wire::KeyboardInput{action, static_cast<wire::VirtualKey>(code)}};
}
const auto kDown = wire::KeyAction::KeyDown;
const auto kUp = wire::KeyAction::KeyUp;

class Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    sim::Monitor m{{0, 0, 1920, 1080}, true};
    m.modes = {{640, 480}, {1920, 1080, 60}, {1280, 720, 60}};
    m.current = sim::DisplayMode{1920, 1080};
    sim::set_monitors({m});
    log_ = &LogRecord::install();
    log_->take();
    engine_ = testing::install_engine_double();
    auto injector = input::Injector::create();
    ASSERT_TRUE(injector);
    injector_ = std::move(injector).value();
    auto [tx, rx] = task::bounded<RuntimeEvent>(kRuntimeEventCapacity);
    runtime_tx_ = std::move(tx);
    runtime_rx_ = std::move(rx);
  }
  void TearDown() override {
    capture::set_engine_factory(nullptr);
    injector_.reset();
    sim::reset();
  }

  std::shared_ptr<OutboundStream> make_stream(StreamKind kind, std::set<std::uint32_t> pids = {}) {
    auto capture = capture::Capture::create();
    EXPECT_TRUE(capture);
    OutboundStreamConfig c;
    c.kind = kind;
    c.id = kId;
    c.capture = std::move(capture).value();
    c.injector = injector_;
    c.process_ids = std::move(pids);
    c.requested = mode(1280, 720, 60);
    c.default_permissions = 0x30;
    c.runtime_events = runtime_tx_;
    return std::make_shared<OutboundStream>(std::move(c));
  }

  // A started desktop stream (its display known).
  std::shared_ptr<OutboundStream> started(StreamKind kind = StreamKind::Desktop) {
    auto s = make_stream(kind);
    EXPECT_TRUE(s->start_capture(mode(1920, 1080, 60)));
    log_->take();  // the engine double has no audio input: one warning
    return s;
  }

  std::vector<LogLine> warnings() { return log_->take_warnings(); }

  LogRecord *log_ = nullptr;
  std::shared_ptr<testing::EngineRecord> engine_;
  std::shared_ptr<input::Injector> injector_;
  task::Sender<RuntimeEvent> runtime_tx_;
  std::optional<task::Receiver<RuntimeEvent>> runtime_rx_;
};

std::vector<OutboundStreamEvent> drain(task::Receiver<OutboundStreamEvent> &rx) {
  std::vector<OutboundStreamEvent> out;
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

// ---------------------------------------------------------------------------
// The permission gate, seen through a host-fed stream, where every admitted
// input reaches the host application as an event.

TEST_F(Streams, GateAdmitsEachInputKindByItsOwnPermission) {
  const std::vector<wire::TouchAbsolute> touches(1);
  struct Case {
    const char *what;
    std::optional<std::uint32_t> permissions;  // nullopt: a member without permissions
    wire::InputEvent input;
    bool admitted;
  };
  const std::vector<Case> cases{
      {"no permissions: mouse", std::nullopt, {wire::MouseAbsolute{1, 2}}, false},
      {"no permissions: keyboard", std::nullopt, key(kDown, 0x41), false},
      {"no permissions: pad", std::nullopt, {wire::GamepadReport{}}, false},
      {"no permissions: rumble", std::nullopt, {wire::GamepadRumble{}}, false},
      {"no permissions: clipboard", std::nullopt, {wire::SetClipboardText{"x"}}, false},
      {"no permissions: logical", std::nullopt, {wire::LogicalInput{"a"}}, true},
      {"no permissions: viewport", std::nullopt, {wire::ViewportResize{640, 480}}, true},
      {"mouse: move", Perm::MOUSE, {wire::MouseAbsolute{1, 2}}, true},
      {"mouse: click", Perm::MOUSE, {wire::MouseClick{}}, true},
      {"mouse: touches", Perm::MOUSE, {wire::TouchesAbsolute{touches}}, true},
      {"mouse: pen", Perm::MOUSE, {wire::PenAbsolute{}}, true},
      {"mouse: key", Perm::MOUSE, key(kDown, 0x41), false},
      {"keyboard: key", Perm::KEYBOARD, key(kDown, 0x41), true},
      {"keyboard: scroll", Perm::KEYBOARD, {wire::MouseScroll{}}, false},
      {"port 1: slot 0", Perm::GAMEPAD_PORT1, {wire::GamepadReport{{}, 0, 0, 0, 0, 0, 0, 0}}, true},
      {"port 1: slot 2", Perm::GAMEPAD_PORT1, {wire::GamepadReport{{}, 0, 0, 0, 0, 0, 0, 2}}, false},
      {"port 3: slot 2", Perm::GAMEPAD_PORT3, {wire::GamepadReport{{}, 0, 0, 0, 0, 0, 0, 2}}, true},
      {"all pads: slot 4", Perm::GAMEPAD, {wire::GamepadReport{{}, 0, 0, 0, 0, 0, 0, 4}}, false},
      {"none: rumble", 0u, {wire::GamepadRumble{}}, true},
      {"mouse+keyboard: clipboard", Perm::MOUSE | Perm::KEYBOARD, {wire::SetClipboardText{"x"}}, false},
      {"clipboard: clipboard", Perm::CLIPBOARD, {wire::SetClipboardText{"x"}}, true},
      {"everything: unknown kind", 0x7Fu, {jorvo::Unknown{}}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    OutboundStream s(kId, true);
    auto events = *s.take_event_receiver();
    auto [stop_tx, stop_rx] = task::bounded<StreamStopSignal>(kPeerControlCapacity);
    s.join(kPeer, std::move(stop_tx));
    if (c.permissions) s.set_peer_permissions(kPeer, *c.permissions);
    s.handle_input(kPeer, c.input);
    auto got = drain(events);
    ASSERT_EQ(got.size(), c.admitted ? 1u : 0u);
    if (c.admitted) {
      const auto *input = std::get_if<OutboundStreamEvent::ByofbInput>(&got[0].value);
      ASSERT_NE(input, nullptr);
      EXPECT_EQ(input->peer_id, PeerId{kPeer});
      EXPECT_EQ(input->input.tag(), c.input.value.index());
    }
  }
}

// Host-fed input comes from a transport thread, which must never wait: a
// full event queue loses the input with a warning.
TEST_F(Streams, HostFedInputIsDroppedWithAWarningWhenTheQueueIsFull) {
  OutboundStream s(kId, true);
  auto events = *s.take_event_receiver();
  s.add_member(kPeer, 0);
  const wire::InputEvent logical{wire::LogicalInput{"a"}};
  for (std::size_t i = 0; i < kStreamEventCapacity; ++i) s.handle_input(kPeer, logical);
  EXPECT_TRUE(warnings().empty());
  s.handle_input(kPeer, logical);
  EXPECT_EQ(warnings(), (std::vector<LogLine>{{log::Level::Warn, "runtime::stream",
                                               "Dropped input of peer 41 to stream 7: the stream's event queue "
                                               "is full"}}));
  EXPECT_EQ(drain(events).size(), kStreamEventCapacity);
}

// ---------------------------------------------------------------------------
// Keys, the filter and the injector on a desktop stream.

class CountingFilter final : public InputFilter {
 public:
  explicit CountingFilter(bool answer, OutboundStream *replace_in = nullptr)
      : answer_(answer), stream_(replace_in) {}
  bool allow(StreamId, std::uint64_t, const RemoteInput &, std::string_view text) const override {
    texts.emplace_back(text);
    // Setting a filter from inside the call must not wait on the filter slot.
    if (stream_ != nullptr) stream_->set_input_filter(nullptr);
    return answer_;
  }
  mutable std::vector<std::string> texts;

 private:
  bool answer_;
  OutboundStream *stream_;
};

TEST_F(Streams, KeysAreTrackedOnceAndReleasedWhenTheStreamCloses) {
  auto s = started();
  s->add_member(kPeer, Perm::KEYBOARD);
  s->add_member(kOther, Perm::MOUSE);

  // A peer without KEYBOARD changes nothing; its mouse moves.
  s->handle_input(kOther, key(kDown, 0x41));
  s->handle_input(kOther, {wire::MouseRelative{5, 5}});
  EXPECT_TRUE(s->pressed_keys().empty());
  EXPECT_TRUE(sim::keyboard_injections().empty());
  EXPECT_EQ(sim::mouse_injections().size(), 1u);

  s->handle_input(kPeer, key(kDown, 0x41));
  s->handle_input(kPeer, key(kDown, 0x41));
  s->handle_input(kPeer, key(kDown, 0x42));
  s->handle_input(kPeer, key(kUp, 0x43));  // never pressed
  EXPECT_EQ(s->pressed_keys(), (std::vector<std::uint32_t>{0x41, 0x42}));
  s->handle_input(kPeer, key(kUp, 0x41));
  EXPECT_EQ(s->pressed_keys(), (std::vector<std::uint32_t>{0x42}));

  // A refused key-down leaves the keys alone; the filter sees them.
  auto refuse = std::make_shared<CountingFilter>(false);
  s->set_input_filter(refuse);
  s->handle_input(kPeer, key(kDown, 0x44));
  EXPECT_EQ(s->pressed_keys(), (std::vector<std::uint32_t>{0x42}));
  EXPECT_EQ(refuse->texts, (std::vector<std::string>{"\x42"}));

  const auto injected = sim::keyboard_injections().size();
  s->close();
  EXPECT_TRUE(s->pressed_keys().empty());
  const auto after = sim::keyboard_injections();
  ASSERT_EQ(after.size(), injected + 1);  // the held key, let go
  ASSERT_EQ(after.back().size(), 1u);
  EXPECT_NE(after.back()[0].KeyOptions & INJECTED_INPUT_KEYBOARD_OPTIONS_KEYUP, 0u);
}

TEST_F(Streams, AFilterMayReplaceItselfFromInsideItsCall) {
  auto s = started();
  s->add_member(kPeer, Perm::MOUSE);
  auto filter = std::make_shared<CountingFilter>(true, s.get());
  s->set_input_filter(filter);
  s->handle_input(kPeer, {wire::MouseRelative{1, 1}});
  EXPECT_EQ(s->input_filter(), nullptr);
  EXPECT_EQ(filter->texts.size(), 1u);
  EXPECT_EQ(sim::mouse_injections().size(), 1u);
}

TEST_F(Streams, InputBeforeTheDisplayIsKnownIsDropped) {
  auto s = make_stream(StreamKind::Desktop);
  s->add_member(kPeer, Perm::MOUSE | Perm::KEYBOARD);
  s->handle_input(kPeer, {wire::MouseRelative{1, 1}});
  EXPECT_TRUE(sim::mouse_injections().empty());
  ASSERT_TRUE(s->start_capture(mode(1920, 1080, 60)));
  s->handle_input(kPeer, {wire::MouseRelative{1, 1}});
  EXPECT_EQ(sim::mouse_injections().size(), 1u);
}

// ---------------------------------------------------------------------------
// Capture start, the description peers are told, the injector's view.

TEST_F(Streams, CaptureStartStoresTheCodecAndAnnouncesTheStart) {
  auto s = make_stream(StreamKind::AppIsolated, {4, 9});
  auto before = s->describe();
  EXPECT_EQ(before.codec.friendly_name, "Undecided dummy codec");
  EXPECT_EQ(static_cast<std::uint32_t>(before.codec.codec_type), 1u);
  EXPECT_EQ(before.stream_type, 2u);
  EXPECT_EQ(before.input_level, 0x30u);

  ASSERT_TRUE(s->start_capture(mode(1280, 720, 60)));
  auto after = s->describe();
  EXPECT_EQ(after.codec.friendly_name, "H264 High");
  EXPECT_EQ(after.codec.data, testing::kHighSps);
  EXPECT_EQ(after.codec.width, 1280u);
  EXPECT_EQ(after.codec.refresh_rate, 60u);
  EXPECT_EQ(after.profile_class, 4u);
  ASSERT_EQ(engine_->start_count(), 1u);
  const auto config = engine_->with([&] { return engine_->starts[0]; });
  EXPECT_EQ(config.application_mask, (std::vector<std::uint32_t>{4, 9}));
  EXPECT_EQ(config.frame_rate_numerator, 60000u);
  // The standard configuration: the pointer delivered through the site
  // (mode 1), and the primary audio input, which the engine double lacks.
  EXPECT_EQ(config.mode, 1u);
  EXPECT_FALSE(config.audio_input);
  ASSERT_TRUE(config.variant);
  EXPECT_EQ(config.variant->name, "H264 High");
  EXPECT_EQ(sim::monitors()[0].rect.right, 1280);  // switched for the stream
  EXPECT_EQ(runtime_rx_->blocking_recv(), RuntimeEvent::stream_start(kId));

  // A second start while the session runs is refused.
  auto again = s->start_capture(mode(1280, 720, 60));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Session already active");

  // Closing stops the session and gives the host its own mode back.
  s->close();
  EXPECT_EQ(engine_->with([&] { return engine_->stops; }), 1);
  EXPECT_EQ(sim::monitors()[0].rect.right, 1920);
}

// The refresh task on a manual clock: a refresh at once, then one per 100 ms
// while the session is Active; stop, or the session leaving Active, ends it.
// The capture object's end ends its engine at once, though the task still
// sleeps: an engine ended later, on a worker, may outlive what it uses.
TEST_F(Streams, CaptureRefreshesAtOnceThenEvery100MsWhileActive) {
  using std::chrono::milliseconds;
  auto made = capture::Capture::create();
  ASSERT_TRUE(made);
  auto capture = std::move(made).value();
  auto clock = std::make_shared<task::ManualClock>();
  capture->set_clock(clock);
  auto refreshes = [&] { return engine_->with([&] { return engine_->refreshes; }); };
  // Safety-net waits on the task's own steps: a sleep begun, or none left.
  auto until = [](const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + kSafety;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  // Counted once the sleep is registered with the clock, so an advance reaches it.
  auto sleeps_begun = [&](std::size_t n) {
    return until([&] { return clock->requested().size() >= n && clock->sleepers() >= 1; });
  };
  auto task_ended = [&] { return until([&] { return clock->sleepers() == 0; }); };
  const auto m = mode(1920, 1080, 60);

  ASSERT_TRUE(capture->start(capture->configuration(m), m));
  ASSERT_TRUE(sleeps_begun(1));
  EXPECT_EQ(refreshes(), 1);  // at once
  EXPECT_EQ(clock->requested()[0], milliseconds(100));
  clock->advance(milliseconds(100));
  ASSERT_TRUE(sleeps_begun(2));
  EXPECT_EQ(refreshes(), 2);

  ASSERT_TRUE(capture->stop());
  clock->advance(milliseconds(100));
  ASSERT_TRUE(task_ended());
  EXPECT_EQ(refreshes(), 2);
  EXPECT_EQ(clock->requested().size(), 2u);

  // A session the engine ended itself ends the task at its next tick.
  ASSERT_TRUE(capture->start(capture->configuration(m), m));
  ASSERT_TRUE(sleeps_begun(3));
  EXPECT_EQ(refreshes(), 3);
  engine_->with([&] { engine_->state = capture::CaptureState::Failed; });
  clock->advance(milliseconds(100));
  ASSERT_TRUE(task_ended());
  EXPECT_EQ(refreshes(), 3);
  EXPECT_EQ(clock->requested().size(), 3u);

  // The capture object's end ends its engine at once, though its task may
  // still be asleep (or, as the one ended above, only now waking): a task
  // finds no engine to refresh any more. A second capture object on a clock
  // of its own shows that nothing refreshes after its end.
  EXPECT_EQ(engine_->with([&] { return engine_->destroyed; }), 0);
  capture.reset();
  EXPECT_EQ(engine_->with([&] { return engine_->destroyed; }), 1);
  auto second = capture::Capture::create();
  ASSERT_TRUE(second);
  auto second_clock = std::make_shared<task::ManualClock>();
  (*second)->set_clock(second_clock);
  ASSERT_TRUE((*second)->start((*second)->configuration(m), m));
  ASSERT_TRUE(until([&] { return second_clock->requested().size() >= 1 && second_clock->sleepers() >= 1; }));
  const int refreshed = refreshes();
  second->reset();
  EXPECT_EQ(engine_->with([&] { return engine_->destroyed; }), 2);
  second_clock->advance(milliseconds(100));
  ASSERT_TRUE(until([&] { return second_clock->sleepers() == 0; }));
  EXPECT_EQ(refreshes(), refreshed);
}

TEST_F(Streams, FailedCaptureStartsLeaveTheDisplayAsItWas) {
  {
    auto s = make_stream(StreamKind::Desktop);
    engine_->with([&] { engine_->encoders.clear(); });
    auto r = s->start_capture(mode(1280, 720, 60));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No encoder variant is currently available");
    EXPECT_EQ(s->describe().codec.friendly_name, "Undecided dummy codec");
  }
  engine_->with([&] {
    engine_->encoders = {{"hardware", false}};
    engine_->fail_start = "engine refused";
  });
  auto s = make_stream(StreamKind::Byofb);
  auto r = s->start_capture(mode(1280, 720, 60));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "engine refused");
  EXPECT_EQ(sim::monitors()[0].rect.right, 1920);
  const auto config = engine_->with([&] { return engine_->starts.back(); });
  EXPECT_TRUE(config.session_host);
  // Host-fed streams stay video only.
  EXPECT_EQ(config.mode, 0u);
  EXPECT_FALSE(config.audio_input);
  EXPECT_EQ(s->describe().codec.friendly_name, "H264 High");  // stored before the start failed
}

TEST_F(Streams, TheInjectorSeesIsolationAndTheRegion) {
  struct Case {
    StreamKind kind;
    std::set<std::uint32_t> pids;
    input::IsolationState state;
  };
  for (const auto &c : {Case{StreamKind::AppIsolated, {3}, input::IsolationState::Isolating},
                        Case{StreamKind::AppIsolated, {}, input::IsolationState::EmptyMask},
                        Case{StreamKind::Desktop, {3}, input::IsolationState::NotIsolating}}) {
    auto s = make_stream(c.kind, c.pids);
    const input::InjectionContext &context = s->injection_context();
    EXPECT_EQ(context.isolation_state(), c.state);
    EXPECT_EQ(context.application_mask().has_value(), c.kind == StreamKind::AppIsolated);
    EXPECT_EQ(context.input_region(), input::InputRegion::rects({}));
  }
}

TEST_F(Streams, CursorIsConfinedToTheFramesRectanglesAndReleasedOnClose) {
  auto desktop = make_stream(StreamKind::Desktop);
  const std::vector<wire::Rect> rects{{0, 0, 100, 100}, {200, 50, 10, 10}};
  desktop->clip_cursor(rects);
  EXPECT_TRUE(sim::clip_cursor_calls().empty());

  auto s = make_stream(StreamKind::AppIsolated, {3});
  s->clip_cursor(rects);
  ASSERT_TRUE(sim::cursor_clip());
  const RECT box = *sim::cursor_clip();
  EXPECT_EQ(std::vector<LONG>({box.left, box.top, box.right, box.bottom}), std::vector<LONG>({0, 0, 210, 100}));
  EXPECT_EQ(s->input_region(), input::InputRegion::rects({{0, 0, 100, 100}, {200, 50, 10, 10}}));
  s->clip_cursor({});
  EXPECT_FALSE(sim::cursor_clip());
  EXPECT_EQ(s->input_region(), input::InputRegion::rects({}));

  s->clip_cursor(rects);
  s->close();
  EXPECT_FALSE(sim::cursor_clip());
}

// ---------------------------------------------------------------------------
// The input channel: decode, check, find the stream, check membership.

TEST_F(Streams, InputChannelReachesOnlyStreamsTheSenderJoined) {
  auto registry = std::make_shared<OutboundStreams>();
  network::peer::InputHandler handler(PeerId{kPeer}, kUs, registry);
  auto send = [&](std::uint64_t source, StreamId id) {
    const wire::InputDatagram d{{wire::DATAGRAM_MAGIC, 0, source, kUs.value}, id, {wire::LogicalInput{"go"}}};
    jorvo::Buffer out;
    ASSERT_TRUE(d.serialize_into(out).ok());
    handler.on_message(out);
  };
  auto old_stream = std::make_shared<OutboundStream>(kId, true);
  auto old_events = *old_stream->take_event_receiver();
  old_stream->add_member(kPeer, 0);
  registry->insert(kId, old_stream);

  send(kOther, kId);  // replayed from another peer's connection
  EXPECT_EQ(warnings(), (std::vector<LogLine>{{log::Level::Warn, "runtime::network::peer::input_handler",
                                               "Got invalid InputDatagram: InvalidSource(42)"}}));
  send(kPeer, kId + 1);  // no such stream
  send(kPeer, kId);
  EXPECT_EQ(drain(old_events).size(), 1u);

  // The id is reused by a newer stream the sender has not joined.
  auto fresh = std::make_shared<OutboundStream>(kId, true);
  auto fresh_events = *fresh->take_event_receiver();
  registry->insert(kId, fresh);
  send(kPeer, kId);
  EXPECT_TRUE(drain(old_events).empty());
  EXPECT_TRUE(drain(fresh_events).empty());
  fresh->add_member(kPeer, 0);
  send(kPeer, kId);
  EXPECT_EQ(drain(fresh_events).size(), 1u);

  registry.reset();  // the runtime is gone
  send(kPeer, kId);
  EXPECT_TRUE(drain(fresh_events).empty());
  EXPECT_TRUE(warnings().empty());
}

// ---------------------------------------------------------------------------
// The stream loop.

class RecordingChannels final : public PeerMediaChannels {
 public:
  struct Sent {
    Channel channel;
    std::vector<std::uint8_t> bytes;
  };
  Result<void> send(Channel channel, std::span<const std::uint8_t> datagram) override {
    std::lock_guard lock(mutex_);
    if (refusing_ == channel) return Error(ErrorKind::Transport, "ErrorCode(2)");
    sent_.push_back({channel, {datagram.begin(), datagram.end()}});
    return {};
  }
  // Every send on `channel` is refused, as a transport refuses it.
  void refuse(std::optional<Channel> channel) {
    std::lock_guard lock(mutex_);
    refusing_ = channel;
  }
  std::optional<std::uint64_t> send_room(Channel channel) override {
    std::lock_guard lock(mutex_);
    return channel == Channel::Video ? room_ : std::nullopt;
  }
  void on_drained(Channel channel, std::weak_ptr<const std::function<void()>> wake) override {
    std::lock_guard lock(mutex_);
    if (channel == Channel::Video) wake_ = std::move(wake);
  }
  std::vector<Sent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }
  // The video channel's room (none: it never refuses for want of it), and
  // its buffer draining to `room`.
  void set_room(std::optional<std::uint64_t> room) {
    std::lock_guard lock(mutex_);
    room_ = room;
  }
  void drain(std::uint64_t room) {
    std::shared_ptr<const std::function<void()>> wake;
    {
      std::lock_guard lock(mutex_);
      room_ = room;
      wake = wake_.lock();
    }
    if (wake) (*wake)();
  }

 private:
  std::mutex mutex_;
  std::vector<Sent> sent_;
  std::optional<std::uint64_t> room_;
  std::optional<Channel> refusing_;
  std::weak_ptr<const std::function<void()>> wake_;
};

// Counts the items a loop handled, so a test knows when it caught up.
class Progress {
 public:
  void bump() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Safety net only: the loop normally gets there at once.
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kSafety, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

struct RunningLoop {
  std::shared_ptr<RecordingChannels> channels = std::make_shared<RecordingChannels>();
  std::shared_ptr<Progress> progress = std::make_shared<Progress>();
  task::Sender<StreamControl> controls;
  std::future<void> done;

  // Sends a command and waits until the loop has handled it.
  void command(StreamControl control) {
    const int handled = progress->count();
    ASSERT_EQ(controls.try_send(std::move(control)), task::SendStatus::Ok);
    ASSERT_TRUE(progress->wait_for(handled + 1));
  }
  bool ended() { return done.wait_for(kSafety) == std::future_status::ready; }
};

boost::asio::awaitable<void> run_and_signal(StreamLoopArgs args, std::shared_ptr<std::promise<void>> done) {
  co_await stream_loop(std::move(args));
  done->set_value();
}

class Loops : public Streams {
 protected:
  std::unique_ptr<RunningLoop> start_loop(const std::shared_ptr<OutboundStream> &s, std::uint64_t peer,
                                          std::optional<task::Subscriber<SystemEvent>> system = std::nullopt,
                                          std::function<std::optional<std::string>()> clipboard = {},
                                          const std::function<void()> &before_spawn = {}) {
    auto loop = std::make_unique<RunningLoop>();
    auto [stop_tx, stop_rx] = task::bounded<StreamStopSignal>(kPeerControlCapacity);
    const std::uint64_t token = s->join(peer, std::move(stop_tx));
    auto [control_tx, control_rx] = task::bounded<StreamControl>(kStreamControlCapacity);
    loop->controls = std::move(control_tx);
    auto samples = s->capture()->subscribe();
    EXPECT_TRUE(samples);
    StreamLoopArgs args{kUs,
                        PeerId{peer},
                        s,
                        token,
                        std::move(*samples),
                        std::move(system),
                        std::move(control_rx),
                        std::move(stop_rx),
                        loop->channels,
                        runtime_tx_,
                        std::move(clipboard),
                        [progress = loop->progress] { progress->bump(); },
                        clock_};
    if (before_spawn) before_spawn();
    auto promise = std::make_shared<std::promise<void>>();
    loop->done = promise->get_future();
    EXPECT_TRUE(task::spawn(run_and_signal(std::move(args), promise), "test_stream_loop"));
    return loop;
  }

  // Publishes and waits until `loop` has taken the sample.
  void publish_video(RunningLoop &loop, std::size_t size, bool key = true, std::uint64_t time = 1) {
    const int handled = loop.progress->count();
    engine_->publish_video(size, key, time);
    ASSERT_TRUE(loop.progress->wait_for(handled + 1));
  }

  // The loops' clock; the system's when empty.
  std::shared_ptr<task::Clock> clock_;
};

wire::MediaDatagram decode_media(const std::vector<std::uint8_t> &bytes) {
  auto d = wire::MediaDatagram::deserialize_checked(bytes, kUs.value, kPeer);
  EXPECT_TRUE(d.ok());
  return d.ok() ? *d : wire::MediaDatagram{};
}

// The size of a written video datagram around `data` bytes of frame.
std::size_t video_datagram_size(std::size_t data) {
  const std::vector<std::uint8_t> none;
  const std::vector<wire::Rect> masks;
  wire::MediaDatagram d{{}, {wire::VideoFrame{none, 1, wire::FrameKind::Key, kId, {0, 0, 1920, 1080}, masks}}};
  jorvo::Buffer out;
  EXPECT_TRUE(d.serialize_into(out).ok());
  return out.size() + data;
}

TEST_F(Loops, LongVideoFramesGoInChunkPartsOfOneChunkId) {
  auto s = started();
  auto loop = start_loop(s, kPeer);
  const std::size_t base = video_datagram_size(0);
  struct Case {
    std::size_t datagram;
    std::vector<std::size_t> pieces;  // empty: sent whole
    std::uint16_t chunk_id;
  };
  for (const auto &c : {Case{15'999, {}, 0}, Case{16'000, {16'000}, 1}, Case{32'001, {16'000, 16'000, 1}, 2}}) {
    SCOPED_TRACE(c.datagram);
    publish_video(*loop, c.datagram - base);
    auto sent = loop->channels->take();
    if (c.pieces.empty()) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].channel, PeerMediaChannels::Channel::Video);
      EXPECT_EQ(sent[0].bytes.size(), c.datagram);
      EXPECT_TRUE(std::holds_alternative<wire::VideoFrame>(decode_media(sent[0].bytes).body.value));
      continue;
    }
    ASSERT_EQ(sent.size(), c.pieces.size());
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto d = decode_media(sent[i].bytes);
      const auto *part = std::get_if<wire::ChunkPart>(&d.body.value);
      ASSERT_NE(part, nullptr);
      EXPECT_EQ(part->chunk_id, c.chunk_id);
      EXPECT_EQ(part->index, i);
      EXPECT_EQ(part->count, c.pieces.size());
      EXPECT_EQ(part->data.size(), c.pieces[i]);
      joined.insert(joined.end(), part->data.begin(), part->data.end());
    }
    auto whole = decode_media(joined);
    EXPECT_TRUE(std::holds_alternative<wire::VideoFrame>(whole.body.value));
  }

  // More than 255 pieces cannot be numbered: dropped, and the peer gets a
  // key frame to go on from.
  const int restarts = engine_->restart_count();
  publish_video(*loop, 255 * 16'000 + 1 - base);
  EXPECT_TRUE(loop->channels->take().empty());
  EXPECT_EQ(engine_->restart_count(), restarts + 1);
  ASSERT_EQ(warnings().size(), 1u);
  publish_video(*loop, 16'000 - base);  // the counter did not move for the dropped frame
  EXPECT_EQ(std::get<wire::ChunkPart>(decode_media(loop->channels->take()[0].bytes).body.value).chunk_id, 3);
  s->close();
  EXPECT_TRUE(loop->ended());
}

// A video frame the channel has no room for waits up to one frame interval
// (1/60 s: the stream asked for 60 frames per second) for the channel to
// drain; then it is dropped, and so is every frame until a key frame goes
// out. The encoder is asked for a key frame when the run starts and again
// when a key frame is dropped; the run's first drop alone is logged.
TEST_F(Loops, AFrameWithoutRoomWaitsOneIntervalThenFramesAreDroppedUntilAKeyFrame) {
  auto clock = std::make_shared<task::ManualClock>();
  clock_ = clock;
  auto s = started();
  auto loop = start_loop(s, kPeer);
  const auto interval = std::chrono::duration_cast<task::Clock::Duration>(std::chrono::seconds(1)) / 60;
  std::size_t sleeps = 0;
  // Publishes a frame that finds `room` and, when it does not fit, waits
  // until the loop sleeps on it and lets `then` end the wait.
  auto publish = [&](std::size_t size, bool key, std::uint64_t room, const std::function<void()> &then) {
    loop->channels->set_room(room);
    const int handled = loop->progress->count();
    engine_->publish_video(size, key, 5);
    if (then) {
      ASSERT_TRUE(clock->wait_for_sleepers(1));
      ++sleeps;
      then();
    }
    ASSERT_TRUE(loop->progress->wait_for(handled + 1));
  };
  auto advance = [&] { clock->advance(interval); };
  const int restarts = engine_->restart_count();
  const std::uint64_t room = 1'000;
  const std::size_t big = 20'000;  // chunked: its pieces' room counts too

  // The channel drains in time: the frame goes, whole.
  publish(big, false, room, [&] { loop->channels->drain(100'000); });
  EXPECT_EQ(loop->channels->take().size(), 2u);
  EXPECT_TRUE(warnings().empty());

  publish(big, false, room, advance);  // no room in time: the run starts
  publish(10, false, 1'000'000, {});   // fits, but needs the dropped frame
  EXPECT_TRUE(loop->channels->take().empty());
  EXPECT_EQ(engine_->restart_count(), restarts + 1);
  publish(big, true, room, advance);  // the key frame finds no room either
  EXPECT_EQ(engine_->restart_count(), restarts + 2);
  publish(big, true, 100'000, {});  // this one goes and ends the run
  publish(10, false, room, {});
  EXPECT_EQ(loop->channels->take().size(), 3u);
  EXPECT_EQ(warnings(), (std::vector<LogLine>{{log::Level::Warn, "runtime::network::peer::logic_handler",
                                               "Dropped a video frame of 20000 bytes: the peer's video channel has "
                                               "no room for it; dropping until the next key frame"}}));

  publish(big, false, room, advance);  // a new run, reported again
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_EQ(engine_->restart_count(), restarts + 3);
  for (auto d : clock->requested()) EXPECT_EQ(d, interval);
  EXPECT_EQ(clock->requested().size(), sleeps);
  const auto stats = s->statistics();
  EXPECT_EQ(stats.video_frames_sent, 3u);
  EXPECT_EQ(stats.video_frames_dropped, 4u);
  EXPECT_EQ(stats.key_frames_requested, 3u);
  s->close();
  EXPECT_TRUE(loop->ended());
}

// The capture's queue keeps the last ten events: what a frame waiting for
// room makes it skip may hold a frame the next ones need, so they wait for a
// key frame, and one is asked for (silently, as any skip).
TEST_F(Loops, EventsSkippedWhileAFrameWaitsAreDroppedUntilAKeyFrame) {
  auto clock = std::make_shared<task::ManualClock>();
  clock_ = clock;
  auto s = started();
  auto loop = start_loop(s, kPeer);
  const int restarts = engine_->restart_count();
  loop->channels->set_room(1'000);
  const int handled = loop->progress->count();
  engine_->publish_video(20'000, false, 5);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  for (int i = 0; i < 12; ++i) engine_->publish_video(10, false, 5);
  loop->channels->drain(100'000);
  // The waiting frame, the skip of two, the ten kept.
  ASSERT_TRUE(loop->progress->wait_for(handled + 12));
  EXPECT_EQ(loop->channels->take().size(), 2u) << "only the waiting frame's pieces";
  EXPECT_EQ(engine_->restart_count(), restarts + 1);
  const int before_key = loop->progress->count();
  engine_->publish_video(10, true, 5);
  ASSERT_TRUE(loop->progress->wait_for(before_key + 1));
  EXPECT_EQ(loop->channels->take().size(), 1u);
  EXPECT_TRUE(warnings().empty());
  const auto stats = s->statistics();
  EXPECT_EQ(stats.video_frames_sent, 2u);
  EXPECT_EQ(stats.video_frames_dropped, 10u);
  EXPECT_EQ(stats.key_frames_requested, 1u);
  s->close();
  EXPECT_TRUE(loop->ended());
}

TEST_F(Loops, FramesCarryTheirKindTimeAndStream) {
  auto s = started();
  auto loop = start_loop(s, kPeer);
  struct Case {
    bool key;
    std::uint64_t time;
    wire::FrameKind kind;
  };
  for (const auto &c : {Case{true, 0, wire::FrameKind::Unknown}, Case{true, 77, wire::FrameKind::Key},
                        Case{false, 78, wire::FrameKind::Delta}}) {
    publish_video(*loop, 10, c.key, c.time);
    auto sent = loop->channels->take();
    ASSERT_EQ(sent.size(), 1u);
    auto d = decode_media(sent[0].bytes);
    EXPECT_EQ(d.header.sync_key, 0u);
    const auto &frame = std::get<wire::VideoFrame>(d.body.value);
    EXPECT_EQ(frame.frame_kind, c.kind);
    EXPECT_EQ(frame.timestamp, c.time);
    EXPECT_EQ(frame.stream_id, kId);
  }
  const int handled = loop->progress->count();
  engine_->publish({capture::AudioData{{1, 2, 3}, 5}});
  ASSERT_TRUE(loop->progress->wait_for(handled + 1));
  auto sent = loop->channels->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].channel, PeerMediaChannels::Channel::Audio);
  const auto decoded = decode_media(sent[0].bytes);
  const auto &audio = std::get<wire::AudioFrame>(decoded.body.value);
  EXPECT_EQ(audio.audio_kind, wire::AudioKind::Opus);
  EXPECT_EQ(audio.data.size(), 3u);
  s->close();
  EXPECT_TRUE(loop->ended());
}

// The capture-to-send line (2 s of a stream's video summed up, for the demo
// and the benchmarks) comes at DEBUG, from frames sent while DEBUG was on:
// at INFO nothing of it is kept. Audio plays no part in it (the engine's
// audio carries no capture time): a still desktop with sound sends audio
// alone for as long as it likes.
TEST_F(Loops, CaptureToSendIsLoggedAtDebugFromTheFramesSentMeanwhile) {
  auto s = started();
  auto loop = start_loop(s, kPeer);
  struct Restore {
    ~Restore() { log::set_max_level(5); }
  } restore;
  constexpr std::uint64_t kSecond = 10'000'000;
  // Capture times on the send's clock, behind it.
  const std::uint64_t begin = counter_now_100ns() - 20 * kSecond;
  const auto timing_lines = [&] {
    std::vector<LogLine> lines = log_->take();
    std::erase_if(lines, [](const LogLine &l) { return l.message.find("Capture to send") == std::string::npos; });
    return lines;
  };
  const auto publish_audio = [&](std::uint64_t time) {
    const int handled = loop->progress->count();
    engine_->publish({capture::AudioData{{1, 2, 3}, time}});
    ASSERT_TRUE(loop->progress->wait_for(handled + 1));
  };

  log::set_max_level(3);
  for (const std::uint64_t at : {0ULL, 1ULL, 2ULL, 3ULL}) publish_video(*loop, 10, true, begin + at * kSecond);
  EXPECT_TRUE(timing_lines().empty());

  log::set_max_level(4);
  publish_video(*loop, 10, true, begin + 4 * kSecond);
  for (int i = 0; i < 300; ++i) publish_audio(begin + 4 * kSecond + static_cast<std::uint64_t>(i) * kSecond / 100);
  EXPECT_TRUE(timing_lines().empty());
  publish_video(*loop, 10, true, begin + 6 * kSecond);
  const auto lines = timing_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Debug);
  EXPECT_EQ(lines[0].target, "runtime::stream");
  EXPECT_EQ(lines[0].message.rfind("Capture to send over 2.0 s: 2 video frames p50 ", 0), 0u) << lines[0].message;
  EXPECT_EQ(lines[0].message.find("audio"), std::string::npos) << lines[0].message;
  s->close();
  EXPECT_TRUE(loop->ended());
}

// An audio frame or a pointer update that its channel refuses is dropped,
// as a refused video frame is: the run's first refusal is logged with the
// channel's error, its end with how many were dropped, and the loop goes on.
TEST_F(Loops, RefusedAudioAndPointerSendsAreDroppedAndTheirRunLogged) {
  auto s = started();
  auto loop = start_loop(s, kPeer);
  using Channel = PeerMediaChannels::Channel;
  struct Case {
    capture::CaptureEvent event;
    Channel channel;
    const char *warning;
    const char *resumed;
  };
  capture::PointerData pointer;
  pointer.shape = {0x89, 'P', 'N', 'G'};
  pointer.visible = true;
  const Case cases[] = {
      {{capture::AudioData{{1, 2, 3}, 5}}, Channel::Audio,
       "Dropped an audio frame of {} bytes: the peer's audio channel refused it: ErrorCode(2); dropping until one goes",
       "Audio frames resumed after 3 dropped"},
      {{pointer}, Channel::Video,
       "Dropped a pointer update of {} bytes: the peer's video channel refused it: ErrorCode(2); dropping until one "
       "goes",
       "Pointer updates resumed after 3 dropped"},
  };
  auto publish = [&](const capture::CaptureEvent &event) {
    const int handled = loop->progress->count();
    engine_->publish(event);
    ASSERT_TRUE(loop->progress->wait_for(handled + 1));
  };
  constexpr char kTarget[] = "runtime::network::peer::logic_handler";
  auto loop_lines = [&] {
    auto lines = log_->take();
    std::erase_if(lines, [&](const LogLine &l) { return l.target != kTarget; });
    return lines;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.resumed);
    publish(c.event);
    auto sent = loop->channels->take();
    ASSERT_EQ(sent.size(), 1u);
    const std::string size = std::to_string(sent[0].bytes.size());
    log_->take();

    loop->channels->refuse(c.channel);
    for (int i = 0; i < 3; ++i) publish(c.event);
    EXPECT_TRUE(loop->channels->take().empty());
    std::string warning = c.warning;
    warning.replace(warning.find("{}"), 2, size);
    EXPECT_EQ(loop_lines(), (std::vector<LogLine>{{log::Level::Warn, kTarget, warning}}));

    loop->channels->refuse(std::nullopt);
    publish(c.event);
    EXPECT_EQ(loop->channels->take().size(), 1u);
    EXPECT_EQ(loop_lines(), (std::vector<LogLine>{{log::Level::Info, kTarget, c.resumed}}));
  }
  s->close();
  EXPECT_TRUE(loop->ended());
}

TEST_F(Loops, ControlsPauseResumeRestartAndSetTheBitrate) {
  auto s = started();
  auto loop = start_loop(s, kPeer);
  loop->command({StreamControl::Pause{}});
  publish_video(*loop, 10);
  EXPECT_TRUE(loop->channels->take().empty());

  const int restarts = engine_->restart_count();
  loop->command({StreamControl::Unpause{}});
  EXPECT_EQ(engine_->restart_count(), restarts + 1);
  publish_video(*loop, 10);
  EXPECT_EQ(loop->channels->take().size(), 1u);
  loop->command({StreamControl::ForceSegment{}});
  EXPECT_EQ(engine_->restart_count(), restarts + 2);
  loop->command({StreamControl::BitrateChange{4000}});
  EXPECT_EQ(engine_->bitrate_list(), (std::vector<std::uint32_t>{4000}));

  // Only an Active session is restarted or given a bitrate.
  ASSERT_TRUE(s->capture()->stop());
  loop->command({StreamControl::ForceSegment{}});
  loop->command({StreamControl::Unpause{}});
  loop->command({StreamControl::BitrateChange{5000}});
  EXPECT_EQ(engine_->restart_count(), restarts + 2);
  EXPECT_EQ(engine_->bitrate_list(), (std::vector<std::uint32_t>{4000}));
  EXPECT_TRUE(warnings().empty());
  s->close();
  EXPECT_TRUE(loop->ended());
}

TEST_F(Loops, ALoopThatFellBehindSkipsSilently) {
  auto s = started();
  // Twelve samples before the loop looks: the two oldest are lost to it.
  auto loop = start_loop(s, kPeer, std::nullopt, {}, [&] {
    for (int i = 0; i < 12; ++i) engine_->publish_video(10);
  });
  ASSERT_TRUE(loop->progress->wait_for(11));  // the loss, then the ten kept
  EXPECT_EQ(loop->channels->take().size(), 10u);
  EXPECT_TRUE(warnings().empty());
  s->close();
  EXPECT_TRUE(loop->ended());
}

TEST_F(Loops, DisplayChangeRestartsCaptureAtTheFallbackModeWhenNoneIsKnown) {
  auto s = started();
  task::BroadcastSender<SystemEvent> system(kSystemEventCapacity);
  auto loop = start_loop(s, kPeer, system.subscribe());
  warnings();
  const auto starts = engine_->start_count();
  sim::fail_call("EnumDisplaySettingsA", ERROR_ACCESS_DENIED);
  const int handled = loop->progress->count();
  system.send(SystemEvent::DisplayChanged);
  ASSERT_TRUE(loop->progress->wait_for(handled + 1));
  EXPECT_EQ(engine_->start_count(), starts + 1);
  EXPECT_EQ(engine_->listings().back(), (std::vector<std::uint32_t>{1920, 1080, 60000}));
  const auto lines = warnings();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].message.rfind("Stream restarted; couldn't get current display w/h/fps so using fallback ", 0),
            0u);

  // A closed system-event source is dropped, not polled again.
  system.reset();
  ASSERT_TRUE(loop->progress->wait_for(handled + 2));
  EXPECT_EQ(warnings(), (std::vector<LogLine>{{log::Level::Warn, "runtime::network::peer::logic_handler",
                                               "Error receiving from system event channel: Closed"}}));
  publish_video(*loop, 10);
  EXPECT_EQ(loop->channels->take().size(), 1u);
  EXPECT_TRUE(warnings().empty());
  s->close();
  EXPECT_TRUE(loop->ended());
}

TEST_F(Loops, ClipboardTextGoesOnlyToMembersHoldingClipboard) {
  auto s = started();
  task::BroadcastSender<SystemEvent> system(kSystemEventCapacity);
  auto reader = [] { return std::optional<std::string>("copied"); };
  auto holder = start_loop(s, kPeer, system.subscribe(), reader);
  auto other = start_loop(s, kOther, system.subscribe(), reader);
  s->set_peer_permissions(kPeer, Perm::CLIPBOARD);
  s->set_peer_permissions(kOther, Perm::MOUSE | Perm::KEYBOARD);
  system.send(SystemEvent::ClipboardChanged);
  ASSERT_TRUE(holder->progress->wait_for(1));
  ASSERT_TRUE(other->progress->wait_for(1));
  EXPECT_TRUE(other->channels->take().empty());
  auto sent = holder->channels->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].channel, PeerMediaChannels::Channel::Input);
  auto d = wire::InputDatagram::deserialize_checked(sent[0].bytes, kUs.value, kPeer);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->stream_id, kId);
  EXPECT_EQ(std::get<wire::SetClipboardText>(d->event.value).text, "copied");
  s->close();
  EXPECT_TRUE(holder->ended());
  EXPECT_TRUE(other->ended());
}

TEST_F(Streams, ClipboardReadRefusesTextThatIsNotUtf8) {
  sim::set_clipboard_text("plain");
  EXPECT_EQ(read_clipboard(), std::optional<std::string>("plain"));
  sim::set_clipboard_text("bad \xff");
  EXPECT_EQ(read_clipboard(), std::nullopt);
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message.rfind("Clipboard contained invalid UTF-8: ", 0), 0u);
}

TEST_F(Loops, TheLastPeerToLeaveClosesTheStream) {
  auto s = started();
  auto events = *s->take_event_receiver();
  auto first = start_loop(s, kPeer);
  auto second = start_loop(s, kOther);
  s->set_peer_permissions(kOther, Perm::KEYBOARD);
  s->handle_input(kOther, key(kDown, 0x51));
  const auto keys_before = sim::keyboard_injections().size();

  ASSERT_EQ(first->controls.try_send({StreamControl::Leave{}}), task::SendStatus::Ok);
  ASSERT_TRUE(first->ended());
  EXPECT_EQ(s->members(), (std::vector<std::uint64_t>{kOther}));
  EXPECT_EQ(sim::keyboard_injections().size(), keys_before);

  second->controls = {};  // the logic side went away: the loop leaves
  ASSERT_TRUE(second->ended());
  auto got = drain(events);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<OutboundStreamEvent::Leave>(got[0].value).peer_id, PeerId{kPeer});
  EXPECT_EQ(std::get<OutboundStreamEvent::Leave>(got[1].value).peer_id, PeerId{kOther});
  EXPECT_TRUE(std::holds_alternative<OutboundStreamEvent::Close>(got[2].value));
  EXPECT_EQ(runtime_rx_->blocking_recv(), RuntimeEvent::stream_start(kId));
  EXPECT_EQ(runtime_rx_->blocking_recv(), RuntimeEvent::stream_end(kId, s->serial()));
  EXPECT_TRUE(s->members().empty());
  EXPECT_EQ(sim::keyboard_injections().size(), keys_before + 1);  // the held key let go
  EXPECT_EQ(warnings(), (std::vector<LogLine>{{log::Level::Warn, "runtime::network::peer::logic_handler",
                                               "stream control mpsc died? stopping"}}));
}

TEST_F(Loops, ClosedSamplesEndTheLoopWithItsLeave) {
  auto s = started();
  auto events = *s->take_event_receiver();
  auto loop = start_loop(s, kPeer);
  engine_->close();
  ASSERT_TRUE(loop->ended());
  EXPECT_EQ(drain(events).size(), 2u);  // Leave, Close
  EXPECT_EQ(warnings(), (std::vector<LogLine>{{log::Level::Warn, "runtime::network::peer::logic_handler",
                                               "RecvError::Closed"}}));
}

TEST_F(Loops, ClosingTheStreamStopsEveryLoopWithoutLeaveEvents) {
  for (const bool from_runtime : {false, true}) {
    SCOPED_TRACE(from_runtime ? "from a runtime task" : "from a host thread");
    auto s = started();
    auto events = *s->take_event_receiver();
    auto first = start_loop(s, kPeer);
    auto second = start_loop(s, kOther);
    if (from_runtime) {
      auto closer = [](std::shared_ptr<OutboundStream> stream) -> boost::asio::awaitable<void> {
        stream->close();
        co_return;
      };
      ASSERT_TRUE(task::spawn(closer(s), "test_close"));
    } else {
      s->close();
    }
    ASSERT_TRUE(first->ended());
    ASSERT_TRUE(second->ended());
    EXPECT_TRUE(drain(events).empty());
    EXPECT_EQ(runtime_rx_->blocking_recv(), RuntimeEvent::stream_start(kId));
    EXPECT_FALSE(runtime_rx_->try_recv());
    EXPECT_TRUE(warnings().empty());
  }
}

// The shut-down waits for the loops: each counts until it has ended and let
// go of what it held, the stream and its capture included.
TEST_F(Loops, LoopsCountUntilTheyHaveLetGoOfTheirStream) {
  ASSERT_TRUE(wait_for_stream_loops(std::chrono::milliseconds(0))) << "none before the first";
  auto s = started();
  std::weak_ptr<OutboundStream> stream = s;
  auto first = start_loop(s, kPeer);
  auto second = start_loop(s, kOther);
  // The test's wrapper makes each loop when it first runs: wait for both.
  engine_->publish_video(100, true, 1);
  ASSERT_TRUE(first->progress->wait_for(1));
  ASSERT_TRUE(second->progress->wait_for(1));
  EXPECT_FALSE(wait_for_stream_loops(std::chrono::milliseconds(0)));
  s->close();
  s.reset();
  ASSERT_TRUE(first->ended());
  ASSERT_TRUE(second->ended());
  ASSERT_TRUE(wait_for_stream_loops(kSafety));
  EXPECT_TRUE(stream.expired()) << "a loop counted as ended while it still held its stream";
}

// A peer that joins again replaces its member: the old loop ends on its own
// without telling the host that a peer who is still there left.
TEST_F(Loops, AReplacedMemberEndsItsOldLoopQuietly) {
  auto s = started();
  auto events = *s->take_event_receiver();
  auto old_loop = start_loop(s, kPeer);
  auto new_loop = start_loop(s, kPeer);
  ASSERT_TRUE(old_loop->ended());
  EXPECT_TRUE(drain(events).empty());
  EXPECT_EQ(s->members(), (std::vector<std::uint64_t>{kPeer}));
  EXPECT_EQ(warnings(), (std::vector<LogLine>{{log::Level::Warn, "runtime::network::peer::logic_handler",
                                               "peer control mpsc died? stopping"}}));
  publish_video(*new_loop, 10);
  EXPECT_EQ(new_loop->channels->take().size(), 1u);
  s->close();
  EXPECT_TRUE(new_loop->ended());
}

}  // namespace
}  // namespace zp::stream
