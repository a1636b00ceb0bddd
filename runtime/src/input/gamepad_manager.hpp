#pragma once
// Virtual game pads on the pad bus. The bus driver is not part of this build
// yet, so the manager holds no pads.
#include <memory>
#include <string>
#include <variant>

namespace zp::input {

struct GamepadError {
  std::string message;
};

class GamepadManager {
 public:
  static std::variant<std::unique_ptr<GamepadManager>, GamepadError> create();
  // Unplugs every pad and closes the bus.
  ~GamepadManager();

 private:
  GamepadManager() = default;
};

}  // namespace zp::input
