// The logic channel of one peer and the stream set-up behind it, over a
// runtime on the simulated machine: what the peer says arrives as datagrams
// at the handler, what the host answers waits in the peer's ZP_Logic channel
// (no transport is attached), and the test plays the host application on the
// peer's event queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture_double.hpp"
#include "eventual_channel.hpp"
#include "log_capture.hpp"
#include "models/zephane/logic.hpp"
#include "network/peer/data_channels.hpp"
#include "network/peer/logic_handler.hpp"
#include "sim/machine.h"
#include "zp/runtime/outbound_streams.hpp"
#include "zp/runtime/runtime.hpp"
#include "zp/task/bounded_queue.hpp"

namespace {

namespace mz = models::zephane;
using zp::PeerEvent;
using zp::PeerId;
using zp::log::Level;
using zp::network::peer::Builtin;
using zp::network::peer::DataChannels;
using zp::network::peer::LogicHandler;
using zp::network::peer::LogicHandlerOptions;
using Bytes = jorvo::Buffer;

constexpr PeerId kThem{0x1111};
constexpr PeerId kUs{0x2222};

// A safety net for conditions that another thread makes true.
bool eventually(const std::function<bool()> &condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

Bytes encode(const mz::LogicDatagram &d) {
  jorvo::Buffer out;
  EXPECT_TRUE(d.serialize_into(out).ok());
  return out;
}

Bytes datagram(mz::LogicBody body, std::uint32_t sync_key = 1, std::uint64_t source = kThem.value,
               std::uint64_t destination = kUs.value) {
  return encode(mz::LogicDatagram{{mz::DATAGRAM_MAGIC, sync_key, source, destination}, std::move(body)});
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Every capture object gets an engine double of its own (the runtime's own
// first, then one per stream), made with the variants and start refusal set
// here at the time.
struct Engines {
  std::mutex mutex;
  std::vector<std::shared_ptr<zp::testing::EngineRecord>> made;
  std::vector<zp::capture::EncoderVariant> variants{{"H264 High", zp::testing::kHighSps}};
  std::optional<std::string> fail_start;

  static std::shared_ptr<Engines> install() {
    auto engines = std::make_shared<Engines>();
    zp::capture::set_engine_factory([engines] {
      auto record = std::make_shared<zp::testing::EngineRecord>();
      std::lock_guard lock(engines->mutex);
      record->variants = engines->variants;
      record->fail_start = engines->fail_start;
      engines->made.push_back(record);
      return std::make_unique<zp::testing::EngineDouble>(record);
    });
    return engines;
  }
  // The engine of the capture made last.
  std::shared_ptr<zp::testing::EngineRecord> last() {
    std::lock_guard lock(mutex);
    return made.back();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return made.size();
  }
};

// One peer's logic handler with its channels and event queue.
struct PeerSide {
  std::shared_ptr<DataChannels> channels = std::make_shared<DataChannels>();
  zp::task::Receiver<PeerEvent> events;
  std::shared_ptr<LogicHandler> handler;
  std::size_t seen = 0;  // datagrams already taken from ZP_Logic
  std::vector<std::vector<std::uint8_t>> raw;

  PeerSide(PeerId them, const std::shared_ptr<zp::ZephaneRuntime> &runtime) {
    auto [tx, rx] = zp::task::bounded<PeerEvent>(1000);
    events = std::move(rx);
    handler = std::make_shared<LogicHandler>(
        LogicHandlerOptions{them, kUs, zp::ExternalId{"them"}, runtime, std::move(tx), channels});
  }

  void deliver(const Bytes &bytes) { handler->handle(bytes); }
  void deliver(mz::LogicBody body, std::uint32_t sync_key = 1) {
    deliver(datagram(std::move(body), sync_key, handler->their_peer_id().value));
  }

  // The datagrams the host sent since the last call; they borrow `raw`.
  std::vector<mz::LogicDatagram> sent() {
    auto waiting = channels->builtin(Builtin::Logic)->waiting();
    std::vector<mz::LogicDatagram> out;
    raw.assign(waiting.begin() + static_cast<std::ptrdiff_t>(seen), waiting.end());
    seen = waiting.size();
    for (const auto &bytes : raw) {
      auto d = mz::LogicDatagram::deserialize(bytes);
      EXPECT_TRUE(d.ok());
      if (d.ok()) out.push_back(d->value);
    }
    return out;
  }
  std::size_t waiting_count() const { return channels->builtin(Builtin::Logic)->waiting().size(); }
  bool wait_sent(std::size_t n) {
    return eventually([&] { return waiting_count() >= seen + n; });
  }

  // The host application's stream request, as the peer's event task sees it.
  std::optional<zp::IncomingStreamRequest> next_request() {
    std::optional<PeerEvent> event;
    if (!eventually([&] { return (event = events.try_recv()).has_value(); })) return std::nullopt;
    auto *request = std::get_if<PeerEvent::StreamRequest>(&event->value);
    if (request == nullptr) return std::nullopt;
    return std::move(request->request);
  }
};

class Logic : public ::testing::Test {
 public:
  void SetUp() override {
    sim::reset();
    sim::set_monitors({{RECT{0, 0, 1920, 1080}, true}});
    engines = Engines::install();
    log.take();
    runtime = zp::ZephaneRuntime::init({"test-host"});
    ASSERT_TRUE(runtime);
    log.take();
    peer.emplace(kThem, runtime);
  }
  void TearDown() override {
    peer.reset();
    runtime.reset();
  }

  std::vector<zp::testing::LogLine> lines(Level level) {
    auto all = log.take();
    std::erase_if(all, [&](const auto &l) { return l.level != level; });
    return all;
  }

  zp::testing::LogRecord &log = zp::testing::LogRecord::install();
  std::shared_ptr<Engines> engines;
  std::shared_ptr<zp::ZephaneRuntime> runtime;
  std::optional<PeerSide> peer;
};

// ------------------------------------------------------------------ dispatch

TEST_F(Logic, DatagramsAreCheckedAndAnsweredOnTheDeliveryThread) {
  Bytes unknown = datagram(mz::LogicBody{mz::PingRequest{}});
  ASSERT_EQ(unknown.back(), 19);  // PingRequest's tag, last as its body is empty
  unknown.back() = 7;              // no message has tag 7
  struct Case {
    const char *what;
    Bytes bytes;
    Level level;
    std::string log;  // empty: nothing logged at that level
    std::size_t answers;
  };
  const std::vector<Case> cases{
      {"foreign source", datagram(mz::LogicBody{mz::PingRequest{}}, 1, 9), Level::Warn,
       "Got invalid LogicDatagram [90, 101, 112, 104, 1, 0, 0, 0, 9, 0,", 0},
      {"not for us", datagram(mz::LogicBody{mz::PingRequest{}}, 1, kThem.value, 5), Level::Warn,
       ": InvalidDestination(5)", 0},
      {"short", Bytes{1, 2}, Level::Warn, "Got invalid LogicDatagram [1, 2]: Jorvo(", 0},
      {"unknown tag", unknown, Level::Warn, "Got unknown LogicBody from 4369", 0},
      {"codec pack request", datagram(mz::LogicBody{mz::CodecPackRequest{}}), Level::Warn, "", 0},
      {"ping response", datagram(mz::LogicBody{mz::PingResponse{}}), Level::Warn, "", 0},
      {"error response", datagram(mz::LogicBody{mz::ErrorResponse{mz::StreamError::NoSuchStream}}), Level::Error,
       "ErrorResponse: NoSuchStream", 0},
      {"pause unknown", datagram(mz::LogicBody{mz::PauseStream{7}}), Level::Warn,
       "Got PauseStream(7), but no such active stream", 0},
      {"leave unknown", datagram(mz::LogicBody{mz::LeaveStream{7}}), Level::Warn,
       "Got LeaveStream(7), but no such active stream", 0},
      {"announcements, no streams", datagram(mz::LogicBody{mz::RequestStreamAnnouncements{}}), Level::Warn, "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    peer->deliver(c.bytes);
    auto logged = lines(c.level);
    if (c.log.empty()) {
      EXPECT_TRUE(logged.empty()) << logged.front().message;
    } else {
      ASSERT_EQ(logged.size(), 1u) << logged[0].message;
      EXPECT_TRUE(contains(logged[0].message, c.log)) << logged[0].message;
      EXPECT_EQ(logged[0].target, "runtime::network::peer::logic_handler");
    }
    EXPECT_EQ(peer->sent().size(), c.answers);
  }
}

TEST_F(Logic, PingIsAnsweredOnceWithItsSyncKeyAndTheIdsSwapped) {
  peer->deliver(mz::LogicBody{mz::PingRequest{}}, 0xABCD1234);
  auto sent = peer->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.magic, mz::DATAGRAM_MAGIC);
  EXPECT_EQ(sent[0].header.sync_key, 0xABCD1234u);
  EXPECT_EQ(sent[0].header.source, kUs.value);
  EXPECT_EQ(sent[0].header.destination, kThem.value);
  EXPECT_TRUE(std::holds_alternative<mz::PingResponse>(sent[0].body.value));

  // A peer that is gone gets no answer, and nothing fails.
  peer->channels.reset();
  peer->deliver(mz::LogicBody{mz::PingRequest{}}, 2);
  EXPECT_TRUE(lines(Level::Warn).empty());
}

TEST_F(Logic, DeviceInfoAndCapabilitiesAreReplacedOnlyByValidRecords) {
  mz::DeviceInfo first;
  first.device_name = "tablet";
  first.device_os = mz::Platform::Android;
  peer->deliver(mz::LogicBody{first});
  mz::DeviceInfo second;
  second.device_name = "phone";
  second.is_web = true;
  peer->deliver(mz::LogicBody{second});
  ASSERT_TRUE(peer->handler->device_info());
  EXPECT_EQ(peer->handler->device_info()->device_name, "phone");
  auto infos = lines(Level::Info);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_TRUE(contains(infos[1].message, "Got DeviceInfo from 4369: DeviceInfo {")) << infos[1].message;
  EXPECT_TRUE(contains(infos[1].message, "phone")) << infos[1].message;

  EXPECT_FALSE(peer->handler->capabilities()->get());
  const std::vector<mz::StreamKind> kinds{mz::StreamKind::Desktop, mz::StreamKind::AppIsolated};
  mz::Capabilities caps;
  caps.supports_app_isolation = true;
  caps.stream_kinds = kinds;
  peer->deliver(mz::LogicBody{caps});
  auto stored = peer->handler->capabilities()->get();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->supports_app_isolation);
  EXPECT_EQ(stored->stream_kinds, kinds);

  // One list element that is no StreamKind spoils the whole datagram.
  mz::Capabilities other = caps;
  other.supports_app_isolation = false;
  const std::vector<mz::StreamKind> marker{mz::StreamKind::Desktop, mz::StreamKind::Byofb};
  other.stream_kinds = marker;
  Bytes bytes = datagram(mz::LogicBody{other});
  const Bytes good = datagram(mz::LogicBody{caps});
  // The only byte where the two differ besides the flag is the second kind.
  std::size_t element = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == 3 && good[i] == 2) element = i;
  }
  ASSERT_NE(element, 0u);
  bytes[element] = 99;
  peer->deliver(bytes);
  auto warned = lines(Level::Warn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(contains(warned[0].message, "Got invalid LogicDatagram [")) << warned[0].message;
  stored = peer->handler->capabilities()->get();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->supports_app_isolation);
}

// ---------------------------------------------------------------- stream ids

TEST(StreamIds, TheSmallestFreeIdIsReservedUntilItsStreamIsRegistered) {
  auto registry = std::make_shared<zp::stream::OutboundStreams>();
  std::vector<std::shared_ptr<zp::stream::OutboundStream>> streams;
  auto add = [&](zp::StreamId id) {
    streams.push_back(std::make_shared<zp::stream::OutboundStream>(id));
    registry->insert(id, streams.back());
  };
  for (zp::StreamId id : {0, 1, 3}) add(id);
  {
    auto a = registry->reserve();
    auto b = registry->reserve();  // a second set-up meanwhile
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id(), 2);
    EXPECT_EQ(b->id(), 4);
  }
  // Released unused: free again.
  auto again = registry->reserve();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id(), 2);

  // A stream that is gone keeps its id while its entry stays: the id is free
  // again once the stream's end has removed the entry (a new stream under it
  // before that would be removed in the old one's place).
  streams.clear();
  {
    auto busy = registry->reserve();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->id(), 4);
  }
  registry->remove(0);
  auto reused = registry->reserve();
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->id(), 0);

  for (int id = 1; id < 255; ++id) add(static_cast<zp::StreamId>(id));
  again.reset();
  EXPECT_EQ(registry->live().size(), 254u);
  auto last = registry->reserve();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id(), 255);
  EXPECT_FALSE(registry->reserve());  // 0 reserved, 1 to 254 live, 255 reserved
}

