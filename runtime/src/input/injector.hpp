#pragma once
// Injection of peers' input into the host's desktop: mouse and keyboard
// through user32's injection functions, touch and pen through synthetic
// pointer devices, game pads on the virtual pad bus, clipboard text, and the
// size of an isolated application's window.
//
// Creating the injector turns mouse acceleration off (peers send positions
// their own pointer already accelerated); releasing it, or a failed start,
// gives the host its own settings back.
#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "input/display.hpp"
#include "input/injection_context.hpp"
#include "models/zephane/input.hpp"
#include "win/user32.h"
#include "zp/result.hpp"

namespace zp::input {

class GamepadManager;
class PointerInjector;

class Injector {
 public:
  // Fails when user32 lacks an injection function. Game pads are optional:
  // without them the injector works and drops pad reports.
  static Result<std::shared_ptr<Injector>> create();
  // Unplugs the pads, restores the host's mouse settings, closes the pad bus.
  ~Injector();
  Injector(const Injector &) = delete;
  Injector &operator=(const Injector &) = delete;

  // One admitted input of a peer on a stream whose capture display is
  // `display`. Clicks and scrolls outside `region` are dropped. Called from
  // every peer's delivery thread at once; failures are logged or silent,
  // never returned.
  void inject(const models::zephane::InputEvent &input, const DisplayInfo &display, const InputRegion &region,
              const InjectionContext &context);

 private:
  Injector() = default;

  void inject_mouse(const INJECTED_INPUT_MOUSE_INFO &record) const;
  void inject_mouse_absolute(const models::zephane::MouseAbsolute &move, const DisplayInfo &display) const;
  void inject_mouse_relative(const models::zephane::MouseRelative &move, const DisplayInfo &display);
  void inject_click(const models::zephane::MouseClick &click, const DisplayInfo &display,
                    const InputRegion &region) const;
  void inject_scroll(const models::zephane::MouseScroll &scroll, const DisplayInfo &display,
                     const InputRegion &region) const;
  void inject_key(const models::zephane::KeyboardInput &key) const;
  void inject_gamepad(const models::zephane::GamepadReport &report) const;

  // The host's values from before the start; nullopt when they could not be read.
  std::optional<std::array<int, 3>> saved_mouse_;
  InjectMouseInputFn inject_mouse_ = nullptr;
  InjectKeyboardInputFn inject_keyboard_ = nullptr;
  // Fractions of relative motion not yet moved, carried to the next event.
  std::mutex rest_mutex_;
  float rest_x_ = 0.0f;
  float rest_y_ = 0.0f;
  std::unique_ptr<GamepadManager> gamepads_;
  std::unique_ptr<PointerInjector> pointer_;
};

}  // namespace zp::input
