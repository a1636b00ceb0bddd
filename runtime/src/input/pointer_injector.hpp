#pragma once
// Touch and pen injection through two synthetic pointer devices of user32,
// one for touch contacts and one for the pen.
#include <memory>

#include "input/display.hpp"
#include "models/zephane/input.hpp"
#include "win/user32.h"
#include "zp/result.hpp"

namespace zp::input {

class PointerInjector {
 public:
  // Fails only when user32 lacks one of the two functions. The devices are
  // made without checking: a device that could not be made turns every
  // injection on it into a refused call, which nothing examines.
  static Result<std::unique_ptr<PointerInjector>> create();

  // The contacts in the order received, in one call, on the touch device.
  void inject(const DisplayInfo &display, const models::zephane::TouchesAbsolute &touches) const;
  void inject(const DisplayInfo &display, const models::zephane::PenAbsolute &pen) const;

 private:
  PointerInjector() = default;
  InjectPointerInputFn inject_ = nullptr;
  // Never destroyed: the system keeps a synthetic device for the process's life.
  HANDLE touch_device_ = nullptr;
  HANDLE pen_device_ = nullptr;
};

}  // namespace zp::input
