// ICE against independent stacks in namespace B: headless Chromium and werift,
// each a node script the test drives over stdin/stdout (node_peer.h). The
// first tests check that harness on its own (Chromium with werift); the last
// one connects our agent with each of them.
#include <gtest/gtest.h>

#include <optional>

#include "address.h"
#include "connection.h"
#include "mdns.h"
#include "netns_support.h"
#include "node_peer.h"
#include "test_support.h"

namespace {

using peers::Kind;
using peers::NodePeer;
using peers::Role;

struct IcePeers : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
  }
  // Declared first, destroyed last: the library's threads are gone by then.
  LogCapture log;
  Library lib;
};

const char *role_name(Role r) { return r == Role::Offer ? "offer" : "answer"; }

// The candidate line with its host replaced.
std::string with_host(const std::string &line, const std::string &host) {
  // candidate:<foundation> <component> <transport> <priority> <host> <port> ...
  size_t start = 0;
  for (int field = 0; field < 4; field++) start = line.find(' ', start) + 1;
  size_t end = line.find(' ', start);
  return line.substr(0, start) + host + line.substr(end);
}

std::string log_text(LogCapture &log) {
  std::string text;
  for (auto &[level, line] : log.lines()) text += "  " + std::to_string(level) + " " + line + "\n";
  return text;
}

}  // namespace

// The harness itself: Chromium in B and werift beside the test in A connect,
// either one offering.
TEST_F(IcePeers, ChromiumAndWeriftConnect) {
  REQUIRE_NODE_PEER(Kind::Chromium);
  REQUIRE_NODE_PEER(Kind::Werift);
  ASSERT_TRUE(peers::give_b_a_default_route());
  for (Role chromium_role : {Role::Offer, Role::Answer}) {
    SCOPED_TRACE(std::string("chromium ") + role_name(chromium_role));
    peers::Inbox inbox;
    NodePeer chromium(Kind::Chromium, chromium_role, inbox);
    NodePeer werift(Kind::Werift, chromium_role == Role::Offer ? Role::Answer : Role::Offer, inbox, NodePeer::Where::A);
    ASSERT_TRUE(chromium.started() && werift.started());
    peers::Outcome out = peers::relay(inbox, chromium, werift);
    EXPECT_TRUE(out.connected) << out.summary();
  }
}

// Chromium resolves host candidates named by our mDNS responder despite its
// host-resolver rules: werift's only candidate reaches it as such a name, and
// werift never learns Chromium's candidates, so only Chromium's checks can
// find the path. werift gives up at once if no check has come when it gets
// the answer, so Chromium's answer reaches it only once Chromium's checks
// have found the path (werift answers them before it has the answer): how
// fast Chromium resolves the name no longer matters.
TEST_F(IcePeers, ChromiumResolvesOurLocalNames) {
  REQUIRE_NODE_PEER(Kind::Chromium);
  REQUIRE_NODE_PEER(Kind::Werift);
  ASSERT_TRUE(peers::give_b_a_default_route());
  tovrin_address_t a;
  tovrin_address_parse(&a, 2, netns::a_ipv4().c_str());
  char name[44];
  ASSERT_EQ(mdns_register_name(&a, name), 0);
  // Only werift's IPv4 candidate, renamed; werift's description keeps none.
  auto renamed = [&](const std::string &line) -> std::optional<std::string> {
    std::string bare = line.rfind("a=", 0) == 0 ? line.substr(2) : line;
    if (bare.find(" " + netns::a_ipv4() + " ") == std::string::npos) return std::nullopt;
    return with_host(bare, name);
  };
  std::vector<std::string> sent;
  auto edit_candidate = [&](const std::string &from, const std::string &line) -> std::optional<std::string> {
    if (from == "chromium") return std::nullopt;
    std::optional<std::string> r = renamed(line);
    if (r) sent.push_back(*r);
    return r;
  };
  auto edit_description = [&](const std::string &from, const std::string &sdp) {
    if (from == "chromium") return sdp;
    std::string out;
    size_t pos = 0;
    while (pos < sdp.size()) {
      size_t end = sdp.find('\n', pos);
      end = end == std::string::npos ? sdp.size() : end + 1;
      std::string line = sdp.substr(pos, end - pos);
      if (line.rfind("a=candidate:", 0) == 0) {
        std::optional<std::string> r = renamed(line.substr(0, line.find_last_not_of("\r\n") + 1));
        if (r) sent.push_back(*r);
        line = r ? "a=" + *r + "\r\n" : "";
      }
      out += line;
      pos = end;
    }
    return out;
  };
  peers::Inbox inbox;
  NodePeer werift(Kind::Werift, Role::Offer, inbox, NodePeer::Where::A);
  NodePeer chromium(Kind::Chromium, Role::Answer, inbox);
  ASSERT_TRUE(chromium.started() && werift.started());
  peers::Outcome out = peers::relay(inbox, werift, chromium, 60000, edit_candidate, edit_description, "chromium");
  EXPECT_TRUE(out.connected) << out.summary();
  ASSERT_FALSE(sent.empty());
  for (const std::string &line : sent) EXPECT_NE(line.find(std::string(" ") + name + " "), std::string::npos) << line;
}

// Our connection in A reaches ICE complete with each independent stack in B,
// as offerer and as answerer; the peer reports ICE connected (the DTLS
// handshake that follows is dtls_peers_test's).
TEST_F(IcePeers, OurAgentConnectsWithIndependentStacks) {
  struct Case {
    Kind kind;
    Role ours;
  };
  for (const Case &c : {Case{Kind::Werift, Role::Offer}, Case{Kind::Chromium, Role::Offer},
                        Case{Kind::Chromium, Role::Answer}, Case{Kind::Werift, Role::Answer}}) {
    SCOPED_TRACE(std::string(peers::script_of(c.kind)) + ", ours " + role_name(c.ours));
    REQUIRE_NODE_PEER(c.kind);
    if (c.kind == Kind::Chromium) {
      ASSERT_TRUE(peers::give_b_a_default_route());
    }
    peers::Inbox inbox;
    peers::OurPeer ours(c.ours, inbox);
    ASSERT_NE(ours.connection(), nullptr);
    NodePeer peer(c.kind, c.ours == Role::Offer ? Role::Answer : Role::Offer, inbox);
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(ours.start());
    peers::Outcome out = peers::relay(inbox, ours, peer);
    EXPECT_TRUE(out.connected) << out.summary() << "\nour log:\n" << log_text(log);
    log.clear();
    if (!out.connected) continue;
    // The selected pair leads to the peer's namespace.
    tovrin_connection_t *conn = ours.connection();
    std::string selected;
    {
      std::lock_guard g(conn->agent.lock);
      char text[64];
      selected = tovrin_address_to_string(&conn->agent.selected_remote, text, sizeof(text), 0);
    }
    EXPECT_TRUE(selected.rfind(netns::b_ipv4() + ":", 0) == 0 || selected.rfind("[" + netns::b_ipv6() + "]:", 0) == 0)
        << selected;
  }
}