// ----------------------------------------------------------- stream set-up

using zp::StreamAcceptance;
using zp::StreamSetupOutcome;
using zp::StreamSource;
using zp::ResolutionChoice;

struct Acceptance {
  StreamSource source{StreamSource::Desktop{}};
  std::uint32_t input_level = 0x30;  // mouse and keyboard
  ResolutionChoice resolution{ResolutionChoice::Keep{}};
};

class StreamSetUp : public Logic {
 public:
  void capabilities(PeerSide &side, bool app_isolation) {
    mz::Capabilities caps;
    caps.supports_app_isolation = app_isolation;
    side.deliver(mz::LogicBody{caps});
  }

  // Request, host answer, offer: returns the outcome's receiver and checks
  // the offer that comes back.
  zp::task::OneshotReceiver<StreamSetupOutcome> offered(PeerSide &side, Acceptance a = {},
                                                        std::uint32_t sync_key = 5) {
    side.deliver(mz::LogicBody{mz::StreamRequest{mz::InputPermission{0x30}, 1280, 720, 60}}, sync_key);
    auto request = side.next_request();
    EXPECT_TRUE(request);
    if (!request) return {};
    auto [tx, rx] = zp::task::oneshot<StreamSetupOutcome>();
    StreamAcceptance acceptance{nullptr, std::move(a.source), mz::InputPermission{a.input_level},
                                std::move(a.resolution), std::move(tx)};
    EXPECT_FALSE(request->respond.send(zp::StreamRequestAnswer{std::move(acceptance)}));
    EXPECT_TRUE(side.wait_sent(1));
    auto sent = side.sent();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() == 1) {
      EXPECT_EQ(sent[0].header.sync_key, sync_key);
      EXPECT_TRUE(std::holds_alternative<mz::StreamOffer>(sent[0].body.value));
    }
    return std::move(rx);
  }

  static std::optional<StreamSetupOutcome> outcome(zp::task::OneshotReceiver<StreamSetupOutcome> &rx) {
    std::optional<StreamSetupOutcome> out;
    bool dropped = false;
    EXPECT_TRUE(eventually([&] { return (out = rx.try_recv(&dropped)).has_value() || dropped; }));
    return out;
  }

  // The full set-up; the stream id it ends with.
  std::optional<zp::StreamId> set_up(PeerSide &side, Acceptance a = {}) {
    auto rx = offered(side, std::move(a));
    side.deliver(mz::LogicBody{mz::StreamResponse{}}, 9);
    auto result = outcome(rx);
    (void)side.sent();  // the announcement
    if (!result || !result->ok()) return std::nullopt;
    return **result;
  }

  std::size_t video_sent(PeerSide &side) { return side.channels->builtin(Builtin::Video)->waiting().size(); }
};

