#include "codec/h264_encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "codec/nal_units.h"
#include "codec/nv12_planes.h"

namespace zp::platform::codec {

namespace {

constexpr std::uint32_t kMbSize = 16;
// The widest frame_num there is: a peer on an unreliable channel tells a lost
// run of frames by the next frame's number, and at 4 bits a run of 16 passed
// unseen, the frame after it decoded against the wrong reference.
constexpr std::uint32_t kLog2MaxFrameNum = 16;
constexpr std::uint32_t kMaxFrameNum = 1u << kLog2MaxFrameNum;

enum NalType : std::uint8_t {
  kNalSlice = 1,
  kNalIdrSlice = 5,
  kNalSps = 7,
  kNalPps = 8,
  kNalAud = 9,
};

// slice_type 5 and 7: every slice of the picture has this type (one slice here).
constexpr std::uint32_t kSliceTypeP = 5;
constexpr std::uint32_t kSliceTypeI = 7;
constexpr std::uint32_t kMbTypeIPcmInI = 25;
constexpr std::uint32_t kMbTypeIPcmInP = 30;  // intra types follow the 5 P types

// Writes an RBSP bit by bit, most significant bit first.
class BitWriter {
 public:
  explicit BitWriter(MappedBytes &buf) : buf_(buf) {}

  void bits(std::uint64_t value, unsigned count) {
    while (count-- > 0) bit(static_cast<unsigned>((value >> count) & 1u));
  }
  void bit(unsigned b) {
    cur_ = static_cast<std::uint8_t>((cur_ << 1) | (b & 1u));
    if (++used_ == 8) {
      buf_.push_back(cur_);
      cur_ = 0;
      used_ = 0;
    }
  }
  void flag(bool b) { bit(b ? 1u : 0u); }
  // Exp-Golomb: (len-1) zeros, then value+1 in len bits.
  void ue(std::uint32_t value) {
    const std::uint64_t v = std::uint64_t{value} + 1;
    const auto len = static_cast<unsigned>(std::bit_width(v));
    bits(0, len - 1);
    bits(v, len);
  }
  void se(std::int32_t value) {
    const std::int64_t v = value;
    ue(static_cast<std::uint32_t>(v > 0 ? 2 * v - 1 : -2 * v));
  }
  bool aligned() const { return used_ == 0; }
  void align_zero() {
    while (!aligned()) bit(0);
  }
  // Raw bytes at a byte boundary (PCM samples).
  void bytes(const std::uint8_t *p, std::size_t n) { buf_.insert(buf_.end(), p, p + n); }
  void trailing_bits() {
    bit(1);
    align_zero();
  }

