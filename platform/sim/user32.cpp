#include <algorithm>

#include "base/state.h"
#include "base/text.h"
#include "sim/machine.h"
#include "user32/display.h"
#include "user32/window_state.h"

namespace {

using namespace zp::platform;

// Bits per pixel of every simulated display mode.
constexpr WPARAM k_bits_per_pixel = 32;

// WM_DISPLAYCHANGE's lParam: the primary monitor's width and height.
LPARAM primary_size() {
  auto &state = monitor_state();
  std::lock_guard lock(state.mutex);
  if (state.monitors.empty()) return 0;
  auto it = std::find_if(state.monitors.begin(), state.monitors.end(),
                         [](const MonitorEntry &entry) { return entry.monitor.primary; });
  const RECT &rect = (it == state.monitors.end() ? state.monitors.front() : *it).monitor.rect;
  const auto width = static_cast<std::uint16_t>(rect.right - rect.left);
  const auto height = static_cast<std::uint16_t>(rect.bottom - rect.top);
  return static_cast<LPARAM>(width | (static_cast<std::uint32_t>(height) << 16));
}

// Posts a message to each window; a full queue loses it, as on Windows.
template <typename Windows>
void post_to_each(WindowState &state, const Windows &windows, UINT message, WPARAM wparam,
                  LPARAM lparam) {
  for (HWND handle : windows) {
    if (auto *window = find_window(state, handle)) {
      post_message(*window->queue, handle, message, wparam, lparam);
    }
  }
}

}  // namespace

namespace sim {

void set_mouse_params(MouseParams params) {
  with_lock(mouse_state(), [&](MouseState &s) { s.params = params; });
}

MouseParams mouse_params() {
  return with_lock(mouse_state(), [](MouseState &s) { return s.params; });
}

void set_monitors(std::vector<Monitor> monitors) {
  with_lock(monitor_state(), [&](MonitorState &s) { s.set(std::move(monitors)); });
}

void broadcast_display_change() {
  const LPARAM size = primary_size();
  with_lock(window_state(), [&](WindowState &s) {
    std::vector<HWND> windows;
    for (const auto &entry : s.windows) windows.push_back(entry.first);
    post_to_each(s, windows, WM_DISPLAYCHANGE, k_bits_per_pixel, size);
  });
}

void set_clipboard_text(const std::string &utf8) {
  with_lock(window_state(), [&](WindowState &s) {
    s.clipboard_text = utf8;
    post_to_each(s, s.clipboard_listeners, WM_CLIPBOARDUPDATE, 0, 0);
  });
}

std::optional<std::string> clipboard_text() {
  return with_lock(window_state(), [](WindowState &s) { return s.clipboard_text; });
}

std::size_t live_window_count() {
  return with_lock(window_state(), [](WindowState &s) { return s.windows.size(); });
}

bool window_class_registered(const std::string &name) {
  return with_lock(window_state(), [&](WindowState &s) { return s.classes.contains(ascii_lower(name)); });
}

std::size_t clipboard_listener_count() {
  return with_lock(window_state(), [](WindowState &s) { return s.clipboard_listeners.size(); });
}

std::size_t session_notification_count() {
  return with_lock(window_state(), [](WindowState &s) { return s.session_listeners.size(); });
}

}  // namespace sim
