#pragma once

// The runtime's own copy of one input event of a peer: the same twelve kinds
// with the same tags and fields as the wire's InputEvent, owning its texts and
// touches so that it outlives the received bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "jorvo/traits.hpp"
#include "models/zephane/input.hpp"

namespace zp {

namespace remote_input {

using models::zephane::GamepadReport;
using models::zephane::GamepadRumble;
using models::zephane::KeyboardInput;
using models::zephane::MouseAbsolute;
using models::zephane::MouseClick;
using models::zephane::MouseRelative;
using models::zephane::MouseScroll;
using models::zephane::PenAbsolute;
using models::zephane::TouchAbsolute;
using models::zephane::ViewportResize;

struct LogicalInput {
  std::string input_string;
  ZP_DEBUG_RECORD(LogicalInput, ZP_FIELD(input_string))
};

struct TouchesAbsolute {
  std::vector<TouchAbsolute> touches;
  ZP_DEBUG_RECORD(TouchesAbsolute, ZP_FIELD(touches))
};

struct SetClipboardText {
  std::string text;
  ZP_DEBUG_RECORD(SetClipboardText, ZP_FIELD(text))
};

}  // namespace remote_input

struct RemoteInput {
  std::variant<remote_input::GamepadReport, remote_input::GamepadRumble, remote_input::MouseAbsolute,
               remote_input::MouseRelative, remote_input::MouseClick, remote_input::MouseScroll,
               remote_input::KeyboardInput, remote_input::LogicalInput, remote_input::TouchesAbsolute,
               remote_input::PenAbsolute, remote_input::ViewportResize, remote_input::SetClipboardText>
      value;
  ZP_DEBUG_VARIANT()

  // The event kind's wire tag, 1 to 12.
  std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index() + 1); }
};

// The owned copy of a decoded event; nothing for an event of unknown kind,
// which is dropped without effect.
std::optional<RemoteInput> to_remote_input(const models::zephane::InputEvent& event);

}  // namespace zp
