// DwmGetWindowAttribute over user32's window records. There is no
// compositor: a window's extended frame is its whole rectangle (Windows
// leaves out the invisible resize borders).
#include <cstring>

#include "user32/window_records.h"
#include "win/com/unknown.h"
#include "win/dwmapi.h"

HRESULT DwmGetWindowAttribute(HWND window, DWORD attribute, PVOID value, DWORD size) {
  if (attribute != DWMWA_EXTENDED_FRAME_BOUNDS || value == nullptr || size != sizeof(RECT)) return E_INVALIDARG;
  const auto record = zp::platform::window_record(window);
  if (!record) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
  std::memcpy(value, &record->rect, sizeof(RECT));
  return S_OK;
}
