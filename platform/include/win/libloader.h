#pragma once
// Dynamic libraries: LoadLibraryExW / GetProcAddress / FreeLibrary.
// Names follow the Windows search: a bare name (optionally without ".dll")
// finds the simulated system modules (ntdll.dll, user32.dll) or a module in
// the simulated system directory; a path names a file. Comparisons ignore
// case and accept either slash. Anything else is handed to dlopen.
#include "win/types.h"

HMODULE LoadLibraryExW(LPCWSTR file_name, HANDLE reserved, DWORD flags);
HMODULE LoadLibraryW(LPCWSTR file_name);
HMODULE LoadLibraryA(LPCSTR file_name);
FARPROC GetProcAddress(HMODULE module, LPCSTR proc_name);
BOOL FreeLibrary(HMODULE module);
HMODULE GetModuleHandleA(LPCSTR module_name);
