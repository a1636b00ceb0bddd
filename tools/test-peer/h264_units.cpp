/*
 * Splits length-prefixed frames into NAL units, rewrites them with start codes, and reads just
 * enough of the parameter sets and slice headers to follow frame numbers. parse_sps() supplies the
 * width that first_slice() needs to read a frame number, and FrameNumbers compares that number
 * with the last reference frame's. Units hold spans into the caller's frame, so the frame must
 * outlive them.
 */
#include "h264_units.hpp"

namespace zp::test_peer::h264 {

namespace {

constexpr std::uint8_t kSlice = 1, kIdr = 5, kSps = 7;

// The unit's payload without emulation-prevention bytes, at most `limit`
// bytes (parameter sets and slice headers are short).
std::vector<std::uint8_t> rbsp(std::span<const std::uint8_t> bytes, std::size_t limit) {
  std::vector<std::uint8_t> out;
  int zeros = 0;
  for (std::size_t i = 0; i < bytes.size() && out.size() < limit; ++i) {
    const std::uint8_t b = bytes[i];
    // The bytes 0 0 3 1 come out as 0 0 1. The count restarts after a dropped 3, so 0 0 3 0 0 3
    // loses both.
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

// Reads bits; `ok` turns false for good once a field runs past the end.
class Bits {
 public:
  explicit Bits(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  std::uint32_t bit() {
    if (pos_ / 8 >= bytes_.size()) {
      ok_ = false;
      return 0;
    }
    const std::uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  std::uint32_t bits(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n && ok_; ++i) v = v << 1 | bit();
    return v;
  }
  std::uint32_t ue() {
    unsigned zeros = 0;
    while (ok_ && bit() == 0) {
      // A longer run of zeros cannot be a 32-bit value; the limit also keeps the shift below in
      // range.
      if (++zeros > 31) ok_ = false;
    }
    if (!ok_) return 0;
    // The bits 00101 have two leading zeros, so the value is 2^2 - 1 + 1 = 4.
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + bits(zeros));
  }
  std::int32_t se() {
    const std::uint32_t k = ue();
    // Codes 1, 2, 3, 4 stand for 1, -1, 2, -2.
    return (k & 1) != 0 ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

bool high_profile(std::uint8_t p) {
  switch (p) {
    // In these profiles the SPS carries chroma, bit depth and scaling fields before the
    // frame-number width; parse_sps() must step over them or it reads the wrong bits.
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

void skip_scaling_list(Bits &r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && r.ok(); ++j) {
    // Once next is 0 the list has no further deltas in the stream, so no more bits may be read.
    // The values are dropped; only the reading position matters.
    if (next != 0) next = (last + r.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

}  // namespace

std::optional<std::vector<Unit>> units(std::span<const std::uint8_t> frame) {
  std::vector<Unit> out;
  std::size_t at = 0;
  while (frame.size() - at >= 4) {
    const std::size_t n = (std::size_t{frame[at]} << 24) | (std::size_t{frame[at + 1]} << 16) |
                          (std::size_t{frame[at + 2]} << 8) | frame[at + 3];
    at += 4;
    // Comparing with what is left avoids overflow, and refusing 0 makes bytes[0] below valid.
    if (n == 0 || n > frame.size() - at) return std::nullopt;
    const auto bytes = frame.subspan(at, n);
    // A header byte of 0x65 gives type 5 and ref_idc 3.
    out.push_back(Unit{static_cast<std::uint8_t>(bytes[0] & 0x1f), static_cast<std::uint8_t>((bytes[0] >> 5) & 3), bytes});
    at += n;
  }
  // One to three stray bytes at the end make the frame malformed; an empty frame gives an empty
  // list.
  if (at != frame.size()) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> annex_b(const std::vector<Unit> &units) {
  std::vector<std::uint8_t> out;
  for (const Unit &u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.bytes.begin(), u.bytes.end());
  }
  return out;
}

std::optional<Sps> parse_sps(std::span<const std::uint8_t> unit) {
  const auto b = rbsp(unit, 256);
  // The first four bytes are the NAL header, profile, constraint flags and level, so b[1] is the
  // profile and the bit fields start at 4.
  if (b.size() < 4 || (b[0] & 0x1f) != kSps) return std::nullopt;
  Bits r(std::span<const std::uint8_t>(b).subspan(4));
  Sps sps;
  r.ue();  // seq_parameter_set_id
  if (high_profile(b[1])) {
    const std::uint32_t chroma = r.ue();
    if (chroma == 3) sps.separate_colour_plane = r.bit() == 1;
    r.ue();   // bit depth, luma
    r.ue();   // bit depth, chroma
    r.bit();  // lossless bypass
    if (r.bit() != 0) {
      for (int i = 0; i < (chroma == 3 ? 12 : 8) && r.ok(); ++i) {
        if (r.bit() != 0) skip_scaling_list(r, i < 6 ? 16 : 64);
      }
    }
  }
  const std::uint32_t minus4 = r.ue();
  // The cap of 12 keeps the width at 16 bits or less.
  if (!r.ok() || minus4 > 12) return std::nullopt;
  sps.log2_max_frame_num = minus4 + 4;
  return sps;
}

std::optional<Slice> first_slice(const std::vector<Unit> &units, const std::optional<Sps> &sps) {
  for (const Unit &u : units) {
    if (u.type != kSlice && u.type != kIdr) continue;
    Slice s{u.type == kIdr, u.ref_idc, std::nullopt};
    if (sps) {
      const auto b = rbsp(u.bytes.subspan(1), 16);
      Bits r(b);
      r.ue();  // first_mb_in_slice
      r.ue();  // slice_type
      r.ue();  // pic_parameter_set_id
      if (sps->separate_colour_plane) r.bits(2);
      const std::uint32_t n = r.bits(sps->log2_max_frame_num);
      if (r.ok()) s.frame_num = n;
    }
    return s;
  }
  return std::nullopt;
}

bool FrameNumbers::next(const Slice &slice, unsigned log2_max_frame_num) {
  if (slice.idr) {
    last_ref_ = slice.frame_num.value_or(0);
    return true;
  }
  // Without a number or an earlier reference there is nothing to compare, so the frame passes;
  // checking starts with the first IDR.
  if (!slice.frame_num || !last_ref_) return true;
  // The number wraps at its width: with 4 bits, 15 is followed by (15 + 1) & 15 = 0.
  const std::uint32_t expected = (*last_ref_ + 1) & ((std::uint32_t{1} << log2_max_frame_num) - 1);
  const bool ok = *slice.frame_num == expected;
  // Non-reference frames leave last_ref_ alone, so several in a row all expect the same number.
  // After a gap the new number is taken over, so one loss is not reported again for each later
  // frame.
  if (slice.ref_idc != 0) last_ref_ = slice.frame_num;
  return ok;
}

}  // namespace zp::test_peer::h264
