#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zp {

// Where a byte sequence stops being UTF-8. error_len is the length of the bad
// sequence (1 to 3), or 0 when the input ends inside a sequence.
struct Utf8Error {
  std::uint64_t valid_up_to = 0;
  std::uint8_t error_len = 0;
  bool operator==(const Utf8Error&) const = default;
};

// "invalid utf-8 sequence of 1 bytes from index 3",
// "incomplete utf-8 byte sequence from index 5".
std::string to_string(const Utf8Error& error);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<Utf8Error> validate_utf8(std::span<const std::uint8_t> bytes);

}  // namespace zp
