// The desktop's top-level windows: Z order, geometry and states, the window
// queries, placement, foreground, sent system commands and WinEvent hooks.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/fault.h"
#include "base/text.h"
#include "kernel32/kernel.h"
#include "user32/display.h"
#include "user32/window_records.h"
#include "user32/window_state.h"
#include "win/kernel32/thread.h"

namespace zp::platform {

namespace {

// Where Windows parks a minimised top-level window, and the size it gives it.
constexpr RECT k_iconic_rect = {-32000, -32000, -32000 + 160, -32000 + 28};

// Milliseconds on a clock that never runs backwards, cut to 32 bits. The value wraps after about
// 49.7 days, so only differences between event times mean anything.
DWORD event_time() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

bool is_topmost(const Window &w) { return (w.ex_style & WS_EX_TOPMOST) != 0; }

// The index in the Z order at which the band of non-topmost windows starts.
std::size_t band_start(WindowState &state) {
  // The front of z_order is the top of the screen, and topmost windows form its leading run. With
  // [T1, T2, A, B], where the T windows are topmost, the result is 2. A handle without a window
  // record also ends the run.
  std::size_t i = 0;
  while (i < state.z_order.size()) {
    auto it = state.windows.find(state.z_order[i]);
    if (it == state.windows.end() || !is_topmost(it->second)) break;
    ++i;
  }
  return i;
}

void insert_at_top_of_band(WindowState &state, HWND handle) {
  // The window is taken out before the band is measured, so the index fits the shortened list.
  // Raising B in [T, A, B] leaves [T, A], finds the band at 1 and gives [T, B, A]. The window must
  // already be in state.windows, since at() throws otherwise.
  std::erase(state.z_order, handle);
  const Window &w = state.windows.at(handle);
  const std::size_t at = is_topmost(w) ? 0 : band_start(state);
  state.z_order.insert(state.z_order.begin() + static_cast<std::ptrdiff_t>(at), handle);
}

// Rectangles that don't overlap give a result with its edges crossed, which area() counts as 0.
RECT intersect(const RECT &a, const RECT &b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

LONG area(const RECT &r) { return r.right > r.left && r.bottom > r.top ? (r.right - r.left) * (r.bottom - r.top) : 0; }

// The rectangles of the monitors; taken before the window lock (the
// monitor lock is never held with it).
std::vector<RECT> monitor_rects() {
  auto &monitors = monitor_state();
  std::lock_guard lock(monitors.mutex);
  std::vector<RECT> out;
  for (const auto &entry : monitors.monitors) out.push_back(entry.monitor.rect);
  return out;
}

// The monitor a maximised window fills: the one holding `at` when given,
// else the one the window's restored rectangle overlaps most, else the first.
RECT monitor_for(const std::vector<RECT> &monitors, const RECT &around, std::optional<POINT> at) {
  // Without monitors the given rectangle is returned, so a maximised window just fills its
  // restored area.
  if (monitors.empty()) return around;
  if (at) {
    for (const RECT &m : monitors) {
      // Left and top belong to the monitor, right and bottom don't. With monitors spanning 0 to
      // 1920 and 1920 to 3840, x = 1920 falls on the second only. A point on no monitor falls
      // through to the overlap test.
      if (at->x >= m.left && at->x < m.right && at->y >= m.top && at->y < m.bottom) return m;
    }
  }
  const RECT *best = &monitors.front();
  for (const RECT &m : monitors) {
    // The strict comparison lets the earlier monitor win a tie, and leaves the first one chosen
    // when nothing overlaps.
    if (area(intersect(m, around)) > area(intersect(*best, around))) best = &m;
  }
  return *best;
}

// State changes with the lock held. The restored rectangle follows the
// window while it is in the normal state.
void maximize(WindowState &state, Window &w, HWND handle, const RECT &monitor) {
  // Saved only from the normal state. In the other two, w.rect is a monitor's rectangle or the
  // parking place, and saving it would lose the size to return to.
  if ((w.style & (WS_MINIMIZE | WS_MAXIMIZE)) == 0) w.normal = w.rect;
  w.style = (w.style & ~WS_MINIMIZE) | WS_MAXIMIZE;
  w.rect = monitor;
  raise_win_event(state, EVENT_OBJECT_LOCATIONCHANGE, handle);
}

void minimize(WindowState &state, Window &w, HWND handle) {
  // Minimising twice must do nothing: the test below looks only at WS_MAXIMIZE, so a second pass
  // would save the parking rectangle as the restored one.
  if (w.style & WS_MINIMIZE) return;
  if ((w.style & WS_MAXIMIZE) == 0) w.normal = w.rect;
  // WS_MAXIMIZE is left as it was. restore() reads it to decide which state the window returns to.
  w.style |= WS_MINIMIZE;
  w.rect = k_iconic_rect;
  raise_win_event(state, EVENT_SYSTEM_MINIMIZESTART, handle);
  raise_win_event(state, EVENT_OBJECT_LOCATIONCHANGE, handle);
}

void restore(WindowState &state, Window &w, HWND handle, const std::vector<RECT> &monitors) {
  if (w.style & WS_MINIMIZE) {
    // A window minimised from maximised comes back maximised.
    w.style &= ~WS_MINIMIZE;
    // The monitor is worked out again from the restored rectangle, because the maximised one was
    // overwritten when the window was parked.
    w.rect = (w.style & WS_MAXIMIZE) ? monitor_for(monitors, w.normal, std::nullopt) : w.normal;
    raise_win_event(state, EVENT_SYSTEM_MINIMIZEEND, handle);
  } else if (w.style & WS_MAXIMIZE) {
    w.style &= ~WS_MAXIMIZE;
    w.rect = w.normal;
  } else {
    // Already normal: nothing moved, so no event is raised.
    return;
  }
  raise_win_event(state, EVENT_OBJECT_LOCATIONCHANGE, handle);
}

Window *window_or_fail(WindowState &state, HWND handle) { return find_window(state, handle); }

}  // namespace

// Expects the window to be in state.windows already. It gets its place in the Z order first, and
// CREATE is queued ahead of SHOW, so a hook learns of the window before it hears that it is
// visible.
void place_new_window(WindowState &state, HWND handle) {
  insert_at_top_of_band(state, handle);
  raise_win_event(state, EVENT_OBJECT_CREATE, handle);
  if (state.windows.at(handle).style & WS_VISIBLE) raise_win_event(state, EVENT_OBJECT_SHOW, handle);
}

void reorder_window(WindowState &state, HWND handle, HWND insert_after) {
  Window &w = state.windows.at(handle);
  if (insert_after == HWND_TOP) {
    insert_at_top_of_band(state, handle);
  } else if (insert_after == HWND_BOTTOM) {
    // A window at the very bottom can't stay topmost, as that would break the rule that topmost
    // windows lead the list.
    w.ex_style &= ~WS_EX_TOPMOST;
    std::erase(state.z_order, handle);
    state.z_order.push_back(handle);
  } else if (insert_after == HWND_TOPMOST) {
    w.ex_style |= WS_EX_TOPMOST;
    insert_at_top_of_band(state, handle);
  } else if (insert_after == HWND_NOTOPMOST) {
    // For a window that isn't topmost this is a complete no-op: it keeps its place and no REORDER
    // event is sent.
    if (!is_topmost(w)) return;
    w.ex_style &= ~WS_EX_TOPMOST;
    insert_at_top_of_band(state, handle);
  } else {
    if (insert_after == handle || !state.windows.contains(insert_after)) return;
    // Below another window: the moved window joins that window's band
    // (there is no window manager keeping the bands apart beyond this).
    std::erase(state.z_order, handle);
    // Searched only after the erase, which would invalidate an earlier iterator. Moving A below B
    // in [A, B, C] leaves [B, C] and then gives [B, A, C]. A neighbour missing from the list sends
    // the window to the bottom.
    auto at = std::find(state.z_order.begin(), state.z_order.end(), insert_after);
    state.z_order.insert(at == state.z_order.end() ? at : at + 1, handle);
  }
  raise_win_event(state, EVENT_OBJECT_REORDER, handle);
}

// Queues an event for each matching hook; it calls no callback itself, because the caller holds
// the window lock. The callbacks run later, when the hooking thread calls PeekMessageW. A window
// that is already gone raises nothing, so events must be raised while its record still exists.
void raise_win_event(WindowState &state, DWORD event, HWND window) {
  const auto found = state.windows.find(window);
  if (found == state.windows.end()) return;
  const Window &w = found->second;
  const auto own_process = static_cast<DWORD>(getpid());
  for (auto &[id, hook] : state.hooks) {
    if (event < hook.event_min || event > hook.event_max) continue;
    // A process or thread id of 0 in the hook means no filter on it.
    if (hook.process_id != 0 && hook.process_id != w.process_id) continue;
    if (hook.thread_id != 0 && hook.thread_id != w.thread_id) continue;
    if ((hook.flags & WINEVENT_SKIPOWNPROCESS) && w.process_id == own_process) continue;
    // Compares with the thread that set the hook, not with the thread raising the event.
    if ((hook.flags & WINEVENT_SKIPOWNTHREAD) && w.thread_id == hook.hooking_thread) continue;
    hook.queue->win_events.push_back({id, event, window, w.thread_id, event_time()});
    ++hook.queue->posted;
    // The queue's counts have to follow each change to win_events, as they also do where events
    // are removed, and waiters are woken only after that.
    hook.queue->recount();
    notify_waiters();
  }
}

void apply_system_command(WindowState &state, HWND handle, WPARAM command, const std::vector<RECT> &monitors) {
  auto it = state.windows.find(handle);
  if (it == state.windows.end()) return;
  Window &w = it->second;
  // The low four bits of a system command aren't part of it and are masked off: 0xF122 becomes
  // 0xF120, which is SC_RESTORE.
  switch (command & 0xFFF0) {
    case SC_RESTORE:
      restore(state, w, handle, monitors);
      break;
    case SC_MINIMIZE:
      minimize(state, w, handle);
      break;
    case SC_MAXIMIZE:
      maximize(state, w, handle, monitor_for(monitors, w.normal, std::nullopt));
      break;
    default:
      break;
  }
}

// Hooks are matched by the queue they deliver to, so this removes those set by one thread and
// leaves the others alone.
void forget_hooks_of(WindowState &state, const MessageQueue *queue) {
  std::erase_if(state.hooks, [&](const auto &entry) { return entry.second.queue.get() == queue; });
}

std::optional<WindowRecord> window_record(HWND window) {
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  const auto it = state.windows.find(window);
  if (it == state.windows.end()) return std::nullopt;
  const Window &w = it->second;
  // Returns a copy, so the caller can use it without the lock; it may be out of date by then.
  return WindowRecord{w.process_id, w.thread_id, w.rect, w.style, w.ex_style};
}

}  // namespace zp::platform

using namespace zp::platform;

BOOL EnumWindows(WNDENUMPROC callback, LPARAM data) {
  if (injected_failure("EnumWindows")) return FALSE;
  if (callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A snapshot, so the callback runs without the lock and may change windows.
  std::vector<HWND> order;
  {
    auto &state = window_state();
    std::lock_guard lock(state.mutex);
    order = state.z_order;
  }
  // A window may be destroyed by an earlier callback and still be reported here, since the list
  // was copied beforehand. Windows created meanwhile are not visited.
  for (HWND handle : order) {
    if (!callback(handle, data)) break;
  }
  return TRUE;
}

namespace {

// Looks a window up and runs `fn` on it under the window lock, or returns `fallback` if there is
// none. `fn` must not call anything that takes that lock again. The fallback's type is taken from
// `fn`, which is why the lambdas that return BOOL spell it out.
template <typename Fn>
auto with_window(HWND handle, Fn fn, decltype(fn(std::declval<Window &>())) fallback) {
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  Window *w = window_or_fail(state, handle);
  return w == nullptr ? fallback : fn(*w);
}

}  // namespace

BOOL IsWindow(HWND window) {
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  return state.windows.contains(window) ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND window) {
  return with_window(window, [](Window &w) -> BOOL { return (w.style & WS_VISIBLE) ? TRUE : FALSE; }, FALSE);
}

BOOL IsWindowEnabled(HWND window) {
  return with_window(window, [](Window &w) -> BOOL { return (w.style & WS_DISABLED) ? FALSE : TRUE; }, FALSE);
}

BOOL IsIconic(HWND window) {
  return with_window(window, [](Window &w) -> BOOL { return (w.style & WS_MINIMIZE) ? TRUE : FALSE; }, FALSE);
}

// A window minimised from maximised carries both bits, so the test demands WS_MAXIMIZE alone: such
// a window is iconic, not zoomed.
BOOL IsZoomed(HWND window) {
  return with_window(
      window, [](Window &w) -> BOOL { return (w.style & (WS_MAXIMIZE | WS_MINIMIZE)) == WS_MAXIMIZE ? TRUE : FALSE; },
      FALSE);
}

BOOL GetWindowRect(HWND window, RECT *rect) {
  if (injected_failure("GetWindowRect")) return FALSE;
  if (rect == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // `rect` is written only when the window exists; on failure the caller's value stays untouched.
  return with_window(window, [&](Window &w) -> BOOL {
    *rect = w.rect;
    return TRUE;
  }, FALSE);
}

LONG GetWindowLongW(HWND window, int index) {
  // A return of 0 is ambiguous: it can be a real style value, a missing window or an unknown
  // index.
  return with_window(window, [&](Window &w) -> LONG {
    if (index == GWL_STYLE) return static_cast<LONG>(w.style);
    if (index == GWL_EXSTYLE) return static_cast<LONG>(w.ex_style);
    SetLastError(ERROR_INVALID_PARAMETER);  // ERROR_INVALID_INDEX on Windows
    return 0;
  }, 0);
}

HWND GetWindow(HWND window, UINT command) {
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  if (window_or_fail(state, window) == nullptr) return nullptr;
  const auto &z = state.z_order;
  const auto at = std::find(z.begin(), z.end(), window);
  switch (command) {
    case GW_HWNDFIRST:
      // FIRST and LAST give the ends of the whole list whatever window was passed, though that
      // window must exist. NEXT goes towards the bottom and PREV towards the top, with null past
      // either end.
      return z.empty() ? nullptr : z.front();
    case GW_HWNDLAST:
      return z.empty() ? nullptr : z.back();
    case GW_HWNDNEXT:
      return at == z.end() || at + 1 == z.end() ? nullptr : *(at + 1);
    case GW_HWNDPREV:
      return at == z.end() || at == z.begin() ? nullptr : *(at - 1);
    case GW_OWNER:
      return nullptr;  // owners are not simulated
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
}

HWND GetForegroundWindow() {
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  return state.foreground;
}

BOOL SetForegroundWindow(HWND window) {
  if (injected_failure("SetForegroundWindow")) return FALSE;
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  // Logged before the window is looked up, so attempts on unknown windows are recorded too.
  // Injected failures return earlier and are not.
  state.foreground_calls.push_back(window);
  if (window_or_fail(state, window) == nullptr) return FALSE;
  state.foreground = window;
  // Raising stays inside the window's band, so a foreground window that isn't topmost still sits
  // below the topmost ones. A minimised window is not restored by this.
  insert_at_top_of_band(state, window);
  raise_win_event(state, EVENT_OBJECT_REORDER, window);
  raise_win_event(state, EVENT_SYSTEM_FOREGROUND, window);
  return TRUE;
}

UINT RealGetWindowClassW(HWND window, LPWSTR name, UINT size) {
  if (name == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::string narrow;
  {
    auto &state = window_state();
    std::lock_guard lock(state.mutex);
    Window *w = window_or_fail(state, window);
    if (w == nullptr) return 0;
    narrow = w->class_name;
  }
  const std::u16string wide = widen(narrow);
  // One place is kept for the terminator: a size of 5 turns "Button" into "Butt" and returns 4.
  // The check for size 0 above keeps this subtraction from wrapping round.
  const std::size_t copied = std::min<std::size_t>(wide.size(), size - 1);
  std::copy_n(wide.begin(), copied, name);
  name[copied] = u'\0';
  return static_cast<UINT>(copied);
}

int GetClassNameW(HWND window, LPWSTR name, int size) {
  // Must come before the cast, which would turn a negative size into a huge unsigned one.
  if (size <= 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return static_cast<int>(RealGetWindowClassW(window, name, static_cast<UINT>(size)));
}

BOOL GetWindowPlacement(HWND window, WINDOWPLACEMENT *placement) {
  if (injected_failure("GetWindowPlacement")) return FALSE;
  if (placement == nullptr || placement->length != sizeof(WINDOWPLACEMENT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return with_window(window, [&](Window &w) -> BOOL {
    placement->flags = 0;
    // Minimised is tested first because a window minimised from maximised has both bits set.
    placement->showCmd = (w.style & WS_MINIMIZE)   ? SW_SHOWMINIMIZED
                         : (w.style & WS_MAXIMIZE) ? SW_SHOWMAXIMIZED
                                                   : SW_SHOWNORMAL;
    placement->ptMinPosition = {-1, -1};
    placement->ptMaxPosition = {-1, -1};
    // w.normal is only up to date once the window has left the normal state; until then the
    // current rectangle is the restored one.
    placement->rcNormalPosition = (w.style & (WS_MINIMIZE | WS_MAXIMIZE)) ? w.normal : w.rect;
    return TRUE;
  }, FALSE);
}

BOOL SetWindowPlacement(HWND window, const WINDOWPLACEMENT *placement) {
  if (injected_failure("SetWindowPlacement")) return FALSE;
  if (placement == nullptr || placement->length != sizeof(WINDOWPLACEMENT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Fetched before the window lock, because the two locks are never held together.
  const std::vector<RECT> monitors = monitor_rects();
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  Window *w = window_or_fail(state, window);
  if (w == nullptr) return FALSE;
  state.placement_calls.push_back({window, *placement});
  // Read before the switch changes the style; the SW_HIDE case needs the state the window came
  // from.
  const bool was_normal = (w->style & (WS_MINIMIZE | WS_MAXIMIZE)) == 0;
  w->normal = placement->rcNormalPosition;
  switch (placement->showCmd) {
    case SW_SHOWMAXIMIZED: {
      // The monitor holding the maximised position, else the restored one's.
      const POINT at = placement->ptMaxPosition;
      // (-1, -1) stands for "no position", the same value GetWindowPlacement hands out, so a
      // placement that was read and written back picks the monitor from the restored rectangle.
      const bool given = at.x != -1 || at.y != -1;
      w->style = (w->style & ~WS_MINIMIZE) | WS_MAXIMIZE | WS_VISIBLE;
      w->rect = monitor_for(monitors, w->normal, given ? std::optional<POINT>(at) : std::nullopt);
      break;
    }
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
      // The event marks the change of state, so a window that is already minimised doesn't raise
      // it again.
      if ((w->style & WS_MINIMIZE) == 0) raise_win_event(state, EVENT_SYSTEM_MINIMIZESTART, window);
      w->style |= WS_MINIMIZE | WS_VISIBLE;
      w->rect = k_iconic_rect;
      break;
    case SW_HIDE:
      w->style &= ~WS_VISIBLE;
      // A hidden window that is minimised or maximised keeps its present rectangle; the new
      // restored one takes effect when it is next shown normally.
      if (was_normal) w->rect = w->normal;
      raise_win_event(state, EVENT_OBJECT_HIDE, window);
      break;
    default:  // SW_SHOWNORMAL, SW_RESTORE and the other showing commands
      if (w->style & WS_MINIMIZE) raise_win_event(state, EVENT_SYSTEM_MINIMIZEEND, window);
      // Clears both bits, so unlike restore() this brings a window that was minimised from
      // maximised straight to its normal size.
      w->style = (w->style & ~(WS_MINIMIZE | WS_MAXIMIZE)) | WS_VISIBLE;
      w->rect = w->normal;
      break;
  }
  raise_win_event(state, EVENT_OBJECT_LOCATIONCHANGE, window);
  return TRUE;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const std::vector<RECT> monitors = monitor_rects();
  WNDPROC procedure = nullptr;
  {
    auto &state = window_state();
    std::lock_guard lock(state.mutex);
    // Logged even when the window doesn't exist, so the record shows what was sent, not what
    // arrived.
    state.sent_messages.push_back({window, message, wparam, lparam});
    Window *w = window_or_fail(state, window);
    if (w == nullptr) return 0;
    // The state changes before the window's own procedure runs, so that procedure already sees the
    // new style and rectangle.
    if (message == WM_SYSCOMMAND) apply_system_command(state, window, wparam, monitors);
    // Only this thread's own windows have a procedure to run here; a window
    // of another thread or process takes the message without an answer.
    if (w->procedure != nullptr && w->queue == this_thread_queue(state)) procedure = w->procedure;
  }
  // Called after the lock is released, so the procedure can use the window functions, which take
  // the same lock.
  return procedure != nullptr ? procedure(window, message, wparam, lparam) : 0;
}

HWINEVENTHOOK SetWinEventHook(DWORD event_min, DWORD event_max, HMODULE, WINEVENTPROC callback, DWORD process_id,
                              DWORD thread_id, DWORD flags) {
  if (injected_failure("SetWinEventHook")) return nullptr;
  if (callback == nullptr || event_min > event_max) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (flags & WINEVENT_INCONTEXT) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  const std::uintptr_t id = state.next_hook++;
  // The hook remembers the calling thread's queue and id. Events go to that queue, so the callback
  // only runs if this thread keeps calling PeekMessageW.
  state.hooks.emplace(id, WinEventHook{event_min, event_max, callback, process_id, thread_id, flags,
                                       this_thread_queue(state), GetCurrentThreadId()});
  return reinterpret_cast<HWINEVENTHOOK>(id);
}

BOOL UnhookWinEvent(HWINEVENTHOOK hook) {
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  const auto id = reinterpret_cast<std::uintptr_t>(hook);
  auto it = state.hooks.find(id);
  if (it == state.hooks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto &queue = *it->second.queue;
  // Events already waiting for this hook are dropped with it. The hook entry is erased last
  // because `queue` is reached through it.
  std::erase_if(queue.win_events, [&](const QueuedWinEvent &e) { return e.hook == id; });
  queue.recount();
  state.hooks.erase(it);
  return TRUE;
}

BOOL PeekMessageW(MSG *msg, HWND window, UINT filter_min, UINT filter_max, UINT remove) {
  // WinEvents first, each delivered with no lock held; a hook removed
  // meanwhile gets nothing.
  for (;;) {
    WINEVENTPROC callback = nullptr;
    QueuedWinEvent event{};
    {
      auto &state = window_state();
      std::lock_guard lock(state.mutex);
      auto &queue = *this_thread_queue(state);
      // Leaves the outer loop, and with it the lock, once no WinEvent is waiting.
      if (queue.win_events.empty()) break;
      event = queue.win_events.front();
      // Removed before the callback runs, so a callback that itself calls PeekMessageW gets the
      // following event and not this one again.
      queue.win_events.pop_front();
      queue.recount();
      auto hook = state.hooks.find(event.hook);
      if (hook == state.hooks.end()) continue;
      callback = hook->second.callback;
    }
    callback(reinterpret_cast<HWINEVENTHOOK>(event.hook), event.event, event.window, OBJID_WINDOW, CHILDID_SELF,
             event.thread_id, event.time);
  }
  // The window, the filters and `remove` apply only to ordinary messages. WinEvents have been
  // delivered by now whatever those arguments say.
  return PeekMessageA(msg, window, filter_min, filter_max, remove);
}

LRESULT DispatchMessageW(const MSG *msg) { return DispatchMessageA(msg); }
