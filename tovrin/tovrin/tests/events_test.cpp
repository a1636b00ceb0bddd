// Connections, channels and their events, without any peer.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc.h"
#include "channel.h"
#include "connection.h"
#include "event.h"
#include "test_support.h"

namespace {

// Tests the library's calls on connections and channels inside one process with no peer, so state
// changes and events come from the tests themselves. A test raises an event through an internal
// function, then reads it back by polling or through a callback; an event with no callback for its
// kind goes to the queue. Expected refusals are checked by return code, by counter or by the
// captured log. Tests that need one plain UDP connection take it from the derived fixture, while
// the others create and close their own.
struct Fixture : ::testing::Test {
  // Declared first, destroyed last: the library's threads are gone by then.
  LogCapture log;
  Library lib;
};

// Gives each test a fresh IPv4 connection. gtest runs TearDown before it destroys the fixture's
// members, so the connection is closed while the library object is still alive.
struct ConnectionFixture : Fixture {
  tovrin_connection_t *c = nullptr;
  void SetUp() override {
    c = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_UDP);
    ASSERT_NE(c, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when c is still null.
    if (c) tovrinCloseConnection(c);
  }
};

// A UDP socket holding a port, IPv4 any address.
int hold_port(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  int off = 0;
  // With IPV6_V6ONLY off, the wildcard bind takes the port for IPv4 as well, so the library's IPv4
  // sockets collide with it.
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  // A port already in use ends here as -1, which callers must tell apart from a descriptor before
  // they close it.
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Three consecutive free ports, the first two held.
uint16_t hold_two_of_three(int fds[2]) {
  // The process id spreads the starting point so that parallel runs rarely meet: pid 4321 gives
  // 321 * 3 + 42000 = 42963. Steps of three keep the triples from overlapping.
  for (uint16_t base = 42000 + static_cast<uint16_t>(getpid() % 2000) * 3; base < 60000; base += 3) {
    // All three are bound at the same time, so the third is known to be free before it is
    // released.
    int a = hold_port(base), b = hold_port(static_cast<uint16_t>(base + 1)), third = hold_port(static_cast<uint16_t>(base + 2));
    if (a >= 0 && b >= 0 && third >= 0) {
      close(third);
      fds[0] = a;
      fds[1] = b;
      return base;
    }
    // A partly free triple is given back whole before the next one is tried.
    for (int fd : {a, b, third})
      if (fd >= 0) close(fd);
  }
  // No triple was free; fds is left as the caller set it.
  return 0;
}

// An empty string passes, so the length has to be checked separately.
bool in_ice_alphabet(const char *s) {
  for (; *s; s++)
    if (!std::isalnum(static_cast<unsigned char>(*s)) && *s != '+' && *s != '/') return false;
  return true;
}

}  // namespace

TEST_F(ConnectionFixture, FreshConnection) {
  EXPECT_EQ(tovrinConnectionState(c), TOVRIN_CONNECTION_NEW);
  tovrin_session_stats_t s = tovrinSessionStats(c);
  // The counters are unsigned, so one sum of 0 stands for each of them being 0.
  EXPECT_EQ(s.bytes_sent + s.bytes_received + s.packets_sent + s.packets_received + s.channels_created +
                s.channels_opened_by_peer + s.reserved + s.reliable_packets_dropped + s.usable_mtu,
            0u);
  // The minimum starts at the largest signed 32-bit value instead of 0, which is why it is not
  // part of the sum above.
  EXPECT_EQ(s.min_rtt_ms, 2147483647u);
  EXPECT_EQ(std::strlen(c->agent.local.ice_ufrag), 8u);
  EXPECT_EQ(std::strlen(c->agent.local.ice_pwd), 32u);
  EXPECT_TRUE(in_ice_alphabet(c->agent.local.ice_ufrag));
  EXPECT_TRUE(in_ice_alphabet(c->agent.local.ice_pwd));
  EXPECT_FALSE(log.contains(c->agent.local.ice_pwd));  // the password is never logged
  // The range 0 to 0 names no port, so the test can only ask for a non-zero one and build the
  // expected log line from it.
  EXPECT_NE(c->agent.socket.local.port, 0);
  EXPECT_TRUE(log.contains("Opened socket: 0.0.0.0:" + std::to_string(c->agent.socket.local.port)));

  int marker = 0;
  tovrinConnectionSetUserPointer(c, &marker);
  EXPECT_EQ(tovrinConnectionGetUserPointer(c), &marker);
}

TEST_F(Fixture, FamilyOneIsDualStackIPv6) {
  tovrin_connection_t *c = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_DEFAULT, TOVRIN_TRANSPORT_WEBRTC);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->agent.socket.family, TOVRIN_AF_IPV6);
  EXPECT_TRUE(log.contains("Opened socket: [::]:"));
  tovrinCloseConnection(c);
}

