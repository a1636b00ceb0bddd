#include "base/state.h"
#include "base/text.h"
#include "setupapi/device_state.h"
#include "sim/machine.h"

namespace sim {

using namespace zp::platform;

void set_setup_classes(std::vector<GUID> classes) {
  with_lock(device_state(), [&](DeviceState &s) { s.setup_classes = std::move(classes); });
}

void add_device(Device device) {
  with_lock(device_state(), [&](DeviceState &s) { s.devices.push_back(std::move(device)); });
}

std::vector<Device> devices() {
  return with_lock(device_state(), [](DeviceState &s) { return s.devices; });
}

std::string device_interface_path(const std::string &instance_id, const GUID &interface_guid) {
  return interface_path(instance_id, interface_guid);
}

std::vector<std::string> driver_packages() {
  return with_lock(device_state(), [](DeviceState &s) {
    std::vector<std::string> out;
    for (const auto &p : s.packages) out.push_back(p.inf_name);
    return out;
  });
}

std::size_t driver_install_calls() {
  return with_lock(device_state(), [](DeviceState &s) { return s.install_calls; });
}

std::vector<PadRequest> pad_requests() {
  return with_lock(device_state(), [](DeviceState &s) { return s.pad_bus.requests; });
}

std::vector<DWORD> plugged_pads() {
  return with_lock(device_state(), [](DeviceState &s) {
    std::vector<DWORD> out;
    for (const auto &entry : s.pad_bus.plugged) out.push_back(entry.first);
    return out;
  });
}

std::optional<std::vector<BYTE>> pad_state(DWORD serial) {
  return with_lock(device_state(), [&](DeviceState &s) -> std::optional<std::vector<BYTE>> {
    auto it = s.pad_bus.plugged.find(serial);
    if (it == s.pad_bus.plugged.end() || it->second.empty()) return std::nullopt;
    return it->second;
  });
}

void set_pad_answer(DWORD code, std::optional<PadAnswer> answer) {
  with_lock(device_state(), [&](DeviceState &s) {
    if (answer) {
      s.pad_bus.answers[code] = *answer;
    } else {
      s.pad_bus.answers.erase(code);
    }
  });
}

void set_pad_readiness(BYTE readiness) {
  with_lock(device_state(), [&](DeviceState &s) { s.pad_bus.readiness = readiness; });
}

}  // namespace sim
