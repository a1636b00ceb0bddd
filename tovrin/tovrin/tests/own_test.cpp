// The library's own transports between two of our endpoints, one in each
// namespace: handshake and cipher choice, reliable and ordered delivery under
// loss, the forward error correction codes, the wire limits, ping, path-MTU
// discovery, and the stream splitter.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "clock.h"
#include "connection.h"
#include "log.h"
#include "crc32.h"
#include "crypto.h"
#include "global.h"
#include "netns_support.h"
#include "own.h"
#include "packet.h"
#include "test_support.h"
#include "udp_relay.h"
#include "wire.h"

namespace {

struct ChannelLog {
  std::vector<std::string> messages;
  std::vector<std::string> errors;
  int opens = 0;
};

struct Side {
  tovrin_connection_t *c = nullptr;
  std::map<std::string, tovrin_channel_t *> channels;
  std::map<tovrin_channel_t *, ChannelLog> logs;
  std::vector<uint32_t> states;
  std::vector<uint16_t> mtus;
  std::vector<uint64_t> pings;

  ChannelLog &log(const std::string &name) { return logs[channels.at(name)]; }
  ~Side() {
    if (c) tovrinCloseConnection(c);
  }
};

Side *side_of(tovrin_channel_t *ch) { return static_cast<Side *>(tovrinConnectionGetUserPointer(ch->connection)); }

void on_message(tovrin_channel_t *ch, const void *data, uint64_t length) {
  side_of(ch)->logs[ch].messages.emplace_back(static_cast<const char *>(data), length);
}
void on_error(tovrin_channel_t *ch, const char *text) { side_of(ch)->logs[ch].errors.emplace_back(text); }
void on_open(tovrin_channel_t *ch) { side_of(ch)->logs[ch].opens++; }

void watch_channel(Side *side, tovrin_channel_t *ch) {
  side->channels[tovrinChannelName(ch)] = ch;
  side->logs[ch];
  tovrinSetChannelMessageCallback(ch, on_message);
  tovrinSetChannelErrorCallback(ch, on_error);
  tovrinSetChannelOpenCallback(ch, on_open);
}

void on_data_channel(tovrin_connection_t *c, tovrin_channel_t *ch) {
  watch_channel(static_cast<Side *>(tovrinConnectionGetUserPointer(c)), ch);
}
void on_state(tovrin_connection_t *c, uint32_t state) {
  static_cast<Side *>(tovrinConnectionGetUserPointer(c))->states.push_back(state);
}
void on_mtu(tovrin_connection_t *c, uint16_t mtu) {
  static_cast<Side *>(tovrinConnectionGetUserPointer(c))->mtus.push_back(mtu);
}
void on_ping(tovrin_connection_t *c, const char *, uint64_t rtt) {
  static_cast<Side *>(tovrinConnectionGetUserPointer(c))->pings.push_back(rtt);
}

void make_side(Side *side, int transport) {
  side->c = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, transport);
  ASSERT_NE(side->c, nullptr);
  tovrinConnectionSetUserPointer(side->c, side);
  tovrinSetDataChannelCallback(side->c, on_data_channel);
  tovrinSetConnectionChangeCallback(side->c, on_state);
  tovrinSetMTUChangeCallback(side->c, on_mtu);
  tovrinSetPingResponseCallback(side->c, on_ping);
  ASSERT_EQ(tovrinSetSingleThreaded(side->c, 1), 0);
}

// One poll of each end, then a wait until either socket has something (or
// 1 ms, for the timers).
void step(Side &a, Side &b) {
  for (Side *s : {&a, &b}) {
    tovrin_event_t e = tovrinPollConnection(s->c);
    tovrinFreeEvent(&e);
  }
  pollfd fds[2] = {{a.c->socket.fd, POLLIN, 0}, {b.c->socket.fd, POLLIN, 0}};
  poll(fds, 2, 1);
}

// Polls both ends until pred holds; the time-out is a safety net only.
template <class Pred>
bool pump(Side &a, Side &b, Pred pred, int timeout_ms = 60000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    step(a, b);
  }
  return true;
}

// A message whose bytes tell its channel and number.
std::string message(const std::string &channel, int index, size_t size) {
  std::string m = channel + ":" + std::to_string(index) + ":";
  for (size_t i = m.size(); i < size; i++) m.push_back(static_cast<char>('a' + (i * 7 + index) % 26));
  m.resize(std::max(size, m.size()));
  return m;
}

int index_of(const std::string &m) {
  size_t first = m.find(':');
  return std::stoi(m.substr(first + 1, m.find(':', first + 1) - first - 1));
}

// Drops, mangles or lets pass the datagrams of one connection (A).
struct Filter {
  static inline tovrin_connection_t *from = nullptr;
  static inline bool (*rule)(tovrin_connection_t *, const uint8_t *, size_t) = nullptr;
  static bool apply(tovrin_connection_t *c, const uint8_t *data, size_t length) {
    if (c != from || !rule) return true;
    return rule(c, data, length);
  }
};

struct PacketView {
  uint8_t kind, count, index;
  uint16_t channel;
  uint64_t counter;
  bool user;
  static PacketView of(const uint8_t *d, size_t n) {
    PacketView v{};
    v.kind = d[0];
    if (n >= TOVRIN_DATA_HEADER && (d[0] == 0 || d[0] == 5)) {
      v.channel = tovrin_rd16(d + 1);
      v.count = d[3];
      v.index = d[4];
      v.counter = tovrin_rd64(d + 3) & TOVRIN_COUNTER_MASK;
      v.user = d[15] & 0x80;
    }
    return v;
  }
  bool data() const { return (kind == 0 || kind == 5) && user; }
};

// Sends a datagram of our own on A's socket to its peer.
void send_raw(tovrin_connection_t *c, const std::vector<uint8_t> &bytes) {
  sockaddr_storage ss;
  unsigned len = 0;
  tovrin_address_to_sockaddr(c->socket.family, &c->socket.remote, &ss, &len);
  sendto(c->socket.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&ss), len);
}

// Which message of a channel a counter is (0 first), as A sends them.
struct Ordinals {
  std::map<uint64_t, int> of;
  int operator()(uint64_t counter) {
    auto it = of.find(counter);
    if (it != of.end()) return it->second;
    int n = static_cast<int>(of.size());
    of[counter] = n;
    return n;
  }
};

struct OwnFixture : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
    ASSERT_EQ(lib.rc, 0);
    tovrin_own_set_send_filter(Filter::apply);
  }
  void TearDown() override {
    tovrin_own_set_send_filter(nullptr);
    Filter::from = nullptr;
    Filter::rule = nullptr;
    tovrinDebugDropPercentPackets(0);
  }

  // B listens in namespace B; A connects to B, or to `via` (a relay) when given.
  void connect(int transport, const std::string &via = "") {
    make_side(&a, transport);
    ASSERT_TRUE(netns::run_in_b([&] { make_side(&b, transport); }));
    ASSERT_EQ(tovrinListen(b.c), 0);
    // The SCTP stack of this process sends through its raw socket of namespace
    // A: both its endpoints meet at A's address.
    const std::string &host = transport == TOVRIN_TRANSPORT_SCTP ? netns::a_ipv4() : netns::b_ipv4();
    std::string target = via.empty() ? host + ":" + std::to_string(b.c->socket.local.port) : via;
    ASSERT_EQ(tovrinDirectConnect(a.c, target.c_str()), 0);
    ASSERT_TRUE(pump(a, b, [&] {
      return tovrinConnectionState(a.c) == TOVRIN_CONNECTION_CONNECTED &&
             tovrinConnectionState(b.c) == TOVRIN_CONNECTION_CONNECTED;
    }));
    Filter::from = a.c;
  }

  tovrin_channel_t *open_channel(const std::string &name, std::vector<tovrin_channel_option_t> options) {
    tovrin_channel_t *ch = tovrinCreateChannel(a.c, name.c_str(), options.data(), static_cast<int>(options.size()));
    watch_channel(&a, ch);
    EXPECT_TRUE(pump(a, b, [&] {
      return tovrinChannelState(ch) == TOVRIN_CHANNEL_OPEN && b.channels.count(name) &&
             tovrinChannelState(b.channels[name]) == TOVRIN_CHANNEL_OPEN;
    }));
    return ch;
  }

  // Connects over UDP and opens an unreliable Reed-Solomon channel "rs"; the
  // filter of a test finds its packets by `id` and numbers its messages.
  tovrin_channel_t *unreliable_rs_channel(uint16_t *id, Ordinals *ordinals) {
    connect(TOVRIN_TRANSPORT_UDP);
    tovrin_channel_t *rs = open_channel("rs", {{"reliable", 0}, {"ordered", 0}, {"fec", 1}});
    *ordinals = {};
    *id = rs->id;
    return rs;
  }

  LogCapture log;
  Library lib;
  Side a, b;
};