TEST_F(StreamSetUp, AnAcceptedRequestIsOfferedStartedJoinedPausedAndAnnounced) {
  capabilities(*peer, false);
  peer->deliver(mz::LogicBody{mz::StreamRequest{mz::InputPermission{0x31}, 1280, 720, 60}}, 5);
  auto request = peer->next_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->their_peer_id, kThem);
  EXPECT_EQ(request->their_external_id.value, "them");
  EXPECT_EQ(request->requested_input_level.bits, 0x31u);
  EXPECT_FALSE(request->supports_app_isolation);
  auto [tx, rx] = zp::task::oneshot<StreamSetupOutcome>();
  ASSERT_FALSE(request->respond.send(zp::StreamRequestAnswer{StreamAcceptance{
      nullptr, StreamSource{StreamSource::Desktop{}}, mz::InputPermission{0x30},
      ResolutionChoice{ResolutionChoice::Keep{}}, std::move(tx)}}));

  // Offered in the display's own mode, one codec per encoder variant.
  ASSERT_TRUE(peer->wait_sent(1));
  auto sent = peer->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.sync_key, 5u);
  const auto &offer = std::get<mz::StreamOffer>(sent[0].body.value);
  ASSERT_EQ(offer.codecs.size(), 1u);
  EXPECT_EQ(offer.codecs[0].friendly_name, "H264 High");
  EXPECT_EQ(offer.codecs[0].width, 1920u);
  EXPECT_EQ(offer.codecs[0].height, 1080u);
  EXPECT_EQ(offer.codecs[0].refresh_rate, 60u);
  EXPECT_EQ(offer.codecs[0].codec_type, mz::VideoCodecKind::High);

  peer->deliver(mz::LogicBody{mz::StreamResponse{}}, 9);
  auto result = outcome(rx);
  ASSERT_TRUE(result && result->ok());
  const zp::StreamId id = **result;
  EXPECT_EQ(id, 0);

  sent = peer->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.sync_key, 9u);
  EXPECT_EQ(sent[0].header.source, kUs.value);
  const auto &announced = std::get<mz::StreamAnnouncement>(sent[0].body.value);
  EXPECT_EQ(announced.stream_id, id);
  EXPECT_EQ(announced.stream_kind, mz::StreamKind::Desktop);
  EXPECT_EQ(announced.input_level.bits, 0x30u);
  EXPECT_EQ(announced.chosen_video_config.codec.friendly_name, "H264 High");

  auto stream = runtime->outbound_streams()->get(id);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->peer_permissions(kThem.value), std::make_pair(true, 0x30u));
  auto engine = engines->last();  // the stream's own
  EXPECT_EQ(engine->start_count(), 1u);
  auto events = stream->take_event_receiver();
  ASSERT_TRUE(events);
  auto join = events->try_recv();
  ASSERT_TRUE(join);
  EXPECT_TRUE(std::holds_alternative<zp::OutboundStreamEvent::Join>(join->value));
  EXPECT_TRUE(peer->handler->has_stream_control(id));

  // Joining the announced stream resumes the paused loop from a key frame.
  const int restarts = engine->restart_count();
  peer->deliver(mz::LogicBody{mz::JoinStream{id}});
  ASSERT_TRUE(eventually([&] { return engine->restart_count() == restarts + 1; }));
  engine->publish_video(100);
  EXPECT_TRUE(eventually([&] { return video_sent(*peer) >= 1; }));
  EXPECT_FALSE(events->try_recv());  // no second member or loop
}

