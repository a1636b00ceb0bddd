#include <atomic>
#include <thread>
#include <vector>

#include "fixture.h"
#include "sim/windows.h"
#include "win/kernel32/handles.h"
#include "win/kernel32/thread.h"
#include "win/user32.h"

namespace {

using DesktopWindows = Machine;

RECT window_rect_of(HWND window) {
  RECT r{};
  EXPECT_TRUE(GetWindowRect(window, &r));
  return r;
}

bool same_rect(const RECT &a, const RECT &b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::vector<HWND> enumerated() {
  std::vector<HWND> out;
  EnumWindows([](HWND w, LPARAM data) -> BOOL {
    reinterpret_cast<std::vector<HWND> *>(data)->push_back(w);
    return TRUE;
  }, reinterpret_cast<LPARAM>(&out));
  return out;
}

TEST_F(DesktopWindows, ZOrderQueriesAndPointLookup) {
  const HWND back = sim::create_window({10, {0, 0, 400, 300}, "Back"});
  const HWND front = sim::create_window({20, {100, 100, 300, 200}, "SysDragImage"});
  const HWND pinned = sim::create_window({30, {500, 500, 600, 600}, "Pinned", 0, true, false, false, true, true});
  const HWND hidden = sim::create_window({10, {0, 0, 1920, 1080}, "Hidden", 0, false});
  // Topmost windows stay ahead of the others; new ones start at the top of their band.
  EXPECT_EQ(enumerated(), (std::vector<HWND>{pinned, hidden, front, back}));
  EXPECT_EQ(GetWindow(front, GW_HWNDPREV), hidden);
  EXPECT_EQ(GetWindow(front, GW_HWNDNEXT), back);
  EXPECT_EQ(GetWindow(pinned, GW_HWNDPREV), nullptr);
  EXPECT_EQ(GetWindowLongW(pinned, GWL_EXSTYLE) & WS_EX_TOPMOST, static_cast<LONG>(WS_EX_TOPMOST));

  DWORD process = 0;
  EXPECT_NE(GetWindowThreadProcessId(front, &process), 0u);
  EXPECT_EQ(process, 20u);
  WCHAR name[64];
  EXPECT_EQ(RealGetWindowClassW(front, name, 64), 12u);
  EXPECT_EQ(std::u16string(name), u"SysDragImage");
  EXPECT_EQ(RealGetWindowClassW(front, name, 4), 3u);  // cut to fit, NUL-terminated
  EXPECT_EQ(std::u16string(name), u"Sys");
  EXPECT_FALSE(IsWindowVisible(hidden));

  // The topmost visible window under the point; hidden ones are passed over.
  EXPECT_EQ(WindowFromPoint({150, 150}), front);
  EXPECT_EQ(WindowFromPoint({50, 50}), back);
  EXPECT_EQ(WindowFromPoint({400, 300}), nullptr);  // right and bottom edges are outside
  EXPECT_EQ(WindowFromPoint({1000, 1000}), nullptr);

  sim::destroy_window(front);
  EXPECT_FALSE(IsWindow(front));
  EXPECT_EQ(WindowFromPoint({150, 150}), back);
  EXPECT_EQ(GetWindowThreadProcessId(front, &process), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(DesktopWindows, ActionsAreRecordedAndApplied) {
  sim::set_monitors({{{0, 0, 320, 240}, true}});
  const HWND window = sim::create_window({10, {-50, 20, 150, 120}});
  const HWND other = sim::create_window({20, {0, 0, 100, 100}});

  // SetWindowPos moves without resizing and places below a given window.
  EXPECT_TRUE(SetWindowPos(window, nullptr, 0, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE));
  EXPECT_TRUE(same_rect(window_rect_of(window), {0, 20, 200, 120}));
  EXPECT_TRUE(SetForegroundWindow(window));
  EXPECT_EQ(sim::z_order(), (std::vector<HWND>{window, other}));
  EXPECT_TRUE(SetWindowPos(window, other, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_EQ(sim::z_order(), (std::vector<HWND>{other, window}));
  EXPECT_EQ(GetForegroundWindow(), window);
  EXPECT_EQ(sim::foreground_calls(), std::vector<HWND>{window});
  EXPECT_EQ(sim::window_pos_calls().size(), 2u);

  // Minimised windows park off screen; SC_RESTORE brings them back.
  sim::minimize_window(window);
  EXPECT_TRUE(IsIconic(window));
  EXPECT_EQ(window_rect_of(window).left, -32000);
  EXPECT_EQ(SendMessageW(window, WM_SYSCOMMAND, SC_RESTORE, 0), 0);
  EXPECT_FALSE(IsIconic(window));
  EXPECT_TRUE(same_rect(window_rect_of(window), {0, 20, 200, 120}));
  EXPECT_EQ(sim::sent_messages(), (std::vector<sim::SentMessage>{{window, WM_SYSCOMMAND, SC_RESTORE, 0}}));

  // Maximised on the monitor of the maximised position; normal again at the
  // restored rectangle given.
  WINDOWPLACEMENT placement{sizeof(WINDOWPLACEMENT)};
  ASSERT_TRUE(GetWindowPlacement(window, &placement));
  EXPECT_EQ(placement.showCmd, SW_SHOWNORMAL);
  placement.showCmd = SW_SHOWMAXIMIZED;
  placement.ptMaxPosition = {0, 0};
  EXPECT_TRUE(SetWindowPlacement(window, &placement));
  EXPECT_TRUE(IsZoomed(window));
  EXPECT_TRUE(same_rect(window_rect_of(window), {0, 0, 320, 240}));
  placement.showCmd = SW_SHOWNORMAL;
  placement.rcNormalPosition = {10, 10, 110, 60};
  EXPECT_TRUE(SetWindowPlacement(window, &placement));
  EXPECT_FALSE(IsZoomed(window));
  EXPECT_TRUE(same_rect(window_rect_of(window), {10, 10, 110, 60}));
  EXPECT_EQ(sim::window_placement_calls().size(), 2u);
  placement.length = 0;
  EXPECT_FALSE(SetWindowPlacement(window, &placement));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Another process's window cannot be destroyed from here.
  EXPECT_FALSE(DestroyWindow(window));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetWindowPos(reinterpret_cast<HWND>(0x1234), nullptr, 0, 0, 1, 1, 0));
}

// WinEvents reach the hooking thread only while it peeks at its queue, and
// wake its message waits.
TEST_F(DesktopWindows, WinEventsArriveThroughTheHookingThreadsQueue) {
  struct Seen {
    DWORD event;
    HWND window;
  };
  static std::vector<Seen> seen;
  seen.clear();
  const HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_CREATE, 0x80FF, nullptr,
      [](HWINEVENTHOOK, DWORD event, HWND window, LONG object, LONG, DWORD, DWORD) {
        EXPECT_EQ(object, OBJID_WINDOW);
        seen.push_back({event, window});
      }, 0, 0, WINEVENT_OUTOFCONTEXT);
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(sim::win_event_hook_count(), 1u);
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);  // a look resets the wake-up

  // Made on another thread: the callback still runs here, when this thread looks.
  HWND made = nullptr;
  std::thread([&] { made = sim::create_window({10, {0, 0, 10, 10}}); }).join();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_ALLEVENTS), WAIT_OBJECT_0);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // no message: only the events
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].event, EVENT_OBJECT_CREATE);
  EXPECT_EQ(seen[1].event, EVENT_OBJECT_SHOW);
  EXPECT_EQ(seen[1].window, made);

  seen.clear();
  sim::move_window(made, {5, 5, 15, 15});
  sim::minimize_window(made);  // MINIMIZESTART is outside the range
  sim::destroy_window(made);
  PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
  std::vector<DWORD> events;
  for (const auto &s : seen) events.push_back(s.event);
  EXPECT_EQ(events, (std::vector<DWORD>{EVENT_OBJECT_LOCATIONCHANGE, EVENT_OBJECT_LOCATIONCHANGE, EVENT_OBJECT_HIDE,
                                        EVENT_OBJECT_DESTROY}));

  // Unhooked: events still queued are dropped.
  seen.clear();
  sim::create_window({10, {0, 0, 10, 10}});
  EXPECT_TRUE(UnhookWinEvent(hook));
  EXPECT_FALSE(UnhookWinEvent(hook));
  PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(sim::win_event_hook_count(), 0u);
  EXPECT_EQ(SetWinEventHook(0x8000, 0x80FF, nullptr, nullptr, 0, 0, 0), nullptr);
}

}  // namespace
