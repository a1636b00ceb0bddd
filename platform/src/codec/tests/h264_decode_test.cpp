// The encoder's output decoded by libavcodec, an independent decoder: every
// frame must come back bit for bit, for each profile, for sizes that need
// cropping, across skips, repeats, full changes, forced and GOP IDRs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/h264_encoder.h"
#include "frames.h"
#include "h264_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using codec_test::Frame;
using zp::platform::codec::EncodedFrame;
using zp::platform::codec::H264Config;
using zp::platform::codec::H264Encoder;
using zp::platform::codec::H264Status;

using Picture = codec_test::DecodedPicture;
using codec_test::Decoded;

Decoded decode(const std::vector<std::vector<std::uint8_t>> &access_units) { return codec_test::decode_h264(access_units); }

void expect_same(const Picture &p, const Frame &f, std::size_t index) {
  SCOPED_TRACE("frame " + std::to_string(index));
  ASSERT_EQ(p.width, static_cast<int>(f.width));
  ASSERT_EQ(p.height, static_cast<int>(f.height));
  std::vector<std::uint8_t> y, u, v;
  y.reserve(std::size_t{f.width} * f.height);
  u.reserve(y.capacity() / 4);
  v.reserve(y.capacity() / 4);
  for (std::uint32_t row = 0; row < f.height; ++row)
    y.insert(y.end(), f.luma.begin() + row * f.pitch, f.luma.begin() + row * f.pitch + f.width);
  for (std::uint32_t row = 0; row < f.height / 2; ++row)
    for (std::uint32_t col = 0; col < f.width / 2; ++col) {
      u.push_back(f.chroma[row * f.pitch + 2 * col]);
      v.push_back(f.chroma[row * f.pitch + 2 * col + 1]);
    }
  EXPECT_TRUE(p.y == y) << "luma differs";
  EXPECT_TRUE(p.u == u) << "Cb differs";
  EXPECT_TRUE(p.v == v) << "Cr differs";
}

int expected_profile(std::uint32_t profile_idc) {
  return profile_idc == 66 ? FF_PROFILE_H264_CONSTRAINED_BASELINE : static_cast<int>(profile_idc);
}

struct Case {
  std::uint32_t profile;
  std::uint32_t width;
  std::uint32_t height;
};

class Decode : public ::testing::TestWithParam<Case> {};

TEST_P(Decode, EveryFrameComesBackExactly) {
  const Case c = GetParam();
  H264Config config;
  config.width = c.width;
  config.height = c.height;
  config.profile_idc = c.profile;
  config.gop_length = 20;
  // The header options and constrained intra prediction, each on in some cases.
  config.output_aud = c.width % 32 == 0;
  config.repeat_sps_pps = c.height % 32 == 0;
  config.constrained_intra_pred = c.profile == 77 || c.profile == 244;
  H264Encoder encoder;
  ASSERT_EQ(encoder.configure(config), H264Status::ok);

  const std::uint32_t last_col = c.width - 1;
  const std::uint32_t last_row = c.height - 1;
  std::vector<Frame> frames;
  std::vector<bool> expect_idr;
  std::vector<std::vector<std::uint8_t>> units;
  auto encode = [&](const Frame &f, bool force, bool idr) {
    frames.push_back(f);
    expect_idr.push_back(idr);
    units.emplace_back();
    EncodedFrame info;
    ASSERT_EQ(encoder.encode(f.view(), force, units.back(), &info), H264Status::ok);
    EXPECT_EQ(info.idr, idr) << "frame " << frames.size() - 1;
  };

  Frame f(c.width, c.height, 1);
  encode(f, false, true);  // the first IDR
  // Changed P: the first macroblock, one sample in the last (cropped) one,
  // one chroma sample in the middle; the rest is skipped.
  f.y(0, 0) ^= 0x80;
  f.y(last_col, last_row) ^= 1;
  f.cr(c.width / 4, c.height / 4) ^= 0x10;
  encode(f, false, false);
  encode(f, false, false);  // a repeat: one skip run
  f = Frame(c.width, c.height, 2);
  encode(f, false, false);  // a full change
  f.fill(0);                // zeros everywhere: escapes in every macroblock
  encode(f, false, false);
  f.y(1, 1) = 3;
  encode(f, true, true);  // forced IDR, the second
  // P frames up to the GOP boundary (20 frames after the forced IDR); a few
  // changed, most repeats.
  for (std::uint32_t i = 1; i < 20; ++i) {
    if (i % 3 == 0)
      f.cb(i % (c.width / 2), (i * 7) % (c.height / 2)) += static_cast<std::uint8_t>(i);
    if (i == 10) f = Frame(c.width, c.height, 3);
    encode(f, false, false);
  }
  f.y(last_col, 0) ^= 0xFF;
  encode(f, false, true);  // the GOP's IDR
  f.y(0, last_row) ^= 0xFF;
  encode(f, false, false);

  const Decoded decoded = decode(units);
  EXPECT_TRUE(decoded.complaints.empty()) << decoded.complaints.front();
  EXPECT_EQ(decoded.profile, expected_profile(c.profile));
  ASSERT_EQ(decoded.pictures.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    expect_same(decoded.pictures[i], frames[i], i);
    EXPECT_EQ(decoded.pictures[i].type, expect_idr[i] ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_P)
        << "frame " << i;
  }
}

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  return "profile" + std::to_string(info.param.profile) + "_" + std::to_string(info.param.width) +
         "x" + std::to_string(info.param.height);
}

