#pragma once
// Text checks at the edges: UTF-8 validation with a description of the fault,
// and UTF-16 to UTF-8 conversion for texts the platform hands us.
#include <optional>
#include <string>
#include <string_view>

namespace zp::text {

// Nothing when `bytes` is valid UTF-8 (no overlong forms, no surrogates, at
// most U+10FFFF); otherwise a description such as
// "invalid utf-8 sequence of 1 bytes from index 3".
std::optional<std::string> utf8_error(std::string_view bytes);

// Copies a C text; nothing for a null pointer or a text that is not UTF-8.
std::optional<std::string> c_str_to_owned(const char *text);

// Strict: unpaired surrogates give nothing.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
std::u16string utf8_to_utf16(std::string_view text);  // input must be valid UTF-8

// Appends one code point (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string &out, char32_t c);

}  // namespace zp::text
