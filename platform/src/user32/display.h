#pragma once
// Mouse parameters and monitors of the simulated machine.
#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/machine.h"

namespace zp::platform {

struct MouseState {
  std::mutex mutex;
  sim::MouseParams params;
  void restore_defaults();
};

MouseState &mouse_state();

struct MonitorEntry {
  sim::Monitor monitor;
  std::uintptr_t id;  // the HMONITOR; never reused, so stale handles fail
};

struct MonitorState {
  std::mutex mutex;
  std::vector<MonitorEntry> monitors;
  std::uintptr_t next_id = 0x10001;
  void set(std::vector<sim::Monitor> monitors);
  void restore_defaults();
};

MonitorState &monitor_state();

}  // namespace zp::platform
