#pragma once
// Control face for the desktop's top-level windows and the simulated
// processes that own them: tests create, move, raise, minimise and destroy
// windows of processes of their choosing, describe the process tree, and read
// back what the system did to the windows. Coordinates are the monitors' own
// (sim::set_monitors). reset() removes every window, hook and process.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "win/types.h"
#include "win/user32.h"

namespace sim {

// ---- windows ----
struct WindowSpec {
  DWORD process_id;
  RECT rect;
  std::string class_name = "SimulatedWindow";
  DWORD thread_id = 0;  // 0: a thread id made for the window
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool enabled = true;
  bool topmost = false;  // WS_EX_TOPMOST
  DWORD style = WS_OVERLAPPEDWINDOW;  // WS_VISIBLE, WS_MINIMIZE, WS_MAXIMIZE, WS_DISABLED follow the flags above
  DWORD ex_style = 0;
};
// A new top-level window at the top of its band (topmost or not), raising
// EVENT_OBJECT_CREATE (and EVENT_OBJECT_SHOW when visible).
HWND create_window(const WindowSpec &spec);
// Each raises the WinEvents Windows raises for the change. False for a
// handle that names no window.
bool move_window(HWND window, RECT rect);   // EVENT_OBJECT_LOCATIONCHANGE
bool raise_window(HWND window);             // to the top of its band; EVENT_OBJECT_REORDER
bool minimize_window(HWND window);          // EVENT_SYSTEM_MINIMIZESTART, LOCATIONCHANGE
bool show_window(HWND window, bool visible);  // EVENT_OBJECT_SHOW / HIDE
bool set_window_enabled(HWND window, bool enabled);
bool destroy_window(HWND window);           // EVENT_OBJECT_HIDE when visible, EVENT_OBJECT_DESTROY

struct WindowInfo {
  HWND handle;
  DWORD process_id;
  DWORD thread_id;
  RECT rect;    // where the window is now (minimised: at -32000, -32000, as on Windows)
  RECT normal;  // its restored rectangle
  bool visible;
  bool minimized;
  bool maximized;
  bool enabled;
  bool topmost;
  std::string class_name;
};
std::optional<WindowInfo> window_info(HWND window);
// Top-level windows, topmost first.
std::vector<HWND> z_order();
HWND foreground_window();
// SetForegroundWindow calls in order, failed ones included.
std::vector<HWND> foreground_calls();
struct SentMessage {
  HWND window;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  bool operator==(const SentMessage &) const = default;
};
// SendMessageW calls in order.
std::vector<SentMessage> sent_messages();
// SetWindowPlacement calls that named a window, in order.
struct PlacementCall {
  HWND window;
  WINDOWPLACEMENT placement;
};
std::vector<PlacementCall> window_placement_calls();
// WinEvent hooks set and not yet unhooked.
std::size_t win_event_hook_count();

// ---- processes ----
enum class ProcessAccess {
  Open,    // OpenProcess succeeds; its basic information is readable
  Denied,  // OpenProcess fails with ERROR_ACCESS_DENIED
  Ended,   // gone: OpenProcess fails with ERROR_INVALID_PARAMETER; its id may still be a child's parent id
};
struct Process {
  DWORD id;
  DWORD parent_id;
  ProcessAccess access = ProcessAccess::Open;
};
// Adds or replaces a process. This process (getpid) is always known, with
// its real parent id, unless a test replaces it.
void add_process(Process process);
// The process ends: its windows are destroyed, OpenProcess fails for it.
void end_process(DWORD id);
// The process ids OpenProcess was asked for, in order, failed calls included.
std::vector<DWORD> opened_processes();

}  // namespace sim
