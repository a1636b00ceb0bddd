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
// How far a tone's frequency may be from the one expected.
constexpr double kTolerance = 0.02;
// The pieces the sound is labelled in: 20 ms, whole periods of 1 and 2 kHz.
constexpr std::uint32_t kPiecesPerSecond = 50;
// A piece is a tone's when, under a Hann window, at least this share of the
// power a pure tone of its energy would give is at that tone (a tone a bin
// away, 50 Hz, still gives a quarter), and ten times the other tone's.
constexpr double kClearShare = 0.2;
constexpr double kOverTheOther = 10;
// Quieter than this (mean square) is silence.
constexpr double kSilence = 1e-6;
// Unlabelled pieces a run bridges (a lost frame's jump), and those a change
// from one tone to the other may take.
constexpr std::size_t kBridged = 2;
constexpr std::size_t kChangePieces = 5;
constexpr std::size_t kShownRuns = 8;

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

// A run of pieces labelled with one tone (0 or 1), first to last.
struct Run {
  int tone;
  std::size_t first, last;
  std::size_t pieces() const { return last - first + 1; }
};

struct AudioWatch::Impl {
  std::vector<double> expected;
  double cycle = 0;
  // Each whole piece's label: the index of its tone, or -1.
  std::vector<signed char> labels;
  std::vector<double> window;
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

  std::size_t piece() const { return rate / kPiecesPerSecond; }

  // Goertzel: the strength of one frequency in the windowed piece at `at`.
  double strength(std::size_t at, double hz) const {
    const double c = 2 * std::cos(2 * std::numbers::pi * hz / rate);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < window.size(); ++i) {
      const double s0 = window[i] * samples[at + i] + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
  }

  // Labels the pieces the samples now complete.
  void label() {
    if (expected.size() != 2 || rate < kPiecesPerSecond) return;
    const std::size_t n = piece();
    if (window.size() != n) {
      window.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
      }
    }
    for (std::size_t at = labels.size() * n; at + n <= samples.size(); at += n) {
      double energy = 0;
      for (std::size_t i = at; i < at + n; ++i) energy += double{samples[i]} * samples[i];
      signed char tone = -1;
      if (energy >= kSilence * static_cast<double>(n)) {
        // A pure tone's power under the window: (amplitude N / 4)^2.
        const double pure = static_cast<double>(n) * energy / 8;
        const double a = strength(at, expected[0]), b = strength(at, expected[1]);
        if (a >= kClearShare * pure && a >= kOverTheOther * b) tone = 0;
        else if (b >= kClearShare * pure && b >= kOverTheOther * a) tone = 1;
      }
      labels.push_back(tone);
    }
  }

  // The runs in order: a few unlabelled pieces inside one are bridged,
  // another tone's piece ends it.
  std::vector<Run> runs() const {
    std::vector<Run> out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const int tone = labels[i];
      if (tone < 0) continue;
      if (!out.empty() && out.back().tone == tone && i - out.back().last - 1 <= kBridged) {
        out.back().last = i;
      } else {
        out.push_back({tone, i, i});
      }
    }
    return out;
  }

  // The longest run of `tone`, nullopt for none.
  static std::optional<Run> longest(const std::vector<Run> &runs, int tone) {
    std::optional<Run> best;
    for (const Run &r : runs) {
      if (r.tone == tone && (!best || r.pieces() > best->pieces())) best = r;
    }
    return best;
  }

  // The first piece of the second tone right after a run of the first.
  static std::optional<std::size_t> change(const std::vector<Run> &runs) {
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
      if (runs[i].tone == 0 && runs[i + 1].tone == 1 && runs[i + 1].first - runs[i].last - 1 <= kChangePieces) {
        return runs[i + 1].first;
      }
    }
    return std::nullopt;
  }

  std::size_t quarter_cycle() const {
    return static_cast<std::size_t>(std::ceil(cycle * kPiecesPerSecond / 4));
  }

  // Why the runs fall short (a run of each tone a quarter of the cycle
  // long, the change between them), empty when they do not.
  std::string short_of(const std::vector<Run> &runs) const {
    for (int tone : {0, 1}) {
      const auto run = longest(runs, tone);
      if (!run || run->pieces() < quarter_cycle()) {
        return "no run of " + fixed(expected[tone], 0) + " Hz a quarter of the " + fixed(cycle, 2) +
               "-s cycle long (the longest " + fixed(run ? static_cast<double>(run->pieces()) / kPiecesPerSecond : 0.0, 2) +
               " s)";
      }
    }
    if (!change(runs)) return "no change from " + fixed(expected[0], 0) + " Hz to " + fixed(expected[1], 0) + " Hz";
    return "";
  }

  std::span<const float> of(const Run &r) const {
    return std::span<const float>(samples).subspan(r.first * piece(), r.pieces() * piece());
  }
};

