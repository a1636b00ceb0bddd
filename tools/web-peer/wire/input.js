// InputDatagram, the one message of the input channel: a stream id and one
// input event (game pad, mouse, keyboard, text, touch, pen, viewport size or
// clipboard text), with the enumerations and flag sets the events use.
import { decodeDatagramChecked, DatagramHeader } from './header.js';
import { array, branch, decode, encode, enumeration, flags, i16, i32, record, string, u16, u32, u8, union } from './schema.js';

export const MouseButton = enumeration(['Left', 'Right', 'Middle', 'X1', 'X2']);
export const MouseButtonAction = enumeration(['ButtonDown', 'ButtonUp']);
export const ScrollAxis = enumeration(['Horizontal', 'Vertical']);
export const KeyAction = enumeration(['KeyDown', 'KeyUp']);
// Codes 0 to 172 by name (24 is 'UP', in capitals).
export const VirtualKey = enumeration([
  'None', 'Cancel', 'Back', 'Tab', 'LineFeed', 'Clear', 'Enter', 'Pause', 'CapsLock', 'HangulMode', 'JunjaMode',
  'FinalMode', 'HanjaMode', 'Escape', 'ImeConvert', 'ImeNonConvert', 'ImeAccept', 'ImeModeChange', 'Space', 'PageUp',
  'PageDown', 'End', 'Home', 'Left', 'UP', 'Right', 'Down', 'Select', 'Print', 'Execute', 'PrintScreen', 'Insert',
  'Delete', 'Help', 'D0', 'D1', 'D2', 'D3', 'D4', 'D5', 'D6', 'D7', 'D8', 'D9', 'A', 'B', 'C', 'D', 'E', 'F', 'G',
  'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'LWin', 'RWin',
  'Apps', 'Sleep', 'NumPad0', 'NumPad1', 'NumPad2', 'NumPad3', 'NumPad4', 'NumPad5', 'NumPad6', 'NumPad7', 'NumPad8',
  'NumPad9', 'Multiply', 'Add', 'Separator', 'Subtract', 'Decimal', 'Divide', 'F1', 'F2', 'F3', 'F4', 'F5', 'F6',
  'F7', 'F8', 'F9', 'F10', 'F11', 'F12', 'F13', 'F14', 'F15', 'F16', 'F17', 'F18', 'F19', 'F20', 'F21', 'F22', 'F23',
  'F24', 'NumLock', 'Scroll', 'LeftShift', 'RightShift', 'LeftCtrl', 'RightCtrl', 'LeftAlt', 'RightAlt',
  'BrowserBack', 'BrowserForward', 'BrowserRefresh', 'BrowserStop', 'BrowserSearch', 'BrowserFavorites',
  'BrowserHome', 'VolumeMute', 'VolumeDown', 'VolumeUp', 'MediaNextTrack', 'MediaPreviousTrack', 'MediaStop',
  'MediaPlayPause', 'LaunchMail', 'SelectMedia', 'LaunchApplication1', 'LaunchApplication2', 'Oem1', 'OemPlus',
  'OemComma', 'OemMinus', 'OemPeriod', 'Oem2', 'Oem3', 'AbntC1', 'AbntC2', 'Oem4', 'Oem5', 'Oem6', 'Oem7', 'Oem8',
  'Oem102', 'ImeProcessed', 'System', 'OemAttn', 'OemFinish', 'OemCopy', 'OemAuto', 'OemEnlw', 'OemBackTab', 'Attn',
  'CrSel', 'ExSel', 'EraseEof', 'Play', 'Zoom', 'NoName', 'Pa1', 'OemClear', 'DeadCharProcessed',
]);

