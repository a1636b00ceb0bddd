#pragma once
// The parts of user32 that the system calls: mouse parameters, monitors, and
// the window and message services behind the hidden notification window.
#include "win/kernel32/handles.h"
#include "win/types.h"

// SystemParametersInfoW
inline constexpr UINT SPI_GETMOUSE = 0x0003;
inline constexpr UINT SPI_SETMOUSE = 0x0004;
BOOL SystemParametersInfoW(UINT action, UINT param, PVOID pv_param, UINT win_ini);

// Monitors
inline constexpr DWORD MONITORINFOF_PRIMARY = 0x00000001;
struct MONITORINFO {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
};
using MONITORENUMPROC = BOOL (*)(HMONITOR, HDC, RECT *, LPARAM);
BOOL EnumDisplayMonitors(HDC hdc, const RECT *clip, MONITORENUMPROC callback, LPARAM data);
BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO *info);

// Windows and messages
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_DISPLAYCHANGE = 0x007E;
inline constexpr UINT WM_WTSSESSION_CHANGE = 0x02B1;
inline constexpr UINT WM_CLIPBOARDUPDATE = 0x031D;

inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr DWORD QS_ALLINPUT = 0x04FF;
inline constexpr DWORD MWMO_WAITALL = 0x0001;
inline constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSEXA {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
  HICON hIconSm;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

ATOM RegisterClassExA(const WNDCLASSEXA *wc);
BOOL UnregisterClassA(LPCSTR class_name, HINSTANCE instance);
HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param);
BOOL DestroyWindow(HWND window);
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
BOOL PeekMessageA(MSG *msg, HWND window, UINT filter_min, UINT filter_max, UINT remove);
BOOL TranslateMessage(const MSG *msg);
LRESULT DispatchMessageA(const MSG *msg);
// Waits on up to 63 kernel handles (win/kernel32/handles.h) and the calling
// thread's message queue together: WAIT_OBJECT_0 + i for a handle (the lowest
// signalled index), WAIT_OBJECT_0 + count for queue input. INFINITE waits
// without a time-out.
DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE *handles, DWORD milliseconds,
                                  DWORD wake_mask, DWORD flags);
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all, DWORD milliseconds,
                                DWORD wake_mask);
BOOL AddClipboardFormatListener(HWND window);
BOOL RemoveClipboardFormatListener(HWND window);

// Input injection. user32 exports these, but they are looked up at run time
// with GetProcAddress; these are their shapes. A pointer device handle is
// opaque and never null on success.
using InjectMouseInputFn = BOOL (*)(const void *inputs, UINT count);
using InjectKeyboardInputFn = BOOL (*)(const void *inputs, UINT count);
using InitializePointerDeviceInjectionFn = HANDLE (*)(DWORD pointer_type, UINT max_count,
                                                      BOOL reserved, DWORD mode);
using InjectPointerInputFn = BOOL (*)(HANDLE device, const void *inputs, UINT count);

// Remote Desktop Services session notifications
inline constexpr DWORD NOTIFY_FOR_THIS_SESSION = 0;
BOOL WTSRegisterSessionNotification(HWND window, DWORD flags);
BOOL WTSUnRegisterSessionNotification(HWND window);
