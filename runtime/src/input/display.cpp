/*
 * Turns a monitor's DPI and the host's pointer speed into scale factors for relative mouse motion,
 * and reads, picks and sets display modes through Win32 device-mode calls. Each DEVMODEA read is
 * converted to a DisplaySetting, which feeds one of two selectors: an exact-size search that
 * enumerates the device itself, or a policy that works on a list its caller supplies. The apply
 * function goes the other way and builds a fresh DEVMODEA from a setting. No state is kept between
 * calls.
 */
#include "input/display.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdlib>

#include "win/user32.h"
#include "zp/debug.hpp"

namespace zp::input {

namespace {

// Indexed by speed minus one, so speed 10 reads index 9, which is 1.0. No entry is zero, which
// for_monitor relies on when it divides by the result.
constexpr std::array<float, 20> kSpeedMultipliers = {
    0.03125f, 0.0625f, 0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f, 1.0f,
    1.25f,    1.5f,    1.75f,  2.0f,  2.25f,  2.5f, 2.75f, 3.0f,  3.25f,  3.5f,
};

// Windows takes only the DEVMODE members flagged here, so a member filled in by
// apply_display_setting needs its flag in this set too.
constexpr DWORD kModeFields =
    DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFLAGS | DM_DISPLAYFREQUENCY;

std::string win32_error(DWORD code) { return fmt::format("WIN32_ERROR({})", code); }

DisplaySetting setting_of(const DEVMODEA &mode) {
  return {mode.dmPelsWidth, mode.dmPelsHeight, mode.dmDisplayFrequency, mode.dmBitsPerPel,
          (mode.dmDisplayFlags & DM_INTERLACED) != 0};
}

// The structure is cleared on each call so nothing from the previous index lingers, and dmSize has
// to be set before Windows fills it. False means either the end of the list or a failure; callers
// can't tell which.
bool enum_mode(const std::string &device_name, DWORD index, DEVMODEA &mode) {
  mode = DEVMODEA{};
  mode.dmSize = sizeof(DEVMODEA);
  return EnumDisplaySettingsA(device_name.c_str(), index, &mode) != FALSE;
}

// Whether `candidate` should replace `chosen` under the best-match order.
bool better_match(const DisplaySetting &candidate, const DisplaySetting &chosen, double aspect,
                  std::uint32_t height, std::uint32_t fps) {
  // The tolerance absorbs near-identical shapes: for 1920x1080 (1.778), 1366x768 (1.779) passes
  // while 1680x1050 (1.6) does not.
  auto aspect_ok = [&](const DisplaySetting &m) {
    return std::fabs(static_cast<double>(m.width) / static_cast<double>(m.height) - aspect) <= 0.1;
  };
  // Widened to signed 64 bits first, since 720 minus 1080 in unsigned arithmetic would wrap
  // instead of giving a distance of 360.
  auto distance = [&](const DisplaySetting &m) {
    return std::llabs(static_cast<long long>(m.height) - static_cast<long long>(height));
  };
  // Criteria run in strict priority: a later one counts only when the earlier ones tie. Shape
  // therefore outranks height, and height outranks refresh rate.
  if (aspect_ok(candidate) != aspect_ok(chosen)) return aspect_ok(candidate);
  if (distance(candidate) != distance(chosen)) return distance(candidate) < distance(chosen);
  const bool fps_ok = candidate.refresh_rate == fps;
  if (fps_ok != (chosen.refresh_rate == fps)) return fps_ok;
  // Reached when both or neither have the requested rate; of two misses the faster wins, so 144
  // beats 120 for a request of 60. On a tie the candidate wins, which favours the later entry.
  return candidate.refresh_rate >= chosen.refresh_rate;
}

}  // namespace

std::optional<float> pointer_speed_multiplier(int speed) {
  // The range check has to come first: speed 0 would otherwise turn into a huge unsigned index.
  if (speed < 1 || speed > 20) return std::nullopt;
  return kSpeedMultipliers[static_cast<std::size_t>(speed - 1)];
}

Result<DisplayInfo> DisplayInfo::for_monitor(HMONITOR monitor, std::string device_name) {
  MONITORINFOEXA info{};
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoA(monitor, &info)) {
    // The code is saved before the message is built, because calls made in between may overwrite
    // the thread's last error.
    const DWORD code = GetLastError();
    return Error(ErrorKind::Platform, "Failed to get monitor info " + win32_error(code), code);
  }
  UINT dpi_x = 0;
  UINT dpi_y = 0;
  const HRESULT hr = GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y);
  if (hr < 0) {
    return Error(ErrorKind::Platform,
                 fmt::format("Unable to get DPI for monitor HRESULT(0x{:08X})", static_cast<std::uint32_t>(hr)),
                 hr);
  }
  int speed = 0;
  if (!SystemParametersInfoW(SPI_GETMOUSESPEED, 0, &speed, 0)) {
    const DWORD code = GetLastError();
    return Error(ErrorKind::Platform, "Unable to read the pointer speed " + win32_error(code), code);
  }
  const auto multiplier = pointer_speed_multiplier(speed);
  if (!multiplier) {
    return Error(ErrorKind::Unsupported, fmt::format("Pointer speed {} is outside 1 to 20", speed));
  }
  // Dividing by the multiplier shrinks motion on a host with a fast pointer. At 144 DPI and speed
  // 14 (multiplier 2.0) the scale is 1.5 * 0.5 = 0.75; at speed 10 it stays 1.5.
  const float inverse = 1.0f / *multiplier;
  DisplayInfo out;
  out.monitor = monitor;
  out.device_name = std::move(device_name);
  out.scale_x = (static_cast<float>(dpi_x) / 96.0f) * inverse;
  out.scale_y = inverse * (static_cast<float>(dpi_y) / 96.0f);
  out.rect = info.rcMonitor;
  return out;
}

