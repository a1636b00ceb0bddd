#pragma once
// Environment variables as a Windows process sees them: the real process
// environment, over the simulated machine's defaults (SYSTEMROOT, WINDIR).
// Bytes of the real environment that are not UTF-8 arrive as unpaired
// surrogates, as ill-formed UTF-16 does on Windows.
#include "win/types.h"

// Returns the length without the NUL when it fit, the needed size including
// the NUL when it did not, and 0 with ERROR_ENVVAR_NOT_FOUND when unset. A
// copied value clears the last error, so an empty value (0) reads as found.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
