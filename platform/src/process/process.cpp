/*
 * Answers the Windows process calls out of one ProcessState record guarded by its own mutex. The
 * setters check their arguments before they store anything, so a refused call leaves the settings
 * as they were. OpenProcess looks the id up in the process table and registers a kernel object,
 * and process_of_handle later turns that handle back into ids and rights. OpenProcess and
 * SetThreadExecutionState log each call before an injected failure can end it, so their logs hold
 * failed calls too.
 */
#include "process/process.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/fault.h"
#include "base/state.h"
#include "kernel32/kernel.h"

namespace zp::platform {

// Takes no lock itself. Emptying the process table also drops this process's own entry, which
// find_process adds again at the next lookup.
void ProcessState::restore_defaults() {
  priority_class = NORMAL_PRIORITY_CLASS;
  dpi_awareness_context = 0;
  execution_state = ES_CONTINUOUS;
  execution_state_calls.clear();
  processes.clear();
  opened.clear();
}

ProcessState &process_state() { return machine_state<ProcessState>(); }

namespace {

// The process table with this process in it, unless a test replaced it.
// Lock held.
const sim::Process *find_process(ProcessState &state, DWORD id) {
  const auto self = static_cast<DWORD>(getpid());
  if (id == self && !state.processes.contains(self)) {
    state.processes.emplace(self, sim::Process{self, static_cast<DWORD>(getppid())});
  }
  auto it = state.processes.find(id);
  // The pointer leads into the map: later insertions leave it valid, clearing the table does not,
  // so callers use it only while they hold the lock.
  return it == state.processes.end() ? nullptr : &it->second;
}

// Kept behind the untyped payload of a kernel object. The cast back in process_of_handle checks
// nothing, so each object of kind Process must carry exactly this type.
struct ProcessHandlePayload {
  DWORD process_id;
  DWORD access;
};

}  // namespace

std::optional<ProcessHandleInfo> process_of_handle(HANDLE handle) {
  DWORD id = 0;
  DWORD access = 0;
  if (handle == GetCurrentProcess()) {
    id = static_cast<DWORD>(getpid());
    access = 0x001FFFFF;  // PROCESS_ALL_ACCESS
  } else {
    auto &k = kernel();
    std::lock_guard lock(k.mutex);
    auto object = object_of(k, handle, sim::HandleKind::Process);
    if (!object) return std::nullopt;
    const auto &payload = *std::static_pointer_cast<ProcessHandlePayload>(object->payload);
    // Copied out because the kernel lock ends with this block, before the process lock is taken;
    // the two are never held together here.
    id = payload.process_id;
    access = payload.access;
  }
  auto &state = process_state();
  std::lock_guard lock(state.mutex);
  // An opened process keeps its record after it ends (its handle holds it).
  const sim::Process *process = find_process(state, id);
  // An id that has left the table still gives a result, with parent 0; only a handle that is not a
  // process handle gives nullopt.
  return ProcessHandleInfo{id, process != nullptr ? process->parent_id : 0, access};
}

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

// The handle is compared as a signed number, so null and small positive values such as 7 are
// refused along with anything below -5.
bool valid_dpi_context(DPI_AWARENESS_CONTEXT value) {
  // UNAWARE (-1) to UNAWARE_GDISCALED (-5).
  const auto raw = reinterpret_cast<std::intptr_t>(value);
  return raw <= -1 && raw >= -5;
}

}  // namespace

HANDLE GetCurrentProcess() { return k_current_process; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

HANDLE OpenProcess(DWORD desired_access, BOOL, DWORD process_id) {
  using namespace zp::platform;
  auto &state = process_state();
  {
    std::lock_guard lock(state.mutex);
    state.opened.push_back(process_id);
  }
  if (injected_failure("OpenProcess")) return nullptr;
  {
    std::lock_guard lock(state.mutex);
    // Id 0 is refused without a lookup. An ended process gives the same error as an unknown id,
    // while a denied one has its own, so callers can tell the two cases apart.
    const sim::Process *process = process_id == 0 ? nullptr : find_process(state, process_id);
    if (process == nullptr || process->access == sim::ProcessAccess::Ended) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (process->access == sim::ProcessAccess::Denied) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
  }
  auto object = std::make_shared<KernelObject>();
  object->kind = sim::HandleKind::Process;
  // The requested rights are stored as they came, and process_of_handle reports them unchanged.
  object->payload = std::make_shared<ProcessHandlePayload>(ProcessHandlePayload{process_id, desired_access});
  return register_object(std::move(object));
}

BOOL SetPriorityClass(HANDLE process, DWORD priority_class) {
  using namespace zp::platform;
  if (injected_failure("SetPriorityClass")) return FALSE;
  if (process != k_current_process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The class must equal one of the six values; they are not flags, so a combination of two is
  // refused as well.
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
  // 0 marks failure here, which is unambiguous because no priority class has that value.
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
  // One unknown bit refuses the whole request, known flags included, and the standing state stays.
  if ((flags & ~k_execution_flags) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lock(state.mutex);
  // The standing state is returned even for a one-off request, which reads it without replacing
  // it.
  const EXECUTION_STATE previous = state.execution_state;
  // Without ES_CONTINUOUS the call only resets the idle timers once.
  if (flags & ES_CONTINUOUS) state.execution_state = flags;
  return previous;
}

BOOL SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT value) {
  using namespace zp::platform;
  if (injected_failure("SetProcessDpiAwarenessContext")) return FALSE;
  // Checked before the set-once rule, so a bad value gives ERROR_INVALID_PARAMETER even when a
  // context is already set.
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
  // Accepted values run from -1 to -5 and are never 0, so a stored value also serves as the mark
  // that the context is set.
  state.dpi_awareness_context = reinterpret_cast<std::uintptr_t>(value);
  return TRUE;
}

BOOL SwitchToThread() {
  // sched_yield cannot tell whether another thread ran; report that one did.
  sched_yield();
  return TRUE;
}
