#pragma once
// The parts of user32 that the system calls: mouse parameters, monitors, the
// window and message services behind the hidden notification window, the
// cursor and input injection.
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
// The topmost visible, not minimised top-level window whose rectangle holds
// the point; nullptr when none does.
HWND WindowFromPoint(POINT point);
// The window's thread; *process_id its process (this one for windows made
// with CreateWindowExA).
DWORD GetWindowThreadProcessId(HWND window, LPDWORD process_id);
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

// The virtual screen: the bounding box of every monitor. Other indices are
// not simulated and give 0, as an unknown index does on Windows.
inline constexpr int SM_XVIRTUALSCREEN = 76;
inline constexpr int SM_YVIRTUALSCREEN = 77;
inline constexpr int SM_CXVIRTUALSCREEN = 78;
inline constexpr int SM_CYVIRTUALSCREEN = 79;
int GetSystemMetrics(int index);

// The cursor, in virtual-screen pixels. A null rectangle releases the
// confinement; the cursor is moved into a new one.
BOOL GetCursorPos(POINT *point);
BOOL ClipCursor(const RECT *rect);

// Moves, sizes and reorders a window (every call is also recorded). The
// insert-after window is HWND_TOP, HWND_BOTTOM, HWND_TOPMOST, HWND_NOTOPMOST
// or a window the moved one goes right below.
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;
#define HWND_TOP (reinterpret_cast<HWND>(static_cast<std::intptr_t>(0)))
#define HWND_BOTTOM (reinterpret_cast<HWND>(static_cast<std::intptr_t>(1)))
#define HWND_TOPMOST (reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1)))
#define HWND_NOTOPMOST (reinterpret_cast<HWND>(static_cast<std::intptr_t>(-2)))
BOOL SetWindowPos(HWND window, HWND insert_after, int x, int y, int cx, int cy, UINT flags);

// Top-level windows of the desktop, this process's and the simulated
// processes' (sim/windows.h), in Z order: topmost first.
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_MINIMIZE = 0x20000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD WS_MAXIMIZE = 0x01000000;
inline constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr DWORD WS_EX_TOPMOST = 0x00000008;
inline constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr UINT GW_HWNDFIRST = 0;
inline constexpr UINT GW_HWNDLAST = 1;
inline constexpr UINT GW_HWNDNEXT = 2;  // the window below
inline constexpr UINT GW_HWNDPREV = 3;  // the window above
inline constexpr UINT GW_OWNER = 4;

using WNDENUMPROC = BOOL (*)(HWND, LPARAM);
// Calls back for each top-level window, topmost first, until it answers FALSE.
BOOL EnumWindows(WNDENUMPROC callback, LPARAM data);
BOOL IsWindow(HWND window);
BOOL IsWindowVisible(HWND window);
BOOL IsWindowEnabled(HWND window);
BOOL IsIconic(HWND window);
BOOL IsZoomed(HWND window);
BOOL GetWindowRect(HWND window, RECT *rect);
LONG GetWindowLongW(HWND window, int index);
HWND GetWindow(HWND window, UINT command);
HWND GetForegroundWindow();
// Activates the window and brings it to the top of its band.
BOOL SetForegroundWindow(HWND window);
// The class name, NUL-terminated and cut to fit; the length copied, 0 on failure.
UINT RealGetWindowClassW(HWND window, LPWSTR name, UINT size);
int GetClassNameW(HWND window, LPWSTR name, int size);

// Window placement (44 bytes, as on Windows).
inline constexpr UINT SW_HIDE = 0;
inline constexpr UINT SW_SHOWNORMAL = 1;
inline constexpr UINT SW_NORMAL = 1;
inline constexpr UINT SW_SHOWMINIMIZED = 2;
inline constexpr UINT SW_SHOWMAXIMIZED = 3;
inline constexpr UINT SW_MAXIMIZE = 3;
inline constexpr UINT SW_MINIMIZE = 6;
inline constexpr UINT SW_RESTORE = 9;
inline constexpr UINT WPF_SETMINPOSITION = 0x0001;
struct WINDOWPLACEMENT {
  UINT length;
  UINT flags;
  UINT showCmd;
  POINT ptMinPosition;
  POINT ptMaxPosition;
  RECT rcNormalPosition;
};
static_assert(sizeof(WINDOWPLACEMENT) == 44);
// placement->length must be sizeof(WINDOWPLACEMENT).
BOOL GetWindowPlacement(HWND window, WINDOWPLACEMENT *placement);
BOOL SetWindowPlacement(HWND window, const WINDOWPLACEMENT *placement);

