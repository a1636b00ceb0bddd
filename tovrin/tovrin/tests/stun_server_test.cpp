// Our binding requests against coturn (turnserver --stun-only) in namespace B.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "address.h"
#include "coturn.h"
#include "netns_support.h"
#include "stun.h"
#include "test_support.h"

namespace {

// The server is held by pointer so that it is created only after both skip checks have passed.
// Being declared first, it outlives lib when the fixture is destroyed.
struct Coturn : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
    if (!CoturnServer::installed()) GTEST_SKIP() << "coturn is not installed";
    server = std::make_unique<CoturnServer>();
    ASSERT_TRUE(server->started());
  }
  std::unique_ptr<CoturnServer> server;
  Library lib;
};

}  // namespace

TEST_F(Coturn, AnswersOurBindingRequestWithOurAddress) {
  // The expected host is written as tovrin_address_to_string prints it, with brackets around IPv6
  // so that the port can follow.
  struct Case {
    int domain;
    std::string server;
    std::string expected_host;
  };
  for (const Case &c : {Case{AF_INET, netns::b_ipv4() + ":3478", netns::a_ipv4()},
                        Case{AF_INET6, "[" + netns::b_ipv6() + "]:3478", "[" + netns::a_ipv6() + "]"}}) {
    int fd = socket(c.domain, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // All zero but the family: bind takes the wildcard address and lets the kernel pick a free
    // port, which getsockname then reads back.
    sockaddr_storage local{};
    local.ss_family = static_cast<sa_family_t>(c.domain);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local),
                   c.domain == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)),
              0);
    socklen_t len = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
    tovrin_address_t me;
    tovrin_address_from_sockaddr(reinterpret_cast<sockaddr *>(&local), &me);

    tovrin_address_t server;
    tovrin_address_parse(&server, 0, c.server.c_str());
    // A family of 0 marks an address that was not parsed.
    ASSERT_NE(server.family, 0u);
    tovrin_stun_message_t answer;
    ASSERT_TRUE(stun_binding(fd, server, &answer)) << c.server;
    EXPECT_EQ(answer.msg_class, STUN_CLASS_SUCCESS);
    EXPECT_TRUE(answer.has_fingerprint);
    char text[64];
    // The server reports the source address it saw. The socket is bound to the wildcard, so only
    // the port comes from me: with port 40000 the IPv4 case expects a_ipv4() followed by ":40000".
    EXPECT_EQ(std::string(tovrin_address_to_string(&answer.mapped, text, sizeof(text), 0)),
              c.expected_host + ":" + std::to_string(me.port));
    close(fd);
  }
}
