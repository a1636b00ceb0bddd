#pragma once
// Virtual game pads: up to four wired Xbox 360 controllers on the game-pad
// bus, which the library installs from its embedded driver archive on
// first use. Slot n is the controller with serial n + 1.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "win/types.h"
#include "zp/result.hpp"

namespace zp::input {

inline constexpr GUID kXusbClassGuid = {0xd61ca365, 0x5af4, 0x4486, {0x99, 0x8b, 0x9d, 0xb4, 0x73, 0x4c, 0x6c, 0xa3}};
inline constexpr GUID kBusInterfaceGuid = {0xfa19f1df, 0x3226, 0x441a, {0xba, 0x5b, 0x40, 0xf6, 0xeb, 0x8a, 0xb6, 0xb1}};

// One controller's state as the bus takes it (the XInput layout).
struct GamepadState {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t left_thumb_x = 0;
  std::int16_t left_thumb_y = 0;
  std::int16_t right_thumb_x = 0;
  std::int16_t right_thumb_y = 0;
};

// The requests on the open bus device. Each is one synchronous
// DeviceIoControl; the handle is shared by every caller without a lock.
class XOutputBus {
 public:
  static Result<XOutputBus> open(const std::string &path);
  XOutputBus(XOutputBus &&other) noexcept;
  XOutputBus &operator=(XOutputBus &&) = delete;
  ~XOutputBus();

  Result<void> plug_in(std::uint32_t slot) const;
  // Unplugging with nothing plugged in is success.
  Result<void> unplug_all(std::uint32_t flag) const;
  // The bus's 10-byte answer; a controller that is not ready is an error.
  Result<std::array<std::uint8_t, 10>> report(std::uint32_t slot, const GamepadState &state) const;

 private:
  explicit XOutputBus(HANDLE handle) : handle_(handle) {}
  HANDLE handle_;
};

class GamepadManager {
 public:
  // Needs the XUSB class; installs the bus when it is missing.
  static Result<std::unique_ptr<GamepadManager>> create();
  // Unplugs every pad and closes the bus.
  ~GamepadManager();

  // Unplugs all, then plugs in slots 0, 1 and 2; a failed plug is skipped.
  void plug_default_slots();
  // Logged, never returned.
  void unplug_all();
  const XOutputBus &bus() const { return bus_; }

 private:
  explicit GamepadManager(XOutputBus bus) : bus_(std::move(bus)) {}
  XOutputBus bus_;
};

}  // namespace zp::input
