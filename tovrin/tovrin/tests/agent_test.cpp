// The ICE agent's steps on the replaceable clock, without its thread: the
// test plays the remote peer (and a STUN server) from a loopback socket and
// hands the agent the datagrams that peer would send.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "agent.h"
#include "clock.h"
#include "connection.h"
#include "packet.h"
#include "stun.h"
#include "test_support.h"

namespace {

std::atomic<double> g_now{0};
double fake_clock() { return g_now.load(); }

constexpr double T0 = 1000000;
const char kRemoteUfrag[] = "RUFRAG";
const char kRemotePwd[] = "remote-password-0123456789abcdef";

// A UDP socket on 127.0.0.1: the remote peer's candidate or a STUN server.
struct LoopbackPeer {
  LoopbackPeer() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    tovrin_address_from_sockaddr(reinterpret_cast<sockaddr *>(&sa), &address);
  }
  ~LoopbackPeer() { close(fd); }
  uint16_t port() const { return address.port; }
  // The next datagram the agent sent here, decoded; false when none came
  // (the limit is a safety net: loopback delivers within the send).
  bool receive(tovrin_stun_message_t *msg) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    uint8_t buf[2048];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 && stun_read(buf, static_cast<size_t>(n), msg) > 0;
  }
  // The agent's answer to the request with this transaction id (its own
  // checks may arrive in between).
  bool receive_answer(const uint8_t *transaction_id, tovrin_stun_message_t *msg) {
    for (int i = 0; i < 16; i++) {
      if (!receive(msg)) return false;
      if (std::memcmp(msg->transaction_id, transaction_id, 12) == 0) return true;
    }
    return false;
  }
  void drain() {
    uint8_t buf[2048];
    while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
  }
  int fd;
  tovrin_address_t address{};
};

std::string candidate_line(int foundation, const std::string &host, uint16_t port, uint32_t priority = 2122260223,
                           int cost = 0) {
  return "a=candidate:" + std::to_string(foundation) + " 1 udp " + std::to_string(priority) + " " + host + " " +
         std::to_string(port) + " typ host network-cost " + std::to_string(cost) + " network-id 1";
}

struct AgentFixture : ::testing::Test {
  // Declared first, destroyed last: the library's threads are gone by then.
  LogCapture log;
  Library lib;
  tovrin_connection_t *c = nullptr;
  LoopbackPeer peer;

  const int level_before = tovrin_log_level();
  void SetUp() override {
    tovrinSetLogLevel(TOVRIN_LOG_TRACE);
    g_now = T0;
    tovrin_set_clock(fake_clock);
    c = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_WEBRTC);
    ASSERT_NE(c, nullptr);
  }
  void TearDown() override {
    if (c) tovrinCloseConnection(c);
    tovrin_set_clock(nullptr);
    tovrinSetLogLevel(level_before);
  }
  tovrin_agent_t &agent() { return c->agent; }

  std::string remote_description(const std::vector<std::string> &candidates) {
    std::string sdp = std::string("v=0\r\na=ice-ufrag:") + kRemoteUfrag + "\r\na=ice-pwd:" + kRemotePwd + "\r\n";
    for (const std::string &line : candidates) sdp += line + "\r\n";
    return sdp;
  }
  // The remote peer with its one candidate, the loopback socket.
  void remote_is_peer() {
    ASSERT_EQ(tovrinSetRemoteDescription(c, remote_description({candidate_line(1, "127.0.0.1", peer.port())}).c_str()),
              0);
  }

  // One timer step at `now` and the delivery of what it noted.
  double step(double now) {
    g_now = now;
    double wake = 0;
    {
      std::lock_guard g(agent().lock);
      agent_add_remote_candidate(&agent());
      agent_update_entries(&agent(), now, &wake);
    }
    agent_flush_notes(&agent());
    return wake;
  }
  // Runs the timer from now to `until`, waking when the agent asks to.
  void run_until(double until) {
    double now = g_now.load();
    while (now <= until) {
      double wake = step(now);
      now = wake > now ? wake : now + 1;
    }
    g_now = until;
  }
  // A datagram from the remote peer (or from `from`).
  void deliver(const uint8_t *data, size_t n, const tovrin_address_t *from = nullptr) {
    std::vector<uint8_t> copy(data, data + n);
    {
      std::lock_guard g(agent().lock);
      agent_receive(&agent(), copy.data(), copy.size(), from ? from : &peer.address, g_now.load());
    }
    agent_flush_notes(&agent());
  }
  void deliver(const tovrin_stun_message_t &msg, const tovrin_address_t *from = nullptr) {
    uint8_t buf[STUN_MAX_MESSAGE];
    int n = stun_write(buf, &msg);
    ASSERT_GT(n, 0);
    deliver(buf, static_cast<size_t>(n), from);
  }

  // The remote peer's check of us, signed with our password.
  tovrin_stun_message_t request_from_peer(uint64_t controlling, uint64_t controlled, bool use_candidate = false) {
    tovrin_stun_message_t m;
    std::memset(&m, 0, sizeof(m));
    m.msg_class = STUN_CLASS_REQUEST;
    m.msg_method = STUN_METHOD_BINDING;
    tovrinRand(m.transaction_id, 12);
    std::snprintf(m.username, sizeof(m.username), "%s:%s", agent().local.ice_ufrag, kRemoteUfrag);
    std::snprintf(m.password, sizeof(m.password), "%s", agent().local.ice_pwd);
    m.priority = 1853824767;
    m.ice_controlling = controlling;
    m.ice_controlled = controlled;
    m.use_candidate = use_candidate;
    return m;
  }
  // The remote peer's answer to the request of entry `e`.
  tovrin_stun_message_t response_to(int e, uint32_t error_code = 0, const char *password = kRemotePwd) {
    tovrin_stun_message_t m;
    std::memset(&m, 0, sizeof(m));
    m.msg_class = error_code ? STUN_CLASS_ERROR : STUN_CLASS_SUCCESS;
    m.msg_method = STUN_METHOD_BINDING;
    std::memcpy(m.transaction_id, agent().entries[e].transaction_id, 12);
    m.error_code = error_code;
    if (!error_code) {
      m.mapped.family = TOVRIN_AF_IPV4;
      m.mapped.address[0] = 127;
      m.mapped.address[3] = 1;
      m.mapped.port = agent().socket.local.port;
    }
    std::snprintf(m.password, sizeof(m.password), "%s", password);
    return m;
  }

  int count(const std::string &text) {
    int n = 0;
    for (auto &l : log.lines())
      if (l.second.find(text) != std::string::npos) n++;
    return n;
  }
  uint32_t state() { return tovrinConnectionState(c); }
};

}  // namespace