// SCTP over IP needs the raw socket the SCTP stack opens at start-up.
bool sctp_raw_available() {
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_SCTP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

int cipher_mode(tovrin_connection_t *c) { return tovrin_crypto_mode(static_cast<tovrin_crypto_t *>(c->crypto)); }

// ------------------------------------------------------------------ under loss

struct LossCase {
  const char *name;
  int transport;
  double udp_loss = 0.05;  // the relay's share lost each way (UDP)
  // At a fifth lost each way a reliable message's every copy can be lost for
  // longer than ordered delivery waits for its counter: the wait is given up
  // and the message comes late, out of order. Nothing may be lost even then.
  bool order_kept = true;
};

class OwnLoss : public OwnFixture, public ::testing::WithParamInterface<LossCase> {};

TEST_P(OwnLoss, EveryReliableMessageArrivesOnceAndInOrder) {
  const LossCase &p = GetParam();
  // Ordered delivery's skips are debug lines: the failure report lists them.
  ScopedLogLevel debug_level(TOVRIN_LOG_DEBUG);
  // The relay and the loss rules end with the test, however it ends.
  struct Loss {
    std::atomic<bool> stop{false};
    relay::Stats stats;
    std::thread relay;
    bool nft = false;
    ~Loss() {
      stop = true;
      if (relay.joinable()) relay.join();
      if (nft && std::system("nft delete table inet zploss") != 0) ADD_FAILURE() << "nft rules left";
    }
  } loss;
  auto &stop = loss.stop;
  auto &stats = loss.stats;
  std::string via;
  if (p.transport == TOVRIN_TRANSPORT_UDP) {
    // That share of the datagrams of each direction lost, the same ones every run.
    relay::Config config;
    ASSERT_TRUE(relay::parse_endpoint(netns::a_ipv4() + ":0", &config.listen, &config.listen_len));
    config.loss = p.udp_loss;
    config.seed = 32;
    config.duration_s = 120;
    // B's port is known only once B exists: the relay starts after it.
    ASSERT_TRUE(netns::run_in_b([&] { make_side(&b, p.transport); }));
    ASSERT_EQ(tovrinListen(b.c), 0);
    ASSERT_TRUE(relay::parse_endpoint(netns::b_ipv4() + ":" + std::to_string(b.c->socket.local.port), &config.target,
                                      &config.target_len));
    uint16_t port = 0;
    int fd = relay::bind_listener(config, &port);
    ASSERT_GE(fd, 0);
    loss.relay = std::thread([config, fd, &stop, &stats] {
      relay::run(config, fd, stop, stats);
      close(fd);
    });
    via = netns::a_ipv4() + ":" + std::to_string(port);
    make_side(&a, p.transport);
    ASSERT_EQ(tovrinDirectConnect(a.c, via.c_str()), 0);
    ASSERT_TRUE(pump(a, b, [&] {
      return tovrinConnectionState(a.c) == TOVRIN_CONNECTION_CONNECTED &&
             tovrinConnectionState(b.c) == TOVRIN_CONNECTION_CONNECTED;
    }));
    Filter::from = a.c;
  } else {
    // TCP and SCTP: 5% of the segments each way dropped in namespace A; the
    // stream resends them.
    if (p.transport == TOVRIN_TRANSPORT_SCTP && !sctp_raw_available()) GTEST_SKIP() << "no raw SCTP socket";
    const std::string proto = p.transport == TOVRIN_TRANSPORT_TCP ? "tcp" : "sctp";
    loss.nft = std::system(("nft add table inet zploss && "
                            "nft add chain inet zploss out '{ type filter hook output priority 0; }' && "
                            "nft add chain inet zploss in '{ type filter hook input priority 0; }' && "
                            "nft add rule inet zploss out meta l4proto " + proto + " numgen random mod 100 '<' 5 drop && "
                            "nft add rule inet zploss in meta l4proto " + proto + " numgen random mod 100 '<' 5 drop")
                               .c_str()) == 0;
    ASSERT_TRUE(loss.nft) << "nft could not set up the loss";
    connect(p.transport);
  }
  EXPECT_EQ(cipher_mode(a.c), cipher_mode(b.c));

  struct Spec {
    std::string name;
    std::vector<tovrin_channel_option_t> options;
    size_t max_size;
    bool reliable, ordered;
  };
  const bool udp = p.transport == TOVRIN_TRANSPORT_UDP;
  std::vector<Spec> specs = {
      {"ro", {{"reliable", 1}, {"ordered", 1}}, 2500, true, true},
      {"ru", {{"reliable", 1}, {"ordered", 0}}, 2500, true, false},
      {"uo", {{"reliable", 0}, {"ordered", 1}}, 1200, !udp, true},
      {"rs", {{"reliable", 1}, {"ordered", 1}, {"fec", 1}}, 2800, true, true},
      {"cv", {{"reliable", 1}, {"ordered", 0}, {"fec", 2}}, 1900, true, false},
  };
  for (auto &s : specs) open_channel(s.name, s.options);
  tovrin_channel_t *back = b.channels.at("ro");

  constexpr int kCount = 120;
  for (int i = 0; i < kCount; i++) {
    for (auto &s : specs) {
      std::string m = message(s.name, i, 1 + (static_cast<size_t>(i) * 131) % s.max_size);
      ASSERT_EQ(tovrinSend(a.channels[s.name], m.data(), m.size()), 0) << s.name << " " << i;
    }
    std::string m = message("back", i, 1 + static_cast<size_t>(i) * 17);
    ASSERT_EQ(tovrinSend(back, m.data(), m.size()), 0);
    // Some traffic in between, as a host would poll.
    if (i % 10 == 9) step(a, b);
  }
  // Pings travel unprotected: one is sent again until an answer comes.
  auto pinged = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto reliable_done = [&] {
    if (a.pings.empty() && std::chrono::steady_clock::now() - pinged > std::chrono::milliseconds(200)) {
      tovrinPing(a.c);
      pinged = std::chrono::steady_clock::now();
    }
    for (auto &s : specs)
      if (s.reliable && b.log(s.name).messages.size() < kCount) return false;
    // Keep-alives are reliable control packets too: one sent in the last
    // step may still wait for its answer, so the share is waited for.
    return a.log("ro").messages.size() >= kCount && !a.pings.empty() && tovrinReliablesInTransit(a.c) == 0 &&
           tovrinReliablesInTransit(b.c) == 0 && tovrinReliablesAcknowledged(a.c) == 100;
  };
  EXPECT_TRUE(pump(a, b, reliable_done, 120000)) << [&] {
    std::string state;
    for (auto &s : specs) state += s.name + "=" + std::to_string(b.log(s.name).messages.size()) + " ";
    return state + "back=" + std::to_string(a.log("ro").messages.size()) + " pings=" +
           std::to_string(a.pings.size()) + " in transit " + std::to_string(tovrinReliablesInTransit(a.c)) + "/" +
           std::to_string(tovrinReliablesInTransit(b.c)) + " acknowledged " +
           std::to_string(tovrinReliablesAcknowledged(a.c)) + "%";
  }();

  for (auto &s : specs) {
    SCOPED_TRACE(s.name);
    const auto &got = b.log(s.name).messages;
    std::vector<int> indexes;
    for (auto &m : got) {
      int i = index_of(m);
      indexes.push_back(i);
      EXPECT_EQ(m, message(s.name, i, 1 + (static_cast<size_t>(i) * 131) % s.max_size));
    }
    std::set<int> unique(indexes.begin(), indexes.end());
    EXPECT_EQ(unique.size(), indexes.size()) << "a message arrived twice";
    if (s.ordered && p.order_kept) {
      EXPECT_TRUE(std::is_sorted(indexes.begin(), indexes.end())) << [&] {
        std::string t;
        for (int i : indexes) t += std::to_string(i) + " ";
        return t;
      }();
    }
    if (s.reliable) {
      EXPECT_EQ(indexes.size(), static_cast<size_t>(kCount));
    }
    EXPECT_TRUE(b.log(s.name).errors.empty());
  }
  const auto &backs = a.log("ro").messages;
  // When order or count is off, what ordered delivery gave up and when.
  auto delivery_log = [&] {
    std::string t;
    for (auto &[level, line] : log.lines())
      if (line.find("skips missing") != std::string::npos || line.find("delivered late") != std::string::npos ||
          line.find("resend limit") != std::string::npos)
        t += line + "\n";
    return t;
  };
  ASSERT_EQ(backs.size(), static_cast<size_t>(kCount)) << delivery_log();
  std::vector<std::string> expected_backs;
  for (int i = 0; i < kCount; i++) expected_backs.push_back(message("back", i, 1 + static_cast<size_t>(i) * 17));
  if (p.order_kept) {
    for (int i = 0; i < kCount; i++)
      if (backs[static_cast<size_t>(i)] != expected_backs[static_cast<size_t>(i)]) {
        ADD_FAILURE() << "back messages out of order at " << i << "\n" << delivery_log();
        break;
      }
    EXPECT_EQ(backs, expected_backs);
  } else {
    std::vector<std::string> sorted_backs = backs, sorted_expected = expected_backs;
    std::sort(sorted_backs.begin(), sorted_backs.end());
    std::sort(sorted_expected.begin(), sorted_expected.end());
    EXPECT_EQ(sorted_backs, sorted_expected) << "a back message lost, changed or doubled\n" << delivery_log();
  }
  ASSERT_FALSE(a.pings.empty());
  EXPECT_GE(a.pings[0], 1u);
  EXPECT_EQ(tovrinReliablesAcknowledged(a.c), 100u);
  if (udp) {
    EXPECT_GT(stats.dropped.load(), 0u) << "the relay lost nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, OwnLoss,
                         ::testing::Values(LossCase{"udp", TOVRIN_TRANSPORT_UDP},
                                           LossCase{"udp_20pct", TOVRIN_TRANSPORT_UDP, 0.20, false},
                                           LossCase{"tcp", TOVRIN_TRANSPORT_TCP},
                                           LossCase{"sctp", TOVRIN_TRANSPORT_SCTP}),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------ chosen losses (UDP)

using Own = OwnFixture;

TEST_F(Own, ReedSolomonRebuildsAMessageMissingFourPiecesOfABlock) {
  static uint16_t id;
  static Ordinals ordinals;
  tovrin_channel_t *rs = unreliable_rs_channel(&id, &ordinals);
  Filter::rule = [](tovrin_connection_t *, const uint8_t *d, size_t n) {
    PacketView v = PacketView::of(d, n);
    if (!v.data() || v.channel != id) return true;
    int m = ordinals(v.counter);
    // Message 0: four pieces of block 0 and four of block 1 lost; message 1:
    // five pieces of block 0 lost, one more than the code restores.
    static const std::set<int> lost0 = {0, 5, 9, 16, 17, 20, 30, 33}, lost1 = {1, 2, 3, 4, 5};
    return !(m == 0 ? lost0 : m == 1 ? lost1 : std::set<int>{}).count(v.index);
  };
  std::vector<std::string> sent;
  for (int i = 0; i < 3; i++) {
    sent.push_back(message("rs", i, 400));  // 428 bytes sealed: three blocks
    ASSERT_EQ(tovrinSend(rs, sent.back().data(), sent.back().size()), 0);
  }
  ASSERT_TRUE(pump(a, b, [&] { return b.log("rs").messages.size() >= 2; }));
  for (int i = 0; i < 100; i++) step(a, b);
  EXPECT_EQ(b.log("rs").messages, (std::vector<std::string>{sent[0], sent[2]}));
}

// A data piece changed on the way (the UDP checksum holds): the message's CRC
// fails on the pieces as they came, and the decoder corrects the bytes. The
// channel is unreliable, so nothing is resent: the code alone must do it.
TEST_F(Own, ReedSolomonCorrectsAChangedPiece) {
  static uint16_t id;
  static Ordinals ordinals;
  tovrin_channel_t *rs = unreliable_rs_channel(&id, &ordinals);
  Filter::rule = [](tovrin_connection_t *c, const uint8_t *d, size_t n) {
    PacketView v = PacketView::of(d, n);
    if (!v.data() || v.channel != id) return true;
    // Message 0: a data piece of block 1 changed; 1: a parity piece of block
    // 0; 2: the last data byte of the short last block (38 bytes).
    static const std::pair<int, int> changed[] = {{0, 18}, {1, 15}, {2, 36}};
    int m = ordinals(v.counter);
    for (auto [message, index] : changed) {
      if (m != message || v.index != index) continue;
      std::vector<uint8_t> bad(d, d + n);
      bad[TOVRIN_DATA_HEADER + 7] ^= 0x21;
      send_raw(c, bad);
      return false;
    }
    return true;
  };
  std::vector<std::string> sent;
  for (int i = 0; i < 3; i++) {
    sent.push_back(message("rs", i, 400));  // 428 bytes sealed: three blocks
    ASSERT_EQ(tovrinSend(rs, sent.back().data(), sent.back().size()), 0);
  }
  ASSERT_TRUE(pump(a, b, [&] { return b.log("rs").messages.size() >= 3; }));
  EXPECT_EQ(b.log("rs").messages, sent);
}

// A lost data piece and a changed one in the same block: the decode that
// trusts the pieces that came gives a wrong message, and the full decode must
// still be tried. Message 0 is one block, message 1 three blocks each missing
// a data piece, so no block is taken as it came.
TEST_F(Own, ReedSolomonCorrectsAChangedPieceBesideALostOne) {
  static uint16_t id;
  static Ordinals ordinals;
  tovrin_channel_t *rs = unreliable_rs_channel(&id, &ordinals);
  Filter::rule = [](tovrin_connection_t *c, const uint8_t *d, size_t n) {
    PacketView v = PacketView::of(d, n);
    if (!v.data() || v.channel != id) return true;
    int m = ordinals(v.counter);
    static const std::set<int> lost0 = {2}, lost1 = {0, 17, 34};
    static const int changed[] = {5, 20};
    if (m > 1) return true;
    if ((m == 0 ? lost0 : lost1).count(v.index)) return false;
    if (v.index != changed[m]) return true;
    std::vector<uint8_t> bad(d, d + n);
    bad[TOVRIN_DATA_HEADER + 7] ^= 0x21;
    send_raw(c, bad);
    return false;
  };
  const std::vector<std::string> sent = {message("rs", 0, 150), message("rs", 1, 400)};  // 178 and 428 bytes sealed
  for (const std::string &m : sent) ASSERT_EQ(tovrinSend(rs, m.data(), m.size()), 0);
  ASSERT_TRUE(pump(a, b, [&] { return b.log("rs").messages.size() >= 2; }));
  EXPECT_EQ(b.log("rs").messages, sent);
}

// A direct UDP connection packs packets into datagrams no larger than the
// usable size, Reed-Solomon pieces interleaved across blocks: at most two of a
// block a datagram on a reliable channel, one on an unreliable one (nothing is
// resent there). B's datagrams are read here, split and checked before B
// handles them. The datagrams holding pieces 0 to 3 of a message are lost, and
// so is every datagram that repeats a packet already seen (the resends): the
// code alone must rebuild it.
TEST_F(Own, PackedDatagramsCostEachBlockFewerPiecesThanTheCodeRestores) {
  connect(TOVRIN_TRANSPORT_UDP);
  const size_t limit = tovrinGetMTU(a.c) + TOVRIN_DATA_HEADER;
  struct Case {
    const char *name;
    uint8_t reliable;
    int per_block;  // pieces of one block in a datagram at most
    int datagrams;  // for the message's 187 pieces at most, besides the lost ones
  };
  // Seventeen rounds of eleven pieces: two rounds a datagram or one, never
  // 187 datagrams.
  for (const Case &k : {Case{"rs", 1, 2, 9}, Case{"ru", 0, 1, 17}}) {
    SCOPED_TRACE(k.name);
    tovrin_channel_t *rs = open_channel(k.name, {{"reliable", k.reliable}, {"ordered", k.reliable}, {"fec", 1}});
    std::string sent = message(k.name, 0, 2000);  // 2,028 bytes sealed: 11 blocks, 187 pieces
    ASSERT_EQ(tovrinSend(rs, sent.data(), sent.size()), 0);
    std::set<uint64_t> seen;
    int data_datagrams = 0, lost = 0;
    tovrin_packet_t *buffer = b.c->receive;
    ASSERT_TRUE(pump(a, b, [&] {
      for (;;) {
        sockaddr_storage ss{};
        socklen_t ss_len = sizeof(ss);
        ssize_t n = recvfrom(b.c->socket.fd, buffer->data, buffer->capacity, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&ss), &ss_len);
        if (n <= 0) break;
        tovrin_address_t from{};
        tovrin_address_from_sockaddr(reinterpret_cast<sockaddr *>(&ss), &from);
        EXPECT_LE(static_cast<size_t>(n), limit);
        std::map<int, int> per_block;
        bool repeat = false, early_piece = false, data = false;
        for (size_t at = 0; at + TOVRIN_DATA_HEADER <= static_cast<size_t>(n);) {
          const uint8_t *d = buffer->data + at;
          size_t size = d[0] == 0 || d[0] == 5 ? TOVRIN_DATA_HEADER + tovrin_rd16(d + 17) : static_cast<size_t>(n) - at;
          PacketView v = PacketView::of(d, size);
          if (v.data() && v.channel == rs->id) {
            data = true;
            EXPECT_LE(++per_block[v.index / 17], k.per_block) << "too many pieces of block " << v.index / 17;
            early_piece = early_piece || v.index % 17 < 4;
            repeat = repeat || !seen.insert(tovrin_rd64(d + 3)).second;
          }
          at += size;
        }
        data_datagrams += data;
        if (data && (repeat || early_piece)) {
          lost++;
          continue;
        }
        buffer->length = static_cast<uint64_t>(n);
        buffer->remote = from;
        bool broken = false;
        tovrin_split_stream(b.c, buffer, &broken);
        buffer->length = 0;
      }
      return !b.log(k.name).messages.empty();
    }));
    EXPECT_EQ(b.log(k.name).messages, std::vector<std::string>{sent});
    EXPECT_GE(lost, 4 / k.per_block);
    EXPECT_LE(data_datagrams, k.datagrams + lost);
  }
}

TEST_F(Own, ALostConvolutionalPieceIsDecodedOrResent) {
  connect(TOVRIN_TRANSPORT_UDP);
  tovrin_channel_t *cv = open_channel("cv", {{"reliable", 1}, {"ordered", 1}, {"fec", 2}});
  static uint16_t id;
  static std::set<uint64_t> seen;
  seen.clear();
  id = cv->id;
  Filter::rule = [](tovrin_connection_t *, const uint8_t *d, size_t n) {
    PacketView v = PacketView::of(d, n);
    if (!v.data() || v.channel != id) return true;
    // The first send of pieces 3 to 8 of every message is lost.
    bool first = seen.insert(tovrin_rd64(d + 3)).second;
    return !(first && v.index >= 3 && v.index <= 8);
  };
  std::vector<std::string> sent;
  for (int i = 0; i < 4; i++) {
    sent.push_back(message("cv", i, 300 + static_cast<size_t>(i) * 200));
    ASSERT_EQ(tovrinSend(cv, sent.back().data(), sent.back().size()), 0);
  }
  ASSERT_TRUE(pump(a, b, [&] { return b.log("cv").messages.size() >= 4 && tovrinReliablesInTransit(a.c) == 0; }));
  EXPECT_EQ(b.log("cv").messages, sent);
}

TEST_F(Own, ACorruptedFragmentIsReplacedByItsResend) {
  connect(TOVRIN_TRANSPORT_UDP);
  tovrin_channel_t *ro = open_channel("ro", {{"reliable", 1}, {"ordered", 1}});
  static uint16_t id;
  static bool done;
  done = false;
  id = ro->id;
  Filter::rule = [](tovrin_connection_t *c, const uint8_t *d, size_t n) {
    PacketView v = PacketView::of(d, n);
    if (!v.data() || v.channel != id || v.index != 1 || done) return true;
    done = true;
    std::vector<uint8_t> bad(d, d + n);
    bad[TOVRIN_DATA_HEADER + 10] ^= 0x40;  // the UDP checksum holds; the bytes are wrong
    send_raw(c, bad);
    return false;
  };
  std::string m = message("ro", 0, 2000);
  ASSERT_EQ(tovrinSend(ro, m.data(), m.size()), 0);
  std::string m2 = message("ro", 1, 10);
  ASSERT_EQ(tovrinSend(ro, m2.data(), m2.size()), 0);
  ASSERT_TRUE(pump(a, b, [&] { return b.log("ro").messages.size() >= 2 && tovrinReliablesInTransit(a.c) == 0; }));
  EXPECT_TRUE(done);
  EXPECT_EQ(b.log("ro").messages, (std::vector<std::string>{m, m2}));
}

TEST_F(Own, AMessageThatFailsDecryptionIsReportedAndOrderMovesOn) {
  connect(TOVRIN_TRANSPORT_UDP);
  tovrin_channel_t *uo = open_channel("uo", {{"reliable", 0}, {"ordered", 1}});
  static uint16_t id;
  static bool done;
  done = false;
  id = uo->id;
  Filter::rule = [](tovrin_connection_t *c, const uint8_t *d, size_t n) {
    PacketView v = PacketView::of(d, n);
    if (!v.data() || v.channel != id || done) return true;
    done = true;
    // A changed ciphertext under a matching CRC: only the tag can tell.
    std::vector<uint8_t> bad(d, d + n);
    bad[TOVRIN_DATA_HEADER + 14] ^= 1;
    tovrin_wr32(bad.data() + 11, tovrin_crc32(bad.data() + TOVRIN_DATA_HEADER, n - TOVRIN_DATA_HEADER));
    send_raw(c, bad);
    return false;
  };
  std::string m1 = message("uo", 0, 100), m2 = message("uo", 1, 100);
  ASSERT_EQ(tovrinSend(uo, m1.data(), m1.size()), 0);
  ASSERT_EQ(tovrinSend(uo, m2.data(), m2.size()), 0);
  ASSERT_TRUE(pump(a, b, [&] { return !b.log("uo").messages.empty(); }));
  EXPECT_EQ(b.log("uo").messages, std::vector<std::string>{m2});
  EXPECT_EQ(b.log("uo").errors, std::vector<std::string>{"failed to decrypt message"});
}

TEST_F(Own, AGapLeftByALostUnreliableMessageDoesNotStallOtherChannels) {
  connect(TOVRIN_TRANSPORT_UDP);
  tovrin_channel_t *un = open_channel("un", {{"reliable", 0}, {"ordered", 0}});
  tovrin_channel_t *ro = open_channel("ro", {{"reliable", 1}, {"ordered", 1}});
  static uint16_t id;
  id = un->id;
  Filter::rule = [](tovrin_connection_t *, const uint8_t *d, size_t n) {
    PacketView v = PacketView::of(d, n);
    return !(v.data() && v.channel == id);
  };
  std::string lost = message("un", 0, 50);
  ASSERT_EQ(tovrinSend(un, lost.data(), lost.size()), 0);
  std::vector<std::string> sent;
  for (int i = 0; i < 5; i++) {
    sent.push_back(message("ro", i, 50));
    ASSERT_EQ(tovrinSend(ro, sent.back().data(), sent.back().size()), 0);
  }
  ASSERT_TRUE(pump(a, b, [&] { return b.log("ro").messages.size() >= 5; }, 10000));
  EXPECT_EQ(b.log("ro").messages, sent);
  EXPECT_TRUE(b.log("un").messages.empty());
}

// The first send of an ordered message is lost; a message of another channel
// that follows is delivered at once. The missing counter must not be given up
// then: the ordered channel's next message waits for the resend.
TEST_F(Own, ALostReliableMessageIsNotOvertakenOnItsChannel) {
  connect(TOVRIN_TRANSPORT_UDP);
  tovrin_channel_t *ro = open_channel("ro", {{"reliable", 1}, {"ordered", 1}});
  tovrin_channel_t *un = open_channel("un", {{"reliable", 1}, {"ordered", 0}});
  static uint16_t id;
  static bool done;
  done = false;
  id = ro->id;
  Filter::rule = [](tovrin_connection_t *, const uint8_t *d, size_t n) {
    PacketView v = PacketView::of(d, n);
    if (!v.data() || v.channel != id || done) return true;
    done = true;  // the first send of the first message is lost
    return false;
  };
  std::string m0 = message("ro", 0, 100), other = message("un", 0, 100), m1 = message("ro", 1, 100);
  ASSERT_EQ(tovrinSend(ro, m0.data(), m0.size()), 0);
  ASSERT_EQ(tovrinSend(un, other.data(), other.size()), 0);
  ASSERT_EQ(tovrinSend(ro, m1.data(), m1.size()), 0);
  ASSERT_TRUE(pump(a, b, [&] { return b.log("ro").messages.size() >= 2; }));
  EXPECT_EQ(b.log("ro").messages, (std::vector<std::string>{m0, m1}));
  EXPECT_EQ(b.log("un").messages, std::vector<std::string>{other});
  EXPECT_TRUE(b.log("ro").errors.empty());
}

TEST_F(Own, AReliableUnorderedMessageOvertakenByALaterOneStillArrives) {
  connect(TOVRIN_TRANSPORT_UDP);
  tovrin_channel_t *ru = open_channel("ru", {{"reliable", 1}, {"ordered", 0}});
  static uint16_t id;
  static bool done;
  done = false;
  id = ru->id;
  Filter::rule = [](tovrin_connection_t *, const uint8_t *d, size_t n) {
    PacketView v = PacketView::of(d, n);
    if (!v.data() || v.channel != id || done) return true;
    done = true;  // the first send of the first message is lost
    return false;
  };
  std::string m1 = message("ru", 0, 100), m2 = message("ru", 1, 100);
  ASSERT_EQ(tovrinSend(ru, m1.data(), m1.size()), 0);
  ASSERT_EQ(tovrinSend(ru, m2.data(), m2.size()), 0);
  ASSERT_TRUE(pump(a, b, [&] { return b.log("ru").messages.size() >= 2; }));
  EXPECT_EQ(b.log("ru").messages, (std::vector<std::string>{m2, m1}));
  EXPECT_TRUE(b.log("ru").errors.empty());
}

TEST_F(Own, MessagesBeyondTheWireLimitsAreRefused) {
  connect(TOVRIN_TRANSPORT_UDP);
  struct Limit {
    const char *name;
    uint8_t fec;
    size_t largest;  // plaintext bytes that still fit
  };
  // fec 0: 32,767 bytes of total length (28 of them the seal's); fec 1: 15
  // blocks of 195; fec 2: fewer than 32,768 coded bits, 16 L + 16 for L sealed bytes.
  const Limit limits[] = {{"plain", 0, 32767 - 28}, {"rs", 1, 15 * 195 - 28}, {"cv", 2, 2046 - 28}};
  for (const Limit &l : limits) {
    SCOPED_TRACE(l.name);
    tovrin_channel_t *ch = open_channel(l.name, {{"reliable", 1}, {"ordered", 1}, {"fec", l.fec}});
    std::string fits(l.largest, 'x'), too_long(l.largest + 1, 'x');
    EXPECT_EQ(tovrinSend(ch, too_long.data(), too_long.size()), 1);
    EXPECT_EQ(tovrinSend(ch, fits.data(), fits.size()), 0);
    ASSERT_TRUE(pump(a, b, [&] { return !b.log(l.name).messages.empty(); }));
    EXPECT_EQ(b.log(l.name).messages, std::vector<std::string>{fits});
  }
}

TEST_F(Own, HandshakeSettlesOnTheHigherCipherIndex) {
  make_side(&a, TOVRIN_TRANSPORT_UDP);
  ASSERT_TRUE(netns::run_in_b([&] { make_side(&b, TOVRIN_TRANSPORT_UDP); }));
  tovrin_crypto_set_mode(static_cast<tovrin_crypto_t *>(a.c->crypto), 1);
  tovrin_crypto_set_mode(static_cast<tovrin_crypto_t *>(b.c->crypto), 4);
  ASSERT_EQ(tovrinListen(b.c), 0);
  std::string target = netns::b_ipv4() + ":" + std::to_string(b.c->socket.local.port);
  ASSERT_EQ(tovrinDirectConnect(a.c, target.c_str()), 0);
  EXPECT_EQ(tovrinDirectConnect(a.c, target.c_str()), 1);  // already connecting
  ASSERT_TRUE(pump(a, b, [&] {
    return tovrinConnectionState(a.c) == TOVRIN_CONNECTION_CONNECTED &&
           tovrinConnectionState(b.c) == TOVRIN_CONNECTION_CONNECTED;
  }));
  EXPECT_EQ(cipher_mode(a.c), 4);
  EXPECT_EQ(cipher_mode(b.c), 4);
  EXPECT_EQ(tovrinSetSingleThreaded(a.c, 0), 1);  // refused while active
  // Messages pass in the chosen mode (one without integrity).
  Filter::from = a.c;
  tovrin_channel_t *ch = open_channel("x", {{"reliable", 1}});
  std::string m = message("x", 0, 1500);
  ASSERT_EQ(tovrinSend(ch, m.data(), m.size()), 0);
  ASSERT_TRUE(pump(a, b, [&] { return !b.log("x").messages.empty() && tovrinReliablesInTransit(a.c) == 0; }));
  EXPECT_EQ(b.log("x").messages, std::vector<std::string>{m});
  // 1,528 sealed bytes in three data packets (750-byte fragments at the
  // initial MTU of 800) of 19-byte headers; control
  // packets are not counted as sent data.
  tovrin_session_stats_t sa = tovrinSessionStats(a.c), sb = tovrinSessionStats(b.c);
  EXPECT_EQ(sa.packets_sent, 3u);
  EXPECT_EQ(sa.bytes_sent, 1528u + 3 * 19);
  EXPECT_EQ(sa.channels_created, 1u);
  EXPECT_EQ(sb.channels_opened_by_peer, 1u);
  EXPECT_GT(sb.packets_received, 2u);
  EXPECT_LT(sa.min_rtt_ms, 2147483647u);
}

TEST_F(Own, AStrangerCannotTakeOverAConnectedPeer) {
  connect(TOVRIN_TRANSPORT_UDP);
  // A third endpoint in A knocks on B with a handshake and a close.
  Side c;
  make_side(&c, TOVRIN_TRANSPORT_UDP);
  std::string target = netns::b_ipv4() + ":" + std::to_string(b.c->socket.local.port);
  ASSERT_EQ(tovrinDirectConnect(c.c, target.c_str()), 0);
  uint8_t closed[] = {TOVRIN_PACKET_CONNECTION_CLOSED};
  tovrin_send_control(c.c, &c.c->socket.remote, closed, 1);
  for (int i = 0; i < 50; i++) step(c, b);
  EXPECT_EQ(tovrinConnectionState(b.c), TOVRIN_CONNECTION_CONNECTED);
  EXPECT_NE(tovrinConnectionState(c.c), TOVRIN_CONNECTION_CONNECTED);
}

// Both ends started threaded: each connection's thread runs the steps.
TEST_F(Own, ThreadedConnectionsCarryMessages) {
  struct Sink {
    std::mutex lock;
    std::condition_variable cond;
    std::vector<std::string> messages;
    tovrin_channel_t *channel = nullptr;
    bool open = false;
  };
  static Sink sink_a, sink_b;
  for (Sink *s : {&sink_a, &sink_b}) {
    std::lock_guard g(s->lock);
    s->messages.clear();
    s->channel = nullptr;
    s->open = false;
  }
  auto watch = [](tovrin_channel_t *ch, Sink *s) {
    tovrinChannelSetUserPointer(ch, s);
    tovrin_channel_callbacks_t cb{};
    cb.on_open = [](tovrin_channel_t *c) {
      auto *s = static_cast<Sink *>(tovrinChannelGetUserPointer(c));
      std::lock_guard g(s->lock);
      s->open = true;
      s->cond.notify_all();
    };
    cb.on_message = [](tovrin_channel_t *c, const void *data, uint64_t length) {
      auto *s = static_cast<Sink *>(tovrinChannelGetUserPointer(c));
      std::lock_guard g(s->lock);
      s->messages.emplace_back(static_cast<const char *>(data), length);
      s->cond.notify_all();
    };
    tovrinChannelEventCallbacks(ch, &cb);
  };
  static void (*watch_b)(tovrin_channel_t *, Sink *) = watch;
  tovrin_connection_t *ca = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_UDP);
  tovrin_connection_t *cb = nullptr;
  ASSERT_TRUE(netns::run_in_b([&] { cb = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_UDP); }));
  ASSERT_TRUE(ca && cb);
  tovrinSetDataChannelCallback(cb, [](tovrin_connection_t *, tovrin_channel_t *ch) {
    watch_b(ch, &sink_b);
    std::lock_guard g(sink_b.lock);
    sink_b.channel = ch;
    sink_b.cond.notify_all();
  });
  tovrin_channel_option_t options[] = {{"reliable", 1}, {"ordered", 1}};
  tovrin_channel_t *ch = tovrinCreateChannel(ca, "threads", options, 2);
  watch(ch, &sink_a);
  ASSERT_EQ(tovrinListen(cb), 0);
  std::string target = netns::b_ipv4() + ":" + std::to_string(cb->socket.local.port);
  ASSERT_EQ(tovrinDirectConnect(ca, target.c_str()), 0);
  {
    std::unique_lock g(sink_a.lock);
    ASSERT_TRUE(sink_a.cond.wait_for(g, std::chrono::seconds(20), [] { return sink_a.open; }));
  }
  std::vector<std::string> sent;
  for (int i = 0; i < 20; i++) {
    sent.push_back(message("threads", i, 100 + static_cast<size_t>(i) * 150));
    ASSERT_EQ(tovrinSend(ch, sent.back().data(), sent.back().size()), 0);
  }
  {
    std::unique_lock g(sink_b.lock);
    ASSERT_TRUE(sink_b.cond.wait_for(g, std::chrono::seconds(20), [] { return sink_b.messages.size() >= 20; }));
    EXPECT_EQ(sink_b.messages, sent);
  }
  tovrinCloseConnection(ca);
  tovrinCloseConnection(cb);
}

