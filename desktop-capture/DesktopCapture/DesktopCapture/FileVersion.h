#pragma once
// Version resources and file times as texts (the encoders record the
// versions of the vendors' runtime libraries).
#include "win/atl/atlstr.h"

namespace DesktopCapture {

// The first value of that name among the file's translations, in their
// order; empty when the file has no version resource, no translation table
// or no such value.
CStringW GetFileVersionString(const WCHAR *path, const WCHAR *value_name);

// The fixed file version: MS in the high 32 bits, LS in the low; 0 when the
// file has no version resource.
ULONGLONG GetFileVersion(const WCHAR *path);

// The format applied to the four 16-bit parts, most significant first;
// empty for version 0.
CStringW FormatFileVersion(ULONGLONG version, const WCHAR *format);

// "<date> <time>" of a FILETIME (no time-zone conversion), in the user's
// short date and time formats.
CStringW FileTimeToText(ULONGLONG file_time);

}  // namespace DesktopCapture
