#include "input/gamepad_manager.hpp"

namespace zp::input {

Result<std::unique_ptr<GamepadManager>> GamepadManager::create() {
  return std::unique_ptr<GamepadManager>(new GamepadManager());
}

GamepadManager::~GamepadManager() = default;

}  // namespace zp::input
