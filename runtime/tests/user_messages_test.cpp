// User messages without a transport: the reassembly store, the receiving
// handler of a user channel, the cutting of outgoing messages, the routing of
// remote channels and the checks of the built-in channels' handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "models/zephane/input.hpp"
#include "models/zephane/logic.hpp"
#include "models/zephane/media.hpp"
#include "network/chunk/chunk_assembler.hpp"
#include "network/peer/arbitrary_handler.hpp"
#include "network/peer/handlers.hpp"
#include "network/peer/logic_handler.hpp"
#include "network/peer/routing.hpp"
#include "network/peer/state_reporter.hpp"

namespace {

using namespace std::chrono_literals;
using zp::PeerEvent;
using zp::PeerId;
using zp::log::Level;
using zp::network::chunk::ChunkAssembler;
using zp::network::chunk::Limits;
using zp::network::peer::ArbitraryHandler;
using Bytes = std::vector<std::uint8_t>;
namespace mz = models::zephane;

constexpr PeerId kThem{0x1111};
constexpr PeerId kUs{0x2222};

// A monotonic clock the test moves by hand.
struct TestClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point(1000s));
  zp::network::chunk::MonotonicClock fn() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::steady_clock::duration d) const { *now += d; }
};

Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return out;
}

std::vector<zp::testing::LogLine> warnings() { return zp::testing::LogRecord::install().take_warnings(); }

bool has_warning(const std::vector<zp::testing::LogLine> &lines, const std::string &text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const auto &l) { return l.message.find(text) != std::string::npos; });
}

struct Assembler : ::testing::Test {
  void SetUp() override { zp::testing::LogRecord::install().take(); }
};

TEST_F(Assembler, PiecesOutOfOrderAndDuplicatedJoinToTheMessage) {
  const Bytes whole = pattern(3 * 100);
  auto piece = [&](std::uint8_t i) { return std::span(whole).subspan(i * 100, 100); };
  for (const std::vector<std::uint8_t> &order :
       {std::vector<std::uint8_t>{0, 1, 2}, {2, 0, 1}, {0, 0, 1, 1, 2}, {1, 2, 2, 1, 0}}) {
    SCOPED_TRACE(::testing::PrintToString(order));
    ChunkAssembler a;
    std::optional<Bytes> out;
    for (std::size_t k = 0; k < order.size(); ++k) {
      auto got = a.add(9, order[k], 3, piece(order[k]));
      if (k + 1 < order.size()) {
        EXPECT_FALSE(got) << "completed early at step " << k;
      } else {
        out = std::move(got);
      }
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, whole);
    EXPECT_EQ(a.open_groups(), 0u);
    EXPECT_EQ(a.stored_bytes(), 0u);
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Assembler, CountMismatchResetsTheGroup) {
  ChunkAssembler a;
  const Bytes x = pattern(10, 1), y = pattern(10, 2), z = pattern(10, 3);
  EXPECT_FALSE(a.add(5, 0, 3, x));
  EXPECT_FALSE(a.add(5, 1, 3, x));
  // Chunk id 5 reused with another count: what the group held is gone.
  EXPECT_FALSE(a.add(5, 1, 2, z));
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "Expected chunk count varies for group 5, implies a duplicated chunk id or corrupt message.");
  auto out = a.add(5, 0, 2, y);
  ASSERT_TRUE(out);
  Bytes expected = y;
  expected.insert(expected.end(), z.begin(), z.end());
  EXPECT_EQ(*out, expected);
}

