#include "win/types.h"

namespace {
// Each thread has its own last error and error mode, as on Windows.
thread_local DWORD t_last_error = ERROR_SUCCESS;
thread_local DWORD t_error_mode = 0;
constexpr DWORD k_error_mode_bits = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;
}  // namespace

DWORD GetLastError() { return t_last_error; }

void SetLastError(DWORD error) { t_last_error = error; }

DWORD GetThreadErrorMode() { return t_error_mode; }

BOOL SetThreadErrorMode(DWORD new_mode, DWORD *old_mode) {
  if ((new_mode & ~k_error_mode_bits) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (old_mode != nullptr) *old_mode = t_error_mode;
  t_error_mode = new_mode;
  return TRUE;
}