TEST_F(Fixture, PortRangeSkipsPortsInUse) {
  int held[2] = {-1, -1};
  uint16_t base = hold_two_of_three(held);
  ASSERT_NE(base, 0);
  tovrin_connection_t *c =
      tovrinCreateConnection(base, static_cast<uint16_t>(base + 2), TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_UDP);
  ASSERT_NE(c, nullptr);
  // The upper end of the range is inclusive: with base 42963, ports 42963 and 42964 are held and
  // 42965 is the only one left to get.
  EXPECT_EQ(c->agent.socket.local.port, base + 2);
  // All three taken: the connection is still made, without a socket.
  int third = hold_port(static_cast<uint16_t>(base + 2));
  // The first connection already has the last port, so hold_port normally returns -1 for it and
  // the cleanup loop skips that entry. Either way the whole range is taken.
  tovrin_connection_t *d =
      tovrinCreateConnection(base, static_cast<uint16_t>(base + 2), TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_UDP);
  ASSERT_NE(d, nullptr);
  // A non-null connection therefore does not prove that it has a socket.
  EXPECT_EQ(d->agent.socket.fd, -1);
  EXPECT_TRUE(log.contains("failed to open connection in specified port range (" + std::to_string(EADDRINUSE) + ")"));
  tovrinCloseConnection(d);
  tovrinCloseConnection(c);
  for (int fd : {held[0], held[1], third})
    if (fd >= 0) close(fd);
}

TEST_F(Fixture, UnknownTransportIsRefused) {
  EXPECT_EQ(tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, 9), nullptr);
  EXPECT_TRUE(log.contains("unknown transport type"));
}

TEST_F(ConnectionFixture, ChannelsGetIdsOptionsAndNames) {
  const tovrin_channel_option_t opts[] = {{"reliable", 1}, {"fec", 2}};
  tovrin_channel_t *a = tovrinCreateChannel(c, "a", opts, 2);
  std::string long_name(200, 'n');
  tovrin_channel_t *b = tovrinCreateChannel(c, long_name.c_str(), nullptr, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->id, 0);
  EXPECT_EQ(b->id, 1);
  EXPECT_EQ(tovrinSessionStats(c).channels_created, 2u);
  // Keys 65535 and 65534 are in the same map as the user's channels 0 and 1, yet they are not
  // counted in channels_created, which is 2 above.
  uint16_t internal = 0xFFFF;
  EXPECT_NE(hashmapFind(&c->channels, &internal), nullptr);
  internal = 0xFFFE;
  EXPECT_NE(hashmapFind(&c->channels, &internal), nullptr);
  // An overlong name is cut, not refused: 200 characters go in and 127 remain.
  EXPECT_EQ(std::string(tovrinChannelName(b)), std::string(127, 'n'));
  EXPECT_EQ(tovrinChannelIsReliable(a), 1);
  EXPECT_EQ(tovrinChannelGetFecMode(a), 2);
  // This count has to come before the ordered query, because reading an absent option adds an
  // entry: 2 here, 3 afterwards.
  EXPECT_EQ(hashmapSize(&a->options), 2u);
  EXPECT_EQ(tovrinChannelIsOrdered(a), 0);  // absent: 0, and now stored
  EXPECT_EQ(hashmapSize(&a->options), 3u);
  EXPECT_EQ(tovrinCreateChannel(c, nullptr, nullptr, 0), nullptr);
  // The refused call with a null name did not raise the count.
  EXPECT_EQ(tovrinSessionStats(c).channels_created, 2u);
  EXPECT_EQ(tovrinChannelState(a), TOVRIN_CHANNEL_OPENING);
}

