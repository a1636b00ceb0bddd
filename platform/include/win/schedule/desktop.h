#pragma once
// Desktops: the capture thread opens the input desktop and makes it its own.
// The machine has one desktop; a test can make it the secure one (the input
// desktop cannot then be opened: ERROR_ACCESS_DENIED).
#include "win/types.h"

struct HDESK__;
using HDESK = HDESK__ *;
using ACCESS_MASK = DWORD;
inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
inline constexpr DWORD DF_ALLOWOTHERACCOUNTHOOK = 0x0001;

HDESK OpenInputDesktop(DWORD flags, BOOL inherit, ACCESS_MASK desired_access);
// Recorded for the calling thread (sim::thread_schedule).
BOOL SetThreadDesktop(HDESK desktop);
BOOL CloseDesktop(HDESK desktop);
