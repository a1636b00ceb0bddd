#pragma once
// Time: the performance counter (10,000,000 ticks per second), system time
// (FILETIME, 100 ns since 1601-01-01 UTC), tick counts, local time and their
// texts. Readings may come from a manual clock (sim::set_manual_clock).
#include "win/types.h"

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME *;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME *;

BOOL QueryPerformanceCounter(LARGE_INTEGER *count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency);
void GetSystemTimeAsFileTime(LPFILETIME time);
void GetSystemTime(LPSYSTEMTIME time);
void GetLocalTime(LPSYSTEMTIME time);
// Milliseconds since the machine started; the 32-bit form wraps.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
BOOL FileTimeToSystemTime(const FILETIME *file_time, LPSYSTEMTIME system_time);
BOOL SystemTimeToFileTime(const SYSTEMTIME *system_time, LPFILETIME file_time);

// Date and time texts, in fixed formats of ours whatever the locale:
// "YYYY-MM-DD" and "HH:MM:SS". A null time formats the local time now; a
// picture (format) is not supported (ERROR_INVALID_PARAMETER). Returns the
// characters written with the NUL, or with size 0 the size needed; 0 and
// ERROR_INSUFFICIENT_BUFFER when the buffer is too small.
using LCID = DWORD;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr DWORD DATE_SHORTDATE = 0x00000001;
inline constexpr DWORD DATE_LONGDATE = 0x00000002;
int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME *date, LPCWSTR format, LPWSTR out, int size);
int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME *time, LPCWSTR format, LPWSTR out, int size);
