/*
 * Implements the ANSI window class and window calls on top of the shared WindowState. A registered
 * class supplies the procedure a new window copies, and the window keeps the class key, which
 * blocks unregistering while it exists. Creation and destruction work in two locked steps with the
 * procedure called between them, because the mutex is not recursive and a procedure may call back
 * into these functions. After such a call the window has to be looked up again, as it may be gone.
 */
#include <algorithm>
#include <cstdint>
#include <unistd.h>

#include "base/fault.h"
#include "base/text.h"
#include "user32/window_state.h"
#include "win/kernel32/thread.h"

namespace {

using namespace zp::platform;
using ClassEntry = std::map<std::string, WindowClass>::iterator;

// Class names below 0x10000 are atoms on Windows.
bool is_atom(LPCSTR name) { return reinterpret_cast<std::uintptr_t>(name) < 0x10000; }

// Names are looked up in lower case, the form the map is keyed by; atoms need a scan over the
// classes. Atom 0, which a null name turns into, matches nothing.
ClassEntry find_class(WindowState &state, LPCSTR name) {
  if (!is_atom(name)) return state.classes.find(ascii_lower(name));
  const auto atom = static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(name));
  return std::find_if(state.classes.begin(), state.classes.end(),
                      [&](const auto &entry) { return atom != 0 && entry.second.atom == atom; });
}

}  // namespace