TEST_F(Assembler, RefusedPiecesLeaveNothingBehind) {
  struct Case {
    const char *what;
    std::uint8_t index, count;
    std::size_t size;
    const char *warning;  // empty: dropped silently
    std::size_t groups_after;
  };
  for (const Case &c : {
           Case{"index beyond count", 3, 3, 10, "", 1},  // the group it named stays
           Case{"count 0", 0, 0, 10, "a count of 0", 0},
           Case{"piece above 16,000 bytes", 0, 2, 16'001, "pieces hold at most 16000 bytes", 0},
       }) {
    SCOPED_TRACE(c.what);
    ChunkAssembler a;
    EXPECT_FALSE(a.add(1, c.index, c.count, pattern(c.size)));
    EXPECT_EQ(a.open_groups(), c.groups_after);
    EXPECT_EQ(a.stored_bytes(), 0u);
    auto lines = warnings();
    if (*c.warning) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].message.find(c.warning), std::string::npos) << lines[0].message;
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // A full piece of exactly 16,000 bytes is fine, and the largest message passes the default bounds.
  ChunkAssembler a;
  const Bytes whole = pattern(255 * 16'000);
  std::optional<Bytes> out;
  for (int i = 254; i >= 0; --i) out = a.add(2, static_cast<std::uint8_t>(i), 255, std::span(whole).subspan(i * 16'000, 16'000));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, whole);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Assembler, OpenGroupsAndBytesAreBoundedOldestFirst) {
  TestClock clock;
  {
    ChunkAssembler a(clock.fn(), Limits{3, 1 << 20});
    for (std::uint16_t id = 1; id <= 3; ++id) {
      EXPECT_FALSE(a.add(id, 0, 2, pattern(10)));
      clock.advance(1s);
    }
    EXPECT_FALSE(a.add(1, 1, 3, pattern(10)));  // wrong count: resets group 1, now the newest
    warnings();
    EXPECT_FALSE(a.add(4, 0, 2, pattern(10)));  // a fourth group: group 2 (oldest) goes
    EXPECT_EQ(a.open_groups(), 3u);
    EXPECT_TRUE(has_warning(warnings(), "Too many incomplete chunk groups (3); dropped the oldest"));
    EXPECT_TRUE(a.add(3, 1, 2, pattern(10))) << "group 3 was kept";
    EXPECT_FALSE(a.add(2, 1, 2, pattern(10))) << "group 2 was dropped and cannot complete";
  }
  {
    ChunkAssembler a(clock.fn(), Limits{256, 100});
    EXPECT_FALSE(a.add(1, 0, 2, pattern(40)));
    clock.advance(1s);
    EXPECT_FALSE(a.add(2, 0, 2, pattern(40)));
    clock.advance(1s);
    EXPECT_FALSE(a.add(1, 1, 3, pattern(1)));  // reset of group 1 gives its bytes back
    EXPECT_EQ(a.stored_bytes(), 41u);
    warnings();
    EXPECT_FALSE(a.add(3, 0, 2, pattern(60)));  // 101 bytes: the oldest (group 2) goes
    EXPECT_EQ(a.stored_bytes(), 61u);
    EXPECT_TRUE(has_warning(warnings(), "Incomplete chunk groups exceed 100 bytes; dropped the oldest"));
    EXPECT_FALSE(a.add(4, 0, 2, pattern(101 - 61 + 60)));
    EXPECT_LE(a.stored_bytes(), 100u);
  }
}

TEST_F(Assembler, SweepDropsGroupsOlderThan240Seconds) {
  struct Case {
    std::chrono::steady_clock::duration age;
    std::size_t dropped;
  };
  for (const Case &c : {Case{240s, 0}, Case{240s + 1ms, 1}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.age).count());
    TestClock clock;
    ChunkAssembler a(clock.fn());
    EXPECT_FALSE(a.add(1, 0, 2, pattern(10)));
    clock.advance(c.age);
    EXPECT_EQ(a.sweep(), c.dropped);
    EXPECT_EQ(a.open_groups(), 1 - c.dropped);
  }
  // At most one sweep per 240 seconds: a group that has aged meanwhile waits for the next one.
  TestClock clock;
  ChunkAssembler a(clock.fn());
  clock.advance(240s);
  EXPECT_EQ(a.sweep(), 0u);
  EXPECT_FALSE(a.add(1, 0, 2, pattern(10)));
  clock.advance(240s + 1ms);
  EXPECT_EQ(a.sweep(), 1u);
  EXPECT_FALSE(a.add(2, 0, 2, pattern(10)));
  clock.advance(239s);
  EXPECT_EQ(a.sweep(), 0u);
}

// ---------------------------------------------------------------------------

Bytes encode(const mz::ArbitraryDatagram &d) {
  jorvo::Buffer out;
  EXPECT_TRUE(d.serialize_into(out).ok());
  return Bytes(out.begin(), out.end());
}

Bytes piece_bytes(std::uint16_t chunk_id, std::uint8_t index, std::uint8_t count, std::span<const std::uint8_t> data,
                  std::uint32_t context = 1, std::uint32_t sync_key = 0, PeerId from = kThem, PeerId to = kUs) {
  return encode(mz::ArbitraryDatagram{{mz::DATAGRAM_MAGIC, sync_key, from.value, to.value},
                                      {chunk_id, index, count, data},
                                      static_cast<mz::ArbitraryContext>(context)});
}

