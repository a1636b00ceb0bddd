// The page's input as the host reads it: key codes by place, picture pixels,
// wheel notches, and the input level that decides what may go.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { VIRTUAL_KEYS, allowed, keyEvent, mouseButton, mouseScroll, picturePoint } from '../input.js';
import { decodeInputDatagram, encodeInputDatagram, makeHeader } from '../wire/index.js';

// The bytes on the wire, as the host decodes them: event tag and payload.
function wireOf(event) {
  const bytes = encodeInputDatagram({ header: makeHeader({ source: 1n, destination: 2n }), stream_id: 4, event });
  const v = new DataView(bytes.buffer, bytes.byteOffset);
  const back = decodeInputDatagram(bytes).value.event;
  return { tag: bytes[29], first: v.getUint32(30, true), second: v.getUint32(34, true), back };
}

test('KeyboardEvent.code goes as the virtual-key code of that key', () => {
  const cases = [
    ['KeyA', 44, 'A'],
    ['KeyQ', 60, 'Q'],
    ['KeyZ', 69, 'Z'],
    ['Digit0', 34, 'D0'],
    ['F12', 101, 'F12'],
    ['Numpad7', 81, 'NumPad7'],
    ['ArrowUp', 24, 'UP'],
    ['Enter', 6, 'Enter'],
    ['ShiftRight', 117, 'RightShift'],
    ['Semicolon', 140, 'Oem1'],
    ['IntlBackslash', 154, 'Oem102'],
  ];
  for (const [code, value, name] of cases) {
    assert.equal(VIRTUAL_KEYS[code], value, code);
    const down = wireOf(keyEvent(code, true));
    assert.deepEqual([down.tag, down.first, down.second], [7, 0, value], code); // KeyDown, then the key
    assert.equal(down.back.keycode, name, code);
    assert.equal(wireOf(keyEvent(code, false)).first, 1, code);
  }
  assert.equal(keyEvent('Fn', true), null);
});

test('pointer positions in picture pixels, buttons and wheel notches as the host counts them', () => {
  const box = { left: 10, top: 20, width: 640, height: 360 }; // the picture shown at half size
  assert.deepEqual(picturePoint(10, 20, box, 1280, 720), { x: 0, y: 0 });
  assert.deepEqual(picturePoint(330, 200, box, 1280, 720), { x: 640, y: 360 });
  assert.deepEqual(picturePoint(2000, -5, box, 1280, 720), { x: 1279, y: 0 });
  // DOM buttons 0 left, 1 middle, 2 right -> Left 0, Middle 2, Right 1.
  assert.deepEqual(
    [0, 1, 2, 3, 4].map((b) => wireOf(mouseButton(b, true)).second),
    [0, 2, 1, 3, 4],
  );
  assert.equal(mouseButton(7, true), null);
  // One notch down on the page is one notch towards the user on the host.
  assert.deepEqual(mouseScroll(0, 100, 0), [{ type: 'MouseScroll', axis: 'Vertical', delta: -120 }]);
  assert.deepEqual(mouseScroll(-3, 0, 1), [{ type: 'MouseScroll', axis: 'Horizontal', delta: -120 }]);
  assert.deepEqual(mouseScroll(0, 0, 0), []);
});

test('only the kinds within the announced input level go', () => {
  const move = { type: 'MouseAbsolute', x: 1, y: 2 };
  const key = keyEvent('KeyA', true);
  const cases = [
    [0x30, true, true],
    [0x20, false, true],
    [0x10, true, false],
    [0x4f, false, false],
  ];
  for (const [level, mouse, keyboard] of cases) {
    assert.equal(allowed(move, level), mouse, `0x${level.toString(16)} mouse`);
    assert.equal(allowed(mouseScroll(0, 100, 0)[0], level), mouse);
    assert.equal(allowed(key, level), keyboard, `0x${level.toString(16)} keyboard`);
  }
});