TEST_F(AgentFixture, UnansweredCheckRetransmitsThenFailsAndTheConnectionFailsFiveSecondsLater) {
  remote_is_peer();
  ASSERT_EQ(agent().pair_count, 1u);
  // The peer's silence ends in a failed pair; a datagram during the checks
  // must not fail the connection while they are still in flight.
  std::vector<double> sends;
  double now = T0;
  bool delivered = false;
  while (now <= T0 + 15500) {
    int before = count("STUN entry 0: Sending request");
    double wake = step(now);
    if (count("STUN entry 0: Sending request") > before) sends.push_back(now - T0);
    if (!delivered && now >= T0 + 100) {
      const uint8_t junk[] = {0x80, 1, 2, 3};  // neither STUN nor DTLS
      deliver(junk, sizeof(junk));
      delivered = true;
    }
    EXPECT_NE(state(), TOVRIN_CONNECTION_FAILED) << "at +" << now - T0;
    now = wake > now ? wake : now + 1;
  }
  EXPECT_EQ(sends, (std::vector<double>{0, 500, 1500, 3500, 7500}));
  EXPECT_EQ(agent().pairs[0].state, TOVRIN_PAIR_FAILED);
  EXPECT_EQ(count("STUN entry 0: Failed"), 1);
  // Nothing pending, nothing selected: five seconds, then failed.
  run_until(T0 + 15500 + 4999);
  EXPECT_NE(state(), TOVRIN_CONNECTION_FAILED);
  step(T0 + 15500 + 5000);
  EXPECT_EQ(state(), TOVRIN_CONNECTION_FAILED);
}

TEST_F(AgentFixture, NoTrafficDeadline) {
  struct Case {
    const char *name;
    bool end_of_candidates;
    double fails_at;  // after T0
  } cases[] = {{"no candidates", false, 5000}, {"end of candidates", true, 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    tovrinCloseConnection(c);
    g_now = T0;
    c = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_WEBRTC);
    ASSERT_NE(c, nullptr);
    if (k.end_of_candidates) tovrinAddRemoteCandidate(c, " ");
    if (k.fails_at > 0) {
      run_until(T0 + k.fails_at - 1);
      EXPECT_NE(state(), TOVRIN_CONNECTION_FAILED);
    }
    step(T0 + k.fails_at);
    EXPECT_EQ(state(), TOVRIN_CONNECTION_FAILED);
  }
}

TEST_F(AgentFixture, SelectedPairFailsAfterFiveSecondsWithoutADatagram) {
  remote_is_peer();
  step(T0);
  g_now = T0 + 10;
  deliver(response_to(0));
  step(T0 + 10);
  ASSERT_EQ(agent().selected, 0);
  EXPECT_EQ(agent().ice_state, TOVRIN_ICE_NEW);  // not gathering: no completion without tovrinGatherCandidates
  // Every datagram moves the deadline.
  g_now = T0 + 4000;
  deliver(request_from_peer(7, 0));
  run_until(T0 + 4000 + 4999);
  EXPECT_NE(state(), TOVRIN_CONNECTION_FAILED);
  step(T0 + 4000 + 5000);
  EXPECT_EQ(state(), TOVRIN_CONNECTION_FAILED);
}

