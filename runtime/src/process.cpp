/*
 * Applies the process-wide DPI and priority settings and the keep-awake request, which the guard's
 * destructor clears again.
 */
#include "process.hpp"

#include "win/process.h"

namespace zp {

void configure_process() {
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
  SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED);
}

KeepAwake::~KeepAwake() { SetThreadExecutionState(ES_CONTINUOUS); }

}  // namespace zp