TEST_F(StreamSetUp, ARejectionIsSentWithItsReason) {
  peer->deliver(mz::LogicBody{mz::StreamRequest{mz::InputPermission{0x30}, 1280, 720, 60}}, 21);
  auto request = peer->next_request();
  ASSERT_TRUE(request);
  ASSERT_FALSE(request->respond.send(zp::StreamRequestAnswer{zp::StreamRequestAnswer::Rejection{"busy"}}));
  ASSERT_TRUE(peer->wait_sent(1));
  auto sent = peer->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.sync_key, 21u);
  EXPECT_EQ(std::get<mz::StreamRequestRejected>(sent[0].body.value).reason, "busy");

  // A request the host drops unanswered ends with a warning.
  peer->deliver(mz::LogicBody{mz::StreamRequest{mz::InputPermission{0x30}, 1280, 720, 60}}, 22);
  request = peer->next_request();
  ASSERT_TRUE(request);
  request.reset();
  ASSERT_TRUE(eventually([&] {
    for (const auto &l : log.take()) {
      if (contains(l.message, "StreamRequest: rx canceled")) return true;
    }
    return false;
  }));
  EXPECT_TRUE(peer->sent().empty());
}

TEST_F(StreamSetUp, OneAcceptanceWaitsAtATimeAndAResponseWithoutOneDoesNothing) {
  capabilities(*peer, false);
  // A response before any acceptance: nothing.
  peer->deliver(mz::LogicBody{mz::StreamResponse{}}, 3);
  auto first = offered(*peer);
  // A second accepted request while the first waits is dropped: no offer,
  // and its host call learns of no outcome.
  peer->deliver(mz::LogicBody{mz::StreamRequest{mz::InputPermission{0x30}, 1280, 720, 60}}, 6);
  auto request = peer->next_request();
  ASSERT_TRUE(request);
  auto [tx, second] = zp::task::oneshot<StreamSetupOutcome>();
  ASSERT_FALSE(request->respond.send(zp::StreamRequestAnswer{StreamAcceptance{
      nullptr, StreamSource{StreamSource::Desktop{}}, mz::InputPermission{0}, ResolutionChoice{}, std::move(tx)}}));
  EXPECT_FALSE(outcome(second));  // dropped without a result

  peer->deliver(mz::LogicBody{mz::StreamResponse{}}, 9);
  auto result = outcome(first);
  ASSERT_TRUE(result && result->ok());
  auto sent = peer->sent();
  ASSERT_EQ(sent.size(), 1u);  // the announcement only
  EXPECT_TRUE(std::holds_alternative<mz::StreamAnnouncement>(sent[0].body.value));
  EXPECT_EQ(engines->count(), 2u);  // the runtime's capture and one stream's
  EXPECT_EQ(engines->last()->start_count(), 1u);

  peer->deliver(mz::LogicBody{mz::StreamResponse{}}, 10);
  EXPECT_TRUE(peer->sent().empty());
  auto next = runtime->outbound_streams()->reserve();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id(), 1);  // no second stream was made
}

