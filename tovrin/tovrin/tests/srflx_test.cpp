// Server-reflexive candidates from coturn in namespace B. The same test runs
// twice: plainly, where coturn sees our host address and nothing is added, and
// under netns-run --nat (ctest entry tovrin.nat.ServerReflexive), where it
// sees the NAT address and that becomes the one srflx candidate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coturn.h"
#include "netns_support.h"
#include "node_peer.h"
#include "test_support.h"

namespace {

struct ServerReflexive : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
    if (!CoturnServer::installed()) GTEST_SKIP() << "coturn is not installed";
    ASSERT_TRUE(coturn.started());
    ASSERT_TRUE(coturn_answers());
  }
  LogCapture log;
  Library lib;
  CoturnServer coturn;
};

// The host field of a candidate line.
std::string host_of(const std::string &line) {
  size_t start = 0;
  for (int field = 0; field < 4; field++) start = line.find(' ', start) + 1;
  return line.substr(start, line.find(' ', start) - start);
}

}  // namespace

TEST_F(ServerReflexive, OneCandidateBehindNatNoneWithout) {
  const std::string nat = netns::env("NETNS_NAT_IPV4");
  for (int family : {TOVRIN_FAMILY_IPV4, TOVRIN_FAMILY_IPV6}) {
    SCOPED_TRACE(family == TOVRIN_FAMILY_IPV4 ? "IPv4 connection" : "dual-stack connection");
    log.clear();
    peers::Inbox inbox;
    peers::OurPeer ours(peers::Role::Offer, inbox, family);
    ASSERT_NE(ours.connection(), nullptr);
    tovrinAddStunServer(ours.connection(), (netns::b_ipv4() + ":3478").c_str());
    ASSERT_TRUE(ours.gather());
    // Gathering ends once the server's transaction has; the answer must have
    // come (a failed transaction ends it too). Closing then ends the agent's
    // thread: every candidate it raised is in the inbox after that.
    ASSERT_TRUE(log.wait_for("Candidate gathering done", 30000));
    EXPECT_TRUE(log.contains("Received STUN binding success response from server"));
    ours.close();
    std::vector<std::string> hosts, reflexive;
    while (std::optional<peers::Message> m = inbox.pop(0)) {
      if (m->value("type", "") != "candidate") continue;
      std::string line = m->value("candidate", "");
      (line.find(" typ srflx") != std::string::npos ? reflexive : hosts).push_back(line);
    }
    EXPECT_FALSE(hosts.empty());
    if (nat.empty()) {
      EXPECT_TRUE(reflexive.empty()) << reflexive.front();
    } else {
      ASSERT_EQ(reflexive.size(), 1u);
      EXPECT_EQ(host_of(reflexive.front()), nat) << reflexive.front();
    }
  }
}