// Sent messages. WM_SYSCOMMAND's SC_RESTORE, SC_MINIMIZE and SC_MAXIMIZE act
// on the window's state for any window; a window of the calling thread also
// gets the message in its procedure.
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr WPARAM SC_MINIMIZE = 0xF020;
inline constexpr WPARAM SC_MAXIMIZE = 0xF030;
inline constexpr WPARAM SC_RESTORE = 0xF120;
LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// WinEvent hooks. Out-of-context events wait in the hooking thread's queue
// and reach the callback while that thread peeks at its messages
// (PeekMessageW); the queue's waits wake for them.
struct HWINEVENTHOOK__;
using HWINEVENTHOOK = HWINEVENTHOOK__ *;
using WINEVENTPROC = void (*)(HWINEVENTHOOK hook, DWORD event, HWND window, LONG object_id, LONG child_id,
                              DWORD event_thread, DWORD event_time);
inline constexpr DWORD WINEVENT_OUTOFCONTEXT = 0x0000;
inline constexpr DWORD WINEVENT_SKIPOWNTHREAD = 0x0001;
inline constexpr DWORD WINEVENT_SKIPOWNPROCESS = 0x0002;
inline constexpr DWORD WINEVENT_INCONTEXT = 0x0004;
inline constexpr DWORD EVENT_SYSTEM_FOREGROUND = 0x0003;
inline constexpr DWORD EVENT_SYSTEM_MINIMIZESTART = 0x0016;
inline constexpr DWORD EVENT_SYSTEM_MINIMIZEEND = 0x0017;
inline constexpr DWORD EVENT_OBJECT_CREATE = 0x8000;
inline constexpr DWORD EVENT_OBJECT_DESTROY = 0x8001;
inline constexpr DWORD EVENT_OBJECT_SHOW = 0x8002;
inline constexpr DWORD EVENT_OBJECT_HIDE = 0x8003;
inline constexpr DWORD EVENT_OBJECT_REORDER = 0x8004;
inline constexpr DWORD EVENT_OBJECT_LOCATIONCHANGE = 0x800B;
inline constexpr LONG OBJID_WINDOW = 0;
inline constexpr LONG CHILDID_SELF = 0;
// Only out-of-context hooks (WINEVENT_INCONTEXT: ERROR_NOT_SUPPORTED).
HWINEVENTHOOK SetWinEventHook(DWORD event_min, DWORD event_max, HMODULE module, WINEVENTPROC callback,
                              DWORD process_id, DWORD thread_id, DWORD flags);
BOOL UnhookWinEvent(HWINEVENTHOOK hook);
inline constexpr DWORD QS_ALLEVENTS = 0x1CBF;
// The A forms plus the WinEvents waiting for the calling thread, delivered first.
BOOL PeekMessageW(MSG *msg, HWND window, UINT filter_min, UINT filter_max, UINT remove);
LRESULT DispatchMessageW(const MSG *msg);

// A virtual key's scan code; with _EX, extended keys carry the 0xE0 prefix
// in the high byte. 0: the key has no scan code.
inline constexpr UINT MAPVK_VK_TO_VSC = 0;
inline constexpr UINT MAPVK_VK_TO_VSC_EX = 4;
UINT MapVirtualKeyA(UINT code, UINT map_type);

// Input injection. user32 exports these, but they are looked up at run time
// with GetProcAddress; these are their shapes and records.
struct INJECTED_INPUT_MOUSE_INFO {
  int DeltaX;
  int DeltaY;
  DWORD MouseData;
  DWORD MouseOptions;
  DWORD TimeOffsetInMilliseconds;
  ULONG_PTR ExtraInfo;
};
static_assert(sizeof(INJECTED_INPUT_MOUSE_INFO) == 32);
inline constexpr DWORD INJECTED_INPUT_MOUSE_OPTIONS_MOVE = 0x0001;
inline constexpr DWORD INJECTED_INPUT_MOUSE_OPTIONS_LEFTDOWN = 0x0002;
inline constexpr DWORD INJECTED_INPUT_MOUSE_OPTIONS_LEFTUP = 0x0004;
inline constexpr DWORD INJECTED_INPUT_MOUSE_OPTIONS_RIGHTDOWN = 0x0008;
inline constexpr DWORD INJECTED_INPUT_MOUSE_OPTIONS_RIGHTUP = 0x0010;
inline constexpr DWORD INJECTED_INPUT_MOUSE_OPTIONS_MIDDLEDOWN = 0x0020;
inline constexpr DWORD INJECTED_INPUT_MOUSE_OPTIONS_MIDDLEUP = 0x0040;
inline constexpr DWORD INJECTED_INPUT_MOUSE_OPTIONS_XDOWN = 0x0080;
inline constexpr DWORD INJECTED_INPUT_MOUSE_OPTIONS_XUP = 0x0100;
inline constexpr DWORD INJECTED_INPUT_MOUSE_OPTIONS_WHEEL = 0x0800;
inline constexpr DWORD INJECTED_INPUT_MOUSE_OPTIONS_HWHEEL = 0x1000;
inline constexpr DWORD INJECTED_INPUT_MOUSE_OPTIONS_MOVENOCOALESCE = 0x2000;
inline constexpr DWORD INJECTED_INPUT_MOUSE_OPTIONS_VIRTUALDESK = 0x4000;
inline constexpr DWORD INJECTED_INPUT_MOUSE_OPTIONS_ABSOLUTE = 0x8000;

