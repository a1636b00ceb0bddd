#include "system/window_thread.hpp"

#include <latch>
#include <mutex>
#include <unordered_map>

#include "log/log.hpp"
#include "win/process.h"
#include "win/user32.h"

namespace zp::system {

namespace {

constexpr char kTarget[] = "runtime::system::window";
constexpr DWORD kWaitMs = 100;

// The window procedure has no user pointer here; each window maps to the
// sender of the thread that owns it.
std::mutex g_windows_mutex;
std::unordered_map<HWND, task::BroadcastSender<SystemEvent> *> g_windows;

LRESULT window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE:
      AddClipboardFormatListener(window);
      break;
    case WM_DESTROY:
      RemoveClipboardFormatListener(window);
      break;
    case WM_DISPLAYCHANGE:
    case WM_CLIPBOARDUPDATE: {
      std::lock_guard lock(g_windows_mutex);
      auto it = g_windows.find(window);
      if (it != g_windows.end()) {
        it->second->send(message == WM_DISPLAYCHANGE ? SystemEvent::DisplayChanged
                                                     : SystemEvent::ClipboardChanged);
      }
      break;
    }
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
  if (window != nullptr) {
    std::lock_guard lock(g_windows_mutex);
    g_windows[window] = &events;
  }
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
    std::lock_guard lock(g_windows_mutex);
    g_windows.erase(window);
  }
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
