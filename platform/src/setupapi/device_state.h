#pragma once
// The machine's devices, setup classes, staged driver packages, open
// device-information sets and device files, and the pad bus's state.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "win/setupapi.h"

namespace zp::platform {

struct DriverPackage {
  std::string inf_name;  // file name only
  GUID class_guid;
  std::vector<std::string> hardware_ids;
  std::vector<GUID> interfaces;
};

// A device being made in a set, before DIF_REGISTERDEVICE.
struct NewDevice {
  std::string instance_id;
  GUID class_guid;
  std::vector<std::string> hardware_ids;
  bool registered = false;
};

struct InterfaceRef {
  std::size_t device;  // index into DeviceState::devices
  GUID interface_guid;
};

struct DeviceInfoSet {
  std::optional<GUID> class_guid;
  std::vector<InterfaceRef> interfaces;  // DIGCF_DEVICEINTERFACE sets
  std::vector<NewDevice> created;        // SetupDiCreateDeviceInfoA
};

struct PadBus {
  std::vector<sim::PadRequest> requests;
  std::map<DWORD, std::vector<BYTE>> plugged;  // serial -> last report state
  std::map<DWORD, sim::PadAnswer> answers;
  BYTE readiness = 1;
};

struct OpenDevice {
  std::size_t device;
  GUID interface_guid;
};

struct DeviceState {
  std::mutex mutex;
  std::vector<GUID> setup_classes;
  std::vector<sim::Device> devices;  // never shrinks while sets refer to it
  std::vector<DriverPackage> packages;
  std::size_t install_calls = 0;
  std::map<HDEVINFO, std::unique_ptr<DeviceInfoSet>> sets;
  std::map<HANDLE, OpenDevice> files;
  PadBus pad_bus;
  std::uintptr_t next_handle = 0x70000;
  void restore_defaults();
};

DeviceState &device_state();

// With the lock held: a new opaque handle value.
void *new_handle(DeviceState &state);

// "{fa19f1df-3226-441a-ba5b-40f6eb8ab6b1}", lower case.
std::string guid_text(const GUID &guid);
std::optional<GUID> parse_guid(std::string_view text);  // with or without braces

// "\\?\root#system#0000#{guid}" for "ROOT\SYSTEM\0000".
std::string interface_path(const std::string &instance_id, const GUID &interface_guid);

// The pad bus's answer to one request; with the lock held. Returns FALSE
// with the last error set as DeviceIoControl does.
BOOL pad_bus_request(PadBus &bus, DWORD code, const BYTE *in, DWORD in_size, BYTE *out,
                     DWORD out_size, DWORD *returned);

}  // namespace zp::platform
