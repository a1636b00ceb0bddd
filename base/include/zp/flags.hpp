#pragma once

#include <cstdint>
#include <string>

#include "zp/describe.hpp"

namespace zp {

// Names of the set flags joined by " | " (a composite flag when all its bits
// are set), then 0x and the hexadecimal rest of the bits no flag names; zero
// prints as the set's own zero name.
template <FlagSet F>
std::string flags_text(const F& flags) {
  const std::uint32_t bits = flags.bits;
  if (bits == 0) return std::string(zp_flag_zero_name(flags));
  std::string out;
  std::uint32_t named = 0;
  for (const FlagEntry& entry : zp_flag_table(flags)) {
    named |= entry.bits;
    if (entry.bits != 0 && (bits & entry.bits) == entry.bits) {
      if (!out.empty()) out += " | ";
      out += entry.name;
    }
  }
  if (const std::uint32_t rest = bits & ~named; rest != 0) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (std::uint32_t r = rest; r != 0; r >>= 4) hex.insert(hex.begin(), kHex[r & 0xF]);
    if (!out.empty()) out += " | ";
    out += "0x" + hex;
  }
  return out;
}

}  // namespace zp
