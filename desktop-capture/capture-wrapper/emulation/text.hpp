#pragma once
// Engine texts (BSTRs) as UTF-8.
#include <string>

#include "win/com/oleauto.h"
#include "win/types.h"

namespace zp::capture::emulation {

// A null BSTR reads as empty. A lone surrogate becomes U+FFFD, as the
// system's converter does without its strict flag.
std::string to_utf8(const WCHAR *text, std::size_t length);

// Converts and frees the BSTR.
std::string take_text(BSTR text);

}  // namespace zp::capture::emulation
