/*
 * Formats Guid and Date values as text. The GUID text reorders the stored bytes, while the
 * diagnostic forms show the stored values unchanged.
 */
#include "jorvo/guid.hpp"

#include <string>

#include "jorvo/date.hpp"

namespace jorvo {

std::string to_string(const Guid& guid) {
  // Windows GUID order: Data1 (4 bytes) and Data2, Data3 (2 each) little-endian.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // 32 hex digits and 4 hyphens.
  out.reserve(36);
  for (int k = 0; k < 16; ++k) {
    // k counts output bytes, so hyphens after 4, 6, 8 and 10 bytes give groups of 8-4-4-4-12
    // digits.
    if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
    const std::uint8_t b = guid.bytes[kOrder[k]];
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

void zp_debug(std::string& out, const Guid& guid) {
  out += "Guid([";
  for (std::size_t i = 0; i < guid.bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(guid.bytes[i]);
  }
  out += "])";
}

// Prints the whole stored value, including the top two bits that ticks() masks off.
void zp_debug(std::string& out, const Date& date) { out += "Date(" + std::to_string(date.value) + ")"; }

}  // namespace jorvo
