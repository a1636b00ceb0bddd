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

// A stretch of sound: `hz` (0: silence) for `seconds`.
struct Stretch {
  double hz, seconds;
};

// The stretches' samples at half scale, the phase going on across them.
std::vector<float> tone_samples(const std::vector<Stretch> &stretches) {
  std::vector<float> out;
  double phase = 0;
  for (const auto &s : stretches) {
    const auto n = static_cast<std::size_t>(s.seconds * kRate);
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(s.hz == 0 ? 0.0f : static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * phase)));
      phase += s.hz / kRate;
      phase -= std::floor(phase);
    }
  }
  return out;
}

// The stretches as Opus packets of 10 ms (libopus), stereo.
std::vector<std::vector<std::uint8_t>> tone_packets(const std::vector<Stretch> &stretches) {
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
  const auto drain = [&] {
    while (avcodec_receive_packet(c.get(), p.get()) == 0) {
      out.emplace_back(p->data, p->data + p->size);
      av_packet_unref(p.get());
    }
  };
  const auto samples = tone_samples(stretches);
  for (std::size_t n = 0; (n + 1) * kPacket <= samples.size(); ++n) {
    f->nb_samples = kPacket;
    f->format = AV_SAMPLE_FMT_FLT;
    f->sample_rate = kRate;
    av_channel_layout_default(&f->ch_layout, 2);
    if (av_frame_get_buffer(f.get(), 0) < 0) return {};
    auto *s = reinterpret_cast<float *>(f->data[0]);
    for (int i = 0; i < kPacket; ++i) s[2 * i] = s[2 * i + 1] = samples[n * kPacket + i];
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

// The scripted machine's sound (a 2-s cycle here) judged by what it holds,
// wherever the watch began in the cycle: a run of each tone a quarter of the
// cycle long, a change from the first to the second, each within 2 % over
// its longest run. A second tone of 1500 Hz, a change only the other way,
// too short a run, silence and tones off by more than 2 % fail.
TEST(AudioWatch, JudgesTheSoundByItsRunsWhereverTheWatchBegan) {
  struct Case {
    std::vector<Stretch> sound;
    std::vector<double> expected;
    std::string verdict;  // its start
  } cases[] = {
      {{{1000, 1}, {2000, 1}}, {1000, 2000}, "sound: ok"},
      {{{2000, 0.6}, {1000, 1}, {2000, 1}}, {1000, 2000}, "sound: ok"},
      {{{2000, 0.7}, {1000, 1}, {2000, 0.3}}, {1000, 2000}, "sound: ok"},  // into the next cycle
      {{{0, 0.4}, {1000, 1}, {0, 0.3}, {2000, 0.6}}, {1000, 2000}, "sound: failed: no change from 1000 Hz to 2000 Hz"},
      {{{1000, 1}, {2000, 1}}, {1015, 1970}, "sound: ok"},
      {{{1000, 1}, {1500, 1}}, {1000, 2000},
       "sound: failed: no run of 2000 Hz a quarter of the 2.00-s cycle long (the longest 0.00 s)"},
      {{{2000, 1}, {1000, 1}}, {1000, 2000}, "sound: failed: no change from 1000 Hz to 2000 Hz"},
      {{{1000, 1.5}, {2000, 0.3}}, {1000, 2000}, "sound: failed: no run of 2000 Hz a quarter of the 2.00-s cycle long"},
      {{{0, 2}}, {1000, 2000}, "sound: failed: no run of 1000 Hz"},
      {{{1000, 1}, {2000, 1}}, {1030, 2000}, "sound: failed: the 1030 Hz run is at 1000.0 Hz"},
      {{{1000, 1}, {2000, 1}}, {1000, 2100}, "sound: failed: no run of 2100 Hz"},
  };
  bool packets_made = false;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.verdict);
    const auto packets = tone_packets(c.sound);
    if (packets.empty()) continue;
    packets_made = true;
    AudioWatch watch(c.expected, 2.0);
    feed(watch, packets, Clock::now());
    const auto lines = watch.report();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("audio: " + std::to_string(packets.size()) + " frames, about 0 lost, ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(c.verdict, 0), 0u) << lines[1];
    // Runs and a change are decided on at once (the frequencies are the
    // report's); a sound without them after a cycle and a half.
    EXPECT_EQ(watch.decided(), c.verdict.rfind("sound: failed: no ", 0) != 0 || packets.size() >= 300) << lines[1];
  }
  if (!packets_made) GTEST_SKIP() << "libavcodec has no libopus encoder";
  const auto packets = tone_packets({{2000, 0.6}, {1000, 1}, {2000, 1}});
  AudioWatch watch({1000, 2000}, 2.0);
  feed(watch, packets, Clock::now());
  EXPECT_NE(watch.report()[0].find(", 2000 Hz for 0.6"), std::string::npos) << watch.report()[0];
  EXPECT_NE(watch.report()[0].find(" then 1000 Hz for 1.0"), std::string::npos) << watch.report()[0];
  // Without tones, the dominant frequency of it all.
  AudioWatch plain;
  feed(plain, tone_packets({{1000, 1}}), Clock::now());
  EXPECT_EQ(plain.report(), (std::vector<std::string>{"audio: 100 frames, about 0 lost, 1.00 s decoded, 1000 Hz",
                                                      "sound: ok"}));
}

// Samples handed in as they are (the web peer's, from a file) get the same
// judge, without frames to count.
TEST(AudioWatch, JudgesSamplesWithoutFrames) {
  AudioWatch good({1000, 2000}, 2.0);
  good.samples(tone_samples({{2000, 0.5}, {1000, 1}, {2000, 1}}), kRate);
  EXPECT_TRUE(good.decided());
  EXPECT_EQ(good.report(), (std::vector<std::string>{"audio: 2.50 s decoded, 2000 Hz for 0.50 s then 1000 Hz for 1.00 s "
                                                     "then 2000 Hz for 1.00 s",
                                                     "sound: ok"}));
  AudioWatch bad({1000, 2000}, 2.0);
  bad.samples(tone_samples({{1000, 1}, {1500, 1}, {1000, 1}}), kRate);
  EXPECT_TRUE(bad.decided()) << "a cycle and a half heard";
  EXPECT_EQ(bad.report()[1], "sound: failed: no run of 2000 Hz a quarter of the 2.00-s cycle long (the longest 0.00 s)");
}

// The change of tone is found in the frame that brought it; frames that
// stop coming for a while count as lost and do not break the runs.
TEST(AudioWatch, FindsTheToneChangeAndCountsAGapAsLoss) {
  const auto packets = tone_packets({{1000, 1}, {2000, 1}});
  if (packets.empty()) GTEST_SKIP() << "libavcodec has no libopus encoder";
  AudioWatch watch({1000, 2000}, 2.0), other_way({2000, 1000}, 2.0);
  const auto start = Clock::now();
  // Frames 150 to 159 do not come.
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i >= 150 && i < 160) continue;
    watch.packet(packets[i], start + std::chrono::milliseconds(10 * i));
    other_way.packet(packets[i], start + std::chrono::milliseconds(10 * i));
  }
  const auto change = watch.change_arrival();
  ASSERT_TRUE(change);
  // Frame 100 holds the first 2 kHz; the encoder's look-ahead may move it a frame.
  const auto frame = std::chrono::duration_cast<std::chrono::milliseconds>(*change - start).count() / 10;
  EXPECT_NEAR(static_cast<double>(frame), 100.0, 2.0);
  EXPECT_FALSE(other_way.change_arrival()) << "no change the other way";
  EXPECT_NE(watch.report()[0].find("about 10 lost"), std::string::npos) << watch.report()[0];
  EXPECT_EQ(watch.report()[1], "sound: ok");
}

// Packets that are not Opus are counted and the sound fails with the first
// one's reason; the frames around them still decode.
TEST(AudioWatch, PacketsThatDoNotDecodeAreCountedAndFailTheSound) {
  const auto packets = tone_packets({{1000, 1}});
  if (packets.empty()) GTEST_SKIP() << "libavcodec has no libopus encoder";
  AudioWatch watch;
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
