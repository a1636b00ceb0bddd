/*
 * Converts text between UTF-8 and UTF-16 and compares names with only ASCII letters folded.
 * Widening takes arbitrary bytes: it decodes one sequence at a time and turns each rejected byte
 * into a low surrogate. Narrowing is strict, so text widened from ill-formed input yields nullopt
 * instead of its original bytes. No state is kept between calls.
 */
#include "base/text.h"

#include <algorithm>

namespace zp::platform {

namespace {

// Length and decoded value of the well-formed sequence at `p`, or 0.
std::size_t decode_utf8(const unsigned char *p, std::size_t available, char32_t &value) {
  const unsigned lead = p[0];
  std::size_t length = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 would pass 0x10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to p[length - 1].
  if (length > available) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (p[i] & 0x3F);
  }
  const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  // `min` rejects overlong forms: E0 80 80 decodes to 0, below 0x800. `value` is already
  // overwritten by then, so callers must go by the returned length.
  if (value < min || value > 0x10FFFF || surrogate) return 0;
  return length;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::u16string widen(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
  std::size_t i = 0;
  while (i < utf8.size()) {
    if (p[i] < 0x80) {
      out.push_back(p[i++]);
      continue;
    }
    char32_t value = 0;
    const std::size_t length = decode_utf8(p + i, utf8.size() - i, value);
    if (length == 0) {
      // Consumes one byte only, so decoding resumes right after it: E2 41 gives 0xDCE2, then 'A'.
      out.push_back(static_cast<char16_t>(0xDC00 + p[i++]));
      continue;
    }
    // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
    if (value >= 0x10000) {
      value -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(value));
    }
    i += length;
  }
  return out;
}

std::optional<std::string> narrow(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t value = utf16[i];
    if (value >= 0xD800 && value <= 0xDFFF) {
      // A low surrogate in first place fails the 0xDBFF test; the length test guards the read of
      // the next unit.
      const bool paired = value <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
                          utf16[i + 1] <= 0xDFFF;
      if (!paired) return std::nullopt;
      // The increment consumes the low half, so the loop does not meet it again as unpaired.
      value = 0x10000 + ((value - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    }
    if (value < 0x80) {
      out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (value >> 6)));
      out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (value >> 12)));
      out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (value >> 18)));
      out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
  }
  return out;
}

std::u16string_view wide_view(LPCWSTR text) { return std::u16string_view(text); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal takes no end for `b`.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace zp::platform
