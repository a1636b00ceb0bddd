#include "process/process.h"

#include <sched.h>

#include <algorithm>
#include <array>

#include "base/fault.h"
#include "base/state.h"

namespace zp::platform {

void ProcessState::restore_defaults() {
  priority_class = NORMAL_PRIORITY_CLASS;
  dpi_awareness_context = 0;
  execution_state = ES_CONTINUOUS;
  execution_state_calls.clear();
}

ProcessState &process_state() { return machine_state<ProcessState>(); }

}  // namespace zp::platform

namespace {

// What GetCurrentProcess returns on Windows: a pseudo handle, not a real one.
HANDLE const k_current_process = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

constexpr std::array<DWORD, 6> k_priority_classes = {
    0x00000040,             // IDLE_PRIORITY_CLASS
    0x00004000,             // BELOW_NORMAL_PRIORITY_CLASS
    NORMAL_PRIORITY_CLASS,  //
    0x00008000,             // ABOVE_NORMAL_PRIORITY_CLASS
    HIGH_PRIORITY_CLASS,    //
    0x00000100,             // REALTIME_PRIORITY_CLASS
};

constexpr EXECUTION_STATE k_execution_flags =
    ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_AWAYMODE_REQUIRED | ES_CONTINUOUS;

bool valid_dpi_context(DPI_AWARENESS_CONTEXT value) {
  // UNAWARE (-1) to UNAWARE_GDISCALED (-5).
  const auto raw = reinterpret_cast<std::intptr_t>(value);
  return raw <= -1 && raw >= -5;
}

}  // namespace

HANDLE GetCurrentProcess() { return k_current_process; }

BOOL SetPriorityClass(HANDLE process, DWORD priority_class) {
  using namespace zp::platform;
  if (injected_failure("SetPriorityClass")) return FALSE;
  if (process != k_current_process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (std::find(k_priority_classes.begin(), k_priority_classes.end(), priority_class) ==
      k_priority_classes.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto &state = process_state();
  std::lock_guard lock(state.mutex);
  state.priority_class = priority_class;
  return TRUE;
}

DWORD GetPriorityClass(HANDLE process) {
  using namespace zp::platform;
  if (injected_failure("GetPriorityClass")) return 0;
  if (process != k_current_process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  auto &state = process_state();
  std::lock_guard lock(state.mutex);
  return state.priority_class;
}

EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags) {
  using namespace zp::platform;
  auto &state = process_state();
  {
    std::lock_guard lock(state.mutex);
    state.execution_state_calls.push_back(flags);
  }
  if (injected_failure("SetThreadExecutionState")) return 0;
  if ((flags & ~k_execution_flags) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lock(state.mutex);
  const EXECUTION_STATE previous = state.execution_state;
  // Without ES_CONTINUOUS the call only resets the idle timers once.
  if (flags & ES_CONTINUOUS) state.execution_state = flags;
  return previous;
}

BOOL SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT value) {
  using namespace zp::platform;
  if (injected_failure("SetProcessDpiAwarenessContext")) return FALSE;
  if (!valid_dpi_context(value)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto &state = process_state();
  std::lock_guard lock(state.mutex);
  // The process awareness can be set once; Windows refuses every later call.
  if (state.dpi_awareness_context != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  state.dpi_awareness_context = reinterpret_cast<std::uintptr_t>(value);
  return TRUE;
}

BOOL SwitchToThread() {
  // sched_yield cannot tell whether another thread ran; report that one did.
  sched_yield();
  return TRUE;
}
