/*
 * Arms a simulated function to fail with a chosen error, or disarms it when times is zero or
 * negative.
 */
#include <stdexcept>

#include "base/fault.h"
#include "sim/machine.h"

namespace sim {

void fail_call(const std::string &function, DWORD error, int times, int after) {
  using namespace zp::platform;
  if (!can_fail(function)) throw std::invalid_argument("no failable stand-in function " + function);
  auto &table = failure_table();
  std::lock_guard lock(table.mutex);
  if (times <= 0) {
    table.armed.erase(function);
  } else {
    // Arming again replaces the earlier entry, and a negative after becomes 0.
    table.armed[function] = ArmedFailure{error, times, after > 0 ? after : 0};
  }
}

}  // namespace sim
