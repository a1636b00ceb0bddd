// The encoder's stream read back with a small parser of our own: which NAL
// units come when, slice types, frame_num and idr_pic_id, SPS fields and the
// level, that unchanged macroblocks are skipped; and bad input refused.
#include "codec/h264_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "frames.h"

namespace {

using codec_test::Frame;
using zp::platform::codec::EncodedFrame;
using zp::platform::codec::H264Config;
using zp::platform::codec::H264Encoder;
using zp::platform::codec::H264Status;
using zp::platform::codec::kInfiniteGop;
using zp::platform::codec::Nv12Frame;

struct Nal {
  unsigned ref_idc = 0;
  unsigned type = 0;
  std::vector<std::uint8_t> rbsp;  // emulation prevention removed
};

// Splits Annex B; every unit must start with a 4-byte start code.
std::vector<Nal> split(const std::vector<std::uint8_t> &s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1) starts.push_back(i);
  std::vector<Nal> nals;
  EXPECT_TRUE(!starts.empty() && starts[0] == 0) << "stream does not open with a start code";
  for (std::size_t n = 0; n < starts.size(); ++n) {
    const std::size_t begin = starts[n] + 4;
    const std::size_t end = n + 1 < starts.size() ? starts[n + 1] : s.size();
    if (begin >= end) {
      ADD_FAILURE() << "empty NAL unit";
      continue;
    }
    Nal nal;
    EXPECT_EQ(s[begin] & 0x80, 0) << "forbidden_zero_bit";
    nal.ref_idc = (s[begin] >> 5) & 3;
    nal.type = s[begin] & 0x1F;
    unsigned zeros = 0;
    for (std::size_t i = begin + 1; i < end; ++i) {
      if (zeros >= 2) {
        EXPECT_GE(s[i], 3) << "start code emulated inside a NAL unit";
        if (s[i] == 3) {
          zeros = 0;
          continue;
        }
      }
      nal.rbsp.push_back(s[i]);
      zeros = s[i] == 0 ? zeros + 1 : 0;
    }
    nals.push_back(std::move(nal));
  }
  return nals;
}