TEST_F(AgentFixture, EntriesTransmitAtLeastFiftyMillisecondsApart) {
  for (int i = 0; i < 8; i++) tovrinAddStunServer(c, ("127.0.0.1:" + std::to_string(30000 + i)).c_str());
  ASSERT_EQ(tovrinSetRemoteDescription(
                c, remote_description({candidate_line(1, "127.0.0.1", peer.port()),
                                       candidate_line(2, "127.0.0.1", static_cast<uint16_t>(peer.port() + 1)),
                                       candidate_line(3, "127.0.0.1", static_cast<uint16_t>(peer.port() + 2))})
                       .c_str()),
            0);
  {
    std::lock_guard g(agent().lock);
    agent_gather_stun_servers(&agent());
  }
  ASSERT_EQ(agent().entry_count, 11u);
  std::vector<double> times;
  for (uint64_t i = 0; i < agent().entry_count; i++) times.push_back(agent().entries[i].next);
  std::sort(times.begin(), times.end());
  for (size_t i = 1; i < times.size(); i++) EXPECT_GE(times[i] - times[i - 1], 50) << i;
  EXPECT_EQ(times.front(), T0);
}

TEST_F(AgentFixture, KeepAliveTwentyFiveSecondsAfterTheLastSend) {
  remote_is_peer();
  step(T0);
  g_now = T0 + 20;
  deliver(response_to(0));
  ASSERT_EQ(agent().pairs[0].state, TOVRIN_PAIR_SUCCEEDED);
  step(T0 + 20);
  ASSERT_EQ(agent().selected, 0);
  // The peer's traffic (DTLS records, say) every 3 s keeps the path alive
  // while the timer runs to `until`.
  auto alive_until = [&](double until) {
    for (double next = g_now.load() + 3000; next < until; next += 3000) {
      run_until(next);
      const uint8_t record[] = {23, 0xFE, 0xFD, 0};
      deliver(record, sizeof(record));
    }
    run_until(until);
  };
  // The controlled side requests no nomination: the entry only keeps alive.
  alive_until(T0 + 20 + 24999);
  EXPECT_EQ(count("Sending keepalive"), 0);
  step(T0 + 20 + 25000);
  EXPECT_EQ(count("Sending keepalive"), 1);
  // A user send pushes the next one to 25 s after it.
  alive_until(T0 + 30000);
  {
    std::lock_guard g(agent().lock);
    agent_note_send(&agent());
  }
  alive_until(T0 + 30000 + 24999);
  EXPECT_EQ(count("Sending keepalive"), 1);
  step(T0 + 30000 + 25000);
  EXPECT_EQ(count("Sending keepalive"), 2);
  EXPECT_NE(state(), TOVRIN_CONNECTION_FAILED);
}

TEST_F(AgentFixture, ControllingSideNominatesOnceNoCheckIsPending) {
  tovrinGetLocalDescription(c, std::vector<char>(8192).data(), 8192);  // controlling
  remote_is_peer();
  ASSERT_EQ(agent().role, TOVRIN_ROLE_CONTROLLING);
  step(T0);
  tovrin_stun_message_t first;
  ASSERT_TRUE(peer.receive(&first));
  EXPECT_FALSE(first.use_candidate);
  g_now = T0 + 5;
  deliver(response_to(0));
  step(T0 + 5);
  ASSERT_TRUE(agent().pairs[0].nomination_requested);
  step(T0 + 5);  // the repeated check goes out
  tovrin_stun_message_t nomination;
  ASSERT_TRUE(peer.receive(&nomination));
  EXPECT_TRUE(nomination.use_candidate);
  EXPECT_NE(nomination.ice_controlling, 0u);
  g_now = T0 + 10;
  deliver(response_to(0));
  step(T0 + 10);
  EXPECT_TRUE(agent().pairs[0].nominated);
  // Asked once only.
  EXPECT_EQ(count("Requesting pair nomination (controlling)"), 1);
}

TEST_F(AgentFixture, RoleConflictOnAReceivedRequest) {
  struct Case {
    const char *name;
    int32_t our_role;
    bool peer_controlling;
    uint64_t ours, theirs;
    int32_t role_after;
    uint32_t answer;  // error code, 0 success
  } cases[] = {
      {"both controlling, ours smaller: we switch and answer", TOVRIN_ROLE_CONTROLLING, true, 5, 9,
       TOVRIN_ROLE_CONTROLLED, 0},
      {"both controlling, ours greater: 487", TOVRIN_ROLE_CONTROLLING, true, 9, 5, TOVRIN_ROLE_CONTROLLING, 487},
      {"both controlled, ours greater: we switch and answer", TOVRIN_ROLE_CONTROLLED, false, 9, 5,
       TOVRIN_ROLE_CONTROLLING, 0},
      {"both controlled, ours smaller: 487", TOVRIN_ROLE_CONTROLLED, false, 5, 9, TOVRIN_ROLE_CONTROLLED, 487},
  };
  remote_is_peer();
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    agent().role = k.our_role;
    agent().tie_breaker = k.ours;
    peer.drain();
    tovrin_stun_message_t req = k.peer_controlling ? request_from_peer(k.theirs, 0) : request_from_peer(0, k.theirs);
    deliver(req);
    EXPECT_EQ(agent().role, k.role_after);
    tovrin_stun_message_t answer;
    ASSERT_TRUE(peer.receive_answer(req.transaction_id, &answer));
    EXPECT_EQ(answer.msg_class, k.answer ? STUN_CLASS_ERROR : STUN_CLASS_SUCCESS);
    EXPECT_EQ(answer.error_code, k.answer);
  }
}

