#pragma once
// Dynamic libraries: LoadLibraryExW / GetProcAddress / FreeLibrary.
// Names follow the Windows search: a bare name (optionally without ".dll")
// finds the simulated system modules (ntdll.dll, user32.dll) or a module in
// the simulated system directory; a path names a file. Comparisons ignore
// case and accept either slash. Anything else is handed to dlopen.
#include "win/types.h"

// A module loaded from a file reaches the simulated system modules the way a
// DLL's import table does on Windows: when it exports "zp_bind_imports",
// every successful load calls it with a resolver of those modules' exports
// ("newdev.dll", "DiInstallDriverA"); names not found resolve to null.
using ZpImportResolver = FARPROC (*)(const char *module, const char *name);
using ZpBindImportsFn = void (*)(ZpImportResolver resolve);

// A file is found regardless of the case of its name, as on Windows; the
// directories leading to it are taken as given.
HMODULE LoadLibraryExW(LPCWSTR file_name, HANDLE reserved, DWORD flags);
HMODULE LoadLibraryW(LPCWSTR file_name);
HMODULE LoadLibraryA(LPCSTR file_name);
FARPROC GetProcAddress(HMODULE module, LPCSTR proc_name);
BOOL FreeLibrary(HMODULE module);
HMODULE GetModuleHandleA(LPCSTR module_name);

// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, `module_name` is an address
// inside the module wanted; the handle is then the module's base address,
// as on Windows, good as an instance handle (window classes) but not for
// GetProcAddress. With UNCHANGED_REFCOUNT no load is counted; only that form
// and a null name (the executable) are simulated.
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;
BOOL GetModuleHandleExA(DWORD flags, LPCSTR module_name, HMODULE *module);
