#pragma once
// The stand-in's HEVC writer, behind the simulated HEVC encoders. Like the
// H.264 encoder it is lossless and deterministic, so tests can compare what
// a decoder shows with what went in: every changed 16x16 coding unit is sent
// as raw samples (PCM) and every unchanged one is skipped (a merge with zero
// motion from the previous picture, an exact copy). HEVC slices are CABAC
// only, so the few syntax elements this needs go through an arithmetic coder.
// Output is Annex B with 4-byte start codes; Main profile, 4:2:0, 8-bit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/h264_encoder.h"  // Nv12Frame, EncodedFrame, kInfiniteGop (shared)

namespace zp::platform::codec {

enum class HevcStatus {
  ok,
  not_configured,      // encode before a configuration was taken
  invalid_size,        // zero, odd, too large, or not the configured size
  invalid_frame_rate,  // a zero numerator or denominator
  invalid_gop,         // gop length 0
  no_level,            // no level holds this size at this rate
  invalid_frame,       // a pitch below the width or a plane shorter than it claims
};

struct HevcConfig {
  std::uint32_t width = 0;   // even, non-zero
  std::uint32_t height = 0;  // even, non-zero
  std::uint32_t frame_rate_num = 30;  // only picks the level
  std::uint32_t frame_rate_den = 1;
  std::uint32_t gop_length = 30;   // frames from one IDR to the next; kInfiniteGop
  bool output_aud = false;         // an access unit delimiter before every frame
  bool repeat_headers = false;     // VPS, SPS and PPS before every IDR, not only the first
};

// The longest side a level admits (level 6.2's square root of 8 x MaxLumaPs,
// in whole coding units); longer sides are invalid_size.
inline constexpr std::uint32_t kHevcMaxSide = 16880;

// EncodedFrame::frame_num: 0 for an IDR, then the picture order count LSBs.
class HevcWriter {
 public:
  HevcWriter() = default;
  HevcStatus configure(const HevcConfig &config);
  // A new size or `reset` starts over (next frame an IDR with VPS/SPS/PPS), as
  // does `force_idr`. On an error the previous configuration stays.
  HevcStatus reconfigure(const HevcConfig &config, bool reset, bool force_idr);
  // Appends one access unit (Annex B, 4-byte start codes) for `frame` to
  // `out`, a std::vector of bytes or a MappedBytes. On an error nothing is
  // appended and the state is as before.
  template <class Bytes>
  HevcStatus encode(const Nv12Frame &frame, bool force_idr, Bytes &out, EncodedFrame *info = nullptr);
  // VPS, SPS and PPS of the current configuration, each with its start code.
  std::vector<std::uint8_t> sequence_header() const;
  bool configured() const;
  const HevcConfig &config() const;

  // general_level_idc (30 times the level) of the current configuration.
  std::uint32_t level_idc() const { return level_idc_; }

 private:
  template <class Bytes>
  void append_vps(Bytes &out) const;
  template <class Bytes>
  void append_sps(Bytes &out) const;
  template <class Bytes>
  void append_pps(Bytes &out) const;
  // The slice data of one picture into rbsp_; returns its length.
  std::size_t write_slice(bool idr, std::uint32_t poc_lsb);

  HevcConfig config_{};
  bool configured_ = false;
  std::uint32_t level_idc_ = 0;
  std::uint32_t ctb_width_ = 0;  // coding units of 16 x 16 across
  std::uint32_t ctb_height_ = 0;

  bool idr_pending_ = true;      // next frame is an IDR
  bool headers_pending_ = true;  // next IDR carries VPS, SPS and PPS in any case
  std::uint32_t frames_since_idr_ = 0;
  // The last picture as the decoder holds it, padded to whole coding units
  // by repeating the last column and row; chroma stays interleaved.
  MappedBytes ref_luma_;
  MappedBytes ref_chroma_;
  // The frame being written, in the same form; kept to reuse its memory.
  MappedBytes cur_luma_;
  MappedBytes cur_chroma_;
  MappedBytes rbsp_;            // never shrinks: written through a pointer
  std::vector<std::uint8_t> above_skipped_;  // per column, the row above's cu_skip_flag
};

const char *to_string(HevcStatus status);

}  // namespace zp::platform::codec
