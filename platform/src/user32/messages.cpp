#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/fault.h"
#include "kernel32/kernel.h"
#include "user32/window_state.h"

namespace {

using namespace zp::platform;

// Queue-status bits that posted messages satisfy.
constexpr DWORD QS_POSTMESSAGE = 0x0008;
constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
// PeekMessage's window filter for thread messages only.
HWND const k_thread_messages = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));

bool matches(const MSG &msg, HWND window, UINT filter_min, UINT filter_max) {
  if (window == k_thread_messages && msg.hwnd != nullptr) return false;
  if (window != nullptr && window != k_thread_messages && msg.hwnd != window) return false;
  if (filter_min == 0 && filter_max == 0) return true;
  return msg.message >= filter_min && msg.message <= filter_max;
}

}  // namespace

BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (injected_failure("PostMessageA")) return FALSE;
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  MessageQueue *queue = nullptr;
  if (window == nullptr) {  // a thread message to the calling thread
    queue = this_thread_queue(state).get();
  } else if (auto *found = find_window(state, window)) {
    // A simulated process's window runs no procedure here: the message is
    // taken and goes nowhere.
    if (!found->queue) return TRUE;
    queue = found->queue.get();
  } else {
    return FALSE;
  }
  const DWORD error = post_message(*queue, window, message, wparam, lparam);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL PeekMessageA(MSG *msg, HWND window, UINT filter_min, UINT filter_max, UINT remove) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  if (window != nullptr && window != k_thread_messages && find_window(state, window) == nullptr) {
    return FALSE;
  }
  auto &queue = *this_thread_queue(state);
  queue.seen = queue.posted.load();
  auto it = std::find_if(queue.messages.begin(), queue.messages.end(),
                         [&](const MSG &m) { return matches(m, window, filter_min, filter_max); });
  if (it == queue.messages.end()) return FALSE;
  *msg = *it;
  if (remove & PM_REMOVE) {
    queue.messages.erase(it);
    queue.recount();
  }
  return TRUE;
}

BOOL TranslateMessage(const MSG *) {
  // Only key messages are translated, and none are simulated: nothing to do,
  // which Windows reports as FALSE.
  return FALSE;
}

LRESULT DispatchMessageA(const MSG *msg) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (msg->hwnd == nullptr) return 0;  // thread messages have no procedure
  WNDPROC procedure = nullptr;
  {
    auto &state = window_state();
    std::lock_guard lock(state.mutex);
    auto *found = find_window(state, msg->hwnd);
    if (found == nullptr) return 0;
    // A window procedure runs only on the thread that owns the window.
    if (found->queue != this_thread_queue(state)) {
      SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
      return 0;
    }
    procedure = found->procedure;
  }
  return procedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE *handles, DWORD milliseconds, DWORD wake_mask,
                                  DWORD flags) {
  if (injected_failure("MsgWaitForMultipleObjectsEx")) return WAIT_FAILED;
  if (count > MAXIMUM_WAIT_OBJECTS - 1 || (count != 0 && handles == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::shared_ptr<MessageQueue> queue;
  {
    auto &state = window_state();
    std::lock_guard lock(state.mutex);
    state.longest_wait = std::max(state.longest_wait, milliseconds);
    queue = this_thread_queue(state);
  }
  const bool wakes = (wake_mask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) != 0;
  // Without MWMO_INPUTAVAILABLE only messages that came since the thread last
  // looked at its queue end the wait, as on Windows.
  const auto input = [&] {
    if (!wakes) return false;
    return (flags & MWMO_INPUTAVAILABLE) ? queue->pending > 0 : queue->posted > queue->seen;
  };
  const DWORD woke = wait_for("MsgWaitForMultipleObjectsEx", std::span(handles, count),
                              (flags & MWMO_WAITALL) != 0, milliseconds, input);
  if (woke == WAIT_OBJECT_0 + count) {
    auto &state = window_state();
    std::lock_guard lock(state.mutex);
    queue->seen = queue->posted.load();
  }
  return woke;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all, DWORD milliseconds,
                                DWORD wake_mask) {
  return MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wake_mask, wait_all ? MWMO_WAITALL : 0);
}
