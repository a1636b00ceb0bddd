#include "input/injector.hpp"

#include <array>

#include "input/gamepad_manager.hpp"
#include "input/pointer_injector.hpp"
#include "zp/log.hpp"
#include "win/user32.h"

namespace zp::input {

namespace {
constexpr char kTarget[] = "runtime::input";

void set_mouse(int t1, int t2, int accel) {
  int params[3] = {t1, t2, accel};
  SystemParametersInfoW(SPI_SETMOUSE, 0, params, 0);
}
}  // namespace

Result<std::shared_ptr<Injector>> Injector::create() {
  std::shared_ptr<Injector> injector(new Injector());

  std::array<int, 3> params{0, 0, 0};
  if (SystemParametersInfoW(SPI_GETMOUSE, 0, params.data(), 0)) injector->saved_mouse_ = params;
  set_mouse(0, 0, 0);
  // From here on the destructor puts the mouse settings back.

  auto lib = system::Library::load("user32.dll");
  if (!lib) return std::move(lib).error();
  injector->user32_.emplace(std::move(lib).value());

  for (auto [name, slot] : {std::pair{"InjectMouseInput", &injector->inject_mouse_input_},
                            std::pair{"InjectKeyboardInput", &injector->inject_keyboard_input_}}) {
    auto sym = injector->user32_->symbol(name);
    if (!sym) return std::move(sym).error();
    *slot = *sym;
  }

  auto pads = GamepadManager::create();
  if (!pads) {
    ZP_LOG_WARN(kTarget, "Game pads are unavailable: {}", pads.error().display());
  } else {
    injector->gamepads_ = std::move(pads).value();
  }

  auto pointer = PointerInjector::create(*injector->user32_);
  if (!pointer) return std::move(pointer).error();
  injector->pointer_ = std::move(pointer).value();
  return injector;
}

Injector::~Injector() {
  // The host's own values go back, not a guess at the defaults: a host with
  // tuned thresholds would otherwise lose them for good.
  if (saved_mouse_) {
    set_mouse((*saved_mouse_)[0], (*saved_mouse_)[1], (*saved_mouse_)[2]);
  } else {
    set_mouse(0, 0, 0);
  }
  gamepads_.reset();
}

}  // namespace zp::input
