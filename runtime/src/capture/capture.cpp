#include "capture/capture.hpp"

#include <fmt/format.h>

#include <cstring>

#include "zp/log.hpp"

#include "win/user32.h"

namespace zp::capture {

namespace {

BOOL collect_monitor(HMONITOR monitor, HDC, RECT *, LPARAM data) {
  auto *out = reinterpret_cast<std::vector<VideoInput> *>(data);
  MONITORINFOEXA info{};
  info.cbSize = sizeof(info);
  if (GetMonitorInfoA(monitor, &info)) {
    const RECT &r = info.rcMonitor;
    out->push_back({{r.left, r.top, r.right - r.left, r.bottom - r.top},
                    (info.dwFlags & MONITORINFOF_PRIMARY) != 0, monitor,
                    std::string(info.szDevice, strnlen(info.szDevice, sizeof(info.szDevice)))});
  }
  return TRUE;
}

constexpr char kTarget[] = "runtime::capture";
const input::DisplaySetting kFallbackMode{1920, 1080, 60, 32, false};

}  // namespace

Result<std::shared_ptr<Capture>> Capture::create() {
  std::shared_ptr<Capture> capture(new Capture());
  if (!EnumDisplayMonitors(nullptr, nullptr, collect_monitor,
                           reinterpret_cast<LPARAM>(&capture->video_inputs_))) {
    const DWORD code = GetLastError();
    return Error(ErrorKind::Platform, fmt::format("Couldn't list the video inputs (os error {})", code), code);
  }
  for (std::size_t i = 0; i < capture->video_inputs_.size(); ++i) {
    if (capture->video_inputs_[i].primary) {
      capture->primary_video_ = i;
      return capture;
    }
  }
  return Error(ErrorKind::NotFound, "No primary video input");
}

Result<input::DisplayInfo> Capture::display() const {
  const auto &input = primary_video_input();
  // The name reaches C APIs: a NUL inside would silently shorten it.
  if (input.device_name.find('\0') != std::string::npos) {
    return Error(ErrorKind::InvalidInput, "Display name holds a NUL byte");
  }
  return input::DisplayInfo::for_monitor(input.monitor, input.device_name);
}

Result<input::DisplaySetting> Capture::current_display_mode() const {
  return input::current_display_setting(primary_video_input().device_name);
}

input::DisplaySetting Capture::select_display_setting(const input::DisplaySettingPolicy &policy,
                                                      const WidthHeightFps &requested) {
  const std::string &device = primary_video_input().device_name;
  auto chosen = policy.choose(requested, input::display_settings(device));
  if (!chosen) {
    ZP_LOG_WARN(kTarget, "No display setting fits the request, offering 1920x1080 at 60 Hz: {}",
                chosen.error().display());
    return kFallbackMode;
  }
  auto current = input::current_display_setting(device);
  if (!chosen->has_value()) {
    if (current) return *current;
    ZP_LOG_WARN(kTarget, "Offering 1920x1080 at 60 Hz: {}", current.error().display());
    return kFallbackMode;
  }
  const input::DisplaySetting wanted = **chosen;
  if (auto applied = input::apply_display_setting(device, wanted); !applied) {
    ZP_LOG_WARN(kTarget, "Failed to apply display setting: {}", applied.error().display());
    return current ? *current : kFallbackMode;
  }
  std::lock_guard lock(display_mutex_);
  // The first replaced mode is the host's own; later switches keep it.
  if (current && !replaced_mode_ && *current != wanted) replaced_mode_ = *current;
  return wanted;
}

void Capture::restore_display() {
  std::optional<input::DisplaySetting> previous;
  {
    std::lock_guard lock(display_mutex_);
    previous = std::exchange(replaced_mode_, std::nullopt);
  }
  if (!previous) return;
  if (auto r = input::apply_display_setting(primary_video_input().device_name, *previous); !r) {
    ZP_LOG_WARN(kTarget, "Failed to reset to original display setting: {}", r.error().display());
  }
}

}  // namespace zp::capture
