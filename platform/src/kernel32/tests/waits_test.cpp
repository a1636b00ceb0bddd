// Waits over the one handle table: events, timers, threads, the message queue,
// and the locks. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fixture.h"
#include "sim/machine.h"
#include "win/kernel32/synch.h"
#include "win/kernel32/thread.h"
#include "win/user32.h"

namespace {

using Waits = Machine;

// Safety net only: every wait below that should end does so at once.
constexpr DWORD k_long = 30000;

TEST_F(Waits, EventResetKinds) {
  struct Case {
    BOOL manual;
    DWORD second_wait;  // after one wait reported the set event
  };
  for (const Case c : {Case{FALSE, WAIT_TIMEOUT}, Case{TRUE, WAIT_OBJECT_0}}) {
    SCOPED_TRACE(c.manual);
    HANDLE event = CreateEventW(nullptr, c.manual, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.second_wait);
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(event));
  }
  HANDLE initially_set = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(initially_set, 0), WAIT_OBJECT_0);
  CloseHandle(initially_set);
  EXPECT_EQ(sim::open_handle_count(sim::HandleKind::Event), 0u);
}

// An auto-reset event set once releases exactly one of two waiters; a second
// set releases the other.
TEST_F(Waits, AutoResetWakesOneOfTwoWaiters) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> woken{0};
  std::atomic<int> waiting{0};
  auto waiter = [&] {
    if (++waiting == 2) SetEvent(ready);
    EXPECT_EQ(WaitForSingleObject(event, k_long), WAIT_OBJECT_0);
    ++woken;
  };
  std::thread a(waiter), b(waiter);
  ASSERT_EQ(WaitForSingleObject(ready, k_long), WAIT_OBJECT_0);
  SetEvent(event);
  // Whichever waiter took the event consumed it: a wait here must not see it.
  while (woken.load() == 0) std::this_thread::yield();
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(woken.load(), 1);
  SetEvent(event);
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 2);
  CloseHandle(event);
  CloseHandle(ready);
}

TEST_F(Waits, WaitAnyReportsLowestSignalledIndexAndConsumesOnlyIt) {
  HANDLE events[3];
  for (auto &e : events) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetEvent(events[2]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);

  // Wait for all: nothing is consumed until every one is set.
  SetEvent(events[0]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0);
  SetEvent(events[0]);
  SetEvent(events[2]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
  for (auto e : events) CloseHandle(e);
}

TEST_F(Waits, TimeOutEndsAWaitOnTheRealClock) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  sim::set_manual_clock(true);  // readings only: the wait still ends
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 20), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  CloseHandle(event);
}

TEST_F(Waits, BadWaitsFailWithTheWindowsCode) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::vector<HANDLE> many(65, event);
  HANDLE twice[] = {event, event};
  HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(closed);
  struct Case {
    const char *name;
    DWORD result;
    DWORD error;
  };
  const Case cases[] = {
      {"closed handle", WaitForSingleObject(closed, 0), ERROR_INVALID_HANDLE},
      {"null handle", WaitForSingleObject(nullptr, 0), ERROR_INVALID_HANDLE},
      {"over 64", WaitForMultipleObjects(65, many.data(), FALSE, 0), ERROR_INVALID_PARAMETER},
      {"none", WaitForMultipleObjects(0, many.data(), FALSE, 0), ERROR_INVALID_PARAMETER},
      {"null array", WaitForMultipleObjects(1, nullptr, FALSE, 0), ERROR_INVALID_PARAMETER},
      {"same object twice, all", WaitForMultipleObjects(2, twice, TRUE, 0), ERROR_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, WAIT_FAILED);
  }
  // Each failure set its own last error: check them one by one.
  EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForMultipleObjects(65, many.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(CloseHandle(closed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(closed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A handle of another kind is not an event.
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  EXPECT_FALSE(SetEvent(timer));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(timer);
  CloseHandle(event);
}

unsigned exit_with_argument(void *argument) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(argument)); }

struct Gate {
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Gate() {
    CloseHandle(started);
    CloseHandle(release);
  }
};

unsigned wait_at_gate(void *argument) {
  // The gate is not touched after `started`: a terminated thread's test may
  // be gone before this thread really ends.
  auto *gate = static_cast<Gate *>(argument);
  HANDLE release = gate->release;
  SetEvent(gate->started);
  WaitForSingleObject(release, INFINITE);
  return 7;
}

TEST_F(Waits, ThreadHandleSignalsAtExitWithItsExitCode) {
  Gate gate;
  unsigned id = 0;
  auto handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, wait_at_gate, &gate, 0, &id));
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(GetThreadId(handle), id);
  ASSERT_EQ(WaitForSingleObject(gate.started, k_long), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(handle, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_TIMEOUT);
  SetEvent(gate.release);
  EXPECT_EQ(WaitForSingleObject(handle, k_long), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0);  // stays signalled
  ASSERT_TRUE(GetExitCodeThread(handle, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(sim::open_handle_count(sim::HandleKind::Thread), 1u);
  CloseHandle(handle);
  EXPECT_EQ(sim::open_handle_count(sim::HandleKind::Thread), 0u);

  // A thread that ended at once: the handle and the event in one wait, the
  // thread first, as a starter waits for its worker.
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto quick = reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, exit_with_argument, reinterpret_cast<void *>(std::uintptr_t{0x80070005}), 0, nullptr));
  HANDLE both[] = {quick, never};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, k_long), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(quick, &code));
  EXPECT_EQ(code, 0x80070005u);
  CloseHandle(quick);
  CloseHandle(never);
}

