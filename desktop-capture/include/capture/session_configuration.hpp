#pragma once
// What a capture session is started with and what may change while it
// runs, their builders (every member optional) and the rules that decide
// whether a configuration can start, with the values the engine receives
// for them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/inputs.hpp"
#include "host/session_host.hpp"

namespace zp::capture {

struct SessionConfiguration {
  std::shared_ptr<VideoInput> video_input;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t frame_rate_numerator = 0;
  std::uint32_t frame_rate_denominator = 0;
  std::optional<float> time_scale_factor;
  std::shared_ptr<VideoInputEncoder> encoder;
  std::shared_ptr<VideoInputEncoder::Variant> variant;
  std::int32_t video_container = 0;  // 0 raw elementary stream, 1 fragmented MP4
  std::int32_t video_bitrate = 0;    // bits per second
  std::optional<std::vector<std::uint64_t>> application_mask;  // process ids
  std::int32_t mode = 0;  // pointer mode selector
  std::shared_ptr<AudioInput> audio_input;
  std::int32_t audio_format = 0;
  std::int32_t audio_codec = 0;
  std::uint32_t audio_bitrate = 0;  // bits per second
  std::shared_ptr<host::SessionHost> session_host;
};

class SessionConfigurationBuilder {
 public:
  SessionConfigurationBuilder &set_video_input(std::shared_ptr<VideoInput> input);
  SessionConfigurationBuilder &set_resolution(std::int32_t width, std::int32_t height);
  SessionConfigurationBuilder &set_frame_rate(std::uint32_t numerator, std::uint32_t denominator);
  SessionConfigurationBuilder &set_time_scale_factor(float factor);
  SessionConfigurationBuilder &set_encoder(std::shared_ptr<VideoInputEncoder> encoder,
                                           std::shared_ptr<VideoInputEncoder::Variant> variant);
  SessionConfigurationBuilder &set_container(std::int32_t container);
  SessionConfigurationBuilder &set_video_bitrate(std::int32_t bitrate);
  // Each id widened, in order; an empty list is a present, empty mask.
  SessionConfigurationBuilder &set_application_mask(const std::vector<std::uint32_t> &process_ids);
  SessionConfigurationBuilder &set_mode(std::int32_t mode);
  SessionConfigurationBuilder &set_audio_input(std::shared_ptr<AudioInput> input);
  SessionConfigurationBuilder &set_audio_format(std::int32_t format);
  SessionConfigurationBuilder &set_audio_codec(std::int32_t codec);
  SessionConfigurationBuilder &set_audio_bitrate(std::uint32_t bitrate);
  SessionConfigurationBuilder &set_session_host(std::shared_ptr<host::SessionHost> host);

  // A new configuration; members never set keep their defaults.
  SessionConfiguration build() const;

 private:
  struct Resolution {
    std::int32_t width;
    std::int32_t height;
  };
  struct FrameRate {
    std::uint32_t numerator;
    std::uint32_t denominator;
  };
  struct Encoder {
    std::shared_ptr<VideoInputEncoder> encoder;
    std::shared_ptr<VideoInputEncoder::Variant> variant;
  };

  std::optional<std::shared_ptr<VideoInput>> video_input_;
  std::optional<Resolution> resolution_;
  std::optional<FrameRate> frame_rate_;
  std::optional<float> time_scale_factor_;
  std::optional<Encoder> encoder_;
  std::optional<std::int32_t> container_;
  std::optional<std::int32_t> video_bitrate_;
  std::optional<std::vector<std::uint64_t>> application_mask_;
  std::optional<std::int32_t> mode_;
  std::optional<std::shared_ptr<AudioInput>> audio_input_;
  std::optional<std::int32_t> audio_format_;
  std::optional<std::int32_t> audio_codec_;
  std::optional<std::uint32_t> audio_bitrate_;
  std::optional<std::shared_ptr<host::SessionHost>> session_host_;
};

struct SessionConfigurationUpdate {
  struct Resolution {
    std::int32_t width;
    std::int32_t height;
  };
  struct FrameRate {
    std::uint32_t numerator;
    std::uint32_t denominator;
  };
  std::optional<Resolution> resolution;
  std::optional<FrameRate> frame_rate;
  std::optional<std::int32_t> bitrate;
  std::optional<std::vector<std::uint64_t>> application_mask;
};

class SessionConfigurationUpdateBuilder {
 public:
  SessionConfigurationUpdateBuilder &set_resolution(std::int32_t width, std::int32_t height);
  SessionConfigurationUpdateBuilder &set_frame_rate(std::uint32_t numerator, std::uint32_t denominator);
  SessionConfigurationUpdateBuilder &set_bitrate(std::int32_t bitrate);
  SessionConfigurationUpdateBuilder &set_application_mask(const std::vector<std::uint32_t> &process_ids);
  SessionConfigurationUpdate build() const { return update_; }

 private:
  SessionConfigurationUpdate update_;
};

// The refusal texts of start and update.
namespace texts {
inline constexpr char kUnsupportedContainer[] = "Requested video container format is not supported";
inline constexpr char kNoInputs[] = "Either video or audio, or both inputs need to be provided";
inline constexpr char kInvalidFrameRate[] = "Invalid frame rate";
inline constexpr char kMaskUpdate[] = "applicationMask support is not implemented";
inline constexpr char kUpdateState[] = "The session is in wrong state and is unable to handle update request";
inline constexpr char kVideoUpdate[] = "Support for mid-session video updates are not yet implemented";
inline constexpr char kWrongState[] = "Wrong session state";
}  // namespace texts

// Throws SessionException when the configuration cannot start a session:
// a video input needs container 0 or 1; without a video input there must be
// an audio input; the frame rate's denominator must not be 0.
void validate(const SessionConfiguration &configuration);

// The engine session's "PointerMode" for a mode: 0, 1, 2 give 1, 2, 3;
// anything else 0.
std::int32_t pointer_mode(std::int32_t mode);
// The whole frames per second the engine session captures at (the integer
// part, held to the int range).
std::int32_t whole_frame_rate(std::uint32_t numerator, std::uint32_t denominator);
// The multiplexer's "AudioMode": Opus in WebM for format 0 with codec 1,
// else raw Opus.
std::u16string audio_mode(std::int32_t audio_format, std::int32_t audio_codec);
// The multiplexer's "MF_MT_AUDIO_AVG_BYTES_PER_SECOND".
std::int32_t audio_bytes_per_second(std::uint32_t audio_bitrate);

}  // namespace zp::capture
