/*
 * Exercises desktops, multimedia tasks and timer periods through the Windows calls, then reads the
 * resulting per-thread records back through sim functions. Extra threads are joined before their
 * records are inspected, because a record is dropped or kept when its thread ends.
 */
#include <thread>

#include "fixture.h"
#include "win/kernel32/thread.h"
#include "win/schedule/avrt.h"
#include "win/schedule/desktop.h"
#include "win/schedule/timeapi.h"

namespace {

using Schedule = Machine;

TEST_F(Schedule, InputDesktopOpensUnlessSecure) {
  HDESK desktop = OpenInputDesktop(0, FALSE, GENERIC_ALL);
  ASSERT_NE(desktop, nullptr);
  EXPECT_TRUE(SetThreadDesktop(desktop));
  EXPECT_TRUE(CloseDesktop(desktop));
  EXPECT_FALSE(CloseDesktop(desktop));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetThreadDesktop(desktop));
  // The switch attempted after the close failed, so only the first one counts.
  EXPECT_EQ(sim::thread_schedule(GetCurrentThreadId()).desktop_switches, 1);

  sim::set_input_desktop_secure(true);
  EXPECT_EQ(OpenInputDesktop(0, FALSE, GENERIC_ALL), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The first desktop was closed and the refused open added no handle.
  EXPECT_EQ(sim::open_desktop_count(), 0u);
}

TEST_F(Schedule, MultimediaTasksAndTimerPeriodsPerThread) {
  DWORD index = 0;
  // The whole name must match; beginning with a known task name is not enough.
  EXPECT_EQ(AvSetMmThreadCharacteristicsW(u"Capture Frames", &index), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_TASK_NAME);
  // Case is ignored, and the record below holds the table's spelling, "Capture".
  HANDLE task = AvSetMmThreadCharacteristicsW(u"capture", &index);
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH));
  EXPECT_EQ(timeBeginPeriod(6), TIMERR_NOERROR);
  EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
  EXPECT_EQ(timeEndPeriod(11), TIMERR_NOCANDO);  // never begun
  const auto mine = sim::thread_schedule(GetCurrentThreadId());
  EXPECT_EQ(mine.task, "Capture");
  EXPECT_EQ(mine.task_priority, AVRT_PRIORITY_HIGH);
  // Neither the refused 0 nor the unmatched end of 11 changed the list.
  EXPECT_EQ(mine.timer_periods, std::vector<UINT>{6});

  // Another thread has its own record; a period begun here cannot end there.
  DWORD other_id = 0;
  // Joining makes other_id readable here and lets the thread's exit cleanup finish first.
  std::thread([&] {
    other_id = GetCurrentThreadId();
    EXPECT_EQ(timeEndPeriod(6), TIMERR_NOCANDO);
  }).join();
  EXPECT_FALSE(sim::thread_schedule(other_id).task);

  EXPECT_EQ(timeEndPeriod(6), TIMERR_NOERROR);
  EXPECT_TRUE(AvRevertMmThreadCharacteristics(task));
  EXPECT_FALSE(AvRevertMmThreadCharacteristics(task));
  EXPECT_FALSE(sim::thread_schedule(GetCurrentThreadId()).task);
  EXPECT_TRUE(sim::thread_schedule(GetCurrentThreadId()).timer_periods.empty());
}

// An ended thread's record goes, unless the thread left something open.
TEST_F(Schedule, AnEndedThreadsRecordGoesUnlessItLeftAPeriodOpen) {
  HDESK desktop = OpenInputDesktop(0, FALSE, GENERIC_ALL);
  ASSERT_NE(desktop, nullptr);
  // Runs one thread to its end and returns what is left of its record; leave_open decides whether
  // its period of 3 is still open at exit.
  auto run = [&](bool leave_open) {
    DWORD id = 0;
    std::thread([&] {
      id = GetCurrentThreadId();
      EXPECT_TRUE(SetThreadDesktop(desktop));
      EXPECT_EQ(timeBeginPeriod(3), TIMERR_NOERROR);
      if (!leave_open) {
        EXPECT_EQ(timeEndPeriod(3), TIMERR_NOERROR);
      }
      // While the thread lives its record shows the switch, so a zero after the join means that
      // the record was dropped.
      EXPECT_EQ(sim::thread_schedule(id).desktop_switches, 1);
    }).join();
    return sim::thread_schedule(id);
  };
  EXPECT_EQ(run(false).desktop_switches, 0);
  const auto untidy = run(true);
  // The open period kept the whole record, including the switch count.
  EXPECT_EQ(untidy.desktop_switches, 1);
  EXPECT_EQ(untidy.timer_periods, std::vector<UINT>{3});
  EXPECT_TRUE(CloseDesktop(desktop));
}

}  // namespace
