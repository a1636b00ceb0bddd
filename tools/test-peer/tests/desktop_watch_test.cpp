#include "desktop_watch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sim/desktop_pattern.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace {

namespace zm = models::zephane;
using zp::test_peer::DesktopWatch;

constexpr std::uint32_t kWidth = 320, kHeight = 240;

// NAL units behind start codes as NAL units behind four-byte lengths, as
// the host sends them.
std::vector<std::uint8_t> length_prefixed(const std::uint8_t *data, std::size_t size) {
  std::vector<std::size_t> starts;  // first byte of each unit
  for (std::size_t i = 0; i + 3 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) starts.push_back(i + 3);
  }
  std::vector<std::uint8_t> out;
  for (std::size_t n = 0; n < starts.size(); ++n) {
    std::size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : size;
    while (n + 1 < starts.size() && end > starts[n] && data[end - 1] == 0) --end;  // a four-byte start code
    const auto length = static_cast<std::uint32_t>(end - starts[n]);
    out.insert(out.end(), {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                           static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    out.insert(out.end(), data + starts[n], data + end);
  }
  return out;
}

// Lossless H.264 (libx264 at QP 0) of pictures of the pattern: what a
// decoder shows is exactly what went in. `spoil` changes one luma sample of
// that picture outside the cells.
class PatternEncoder {
 public:
  PatternEncoder() {
    const AVCodec *x264 = avcodec_find_encoder_by_name("libx264");
    if (x264 == nullptr) return;
    ctx_.reset(avcodec_alloc_context3(x264));
    ctx_->width = kWidth;
    ctx_->height = kHeight;
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx_->time_base = {1, 30};
    ctx_->thread_count = 1;
    av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx_->priv_data, "qp", "0", 0);
    if (avcodec_open2(ctx_.get(), x264, nullptr) != 0) ctx_.reset();
  }
  bool available() const { return ctx_ != nullptr; }

  // `key`: the picture starts a new group (an IDR).
  std::vector<std::uint8_t> encode(std::uint32_t k, bool spoil = false, bool key = false) {
    std::vector<std::uint8_t> bgra(kWidth * kHeight * 4), y(kWidth * kHeight), uv(kWidth * kHeight / 2);
    sim::draw_desktop_pattern({bgra.data(), kWidth * 4, kWidth, kHeight}, k);
    sim::bgra_to_nv12({bgra.data(), kWidth * 4, kWidth, kHeight}, {y.data(), kWidth, uv.data(), kWidth, kWidth, kHeight});
    if (spoil) y[kWidth * 100 + 100] ^= 0x40;
    std::unique_ptr<AVFrame, void (*)(AVFrame *)> f(av_frame_alloc(), [](AVFrame *p) { av_frame_free(&p); });
    f->format = AV_PIX_FMT_YUV420P;
    f->width = kWidth;
    f->height = kHeight;
    f->pts = pts_++;
    if (key) f->pict_type = AV_PICTURE_TYPE_I;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    for (std::uint32_t row = 0; row < kHeight; ++row) std::memcpy(f->data[0] + row * f->linesize[0], &y[row * kWidth], kWidth);
    for (std::uint32_t row = 0; row < kHeight / 2; ++row) {
      for (std::uint32_t x = 0; x < kWidth / 2; ++x) {
        f->data[1][row * f->linesize[1] + x] = uv[row * kWidth + 2 * x];
        f->data[2][row * f->linesize[2] + x] = uv[row * kWidth + 2 * x + 1];
      }
    }
    EXPECT_EQ(avcodec_send_frame(ctx_.get(), f.get()), 0);
    std::unique_ptr<AVPacket, void (*)(AVPacket *)> packet(av_packet_alloc(), [](AVPacket *p) { av_packet_free(&p); });
    EXPECT_EQ(avcodec_receive_packet(ctx_.get(), packet.get()), 0) << "the encoder held the picture back";
    return length_prefixed(packet->data, static_cast<std::size_t>(packet->size));
  }

 private:
  struct Free {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
  };
  std::unique_ptr<AVCodecContext, Free> ctx_;
  std::int64_t pts_ = 0;
};

zm::VideoCodec announced() {
  zm::VideoCodec codec;
  codec.friendly_name = "H.264 High";
  codec.width = kWidth;
  codec.height = kHeight;
  codec.refresh_rate = 60;
  codec.codec_type = zm::VideoCodecKind::H264;
  return codec;
}

