// The UTF-8 validator against a plain code-point decoder.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "zp/utf8.hpp"

namespace {

// Offset of the first byte that does not start a valid scalar value, if any.
std::optional<std::uint64_t> reference(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    std::size_t len;
    std::uint32_t cp, min;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      return i;
    }
    if (n - i < len) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto got = zp::validate_utf8({data, size});
  const auto want = reference(data, size);
  if (got.has_value() != want.has_value()) std::abort();
  if (got && got->valid_up_to != *want) std::abort();
  if (got && got->error_len == 0 && size - got->valid_up_to >= 4) std::abort();  // "incomplete" only at the end
  return 0;
}