class BitReader {
 public:
  explicit BitReader(const std::vector<std::uint8_t> &b) : b_(b) {}
  std::uint32_t u(unsigned n) {
    std::uint32_t v = 0;
    while (n-- > 0) {
      if (pos_ >= b_.size() * 8) {
        overrun_ = true;
        return 0;
      }
      v = (v << 1) | ((b_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return v;
  }
  std::uint32_t ue() {
    unsigned zeros = 0;
    while (u(1) == 0 && !overrun_) ++zeros;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + u(zeros));
  }
  std::int32_t se() {
    const std::uint32_t k = ue();
    return k % 2 ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }
  // What is left is exactly the stop bit and zero bits to the end.
  bool at_trailing_bits() {
    if (u(1) != 1) return false;
    while (pos_ % 8 != 0)
      if (u(1) != 0) return false;
    return pos_ == b_.size() * 8 && !overrun_;
  }
  bool overrun() const { return overrun_; }
  bool aligned() const { return pos_ % 8 == 0; }

 private:
  const std::vector<std::uint8_t> &b_;
  std::size_t pos_ = 0;
  bool overrun_ = false;
};

struct Sps {
  std::uint32_t profile = 0, constraint_flags = 0, level = 0;
  std::uint32_t chroma_format = 1;
  std::uint32_t log2_max_frame_num = 0, poc_type = 0, refs = 0;
  std::uint32_t mb_width = 0, mb_height = 0;
  bool frame_mbs_only = false, cropping = false, vui = false, trailing = false;
  std::uint32_t crop[4] = {};
};

Sps parse_sps(const Nal &nal) {
  BitReader r(nal.rbsp);
  Sps s;
  s.profile = r.u(8);
  s.constraint_flags = r.u(8);
  s.level = r.u(8);
  EXPECT_EQ(r.ue(), 0u);  // seq_parameter_set_id
  if (s.profile >= 100) {
    s.chroma_format = r.ue();
    EXPECT_EQ(r.ue(), 0u);  // bit depths
    EXPECT_EQ(r.ue(), 0u);
    EXPECT_EQ(r.u(2), 0u);  // transform bypass, scaling matrix
  }
  s.log2_max_frame_num = r.ue() + 4;
  s.poc_type = r.ue();
  s.refs = r.ue();
  EXPECT_EQ(r.u(1), 0u);  // gaps allowed
  s.mb_width = r.ue() + 1;
  s.mb_height = r.ue() + 1;
  s.frame_mbs_only = r.u(1) == 1;
  r.u(1);  // direct_8x8_inference
  s.cropping = r.u(1) == 1;
  if (s.cropping)
    for (auto &c : s.crop) c = r.ue();
  s.vui = r.u(1) == 1;
  s.trailing = r.at_trailing_bits();
  return s;
}

struct Slice {
  unsigned nal_type = 0;
  std::uint32_t slice_type = 0, frame_num = 0, idr_pic_id = 0, deblocking = 0;
  std::vector<std::uint32_t> coded;            // addresses of the I_PCM macroblocks
  std::vector<std::vector<std::uint8_t>> pcm;  // their 256 luma, 64 Cb, 64 Cr samples
  bool ends_cleanly = false;                   // slice data ends with the trailing bits
};

// The slice header as this encoder writes it (POC type 2, 16-bit frame_num),
// then the slice data: skip runs and I_PCM macroblocks.
Slice parse_slice(const Nal &nal, std::uint32_t mb_count) {
  BitReader r(nal.rbsp);
  Slice s;
  s.nal_type = nal.type;
  const bool idr = nal.type == 5;
  EXPECT_EQ(r.ue(), 0u);  // first_mb_in_slice
  s.slice_type = r.ue();
  EXPECT_EQ(r.ue(), 0u);  // pic_parameter_set_id
  s.frame_num = r.u(16);
  if (idr) s.idr_pic_id = r.ue();
  if (!idr) {
    EXPECT_EQ(r.u(2), 0u);  // no override, no list modification
  }
  EXPECT_EQ(r.u(idr ? 2 : 1), 0u);  // reference marking
  EXPECT_EQ(r.se(), 0);             // slice_qp_delta
  s.deblocking = r.ue();
  const bool p = s.slice_type % 5 == 0;
  std::uint32_t mb = 0;
  while (mb < mb_count && !r.overrun()) {
    if (p) {
      mb += r.ue();
      if (mb >= mb_count) break;
    }
    EXPECT_EQ(r.ue(), p ? 30u : 25u) << "mb_type of macroblock " << mb;
    while (!r.aligned() && !r.overrun()) EXPECT_EQ(r.u(1), 0u) << "pcm_alignment_zero_bit";
    std::vector<std::uint8_t> samples;
    for (int i = 0; i < 256 + 64 + 64 && !r.overrun(); ++i)
      samples.push_back(static_cast<std::uint8_t>(r.u(8)));
    s.pcm.push_back(std::move(samples));
    s.coded.push_back(mb++);
  }
  s.ends_cleanly = mb == mb_count && r.at_trailing_bits();
  return s;
}

struct Unit {
  std::vector<unsigned> types;  // NAL unit types in order
  std::vector<Nal> nals;
  EncodedFrame info;
};

class Stream {
 public:
  explicit Stream(const H264Config &c) { EXPECT_EQ(encoder.configure(c), H264Status::ok); }
  Unit encode(const Frame &f, bool force = false) {
    std::vector<std::uint8_t> out;
    Unit u;
    EXPECT_EQ(encoder.encode(f.view(), force, out, &u.info), H264Status::ok);
    u.nals = split(out);
    for (const Nal &n : u.nals) u.types.push_back(n.type);
    return u;
  }
  H264Encoder encoder;
};

H264Config config_of(std::uint32_t w, std::uint32_t h, std::uint32_t profile = 100) {
  H264Config c;
  c.width = w;
  c.height = h;
  c.profile_idc = profile;
  return c;
}

// IDRs at the start, every GOP, when forced and after a reset; idr_pic_id
// alternating; frame_num counting from each IDR; NAL types per access unit
// with and without the AUD and repeated parameter sets.
TEST(H264Stream, IdrCadenceAndNumbering) {
  for (const bool aud : {false, true})
    for (const bool repeat : {false, true}) {
      SCOPED_TRACE(std::string("aud ") + (aud ? "on" : "off") + ", repeat " +
                   (repeat ? "on" : "off"));
      H264Config c = config_of(32, 32);
      c.gop_length = 5;
      c.output_aud = aud;
      c.repeat_sps_pps = repeat;
      Stream s(c);
      Frame f(32, 32, 9);
      struct Step {
        bool force, reset, idr;
        std::uint32_t frame_num, idr_pic_id;
        bool headers;  // SPS and PPS whether or not repeated
      };
      const std::vector<Step> steps = {
          {false, false, true, 0, 0, true},   {false, false, false, 1, 0, false},
          {false, false, false, 2, 0, false}, {false, false, false, 3, 0, false},
          {false, false, false, 4, 0, false}, {false, false, true, 0, 1, false},  // GOP
          {false, false, false, 1, 0, false}, {true, false, true, 0, 0, false},   // forced
          {false, false, false, 1, 0, false}, {false, false, false, 2, 0, false},
          {false, true, true, 0, 1, true},  // reset
          {false, false, false, 1, 0, false},
      };
      for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Step &st = steps[i];
        if (st.reset) {
          ASSERT_EQ(s.encoder.reconfigure(c, true, false), H264Status::ok);
        }
        f.y(i, 0) ^= 1;
        const Unit u = s.encode(f, st.force);
        std::vector<unsigned> want;
        if (aud) want.push_back(9);
        if (st.idr && (st.headers || repeat)) {
          want.push_back(7);
          want.push_back(8);
        }
        want.push_back(st.idr ? 5 : 1);
        ASSERT_EQ(u.types, want);
        EXPECT_EQ(u.info.idr, st.idr);
        EXPECT_EQ(u.info.frame_num, st.frame_num);
        const Nal &slice_nal = u.nals.back();
        EXPECT_EQ(slice_nal.ref_idc, st.idr ? 3u : 2u);
        if (aud) {
          BitReader r(u.nals.front().rbsp);
          EXPECT_EQ(r.u(3), st.idr ? 0u : 1u);  // primary_pic_type
          EXPECT_TRUE(r.at_trailing_bits());
        }
        const Slice sl = parse_slice(slice_nal, 4);
        EXPECT_EQ(sl.slice_type, st.idr ? 7u : 5u);
        EXPECT_EQ(sl.frame_num, st.frame_num);
        if (st.idr) {
          EXPECT_EQ(sl.idr_pic_id, st.idr_pic_id);
        }
        EXPECT_EQ(sl.deblocking, 1u);
      }
    }
}

// With an infinite GOP only the first frame is an IDR, and frame_num wraps at
// 65536.
TEST(H264Stream, InfiniteGopWrapsFrameNum) {
  H264Config c = config_of(16, 16);
  c.gop_length = kInfiniteGop;
  Stream s(c);
  Frame f(16, 16, 3);
  constexpr std::uint32_t kWrap = 65536;
  for (std::uint32_t i = 0; i < kWrap + 8; ++i) {
    const Unit u = s.encode(f);
    if (u.info.idr != (i == 0) || u.info.frame_num != i % kWrap) {
      ADD_FAILURE() << "frame " << i << ": idr " << u.info.idr << ", frame_num " << u.info.frame_num;
      break;
    }
    if (i < 8 || i + 8 >= kWrap) {
      EXPECT_EQ(parse_slice(u.nals.back(), 1).frame_num, i % kWrap) << i;
    }
  }
}

// Only changed macroblocks are sent, a repeat is one skip run, and a change in
// the cropped edge or in chroma alone counts; the same input gives the same bytes.
TEST(H264Stream, SkipsCoverUnchangedMacroblocks) {
  // 40x20: 3x2 macroblocks, the right column and bottom row partly cropped.
  const H264Config c = config_of(40, 20, 77);
  Stream s(c);
  Stream twin(c);
  Frame f(40, 20, 5);
  auto check = [&](const std::vector<std::uint32_t> &coded, const char *what) {
    SCOPED_TRACE(what);
    const Unit u = s.encode(f);
    const Unit t = twin.encode(f);
    EXPECT_EQ(u.nals.back().rbsp, t.nals.back().rbsp) << "not deterministic";
    const Slice sl = parse_slice(u.nals.back(), 6);
    EXPECT_EQ(sl.coded, coded);
    EXPECT_TRUE(sl.ends_cleanly);
  };
  check({0, 1, 2, 3, 4, 5}, "IDR");
  {
    // The coded picture is padded by repeating the last column and row.
    Stream one(c);
    const Slice idr = parse_slice(one.encode(f).nals.back(), 6);
    ASSERT_EQ(idr.pcm.size(), 6u);
    const std::vector<std::uint8_t> &top_right = idr.pcm[2];  // columns 32..47, rows 0..15
    for (std::uint32_t x = 8; x < 16; ++x) EXPECT_EQ(top_right[x], f.y(39, 0)) << x;
    const std::vector<std::uint8_t> &bottom_left = idr.pcm[3];  // rows 16..31
    for (std::uint32_t y = 4; y < 16; ++y) EXPECT_EQ(bottom_left[y * 16], f.y(0, 19)) << y;
    const std::vector<std::uint8_t> &corner = idr.pcm[5];
    EXPECT_EQ(corner[15 * 16 + 15], f.y(39, 19));
    EXPECT_EQ(corner[256 + 63], f.cb(19, 9));       // Cb at chroma (23, 15)
    EXPECT_EQ(corner[256 + 64 + 63], f.cr(19, 9));  // Cr
    EXPECT_EQ(corner[256 + 64 + 1 * 8 + 3], f.cr(19, 9));
  }
  check({}, "repeat");
  f.y(20, 17) ^= 4;
  check({4}, "one luma sample");
  f.cr(19, 9) ^= 4;  // the last chroma column and row: macroblock 5
  check({5}, "chroma in the cropped corner");
  f.y(0, 0) ^= 1;
  f.y(39, 0) ^= 1;
  check({0, 2}, "first and last of a row");
  check({}, "repeat again");
}

struct SpsCase {
  std::uint32_t profile, width, height, rate_num, rate_den;
  std::uint32_t level;
  std::uint32_t crop_right, crop_bottom;  // in chroma samples
};

// Profile, constraint flags, the smallest level for size and rate, cropping,
// and the fixed fields the decoder relies on.
TEST(H264Stream, SequenceParameterSets) {
  const std::vector<SpsCase> cases = {
      {66, 64, 48, 30, 1, 10, 0, 0},       // 12 MBs, 360 MB/s: level 1
      {77, 176, 144, 30, 1, 11, 0, 0},     // 99 MBs at 2970 MB/s: 1.1
      {100, 66, 40, 30, 1, 10, 7, 4},      // cropped: 80x48 coded
      {100, 1920, 1080, 30, 1, 40, 0, 4},  // 8160 MBs at 244800 MB/s: 4.0
      {100, 1920, 1080, 60, 1, 42, 0, 4},  // 489600 MB/s: 4.2
      {244, 1920, 1080, 60000, 1001, 42, 0, 4},
      {100, 3840, 2160, 60, 1, 52, 0, 0},  // 32400 MBs at 1944000: 5.2
      {100, 4096, 4096, 30, 1, 60, 0, 0},  // 65536 MBs: 6.0
      {100, 4096, 16, 30, 1, 40, 0, 0},    // 256 MBs wide needs MaxFS >= 8192
      {66, 2, 2, 30, 1, 10, 7, 7},
  };
  for (const SpsCase &k : cases) {
    SCOPED_TRACE(std::to_string(k.profile) + " " + std::to_string(k.width) + "x" +
                 std::to_string(k.height) + "@" + std::to_string(k.rate_num) + "/" +
                 std::to_string(k.rate_den));
    H264Config c = config_of(k.width, k.height, k.profile);
    c.frame_rate_num = k.rate_num;
    c.frame_rate_den = k.rate_den;
    H264Encoder e;
    ASSERT_EQ(e.configure(c), H264Status::ok);
    const std::vector<Nal> nals = split(e.sequence_header());
    ASSERT_EQ(nals.size(), 2u);
    EXPECT_EQ(nals[0].type, 7u);
    EXPECT_EQ(nals[1].type, 8u);
    const Sps sps = parse_sps(nals[0]);
    EXPECT_EQ(sps.profile, k.profile);
    EXPECT_EQ(sps.constraint_flags, k.profile == 66 ? 0xC0u : 0u);
    EXPECT_EQ(sps.level, k.level);
    EXPECT_EQ(sps.chroma_format, 1u);
    EXPECT_EQ(sps.log2_max_frame_num, 16u);
    EXPECT_EQ(sps.poc_type, 2u);
    EXPECT_EQ(sps.refs, 1u);
    EXPECT_EQ(sps.mb_width, (k.width + 15) / 16);
    EXPECT_EQ(sps.mb_height, (k.height + 15) / 16);
    EXPECT_TRUE(sps.frame_mbs_only);
    EXPECT_EQ(sps.cropping, k.crop_right != 0 || k.crop_bottom != 0);
    EXPECT_EQ(sps.crop[0], 0u);
    EXPECT_EQ(sps.crop[1], k.crop_right);
    EXPECT_EQ(sps.crop[2], 0u);
    EXPECT_EQ(sps.crop[3], k.crop_bottom);
    EXPECT_FALSE(sps.vui);
    EXPECT_TRUE(sps.trailing);
  }
}

// The PPS: CAVLC, QP 26, deblocking control present, constrained intra
// prediction as configured.
TEST(H264Stream, PictureParameterSet) {
  for (const bool constrained : {false, true}) {
    H264Config c = config_of(64, 64);
    c.constrained_intra_pred = constrained;
    H264Encoder e;
    ASSERT_EQ(e.configure(c), H264Status::ok);
    const std::vector<Nal> nals = split(e.sequence_header());
    ASSERT_EQ(nals.size(), 2u);
    BitReader r(nals[1].rbsp);
    EXPECT_EQ(r.ue(), 0u);  // pps id
    EXPECT_EQ(r.ue(), 0u);  // sps id
    EXPECT_EQ(r.u(2), 0u);  // CAVLC, no field order
    EXPECT_EQ(r.ue(), 0u);  // slice groups
    EXPECT_EQ(r.ue(), 0u);  // l0 refs
    EXPECT_EQ(r.ue(), 0u);  // l1 refs
    EXPECT_EQ(r.u(3), 0u);  // weighted prediction
    EXPECT_EQ(r.se(), 0);   // QP 26
    EXPECT_EQ(r.se(), 0);
    EXPECT_EQ(r.se(), 0);
    EXPECT_EQ(r.u(1), 1u);  // deblocking control present
    EXPECT_EQ(r.u(1), constrained ? 1u : 0u);
    EXPECT_EQ(r.u(1), 0u);  // redundant_pic_cnt_present
    EXPECT_TRUE(r.at_trailing_bits());
  }
}

// Bad configurations and frames are refused, and a refused call changes
// nothing: the stream goes on as if it had not been made.
TEST(H264Stream, BadInputIsRefused) {
  struct ConfigCase {
    std::uint32_t w, h, profile, num, den, gop;
    H264Status want;
  };
  const std::vector<ConfigCase> configs = {
      {0, 16, 100, 30, 1, 30, H264Status::invalid_size},
      {16, 0, 100, 30, 1, 30, H264Status::invalid_size},
      {15, 16, 100, 30, 1, 30, H264Status::invalid_size},
      {16, 17, 100, 30, 1, 30, H264Status::invalid_size},
      {0xFFFFFFFE, 16, 100, 30, 1, 30, H264Status::no_level},
      {16, 0xFFFFFFFE, 100, 30, 1, 30, H264Status::no_level},
      {16384, 16384, 100, 30, 1, 30, H264Status::no_level},
      {3840, 2160, 100, 0xFFFFFFFF, 1, 30, H264Status::no_level},
      {16, 16, 110, 30, 1, 30, H264Status::invalid_profile},
      {16, 16, 0, 30, 1, 30, H264Status::invalid_profile},
      {16, 16, 100, 0, 1, 30, H264Status::invalid_frame_rate},
      {16, 16, 100, 30, 0, 30, H264Status::invalid_frame_rate},
      {16, 16, 100, 30, 1, 0, H264Status::invalid_gop},
  };
  for (const ConfigCase &k : configs) {
    H264Config c = config_of(k.w, k.h, k.profile);
    c.frame_rate_num = k.num;
    c.frame_rate_den = k.den;
    c.gop_length = k.gop;
    H264Encoder fresh;
    EXPECT_EQ(fresh.configure(c), k.want) << k.w << "x" << k.h << " profile " << k.profile;
    EXPECT_FALSE(fresh.configured());
  }

  H264Encoder unconfigured;
  Frame small(16, 16, 1);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(unconfigured.encode(small.view(), false, out), H264Status::not_configured);
  EXPECT_TRUE(out.empty());

  Stream s(config_of(32, 16));
  Frame f(32, 16, 1);
  ASSERT_TRUE(s.encode(f).info.idr);
  H264Config bad = config_of(32, 16, 55);
  EXPECT_EQ(s.encoder.reconfigure(bad, false, true), H264Status::invalid_profile);
  EXPECT_EQ(s.encoder.config().profile_idc, 100u);

  const Nv12Frame good = f.view();
  std::vector<Nv12Frame> frames;
  Nv12Frame v = good;
  v.luma = v.luma.first(v.luma.size() - (f.pitch - f.width) - 1);  // last row one short
  frames.push_back(v);
  v = good;
  v.chroma = v.chroma.first(v.chroma.size() - (f.pitch - f.width) - 1);
  frames.push_back(v);
  v = good;
  v.luma_pitch = 31;  // below the width
  frames.push_back(v);
  v = good;
  v.chroma_pitch = 30;
  frames.push_back(v);
  v = good;
  v.luma_pitch = std::numeric_limits<std::size_t>::max() / 8;  // overflows the extent
  frames.push_back(v);
  v = good;
  v.luma = {};
  v.chroma = {};
  frames.push_back(v);
  v = good;
  v.width = 16;  // not the configured size
  frames.push_back(v);
  v = good;
  v.height = 0;
  frames.push_back(v);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    out.clear();
    EXPECT_NE(s.encoder.encode(frames[i], true, out), H264Status::ok) << "frame case " << i;
    EXPECT_TRUE(out.empty()) << "frame case " << i;
  }
  // Nothing moved: the next frame is the P frame that would have come.
  const Unit u = s.encode(f);
  EXPECT_FALSE(u.info.idr);
  EXPECT_EQ(u.info.frame_num, 1u);
  EXPECT_TRUE(parse_slice(u.nals.back(), 2).coded.empty());
}

