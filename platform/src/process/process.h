#pragma once
// Process settings of the simulated machine, as the system asked for them.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/windows.h"
#include "win/process.h"

namespace zp::platform {

struct ProcessState {
  std::mutex mutex;
  DWORD priority_class;
  std::uintptr_t dpi_awareness_context;  // 0 until set
  EXECUTION_STATE execution_state;
  std::vector<EXECUTION_STATE> execution_state_calls;
  // The simulated processes by id; this process is added on first use.
  std::map<DWORD, sim::Process> processes;
  std::vector<DWORD> opened;  // OpenProcess calls' ids
  void restore_defaults();
};

ProcessState &process_state();

// What a process handle names: the process and the rights it was opened
// with, its parent id as the process table has it now. nullopt for a handle
// that is not a process handle (GetCurrentProcess's pseudo handle is one,
// with every right). Takes the process and kernel locks in turn.
struct ProcessHandleInfo {
  DWORD process_id;
  DWORD parent_id;
  DWORD access;
};
std::optional<ProcessHandleInfo> process_of_handle(HANDLE handle);

}  // namespace zp::platform
