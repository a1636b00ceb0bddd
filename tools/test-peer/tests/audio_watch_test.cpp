#include "audio_watch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace {

using zp::test_peer::AudioWatch;
using Clock = AudioWatch::Clock;

constexpr int kRate = 48000;
constexpr int kPacket = 480;  // 10 ms, as the host sends

// Opus packets of 10 ms (libopus) of a stereo tone at `first` Hz for
// `seconds`, then at `second` Hz for as long.
std::vector<std::vector<std::uint8_t>> tone_packets(double first, double second, double seconds) {
  const AVCodec *opus = avcodec_find_encoder_by_name("libopus");
  if (opus == nullptr) return {};
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext *)> c(avcodec_alloc_context3(opus),
                                                               [](AVCodecContext *p) { avcodec_free_context(&p); });
  c->sample_rate = kRate;
  av_channel_layout_default(&c->ch_layout, 2);
  c->sample_fmt = AV_SAMPLE_FMT_FLT;
  c->bit_rate = 128000;
  av_opt_set(c->priv_data, "frame_duration", "10", 0);
  if (avcodec_open2(c.get(), opus, nullptr) < 0 || c->frame_size != kPacket) return {};
  std::unique_ptr<AVFrame, void (*)(AVFrame *)> f(av_frame_alloc(), [](AVFrame *p) { av_frame_free(&p); });
  std::unique_ptr<AVPacket, void (*)(AVPacket *)> p(av_packet_alloc(), [](AVPacket *q) { av_packet_free(&q); });
  std::vector<std::vector<std::uint8_t>> out;
  double phase = 0;
  const auto drain = [&] {
    while (avcodec_receive_packet(c.get(), p.get()) == 0) {
      out.emplace_back(p->data, p->data + p->size);
      av_packet_unref(p.get());
    }
  };
  const int packets = static_cast<int>(2 * seconds * kRate / kPacket);
  for (int n = 0; n < packets; ++n) {
    f->nb_samples = kPacket;
    f->format = AV_SAMPLE_FMT_FLT;
    f->sample_rate = kRate;
    av_channel_layout_default(&f->ch_layout, 2);
    if (av_frame_get_buffer(f.get(), 0) < 0) return {};
    auto *s = reinterpret_cast<float *>(f->data[0]);
    const double hz = n < packets / 2 ? first : second;
    for (int i = 0; i < kPacket; ++i) {
      s[2 * i] = s[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * phase));
      phase += hz / kRate;
      phase -= std::floor(phase);
    }
    f->pts = static_cast<std::int64_t>(n) * kPacket;
    if (avcodec_send_frame(c.get(), f.get()) < 0) return {};
    av_frame_unref(f.get());
    drain();
  }
  return out;
}

// Every packet through the watch, 10 ms apart from `start`.
void feed(AudioWatch &watch, const std::vector<std::vector<std::uint8_t>> &packets, Clock::time_point start) {
  for (std::size_t i = 0; i < packets.size(); ++i) watch.packet(packets[i], start + std::chrono::milliseconds(10 * i));
}

// The two halves' frequencies against what was expected: within 2 % passes,
// beyond fails and says which half and where it was.
TEST(AudioWatch, ReportsEachHalfsToneAndChecksItWithinTwoPercent) {
  const auto packets = tone_packets(1000, 2000, 1.0);
  if (packets.empty()) GTEST_SKIP() << "libavcodec has no libopus encoder";
  struct Case {
    std::vector<double> expected;
    std::string verdict;
  } cases[] = {
      {{}, "sound: ok"},
      {{1000, 2000}, "sound: ok"},
      {{1015, 1970}, "sound: ok"},
      {{1000, 2100}, "sound: failed: the second half is at 2000.0 Hz, not 2100 Hz"},
      {{1030, 2000}, "sound: failed: the first half is at 1000.0 Hz, not 1030 Hz"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.verdict);
    AudioWatch watch(c.expected);
    const auto start = Clock::now();
    feed(watch, packets, start);
    const auto lines = watch.report();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "audio: " + std::to_string(packets.size()) + " frames, about 0 lost, 2.00 s decoded, 1000 Hz "
                        "then 2000 Hz");
    EXPECT_EQ(lines[1], c.verdict);
  }
}

// The change of tone is found in the frame that brought it; frames that
// stop coming for a while count as lost.
TEST(AudioWatch, FindsTheToneChangeAndCountsAGapAsLoss) {
  const auto packets = tone_packets(1000, 2000, 1.0);
  if (packets.empty()) GTEST_SKIP() << "libavcodec has no libopus encoder";
  AudioWatch watch;
  const auto start = Clock::now();
  // Frames 150 to 159 do not come.
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i < 150 || i >= 160) watch.packet(packets[i], start + std::chrono::milliseconds(10 * i));
  }
  const auto change = watch.change_arrival(1000, 2000);
  ASSERT_TRUE(change);
  // Frame 100 holds the first 2 kHz; the encoder's look-ahead may move it a frame.
  const auto frame = std::chrono::duration_cast<std::chrono::milliseconds>(*change - start).count() / 10;
  EXPECT_NEAR(static_cast<double>(frame), 100.0, 2.0);
  EXPECT_FALSE(watch.change_arrival(2000, 1000)) << "no change the other way";
  EXPECT_NE(watch.report()[0].find("about 10 lost"), std::string::npos) << watch.report()[0];
}

// Packets that are not Opus are counted and the sound fails with the first
// one's reason; the frames around them still decode.
TEST(AudioWatch, PacketsThatDoNotDecodeAreCountedAndFailTheSound) {
  const auto packets = tone_packets(1000, 1000, 0.5);
  if (packets.empty()) GTEST_SKIP() << "libavcodec has no libopus encoder";
  AudioWatch watch({1000, 1000});
  const auto start = Clock::now();
  feed(watch, packets, start);
  watch.packet({}, start);
  // A code-3 packet that says it holds no frames.
  const std::vector<std::uint8_t> bad{0xFF, 0x00};
  watch.packet(bad, start);
  const auto lines = watch.report();
  EXPECT_NE(lines[0].find(", 2 did not decode"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("1.00 s decoded"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("sound: failed: 2 of " + std::to_string(packets.size() + 2) + " frames did not decode (frame " +
                               std::to_string(packets.size() + 1) + ": an empty packet)",
                           0),
            0u)
      << lines[1];
  AudioWatch silent;
  EXPECT_EQ(silent.report(), (std::vector<std::string>{"audio: 0 frames, about 0 lost, 0.00 s decoded",
                                                       "sound: failed: no audio frame arrived"}));
}

}  // namespace
