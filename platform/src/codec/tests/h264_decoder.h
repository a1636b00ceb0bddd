#pragma once
// libavcodec's H.264 and HEVC decoders, independent decoders, as the tests
// of the stand-in's encoders use them: access units in, tight planar
// pictures out.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

namespace codec_test {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  AVPictureType type = AV_PICTURE_TYPE_NONE;
  std::vector<std::uint8_t> y, u, v;
};

struct Decoded {
  std::vector<DecodedPicture> pictures;
  int profile = 0;  // as the decoder reports it, constrained flag included
  int level = 0;
  // Warnings and errors the decoder logged: it conceals damage rather than
  // failing, so a clean log is part of a clean decode.
  std::vector<std::string> complaints;
};

// One access unit per packet, then the decoder is drained. Failures to set
// the decoder up or to take a packet are reported as test failures.
Decoded decode_h264(const std::vector<std::vector<std::uint8_t>> &access_units);
// The same with the HEVC decoder.
Decoded decode_hevc(const std::vector<std::vector<std::uint8_t>> &access_units);

// An access unit whose NAL units each stand behind a four-byte big-endian
// length (as the engine writes them) in start-code form, as the decoder reads
// it. A length that runs past the end, or bytes left after the last unit,
// fail the test.
std::vector<std::uint8_t> annex_b(std::span<const std::uint8_t> length_prefixed);

}  // namespace codec_test
