#pragma once
// How long the host holds a stream's video frames: from the time each one
// carries (the capture bridge stamps an encoded frame as the engine hands it
// over, on the performance counter) to the moment its last datagram went to
// the transport, on the performance counter's clock in 100-ns units. Summed
// up over windows of those times, one log line each, so a reader sees the
// host's part of a viewer's latency. Audio is not timed: the engine's audio
// records carry no capture time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zp::stream {

class SendTiming {
 public:
  // A window: this much capture time (100-ns units).
  explicit SendTiming(std::uint64_t window = 20'000'000) : window_(window) {}

  // A video frame captured at `captured` went out at `now`; a frame without
  // a capture time (0), or one from a clock that does not match (after
  // `now`), counts for nothing.
  void video_sent(std::uint64_t captured, std::uint64_t now);
  // Forgets the open window (while nobody reads the summaries).
  void reset();

  // The summary of the window that a video frame just closed, once: "Capture
  // to send over 2.0 s: 60 video frames p50 1.2 ms, p95 ..., p99 ..., max
  // ...".
  std::optional<std::string> take_summary();

 private:
  std::uint64_t window_;
  std::optional<std::uint64_t> window_start_;
  std::vector<double> video_ms_;
  std::optional<std::string> summary_;
};

// The performance counter now in 100-ns units.
std::uint64_t counter_now_100ns();

}  // namespace zp::stream
