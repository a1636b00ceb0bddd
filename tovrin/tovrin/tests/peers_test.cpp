// mDNS against independent implementations in namespace B: the npm package
// multicast-dns, and headless Chromium publishing its host candidates.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "address.h"
#include "ice.h"
#include "mdns.h"
#include "netns_support.h"
#include "test_support.h"

namespace {

// Each test starts a foreign program in namespace B and checks this library against it from our
// side: two resolve a name that the program publishes, one has the program query a name registered
// here. The members are built before SetUp runs, so a skipped test still constructs and destroys
// the library, but its body does not run.
struct PeerFixture : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
  }
  // Declared first, destroyed last: the library's threads are gone by then.
  LogCapture log;
  Library lib;
};

bool have_node_peers() {
  return access("/usr/bin/node", X_OK) == 0 && access(ZEPHANE_NODE_MODULES "/multicast-dns", R_OK) == 0;
}

// Builds the full argument list: ip enters the namespace, env sets NODE_PATH so that node finds
// the package outside the script's own directory, and args follow the script's path.
std::vector<std::string> node_in_b(const std::string &script, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"ip",  "netns", "exec", netns::env("NETNS_B"), "env", "NODE_PATH=" ZEPHANE_NODE_MODULES,
                                   "node", std::string(ZEPHANE_NODE_PEERS "/") + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Fails in CI where the peer must be there; skips on a machine without it.
#define REQUIRE_PEER(cond, what)                              \
  do {                                                        \
    if (!(cond)) {                                            \
      if (std::string(netns::env("CI")) == "true") FAIL() << what << " is missing"; \
      GTEST_SKIP() << what << " is missing";                  \
    }                                                         \
  } while (0)

}  // namespace

TEST_F(PeerFixture, ResolvesANamePublishedByMulticastDns) {
  REQUIRE_PEER(have_node_peers(), "node with multicast-dns (build target netns_node_peers)");
  const std::string name = "5f1c7a3e-9b2d-4c8e-a1f0-3d6b8e2c4a97.local";
  netns::Process responder(node_in_b("mdns-responder.js", {name, netns::b_ipv4()}), netns::Process::CaptureStdout);
  // The query waits for this line; sent earlier, it could go out before anybody is there to
  // answer.
  ASSERT_TRUE(responder.wait_for_line("ready", nullptr));
  tovrin_address_t out;
  ASSERT_EQ(mdns_resolve(name.c_str(), &out), 1);
  char text[64];
  // A bare name carries no port, hence 0 here; the candidate line below supplies 40000.
  EXPECT_EQ(std::string(tovrin_address_to_string(&out, text, sizeof(text), 0)), netns::b_ipv4() + ":0");
  // And through a candidate line, as a peer's trickled candidate arrives.
  tovrin_ice_candidate_t c;
  std::string line = "candidate:1 1 udp 2122317823 " + name + " 40000 typ host";
  ASSERT_EQ(tovrin_sdp_parse_candidate(line.c_str(), &c), 0);
  EXPECT_EQ(std::string(tovrin_address_to_string(&c.resolved, text, sizeof(text), 0)), netns::b_ipv4() + ":40000");
}

TEST_F(PeerFixture, MulticastDnsQuerierGetsOurAnswer) {
  REQUIRE_PEER(have_node_peers(), "node with multicast-dns (build target netns_node_peers)");
  tovrin_address_t mine;
  tovrin_address_parse(&mine, 2, netns::a_ipv4().c_str());
  char name[44];
  ASSERT_EQ(mdns_register_name(&mine, name), 0);
  // Both query types must bring the same A record.
  for (const char *type : {"A", "ANY"}) {
    netns::Process query(node_in_b("mdns-query.js", {name, netns::b_ipv4(), type}), netns::Process::CaptureStdout);
    std::string line;
    ASSERT_TRUE(query.wait_for_line(std::string("A ") + name, &line)) << type;
    // The wait matched only the type and name; comparing the whole line checks the address too.
    EXPECT_EQ(line, std::string("A ") + name + " " + netns::a_ipv4());
  }
  // No AAAA record exists for an IPv4 name: the querier hears nothing.
  netns::Process query(node_in_b("mdns-query.js", {name, netns::b_ipv4(), "AAAA"}), netns::Process::CaptureStdout);
  EXPECT_EQ(query.wait(), 1);
}

TEST_F(PeerFixture, ResolvesChromiumsHostCandidate) {
  REQUIRE_PEER(access("/usr/bin/chromium", X_OK) == 0, "chromium");
  // Without a default route Chromium finds no address to offer; one towards
  // namespace A (which forwards nothing) keeps every packet on this machine.
  netns::Process route({"ip", "netns", "exec", netns::env("NETNS_B"), "ip", "route", "add", "default", "via",
                        netns::a_ipv4()});
  // The route must be in place before Chromium starts. Adding it fails if namespace B already has
  // a default route.
  ASSERT_EQ(route.wait(), 0);
  std::string profile = "/tmp/zephane-chromium-" + std::to_string(getpid());
  // The data channel gives the offer a media section, without which no candidates are gathered;
  // setLocalDescription then starts the gathering. The event that ends it has a null candidate,
  // which the if drops.
  std::string page = "data:text/html,<script>const pc=new RTCPeerConnection();pc.createDataChannel('x');"
                     "pc.onicecandidate=e=>{if(e.candidate)console.log('CANDIDATE '+e.candidate.candidate)};"
                     "pc.createOffer().then(o=>pc.setLocalDescription(o));</script>";
  // Console messages reach us through the log on stderr, so that is the stream captured.
  netns::Process chromium({"ip", "netns", "exec", netns::env("NETNS_B"), "chromium", "--headless", "--no-sandbox",
                           "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--host-resolver-rules=MAP * ~NOTFOUND",
                           "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0", page},
                          netns::Process::CaptureStderr);
  std::string line;
  ASSERT_TRUE(chromium.wait_for_line(".local ", &line, 60000));
  size_t start = line.find("candidate:");
  // The log puts the console text in quotes, so the next quote ends the candidate. The search for
  // "candidate:" passes over the page's upper-case prefix.
  size_t end = line.find('"', start);
  // Must precede substr, which throws when start is npos.
  ASSERT_NE(start, std::string::npos);
  std::string candidate = line.substr(start, end - start);
  tovrin_ice_candidate_t c;
  // Parsing also resolves the .local name, so Chromium has to be still running to answer.
  ASSERT_EQ(tovrin_sdp_parse_candidate(candidate.c_str(), &c), 0) << candidate;
  char text[64];
  // Chromium picks the port, so only the address and colon are compared: rfind from position 0
  // matches at the start or not at all.
  EXPECT_EQ(std::string(tovrin_address_to_string(&c.resolved, text, sizeof(text), 0)).rfind(netns::b_ipv4() + ":", 0),
            0u)
      << candidate;
  // Stopped before the removal, so that it does not write to the profile while rm deletes it.
  chromium.stop();
  std::string rm = "rm -rf " + profile;
  EXPECT_EQ(std::system(rm.c_str()), 0);
}
