#include <algorithm>

#include "base/fault.h"
#include "base/state.h"
#include "user32/display.h"
#include "win/user32.h"

namespace zp::platform {

void MonitorState::set(std::vector<sim::Monitor> list) {
  monitors.clear();
  for (const auto &monitor : list) monitors.push_back({monitor, next_id++});
}

void MonitorState::restore_defaults() { set({{{0, 0, 1920, 1080}, true}}); }

MonitorState &monitor_state() { return machine_state<MonitorState>(); }

}  // namespace zp::platform

namespace {

bool intersects(const RECT &a, const RECT &b) {
  return std::max(a.left, b.left) < std::min(a.right, b.right) &&
         std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

}  // namespace

BOOL EnumDisplayMonitors(HDC hdc, const RECT *clip, MONITORENUMPROC callback, LPARAM data) {
  using namespace zp::platform;
  if (injected_failure("EnumDisplayMonitors")) return FALSE;
  // Device contexts are not simulated.
  if (hdc != nullptr || callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<MonitorEntry> monitors;
  {
    auto &state = monitor_state();
    std::lock_guard lock(state.mutex);
    monitors = state.monitors;
  }
  // The callback runs unlocked: it may ask for monitor information.
  for (const auto &entry : monitors) {
    if (clip != nullptr && !intersects(*clip, entry.monitor.rect)) continue;
    RECT rect = entry.monitor.rect;
    if (!callback(reinterpret_cast<HMONITOR>(entry.id), nullptr, &rect, data)) break;
  }
  return TRUE;
}

BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO *info) {
  using namespace zp::platform;
  if (injected_failure("GetMonitorInfoW")) return FALSE;
  if (info == nullptr || info->cbSize != sizeof(MONITORINFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto &state = monitor_state();
  std::lock_guard lock(state.mutex);
  const auto id = reinterpret_cast<std::uintptr_t>(monitor);
  auto it = std::find_if(state.monitors.begin(), state.monitors.end(),
                         [&](const MonitorEntry &entry) { return entry.id == id; });
  if (it == state.monitors.end()) {
    SetLastError(ERROR_INVALID_MONITOR_HANDLE);
    return FALSE;
  }
  // No task bar is simulated: the work area is the whole monitor.
  info->rcMonitor = it->monitor.rect;
  info->rcWork = it->monitor.rect;
  info->dwFlags = it->monitor.primary ? MONITORINFOF_PRIMARY : 0;
  return TRUE;
}
