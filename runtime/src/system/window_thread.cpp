#include "system/window_thread.hpp"

#include <latch>

#include "win/libloader.h"
#include "win/process.h"
#include "win/user32.h"
#include "zp/log.hpp"

namespace zp::system {

namespace {

constexpr char kTarget[] = "runtime::system::window";
constexpr DWORD kWaitMs = 100;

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

}  // namespace

void message_pump_thread(std::weak_ptr<AliveToken> alive,
                         task::BroadcastSender<SystemEvent> events, std::latch *ready) {
  HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.lpszClassName = kWindowClassName;
  if (RegisterClassExA(&wc) == 0) {
    // A second runtime in the same process finds the class already there.
    ZP_LOG_WARN(kTarget, "Failed to register window class (os error {})", GetLastError());
  }

  // Changes arrive through the queue, after creation, so the handle is known
  // by the time the procedure needs it.
  HWND window = CreateWindowExA(0, kWindowClassName, "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                instance, nullptr);
  t_events = &events;
  if (window == nullptr) {
    ZP_LOG_WARN(kTarget, "Failed to create notification window (os error {})", GetLastError());
  } else {
    WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION);
  }
  if (ready != nullptr) ready->count_down();

  while (!alive.expired()) {
    const DWORD r = MsgWaitForMultipleObjectsEx(0, nullptr, kWaitMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (r == WAIT_TIMEOUT) {
      SwitchToThread();
      continue;
    }
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }

  if (window != nullptr) {
    WTSUnRegisterSessionNotification(window);
    DestroyWindow(window);
  }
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