// Flag sets travel as u32 numbers; every bit is kept, named or not.
export const GamepadButtons = Object.freeze({
  DPAD_UP: 0x1, DPAD_DOWN: 0x2, DPAD_LEFT: 0x4, DPAD_RIGHT: 0x8, START: 0x10, BACK: 0x20, LEFT_STICK: 0x40,
  RIGHT_STICK: 0x80, LEFT_BUMPER: 0x100, RIGHT_BUMPER: 0x200, GUIDE: 0x400, A: 0x1000, B: 0x2000, X: 0x4000, Y: 0x8000,
});
export const PointerFlags = Object.freeze({
  NEW: 0x1, IN_RANGE: 0x2, IN_CONTACT: 0x4, FIRST_BUTTON: 0x10, SECOND_BUTTON: 0x20, THIRD_BUTTON: 0x40,
  FOURTH_BUTTON: 0x80, FIFTH_BUTTON: 0x100, PRIMARY: 0x2000, CONFIDENCE: 0x4000, CANCELED: 0x8000, DOWN: 0x10000,
  UPDATE: 0x20000, UP: 0x40000, WHEEL: 0x80000, HWHEEL: 0x100000, CAPTURE_CHANGED: 0x200000, HAS_TRANSFORM: 0x400000,
});
export const TouchMask = Object.freeze({ CONTACT_AREA: 0x1, ORIENTATION: 0x2, PRESSURE: 0x4 });
export const PenMask = Object.freeze({ PRESSURE: 0x1, ROTATION: 0x2, TILT_X: 0x4, TILT_Y: 0x8 });
export const PenFlags = Object.freeze({ BARREL: 0x1, INVERTED: 0x2, ERASER: 0x4 });
// Which input a peer may send on a stream. ALL leaves out CLIPBOARD.
export const InputPermission = Object.freeze({
  GAMEPAD_PORT1: 0x1, GAMEPAD_PORT2: 0x2, GAMEPAD_PORT3: 0x4, GAMEPAD_PORT4: 0x8, GAMEPAD: 0xf, MOUSE: 0x10,
  KEYBOARD: 0x20, CLIPBOARD: 0x40, ALL: 0x3f,
});

export const TouchPenPointerInfo = record([
  ['pointer_id', u32],
  ['frame_id', u32],
  ['pointer_flags', flags],
  ['x', i32],
  ['y', i32],
]);

export const TouchAbsolute = record([
  ['pointer_info', TouchPenPointerInfo],
  ['touch_mask', flags],
  ['contact_left', i32],
  ['contact_top', i32],
  ['contact_right', i32],
  ['contact_bottom', i32],
  ['orientation', u32],
  ['pressure', u32],
]);

export const InputEvent = union([
  [
    'GamepadReport',
    branch([
      ['buttons', flags],
      ['left_trigger', u8],
      ['right_trigger', u8],
      ['left_thumb_x', i16],
      ['left_thumb_y', i16],
      ['right_thumb_x', i16],
      ['right_thumb_y', i16],
      ['slot', u8],
    ]),
  ],
  ['GamepadRumble', branch([['port', u8], ['left_motor_speed', u16], ['right_motor_speed', u16]])],
  ['MouseAbsolute', branch([['x', i32], ['y', i32]])],
  ['MouseRelative', branch([['dx', i32], ['dy', i32]])],
  ['MouseClick', branch([['action', MouseButtonAction], ['button', MouseButton]])],
  ['MouseScroll', branch([['axis', ScrollAxis], ['delta', i32]])],
  ['KeyboardInput', branch([['action', KeyAction], ['keycode', VirtualKey]])],
  ['LogicalInput', branch([['input_string', string]])],
  ['TouchesAbsolute', branch([['touches', array(TouchAbsolute)]])],
  [
    'PenAbsolute',
    branch([
      ['pointer_info', TouchPenPointerInfo],
      ['pen_flags', flags],
      ['pen_mask', flags],
      ['pressure', u32],
      ['rotation', u32],
      ['tilt_x', i32],
      ['tilt_y', i32],
    ]),
  ],
  ['ViewportResize', branch([['width', u32], ['height', u32]])],
  ['SetClipboardText', branch([['text', string]])],
]);

export const InputDatagram = record([['header', DatagramHeader], ['stream_id', u8], ['event', InputEvent]]);

export const encodeInputDatagram = (value) => encode(InputDatagram, value);
export const decodeInputDatagram = (data) => decode(InputDatagram, data);
export const decodeInputChecked = (data, peers) => decodeDatagramChecked(InputDatagram, data, peers);