struct UserChannel : ::testing::Test {
  void SetUp() override { zp::testing::LogRecord::install().take(); }
  std::pair<zp::task::Sender<PeerEvent>, zp::task::Receiver<PeerEvent>> queue = zp::task::bounded<PeerEvent>(1000);
};

TEST_F(UserChannel, WireContextsBecomeTheHostsKindsAndZeroIsDiscarded) {
  struct Case {
    std::uint32_t wire;
    std::optional<std::uint32_t> kind;  // none: no event
  };
  ArbitraryHandler handler(kThem, kUs, "chat", queue.first, 1);
  for (const Case &c : {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{0, std::nullopt}}) {
    SCOPED_TRACE(c.wire);
    const Bytes data = pattern(5, static_cast<std::uint8_t>(c.wire));
    handler.on_message(piece_bytes(static_cast<std::uint16_t>(c.wire), 0, 1, data, c.wire, 77));
    auto event = queue.second.try_recv();
    if (!c.kind) {
      EXPECT_FALSE(event);
      continue;
    }
    ASSERT_TRUE(event);
    auto *m = std::get_if<PeerEvent::Message>(&event->value);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->channel_name, "chat");
    EXPECT_EQ(m->data, data);
    EXPECT_EQ(m->context.kind(), *c.kind);
    EXPECT_EQ(m->context.sync_key(), *c.kind == 1 ? 0u : 77u);
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(UserChannel, InvalidDatagramsAreWarnedAndDropped) {
  struct Case {
    const char *what;
    Bytes bytes;
    const char *error;
  };
  const Bytes data = pattern(4);
  Bytes bad_magic = piece_bytes(1, 0, 1, data);
  bad_magic[0] ^= 0xFF;
  Bytes context_4 = piece_bytes(1, 0, 1, data);
  context_4[context_4.size() - 4] = 4;
  for (const Case &c : {
           Case{"wrong source", piece_bytes(1, 0, 1, data, 1, 0, PeerId{5}), "InvalidSource(5)"},
           Case{"wrong destination", piece_bytes(1, 0, 1, data, 1, 0, kThem, PeerId{6}), "InvalidDestination(6)"},
           Case{"bad magic", bad_magic, "InvalidMagicNumber("},
           Case{"context above 3", context_4, "Jorvo("},
           Case{"truncated", Bytes{1, 2, 3}, "Jorvo("},
       }) {
    SCOPED_TRACE(c.what);
    ArbitraryHandler handler(kThem, kUs, "chat", queue.first, 1);
    handler.on_message(c.bytes);
    EXPECT_FALSE(queue.second.try_recv());
    auto lines = warnings();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message.rfind("Got invalid ArbitraryDatagram on user channel 'chat': ", 0), 0u)
        << lines[0].message;
    EXPECT_NE(lines[0].message.find(c.error), std::string::npos) << lines[0].message;
  }
}

TEST_F(UserChannel, AFullOrClosedEventQueueLosesTheMessageWithAWarning) {
  auto [tx, rx] = zp::task::bounded<PeerEvent>(1);
  ArbitraryHandler handler(kThem, kUs, "chat", tx, 1);
  handler.on_message(piece_bytes(1, 0, 1, pattern(3)));
  handler.on_message(piece_bytes(2, 0, 1, pattern(3)));
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Failed to send message on user channel 'chat' to runtime: Full(..)");
  rx.reset();
  handler.on_message(piece_bytes(3, 0, 1, pattern(3)));
  lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Failed to send message on user channel 'chat' to runtime: Closed(..)");
}

TEST_F(UserChannel, OnlyReliability0SweepsStaleGroups) {
  struct Case {
    std::uint32_t reliability;
    std::chrono::steady_clock::duration wait;
    bool swept;
  };
  for (const Case &c : {Case{0, 240s, false}, Case{0, 240s + 1ms, true}, Case{1, 240s + 1ms, false},
                        Case{2, 240s + 1ms, false}}) {
    SCOPED_TRACE(::testing::Message() << "reliability " << c.reliability << ", "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(c.wait).count()
                                      << " ms");
    TestClock clock;
    ArbitraryHandler handler(kThem, kUs, "u", queue.first, c.reliability, {clock.fn(), {}});
    handler.on_message(piece_bytes(1, 0, 2, pattern(3)));  // never completed
    clock.advance(c.wait);
    handler.on_message(piece_bytes(2, 0, 1, pattern(3)));  // the next piece runs the sweep
    EXPECT_TRUE(queue.second.try_recv());
    auto lines = warnings();
    if (c.swept) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, "Packet loss detected; 1 chunk group(s) exceeded maximum age");
      // The swept group starts afresh: its second piece alone completes nothing.
      handler.on_message(piece_bytes(1, 1, 2, pattern(3)));
      EXPECT_FALSE(queue.second.try_recv());
    } else {
      EXPECT_TRUE(lines.empty());
      handler.on_message(piece_bytes(1, 1, 2, pattern(3)));
      EXPECT_TRUE(queue.second.try_recv()) << "the group was kept";
    }
  }
}