TEST_F(AgentFixture, RoleConflictAnsweredWith487SwitchesAwayFromTheRoleTheRequestCarried) {
  struct Case {
    int32_t sent_as, now_role, role_after;
  } cases[] = {
      {TOVRIN_ROLE_CONTROLLING, TOVRIN_ROLE_CONTROLLING, TOVRIN_ROLE_CONTROLLED},
      {TOVRIN_ROLE_CONTROLLED, TOVRIN_ROLE_CONTROLLED, TOVRIN_ROLE_CONTROLLING},
      // Switched already (by a request of the peer) since the request went out: stays.
      {TOVRIN_ROLE_CONTROLLING, TOVRIN_ROLE_CONTROLLED, TOVRIN_ROLE_CONTROLLED},
  };
  remote_is_peer();
  for (const Case &k : cases) {
    agent().role = k.sent_as;
    agent().entries[0].finished = 0;
    agent_arm_entry(&agent(), &agent().entries[0], 0);
    step(g_now.load());
    tovrin_stun_message_t sent;
    ASSERT_TRUE(peer.receive(&sent));
    EXPECT_NE(k.sent_as == TOVRIN_ROLE_CONTROLLING ? sent.ice_controlling : sent.ice_controlled, 0u);
    agent().role = k.now_role;
    uint64_t tie = agent().tie_breaker;
    deliver(response_to(0, 487));
    EXPECT_EQ(agent().role, k.role_after);
    EXPECT_NE(agent().tie_breaker, tie);
    EXPECT_EQ(agent().pairs[0].state, TOVRIN_PAIR_PENDING);
    EXPECT_EQ(agent().entries[0].next, g_now.load());  // checked again at once
    peer.drain();
  }
}

TEST_F(AgentFixture, BadMessageIntegrityIsNeitherAnsweredNorUsed) {
  remote_is_peer();
  step(T0);
  peer.drain();
  int sent = count("Sending STUN binding");
  // A check from an unknown address signed with the wrong password: no
  // answer, no peer-reflexive candidate.
  tovrin_stun_message_t req = request_from_peer(77, 0);
  std::snprintf(req.password, sizeof(req.password), "not-the-password");
  tovrin_address_t stranger = peer.address;
  stranger.port = static_cast<uint16_t>(stranger.port + 7);
  deliver(req, &stranger);
  // A response to our check, signed wrongly: the pair stays unchecked.
  deliver(response_to(0, 0, "not-the-password"));
  EXPECT_EQ(count("STUN message verification failed"), 2);
  EXPECT_EQ(count("Sending STUN binding"), sent);
  EXPECT_EQ(agent().remote.candidates_count, 1u);
  EXPECT_EQ(agent().pair_count, 1u);
  EXPECT_EQ(agent().pairs[0].state, TOVRIN_PAIR_PENDING);
  // A request without any role attribute is refused with 400.
  tovrin_stun_message_t no_role = request_from_peer(0, 0);
  deliver(no_role);
  tovrin_stun_message_t answer;
  ASSERT_TRUE(peer.receive_answer(no_role.transaction_id, &answer));
  EXPECT_EQ(answer.error_code, 400u);
}

TEST_F(AgentFixture, MalformedStunAndCandidateLinesAreLoggedAndDropped) {
  remote_is_peer();
  // A STUN header whose attribute runs past the message's end.
  tovrin_stun_message_t m = request_from_peer(1, 0);
  uint8_t buf[STUN_MAX_MESSAGE];
  int n = stun_write(buf, &m);
  ASSERT_GT(n, 24);
  buf[STUN_HEADER + 2] = 0x7F;
  deliver(buf, static_cast<size_t>(n));
  EXPECT_EQ(count("STUN message read failed"), 1);
  for (const char *line : {"candidate:garbage", "candidate:1 1 udp 5 10.0.0.1 1 typ nonsense",
                           "candidate:1 1 tcp 5 10.0.0.1 9 typ host", "a=candidate:1 1 udp 5 not-an-address 9 typ host"})
    tovrinAddRemoteCandidate(c, line);
  step(T0);
  EXPECT_EQ(count("Failed to parse remote SDP candidate"), 4);
  EXPECT_EQ(agent().pair_count, 1u);
  // And the agent goes on: the well-formed check is answered.
  tovrin_stun_message_t check = request_from_peer(1, 0);
  deliver(check);
  tovrin_stun_message_t answer;
  ASSERT_TRUE(peer.receive_answer(check.transaction_id, &answer));
  EXPECT_EQ(answer.msg_class, STUN_CLASS_SUCCESS);
}

