#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/state.h"
#include "base/text.h"
#include "sim/machine.h"
#include "user32/display.h"
#include "user32/injection.h"
#include "user32/window_state.h"

namespace {

using namespace zp::platform;
using nlohmann::json;

sim::DisplayMode mode_from(const json &j) {
  sim::DisplayMode mode{j.at("width").get<DWORD>(), j.at("height").get<DWORD>()};
  mode.frequency = j.value("hz", mode.frequency);
  mode.bits_per_pixel = j.value("bpp", mode.bits_per_pixel);
  mode.interlaced = j.value("interlaced", mode.interlaced);
  return mode;
}

sim::Monitor monitor_from(const json &j) {
  sim::Monitor monitor{{0, 0, 1920, 1080}, false};
  if (j.contains("rect")) {
    const auto r = j.at("rect").get<std::vector<LONG>>();
    if (r.size() != 4 || r[2] <= r[0] || r[3] <= r[1]) {
      throw std::invalid_argument("a monitor's rect is [left, top, right, bottom]");
    }
    monitor.rect = {r[0], r[1], r[2], r[3]};
  }
  monitor.primary = j.value("primary", false);
  monitor.device_name = j.value("device", std::string());
  monitor.adapter = j.value("adapter", std::size_t{0});
  if (j.contains("dpi")) {
    const auto dpi = j.at("dpi").get<std::vector<UINT>>();
    if (dpi.size() != 2) throw std::invalid_argument("a monitor's dpi is [x, y]");
    monitor.dpi_x = dpi[0];
    monitor.dpi_y = dpi[1];
  }
  if (j.contains("modes")) {
    for (const auto &m : j.at("modes")) monitor.modes.push_back(mode_from(m));
  }
  if (j.contains("current")) monitor.current = mode_from(j.at("current"));
  return monitor;
}

}  // namespace

namespace sim {

void set_mouse_params(MouseParams params) {
  with_lock(mouse_state(), [&](MouseState &s) { s.params = params; });
}

MouseParams mouse_params() {
  return with_lock(mouse_state(), [](MouseState &s) { return s.params; });
}

void set_mouse_speed(int speed) {
  with_lock(mouse_state(), [&](MouseState &s) { s.speed = speed; });
}

void set_monitors(std::vector<Monitor> monitors) {
  with_lock(monitor_state(), [&](MonitorState &s) { s.set(std::move(monitors)); });
}

std::vector<Monitor> monitors() {
  return with_lock(monitor_state(), [](MonitorState &s) {
    std::vector<Monitor> out;
    for (const auto &entry : s.monitors) out.push_back(entry.monitor);
    return out;
  });
}

std::vector<ModeChange> mode_changes() {
  return with_lock(monitor_state(), [](MonitorState &s) { return s.changes; });
}

void load_description(const std::string &text) {
  std::vector<Monitor> monitors;
  std::optional<int> speed;
  try {
    const json j = json::parse(text);
    if (!j.is_object()) throw std::invalid_argument("a machine description is a JSON object");
    if (j.contains("monitors")) {
      for (const auto &m : j.at("monitors")) monitors.push_back(monitor_from(m));
      if (monitors.empty()) throw std::invalid_argument("a machine has at least one monitor");
    }
    if (j.contains("mouse_speed")) speed = j.at("mouse_speed").get<int>();
  } catch (const json::exception &e) {
    throw std::invalid_argument(std::string("machine description: ") + e.what());
  }
  if (!monitors.empty()) set_monitors(std::move(monitors));
  if (speed) set_mouse_speed(*speed);
}

void broadcast_display_change() { post_display_change(); }

void set_clipboard_text(const std::string &utf8) {
  with_lock(window_state(), [&](WindowState &s) { replace_clipboard_text(s, utf8); });
}

std::optional<std::string> clipboard_text() {
  return with_lock(window_state(), [](WindowState &s) { return s.clipboard_text; });
}

std::optional<std::vector<BYTE>> clipboard_memory_bytes() {
  return with_lock(window_state(), [](WindowState &s) { return zp::platform::clipboard_memory_bytes(s); });
}

POINT cursor_pos() { return cursor_now(); }

void set_cursor_pos(POINT point) { place_cursor(point); }

std::size_t cursor_pos_reads() {
  return with_lock(input_state(), [](InputState &s) { return s.cursor_reads; });
}

std::optional<RECT> cursor_clip() {
  return with_lock(input_state(), [](InputState &s) { return s.clip; });
}

std::vector<std::optional<RECT>> clip_cursor_calls() {
  return with_lock(input_state(), [](InputState &s) { return s.clip_calls; });
}

std::vector<WindowPosCall> window_pos_calls() {
  return with_lock(window_state(), [](WindowState &s) { return s.window_pos_calls; });
}

std::vector<std::vector<INJECTED_INPUT_MOUSE_INFO>> mouse_injections() {
  return with_lock(input_state(), [](InputState &s) { return s.mouse; });
}

std::vector<std::vector<INJECTED_INPUT_KEYBOARD_INFO>> keyboard_injections() {
  return with_lock(input_state(), [](InputState &s) { return s.keyboard; });
}

std::vector<PointerDevice> pointer_devices() {
  return with_lock(input_state(), [](InputState &s) { return s.created; });
}

std::vector<PointerInjection> pointer_injections() {
  return with_lock(input_state(), [](InputState &s) { return s.pointer; });
}

std::size_t live_window_count() {
  return with_lock(window_state(), [](WindowState &s) { return s.windows.size(); });
}

bool window_class_registered(const std::string &name) {
  return with_lock(window_state(), [&](WindowState &s) { return s.classes.contains(ascii_lower(name)); });
}

std::optional<HINSTANCE> window_class_module(const std::string &name) {
  return with_lock(window_state(), [&](WindowState &s) -> std::optional<HINSTANCE> {
    auto it = s.classes.find(ascii_lower(name));
    if (it == s.classes.end()) return std::nullopt;
    return it->second.instance;
  });
}

std::size_t clipboard_listener_count() {
  return with_lock(window_state(), [](WindowState &s) { return s.clipboard_listeners.size(); });
}

std::size_t session_notification_count() {
  return with_lock(window_state(), [](WindowState &s) { return s.session_listeners.size(); });
}

DWORD longest_message_wait() {
  return with_lock(window_state(), [](WindowState &s) { return s.longest_wait; });
}

}  // namespace sim
