// Transport tests across the veth pair of netns-run: namespace A holds the
// library's endpoint, namespace B the peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "address.h"
#include "connection.h"
#include "netns_support.h"
#include "socket.h"
#include "test_support.h"
#include "threading.h"

namespace {

// Checks that a WebRTC connection's socket thread queues datagrams from the peer namespace in
// order, each with its source address. The test starts the thread under the connection's state
// lock, sends one datagram over IPv4 and one over IPv6, waits on the agent's condition until both
// are queued, then pops and compares them. Without the namespaces the fixture skips the test body.
struct NetnsFixture : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
  }
  // Declared first, destroyed last: the library's threads are gone by then.
  LogCapture log;
  Library lib;
};

void send_from_b(const std::string &host, uint16_t port, const std::string &bytes) {
  ASSERT_TRUE(netns::run_in_b([&] {
    sockaddr_storage ss{};
    socklen_t len;
    int domain;
    // A colon occurs only in IPv6 literals, so it picks the address family.
    if (host.find(':') != std::string::npos) {
      auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(port);
      inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr);
      len = sizeof(*sin6);
      domain = AF_INET6;
    } else {
      auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port);
      inet_pton(AF_INET, host.c_str(), &sin->sin_addr);
      len = sizeof(*sin);
      domain = AF_INET;
    }
    int fd = socket(domain, SOCK_DGRAM, 0);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&ss), len);
    close(fd);
  }));
}

}  // namespace

TEST_F(NetnsFixture, SocketThreadReceivesFromThePeerNamespace) {
  tovrin_connection_t *c = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV6, TOVRIN_TRANSPORT_WEBRTC);
  ASSERT_NE(c, nullptr);
  tovrin_socket_thread_t &st = c->socket_thread;
  {
    std::lock_guard g(c->state_lock);
    ASSERT_EQ(tovrin_socket_thread_start(&st), 0);
  }
  uint16_t port = c->agent.socket.local.port;
  // Both sends use the same port, so one endpoint has to serve both families.
  send_from_b(netns::a_ipv4(), port, "over v4");
  send_from_b(netns::a_ipv6(), port, "over v6");
  {
    std::lock_guard g(c->agent.lock);
    // The predicate takes queue_lock while agent.lock is held, so code taking both must keep that
    // order.
    ASSERT_TRUE(tovrin::cnd_wait_for(&c->agent.cond, &c->agent.lock, 10000, [&] {
      std::lock_guard q(*st.queue_lock);
      return linkedlistSize(&st.queue) == 2;
    }));
  }
  // The pop is given no buffer size, so the buffer must hold the largest UDP payload.
  std::vector<uint8_t> buffer(65536);
  tovrin_address_t from;
  char text[64];
  st.queue_lock->lock();
  // "over v4" is 7 bytes long.
  ASSERT_EQ(tovrin_socket_queue_pop(&st.queue, buffer.data(), &from), 7u);
  // rfind at position 0 tests for a prefix, which leaves the sender's ephemeral port out of the
  // comparison.
  EXPECT_EQ(std::string(tovrin_address_to_string(&from, text, sizeof(text), 0)).rfind(netns::b_ipv4() + ":", 0), 0u);
  ASSERT_EQ(tovrin_socket_queue_pop(&st.queue, buffer.data(), &from), 7u);
  EXPECT_EQ(std::string(tovrin_address_to_string(&from, text, sizeof(text), 0)).rfind("[" + netns::b_ipv6() + "]:", 0),
            0u);
  st.queue_lock->unlock();
  tovrinCloseConnection(c);
}
