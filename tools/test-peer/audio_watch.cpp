#include "audio_watch.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "av_handles.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace zp::test_peer {

namespace {

constexpr std::size_t kLeastTransform = 4096;
// How far a half's frequency may be from the one expected.
constexpr double kTolerance = 0.02;



std::string fixed(double v, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// In place, radix 2; `a.size()` a power of two.
void fft(std::vector<std::complex<double>> &a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t k = 0; k < len / 2; ++k, w *= step) {
        const auto u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

}  // namespace

struct AudioWatch::Impl {
  std::vector<double> expected;
  std::unique_ptr<AVCodecContext, FreeContext> decoder;
  std::unique_ptr<AVFrame, FreeFrame> frame{av_frame_alloc()};
  std::string decoder_error;  // why there is no decoder
  std::uint64_t packets = 0, failed = 0;
  std::string first_failure;
  std::optional<Clock::time_point> first_arrival, last_arrival;
  std::vector<float> samples;
  std::uint32_t rate = 0;
  // Each frame's first sample and its arrival, for frames that decoded.
  std::vector<std::pair<std::size_t, Clock::time_point>> arrivals;

  Impl() {
    const AVCodec *opus = avcodec_find_decoder(AV_CODEC_ID_OPUS);
    if (opus == nullptr) {
      decoder_error = "libavcodec has no Opus decoder";
      return;
    }
    decoder.reset(avcodec_alloc_context3(opus));
    // The host's packets come without a header: 48 kHz stereo, as Opus
    // decodes any packet.
    decoder->sample_rate = 48000;
    av_channel_layout_default(&decoder->ch_layout, 2);
    decoder->thread_count = 1;
    if (const int r = avcodec_open2(decoder.get(), opus, nullptr); r < 0) {
      decoder.reset();
      decoder_error = "the Opus decoder did not open (" + av_text(r) + ")";
    }
  }

  // Appends the first channel of the decoded frame; false for a sample
  // format the watch does not read.
  bool take(const AVFrame &f) {
    const int n = f.nb_samples;
    const int channels = f.ch_layout.nb_channels;
    if (n <= 0 || channels <= 0) return true;
    rate = static_cast<std::uint32_t>(f.sample_rate);
    const auto format = static_cast<AVSampleFormat>(f.format);
    for (int i = 0; i < n; ++i) {
      float v = 0;
      switch (format) {
        case AV_SAMPLE_FMT_FLTP:
          v = reinterpret_cast<const float *>(f.data[0])[i];
          break;
        case AV_SAMPLE_FMT_FLT:
          v = reinterpret_cast<const float *>(f.data[0])[i * channels];
          break;
        case AV_SAMPLE_FMT_S16P:
          v = reinterpret_cast<const std::int16_t *>(f.data[0])[i] / 32768.0f;
          break;
        case AV_SAMPLE_FMT_S16:
          v = reinterpret_cast<const std::int16_t *>(f.data[0])[i * channels] / 32768.0f;
          break;
        default:
          return false;
      }
      samples.push_back(v);
    }
    return true;
  }

  std::string decode(std::span<const std::uint8_t> data) {
    if (!decoder) return decoder_error;
    if (data.empty()) return "an empty packet";
    std::unique_ptr<AVPacket, FreePacket> packet(av_packet_alloc());
    if (av_new_packet(packet.get(), static_cast<int>(data.size())) != 0) return "no memory for the packet";
    std::memcpy(packet->data, data.data(), data.size());
    int r = avcodec_send_packet(decoder.get(), packet.get());
    if (r < 0) return av_text(r);
    int frames = 0;
    while ((r = avcodec_receive_frame(decoder.get(), frame.get())) == 0) {
      ++frames;
      const bool read = take(*frame);
      const auto format = frame->format;
      av_frame_unref(frame.get());
      if (!read) return std::string("a sample format the watch does not read (") +
                        av_get_sample_fmt_name(static_cast<AVSampleFormat>(format)) + ")";
    }
    if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) return av_text(r);
    return frames == 0 ? "no sound out of the packet" : "";
  }
};

AudioWatch::AudioWatch(std::vector<double> expected) : impl_(std::make_unique<Impl>()) {
  impl_->expected = std::move(expected);
}

AudioWatch::~AudioWatch() = default;

void AudioWatch::packet(std::span<const std::uint8_t> data, Clock::time_point arrival) {
  Impl &m = *impl_;
  ++m.packets;
  if (!m.first_arrival) m.first_arrival = arrival;
  m.last_arrival = arrival;
  m.arrivals.emplace_back(m.samples.size(), arrival);
  if (const std::string error = m.decode(data); !error.empty()) {
    ++m.failed;
    if (m.first_failure.empty()) m.first_failure = "frame " + std::to_string(m.packets) + ": " + error;
  }
}

const std::vector<float> &AudioWatch::samples() const { return impl_->samples; }
std::uint32_t AudioWatch::sample_rate() const { return impl_->rate; }

std::optional<double> AudioWatch::dominant_frequency(std::span<const float> samples, std::uint32_t rate) {
  if (samples.size() < kLeastTransform || rate == 0) return std::nullopt;
  std::size_t n = kLeastTransform;
  while (n * 2 <= samples.size()) n *= 2;
  const std::size_t from = (samples.size() - n) / 2;
  std::vector<std::complex<double>> a(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A Hann window: the tone's energy stays in the bins beside its own.
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1));
    a[i] = w * samples[from + i];
  }
  fft(a);
  std::size_t peak = 1;
  for (std::size_t k = 1; k < n / 2; ++k) {
    if (std::abs(a[k]) > std::abs(a[peak])) peak = k;
  }
  // A parabola through the log magnitudes of the peak and its neighbours.
  double offset = 0;
  if (peak + 1 < n / 2) {
    const double l = std::log(std::abs(a[peak - 1]) + 1e-12), c = std::log(std::abs(a[peak]) + 1e-12),
                 r = std::log(std::abs(a[peak + 1]) + 1e-12);
    const double d = l - 2 * c + r;
    if (d < 0) offset = 0.5 * (l - r) / d;
  }
  return (static_cast<double>(peak) + offset) * rate / static_cast<double>(n);
}

