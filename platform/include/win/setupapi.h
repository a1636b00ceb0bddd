#pragma once
// The device manager: setup classes, device-information sets, device
// interfaces, root-enumerated devices and driver packages (SetupAPI and
// newdev), and device files opened by interface path (CreateFileA,
// DeviceIoControl, CloseHandle).
#include <cstddef>

#include "win/types.h"

using HDEVINFO = void *;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

inline constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
// SetupAPI's own codes (customer bit and facility set, as Windows has them).
inline constexpr DWORD ERROR_INVALID_CLASS = 0xE0000209;
inline constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
inline constexpr DWORD ERROR_DEVINST_ALREADY_EXISTS = 0xE0000207;
inline constexpr DWORD ERROR_NO_DRIVER_SELECTED = 0xE0000203;

// SetupDiGetClassDevs flags
inline constexpr DWORD DIGCF_PRESENT = 0x00000002;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;
// SetupDiCreateDeviceInfo flags
inline constexpr DWORD DICD_GENERATE_ID = 0x00000001;
// Device registry properties
inline constexpr DWORD SPDRP_HARDWAREID = 0x00000001;
// Class installer functions
inline constexpr DWORD DIF_REGISTERDEVICE = 0x00000019;
// DiInstallDriver flags
inline constexpr DWORD DIIRFLAG_FORCE_INF = 0x00000002;

struct SP_DEVINFO_DATA {
  DWORD cbSize;  // sizeof(SP_DEVINFO_DATA)
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
static_assert(sizeof(SP_DEVINFO_DATA) == 32);

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;  // sizeof(SP_DEVICE_INTERFACE_DATA)
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);

// Variable length: DevicePath runs on past the record. cbSize is the size of
// the fixed part, 8 on 64-bit Windows.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  CHAR DevicePath[1];
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8);

// The installed setup classes. With no room, FALSE with
// ERROR_INSUFFICIENT_BUFFER and the count needed in *required.
BOOL SetupDiBuildClassInfoList(DWORD flags, GUID *class_guids, DWORD size, DWORD *required);

// A set of the devices of a class (or, with DIGCF_DEVICEINTERFACE, of the
// devices exposing an interface class); INVALID_HANDLE_VALUE on failure.
HDEVINFO SetupDiGetClassDevsA(const GUID *class_guid, LPCSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA *device, const GUID *interface_guid,
                                 DWORD index, SP_DEVICE_INTERFACE_DATA *data);
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA *data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail, DWORD detail_size,
                                      DWORD *required, SP_DEVINFO_DATA *device);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

// An empty set for new devices of a class.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID *class_guid, HWND parent);
// A new device in the set, not yet registered. With DICD_GENERATE_ID the
// instance id is "ROOT\<NAME>\nnnn".
BOOL SetupDiCreateDeviceInfoA(HDEVINFO set, LPCSTR device_name, const GUID *class_guid,
                              LPCSTR description, HWND parent, DWORD flags, SP_DEVINFO_DATA *device);
// SPDRP_HARDWAREID only: a multi-string (each id NUL-terminated, one more
// NUL at the end), size in bytes counting both NULs. Anything else is
// ERROR_INVALID_DATA.
BOOL SetupDiSetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA *device, DWORD property,
                                       const BYTE *buffer, DWORD size);
// DIF_REGISTERDEVICE only: the new device joins the machine as a present,
// root-enumerated device without a driver.
BOOL SetupDiCallClassInstaller(DWORD function, HDEVINFO set, SP_DEVINFO_DATA *device);

// newdev: stages the INF's driver package (a file path; either slash) and
// installs it on every present device whose hardware id the INF names
// (compared regardless of case). The package's device interfaces
// ("AddInterface" in its .Interfaces sections) then appear on those devices.
BOOL DiInstallDriverA(HWND parent, LPCSTR inf_path, DWORD flags, BOOL *need_reboot);

// Device files: only device interface paths ("\\?\...") are simulated.
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES *security,
                   DWORD disposition, DWORD flags, HANDLE template_file);
// Synchronous only: `overlapped` must be null.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                     DWORD out_size, DWORD *returned, OVERLAPPED *overlapped);
// Device handles only, until kernel objects are simulated.
BOOL CloseHandle(HANDLE handle);