// Behind ICE: the agents of two host-driven UDP connections check and select
// a path, the controlled end opens the own transport on it, and messages go
// both ways over it.
TEST_F(Own, IceSelectsThePathAndTheUdpTransportRunsOnIt) {
  static std::vector<std::string> lines_a, lines_b;
  lines_a.clear();
  lines_b.clear();
  make_side(&a, TOVRIN_TRANSPORT_UDP);
  ASSERT_TRUE(netns::run_in_b([&] { make_side(&b, TOVRIN_TRANSPORT_UDP); }));
  tovrinSetIceCandidateCallback(a.c, [](tovrin_connection_t *, const char *line) { lines_a.emplace_back(line); });
  tovrinSetIceCandidateCallback(b.c, [](tovrin_connection_t *, const char *line) { lines_b.emplace_back(line); });
  std::vector<char> text(16384);
  ASSERT_GT(tovrinGetLocalDescription(a.c, text.data(), static_cast<int>(text.size())), 0);  // controlling
  ASSERT_EQ(tovrinSetRemoteDescription(b.c, text.data()), 0);                               // controlled
  ASSERT_GT(tovrinGetLocalDescription(b.c, text.data(), static_cast<int>(text.size())), 0);
  ASSERT_EQ(tovrinSetRemoteDescription(a.c, text.data()), 0);
  tovrin_channel_option_t options[] = {{"reliable", 1}, {"ordered", 1}};
  tovrin_channel_t *ab = tovrinCreateChannel(a.c, "ab", options, 2);
  watch_channel(&a, ab);
  ASSERT_EQ(tovrinGatherCandidates(a.c), 0);
  ASSERT_TRUE(netns::run_in_b([&] { EXPECT_EQ(tovrinGatherCandidates(b.c), 0); }));
  ASSERT_FALSE(lines_a.empty() || lines_b.empty());
  // The host candidates' mDNS names replaced by each namespace's address.
  auto numeric = [](const std::string &line, const std::string &host) {
    size_t start = 0;
    for (int field = 0; field < 4; field++) start = line.find(' ', start) + 1;
    return line.substr(0, start) + host + line.substr(line.find(' ', start));
  };
  for (const std::string &line : lines_a) EXPECT_EQ(tovrinAddRemoteCandidate(b.c, numeric(line, netns::a_ipv4()).c_str()), 0);
  for (const std::string &line : lines_b) EXPECT_EQ(tovrinAddRemoteCandidate(a.c, numeric(line, netns::b_ipv4()).c_str()), 0);
  tovrinAddRemoteCandidate(a.c, "");
  tovrinAddRemoteCandidate(b.c, "");
  ASSERT_TRUE(pump(a, b, [&] {
    return tovrinConnectionState(a.c) == TOVRIN_CONNECTION_CONNECTED &&
           tovrinConnectionState(b.c) == TOVRIN_CONNECTION_CONNECTED && b.channels.count("ab") &&
           tovrinChannelState(ab) == TOVRIN_CHANNEL_OPEN;
  }));
  EXPECT_EQ(a.c->agent.ice_state, TOVRIN_ICE_COMPLETE);
  EXPECT_EQ(b.c->agent.ice_state, TOVRIN_ICE_COMPLETE);
  EXPECT_EQ(cipher_mode(a.c), cipher_mode(b.c));
  std::vector<std::string> to_b, to_a;
  for (int i = 0; i < 10; i++) {
    to_b.push_back(message("ab", i, 50 + static_cast<size_t>(i) * 300));
    to_a.push_back(message("ab", 100 + i, 3000 - static_cast<size_t>(i) * 250));
    ASSERT_EQ(tovrinSend(ab, to_b.back().data(), to_b.back().size()), 0);
    ASSERT_EQ(tovrinSend(b.channels["ab"], to_a.back().data(), to_a.back().size()), 0);
  }
  ASSERT_TRUE(pump(a, b, [&] { return b.log("ab").messages.size() >= 10 && a.log("ab").messages.size() >= 10; }));
  EXPECT_EQ(b.log("ab").messages, to_b);
  EXPECT_EQ(a.log("ab").messages, to_a);
  // The peer's address is the selected pair's.
  char address[64];
  EXPECT_EQ(std::string(tovrin_address_to_string(&a.c->socket.remote, address, sizeof(address), 0)),
            netns::b_ipv4() + ":" + std::to_string(b.c->socket.local.port));
}

