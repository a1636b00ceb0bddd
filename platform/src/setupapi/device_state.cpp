/*
 * Holds the machine's device state and the text forms of its identifiers. restore_defaults returns
 * the state to a machine with three setup classes and no devices, while new_handle numbers both
 * sets and device files from one counter. guid_text and interface_path build the paths that
 * callers receive and later open; parse_guid reads GUIDs back from text.
 */
#include "setupapi/device_state.h"

#include <fmt/format.h>

#include <cstring>

#include "base/state.h"
#include "base/text.h"

namespace zp::platform {

// next_handle is left alone, so a handle from before the reset cannot match one given out later.
void DeviceState::restore_defaults() {
  setup_classes = {sim::kSystemClass, sim::kDisplayClass, sim::kXusbClass};
  devices.clear();
  packages.clear();
  install_calls = 0;
  sets.clear();
  files.clear();
  pad_bus = PadBus{};
}

DeviceState &device_state() { return machine_state<DeviceState>(); }

void *new_handle(DeviceState &state) {
  state.next_handle += 4;
  return reinterpret_cast<void *>(state.next_handle);
}

std::string guid_text(const GUID &g) {
  return fmt::format("{{{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}}}",
                     g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                     g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

std::optional<GUID> parse_guid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Rejects a missing dash as well as a dash in any other place.
    if (dash_place != (text[i] == '-')) return std::nullopt;
    if (dash_place) continue;
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    hex.push_back(text[i]);
  }
  // Cannot fail: exactly 32 checked hex digits have been collected by now.
  auto value = [&](std::size_t at, std::size_t digits) {
    return static_cast<std::uint32_t>(std::stoul(hex.substr(at, digits), nullptr, 16));
  };
  GUID g{};
  g.Data1 = value(0, 8);
  g.Data2 = static_cast<WORD>(value(8, 4));
  g.Data3 = static_cast<WORD>(value(12, 4));
  for (std::size_t i = 0; i < 8; ++i) g.Data4[i] = static_cast<BYTE>(value(16 + 2 * i, 2));
  return g;
}

std::string interface_path(const std::string &instance_id, const GUID &interface_guid) {
  std::string path = "\\\\?\\" + ascii_lower(instance_id);
  // Starts at 4 to keep the backslashes of the leading prefix.
  for (std::size_t i = 4; i < path.size(); ++i) {
    if (path[i] == '\\') path[i] = '#';
  }
  return path + "#" + guid_text(interface_guid);
}

}  // namespace zp::platform

