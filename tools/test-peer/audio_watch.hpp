#pragma once
// What the test peer makes of a stream's sound: every audio frame's Opus
// packet goes through libavcodec's Opus decoder, and the report says how many
// came, how many went missing (the audio channel does not resend, and its
// frames carry no sequence number: estimated from how long they took to come
// against how much sound they hold), how many seconds decoded, and the
// dominant frequency of the first and of the second half of the sound.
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

  // `expected`: the frequencies the halves must have (within 2 %), empty
  // for none.
  explicit AudioWatch(std::vector<double> expected = {});
  ~AudioWatch();
  AudioWatch(const AudioWatch &) = delete;
  AudioWatch &operator=(const AudioWatch &) = delete;

  // One audio frame's packet, as it came at `arrival`.
  void packet(std::span<const std::uint8_t> data, Clock::time_point arrival = Clock::now());

  // The first channel's samples so far, and their rate (0 before any).
  const std::vector<float> &samples() const;
  std::uint32_t sample_rate() const;

  // The strongest frequency of `samples` at `rate` (Hz, interpolated between
  // the bins of a transform of the largest power of two that fits, centred),
  // nullopt for fewer than 4,096 samples.
  static std::optional<double> dominant_frequency(std::span<const float> samples, std::uint32_t rate);

  // Where the sound first changes from `from` Hz to `to` Hz (the first
  // 10-ms piece stronger at `to` after one stronger at `from`), and when the
  // frame that held it arrived; nullopt when it does not.
  std::optional<Clock::time_point> change_arrival(double from, double to) const;

  // "audio: 512 frames, 0 lost, 5.12 s decoded, 1000 Hz then 2000 Hz", then
  // "sound: ok" or "sound: failed: <why>".
  std::vector<std::string> report() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zp::test_peer