// ---------------------------------------------------------- stream splitter

TEST_F(Own, TheSplitterWaitsForTheRestOfAPacketAndClosesOnGarbage) {
  make_side(&a, TOVRIN_TRANSPORT_TCP);
  tovrin_packet_t *buffer = a.c->receive;
  // A ping request (9 bytes) and the first 4 bytes of the next one.
  uint8_t bytes[18] = {TOVRIN_PACKET_PING_REQUEST, 0, 0, 0, 0, 0, 0, 0, 1,
                       TOVRIN_PACKET_PING_REQUEST, 0, 0, 0, 0, 0, 0, 0, 2};
  bool broken = true;
  std::memcpy(buffer->data, bytes, 13);
  buffer->length = 13;
  EXPECT_EQ(tovrin_split_stream(a.c, buffer, &broken), 1);
  EXPECT_FALSE(broken);
  ASSERT_EQ(buffer->length, 4u);
  std::memcpy(buffer->data + 4, bytes + 13, 5);
  buffer->length = 9;
  EXPECT_EQ(tovrin_split_stream(a.c, buffer, &broken), 1);
  EXPECT_EQ(buffer->length, 0u);

  struct Garbage {
    const char *name;
    std::vector<uint8_t> bytes;
  };
  const Garbage garbage[] = {
      {"unknown kind", {12, 0, 0}},
      {"connection opened outside a reliable packet", {9, 0, 0, 1, 7}},
      {"oversized probe", {TOVRIN_PACKET_MTU_PROBE, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF}},
  };
  for (const Garbage &g : garbage) {
    SCOPED_TRACE(g.name);
    std::memcpy(buffer->data, g.bytes.data(), g.bytes.size());
    buffer->length = g.bytes.size();
    EXPECT_EQ(tovrin_split_stream(a.c, buffer, &broken), 0);
    EXPECT_TRUE(broken);
    EXPECT_EQ(buffer->length, 0u);
  }
}

