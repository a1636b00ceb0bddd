#include "zp/debug.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace zp {

// Decimal notation between 1e-4 and 1e16, scientific outside, shortest digits
// that read back to the same value, and always a fraction or an exponent:
// 1.0, 0.25, 1e20, 1.5e-7.
void debug_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  const double magnitude = std::fabs(value);
  char buf[64];
  const bool decimal = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
  // Floats arrive here widened; printing the float keeps its shortest digits.
  const float narrow = static_cast<float>(value);
  const bool is_float = static_cast<double>(narrow) == value;
  const auto format = decimal ? std::chars_format::fixed : std::chars_format::scientific;
  char* end = is_float ? std::to_chars(buf, buf + sizeof buf, narrow, format).ptr
                       : std::to_chars(buf, buf + sizeof buf, value, format).ptr;
  std::string text(buf, end);
  if (decimal) {
    if (text.find('.') == std::string::npos) text += ".0";
  } else {
    // 1.5e-07 -> 1.5e-7, 1e+20 -> 1e20
    const auto e = text.find('e');
    std::string exponent = text.substr(e + 1);
    const bool negative = exponent[0] == '-';
    if (exponent[0] == '-' || exponent[0] == '+') exponent.erase(0, 1);
    exponent.erase(0, exponent.find_first_not_of('0'));
    text = text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
  }
  out += text;
}

void debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char esc[12];
          std::snprintf(esc, sizeof esc, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += esc;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace zp