TEST_F(StreamSetUp, FailedSetUpsReportTheirErrorAndLeaveNoStream) {
  using E = mz::StreamError;
  struct Case {
    const char *what;
    std::function<void(StreamSetUp &)> arrange;
    Acceptance acceptance;
    E error;
    bool error_response;  // the peer hears NoAvailableEncoder
  };
  const std::vector<Case> cases{
      {"isolation unsupported", [](StreamSetUp &t) { t.capabilities(*t.peer, false); },
       {StreamSource{StreamSource::AppIsolation{{42}}}}, E::NotCapableOfAppIsolation, false},
      {"no capabilities", [](StreamSetUp &) {}, {}, E::NoCapabilities, false},
      {"no encoder variant",
       [](StreamSetUp &t) {
         t.capabilities(*t.peer, true);
         std::lock_guard lock(t.engines->mutex);
         t.engines->variants.clear();
       },
       {}, E::NoAvailableEncoder, true},
      {"engine refuses the start",
       [](StreamSetUp &t) {
         t.capabilities(*t.peer, true);
         std::lock_guard lock(t.engines->mutex);
         t.engines->fail_start = "engine says no";
       },
       {StreamSource{StreamSource::AppIsolation{{42}}}}, E::NoAvailableEncoder, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    peer.emplace(kThem, runtime);
    {
      std::lock_guard lock(engines->mutex);
      engines->variants = {{"H264 High", zp::testing::kHighSps}};
      engines->fail_start.reset();
    }
    c.arrange(*this);
    auto rx = offered(*peer, c.acceptance);
    peer->deliver(mz::LogicBody{mz::StreamResponse{}}, 9);
    auto result = outcome(rx);
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error(), c.error);
    ASSERT_TRUE(peer->wait_sent(c.error_response ? 1 : 0));
    auto sent = peer->sent();
    if (c.error_response) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].header.sync_key, 9u);
      EXPECT_EQ(std::get<mz::ErrorResponse>(sent[0].body.value).error, E::NoAvailableEncoder);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    EXPECT_TRUE(runtime->outbound_streams()->live().empty());
    auto next = runtime->outbound_streams()->reserve();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id(), 0);
  }
}

