#pragma once
// Per-thread scheduling records: desktop, multimedia task, timer periods.
#include <map>
#include <mutex>
#include <set>

#include "sim/machine.h"

namespace zp::platform {

struct ScheduleState {
  std::mutex mutex;
  bool input_desktop_secure = false;
  std::set<std::uintptr_t> open_desktops;
  std::uintptr_t next_desktop = 0x2000;  // never reset
  std::map<std::uintptr_t, DWORD> tasks;  // MMCSS handle -> owning thread id
  std::uintptr_t next_task = 0x3000;     // never reset
  std::map<DWORD, sim::ThreadSchedule> threads;  // by thread id
  void restore_defaults() {
    input_desktop_secure = false;
    open_desktops.clear();
    tasks.clear();
    threads.clear();
  }
};

ScheduleState &schedule_state();

}  // namespace zp::platform
