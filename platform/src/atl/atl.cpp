// The out-of-line parts of the ATL and wil stand-ins: error info, MSVC-style
// wide formatting and failure reporting.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/text.h"
#include "win/atl/atlbase.h"
#include "win/atl/atlstr.h"
#include "win/wil/result.h"

// Builds COM error objects, formats wide strings by MSVC's rules and reports wil failures, three
// parts that don't depend on one another. AtlFormat hands its arguments to AtlFormatV, which
// parses each specification itself, passes numbers to snprintf and handles text on its own. The
// wil part shares one process-wide callback, which ThrowFailure calls before it throws.
HRESULT AtlSetErrorInfo(REFCLSID clsid, LPCOLESTR description, DWORD help_context, LPCOLESTR help_file, REFIID iid,
                        HRESULT hr, HINSTANCE) {
  // The caller returns this value as its error, so S_OK is replaced with a failure code.
  if (hr == S_OK) hr = DISP_E_EXCEPTION;
  CComPtr<ICreateErrorInfo> create;
  // Without an error object the description is lost, but the caller still gets its failure code.
  if (FAILED(CreateErrorInfo(&create))) return hr;
  // A GUID in braces takes 38 characters, plus the terminator.
  WCHAR source[39] = {};
  StringFromGUID2(clsid, source, 39);
  create->SetGUID(iid);
  create->SetSource(source);
  create->SetDescription(const_cast<LPOLESTR>(description));
  create->SetHelpFile(const_cast<LPOLESTR>(help_file));
  create->SetHelpContext(help_context);
  CComQIPtr<IErrorInfo> info(static_cast<IUnknown *>(create.p));
  if (info) SetErrorInfo(0, info);
  return hr;
}

namespace {

// The size prefix of an argument. Pointer stands for the 64-bit sizes, and Wide is the l or w
// prefix, which matters for text.
enum class Length { None, Char, Short, Long32, Long64, Pointer, Wide };

// Pads with spaces and does not shorten: "ab" at width 5 becomes three spaces and "ab", or the
// reverse when left is set.
std::u16string pad(std::u16string text, int width, bool left) {
  if (width > 0 && static_cast<std::size_t>(width) > text.size()) {
    const std::u16string fill(static_cast<std::size_t>(width) - text.size(), u' ');
    text = left ? text + fill : fill + text;
  }
  return text;
}

}  // namespace

