#pragma once

#include <cstdint>
#include <string>

namespace jorvo {

// 100-nanosecond ticks since 0001-01-01 UTC in the low 62 bits. The top two
// bits are no part of the time: they are kept as received and cleared on write.
struct Date {
  static constexpr std::uint64_t kTimeMask = 0x3FFFFFFFFFFFFFFFull;
  static constexpr std::uint64_t kUnixEpochTicks = 621'355'968'000'000'000ull;

  std::uint64_t value = 0;

  std::uint64_t ticks() const { return value & kTimeMask; }
  auto operator<=>(const Date&) const = default;
};

void zp_debug(std::string& out, const Date& date);

}  // namespace jorvo
