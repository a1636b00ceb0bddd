#pragma once
// Virtual game pads on the pad bus. The bus driver is not part of this build
// yet, so the manager holds no pads.
#include <memory>

#include "zp/result.hpp"

namespace zp::input {

class GamepadManager {
 public:
  static Result<std::unique_ptr<GamepadManager>> create();
  // Unplugs every pad and closes the bus.
  ~GamepadManager();

 private:
  GamepadManager() = default;
};

}  // namespace zp::input
