/*
 * Formats, joins, widens and trims the engine's texts, with FormatStringV as the one way into the
 * formatter.
 */
#include "DesktopCapture/FormatString.h"

#include <string>

namespace DesktopCapture {

CStringW FormatStringV(const WCHAR *format, va_list arguments) { return CStringW(AtlFormatV(format, arguments)); }

CStringW FormatString(const WCHAR *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  CStringW text = FormatStringV(format, arguments);
  va_end(arguments);
  return text;
}

std::string JoinStrings(const std::vector<std::string> &parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += " | ";
    joined += parts[i];
  }
  return joined;
}

CStringW Widen(std::string_view text) {
  // %hs reads up to a terminating null, which a string_view need not have, hence the copy.
  const std::string copy(text);
  return FormatString(u"%hs", copy.c_str());
}

CStringW &TrimMessageText(CStringW &text) { return text.TrimRight(u"\t\n\r ."); }

}  // namespace DesktopCapture
