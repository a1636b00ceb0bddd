/*
 * Runs the simulated message queues, window classes and window lifetimes on real threads. One
 * window procedure logs each message it gets and passes it to DefWindowProcA; the tests then
 * compare the log and the simulator's counters with what should have happened. The log is global
 * and cleared before each test, so a test has to join its threads before it ends. The destroyed
 * flag is per thread, and therefore stops only the pump loop of the thread whose window went away.
 */
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fixture.h"
#include "win/process.h"
#include "win/user32.h"

namespace {

constexpr const char *k_class = "zp-platform-test.window";
// Safety net only: every wait below ends as soon as its message arrives.
constexpr DWORD k_safety_ms = 30000;

// The thread id is kept so that a test can show that the window's owner ran the procedure for each
// message.
struct Delivered {
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  std::thread::id thread;
};

// What the test window procedure saw, from whichever thread ran it.
struct Log {
  // Guards delivered. Both methods lock it themselves and it is not recursive, so code that
  // already holds it must read delivered directly.
  std::mutex mutex;
  std::vector<Delivered> delivered;
  void add(UINT message, WPARAM wparam, LPARAM lparam) {
    std::lock_guard lock(mutex);
    delivered.push_back({message, wparam, lparam, std::this_thread::get_id()});
  }
  std::vector<UINT> messages() {
    std::lock_guard lock(mutex);
    std::vector<UINT> out;
    for (const auto &d : delivered) out.push_back(d.message);
    return out;
  }
} g_log;

// Set on the thread whose window received WM_DESTROY.
thread_local bool t_destroyed = false;

// Shaped like the notification window's procedure.
LRESULT procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Logging comes first so that nested messages keep their order: DefWindowProcA destroys the
  // window while WM_CLOSE is still being handled, and WM_DESTROY must follow it in the log. The
  // log's lock is released before that inner call needs it.
  g_log.add(message, wparam, lparam);
  // Signing up here means the window is already listening when CreateWindowExA returns, so each
  // live test window counts as one clipboard listener.
  if (message == WM_CREATE) AddClipboardFormatListener(window);
  if (message == WM_DESTROY) {
    RemoveClipboardFormatListener(window);
    t_destroyed = true;
  }
  return DefWindowProcA(window, message, wparam, lparam);
}

ATOM register_test_class() {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = procedure;
  wc.lpszClassName = k_class;
  return RegisterClassExA(&wc);
}

HWND create_test_window() {
  return CreateWindowExA(0, k_class, "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

class Messages : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    // Registering a class runs no window procedure, so the lock can stay held across it without
    // blocking add.
    std::lock_guard lock(g_log.mutex);
    g_log.delivered.clear();
    ASSERT_NE(register_test_class(), 0);
  }
};

// The notification-window loop: wait, yield on time-out, else drain the queue.
void pump_until_destroyed() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_safety_ms);
  while (!t_destroyed && std::chrono::steady_clock::now() < deadline) {
    // MWMO_INPUTAVAILABLE also ends the wait for messages that were seen earlier but left in the
    // queue. The 100 ms limit brings the loop back to its deadline check even if nothing arrives.
    const DWORD woke = MsgWaitForMultipleObjectsEx(0, nullptr, 100, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_TIMEOUT) {
      SwitchToThread();
      continue;
    }
    MSG msg;
    // One wake-up can stand for several messages, so the queue is emptied before the next wait.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
}

TEST_F(Messages, NotificationWindowOnItsOwnThread) {
  std::promise<HWND> created;
  std::thread pump([&] {
    HWND window = create_test_window();
    // Done before the promise is fulfilled, so the counts are settled once the main thread has the
    // handle. The pump then runs on this same thread, since messages go to the queue of the
    // window's creator.
    if (window != nullptr) WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION);
    // A null handle is passed on as well; otherwise the main thread would wait on the future
    // instead of failing its assertion.
    created.set_value(window);
    if (window != nullptr) pump_until_destroyed();
  });
  const HWND window = created.get_future().get();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(sim::live_window_count(), 1u);
  EXPECT_EQ(sim::clipboard_listener_count(), 1u);
  EXPECT_EQ(sim::session_notification_count(), 1u);

  // Only the owning thread may destroy or dispatch to the window.
  EXPECT_FALSE(DestroyWindow(window));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A hand-made message with the owner's window handle. Its refusal means the procedure does not
  // run, which is why the log below holds a single WM_CLOSE.
  MSG foreign{window, WM_CLOSE};
  EXPECT_EQ(DispatchMessageA(&foreign), 0);
  EXPECT_EQ(GetLastError(), ERROR_WINDOW_OF_OTHER_THREAD);

  sim::set_monitors({{{0, 0, 2560, 1440}, true}});
  sim::broadcast_display_change();
  sim::set_clipboard_text("copied");
  ASSERT_TRUE(PostMessageA(window, WM_CLOSE, 0, 0));  // DefWindowProcA destroys it
  // The pump ends only after WM_DESTROY or its time limit, so once it is joined no more entries
  // can be added to the log.
  pump.join();

  EXPECT_EQ(g_log.messages(),
            (std::vector<UINT>{WM_CREATE, WM_DISPLAYCHANGE, WM_CLIPBOARDUPDATE, WM_CLOSE, WM_DESTROY}));
  // Taken only now because the messages call above locks the same mutex.
  std::lock_guard lock(g_log.mutex);
  const auto &display = g_log.delivered[1];
  // For WM_DISPLAYCHANGE wParam carries the colour depth in bits, and lParam the size: 1440 *
  // 65536 + 2560 = 94374400.
  EXPECT_EQ(display.wparam, 32u);
  EXPECT_EQ(display.lparam, 2560 | (1440 << 16));
  for (const auto &d : g_log.delivered) EXPECT_EQ(d.thread, g_log.delivered[0].thread);
  EXPECT_NE(g_log.delivered[0].thread, std::this_thread::get_id());
  EXPECT_EQ(sim::clipboard_text(), "copied");
  EXPECT_EQ(sim::live_window_count(), 0u);
  EXPECT_EQ(sim::clipboard_listener_count(), 0u);
  EXPECT_EQ(sim::session_notification_count(), 0u);
}

