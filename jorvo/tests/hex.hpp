/*
 * Converts between hex text and bytes, so that tests can spell out wire data readably.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jorvo/bytes.hpp"

// "07 00 00 00 | 03" -> bytes; spaces and bars are ignored.
inline jorvo::Buffer hex(std::string_view text) {
  jorvo::Buffer out;
  // Holds the first digit of a pair, or -1 when none is waiting. Skipped characters leave it
  // alone, so a pair may be split by a space.
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// Bytes 7 and 3 give "07 03", lowercase, with no space at the end.
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}