// ---------------------------------------------------------------------------

struct Sent {
  std::vector<mz::ArbitraryDatagram> pieces;
  std::vector<Bytes> raw;  // the decoded pieces borrow these
};

zp::Result<void> send_into(Sent &sent, std::span<const std::uint8_t> data, std::uint32_t context = 1,
                           std::uint32_t sync_key = 3, std::uint16_t chunk_id = 40) {
  sent.raw.reserve(300);
  return zp::network::peer::send_pieces(kUs, kThem, chunk_id, context, sync_key, data,
                                        [&](std::span<const std::uint8_t> bytes) -> zp::Result<void> {
                                          sent.raw.emplace_back(bytes.begin(), bytes.end());
                                          return {};
                                        });
}

TEST(SendPieces, MessagesAreCutInto16000BytePieces) {
  struct Case {
    std::size_t size;
    std::size_t pieces;
    std::size_t last;
  };
  for (const Case &c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{16'000, 1, 16'000}, Case{16'001, 2, 1},
                        Case{4'080'000, 255, 16'000}}) {
    SCOPED_TRACE(c.size);
    const Bytes data = pattern(c.size);
    Sent sent;
    ASSERT_TRUE(send_into(sent, data, 2, 99, 40).ok());
    ASSERT_EQ(sent.raw.size(), c.pieces);
    // What arrives at the other end reassembles to the message, in any order.
    auto [tx, rx] = zp::task::bounded<PeerEvent>(4);
    ArbitraryHandler receiver(kUs, kThem, "x", tx, 1);
    for (std::size_t i = 0; i < sent.raw.size(); ++i) {
      auto d = mz::ArbitraryDatagram::deserialize_checked(sent.raw[i], kUs.value, kThem.value);
      ASSERT_TRUE(d.ok());
      EXPECT_EQ(d->header.sync_key, 99u);
      EXPECT_EQ(d->part.chunk_id, 40u);
      EXPECT_EQ(d->part.index, i);
      EXPECT_EQ(d->part.count, c.pieces);
      EXPECT_EQ(d->context, mz::ArbitraryContext::Request);
      EXPECT_EQ(d->part.data.size(), i + 1 == c.pieces ? c.last : 16'000u);
    }
    for (std::size_t i = sent.raw.size(); i-- > 0;) receiver.on_message(sent.raw[i]);
    auto event = rx.try_recv();
    if (c.size == 0) {
      EXPECT_FALSE(event);
      continue;
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<PeerEvent::Message>(event->value).data, data);
  }
}

TEST(SendPieces, RefusalsComeBeforeAnythingIsSent) {
  struct Case {
    std::size_t size;
    std::uint32_t context;
    const char *error;
  };
  for (const Case &c : {Case{4'080'001, 1, "needs more than 255 pieces"}, Case{10, 0, "Invalid message context 0"},
                        Case{10, 4, "Invalid message context 4"}}) {
    SCOPED_TRACE(c.size);
    Sent sent;
    auto result = send_into(sent, pattern(c.size), c.context);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message().find(c.error), std::string::npos) << result.error().message();
    EXPECT_TRUE(sent.raw.empty());
  }
  // A channel error ends the message; what went out stays sent.
  int calls = 0;
  auto result = zp::network::peer::send_pieces(kUs, kThem, 1, 1, 0, pattern(3 * 16'000),
                                               [&](std::span<const std::uint8_t>) -> zp::Result<void> {
                                                 if (++calls == 2) return zp::Error("channel refused");
                                                 return {};
                                               });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "channel refused");
  EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------------------

TEST(RemoteChannelRouting, LabelsGoWhereTheRulesSay) {
  using zp::network::peer::Builtin;
  using zp::network::peer::ChannelCreator;
  using zp::network::peer::Route;
  using K = Route::Kind;
  struct Case {
    ChannelCreator creator;
    std::string name;
    bool attached;  // the named built-in channel is attached already
    bool user_exists;
    Route expected;
  };
  const auto T = ChannelCreator::Theirs;
  const auto O = ChannelCreator::Ours;
  for (const Case &c : {
           Case{T, "ZP_Logic", false, false, {K::Builtin, Builtin::Logic}},
           Case{T, "ZP_Video", false, false, {K::Builtin, Builtin::Video}},
           Case{T, "ZP_Audio", false, false, {K::Builtin, Builtin::Audio}},
           Case{T, "ZP_Input", false, false, {K::Builtin, Builtin::Input}},
           Case{T, "ZP_Logic", true, false, {K::DuplicateBuiltin, Builtin::Logic}},
           Case{T, "ZP_Chat", false, false, {K::Reserved}},
           Case{T, "ZP_", false, false, {K::Reserved}},
           Case{T, "ZP_logic", false, false, {K::Reserved}},
           Case{T, "ZPChat", false, false, {K::User}},
           Case{T, "Z", false, false, {K::User}},
           Case{T, "ZP", false, false, {K::User}},
           Case{T, "", false, false, {K::User}},
           Case{T, "ZP\xc3\x9f", false, false, {K::User}},  // third byte inside a character
           Case{T, "chat", false, true, {K::DuplicateUser}},
           Case{O, "ZP_Logic", false, false, {K::Unexpected}},
           Case{O, "chat", false, false, {K::Unexpected}},
       }) {
    SCOPED_TRACE(c.name);
    std::array<bool, 4> attached{};
    if (auto b = zp::network::peer::builtin_of(c.name)) attached[static_cast<std::size_t>(*b)] = c.attached;
    EXPECT_EQ(zp::network::peer::route_remote_channel(c.creator, c.name, attached, c.user_exists), c.expected);
  }
}

TEST(RemoteChannelRouting, DroppedChannelsAreLoggedWithTheirReason) {
  using zp::network::peer::Route;
  using K = Route::Kind;
  zp::testing::LogRecord::install().take();
  struct Case {
    K kind;
    const char *text;  // empty: nothing logged
  };
  for (const Case &c : {Case{K::Builtin, ""}, Case{K::User, ""}, Case{K::DuplicateBuiltin, "Channel created twice: n"},
                        Case{K::Reserved, "Remote created data channel with unrecognized label n -- ignoring"},
                        Case{K::DuplicateUser, "Attempted to create channel 'n' twice!"},
                        Case{K::Unexpected, "Received unexpected data channel from remote"}}) {
    zp::network::peer::log_dropped({c.kind}, "n");
    auto lines = warnings();
    if (*c.text == 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, c.text);
    }
  }
}

// ---------------------------------------------------------------------------

TEST(BuiltinHandlers, ValidDatagramsAreTakenQuietlyInvalidOnesWarned) {
  zp::testing::LogRecord::install().take();
  using namespace zp::network::peer;
  auto logic = LogicHandler::into_message_callback(
      std::make_shared<LogicHandler>(LogicHandlerOptions{kThem, kUs, {}, {}, {}, {}}));
  auto input = InputHandler::into_message_callback(
      std::make_shared<InputHandler>(kThem, kUs, std::weak_ptr<zp::stream::OutboundStreams>{}));
  auto media = media_handler(kThem, kUs);
  const mz::DatagramHeader good{mz::DATAGRAM_MAGIC, 1, kThem.value, kUs.value};
  const mz::DatagramHeader foreign{mz::DATAGRAM_MAGIC, 1, 9, kUs.value};
  auto enc = [](const auto &d) {
    jorvo::Buffer out;
    EXPECT_TRUE(d.serialize_into(out).ok());
    return Bytes(out.begin(), out.end());
  };
  const Bytes frame = pattern(8);
  struct Case {
    const char *what;
    zp::network::peer::MessageHandler *handler;
    Bytes bytes;
    std::string warning;  // empty: nothing logged
  };
  for (const Case &c : {
           Case{"logic ping", &logic, enc(mz::LogicDatagram{good, {mz::PingRequest{}}}), ""},
           Case{"logic foreign", &logic, enc(mz::LogicDatagram{foreign, {mz::PingRequest{}}}),
                "Got invalid LogicDatagram ["},
           Case{"logic short", &logic, Bytes{1, 2}, "Got invalid LogicDatagram [1, 2]: Jorvo("},
           Case{"input", &input, enc(mz::InputDatagram{good, 1, {mz::MouseRelative{1, 2}}}), ""},
           Case{"input foreign", &input, enc(mz::InputDatagram{foreign, 1, {mz::MouseRelative{1, 2}}}),
                "Got invalid InputDatagram: InvalidSource(9)"},
           Case{"media", &media, enc(mz::MediaDatagram{good, {mz::AudioFrame{frame}}}), ""},
           Case{"media foreign", &media, enc(mz::MediaDatagram{foreign, {mz::AudioFrame{frame}}}),
                "Got invalid MediaDatagram: InvalidSource(9)"},
       }) {
    SCOPED_TRACE(c.what);
    (*c.handler)(c.bytes);
    auto lines = warnings();
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty()) << lines[0].message;
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].message.find(c.warning), std::string::npos) << lines[0].message;
    }
  }
}