std::string png_path() { return "/tmp/zephane-watch-test-" + std::to_string(getpid()) + ".png"; }

// Pictures that decode to the pattern count as matching, one with a sample
// off does not, and the last is written with the number its cells show.
TEST(DesktopWatch, CountsDecodedPicturesAndThoseEqualToThePattern) {
  PatternEncoder encoder;
  if (!encoder.available()) GTEST_SKIP() << "libavcodec has no libx264 here";
  const std::string png = png_path();
  unlink(png.c_str());
  DesktopWatch watch(png);
  watch.announce(announced());
  watch.frame(encoder.encode(7));
  watch.frame(encoder.encode(8, true));
  watch.frame(encoder.encode(9));
  const auto lines = watch.report(2);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "stream: 320x240 at 60 Hz, H.264, profile High 4:4:4 Predictive");
  EXPECT_EQ(lines[1], "frames: 3 received, 3 decoded, 0 skipped in 2 s (1.5 frames/s)");
  EXPECT_EQ(lines[2], "losses: none");
  EXPECT_EQ(lines[3], "pattern: 2 of 3 decoded pictures equal the pattern their cells number");
  EXPECT_EQ(lines[4], "latency: capture to decoded, no frame with a capture time decoded");
  EXPECT_EQ(lines[5], "last frame: " + png + " (320x240, pattern 9)");
  EXPECT_EQ(lines[6], "video: ok");
  EXPECT_EQ(access(png.c_str(), R_OK), 0) << "no PNG";
  unlink(png.c_str());
}

// Frames that do not decode make the report a failure that says how many,
// whatever decoded before them; so does a watch that saw no frame at all.
TEST(DesktopWatch, FramesThatDoNotDecodeFailTheReport) {
  PatternEncoder encoder;
  const std::vector<std::uint8_t> garbage{0, 0, 0, 6, 0x65, 0xFF, 0x13, 0x77, 0x00, 0x42};
  const std::vector<std::uint8_t> cut_short{0, 0, 0, 60, 0x65, 0x88};
  struct Case {
    const char *name;
    std::vector<std::vector<std::uint8_t>> frames;
    std::string frames_line, verdict_start;
  };
  std::vector<Case> cases = {
      {"a slice without its parameter sets", {garbage}, "frames: 1 received, 0 decoded", "video: failed: 1 of 1 frames did not decode (frame 1: "},
      {"a length past the end", {cut_short}, "frames: 1 received, 0 decoded", "video: failed: 1 of 1 frames did not decode (frame 1: a NAL unit's length runs past the frame)"},
      {"nothing", {}, "frames: 0 received, 0 decoded", "video: failed: no video frame arrived"},
  };
  if (encoder.available()) {
    cases.push_back({"good frames, then a damaged one", {encoder.encode(1), encoder.encode(2), garbage},
                     "frames: 3 received, 2 decoded", "video: failed: 1 of 3 frames did not decode (frame 3: "});
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string png = png_path();
    DesktopWatch watch(png);
    watch.announce(announced());
    for (const auto &f : c.frames) watch.frame(f);
    const auto lines = watch.report(5);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1].rfind(c.frames_line, 0), 0u) << lines[1];
    EXPECT_EQ(lines[6].rfind(c.verdict_start, 0), 0u) << lines[6];
    unlink(png.c_str());
  }
}

