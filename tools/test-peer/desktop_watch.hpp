#pragma once
// What the test peer makes of a desktop stream it watches (--decode): every
// whole video frame that a viewer would decode (see VideoGate) goes through
// libavcodec, each picture is compared with the test desktop's pattern whose
// number its cells show, and the report says what came, what was lost, what
// decoded and what matched; the last picture goes to a PNG file.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/zephane/logic.hpp"
#include "models/zephane/media.hpp"

namespace zp::test_peer {

// The system clock now, in 100-ns units from 1601, and the machine's
// monotonic counter (what the platform's performance counter reads, shared
// by every process) in 100-ns units: the two clocks a capture time can be on.
std::int64_t system_file_time();
std::int64_t counter_time();
// "N frames: p50 ... ms, p95 ..., p99 ..., max ..." of `ms`.
std::string latency_line(std::vector<double> ms);
// A decoded frame's capture time and both clocks when its decoding ended.
struct CaptureSample {
  std::uint64_t captured;
  std::int64_t counter, system;
};
// The latency line of the samples, on the clock their capture times are on.
std::string capture_latency(const std::vector<CaptureSample> &samples);
// The paint latency line: each pattern's first decoding (pattern -> the
// monotonic clock) against its painting in the painter's log at `log`.
std::string paint_latency(const std::string &log, const std::map<std::uint32_t, std::int64_t> &first_decoded);

class DesktopWatch {
 public:
  // `png_path` empty: no picture is written. `ask_for_key_frame` sends the
  // host a key frame request (after a loss).
  explicit DesktopWatch(std::string png_path, std::function<void()> ask_for_key_frame = {});
  ~DesktopWatch();
  DesktopWatch(const DesktopWatch &) = delete;
  DesktopWatch &operator=(const DesktopWatch &) = delete;

  // The painter's log (ZP_TEST_DESKTOP_PAINT_LOG of the host: "k time"
  // lines): the report then also says how long after its painting each
  // pattern was first seen decoded, "paint latency: ...".
  void paint_log(std::string path);
  // The codec the host announced: it picks the decoder and names the stream.
  void announce(const models::zephane::VideoCodec &codec);
  // A piece of chunk group `chunk_id` came; false: drop it (its group was
  // finished or given up).
  bool piece(std::uint16_t chunk_id);
  // One whole video frame as the host sends it: NAL units, each behind its
  // four-byte big-endian length; `chunk_id` the group it was rejoined from.
  void frame(std::span<const std::uint8_t> data, models::zephane::FrameKind kind = models::zephane::FrameKind::Unknown,
             std::uint64_t timestamp = 0, std::optional<std::uint16_t> chunk_id = std::nullopt);
  // The report after `seconds` of watching, one line each: "stream: ...",
  // "frames: ...", "losses: ...", "pattern: ...", "latency: ..." (from the
  // frame's capture time to the end of its decoding), "last frame: ..." and,
  // last, "video: ok" or "video: failed: <why>". It writes the PNG.
  std::vector<std::string> report(double seconds);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zp::test_peer
