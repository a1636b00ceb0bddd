/*
 * Defines the wire records for gamepad, mouse, keyboard, text, touch, pen, viewport and clipboard
 * input, with the flag sets and enums they use. The event records are the branches of InputEvent,
 * and InputDatagram puts one event behind the common header and a stream id. Received bytes go
 * through InputDatagram::deserialize_checked, which decodes and then compares magic, source and
 * destination; it tests neither the stream id nor any InputPermission, so that is left to the
 * caller. Text fields are views and the touch list is used in place, so a decoded datagram must
 * not outlive the received bytes.
 */
#pragma once

// The input datagram: one input event of a peer for one outbound stream.
#include <cstdint>
#include <string_view>
#include <variant>

#include "jorvo/jorvo.hpp"
#include "models/zephane/header.hpp"
#include "models/zephane/virtual_key.hpp"

namespace models::zephane {

// Bit values of the XInput game-pad state (0x800 has no name).
#define ZP_GAMEPAD_BUTTONS(FLAG)                                                                         \
  FLAG(DPAD_UP, 0x1) FLAG(DPAD_DOWN, 0x2) FLAG(DPAD_LEFT, 0x4) FLAG(DPAD_RIGHT, 0x8) FLAG(START, 0x10)     \
  FLAG(BACK, 0x20) FLAG(LEFT_STICK, 0x40) FLAG(RIGHT_STICK, 0x80) FLAG(LEFT_BUMPER, 0x100)                \
  FLAG(RIGHT_BUMPER, 0x200) FLAG(GUIDE, 0x400) FLAG(A, 0x1000) FLAG(B, 0x2000) FLAG(X, 0x4000) FLAG(Y, 0x8000)
// The list macro has to exist until ZP_FLAGS expands it here, and is undefined straight after so
// that it does not leak into including files. Values combine by OR: A and B held together are
// 0x1000 | 0x2000 = 0x3000.
ZP_FLAGS(GamepadButtons, "NONE", ZP_GAMEPAD_BUTTONS)
#undef ZP_GAMEPAD_BUTTONS

// Bit values of the Windows pointer-input structures.
#define ZP_POINTER_FLAGS(FLAG)                                                                            \
  FLAG(NEW, 0x1) FLAG(IN_RANGE, 0x2) FLAG(IN_CONTACT, 0x4) FLAG(FIRST_BUTTON, 0x10) FLAG(SECOND_BUTTON, 0x20) \
  FLAG(THIRD_BUTTON, 0x40) FLAG(FOURTH_BUTTON, 0x80) FLAG(FIFTH_BUTTON, 0x100) FLAG(PRIMARY, 0x2000)         \
  FLAG(CONFIDENCE, 0x4000) FLAG(CANCELED, 0x8000) FLAG(DOWN, 0x10000) FLAG(UPDATE, 0x20000) FLAG(UP, 0x40000) \
  FLAG(WHEEL, 0x80000) FLAG(HWHEEL, 0x100000) FLAG(CAPTURE_CHANGED, 0x200000) FLAG(HAS_TRANSFORM, 0x400000)
ZP_FLAGS(PointerFlags, "(empty)", ZP_POINTER_FLAGS)
#undef ZP_POINTER_FLAGS

#define ZP_TOUCH_MASK(FLAG) FLAG(CONTACT_AREA, 0x1) FLAG(ORIENTATION, 0x2) FLAG(PRESSURE, 0x4)
ZP_FLAGS(TouchMask, "(empty)", ZP_TOUCH_MASK)
#undef ZP_TOUCH_MASK

#define ZP_PEN_MASK(FLAG) FLAG(PRESSURE, 0x1) FLAG(ROTATION, 0x2) FLAG(TILT_X, 0x4) FLAG(TILT_Y, 0x8)
ZP_FLAGS(PenMask, "(empty)", ZP_PEN_MASK)
#undef ZP_PEN_MASK

#define ZP_PEN_FLAGS(FLAG) FLAG(BARREL, 0x1) FLAG(INVERTED, 0x2) FLAG(ERASER, 0x4)
ZP_FLAGS(PenFlags, "(empty)", ZP_PEN_FLAGS)
#undef ZP_PEN_FLAGS

// The input kinds a peer may use on a stream. ALL leaves out CLIPBOARD.
#define ZP_INPUT_PERMISSION(FLAG)                                                                      \
  FLAG(GAMEPAD_PORT1, 0x1) FLAG(GAMEPAD_PORT2, 0x2) FLAG(GAMEPAD_PORT3, 0x4) FLAG(GAMEPAD_PORT4, 0x8) \
  FLAG(GAMEPAD, 0xF) FLAG(MOUSE, 0x10) FLAG(KEYBOARD, 0x20) FLAG(CLIPBOARD, 0x40) FLAG(ALL, 0x3F)
ZP_FLAGS(InputPermission, "NONE", ZP_INPUT_PERMISSION)
#undef ZP_INPUT_PERMISSION

#define ZP_MOUSE_BUTTON(ENTRY) ENTRY(Left, 0) ENTRY(Right, 1) ENTRY(Middle, 2) ENTRY(X1, 3) ENTRY(X2, 4)
ZP_ENUM(MouseButton, std::uint32_t, ZP_MOUSE_BUTTON)
#undef ZP_MOUSE_BUTTON

#define ZP_MOUSE_BUTTON_ACTION(ENTRY) ENTRY(ButtonDown, 0) ENTRY(ButtonUp, 1)
ZP_ENUM(MouseButtonAction, std::uint32_t, ZP_MOUSE_BUTTON_ACTION)
#undef ZP_MOUSE_BUTTON_ACTION

#define ZP_SCROLL_AXIS(ENTRY) ENTRY(Horizontal, 0) ENTRY(Vertical, 1)
ZP_ENUM(ScrollAxis, std::uint32_t, ZP_SCROLL_AXIS)
#undef ZP_SCROLL_AXIS

#define ZP_KEY_ACTION(ENTRY) ENTRY(KeyDown, 0) ENTRY(KeyUp, 1)
ZP_ENUM(KeyAction, std::uint32_t, ZP_KEY_ACTION)
#undef ZP_KEY_ACTION

struct TouchPenPointerInfo {
  std::uint32_t pointer_id = 0;
  std::uint32_t frame_id = 0;
  // The bits combine: a finger going down is DOWN with IN_RANGE and IN_CONTACT, 0x10000 | 0x2 |
  // 0x4 = 0x10006.
  PointerFlags pointer_flags;
  std::int32_t x = 0;
  std::int32_t y = 0;
  JORVO_RECORD(TouchPenPointerInfo, ZP_FIELD(pointer_id), ZP_FIELD(frame_id), ZP_FIELD(pointer_flags),
               ZP_FIELD(x), ZP_FIELD(y))
};

// 48 bytes, used in place in the received bytes.
struct TouchAbsolute {
  // Takes 20 of the 48 bytes; the mask adds 4, the contact rectangle 16, orientation and pressure
  // 4 each. Changing the size or order of a field changes the layout that the in-place touch list
  // relies on.
  TouchPenPointerInfo pointer_info;
  // As in the Windows touch structure, tells which optional fields below carry a value: 0x5 means
  // contact area and pressure, but no orientation.
  TouchMask touch_mask;
  std::int32_t contact_left = 0;
  std::int32_t contact_top = 0;
  std::int32_t contact_right = 0;
  std::int32_t contact_bottom = 0;
  std::uint32_t orientation = 0;
  std::uint32_t pressure = 0;
  JORVO_RECORD(TouchAbsolute, ZP_FIELD(pointer_info), ZP_FIELD(touch_mask), ZP_FIELD(contact_left),
               ZP_FIELD(contact_top), ZP_FIELD(contact_right), ZP_FIELD(contact_bottom),
               ZP_FIELD(orientation), ZP_FIELD(pressure))
};

// Carries the state of the whole pad, not one change: a button missing from the bits is up.
// Triggers run from 0 to 255, thumb axes from -32768 to 32767.
struct GamepadReport {
  GamepadButtons buttons;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t left_thumb_x = 0;
  std::int16_t left_thumb_y = 0;
  std::int16_t right_thumb_x = 0;
  std::int16_t right_thumb_y = 0;
  std::uint8_t slot = 0;
  JORVO_RECORD(GamepadReport, ZP_FIELD(buttons), ZP_FIELD(left_trigger), ZP_FIELD(right_trigger),
               ZP_FIELD(left_thumb_x), ZP_FIELD(left_thumb_y), ZP_FIELD(right_thumb_x),
               ZP_FIELD(right_thumb_y), ZP_FIELD(slot))
};

struct GamepadRumble {
  std::uint8_t port = 0;
  std::uint16_t left_motor_speed = 0;
  std::uint16_t right_motor_speed = 0;
  JORVO_RECORD(GamepadRumble, ZP_FIELD(port), ZP_FIELD(left_motor_speed), ZP_FIELD(right_motor_speed))
};

struct MouseAbsolute {
  std::int32_t x = 0;
  std::int32_t y = 0;
  JORVO_RECORD(MouseAbsolute, ZP_FIELD(x), ZP_FIELD(y))
};

struct MouseRelative {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  JORVO_RECORD(MouseRelative, ZP_FIELD(dx), ZP_FIELD(dy))
};

// The action comes before the button on the wire.
struct MouseClick {
  MouseButtonAction action = MouseButtonAction::ButtonDown;
  MouseButton button = MouseButton::Left;
  JORVO_RECORD(MouseClick, ZP_FIELD(action), ZP_FIELD(button))
};

struct MouseScroll {
  // The default is Vertical, which is 1 on the wire, and not the enum's zero value, Horizontal.
  ScrollAxis axis = ScrollAxis::Vertical;
  std::int32_t delta = 0;
  JORVO_RECORD(MouseScroll, ZP_FIELD(axis), ZP_FIELD(delta))
};

// The action comes before the key on the wire.
struct KeyboardInput {
  KeyAction action = KeyAction::KeyDown;
  // One byte in memory but four on the wire, so the record takes 8 bytes there: 4 for the action
  // and 4 for the key.
  VirtualKey keycode = VirtualKey::None;
  JORVO_RECORD(KeyboardInput, ZP_FIELD(action), ZP_FIELD(keycode))
};

struct LogicalInput {
  std::string_view input_string;
  JORVO_RECORD(LogicalInput, ZP_FIELD(input_string))
};

struct TouchesAbsolute {
  // Can stay in the received bytes because a touch has a fixed size: touch i begins i x 48 bytes
  // after the first, the third one at 96.
  jorvo::SliceWrapper<TouchAbsolute> touches;
  JORVO_RECORD(TouchesAbsolute, ZP_FIELD(touches))
};

struct PenAbsolute {
  TouchPenPointerInfo pointer_info;
  PenFlags pen_flags;
  // Tells which of pressure, rotation and tilt carry a value; pressure with both tilts is 0x1 |
  // 0x4 | 0x8 = 0xD. PRESSURE is 0x1 here but 0x4 in TouchMask, so the two masks cannot be
  // exchanged.
  PenMask pen_mask;
  std::uint32_t pressure = 0;
  std::uint32_t rotation = 0;
  std::int32_t tilt_x = 0;
  std::int32_t tilt_y = 0;
  JORVO_RECORD(PenAbsolute, ZP_FIELD(pointer_info), ZP_FIELD(pen_flags), ZP_FIELD(pen_mask),
               ZP_FIELD(pressure), ZP_FIELD(rotation), ZP_FIELD(tilt_x), ZP_FIELD(tilt_y))
};

struct ViewportResize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  JORVO_RECORD(ViewportResize, ZP_FIELD(width), ZP_FIELD(height))
};

struct SetClipboardText {
  std::string_view text;
  JORVO_RECORD(SetClipboardText, ZP_FIELD(text))
};

struct InputEvent {
  std::variant<jorvo::Unknown, GamepadReport, GamepadRumble, MouseAbsolute, MouseRelative, MouseClick, MouseScroll,
               KeyboardInput, LogicalInput, TouchesAbsolute, PenAbsolute, ViewportResize, SetClipboardText>
      value;
  // The tags pair with the variant's types in order, starting after Unknown: GamepadReport is 1,
  // SetClipboardText is 12. A type added to the variant needs its tag at the same position here,
  // or the types behind it change their wire number. A default-constructed event holds Unknown,
  // which cannot be written.
  JORVO_UNION(InputEvent, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12)
};

struct InputDatagram {
  // Must keep the name header, since the shared deserialize_checked template reads the member by
  // that name.
  DatagramHeader header;
  std::uint8_t stream_id = 0;
  InputEvent event;
  JORVO_RECORD(InputDatagram, ZP_FIELD(header), ZP_FIELD(stream_id), ZP_FIELD(event))
  ZP_PEER_DATAGRAM(InputDatagram)
};

}  // namespace models::zephane
