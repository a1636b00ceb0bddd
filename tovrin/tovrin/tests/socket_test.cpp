// Sockets of a connection: the socket thread and the raw own-transport calls.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "address.h"
#include "connection.h"
#include "packet.h"
#include "socket.h"
#include "test_support.h"
#include "threading.h"

namespace {

struct SocketFixture : ::testing::Test {
  // Declared first, destroyed last: the library's threads are gone by then.
  LogCapture log;
  Library lib;

  // An IPv4 WebRTC connection with its socket thread running; null (and the
  // test failed) when either could not be had.
  // high_fd: the agent socket moves to a descriptor number far above the
  // ones in use, so a test that closes it can rely on the number staying
  // free (new descriptors take the lowest free number).
  tovrin_connection_t *connection_with_socket_thread(bool high_fd = false) {
    tovrin_connection_t *c = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_WEBRTC);
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return nullptr;
    if (high_fd) {
      int moved = fcntl(c->agent.socket.fd, F_DUPFD_CLOEXEC, 900);
      EXPECT_GE(moved, 900);
      close(c->agent.socket.fd);
      c->agent.socket.fd = moved;
    }
    std::lock_guard g(c->state_lock);
    EXPECT_EQ(tovrin_socket_thread_start(&c->socket_thread), 0);
    return c;
  }
};

void send_to_loopback(uint16_t port, const std::string &bytes, uint16_t *from_port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)),
            static_cast<ssize_t>(bytes.size()));
  sockaddr_in me{};
  socklen_t len = sizeof(me);
  getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len);
  *from_port = ntohs(me.sin_port);
  close(fd);
}

// Waits for a condition the code under test gives no signal for; the limit is
// only a safety net.
template <class F>
bool wait_until(F done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

TEST_F(SocketFixture, SocketThreadQueuesDatagramsAndStopsPromptly) {
  for (int family : {TOVRIN_FAMILY_IPV4, TOVRIN_FAMILY_IPV6}) {
    tovrin_connection_t *c = tovrinCreateConnection(0, 0, family, TOVRIN_TRANSPORT_WEBRTC);
    ASSERT_NE(c, nullptr);
    tovrin_socket_thread_t &st = c->socket_thread;
    {
      std::lock_guard g(c->state_lock);
      ASSERT_EQ(tovrin_socket_thread_start(&st), 0);
      EXPECT_EQ(st.started.load(), 1);
    }

    uint16_t from = 0;
    send_to_loopback(c->agent.socket.local.port, "first", &from);
    send_to_loopback(c->agent.socket.local.port, "second", &from);
    tovrin_agent_t &agent = c->agent;
    {
      // The socket thread raises the flag just after it queued a batch, so
      // the wait is for the flag: a full queue can be seen before it.
      std::lock_guard g(agent.lock);
      ASSERT_TRUE(tovrin::cnd_wait_for(&agent.cond, &agent.lock, 10000, [&] { return agent.has_datagrams == 1; }));
    }
    // The second datagram may come in a batch of its own, which signals
    // nothing more: the agent was told already.
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard q(*st.queue_lock);
      return linkedlistSize(&st.queue) == 2;
    }));
    std::vector<uint8_t> storage(65536);
    uint8_t *buffer = storage.data();
    tovrin_address_t src;
    st.queue_lock->lock();
    ASSERT_EQ(tovrin_socket_queue_pop(&st.queue, buffer, &src), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 5), "first");
    EXPECT_EQ(src.family, 2u);  // also on the dual-stack socket
    uint8_t loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(src.address, loopback, 4), 0);
    ASSERT_EQ(tovrin_socket_queue_pop(&st.queue, buffer, &src), 6u);
    EXPECT_EQ(src.port, from);
    EXPECT_EQ(tovrin_socket_queue_pop(&st.queue, buffer, &src), 0u);
    st.queue_lock->unlock();

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tovrin_socket_thread_stop(&st), 0);
    // Bounded by the 100 ms poll; this bound is only a safety net.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(log.contains("Closed socket thread, return code 0"));
    EXPECT_EQ(tovrin_socket_thread_stop(&st), 0);  // not running
    EXPECT_EQ(tovrin_socket_thread_stop(nullptr), 1);
    tovrinCloseConnection(c);
  }
}

TEST_F(SocketFixture, DatagramsLeftInTheQueueAreFreedWithTheConnection) {
  tovrin_connection_t *c = connection_with_socket_thread();
  ASSERT_NE(c, nullptr);
  uint16_t from;
  send_to_loopback(c->agent.socket.local.port, "unread", &from);
  {
    std::lock_guard g(c->agent.lock);
    ASSERT_TRUE(tovrin::cnd_wait_for(&c->agent.cond, &c->agent.lock, 10000, [&] { return c->agent.has_datagrams; }));
  }
  tovrinCloseConnection(c);  // stops the thread; LeakSanitizer checks the rest
}