TEST_F(Messages, PostFromAnotherThreadWakesTheOwner) {
  const HWND window = create_test_window();
  ASSERT_NE(window, nullptr);
  std::thread poster([&] { PostMessageA(window, WM_CLIPBOARDUPDATE, 7, 0); });
  // Either order of the two threads works: a message posted before the wait starts is found by
  // MWMO_INPUTAVAILABLE, and a later one wakes it. With no handles to wait on, input is reported
  // as WAIT_OBJECT_0 + 0.
  const DWORD woke = MsgWaitForMultipleObjectsEx(0, nullptr, k_safety_ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  poster.join();
  EXPECT_EQ(woke, WAIT_OBJECT_0);
  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, window);
  EXPECT_EQ(msg.message, WM_CLIPBOARDUPDATE);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(Messages, QueueOfTheCallingThread) {
  const HWND window = create_test_window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(PostMessageA(window, WM_DISPLAYCHANGE, 1, 2));
  ASSERT_TRUE(PostMessageA(nullptr, WM_CLOSE, 3, 4));  // a thread message

  MSG msg;
  // The range covers one message number that neither queued message has, so both stay in the
  // queue.
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_CLIPBOARDUPDATE, WM_CLIPBOARDUPDATE, PM_REMOVE));
  ASSERT_TRUE(PeekMessageA(&msg, window, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_DISPLAYCHANGE);
  // Input that was seen but not removed: only MWMO_INPUTAVAILABLE reports it.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, 0), WAIT_TIMEOUT);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0);

  // A window of -1 selects thread messages only, so WM_CLOSE comes out ahead of the older
  // WM_DISPLAYCHANGE.
  ASSERT_TRUE(PeekMessageA(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_EQ(msg.message, WM_CLOSE);
  EXPECT_EQ(DispatchMessageA(&msg), 0);  // no window, no procedure

  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  // This is the only WM_DISPLAYCHANGE that reaches the procedure and so the only one in the log at
  // the end; the one posted further down is dropped with its window.
  DispatchMessageA(&msg);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 10, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_TIMEOUT);
  // One handle is announced but the array is null, so the call fails instead of waiting.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, nullptr, 0, QS_ALLINPUT, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Destroying a window drops what was still queued for it.
  ASSERT_TRUE(PostMessageA(window, WM_DISPLAYCHANGE, 0, 0));
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(PostMessageA(window, WM_DISPLAYCHANGE, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(g_log.messages(), (std::vector<UINT>{WM_CREATE, WM_DISPLAYCHANGE, WM_DESTROY}));
}

TEST_F(Messages, ClassesAndWindowLifetime) {
  EXPECT_TRUE(sim::window_class_registered(k_class));
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = procedure;
  wc.lpszClassName = "ZP-PLATFORM-TEST.WINDOW";  // class names ignore case
  EXPECT_EQ(RegisterClassExA(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

  EXPECT_EQ(CreateWindowExA(0, "zp-platform-test.none", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                            nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

  const HWND window = create_test_window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(UnregisterClassA(k_class, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);

  // Windows left by a thread that ends are cleaned up with it.
  std::thread([] { create_test_window(); }).join();
  // Both windows signed up as listeners on creation. One window and one listener left show that
  // the ended thread's pair is gone and this thread's is untouched.
  EXPECT_EQ(sim::live_window_count(), 1u);
  EXPECT_EQ(sim::clipboard_listener_count(), 1u);

  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_FALSE(DestroyWindow(window));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  int other = 0;  // any other handle stands for another module's
  EXPECT_FALSE(UnregisterClassA(k_class, reinterpret_cast<HINSTANCE>(&other)));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
  // The refusal for the other module left the class registered, and with its last window destroyed
  // nothing holds it any more.
  EXPECT_TRUE(UnregisterClassA(k_class, nullptr));
  EXPECT_FALSE(sim::window_class_registered(k_class));
  EXPECT_EQ(sim::live_window_count(), 0u);
}

}  // namespace