// 64x48 fills its macroblocks; 66x40, 18x34 and 2x2 need cropping (18x34 an
// odd number of macroblocks each way); 48x80 is 3x5 whole macroblocks;
// 1280x720 has skip runs thousands long.
INSTANTIATE_TEST_SUITE_P(ProfilesAndSizes, Decode,
                         ::testing::Values(Case{66, 64, 48}, Case{66, 66, 40}, Case{77, 64, 48},
                                           Case{77, 66, 40}, Case{100, 64, 48}, Case{100, 66, 40},
                                           Case{244, 64, 48}, Case{244, 66, 40}, Case{100, 18, 34},
                                           Case{66, 48, 80}, Case{244, 2, 2}, Case{77, 48, 80},
                                           Case{100, 1280, 720}),
                         case_name);

// A new size through reconfigure: an IDR with new parameter sets, which the
// decoder follows; a reset, a new profile and a forced IDR restart the same way.
TEST(DecodeReconfigure, SizeChangeAndResetDecodeExactly) {
  H264Config config;
  config.width = 64;
  config.height = 48;
  config.profile_idc = 100;
  H264Encoder encoder;
  ASSERT_EQ(encoder.configure(config), H264Status::ok);
  std::vector<Frame> frames;
  std::vector<std::vector<std::uint8_t>> units;
  auto encode = [&](const Frame &f) {
    frames.push_back(f);
    units.emplace_back();
    ASSERT_EQ(encoder.encode(f.view(), false, units.back()), H264Status::ok);
  };
  Frame a(64, 48, 4);
  encode(a);
  a.y(20, 20) ^= 1;
  encode(a);
  config.width = 34;
  config.height = 66;
  ASSERT_EQ(encoder.reconfigure(config, false, false), H264Status::ok);
  Frame b(34, 66, 5);
  encode(b);
  b.y(33, 65) ^= 1;
  encode(b);
  ASSERT_EQ(encoder.reconfigure(config, true, false), H264Status::ok);
  encode(b);
  b.cb(0, 0) ^= 1;
  encode(b);
  config.profile_idc = 66;  // new parameter sets at the same size
  ASSERT_EQ(encoder.reconfigure(config, false, false), H264Status::ok);
  b.cr(16, 32) ^= 1;
  encode(b);
  ASSERT_EQ(encoder.reconfigure(config, false, true), H264Status::ok);
  encode(b);
  b.y(0, 40) ^= 1;
  encode(b);

  const Decoded decoded = decode(units);
  EXPECT_TRUE(decoded.complaints.empty()) << decoded.complaints.front();
  ASSERT_EQ(decoded.pictures.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) expect_same(decoded.pictures[i], frames[i], i);
  const std::vector<AVPictureType> types = {
      AV_PICTURE_TYPE_I, AV_PICTURE_TYPE_P, AV_PICTURE_TYPE_I, AV_PICTURE_TYPE_P, AV_PICTURE_TYPE_I,
      AV_PICTURE_TYPE_P, AV_PICTURE_TYPE_I, AV_PICTURE_TYPE_I, AV_PICTURE_TYPE_P};
  for (std::size_t i = 0; i < types.size(); ++i) EXPECT_EQ(decoded.pictures[i].type, types[i]) << i;
  EXPECT_EQ(decoded.profile, FF_PROFILE_H264_CONSTRAINED_BASELINE);
}

}  // namespace
