#include "base/state.h"
#include "process/process.h"
#include "sim/machine.h"

namespace sim {

using zp::platform::process_state;
using zp::platform::ProcessState;
using zp::platform::with_lock;

DWORD priority_class() {
  return with_lock(process_state(), [](ProcessState &s) { return s.priority_class; });
}

std::uintptr_t dpi_awareness_context() {
  return with_lock(process_state(), [](ProcessState &s) { return s.dpi_awareness_context; });
}

EXECUTION_STATE execution_state() {
  return with_lock(process_state(), [](ProcessState &s) { return s.execution_state; });
}

std::vector<EXECUTION_STATE> execution_state_calls() {
  return with_lock(process_state(), [](ProcessState &s) { return s.execution_state_calls; });
}

}  // namespace sim
