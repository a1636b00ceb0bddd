// The viewer's input as the host's input events: pointer events on the
// picture as MouseAbsolute (in the picture's own pixels), MouseClick and
// MouseScroll, and keys by KeyboardEvent.code (the key's place on the
// keyboard, whatever the layout) as the host's virtual-key codes
// (jorvo-models/include/models/zephane/virtual_key.hpp). Only the kinds the
// stream's announced input level grants are sent.

import { InputPermission, VirtualKey } from './wire/index.js';

export const PERMISSION = Object.freeze({ mouse: InputPermission.MOUSE, keyboard: InputPermission.KEYBOARD });

// VirtualKey names by value (the wire carries enumerations by name).
export const VIRTUAL_KEY_NAMES = Object.freeze(
  Object.entries(VirtualKey.values)
    .sort((x, y) => x[1] - y[1])
    .map(([name]) => name),
);

// KeyboardEvent.code -> VirtualKey value.
export const VIRTUAL_KEYS = (() => {
  const m = {
    Backspace: 2, Tab: 3, Enter: 6, NumpadEnter: 6, Pause: 7, CapsLock: 8, Lang1: 9, Lang2: 12, Escape: 13,
    Convert: 14, NonConvert: 15, Space: 18, PageUp: 19, PageDown: 20, End: 21, Home: 22,
    ArrowLeft: 23, ArrowUp: 24, ArrowRight: 25, ArrowDown: 26, Select: 27, PrintScreen: 30, Insert: 31,
    Delete: 32, Help: 33, MetaLeft: 70, MetaRight: 71, ContextMenu: 72, Sleep: 73,
    NumpadMultiply: 84, NumpadAdd: 85, NumpadComma: 86, NumpadSubtract: 87, NumpadDecimal: 88,
    NumpadDivide: 89, NumLock: 114, ScrollLock: 115, ShiftLeft: 116, ShiftRight: 117, ControlLeft: 118,
    ControlRight: 119, AltLeft: 120, AltRight: 121, BrowserBack: 122, BrowserForward: 123,
    BrowserRefresh: 124, BrowserStop: 125, BrowserSearch: 126, BrowserFavorites: 127, BrowserHome: 128,
    AudioVolumeMute: 129, AudioVolumeDown: 130, AudioVolumeUp: 131, MediaTrackNext: 132,
    MediaTrackPrevious: 133, MediaStop: 134, MediaPlayPause: 135, LaunchMail: 136, MediaSelect: 137,
    LaunchApp1: 138, LaunchApp2: 139,
    // The punctuation keys by their US-layout places, as Windows names them.
    Semicolon: 140, Equal: 141, Comma: 142, Minus: 143, Period: 144, Slash: 145, Backquote: 146,
    IntlRo: 147, BracketLeft: 149, Backslash: 150, BracketRight: 151, Quote: 152, IntlBackslash: 154,
  };
  for (let i = 0; i < 10; i++) {
    m['Digit' + i] = 34 + i;
    m['Numpad' + i] = 74 + i;
  }
  for (let i = 0; i < 26; i++) m['Key' + String.fromCharCode(65 + i)] = 44 + i;
  for (let i = 1; i <= 24; i++) m['F' + i] = 89 + i;
  return Object.freeze(m);
})();

// DOM button numbers -> MouseButton names.
const BUTTONS = ['Left', 'Middle', 'Right', 'X1', 'X2'];

// Pixels per wheel notch as Chromium reports them, and the host's notch.
const PIXELS_PER_NOTCH = 100;
const WHEEL_DELTA = 120;

// A point of the element's box (client coordinates) in picture pixels,
// clamped into the picture.
export function picturePoint(clientX, clientY, box, width, height) {
  const x = Math.floor(((clientX - box.left) * width) / box.width);
  const y = Math.floor(((clientY - box.top) * height) / box.height);
  return { x: Math.min(Math.max(x, 0), width - 1), y: Math.min(Math.max(y, 0), height - 1) };
}

export const mouseMove = (p) => ({ type: 'MouseAbsolute', x: p.x, y: p.y });

export function mouseButton(domButton, down) {
  const button = BUTTONS[domButton];
  if (button === undefined) return null;
  return { type: 'MouseClick', action: down ? 'ButtonDown' : 'ButtonUp', button };
}

// A WheelEvent's deltas as MouseScroll events: positive vertical is away
// from the user on the host (the opposite of the page's deltaY).
export function mouseScroll(deltaX, deltaY, deltaMode) {
  const notches = (d) => (deltaMode === 1 ? d / 3 : deltaMode === 2 ? d : d / PIXELS_PER_NOTCH);
  const out = [];
  const v = Math.round(-notches(deltaY) * WHEEL_DELTA);
  const h = Math.round(notches(deltaX) * WHEEL_DELTA);
  if (v !== 0) out.push({ type: 'MouseScroll', axis: 'Vertical', delta: v });
  if (h !== 0) out.push({ type: 'MouseScroll', axis: 'Horizontal', delta: h });
  return out;
}

export function keyEvent(code, down) {
  const value = VIRTUAL_KEYS[code];
  if (value === undefined) return null;
  return { type: 'KeyboardInput', action: down ? 'KeyDown' : 'KeyUp', keycode: VIRTUAL_KEY_NAMES[value] };
}

// The permission an event needs.
export function needs(event) {
  return event.type === 'KeyboardInput' ? PERMISSION.keyboard : PERMISSION.mouse;
}

export const allowed = (event, inputLevel) => (inputLevel & needs(event)) !== 0;