TEST_F(Waits, TerminateThreadIsRecordedAndSignalsTheHandle) {
  Gate gate;
  auto handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, wait_at_gate, &gate, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(gate.started, k_long), WAIT_OBJECT_0);
  ASSERT_TRUE(TerminateThread(handle, 0x800705B4));
  EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(handle, &code);
  EXPECT_EQ(code, 0x800705B4u);
  EXPECT_EQ(sim::terminated_threads(), (std::vector<sim::TerminatedThread>{{GetThreadId(handle), 0x800705B4}}));
  // The Linux thread runs on; its own return does not change the code.
  SetEvent(gate.release);
  // Nothing signals its real end any more; let it finish through the gate only.
  GetExitCodeThread(handle, &code);
  EXPECT_EQ(code, 0x800705B4u);
  CloseHandle(handle);
  EXPECT_EQ(_beginthreadex(nullptr, 0, exit_with_argument, nullptr, 4 /* CREATE_SUSPENDED */, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Waits, WaitableTimerTicks) {
  // One tick, relative due time: signalled once, consumed by the wait.
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);  // never set
  LARGE_INTEGER due{};
  due.QuadPart = -10'000;  // 1 ms
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, k_long), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(timer, 30), WAIT_TIMEOUT);

  // Periodic: ticks keep coming, each consumed by one wait.
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 2, nullptr, nullptr, FALSE));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(timer, k_long), WAIT_OBJECT_0);
  // Cancelled: no more ticks.
  ASSERT_TRUE(CancelWaitableTimer(timer));
  WaitForSingleObject(timer, 0);  // a tick that came before the cancel
  EXPECT_EQ(WaitForSingleObject(timer, 30), WAIT_TIMEOUT);

  // Manual-reset: stays signalled after its tick.
  HANDLE manual = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  ASSERT_TRUE(SetWaitableTimer(manual, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(manual, k_long), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  // Setting it again makes it unsignalled until the next tick.
  due.QuadPart = -10'000'000'0;  // 10 s
  ASSERT_TRUE(SetWaitableTimer(manual, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(SetWaitableTimer(manual, &due, -1, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(sim::open_handle_count(sim::HandleKind::WaitableTimer), 2u);
  CloseHandle(manual);
  CloseHandle(timer);
}

TEST_F(Waits, MsgWaitCoversHandlesAndTheQueue) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_TIMEOUT);
  SetEvent(event);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0);
  ASSERT_TRUE(PostMessageA(nullptr, WM_CLOSE, 0, 0));
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, k_long, QS_ALLINPUT, 0), WAIT_OBJECT_0 + 1);
  // Seen now: without MWMO_INPUTAVAILABLE only new messages end a wait.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);

  // A message posted from another thread wakes a blocked wait.
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  std::atomic<bool> posted{false};
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Another thread reaches this thread's queue through a window it owns.
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "waits-test";
  ASSERT_NE(RegisterClassExA(&wc), 0);
  HWND window = CreateWindowExA(0, "waits-test", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  std::thread poster([&] {
    WaitForSingleObject(started, k_long);
    posted = PostMessageA(window, WM_CLOSE, 0, 0) != FALSE;
  });
  SetEvent(started);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, k_long, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0 + 1);
  poster.join();
  EXPECT_TRUE(posted.load());
  DestroyWindow(window);
  CloseHandle(started);
  CloseHandle(event);
}