// What reconfigure starts: a forced IDR restarts the GOP without resending
// the parameter sets; a new profile resends them; options outside the
// parameter sets start nothing.
TEST(H264Stream, ReconfigureForcesAndResends) {
  H264Config c = config_of(32, 32);
  c.gop_length = 3;
  Stream s(c);
  Frame f(32, 32, 7);
  auto types_of = [&](bool changed) {
    if (changed) f.y(5, 5) ^= 1;
    return s.encode(f).types;
  };
  using Types = std::vector<unsigned>;
  EXPECT_EQ(types_of(false), (Types{7, 8, 5}));
  EXPECT_EQ(types_of(true), (Types{1}));
  ASSERT_EQ(s.encoder.reconfigure(c, false, true), H264Status::ok);
  EXPECT_EQ(types_of(false), (Types{5}));
  EXPECT_EQ(types_of(true), (Types{1}));
  EXPECT_EQ(types_of(false), (Types{1}));
  EXPECT_EQ(types_of(false), (Types{5}));  // three frames after the forced IDR
  c.output_aud = true;
  c.gop_length = 100;
  ASSERT_EQ(s.encoder.reconfigure(c, false, false), H264Status::ok);
  EXPECT_EQ(types_of(true), (Types{9, 1}));
  c.profile_idc = 244;
  ASSERT_EQ(s.encoder.reconfigure(c, false, false), H264Status::ok);
  const Unit u = s.encode(f);
  ASSERT_EQ(u.types, (Types{9, 7, 8, 5}));
  EXPECT_EQ(parse_sps(u.nals[1]).profile, 244u);
  EXPECT_EQ(parse_sps(split(s.encoder.sequence_header())[0]).profile, 244u);
}

}  // namespace
