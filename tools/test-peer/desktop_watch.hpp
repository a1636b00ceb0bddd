#pragma once
// What the test peer makes of a desktop stream it watches (--decode): every
// whole video frame goes through libavcodec, each picture is compared with
// the test desktop's pattern whose number its cells show, and the report
// says what came, what decoded and what matched; the last picture goes to a
// PNG file.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "models/zephane/logic.hpp"

namespace zp::test_peer {

class DesktopWatch {
 public:
  // `png_path` empty: no picture is written.
  explicit DesktopWatch(std::string png_path);
  ~DesktopWatch();
  DesktopWatch(const DesktopWatch &) = delete;
  DesktopWatch &operator=(const DesktopWatch &) = delete;

  // The codec the host announced: it picks the decoder and names the stream.
  void announce(const models::zephane::VideoCodec &codec);
  // One whole video frame as the host sends it: NAL units, each behind its
  // four-byte big-endian length.
  void frame(std::span<const std::uint8_t> data);
  // The report after `seconds` of watching, one line each: "stream: ...",
  // "frames: ...", "pattern: ...", "last frame: ..." and, last, "video: ok"
  // or "video: failed: <why>". It writes the PNG.
  std::vector<std::string> report(double seconds);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zp::test_peer