TEST_F(ConnectionFixture, SendRefusesBadInputAndClosedPaths) {
  tovrin_channel_t *ch = tovrinCreateChannel(c, "x", nullptr, 0);
  const char data[] = "hi";
  // Two refusals are told apart: 1 for a bad argument, 2 for a channel or connection that is not
  // open.
  EXPECT_EQ(tovrinSend(ch, nullptr, 2), 1);
  EXPECT_EQ(tovrinSend(nullptr, data, 2), 1);
  EXPECT_EQ(tovrinSend(ch, data, 2), 2);  // opening
  // No peer can open the channel, so its state is set directly. The next refusal must then come
  // from the connection's state alone.
  tovrin_channel_set_state(ch, TOVRIN_CHANNEL_OPEN);
  tovrin_set_connection_state(c, TOVRIN_CONNECTION_CONNECTING);
  EXPECT_EQ(tovrinSend(ch, data, 2), 2);  // open channel, connection not connected
  EXPECT_TRUE(log.contains("not connected"));
}

TEST_F(ConnectionFixture, CloseChannelTwice) {
  tovrin_channel_t *ch = tovrinCreateChannel(c, "x", nullptr, 0);
  EXPECT_EQ(tovrinCloseChannel(ch), 0);
  EXPECT_EQ(tovrinCloseChannel(ch), 1);
  EXPECT_EQ(tovrinCloseChannel(nullptr), 1);
  // No peer to tell: closed at once, one close event queued.
  EXPECT_EQ(tovrinChannelState(ch), TOVRIN_CHANNEL_CLOSED);
  // The second poll comes back empty, which shows that the refused second close queued nothing.
  EXPECT_EQ(tovrinPollChannel(ch).type, TOVRIN_EVENT_CHANNEL_CLOSE);
  EXPECT_EQ(tovrinPollChannel(ch).type, TOVRIN_EVENT_NONE);
}

TEST_F(ConnectionFixture, StateEventsAreQueuedInOrderAndRepeatsAreSilent) {
  tovrin_set_connection_state(c, TOVRIN_CONNECTION_CONNECTING);
  // Three calls lead to two events, because setting the state it already has raises none.
  tovrin_set_connection_state(c, TOVRIN_CONNECTION_CONNECTING);
  tovrin_set_connection_state(c, TOVRIN_CONNECTION_FAILED);
  tovrin_event_t e = tovrinPollConnection(c);
  EXPECT_EQ(e.type, TOVRIN_EVENT_CONNECTION_STATE);
  EXPECT_EQ(e.handle, c);
  uint32_t state;
  // The payload is raw bytes, so the state is copied out instead of being read through a cast
  // pointer.
  std::memcpy(&state, e.payload, 4);
  // Plain numbers instead of the constants also pin the values a caller sees: 1 for connecting
  // and, below, 4 for failed.
  EXPECT_EQ(state, 1u);
  e = tovrinPollConnection(c);
  std::memcpy(&state, e.payload, 4);
  EXPECT_EQ(state, 4u);
  EXPECT_EQ(tovrinPollConnection(c).type, TOVRIN_EVENT_NONE);
  EXPECT_TRUE(log.contains("connection state changed to failed"));
}

namespace {
// The callbacks are plain functions that capture nothing, so they record into globals, which each
// test clears before use. The number in a pair tells which callback ran: 8 for state, 10 for
// candidate.
std::vector<std::pair<uint32_t, std::string>> g_seen;
void on_state(tovrin_connection_t *, uint32_t s) { g_seen.emplace_back(8, std::to_string(s)); }
void on_candidate(tovrin_connection_t *, const char *line) { g_seen.emplace_back(10, line); }
std::string g_message;
// Copies the bytes, because the library frees them once the callback returns.
void on_message(tovrin_channel_t *, const void *data, uint64_t n) {
  g_message.assign(static_cast<const char *>(data), n);
}
}  // namespace