// Over a real TCP stream: a read that ends inside a packet keeps the bytes
// until the rest comes; an unknown packet kind ends the stream.
TEST_F(Own, ATcpReadEndingMidPacketWaitsForTheRest) {
  ASSERT_TRUE(netns::run_in_b([&] { make_side(&b, TOVRIN_TRANSPORT_TCP); }));
  ASSERT_EQ(tovrinListen(b.c), 0);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(b.c->socket.local.port);
  ASSERT_EQ(inet_pton(AF_INET, netns::b_ipv4().c_str(), &to.sin_addr), 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
  auto poll_b = [&] {
    tovrin_event_t e = tovrinPollConnection(b.c);
    tovrinFreeEvent(&e);
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 1);
  };
  auto until = [&](auto pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      poll_b();
    }
    return true;
  };
  const uint8_t pings[18] = {TOVRIN_PACKET_PING_REQUEST, 0, 0, 0, 0, 0, 0, 0, 1,
                             TOVRIN_PACKET_PING_REQUEST, 0, 0, 0, 0, 0, 0, 0, 2};
  // The first five bytes of a ping request: B reads them and waits.
  ASSERT_EQ(send(fd, pings, 5, 0), 5);
  ASSERT_TRUE(until([&] { return b.c->receive->length == 5; }));
  for (int i = 0; i < 5; i++) poll_b();
  uint8_t got[32];
  EXPECT_EQ(recv(fd, got, sizeof(got), MSG_DONTWAIT), -1) << "answered half a packet";
  // The rest of it and a whole second one: both are answered, in order.
  ASSERT_EQ(send(fd, pings + 5, 13, 0), 13);
  size_t have = 0;
  ASSERT_TRUE(until([&] {
    ssize_t n = recv(fd, got + have, sizeof(got) - have, MSG_DONTWAIT);
    if (n > 0) have += static_cast<size_t>(n);
    return have >= 18;
  }));
  ASSERT_EQ(have, 18u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(got[i * 9], TOVRIN_PACKET_PING_RESPONSE);
    EXPECT_EQ(tovrin_rd64(got + i * 9 + 1), static_cast<uint64_t>(i + 1));
  }
  // A kind nothing knows: the stream cannot be resynchronised and is closed.
  const uint8_t garbage[3] = {12, 0, 0};
  ASSERT_EQ(send(fd, garbage, sizeof(garbage), 0), 3);
  ASSERT_TRUE(until([&] {
    ssize_t n = recv(fd, got, sizeof(got), MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }));
  close(fd);
}