AudioWatch::AudioWatch(std::vector<double> expected, double cycle_seconds) : impl_(std::make_unique<Impl>()) {
  impl_->expected = std::move(expected);
  impl_->cycle = cycle_seconds;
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
  m.label();
}

void AudioWatch::samples(std::span<const float> more, std::uint32_t rate) {
  Impl &m = *impl_;
  m.rate = rate;
  m.samples.insert(m.samples.end(), more.begin(), more.end());
  m.label();
}

bool AudioWatch::decided() const {
  const Impl &m = *impl_;
  if (m.expected.size() != 2) return true;
  if (m.rate == 0) return false;
  if (static_cast<double>(m.samples.size()) >= 1.5 * m.cycle * m.rate) return true;
  return m.short_of(m.runs()).empty();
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

std::optional<AudioWatch::Clock::time_point> AudioWatch::change_arrival() const {
  const Impl &m = *impl_;
  const auto piece = m.change(m.runs());
  if (!piece) return std::nullopt;
  // The frame that brought the piece's first sample.
  const std::size_t at = *piece * m.piece();
  auto it = std::upper_bound(m.arrivals.begin(), m.arrivals.end(), at,
                             [](std::size_t v, const auto &e) { return v < e.first; });
  if (it == m.arrivals.begin()) return std::nullopt;
  return std::prev(it)->second;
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
  // Samples handed in without frames (a file) have no frames to count.
  const bool frames = m.packets > 0 || m.samples.empty();
  std::string line = "audio: ";
  if (frames) line += std::to_string(m.packets) + " frames, about " + std::to_string(lost) + " lost, ";
  line += fixed(seconds, 2) + " s decoded";
  const bool tones = m.expected.size() == 2;
  const auto runs = m.runs();
  if (tones && !runs.empty()) {
    line += ", ";
    for (std::size_t i = 0; i < runs.size() && i < kShownRuns; ++i) {
      if (i > 0) line += " then ";
      line += fixed(m.expected[runs[i].tone], 0) + " Hz for " +
              fixed(static_cast<double>(runs[i].pieces()) / kPiecesPerSecond, 2) + " s";
    }
    if (runs.size() > kShownRuns) line += " and " + std::to_string(runs.size() - kShownRuns) + " more runs";
  } else if (tones && !m.samples.empty()) {
    line += ", neither tone";
  } else if (!m.samples.empty()) {
    const auto hz = dominant_frequency(m.samples, m.rate);
    line += ", " + (hz ? fixed(*hz, 0) + " Hz" : std::string("too short to tell"));
  }
  if (m.failed > 0) line += ", " + std::to_string(m.failed) + " did not decode";
  lines.push_back(line);

  std::string why;
  if (!m.decoder) {
    why = "no sound: " + m.decoder_error;
  } else if (m.packets == 0 && m.samples.empty()) {
    why = "no audio frame arrived";
  } else if (m.failed > 0) {
    why = std::to_string(m.failed) + " of " + std::to_string(m.packets) + " frames did not decode (" +
          m.first_failure + ")";
  } else if (tones) {
    why = m.short_of(runs);
    // Each tone measured over its longest run.
    for (int tone : {0, 1}) {
      if (!why.empty()) break;
      const auto run = m.longest(runs, tone);
      const auto hz = dominant_frequency(m.of(*run), m.rate);
      if (!hz) {
        why = "the " + fixed(m.expected[tone], 0) + " Hz run is too short to tell its frequency";
      } else if (std::abs(*hz - m.expected[tone]) > kTolerance * m.expected[tone]) {
        why = "the " + fixed(m.expected[tone], 0) + " Hz run is at " + fixed(*hz, 1) + " Hz";
      }
    }
  }
  lines.push_back(why.empty() ? "sound: ok" : "sound: failed: " + why);
  return lines;
}

}  // namespace zp::test_peer
