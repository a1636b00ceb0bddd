/*
 * Checks UTF-8 and converts between UTF-8 and UTF-16. The two checking functions rest on
 * sequence_length, which judges one sequence at a time: utf8_error walks the input with it until
 * the first bad sequence, and c_str_to_owned copies a C string only when that walk finds no error.
 * The two converters stand apart from it: utf16_to_utf8 gives nothing on an unpaired surrogate,
 * while utf8_to_utf16 relies on its caller to pass valid UTF-8.
 */
#include "text.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace zp::text {

namespace {

// Length of the valid sequence starting at i, 0 when the bytes there are not
// valid; `incomplete` tells a sequence cut short by the end of input.
std::size_t sequence_length(std::string_view s, std::size_t i, bool &incomplete,
                            std::size_t &valid_prefix) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = at(i);
  incomplete = false;
  valid_prefix = 0;
  if (b0 < 0x80) return 1;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;   // overlong
    if (b0 == 0xED) hi = 0x9F;   // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;   // overlong
    if (b0 == 0xF4) hi = 0x8F;   // above U+10FFFF
  } else {
    return 0;
  }
  // Counts the lead byte and each continuation byte accepted after it: E2 82 41 stops at 41 with a
  // prefix of 2.
  valid_prefix = 1;
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      incomplete = true;
      return 0;
    }
    const std::uint8_t b = at(i + k);
    // Only the second byte has a narrowed range; later ones take 80 to BF.
    const std::uint8_t l = k == 1 ? lo : 0x80;
    const std::uint8_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    ++valid_prefix;
  }
  return len;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool incomplete;
    std::size_t prefix;
    const std::size_t n = sequence_length(bytes, i, incomplete, prefix);
    if (n == 0) {
      if (incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      // A lead byte that is itself invalid leaves the prefix at 0 but is reported as one byte.
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", prefix == 0 ? 1 : prefix,
                         i);
    }
    i += n;
  }
  return std::nullopt;
}

std::optional<std::string> c_str_to_owned(const char *text) {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text, std::strlen(text));
  if (utf8_error(view)) return std::nullopt;
  return std::string(view);
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size()) return std::nullopt;
      const std::uint32_t d = text[i + 1];
      if (d < 0xDC00 || d > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  // Enough for valid input, as no sequence yields more UTF-16 units than it has bytes.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    std::uint32_t c;
    std::size_t n;
    if (b0 < 0x80) {
      c = b0;
      n = 1;
    } else if (b0 < 0xE0) {
      c = b0 & 0x1F;
      n = 2;
    } else if (b0 < 0xF0) {
      c = b0 & 0x0F;
      n = 3;
    } else {
      c = b0 & 0x07;
      n = 4;
    }
    // The bound on s.size() keeps a cut-off last sequence from reading past the end; i then passes
    // the size and the loop ends.
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    i += n;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600: the high ten bits, 0x3D, give D83D and the low ten, 0x200, give
      // DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace zp::text