TEST_F(AgentFixture, SixteenPairsAndTwentyFourEntriesAreHardLimits) {
  for (int i = 0; i < 8; i++) tovrinAddStunServer(c, ("127.0.0.1:" + std::to_string(30000 + i)).c_str());
  {
    std::lock_guard g(agent().lock);
    agent_gather_stun_servers(&agent());
  }
  std::vector<std::string> lines;
  for (int i = 0; i < 16; i++) lines.push_back(candidate_line(i + 1, "127.0.0.1", static_cast<uint16_t>(20000 + i)));
  ASSERT_EQ(tovrinSetRemoteDescription(c, remote_description(lines).c_str()), 0);
  EXPECT_EQ(agent().pair_count, 16u);
  EXPECT_EQ(agent().entry_count, 24u);
  // A trickled seventeenth and a peer-reflexive one from a new address.
  tovrinAddRemoteCandidate(c, candidate_line(17, "127.0.0.1", 20016).c_str());
  step(T0);
  tovrin_address_t stranger = peer.address;
  stranger.port = 20017;
  deliver(request_from_peer(1, 0), &stranger);
  EXPECT_EQ(agent().remote.candidates_count, 16u);
  EXPECT_EQ(agent().pair_count, 16u);
  EXPECT_EQ(agent().entry_count, 24u);
  EXPECT_EQ(count("Failed to add candidate to remote description"), 2);
}

TEST_F(AgentFixture, OnlyDtlsRecordsFromThePeersPathsGoToDtls) {
  // Two remote candidates; a third address becomes known from a check.
  uint16_t other = static_cast<uint16_t>(peer.port() + 1);
  ASSERT_EQ(tovrinSetRemoteDescription(c, remote_description({candidate_line(1, "127.0.0.1", peer.port()),
                                                               candidate_line(2, "127.0.0.1", other, 100)})
                                              .c_str()),
            0);
  tovrin_address_t second = peer.address, prflx = peer.address, stranger = peer.address;
  second.port = other;
  prflx.port = static_cast<uint16_t>(peer.port() + 2);
  stranger.port = static_cast<uint16_t>(peer.port() + 3);
  deliver(request_from_peer(1, 0), &prflx);
  ASSERT_EQ(agent().pair_count, 3u);
  struct Case {
    uint8_t first;
    const tovrin_address_t *from;
    tovrin_datagram_route before, after;  // before and after the first pair is selected
  } cases[] = {
      {22, &peer.address, TOVRIN_ROUTE_DTLS, TOVRIN_ROUTE_DTLS}, {20, &peer.address, TOVRIN_ROUTE_DTLS, TOVRIN_ROUTE_DTLS},
      {63, &peer.address, TOVRIN_ROUTE_DTLS, TOVRIN_ROUTE_DTLS}, {19, &peer.address, TOVRIN_ROUTE_DROP, TOVRIN_ROUTE_DROP},
      {64, &peer.address, TOVRIN_ROUTE_DROP, TOVRIN_ROUTE_DROP}, {128, &peer.address, TOVRIN_ROUTE_DROP, TOVRIN_ROUTE_DROP},
      // The peer may send DTLS on a pair other than our selected one.
      {22, &second, TOVRIN_ROUTE_DTLS, TOVRIN_ROUTE_DTLS},       {22, &prflx, TOVRIN_ROUTE_DTLS, TOVRIN_ROUTE_DTLS},
      {22, &stranger, TOVRIN_ROUTE_DROP, TOVRIN_ROUTE_DROP},
  };
  auto route = [&](const Case &k) {
    uint8_t record[13] = {k.first, 0xfe, 0xfd};
    std::lock_guard g(agent().lock);
    return agent_route_datagram(&agent(), record, sizeof(record), k.from);
  };
  for (const Case &k : cases) EXPECT_EQ(route(k), k.before) << int(k.first) << " before";
  step(T0);
  g_now = T0 + 5;
  deliver(response_to(0));
  step(T0 + 5);
  ASSERT_GE(agent().selected, 0);
  ASSERT_EQ(agent().pairs[agent().selected].remote, 0);  // the one at the peer's address (the highest)
  for (const Case &k : cases) EXPECT_EQ(route(k), k.after) << int(k.first) << " after";
}