TEST_F(StreamSetUp, AFailureAfterTheStartPutsTheDisplayModeBack) {
  capabilities(*peer, false);
  auto rx = offered(*peer, {StreamSource{StreamSource::Desktop{}}, 0x30,
                            ResolutionChoice{ResolutionChoice::Constant{1280, 720}}});
  // The peer goes before the set-up joins it: no loop takes the Pause.
  peer->channels.reset();
  peer->deliver(mz::LogicBody{mz::StreamResponse{}}, 9);
  auto result = outcome(rx);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), mz::StreamError::UnknownError);
  auto changes = sim::mode_changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].mode.width, 1280u);
  EXPECT_EQ(changes[1].mode.width, 1920u);
  EXPECT_EQ(changes[1].mode.height, 1080u);
  auto engine = engines->last();
  EXPECT_EQ(engine->with([&] { return engine->stops; }), 1);
}

TEST_F(StreamSetUp, WithEveryIdTakenTheSetUpFails) {
  capabilities(*peer, false);
  std::vector<std::shared_ptr<zp::stream::OutboundStream>> streams;
  for (int id = 0; id < 256; ++id) {
    streams.push_back(std::make_shared<zp::stream::OutboundStream>(static_cast<zp::StreamId>(id)));
    runtime->outbound_streams()->insert(static_cast<zp::StreamId>(id), streams.back());
  }
  auto rx = offered(*peer);
  peer->deliver(mz::LogicBody{mz::StreamResponse{}}, 9);
  auto result = outcome(rx);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(engines->count(), 1u);  // no stream capture was made
  EXPECT_TRUE(peer->sent().empty());
}

