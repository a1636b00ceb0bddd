/*
 * Answers the setup calls from the machine's device state, which is touched only under its mutex.
 * To find a device, SetupDiGetClassDevsA collects matching interfaces in a set,
 * SetupDiEnumDeviceInterfaces picks one and leaves its position in Reserved, and
 * SetupDiGetDeviceInterfaceDetailA turns that position into a path. To make one, a device is
 * created in a set, given hardware ids and then registered, which copies it into the machine's
 * devices. A set lasts until it is destroyed or the state is reset.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "base/fault.h"
#include "base/text.h"
#include "setupapi/device_state.h"

namespace {

using namespace zp::platform;

// Sets the last error itself, so callers just return FALSE on null. The pointer may be used only
// while the lock is held, since destroying the set frees it.
DeviceInfoSet *find_set(DeviceState &state, HDEVINFO set) {
  auto it = state.sets.find(set);
  if (it == state.sets.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second.get();
}

// DevInst is the position that SetupDiCreateDeviceInfoA handed out. Entries are only added to a
// set, so a position keeps naming the same device.
NewDevice *find_new_device(DeviceInfoSet &set, const SP_DEVINFO_DATA *device) {
  if (device == nullptr || device->cbSize != sizeof(SP_DEVINFO_DATA) ||
      device->DevInst >= set.created.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &set.created[device->DevInst];
}

std::string upper(std::string_view text) {
  std::string out(text);
  // The cast matters because toupper is undefined for negative char values.
  for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

BOOL SetupDiBuildClassInfoList(DWORD flags, GUID *class_guids, DWORD size, DWORD *required) {
  if (injected_failure("SetupDiBuildClassInfoList")) return FALSE;
  if (flags != 0 || required == nullptr || (class_guids == nullptr && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto &state = device_state();
  std::lock_guard lock(state.mutex);
  const auto count = static_cast<DWORD>(state.setup_classes.size());
  *required = count;
  // The count is already stored at this point, so a caller can ask with a null array and size 0,
  // then call again with room: the three default classes report 3.
  if (size < count) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::copy(state.setup_classes.begin(), state.setup_classes.end(), class_guids);
  return TRUE;
}

HDEVINFO SetupDiGetClassDevsA(const GUID *class_guid, LPCSTR enumerator, HWND, DWORD flags) {
  if (injected_failure("SetupDiGetClassDevsA")) return INVALID_HANDLE_VALUE;
  // Only interface sets are simulated: what finding a device by its
  // interface needs.
  if ((flags & DIGCF_DEVICEINTERFACE) == 0 || class_guid == nullptr || enumerator != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto &state = device_state();
  std::lock_guard lock(state.mutex);
  auto set = std::make_unique<DeviceInfoSet>();
  // The set is a snapshot: interfaces that a device gains later do not show up in it.
  for (std::size_t i = 0; i < state.devices.size(); ++i) {
    const auto &device = state.devices[i];
    if ((flags & DIGCF_PRESENT) && !device.present) continue;
    for (const auto &guid : device.interfaces) {
      // Stores the device's index and not a pointer, because the device vector may move when it
      // grows.
      if (guid == *class_guid) set->interfaces.push_back({i, guid});
    }
  }
  HDEVINFO handle = new_handle(state);
  state.sets.emplace(handle, std::move(set));
  return handle;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA *device, const GUID *interface_guid,
                                 DWORD index, SP_DEVICE_INTERFACE_DATA *data) {
  if (injected_failure("SetupDiEnumDeviceInterfaces")) return FALSE;
  auto &state = device_state();
  std::lock_guard lock(state.mutex);
  auto *found = find_set(state, set);
  if (found == nullptr) return FALSE;
  if (device != nullptr || interface_guid == nullptr || data == nullptr ||
      data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD seen = 0;
  for (std::size_t i = 0; i < found->interfaces.size(); ++i) {
    if (!(found->interfaces[i].interface_guid == *interface_guid)) continue;
    // The index counts matching interfaces only. If the set held A, B, A, then index 1 for A would
    // skip the first A and B and stop at position 2.
    if (seen++ != index) continue;
    data->InterfaceClassGuid = *interface_guid;
    data->Flags = 1;  // SPINT_ACTIVE
    // The position in the set travels in the caller's structure, and the detail call reads it
    // back.
    data->Reserved = i;
    return TRUE;
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return FALSE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA *data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail, DWORD detail_size,
                                      DWORD *required, SP_DEVINFO_DATA *device) {
  if (injected_failure("SetupDiGetDeviceInterfaceDetailA")) return FALSE;
  auto &state = device_state();
  std::lock_guard lock(state.mutex);
  auto *found = find_set(state, set);
  if (found == nullptr) return FALSE;
  // Reserved comes from the caller, so it is checked against the set before it is used as an
  // index.
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
      data->Reserved >= found->interfaces.size() || device != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto &ref = found->interfaces[data->Reserved];
  const std::string path =
      interface_path(state.devices[ref.device].instance_id, ref.interface_guid);
  const auto needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) +
                                         path.size() + 1);
  // Written before the size check, so a first call with a null detail and size 0 learns how much
  // to allocate.
  if (required != nullptr) *required = needed;
  // The size test must precede the cbSize test below, which reads from the caller's buffer.
  if (detail == nullptr || detail_size < needed) {
    SetLastError(detail == nullptr && detail_size != 0 ? ERROR_INVALID_USER_BUFFER
                                                       : ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  auto &state = device_state();
  std::lock_guard lock(state.mutex);
  // Devices created in the set but not registered are lost with it; registered ones live on in the
  // machine's list.
  if (state.sets.erase(set) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HDEVINFO SetupDiCreateDeviceInfoList(const GUID *class_guid, HWND) {
  if (injected_failure("SetupDiCreateDeviceInfoList")) return INVALID_HANDLE_VALUE;
  auto &state = device_state();
  std::lock_guard lock(state.mutex);
  auto set = std::make_unique<DeviceInfoSet>();
  // A set made with a class accepts only devices of that class; without one it accepts any known
  // setup class.
  if (class_guid != nullptr) set->class_guid = *class_guid;
  HDEVINFO handle = new_handle(state);
  state.sets.emplace(handle, std::move(set));
  return handle;
}

BOOL SetupDiCreateDeviceInfoA(HDEVINFO set, LPCSTR device_name, const GUID *class_guid, LPCSTR,
                              HWND, DWORD flags, SP_DEVINFO_DATA *device) {
  if (injected_failure("SetupDiCreateDeviceInfoA")) return FALSE;
  auto &state = device_state();
  std::lock_guard lock(state.mutex);
  auto *found = find_set(state, set);
  if (found == nullptr) return FALSE;
  if (device_name == nullptr || device_name[0] == '\0' || class_guid == nullptr ||
      (device != nullptr && device->cbSize != sizeof(SP_DEVINFO_DATA)) ||
      std::strchr(device_name, '\\') != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (found->class_guid && !(*found->class_guid == *class_guid)) {
    SetLastError(ERROR_INVALID_CLASS);
    return FALSE;
  }
  // The class must be known to the machine, either by default or because DiInstallDriverA added it
  // from an INF.
  if (std::find(state.setup_classes.begin(), state.setup_classes.end(), *class_guid) ==
      state.setup_classes.end()) {
    SetLastError(ERROR_INVALID_CLASS);
    return FALSE;
  }
  std::string id;
  if (flags & DICD_GENERATE_ID) {
    // The next free "ROOT\<NAME>\nnnn", counting the set's own new devices.
    for (int n = 0;; ++n) {
      // For the name "pad", if ROOT\PAD\0000 is on the machine and ROOT\PAD\0001 is in this set,
      // the loop stops at ROOT\PAD\0002.
      id = fmt::format("ROOT\\{}\\{:04}", upper(device_name), n);
      auto taken = [&](const std::string &other) { return iequals(other, id); };
      const bool used =
          std::any_of(state.devices.begin(), state.devices.end(),
                      [&](const sim::Device &d) { return taken(d.instance_id); }) ||
          std::any_of(found->created.begin(), found->created.end(),
                      [&](const NewDevice &d) { return taken(d.instance_id); });
      if (!used) break;
    }
  } else {
    id = device_name;
    const bool used = std::any_of(state.devices.begin(), state.devices.end(),
                                  [&](const sim::Device &d) { return iequals(d.instance_id, id); });
    if (used) {
      SetLastError(ERROR_DEVINST_ALREADY_EXISTS);
      return FALSE;
    }
  }
  found->created.push_back({id, *class_guid, {}, false});
  if (device != nullptr) {
    device->ClassGuid = *class_guid;
    // The new entry is the last one, so its position is the size minus one; later calls find the
    // device by it.
    device->DevInst = static_cast<DWORD>(found->created.size() - 1);
  }
  return TRUE;
}

BOOL SetupDiSetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA *device, DWORD property,
                                       const BYTE *buffer, DWORD size) {
  if (injected_failure("SetupDiSetDeviceRegistryPropertyA")) return FALSE;
  auto &state = device_state();
  std::lock_guard lock(state.mutex);
  auto *found = find_set(state, set);
  if (found == nullptr) return FALSE;
  auto *target = find_new_device(*found, device);
  if (target == nullptr) return FALSE;
  if (property != SPDRP_HARDWAREID) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A multi-string: at least one id, each NUL-terminated, then one more NUL.
  if (buffer == nullptr || size < 3 || buffer[size - 1] != 0 || buffer[size - 2] != 0 ||
      buffer[0] == 0) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::vector<std::string> ids;
  std::string current;
  // Stops before the final NUL. For "A", NUL, "B", NUL, NUL the size is 5, so positions 0 to 3 are
  // read and give the ids "A" and "B".
  for (DWORD i = 0; i + 1 < size; ++i) {
    if (buffer[i] == 0) {
      // An empty string ends the list early, and whatever follows it is ignored.
      if (current.empty()) break;
      ids.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(buffer[i]));
    }
  }
  // Replaces earlier ids. Registration copies the list, so ids set afterwards do not reach the
  // machine's device.
  target->hardware_ids = std::move(ids);
  return TRUE;
}

BOOL SetupDiCallClassInstaller(DWORD function, HDEVINFO set, SP_DEVINFO_DATA *device) {
  if (injected_failure("SetupDiCallClassInstaller")) return FALSE;
  auto &state = device_state();
  std::lock_guard lock(state.mutex);
  auto *found = find_set(state, set);
  if (found == nullptr) return FALSE;
  auto *target = find_new_device(*found, device);
  if (target == nullptr) return FALSE;
  if (function != DIF_REGISTERDEVICE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The entry stays in the set after registration, and this flag stops it from being added to the
  // machine twice.
  if (target->registered) {
    SetLastError(ERROR_DEVINST_ALREADY_EXISTS);
    return FALSE;
  }
  target->registered = true;
  // A root-enumerated device is present as soon as it is registered; it has
  // no driver, and so no interface, until a package is installed on it.
  state.devices.push_back({target->instance_id, target->class_guid, target->hardware_ids, {}, true});
  return TRUE;
}