TEST_F(AgentFixture, ServerReflexiveCandidateOnlyForANewMappedAddress) {
  LoopbackPeer server;
  tovrinAddStunServer(c, ("127.0.0.1:" + std::to_string(server.port())).c_str());
  // Host-driven: gathering asks the STUN servers at once, with no thread.
  c->host_driven = 1;
  std::vector<std::string> events;
  static std::vector<std::string> *sink;
  sink = &events;
  tovrinSetIceCandidateCallback(c, [](tovrin_connection_t *, const char *line) { sink->emplace_back(line); });
  ASSERT_EQ(tovrinGatherCandidates(c), 0);
  ASSERT_GT(agent().local.candidates_count, 0u) << "namespace A has a host address";
  const tovrin_address_t host = agent().local.candidates[0].resolved;
  events.clear();

  tovrin_address_t elsewhere{};
  elsewhere.family = TOVRIN_AF_IPV4;
  const uint8_t outside[4] = {203, 0, 113, 7};
  std::memcpy(elsewhere.address, outside, 4);
  elsewhere.port = 40000;
  struct Case {
    const char *name;
    const tovrin_address_t *mapped;
    size_t events;
  } cases[] = {{"equal to a host candidate", &host, 0}, {"new", &elsewhere, 1}, {"the same again", &elsewhere, 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    events.clear();
    agent().entries[0].finished = 0;
    agent_arm_entry(&agent(), &agent().entries[0], 0);
    step(g_now.load());
    tovrin_stun_message_t req;
    ASSERT_TRUE(server.receive(&req));
    EXPECT_EQ(std::memcmp(req.transaction_id, agent().entries[0].transaction_id, 12), 0);
    EXPECT_FALSE(req.has_integrity);
    tovrin_stun_message_t answer;
    std::memset(&answer, 0, sizeof(answer));
    answer.msg_class = STUN_CLASS_SUCCESS;
    answer.msg_method = STUN_METHOD_BINDING;
    std::memcpy(answer.transaction_id, req.transaction_id, 12);
    answer.mapped = *k.mapped;
    deliver(answer, &server.address);
    EXPECT_EQ(agent().gathering_done, 1);
    ASSERT_EQ(events.size(), k.events);
    if (k.events) {
      EXPECT_NE(events[0].find(" 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0"), std::string::npos) << events[0];
    }
  }
}

TEST_F(AgentFixture, NominatedPairWaitsWhileACheaperPathLiesBehindIt) {
  struct Case {
    int cost_first, cost_second;
    int32_t selected;
  } cases[] = {{50, 10, -1}, {50, 50, 0}};
  uint16_t other = static_cast<uint16_t>(peer.port() + 1);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.cost_second);
    ASSERT_EQ(tovrinSetRemoteDescription(
                  c, remote_description({candidate_line(1, "127.0.0.1", peer.port(), 2122260223, k.cost_first),
                                         candidate_line(2, "127.0.0.1", other, 100, k.cost_second)})
                         .c_str()),
              0);
    step(g_now.load());
    deliver(response_to(0));
    deliver(request_from_peer(9, 0, true));
    ASSERT_TRUE(agent().pairs[0].nominated);
    step(g_now.load() + 1);
    EXPECT_EQ(agent().selected, k.selected);
  }
}

TEST_F(AgentFixture, DtlsDestinationStaysTheFirstSelectedPairs) {
  uint16_t other = static_cast<uint16_t>(peer.port() + 1);
  ASSERT_EQ(tovrinSetRemoteDescription(c, remote_description({candidate_line(1, "127.0.0.1", peer.port()),
                                                               candidate_line(2, "127.0.0.1", other, 100)})
                                              .c_str()),
            0);
  agent().ice_state = TOVRIN_ICE_GATHERING;  // as tovrinGatherCandidates leaves it
  step(T0);
  g_now = T0 + 5;
  deliver(response_to(1));  // the lower pair answers first
  step(T0 + 5);
  ASSERT_EQ(agent().selected, 1);
  EXPECT_EQ(agent().ice_state, TOVRIN_ICE_COMPLETE);
  EXPECT_EQ(agent().selected_remote.port, other);
  g_now = T0 + 10;
  deliver(response_to(0));
  step(T0 + 10);
  EXPECT_EQ(agent().selected, 0);
  EXPECT_EQ(agent().selected_remote.port, other);
}

TEST_F(AgentFixture, RemoteNamesBeingResolvedKeepTheCheckListOpenAndOneThatFailsEndsIt) {
  // A peer that trickles only a .local name and then its end of candidates,
  // as a browser or a Go peer does: the name is still being asked for.
  const std::string name = "3f1c6a0e-7b2d-4c9e-a1f0-5e8d7c6b5a49.local";
  ASSERT_EQ(tovrinSetRemoteDescription(c, remote_description({}).c_str()), 0);
  tovrinAddRemoteCandidate(c, ("a=candidate:1 1 udp 2122260223 " + name + " 40000 typ host").c_str());
  tovrinAddRemoteCandidate(c, " ");
  step(T0);
  step(T0);
  EXPECT_NE(state(), TOVRIN_CONNECTION_FAILED) << "failed while the name was still being resolved";
  EXPECT_EQ(count("No traffic before the ICE deadline"), 0);
  // The query runs on the agent's clock: moving it on ends the query without
  // an answer (the clock moves again in case the query had not begun yet).
  {
    std::unique_lock g(agent().lock);
    for (int round = 0; agent().answer_count == 0 && round < 600; round++) {
      g_now = g_now.load() + 3000;
      tovrin::cnd_timedwait(&agent().cond, &agent().lock, 100);
    }
    ASSERT_GT(agent().answer_count, 0) << "the resolver never answered";
  }
  // Nothing else can bring a pair: the unresolved name ends the list at once.
  step(g_now.load());
  EXPECT_EQ(state(), TOVRIN_CONNECTION_FAILED);
  EXPECT_EQ(count("Failed to resolve mdns address: " + name), 1);
  EXPECT_EQ(agent().pair_count, 0u);
}