 private:
  MappedBytes &buf_;
  std::uint8_t cur_ = 0;
  unsigned used_ = 0;
};

// One NAL unit in Annex B form; its header byte holds the reference
// importance and the type.
template <class Bytes>
void append_nal(Bytes &out, unsigned ref_idc, NalType type, const MappedBytes &rbsp) {
  append_nal_unit(out, {static_cast<std::uint8_t>((ref_idc << 5) | type)}, rbsp.data(), rbsp.size());
}

struct Level {
  std::uint32_t idc;
  std::uint64_t max_mbps;  // macroblocks per second
  std::uint64_t max_fs;    // macroblocks per frame
};

// Level limits of frame size and macroblock rate. Bit rate is not checked:
// raw samples exceed every level's bit rate, and decoders do not enforce it.
// Level 1b is left out: it differs from level 1 only in bit rate.
constexpr std::array<Level, 19> kLevels{{
    {10, 1485, 99},        {11, 3000, 396},       {12, 6000, 396},        {13, 11880, 396},
    {20, 11880, 396},      {21, 19800, 792},      {22, 20250, 1620},      {30, 40500, 1620},
    {31, 108000, 3600},    {32, 216000, 5120},    {40, 245760, 8192},     {41, 245760, 8192},
    {42, 522240, 8704},    {50, 589824, 22080},   {51, 983040, 36864},    {52, 2073600, 36864},
    {60, 4177920, 139264}, {61, 8355840, 139264}, {62, 16711680, 139264},
}};

// The smallest level whose frame size, side lengths (at most sqrt(8 MaxFS)
// macroblocks each) and macroblock rate hold the configuration; 0 for none.
std::uint32_t pick_level(std::uint32_t mb_width, std::uint32_t mb_height, std::uint32_t rate_num,
                         std::uint32_t rate_den) {
  const std::uint64_t fs = std::uint64_t{mb_width} * mb_height;
  for (const Level &level : kLevels) {
    if (fs > level.max_fs) continue;
    if (std::uint64_t{mb_width} * mb_width > 8 * level.max_fs) continue;
    if (std::uint64_t{mb_height} * mb_height > 8 * level.max_fs) continue;
    // fs * num / den <= max_mbps, without rounding.
    if (fs * rate_num > level.max_mbps * rate_den) continue;
    return level.idc;
  }
  return 0;
}

bool high_profile_syntax(std::uint32_t profile_idc) { return profile_idc >= 100; }

H264Status check_config(const H264Config &c) {
  if (c.width == 0 || c.height == 0 || c.width % 2 != 0 || c.height % 2 != 0)
    return H264Status::invalid_size;
  if (c.profile_idc != 66 && c.profile_idc != 77 && c.profile_idc != 100 && c.profile_idc != 244)
    return H264Status::invalid_profile;
  if (c.frame_rate_num == 0 || c.frame_rate_den == 0) return H264Status::invalid_frame_rate;
  if (c.gop_length == 0) return H264Status::invalid_gop;
  return H264Status::ok;
}

std::uint32_t mbs(std::uint32_t samples) {
  return static_cast<std::uint32_t>((std::uint64_t{samples} + kMbSize - 1) / kMbSize);
}

// pcm_alignment_zero_bits, then 256 luma samples in raster order, 64 Cb and 64 Cr.
void write_pcm(BitWriter &w, const MappedBytes &luma,
               const MappedBytes &chroma, std::uint32_t padded_w, std::uint32_t mbx,
               std::uint32_t mby) {
  w.align_zero();
  for (std::uint32_t r = 0; r < kMbSize; ++r)
    w.bytes(luma.data() + (std::size_t{mby} * kMbSize + r) * padded_w + mbx * kMbSize, kMbSize);
  std::array<std::uint8_t, 64> cb;
  std::array<std::uint8_t, 64> cr;
  for (std::uint32_t r = 0; r < 8; ++r) {
    const std::uint8_t *row = chroma.data() + (std::size_t{mby} * 8 + r) * padded_w + mbx * kMbSize;
    for (std::uint32_t c = 0; c < 8; ++c) {
      cb[r * 8 + c] = row[2 * c];
      cr[r * 8 + c] = row[2 * c + 1];
    }
  }
  w.bytes(cb.data(), cb.size());
  w.bytes(cr.data(), cr.size());
}

}  // namespace

const char *to_string(H264Status status) {
  switch (status) {
    case H264Status::ok: return "ok";
    case H264Status::not_configured: return "the encoder has no configuration yet";
    case H264Status::invalid_size: return "frame size is zero, odd or not the configured one";
    case H264Status::invalid_profile: return "profile is not 66, 77, 100 or 244";
    case H264Status::invalid_frame_rate: return "frame rate has a zero term";
    case H264Status::invalid_gop: return "GOP length is 0";
    case H264Status::no_level: return "no H.264 level holds this frame size at this rate";
    case H264Status::invalid_frame:
      return "frame planes are shorter than their pitch and size need";
  }
  return "unknown status";
}

H264Status H264Encoder::configure(const H264Config &config) {
  if (const H264Status s = check_config(config); s != H264Status::ok) return s;
  const std::uint32_t mb_width = mbs(config.width);
  const std::uint32_t mb_height = mbs(config.height);
  const std::uint32_t level =
      pick_level(mb_width, mb_height, config.frame_rate_num, config.frame_rate_den);
  if (level == 0) return H264Status::no_level;
  config_ = config;
  configured_ = true;
  level_idc_ = level;
  mb_width_ = mb_width;
  mb_height_ = mb_height;
  idr_pending_ = true;
  headers_pending_ = true;
  frames_since_idr_ = 0;
  ref_luma_.clear();
  ref_chroma_.clear();
  return H264Status::ok;
}

H264Status H264Encoder::reconfigure(const H264Config &config, bool reset, bool force_idr) {
  if (!configured_ || reset || config.width != config_.width || config.height != config_.height)
    return configure(config);
  if (const H264Status s = check_config(config); s != H264Status::ok) return s;
  const std::uint32_t level =
      pick_level(mb_width_, mb_height_, config.frame_rate_num, config.frame_rate_den);
  if (level == 0) return H264Status::no_level;
  // Anything the SPS or PPS carries is new: the next IDR must send them.
  const bool headers_changed = level != level_idc_ || config.profile_idc != config_.profile_idc ||
                               config.constrained_intra_pred != config_.constrained_intra_pred;
  config_ = config;
  level_idc_ = level;
  if (headers_changed) {
    idr_pending_ = true;
    headers_pending_ = true;
  }
  if (force_idr) idr_pending_ = true;
  return H264Status::ok;
}

template <class Bytes>
void H264Encoder::append_sps(Bytes &out) const {
  MappedBytes rbsp;
  BitWriter w(rbsp);
  const bool constrained_baseline = config_.profile_idc == 66;
  w.bits(config_.profile_idc, 8);
  w.flag(constrained_baseline);  // constraint_set0_flag
  w.flag(constrained_baseline);  // constraint_set1_flag
  w.bits(0, 4);                  // constraint_set2..5_flag
  w.bits(0, 2);                  // reserved_zero_2bits
  w.bits(level_idc_, 8);
  w.ue(0);  // seq_parameter_set_id
  if (high_profile_syntax(config_.profile_idc)) {
    w.ue(1);        // chroma_format_idc: 4:2:0
    w.ue(0);        // bit_depth_luma_minus8
    w.ue(0);        // bit_depth_chroma_minus8
    w.flag(false);  // qpprime_y_zero_transform_bypass_flag
    w.flag(false);  // seq_scaling_matrix_present_flag
  }
  w.ue(kLog2MaxFrameNum - 4);  // log2_max_frame_num_minus4
  w.ue(2);                     // pic_order_cnt_type: output order is decoding order
  w.ue(1);                     // max_num_ref_frames
  w.flag(false);               // gaps_in_frame_num_value_allowed_flag
  w.ue(mb_width_ - 1);         // pic_width_in_mbs_minus1
  w.ue(mb_height_ - 1);        // pic_height_in_map_units_minus1
  w.flag(true);                // frame_mbs_only_flag
  w.flag(true);                // direct_8x8_inference_flag
  const std::uint32_t crop_right = mb_width_ * kMbSize - config_.width;
  const std::uint32_t crop_bottom = mb_height_ * kMbSize - config_.height;
  const bool crop = crop_right != 0 || crop_bottom != 0;
  w.flag(crop);  // frame_cropping_flag
  if (crop) {
    // Offsets count 4:2:0 chroma samples: two luma samples each way.
    w.ue(0);                // frame_crop_left_offset
    w.ue(crop_right / 2);   // frame_crop_right_offset
    w.ue(0);                // frame_crop_top_offset
    w.ue(crop_bottom / 2);  // frame_crop_bottom_offset
  }
  w.flag(false);  // vui_parameters_present_flag
  w.trailing_bits();
  append_nal(out, 3, kNalSps, rbsp);
}

template <class Bytes>
void H264Encoder::append_pps(Bytes &out) const {
  MappedBytes rbsp;
  BitWriter w(rbsp);
  w.ue(0);        // pic_parameter_set_id
  w.ue(0);        // seq_parameter_set_id
  w.flag(false);  // entropy_coding_mode_flag: CAVLC
  w.flag(false);  // bottom_field_pic_order_in_frame_present_flag
  w.ue(0);        // num_slice_groups_minus1
  w.ue(0);        // num_ref_idx_l0_default_active_minus1
  w.ue(0);        // num_ref_idx_l1_default_active_minus1
  w.flag(false);  // weighted_pred_flag
  w.bits(0, 2);   // weighted_bipred_idc
  w.se(0);        // pic_init_qp_minus26
  w.se(0);        // pic_init_qs_minus26
  w.se(0);        // chroma_qp_index_offset
  w.flag(true);   // deblocking_filter_control_present_flag
  w.flag(config_.constrained_intra_pred);
  w.flag(false);  // redundant_pic_cnt_present_flag
  w.trailing_bits();
  append_nal(out, 3, kNalPps, rbsp);
}

std::vector<std::uint8_t> H264Encoder::sequence_header() const {
  std::vector<std::uint8_t> out;
  if (!configured_) return out;
  append_sps(out);
  append_pps(out);
  return out;
}

template <class Bytes>
H264Status H264Encoder::encode(const Nv12Frame &frame, bool force_idr, Bytes &out, EncodedFrame *info) {
  if (!configured_) return H264Status::not_configured;
  if (frame.width != config_.width || frame.height != config_.height)
    return H264Status::invalid_size;
  // Sizes are even and non-zero here (the configuration was checked).
  if (!planes::frame_fits(frame)) return H264Status::invalid_frame;

  const std::uint32_t padded_w = mb_width_ * kMbSize;
  const std::uint32_t padded_h = mb_height_ * kMbSize;
  MappedBytes &luma = cur_luma_;
  MappedBytes &chroma = cur_chroma_;
  planes::pad_frame(frame, padded_w, padded_h, luma, chroma);

  const bool gop_due =
      config_.gop_length != kInfiniteGop && frames_since_idr_ >= config_.gop_length;
  const bool idr = idr_pending_ || force_idr || gop_due || ref_luma_.empty();
  const std::uint32_t frame_num = idr ? 0 : frames_since_idr_ % kMaxFrameNum;

  if (config_.output_aud) {
    MappedBytes rbsp;
    BitWriter w(rbsp);
    w.bits(idr ? 0 : 1, 3);  // primary_pic_type: I only, or I and P
    w.trailing_bits();
    append_nal(out, 0, kNalAud, rbsp);
  }
  if (idr && (headers_pending_ || config_.repeat_sps_pps)) {
    append_sps(out);
    append_pps(out);
  }

  MappedBytes &rbsp = rbsp_;
  rbsp.clear();
  rbsp.reserve(luma.size() + chroma.size() + std::size_t{mb_width_} * mb_height_ * 4 + 64);
  BitWriter w(rbsp);
  w.ue(0);  // first_mb_in_slice
  w.ue(idr ? kSliceTypeI : kSliceTypeP);
  w.ue(0);                              // pic_parameter_set_id
  w.bits(frame_num, kLog2MaxFrameNum);  // frame_num
  if (idr) w.ue(next_idr_pic_id_);      // idr_pic_id
  // Picture order type 2 sends no order count.
  if (!idr) {
    w.flag(false);  // num_ref_idx_active_override_flag
    w.flag(false);  // ref_pic_list_modification_flag_l0
  }
  // dec_ref_pic_marking (every picture is a reference)
  if (idr) {
    w.flag(false);  // no_output_of_prior_pics_flag
    w.flag(false);  // long_term_reference_flag
  } else {
    w.flag(false);  // adaptive_ref_pic_marking_mode_flag: sliding window
  }
  w.se(0);  // slice_qp_delta
  w.ue(1);  // disable_deblocking_filter_idc: samples stay as sent

  const std::uint32_t mb_count = mb_width_ * mb_height_;
  if (idr) {
    for (std::uint32_t mb = 0; mb < mb_count; ++mb) {
      w.ue(kMbTypeIPcmInI);
      write_pcm(w, luma, chroma, padded_w, mb % mb_width_, mb / mb_width_);
    }
  } else {
    // Unchanged macroblocks are skipped: every motion vector predicts to 0
    // (neighbours are skips with 0 or intra), so a skip copies the reference.
    std::uint32_t skip_run = 0;
    for (std::uint32_t mb = 0; mb < mb_count; ++mb) {
      const std::uint32_t mbx = mb % mb_width_;
      const std::uint32_t mby = mb / mb_width_;
      if (planes::block_equal(luma.data(), chroma.data(), ref_luma_.data(), ref_chroma_.data(), padded_w, mbx,
                              mby)) {
        ++skip_run;
        continue;
      }
      w.ue(skip_run);
      skip_run = 0;
      w.ue(kMbTypeIPcmInP);
      write_pcm(w, luma, chroma, padded_w, mbx, mby);
    }
    // Trailing skips end the slice; after a coded last macroblock, the
    // trailing bits alone do.
    if (skip_run > 0) w.ue(skip_run);
  }
  w.trailing_bits();
  append_nal(out, idr ? 3 : 2, idr ? kNalIdrSlice : kNalSlice, rbsp);

  if (info != nullptr) *info = EncodedFrame{idr, frame_num};
  if (idr) {
    next_idr_pic_id_ ^= 1u;
    frames_since_idr_ = 1;
    idr_pending_ = false;
    headers_pending_ = false;
  } else {
    // Only its value mod 65536 is written and only its reaching the GOP length
    // matters, so an infinite GOP may let it wrap.
    ++frames_since_idr_;
  }
  ref_luma_.swap(luma);
  ref_chroma_.swap(chroma);
  return H264Status::ok;
}

template H264Status H264Encoder::encode(const Nv12Frame &, bool, std::vector<std::uint8_t> &, EncodedFrame *);
template H264Status H264Encoder::encode(const Nv12Frame &, bool, MappedBytes &, EncodedFrame *);

}  // namespace zp::platform::codec
