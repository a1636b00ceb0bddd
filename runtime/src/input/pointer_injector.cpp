#include "input/pointer_injector.hpp"

#include <cstdint>

namespace zp::input {

namespace {
// POINTER_INPUT_TYPE values and the injection mode of a synthetic device.
constexpr DWORD kPointerTypeTouch = 2;
constexpr std::uint32_t kMaxTouches = 10;
constexpr DWORD kFeedbackDefault = 1;
using InitializePointerDeviceInjectionFn = void *(*)(DWORD type, std::uint32_t max_count,
                                                     BOOL reserved, DWORD mode);
}  // namespace

Result<std::unique_ptr<PointerInjector>> PointerInjector::create(const system::Library &user32) {
  auto init = user32.function<InitializePointerDeviceInjectionFn>("InitializePointerDeviceInjection");
  if (!init) return std::move(init).error();
  auto inject = user32.symbol("InjectPointerInput");
  if (!inject) return std::move(inject).error();

  void *device = (*init)(kPointerTypeTouch, kMaxTouches, FALSE, kFeedbackDefault);
  if (device == nullptr) return Error(ErrorKind::Platform, "InitializePointerDeviceInjection failed");
  std::unique_ptr<PointerInjector> p(new PointerInjector());
  p->inject_pointer_input_ = *inject;
  p->device_ = device;
  return p;
}

}  // namespace zp::input
