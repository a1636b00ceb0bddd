#include "input/injector.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>

#include "input/gamepad_manager.hpp"
#include "input/pointer_injector.hpp"
#include "system/library.hpp"
#include "zp/log.hpp"

namespace zp::input {

namespace {

namespace wire = models::zephane;

constexpr char kInjectorTarget[] = "runtime::input::injector::windows";
constexpr char kPadTarget[] = "gamepad_manager";

void set_mouse(int t1, int t2, int accel) {
  int params[3] = {t1, t2, accel};
  SystemParametersInfoW(SPI_SETMOUSE, 0, params, 0);
}

// f32 to i32 as the injection records need it: toward zero, saturating at
// both ends, NaN as 0.
std::int32_t saturating_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// The peer's key codes in runs that map onto Windows virtual keys by a fixed
// offset; codes 0, 4, 156 and above 171 have none.
struct KeyRun {
  std::uint32_t first;
  std::uint32_t last;
  std::uint32_t first_vk;
};
constexpr KeyRun kKeyRuns[] = {
    {1, 1, 0x03},       {2, 3, 0x08},       {5, 6, 0x0C},       {7, 9, 0x13},     {10, 12, 0x17},
    {13, 43, 0x1B},     {44, 72, 0x41},     {73, 113, 0x5F},    {114, 115, 0x90}, {116, 139, 0xA0},
    {140, 148, 0xBA},   {149, 153, 0xDB},   {154, 154, 0xE2},   {155, 155, 0xE5}, {157, 171, 0xF0},
};

std::optional<WORD> windows_vk_for(std::uint32_t code) {
  for (const auto &run : kKeyRuns) {
    if (code >= run.first && code <= run.last) return static_cast<WORD>(run.first_vk + (code - run.first));
  }
  return std::nullopt;
}

// Cancel, the navigation block, print screen, insert, delete, the Windows and
// menu keys, divide, num lock, right control and right alt.
bool is_extended_key(std::uint32_t code) {
  return code == 1 || (code >= 19 && code <= 26) || (code >= 30 && code <= 32) || (code >= 70 && code <= 72) ||
         code == 89 || code == 114 || code == 119 || code == 121;
}

struct ButtonOptions {
  DWORD down;
  DWORD up;
  DWORD data;
};

ButtonOptions options_for(wire::MouseButton button) {
  switch (button) {
    case wire::MouseButton::Left:
      return {INJECTED_INPUT_MOUSE_OPTIONS_LEFTDOWN, INJECTED_INPUT_MOUSE_OPTIONS_LEFTUP, 0};
    case wire::MouseButton::Right:
      return {INJECTED_INPUT_MOUSE_OPTIONS_RIGHTDOWN, INJECTED_INPUT_MOUSE_OPTIONS_RIGHTUP, 0};
    case wire::MouseButton::Middle:
      return {INJECTED_INPUT_MOUSE_OPTIONS_MIDDLEDOWN, INJECTED_INPUT_MOUSE_OPTIONS_MIDDLEUP, 0};
    case wire::MouseButton::X1:
      return {INJECTED_INPUT_MOUSE_OPTIONS_XDOWN, INJECTED_INPUT_MOUSE_OPTIONS_XUP, 1};
    case wire::MouseButton::X2:
      return {INJECTED_INPUT_MOUSE_OPTIONS_XDOWN, INJECTED_INPUT_MOUSE_OPTIONS_XUP, 2};
  }
  return {0, 0, 0};
}

// Clicks and scrolls land where the cursor is; outside the region they are
// dropped. A cursor that cannot be read is outside every list of rectangles.
bool cursor_in(const InputRegion &region, const DisplayInfo &display) {
  if (region.kind() != InputRegion::Kind::Rects) return region.kind() == InputRegion::Kind::WholeDesktop;
  POINT cursor{};
  if (!GetCursorPos(&cursor)) return false;
  return region.contains(std::int64_t{cursor.x} - display.rect.left, std::int64_t{cursor.y} - display.rect.top);
}

void set_clipboard_text(std::string_view text) {
  if (!OpenClipboard(nullptr)) {
    ZP_LOG_WARN(kInjectorTarget, "Failed to open default clipboard");
    return;
  }
  EmptyClipboard();
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
  if (memory == nullptr) {
    ZP_LOG_WARN(kInjectorTarget, "GlobalAlloc failed in SetClipboardText");
  } else if (auto *bytes = static_cast<char *>(GlobalLock(memory)); bytes == nullptr) {
    GlobalFree(memory);
  } else {
    std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = '\0';
    GlobalUnlock(memory);
    // The clipboard owns the memory only once it took it.
    if (SetClipboardData(CF_TEXT, memory) == nullptr) GlobalFree(memory);
  }
  CloseClipboard();
}

void resize_viewport(const wire::ViewportResize &resize, const InjectionContext &context) {
  switch (context.isolation_state()) {
    case IsolationState::EmptyMask:
      ZP_LOG_WARN(kInjectorTarget, "ViewportResize: not isolating");
      return;
    case IsolationState::NotIsolating:
      ZP_LOG_WARN(kInjectorTarget, "ViewportResize: not streaming");
      return;
    case IsolationState::Isolating:
      break;
  }
  // Which window to fit is only clear when the application has one.
  auto windows = context.application_windows();
  if (!windows || windows->size() != 1) return;
  SetWindowPos(windows->front(), nullptr, 0, 0, static_cast<int>(resize.width), static_cast<int>(resize.height),
               SWP_NOMOVE | SWP_NOZORDER | SWP_SHOWWINDOW);
}

}  // namespace

bool InputRegion::contains(std::int64_t x, std::int64_t y) const {
  if (kind_ != Kind::Rects) return kind_ == Kind::WholeDesktop;
  for (const auto &r : rects_) {
    if (r.x <= x && x < std::int64_t{r.x} + r.width && r.y <= y && y < std::int64_t{r.y} + r.height) return true;
  }
  return false;
}

Result<std::shared_ptr<Injector>> Injector::create() {
  std::shared_ptr<Injector> injector(new Injector());

  std::array<int, 3> params{0, 0, 0};
  if (SystemParametersInfoW(SPI_GETMOUSE, 0, params.data(), 0)) injector->saved_mouse_ = params;
  set_mouse(0, 0, 0);
  // From here on the destructor puts the host's mouse settings back, also
  // when a later step fails.

  auto mouse = system::lookup_function<InjectMouseInputFn>("user32.dll", "InjectMouseInput");
  if (!mouse) return std::move(mouse).error();
  injector->inject_mouse_ = *mouse;
  auto keyboard = system::lookup_function<InjectKeyboardInputFn>("user32.dll", "InjectKeyboardInput");
  if (!keyboard) return std::move(keyboard).error();
  injector->inject_keyboard_ = *keyboard;

  auto pads = GamepadManager::create();
  if (pads) {
    injector->gamepads_ = std::move(pads).value();
  } else {
    ZP_LOG_WARN(kPadTarget, "Failed to initialize gamepads");
  }

  // A failure here unplugs the pads and closes the bus through the destructor.
  auto pointer = PointerInjector::create();
  if (!pointer) return std::move(pointer).error();
  injector->pointer_ = std::move(pointer).value();

  if (injector->gamepads_) injector->gamepads_->plug_default_slots();
  return injector;
}

Injector::~Injector() {
  if (gamepads_) gamepads_->unplug_all();
  // The host's own values go back, not a guess at the defaults: a host with
  // tuned thresholds would otherwise lose them for good.
  if (saved_mouse_) {
    set_mouse((*saved_mouse_)[0], (*saved_mouse_)[1], (*saved_mouse_)[2]);
  } else {
    set_mouse(0, 0, 0);
  }
  gamepads_.reset();
}

void Injector::inject(const wire::InputEvent &input, const DisplayInfo &display, const InputRegion &region,
                      const InjectionContext &context) {
  std::visit(
      [&](const auto &event) {
        using E = std::decay_t<decltype(event)>;
        if constexpr (std::is_same_v<E, wire::MouseAbsolute>) {
          inject_mouse_absolute(event, display);
        } else if constexpr (std::is_same_v<E, wire::MouseRelative>) {
          inject_mouse_relative(event, display);
        } else if constexpr (std::is_same_v<E, wire::MouseClick>) {
          inject_click(event, display, region);
        } else if constexpr (std::is_same_v<E, wire::MouseScroll>) {
          inject_scroll(event, display, region);
        } else if constexpr (std::is_same_v<E, wire::KeyboardInput>) {
          inject_key(event);
        } else if constexpr (std::is_same_v<E, wire::TouchesAbsolute> || std::is_same_v<E, wire::PenAbsolute>) {
          pointer_->inject(display, event);
        } else if constexpr (std::is_same_v<E, wire::GamepadReport>) {
          inject_gamepad(event);
        } else if constexpr (std::is_same_v<E, wire::ViewportResize>) {
          resize_viewport(event, context);
        } else if constexpr (std::is_same_v<E, wire::SetClipboardText>) {
          set_clipboard_text(event.text);
        }
        // Rumble goes to peers, logical input to the host application, and
        // an unknown kind nowhere.
      },
      input.value);
}

void Injector::inject_mouse(const INJECTED_INPUT_MOUSE_INFO &record) const { (void)inject_mouse_(&record, 1); }

void Injector::inject_mouse_absolute(const wire::MouseAbsolute &move, const DisplayInfo &display) const {
  const std::int64_t sx = std::int64_t{display.rect.left} + move.x;
  const std::int64_t sy = std::int64_t{display.rect.top} + move.y;
  const int vx = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int vw = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  // 0 to 65535 across the virtual desktop. std::round is half away from
  // zero; the 1 added keeps the result off the desktop's very first line.
  const float nx = std::round(static_cast<float>(sx - vx) * (65535.0f / static_cast<float>(vw))) + 1.0f;
  const float ny = std::round(static_cast<float>(sy - vy) * (65535.0f / static_cast<float>(vh))) + 1.0f;
  inject_mouse({saturating_i32(nx), saturating_i32(ny), 0,
                INJECTED_INPUT_MOUSE_OPTIONS_ABSOLUTE | INJECTED_INPUT_MOUSE_OPTIONS_VIRTUALDESK |
                    INJECTED_INPUT_MOUSE_OPTIONS_MOVENOCOALESCE,
                0, 0});
}

void Injector::inject_mouse_relative(const wire::MouseRelative &move, const DisplayInfo &display) {
  const float fx = static_cast<float>(move.dx) * display.scale_x;
  const float fy = static_cast<float>(move.dy) * display.scale_y;
  float ix = std::trunc(fx);
  float iy = std::trunc(fy);
  {
    std::lock_guard lock(rest_mutex_);
    rest_x_ += fx - ix;
    rest_y_ += fy - iy;
    // Whole units of the carried fraction move, one per event and axis.
    if (std::fabs(rest_x_) > 1.0f) {
      const float unit = std::copysign(1.0f, rest_x_);
      rest_x_ -= unit;
      ix += unit;
    }
    if (std::fabs(rest_y_) > 1.0f) {
      const float unit = std::copysign(1.0f, rest_y_);
      rest_y_ -= unit;
      iy += unit;
    }
  }
  inject_mouse({saturating_i32(ix), saturating_i32(iy), 0, INJECTED_INPUT_MOUSE_OPTIONS_MOVENOCOALESCE, 0, 0});
}

void Injector::inject_click(const wire::MouseClick &click, const DisplayInfo &display,
                            const InputRegion &region) const {
  if (!cursor_in(region, display)) return;
  const ButtonOptions button = options_for(click.button);
  const DWORD options = click.action == wire::MouseButtonAction::ButtonDown ? button.down : button.up;
  inject_mouse({0, 0, button.data, options, 0, 0});
}

void Injector::inject_scroll(const wire::MouseScroll &scroll, const DisplayInfo &display,
                             const InputRegion &region) const {
  if (!cursor_in(region, display)) return;
  // One notch is 120 wheel units; the peer's direction is the opposite of
  // ours on both axes. Wraps like the 32-bit field it fills.
  const auto data = static_cast<DWORD>(std::int64_t{scroll.delta} * -120);
  const DWORD options = scroll.axis == wire::ScrollAxis::Vertical ? INJECTED_INPUT_MOUSE_OPTIONS_WHEEL
                                                                  : INJECTED_INPUT_MOUSE_OPTIONS_HWHEEL;
  inject_mouse({0, 0, data, options, 0, 0});
}

void Injector::inject_key(const wire::KeyboardInput &key) const {
  const auto code = static_cast<std::uint32_t>(key.keycode);
  const auto vk = windows_vk_for(code);
  if (!vk) return;
  const UINT scan = MapVirtualKeyA(*vk, MAPVK_VK_TO_VSC_EX);
  DWORD options = key.action == wire::KeyAction::KeyUp ? INJECTED_INPUT_KEYBOARD_OPTIONS_KEYUP : 0;
  if (scan != 0) options |= INJECTED_INPUT_KEYBOARD_OPTIONS_SCANCODE;
  if (is_extended_key(code)) options |= INJECTED_INPUT_KEYBOARD_OPTIONS_EXTENDEDKEY;
  const INJECTED_INPUT_KEYBOARD_INFO record{*vk, static_cast<WORD>(scan & 0xFFFF), options, 0, 0};
  (void)inject_keyboard_(&record, 1);
}

void Injector::inject_gamepad(const wire::GamepadReport &report) const {
  if (!gamepads_) return;
  const GamepadState state{static_cast<std::uint16_t>(report.buttons.bits),
                           report.left_trigger,
                           report.right_trigger,
                           report.left_thumb_x,
                           report.left_thumb_y,
                           report.right_thumb_x,
                           report.right_thumb_y};
  auto answer = gamepads_->bus().report(report.slot, state);
  if (!answer) ZP_LOG_WARN(kInjectorTarget, "Failed gamepad frame: {}", answer.error().display());
}

}  // namespace zp::input
