// The HEVC writer's output decoded by libavcodec, an independent decoder:
// every picture must come back bit for bit, for sizes that need cropping,
// across skips, repeats, changes, forced and GOP IDRs and reconfiguration.
// ffmpeg's trace_headers and ffprobe confirm the stream's structure; bad
// input is refused without a byte written or the state moved.
#include "codec/hevc_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "frames.h"
#include "h264_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using codec_test::Decoded;
using codec_test::Frame;
using zp::platform::codec::EncodedFrame;
using zp::platform::codec::HevcConfig;
using zp::platform::codec::HevcStatus;
using zp::platform::codec::HevcWriter;
using zp::platform::codec::kHevcMaxSide;
using zp::platform::codec::kInfiniteGop;
using zp::platform::codec::Nv12Frame;

using Units = std::vector<std::vector<std::uint8_t>>;

void expect_same(const codec_test::DecodedPicture &p, const Frame &f, std::size_t index) {
  SCOPED_TRACE("picture " + std::to_string(index));
  ASSERT_EQ(p.width, static_cast<int>(f.width));
  ASSERT_EQ(p.height, static_cast<int>(f.height));
  const Frame::Planar want = f.planar();
  EXPECT_TRUE(p.y == want.y) << "luma differs";
  EXPECT_TRUE(p.u == want.u) << "Cb differs";
  EXPECT_TRUE(p.v == want.v) << "Cr differs";
}

// Frames written one access unit each, with what each should decode to.
struct Stream {
  HevcWriter writer;
  std::vector<Frame> frames;
  std::vector<bool> idr;
  Units units;

  void write(const Frame &f, bool force, bool expect_idr) {
    frames.push_back(f);
    idr.push_back(expect_idr);
    units.emplace_back();
    EncodedFrame info;
    ASSERT_EQ(writer.encode(f.view(), force, units.back(), &info), HevcStatus::ok);
    EXPECT_EQ(info.idr, expect_idr) << "frame " << frames.size() - 1;
  }

  // Decodes everything: a clean log, every picture exact and of its type.
  Decoded check() const {
    Decoded d = codec_test::decode_hevc(units);
    EXPECT_TRUE(d.complaints.empty()) << d.complaints.front();
    EXPECT_EQ(d.profile, FF_PROFILE_HEVC_MAIN);
    EXPECT_EQ(d.pictures.size(), frames.size());
    for (std::size_t i = 0; i < frames.size() && i < d.pictures.size(); ++i) {
      expect_same(d.pictures[i], frames[i], i);
      EXPECT_EQ(d.pictures[i].type, idr[i] ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_P) << "picture " << i;
    }
    return d;
  }
};

struct Case {
  std::uint32_t width;
  std::uint32_t height;
  int level_idc;  // 30 times the level the writer should pick at 30 frames/s
};

class HevcDecode : public ::testing::TestWithParam<Case> {};

TEST_P(HevcDecode, EveryPictureComesBackExactly) {
  const Case c = GetParam();
  HevcConfig config;
  config.width = c.width;
  config.height = c.height;
  config.gop_length = 12;
  // The header options, each on in some cases.
  config.output_aud = c.width % 32 == 0;
  config.repeat_headers = c.height % 32 == 0;
  Stream run;
  ASSERT_EQ(run.writer.configure(config), HevcStatus::ok);
  EXPECT_EQ(run.writer.level_idc(), static_cast<std::uint32_t>(c.level_idc));

  const std::uint32_t last_col = c.width - 1;
  const std::uint32_t last_row = c.height - 1;
  Frame f(c.width, c.height, 1);
  run.write(f, false, true);  // the first IDR, all PCM
  // Partial change: the first coding unit, one sample in the last (cropped)
  // one, one chroma sample in the middle; the rest skipped.
  f.y(0, 0) ^= 0x80;
  f.y(last_col, last_row) ^= 1;
  f.cr(c.width / 4, c.height / 4) ^= 0x10;
  run.write(f, false, false);
  run.write(f, false, false);  // a repeat: skips only
  run.write(f, false, false);
  f = Frame(c.width, c.height, 2);
  run.write(f, false, false);  // a full change: PCM only, in a P slice
  f.fill(0);                   // zeros everywhere: escapes in every unit
  run.write(f, false, false);
  f.y(1, 1) = 3;
  run.write(f, true, true);  // forced IDR
  // Every other coding unit of every other row changed: skips and PCM side
  // by side, in both orders, above and left.
  for (std::uint32_t y = 0; y < c.height; y += 32)
    for (std::uint32_t x = 0; x < c.width; x += 32) f.y(x, y) ^= 0x55;
  run.write(f, false, false);
  for (std::uint32_t i = 1; i < 11; ++i) {
    if (i % 3 == 0) f.cb(i % (c.width / 2), (i * 7) % (c.height / 2)) += static_cast<std::uint8_t>(i);
    run.write(f, false, false);
  }
  f.y(last_col, 0) ^= 0xFF;
  run.write(f, false, true);  // the GOP's IDR, 12 frames after the forced one
  f.y(0, last_row) ^= 0xFF;
  run.write(f, false, false);

  const Decoded d = run.check();
  EXPECT_EQ(d.level, c.level_idc);
}

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
}

