#include "input/gamepad_manager.hpp"

namespace zp::input {

std::variant<std::unique_ptr<GamepadManager>, GamepadError> GamepadManager::create() {
  return std::unique_ptr<GamepadManager>(new GamepadManager());
}

GamepadManager::~GamepadManager() = default;

}  // namespace zp::input
