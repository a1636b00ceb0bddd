#pragma once
// Input injection exports of the simulated user32.dll, reached through
// GetProcAddress, and the cursor they move. Accepted calls are recorded with
// their records for the control face.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/machine.h"
#include "win/user32.h"

namespace zp::platform {

BOOL InjectMouseInput(const INJECTED_INPUT_MOUSE_INFO *inputs, UINT count);
BOOL InjectKeyboardInput(const INJECTED_INPUT_KEYBOARD_INFO *inputs, UINT count);
BOOL InitializePointerDeviceInjection(DWORD pointer_type, UINT max_count, BOOL reserved, DWORD mode,
                                      HANDLE *device);
BOOL InjectPointerInput(HANDLE device, const POINTER_TYPE_INFO *inputs, UINT count);

struct InputState {
  std::mutex mutex;
  std::vector<std::vector<INJECTED_INPUT_MOUSE_INFO>> mouse;
  std::vector<std::vector<INJECTED_INPUT_KEYBOARD_INFO>> keyboard;
  std::vector<sim::PointerInjection> pointer;
  // Devices made since the last reset, for the control face.
  std::vector<sim::PointerDevice> created;
  // Every device ever made, by handle: a device lives as long as the
  // process, so a handle stays good across reset().
  std::map<std::uintptr_t, sim::PointerDevice> devices;
  std::uintptr_t next_device = 0x20001;
  // Kept as last placed; clamped to the desktop and the clip on every use,
  // so that a changed set of monitors takes it along.
  POINT cursor{};
  std::optional<RECT> clip;
  std::vector<std::optional<RECT>> clip_calls;
  std::size_t cursor_reads = 0;
  void restore_defaults();  // devices kept
};

InputState &input_state();

// The cursor placed at `at`, clamped to the desktop (the monitors' bounding
// box) and to the clip rectangle. Takes the monitor lock, then the input lock.
POINT place_cursor(POINT at);
// Where the cursor is now, clamped the same way.
POINT cursor_now();

}  // namespace zp::platform
