#pragma once
// The runtime's capture object: the machine's video inputs (displays) and
// audio inputs, with the primary ones that a desktop stream starts from.
#include <memory>
#include <string>
#include <cstddef>
#include <vector>

#include "zp/result.hpp"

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

class Capture {
 public:
  // Reads the video inputs once; fails when the list cannot be read or there
  // is no primary display. Audio inputs come with the capture engine.
  static Result<std::shared_ptr<Capture>> create();

  const std::vector<VideoInput> &video_inputs() const { return video_inputs_; }
  const VideoInput &primary_video_input() const { return video_inputs_[primary_video_]; }

 private:
  Capture() = default;
  std::vector<VideoInput> video_inputs_;
  std::size_t primary_video_ = 0;
};

}  // namespace zp::capture