TEST_F(StreamSetUp, ConcurrentSetUpsOfTwoPeersGetDifferentIds) {
  PeerSide other(PeerId{0x3333}, runtime);
  capabilities(*peer, false);
  capabilities(other, false);
  auto a = offered(*peer);
  auto b = offered(other);
  peer->deliver(mz::LogicBody{mz::StreamResponse{}}, 9);
  other.deliver(mz::LogicBody{mz::StreamResponse{}}, 9);
  auto ra = outcome(a);
  auto rb = outcome(b);
  ASSERT_TRUE(ra && ra->ok() && rb && rb->ok());
  EXPECT_NE(**ra, **rb);
  EXPECT_EQ(runtime->outbound_streams()->live().size(), 2u);
}

TEST_F(StreamSetUp, StreamControlsReachTheCaptureThroughThePeersLoop) {
  capabilities(*peer, false);
  auto id = set_up(*peer);
  ASSERT_TRUE(id);
  peer->deliver(mz::LogicBody{mz::JoinStream{*id}});  // unpaused
  auto engine = engines->last();
  ASSERT_TRUE(eventually([&] { return engine->restart_count() == 2; }));  // join, unpause

  peer->deliver(mz::LogicBody{mz::BitrateChangeRequest{*id, 5000}});
  ASSERT_TRUE(eventually([&] { return engine->bitrate_list() == std::vector<std::uint32_t>{5000}; }));
  peer->deliver(mz::LogicBody{mz::ForceSegmentRequest{*id}});
  ASSERT_TRUE(eventually([&] { return engine->restart_count() == 3; }));
  // A second join resumes the same loop again.
  peer->deliver(mz::LogicBody{mz::JoinStream{*id}});
  ASSERT_TRUE(eventually([&] { return engine->restart_count() == 4; }));
  // Pause is taken quietly for a stream this peer runs.
  log.take();
  peer->deliver(mz::LogicBody{mz::PauseStream{*id}});
  EXPECT_TRUE(lines(Level::Warn).empty());

  // Commands for a stream the peer does not run are dropped with a warning.
  peer->deliver(mz::LogicBody{mz::ForceSegmentRequest{9}});
  ASSERT_TRUE(eventually([&] {
    for (const auto &l : log.take()) {
      if (l.message == "Ignoring stream control. No such stream 9") return true;
    }
    return false;
  }));
}

