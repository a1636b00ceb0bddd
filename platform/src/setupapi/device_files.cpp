// Device files opened by interface path, and the pad bus behind the
// game-pad bus interface.
#include <algorithm>
#include <cstring>

#include "base/fault.h"
#include "base/text.h"
#include "setupapi/device_state.h"

namespace {

using namespace zp::platform;

constexpr DWORD kPlugIn = 0x2AA004;
constexpr DWORD kUnplug = 0x2AA008;
constexpr DWORD kReport = 0x2AE010;

// Assembles a little-endian value byte by byte, so p needs no alignment: 10 00 00 00 in hex reads
// as 16. The caller must already have checked that four bytes are there.
DWORD read_u32(const BYTE *p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
         (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}

bool all_zero(const BYTE *p, std::size_t n) {
  return std::all_of(p, p + n, [](BYTE b) { return b == 0; });
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

namespace zp::platform {

// Logs the request, then lets a prepared answer for the code decide the result; without one, it
// checks the request strictly and applies it to the plugged pads.
BOOL pad_bus_request(PadBus &bus, DWORD code, const BYTE *in, DWORD in_size, BYTE *out,
                     DWORD out_size, DWORD *returned) {
  // Logged before any check, so refused requests appear too. A null input is stored as no bytes,
  // whatever in_size says.
  bus.requests.push_back({code, in == nullptr ? std::vector<BYTE>() : std::vector<BYTE>(in, in + in_size),
                          out_size});
  if (returned != nullptr) *returned = 0;
  // A prepared answer bypasses both validation and state: a plug-in answered here adds no pad.
  if (auto it = bus.answers.find(code); it != bus.answers.end()) {
    const sim::PadAnswer answer = it->second;
    if (returned != nullptr) *returned = answer.returned.value_or(0);
    // The answer is written even when the call reports failure: a bus that
    // fails without an error has still done the work.
    if (code == kReport && out != nullptr && out_size >= 10) {
      std::memset(out, 0, 9);
      out[9] = bus.readiness;
    }
    if (answer.fail) return fail(answer.error);
    return TRUE;
  }
  // Pads are numbered 1 to 4.
  auto serial_ok = [](DWORD serial) { return serial >= 1 && serial <= 4; };
  switch (code) {
    case kPlugIn: {
      // The null and size tests come first, since the reads after them need all 16 bytes: the size
      // at 0, the serial at 4 and eight zero bytes from 8.
      if (in == nullptr || in_size != 16 || out_size != 0 || read_u32(in) != 16 ||
          !serial_ok(read_u32(in + 4)) || !all_zero(in + 8, 8)) {
        return fail(ERROR_INVALID_PARAMETER);
      }
      const DWORD serial = read_u32(in + 4);
      if (bus.plugged.contains(serial)) return fail(ERROR_ALREADY_EXISTS);
      // An empty vector marks a pad that is plugged in but has had no report yet.
      bus.plugged[serial] = {};
      return TRUE;
    }
    case kUnplug: {
      if (in == nullptr || in_size != 16 || out_size != 0 || read_u32(in) != 16 ||
          read_u32(in + 8) != 1 || read_u32(in + 12) != 0) {
        return fail(ERROR_INVALID_PARAMETER);
      }
      const DWORD serial = read_u32(in + 4);
      // Serial 0 unplugs every pad at once and fails only when none is plugged in.
      if (serial == 0) {
        if (bus.plugged.empty()) return fail(ERROR_NO_SUCH_DEVICE);
        bus.plugged.clear();
      } else if (bus.plugged.erase(serial) == 0) {
        return fail(ERROR_NO_SUCH_DEVICE);
      }
      return TRUE;
    }
    case kReport: {
      // Accepts exactly 28 bytes in and 10 out: size at 0, serial at 4, fixed bytes 0 and 0x14 at
      // 8 and 9, pad state from 10 to 21, and zeros from 22 on.
      if (in == nullptr || in_size != 28 || out == nullptr || out_size != 10 ||
          read_u32(in) != 28 || !serial_ok(read_u32(in + 4)) || in[8] != 0 || in[9] != 0x14 ||
          !all_zero(in + 22, 6)) {
        return fail(ERROR_INVALID_PARAMETER);
      }
      auto it = bus.plugged.find(read_u32(in + 4));
      if (it == bus.plugged.end()) return fail(ERROR_NO_SUCH_DEVICE);
      // Keeps just the 12 state bytes, replacing the previous report.
      it->second.assign(in + 10, in + 22);
      std::memset(out, 0, 9);  // no rumble, no LED change
      out[9] = bus.readiness;
      if (returned != nullptr) *returned = 10;
      return TRUE;
    }
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
}

}  // namespace zp::platform

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD, SECURITY_ATTRIBUTES *, DWORD disposition,
                   DWORD, HANDLE template_file) {
  if (injected_failure("CreateFileA")) return INVALID_HANDLE_VALUE;
  // Device files can only be opened, not created, and the caller must ask for read or write
  // access.
  if (path == nullptr || disposition != OPEN_EXISTING || template_file != nullptr ||
      (access & (GENERIC_READ | GENERIC_WRITE)) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto &state = device_state();
  std::lock_guard lock(state.mutex);
  // Walks by index because the open file stores the device's position, which stays valid when the
  // vector grows and moves its elements.
  for (std::size_t i = 0; i < state.devices.size(); ++i) {
    const auto &device = state.devices[i];
    if (!device.present) continue;
    for (const auto &guid : device.interfaces) {
      // Paths are rebuilt for each interface and compared without case, so a path obtained from
      // the setup calls opens the same device.
      if (iequals(interface_path(device.instance_id, guid), path)) {
        HANDLE handle = new_handle(state);
        state.files.emplace(handle, OpenDevice{i, guid});
        return handle;
      }
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                     DWORD out_size, DWORD *returned, OVERLAPPED *overlapped) {
  if (injected_failure("DeviceIoControl")) return FALSE;
  auto &state = device_state();
  std::lock_guard lock(state.mutex);
  auto it = state.files.find(device);
  if (it == state.files.end()) return fail(ERROR_INVALID_HANDLE);
  if (overlapped != nullptr || (returned == nullptr)) return fail(ERROR_INVALID_PARAMETER);
  // Presence is checked again on each request, as a device can go away while its file is open.
  if (!state.devices[it->second.device].present) return fail(ERROR_NO_SUCH_DEVICE);
  // A file opened through another interface of the same device gets no answer from the pad bus.
  if (!(it->second.interface_guid == sim::kPadBusInterface)) return fail(ERROR_INVALID_PARAMETER);
  return pad_bus_request(state.pad_bus, code, static_cast<const BYTE *>(in), in_size,
                         static_cast<BYTE *>(out), out_size, returned);
}

BOOL CloseHandle(HANDLE handle) {
  auto &state = device_state();
  std::lock_guard lock(state.mutex);
  // Set handles come from the same counter but live in another map, so they are refused here.
  if (state.files.erase(handle) == 0) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}
