#pragma once
// Timer resolution requests. Recorded per thread (sim::thread_schedule); the
// real timers are not affected.
#include "win/types.h"

using MMRESULT = UINT;
inline constexpr MMRESULT TIMERR_NOERROR = 0;
inline constexpr MMRESULT TIMERR_NOCANDO = 97;

// 0 ms, or an end without a matching begin on this thread: TIMERR_NOCANDO.
MMRESULT timeBeginPeriod(UINT period);
MMRESULT timeEndPeriod(UINT period);
