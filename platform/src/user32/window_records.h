#pragma once
// The desktop's window records for other families (DWM's frame bounds): a
// copy of one window's geometry, taken under user32's lock.
#include <optional>

#include "win/types.h"

namespace zp::platform {

struct WindowRecord {
  DWORD process_id;
  DWORD thread_id;
  RECT rect;  // desktop coordinates, as GetWindowRect reports them
  DWORD style;
  DWORD ex_style;
};

// nullopt when the handle names no window. Takes user32's window lock, so
// callers must not hold it.
std::optional<WindowRecord> window_record(HWND window);

}  // namespace zp::platform