// ---------------------------------------------------------------------------

TEST(StateReports, ConnectedFiresOnceAndFailedAnnouncesTheLeave) {
  zp::testing::LogRecord::install().take();
  using zp::ConnectionEvent;
  using zp::ConnectionState;
  using zp::network::peer::PeerConnected;
  auto [connected_tx, connected_rx] = zp::task::oneshot<PeerConnected>();
  auto [connection_tx, connection_rx] = zp::task::bounded<ConnectionEvent>(10);
  auto [events_tx, events_rx] = zp::task::bounded<PeerEvent>(10);
  {
    zp::ConnectionRequestId request;
    request.guid.bytes[0] = 9;
    zp::network::peer::StateReporter reporter(std::move(connected_tx), connection_tx, kThem, request, events_tx);
    for (auto s : {zp::tovrin::ConnectionState::Connecting, zp::tovrin::ConnectionState::Connected,
                   zp::tovrin::ConnectionState::Connected, zp::tovrin::ConnectionState::Failed}) {
      reporter.on_connection_change(s);
    }
    EXPECT_TRUE(connected_rx.blocking_recv()) << "fired";
  }
  // Every report is one event, in no fixed order (each is its own task); the
  // queues close once the tasks and the reporter are done with them.
  events_tx.reset();
  connection_tx.reset();
  std::vector<ConnectionState> states;
  while (auto e = events_rx.blocking_recv()) states.push_back(std::get<PeerEvent::StateChange>(e->value).state);
  std::sort(states.begin(), states.end());
  EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::Connecting, ConnectionState::Connected,
                                                  ConnectionState::Connected, ConnectionState::Failed}));
  auto leave = connection_rx.blocking_recv();
  ASSERT_TRUE(leave);
  EXPECT_EQ(std::get<ConnectionEvent::Leave>(leave->value).peer_id, kThem);
  EXPECT_EQ(std::get<ConnectionEvent::Leave>(leave->value).connection_request_id.guid.bytes[0], 9)
      << "the leave names the request its peer was made for";
  EXPECT_FALSE(connection_rx.blocking_recv());
  auto lines = zp::testing::LogRecord::install().take();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto &l) { return l.message == "Tovrin connection state changed to Connected"; }),
            2);
}