TEST_F(ConnectionFixture, CallbacksTakeTheirKindsAndTheRestIsQueued) {
  g_seen.clear();
  tovrin_connection_callbacks_t table{};
  table.on_connection_change = on_state;
  table.on_ice_candidate = on_candidate;  // data channel left NULL
  tovrinConnectionEventCallbacks(c, &table);
  tovrin_set_connection_state(c, TOVRIN_CONNECTION_CONNECTING);
  tovrin_raise_connection_text(c, TOVRIN_EVENT_ICE_CANDIDATE, "a=candidate:1 1 udp 1 h 1 typ host");
  // Built by hand with a zeroed payload, since only the event's type decides where it goes.
  tovrin_event_t dc;
  std::memset(&dc, 0, sizeof(dc));
  dc.type = TOVRIN_EVENT_DATA_CHANNEL;
  tovrin_dispatch_connection_event(c, &dc);
  tovrin_event_t odd;
  std::memset(&odd, 0, sizeof(odd));
  odd.type = 42;
  tovrin_dispatch_connection_event(c, &odd);

  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0], (std::pair<uint32_t, std::string>{8, "1"}));
  EXPECT_EQ(g_seen[1].second, "a=candidate:1 1 udp 1 h 1 typ host");
  // Two of the four events went to callbacks; the other two are polled in the order they were
  // raised.
  EXPECT_EQ(tovrinPollConnection(c).type, TOVRIN_EVENT_DATA_CHANNEL);
  EXPECT_EQ(tovrinPollConnection(c).type, 42u);  // unknown kinds stay for polling
  EXPECT_TRUE(log.contains("Passed unknown connection event"));
}

// A channel that opens before its owner set its callbacks: the events raised
// in between reach the callbacks once they are set, oldest first; kinds no
// callback takes stay queued.
TEST_F(ConnectionFixture, EventsRaisedBeforeTheCallbacksReachThemOnceSet) {
  tovrin_channel_t *ch = tovrinCreateChannel(c, "early", nullptr, 0);
  // Static, so that the lambdas below can use it without a capture and still convert to function
  // pointers.
  static std::vector<std::string> seen;
  seen.clear();
  tovrin_raise_channel_simple(ch, TOVRIN_EVENT_CHANNEL_OPEN);
  tovrin_raise_channel_simple(ch, TOVRIN_EVENT_BUFFERED_AMOUNT_LOW);
  tovrin_raise_channel_simple(ch, TOVRIN_EVENT_CHANNEL_CLOSE);
  tovrin_channel_callbacks_t table{};
  table.on_open = [](tovrin_channel_t *) { seen.push_back("open"); };
  table.on_close = [](tovrin_channel_t *) { seen.push_back("close"); };
  // Setting the table delivers the backlog before the call returns, so the result can be checked
  // on the next line. The event between the two delivered ones keeps its place in the queue.
  tovrinChannelEventCallbacks(ch, &table);
  EXPECT_EQ(seen, (std::vector<std::string>{"open", "close"}));
  EXPECT_EQ(tovrinPollChannel(ch).type, TOVRIN_EVENT_BUFFERED_AMOUNT_LOW);
  EXPECT_EQ(tovrinPollChannel(ch).type, TOVRIN_EVENT_NONE);

  // The single setters too, and on the connection.
  g_seen.clear();
  tovrin_set_connection_state(c, TOVRIN_CONNECTION_CONNECTING);
  tovrinSetConnectionChangeCallback(c, on_state);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0], (std::pair<uint32_t, std::string>{8, "1"}));
  // Delivery took the event off the queue, so it is not seen twice.
  EXPECT_EQ(tovrinPollConnection(c).type, TOVRIN_EVENT_NONE);
}

