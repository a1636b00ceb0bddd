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
#include "win/user32.h"

namespace zp::platform {

// A thread's message queue. The thread that created a window receives every
// message posted to it. The counts are atomics because waits check them under
// the kernel's lock (kernel32/kernel.h), not this family's; they change only
// with this family's lock held.
struct MessageQueue {
  std::deque<MSG> messages;
  std::atomic<std::uint64_t> posted{0};   // messages ever posted
  std::atomic<std::uint64_t> seen{0};     // `posted` when the owner last looked at the queue
  std::atomic<std::size_t> pending{0};    // messages.size()
};

struct WindowClass {
  WNDPROC procedure;
  ATOM atom;
  HINSTANCE instance;  // the module that registered it
};

struct Window {
  WNDPROC procedure;
  std::shared_ptr<MessageQueue> queue;  // the owning thread's
  std::string class_key;
  bool destroying = false;
  DWORD thread_id = 0;  // the thread that made it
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
    if (auto *window = find_window(state, handle)) {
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

}  // namespace zp::platform
