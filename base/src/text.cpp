/*
 * Checks UTF-8 and converts it to and from UTF-16. Coming from UTF-16, unpaired surrogates are
 * refused. Going to UTF-16, bytes are decoded without validation, so the caller must pass valid
 * UTF-8, which utf8_error() can establish first.
 */
#include "zp/text.hpp"

#include <cstdint>
#include <cstring>

#include "zp/utf8.hpp"

namespace zp::text {

// An empty result means the bytes are valid; otherwise it holds a description of the error.
std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.data());
  if (auto e = zp::validate_utf8(std::span<const std::uint8_t>(data, bytes.size()))) return zp::to_string(*e);
  return std::nullopt;
}

// Null and invalid UTF-8 both give nullopt, so the caller cannot tell them apart.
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
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      // A low half is consumed together with its high half above, so one met here stands alone.
      return std::nullopt;
    }
    append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

void append_utf8(std::string &out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC: the top four bits go in the lead byte, then six in each that
    // follows.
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

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  // Enough for the whole result, as valid UTF-8 never yields more UTF-16 units than it has bytes.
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
    // The second condition keeps a sequence cut off by the end of the text from reading past it.
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    i += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      // The reverse of the pairing above: 0x1F600 leaves 0xF600, which splits into D83D and DE00.
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace zp::text