TEST_F(ConnectionFixture, MessageEventsOwnTheirBytes) {
  tovrin_channel_t *ch = tovrinCreateChannel(c, "m", nullptr, 0);
  // Lays the payload out as the bytes' pointer followed by a 64-bit length without terminator. The
  // block comes from tovrin_alloc because the library frees it, and dispatching hands over
  // ownership.
  auto raise = [&](const char *text) {
    tovrin_event_t e;
    std::memset(&e, 0, sizeof(e));
    e.type = TOVRIN_EVENT_CHANNEL_MESSAGE;
    uint64_t n = std::strlen(text);
    void *bytes = tovrin_alloc(n);
    std::memcpy(bytes, text, n);
    std::memcpy(e.payload, &bytes, sizeof(bytes));
    std::memcpy(e.payload + sizeof(bytes), &n, sizeof(n));
    tovrin_dispatch_channel_event(ch, &e);
  };
  raise("queued");
  // Polling passes the bytes on to the caller, who releases them with tovrinFreeEvent.
  tovrin_event_t e = tovrinPollChannel(ch);
  ASSERT_EQ(e.type, TOVRIN_EVENT_CHANNEL_MESSAGE);
  void *bytes;
  uint64_t n;
  std::memcpy(&bytes, e.payload, sizeof(bytes));
  std::memcpy(&n, e.payload + sizeof(bytes), sizeof(n));
  EXPECT_EQ(std::string(static_cast<char *>(bytes), n), "queued");  // valid until freed
  tovrinFreeEvent(&e);
  tovrin_event_t other;
  std::memset(&other, 0, sizeof(other));
  other.type = TOVRIN_EVENT_CHANNEL_OPEN;
  tovrinFreeEvent(&other);  // owns nothing
  tovrinFreeEvent(nullptr);

  tovrinSetChannelMessageCallback(ch, on_message);
  raise("delivered");  // freed by the library after the callback
  EXPECT_EQ(g_message, "delivered");
  EXPECT_EQ(tovrinPollChannel(ch).type, TOVRIN_EVENT_NONE);

  raise("left for close");  // a queued message is freed with its connection
  // The callback was still set for the raise above, so that message was delivered. Only the next
  // one stays queued, and closing the connection in TearDown has to free it; no assertion covers
  // this, only a leak checker would show it.
  tovrinSetChannelMessageCallback(ch, nullptr);
  raise("left for close");
}

TEST_F(ConnectionFixture, StunServersAndRemoteCandidates) {
  for (int i = 0; i < 8; i++) tovrinAddStunServer(c, ("192.0.2." + std::to_string(i + 1) + ":3478").c_str());
  EXPECT_EQ(c->agent.stun_server_count, 8);
  // The ninth server changes nothing but the log.
  tovrinAddStunServer(c, "192.0.2.99:3478");
  EXPECT_EQ(c->agent.stun_server_count, 8);
  EXPECT_TRUE(log.contains("maximum number of stun servers (8) already provided!"));

  // A second connection is needed because the first one's list is now full.
  tovrin_connection_t *d = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_UDP);
  tovrinAddStunServer(d, "");
  tovrinAddStunServer(d, "not a host name here");
  EXPECT_EQ(d->agent.stun_server_count, 0);
  tovrinAddStunServer(d, "192.0.2.1");
  EXPECT_EQ(d->agent.stun_server_count, 1);
  EXPECT_EQ(d->agent.stun_servers[0].port, 0);  // contacted on 3478 later

  EXPECT_EQ(tovrinAddRemoteCandidate(d, ""), 0);
  EXPECT_EQ(d->agent.remote_end_of_candidates, 1);
  // Reset by hand, so that the single space has to set the mark itself.
  d->agent.remote_end_of_candidates = 0;
  EXPECT_EQ(tovrinAddRemoteCandidate(d, " "), 0);
  EXPECT_EQ(d->agent.remote_end_of_candidates, 1);
  std::string line(300, 'c');
  // The line is no valid candidate, yet the call returns 0: the text is kept as pending, cut from
  // 300 to 255 characters.
  EXPECT_EQ(tovrinAddRemoteCandidate(d, line.c_str()), 0);
  ASSERT_EQ(linkedlistSize(&d->agent.pending_candidates), 1u);
  EXPECT_EQ(std::string(static_cast<char *>(d->agent.pending_candidates.first->data)), std::string(255, 'c'));
  EXPECT_EQ(tovrinAddRemoteCandidate(nullptr, "x"), -1);
  EXPECT_EQ(tovrinAddRemoteCandidate(d, nullptr), -1);
  tovrinCloseConnection(d);
}