std::optional<AudioWatch::Clock::time_point> AudioWatch::change_arrival(double from, double to) const {
  const Impl &m = *impl_;
  if (m.rate == 0) return std::nullopt;
  const std::size_t piece = m.rate / 100;
  // Goertzel: the strength of one frequency in one piece.
  const auto strength = [&](std::size_t at, double hz) {
    const double c = 2 * std::cos(2 * std::numbers::pi * hz / m.rate);
    double s1 = 0, s2 = 0;
    for (std::size_t i = at; i < at + piece; ++i) {
      const double s0 = m.samples[i] + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
  };
  bool seen_from = false;
  for (std::size_t at = 0; at + piece <= m.samples.size(); at += piece) {
    const double a = strength(at, from), b = strength(at, to);
    if (a > b) {
      seen_from = true;
    } else if (seen_from && b > a) {
      // The frame that brought the piece's first sample.
      auto it = std::upper_bound(m.arrivals.begin(), m.arrivals.end(), at,
                                 [](std::size_t v, const auto &e) { return v < e.first; });
      if (it == m.arrivals.begin()) return std::nullopt;
      return std::prev(it)->second;
    }
  }
  return std::nullopt;
}

std::vector<std::string> AudioWatch::report() const {
  const Impl &m = *impl_;
  std::vector<std::string> lines;
  const double seconds = m.rate > 0 ? static_cast<double>(m.samples.size()) / m.rate : 0.0;
  // Frames missing: those the time the frames took to come would hold,
  // past those that came (a frame's length from what decoded).
  std::uint64_t lost = 0;
  const std::uint64_t decoded_packets = m.packets - m.failed;
  if (decoded_packets > 1 && seconds > 0) {
    const double per_packet = seconds / static_cast<double>(decoded_packets);
    const double span = std::chrono::duration<double>(*m.last_arrival - *m.first_arrival).count();
    const auto expected = static_cast<std::uint64_t>(std::llround(span / per_packet)) + 1;
    if (expected > m.packets) lost = expected - m.packets;
  }
  std::string line = "audio: " + std::to_string(m.packets) + " frames, about " + std::to_string(lost) + " lost, " +
                     fixed(seconds, 2) + " s decoded";
  std::vector<std::optional<double>> halves;
  if (!m.samples.empty()) {
    const std::span<const float> all(m.samples);
    const std::size_t half = all.size() / 2;
    halves = {dominant_frequency(all.first(half), m.rate), dominant_frequency(all.subspan(half), m.rate)};
    line += ", ";
    for (std::size_t i = 0; i < halves.size(); ++i) {
      if (i > 0) line += " then ";
      line += halves[i] ? fixed(*halves[i], 0) + " Hz" : std::string("too short to tell");
    }
  }
  if (m.failed > 0) line += ", " + std::to_string(m.failed) + " did not decode";
  lines.push_back(line);

  std::string why;
  if (!m.decoder) {
    why = "no sound: " + m.decoder_error;
  } else if (m.packets == 0) {
    why = "no audio frame arrived";
  } else if (m.failed > 0) {
    why = std::to_string(m.failed) + " of " + std::to_string(m.packets) + " frames did not decode (" +
          m.first_failure + ")";
  } else if (!m.expected.empty()) {
    for (std::size_t i = 0; i < m.expected.size() && why.empty(); ++i) {
      const char *which = i == 0 ? "first" : "second";
      if (i >= halves.size() || !halves[i]) {
        why = std::string("the ") + which + " half is too short to tell its frequency";
      } else if (std::abs(*halves[i] - m.expected[i]) > kTolerance * m.expected[i]) {
        why = std::string("the ") + which + " half is at " + fixed(*halves[i], 1) + " Hz, not " +
              fixed(m.expected[i], 0) + " Hz";
      }
    }
  }
  lines.push_back(why.empty() ? "sound: ok" : "sound: failed: " + why);
  return lines;
}

}  // namespace zp::test_peer
