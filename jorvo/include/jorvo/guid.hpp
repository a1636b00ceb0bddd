#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace jorvo {

// 16 bytes kept in the order in which they travel.
struct Guid {
  std::array<std::uint8_t, 16> bytes{};
  auto operator<=>(const Guid&) const = default;
};

// Text form in the byte order of a Windows GUID, lowercase: 8-4-4-4-12.
std::string to_string(const Guid& guid);
// Diagnostic form: Guid([b0, b1, ..., b15]).
void zp_debug(std::string& out, const Guid& guid);

}  // namespace jorvo