TEST_F(Waits, CriticalSectionIsReentrantAndExcludesOthers) {
  // Without a spin count, and with one (which spins before it sleeps).
  for (const DWORD spin_count : {0u, 4000u}) {
    SCOPED_TRACE(spin_count);
    CRITICAL_SECTION section;
    ASSERT_TRUE(InitializeCriticalSectionEx(&section, spin_count, 0));
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    std::thread other([&] { EXPECT_FALSE(TryEnterCriticalSection(&section)); });
    other.join();
    // A contender gets in only once every entry was left, whether it is
    // still spinning or already asleep by then.
    std::atomic<bool> inside{false};
    std::thread waiter([&] {
      EnterCriticalSection(&section);
      inside = true;
      LeaveCriticalSection(&section);
    });
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    EXPECT_FALSE(inside.load());
    LeaveCriticalSection(&section);
    waiter.join();
    EXPECT_TRUE(inside.load());
    std::thread again([&] {
      EXPECT_TRUE(TryEnterCriticalSection(&section));
      LeaveCriticalSection(&section);
    });
    again.join();
    DeleteCriticalSection(&section);
  }

  CRITICAL_SECTION section;
  sim::fail_call("InitializeCriticalSectionEx", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(InitializeCriticalSectionEx(&section, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(Waits, SrwLockSharesReadersAndExcludesWriters) {
  SRWLOCK lock = SRWLOCK_INIT;
  AcquireSRWLockShared(&lock);
  EXPECT_TRUE(TryAcquireSRWLockShared(&lock));
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockShared(&lock);
  ReleaseSRWLockShared(&lock);
  EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
  EXPECT_FALSE(TryAcquireSRWLockShared(&lock));
  ReleaseSRWLockExclusive(&lock);

  // Writers and readers from several threads: the count is never torn and a
  // reader never sees a writer half-way.
  long value = 0;
  long mirror = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 3 == 0) {
          AcquireSRWLockShared(&lock);
          EXPECT_EQ(value, mirror);
          ReleaseSRWLockShared(&lock);
        } else {
          AcquireSRWLockExclusive(&lock);
          ++value;
          ++mirror;
          ReleaseSRWLockExclusive(&lock);
        }
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(value, mirror);
  EXPECT_EQ(lock.Ptr, 0u);
}

TEST_F(Waits, InterlockedReturnsWhatWindowsReturns) {
  LONG value = 5;
  EXPECT_EQ(InterlockedIncrement(&value), 6);
  EXPECT_EQ(InterlockedDecrement(&value), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&value, 3), 5);
  EXPECT_EQ(InterlockedExchange(&value, 1), 8);
  EXPECT_EQ(InterlockedCompareExchange(&value, 9, 2), 1);  // no match: unchanged
  EXPECT_EQ(InterlockedCompareExchange(&value, 9, 1), 1);
  EXPECT_EQ(value, 9);
  void *p = nullptr;
  int target = 0;
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &target, nullptr), nullptr);
  EXPECT_EQ(p, &target);
}

TEST_F(Waits, FailCallLetsEarlierCallsPass) {
  sim::fail_call("CreateEventW", ERROR_NOT_ENOUGH_MEMORY, 1, 2);
  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  HANDLE c = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_NE(c, nullptr);
  for (auto h : {a, b, c}) CloseHandle(h);
}

using WatchdogDeathTest = Machine;

TEST_F(WatchdogDeathTest, AbortsAWaitThatNeverEndsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sim::set_watchdog(std::chrono::milliseconds(50));
        HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        WaitForSingleObject(never, INFINITE);
      },
      "watchdog: WaitForSingleObject on thread .* blocked over 50 ms waiting for \\[event");
}

}  // namespace