std::u16string AtlFormatV(const WCHAR *format, va_list arguments) {
  std::u16string out;
  va_list args;
  // Works on a copy, so the caller's list is not advanced.
  va_copy(args, arguments);
  for (const WCHAR *p = format; *p != 0; ++p) {
    if (*p != '%') {
      out.push_back(*p);
      continue;
    }
    ++p;
    if (*p == '%') {
      out.push_back('%');
      continue;
    }
    std::string flags;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') flags.push_back(static_cast<char>(*p++));
    int width = -1;
    if (*p == '*') {
      width = va_arg(args, int);
      // As in C, a negative width from an argument means left aligned: -6 becomes the flag '-' and
      // width 6.
      if (width < 0) flags.push_back('-'), width = -width;
      ++p;
    } else {
      for (width = 0; *p >= '0' && *p <= '9'; ++p) width = width * 10 + (*p - '0');
      if (width == 0) width = -1;
    }
    int precision = -1;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        precision = va_arg(args, int);
        ++p;
      } else {
        // A point without digits gives precision 0, which differs from -1 for no precision.
        for (precision = 0; *p >= '0' && *p <= '9'; ++p) precision = precision * 10 + (*p - '0');
      }
    }
    Length length = Length::None;
    // I64 and I32 are tested before the bare I, which would otherwise leave their digits to be
    // read as the conversion.
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      length = Length::Long64, p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      length = Length::Long32, p += 3;
    } else if (*p == 'I' || *p == 'z' || *p == 't' || *p == 'j') {
      length = *p == 'j' ? Length::Long64 : Length::Pointer, ++p;
    } else if (p[0] == 'l' && p[1] == 'l') {
      length = Length::Long64, p += 2;
    } else if (p[0] == 'h' && p[1] == 'h') {
      length = Length::Char, p += 2;
    } else if (*p == 'h') {
      length = Length::Short, ++p;
    } else if (*p == 'l' || *p == 'w') {
      length = Length::Wide, ++p;  // for integers MSVC's long is 32 bits
    } else if (*p == 'L') {
      ++p;
    }
    const WCHAR conversion = *p;
    // The format ended inside a specification. Leaving here keeps the loop's increment from
    // stepping past the terminator; "50%" gives "50".
    if (conversion == 0) break;
    const bool left = flags.find('-') != std::string::npos;
    // Built piece by piece: GCC 12 at -O3 misreads `"%" + flags` (-Wrestrict).
    std::string spec(1, '%');
    spec.append(flags);
    if (width >= 0) spec.append(std::to_string(width));
    if (precision >= 0) {
      spec.push_back('.');
      spec.append(std::to_string(precision));
    }
    char buffer[512];
    switch (conversion) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        const bool is_signed = conversion == 'd' || conversion == 'i';
        long long value = 0;
        switch (length) {
          case Length::Long64:
          case Length::Pointer:
            value = va_arg(args, long long);
            break;
          default:
            // Going through unsigned avoids sign extension: %x of -1 gives ffffffff and not
            // sixteen digits.
            value = is_signed ? va_arg(args, int) : static_cast<long long>(va_arg(args, unsigned));
            break;
        }
        // Short and char arguments arrive promoted to int, so they are cut back here: %hd of 70000
        // prints 4464.
        if (length == Length::Short) value = is_signed ? static_cast<short>(value) : static_cast<unsigned short>(value);
        if (length == Length::Char) value = is_signed ? static_cast<signed char>(value) : static_cast<unsigned char>(value);
        const bool wide_value = length == Length::Long64 || length == Length::Pointer;
        if (!is_signed && !wide_value) value = static_cast<unsigned>(value);
        // The value is a long long by now whatever the prefix was, so snprintf is told ll.
        spec += "ll";
        spec.push_back(static_cast<char>(conversion));
        std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
        out += zp::platform::widen(buffer);
        break;
      }
      case 'p': {
        // Sixteen upper-case digits without 0x; flags and width are not applied.
        std::snprintf(buffer, sizeof buffer, "%016llX",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(va_arg(args, void *))));
        out += zp::platform::widen(buffer);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        spec.push_back(static_cast<char>(conversion));
        std::snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(args, double));
        out += zp::platform::widen(buffer);
        break;
      }
      case 'c':
      case 'C': {
        // Plain %c is wide and plain %C narrow, the reverse of each other. An h prefix forces
        // narrow, and l or w makes %C wide. Strings below follow the same rule.
        const bool narrow = length == Length::Short || (conversion == 'C' && length != Length::Wide);
        const int value = va_arg(args, int);
        std::u16string text(1, narrow ? static_cast<WCHAR>(static_cast<unsigned char>(value)) : static_cast<WCHAR>(value));
        out += pad(text, width, left);
        break;
      }
      case 's':
      case 'S': {
        const bool narrow = length == Length::Short || (conversion == 'S' && length != Length::Wide);
        std::u16string text;
        if (narrow) {
          const char *s = va_arg(args, const char *);
          std::string bytes = s ? s : "(null)";
          text = zp::platform::widen(bytes);
        } else {
          const WCHAR *s = va_arg(args, const WCHAR *);
          text = s ? s : u"(null)";
        }
        // Precision counts UTF-16 units after widening: %.3s of "abcdef" gives "abc".
        if (precision >= 0 && static_cast<std::size_t>(precision) < text.size()) text.resize(precision);
        out += pad(text, width, left);
        break;
      }
      default:
        // An unknown conversion is copied out as a percent sign and its letter, and takes no
        // argument of its own.
        out.push_back('%');
        out.push_back(conversion);
        break;
    }
  }
  va_end(args);
  return out;
}

std::u16string AtlFormat(const WCHAR *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  auto out = AtlFormatV(format, arguments);
  va_end(arguments);
  return out;
}

namespace wil {

namespace {
std::atomic<FailureCallback> g_callback{nullptr};
}  // namespace

// Returns the previous callback, so a caller can put it back later.
FailureCallback SetResultFailureCallback(FailureCallback callback) { return g_callback.exchange(callback); }

namespace details {
void ThrowFailure(HRESULT hr, const char *file, unsigned line) {
  const FailureInfo info{hr, file, line};
  // Loaded once into a local, so a change by another thread can't make it null between the test
  // and the call.
  if (auto callback = g_callback.load()) callback(info);
  throw ResultException(info);
}
}  // namespace details

}  // namespace wil
