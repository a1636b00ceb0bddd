#pragma once
// Display geometry for input placement, and the display modes a stream
// switches the capture display to while it runs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win/types.h"
#include "zp/describe.hpp"
#include "zp/result.hpp"
#include "zp/types/stream_events.hpp"

namespace zp::input {

struct DisplayInfo {
  HMONITOR monitor = nullptr;
  std::string device_name;
  // Applied to relative mouse motion: the monitor's DPI over 96, divided by
  // the host's pointer-speed multiplier.
  float scale_x = 1.0f;
  float scale_y = 1.0f;
  RECT rect{};  // virtual-desktop pixels

  static Result<DisplayInfo> for_monitor(HMONITOR monitor, std::string device_name);
};

// The host's multiplier for a pointer speed of 1 to 20 (10 is 1.0).
std::optional<float> pointer_speed_multiplier(int speed);

struct DisplaySetting {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_rate = 0;
  std::uint32_t bits_per_pixel = 0;
  bool interlaced = false;
  bool operator==(const DisplaySetting &) const = default;
  ZP_DEBUG_RECORD(DisplaySetting, ZP_FIELD(width), ZP_FIELD(height), ZP_FIELD(refresh_rate),
                  ZP_FIELD(bits_per_pixel), ZP_FIELD(interlaced))
};

struct DisplaySettingPolicy {
  enum class Kind : std::uint8_t { KeepCurrent = 0, BestMatch = 1, ConstantResolution = 2 };
  Kind kind = Kind::KeepCurrent;
  std::int32_t width = 0;   // ConstantResolution only
  std::int32_t height = 0;  // ConstantResolution only

  // nullopt: keep the current mode.
  Result<std::optional<DisplaySetting>> choose(const WidthHeightFps &requested,
                                               const std::vector<DisplaySetting> &modes) const;
};

Result<DisplaySetting> current_display_setting(const std::string &device_name);
// Every mode the device lists after the first (the entry at index 0 is left
// out), in order, duplicates kept; empty when none can be read.
std::vector<DisplaySetting> display_settings(const std::string &device_name);
// The best listed mode of exactly the requested size: deeper colour, then
// progressive, then the requested refresh rate; the last of equals wins.
Result<DisplaySetting> find_display_setting(const std::string &device_name,
                                            const WidthHeightFps &requested);
// For this session only: the mode is not stored for the next start.
Result<void> apply_display_setting(const std::string &device_name, const DisplaySetting &setting);

}  // namespace zp::input
