#pragma once
// Dynamic libraries: LoadLibraryExW / GetProcAddress / FreeLibrary, module
// handles and names, message tables and version resources.
// Names follow the Windows search: a bare name (optionally without ".dll")
// finds the simulated system modules (ntdll.dll, user32.dll, kernel32.dll,
// mferror.dll, slc.dll) or a module in the simulated system directory; a path
// names a file. Comparisons ignore case and accept either slash. Anything
// else is handed to dlopen. A simulated module's handle points at a minimal
// PE image: DOS header, "PE" signature and file header (TimeDateStamp).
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
HMODULE GetModuleHandleW(LPCWSTR module_name);

inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x1;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;
// With FROM_ADDRESS, `module_name` is an address inside the module wanted:
// the handle is then the base of the shared object holding it (our own code:
// the engine's .so), as Windows gives a module's base, good as an instance
// handle (window classes) and for GetModuleFileNameW, not for GetProcAddress;
// no load is counted. Without it, a name; a system module counts one more
// load unless UNCHANGED_REFCOUNT is given.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR module_name, HMODULE *module);
// The A form takes UNCHANGED_REFCOUNT only, with an address (FROM_ADDRESS,
// as above) or a null name (the executable).
BOOL GetModuleHandleExA(DWORD flags, LPCSTR module_name, HMODULE *module);
// A simulated module's <SYSTEMROOT>\System32 path; a null module the
// executable. Too small a buffer: truncated, `size` returned and
// ERROR_INSUFFICIENT_BUFFER set.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR out, DWORD size);

// ---- message tables ----
inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
// The text of a message id from a simulated module's table (FROM_HMODULE)
// and/or the system table (FROM_SYSTEM; an HRESULT of the Win32 facility
// finds its code's text). Texts have no inserts; FROM_STRING and arguments
// are not supported. With ALLOCATE_BUFFER, `buffer` receives a LocalAlloc'd
// text for LocalFree. Returns the characters written without the NUL; 0 with
// ERROR_MR_MID_NOT_FOUND when there is no text.
DWORD FormatMessageW(DWORD flags, const void *source, DWORD message_id, DWORD language, LPWSTR buffer,
                     DWORD size, void *arguments);
// The system has no string resources for our modules: always 0 with
// ERROR_RESOURCE_TYPE_NOT_FOUND.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size);
