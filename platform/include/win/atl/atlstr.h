#pragma once
// CStringW over UTF-16, with Format following MSVC's wide printf: %s and %c
// take wide arguments, %hs/%hc (and %S/%C) narrow (UTF-8) ones, %ls/%lc
// wide; I64, I32, I, ll, l, h, hh, z, j, t length modifiers; %p is 16
// upper-case hex digits without 0x; floating point as the C library gives it.
#include <cstdarg>
#include <string>

#include "win/types.h"

// The MSVC-style formatting behind CStringW::Format.
std::u16string AtlFormatV(const WCHAR *format, va_list arguments);
std::u16string AtlFormat(const WCHAR *format, ...);

class CStringW {
 public:
  CStringW() = default;
  CStringW(const WCHAR *text) : m_text(text ? text : u"") {}
  CStringW(const WCHAR *text, int length) : m_text(text, static_cast<std::size_t>(length)) {}
  CStringW(std::u16string text) : m_text(std::move(text)) {}

  void Format(const WCHAR *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    m_text = AtlFormatV(format, arguments);
    va_end(arguments);
  }
  void AppendFormat(const WCHAR *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    m_text += AtlFormatV(format, arguments);
    va_end(arguments);
  }
  int GetLength() const { return static_cast<int>(m_text.size()); }
  bool IsEmpty() const { return m_text.empty(); }
  void Empty() { m_text.clear(); }
  const WCHAR *GetString() const { return m_text.c_str(); }
  operator const WCHAR *() const { return m_text.c_str(); }
  CStringW &operator+=(const CStringW &other) {
    m_text += other.m_text;
    return *this;
  }
  CStringW &operator+=(const WCHAR *other) {
    m_text += other;
    return *this;
  }
  CStringW &operator+=(WCHAR c) {
    m_text += c;
    return *this;
  }
  friend CStringW operator+(CStringW a, const CStringW &b) { return a += b; }
  bool operator==(const CStringW &other) const { return m_text == other.m_text; }
  bool operator<(const CStringW &other) const { return m_text < other.m_text; }
  // Removes the trailing characters found in `set`.
  CStringW &TrimRight(const WCHAR *set) {
    const std::u16string_view chars(set);
    while (!m_text.empty() && chars.find(m_text.back()) != std::u16string_view::npos) m_text.pop_back();
    return *this;
  }
  const std::u16string &str() const { return m_text; }

 private:
  std::u16string m_text;
};
