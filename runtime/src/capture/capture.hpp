#pragma once
// The runtime's capture object: the machine's video inputs (displays) and
// audio inputs, with the primary ones that a desktop stream starts from.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zp::capture {

struct VideoRect {
  int x;
  int y;
  int width;
  int height;
};

struct VideoInput {
  VideoRect rect;
  bool primary;
};

struct AudioInput {
  std::string name;
};

struct CaptureError {
  std::string message;
};

class Capture {
 public:
  // Reads both input lists once; fails when a list cannot be read or there is
  // no primary display.
  static std::variant<std::shared_ptr<Capture>, CaptureError> create();

  const std::vector<VideoInput> &video_inputs() const { return video_inputs_; }
  const std::vector<AudioInput> &audio_inputs() const { return audio_inputs_; }
  const VideoInput &primary_video_input() const { return video_inputs_[primary_video_]; }
  const AudioInput *primary_audio_input() const {
    return primary_audio_ ? &audio_inputs_[*primary_audio_] : nullptr;
  }

 private:
  Capture() = default;
  std::vector<VideoInput> video_inputs_;
  std::vector<AudioInput> audio_inputs_;
  std::size_t primary_video_ = 0;
  std::optional<std::size_t> primary_audio_;
};

}  // namespace zp::capture