TEST_F(SocketFixture, SocketThreadEndsWhenItsDescriptorIsClosedUnderneath) {
  tovrin_connection_t *c = connection_with_socket_thread(true);
  ASSERT_NE(c, nullptr);
  tovrin_socket_thread_t &st = c->socket_thread;
  int fd = c->agent.socket.fd;
  ASSERT_GE(fd, 0);
  ASSERT_EQ(close(fd), 0);
  // Before the fix the thread polled the dead descriptor for ever.
  EXPECT_TRUE(wait_until([&] { return st.stop.load() != 0; }));
  EXPECT_EQ(tovrin_socket_thread_stop(&st), 1);
  EXPECT_TRUE(log.contains("is not open, ending"));
  c->agent.socket.fd = -1;  // closed above
  tovrinCloseConnection(c);
}

TEST_F(SocketFixture, SocketThreadSurvivesAnIcmpErrorAndReceivesOn) {
  tovrin_connection_t *c = connection_with_socket_thread();
  ASSERT_NE(c, nullptr);
  tovrin_socket_thread_t &st = c->socket_thread;
  int fd = c->agent.socket.fd;
  // Errors of an unconnected UDP socket reach it only with IP_RECVERR; with it
  // the ICMP error both sets the socket error and sits in the error queue.
  int on = 1;
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)), 0);
  // A port nobody listens on: bound and closed again.
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in closed{};
  closed.sin_family = AF_INET;
  closed.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&closed), sizeof(closed)), 0);
  socklen_t len = sizeof(closed);
  getsockname(probe, reinterpret_cast<sockaddr *>(&closed), &len);
  close(probe);
  ASSERT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&closed), sizeof(closed)), 1);
  ASSERT_TRUE(wait_until([&] { return log.contains("discarded socket error 111"); }));

  uint16_t from;
  send_to_loopback(c->agent.socket.local.port, "later", &from);
  {
    std::lock_guard g(c->agent.lock);
    ASSERT_TRUE(tovrin::cnd_wait_for(&c->agent.cond, &c->agent.lock, 10000, [&] {
      std::lock_guard q(*st.queue_lock);
      return linkedlistSize(&st.queue) == 1;
    }));
  }
  EXPECT_EQ(st.stop.load(), 0);
  EXPECT_EQ(tovrin_socket_thread_stop(&st), 0);
  tovrinCloseConnection(c);
}

TEST_F(SocketFixture, OwnTransportSendAndReceive) {
  tovrin_connection_t *a = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV6, TOVRIN_TRANSPORT_UDP);
  tovrin_connection_t *b = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_UDP);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  tovrin_packet_t *p = tovrin_packet_new(16);
  EXPECT_EQ(_tovrinSendInternal(a, p), 0);  // empty: nothing sent
  std::memcpy(p->data, "payload", 7);
  p->length = 7;
  tovrin_address_parse(&p->remote, 0, ("127.0.0.1:" + std::to_string(b->socket.local.port)).c_str());
  EXPECT_EQ(_tovrinSendInternal(a, p), 0);  // IPv4 peer from the dual-stack socket

  uint8_t buf[64];
  tovrin_address_t from;
  int64_t n = _tovrinRecvFrom(b, buf, sizeof(buf), &from);
  ASSERT_EQ(n, 7);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 7), "payload");
  EXPECT_EQ(from.family, 2u);
  EXPECT_EQ(from.port, a->socket.local.port);

  p->length = 17;
  EXPECT_EQ(_tovrinSendInternal(a, p), -1);
  EXPECT_TRUE(log.contains("packetLen > maxPacketLen"));
  p->length = 3;
  std::memset(&p->remote, 0, sizeof(p->remote));
  EXPECT_EQ(_tovrinSendInternal(a, p), 1);
  EXPECT_TRUE(log.contains("failed to send packet, address is invalid"));
  tovrin_packet_free(p);

  tovrin_connection_t *w = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_WEBRTC);
  tovrin_packet_t *q = tovrin_packet_new(4);
  q->length = 4;
  EXPECT_EQ(_tovrinSendInternal(w, q), -1);
  EXPECT_EQ(_tovrinRecvFrom(w, buf, sizeof(buf), nullptr), -1);
  tovrin_packet_free(q);
  tovrinCloseConnection(w);
  tovrinCloseConnection(a);
  tovrinCloseConnection(b);
}