TEST_F(Own, ExportsRefuseWhatTheyCannotDo) {
  Side w;
  w.c = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_WEBRTC);
  ASSERT_NE(w.c, nullptr);
  EXPECT_EQ(tovrinListen(w.c), 1);
  tovrinPing(w.c);
  EXPECT_TRUE(log.contains("tovrin does not support ping with webrtc transport"));
  make_side(&a, TOVRIN_TRANSPORT_UDP);
  EXPECT_EQ(tovrinReliablesAcknowledged(a.c), 100u);
  EXPECT_EQ(tovrinTogglePMTUD(a.c, 1), 1);
  EXPECT_EQ(tovrinGetMTU(a.c), 0);
  EXPECT_EQ(tovrinListen(a.c), 0);
  EXPECT_EQ(a.c->direct, 1);
  tovrinDebugDropPercentPackets(-5);
  EXPECT_EQ(tovrin_global().drop_percent.load(), 0);
  tovrinDebugDropPercentPackets(250);
  EXPECT_EQ(tovrin_global().drop_percent.load(), 100);
  tovrinDebugDropPercentPackets(0);
}

// ------------------------------------------------------------ path MTU

std::atomic<double> g_fake_ms{0};
double fake_clock() { return g_fake_ms.load(); }

int link_mtu() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", netns::env("NETNS_IF_A"));
  int mtu = ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
  close(fd);
  return mtu;
}

struct OwnPmtud : OwnFixture {
  void TearDown() override {
    OwnFixture::TearDown();
    tovrin_set_clock(nullptr);
  }
  // The search's steps are logged at debug level.
  ScopedLogLevel level{TOVRIN_LOG_DEBUG};
};

// The search climbs by 100 from 500 up to the largest size whose probe the
// link passes (a probe of S is an IP packet of S - 3 bytes), then data
// packets are cut to that size, headers included, and pass unfragmented.
TEST_F(OwnPmtud, TheSearchSettlesOnWhatTheLinkCarriesAndDataFits) {
  int mtu = link_mtu();
  ASSERT_GT(mtu, 0);
  int expected = 500;
  for (int s = 600; s <= 1000; s += 100)
    if (s - 3 <= mtu) expected = s;
  g_fake_ms = 1e6;
  tovrin_set_clock(fake_clock);
  connect(TOVRIN_TRANSPORT_UDP);
  tovrin_channel_t *ch = open_channel("big", {{"reliable", 1}, {"ordered", 1}});
  ASSERT_EQ(tovrinGetMTU(a.c), 800 - 31 - 19);
  ASSERT_EQ(tovrinTogglePMTUD(a.c, 1), 0);
  // Fake time runs 20 ms a round, so that the search's seconds pass quickly.
  auto settled = [&] {
    g_fake_ms = g_fake_ms.load() + 20;
    return !a.mtus.empty() && tovrinGetMTU(a.c) == expected - 31 - 19 &&
           a.c->socket.remote.family != 0 && tovrin_find_peer(a.c, &a.c->socket.remote)->pmtud.low >= expected;
  };
  ASSERT_TRUE(pump(a, b, settled, 60000)) << "MTU " << tovrinGetMTU(a.c);
  // The first probe (1000, above the 800 in use) fell back to the known-good 500.
  EXPECT_EQ(a.mtus.front(), 500 - 31 - 19);
  std::string m = message("big", 0, 6000);
  ASSERT_EQ(tovrinSend(ch, m.data(), m.size()), 0);
  ASSERT_TRUE(pump(a, b, [&] {
    g_fake_ms = g_fake_ms.load() + 1;
    return !b.log("big").messages.empty();
  }));
  EXPECT_EQ(b.log("big").messages, std::vector<std::string>{m});
}


// A converged search is reopened after ten minutes: high goes back to 1000
// and the climb resumes from the known-good size.
TEST_F(OwnPmtud, TheConvergenceTimerReopensASettledSearch) {
  g_fake_ms = 1e6;
  tovrin_set_clock(fake_clock);
  connect(TOVRIN_TRANSPORT_UDP);
  tovrin_peer_t *peer = tovrin_find_peer(a.c, &a.c->socket.remote);
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(tovrinTogglePMTUD(a.c, 1), 0);
  {
    // Settled at 600 (every link of the tests carries it) almost ten minutes ago.
    std::lock_guard state(a.c->state_lock);
    tovrin_pmtud_t &s = peer->pmtud;
    s.low = s.high = s.current = s.next = s.probe_size = 600;
    s.state = 2;
    s.state_time = g_fake_ms.load() - 600000 + 50;
  }
  const uint64_t probes = peer->pmtud.probe_number;
  step(a, b);
  EXPECT_EQ(peer->pmtud.high, 600);
  g_fake_ms = g_fake_ms.load() + 50;
  step(a, b);
  EXPECT_EQ(peer->pmtud.high, 1000);
  EXPECT_TRUE(log.contains("pmtud probe convergence timer triggered"));
  auto climbed = [&] {
    g_fake_ms = g_fake_ms.load() + 20;
    return peer->pmtud.low > 600;
  };
  ASSERT_TRUE(pump(a, b, climbed, 60000)) << "state " << peer->pmtud.state << " high " << peer->pmtud.high;
  EXPECT_GT(peer->pmtud.probe_number, probes);
  EXPECT_EQ(tovrinConnectionState(a.c), TOVRIN_CONNECTION_CONNECTED);
}

// ------------------------------------------------------------ link timers

// The fake clock runs only when a test moves it.
struct OwnTimers : OwnPmtud {
  // Connects over UDP at a standing fake time and waits until nothing of the
  // handshake is left to acknowledge.
  void connect_still() {
    g_fake_ms = 1e6;
    tovrin_set_clock(fake_clock);
    connect(TOVRIN_TRANSPORT_UDP);
  }
  void settle() {
    ASSERT_TRUE(pump(a, b, [&] {
      for (Side *s : {&a, &b}) {
        tovrin_peer_t *peer = tovrin_find_peer(s->c, &s->c->socket.remote);
        if (!peer || !peer->resends.empty()) return false;
      }
      return true;
    }));
  }
  // Moves the clock by `by` ms and polls both ends once.
  void tick(double by) {
    g_fake_ms = g_fake_ms.load() + by;
    step(a, b);
  }
};

std::vector<double> g_internal_sends;
std::vector<double> g_quiet_since;  // A's last receive from B when each was sent

// Each end sends a keep-alive once it heard nothing for 3 s, so a quiet link
// stays up; an end that hears nothing for 15 s fails the connection.
TEST_F(OwnTimers, KeepAlivesHoldAQuietLinkAndSilenceFailsIt) {
  connect_still();
  settle();
  const double start = g_fake_ms.load();
  g_internal_sends.clear();
  g_quiet_since.clear();
  Filter::rule = [](tovrin_connection_t *c, const uint8_t *d, size_t n) {
    PacketView v = PacketView::of(d, n);
    if (v.kind == TOVRIN_PACKET_RELIABLE && v.channel == 0xFFFF) {
      g_internal_sends.push_back(g_fake_ms.load());
      g_quiet_since.push_back(tovrin_find_peer(c, &c->socket.remote)->last_receive);
    }
    return true;
  };
  while (g_fake_ms.load() < start + 60000) {
    tick(100);
    ASSERT_EQ(tovrinConnectionState(a.c), TOVRIN_CONNECTION_CONNECTED) << g_fake_ms.load() - start;
    ASSERT_EQ(tovrinConnectionState(b.c), TOVRIN_CONNECTION_CONNECTED) << g_fake_ms.load() - start;
  }
  ASSERT_FALSE(g_internal_sends.empty());
  EXPECT_GT(g_internal_sends.front() - start, TOVRIN_KEEPALIVE_MS);
  // Quiet counts from the last packet heard (B repeats its acknowledgements a step later).
  EXPECT_GT(g_internal_sends.front() - g_quiet_since.front(), TOVRIN_KEEPALIVE_MS);
  EXPECT_LE(g_internal_sends.front() - g_quiet_since.front(), TOVRIN_KEEPALIVE_MS + 100);

  // A falls silent: B gives up 15 s after it last heard from A, not before.
  Filter::rule = [](tovrin_connection_t *, const uint8_t *, size_t) { return false; };
  tovrin_peer_t *peer = tovrin_find_peer(b.c, &b.c->socket.remote);
  ASSERT_NE(peer, nullptr);
  tick(100);
  const double last = peer->last_receive;
  double failed_at = 0;
  while (g_fake_ms.load() < last + 20000) {
    tick(100);
    if (tovrinConnectionState(b.c) == TOVRIN_CONNECTION_FAILED) {
      failed_at = g_fake_ms.load();
      break;
    }
  }
  ASSERT_GT(failed_at, 0) << "B never gave up";
  EXPECT_GT(failed_at - last, TOVRIN_SILENCE_MS);
  EXPECT_LE(failed_at - last, TOVRIN_SILENCE_MS + 100);
  EXPECT_EQ(b.states.back(), static_cast<uint32_t>(TOVRIN_CONNECTION_FAILED));
  // A still hears B's keep-alives.
  EXPECT_EQ(tovrinConnectionState(a.c), TOVRIN_CONNECTION_CONNECTED);
}

size_t g_closed_length = 0;
int g_close_events = 0;

