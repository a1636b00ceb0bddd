/*
 * Collects session settings in two builders, one for a full configuration and one for a change to
 * a running session, and holds the check and the conversions that go with them. The setters store
 * what they are given without judging it; refusing a configuration is left to validate. The
 * functions at the end map settings to the numbers and names the engine session takes, and have a
 * defined answer for out-of-range input.
 */
#include "capture/session_configuration.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace zp::capture {
namespace {

// Copies each 32-bit process id into a 64-bit element, keeping order and duplicates.
std::vector<std::uint64_t> Widened(const std::vector<std::uint32_t> &ids) { return {ids.begin(), ids.end()}; }

}  // namespace

SessionConfigurationBuilder &SessionConfigurationBuilder::set_video_input(std::shared_ptr<VideoInput> input) {
  video_input_ = std::move(input);
  return *this;
}

SessionConfigurationBuilder &SessionConfigurationBuilder::set_resolution(std::int32_t width, std::int32_t height) {
  // Width and height are stored as one value, so build copies both or neither. The frame rate
  // works the same way.
  resolution_ = Resolution{width, height};
  return *this;
}

SessionConfigurationBuilder &SessionConfigurationBuilder::set_frame_rate(std::uint32_t numerator,
                                                                         std::uint32_t denominator) {
  frame_rate_ = FrameRate{numerator, denominator};
  return *this;
}

SessionConfigurationBuilder &SessionConfigurationBuilder::set_time_scale_factor(float factor) {
  time_scale_factor_ = factor;
  return *this;
}

SessionConfigurationBuilder &SessionConfigurationBuilder::set_encoder(
    std::shared_ptr<VideoInputEncoder> encoder, std::shared_ptr<VideoInputEncoder::Variant> variant) {
  // The encoder and its variant are kept as a pair, so a later call replaces both and cannot leave
  // a variant beside another encoder.
  encoder_ = Encoder{std::move(encoder), std::move(variant)};
  return *this;
}

SessionConfigurationBuilder &SessionConfigurationBuilder::set_container(std::int32_t container) {
  container_ = container;
  return *this;
}

SessionConfigurationBuilder &SessionConfigurationBuilder::set_video_bitrate(std::int32_t bitrate) {
  video_bitrate_ = bitrate;
  return *this;
}

SessionConfigurationBuilder &SessionConfigurationBuilder::set_application_mask(
    const std::vector<std::uint32_t> &process_ids) {
  application_mask_ = Widened(process_ids);
  return *this;
}

SessionConfigurationBuilder &SessionConfigurationBuilder::set_mode(std::int32_t mode) {
  mode_ = mode;
  return *this;
}

SessionConfigurationBuilder &SessionConfigurationBuilder::set_audio_input(std::shared_ptr<AudioInput> input) {
  audio_input_ = std::move(input);
  return *this;
}

SessionConfigurationBuilder &SessionConfigurationBuilder::set_audio_format(std::int32_t format) {
  audio_format_ = format;
  return *this;
}

SessionConfigurationBuilder &SessionConfigurationBuilder::set_audio_codec(std::int32_t codec) {
  audio_codec_ = codec;
  return *this;
}

SessionConfigurationBuilder &SessionConfigurationBuilder::set_audio_bitrate(std::uint32_t bitrate) {
  audio_bitrate_ = bitrate;
  return *this;
}

SessionConfigurationBuilder &SessionConfigurationBuilder::set_session_host(std::shared_ptr<host::SessionHost> host) {
  session_host_ = std::move(host);
  return *this;
}

