// The format's building blocks where JavaScript has its own ways to go
// wrong: 64-bit values as BigInt, the Guid's text form, a Date's top bits,
// UTF-8 validation and its descriptions, views at an offset, growth.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  DeserializationError,
  Reader,
  SerializationError,
  UNIX_EPOCH_TICKS,
  Writer,
  dateFromMillis,
  dateTicks,
  dateToMillis,
  guidFromString,
  guidToString,
  utf8Error,
  utf8Length,
} from '../index.js';
import { fromHex, toHex } from './support.js';

test('64-bit values round-trip as BigInt, beyond the safe integers too', () => {
  for (const v of [0n, 1n, (1n << 53n) + 1n, 0x0102030405060708n, (1n << 64n) - 1n]) {
    const w = new Writer();
    w.u64(v);
    const bytes = w.finish();
    assert.equal(bytes.length, 8);
    assert.equal(new Reader(bytes).u64(), v);
  }
  const w = new Writer();
  w.u64(0x0102030405060708n);
  assert.equal(toHex(w.finish()), '08 07 06 05 04 03 02 01');
  for (const bad of [-1n, 1n << 64n, 2 ** 53, 1.5, '1']) assert.throws(() => new Writer().u64(bad), RangeError);
});

test('integers out of their range are refused, not wrapped', () => {
  for (const [method, value] of [['u8', 256], ['u8', -1], ['u16', 65536], ['i16', 32768], ['u32', 2 ** 32], ['i32', 2 ** 31], ['u32', 0.5]]) {
    assert.throws(() => new Writer()[method](value), RangeError, `${method}(${value})`);
  }
  const w = new Writer();
  w.i16(-32768);
  w.i32(-1);
  const r = new Reader(w.finish());
  assert.deepEqual([r.i16(), r.i32()], [-32768, -1]);
});

test('a Guid has the byte order of a Windows GUID in its text form', () => {
  const guid = Uint8Array.from({ length: 16 }, (_, i) => i);
  assert.equal(guidToString(guid), '03020100-0504-0706-0809-0a0b0c0d0e0f');
  assert.deepEqual(guidFromString('03020100-0504-0706-0809-0A0B0C0D0E0F'), guid);
  assert.throws(() => guidFromString('03020100-0504-0706-0809-0a0b0c0d0e0'), SyntaxError);
  assert.throws(() => new Writer().guid(new Uint8Array(15)), TypeError);
});

test("a Date's two top bits are written as 0 and read as received", () => {
  const time = 638000000000000000n;
  const w = new Writer();
  w.date(time | (3n << 62n));
  const bytes = w.finish();
  assert.equal(new Reader(bytes).date(), time);
  bytes[7] |= 0xc0;
  const read = new Reader(bytes).date();
  assert.equal(read, time | (3n << 62n));
  assert.equal(dateTicks(read), time);
  assert.equal(dateFromMillis(0), UNIX_EPOCH_TICKS);
  assert.equal(dateToMillis(dateFromMillis(1700000000123) | (1n << 63n)), 1700000000123);
});

test('UTF-8 errors are described as the host describes them', () => {
  const table = [
    ['', null],
    ['61 c3 9f e6 bc a2 f0 9f 98 80 f4 8f bf bf', null],
    ['80', 'invalid utf-8 sequence of 1 bytes from index 0'],
    ['61 c0 80', 'invalid utf-8 sequence of 1 bytes from index 1'],
    ['f5 80 80 80', 'invalid utf-8 sequence of 1 bytes from index 0'],
    ['e0 80 80', 'invalid utf-8 sequence of 1 bytes from index 0'],
    ['ed a0 80', 'invalid utf-8 sequence of 1 bytes from index 0'],
    ['e2 28 a1', 'invalid utf-8 sequence of 1 bytes from index 0'],
    ['e2 82 28', 'invalid utf-8 sequence of 2 bytes from index 0'],
    ['61 62 f0 9f 98 41', 'invalid utf-8 sequence of 3 bytes from index 2'],
    ['c3', 'incomplete utf-8 byte sequence from index 0'],
    ['61 e2 82', 'incomplete utf-8 byte sequence from index 1'],
    ['f0 9f 98', 'incomplete utf-8 byte sequence from index 0'],
  ];
  for (const [hex, expected] of table) assert.equal(utf8Error(fromHex(hex)), expected, hex);

  const w = new Writer();
  w.bytes(fromHex('61 e2 82'));
  assert.throws(
    () => new Reader(w.finish()).string(),
    (e) =>
      e instanceof DeserializationError &&
      e.kind === 'InvalidUtf8' &&
      e.message === 'Deserialization Error, Utf-8 encoding error: incomplete utf-8 byte sequence from index 1',
  );
});

test('string lengths count UTF-8 bytes as they are written', () => {
  for (const text of ['', 'abc', 'ß', '漢字', '😀', 'a\ud800b', '\udc00', 'x\ud83d']) {
    assert.equal(utf8Length(text), new TextEncoder().encode(text).length, JSON.stringify(text));
    const w = new Writer();
    w.string(text);
    assert.equal(w.finish().length, 4 + utf8Length(text));
  }
});

test('reads past the end fail with the bytes still needed', () => {
  const cases = [
    ['ff 00 00 00 61 62', (r) => r.string(), 253],
    ['02 00 00 00 61', (r) => r.bytes(), 1],
    ['01 00', (r) => r.u32(), 2],
    ['00 00 00 00', (r) => (r.string(), r.u32()), 4],
  ];
  for (const [hex, read, n] of cases) {
    assert.throws(
      () => read(new Reader(fromHex(hex))),
      (e) => e.kind === 'MissingBytes' && e.n === n && e.message === `Deserialization Error, ${n} more bytes expected`,
      hex,
    );
  }
});

test('a reader works on a view at an offset of a larger buffer, and on an ArrayBuffer', () => {
  const buffer = fromHex('ee ee ee 2a 00 00 00 02 00 00 00 68 69 ff');
  const view = buffer.subarray(3, 13);
  const r = new Reader(view);
  assert.equal(r.u32(), 42);
  const data = r.bytes();
  assert.deepEqual(Array.from(data), [0x68, 0x69]);
  assert.equal(data.buffer, buffer.buffer, 'byte arrays are views into the received bytes');
  assert.equal(r.remaining, 0);
  assert.equal(new Reader(buffer.buffer, 3).u32(), 42);
});

test('a bool is any nonzero byte, written as 1', () => {
  const r = new Reader(fromHex('00 01 02 ff'));
  assert.deepEqual([r.bool(), r.bool(), r.bool(), r.bool()], [false, true, true, true]);
  const w = new Writer();
  w.bool(true);
  w.bool(false);
  assert.equal(toHex(w.finish()), '01 00');
});

test('the writer grows past its first capacity and keeps what it wrote', () => {
  const w = new Writer(16);
  for (let i = 0; i < 5000; i++) w.u16(i);
  const r = new Reader(w.finish());
  for (let i = 0; i < 5000; i++) assert.equal(r.u16(), i);
});

test('a length beyond 32 bits cannot be written', () => {
  assert.throws(
    () => new Writer().length32(2 ** 32),
    (e) =>
      e instanceof SerializationError &&
      e.kind === 'LengthTooLarge' &&
      e.message === 'Serialization Error, length value does not fit within 32 bits',
  );
});
