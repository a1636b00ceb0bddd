#pragma once
// Process settings of the simulated machine, as the system asked for them.
#include <cstdint>
#include <mutex>
#include <vector>

#include "win/process.h"

namespace zp::platform {

struct ProcessState {
  std::mutex mutex;
  DWORD priority_class;
  std::uintptr_t dpi_awareness_context;  // 0 until set
  EXECUTION_STATE execution_state;
  std::vector<EXECUTION_STATE> execution_state_calls;
  void restore_defaults();
};

ProcessState &process_state();

}  // namespace zp::platform