TEST_F(AgentFixture, AResolverAnswerDroppedForWantOfRoomNoLongerKeepsTheCheckListOpen) {
  ASSERT_EQ(tovrinSetRemoteDescription(c, remote_description({}).c_str()), 0);
  tovrinAddRemoteCandidate(c, " ");
  step(T0);
  const std::string name = "9d2e4f60-1a3b-4c5d-8e7f-a0b1c2d3e4f5.local";
  const std::string line = "a=candidate:1 1 udp 2122260223 " + name + " 40000 typ host";
  {
    std::lock_guard g(agent().lock);
    // Every answer slot holds a failed name the agent has not taken yet (its
    // thread is busy), when one more name arrives.
    for (int i = 0; i < TOVRIN_MAX_MDNS_REQUESTS; i++) {
      agent().answers[i] = tovrin_mdns_request_t{};
      agent().answers[i].generation = agent().remote_generation;
    }
    agent().answer_count = TOVRIN_MAX_MDNS_REQUESTS;
    agent().names_outstanding = TOVRIN_MAX_MDNS_REQUESTS;
    tovrin_ice_candidate_t candidate;
    ASSERT_EQ(tovrin_sdp_parse_candidate_async(line.c_str(), &candidate), 1);  // a name to ask for
    ASSERT_EQ(agent_take_remote_candidate(&agent(), &candidate, line.c_str()), 0);
  }
  // The query runs on the agent's clock: moving it on ends it unanswered,
  // and its answer finds no room.
  {
    std::unique_lock g(agent().lock);
    for (int round = 0; count("dropping " + name) == 0 && round < 100; round++) {
      g_now = g_now.load() + 3000;
      tovrin::cnd_timedwait(&agent().cond, &agent().lock, 100);
    }
  }
  ASSERT_EQ(count("dropping " + name), 1) << "the answer was never dropped";
  // No name is left being resolved: the list ends as for failed pairs.
  step(g_now.load());
  EXPECT_EQ(agent().names_outstanding, 0);
  EXPECT_EQ(state(), TOVRIN_CONNECTION_FAILED);
}

TEST_F(AgentFixture, AFailedAgentAnswersNothingAndNeverCompletes) {
  remote_is_peer();
  agent().ice_state = TOVRIN_ICE_GATHERING;  // as tovrinGatherCandidates leaves it
  tovrinAddRemoteCandidate(c, " ");
  step(T0);
  // Our check goes unanswered until it fails; with the candidates ended, so
  // does the connection.
  run_until(T0 + 15500);
  ASSERT_EQ(state(), TOVRIN_CONNECTION_FAILED);
  peer.drain();
  int sent = count("Sending STUN binding");
  // The peer comes alive too late: its check gets no answer and its answer
  // makes nothing work.
  deliver(request_from_peer(9, 0));
  deliver(response_to(0));
  run_until(T0 + 60000);
  EXPECT_EQ(count("Sending STUN binding"), sent);
  EXPECT_EQ(agent().pairs[0].state, TOVRIN_PAIR_FAILED);
  EXPECT_EQ(agent().complete.load(), 0);
  EXPECT_EQ(agent().ice_state, TOVRIN_ICE_GATHERING);
  EXPECT_EQ(state(), TOVRIN_CONNECTION_FAILED);
  EXPECT_EQ(count("No traffic before the ICE deadline"), 1);
}

TEST_F(AgentFixture, ControllingSideNominatesWithinItsWaitWhenAHigherPairStaysSilent) {
  struct Case {
    const char *name;
    bool higher_answers;  // the higher-priority pair answers 100 ms after the lower one
    int32_t nominated;    // pair index
    double nominated_at;  // after T0: when the nomination request goes out
  } cases[] = {
      {"higher pair silent (an unreachable loopback)", false, 1, 100 + TOVRIN_NOMINATION_WAIT},
      {"higher pair answers within the wait", true, 0, 200},
  };
  LoopbackPeer silent;  // listed first by the peer, never answers
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    tovrinCloseConnection(c);
    g_now = T0;
    c = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_WEBRTC);
    ASSERT_NE(c, nullptr);
    tovrinGetLocalDescription(c, std::vector<char>(8192).data(), 8192);  // controlling
    ASSERT_EQ(tovrinSetRemoteDescription(c, remote_description({candidate_line(1, "127.0.0.1", silent.port()),
                                                                 candidate_line(2, "127.0.0.1", peer.port(), 100)})
                                                .c_str()),
              0);
    agent().ice_state = TOVRIN_ICE_GATHERING;
    ASSERT_EQ(agent().ordered[0], 0);
    step(T0);
    run_until(T0 + 100);
    deliver(response_to(1));
    step(T0 + 100);
    EXPECT_EQ(agent().selected, 1);
    // Working is not done: the peer starts DTLS only after a nomination.
    EXPECT_EQ(agent().ice_state, TOVRIN_ICE_GATHERING);
    EXPECT_FALSE(agent().pairs[1].nomination_requested);
    if (k.higher_answers) {
      run_until(T0 + 200);
      deliver(response_to(0));
    } else {
      run_until(T0 + k.nominated_at - 1);
    }
    EXPECT_EQ(count("Requesting pair nomination (controlling)"), 0);
    step(T0 + k.nominated_at);
    ASSERT_TRUE(agent().pairs[k.nominated].nomination_requested);
    EXPECT_FALSE(agent().pairs[1 - k.nominated].nomination_requested);
    // The nomination's check succeeds: now ICE is complete, on that pair.
    step(T0 + k.nominated_at);
    g_now = T0 + k.nominated_at + 5;
    deliver(response_to(k.nominated));
    step(T0 + k.nominated_at + 5);
    EXPECT_TRUE(agent().pairs[k.nominated].nominated);
    EXPECT_EQ(agent().selected, k.nominated);
    EXPECT_EQ(agent().ice_state, TOVRIN_ICE_COMPLETE);
    EXPECT_EQ(agent().selected_remote.port, k.nominated == 0 ? silent.port() : peer.port());
    EXPECT_EQ(count("Requesting pair nomination (controlling)"), 1);
    log.clear();
  }
}