// The older stream's end was handled (its id is free again) while its loop
// is still finishing: a newer stream under that id gets a loop and a member
// of its own, rather than the older loop being resumed for it, and the older
// stream's end, when it comes, does not take the newer one out.
TEST_F(StreamSetUp, ANewerStreamUnderAReusedIdGetsItsOwnLoop) {
  auto outgoing = runtime->take_outgoing_events();
  ASSERT_TRUE(outgoing);
  capabilities(*peer, false);
  auto first = set_up(*peer);
  ASSERT_TRUE(first);
  auto older = runtime->outbound_streams()->get(*first);
  ASSERT_TRUE(older);
  runtime->outbound_streams()->remove(*first);

  auto second = set_up(*peer);
  ASSERT_TRUE(second);
  ASSERT_EQ(*second, *first);
  auto newer = runtime->outbound_streams()->get(*second);
  ASSERT_TRUE(newer);
  ASSERT_NE(newer, older);
  auto events = newer->take_event_receiver();
  ASSERT_TRUE(events);
  auto join = events->try_recv();
  ASSERT_TRUE(join);
  EXPECT_TRUE(std::holds_alternative<zp::OutboundStreamEvent::Join>(join->value));
  EXPECT_EQ(newer->members(), std::vector<std::uint64_t>{kThem.value});

  // The older loop, its commands ended by the newer one's, leaves and posts
  // its stream's end: once that has passed the runtime, the newer stream is
  // still the one registered.
  const auto older_end = zp::RuntimeEvent::stream_end(*first, older->serial());
  ASSERT_TRUE(eventually([&] {
    while (auto e = outgoing->try_recv()) {
      if (*e == older_end) return true;
    }
    return false;
  }));
  EXPECT_EQ(runtime->outbound_streams()->get(*second), newer);
}

TEST_F(StreamSetUp, DroppingTheHandlerMakesEveryLoopLeave) {
  capabilities(*peer, false);
  auto first = set_up(*peer);
  auto second = set_up(*peer, {StreamSource{StreamSource::HostFrames{}}});
  ASSERT_TRUE(first && second);
  std::vector<zp::task::Receiver<zp::OutboundStreamEvent>> events;
  std::vector<std::shared_ptr<zp::stream::OutboundStream>> streams;
  for (auto id : {*first, *second}) {
    streams.push_back(runtime->outbound_streams()->get(id));
    ASSERT_TRUE(streams.back());
    events.push_back(*streams.back()->take_event_receiver());
  }
  log.take();
  peer->handler.reset();  // as when the peer's channels go
  for (auto &rx : events) {
    std::vector<std::size_t> kinds;
    ASSERT_TRUE(eventually([&] {
      while (auto e = rx.try_recv()) kinds.push_back(e->value.index());
      return kinds.size() >= 3;
    }));
    // Join, Leave, Close
    EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 3}));
  }
  // Every loop took its Leave (the test's own references keep the streams,
  // which the runtime remarks on at StreamEnd).
  for (const auto &l : lines(Level::Error)) EXPECT_NE(l.target, "runtime::network::peer::logic_handler") << l.message;
}

TEST_F(StreamSetUp, AnnouncementsNameEveryRegisteredStream) {
  capabilities(*peer, false);
  auto id = set_up(*peer);
  ASSERT_TRUE(id);
  auto bare = std::make_shared<zp::stream::OutboundStream>(7, true);
  runtime->outbound_streams()->insert(7, bare);
  peer->deliver(mz::LogicBody{mz::RequestStreamAnnouncements{}}, 44);
  auto sent = peer->sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto &d : sent) EXPECT_EQ(d.header.sync_key, 44u);
  const auto &a = std::get<mz::StreamAnnouncement>(sent[0].body.value);
  const auto &b = std::get<mz::StreamAnnouncement>(sent[1].body.value);
  EXPECT_EQ(a.stream_id, *id);
  EXPECT_EQ(a.chosen_video_config.codec.friendly_name, "H264 High");
  EXPECT_EQ(a.chosen_video_config.container, mz::VideoContainer::Raw);  // what the engine was started with
  EXPECT_EQ(b.stream_id, 7);
  EXPECT_EQ(b.stream_kind, mz::StreamKind::Byofb);
  EXPECT_EQ(b.chosen_video_config.codec.friendly_name, "Undecided dummy codec");
  EXPECT_EQ(b.chosen_video_config.container, mz::VideoContainer::IsoBMFF);
}

}  // namespace