// A transport that gives up before it ever connected ends as Disconnected,
// and the peer goes; after a Connected, Disconnected is only a report.
TEST(StateReports, ADisconnectedBeforeAnyConnectedAnnouncesTheLeave) {
  using zp::ConnectionEvent;
  using zp::network::peer::PeerConnected;
  using Reported = zp::tovrin::ConnectionState;
  struct Case {
    const char *what;
    std::vector<Reported> reports;
    bool leaves;
  };
  for (const Case &c : {
           Case{"set-up gave up", {Reported::Connecting, Reported::Disconnected}, true},
           Case{"after connecting", {Reported::Connecting, Reported::Connected, Reported::Disconnected}, false},
       }) {
    SCOPED_TRACE(c.what);
    auto [connected_tx, connected_rx] = zp::task::oneshot<PeerConnected>();
    auto [connection_tx, connection_rx] = zp::task::bounded<ConnectionEvent>(10);
    auto [events_tx, events_rx] = zp::task::bounded<PeerEvent>(10);
    {
      zp::network::peer::StateReporter reporter(std::move(connected_tx), connection_tx, kThem, {}, events_tx);
      for (auto s : c.reports) reporter.on_connection_change(s);
    }
    events_tx.reset();
    connection_tx.reset();
    std::size_t states = 0;
    while (events_rx.blocking_recv()) ++states;
    EXPECT_EQ(states, c.reports.size()) << "every report reaches the host";
    auto leave = connection_rx.blocking_recv();
    ASSERT_EQ(static_cast<bool>(leave), c.leaves);
    if (leave) {
      EXPECT_EQ(std::get<ConnectionEvent::Leave>(leave->value).peer_id, kThem);
    }
  }
}

}  // namespace