// A channel whose close the peer never confirms closes 15 s after its close
// began, with one close event, while the link itself stays up.
TEST_F(OwnTimers, AnUnansweredChannelCloseTimesOut) {
  connect_still();
  tovrin_channel_t *ch = open_channel("closing", {{"reliable", 1}, {"ordered", 1}});
  settle();
  g_close_events = 0;
  tovrinSetChannelCloseCallback(ch, [](tovrin_channel_t *) { g_close_events++; });
  // The first internal reliable packet after the close is the closed message:
  // it and its resends are lost; keep-alives (shorter) pass.
  g_closed_length = 0;
  Filter::rule = [](tovrin_connection_t *, const uint8_t *d, size_t n) {
    PacketView v = PacketView::of(d, n);
    if (v.kind != TOVRIN_PACKET_RELIABLE || v.channel != 0xFFFF) return true;
    if (g_closed_length == 0) g_closed_length = n;
    return n != g_closed_length;
  };
  const double start = g_fake_ms.load();
  ASSERT_EQ(tovrinCloseChannel(ch), 0);
  ASSERT_NE(g_closed_length, 0u);
  while (g_fake_ms.load() < start + TOVRIN_CHANNEL_CLOSE_TIMEOUT_MS - 100) {
    tick(100);
    ASSERT_EQ(tovrinChannelState(ch), TOVRIN_CHANNEL_CLOSING) << g_fake_ms.load() - start;
  }
  tick(100);
  EXPECT_EQ(tovrinChannelState(ch), TOVRIN_CHANNEL_CLOSED);
  for (int i = 0; i < 10; i++) tick(100);
  EXPECT_EQ(g_close_events, 1);
  EXPECT_EQ(tovrinChannelState(b.channels.at("closing")), TOVRIN_CHANNEL_OPEN);
  EXPECT_EQ(tovrinConnectionState(a.c), TOVRIN_CONNECTION_CONNECTED);
  EXPECT_EQ(tovrinConnectionState(b.c), TOVRIN_CONNECTION_CONNECTED);
}

bool g_ack_dropped = false;

// A lost datagram of acknowledgements costs no resend: each acknowledgement
// goes out once more in the receiver's next step. The clock stands still, so
// no resend can become due.
TEST_F(OwnTimers, ALostAcknowledgementIsRepeatedBeforeAnyResend) {
  connect_still();
  tovrin_channel_t *ro = open_channel("ro", {{"reliable", 1}, {"ordered", 1}});
  settle();
  tovrin_peer_t *sender = tovrin_find_peer(a.c, &a.c->socket.remote);
  ASSERT_NE(sender, nullptr);
  g_ack_dropped = false;
  Filter::from = b.c;
  Filter::rule = [](tovrin_connection_t *, const uint8_t *d, size_t n) {
    if (g_ack_dropped || PacketView::of(d, n).kind != TOVRIN_PACKET_ACK) return true;
    g_ack_dropped = true;
    return false;
  };
  std::string m = message("ro", 0, 2000);
  ASSERT_EQ(tovrinSend(ro, m.data(), m.size()), 0);
  const uint64_t sends = sender->reliable_sends;
  ASSERT_TRUE(pump(a, b, [&] { return g_ack_dropped && tovrinReliablesInTransit(a.c) == 0; }, 10000));
  EXPECT_EQ(sender->reliable_sends, sends) << "a fragment was resent";
  EXPECT_EQ(b.log("ro").messages, std::vector<std::string>{m});
}

std::vector<uint8_t> g_first_ack;

// An acknowledgement ends the resending of exactly the piece its id names:
// one that names another fragment count, an index beyond the message, or a
// message not in transit ends none, and a second one ends nothing more.
TEST_F(OwnTimers, AnAcknowledgementEndsOnlyThePieceItsIdNames) {
  connect_still();
  tovrin_channel_t *rs = open_channel("rs", {{"reliable", 1}, {"ordered", 1}, {"fec", 1}});
  settle();
  g_first_ack.clear();
  Filter::from = b.c;
  Filter::rule = [](tovrin_connection_t *, const uint8_t *d, size_t n) {
    if (PacketView::of(d, n).kind != TOVRIN_PACKET_ACK) return true;
    if (g_first_ack.empty()) g_first_ack.assign(d, d + n);
    return false;
  };
  std::string m = message("rs", 0, 500);
  ASSERT_EQ(tovrinSend(rs, m.data(), m.size()), 0);
  ASSERT_TRUE(pump(a, b, [&] { return b.log("rs").messages.size() == 1 && !g_first_ack.empty(); }, 10000));
  const uint32_t in_transit = tovrinReliablesInTransit(a.c);
  ASSERT_GT(in_transit, 2u);
  ASSERT_EQ(g_first_ack.size(), TOVRIN_ACK_SIZE);
  const uint8_t count = g_first_ack[3], index = g_first_ack[4];
  auto forged = [&](uint8_t with_count, uint8_t with_index, uint64_t counter_step) {
    std::vector<uint8_t> ack = g_first_ack;
    uint64_t id = tovrin_rd64(ack.data() + 3);
    id = tovrin_packet_id(with_count, with_index, (id + counter_step) & TOVRIN_COUNTER_MASK);
    tovrin_wr64(ack.data() + 3, id);
    return ack;
  };
  const uint8_t other = static_cast<uint8_t>(index == 0 ? 1 : 0);
  std::vector<uint8_t> datagram;
  for (const auto &ack : {forged(static_cast<uint8_t>(count + 1), other, 0), forged(count, count, 0),
                          forged(count, 255, 0), forged(count, other, 1), g_first_ack, g_first_ack})
    datagram.insert(datagram.end(), ack.begin(), ack.end());
  send_raw(b.c, datagram);
  ASSERT_TRUE(pump(a, b, [&] { return tovrinReliablesInTransit(a.c) < in_transit; }, 10000));
  step(a, b);
  EXPECT_EQ(tovrinReliablesInTransit(a.c), in_transit - 1);
  // The rest are resent and acknowledged as usual.
  Filter::rule = nullptr;
  for (int i = 0; i < 100 && tovrinReliablesInTransit(a.c) != 0; i++) tick(100);
  EXPECT_EQ(tovrinReliablesInTransit(a.c), 0u);
  EXPECT_EQ(b.log("rs").messages, std::vector<std::string>{m});
}

// Whether a datagram of A carries a piece of user message `counter` (datagrams
// may pack several packets).
bool carries_message(const uint8_t *d, size_t n, uint64_t counter) {
  for (size_t at = 0; at < n;) {
    PacketView v = PacketView::of(d + at, n - at);
    if (v.data() && v.counter == counter) return true;
    long size = tovrin_packet_head_size(d + at, n - at);
    if (size <= 0) return false;
    at += static_cast<size_t>(size);
  }
  return false;
}

uint64_t g_lost_counter = 0;
double g_lost_until = 0;

// Ordered delivery gives a missing counter up after a bounded wait (it may be
// a lost unreliable message), but the wait grows with what the link shows:
// once a reliable message came after its turn was given up, a later reliable
// message lost for longer than the first wait is still not overtaken; a
// counter that never comes is still given up, within the maximum wait.
TEST_F(OwnTimers, TheGapWaitLearnsFromLateReliableMessagesAndStaysBounded) {
  connect_still();
  tovrin_channel_t *ro = open_channel("ro", {{"reliable", 1}, {"ordered", 1}});
  tovrin_channel_t *ru = open_channel("ru", {{"reliable", 1}, {"ordered", 0}});
  tovrin_channel_t *uo = open_channel("uo", {{"reliable", 0}, {"ordered", 1}});
  settle();
  tovrin_peer_t *sender = tovrin_find_peer(a.c, &a.c->socket.remote);
  ASSERT_NE(sender, nullptr);
  Filter::rule = [](tovrin_connection_t *, const uint8_t *d, size_t n) {
    return !(g_fake_ms.load() < g_lost_until && carries_message(d, n, g_lost_counter));
  };
  auto send = [](tovrin_channel_t *ch, const std::string &m) { ASSERT_EQ(tovrinSend(ch, m.data(), m.size()), 0); };
  auto lose_next_for = [&](double ms) {
    g_lost_counter = sender->counter;
    g_lost_until = g_fake_ms.load() + ms;
  };
  auto tick_until = [&](auto done) {
    const double start = g_fake_ms.load();
    while (!done()) {
      if (g_fake_ms.load() > start + 30000) return -1.0;
      tick(20);
    }
    return g_fake_ms.load() - start;
  };
  std::vector<std::string> ro_sent;

  // 1: an ordered message lost for 1.5 s while another channel's later message
  // arrives: its counter is given up and it arrives late (still delivered).
  ro_sent.push_back(message("ro", 0, 80));
  lose_next_for(1500);
  send(ro, ro_sent.back());
  send(ru, message("ru", 0, 80));
  ASSERT_GE(tick_until([&] { return b.log("ro").messages.size() == 1; }), 1500);

  // 2: the next one is lost for longer than the first wait, with a later
  // message of its own channel behind it: that one waits.
  lose_next_for(1200);
  ro_sent.push_back(message("ro", 1, 80));
  send(ro, ro_sent.back());
  ro_sent.push_back(message("ro", 2, 80));
  send(ro, ro_sent.back());
  ASSERT_GE(tick_until([&] { return b.log("ro").messages.size() == 3; }), 1200);
  EXPECT_EQ(b.log("ro").messages, ro_sent);

  // 3: an unreliable message that never comes holds the next ordered message
  // back only for a bounded time.
  lose_next_for(1e9);
  send(uo, message("uo", 0, 80));
  ro_sent.push_back(message("ro", 3, 80));
  send(ro, ro_sent.back());
  double waited = tick_until([&] { return b.log("ro").messages.size() == 4; });
  EXPECT_GE(waited, TOVRIN_GAP_WAIT_MS);
  EXPECT_LE(waited, TOVRIN_GAP_WAIT_MAX_MS + 100);
  EXPECT_EQ(b.log("ro").messages, ro_sent);
  EXPECT_TRUE(b.log("uo").messages.empty());
  EXPECT_TRUE(b.log("ro").errors.empty());
}

