// udp-relay --listen ADDR:PORT --target ADDR:PORT [--loss P] [--delay MS]
//           [--reorder P] [--reorder-gap MS] [--seed N] [--duration S]
// Prints "listening PORT" once bound, and its counts when it ends.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "udp_relay.h"

namespace {
// Set from the signal handler and handed to relay::run by reference, so a signal ends the relay
// through its normal return and the counts still get printed.
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }
}  // namespace

int main(int argc, char **argv) {
  relay::Config config;
  // Options come as key and value pairs; the bound keeps argv[i + 1] a real argument.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    const char *value = argv[i + 1];
    if (key == "--listen") {
      if (!relay::parse_endpoint(value, &config.listen, &config.listen_len)) return 2;
    } else if (key == "--target") {
      if (!relay::parse_endpoint(value, &config.target, &config.target_len)) return 2;
    } else if (key == "--loss") {
      config.loss = std::atof(value);
    } else if (key == "--reorder") {
      config.reorder = std::atof(value);
    } else if (key == "--delay") {
      config.delay_ms = static_cast<unsigned>(std::atoi(value));
    } else if (key == "--reorder-gap") {
      config.reorder_gap_ms = static_cast<unsigned>(std::atoi(value));
    } else if (key == "--seed") {
      config.seed = std::strtoull(value, nullptr, 10);
    } else if (key == "--duration") {
      config.duration_s = static_cast<unsigned>(std::atoi(value));
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  // Both lengths start at 0 and are filled in by parse_endpoint, so a 0 here means the option was
  // not given.
  if (!config.listen_len || !config.target_len) {
    std::fprintf(stderr, "usage: udp-relay --listen ADDR:PORT --target ADDR:PORT [options]\n");
    return 2;
  }
  // Installed before the port is announced: a script may send SIGTERM as soon as it reads that
  // line.
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  uint16_t port = 0;
  int fd = relay::bind_listener(config, &port);
  if (fd < 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("listening %u\n", port);
  // Stdout is fully buffered when it is a pipe; without the flush a script waiting for the port
  // would see nothing until exit.
  std::fflush(stdout);
  relay::Stats stats;
  int rc = relay::run(config, fd, g_stop, stats);
  // The casts match %llu, as uint64_t is unsigned long on 64-bit Linux.
  std::printf("received %llu forwarded %llu dropped %llu reordered %llu\n",
              static_cast<unsigned long long>(stats.received.load()),
              static_cast<unsigned long long>(stats.forwarded.load()),
              static_cast<unsigned long long>(stats.dropped.load()),
              static_cast<unsigned long long>(stats.reordered.load()));
  return rc;
}
