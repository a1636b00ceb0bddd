#pragma once
// Process and thread settings: priority class, execution state, DPI awareness,
// yielding. The stand-in records what was asked for (see sim/machine.h).
#include "win/types.h"

inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD HIGH_PRIORITY_CLASS = 0x00000080;

inline constexpr EXECUTION_STATE ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr EXECUTION_STATE ES_DISPLAY_REQUIRED = 0x00000002;
inline constexpr EXECUTION_STATE ES_AWAYMODE_REQUIRED = 0x00000040;
inline constexpr EXECUTION_STATE ES_CONTINUOUS = 0x80000000;

struct DPI_AWARENESS_CONTEXT__;
using DPI_AWARENESS_CONTEXT = DPI_AWARENESS_CONTEXT__ *;
#define DPI_AWARENESS_CONTEXT_UNAWARE (reinterpret_cast<DPI_AWARENESS_CONTEXT>(-1))
#define DPI_AWARENESS_CONTEXT_SYSTEM_AWARE (reinterpret_cast<DPI_AWARENESS_CONTEXT>(-2))
#define DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE (reinterpret_cast<DPI_AWARENESS_CONTEXT>(-3))
#define DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 (reinterpret_cast<DPI_AWARENESS_CONTEXT>(-4))

HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();

// Processes of the simulated machine (sim/windows.h) and this one. The handle
// is closed with CloseHandle. Id 0 (the idle process), an unknown or ended
// process: ERROR_INVALID_PARAMETER; a denied one: ERROR_ACCESS_DENIED.
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id);
BOOL SetPriorityClass(HANDLE process, DWORD priority_class);
DWORD GetPriorityClass(HANDLE process);
// Returns the previous state, or 0 when the call failed.
EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags);
BOOL SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT value);
BOOL SwitchToThread();
