/*
 * Reads version resources through the Win32 version API and turns versions and file times into
 * text. Both readers load the resource into a VersionBlock that lives for one call and query it
 * there; a failed load or query gives an empty string or 0, not an error. The result of
 * GetFileVersion can go straight into FormatFileVersion, which takes 0 as no version.
 */
#include "DesktopCapture/FileVersion.h"

#include <vector>

#include "DesktopCapture/FormatString.h"
#include "win/kernel32/time.h"
#include "win/version.h"

namespace DesktopCapture {

namespace {

// Resources of up to this size are read without a heap allocation.
constexpr DWORD kFixedBlock = 1024;

class VersionBlock {
 public:
  explicit VersionBlock(const WCHAR *path) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) return;
    BYTE *data = m_fixed;
    if (size > kFixedBlock) {
      m_heap.resize(size);
      data = m_heap.data();
    }
    // m_data stays null unless the read succeeds, so data() is also the success test.
    if (GetFileVersionInfoW(path, handle, size, data)) m_data = data;
  }
  // m_data may point into this object's own m_fixed, so a copied pointer would refer to the other
  // object's storage.
  VersionBlock(const VersionBlock &) = delete;
  VersionBlock &operator=(const VersionBlock &) = delete;

  const void *data() const { return m_data; }

 private:
  alignas(8) BYTE m_fixed[kFixedBlock];
  std::vector<BYTE> m_heap;
  const void *m_data = nullptr;
};

}  // namespace

CStringW GetFileVersionString(const WCHAR *path, const WCHAR *value_name) {
  const VersionBlock block(path);
  if (block.data() == nullptr) return {};
  void *value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length) || value == nullptr) return {};
  const auto *translations = static_cast<const WORD *>(value);
  // A translation is two WORDs, language and code page; testing i + 1 skips an incomplete last
  // pair. With 8 bytes there are 4 WORDs, and i takes 0 and 2.
  for (UINT i = 0; i + 1 < length / sizeof(WORD); i += 2) {
    const CStringW query = FormatString(u"\\StringFileInfo\\%04x%04x\\%s", translations[i], translations[i + 1],
                                        value_name);
    void *text = nullptr;
    UINT text_length = 0;
    if (VerQueryValueW(block.data(), query.GetString(), &text, &text_length) && text != nullptr) {
      // The text lies inside block, so it is copied before block goes away.
      return CStringW(static_cast<const WCHAR *>(text));
    }
  }
  return {};
}

ULONGLONG GetFileVersion(const WCHAR *path) {
  const VersionBlock block(path);
  if (block.data() == nullptr) return 0;
  void *value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), u"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) return 0;
  const auto *fixed = static_cast<const VS_FIXEDFILEINFO *>(value);
  return static_cast<ULONGLONG>(fixed->dwFileVersionMS) << 32 | fixed->dwFileVersionLS;
}

CStringW FormatFileVersion(ULONGLONG version, const WCHAR *format) {
  if (version == 0) return {};
  // Version 0x0001000200030004 passes 1, 2, 3 and 4, so the format must take four ints.
  return FormatString(format, static_cast<int>((version >> 48) & 0xFFFF), static_cast<int>((version >> 32) & 0xFFFF),
                      static_cast<int>((version >> 16) & 0xFFFF), static_cast<int>(version & 0xFFFF));
}

CStringW FileTimeToText(ULONGLONG file_time) {
  const FILETIME time{static_cast<DWORD>(file_time), static_cast<DWORD>(file_time >> 32)};
  SYSTEMTIME system{};
  FileTimeToSystemTime(&time, &system);
  WCHAR date[256] = {};
  WCHAR clock[256] = {};
  GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &system, nullptr, date, 256);
  GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &system, nullptr, clock, 256);
  return FormatString(u"%s %s", date, clock);
}

}  // namespace DesktopCapture
