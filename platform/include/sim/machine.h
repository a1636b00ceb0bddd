#pragma once
// Control face of the platform stand-in: describes the simulated Windows
// machine, reads back what the system asked of it, and makes chosen calls
// fail. Tests and the default configuration use it; product code never does.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/audio.h"
#include "sim/d3d12.h"
#include "sim/graphics.h"
#include "sim/nvenc.h"
#include "sim/amf.h"
#include "win/setupapi.h"
#include "win/types.h"
#include "win/user32.h"

namespace sim {

// Back to the default machine: Windows 10 build 19045, SYSTEMROOT C:\Windows,
// one 1920x1080 primary monitor (\\.\DISPLAY1, 96 DPI, 60 Hz) on the one
// graphics adapter (sim::default_adapter(), its desktop black), one audio
// render endpoint, mouse
// acceleration on ({6, 10, 1}), pointer speed 10, the cursor at (960, 540)
// and not confined, no windows, the System,
// Display and XUSB setup classes and no devices, no injected failures,
// nothing recorded.
void reset();

// ---- operating system ----
struct OsVersion {
  DWORD major;
  DWORD minor;
  DWORD build;  // as RtlGetNtVersionNumbers reports it, upper bits included
};
void set_os_version(OsVersion version);
OsVersion os_version();

// Environment defaults of the simulated machine, used for names the real
// process environment lacks. nullopt removes a default.
void set_default_env(const std::string &name, std::optional<std::string> value);

// Simulated system modules ("ntdll.dll", "user32.dll", "kernel32.dll",
// "mferror.dll", "slc.dll", "nvEncodeAPI64.dll", "d3d12.dll") and their exports.
// A removed module can no longer be loaded by name; a removed export is no
// longer found. Unknown names throw std::invalid_argument.
void remove_module(const std::string &name);
void remove_export(const std::string &module, const std::string &export_name);
// Adds or replaces a text in a simulated module's message table
// ("kernel32.dll" holds the system's). UTF-8; end it with ".\r\n" as
// Windows' texts do.
void set_message_text(const std::string &module, DWORD message_id, const std::string &text);
// A version resource for a file path (any slash, any case) that is not a
// simulated module; nullopt removes it.
struct FileVersion {
  std::uint64_t file_version;     // four 16-bit parts, most significant first
  std::uint64_t product_version;
  DWORD translation;              // language in the low word, code page in the high word
  std::vector<std::pair<std::string, std::string>> strings;  // StringFileInfo names and values
};
void set_file_version(const std::string &path, std::optional<FileVersion> version);
// Loads not yet matched by FreeLibrary. Kept across reset(): handles that
// callers hold stay valid.
std::size_t module_load_count(const std::string &name);
// The calling thread's error mode when LoadLibraryExW last ran (on any
// thread); 0 when none ran since reset().
DWORD error_mode_at_last_load();

// ---- process settings, as recorded ----
DWORD priority_class();
std::uintptr_t dpi_awareness_context();  // the raw value last set, 0 when never
// The standing request (ES_CONTINUOUS alone when none). Windows keeps one per
// thread; the stand-in keeps one for the process.
EXECUTION_STATE execution_state();
// The flags of every SetThreadExecutionState call, failed ones included.
std::vector<EXECUTION_STATE> execution_state_calls();

// ---- mouse parameters (SPI_GETMOUSE / SPI_SETMOUSE) ----
struct MouseParams {
  int threshold1;
  int threshold2;
  int acceleration;
  bool operator==(const MouseParams &) const = default;
};
void set_mouse_params(MouseParams params);
MouseParams mouse_params();

// Pointer speed (SPI_GETMOUSESPEED), 1 to 20 on Windows; 10 by default.
// Any value is kept, so a test can describe a broken setting.
void set_mouse_speed(int speed);

// ---- monitors and their display modes ----
struct DisplayMode {
  DWORD width;
  DWORD height;
  DWORD frequency = 60;
  DWORD bits_per_pixel = 32;
  bool interlaced = false;
  bool operator==(const DisplayMode &) const = default;
};
// The modes a monitor lists when a description names none: common sizes up
// to its own, 32 bits per pixel at 60 Hz, the smallest first.
std::vector<DisplayMode> default_modes(DWORD width, DWORD height);

struct Monitor {
  RECT rect;
  bool primary;
  std::string device_name = {};  // empty: "\\.\DISPLAYn", n its place from 1
  UINT dpi_x = 96;
  UINT dpi_y = 96;
  // The driver's list in EnumDisplaySettings order (index 0 first); empty:
  // default_modes of the rectangle's size.
  std::vector<DisplayMode> modes = {};
  // The mode in use; empty: the rectangle's size, 32 bits, 60 Hz.
  std::optional<DisplayMode> current = {};
  // The graphics adapter (index into sim::adapters()) the monitor is an
  // output of; DXGI lists it among that adapter's outputs.
  std::size_t adapter = 0;
};
void set_monitors(std::vector<Monitor> monitors);
// The monitors as the machine has them now (names, modes and current mode
// filled in; rectangles follow mode changes).
std::vector<Monitor> monitors();
// Mode changes applied through ChangeDisplaySettingsExA, in order.
struct ModeChange {
  std::string device_name;
  DisplayMode mode;
  DWORD flags;
};
std::vector<ModeChange> mode_changes();

// Loads a machine description (JSON) over the defaults:
//   {"mouse_speed": 10,
//    "monitors": [{"device": "\\\\.\\DISPLAY1", "rect": [0, 0, 1920, 1080],
//                  "primary": true, "dpi": [96, 96], "adapter": 0,
//                  "modes": [{"width": 1920, "height": 1080, "hz": 60,
//                             "bpp": 32, "interlaced": false}],
//                  "current": {"width": 1920, "height": 1080, "hz": 60}}]}
// Every key is optional. Malformed text or a wrong shape throws
// std::invalid_argument and changes nothing.
void load_description(const std::string &json);

// ---- window messages ----
// Sends WM_DISPLAYCHANGE to every top-level window, as a mode change does
// (posted here; wParam 32 bits per pixel, lParam the primary monitor's size).
void broadcast_display_change();
// Replaces the clipboard text and notifies every clipboard-format listener.
void set_clipboard_text(const std::string &utf8);
std::optional<std::string> clipboard_text();
// All bytes (GlobalSize) of the global memory the clipboard holds: what
// SetClipboardData was given, or what GetClipboardData made; nullopt when it
// holds none.
std::optional<std::vector<BYTE>> clipboard_memory_bytes();
std::size_t live_window_count();
bool window_class_registered(const std::string &name);
// The instance handle a class was registered with; nullopt when none is.
std::optional<HINSTANCE> window_class_module(const std::string &name);
std::size_t clipboard_listener_count();
std::size_t session_notification_count();
// The longest time-out any MsgWaitForMultipleObjectsEx call asked for
// (0xFFFFFFFF for a wait without one); 0 before the first call.
DWORD longest_message_wait();

// ---- cursor, window positions and input injection (user32) ----
// The cursor starts at (960, 540), the default monitor's centre. It is kept
// inside the desktop (the monitors' bounding box) and the clip rectangle:
// placing it, injected moves and ClipCursor clamp it, and so does reading it
// after the monitors changed.
POINT cursor_pos();
void set_cursor_pos(POINT point);
std::size_t cursor_pos_reads();  // GetCursorPos calls that succeeded
std::optional<RECT> cursor_clip();
// ClipCursor calls in order; nullopt for a release.
std::vector<std::optional<RECT>> clip_cursor_calls();

struct WindowPosCall {
  HWND window;
  HWND insert_after;
  int x;
  int y;
  int cx;
  int cy;
  UINT flags;
  bool operator==(const WindowPosCall &) const = default;
};
// Every SetWindowPos call, for windows of this process or not.
std::vector<WindowPosCall> window_pos_calls();

// The calls of the injection exports that were accepted, each with its
// records. Absolute moves place the cursor at origin + coordinate x size /
// 65536 of the virtual screen (VIRTUALDESK) or of the primary monitor;
// relative moves add their deltas unaccelerated.
std::vector<std::vector<INJECTED_INPUT_MOUSE_INFO>> mouse_injections();
std::vector<std::vector<INJECTED_INPUT_KEYBOARD_INFO>> keyboard_injections();
struct PointerDevice {
  DWORD type;  // PT_TOUCH or PT_PEN
  UINT max_count;
  BOOL reserved;
  DWORD mode;
  bool operator==(const PointerDevice &) const = default;
};
// Devices made by InitializePointerDeviceInjection since reset(), in order.
// Their handles stay good across reset(): a device lives as long as the process.
std::vector<PointerDevice> pointer_devices();
struct PointerInjection {
  DWORD device_type;
  std::vector<POINTER_TYPE_INFO> records;
};
std::vector<PointerInjection> pointer_injections();

// ---- devices (SetupAPI, newdev, device files) ----
// The XUSB class (Xbox 360 controllers), which Windows ships installed.
inline constexpr GUID kXusbClass = {0xd61ca365, 0x5af4, 0x4486, {0x99, 0x8b, 0x9d, 0xb4, 0x73, 0x4c, 0x6c, 0xa3}};
inline constexpr GUID kSystemClass = {0x4d36e97d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
inline constexpr GUID kDisplayClass = {0x4d36e968, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
// The device interface of the virtual game-pad bus: a device exposing it
// answers the pad bus's requests (below).
inline constexpr GUID kPadBusInterface = {0xfa19f1df, 0x3226, 0x441a, {0xba, 0x5b, 0x40, 0xf6, 0xeb, 0x8a, 0xb6, 0xb1}};

// Installed setup classes: System, Display and XUSB by default.
void set_setup_classes(std::vector<GUID> classes);

// A device property as SetupDiGetDevicePropertyW reports it: a DEVPROPTYPE
// and raw bytes, so a test can give a property the wrong type or size.
struct DeviceProperty {
  DEVPROPKEY key;
  DEVPROPTYPE type;
  std::vector<BYTE> data;
  bool operator==(const DeviceProperty &) const = default;
};
struct Device {
  std::string instance_id;                // "ROOT\SYSTEM\0000"
  GUID class_guid;
  std::vector<std::string> hardware_ids;  // as the multi-string held them
  std::vector<GUID> interfaces;           // exposed while present
  bool present = true;
  std::string driver_inf = {};            // file name of the installed package
  std::vector<DeviceProperty> properties = {};
};
// Adds a device, or replaces the one with its instance id (any case) in
// place, present or removed.
void add_device(Device device);
std::vector<Device> devices();
// A display adapter's device node: Display class, present, with DeviceDesc
// (DEVPROP_TYPE_STRING) and AdapterLuid (DEVPROP_TYPE_UINT64, LowPart first)
// properties.
struct DisplayNode {
  std::string instance_id;  // "PCI\VEN_10DE&DEV_2484&SUBSYS_146B10DE&REV_A1\4&1A2B3C4D&0&0008"
  std::string description;  // UTF-8
  LUID adapter_luid;
};
Device display_node(const DisplayNode &node);
void add_display_node(const DisplayNode &node);  // add_device(display_node(node))
// The device is no longer present (Windows keeps a removed device's node):
// present-only sets and device files leave it out. False when no device has
// the instance id.
bool remove_device(const std::string &instance_id);
// The interface path of a device's interface, as SetupAPI reports it.
std::string device_interface_path(const std::string &instance_id, const GUID &interface_guid);
// File names of the INFs staged by DiInstallDriverA, in order.
std::vector<std::string> driver_packages();
// DiInstallDriverA calls, failed ones included.
std::size_t driver_install_calls();

// The pad bus: requests as received, the serials plugged in, and switches
// for its answers. Without an answer set, the bus checks each request's
// exact bytes (ERROR_INVALID_PARAMETER otherwise), answers unplugging with
// nothing plugged and reports for a serial not plugged with
// ERROR_NO_SUCH_DEVICE, and puts the readiness byte last in a report's
// answer.
struct PadRequest {
  DWORD code;
  std::vector<BYTE> input;
  DWORD output_size;
};
std::vector<PadRequest> pad_requests();
std::vector<DWORD> plugged_pads();  // serials, ascending
// The last report's 12 state bytes for a serial; nullopt before any.
std::optional<std::vector<BYTE>> pad_state(DWORD serial);
struct PadAnswer {
  bool fail = false;                 // DeviceIoControl returns FALSE
  DWORD error = 0;                   // the last error then (0 allowed)
  std::optional<DWORD> returned{};   // bytes reported, instead of the true count
};
// From now on every request with this code gets this answer (nullopt: the
// bus answers by itself again).
void set_pad_answer(DWORD code, std::optional<PadAnswer> answer);
void set_pad_readiness(BYTE readiness);  // 1 by default

// ---- registry (HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE) ----
// Key paths are "\"-separated below the root, as RegCreateKeyExA takes them;
// names ignore case. A malformed path (empty component) throws
// std::invalid_argument. reset() leaves each hive with its SOFTWARE key only.
enum class RegistryRoot { CurrentUser, LocalMachine };
struct RegistryValue {
  DWORD type;
  std::vector<BYTE> data;
  bool operator==(const RegistryValue &) const = default;
};
// Stores a value, creating the key and its parents.
void set_registry_value(RegistryRoot root, const std::string &key_path, const std::string &name,
                        RegistryValue value);
std::optional<RegistryValue> registry_value(RegistryRoot root, const std::string &key_path,
                                            const std::string &name);
bool registry_key_exists(RegistryRoot root, const std::string &key_path);
// Limits the rights an open of the key may ask for (KEY_ALL_ACCESS is
// everything); an open asking for more fails with ERROR_ACCESS_DENIED, and
// without KEY_CREATE_SUB_KEY no key can be created below it. Creates the key.
void restrict_registry_key(RegistryRoot root, const std::string &key_path, DWORD allowed);
// Runs before each RegQueryValueExA (on the caller's thread, outside the
// registry's lock, so it may change values); nullptr removes it.
void set_registry_query_hook(std::function<void()> hook);
// Handles from RegCreateKeyExA not yet closed.
std::size_t open_registry_key_count();

// ---- kernel objects ----
// Device: a device file opened by interface path (CreateFileA).
// SharedResource: an NT handle of a shared texture (CreateSharedHandle).
// Process: a handle from OpenProcess.
// SharedResource: a Direct3D 11 texture's NT handle (also made by
// ID3D12Device::CreateSharedHandle for a resource opened from one);
// SharedHeap and SharedFence: Direct3D 12 heaps and fences.
enum class HandleKind { Event, WaitableTimer, Thread, Device, SharedResource, Process, SharedHeap, SharedFence };
// Handles of the kind not yet closed.
std::size_t open_handle_count(HandleKind kind);
// TerminateThread calls, in order.
struct TerminatedThread {
  DWORD thread_id;
  DWORD exit_code;
  bool operator==(const TerminatedThread &) const = default;
};
std::vector<TerminatedThread> terminated_threads();
// The watchdog: a stand-in wait that blocks longer than `limit` aborts the
// process, naming the wait and the thread. Off by default (nullopt) and after
// reset(); the test fixture turns it on.
void set_watchdog(std::optional<std::chrono::milliseconds> limit);

// ---- time ----
// The manual clock: when on, QueryPerformanceCounter, GetTickCount(64) and
// the system and local time read the manual values, which only the calls
// below move; counter and system time move apart, as a test chooses. Turning
// it on starts both from the real readings. Waits, timers and Sleep stay on
// the real clock. reset() turns it off.
void set_manual_clock(bool on);
void advance_counter(std::int64_t ticks);        // 10,000,000 per second
void advance_system_time(std::int64_t hundred_ns);
void set_system_time(std::uint64_t file_time);   // 100 ns since 1601-01-01 UTC
// Local time is system time plus this many minutes (default 0: the machine
// runs on UTC).
void set_local_time_offset(int minutes);

// ---- desktops, multimedia scheduling, timer periods ----
// The input desktop is the secure one: OpenInputDesktop fails with
// ERROR_ACCESS_DENIED. reset() clears it.
void set_input_desktop_secure(bool secure);
std::size_t open_desktop_count();
// What a thread (by GetCurrentThreadId) asked for.
struct ThreadSchedule {
  int desktop_switches = 0;              // successful SetThreadDesktop calls
  std::optional<std::string> task;       // the multimedia task joined
  int task_priority = 0;                 // AVRT_PRIORITY
  std::vector<UINT> timer_periods;       // begun and not yet ended
};
ThreadSchedule thread_schedule(DWORD thread_id);

// ---- COM ----
// CoCreateInstance of `clsid` calls the factory with the outer object (null
// unless aggregated), the IID and the out pointer; it returns the HRESULT.
// A class that is not aggregatable refuses an outer object with
// CLASS_E_NOAGGREGATION before the factory runs. reset() empties the table.
using ComFactory = std::function<HRESULT(void *outer, const GUID &iid, void **object)>;
void register_com_class(const GUID &clsid, ComFactory factory, bool aggregatable = false);
// COM objects the stand-in made (error info) and not yet released.
long live_com_object_count();

// ---- Media Foundation ----
// The hardware video encoders MFTEnum2 lists for an adapter (none by
// default); each activation object carries the friendly name, the CLSID
// (created through the class table) and the hardware URL.
struct HardwareEncoder {
  std::string friendly_name;  // UTF-8
  GUID clsid;
  std::string hardware_url;   // MFT_ENUM_HARDWARE_URL_Attribute
  GUID output_subtype;        // MFVideoFormat_H264, MFVideoFormat_HEVC, ...
};
void set_hardware_encoders(LUID adapter, std::vector<HardwareEncoder> encoders);
// MFStartup calls not yet matched by MFShutdown.
int media_startup_count();
// Threads the work queues made to wait for waiting items since the process
// started; an idle one waits for the next item a while before it ends.
std::size_t media_wait_threads_started();
// The work queues' pool of workers grows while items wait for one; a worker
// idle for `life` (10 s unless set; the machine's restore sets it back) ends.
void set_media_worker_idle_life(std::chrono::milliseconds life);
std::size_t media_workers();
// Blocks until no work item is queued or running on any work queue
// (scheduled and waiting items not yet due do not count).
void wait_media_queues_idle();
// The system transform `clsid` refuses input types of `subtype`
// (MF_E_INVALIDMEDIATYPE).
void refuse_transform_input(const GUID &clsid, const GUID &subtype);
// Types the system transforms accepted (SetInputType/SetOutputType), in
// order; the latest 1024.
struct TransformTypeSet {
  GUID clsid;
  bool input;
  GUID major_type;
  GUID subtype;
  UINT width;   // MF_MT_FRAME_SIZE, 0 when absent
  UINT height;
  UINT channels;            // MF_MT_AUDIO_NUM_CHANNELS, 0 when absent
  UINT samples_per_second;  // MF_MT_AUDIO_SAMPLES_PER_SECOND, 0 when absent
};
std::vector<TransformTypeSet> transform_types_set();

// ---- failure injection ----
// After `after` calls of the named stand-in function have passed, the next
// `times` calls (for example of "LoadLibraryExW", "CreateEventW",
// "CoCreateInstance") fail: functions returning an HRESULT return `error` as
// it, the registry functions return it as their status, and the others set
// it as the thread's last error. A name the stand-in cannot fail throws
// std::invalid_argument; times <= 0 disarms the name.
void fail_call(const std::string &function, DWORD error, int times = 1, int after = 0);

}  // namespace sim
