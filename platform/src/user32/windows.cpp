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

ClassEntry find_class(WindowState &state, LPCSTR name) {
  if (!is_atom(name)) return state.classes.find(ascii_lower(name));
  const auto atom = static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(name));
  return std::find_if(state.classes.begin(), state.classes.end(),
                      [&](const auto &entry) { return atom != 0 && entry.second.atom == atom; });
}

}  // namespace

ATOM RegisterClassExA(const WNDCLASSEXA *wc) {
  if (injected_failure("RegisterClassExA")) return 0;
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
  const bool in_use = std::any_of(state.windows.begin(), state.windows.end(),
                                  [&](const auto &window) { return window.second.class_key == entry->first; });
  if (in_use) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  state.classes.erase(entry);
  return TRUE;
}

HWND CreateWindowExA(DWORD, LPCSTR class_name, LPCSTR, DWORD, int, int, int, int, HWND, HMENU,
                     HINSTANCE, LPVOID) {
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
    state.windows.emplace(handle, Window{procedure, this_thread_queue(state), entry->first, false, GetCurrentThreadId()});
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
    if (found->queue != this_thread_queue(state)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (found->destroying) return TRUE;
    found->destroying = true;
    procedure = found->procedure;
  }
  procedure(window, WM_DESTROY, 0, 0);
  std::lock_guard lock(state.mutex);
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
  // Every call is kept, also for windows of no process here (the isolated
  // application's windows belong to another process on Windows).
  state.window_pos_calls.push_back({window, insert_after, x, y, cx, cy, flags});
  // Positions are not simulated: a window of ours takes the call unchanged.
  return find_window(state, window) != nullptr ? TRUE : FALSE;
}

HWND WindowFromPoint(POINT) {
  // Windows have no positions here: no window is ever under a point.
  return nullptr;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD process_id) {
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  const auto found = state.windows.find(window);
  if (found == state.windows.end()) {
    if (process_id != nullptr) *process_id = 0;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Every window is this process's.
  if (process_id != nullptr) *process_id = static_cast<DWORD>(getpid());
  return found->second.thread_id;
}
