#pragma once
// Text conversions and name comparisons shared by the stand-in's families.
#include <optional>
#include <string>
#include <string_view>

#include "win/types.h"

namespace zp::platform {

// UTF-8 to UTF-16. Each byte that does not begin a well-formed sequence
// becomes the lone surrogate 0xDC00 + byte, so the text stays ill-formed for
// a strict reader, as ill-formed values are on Windows.
std::u16string widen(std::string_view utf8);

// Strict UTF-16 to UTF-8: nullopt when a surrogate is unpaired.
std::optional<std::string> narrow(std::u16string_view utf16);

// A NUL-terminated wide text (not null).
std::u16string_view wide_view(LPCWSTR text);

// Windows compares module, class and variable names without regard to case.
std::string ascii_lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);

}  // namespace zp::platform
