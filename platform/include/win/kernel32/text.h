#pragma once
// Local memory and the text helpers our code calls. WCHAR is char16_t, so
// the C library's wide functions do not apply; these work on UTF-16.
#include "win/types.h"

using HLOCAL = void *;
inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Null on success, the memory back on failure, as Windows returns.
HLOCAL LocalFree(HLOCAL memory);

// number * numerator / denominator with a 64-bit intermediate, rounded half
// away from zero; -1 when the denominator is 0 or the result overflows.
int MulDiv(int number, int numerator, int denominator);

// Case-blind comparison (ASCII letters folded), as the C runtime's.
int _wcsicmp(const WCHAR *a, const WCHAR *b);
// wcstol over UTF-16: blanks, sign, base 0 (prefix-chosen) or 2..36;
// saturates at the 32-bit limits. *end points past the digits read. Named
// apart from the C library's wcstol (wchar_t): an overload beside it would
// break the standard library, which takes that function's address.
LONG wcstol16(const WCHAR *text, WCHAR **end, int base);

// StrToIntExW: decimal, or hexadecimal with "0x" under STIF_SUPPORT_HEX.
inline constexpr DWORD STIF_DEFAULT = 0;
inline constexpr DWORD STIF_SUPPORT_HEX = 1;
BOOL StrToIntExW(LPCWSTR text, DWORD flags, int *value);
