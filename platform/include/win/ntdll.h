#pragma once
// ntdll has no import library entry we use: RtlGetNtVersionNumbers is looked
// up at run time with GetProcAddress. This is its shape.
#include "win/types.h"

using RtlGetNtVersionNumbersFn = void (*)(DWORD *major, DWORD *minor, DWORD *build);
