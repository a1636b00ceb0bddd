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

std::variant<std::unique_ptr<PointerInjector>, PointerError> PointerInjector::create(
    const system::Library &user32) {
  auto init = user32.function<InitializePointerDeviceInjectionFn>("InitializePointerDeviceInjection");
  if (auto *e = std::get_if<system::LibraryError>(&init)) return PointerError{e->message};
  auto inject = user32.symbol("InjectPointerInput");
  if (auto *e = std::get_if<system::LibraryError>(&inject)) return PointerError{e->message};

  void *device = std::get<InitializePointerDeviceInjectionFn>(init)(kPointerTypeTouch, kMaxTouches,
                                                                    FALSE, kFeedbackDefault);
  if (device == nullptr) return PointerError{"InitializePointerDeviceInjection failed"};
  std::unique_ptr<PointerInjector> p(new PointerInjector());
  p->inject_pointer_input_ = std::get<FARPROC>(inject);
  p->device_ = device;
  return p;
}

}  // namespace zp::input