ATOM RegisterClassExA(const WNDCLASSEXA *wc) {
  if (injected_failure("RegisterClassExA")) return 0;
  // The null check comes first because the later tests read through wc. An atom is refused as a
  // name here, which also covers a null name.
  if (wc == nullptr || wc->cbSize != sizeof(WNDCLASSEXA) || wc->lpfnWndProc == nullptr ||
      is_atom(wc->lpszClassName) || wc->lpszClassName[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  auto key = ascii_lower(wc->lpszClassName);
  if (state.classes.contains(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  // ATOM is 16 bits wide, so after 0xFFFF the counter wraps to 0. Starting at 0xC000 that allows
  // 16384 registrations, and unregistering gives no atom back.
  if (state.next_atom == 0) {  // the atom range is used up
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  const ATOM atom = state.next_atom++;
  state.classes.emplace(std::move(key), WindowClass{wc->lpfnWndProc, atom, wc->hInstance});
  return atom;
}

BOOL UnregisterClassA(LPCSTR class_name, HINSTANCE instance) {
  if (injected_failure("UnregisterClassA")) return FALSE;
  if (class_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  auto entry = find_class(state, class_name);
  // A class belongs to the module that registered it.
  if (entry == state.classes.end() || entry->second.instance != instance) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  // class_key is a copy of the map key, so the comparison also holds for classes found by atom.
  const bool in_use = std::any_of(state.windows.begin(), state.windows.end(),
                                  [&](const auto &window) { return window.second.class_key == entry->first; });
  if (in_use) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  state.classes.erase(entry);
  return TRUE;
}

HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR, DWORD style, int x, int y, int width, int height,
                     HWND, HMENU, HINSTANCE, LPVOID) {
  if (injected_failure("CreateWindowExA")) return nullptr;
  if (class_name == nullptr) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  auto &state = window_state();
  HWND handle = nullptr;
  WNDPROC procedure = nullptr;
  {
    std::lock_guard lock(state.mutex);
    auto entry = find_class(state, class_name);
    if (entry == state.classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    procedure = entry->second.procedure;
    handle = reinterpret_cast<HWND>(state.next_window);
    state.next_window += 2;
    // this_thread_queue makes the queue if this is the thread's first use, and so ties the window
    // to the creating thread.
    Window made{procedure, this_thread_queue(state), entry->first, false, GetCurrentThreadId()};
    made.process_id = static_cast<DWORD>(getpid());
    // The caller's spelling is kept for display, while class_key stays lower case. With an atom
    // there is no spelling, so the key is used.
    made.class_name = is_atom(class_name) ? entry->first : std::string(class_name);
    made.style = style;
    made.ex_style = ex_style;
    // A negative size counts as zero: x = 100 with width = -5 gives left = right = 100.
    made.rect = {x, y, x + std::max(width, 0), y + std::max(height, 0)};
    made.normal = made.rect;
    // The record must be in the map before place_new_window is given its handle.
    state.windows.emplace(handle, std::move(made));
    place_new_window(state, handle);
  }
  // Windows calls the procedure before CreateWindowEx returns. The
  // CREATESTRUCT that would come in lParam is not simulated.
  procedure(handle, WM_CREATE, 0, 0);
  std::lock_guard lock(state.mutex);
  if (!state.windows.contains(handle)) {  // destroyed while being created
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return handle;
}

BOOL DestroyWindow(HWND window) {
  if (injected_failure("DestroyWindow")) return FALSE;
  auto &state = window_state();
  WNDPROC procedure = nullptr;
  {
    std::lock_guard lock(state.mutex);
    auto *found = find_window(state, window);
    if (found == nullptr) return FALSE;
    // Only the owning thread may destroy a window. Simulated processes' windows have a null queue,
    // which differs from any thread's, so they are refused too.
    if (found->queue != this_thread_queue(state)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // Reached when the procedure calls DestroyWindow again while handling WM_DESTROY. The outer
    // call finishes the work, and the procedure gets no second WM_DESTROY from here.
    if (found->destroying) return TRUE;
    found->destroying = true;
    procedure = found->procedure;
  }
  procedure(window, WM_DESTROY, 0, 0);
  std::lock_guard lock(state.mutex);
  // Looks the handle up afresh, and does nothing if the window went away during the procedure.
  forget_window(state, window);
  return TRUE;
}

LRESULT DefWindowProcA(HWND window, UINT message, WPARAM, LPARAM) {
  // Closing a window destroys it unless its procedure handles WM_CLOSE.
  if (message == WM_CLOSE) DestroyWindow(window);
  return 0;
}

BOOL SetWindowPos(HWND window, HWND insert_after, int x, int y, int cx, int cy, UINT flags) {
  if (injected_failure("SetWindowPos")) return FALSE;
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  // Every call is kept, also for handles that name no window (the input
  // injector resizes the isolated application's window by handle).
  state.window_pos_calls.push_back({window, insert_after, x, y, cx, cy, flags});
  Window *found = find_window(state, window);
  if (found == nullptr) return FALSE;
  RECT &rect = found->rect;
  // While minimised or maximised, the restored rectangle must survive moves and resizes, so it
  // follows rect only in the normal state.
  const bool normal = (found->style & (WS_MINIMIZE | WS_MAXIMIZE)) == 0;
  bool moved = false;
  if ((flags & SWP_NOMOVE) == 0) {
    // A move keeps the size: {10, 10, 110, 60} moved to (200, 0) becomes {200, 0, 300, 50}.
    rect = {x, y, x + (rect.right - rect.left), y + (rect.bottom - rect.top)};
    moved = true;
  }
  // Runs after the move, so the new size is measured from the new top left corner.
  if ((flags & SWP_NOSIZE) == 0) {
    rect.right = rect.left + std::max(cx, 0);
    rect.bottom = rect.top + std::max(cy, 0);
    moved = true;
  }
  if (moved && normal) found->normal = rect;
  // Style and event change only when the visibility really differs; showing a visible window
  // raises nothing.
  if (flags & SWP_SHOWWINDOW && (found->style & WS_VISIBLE) == 0) {
    found->style |= WS_VISIBLE;
    raise_win_event(state, EVENT_OBJECT_SHOW, window);
  } else if (flags & SWP_HIDEWINDOW && (found->style & WS_VISIBLE) != 0) {
    found->style &= ~WS_VISIBLE;
    raise_win_event(state, EVENT_OBJECT_HIDE, window);
  }
  if (moved) raise_win_event(state, EVENT_OBJECT_LOCATIONCHANGE, window);
  if ((flags & SWP_NOZORDER) == 0) reorder_window(state, window, insert_after);
  return TRUE;
}

HWND WindowFromPoint(POINT point) {
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  // z_order runs from the top down, so the first hit is the topmost window. The at() below relies
  // on each listed handle having a record; forget_window removes both under the same lock.
  for (HWND handle : state.z_order) {
    const Window &w = state.windows.at(handle);
    if ((w.style & WS_VISIBLE) == 0 || (w.style & WS_MINIMIZE) != 0) continue;
    const RECT &r = w.rect;
    // Right and bottom are exclusive: {0, 0, 100, 50} contains (99, 49) but not (100, 49).
    if (point.x >= r.left && point.x < r.right && point.y >= r.top && point.y < r.bottom) return handle;
  }
  return nullptr;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD process_id) {
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  const auto found = state.windows.find(window);
  if (found == state.windows.end()) {
    // Zeroed on failure so the caller is not left with an old id.
    if (process_id != nullptr) *process_id = 0;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (process_id != nullptr) *process_id = found->second.process_id;
  return found->second.thread_id;
}