// The video channel loses frames and reorders them. A viewer decodes no
// frame after a loss until a key frame, asking the host for one: each
// picture it shows is right. Without that, the decoder conceals a missing
// frame silently and the pictures after it are wrong.
TEST(DesktopWatch, AfterALossOnlyAKeyFrameGoesToTheDecoderAndOneIsAskedFor) {
  PatternEncoder encoder;
  if (!encoder.available()) GTEST_SKIP() << "libavcodec has no libx264 here";
  using zm::FrameKind;
  std::vector<std::vector<std::uint8_t>> f;
  for (std::uint32_t k = 0; k < 12; ++k) f.push_back(encoder.encode(k, false, k == 0 || k == 6 || k == 10));
  struct Step {
    enum { Whole, Pieces, Piece } how;
    int frame;        // index into f (Whole, Pieces), -1: none
    std::uint16_t chunk = 0;
    bool refused = false;  // a piece the watch drops
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    std::string frames_line, losses_start;
    int asked;
  };
  const std::vector<Case> cases = {
      {"a whole delta frame lost: a gap in the frame numbers",
       {{Step::Whole, 0}, {Step::Whole, 1}, {Step::Whole, 3}, {Step::Whole, 4}, {Step::Whole, 5}, {Step::Whole, 6},
        {Step::Whole, 7}},
       "frames: 7 received, 4 decoded, 3 skipped", "losses: 1 (the first: frame number 3 after 1), 1 key frames asked for",
       1},
      {"a key frame in pieces lost, later frames whole",
       {{Step::Whole, 0}, {Step::Whole, 1}, {Step::Piece, -1, 40}, {Step::Whole, 7}, {Step::Whole, 8},
        {Step::Whole, 9}, {Step::Whole, 10}, {Step::Whole, 11}},
       "frames: 7 received, 4 decoded, 3 skipped",
       "losses: 1 (the first: 1 chunked frame(s) lost, later frames came whole), 1 key frames asked for", 1},
      {"whole frames overtake a key frame in pieces",
       {{Step::Whole, 0}, {Step::Piece, -1, 41}, {Step::Whole, 7}, {Step::Pieces, 6, 41}, {Step::Whole, 8}},
       "frames: 4 received, 2 decoded, 2 skipped", "losses: 1 (the first: frame number 2 after 0), 1 key frames asked for", 1},
      {"a group open when a later one completes is lost, and its late piece is refused",
       {{Step::Whole, 0}, {Step::Piece, -1, 50}, {Step::Pieces, 10, 51}, {Step::Piece, -1, 50, true}, {Step::Whole, 11}},
       "frames: 3 received, 3 decoded, 0 skipped",
       "losses: 1 (the first: 1 chunked frame(s) lost before chunk 51), 1 key frames asked for", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    DesktopWatch watch("", [&] { ++asked; });
    watch.announce(announced());
    for (const Step &s : c.steps) {
      if (s.how == Step::Piece) {
        EXPECT_EQ(watch.piece(s.chunk), !s.refused) << "piece of chunk " << s.chunk;
        continue;
      }
      std::optional<std::uint16_t> chunk;
      if (s.how == Step::Pieces) {
        EXPECT_TRUE(watch.piece(s.chunk));
        chunk = s.chunk;
      }
      const auto kind = s.frame == 0 || s.frame == 6 || s.frame == 10 ? FrameKind::Key : FrameKind::Delta;
      watch.frame(f[static_cast<std::size_t>(s.frame)], kind, 1000 + static_cast<std::uint64_t>(s.frame), chunk);
    }
    const auto lines = watch.report(1);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1].rfind(c.frames_line, 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind(c.losses_start, 0), 0u) << lines[2];
    // Every picture that went to the decoder shows its pattern.
    const std::string decoded = lines[1].substr(lines[1].find(", ") + 2, lines[1].find(" decoded") - lines[1].find(", ") - 2);
    EXPECT_EQ(lines[3], "pattern: " + decoded + " of " + decoded + " decoded pictures equal the pattern their cells number");
    EXPECT_EQ(asked, c.asked);
  }
}

// Frames before the first key frame (the stream's first went before the
// join) wait for one, asked for at once; a frame older than the newest one
// decoded is skipped.
TEST(DesktopWatch, FramesBeforeTheFirstKeyFrameAndLateFramesAreSkipped) {
  PatternEncoder encoder;
  if (!encoder.available()) GTEST_SKIP() << "libavcodec has no libx264 here";
  std::vector<std::vector<std::uint8_t>> f;
  for (std::uint32_t k = 0; k < 5; ++k) f.push_back(encoder.encode(k, false, k == 0 || k == 3));
  int asked = 0;
  DesktopWatch watch("", [&] { ++asked; });
  watch.announce(announced());
  watch.frame(f[1], zm::FrameKind::Delta, 2000);
  watch.frame(f[2], zm::FrameKind::Delta, 2001);
  EXPECT_EQ(asked, 1) << "asked once, at the first frame";
  watch.frame(f[3], zm::FrameKind::Key, 2003);
  watch.frame(f[2], zm::FrameKind::Delta, 2001);
  watch.frame(f[4], zm::FrameKind::Delta, 2004);
  const auto lines = watch.report(1);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1], "frames: 5 received, 2 decoded, 3 skipped in 1 s (2.0 frames/s)");
  EXPECT_EQ(lines[2], "losses: none");
  EXPECT_EQ(lines[3], "pattern: 2 of 2 decoded pictures equal the pattern their cells number");
}