// 64x48 fills its coding units; 66x40, 2x2 and 1920x1080 are cropped (1080
// is 67.5 units high); 18x34 has an odd number of units each way.
INSTANTIATE_TEST_SUITE_P(Sizes, HevcDecode,
                         ::testing::Values(Case{64, 48, 30}, Case{66, 40, 30}, Case{2, 2, 30},
                                           Case{18, 34, 30}, Case{1920, 1080, 120}),
                         case_name);

// An infinite GOP past the picture order count's 8-bit wrap: the decoder
// follows the LSBs, and frame_num reports them.
TEST(HevcWriter, OrderCountWrapsInAnInfiniteGop) {
  HevcConfig config;
  config.width = 32;
  config.height = 16;
  config.gop_length = kInfiniteGop;
  Stream run;
  ASSERT_EQ(run.writer.configure(config), HevcStatus::ok);
  Frame f(32, 16, 7);
  std::vector<std::uint32_t> numbers;
  for (std::uint32_t i = 0; i < 300; ++i) {
    if (i % 7 == 3) f.y(i % 32, i % 16) ^= 0x11;
    run.frames.push_back(f);
    run.idr.push_back(i == 0);
    run.units.emplace_back();
    EncodedFrame info;
    ASSERT_EQ(run.writer.encode(f.view(), false, run.units.back(), &info), HevcStatus::ok);
    EXPECT_EQ(info.idr, i == 0);
    EXPECT_EQ(info.frame_num, i % 256) << i;
  }
  run.check();
}

// A new size through reconfigure restarts with new parameter sets, which the
// decoder follows; a reset, a forced IDR and a rate that needs a new level
// restart the same way; a rate within the level does not.
TEST(HevcWriter, ReconfigureDecodesExactly) {
  HevcConfig config;
  config.width = 64;
  config.height = 48;
  Stream run;
  ASSERT_EQ(run.writer.configure(config), HevcStatus::ok);
  Frame a(64, 48, 4);
  run.write(a, false, true);
  a.y(20, 20) ^= 1;
  run.write(a, false, false);
  config.width = 34;
  config.height = 66;
  ASSERT_EQ(run.writer.reconfigure(config, false, false), HevcStatus::ok);
  Frame b(34, 66, 5);
  run.write(b, false, true);
  b.y(33, 65) ^= 1;
  run.write(b, false, false);
  ASSERT_EQ(run.writer.reconfigure(config, true, false), HevcStatus::ok);
  run.write(b, false, true);
  ASSERT_EQ(run.writer.reconfigure(config, false, true), HevcStatus::ok);
  b.cb(0, 0) ^= 1;
  run.write(b, false, true);
  config.frame_rate_num = 60;  // 48 x 80 at 60/s: still level 1
  ASSERT_EQ(run.writer.reconfigure(config, false, false), HevcStatus::ok);
  EXPECT_EQ(run.writer.level_idc(), 30u);
  b.cr(16, 32) ^= 1;
  run.write(b, false, false);
  config.frame_rate_num = 200;  // 768,000 samples/s: level 2, new parameter sets
  ASSERT_EQ(run.writer.reconfigure(config, false, false), HevcStatus::ok);
  EXPECT_EQ(run.writer.level_idc(), 60u);
  run.write(b, false, true);
  b.y(0, 40) ^= 1;
  run.write(b, false, false);
  const Decoded d = run.check();
  EXPECT_EQ(d.level, 60);
}

