// The performance counter, system, tick and local time, and their texts.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/fault.h"
#include "base/state.h"
#include "kernel32/clock.h"
#include "win/kernel32/time.h"

namespace zp::platform {

namespace {
// 134774 days of 864000000000 units each; a unit is 100 nanoseconds and the count starts at
// 1601-01-01.
constexpr std::int64_t k_unix_epoch = 116444736000000000;  // 1970-01-01 as FILETIME
constexpr std::int64_t k_per_day = 864'000'000'000;
}  // namespace

// With manual cleared the clocks follow the host again, and counter and system_time go unread
// until it is set.
void ClockState::restore_defaults() {
  manual = false;
  counter = 0;
  system_time = 0;
  local_offset_minutes = 0;
}

ClockState &clock_state() { return machine_state<ClockState>(); }

// Counts in units of 100 nanoseconds. The division by 10'000 in GetTickCount64 relies on that unit
// and k_counter_frequency has to describe it, so the three change together.
std::int64_t real_counter() {
  const auto ns = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count() / 100;
}

std::int64_t real_system_time() {
  const auto ns = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count() / 100 + k_unix_epoch;
}

std::int64_t counter_now() {
  auto &c = clock_state();
  std::lock_guard lock(c.mutex);
  return c.manual ? c.counter : real_counter();
}

std::int64_t system_time_now() {
  auto &c = clock_state();
  std::lock_guard lock(c.mutex);
  return c.manual ? c.system_time : real_system_time();
}

}  // namespace zp::platform

namespace {

using namespace zp::platform;

FILETIME to_file_time(std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  return FILETIME{static_cast<DWORD>(bits), static_cast<DWORD>(bits >> 32)};
}

std::int64_t from_file_time(const FILETIME &time) {
  return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

// Days since 1970-01-01 from a civil date and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  // Division that rounds down, so that yoe stays within 0 to 399 for negative years too.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before a month counted from March: 0 for March, 31 for April, 61
  // for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 itself era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t &y, unsigned &m, unsigned &d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term keeps day 146096, the leap day
  // that ends an era, in year 399: (146096 - 100 + 4 - 1) / 365 = 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

SYSTEMTIME to_system_time(std::int64_t file_time) {
  const std::int64_t since_unix = file_time - k_unix_epoch;
  std::int64_t days = since_unix / k_per_day;
  std::int64_t rest = since_unix % k_per_day;
  // Division truncates towards zero, so a time before 1970 is moved to the day it falls in: -1
  // becomes day -1 with 863999999999 left, 1969-12-31 23:59:59.999.
  if (rest < 0) rest += k_per_day, --days;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  const std::int64_t ms = rest / 10'000;
  SYSTEMTIME out{};
  out.wYear = static_cast<WORD>(year);
  out.wMonth = static_cast<WORD>(month);
  out.wDay = static_cast<WORD>(day);
  // Adding 11 keeps the sum positive for days before 1970: day 0 gives 4, Thursday, and day -1
  // gives 3, Wednesday.
  out.wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  out.wHour = static_cast<WORD>(ms / 3'600'000);
  out.wMinute = static_cast<WORD>(ms / 60'000 % 60);
  out.wSecond = static_cast<WORD>(ms / 1000 % 60);
  out.wMilliseconds = static_cast<WORD>(ms % 1000);
  return out;
}

std::int64_t local_time_now() {
  auto &c = clock_state();
  std::lock_guard lock(c.mutex);
  // Read here and not through system_time_now, so that the time and the offset come from the same
  // hold of the lock.
  const std::int64_t system = c.manual ? c.system_time : real_system_time();
  return system + std::int64_t{c.local_offset_minutes} * 600'000'000;
}

// Size 0 asks for the length, terminator included, 11 for a date such as 1970-01-01, and out may
// then be null. Each byte becomes one UTF-16 unit, so the text has to be ASCII.
int copy_text(const std::string &text, LPWSTR out, int size) {
  const int needed = static_cast<int>(text.size()) + 1;
  if (size == 0) return needed;
  if (size < needed || out == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<WCHAR>(text[i]);
  out[text.size()] = 0;
  return needed;
}

// Shared by the date and time texts: the time to show, or nullopt with the
// last error set.
bool text_arguments(const SYSTEMTIME *given, LPCWSTR format, LPWSTR out, int size, SYSTEMTIME &time) {
  // Only the built-in layout is offered, so a picture string is refused.
  if (format != nullptr || size < 0 || (size > 0 && out == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  time = given != nullptr ? *given : to_system_time(local_time_now());
  return true;
}

}  // namespace

BOOL QueryPerformanceCounter(LARGE_INTEGER *count) {
  if (injected_failure("QueryPerformanceCounter")) return FALSE;
  if (count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  count->QuadPart = counter_now();
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency) {
  if (injected_failure("QueryPerformanceFrequency")) return FALSE;
  if (frequency == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  frequency->QuadPart = k_counter_frequency;
  return TRUE;
}

void GetSystemTimeAsFileTime(LPFILETIME time) { *time = to_file_time(system_time_now()); }

void GetSystemTime(LPSYSTEMTIME time) { *time = to_system_time(system_time_now()); }

void GetLocalTime(LPSYSTEMTIME time) { *time = to_system_time(local_time_now()); }

ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(counter_now() / 10'000); }

// Keeps the low 32 bits, so it returns to 0 about every 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

BOOL FileTimeToSystemTime(const FILETIME *file_time, LPSYSTEMTIME system_time) {
  if (injected_failure("FileTimeToSystemTime")) return FALSE;
  // A set top bit would turn negative in from_file_time's signed count.
  if (file_time == nullptr || system_time == nullptr || (file_time->dwHighDateTime & 0x80000000u) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *system_time = to_system_time(from_file_time(*file_time));
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME *system_time, LPFILETIME file_time) {
  if (injected_failure("SystemTimeToFileTime")) return FALSE;
  if (system_time == nullptr || file_time == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SYSTEMTIME &t = *system_time;
  // wDayOfWeek is not looked at; a caller's value there has no effect.
  const bool valid = t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
                     t.wDay <= 31 && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000;
  const std::int64_t days = valid ? days_from_civil(t.wYear, t.wMonth, t.wDay) : 0;
  // A day past the month's end (31 April) comes back as another month.
  if (!valid || to_system_time(days * k_per_day + k_unix_epoch).wDay != t.wDay) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::int64_t ms = ((t.wHour * 60 + t.wMinute) * 60 + t.wSecond) * 1000 + t.wMilliseconds;
  *file_time = to_file_time(days * k_per_day + ms * 10'000 + k_unix_epoch);
  return TRUE;
}

int GetDateFormatW(LCID, DWORD, const SYSTEMTIME *date, LPCWSTR format, LPWSTR out, int size) {
  if (injected_failure("GetDateFormatW")) return 0;
  SYSTEMTIME t{};
  if (!text_arguments(date, format, out, size, t)) return 0;
  // Holds the longest case too: a given date is not range-checked, and three fields of 65535 make
  // 17 characters and the terminator.
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", t.wYear, t.wMonth, t.wDay);
  return copy_text(text, out, size);
}

int GetTimeFormatW(LCID, DWORD, const SYSTEMTIME *time, LPCWSTR format, LPWSTR out, int size) {
  if (injected_failure("GetTimeFormatW")) return 0;
  SYSTEMTIME t{};
  if (!text_arguments(time, format, out, size, t)) return 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", t.wHour, t.wMinute, t.wSecond);
  return copy_text(text, out, size);
}
