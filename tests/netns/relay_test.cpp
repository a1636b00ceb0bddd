// The loss/delay/reorder relay repeats itself under one seed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "udp_relay.h"

namespace {

// Port 0 lets the kernel pick a free loopback port, which getsockname reads back, so runs never
// clash over a fixed number. The caller owns the returned descriptor.
int bound_socket(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// Sends 200 numbered datagrams through a relay and returns the numbers that reached the target.
std::set<int> run_once(uint64_t seed, double loss, bool *reply_seen = nullptr) {
  uint16_t sink_port = 0;
  int sink = bound_socket(&sink_port);
  relay::Config config;
  relay::parse_endpoint("127.0.0.1:0", &config.listen, &config.listen_len);
  relay::parse_endpoint("127.0.0.1:" + std::to_string(sink_port), &config.target, &config.target_len);
  config.loss = loss;
  config.reorder = 0.2;
  config.reorder_gap_ms = 5;
  config.seed = seed;
  uint16_t relay_port = 0;
  int listen_fd = relay::bind_listener(config, &relay_port);
  // The relay thread holds these by reference, so they must outlive the join below.
  std::atomic<bool> stop{false};
  relay::Stats stats;
  std::thread t([&] { relay::run(config, listen_fd, stop, stats); });

  uint16_t sender_port = 0;
  int sender = bound_socket(&sender_port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(relay_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 200; i++) {
    sendto(sender, &i, sizeof(i), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    // One at a time, so the relay sees them in sending order.
    while (stats.received.load() < static_cast<uint64_t>(i + 1)) std::this_thread::yield();
  }
  std::set<int> got;
  while (stats.dropped.load() + stats.forwarded.load() < 200) std::this_thread::yield();
  // The relay counts a datagram as forwarded only after sending it, so once dropped plus forwarded
  // reaches 200 this is the final number to collect.
  uint64_t expected = stats.forwarded.load();
  sockaddr_in upstream{};
  while (got.size() < expected) {
    pollfd p{sink, POLLIN, 0};
    // The timeout ends the loop if a datagram goes missing, leaving a short set for the caller's
    // checks to catch instead of a hang.
    if (poll(&p, 1, 10000) <= 0) break;
    int v;
    socklen_t len = sizeof(upstream);
    if (recvfrom(sink, &v, sizeof(v), 0, reinterpret_cast<sockaddr *>(&upstream), &len) == sizeof(v)) got.insert(v);
  }
  if (reply_seen) {
    // A reply from the target goes back to the last sender.
    int answer = 4242;
    // The last recvfrom filled upstream with the address of the relay's target-side socket, so the
    // answer goes back through the relay.
    sendto(sink, &answer, sizeof(answer), 0, reinterpret_cast<sockaddr *>(&upstream), sizeof(upstream));
    pollfd p{sender, POLLIN, 0};
    int v = 0;
    *reply_seen = poll(&p, 1, 10000) > 0 && recv(sender, &v, sizeof(v), 0) == sizeof(v) && v == 4242;
  }
  // Joining before the closes keeps listen_fd valid while the relay still polls it.
  stop = true;
  t.join();
  close(listen_fd);
  close(sender);
  close(sink);
  return got;
}

}  // namespace

// With loss 0.3 about 140 of 200 datagrams should survive, so the bounds of 100 and 180 leave wide
// room. Sets ignore arrival order, so only the losses are compared. With loss 0 nothing is
// dropped, and all 200 and the reply must get through.
TEST(Relay, SameSeedSameLosses) {
  std::set<int> a = run_once(7, 0.3), b = run_once(7, 0.3), c = run_once(8, 0.3);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_GT(a.size(), 100u);
  EXPECT_LT(a.size(), 180u);
  bool reply = false;
  EXPECT_EQ(run_once(1, 0, &reply).size(), 200u);
  EXPECT_TRUE(reply);
}