Result<DisplaySetting> current_display_setting(const std::string &device_name) {
  DEVMODEA mode;
  // ENUM_CURRENT_SETTINGS is a special index that reads the active mode rather than an entry of
  // the list.
  if (!enum_mode(device_name, ENUM_CURRENT_SETTINGS, mode)) {
    return Error(ErrorKind::Platform, "failed to get current display settings");
  }
  return setting_of(mode);
}

std::vector<DisplaySetting> display_settings(const std::string &device_name) {
  std::vector<DisplaySetting> out;
  DEVMODEA mode;
  for (DWORD index = 0; enum_mode(device_name, index, mode); ++index) {
    // Index 0 is the entry Windows rebuilds its cache for; the list proper
    // starts after it.
    if (index > 0) out.push_back(setting_of(mode));
  }
  return out;
}

Result<DisplaySetting> find_display_setting(const std::string &device_name,
                                            const WidthHeightFps &requested) {
  std::optional<DisplaySetting> chosen;
  for (const auto &mode : display_settings(device_name)) {
    if (mode.width != requested.width || mode.height != requested.height) continue;
    if (!chosen) {
      chosen = mode;
      continue;
    }
    // A difference in colour depth settles the choice at once, so a 32-bit mode at 30 Hz beats a
    // 16-bit one at the requested rate. The steps below follow the same pattern, and their order
    // is the ranking.
    if (mode.bits_per_pixel != chosen->bits_per_pixel) {
      if (mode.bits_per_pixel > chosen->bits_per_pixel) chosen = mode;
      continue;
    }
    if (mode.interlaced != chosen->interlaced) {
      if (!mode.interlaced) chosen = mode;
      continue;
    }
    // Only an exact rate counts. With 60 requested and 75 then 50 listed, neither matches, so they
    // tie and the later 50 is kept.
    const bool fps_ok = mode.refresh_rate == requested.fps;
    if (fps_ok != (chosen->refresh_rate == requested.fps)) {
      if (fps_ok) chosen = mode;
      continue;
    }
    chosen = mode;  // equal on every count: the later one
  }
  if (!chosen) {
    return Error(ErrorKind::NotFound, "No display setting matching " + debug_string(requested));
  }
  return *chosen;
}

Result<void> apply_display_setting(const std::string &device_name, const DisplaySetting &setting) {
  DEVMODEA mode{};
  mode.dmSize = sizeof(DEVMODEA);
  mode.dmFields = kModeFields;
  mode.dmPelsWidth = setting.width;
  mode.dmPelsHeight = setting.height;
  mode.dmBitsPerPel = setting.bits_per_pixel;
  mode.dmDisplayFrequency = setting.refresh_rate;
  mode.dmDisplayFlags = setting.interlaced ? DM_INTERLACED : 0;
  // CDS_RESET has the mode set even if it equals the current one.
  const LONG result = ChangeDisplaySettingsExA(device_name.c_str(), &mode, nullptr, CDS_RESET, nullptr);
  // Any other result is an error, including the one that says a restart is needed.
  if (result != DISP_CHANGE_SUCCESSFUL) {
    return Error(ErrorKind::Platform, fmt::format("Non-success DISP_CHANGE: {}", result), result);
  }
  return {};
}

Result<std::optional<DisplaySetting>> DisplaySettingPolicy::choose(
    const WidthHeightFps &requested, const std::vector<DisplaySetting> &modes) const {
  switch (kind) {
    case Kind::KeepCurrent:
      // A success holding nothing, distinct from an Error: the caller has no mode to switch to.
      return std::optional<DisplaySetting>();
    case Kind::ConstantResolution:
      for (const auto &mode : modes) {
        // Compared as signed 64-bit values so a negative policy size matches nothing instead of
        // wrapping to a large unsigned one. The first mode of that size wins; its refresh rate and
        // depth are not weighed.
        if (static_cast<std::int64_t>(mode.width) == width &&
            static_cast<std::int64_t>(mode.height) == height) {
          return std::optional<DisplaySetting>(mode);
        }
      }
      return Error(ErrorKind::NotFound,
                   "Couldn't find a display setting matching the requested constant resolution");
    case Kind::BestMatch:
      break;
  }
  // Guards the front() call below, which needs at least one element.
  if (modes.empty()) return Error(ErrorKind::NotFound, "No supported display settings at all");
  // A zero height asks for no particular shape: every aspect is as far off.
  const double aspect = requested.height == 0
                            ? 0.0
                            : static_cast<double>(requested.width) / static_cast<double>(requested.height);
  // Points into the caller's vector and is copied only on return. For 1920x1080 at 60, a list of
  // 1280x720 at 60, 1920x1080 at 144 and 1920x1080 at 60 moves the choice to the second on height,
  // then to the third on refresh rate.
  const DisplaySetting *chosen = &modes.front();
  for (std::size_t i = 1; i < modes.size(); ++i) {
    if (better_match(modes[i], *chosen, aspect, requested.height, requested.fps)) chosen = &modes[i];
  }
  return std::optional<DisplaySetting>(*chosen);
}

}  // namespace zp::input
