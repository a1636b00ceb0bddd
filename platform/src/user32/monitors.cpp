/*
 * Keeps the list of simulated monitors and answers the display calls of user32 from it: metrics,
 * enumeration, monitor information, and reading or changing modes. MonitorState::set fills in what
 * a description leaves out, so the other functions can rely on a name, a mode list and a current
 * mode. Callers reach an entry by handle or by name while holding the monitor lock. A mode change
 * updates the entry's rectangle, from which screens() derives the desktop, and then posts
 * WM_DISPLAYCHANGE. That post, like the enumeration callback, runs after the lock is released,
 * because it leads to code that takes the lock again.
 */
#include <algorithm>
#include <cstring>

#include "base/fault.h"
#include "base/state.h"
#include "base/text.h"
#include "user32/display.h"
#include "user32/window_state.h"
#include "win/user32.h"

namespace zp::platform {

// Replaces the whole list, so pointers from monitor_by_handle or monitor_by_name dangle
// afterwards. It takes no lock itself. next_id runs on across calls, which keeps old handles from
// matching new monitors.
void MonitorState::set(std::vector<sim::Monitor> list) {
  monitors.clear();
  changes.clear();
  std::size_t place = 1;
  for (auto &monitor : list) {
    // The number is the place in the list, counting named monitors too: an unnamed third monitor
    // becomes DISPLAY3 even if the first two have their own names.
    if (monitor.device_name.empty()) monitor.device_name = "\\\\.\\DISPLAY" + std::to_string(place);
    const auto width = static_cast<DWORD>(monitor.rect.right - monitor.rect.left);
    const auto height = static_cast<DWORD>(monitor.rect.bottom - monitor.rect.top);
    if (monitor.modes.empty()) monitor.modes = sim::default_modes(width, height);
    // Later code dereferences current without a check, so it must be set here. With a default list
    // this mode is in it, since default_modes adds the monitor's own size.
    if (!monitor.current) monitor.current = sim::DisplayMode{width, height};
    // Copied out before the monitor is moved into the list on the next line.
    const sim::DisplayMode stored = *monitor.current;
    monitors.push_back({std::move(monitor), next_id++, stored, 0});
    ++place;
  }
}

// InputState::restore_defaults puts the cursor at this rectangle's centre, (960, 540), so the two
// must change together.
void MonitorState::restore_defaults() { set({{{0, 0, 1920, 1080}, true}}); }

MonitorState &monitor_state() { return machine_state<MonitorState>(); }

Screens screens() {
  auto &state = monitor_state();
  std::lock_guard lock(state.mutex);
  Screens out{};
  bool first = true;
  for (const auto &entry : state.monitors) {
    const RECT &r = entry.monitor.rect;
    if (entry.monitor.primary) out.primary = r;
    // The box starts as the first rectangle, not as zeros, which would stretch it to the origin: a
    // lone monitor from 1920 to 3840 must give left 1920, not 0.
    if (first) {
      out.virtual_screen = r;
      first = false;
      continue;
    }
    out.virtual_screen.left = std::min(out.virtual_screen.left, r.left);
    out.virtual_screen.top = std::min(out.virtual_screen.top, r.top);
    out.virtual_screen.right = std::max(out.virtual_screen.right, r.right);
    out.virtual_screen.bottom = std::max(out.virtual_screen.bottom, r.bottom);
  }
  return out;
}

// The result points into the vector, so it may be used only while the lock is held.
MonitorEntry *monitor_by_handle(MonitorState &state, HMONITOR monitor) {
  const auto id = reinterpret_cast<std::uintptr_t>(monitor);
  auto it = std::find_if(state.monitors.begin(), state.monitors.end(),
                         [&](const MonitorEntry &entry) { return entry.id == id; });
  return it == state.monitors.end() ? nullptr : &*it;
}

MonitorEntry *monitor_by_name(MonitorState &state, LPCSTR device_name) {
  auto it = std::find_if(state.monitors.begin(), state.monitors.end(), [&](const MonitorEntry &e) {
    return device_name == nullptr ? e.monitor.primary : iequals(e.monitor.device_name, device_name);
  });
  return it == state.monitors.end() ? nullptr : &*it;
}

}  // namespace zp::platform

