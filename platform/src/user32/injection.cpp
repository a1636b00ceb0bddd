#include "user32/injection.h"

#include <type_traits>

#include "base/fault.h"

namespace zp::platform {

namespace {

// The one simulated pointer device; its address is the opaque handle.
struct PointerDevice {
} g_pointer_device;

// Most pointer contacts Windows injects at once.
constexpr UINT k_max_pointer_count = 256;

BOOL valid_inputs(const void *inputs, UINT count) {
  if (count > 0 && inputs == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL InjectMouseInput(const void *inputs, UINT count) {
  if (injected_failure("InjectMouseInput")) return FALSE;
  return valid_inputs(inputs, count);
}

BOOL InjectKeyboardInput(const void *inputs, UINT count) {
  if (injected_failure("InjectKeyboardInput")) return FALSE;
  return valid_inputs(inputs, count);
}

HANDLE InitializePointerDeviceInjection(DWORD, UINT max_count, BOOL, DWORD) {
  if (injected_failure("InitializePointerDeviceInjection")) return nullptr;
  if (max_count == 0 || max_count > k_max_pointer_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &g_pointer_device;
}

BOOL InjectPointerInput(HANDLE device, const void *inputs, UINT count) {
  if (injected_failure("InjectPointerInput")) return FALSE;
  if (device != &g_pointer_device) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return valid_inputs(inputs, count);
}

static_assert(std::is_same_v<decltype(&InjectMouseInput), InjectMouseInputFn>);
static_assert(std::is_same_v<decltype(&InjectKeyboardInput), InjectKeyboardInputFn>);
static_assert(std::is_same_v<decltype(&InitializePointerDeviceInjection),
                             InitializePointerDeviceInjectionFn>);
static_assert(std::is_same_v<decltype(&InjectPointerInput), InjectPointerInputFn>);

}  // namespace zp::platform
