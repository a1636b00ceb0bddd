#include "codec/hevc_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "codec/nal_units.h"
#include "codec/nv12_planes.h"

namespace zp::platform::codec {

namespace {

using planes::kBlockSize;  // CTB = minimum CB = PCM CB = 16

constexpr std::uint32_t kLog2MaxPocLsb = 8;
constexpr std::uint32_t kMaxPocLsb = 1u << kLog2MaxPocLsb;
// 26 + init_qp_minus26 (0) + slice_qp_delta (0): only picks the contexts' start.
constexpr int kSliceQp = 26;
constexpr std::uint32_t kChromaBlock = kBlockSize / 2;
constexpr std::size_t kPcmBytes = kBlockSize * kBlockSize + 2 * kChromaBlock * kChromaBlock;

enum NalType : std::uint8_t {
  kNalTrailR = 1,
  kNalIdrNLp = 20,  // no leading pictures: there are no B pictures
  kNalVps = 32,
  kNalSps = 33,
  kNalPps = 34,
  kNalAud = 35,
};

constexpr std::uint32_t kSliceTypeP = 1;
constexpr std::uint32_t kSliceTypeI = 2;

// Writes bits most significant first straight into a buffer the caller
// sized; the slice data is megabytes, so no per-bit growth checks.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t *p) : begin_(p), p_(p) {}

  // count <= 56
  void bits(std::uint64_t value, unsigned count) {
    if (count == 0) return;
    acc_ = (acc_ << count) | (value & ((std::uint64_t{1} << count) - 1));
    used_ += count;
    while (used_ >= 8) {
      used_ -= 8;
      *p_++ = static_cast<std::uint8_t>(acc_ >> used_);
    }
    acc_ &= (std::uint64_t{1} << used_) - 1;
  }
  // The arithmetic coder's output: one bit at a time, so without the masks.
  void bit(unsigned b) {
    acc_ = (acc_ << 1) | (b & 1u);
    if (++used_ == 8) {
      *p_++ = static_cast<std::uint8_t>(acc_);
      acc_ = 0;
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
  void align_zero() {
    if (used_ != 0) bits(0, 8 - used_);
  }
  void trailing_bits() {
    bit(1);
    align_zero();
  }
  // `n` bytes at a byte boundary, for the caller to fill.
  std::uint8_t *claim(std::size_t n) {
    std::uint8_t *at = p_;
    p_ += n;
    return at;
  }
  std::size_t size() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  std::uint8_t *begin_;
  std::uint8_t *p_;
  std::uint64_t acc_ = 0;
  unsigned used_ = 0;
};

// The arithmetic coder's state tables (H.265 9.3.4.3, the same as H.264's).
constexpr std::uint8_t kRangeTabLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    {95, 116, 137, 158},  {90, 110, 130, 150},  {85, 104, 123, 142},  {81, 99, 117, 135},
    {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},   {66, 80, 95, 110},
    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},
    {41, 50, 59, 69},     {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},
    {33, 41, 48, 56},     {32, 39, 46, 53},     {30, 37, 43, 50},     {29, 35, 41, 48},
    {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},     {23, 28, 33, 39},
    {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},
    {14, 18, 21, 24},     {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},
    {12, 14, 17, 20},     {11, 14, 16, 19},     {11, 13, 15, 18},     {10, 12, 15, 17},
    {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},      {8, 10, 12, 14},
    {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};
constexpr std::uint8_t kTransIdxLps[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
};
constexpr std::uint8_t kTransIdxMps[64] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
    23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,
    45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 62, 63,
};

// Context init values of the elements written. I slices use init type 0,
// P slices type 1 (no cabac_init_flag).
constexpr std::uint8_t kInitCuSkipFlag[3] = {197, 185, 201};
constexpr std::uint8_t kInitPredModeFlagP = 149;
constexpr std::uint8_t kInitPartModeI = 184;
constexpr std::uint8_t kInitPartModeP = 154;  // bin 0

struct Context {
  std::uint8_t state = 0;  // pStateIdx
  std::uint8_t mps = 0;    // valMps
};

Context init_context(unsigned init_value, int slice_qp) {
  const int m = static_cast<int>(init_value >> 4) * 5 - 45;
  const int n = (static_cast<int>(init_value & 15) << 3) - 16;
  const int pre = std::clamp(((m * std::clamp(slice_qp, 0, 51)) >> 4) + n, 1, 126);
  Context c;
  c.mps = pre <= 63 ? 0 : 1;
  c.state = static_cast<std::uint8_t>(c.mps != 0 ? pre - 64 : 63 - pre);
  return c;
}

// The arithmetic encoder: a 10-bit low, a 9-bit range, carries resolved by
// counting outstanding bits.
class CabacWriter {
 public:
  explicit CabacWriter(BitWriter &w) : w_(w) { start(); }