// Copies what was set and leaves SessionConfiguration's own defaults for the rest. The builder is
// not changed, so it can be adjusted and built again. Nothing is checked here: an unusable
// combination comes out as it was set.
SessionConfiguration SessionConfigurationBuilder::build() const {
  SessionConfiguration made;
  if (video_input_) made.video_input = *video_input_;
  if (resolution_) {
    made.width = resolution_->width;
    made.height = resolution_->height;
  }
  if (frame_rate_) {
    made.frame_rate_numerator = frame_rate_->numerator;
    made.frame_rate_denominator = frame_rate_->denominator;
  }
  // Copied without a test, as the application mask is below: the builder's member goes over
  // whether or not its setter was called.
  made.time_scale_factor = time_scale_factor_;
  if (encoder_) {
    made.encoder = encoder_->encoder;
    made.variant = encoder_->variant;
  }
  if (container_) made.video_container = *container_;
  if (video_bitrate_) made.video_bitrate = *video_bitrate_;
  made.application_mask = application_mask_;
  if (mode_) made.mode = *mode_;
  if (audio_input_) made.audio_input = *audio_input_;
  if (audio_format_) made.audio_format = *audio_format_;
  if (audio_codec_) made.audio_codec = *audio_codec_;
  if (audio_bitrate_) made.audio_bitrate = *audio_bitrate_;
  if (session_host_) made.session_host = *session_host_;
  return made;
}

SessionConfigurationUpdateBuilder &SessionConfigurationUpdateBuilder::set_resolution(std::int32_t width,
                                                                                     std::int32_t height) {
  // Written straight into the update, so parts whose setters are not called stay as the update was
  // created.
  update_.resolution = SessionConfigurationUpdate::Resolution{width, height};
  return *this;
}

SessionConfigurationUpdateBuilder &SessionConfigurationUpdateBuilder::set_frame_rate(std::uint32_t numerator,
                                                                                     std::uint32_t denominator) {
  update_.frame_rate = SessionConfigurationUpdate::FrameRate{numerator, denominator};
  return *this;
}

SessionConfigurationUpdateBuilder &SessionConfigurationUpdateBuilder::set_bitrate(std::int32_t bitrate) {
  update_.bitrate = bitrate;
  return *this;
}

SessionConfigurationUpdateBuilder &SessionConfigurationUpdateBuilder::set_application_mask(
    const std::vector<std::uint32_t> &process_ids) {
  update_.application_mask = Widened(process_ids);
  return *this;
}

// Throws a SessionException at the first rule broken. Video alone, audio alone or both will do,
// but not neither. The container counts only with a video input: container 2 is refused there, yet
// passes in an audio-only configuration.
void validate(const SessionConfiguration &configuration) {
  if (configuration.video_input) {
    if (configuration.video_container >= 2) throw SessionException(texts::kUnsupportedContainer);
  } else if (!configuration.audio_input) {
    throw SessionException(texts::kNoInputs);
  }
  // The engine session is always given whole frames per second, which a
  // denominator of 0 leaves undefined.
  if (configuration.frame_rate_denominator == 0) throw SessionException(texts::kInvalidFrameRate);
}

// Shifts modes 0, 1 and 2 to 1, 2 and 3, which leaves 0 for every other value, such as -1 or 3.
std::int32_t pointer_mode(std::int32_t mode) { return mode >= 0 && mode <= 2 ? mode + 1 : 0; }

// Drops the fraction instead of rounding: 30000/1001 is about 29.97 and gives 29, and 1/2 gives 0.
std::int32_t whole_frame_rate(std::uint32_t numerator, std::uint32_t denominator) {
  if (denominator == 0) return 0;  // refused before it gets here
  const double rate = std::trunc(static_cast<double>(numerator) / static_cast<double>(denominator));
  constexpr double kLargest = std::numeric_limits<std::int32_t>::max();
  // Converting a double beyond the int32 range is undefined, so the rate is capped first:
  // 4294967295/1 gives 2147483647. A double holds every 32-bit integer exactly, so the comparison
  // is exact.
  return rate >= kLargest ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(rate);
}

// Only format 0 together with codec 1 gives "Opus"; any other pair, such as format 0 with codec 0,
// gives "Raw Opus".
std::u16string audio_mode(std::int32_t audio_format, std::int32_t audio_codec) {
  return audio_format == 0 && audio_codec == 1 ? u"Opus" : u"Raw Opus";
}

std::int32_t audio_bytes_per_second(std::uint32_t audio_bitrate) {
  // Eight bits to the byte, remainder dropped: 128000 gives 16000 and 7 gives 0. The shift leaves
  // at most 536870911, so the cast cannot turn negative.
  return static_cast<std::int32_t>(audio_bitrate >> 3);
}

}  // namespace zp::capture
