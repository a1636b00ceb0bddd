/*
 * Keeps the shared window state consistent as messages are posted, windows are dropped, threads
 * end and the machine is reset. A thread gets its queue on first use; the state lists it by raw
 * pointer, while the thread and its windows share ownership. Posting updates the queue's counters
 * and then wakes waiters. The functions taking a WindowState expect its mutex to be held already;
 * the thread-exit cleanup takes it itself.
 */
#include "user32/window_state.h"

#include <chrono>
#include <vector>

#include "base/state.h"
#include "kernel32/kernel.h"

namespace zp::platform {

namespace {

// A posted-message quota per queue, as Windows has.
constexpr std::size_t k_queue_limit = 10000;

// Holds the thread's queue and, when the thread ends, drops the windows it
// left behind (Windows destroys them too, without calling their procedure).
struct ThreadQueue {
  std::shared_ptr<MessageQueue> queue;
  ~ThreadQueue() {
    // A thread that never asked for a queue has nothing to clean up.
    if (!queue) return;
    auto &state = window_state();
    std::lock_guard lock(state.mutex);
    // Handles are gathered first because forget_window erases from state.windows, which would
    // invalidate the loop's iterator.
    std::vector<HWND> orphans;
    for (const auto &[handle, window] : state.windows) {
      if (window.queue == queue) orphans.push_back(handle);
    }
    for (HWND handle : orphans) forget_window(state, handle);
    forget_hooks_of(state, queue.get());
    // The set holds raw pointers that restore_defaults dereferences, so the entry must go before
    // the queue is freed.
    state.queues.erase(queue.get());
  }
};

thread_local ThreadQueue t_queue;

DWORD tick_count() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

void WindowState::restore_defaults() {
  classes.clear();
  windows.clear();
  clipboard_listeners.clear();
  session_listeners.clear();
  clipboard_text.reset();
  clipboard_opener = nullptr;
  clipboard_changed = false;
  free_clipboard_memory(*this);
  longest_wait = 0;
  window_pos_calls.clear();
  z_order.clear();
  foreground = nullptr;
  foreground_calls.clear();
  sent_messages.clear();
  placement_calls.clear();
  hooks.clear();
  next_atom = 0xC000;
  // Live threads still own these queues, so they are emptied in place and stay listed. Setting
  // seen to posted leaves nothing counting as new.
  for (auto *queue : queues) {
    queue->messages.clear();
    queue->win_events.clear();
    queue->pending = 0;
    queue->seen = queue->posted.load();
  }
}

WindowState &window_state() { return machine_state<WindowState>(); }

const std::shared_ptr<MessageQueue> &this_thread_queue(WindowState &state) {
  if (!t_queue.queue) {
    t_queue.queue = std::make_shared<MessageQueue>();
    state.queues.insert(t_queue.queue.get());
  }
  return t_queue.queue;
}

Window *find_window(WindowState &state, HWND window) {
  auto it = state.windows.find(window);
  if (it == state.windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return &it->second;
}

DWORD post_message(MessageQueue &queue, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (queue.messages.size() >= k_queue_limit) return ERROR_NOT_ENOUGH_QUOTA;
  queue.messages.push_back(MSG{window, message, wparam, lparam, tick_count(), POINT{0, 0}});
  // The counters must be current before waiters are woken, since waits check them without this
  // family's lock.
  ++queue.posted;
  queue.recount();
  notify_waiters();
  return ERROR_SUCCESS;
}

void forget_window(WindowState &state, HWND window) {
  auto it = state.windows.find(window);
  if (it == state.windows.end()) return;
  // Windows of simulated processes have no queue, hence no messages to drop.
  if (auto *queue = it->second.queue.get()) {
    std::erase_if(queue->messages, [&](const MSG &msg) { return msg.hwnd == window; });
    queue->recount();
  }
  const bool visible = (it->second.style & WS_VISIBLE) != 0;
  // Both events are raised while the window is still in the map; a visible window reports being
  // hidden before being destroyed.
  if (visible) raise_win_event(state, EVENT_OBJECT_HIDE, window);
  raise_win_event(state, EVENT_OBJECT_DESTROY, window);
  state.windows.erase(it);
  std::erase(state.z_order, window);
  if (state.foreground == window) state.foreground = nullptr;
  state.clipboard_listeners.erase(window);
  state.session_listeners.erase(window);
}

}  // namespace zp::platform
