#pragma once
// The parts of user32 that the system calls: mouse parameters, monitors, and
// the window and message services behind the hidden notification window.
#include <cstddef>
#include <cstdint>

#include "win/kernel32/handles.h"
#include "win/types.h"

// SystemParametersInfoW
inline constexpr UINT SPI_GETMOUSE = 0x0003;
inline constexpr UINT SPI_SETMOUSE = 0x0004;
inline constexpr UINT SPI_GETMOUSESPEED = 0x0070;  // pv_param: int*, 1 to 20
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

// The extended record adds the monitor's display device name ("\\.\DISPLAY1").
inline constexpr DWORD CCHDEVICENAME = 32;
struct MONITORINFOEXA : MONITORINFO {
  CHAR szDevice[CCHDEVICENAME];
};
static_assert(sizeof(MONITORINFO) == 40 && sizeof(MONITORINFOEXA) == 72);
// info->cbSize is sizeof(MONITORINFO) or sizeof(MONITORINFOEXA).
BOOL GetMonitorInfoA(HMONITOR monitor, MONITORINFO *info);

// shcore's per-monitor DPI. Every type reports the monitor's one DPI pair here.
enum MONITOR_DPI_TYPE { MDT_EFFECTIVE_DPI = 0, MDT_ANGULAR_DPI = 1, MDT_RAW_DPI = 2 };
HRESULT GetDpiForMonitor(HMONITOR monitor, MONITOR_DPI_TYPE type, UINT *dpi_x, UINT *dpi_y);

// Display modes
inline constexpr DWORD ENUM_CURRENT_SETTINGS = 0xFFFFFFFF;
inline constexpr DWORD ENUM_REGISTRY_SETTINGS = 0xFFFFFFFE;
inline constexpr DWORD DM_POSITION = 0x00000020;
inline constexpr DWORD DM_BITSPERPEL = 0x00040000;
inline constexpr DWORD DM_PELSWIDTH = 0x00080000;
inline constexpr DWORD DM_PELSHEIGHT = 0x00100000;
inline constexpr DWORD DM_DISPLAYFLAGS = 0x00200000;
inline constexpr DWORD DM_DISPLAYFREQUENCY = 0x00400000;
inline constexpr DWORD DM_INTERLACED = 0x00000002;  // in dmDisplayFlags
inline constexpr DWORD CDS_UPDATEREGISTRY = 0x00000001;
inline constexpr DWORD CDS_TEST = 0x00000002;
inline constexpr DWORD CDS_RESET = 0x40000000;
inline constexpr LONG DISP_CHANGE_SUCCESSFUL = 0;
inline constexpr LONG DISP_CHANGE_RESTART = 1;
inline constexpr LONG DISP_CHANGE_FAILED = -1;
inline constexpr LONG DISP_CHANGE_BADMODE = -2;
inline constexpr LONG DISP_CHANGE_BADPARAM = -5;

// The display form of the device-mode record (the printer fields that share
// its union are not used here). 156 bytes, as on Windows.
struct POINTL {
  LONG x;
  LONG y;
};
struct DEVMODEA {
  BYTE dmDeviceName[32];
  WORD dmSpecVersion;
  WORD dmDriverVersion;
  WORD dmSize;
  WORD dmDriverExtra;
  DWORD dmFields;
  POINTL dmPosition;
  DWORD dmDisplayOrientation;
  DWORD dmDisplayFixedOutput;
  std::int16_t dmColor;
  std::int16_t dmDuplex;
  std::int16_t dmYResolution;
  std::int16_t dmTTOption;
  std::int16_t dmCollate;
  BYTE dmFormName[32];
  WORD dmLogPixels;
  DWORD dmBitsPerPel;
  DWORD dmPelsWidth;
  DWORD dmPelsHeight;
  DWORD dmDisplayFlags;
  DWORD dmDisplayFrequency;
  DWORD dmICMMethod;
  DWORD dmICMIntent;
  DWORD dmMediaType;
  DWORD dmDitherType;
  DWORD dmReserved1;
  DWORD dmReserved2;
  DWORD dmPanningWidth;
  DWORD dmPanningHeight;
};
static_assert(sizeof(DEVMODEA) == 156);

// A null device name is the primary monitor. Mode numbers 0, 1, 2 and so on
// walk the driver's list (FALSE past its end); ENUM_CURRENT_SETTINGS is the
// mode in use, ENUM_REGISTRY_SETTINGS the one stored for the next start.
BOOL EnumDisplaySettingsA(LPCSTR device_name, DWORD mode_num, DEVMODEA *mode);
// Switches to the listed mode the fields in mode->dmFields pick (the others
// kept from the current mode); the monitor takes the new size and every
// top-level window gets WM_DISPLAYCHANGE. A null mode returns to the stored one.
LONG ChangeDisplaySettingsExA(LPCSTR device_name, DEVMODEA *mode, HWND window, DWORD flags,
                              LPVOID param);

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

// Clipboard data. The clipboard is opened by one thread at a time; closing it
// after a change notifies every clipboard-format listener once. Only CF_TEXT
// (NUL-terminated, in the ANSI code page, which is UTF-8 here) is kept.
inline constexpr UINT CF_TEXT = 1;
inline constexpr DWORD ERROR_CLIPBOARD_NOT_OPEN = 1418;
BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
BOOL EmptyClipboard();
// The clipboard's own memory: valid until the clipboard next changes.
HANDLE GetClipboardData(UINT format);
// Takes ownership of `memory` (from GlobalAlloc) on success.
HANDLE SetClipboardData(UINT format, HANDLE memory);

// kernel32's global memory, which the clipboard's data travels in.
using HGLOBAL = HANDLE;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes);
LPVOID GlobalLock(HGLOBAL memory);
BOOL GlobalUnlock(HGLOBAL memory);
std::size_t GlobalSize(HGLOBAL memory);
HGLOBAL GlobalFree(HGLOBAL memory);  // nullptr on success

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
