// Connections with their threads: two of ours across the namespaces of
// netns-run, the connection thread's start waits and restart, background
// resolution of .local candidates, and the host's calls racing the agent
// thread (these also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "connection.h"
#include "dns.h"
#include "ice_test_support.h"
#include "mdns.h"
#include "netns_support.h"
#include "test_support.h"

using ice_test::IcePeer;

namespace {

struct IceFixture : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
    tovrinSetLogLevel(TOVRIN_LOG_DEBUG);
  }
  void TearDown() override { tovrinSetLogLevel(level_before); }
  const int level_before = tovrin_log_level();
  // Declared first, destroyed last: the library's threads are gone by then.
  LogCapture log;
  Library lib;
};

// A remote description whose one candidate nobody answers: a port in B
// nothing listens on.
std::string silent_remote(const std::string &host = netns::b_ipv4()) {
  return "v=0\r\na=ice-ufrag:SILENT\r\na=ice-pwd:silent-password-0123456789abcdef\r\na=candidate:1 1 udp 2122260223 " +
         host + " 9 typ host\r\n";
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

TEST_F(IceFixture, TwoOfOursAcrossTheNamespacesNominateAPair) {
  for (bool offerer_in_a : {true, false}) {
    SCOPED_TRACE(offerer_in_a ? "offerer (controlling) in A" : "offerer (controlling) in B");
    auto a = std::make_unique<IcePeer>();
    std::unique_ptr<IcePeer> b;
    ASSERT_TRUE(netns::run_in_b([&] { b = std::make_unique<IcePeer>(); }));
    ASSERT_TRUE(a->ok() && b->ok());
    IcePeer &offerer = offerer_in_a ? *a : *b;
    IcePeer &answerer = offerer_in_a ? *b : *a;
    std::string offer = offerer.local_description();
    ASSERT_EQ(answerer.set_remote_description(offer), 0);
    std::string answer = answerer.local_description();
    ASSERT_EQ(offerer.set_remote_description(answer), 0);
    // Trickled through the test, as signalling would carry them.
    a->on_candidate([&](const std::string &line) { b->add_remote_candidate(line); });
    b->on_candidate([&](const std::string &line) { a->add_remote_candidate(line); });
    ASSERT_EQ(a->gather(), 0);
    ASSERT_TRUE(netns::run_in_b([&] { EXPECT_EQ(b->gather(), 0); }));
    ASSERT_FALSE(a->candidates().empty());
    ASSERT_FALSE(b->candidates().empty());
    a->add_remote_candidate("");
    b->add_remote_candidate("");

    ASSERT_TRUE(a->wait_ice_complete());
    ASSERT_TRUE(b->wait_ice_complete());
    ASSERT_TRUE(a->wait_nominated());
    ASSERT_TRUE(b->wait_nominated());
    IcePeer::Pair pa = a->selected_pair(), pb = b->selected_pair();
    EXPECT_EQ(offerer.selected_pair().role, TOVRIN_ROLE_CONTROLLING);
    EXPECT_EQ(answerer.selected_pair().role, TOVRIN_ROLE_CONTROLLED);
    // Each side's path leads to the other's namespace, on the other's port.
    uint16_t a_port = a->connection()->agent.socket.local.port;
    uint16_t b_port = b->connection()->agent.socket.local.port;
    EXPECT_TRUE(pa.remote_text == netns::b_ipv4() + ":" + std::to_string(b_port) ||
                pa.remote_text == "[" + netns::b_ipv6() + "]:" + std::to_string(b_port))
        << pa.remote_text;
    EXPECT_TRUE(pb.remote_text == netns::a_ipv4() + ":" + std::to_string(a_port) ||
                pb.remote_text == "[" + netns::a_ipv6() + "]:" + std::to_string(a_port))
        << pb.remote_text;
    // Both ends chose the same path.
    EXPECT_EQ(pa.remote.family, pb.remote.family);
    // ICE is done; DTLS runs on the path (its own tests follow it further).
    EXPECT_EQ(a->ice_states(), (std::vector<uint32_t>{TOVRIN_ICE_GATHERING, TOVRIN_ICE_COMPLETE}));
    uint32_t state = tovrinConnectionState(a->connection());
    EXPECT_TRUE(state == TOVRIN_CONNECTION_CONNECTING || state == TOVRIN_CONNECTION_CONNECTED) << state;
    a.reset();
    b.reset();
  }
}

TEST_F(IceFixture, CloseWithTheRemoteGoneEndsTheStartWaitAtOnce) {
  IcePeer p(TOVRIN_FAMILY_IPV4);
  ASSERT_EQ(p.set_remote_description(silent_remote()), 0);
  ASSERT_EQ(p.gather(), 0);
  // Connecting is set just before the wait for the agent's first pair.
  ASSERT_TRUE(p.wait_connection_state(TOVRIN_CONNECTION_CONNECTING));
  p.close();
  EXPECT_TRUE(log.contains("Stop requested while waiting for the ICE agent"));
  EXPECT_FALSE(log.contains("ICE agent selected no pair in time"));
  EXPECT_EQ(p.connection_states().back(), TOVRIN_CONNECTION_DISCONNECTED);
}

TEST_F(IceFixture, AgentFailureEndsTheStartWaitAtOnce) {
  IcePeer p(TOVRIN_FAMILY_IPV4);
  ASSERT_EQ(p.set_remote_description("v=0\r\na=ice-ufrag:NONE\r\na=ice-pwd:no-candidates-0123456789abcdef\r\n"), 0);
  p.add_remote_candidate("");  // and none will come: the agent fails at once
  // The failure is raised on the agent thread; calling back into the
  // connection from there must not find the agent lock held.
  std::atomic<int> calls_back{0};
  tovrin_connection_t *c = p.connection();
  p.on_state([&](bool ice, uint32_t state) {
    if (ice || state != TOVRIN_CONNECTION_FAILED) return;
    std::vector<char> buf(8192);
    tovrinGetLocalDescription(c, buf.data(), static_cast<int>(buf.size()));
    tovrinAddRemoteCandidate(c, " ");
    calls_back++;
  });
  ASSERT_EQ(p.gather(), 0);
  ASSERT_TRUE(p.wait_connection_state(TOVRIN_CONNECTION_FAILED));
  p.close();
  EXPECT_FALSE(log.contains("ICE agent selected no pair in time"));
  EXPECT_EQ(p.connection_states().back(), TOVRIN_CONNECTION_FAILED);
  EXPECT_EQ(calls_back.load(), 1);
}

TEST_F(IceFixture, GatheringAgainRestartsTheConnectionThread) {
  IcePeer p(TOVRIN_FAMILY_IPV4);
  ASSERT_EQ(p.set_remote_description(silent_remote()), 0);
  ASSERT_EQ(p.gather(), 0);
  ASSERT_TRUE(p.wait_connection_state(TOVRIN_CONNECTION_CONNECTING));
  size_t candidates = p.candidates().size();
  // As after an ICE run that ended: gathering may start again.
  {
    std::lock_guard g(p.connection()->agent.lock);
    p.connection()->agent.ice_state = TOVRIN_ICE_COMPLETE;
  }
  tovrin_set_connection_state(p.connection(), TOVRIN_CONNECTION_DISCONNECTED);
  ASSERT_EQ(p.gather(), 0);
  EXPECT_TRUE(log.contains("successfully closed old ice agent thread to start new one"));
  EXPECT_TRUE(log.contains("Stop requested while waiting for the ICE agent"));
  ASSERT_TRUE(p.wait_connection_state(TOVRIN_CONNECTION_CONNECTING, 2));
  // The same host candidates, offered again.
  EXPECT_EQ(p.candidates().size(), 2 * candidates);
  std::lock_guard g(p.connection()->agent.lock);
  EXPECT_EQ(p.connection()->agent.local.candidates_count, candidates);
}

TEST_F(IceFixture, RemoteLocalNamesAreResolvedInTheBackground) {
  IcePeer p(TOVRIN_FAMILY_IPV4);
  const std::string name = "0d9e1c2b-3a4f-4e5d-8c7b-6a5f4e3d2c1b.local";
  std::string sdp = "v=0\r\na=ice-ufrag:REMOTE\r\na=ice-pwd:remote-password-0123456789abcdef\r\n"
                    "a=candidate:1 1 udp 2122260223 " +
                    name + " 40000 typ host\r\n";
  ASSERT_EQ(p.set_remote_description(sdp), 0);
  // Returned without an answer: the name is not known anywhere yet.
  EXPECT_TRUE(log.contains("Resolving remote mdns candidate " + name + " in the background"));
  EXPECT_FALSE(log.contains("Unable to resolve mdns name '"));
  {
    std::lock_guard g(p.connection()->agent.lock);
    EXPECT_EQ(p.connection()->agent.pair_count, 0u);
  }
  ASSERT_EQ(p.gather(), 0);
  // Now the name is heard; the agent makes the pair when the answer comes.
  const uint8_t address[4] = {198, 51, 100, 2};
  dns_out_record_t record{name.c_str(), DNS_TYPE_A, address, nullptr, 0};
  uint8_t msg[512];
  int n = dns_build_response(msg, sizeof(msg), 0, nullptr, record, nullptr, 0, 1, 120);
  ASSERT_GT(n, 0);
  mdns_receive_message(msg, static_cast<size_t>(n), nullptr);
  tovrin_agent_t &a = p.connection()->agent;
  std::lock_guard g(a.lock);
  ASSERT_TRUE(tovrin::cnd_wait_for(&a.progress, &a.lock, 20000, [&] { return a.pair_count == 1; }));
  char text[64];
  EXPECT_EQ(std::string(tovrin_address_to_string(&a.remote.candidates[0].resolved, text, sizeof(text), 0)),
            netns::b_ipv4() + ":40000");
}

TEST_F(IceFixture, HostCallsRaceTheAgentThread) {
  IcePeer p;
  tovrin_connection_t *c = p.connection();
  // A callback that calls back into its connection must not deadlock.
  p.on_candidate([c](const std::string &) {
    std::vector<char> buf(8192);
    tovrinGetLocalDescription(c, buf.data(), static_cast<int>(buf.size()));
  });
  ASSERT_EQ(p.set_remote_description(silent_remote()), 0);
  ASSERT_EQ(p.gather(), 0);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 100; i++)
      EXPECT_EQ(p.set_remote_description(silent_remote(i % 2 ? netns::b_ipv4() : "[" + netns::b_ipv6() + "]")), 0);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; i++)
      p.add_remote_candidate("candidate:" + std::to_string(i) + " 1 udp 100 " + netns::b_ipv4() + " " +
                             std::to_string(20000 + i) + " typ host");
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; i++) {
      std::string sdp = p.local_description();
      EXPECT_TRUE(starts_with(sdp, "v=0\r\n"));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; i++) tovrinAddStunServer(c, netns::b_ipv4().c_str());
  });
  for (auto &t : threads) t.join();
  // The agent still runs and answers for its state.
  EXPECT_FALSE(p.selected_pair().valid);
}
