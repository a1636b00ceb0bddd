/*
 * Drives virtual game pads by sending fixed-size byte records to a bus device through
 * DeviceIoControl. Creating the manager checks for the XUSB setup class, then looks up the bus
 * device, installing it from an embedded archive and looking again if it is absent. The bus object
 * owns the device handle and checks slot numbers, while a single helper judges the outcome of each
 * request. On destruction the manager unplugs the pads first, while the handle is still open.
 */
#include "input/gamepad_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "system/windows/driver/driver.hpp"
#include "win/setupapi.h"
#include "zp/log.hpp"

namespace zp::input {

namespace {

constexpr char kXoutputTarget[] = "runtime::input::gamepad::xoutput";
constexpr char kManagerTarget[] = "runtime::input::gamepad::windows";
constexpr char kBusTarget[] = "zephane_gamepad";
constexpr char kXusbMissing[] = "xusb21 driver MUST be installed to use gamepads";

constexpr DWORD kPlugIn = 0x2AA004;
constexpr DWORD kUnplug = 0x2AA008;
constexpr DWORD kReport = 0x2AE010;
// Valid slots are 0 to 3, sent as serials 1 to 4. That leaves serial 0 free to mean every
// controller in unplug_all.
constexpr std::uint32_t kSlots = 4;

constexpr GUID kSystemClassGuid = {0x4d36e97d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// Affects only how io_control reports a failure; the control code is passed separately, so the two
// must agree at each call.
enum class Request { PlugIn, Unplug, Report };

// Writes the low byte first whatever the host's byte order: 28 becomes 1C 00 00 00.
void put_u32(std::uint8_t *at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t *at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

std::string win32_error(DWORD code) { return fmt::format("WIN32_ERROR({})", code); }

// One request, judged the same way for all three kinds.
Result<void> io_control(HANDLE bus, Request kind, DWORD code, void *in, DWORD in_size, void *out,
                        DWORD out_size) {
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(bus, code, in, in_size, out, out_size, &returned, nullptr);
  // Read straight after the request, before logging or formatting can change it.
  const DWORD last = GetLastError();
  // Some drivers fail a request they carried out and leave no error behind.
  if (ok || last == ERROR_SUCCESS) {
    // Success also needs the exact output size: 0 for plug-in and unplug, which pass no buffer,
    // and 10 for a report.
    if (returned == out_size) return {};
    ZP_LOG_WARN(kBusTarget, "DeviceIoControl returned less bytes than expected. (expected {}; got {})",
                out_size, returned);
  }
  if (kind == Request::Unplug) {
    if (last == ERROR_NO_SUCH_DEVICE) return {};  // nothing was plugged in
    return Error(ErrorKind::Platform, "DeviceIOControl Failed " + win32_error(last), last);
  }
  return Error(ErrorKind::Platform, win32_error(last), last);
}

Error slot_out_of_range() { return Error(ErrorKind::InvalidInput, "Slot is out of range"); }

Result<XOutputBus> open_bus_device() {
  auto path = system::driver::find_device_path(kBusInterfaceGuid);
  if (path) return XOutputBus::open(*path);

  auto archive = system::driver::EmbeddedAssets::get("zephane_gamepad.zip");
  if (!archive) return Error(ErrorKind::NotFound, "Unable to find zephane gamepad zip");
  const system::driver::DriverParams params{"System", kSystemClassGuid, "root\\TamsuBus", "TamsuBus.inf"};
  auto installed = system::driver::install_embedded_archive(*archive, params);
  if (!installed) return std::move(installed).error();

  // The first lookup failed, so the path has to be queried again now that the driver is installed.
  // Still finding nothing counts as a failed installation.
  path = system::driver::find_device_path(kBusInterfaceGuid);
  if (!path) return Error(ErrorKind::NotFound, "Failed to install Zephane Gamepad driver");
  return XOutputBus::open(*path);
}

// Failures end in the log because one caller is a destructor, which has no way to return them.
void unplug_logged(const XOutputBus &bus, const char *message) {
  auto r = bus.unplug_all(1);
  if (!r) ZP_LOG_WARN(kManagerTarget, "{}: {}", message, r.error().display());
}

}  // namespace

Result<XOutputBus> XOutputBus::open(const std::string &path) {
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  // CreateFileA signals failure with INVALID_HANDLE_VALUE, not null; the move constructor and
  // destructor use the same value for "owns nothing".
  if (handle == INVALID_HANDLE_VALUE) {
    return Error(ErrorKind::Platform, "Unable to open driver path", GetLastError());
  }
  return XOutputBus(handle);
}

// The source gives up its handle, otherwise its destructor would close the one the new object is
// using.
XOutputBus::XOutputBus(XOutputBus &&other) noexcept
    : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}

XOutputBus::~XOutputBus() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

Result<void> XOutputBus::plug_in(std::uint32_t slot) const {
  if (slot >= kSlots) return slot_out_of_range();
  std::array<std::uint8_t, 16> in{};
  // The record opens with its own size, then the serial: slot 2 is sent as 3. The remaining bytes
  // stay zero.
  put_u32(&in[0], 16);
  put_u32(&in[4], slot + 1);
  return io_control(handle_, Request::PlugIn, kPlugIn, in.data(), in.size(), nullptr, 0);
}

Result<void> XOutputBus::unplug_all(std::uint32_t flag) const {
  std::array<std::uint8_t, 16> in{};
  put_u32(&in[0], 16);
  put_u32(&in[4], 0);  // every controller
  put_u32(&in[8], flag);
  return io_control(handle_, Request::Unplug, kUnplug, in.data(), in.size(), nullptr, 0);
}

Result<std::array<std::uint8_t, 10>> XOutputBus::report(std::uint32_t slot,
                                                       const GamepadState &state) const {
  if (slot >= kSlots) return slot_out_of_range();
  // An 8-byte header of size and serial, followed by a 20-byte report (0x14) starting at offset 8,
  // 28 in all. The fields end at offset 21 and the last six bytes stay zero.
  std::array<std::uint8_t, 28> in{};
  put_u32(&in[0], 28);
  put_u32(&in[4], slot + 1);
  in[8] = 0;     // report id
  in[9] = 0x14;  // report size
  put_u16(&in[10], state.buttons);
  in[12] = state.left_trigger;
  in[13] = state.right_trigger;
  // The cast keeps the two's complement bits, so -2 goes out as FE FF.
  put_u16(&in[14], static_cast<std::uint16_t>(state.left_thumb_x));
  put_u16(&in[16], static_cast<std::uint16_t>(state.left_thumb_y));
  put_u16(&in[18], static_cast<std::uint16_t>(state.right_thumb_x));
  put_u16(&in[20], static_cast<std::uint16_t>(state.right_thumb_y));
  std::array<std::uint8_t, 10> out{};
  auto r = io_control(handle_, Request::Report, kReport, in.data(), in.size(), out.data(), out.size());
  if (!r) return std::move(r).error();
  // The last byte of the answer tells whether the pad is ready, so a request that itself succeeded
  // can still end as an error here.
  if (out[9] == 0) return Error(ErrorKind::Unsupported, "Device is not ready");
  return out;
}

Result<std::unique_ptr<GamepadManager>> GamepadManager::create() {
  const auto classes = system::driver::installed_setup_classes();
  // Checked before the bus is opened, so that no driver gets installed on a host without the XUSB
  // class.
  if (std::find(classes.begin(), classes.end(), kXusbClassGuid) == classes.end()) {
    ZP_LOG_WARN(kXoutputTarget, "{}", kXusbMissing);
    return Error(ErrorKind::Unsupported, kXusbMissing);
  }
  auto bus = open_bus_device();
  if (!bus) return std::move(bus).error();
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<GamepadManager>(new GamepadManager(std::move(bus).value()));
}

// The body runs before bus_ is destroyed, so the unplug request still has an open handle.
GamepadManager::~GamepadManager() { unplug_logged(bus_, "Unable to unplug gamepads on manager drop"); }

void GamepadManager::plug_default_slots() {
  // Clearing first means a repeated call starts again from no pads instead of plugging into
  // occupied slots.
  unplug_all();
  // Results are dropped so that one failing slot doesn't keep the others from being tried.
  for (std::uint32_t slot : {0u, 1u, 2u}) (void)bus_.plug_in(slot);
}

void GamepadManager::unplug_all() { unplug_logged(bus_, "Unable to unplug all gamepads"); }

}  // namespace zp::input