TEST_F(ConnectionFixture, ConcurrentStunServerAddsStopAtTheCapacity) {
  // Every adder starts while this thread holds the state lock, so each one's
  // first call passes the unlocked early test with the list still empty and
  // then waits for the lock: only the test under the lock can keep the list
  // at its capacity.
  constexpr int kThreads = 16, kEach = 2;
  // Remembered to show afterwards that no write ran past the end of the list.
  const uint64_t tie_breaker = c->agent.tie_breaker;
  std::atomic<int> arrived{0};
  std::vector<std::thread> adders;
  {
    std::lock_guard hold(c->state_lock);
    for (int t = 0; t < kThreads; t++)
      adders.emplace_back([&, t] {
        std::string servers[kEach];
        // Each call gets its own last octet from 1 to 32: thread 3 with k = 1 gives 3 * 2 + 1 + 1
        // = 8. A stored server can thus be traced to one call.
        for (int k = 0; k < kEach; k++) servers[k] = "192.0.2." + std::to_string(t * kEach + k + 1) + ":3478";
        arrived++;
        for (const std::string &s : servers) tovrinAddStunServer(c, s.c_str());
      });
    while (arrived.load() < kThreads) std::this_thread::yield();
  }
  // The lock's scope must have ended before this join, or the adders would wait for it forever.
  for (std::thread &t : adders) t.join();

  // Fatal on a mismatch, because the loop below reads the slots as filled.
  ASSERT_EQ(c->agent.stun_server_count, TOVRIN_MAX_STUN_SERVERS);
  std::set<uint8_t> seen;
  for (const tovrin_address_t &server : c->agent.stun_servers) {
    EXPECT_EQ(server.family, 2u);
    EXPECT_EQ(server.port, 3478);
    EXPECT_GE(server.address[3], 1);
    EXPECT_LE(server.address[3], kThreads * kEach);
    seen.insert(server.address[3]);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(TOVRIN_MAX_STUN_SERVERS));  // each server stored once
  // The fields after the list are untouched and every extra call was refused.
  EXPECT_EQ(c->agent.tie_breaker, tie_breaker);
  EXPECT_EQ(c->agent.connection, c);
  int refused = 0;
  // Each comparison adds 0 or 1. Of the 32 calls 8 are stored, so 24 refusals are expected.
  for (const auto &line : log.lines()) refused += line.second.find("maximum number of stun servers (8)") != std::string::npos;
  EXPECT_EQ(refused, kThreads * kEach - TOVRIN_MAX_STUN_SERVERS);
}

TEST_F(Fixture, CloseWithoutUserChannelsDoesNotWait) {
  tovrin_connection_t *c = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_WEBRTC);
  ASSERT_NE(c, nullptr);
  tovrinCloseConnection(c);
  // The number covers channels the user created: 0 here, 2 in the next test.
  EXPECT_TRUE(log.contains("Waiting for 0 channels to close"));
  tovrinCloseConnection(nullptr);
  EXPECT_TRUE(log.contains("invalid input"));
}

TEST_F(Fixture, CloseWithUserChannelsClosesThem) {
  tovrin_connection_t *c = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_WEBRTC);
  tovrin_channel_t *a = tovrinCreateChannel(c, "a", nullptr, 0);
  tovrinCreateChannel(c, "b", nullptr, 0);
  static int closes = 0;
  // The initializer of a static runs once per process, so a repeated run needs this reset.
  closes = 0;
  // Only this channel gets a callback, so the count ends at 1 although two channels close.
  tovrinSetChannelCloseCallback(a, [](tovrin_channel_t *) { closes++; });
  tovrinCloseConnection(c);
  EXPECT_TRUE(log.contains("Waiting for 2 channels to close"));
  // Read right after the close returns, so the callback must have run before that.
  EXPECT_EQ(closes, 1);
}