// The latency of each decoded frame is on the clock its time stamp is on
// (the machine's counter or the system clock); a frame that did not decode
// counts for nothing; the percentiles are of every frame.
TEST(DesktopWatch, LatencyIsOnTheClockTheTimeStampsAreOn) {
  using zp::test_peer::CaptureSample;
  const std::int64_t counter = zp::test_peer::counter_time(), system = zp::test_peer::system_file_time();
  std::vector<CaptureSample> on_counter, on_system;
  for (std::int64_t ms = 1; ms <= 100; ++ms) {
    on_counter.push_back({static_cast<std::uint64_t>(counter - ms * 10'000), counter, system});
    on_system.push_back({static_cast<std::uint64_t>(system - ms * 10'000), counter, system});
  }
  EXPECT_EQ(zp::test_peer::capture_latency(on_counter),
            "100 frames: p50 50.0 ms, p95 95.0 ms, p99 99.0 ms, max 100.0 ms (from the frames' time stamps, on the "
            "machine's monotonic counter)");
  EXPECT_EQ(zp::test_peer::capture_latency(on_system),
            "100 frames: p50 50.0 ms, p95 95.0 ms, p99 99.0 ms, max 100.0 ms (from the frames' time stamps, on the "
            "system clock)");
  // One frame an hour off either clock: the times are on neither.
  on_counter.push_back({static_cast<std::uint64_t>(counter - 36'000'000'000), counter, system});
  EXPECT_EQ(zp::test_peer::capture_latency(on_counter),
            "the frames' capture times are on neither of this machine's clocks (101 frames)");

  PatternEncoder encoder;
  if (!encoder.available()) GTEST_SKIP() << "libavcodec has no libx264 here";
  DesktopWatch watch("");
  watch.announce(announced());
  const auto stamp = static_cast<std::uint64_t>(zp::test_peer::counter_time() - 200'000);  // 20 ms ago
  watch.frame(encoder.encode(1, false, true), zm::FrameKind::Key, stamp);
  const std::vector<std::uint8_t> cut{0, 0, 0, 9, 1, 2};  // a length past the end: does not decode
  watch.frame(cut, zm::FrameKind::Delta, 1);
  const auto line = watch.report(1)[4];
  ASSERT_EQ(line.rfind("latency: capture to decoded, 1 frames: p50 ", 0), 0u) << line;
  EXPECT_GE(std::stod(line.substr(line.find(" p50 ") + 5)), 20.0) << line;
}

// With the painter's log, each pattern counts once, from its painting to its
// first decoded picture; patterns the log lacks count for nothing.
TEST(DesktopWatch, PaintLatencyIsFromEachPatternsPaintingToItsFirstPicture) {
  PatternEncoder encoder;
  if (!encoder.available()) GTEST_SKIP() << "libavcodec has no libx264 here";
  const std::string log = "/tmp/zephane-watch-paint-" + std::to_string(getpid()) + ".log";
  {
    std::ofstream out(log);
    const std::int64_t now = zp::test_peer::counter_time();
    out << "1 " << now - 300'000 << "\n2 " << now - 300'000 << "\n";  // 30 ms ago
  }
  DesktopWatch watch("");
  watch.paint_log(log);
  watch.announce(announced());
  watch.frame(encoder.encode(1, false, true));
  watch.frame(encoder.encode(1));  // a repeat: not counted again
  watch.frame(encoder.encode(2));
  watch.frame(encoder.encode(3));  // not in the log
  const auto lines = watch.report(1);
  ASSERT_EQ(lines.size(), 8u);
  ASSERT_EQ(lines[5].rfind("paint latency: 2 frames: p50 ", 0), 0u) << lines[5];
  EXPECT_GE(std::stod(lines[5].substr(lines[5].find(" p50 ") + 5)), 30.0) << lines[5];
  unlink(log.c_str());
  DesktopWatch without("");
  without.paint_log(log);
  EXPECT_EQ(without.report(1)[5], "paint latency: no paint log at " + log);
}

}  // namespace
