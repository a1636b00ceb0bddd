/*
 * Relays UDP datagrams between a listening socket and a target while adding loss, delay and
 * reordering. Endpoints are parsed first, the listener is bound next, and the loop then runs on
 * that descriptor. Each datagram that survives the loss draw waits in a queue ordered by due time,
 * and later passes send it on. The atomic stop flag and counters let another thread end the loop
 * and follow its progress.
 */
#include "udp_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace relay {

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
  std::vector<uint8_t> bytes;
  bool upstream;  // towards the target
};

uint16_t port_of(const sockaddr_storage &ss) {
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in &>(ss).sin_port)
                                 : ntohs(reinterpret_cast<const sockaddr_in6 &>(ss).sin6_port);
}

}  // namespace

// Splitting at the last colon keeps IPv6 addresses whole: "[::1]:80" gives host "[::1]" and port
// 80. IPv6 needs the brackets, since any other host is parsed as IPv4. *len is set only on
// success.
bool parse_endpoint(const std::string &text, sockaddr_storage *out, socklen_t *len) {
  std::memset(out, 0, sizeof(*out));
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  int port = std::atoi(text.c_str() + colon + 1);
  if (port < 0 || port > 65535) return false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &sin6->sin6_addr) != 1) return false;
    *len = sizeof(sockaddr_in6);
    return true;
  }
  auto *sin = reinterpret_cast<sockaddr_in *>(out);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) != 1) return false;
  *len = sizeof(sockaddr_in);
  return true;
}

// Returns a descriptor the caller must close, or -1. *port receives the port actually bound, in
// host order, which matters when port 0 was requested.
int bind_listener(const Config &config, uint16_t *port) {
  int fd = socket(config.listen.ss_family, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr *>(&config.listen), config.listen_len) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  *port = port_of(ss);
  return fd;
}

int run(const Config &config, int listen_fd, std::atomic<bool> &stop, Stats &stats) {
  int up_fd = socket(config.target.ss_family, SOCK_DGRAM, 0);
  if (up_fd < 0) return 1;
  std::mt19937_64 rng(config.seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  // Equal keys keep insertion order, so datagrams due at the same instant leave in the order they
  // came.
  std::multimap<Clock::time_point, Pending> queue;
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  const auto end = Clock::now() + std::chrono::seconds(config.duration_s);
  std::vector<uint8_t> buffer(65536);

  // Both directions count towards max_datagrams. Whatever is still queued when the loop ends is
  // discarded.
  while (!stop.load() && Clock::now() < end && stats.received.load() < config.max_datagrams) {
    // Flush what is due.
    auto now = Clock::now();
    while (!queue.empty() && queue.begin()->first <= now) {
      Pending &p = queue.begin()->second;
      if (p.upstream)
        sendto(up_fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&config.target),
               config.target_len);
      else if (peer_len)
        sendto(listen_fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<sockaddr *>(&peer), peer_len);
      stats.forwarded++;
      queue.erase(queue.begin());
    }
    // The 20 ms cap bounds how long a stop request goes unnoticed. A datagram due in 7.6 ms gives
    // a wait of 7, one due in 500 ms gives 20.
    int wait_ms = 20;
    if (!queue.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(queue.begin()->first - Clock::now()).count();
      wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 20)));
    }
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {up_fd, POLLIN, 0}};
    if (poll(fds, 2, wait_ms) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_storage from{};
      socklen_t from_len = sizeof(from);
      ssize_t n = recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
      if (n < 0) continue;
      stats.received++;
      if (i == 0) {
        peer = from;
        peer_len = from_len;
      }
      // Draw both numbers for every datagram so one seed gives one sequence.
      double drop_draw = uniform(rng), reorder_draw = uniform(rng);
      // Draws lie in [0, 1), so a loss of 0 drops nothing and 1 drops everything.
      if (drop_draw < config.loss) {
        stats.dropped++;
        continue;
      }
      auto due = Clock::now() + std::chrono::milliseconds(config.delay_ms);
      // Extra delay is what reorders: with a 10 ms delay and a 5 ms gap, one held at 0 ms is due
      // at 15, behind one arriving at 2 and due at 12.
      if (reorder_draw < config.reorder) {
        due += std::chrono::milliseconds(config.reorder_gap_ms);
        stats.reordered++;
      }
      queue.emplace(due, Pending{std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), i == 0});
    }
  }
  close(up_fd);
  return 0;
}

}  // namespace relay
