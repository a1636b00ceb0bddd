/*
 * Four Win32 calls that sign a window up for clipboard or session notices, or take it off again.
 * Each first lets fault injection fail it, then passes one of the two listener sets to a shared
 * helper that edits it under the window state's mutex. No notice is sent from here.
 */
#include "base/fault.h"
#include "user32/window_state.h"

namespace {

using namespace zp::platform;

// Adds or removes a window in one of the listener sets.
BOOL update_listeners(std::set<HWND> WindowState::*listeners, HWND window, bool add) {
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  // An unknown window fails removal as well as adding. A known one succeeds even if nothing
  // changes: the set keeps one entry for repeated adds, and erasing an absent window is harmless.
  if (find_window(state, window) == nullptr) return FALSE;
  if (add) {
    (state.*listeners).insert(window);
  } else {
    (state.*listeners).erase(window);
  }
  return TRUE;
}

}  // namespace

BOOL AddClipboardFormatListener(HWND window) {
  if (injected_failure("AddClipboardFormatListener")) return FALSE;
  return update_listeners(&WindowState::clipboard_listeners, window, true);
}

BOOL RemoveClipboardFormatListener(HWND window) {
  if (injected_failure("RemoveClipboardFormatListener")) return FALSE;
  return update_listeners(&WindowState::clipboard_listeners, window, false);
}

BOOL WTSRegisterSessionNotification(HWND window, DWORD flags) {
  if (injected_failure("WTSRegisterSessionNotification")) return FALSE;
  if (flags > 1) {  // NOTIFY_FOR_THIS_SESSION or NOTIFY_FOR_ALL_SESSIONS
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return update_listeners(&WindowState::session_listeners, window, true);
}

BOOL WTSUnRegisterSessionNotification(HWND window) {
  if (injected_failure("WTSUnRegisterSessionNotification")) return FALSE;
  return update_listeners(&WindowState::session_listeners, window, false);
}
