// Local memory and UTF-16 text helpers.
#include "win/kernel32/text.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/fault.h"

// A request for zero bytes gets a one-byte block, so null is left to mean failure. The block comes
// from the C heap and must go back through LocalFree.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  if (zp::platform::injected_failure("LocalAlloc")) return nullptr;
  void *memory = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes == 0 ? 1 : bytes) : std::malloc(bytes == 0 ? 1 : bytes);
  if (memory == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

// Multiplies in 64 bits, where two 32-bit factors cannot overflow, then divides the magnitudes so
// that both signs round alike: MulDiv(-7, 1, 2) has p = 7 and d = 2, q = (7 + 1) / 2 = 4, and
// gives -4. A zero denominator or a result outside int gives -1.
int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  const std::int64_t product = std::int64_t{number} * numerator;
  const bool negative = (product < 0) != (denominator < 0);
  const std::uint64_t p = product < 0 ? 0 - static_cast<std::uint64_t>(product) : static_cast<std::uint64_t>(product);
  const std::uint64_t d = denominator < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(denominator))
                                          : static_cast<std::uint64_t>(denominator);
  const std::uint64_t q = (p + d / 2) / d;  // half away from zero
  // A negative result may reach 2147483648, the magnitude of INT_MIN, one past INT_MAX.
  if (q > static_cast<std::uint64_t>(INT_MAX) + (negative ? 1 : 0)) return -1;
  return negative ? static_cast<int>(0 - static_cast<std::int64_t>(q)) : static_cast<int>(q);
}

namespace {
WCHAR fold(WCHAR c) { return (c >= 'A' && c <= 'Z') ? static_cast<WCHAR>(c - 'A' + 'a') : c; }
int digit_value(WCHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}
bool is_blank(WCHAR c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

int _wcsicmp(const WCHAR *a, const WCHAR *b) {
  for (;; ++a, ++b) {
    const WCHAR x = fold(*a), y = fold(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

LONG wcstol16(const WCHAR *text, WCHAR **end, int base) {
  const WCHAR *p = text;
  while (is_blank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // The prefix counts only with a hex digit after it: "0xg" reads as 0 and *end is left at the x.
  const bool hex_prefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16;
  if ((base == 0 || base == 16) && hex_prefix) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = p[0] == '0' ? 8 : 10;
  }
  constexpr std::int64_t k_limit = std::int64_t{INT32_MAX} + 1;
  std::int64_t value = 0;
  bool any = false;
  bool overflow = false;
  for (; digit_value(*p) < base; ++p) {
    any = true;
    value = value * base + digit_value(*p);
    // Clamping keeps value * base within 64 bits however long the number is, while the loop still
    // runs on so that *end lands after the last digit.
    if (value > k_limit) overflow = true, value = k_limit;
  }
  // Without digits *end goes back to the start, before the blanks and the sign.
  if (end != nullptr) *end = const_cast<WCHAR *>(any ? p : text);
  if (!any) return 0;
  if (negative) return overflow ? INT32_MIN : static_cast<LONG>(-value);
  return value > INT32_MAX ? INT32_MAX : static_cast<LONG>(value);
}

BOOL StrToIntExW(LPCWSTR text, DWORD flags, int *value) {
  if (text == nullptr || value == nullptr) return FALSE;
  const WCHAR *p = text;
  while (is_blank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int base = 10;
  if ((flags & STIF_SUPPORT_HEX) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  // Unlike wcstol16, a 0x without a hex digit after it fails instead of reading the zero.
  if (digit_value(*p) >= base) {
    *value = 0;
    return FALSE;
  }
  std::uint32_t result = 0;
  // Unsigned arithmetic wraps modulo 2^32 where wcstol16 saturates: 4294967295 gives -1.
  for (; digit_value(*p) < base; ++p) result = result * base + digit_value(*p);
  *value = static_cast<int>(negative ? 0u - result : result);
  return TRUE;
}