// The stream's NAL unit types in order, from the start codes.
std::vector<unsigned> nal_types(const std::vector<std::uint8_t> &s) {
  std::vector<unsigned> types;
  for (std::size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1) types.push_back((s[i + 4] >> 1) & 0x3F);
  return types;
}

constexpr unsigned kTrail = 1, kIdr = 20, kVps = 32, kSps = 33, kPps = 34, kAud = 35;

// Without the options, parameter sets come before the first IDR and after a
// restart only; sequence_header() is those same three units.
TEST(HevcWriter, ParameterSetsOnlyWhereNeeded) {
  HevcConfig config;
  config.width = 32;
  config.height = 32;
  HevcWriter writer;
  EXPECT_TRUE(writer.sequence_header().empty());
  ASSERT_EQ(writer.configure(config), HevcStatus::ok);
  const Frame f(32, 32, 3);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(writer.encode(f.view(), false, out), HevcStatus::ok);
  const std::vector<std::uint8_t> header = writer.sequence_header();
  EXPECT_EQ(nal_types(header), (std::vector<unsigned>{kVps, kSps, kPps}));
  ASSERT_GT(out.size(), header.size());
  EXPECT_TRUE(std::equal(header.begin(), header.end(), out.begin()));
  ASSERT_EQ(writer.encode(f.view(), false, out), HevcStatus::ok);
  ASSERT_EQ(writer.encode(f.view(), true, out), HevcStatus::ok);
  ASSERT_EQ(writer.reconfigure(config, true, false), HevcStatus::ok);
  ASSERT_EQ(writer.encode(f.view(), false, out), HevcStatus::ok);
  EXPECT_EQ(nal_types(out),
            (std::vector<unsigned>{kVps, kSps, kPps, kIdr, kTrail, kIdr, kVps, kSps, kPps, kIdr}));
}

std::string run_command(const std::string &command) {
  std::string output;
  if (FILE *pipe = popen(command.c_str(), "r"); pipe != nullptr) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
  }
  return output;
}

// A raw stream with both options, as NVENC's HEVC asks for it, read by
// ffmpeg's trace_headers and by ffprobe.
class HevcTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "ffmpeg or ffprobe missing (package ffmpeg)";
    HevcConfig config;
    config.width = 66;
    config.height = 40;
    config.output_aud = true;
    config.repeat_headers = true;
    ASSERT_EQ(writer_.configure(config), HevcStatus::ok);
    Frame f(66, 40, 9);
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 5; ++i) {
      f.y(static_cast<std::uint32_t>(i), 0) ^= 1;
      ASSERT_EQ(writer_.encode(f.view(), i == 3, stream), HevcStatus::ok);
    }
    path_ = ::testing::TempDir() + "hevc_writer_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
            std::to_string(::getpid()) + ".hevc";
    std::ofstream file(path_, std::ios::binary);
    file.write(reinterpret_cast<const char *>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  void TearDown() override {
    if (!path_.empty()) std::remove(path_.c_str());
  }

  HevcWriter writer_;
  std::string path_;
};