namespace sim {

// Lists the common sizes that fit in both directions, then the monitor's own size if it is not
// among them. For 1366 x 768 that is 640 x 480, 800 x 600, 1024 x 768, 1280 x 720 and finally 1366
// x 768; 1280 x 1024 is too high.
std::vector<DisplayMode> default_modes(DWORD width, DWORD height) {
  static constexpr DisplayMode k_common[] = {
      {640, 480},   {800, 600},   {1024, 768},  {1280, 720},  {1280, 1024},
      {1600, 900},  {1920, 1080}, {2560, 1440}, {3840, 2160},
  };
  std::vector<DisplayMode> modes;
  for (const auto &mode : k_common) {
    if (mode.width <= width && mode.height <= height) modes.push_back(mode);
  }
  if (std::find(modes.begin(), modes.end(), DisplayMode{width, height}) == modes.end()) {
    modes.push_back({width, height});
  }
  return modes;
}

}  // namespace sim

namespace {

using namespace zp::platform;

// Right and bottom are exclusive and the comparison is strict, so rectangles that merely touch do
// not intersect: 0 to 1920 and 1920 to 3840 share no pixel.
bool intersects(const RECT &a, const RECT &b) {
  return std::max(a.left, b.left) < std::min(a.right, b.right) &&
         std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

// With with_name set, info must really point to a MONITORINFOEXA, because the name is written
// behind the base part. Callers settle that through cbSize.
BOOL fill_monitor_info(HMONITOR monitor, MONITORINFO *info, bool with_name) {
  auto &state = monitor_state();
  std::lock_guard lock(state.mutex);
  auto *entry = monitor_by_handle(state, monitor);
  if (entry == nullptr) {
    SetLastError(ERROR_INVALID_MONITOR_HANDLE);
    return FALSE;
  }
  // No task bar is simulated: the work area is the whole monitor.
  info->rcMonitor = entry->monitor.rect;
  info->rcWork = entry->monitor.rect;
  info->dwFlags = entry->monitor.primary ? MONITORINFOF_PRIMARY : 0;
  if (with_name) {
    auto *ex = static_cast<MONITORINFOEXA *>(info);
    std::memset(ex->szDevice, 0, sizeof(ex->szDevice));
    const auto &name = entry->monitor.device_name;
    // At most one byte less than the array is copied, so a long name is cut and the zero from the
    // memset still ends it.
    std::memcpy(ex->szDevice, name.data(), std::min(name.size(), sizeof(ex->szDevice) - 1));
  }
  return TRUE;
}

// Clears the caller's whole structure first, so nothing it held survives. A null position leaves
// DM_POSITION unset, as for entries of the mode list, which belong to no place on the desktop.
void fill_mode(DEVMODEA *out, const sim::DisplayMode &mode, const RECT *position) {
  const WORD size = sizeof(DEVMODEA);
  std::memset(out, 0, sizeof(DEVMODEA));
  out->dmSize = size;
  out->dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFLAGS | DM_DISPLAYFREQUENCY;
  out->dmBitsPerPel = mode.bits_per_pixel;
  out->dmPelsWidth = mode.width;
  out->dmPelsHeight = mode.height;
  out->dmDisplayFlags = mode.interlaced ? DM_INTERLACED : 0;
  out->dmDisplayFrequency = mode.frequency;
  if (position != nullptr) {
    out->dmFields |= DM_POSITION;
    out->dmPosition = {position->left, position->top};
  }
}

}  // namespace

int GetSystemMetrics(int index) {
  // Without monitors the rectangle is all zero, and so are the four metrics.
  const RECT v = screens().virtual_screen;
  switch (index) {
    case SM_XVIRTUALSCREEN: return v.left;
    case SM_YVIRTUALSCREEN: return v.top;
    case SM_CXVIRTUALSCREEN: return v.right - v.left;
    case SM_CYVIRTUALSCREEN: return v.bottom - v.top;
    default: return 0;
  }
}

BOOL EnumDisplayMonitors(HDC hdc, const RECT *clip, MONITORENUMPROC callback, LPARAM data) {
  if (injected_failure("EnumDisplayMonitors")) return FALSE;
  // Device contexts are not simulated.
  if (hdc != nullptr || callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Walking a copy also keeps the loop valid if the callback changes the monitors; it then still
  // sees the list as it was at the start.
  std::vector<MonitorEntry> monitors;
  {
    auto &state = monitor_state();
    std::lock_guard lock(state.mutex);
    monitors = state.monitors;
  }
  // The callback runs unlocked: it may ask for monitor information.
  for (const auto &entry : monitors) {
    // The clip only selects monitors; the callback gets the full rectangle, not the part inside
    // the clip.
    if (clip != nullptr && !intersects(*clip, entry.monitor.rect)) continue;
    RECT rect = entry.monitor.rect;
    if (!callback(reinterpret_cast<HMONITOR>(entry.id), nullptr, &rect, data)) break;
  }
  return TRUE;
}

BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO *info) {
  if (injected_failure("GetMonitorInfoW")) return FALSE;
  // Only the plain structure is accepted here, so this variant returns no device name.
  if (info == nullptr || info->cbSize != sizeof(MONITORINFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return fill_monitor_info(monitor, info, false);
}

BOOL GetMonitorInfoA(HMONITOR monitor, MONITORINFO *info) {
  if (injected_failure("GetMonitorInfoA")) return FALSE;
  // cbSize tells which structure the caller has. It must be checked before filling, since writing
  // a name into the smaller one would run past its end.
  if (info == nullptr ||
      (info->cbSize != sizeof(MONITORINFO) && info->cbSize != sizeof(MONITORINFOEXA))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return fill_monitor_info(monitor, info, info->cbSize == sizeof(MONITORINFOEXA));
}

HRESULT GetDpiForMonitor(HMONITOR monitor, MONITOR_DPI_TYPE type, UINT *dpi_x, UINT *dpi_y) {
  // The last error is read at once, before another call can replace it, and is turned into the
  // HRESULT this function reports by.
  if (injected_failure("GetDpiForMonitor")) return HRESULT_FROM_WIN32(GetLastError());
  // The type is checked for range, but each valid type gives the same stored values.
  if (dpi_x == nullptr || dpi_y == nullptr || type < MDT_EFFECTIVE_DPI || type > MDT_RAW_DPI) {
    return E_INVALIDARG;
  }
  auto &state = monitor_state();
  std::lock_guard lock(state.mutex);
  auto *entry = monitor_by_handle(state, monitor);
  if (entry == nullptr) return E_INVALIDARG;
  *dpi_x = entry->monitor.dpi_x;
  *dpi_y = entry->monitor.dpi_y;
  return S_OK;
}

BOOL EnumDisplaySettingsA(LPCSTR device_name, DWORD mode_num, DEVMODEA *mode) {
  if (injected_failure("EnumDisplaySettingsA")) return FALSE;
  if (mode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto &state = monitor_state();
  std::lock_guard lock(state.mutex);
  auto *entry = monitor_by_name(state, device_name);
  if (entry == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The two special numbers are tested before mode_num is used as an index. Other values count up
  // from 0, and the first one past the list returns FALSE without setting an error, which ends a
  // caller's loop.
  if (mode_num == ENUM_CURRENT_SETTINGS) {
    fill_mode(mode, *entry->monitor.current, &entry->monitor.rect);
  } else if (mode_num == ENUM_REGISTRY_SETTINGS) {
    // The stored mode may differ from the current one, but the position is the monitor's present
    // one.
    fill_mode(mode, entry->stored, &entry->monitor.rect);
  } else if (mode_num < entry->monitor.modes.size()) {
    fill_mode(mode, entry->monitor.modes[mode_num], nullptr);
  } else {
    return FALSE;  // past the end of the list
  }
  return TRUE;
}

LONG ChangeDisplaySettingsExA(LPCSTR device_name, DEVMODEA *mode, HWND window, DWORD flags,
                              LPVOID param) {
  if (injected_failure("ChangeDisplaySettingsExA")) return DISP_CHANGE_FAILED;
  if (window != nullptr || param != nullptr) return DISP_CHANGE_BADPARAM;
  bool changed = false;
  {
    auto &state = monitor_state();
    std::lock_guard lock(state.mutex);
    auto *entry = monitor_by_name(state, device_name);
    if (entry == nullptr) return DISP_CHANGE_BADPARAM;
    // A null mode goes back to the stored mode. Otherwise the current mode is the base and only
    // fields flagged in dmFields replace it.
    sim::DisplayMode wanted = mode == nullptr ? entry->stored : *entry->monitor.current;
    if (mode != nullptr) {
      if (mode->dmFields & DM_PELSWIDTH) wanted.width = mode->dmPelsWidth;
      if (mode->dmFields & DM_PELSHEIGHT) wanted.height = mode->dmPelsHeight;
      if (mode->dmFields & DM_BITSPERPEL) wanted.bits_per_pixel = mode->dmBitsPerPel;
      if (mode->dmFields & DM_DISPLAYFREQUENCY) wanted.frequency = mode->dmDisplayFrequency;
      if (mode->dmFields & DM_DISPLAYFLAGS) wanted.interlaced = (mode->dmDisplayFlags & DM_INTERLACED) != 0;
    }
    const auto &modes = entry->monitor.modes;
    // The combined mode must equal a listed one in full. Asking only for width 1280 on a default
    // 1920 x 1080 monitor makes 1280 x 1080, which is not listed and is refused.
    if (std::find(modes.begin(), modes.end(), wanted) == modes.end()) return DISP_CHANGE_BADMODE;
    // A test ends here, before anything is stored, recorded or changed.
    if (flags & CDS_TEST) return DISP_CHANGE_SUCCESSFUL;
    if (flags & CDS_UPDATEREGISTRY) entry->stored = wanted;
    // Recorded even when the mode is already in use, unlike the update below.
    state.changes.push_back({entry->monitor.device_name, wanted, flags});
    if (wanted != *entry->monitor.current) {
      entry->monitor.current = wanted;
      // The top left corner stays and other monitors are not moved: a monitor at left 1920 set to
      // 1280 x 720 ends at right 3200.
      entry->monitor.rect.right = entry->monitor.rect.left + static_cast<LONG>(wanted.width);
      entry->monitor.rect.bottom = entry->monitor.rect.top + static_cast<LONG>(wanted.height);
      ++entry->mode_generation;
      changed = true;
    }
  }
  // Setting the mode already in use changes nothing and tells no one.
  if (changed) post_display_change();
  return DISP_CHANGE_SUCCESSFUL;
}

namespace zp::platform {

// Must be called with neither lock held. It reads the monitor under one lock, releases it, and
// only then takes the window lock. Without monitors it still posts, with 32 bits and size 0.
void post_display_change() {
  // wParam: bits per pixel; lParam: the primary monitor's width and height.
  WPARAM bits = 32;
  LPARAM size = 0;
  {
    auto &state = monitor_state();
    std::lock_guard lock(state.mutex);
    if (!state.monitors.empty()) {
      auto *entry = monitor_by_name(state, nullptr);
      // If no monitor is marked primary, the first one stands in for it.
      if (entry == nullptr) entry = &state.monitors.front();
      const RECT &rect = entry->monitor.rect;
      bits = entry->monitor.current->bits_per_pixel;
      // Each side is cut to 16 bits so the two halves cannot overlap: 1280 x 720 packs to
      // 0x02D00500, width in the low word.
      const auto width = static_cast<std::uint16_t>(rect.right - rect.left);
      const auto height = static_cast<std::uint16_t>(rect.bottom - rect.top);
      size = static_cast<LPARAM>(width | (static_cast<std::uint32_t>(height) << 16));
    }
  }
  auto &windows = window_state();
  std::lock_guard lock(windows.mutex);
  std::vector<HWND> handles;
  for (const auto &entry : windows.windows) handles.push_back(entry.first);
  post_to_each(windows, handles, WM_DISPLAYCHANGE, bits, size);
}

}  // namespace zp::platform
