#pragma once
// Window classes, windows, per-thread message queues and the listeners of
// clipboard and session notifications. One lock guards all of it; window
// procedures are always called without it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/windows.h"
#include "win/user32.h"

namespace zp::platform {

// A thread's message queue. The thread that created a window receives every
// message posted to it. The counts are atomics because waits check them under
// the kernel's lock (kernel32/kernel.h), not this family's; they change only
// with this family's lock held.
// An out-of-context WinEvent waiting for its hook's thread.
struct QueuedWinEvent {
  std::uintptr_t hook;
  DWORD event;
  HWND window;
  DWORD thread_id;  // the window's
  DWORD time;
};

struct MessageQueue {
  std::deque<MSG> messages;
  std::deque<QueuedWinEvent> win_events;
  std::atomic<std::uint64_t> posted{0};   // messages and WinEvents ever queued
  std::atomic<std::uint64_t> seen{0};     // `posted` when the owner last looked at the queue
  std::atomic<std::size_t> pending{0};    // messages.size() + win_events.size()
  void recount() { pending = messages.size() + win_events.size(); }
};

struct WindowClass {
  WNDPROC procedure;
  ATOM atom;
  HINSTANCE instance;  // the module that registered it
};

// A top-level window. Windows made with CreateWindowExA have a procedure and
// their thread's queue; the simulated processes' windows (sim/windows.h) have
// neither: what is sent to them is applied by the stand-in itself. Visibility,
// minimised, maximised and disabled states are the style bits, as on Windows.
struct Window {
  WNDPROC procedure;
  std::shared_ptr<MessageQueue> queue;  // the owning thread's; null for simulated processes
  std::string class_key;
  bool destroying = false;
  DWORD thread_id = 0;  // the thread that made it
  DWORD process_id = 0;
  std::string class_name;  // as registered or given
  RECT rect{};             // desktop coordinates (the monitors' own)
  RECT normal{};           // the restored rectangle while minimised or maximised
  DWORD style = 0;
  DWORD ex_style = 0;
};

struct WinEventHook {
  DWORD event_min;
  DWORD event_max;
  WINEVENTPROC callback;
  DWORD process_id;  // 0: all
  DWORD thread_id;   // 0: all
  DWORD flags;
  std::shared_ptr<MessageQueue> queue;  // the hooking thread's
  DWORD hooking_thread;
};

struct WindowState {
  std::mutex mutex;
  std::map<std::string, WindowClass> classes;  // by lower-case name
  std::map<HWND, Window> windows;
  std::set<HWND> clipboard_listeners;
  std::set<HWND> session_listeners;
  std::set<MessageQueue *> queues;  // of every thread that has one
  std::optional<std::string> clipboard_text;
  // The clipboard's open state: the opening thread's queue, whether the
  // contents changed since it was opened, and the memory handed out last.
  const MessageQueue *clipboard_opener = nullptr;
  bool clipboard_changed = false;
  HANDLE clipboard_memory = nullptr;
  DWORD longest_wait = 0;  // of MsgWaitForMultipleObjectsEx
  std::vector<sim::WindowPosCall> window_pos_calls;
  // Top-level windows, topmost first: WS_EX_TOPMOST ones ahead of the rest.
  std::vector<HWND> z_order;
  HWND foreground = nullptr;
  std::vector<HWND> foreground_calls;
  std::vector<sim::SentMessage> sent_messages;
  std::vector<std::pair<HWND, WINDOWPLACEMENT>> placement_calls;
  std::map<std::uintptr_t, WinEventHook> hooks;
  std::uintptr_t next_hook = 0x30001;
  std::uintptr_t next_window = 0x10010;
  ATOM next_atom = 0xC000;
  void restore_defaults();  // with the lock held
};

WindowState &window_state();

// The calling thread's queue, made on first use; with the lock held.
const std::shared_ptr<MessageQueue> &this_thread_queue(WindowState &state);

// The window, or nullptr with ERROR_INVALID_WINDOW_HANDLE set.
Window *find_window(WindowState &state, HWND window);

// Appends a message to a queue and wakes its thread's waits; with the lock
// held (the kernel's lock is taken after it, never the other way round).
// Returns ERROR_SUCCESS or the reason it was refused.
DWORD post_message(MessageQueue &queue, HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Posts a message to each window; a full queue loses it, as on Windows.
template <typename Windows>
void post_to_each(WindowState &state, const Windows &windows, UINT message, WPARAM wparam,
                  LPARAM lparam) {
  for (HWND handle : windows) {
    if (auto *window = find_window(state, handle); window != nullptr && window->queue) {
      post_message(*window->queue, handle, message, wparam, lparam);
    }
  }
}

// Replaces the clipboard text and notifies its listeners; with the lock held.
void replace_clipboard_text(WindowState &state, std::optional<std::string> text);
// Frees the memory the clipboard holds; with the lock held.
void free_clipboard_memory(WindowState &state);
// The bytes of the memory the clipboard holds; with the lock held.
std::optional<std::vector<BYTE>> clipboard_memory_bytes(WindowState &state);

// Drops a window with its pending messages and registrations; with the lock held.
void forget_window(WindowState &state, HWND window);

// ---- the desktop's windows (desktop_windows.cpp); all with the lock held ----
// Adds a new window at the top of its band and raises its creation events.
void place_new_window(WindowState &state, HWND handle);
// Moves the window in the Z order: HWND_TOP, HWND_BOTTOM, HWND_TOPMOST,
// HWND_NOTOPMOST or below a given window. Raises EVENT_OBJECT_REORDER.
void reorder_window(WindowState &state, HWND handle, HWND insert_after);
// Queues an event for every hook it matches.
void raise_win_event(WindowState &state, DWORD event, HWND window);
// SC_RESTORE, SC_MINIMIZE, SC_MAXIMIZE on the window's state; a maximised
// window fills the monitor (of `monitors`) its restored rectangle overlaps most.
void apply_system_command(WindowState &state, HWND handle, WPARAM command, const std::vector<RECT> &monitors);
// Drops the hooks of a queue (its thread ended) with their events.
void forget_hooks_of(WindowState &state, const MessageQueue *queue);

}  // namespace zp::platform
