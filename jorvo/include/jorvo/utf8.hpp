#pragma once

#include <optional>

#include "jorvo/bytes.hpp"
#include "jorvo/error.hpp"

namespace jorvo {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<Utf8Error> validate_utf8(Bytes bytes);

}  // namespace jorvo
