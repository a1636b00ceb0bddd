#pragma once
// The desktop window manager's window attributes: the extended frame bounds.
#include "win/types.h"

inline constexpr DWORD DWMWA_EXTENDED_FRAME_BOUNDS = 9;

// DWMWA_EXTENDED_FRAME_BOUNDS into a RECT (size must be sizeof(RECT)):
// the window's visible frame in screen coordinates. E_INVALIDARG for another
// attribute, size or a null buffer; HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE)
// for a window the window manager does not know.
HRESULT DwmGetWindowAttribute(HWND window, DWORD attribute, PVOID value, DWORD size);
