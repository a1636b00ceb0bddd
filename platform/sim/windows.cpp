#include "sim/windows.h"

#include <vector>

#include "base/state.h"
#include "process/process.h"
#include "user32/window_state.h"

namespace {

using namespace zp::platform;

// Thread ids made for simulated windows: far above Linux's thread ids.
DWORD g_next_thread = 0x40000000;

template <typename Fn>
bool change_window(HWND handle, Fn fn) {
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  auto it = state.windows.find(handle);
  if (it == state.windows.end()) return false;
  fn(state, it->second);
  return true;
}

}  // namespace

namespace sim {

HWND create_window(const WindowSpec &spec) {
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  Window made{nullptr, nullptr, {}, false, spec.thread_id != 0 ? spec.thread_id : g_next_thread++};
  made.process_id = spec.process_id;
  made.class_name = spec.class_name;
  made.style = spec.style & ~(WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE | WS_DISABLED);
  if (spec.visible) made.style |= WS_VISIBLE;
  if (spec.maximized) made.style |= WS_MAXIMIZE;
  if (!spec.enabled) made.style |= WS_DISABLED;
  made.ex_style = spec.topmost ? (spec.ex_style | WS_EX_TOPMOST) : (spec.ex_style & ~WS_EX_TOPMOST);
  made.rect = spec.rect;
  made.normal = spec.rect;
  if (spec.minimized) {
    made.style |= WS_MINIMIZE;
    made.rect = {-32000, -32000, -32000 + 160, -32000 + 28};
  }
  const HWND handle = reinterpret_cast<HWND>(state.next_window);
  state.next_window += 2;
  state.windows.emplace(handle, std::move(made));
  place_new_window(state, handle);
  return handle;
}

bool move_window(HWND window, RECT rect) {
  return change_window(window, [&](WindowState &state, Window &w) {
    w.rect = rect;
    if ((w.style & (WS_MINIMIZE | WS_MAXIMIZE)) == 0) w.normal = rect;
    raise_win_event(state, EVENT_OBJECT_LOCATIONCHANGE, window);
  });
}

bool raise_window(HWND window) {
  return change_window(window, [&](WindowState &state, Window &) { reorder_window(state, window, HWND_TOP); });
}

bool minimize_window(HWND window) {
  return change_window(window, [&](WindowState &state, Window &) {
    apply_system_command(state, window, SC_MINIMIZE, {});
  });
}

bool show_window(HWND window, bool visible) {
  return change_window(window, [&](WindowState &state, Window &w) {
    if (((w.style & WS_VISIBLE) != 0) == visible) return;
    w.style = visible ? (w.style | WS_VISIBLE) : (w.style & ~WS_VISIBLE);
    raise_win_event(state, visible ? EVENT_OBJECT_SHOW : EVENT_OBJECT_HIDE, window);
  });
}

bool set_window_enabled(HWND window, bool enabled) {
  return change_window(window, [&](WindowState &, Window &w) {
    w.style = enabled ? (w.style & ~WS_DISABLED) : (w.style | WS_DISABLED);
  });
}

bool destroy_window(HWND window) {
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  if (!state.windows.contains(window)) return false;
  forget_window(state, window);
  return true;
}

std::optional<WindowInfo> window_info(HWND window) {
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  auto it = state.windows.find(window);
  if (it == state.windows.end()) return std::nullopt;
  const Window &w = it->second;
  return WindowInfo{window,
                    w.process_id,
                    w.thread_id,
                    w.rect,
                    (w.style & (WS_MINIMIZE | WS_MAXIMIZE)) ? w.normal : w.rect,
                    (w.style & WS_VISIBLE) != 0,
                    (w.style & WS_MINIMIZE) != 0,
                    (w.style & WS_MAXIMIZE) != 0,
                    (w.style & WS_DISABLED) == 0,
                    (w.ex_style & WS_EX_TOPMOST) != 0,
                    w.class_name};
}

std::vector<HWND> z_order() {
  return with_lock(window_state(), [](WindowState &s) { return s.z_order; });
}

HWND foreground_window() {
  return with_lock(window_state(), [](WindowState &s) { return s.foreground; });
}

std::vector<HWND> foreground_calls() {
  return with_lock(window_state(), [](WindowState &s) { return s.foreground_calls; });
}

std::vector<SentMessage> sent_messages() {
  return with_lock(window_state(), [](WindowState &s) { return s.sent_messages; });
}

std::vector<PlacementCall> window_placement_calls() {
  return with_lock(window_state(), [](WindowState &s) {
    std::vector<PlacementCall> out;
    for (const auto &[window, placement] : s.placement_calls) out.push_back({window, placement});
    return out;
  });
}

std::size_t win_event_hook_count() {
  return with_lock(window_state(), [](WindowState &s) { return s.hooks.size(); });
}

void add_process(Process process) {
  with_lock(process_state(), [&](ProcessState &s) { s.processes.insert_or_assign(process.id, process); });
}

void end_process(DWORD id) {
  with_lock(process_state(), [&](ProcessState &s) {
    auto it = s.processes.find(id);
    if (it != s.processes.end()) it->second.access = ProcessAccess::Ended;
  });
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  std::vector<HWND> gone;
  for (const auto &[handle, window] : state.windows) {
    if (window.process_id == id && !window.queue) gone.push_back(handle);
  }
  for (HWND handle : gone) forget_window(state, handle);
}

std::vector<DWORD> opened_processes() {
  return with_lock(process_state(), [](ProcessState &s) { return s.opened; });
}

}  // namespace sim
