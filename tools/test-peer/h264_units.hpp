#pragma once
// The little of H.264 the test peer reads itself: a frame's NAL units (each
// behind a four-byte big-endian length, as the host sends them), the
// frame-number width from the sequence parameter set and each slice's frame
// number, so that a frame lost on the unreliable video channel is noticed
// before the decoder conceals it without a word.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zp::test_peer::h264 {

struct Unit {
  std::uint8_t type = 0;  // nal_unit_type
  std::uint8_t ref_idc = 0;
  std::span<const std::uint8_t> bytes;  // header byte first
};

// The units, or nullopt when a length is 0 or runs past the frame's end.
std::optional<std::vector<Unit>> units(std::span<const std::uint8_t> frame);

// The same units behind start codes, for a decoder.
std::vector<std::uint8_t> annex_b(const std::vector<Unit> &units);

struct Sps {
  unsigned log2_max_frame_num = 4;
  bool separate_colour_plane = false;
};
// nullopt when the unit is no SPS or is cut short.
std::optional<Sps> parse_sps(std::span<const std::uint8_t> unit);

struct Slice {
  bool idr = false;
  std::uint8_t ref_idc = 0;
  std::optional<std::uint32_t> frame_num;  // nullopt without an SPS or when cut short
};
// The frame's first slice, nullopt when it has none.
std::optional<Slice> first_slice(const std::vector<Unit> &units, const std::optional<Sps> &sps);

// Whether frame numbers run on without a gap: after a reference frame with
// number n the next frame has n + 1 (mod 2^width); an IDR starts over.
class FrameNumbers {
 public:
  void reset() { last_ref_.reset(); }
  // False when a frame went missing before this one.
  bool next(const Slice &slice, unsigned log2_max_frame_num);
  std::optional<std::uint32_t> last_ref() const { return last_ref_; }

 private:
  std::optional<std::uint32_t> last_ref_;
};

}  // namespace zp::test_peer::h264
