// The cross-adapter probe's registry guard and the comma-separated texts.
#include "DesktopCapture/ProbeGuard.h"

#include <climits>
#include <limits>

#include "DesktopCapture/FormatString.h"
#include "win/advapi32.h"
#include "win/atl/atlbase.h"
#include "win/kernel32/time.h"

namespace DesktopCapture {

namespace {

bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t'; }

// wcstol-style reading of a decimal number: leading blanks, a sign, digits,
// saturating at the type's range. `end` is where reading stopped (the start
// when there were no digits); `overflow` tells a saturated result.
template <typename T>
T ReadDecimal(const WCHAR *text, const WCHAR **end, bool *overflow) {
  const WCHAR *p = text;
  *overflow = false;
  while (IsBlank(*p) || *p == u'\n' || *p == u'\r' || *p == u'\v' || *p == u'\f') ++p;
  bool negative = false;
  if (*p == u'+' || *p == u'-') negative = *p++ == u'-';
  if (*p < u'0' || *p > u'9') {
    *end = text;
    return 0;
  }
  // Accumulate towards the sign's limit so the minimum is reachable.
  T value = 0;
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    const int digit = *p - u'0';
    if (negative) {
      if (value < (std::numeric_limits<T>::min() + digit) / 10) *overflow = true;
      if (!*overflow) value = static_cast<T>(value * 10 - digit);
    } else {
      if (value > (std::numeric_limits<T>::max() - digit) / 10) *overflow = true;
      if (!*overflow) value = static_cast<T>(value * 10 + digit);
    }
  }
  *end = p;
  if (*overflow) return negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  return value;
}

struct CKey {
  HKEY key = nullptr;
  ~CKey() {
    if (key != nullptr) RegCloseKey(key);
  }
};

CStringW Description(IDXGIAdapter1 *adapter) {
  if (adapter == nullptr) AtlThrow(E_POINTER);
  DXGI_ADAPTER_DESC1 desc{};
  if (const HRESULT hr = adapter->GetDesc1(&desc); FAILED(hr)) AtlThrow(hr);
  desc.Description[std::size(desc.Description) - 1] = u'\0';
  return CStringW(desc.Description);
}

// The record's string value, when it is one.
bool ReadRecord(HKEY key, const CStringW &name, CStringW &text) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != 0) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  std::vector<WCHAR> data(size / sizeof(WCHAR) + 1, u'\0');
  DWORD read = static_cast<DWORD>(data.size() * sizeof(WCHAR));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(data.data()), &read) != 0) return false;
  // Stored data need not end in a terminator.
  data.back() = u'\0';
  text = CStringW(data.data());
  return true;
}

void WriteRecord(HKEY key, const CStringW &name, DWORD count, ULONGLONG now) {
  const CStringW text = FormatString(u"%u,%I64u", count, now);
  // A failed write only loses the record.
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.GetString()),
                 static_cast<DWORD>((text.GetLength() + 1) * sizeof(WCHAR)));
}

}  // namespace

CStringW JoinCsvFields(const std::vector<CStringW> &fields) {
  CStringW line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) line += u',';
    const CStringW &field = fields[i];
    bool quote = false;
    for (const WCHAR c : field.str()) quote = quote || c == u' ' || c == u'\t' || c == u',' || c == u'"';
    if (!quote) {
      line += field;
      continue;
    }
    line += u'"';
    for (const WCHAR c : field.str()) {
      if (c == u'"') line += u'"';
      line += c;
    }
    line += u'"';
  }
  return line;
}

bool TryParseDecimal(const WCHAR *text, LONG *value) {
  const WCHAR *end = nullptr;
  bool overflow = false;
  const LONG result = ReadDecimal<LONG>(text, &end, &overflow);
  *value = result;
  return result != 0 || (!overflow && *end == u'\0');
}

std::vector<CStringW> CrossAdapterProbeGuard::ParseRecord(const WCHAR *text) {
  std::vector<CStringW> fields;
  if (text == nullptr) return fields;
  const WCHAR *p = text;
  while (true) {
    while (IsBlank(*p)) ++p;
    CStringW field;
    if (*p == u'"') {
      ++p;
      while (*p != u'\0') {
        if (*p == u'"') {
          if (p[1] != u'"') {
            ++p;
            break;
          }
          ++p;
        }
        field += *p++;
      }
      // Whatever follows the closing quote up to the comma is not part of it.
      while (*p != u'\0' && *p != u',') ++p;
    } else {
      while (*p != u'\0' && *p != u',') field += *p++;
    }
    fields.push_back(field);
    if (*p != u',') break;
    ++p;
  }
  return fields;
}

DWORD ProbeCrossAdapterEncoding(IDXGIAdapter1 *, IDXGIAdapter1 *) { return kCrossAdapterUnusable; }

DWORD CrossAdapterProbeGuard::Run(IDXGIAdapter1 *source, IDXGIAdapter1 *encoder, const Probe &probe) {
  const auto attempt = [&]() -> DWORD {
    return probe ? probe(source, encoder) : ProbeCrossAdapterEncoding(source, encoder);
  };
  FILETIME file_time{};
  GetSystemTimeAsFileTime(&file_time);
  const ULONGLONG now = (ULONGLONG{file_time.dwHighDateTime} << 32) | file_time.dwLowDateTime;

  CKey key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &key.key, nullptr) != 0) {
    key.key = nullptr;
    // No record to keep: the probe runs unguarded. Linux has no structured
    // exceptions; a C++ exception out of the probe is what a crash becomes.
    try {
      return attempt();
    } catch (...) {
      return kCrossAdapterUnusable;
    }
  }

  const CStringW name = JoinCsvFields({Description(source), Description(encoder)});
  LONG previous = 0;
  if (CStringW text; ReadRecord(key.key, name, text)) {
    const auto fields = ParseRecord(text);
    if (fields.size() >= 2) {
      const WCHAR *end = nullptr;
      bool overflow = false;
      const LONGLONG time = ReadDecimal<LONGLONG>(fields[1], &end, &overflow);
      // A time ahead of now (the clock set back) counts as fresh.
      const auto age = static_cast<LONGLONG>(now - static_cast<ULONGLONG>(time));
      if (time != 0 && age < kFreshness) {
        LONG count = 0;
        if (TryParseDecimal(fields[0], &count)) previous = count;
        if (previous >= kSkipCount) return kCrossAdapterUnusable;
      }
    }
  }

  // The attempt counts before it is made: a probe that ends the process
  // leaves it counted.
  WriteRecord(key.key, name, static_cast<DWORD>(previous) + 1, now);
  DWORD result = kCrossAdapterUnusable;
  try {
    result = attempt();
  } catch (...) {
    return kCrossAdapterUnusable;
  }
  WriteRecord(key.key, name, 0, now);
  return result;
}

}  // namespace DesktopCapture
