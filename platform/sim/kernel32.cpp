#include <algorithm>

#include "base/state.h"
#include "kernel32/clock.h"
#include "kernel32/kernel.h"
#include "sim/machine.h"

namespace sim {

using namespace zp::platform;

std::size_t open_handle_count(HandleKind kind) {
  return with_lock(kernel(), [&](Kernel &k) {
    return static_cast<std::size_t>(
        std::count_if(k.handles.begin(), k.handles.end(), [&](auto &entry) { return entry.second->kind == kind; }));
  });
}

std::vector<TerminatedThread> terminated_threads() {
  return with_lock(kernel(), [](Kernel &k) { return k.terminated; });
}

void set_watchdog(std::optional<std::chrono::milliseconds> limit) {
  with_lock(kernel(), [&](Kernel &k) { k.watchdog = limit; });
}

void set_manual_clock(bool on) {
  with_lock(clock_state(), [&](ClockState &c) {
    if (on && !c.manual) {
      c.counter = real_counter();
      c.system_time = real_system_time();
    }
    c.manual = on;
  });
}

void advance_counter(std::int64_t ticks) {
  with_lock(clock_state(), [&](ClockState &c) { c.counter += ticks; });
}

void advance_system_time(std::int64_t hundred_ns) {
  with_lock(clock_state(), [&](ClockState &c) { c.system_time += hundred_ns; });
}

void set_system_time(std::uint64_t file_time) {
  with_lock(clock_state(), [&](ClockState &c) { c.system_time = static_cast<std::int64_t>(file_time); });
}

void set_local_time_offset(int minutes) {
  with_lock(clock_state(), [&](ClockState &c) { c.local_offset_minutes = minutes; });
}

}  // namespace sim
