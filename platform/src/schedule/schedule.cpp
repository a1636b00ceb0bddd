// Desktops, the multimedia class scheduler and timer periods: checked and
// recorded per thread.
#include "schedule/schedule.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/fault.h"
#include "base/state.h"
#include "base/text.h"
#include "win/kernel32/thread.h"
#include "win/schedule/avrt.h"
#include "win/schedule/desktop.h"
#include "win/schedule/timeapi.h"

namespace zp::platform {
ScheduleState &schedule_state() { return machine_state<ScheduleState>(); }
}  // namespace zp::platform

namespace {

using namespace zp::platform;

// The position matters: AvSetMmThreadCharacteristicsW reports it plus one as the task index, so
// "Audio" gives 1 and "Capture" gives 2.
constexpr std::array<std::string_view, 7> k_tasks = {"Audio",    "Capture",   "Distribution",  "Games",
                                                     "Playback", "Pro Audio", "Window Manager"};

// A thread's record goes with the thread unless it left a task or a timer
// period open: a process that starts threads for days would otherwise keep
// one record for every thread it ever ran.
struct RecordEnd {
  // Zero means that the thread never went through with_schedule, so there is no record to look
  // for.
  DWORD thread_id = 0;
  ~RecordEnd() {
    if (thread_id == 0) return;
    auto &state = schedule_state();
    std::lock_guard lock(state.mutex);
    auto it = state.threads.find(thread_id);
    // A desktop switch count alone does not keep a record; only an open task or timer period does.
    if (it != state.threads.end() && !it->second.task && it->second.timer_periods.empty()) state.threads.erase(it);
  }
};
thread_local RecordEnd t_record_end;

// Runs fn under the state lock with the calling thread's record, which is created on first use.
// The mutex is not recursive, so fn must not call with_schedule or lock the state again.
template <typename Fn>
auto with_schedule(Fn fn) {
  const DWORD id = GetCurrentThreadId();
  // Arms the thread's exit cleanup; without the id the destructor would leave the record in the
  // map.
  t_record_end.thread_id = id;
  auto &state = schedule_state();
  std::lock_guard lock(state.mutex);
  return fn(state, state.threads[id]);
}

}  // namespace

HDESK OpenInputDesktop(DWORD, BOOL, ACCESS_MASK) {
  if (injected_failure("OpenInputDesktop")) return nullptr;
  return with_schedule([](ScheduleState &s, sim::ThreadSchedule &) -> HDESK {
    if (s.input_desktop_secure) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    // Handles rise by 4 and are not reused, even after a reset, so a closed handle stays invalid:
    // the first is 0x2000, the next 0x2004.
    const auto handle = s.next_desktop;
    s.next_desktop += 4;
    s.open_desktops.insert(handle);
    return reinterpret_cast<HDESK>(handle);
  });
}

BOOL SetThreadDesktop(HDESK desktop) {
  if (injected_failure("SetThreadDesktop")) return FALSE;
  return with_schedule([&](ScheduleState &s, sim::ThreadSchedule &t) {
    if (!s.open_desktops.contains(reinterpret_cast<std::uintptr_t>(desktop))) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Only the number of successful switches is kept, not the desktop itself, so CloseDesktop does
    // not refuse a desktop that a thread has switched to.
    ++t.desktop_switches;
    return TRUE;
  });
}

BOOL CloseDesktop(HDESK desktop) {
  if (injected_failure("CloseDesktop")) return FALSE;
  return with_schedule([&](ScheduleState &s, sim::ThreadSchedule &) {
    if (s.open_desktops.erase(reinterpret_cast<std::uintptr_t>(desktop)) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    return TRUE;
  });
}

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR task_name, LPDWORD task_index) {
  if (injected_failure("AvSetMmThreadCharacteristicsW")) return nullptr;
  if (task_name == nullptr || task_index == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A name that cannot be narrowed is treated like an unknown one and ends in
  // ERROR_INVALID_TASK_NAME.
  const auto name = narrow(wide_view(task_name));
  const auto it = name ? std::find_if(k_tasks.begin(), k_tasks.end(),
                                      [&](std::string_view task) { return iequals(task, *name); })
                       : k_tasks.end();
  if (it == k_tasks.end()) {
    SetLastError(ERROR_INVALID_TASK_NAME);
    return nullptr;
  }
  return with_schedule([&](ScheduleState &s, sim::ThreadSchedule &t) {
    const auto handle = s.next_task;
    s.next_task += 4;
    // The handle remembers its owner, so that later priority and revert calls reach this thread's
    // record whichever thread makes them.
    s.tasks[handle] = GetCurrentThreadId();
    t.task = std::string(*it);
    t.task_priority = AVRT_PRIORITY_NORMAL;
    *task_index = static_cast<DWORD>(it - k_tasks.begin()) + 1;
    return reinterpret_cast<HANDLE>(handle);
  });
}

BOOL AvSetMmThreadPriority(HANDLE task, AVRT_PRIORITY priority) {
  if (injected_failure("AvSetMmThreadPriority")) return FALSE;
  if (priority < AVRT_PRIORITY_VERYLOW || priority > AVRT_PRIORITY_CRITICAL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Locks directly instead of using with_schedule, because the record to change belongs to the
  // handle's owner and not to the caller.
  auto &state = schedule_state();
  std::lock_guard lock(state.mutex);
  auto it = state.tasks.find(reinterpret_cast<std::uintptr_t>(task));
  if (it == state.tasks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  state.threads[it->second].task_priority = priority;
  return TRUE;
}

BOOL AvRevertMmThreadCharacteristics(HANDLE task) {
  if (injected_failure("AvRevertMmThreadCharacteristics")) return FALSE;
  auto &state = schedule_state();
  std::lock_guard lock(state.mutex);
  auto it = state.tasks.find(reinterpret_cast<std::uintptr_t>(task));
  if (it == state.tasks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The owner's id is read from the map entry, so the entry may be erased only after this lookup.
  auto &thread = state.threads[it->second];
  thread.task.reset();
  thread.task_priority = 0;
  state.tasks.erase(it);
  return TRUE;
}

MMRESULT timeBeginPeriod(UINT period) {
  // Refused before with_schedule, so a zero period creates no record.
  if (period == 0) return TIMERR_NOCANDO;
  return with_schedule([&](ScheduleState &, sim::ThreadSchedule &t) {
    // Repeats are kept as separate entries: beginning 5 twice takes two calls of timeEndPeriod(5)
    // to clear.
    t.timer_periods.push_back(period);
    return TIMERR_NOERROR;
  });
}

MMRESULT timeEndPeriod(UINT period) {
  return with_schedule([&](ScheduleState &, sim::ThreadSchedule &t) {
    // Only an exact match in the caller's own list ends a period, and just one entry goes each
    // time.
    auto it = std::find(t.timer_periods.begin(), t.timer_periods.end(), period);
    if (it == t.timer_periods.end()) return TIMERR_NOCANDO;
    t.timer_periods.erase(it);
    return TIMERR_NOERROR;
  });
}
