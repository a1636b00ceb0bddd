#pragma once
// Injection of peers' input into the host's desktop. Creating the injector
// turns mouse acceleration off (peers send positions their own pointer
// already accelerated); releasing it restores the host's settings.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "system/library.hpp"
#include "zp/result.hpp"

namespace zp::input {

class GamepadManager;
class PointerInjector;

class Injector {
 public:
  static Result<std::shared_ptr<Injector>> create();
  ~Injector();
  Injector(const Injector &) = delete;
  Injector &operator=(const Injector &) = delete;

 private:
  Injector() = default;

  std::optional<std::array<int, 3>> saved_mouse_;
  std::optional<system::Library> user32_;
  FARPROC inject_mouse_input_ = nullptr;
  FARPROC inject_keyboard_input_ = nullptr;
  std::unique_ptr<GamepadManager> gamepads_;
  std::unique_ptr<PointerInjector> pointer_;
};

}  // namespace zp::input