struct INJECTED_INPUT_KEYBOARD_INFO {
  WORD VirtualKey;
  WORD ScanCode;
  DWORD KeyOptions;
  DWORD TimeOffsetInMilliseconds;
  ULONG_PTR ExtraInfo;
};
static_assert(sizeof(INJECTED_INPUT_KEYBOARD_INFO) == 24);
inline constexpr DWORD INJECTED_INPUT_KEYBOARD_OPTIONS_EXTENDEDKEY = 0x0001;
inline constexpr DWORD INJECTED_INPUT_KEYBOARD_OPTIONS_KEYUP = 0x0002;
inline constexpr DWORD INJECTED_INPUT_KEYBOARD_OPTIONS_UNICODE = 0x0004;
inline constexpr DWORD INJECTED_INPUT_KEYBOARD_OPTIONS_SCANCODE = 0x0008;

// Pointer input records (touch and pen).
inline constexpr DWORD PT_POINTER = 1;
inline constexpr DWORD PT_TOUCH = 2;
inline constexpr DWORD PT_PEN = 3;
inline constexpr DWORD PT_MOUSE = 4;
inline constexpr DWORD POINTER_FEEDBACK_DEFAULT = 1;
inline constexpr DWORD POINTER_FEEDBACK_INDIRECT = 2;
inline constexpr DWORD POINTER_FEEDBACK_NONE = 3;
inline constexpr UINT MAX_TOUCH_COUNT = 256;
inline constexpr DWORD PEN_MASK_PRESSURE = 0x1;
inline constexpr DWORD PEN_MASK_ROTATION = 0x2;
inline constexpr DWORD PEN_MASK_TILT_X = 0x4;
inline constexpr DWORD PEN_MASK_TILT_Y = 0x8;

struct POINTER_INFO {
  DWORD pointerType;
  UINT pointerId;
  UINT frameId;
  DWORD pointerFlags;
  HANDLE sourceDevice;
  HWND hwndTarget;
  POINT ptPixelLocation;
  POINT ptHimetricLocation;
  POINT ptPixelLocationRaw;
  POINT ptHimetricLocationRaw;
  DWORD dwTime;
  UINT historyCount;
  std::int32_t InputData;
  DWORD dwKeyStates;
  std::uint64_t PerformanceCount;
  DWORD ButtonChangeType;
};
static_assert(sizeof(POINTER_INFO) == 96);

struct POINTER_TOUCH_INFO {
  POINTER_INFO pointerInfo;
  DWORD touchFlags;
  DWORD touchMask;
  RECT rcContact;
  RECT rcContactRaw;
  UINT orientation;
  UINT pressure;
};
static_assert(sizeof(POINTER_TOUCH_INFO) == 144);

struct POINTER_PEN_INFO {
  POINTER_INFO pointerInfo;
  DWORD penFlags;
  DWORD penMask;
  UINT pressure;
  UINT rotation;
  std::int32_t tiltX;
  std::int32_t tiltY;
};
static_assert(sizeof(POINTER_PEN_INFO) == 120);

struct POINTER_TYPE_INFO {
  DWORD type;  // PT_TOUCH or PT_PEN: which member of the union is meant
  union {
    POINTER_TOUCH_INFO touchInfo;
    POINTER_PEN_INFO penInfo;
  };
};
static_assert(sizeof(POINTER_TYPE_INFO) == 152);

using InjectMouseInputFn = BOOL (*)(const INJECTED_INPUT_MOUSE_INFO *inputs, UINT count);
using InjectKeyboardInputFn = BOOL (*)(const INJECTED_INPUT_KEYBOARD_INFO *inputs, UINT count);
// Makes a synthetic pointer device of one type (PT_TOUCH or PT_PEN) for up
// to max_count contacts (1 to MAX_TOUCH_COUNT) and stores its handle, which
// lives as long as the process.
using InitializePointerDeviceInjectionFn = BOOL (*)(DWORD pointer_type, UINT max_count,
                                                    BOOL reserved, DWORD mode, HANDLE *device);
// The records' type must be the device's.
using InjectPointerInputFn = BOOL (*)(HANDLE device, const POINTER_TYPE_INFO *inputs, UINT count);

// Remote Desktop Services session notifications
inline constexpr DWORD NOTIFY_FOR_THIS_SESSION = 0;
BOOL WTSRegisterSessionNotification(HWND window, DWORD flags);
BOOL WTSUnRegisterSessionNotification(HWND window);
