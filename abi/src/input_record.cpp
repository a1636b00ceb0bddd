/*
 * Turns a peer's input event into the C record that host code reads. One visitor fills the payload
 * member that matches the event's type: plain values are copied straight into the record, while
 * texts and touches are first copied into the CInput and the record points at those copies. The
 * CInput is made on the heap before it is filled and can be neither copied nor moved, so the
 * pointers stay good until its owner drops it. A NUL inside a text fails the whole conversion, and
 * the caller gets the reason instead of a record.
 */
#include "input_record.hpp"

#include <type_traits>

namespace zp::abi {

namespace {

// Brings an enum or a flag wrapper to the width of the C field. A type that is not an enum must
// have a `bits` member, or the call does not compile.
template <typename T>
std::uint32_t u32(T v) {
  if constexpr (std::is_enum_v<T>) {
    return static_cast<std::uint32_t>(v);
  } else {
    return v.bits;
  }
}

// Positions count from 0: the three bytes 'a', NUL, 'b' give position 1. An empty text has no
// error.
std::optional<std::string> nul_error(std::string_view text) {
  auto at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return "a text holds a NUL byte at position " + std::to_string(at);
}

}  // namespace

zp::Result<std::unique_ptr<CInput>, std::string> input_to_c(const RemoteInput &input) {
  namespace ri = remote_input;
  auto c = std::make_unique<CInput>();
  ZephaneInputRecord &r = c->record_;
  r.kind = input.tag();
  auto &p = r.payload;
  std::optional<std::string> error;
  std::visit(
      [&](const auto &e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ri::GamepadReport>) {
          p.gamepad_report = {e.buttons.bits, e.left_trigger, e.right_trigger, e.left_thumb_x,
                              e.left_thumb_y, e.right_thumb_x, e.right_thumb_y, e.slot};
        } else if constexpr (std::is_same_v<E, ri::GamepadRumble>) {
          p.gamepad_rumble = {e.port, e.left_motor_speed, e.right_motor_speed};
        } else if constexpr (std::is_same_v<E, ri::MouseAbsolute>) {
          p.mouse_absolute = {e.x, e.y};
        } else if constexpr (std::is_same_v<E, ri::MouseRelative>) {
          p.mouse_relative = {e.dx, e.dy};
        } else if constexpr (std::is_same_v<E, ri::MouseClick>) {
          p.mouse_click = {u32(e.action), u32(e.button)};
        } else if constexpr (std::is_same_v<E, ri::MouseScroll>) {
          p.mouse_scroll = {u32(e.axis), e.delta};
        } else if constexpr (std::is_same_v<E, ri::KeyboardInput>) {
          p.keyboard = {u32(e.action), u32(e.keycode)};
        } else if constexpr (std::is_same_v<E, ri::LogicalInput>) {
          // The text is stored even when the check fails; the test after the visit then returns
          // the error and drops the whole object.
          error = nul_error(e.input_string);
          c->text_ = e.input_string;
          p.logical_input.input_string = c->text_.c_str();
        } else if constexpr (std::is_same_v<E, ri::TouchesAbsolute>) {
          c->touches_.reserve(e.touches.size());
          for (const auto &t : e.touches) {
            const auto &pi = t.pointer_info;
            c->touches_.push_back({{pi.pointer_id, pi.frame_id, pi.pointer_flags.bits, pi.x, pi.y},
                                   t.touch_mask.bits,
                                   t.contact_left,
                                   t.contact_top,
                                   t.contact_right,
                                   t.contact_bottom,
                                   t.orientation,
                                   t.pressure});
          }
          // Read only after the last push_back, since a vector that grows moves its elements.
          // Without touches the count is 0 and the pointer may be null.
          p.touches_absolute.touches = c->touches_.data();
          p.touches_absolute.count = c->touches_.size();
        } else if constexpr (std::is_same_v<E, ri::PenAbsolute>) {
          const auto &pi = e.pointer_info;
          p.pen_absolute = {pi.pointer_id, pi.frame_id, pi.pointer_flags.bits, pi.x,        pi.y,     e.pen_flags.bits,
                            e.pen_mask.bits, e.pressure, e.rotation,        e.tilt_x, e.tilt_y};
        } else if constexpr (std::is_same_v<E, ri::ViewportResize>) {
          p.viewport_resize = {e.width, e.height};
        } else if constexpr (std::is_same_v<E, ri::SetClipboardText>) {
          error = nul_error(e.text);
          c->text_ = e.text;
          p.set_clipboard_text.text = c->text_.c_str();
        }
      },
      input.value);
  if (error) return std::move(*error);
  return c;
}

}  // namespace zp::abi
