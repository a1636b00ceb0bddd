// A UDP relay that drops, delays and reorders datagrams with a fixed random
// seed, so that loss tests repeat exactly. Test tool only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace relay {

struct Config {
  sockaddr_storage listen{};  // where peers send to
  socklen_t listen_len = 0;
  sockaddr_storage target{};  // where their datagrams go
  socklen_t target_len = 0;
  double loss = 0;            // share of datagrams dropped, each direction
  double reorder = 0;         // share held back by an extra reorder_gap_ms
  unsigned delay_ms = 0;      // added to every datagram
  unsigned reorder_gap_ms = 20;
  uint64_t seed = 1;
  unsigned duration_s = 600;  // the relay stops by itself after this
  uint64_t max_datagrams = 1000000;
};

struct Stats {
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> forwarded{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> reordered{0};
};

// Parses "1.2.3.4:5" or "[v6]:5" into a socket address; false when invalid.
bool parse_endpoint(const std::string &text, sockaddr_storage *out, socklen_t *len);

// Binds the listening socket; returns its fd (or -1) and the bound port.
int bind_listener(const Config &config, uint16_t *port);

// Relays until stop is set, the duration passes or max_datagrams were seen.
// Replies from the target go back to the last peer heard from.
int run(const Config &config, int listen_fd, std::atomic<bool> &stop, Stats &stats);

}  // namespace relay
