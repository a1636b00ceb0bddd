#pragma once
// The runtime's capture object: the machine's video inputs (displays) and
// audio inputs, with the primary ones that a desktop stream starts from.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <cstddef>
#include <vector>

#include "input/display.hpp"
#include "win/types.h"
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
  HMONITOR monitor = nullptr;
  std::string device_name;  // "\\.\DISPLAY1"
};

class Capture {
 public:
  // Reads the video inputs once; fails when the list cannot be read or there
  // is no primary display. Audio inputs come with the capture engine.
  static Result<std::shared_ptr<Capture>> create();

  const std::vector<VideoInput> &video_inputs() const { return video_inputs_; }
  const VideoInput &primary_video_input() const { return video_inputs_[primary_video_]; }

  // The geometry of the primary video input's display.
  Result<input::DisplayInfo> display() const;
  // The mode the primary video input's display is in now.
  Result<input::DisplaySetting> current_display_mode() const;
  // Switches the primary display to the mode the policy picks for the
  // request and returns the mode the stream is offered in: the chosen one,
  // the current one when the policy keeps it, or 1920x1080 at 60 Hz (with a
  // warning) when no mode fits. The mode it replaced is kept for
  // restore_display.
  input::DisplaySetting select_display_setting(const input::DisplaySettingPolicy &policy,
                                               const WidthHeightFps &requested);
  // Puts back the mode select_display_setting replaced, if it replaced one;
  // a failure is logged.
  void restore_display();

 private:
  Capture() = default;
  std::vector<VideoInput> video_inputs_;
  std::size_t primary_video_ = 0;
  std::mutex display_mutex_;
  std::optional<input::DisplaySetting> replaced_mode_;
};

}  // namespace zp::capture
