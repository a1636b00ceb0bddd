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
  int speed = 10;
  void restore_defaults();
};

MouseState &mouse_state();

// A monitor with its name, modes and current mode always filled in.
struct MonitorEntry {
  sim::Monitor monitor;
  std::uintptr_t id;  // the HMONITOR; never reused, so stale handles fail
  sim::DisplayMode stored;  // the mode kept for the next start (no registry here)
  // Counts mode changes, for families whose objects a mode change ends.
  std::uint64_t mode_generation = 0;
};

struct MonitorState {
  std::mutex mutex;
  std::vector<MonitorEntry> monitors;
  std::vector<sim::ModeChange> changes;
  std::uintptr_t next_id = 0x10001;
  void set(std::vector<sim::Monitor> monitors);
  void restore_defaults();
};

// With the lock held: the monitor a handle designates, or nullptr.
MonitorEntry *monitor_by_handle(MonitorState &state, HMONITOR monitor);
// With the lock held: the monitor a device name designates, any case; a null
// name is the primary monitor. nullptr when none.
MonitorEntry *monitor_by_name(MonitorState &state, LPCSTR device_name);

// The virtual screen (the bounding box of every monitor; all zero without
// monitors) and the primary monitor's rectangle (zero without one). Takes the
// monitor lock.
struct Screens {
  RECT virtual_screen;
  RECT primary;
};
Screens screens();

// Posts WM_DISPLAYCHANGE to every window, as a mode change does; takes the
// monitor and window locks itself.
void post_display_change();

MonitorState &monitor_state();

}  // namespace zp::platform
