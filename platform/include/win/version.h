#pragma once
// Version resources of simulated modules and of paths a test registered
// (sim::set_file_version). The block's layout is the stand-in's own; only
// VerQueryValueW reads it: "\\" (VS_FIXEDFILEINFO), "\\VarFileInfo\\Translation"
// (one DWORD: language in the low word, code page in the high word) and
// "\\StringFileInfo\\<language><code page, 8 hex digits>\\<name>".
#include "win/types.h"

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;

// 0 with ERROR_RESOURCE_DATA_NOT_FOUND (or ERROR_FILE_NOT_FOUND for an
// unknown file) when there is none.
DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle);
BOOL GetFileVersionInfoW(LPCWSTR path, DWORD handle, DWORD size, LPVOID data);
BOOL VerQueryValueW(const void *block, LPCWSTR sub_block, LPVOID *value, UINT *length);
