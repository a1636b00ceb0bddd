// What the page reads of H.264 itself: the frame's units in either form, the
// codec string, and the frame numbers that show a frame lost on the way.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FrameNumbers, codecString, findSps, firstSlice, offeredCodecString, parseSps, toAnnexB } from '../h264.js';
import { keyFrame, lengthPrefixed, pps, slice, sps } from './support.js';

test('a length-prefixed frame becomes start codes; start codes stay; anything else is refused', () => {
  const units = [sps(), pps(), slice({ idr: true })];
  const fromLengths = toAnnexB(lengthPrefixed(...units));
  assert.deepEqual(
    fromLengths.units.map((u) => u.type),
    [7, 8, 5],
  );
  const annexB = fromLengths.annexB;
  assert.deepEqual([...annexB.subarray(0, 5)], [0, 0, 0, 1, 0x67]);
  assert.equal(annexB.length, units.reduce((n, u) => n + 4 + u.length, 0));
  // Already in start-code form (three- and four-byte codes).
  const three = Uint8Array.from([0, 0, 1, ...units[0], 0, 0, 0, 1, ...units[2]]);
  const again = toAnnexB(three);
  assert.equal(again.annexB, three);
  assert.deepEqual(
    again.units.map((u) => [u.type, u.end - u.start]),
    [
      [7, units[0].length],
      [5, units[2].length],
    ],
  );
  for (const bad of [
    Uint8Array.of(0, 0, 0, 9, 0x65), // a length past the end
    Uint8Array.of(0, 0, 0, 0, 0x65), // an empty unit
    Uint8Array.of(),
    Uint8Array.of(0x65, 1, 2, 3, 4),
  ]) {
    assert.equal(toAnnexB(bad), null, `[${bad}]`);
  }
});

test('the codec string is avc1 and the three bytes after the SPS header', () => {
  const cases = [
    [{ profile: 100, constraints: 0, level: 31 }, 'avc1.64001F'],
    [{ profile: 66, constraints: 0xc0, level: 30 }, 'avc1.42C01E'],
    [{ profile: 77, constraints: 0x40, level: 40 }, 'avc1.4D4028'],
    [{ profile: 100, level: 51, scaling: true, frameNumBits: 8 }, 'avc1.640033'],
  ];
  for (const [opts, expected] of cases) {
    const parsed = parseSps(sps(opts));
    assert.equal(codecString(parsed), expected);
    assert.equal(parsed.log2MaxFrameNum, opts.frameNumBits ?? 4, expected);
  }
  assert.equal(parseSps(Uint8Array.of(0x67, 100, 0)), null);
  assert.equal(parseSps(Uint8Array.of(0x68, 100, 0, 31, 0xff)), null);
  // An offer's codec data (SPS behind a start code) names its own profile;
  // without one the codec kind and the mode choose.
  const data = Uint8Array.from([0, 0, 0, 1, ...sps({ profile: 77, constraints: 0, level: 31 })]);
  assert.equal(offeredCodecString(data, 'H264', 1280, 720, 30), 'avc1.4D001F');
  assert.equal(offeredCodecString(new Uint8Array(), 'High', 1280, 720, 30), 'avc1.64001F');
  assert.equal(offeredCodecString(new Uint8Array(), 'Baseline', 1920, 1080, 60), 'avc1.42E02A');
});

test('frame numbers: a gap is a lost frame, non-reference frames do not move the count', () => {
  const s = parseSps(sps());
  const f = toAnnexB(keyFrame());
  const idr = firstSlice(f.annexB, f.units, s);
  assert.deepEqual(idr, { idr: true, refIdc: 3, frameNum: 0 });
  const at = (frameNum, refIdc = 3) => {
    const d = toAnnexB(lengthPrefixed(slice({ frameNum, refIdc })));
    return firstSlice(d.annexB, d.units, findSps(d.annexB, d.units) || s);
  };
  const cases = [
    { name: 'in a row, wrapping at 16', frames: [1, 2, 3, 15, 0], ok: [true, true, true, false, true] },
    { name: 'one missing', frames: [1, 3], ok: [true, false] },
    { name: 'a non-reference frame between', frames: [[1, 0], 1, 2], ok: [true, true, true] },
  ];
  for (const c of cases) {
    const n = new FrameNumbers();
    n.next(idr, 4);
    const got = c.frames.map((x) => (Array.isArray(x) ? n.next(at(x[0], x[1]), 4) : n.next(at(x), 4)));
    assert.deepEqual(got, c.ok, c.name);
  }
  // Before any IDR nothing can be told.
  assert.equal(new FrameNumbers().next(at(9), 4), true);
});