TEST_F(AgentFixture, ACheckBeforeTheAnswerIsAnsweredAndItsPairKeptWithASignedCheck) {
  tovrinGetLocalDescription(c, std::vector<char>(8192).data(), 8192);  // the offerer: controlling
  // The answerer checks us before its answer reaches us.
  tovrin_stun_message_t early = request_from_peer(0, 11);
  deliver(early);
  tovrin_stun_message_t answer;
  ASSERT_TRUE(peer.receive_answer(early.transaction_id, &answer));
  EXPECT_EQ(answer.msg_class, STUN_CLASS_SUCCESS);
  ASSERT_EQ(agent().pair_count, 1u);
  // Its own check has no password to sign with yet: it waits.
  run_until(T0 + 1000);
  EXPECT_EQ(count("Sending STUN binding request"), 0);
  // The answer, with a candidate elsewhere: the learnt pair stays beside it
  // and its check goes out signed.
  uint16_t other = static_cast<uint16_t>(peer.port() + 1);
  ASSERT_EQ(
      tovrinSetRemoteDescription(c, remote_description({candidate_line(1, "127.0.0.1", other, 100)}).c_str()), 0);
  ASSERT_EQ(agent().pair_count, 2u);
  bool learnt = false;
  for (uint64_t i = 0; i < agent().pair_count; i++) {
    const tovrin_ice_candidate_t &rc = agent().remote.candidates[agent().pairs[i].remote];
    if (rc.resolved.port == peer.port()) {
      learnt = true;
      EXPECT_EQ(rc.type, TOVRIN_CANDIDATE_PRFLX);
      EXPECT_EQ(rc.priority, early.priority);
    }
  }
  EXPECT_TRUE(learnt);
  run_until(T0 + 1200);
  tovrin_stun_message_t check;
  ASSERT_TRUE(peer.receive(&check));
  EXPECT_EQ(check.msg_class, STUN_CLASS_REQUEST);
  EXPECT_TRUE(check.has_integrity);
  EXPECT_EQ(std::string(check.username), std::string(kRemoteUfrag) + ":" + agent().local.ice_ufrag);
}

TEST_F(AgentFixture, DatagramsQueuedWhileTheAgentCouldNotRunCountAsTraffic) {
  remote_is_peer();
  step(T0);
  g_now = T0 + 10;
  deliver(response_to(0));
  step(T0 + 10);
  ASSERT_EQ(agent().selected, 0);
  // The agent thread got no CPU for twenty seconds while the peer's media
  // kept arriving: the socket thread queued it.
  g_now = T0 + 20000;
  tovrin_socket_thread_t &st = c->socket_thread;
  const int queued = TOVRIN_DATAGRAMS_PER_STEP + 44;
  for (int i = 0; i < queued; i++) {
    tovrin_packet_t *packet = tovrin_packet_new(4);
    const uint8_t record[] = {23, 0xFE, 0xFD, static_cast<uint8_t>(i)};
    std::memcpy(packet->data, record, sizeof(record));
    packet->length = sizeof(record);
    packet->remote = peer.address;
    std::lock_guard g(*st.queue_lock);
    linkedlistAddBack(&st.queue, &packet);
  }
  std::vector<uint8_t> buffer(65536);
  double wake = 0;
  {
    std::lock_guard g(agent().lock);
    agent().has_datagrams = 1;
    tovrin_agent_step(&agent(), buffer.data(), &wake);
    // One batch a step: the timer step runs between batches of a flood.
    EXPECT_EQ(agent().has_datagrams, 1);
    tovrin_agent_step(&agent(), buffer.data(), &wake);
    EXPECT_EQ(agent().has_datagrams, 0);
  }
  agent_flush_notes(&agent());
  EXPECT_NE(state(), TOVRIN_CONNECTION_FAILED);
  EXPECT_EQ(count("No traffic before the ICE deadline"), 0);
  // Silence after the queue is judged from its last datagram on.
  run_until(T0 + 20000 + 4999);
  EXPECT_NE(state(), TOVRIN_CONNECTION_FAILED);
  step(T0 + 20000 + 5000);
  EXPECT_EQ(state(), TOVRIN_CONNECTION_FAILED);
}
