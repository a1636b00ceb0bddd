#pragma once
// The engine's one text formatter: MSVC's wide printf rules over UTF-16
// (%s and %ls wide, %hs narrow, %I64d/%I64u, %zu, %p as 16 upper-case hex
// digits, widths, precision), never the C library's wide printf, whose %s
// means a narrow string and whose wchar_t is not our WCHAR.
#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

#include "win/atl/atlstr.h"

namespace DesktopCapture {

CStringW FormatString(const WCHAR *format, ...);
CStringW FormatStringV(const WCHAR *format, va_list arguments);

// Narrow texts (names of the engine's tables) joined with " | ".
std::string JoinStrings(const std::vector<std::string> &parts);

// A narrow name as a wide string (the ANSI code page is UTF-8 here).
CStringW Widen(std::string_view text);

// Removes trailing tabs, line feeds, carriage returns, blanks and full stops:
// how message texts are trimmed before they are composed.
CStringW &TrimMessageText(CStringW &text);

}  // namespace DesktopCapture
