#include "system/window_thread.hpp"

#include <latch>

#include "win/libloader.h"
#include "win/process.h"
#include "win/user32.h"
#include "zp/log.hpp"

namespace zp::system {

namespace {

constexpr char kWindowThreadTarget[] = "message_pump";
// Bounds every wait, so the thread sees the runtime go within this time.
constexpr DWORD kWaitMs = 100;
constexpr std::uintptr_t kWindowBrush = 6;  // COLOR_WINDOW + 1

// A window's procedure runs on the thread that owns the window, so the
// pumping thread's own sender is the one to use.
thread_local task::BroadcastSender<SystemEvent> *t_events = nullptr;

LRESULT window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE:
      AddClipboardFormatListener(window);
      break;
    case WM_DESTROY:
      RemoveClipboardFormatListener(window);
      break;
    case WM_DISPLAYCHANGE:
    case WM_CLIPBOARDUPDATE:
      if (t_events != nullptr) {
        t_events->send(message == WM_DISPLAYCHANGE ? SystemEvent::DisplayChanged
                                                   : SystemEvent::ClipboardChanged);
      }
      break;
    default:
      break;
  }
  return DefWindowProcA(window, message, wparam, lparam);
}

// The module this code is part of (the library when it is one), found from an
// address inside it without taking a reference on it.
HINSTANCE own_module() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&window_proc), &module)) {
    return nullptr;
  }
  return module;
}

}  // namespace

HINSTANCE window_class_module() { return own_module(); }

void message_pump_thread(std::weak_ptr<AliveToken> alive,
                         task::BroadcastSender<SystemEvent> events, std::latch *ready) {
  const HINSTANCE instance = own_module();
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(kWindowBrush);
  wc.lpszClassName = kWindowClassName;
  if (RegisterClassExA(&wc) == 0) {
    // Logged only: a class left registered by someone else still serves.
    ZP_LOG_WARN(kWindowThreadTarget, "Failed to register window class WIN32_ERROR({})", GetLastError());
  }

  // Changes arrive through the queue, after creation, so the handle is known
  // by the time the procedure needs it. A window that cannot be made leaves
  // the thread looping without notifications.
  HWND window = CreateWindowExA(0, kWindowClassName, kWindowClassName, WS_POPUP, 0, 0, 0, 0,
                                nullptr, nullptr, instance, nullptr);
  t_events = &events;
  if (window != nullptr) WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION);
  if (ready != nullptr) ready->count_down();

  while (!alive.expired()) {
    const DWORD r = MsgWaitForMultipleObjectsEx(0, nullptr, kWaitMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (r == WAIT_TIMEOUT) {
      SwitchToThread();
      continue;
    }
    MSG msg;
    while (window != nullptr && PeekMessageA(&msg, window, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }

  if (window != nullptr) {
    WTSUnRegisterSessionNotification(window);
    DestroyWindow(window);
  }
  // So a later runtime in this process registers the class afresh.
  UnregisterClassA(kWindowClassName, instance);
  t_events = nullptr;
  events.reset();
}

void start_message_pump_thread(std::weak_ptr<AliveToken> alive,
                               task::BroadcastSender<SystemEvent> events) {
  // Waits for the window, so no change right after start-up goes unheard.
  std::latch ready(1);
  std::thread(message_pump_thread, std::move(alive), std::move(events), &ready).detach();
  ready.wait();
}

}  // namespace zp::system
