#include "zp/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zp {

namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Allowed range of the second byte for a lead byte; the lead decides it so
// that overlong forms, surrogates and values above U+10FFFF are refused.
struct SecondRange {
  std::uint8_t lo, hi;
};
SecondRange second_range(std::uint8_t lead) {
  switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

// Sequence length a lead byte starts, 0 for a byte that cannot start one.
int sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::string to_string(const Utf8Error& error) {
  if (error.error_len == 0) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
  }
  return "invalid utf-8 sequence of " + std::to_string(error.error_len) + " bytes from index " +
         std::to_string(error.valid_up_to);
}

std::optional<Utf8Error> validate_utf8(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint64_t n = bytes.size();
  std::uint64_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t lead = p[i];
    const int len = sequence_length(lead);
    if (len == 1) {
      ++i;
      continue;
    }
    if (len == 0) return Utf8Error{i, 1};
    // Count the valid bytes of the sequence; the bad sequence is as long as
    // its valid prefix (at least the lead byte).
    for (int k = 1; k < len; ++k) {
      if (i + k >= n) return Utf8Error{i, 0};
      const std::uint8_t b = p[i + k];
      const bool ok = k == 1 ? (b >= second_range(lead).lo && b <= second_range(lead).hi) : is_continuation(b);
      if (!ok) return Utf8Error{i, static_cast<std::uint8_t>(k)};
    }
    i += static_cast<std::uint64_t>(len);
  }
  return std::nullopt;
}

}  // namespace zp