// Our own receive buffer overflowed (a flood from elsewhere, as a busy host
// that polls late would see): a resend may have been lost among what the
// kernel dropped, so the gap that a lost reliable message left is not given
// up until a full wait has passed since, however long it has been open.
TEST_F(Own, AGapIsNotGivenUpRightAfterOurReceiveBufferDroppedDatagrams) {
  g_fake_ms = 1e6;
  tovrin_set_clock(fake_clock);
  struct RealClockAfter {
    ~RealClockAfter() { tovrin_set_clock(nullptr); }
  } real_clock_after;
  connect(TOVRIN_TRANSPORT_UDP);
  tovrin_channel_t *ro = open_channel("ro", {{"reliable", 1}, {"ordered", 1}});
  static uint16_t id;
  static std::atomic<bool> pass;
  pass = false;
  id = ro->id;
  static std::atomic<int> first_counter;
  first_counter = -1;
  Filter::rule = [](tovrin_connection_t *, const uint8_t *d, size_t n) {
    PacketView v = PacketView::of(d, n);
    if (!v.data() || v.channel != id || pass) return true;
    // The first message, and every resend of it, is lost until `pass`.
    int expected = -1;
    first_counter.compare_exchange_strong(expected, static_cast<int>(v.counter));
    return static_cast<int>(v.counter) != first_counter;
  };
  const std::string m0 = message("ro", 0, 100), m1 = message("ro", 1, 100);
  ASSERT_EQ(tovrinSend(ro, m0.data(), m0.size()), 0);
  ASSERT_EQ(tovrinSend(ro, m1.data(), m1.size()), 0);
  auto poll_b = [&] {
    tovrin_event_t e = tovrinPollConnection(b.c);
    tovrinFreeEvent(&e);
  };
  // B holds m1 behind the gap.
  for (int i = 0; i < 3; i++) poll_b();
  ASSERT_TRUE(b.log("ro").messages.empty());

  // A flood of datagrams that are no packet overruns B's receive buffer,
  // made small so that the flood stays below what the link itself queues.
  int small = 4096;
  ASSERT_EQ(setsockopt(b.c->socket.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  const std::vector<uint8_t> junk(1200, 0xEE);
  for (int i = 0; i < 50; i++) send_raw(a.c, junk);
  // The kernel tells of its drops with the datagrams queued after them.
  poll_b();
  for (int i = 0; i < 10; i++) send_raw(a.c, junk);

  // Past the wait, B reads it all away; the counter is still not given up.
  g_fake_ms = g_fake_ms.load() + 2 * TOVRIN_GAP_WAIT_MS;  // short of the silence that fails a connection
  for (int i = 0; i < 400; i++) poll_b();
  ASSERT_GT(b.c->socket.dropped, 0u) << "the flood did not overrun the buffer";
  EXPECT_TRUE(b.log("ro").messages.empty()) << "the gap was given up right after the loss";

  // The resend then comes, and the order holds.
  pass = true;
  g_fake_ms = g_fake_ms.load() + 1000;
  ASSERT_TRUE(pump(a, b, [&] { return b.log("ro").messages.size() >= 2; }));
  EXPECT_EQ(b.log("ro").messages, (std::vector<std::string>{m0, m1}));
}

// The packets of one datagram or stream write: (kind, 64-bit id) of each.
std::vector<std::pair<uint8_t, uint64_t>> packets_of(const uint8_t *d, size_t n) {
  std::vector<std::pair<uint8_t, uint64_t>> out;
  for (size_t at = 0; at < n;) {
    long size = tovrin_packet_head_size(d + at, n - at);
    if (size <= 0 || at + static_cast<size_t>(size) > n) break;
    if ((d[at] == TOVRIN_PACKET_RELIABLE && size >= 19) || (d[at] == TOVRIN_PACKET_ACK && size >= 11))
      out.emplace_back(d[at], tovrin_rd64(d + at + 3));
    at += static_cast<size_t>(size);
  }
  return out;
}

// A message that never completes is dropped 60 s after its first piece came,
// and one begun later keeps its own 60 s.
TEST_F(OwnTimers, AnUnfinishedMessageIsDroppedSixtySecondsAfterItBegan) {
  connect_still();
  tovrin_channel_t *ru = open_channel("ru", {{"reliable", 0}, {"ordered", 0}, {"fec", 1}});
  settle();
  static uint16_t id;
  id = ru->id;
  Filter::from = a.c;
  // One piece of each block passes: never enough to rebuild.
  Filter::rule = [](tovrin_connection_t *, const uint8_t *d, size_t n) {
    PacketView v = PacketView::of(d, n);
    return !v.data() || v.channel != id || v.index % 17 == 0;
  };
  const auto &pending = tovrin_own_channel(b.channels.at("ru"))->pending;
  auto begin_one = [&](int i) {
    const std::string m = message("ru", i, 2000);
    ASSERT_EQ(tovrinSend(ru, m.data(), m.size()), 0);
    const size_t before = pending.size();
    ASSERT_TRUE(pump(a, b, [&] { return pending.size() == before + 1; }));
  };
  auto run_to = [&](double t) {
    while (g_fake_ms.load() < t) tick(100);
  };
  const double first = g_fake_ms.load();
  begin_one(0);
  run_to(first + 30000);
  const double second = g_fake_ms.load();
  begin_one(1);
  run_to(first + TOVRIN_RECEIVED_EXPIRY_MS - 1000);
  EXPECT_EQ(pending.size(), 2u);
  run_to(first + TOVRIN_RECEIVED_EXPIRY_MS + 1000);
  EXPECT_EQ(pending.size(), 1u);
  run_to(second + TOVRIN_RECEIVED_EXPIRY_MS - 1000);
  EXPECT_EQ(pending.size(), 1u);
  run_to(second + TOVRIN_RECEIVED_EXPIRY_MS + 1000);
  EXPECT_EQ(pending.size(), 0u);
  EXPECT_TRUE(b.log("ru").messages.empty());
  EXPECT_EQ(tovrinConnectionState(a.c), TOVRIN_CONNECTION_CONNECTED);
}

std::vector<std::vector<uint8_t>> g_carrying;  // A's datagrams with pieces of the message
std::set<uint64_t> g_acked;                     // ids B acknowledged

// A reliable piece seen again is acknowledged again and not taken for new
// for 60 s from when it was last seen; that refreshes its own time only: the
// other pieces of its message are forgotten 60 s after the message came,
// while it is still known, until 60 s after its own last sighting.
TEST_F(OwnTimers, AReceivedPieceIsKnownForSixtySecondsFromWhenItWasLastSeen) {
  connect_still();
  tovrin_channel_t *rs = open_channel("rs", {{"reliable", 1}, {"ordered", 1}, {"fec", 1}});
  settle();
  g_carrying.clear();
  g_acked.clear();
  Filter::from = a.c;
  Filter::rule = [](tovrin_connection_t *, const uint8_t *d, size_t n) {
    for (auto &[kind, id] : packets_of(d, n))
      if (kind == TOVRIN_PACKET_RELIABLE && (id >> 56) != 0) {
        g_carrying.emplace_back(d, d + n);
        break;
      }
    return true;
  };
  const std::string m = message("rs", 0, 2000);
  ASSERT_EQ(tovrinSend(rs, m.data(), m.size()), 0);
  ASSERT_TRUE(pump(a, b, [&] { return b.log("rs").messages.size() == 1 && tovrinReliablesInTransit(a.c) == 0; }));
  const double came = g_fake_ms.load();
  ASSERT_GE(g_carrying.size(), 2u);
  const std::vector<uint8_t> one = g_carrying.front(), other = g_carrying.back();
  auto ids = [](const std::vector<uint8_t> &d) {
    std::set<uint64_t> out;
    for (auto &[kind, id] : packets_of(d.data(), d.size())) out.insert(id);
    return out;
  };
  const std::set<uint64_t> one_ids = ids(one), other_ids = ids(other);
  ASSERT_FALSE(one_ids.empty());
  ASSERT_FALSE(other_ids.empty());
  for (uint64_t id : one_ids) ASSERT_EQ(other_ids.count(id), 0u);

  Filter::from = b.c;
  Filter::rule = [](tovrin_connection_t *, const uint8_t *d, size_t n) {
    for (auto &[kind, id] : packets_of(d, n))
      if (kind == TOVRIN_PACKET_ACK) g_acked.insert(id);
    return true;
  };
  auto run_to = [&](double t) {
    while (g_fake_ms.load() < t) tick(100);
  };
  auto acked_all = [&](const std::set<uint64_t> &which) {
    return std::all_of(which.begin(), which.end(), [](uint64_t id) { return g_acked.count(id) != 0; });
  };
  auto acked_none = [&](const std::set<uint64_t> &which) {
    return std::none_of(which.begin(), which.end(), [](uint64_t id) { return g_acked.count(id) != 0; });
  };

  // Half-way: a duplicate, acknowledged again and not delivered again.
  run_to(came + 30000);
  g_acked.clear();
  send_raw(a.c, one);
  ASSERT_TRUE(pump(a, b, [&] { return acked_all(one_ids); }));

  // Past 60 s from the message: the other pieces are new again (stored, not
  // acknowledged on their own); the one seen again is still a duplicate. B
  // reads the datagrams in the order they were sent.
  run_to(came + TOVRIN_RECEIVED_EXPIRY_MS + 1000);
  g_acked.clear();
  send_raw(a.c, other);
  send_raw(a.c, one);
  ASSERT_TRUE(pump(a, b, [&] { return acked_all(one_ids); }));
  EXPECT_TRUE(acked_none(other_ids));

  // Past 60 s from that last sighting it is forgotten too. A fresh message
  // after it marks when B has read it.
  run_to(g_fake_ms.load() + TOVRIN_RECEIVED_EXPIRY_MS + 1000);
  g_acked.clear();
  send_raw(a.c, one);
  const std::string later = message("rs", 1, 100);
  ASSERT_EQ(tovrinSend(rs, later.data(), later.size()), 0);
  ASSERT_TRUE(pump(a, b, [&] { return b.log("rs").messages.size() == 2 && tovrinReliablesInTransit(a.c) == 0; }));
  EXPECT_TRUE(acked_none(one_ids));
  EXPECT_EQ(b.log("rs").messages, (std::vector<std::string>{m, later}));
}

}  // namespace
