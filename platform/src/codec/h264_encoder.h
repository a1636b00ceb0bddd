#pragma once
// The stand-in's H.264 encoder, shared by the simulated hardware and software
// encoders. There is no GPU to do the real work, and the tests must compare
// what a decoder shows with what went in, so it is lossless and deterministic:
// every changed macroblock is sent as raw samples (I_PCM) and every unchanged
// one as a skip with a zero motion vector, which copies it from the previous
// frame exactly. Output is Annex B with 4-byte start codes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/mapped_memory.h"

namespace zp::platform::codec {

enum class H264Status {
  ok,
  not_configured,      // encode before a configuration was taken
  invalid_size,        // zero, odd, or not the configured size
  invalid_profile,     // not 66, 77, 100 or 244
  invalid_frame_rate,  // a zero numerator or denominator
  invalid_gop,         // gop length 0
  no_level,            // no level holds this size at this rate
  invalid_frame,       // a pitch below the width or a plane shorter than it claims
};

// Never again an IDR after the first (until forced, reset or resized).
inline constexpr std::uint32_t kInfiniteGop = 0xFFFFFFFFu;

struct H264Config {
  std::uint32_t width = 0;   // even, non-zero
  std::uint32_t height = 0;  // even, non-zero
  // 66 is written as Constrained Baseline (constraint_set0 and set1), which
  // is what I_PCM and P skips without B slices conform to.
  std::uint32_t profile_idc = 100;
  std::uint32_t frame_rate_num = 30;  // only picks the level
  std::uint32_t frame_rate_den = 1;
  std::uint32_t gop_length = 30;  // frames from one IDR to the next; kInfiniteGop
  bool output_aud = false;        // an access unit delimiter before every frame
  bool repeat_sps_pps = false;    // SPS and PPS before every IDR, not only the first
  bool constrained_intra_pred = false;
};

// One NV12 frame: a luma plane and an interleaved Cb/Cr plane of half the
// height, each with its own pitch; the spans cover what the caller owns.
struct Nv12Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> luma;
  std::size_t luma_pitch = 0;
  std::span<const std::uint8_t> chroma;
  std::size_t chroma_pitch = 0;
};

struct EncodedFrame {
  bool idr = false;
  std::uint32_t frame_num = 0;  // 0 for an IDR, frames since it mod 65536 after
};

class H264Encoder {
 public:
  H264Encoder() = default;

  // Checks and takes the configuration; the next frame is an IDR.
  H264Status configure(const H264Config &config);

  // A new configuration on a running encoder. A new size or `reset` starts
  // over (the next frame is an IDR with SPS and PPS), as does `force_idr`.
  // On an error the previous configuration stays.
  H264Status reconfigure(const H264Config &config, bool reset, bool force_idr);

  // Appends one access unit for `frame` to `out`, a std::vector of bytes or
  // a MappedBytes. On an error nothing is appended and the encoder's state
  // is as before.
  template <class Bytes>
  H264Status encode(const Nv12Frame &frame, bool force_idr, Bytes &out, EncodedFrame *info = nullptr);

  // SPS and PPS of the current configuration, each with its start code.
  std::vector<std::uint8_t> sequence_header() const;

  bool configured() const { return configured_; }
  const H264Config &config() const { return config_; }

 private:
  template <class Bytes>
  void append_sps(Bytes &out) const;
  template <class Bytes>
  void append_pps(Bytes &out) const;

  H264Config config_{};
  bool configured_ = false;
  std::uint32_t level_idc_ = 0;
  std::uint32_t mb_width_ = 0;
  std::uint32_t mb_height_ = 0;

  bool idr_pending_ = true;      // next frame is an IDR
  bool headers_pending_ = true;  // next IDR carries SPS and PPS in any case
  std::uint32_t frames_since_idr_ = 0;
  std::uint32_t next_idr_pic_id_ = 0;
  // The last frame as the decoder holds it: both planes padded to whole
  // macroblocks by replicating the last column and row; chroma stays interleaved.
  MappedBytes ref_luma_;
  MappedBytes ref_chroma_;
  // The frame being encoded, in the same form; kept to reuse its memory.
  MappedBytes cur_luma_;
  MappedBytes cur_chroma_;
  MappedBytes rbsp_;
};

const char *to_string(H264Status status);

}  // namespace zp::platform::codec
