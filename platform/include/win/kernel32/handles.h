#pragma once
// Kernel object handles and the waits on them. Every object of the stand-in
// that CloseHandle closes (events, waitable timers, threads, device files,
// and what later families add) lives in one handle table, so one wait can mix
// kinds.
#include "win/types.h"

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

BOOL CloseHandle(HANDLE object);

// One object; WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED (last error set).
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
// Up to MAXIMUM_WAIT_OBJECTS. Waiting for any: the lowest signalled index
// wins and only that object is consumed. Waiting for all: the wait ends when
// every object is signalled at once, and consumes all of them.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all, DWORD milliseconds);
