/*
 * Serves the mouse part of SystemParametersInfoW from one simulated mouse state, copied in or out
 * under its mutex. The action and the pointer are checked before the state is touched, so a
 * refused call changes nothing.
 */
#include "base/fault.h"
#include "base/state.h"
#include "user32/display.h"
#include "win/user32.h"

namespace zp::platform {

void MouseState::restore_defaults() {
  params = {6, 10, 1};
  speed = 10;
}

MouseState &mouse_state() { return machine_state<MouseState>(); }

}  // namespace zp::platform

BOOL SystemParametersInfoW(UINT action, UINT, PVOID pv_param, UINT) {
  using namespace zp::platform;
  if (injected_failure("SystemParametersInfoW")) return FALSE;
  // Only the mouse parameters are simulated: an int[3], or the speed's int.
  if ((action != SPI_GETMOUSE && action != SPI_SETMOUSE && action != SPI_GETMOUSESPEED) ||
      pv_param == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto *values = static_cast<int *>(pv_param);
  auto &state = mouse_state();
  std::lock_guard lock(state.mutex);
  if (action == SPI_GETMOUSESPEED) {
    *values = state.speed;
    return TRUE;
  }
  // The speed query has returned by now, so what remains moves three ints and the caller's buffer
  // must hold all of them.
  if (action == SPI_GETMOUSE) {
    values[0] = state.params.threshold1;
    values[1] = state.params.threshold2;
    values[2] = state.params.acceleration;
  } else {
    state.params = {values[0], values[1], values[2]};
  }
  return TRUE;
}