  // (Re)starts the engine: at the slice data and after PCM samples; the
  // contexts carry on.
  void start() {
    low_ = 0;
    range_ = 510;
    outstanding_ = 0;
    first_bit_ = true;
  }

  void decision(Context &c, unsigned bin) {
    const unsigned lps = kRangeTabLps[c.state][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != c.mps) {
      low_ += range_;
      range_ = lps;
      if (c.state == 0) c.mps = static_cast<std::uint8_t>(1 - c.mps);
      c.state = kTransIdxLps[c.state];
    } else {
      c.state = kTransIdxMps[c.state];
    }
    renormalize();
  }

  // A terminating bin (pcm_flag, end_of_slice_segment_flag). A 1 flushes
  // the engine: its last bit written is a 1, which ends the slice as its
  // stop bit or precedes the PCM alignment; the writer is not aligned yet.
  void terminate(bool bin) {
    range_ -= 2;
    if (bin) {
      low_ += range_;
      range_ = 2;
      renormalize();
      put_bit((low_ >> 9) & 1u);
      w_.bits(((low_ >> 7) & 3u) | 1u, 2);
    } else {
      renormalize();
    }
  }

 private:
  void renormalize() {
    while (range_ < 256) {
      if (low_ < 256) {
        put_bit(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        put_bit(1);
      } else {
        low_ -= 256;
        ++outstanding_;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }
  void put_bit(unsigned b) {
    if (first_bit_)
      first_bit_ = false;
    else
      w_.bit(b);
    // Long runs come from long runs of skips: write them in words.
    const std::uint64_t fill = b != 0 ? 0 : ~std::uint64_t{0};
    while (outstanding_ > 0) {
      const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(outstanding_, 32));
      w_.bits(fill, n);
      outstanding_ -= n;
    }
  }

  BitWriter &w_;
  std::uint32_t low_ = 0;
  std::uint32_t range_ = 510;
  std::uint64_t outstanding_ = 0;
  bool first_bit_ = true;
};

// One NAL unit in Annex B form; its two header bytes hold the type, layer 0
// and temporal id 0.
template <class Bytes>
void append_nal(Bytes &out, NalType type, const std::uint8_t *rbsp, std::size_t size) {
  append_nal_unit(out, {static_cast<std::uint8_t>(type << 1), 1}, rbsp, size);
}

// Parameter sets and delimiters are a few dozen bytes.
class SmallNal {
 public:
  SmallNal() : w(buf_.data()) {}
  template <class Bytes>
  void append_to(Bytes &out, NalType type) {
    w.trailing_bits();
    append_nal(out, type, buf_.data(), w.size());
  }

 private:
  std::array<std::uint8_t, 256> buf_{};

 public:
  BitWriter w;
};

struct Level {
  std::uint32_t idc;          // general_level_idc: 30 times the level
  std::uint64_t max_luma_ps;  // samples per picture
  std::uint64_t max_luma_sr;  // samples per second
};

// Picture size and sample rate limits of the Main tier. Bit rate is not
// checked: raw samples exceed every level's, and decoders do not enforce it.
constexpr std::array<Level, 13> kLevels{{
    {30, 36864, 552960},
    {60, 122880, 3686400},
    {63, 245760, 7372800},
    {90, 552960, 16588800},
    {93, 983040, 33177600},
    {120, 2228224, 66846720},
    {123, 2228224, 133693440},
    {150, 8912896, 267386880},
    {153, 8912896, 534773760},
    {156, 8912896, 1069547520},
    {180, 35651584, 1069547520},
    {183, 35651584, 2139095040},
    {186, 35651584, 4278190080},
}};

// The smallest level whose picture size, side lengths (at most sqrt(8
// MaxLumaPs) each) and sample rate hold the coded (padded) picture; 0 for none.
std::uint32_t pick_level(std::uint64_t width, std::uint64_t height, std::uint32_t rate_num,
                         std::uint32_t rate_den) {
  const std::uint64_t ps = width * height;
  for (const Level &level : kLevels) {
    if (ps > level.max_luma_ps) continue;
    if (width * width > 8 * level.max_luma_ps) continue;
    if (height * height > 8 * level.max_luma_ps) continue;
    // ps * num / den <= max_luma_sr, without rounding; ps < 2^29, num < 2^32.
    if (ps * rate_num > level.max_luma_sr * rate_den) continue;
    return level.idc;
  }
  return 0;
}

std::uint64_t padded(std::uint32_t samples) { return planes::blocks(samples) * kBlockSize; }

HevcStatus check_config(const HevcConfig &c) {
  if (c.width == 0 || c.height == 0 || c.width % 2 != 0 || c.height % 2 != 0)
    return HevcStatus::invalid_size;
  if (padded(c.width) > kHevcMaxSide || padded(c.height) > kHevcMaxSide)
    return HevcStatus::invalid_size;
  if (c.frame_rate_num == 0 || c.frame_rate_den == 0) return HevcStatus::invalid_frame_rate;
  if (c.gop_length == 0) return HevcStatus::invalid_gop;
  return HevcStatus::ok;
}

// Main profile, Main tier, progressive frames, no sub-layers.
void write_profile_tier_level(BitWriter &w, std::uint32_t level_idc) {
  w.bits(0, 2);  // general_profile_space
  w.bit(0);      // general_tier_flag: Main
  w.bits(1, 5);  // general_profile_idc: Main
  // general_profile_compatibility_flag[j]: Main, and Main 10 which a Main
  // stream also conforms to.
  for (unsigned j = 0; j < 32; ++j) w.flag(j == 1 || j == 2);
  w.bit(1);       // general_progressive_source_flag
  w.bit(0);       // general_interlaced_source_flag
  w.bit(0);       // general_non_packed_constraint_flag
  w.bit(1);       // general_frame_only_constraint_flag
  w.bits(0, 43);  // general_reserved_zero_43bits
  w.bit(0);       // general_reserved_zero_bit
  w.bits(level_idc, 8);
}

// pcm_sample(): 256 luma samples in raster order, 64 Cb, 64 Cr; the rows
// are copied whole, the chroma pairs split in a local block first (which
// nothing else can alias, so the split vectorises).
void write_pcm(BitWriter &w, const std::uint8_t *luma, const std::uint8_t *chroma, std::uint32_t padded_w,
               std::uint32_t cx, std::uint32_t cy) {
  std::array<std::uint8_t, 2 * kChromaBlock * kChromaBlock> split;
  const std::uint8_t *src = chroma + std::size_t{cy} * kChromaBlock * padded_w + cx * kBlockSize;
  for (std::uint32_t r = 0; r < kChromaBlock; ++r, src += padded_w) {
    for (std::uint32_t c = 0; c < kChromaBlock; ++c) {
      split[r * kChromaBlock + c] = src[2 * c];
      split[kChromaBlock * kChromaBlock + r * kChromaBlock + c] = src[2 * c + 1];
    }
  }
  std::uint8_t *dst = w.claim(kPcmBytes);
  src = luma + std::size_t{cy} * kBlockSize * padded_w + cx * kBlockSize;
  for (std::uint32_t r = 0; r < kBlockSize; ++r, src += padded_w, dst += kBlockSize)
    std::memcpy(dst, src, kBlockSize);
  std::memcpy(dst, split.data(), split.size());
}

}  // namespace

const char *to_string(HevcStatus status) {
  switch (status) {
    case HevcStatus::ok: return "ok";
    case HevcStatus::not_configured: return "the HEVC writer has no configuration yet";
    case HevcStatus::invalid_size:
      return "frame size is zero, odd, too large or not the configured one";
    case HevcStatus::invalid_frame_rate: return "frame rate has a zero term";
    case HevcStatus::invalid_gop: return "GOP length is 0";
    case HevcStatus::no_level: return "no HEVC level holds this frame size at this rate";
    case HevcStatus::invalid_frame:
      return "frame planes are shorter than their pitch and size need";
  }
  return "unknown status";
}

bool HevcWriter::configured() const { return configured_; }

const HevcConfig &HevcWriter::config() const { return config_; }

HevcStatus HevcWriter::configure(const HevcConfig &config) {
  if (const HevcStatus s = check_config(config); s != HevcStatus::ok) return s;
  const std::uint32_t level =
      pick_level(padded(config.width), padded(config.height), config.frame_rate_num, config.frame_rate_den);
  if (level == 0) return HevcStatus::no_level;
  config_ = config;
  configured_ = true;
  level_idc_ = level;
  ctb_width_ = static_cast<std::uint32_t>(planes::blocks(config.width));
  ctb_height_ = static_cast<std::uint32_t>(planes::blocks(config.height));
  idr_pending_ = true;
  headers_pending_ = true;
  frames_since_idr_ = 0;
  ref_luma_.clear();
  ref_chroma_.clear();
  above_skipped_.assign(ctb_width_, 0);
  return HevcStatus::ok;
}

HevcStatus HevcWriter::reconfigure(const HevcConfig &config, bool reset, bool force_idr) {
  if (!configured_ || reset || config.width != config_.width || config.height != config_.height)
    return configure(config);
  if (const HevcStatus s = check_config(config); s != HevcStatus::ok) return s;
  const std::uint32_t level = pick_level(std::uint64_t{ctb_width_} * kBlockSize,
                                         std::uint64_t{ctb_height_} * kBlockSize,
                                         config.frame_rate_num, config.frame_rate_den);
  if (level == 0) return HevcStatus::no_level;
  // The level is all the parameter sets carry that a rate can change.
  if (level != level_idc_) {
    idr_pending_ = true;
    headers_pending_ = true;
  }
  config_ = config;
  level_idc_ = level;
  if (force_idr) idr_pending_ = true;
  return HevcStatus::ok;
}

template <class Bytes>
void HevcWriter::append_vps(Bytes &out) const {
  SmallNal nal;
  BitWriter &w = nal.w;
  w.bits(0, 4);       // vps_video_parameter_set_id
  w.bit(1);           // vps_base_layer_internal_flag
  w.bit(1);           // vps_base_layer_available_flag
  w.bits(0, 6);       // vps_max_layers_minus1
  w.bits(0, 3);       // vps_max_sub_layers_minus1
  w.bit(1);           // vps_temporal_id_nesting_flag
  w.bits(0xFFFF, 16);  // vps_reserved_0xffff_16bits
  write_profile_tier_level(w, level_idc_);
  w.bit(1);      // vps_sub_layer_ordering_info_present_flag
  w.ue(1);       // vps_max_dec_pic_buffering_minus1: the reference and the current picture
  w.ue(0);       // vps_max_num_reorder_pics
  w.ue(0);       // vps_max_latency_increase_plus1
  w.bits(0, 6);  // vps_max_layer_id
  w.ue(0);       // vps_num_layer_sets_minus1
  w.bit(0);      // vps_timing_info_present_flag
  w.bit(0);      // vps_extension_flag
  nal.append_to(out, kNalVps);
}

template <class Bytes>
void HevcWriter::append_sps(Bytes &out) const {
  SmallNal nal;
  BitWriter &w = nal.w;
  w.bits(0, 4);  // sps_video_parameter_set_id
  w.bits(0, 3);  // sps_max_sub_layers_minus1
  w.bit(1);      // sps_temporal_id_nesting_flag
  write_profile_tier_level(w, level_idc_);
  w.ue(0);  // sps_seq_parameter_set_id
  w.ue(1);  // chroma_format_idc: 4:2:0
  const std::uint32_t coded_w = ctb_width_ * kBlockSize;
  const std::uint32_t coded_h = ctb_height_ * kBlockSize;
  w.ue(coded_w);  // pic_width_in_luma_samples
  w.ue(coded_h);  // pic_height_in_luma_samples
  const std::uint32_t crop_right = coded_w - config_.width;
  const std::uint32_t crop_bottom = coded_h - config_.height;
  const bool crop = crop_right != 0 || crop_bottom != 0;
  w.flag(crop);  // conformance_window_flag
  if (crop) {
    // Offsets count 4:2:0 chroma samples: two luma samples each way.
    w.ue(0);                // conf_win_left_offset
    w.ue(crop_right / 2);   // conf_win_right_offset
    w.ue(0);                // conf_win_top_offset
    w.ue(crop_bottom / 2);  // conf_win_bottom_offset
  }
  w.ue(0);                   // bit_depth_luma_minus8
  w.ue(0);                   // bit_depth_chroma_minus8
  w.ue(kLog2MaxPocLsb - 4);  // log2_max_pic_order_cnt_lsb_minus4
  w.bit(1);                  // sps_sub_layer_ordering_info_present_flag
  w.ue(1);                   // sps_max_dec_pic_buffering_minus1
  w.ue(0);                   // sps_max_num_reorder_pics
  w.ue(0);                   // sps_max_latency_increase_plus1
  w.ue(1);                   // log2_min_luma_coding_block_size_minus3: 16
  w.ue(0);                   // log2_diff_max_min_luma_coding_block_size: CTB 16
  w.ue(0);                   // log2_min_luma_transform_block_size_minus2: 4
  w.ue(2);                   // log2_diff_max_min_luma_transform_block_size: 16
  w.ue(0);                   // max_transform_hierarchy_depth_inter
  w.ue(0);                   // max_transform_hierarchy_depth_intra
  w.bit(0);                  // scaling_list_enabled_flag
  w.bit(0);                  // amp_enabled_flag
  w.bit(0);                  // sample_adaptive_offset_enabled_flag
  w.bit(1);                  // pcm_enabled_flag
  w.bits(7, 4);              // pcm_sample_bit_depth_luma_minus1: 8 bits
  w.bits(7, 4);              // pcm_sample_bit_depth_chroma_minus1
  w.ue(1);                   // log2_min_pcm_luma_coding_block_size_minus3: 16
  w.ue(0);                   // log2_diff_max_min_pcm_luma_coding_block_size
  w.bit(1);                  // pcm_loop_filter_disabled_flag: samples stay as sent
  w.ue(1);                   // num_short_term_ref_pic_sets
  // st_ref_pic_set(0): the previous picture only
  w.ue(1);   // num_negative_pics
  w.ue(0);   // num_positive_pics
  w.ue(0);   // delta_poc_s0_minus1
  w.bit(1);  // used_by_curr_pic_s0_flag
  w.bit(0);  // long_term_ref_pics_present_flag
  w.bit(0);  // sps_temporal_mvp_enabled_flag
  w.bit(0);  // strong_intra_smoothing_enabled_flag
  w.bit(0);  // vui_parameters_present_flag
  w.bit(0);  // sps_extension_present_flag
  nal.append_to(out, kNalSps);
}

template <class Bytes>
void HevcWriter::append_pps(Bytes &out) const {
  SmallNal nal;
  BitWriter &w = nal.w;
  w.ue(0);       // pps_pic_parameter_set_id
  w.ue(0);       // pps_seq_parameter_set_id
  w.bit(0);      // dependent_slice_segments_enabled_flag
  w.bit(0);      // output_flag_present_flag
  w.bits(0, 3);  // num_extra_slice_header_bits
  w.bit(0);      // sign_data_hiding_enabled_flag
  w.bit(0);      // cabac_init_present_flag
  w.ue(0);       // num_ref_idx_l0_default_active_minus1
  w.ue(0);       // num_ref_idx_l1_default_active_minus1
  w.se(0);       // init_qp_minus26
  w.bit(0);      // constrained_intra_pred_flag
  w.bit(0);      // transform_skip_enabled_flag
  w.bit(0);      // cu_qp_delta_enabled_flag
  w.se(0);       // pps_cb_qp_offset
  w.se(0);       // pps_cr_qp_offset
  w.bit(0);      // pps_slice_chroma_qp_offsets_present_flag
  w.bit(0);      // weighted_pred_flag
  w.bit(0);      // weighted_bipred_flag
  w.bit(0);      // transquant_bypass_enabled_flag
  w.bit(0);      // tiles_enabled_flag
  w.bit(0);      // entropy_coding_sync_enabled_flag
  w.bit(0);      // pps_loop_filter_across_slices_enabled_flag
  w.bit(1);      // deblocking_filter_control_present_flag
  w.bit(0);      // deblocking_filter_override_enabled_flag
  w.bit(1);      // pps_deblocking_filter_disabled_flag: skips copy exactly
  w.bit(0);      // pps_scaling_list_data_present_flag
  w.bit(0);      // lists_modification_present_flag
  w.ue(0);       // log2_parallel_merge_level_minus2
  w.bit(0);      // slice_segment_header_extension_present_flag
  w.bit(0);      // pps_extension_present_flag
  nal.append_to(out, kNalPps);
}

std::vector<std::uint8_t> HevcWriter::sequence_header() const {
  std::vector<std::uint8_t> out;
  if (!configured_) return out;
  append_vps(out);
  append_sps(out);
  append_pps(out);
  return out;
}

std::size_t HevcWriter::write_slice(bool idr, std::uint32_t poc_lsb) {
  const std::uint32_t ctbs = ctb_width_ * ctb_height_;
  // The header, then per coding unit its samples and at most five bins
  // (each a few bits at worst) and the alignment before the samples.
  const std::size_t bound = 64 + std::size_t{ctbs} * (kPcmBytes + 16);
  if (rbsp_.size() < bound) rbsp_.resize(bound);
  BitWriter w(rbsp_.data());

  // slice_segment_header()
  w.bit(1);              // first_slice_segment_in_pic_flag
  if (idr) w.bit(0);     // no_output_of_prior_pics_flag
  w.ue(0);               // slice_pic_parameter_set_id
  w.ue(idr ? kSliceTypeI : kSliceTypeP);
  if (!idr) {
    w.bits(poc_lsb, kLog2MaxPocLsb);  // slice_pic_order_cnt_lsb
    w.bit(1);                         // short_term_ref_pic_set_sps_flag: the only set
    w.bit(0);                         // num_ref_idx_active_override_flag
    w.ue(4);                          // five_minus_max_num_merge_cand: one candidate
  }
  w.se(0);  // slice_qp_delta
  // byte_alignment()
  w.bit(1);
  w.align_zero();

  // slice_segment_data(): one coding unit per CTU, no split flags (CTB is
  // the minimum size). Skips predict from the previous picture with the
  // only merge candidate: a neighbour's zero motion or the zero candidate.
  Context part_mode = init_context(idr ? kInitPartModeI : kInitPartModeP, kSliceQp);
  Context pred_mode = init_context(kInitPredModeFlagP, kSliceQp);
  std::array<Context, 3> skip_flag{};
  for (std::size_t i = 0; i < skip_flag.size(); ++i)
    skip_flag[i] = init_context(kInitCuSkipFlag[i], kSliceQp);
  CabacWriter cabac(w);
  const std::uint32_t padded_w = ctb_width_ * kBlockSize;
  // Locals: the bytes written could alias the members as far as the
  // compiler knows, which would reload them for every unit.
  const std::uint8_t *const cur_luma = cur_luma_.data();
  const std::uint8_t *const cur_chroma = cur_chroma_.data();
  const std::uint8_t *const ref_luma = ref_luma_.data();
  const std::uint8_t *const ref_chroma = ref_chroma_.data();
  std::uint8_t *const above_skipped = above_skipped_.data();
  for (std::uint32_t cy = 0; cy < ctb_height_; ++cy) {
    bool left_skipped = false;  // a row's first unit has no left neighbour
    for (std::uint32_t cx = 0; cx < ctb_width_; ++cx) {
      bool skipped = false;
      if (!idr) {
        skipped = planes::block_equal(cur_luma, cur_chroma, ref_luma, ref_chroma, padded_w, cx, cy);
        // ctxInc: skipped neighbours left and above, where they exist.
        const unsigned inc = (left_skipped ? 1u : 0u) + (cy > 0 && above_skipped[cx] != 0 ? 1u : 0u);
        cabac.decision(skip_flag[inc], skipped ? 1u : 0u);  // cu_skip_flag
        left_skipped = skipped;
        above_skipped[cx] = skipped ? 1 : 0;
      }
      if (!skipped) {
        if (!idr) cabac.decision(pred_mode, 1);  // pred_mode_flag: intra
        cabac.decision(part_mode, 1);            // part_mode: PART_2Nx2N
        cabac.terminate(true);                   // pcm_flag
        w.align_zero();                          // pcm_alignment_zero_bit
        write_pcm(w, cur_luma, cur_chroma, padded_w, cx, cy);
        cabac.start();
      }
      // end_of_slice_segment_flag; the last one's flush writes the stop bit.
      cabac.terminate(cy + 1 == ctb_height_ && cx + 1 == ctb_width_);
    }
  }
  w.align_zero();  // rbsp_slice_segment_trailing_bits after the stop bit
  return w.size();
}

template <class Bytes>
HevcStatus HevcWriter::encode(const Nv12Frame &frame, bool force_idr, Bytes &out, EncodedFrame *info) {
  if (!configured_) return HevcStatus::not_configured;
  if (frame.width != config_.width || frame.height != config_.height) return HevcStatus::invalid_size;
  // Sizes are even and non-zero here (the configuration was checked).
  if (!planes::frame_fits(frame)) return HevcStatus::invalid_frame;

  planes::pad_frame(frame, ctb_width_ * kBlockSize, ctb_height_ * kBlockSize, cur_luma_, cur_chroma_);

  const bool gop_due = config_.gop_length != kInfiniteGop && frames_since_idr_ >= config_.gop_length;
  const bool idr = idr_pending_ || force_idr || gop_due || ref_luma_.empty();
  // Only the LSBs are written, so an infinite GOP may let the count wrap
  // (2^32 is a multiple of their period).
  const std::uint32_t poc_lsb = idr ? 0 : frames_since_idr_ % kMaxPocLsb;

  if (config_.output_aud) {
    SmallNal aud;
    aud.w.bits(idr ? 0 : 1, 3);  // pic_type: I only, or P and I
    aud.append_to(out, kNalAud);
  }
  if (idr && (headers_pending_ || config_.repeat_headers)) {
    append_vps(out);
    append_sps(out);
    append_pps(out);
  }
  const std::size_t size = write_slice(idr, poc_lsb);
  append_nal(out, idr ? kNalIdrNLp : kNalTrailR, rbsp_.data(), size);

  if (info != nullptr) *info = EncodedFrame{idr, poc_lsb};
  if (idr) {
    frames_since_idr_ = 1;
    idr_pending_ = false;
    headers_pending_ = false;
  } else {
    ++frames_since_idr_;
  }
  ref_luma_.swap(cur_luma_);
  ref_chroma_.swap(cur_chroma_);
  return HevcStatus::ok;
}

template HevcStatus HevcWriter::encode(const Nv12Frame &, bool, std::vector<std::uint8_t> &, EncodedFrame *);
template HevcStatus HevcWriter::encode(const Nv12Frame &, bool, MappedBytes &, EncodedFrame *);

}  // namespace zp::platform::codec
