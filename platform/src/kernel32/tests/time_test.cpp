/*
 * Checks the clock readings, the FILETIME and SYSTEMTIME conversions and the date and time texts.
 * Two small helpers turn the counter and the system time into plain 64-bit tick counts, so that
 * tests can subtract and compare them. Tests that need exact values first switch the simulated
 * machine to its manual clock, then set or advance it through sim calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "sim/machine.h"
#include "win/kernel32/time.h"

namespace {

using Time = Machine;

// Joins the two 32-bit halves into one count of 100 ns ticks. The high half is widened before the
// shift, since shifting a 32-bit value by 32 is undefined.
std::int64_t file_time_now() {
  FILETIME t;
  GetSystemTimeAsFileTime(&t);
  return static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
}

// The check is EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::int64_t counter_now() {
  LARGE_INTEGER c;
  EXPECT_TRUE(QueryPerformanceCounter(&c));
  return c.QuadPart;
}

TEST_F(Time, CounterRunsAtTenMegahertzAndMovesForward) {
  LARGE_INTEGER frequency;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency.QuadPart, 10'000'000);
  const auto a = counter_now();
  const auto b = counter_now();
  // Equal readings are allowed: both calls can fall within one 100 ns tick.
  EXPECT_LE(a, b);
  // The system time is a FILETIME of this century.
  const auto year_2020 = 132223104000000000;  // 2020-01-01
  EXPECT_GT(file_time_now(), year_2020);
}

TEST_F(Time, ManualClockMovesCounterAndSystemTimeApart) {
  sim::set_manual_clock(true);
  const auto counter = counter_now();
  const auto system = file_time_now();
  const auto ticks = GetTickCount64();
  EXPECT_EQ(counter_now(), counter);  // nothing moves it but the test
  sim::advance_counter(12'000'000'000);  // 1200 s
  sim::advance_system_time(11'880'000'000);  // 1188 s: the counter runs 1 % fast
  EXPECT_EQ(counter_now() - counter, 12'000'000'000);
  EXPECT_EQ(file_time_now() - system, 11'880'000'000);
  // The tick count follows the counter, not the system time: 1200 s gives 1,200,000 ms, where the
  // system time's 1188 s would give 1,188,000.
  EXPECT_EQ(GetTickCount64() - ticks, 1'200'000u);
  sim::set_system_time(0x01D9'0000'0000'0000);
  EXPECT_EQ(file_time_now(), 0x01D9'0000'0000'0000);
  sim::reset();  // back to the real clocks
  EXPECT_GT(file_time_now(), 0x01D9'0000'0000'0000 + 1);
}

TEST_F(Time, FileTimeAndSystemTimeConvertBothWays) {
  struct Case {
    std::uint64_t file_time;
    SYSTEMTIME time;
  };
  // SYSTEMTIME puts the day of the week before the day, with Sunday as 0: {2024, 3, 2, 5, ...} is
  // Tuesday, 5 March.
  const Case cases[] = {
      {0, {1601, 1, 1, 1, 0, 0, 0, 0}},                     // a Monday
      {116444736000000000, {1970, 1, 4, 1, 0, 0, 0, 0}},    // a Thursday
      {133485408001230000, {2024, 1, 1, 1, 0, 0, 0, 123}},  // a Monday
      {133541567999990000, {2024, 3, 2, 5, 23, 59, 59, 999}},            // after a leap day; Tuesday
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file_time);
    FILETIME ft{static_cast<DWORD>(c.file_time), static_cast<DWORD>(c.file_time >> 32)};
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(st.wYear, c.time.wYear);
    EXPECT_EQ(st.wMonth, c.time.wMonth);
    EXPECT_EQ(st.wDay, c.time.wDay);
    EXPECT_EQ(st.wDayOfWeek, c.time.wDayOfWeek);
    EXPECT_EQ(st.wHour, c.time.wHour);
    EXPECT_EQ(st.wMilliseconds, c.time.wMilliseconds);
    // The way back is exact because each row is a whole number of milliseconds, the finest unit
    // SYSTEMTIME holds. It also covers the minute and second, which are not compared above.
    FILETIME back{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
    EXPECT_EQ(back.dwLowDateTime, ft.dwLowDateTime);
    EXPECT_EQ(back.dwHighDateTime, ft.dwHighDateTime);
  }
  SYSTEMTIME bad{2023, 4, 0, 31, 0, 0, 0, 0};  // 31 April
  FILETIME out;
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Time, DateAndTimeTextsInOurFixedFormats) {
  const SYSTEMTIME t{2024, 3, 2, 5, 7, 8, 9, 0};
  WCHAR date[32];
  WCHAR time[32];
  // A size of 0 only asks for the length needed: ten characters and the terminator.
  EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &t, nullptr, nullptr, 0), 11);
  EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &t, nullptr, date, 32), 11);
  EXPECT_EQ(std::u16string(date), u"2024-03-05");
  EXPECT_EQ(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &t, nullptr, time, 32), 9);
  EXPECT_EQ(std::u16string(time), u"07:08:09");
  // The eight characters of 07:08:09 leave no room for the terminator.
  EXPECT_EQ(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &t, nullptr, time, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // Local time is system time moved by the machine's offset.
  sim::set_manual_clock(true);
  sim::set_system_time(133485408000000000);  // 2024-01-01 00:00 UTC
  // The offset is in minutes, so midnight becomes 01:30.
  sim::set_local_time_offset(90);
  SYSTEMTIME local{};
  GetLocalTime(&local);
  EXPECT_EQ(local.wHour, 1);
  EXPECT_EQ(local.wMinute, 30);
  // Without a time given, the current local time is formatted; the manual clock keeps it at
  // 01:30:00.
  EXPECT_EQ(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, nullptr, nullptr, time, 32), 9);
  EXPECT_EQ(std::u16string(time), u"01:30:00");
}

}  // namespace