// The trace's NAL units in order, and the SPS fields that make the stream
// lossless and cropped.
TEST_F(HevcTools, TraceHeadersShowsTheStructure) {
  const std::string trace = run_command("ffmpeg -hide_banner -nostdin -f hevc -i " + path_ +
                                        " -c:v copy -bsf:v trace_headers -f null - 2>&1");
  // The NAL unit types of each packet; the trace opens with the parameter
  // sets the demuxer lifted into extradata, before the first packet.
  std::vector<std::vector<int>> packets;
  std::size_t at = trace.find("Packet: ");
  while (at != std::string::npos) {
    const std::size_t next = trace.find("Packet: ", at + 1);
    packets.emplace_back();
    for (std::size_t n = trace.find(" nal_unit_type ", at); n < next;
         n = trace.find(" nal_unit_type ", n + 1)) {
      const std::size_t eq = trace.find("= ", n);
      packets.back().push_back(std::atoi(trace.c_str() + eq + 2));
    }
    at = next;
  }
  // AUD before every frame; VPS, SPS, PPS before each IDR (frames 0 and 3).
  const std::vector<std::vector<int>> want = {
      {35, 32, 33, 34, 20}, {35, 1}, {35, 1}, {35, 32, 33, 34, 20}, {35, 1}};
  EXPECT_EQ(packets, want) << trace;
  auto field = [&](const std::string &name) {
    const std::size_t pos = trace.find(" " + name + " ");
    if (pos == std::string::npos) return std::string("missing");
    const std::size_t eq = trace.find("= ", pos);
    return trace.substr(eq + 2, trace.find('\n', eq) - eq - 2);
  };
  EXPECT_EQ(field("pcm_enabled_flag"), "1") << trace;
  EXPECT_EQ(field("pcm_loop_filter_disabled_flag"), "1");
  EXPECT_EQ(field("conformance_window_flag"), "1");
  EXPECT_EQ(field("pic_width_in_luma_samples"), "80");
  EXPECT_EQ(field("pic_height_in_luma_samples"), "48");
  EXPECT_EQ(field("conf_win_right_offset"), "7");
  EXPECT_EQ(field("conf_win_bottom_offset"), "4");
  EXPECT_EQ(field("pps_deblocking_filter_disabled_flag"), "1");
  EXPECT_EQ(field("general_profile_idc"), "1");
  EXPECT_EQ(trace.find("rror"), std::string::npos) << trace;
}

TEST_F(HevcTools, FfprobeReadsHevcMainAtTheDrawnSize) {
  const std::string output = run_command(
      "ffprobe -v error -show_entries stream=codec_name,profile,width,height "
      "-of default=noprint_wrappers=1 " +
      path_ + " 2>&1");
  EXPECT_NE(output.find("codec_name=hevc"), std::string::npos) << output;
  EXPECT_NE(output.find("profile=Main\n"), std::string::npos) << output;
  EXPECT_NE(output.find("width=66"), std::string::npos) << output;
  EXPECT_NE(output.find("height=40"), std::string::npos) << output;
}

