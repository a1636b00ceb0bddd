#pragma once
// The multimedia class scheduler: a thread joins a task by name and may raise
// its priority. Recorded per thread (sim::thread_schedule); nothing changes
// in Linux scheduling.
#include "win/types.h"

enum AVRT_PRIORITY {
  AVRT_PRIORITY_VERYLOW = -2,
  AVRT_PRIORITY_LOW = -1,
  AVRT_PRIORITY_NORMAL = 0,
  AVRT_PRIORITY_HIGH = 1,
  AVRT_PRIORITY_CRITICAL = 2,
};
inline constexpr DWORD ERROR_INVALID_TASK_NAME = 1550;

// The standard task names only ("Audio", "Capture", "Distribution", "Games",
// "Playback", "Pro Audio", "Window Manager", any case); others fail with
// ERROR_INVALID_TASK_NAME.
HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR task_name, LPDWORD task_index);
BOOL AvSetMmThreadPriority(HANDLE task, AVRT_PRIORITY priority);
BOOL AvRevertMmThreadCharacteristics(HANDLE task);
