// Our binding requests against coturn (turnserver --stun-only) in namespace B.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "address.h"
#include "netns_support.h"
#include "stun.h"
#include "test_support.h"

namespace {

struct Coturn : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
    if (access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
    pidfile = "/tmp/zephane-turn-" + std::to_string(getpid()) + ".pid";
    server = std::make_unique<netns::Process>(std::vector<std::string>{
        "ip", "netns", "exec", netns::env("NETNS_B"), "turnserver", "-n", "--stun-only", "--listening-ip",
        netns::b_ipv4(), "--listening-ip", netns::b_ipv6(), "--listening-port", "3478", "--no-cli", "--no-tls",
        "--no-dtls", "--no-rfc5780", "--simple-log", "--log-file", "stdout", "--pidfile", pidfile});
    ASSERT_TRUE(server->started());
  }
  void TearDown() override {
    server.reset();
    unlink(pidfile.c_str());
  }
  std::unique_ptr<netns::Process> server;
  std::string pidfile;
  Library lib;
};

// Sends binding requests (retransmitting, as STUN clients do, until the
// server is up) and returns the decoded answer.
bool binding(int fd, const tovrin_address_t &server_address, tovrin_stun_message_t *answer) {
  tovrin_stun_message_t req;
  std::memset(&req, 0, sizeof(req));
  req.msg_class = STUN_CLASS_REQUEST;
  req.msg_method = STUN_METHOD_BINDING;
  tovrinRand(req.transaction_id, 12);
  uint8_t out[STUN_MAX_MESSAGE];
  int n = stun_write(out, &req);
  if (n <= 0) return false;
  sockaddr_storage ss;
  unsigned len = 0;
  tovrin_address_to_sockaddr(server_address.family, &server_address, &ss, &len);
  for (int attempt = 0; attempt < 100; attempt++) {
    sendto(fd, out, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&ss), len);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    uint8_t in[2048];
    ssize_t got = recv(fd, in, sizeof(in), 0);
    if (got <= 0) continue;
    if (stun_read(in, static_cast<size_t>(got), answer) <= 0) return false;
    return std::memcmp(answer->transaction_id, req.transaction_id, 12) == 0;
  }
  return false;
}

}  // namespace

TEST_F(Coturn, AnswersOurBindingRequestWithOurAddress) {
  struct Case {
    int domain;
    std::string server;
    std::string expected_host;
  };
  for (const Case &c : {Case{AF_INET, netns::b_ipv4() + ":3478", netns::a_ipv4()},
                        Case{AF_INET6, "[" + netns::b_ipv6() + "]:3478", "[" + netns::a_ipv6() + "]"}}) {
    int fd = socket(c.domain, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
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
    ASSERT_NE(server.family, 0u);
    tovrin_stun_message_t answer;
    ASSERT_TRUE(binding(fd, server, &answer)) << c.server;
    EXPECT_EQ(answer.msg_class, STUN_CLASS_SUCCESS);
    EXPECT_TRUE(answer.has_fingerprint);
    char text[64];
    EXPECT_EQ(std::string(tovrin_address_to_string(&answer.mapped, text, sizeof(text), 0)),
              c.expected_host + ":" + std::to_string(me.port));
    close(fd);
  }
}
