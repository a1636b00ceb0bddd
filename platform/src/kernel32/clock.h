#pragma once
// Where time readings come from: the real clocks, or the manual clock a test
// moves (sim::set_manual_clock). Waits and timers never use it.
#include <cstdint>
#include <mutex>

namespace zp::platform {

struct ClockState {
  std::mutex mutex;
  bool manual = false;
  std::int64_t counter = 0;      // performance counter ticks (100 ns)
  std::int64_t system_time = 0;  // FILETIME
  int local_offset_minutes = 0;
  void restore_defaults();
};

ClockState &clock_state();

inline constexpr std::int64_t k_counter_frequency = 10'000'000;

std::int64_t real_counter();
std::int64_t real_system_time();
std::int64_t counter_now();
std::int64_t system_time_now();

}  // namespace zp::platform