// Refused calls: each returns its status, appends nothing, and leaves the
// writer as it was: its next frame is byte for byte what a writer that
// never saw the call writes.
TEST(HevcWriter, BadInputWritesNothingAndKeepsTheState) {
  HevcConfig good;
  good.width = 64;
  good.height = 48;
  HevcWriter fresh;
  std::vector<std::uint8_t> out = {0xAB};
  const Frame f(64, 48, 11);
  EXPECT_EQ(fresh.encode(f.view(), false, out), HevcStatus::not_configured);
  EXPECT_EQ(out.size(), 1u);

  struct ConfigCase {
    const char *name;
    std::uint32_t width, height, num, den, gop;
    HevcStatus status;
  };
  const ConfigCase configs[] = {
      {"zero width", 0, 48, 30, 1, 30, HevcStatus::invalid_size},
      {"zero height", 64, 0, 30, 1, 30, HevcStatus::invalid_size},
      {"odd width", 63, 48, 30, 1, 30, HevcStatus::invalid_size},
      {"odd height", 64, 47, 30, 1, 30, HevcStatus::invalid_size},
      {"wider than any level", kHevcMaxSide + 2, 16, 1, 1, 30, HevcStatus::invalid_size},
      {"huge", 0xFFFFFFFEu, 0xFFFFFFFEu, 1, 1, 30, HevcStatus::invalid_size},
      {"zero rate", 64, 48, 0, 1, 30, HevcStatus::invalid_frame_rate},
      {"zero rate denominator", 64, 48, 30, 0, 30, HevcStatus::invalid_frame_rate},
      {"gop 0", 64, 48, 30, 1, 0, HevcStatus::invalid_gop},
      {"8K at 300/s", 7680, 4320, 300, 1, 30, HevcStatus::no_level},
      {"widest side, too many samples", kHevcMaxSide, kHevcMaxSide, 1, 1, 30, HevcStatus::no_level},
  };
  for (const ConfigCase &c : configs) {
    SCOPED_TRACE(c.name);
    HevcConfig bad;
    bad.width = c.width;
    bad.height = c.height;
    bad.frame_rate_num = c.num;
    bad.frame_rate_den = c.den;
    bad.gop_length = c.gop;
    HevcWriter unconfigured;
    EXPECT_EQ(unconfigured.configure(bad), c.status);
    EXPECT_FALSE(unconfigured.configured());
    EXPECT_EQ(unconfigured.reconfigure(bad, false, false), c.status);
    EXPECT_FALSE(unconfigured.configured());
  }

  // Two writers in step; only `writer` sees the refused calls.
  HevcWriter writer;
  HevcWriter twin;
  ASSERT_EQ(writer.configure(good), HevcStatus::ok);
  ASSERT_EQ(twin.configure(good), HevcStatus::ok);
  std::vector<std::uint8_t> a, b;
  ASSERT_EQ(writer.encode(f.view(), false, a), HevcStatus::ok);
  ASSERT_EQ(twin.encode(f.view(), false, b), HevcStatus::ok);

  const Frame other_size(66, 48, 12);
  Nv12Frame short_luma = f.view();
  short_luma.luma = short_luma.luma.first(short_luma.luma.size() - 14);  // the last row's last byte missing
  Nv12Frame short_chroma = f.view();
  short_chroma.chroma = short_chroma.chroma.first(f.pitch * 23);  // a row short
  Nv12Frame narrow_pitch = f.view();
  narrow_pitch.luma_pitch = 63;
  Nv12Frame narrow_chroma_pitch = f.view();
  narrow_chroma_pitch.chroma_pitch = 62;
  Nv12Frame empty = f.view();
  empty.luma = {};
  empty.chroma = {};
  struct FrameCase {
    const char *name;
    Nv12Frame frame;
    HevcStatus status;
  };
  const FrameCase frames[] = {
      {"another size", other_size.view(), HevcStatus::invalid_size},
      {"short luma", short_luma, HevcStatus::invalid_frame},
      {"short chroma", short_chroma, HevcStatus::invalid_frame},
      {"luma pitch below width", narrow_pitch, HevcStatus::invalid_frame},
      {"chroma pitch below width", narrow_chroma_pitch, HevcStatus::invalid_frame},
      {"no planes", empty, HevcStatus::invalid_frame},
  };
  Frame g = f;
  g.y(5, 5) ^= 1;  // the next good frame: one unit changed, so a P with a reference
  for (const FrameCase &c : frames) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> untouched = {1, 2, 3};
    EncodedFrame info{true, 77};
    EXPECT_EQ(writer.encode(c.frame, true, untouched, &info), c.status);
    EXPECT_EQ(untouched, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(info.idr);
    EXPECT_EQ(info.frame_num, 77u);
  }
  // Refused reconfigurations keep the configuration too.
  for (const ConfigCase &c : configs) {
    SCOPED_TRACE(c.name);
    HevcConfig bad;
    bad.width = c.width;
    bad.height = c.height;
    bad.frame_rate_num = c.num;
    bad.frame_rate_den = c.den;
    bad.gop_length = c.gop;
    EXPECT_EQ(writer.reconfigure(bad, false, true), c.status);
    EXPECT_EQ(writer.reconfigure(bad, true, false), c.status);
    EXPECT_EQ(writer.configure(bad), c.status);
    EXPECT_EQ(writer.config().width, 64u);
    EXPECT_EQ(writer.config().height, 48u);
  }
  a.clear();
  b.clear();
  EncodedFrame ia, ib;
  ASSERT_EQ(writer.encode(g.view(), false, a, &ia), HevcStatus::ok);
  ASSERT_EQ(twin.encode(g.view(), false, b, &ib), HevcStatus::ok);
  EXPECT_FALSE(ia.idr);
  EXPECT_EQ(ia.frame_num, 1u);
  EXPECT_EQ(ib.frame_num, 1u);
  EXPECT_TRUE(a == b) << "the refused calls changed what the writer writes";
}

}  // namespace
