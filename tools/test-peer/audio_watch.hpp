#pragma once
// What the test peer makes of a stream's sound: every audio frame's Opus
// packet goes through libavcodec's Opus decoder, and the report says how many
// came, how many went missing (the audio channel does not resend, and its
// frames carry no sequence number: estimated from how long they took to come
// against how much sound they hold), how many seconds decoded, and what the
// sound holds. With two tones expected (the host's scripted machine: the
// first for half a cycle, then the second) the sound is judged by what it
// is, wherever the watch began in the cycle: it is cut into 20-ms pieces,
// each labelled with the tone that clearly dominates it (changes, gaps and
// silence stay unlabelled), and it passes with a run of each tone at least a
// quarter of the cycle long, a change from the first to the second, and each
// tone within 2 % over its longest run. The same judge reads a file of
// samples (the web peer's, through the demo).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zp::test_peer {

class AudioWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // `expected`: the two tones, empty for none; `cycle_seconds` the
  // scripted machine's cycle (more than 0 with tones).
  explicit AudioWatch(std::vector<double> expected = {}, double cycle_seconds = 0);
  ~AudioWatch();
  AudioWatch(const AudioWatch &) = delete;
  AudioWatch &operator=(const AudioWatch &) = delete;

  // One audio frame's packet, as it came at `arrival`.
  void packet(std::span<const std::uint8_t> data, Clock::time_point arrival = Clock::now());

  // Decoded samples of the first channel at `rate`, as if they came in a
  // frame (the judge alone: no frame counts).
  void samples(std::span<const float> more, std::uint32_t rate);

  // True once the sound can be judged: without tones at once; with them when
  // both runs and the change are in, or when a cycle and a half of sound
  // decoded without them (a sound that meets them holds them by then,
  // wherever it began).
  bool decided() const;

  // The first channel's samples so far, and their rate (0 before any).
  const std::vector<float> &samples() const;
  std::uint32_t sample_rate() const;

  // The strongest frequency of `samples` at `rate` (Hz, interpolated between
  // the bins of a transform of the largest power of two that fits, centred),
  // nullopt for fewer than 4,096 samples.
  static std::optional<double> dominant_frequency(std::span<const float> samples, std::uint32_t rate);

  // When the frame arrived that held the first piece of the second tone
  // right after a run of the first; nullopt without tones or such a change.
  std::optional<Clock::time_point> change_arrival() const;

  // "audio: 512 frames, about 0 lost, 5.12 s decoded, 1000 Hz for 0.84 s
  // then 2000 Hz for 2.00 s" (the runs, with tones; else the dominant
  // frequency of it all), then "sound: ok" or "sound: failed: <why>".
  std::vector<std::string> report() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zp::test_peer
