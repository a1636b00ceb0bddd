#pragma once

#include "jorvo/error.hpp"
#include "zp/utf8.hpp"

namespace jorvo {

// The strict validator is shared with the C interface's text checks.
using zp::validate_utf8;

}  // namespace jorvo
