#pragma once
// Threads: _beginthreadex and the thread handle. A thread's handle is
// signalled when the thread has ended (after its thread-local objects are
// destroyed); its exit code reads STILL_ACTIVE until then.
#include "win/kernel32/handles.h"

inline constexpr DWORD STILL_ACTIVE = 259;

using _beginthreadex_proc_type = unsigned (*)(void *argument);
// Flags other than 0 (CREATE_SUSPENDED included) fail with errno EINVAL and
// ERROR_INVALID_PARAMETER; returns 0 on failure, as the C runtime does.
std::uintptr_t _beginthreadex(void *security, unsigned stack_size, _beginthreadex_proc_type start,
                              void *argument, unsigned init_flags, unsigned *thread_id);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);
// Recorded (sim::terminated_threads) and the handle signalled with the exit
// code; the Linux thread itself cannot be killed and runs on to its end.
BOOL TerminateThread(HANDLE thread, DWORD exit_code);
DWORD GetCurrentThreadId();
DWORD GetThreadId(HANDLE thread);
