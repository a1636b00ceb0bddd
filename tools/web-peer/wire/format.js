// The binary format every gateway and peer message is written in: the
// checked Reader and the growing Writer of its built-in kinds (little-endian
// integers, bool, Guid, Date, UTF-8 strings, byte arrays, length words), and
// the two error types whose messages are the host's display texts, so a log
// line of the page reads like the host's.

const MAX_U32 = 0xffffffff;
const MAX_U64 = (1n << 64n) - 1n;
const DATE_TIME_BITS = (1n << 62n) - 1n;
// 0001-01-01 to 1970-01-01 in 100-nanosecond ticks.
export const UNIX_EPOCH_TICKS = 621355968000000000n;

export class DeserializationError extends Error {
  // kind: 'MissingBytes' (n), 'CorruptFrame', 'InvalidUtf8' (detail),
  // 'InvalidEnumValue' (value), 'DuplicateField'.
  constructor(kind, message, extra = {}) {
    super(message);
    this.name = 'DeserializationError';
    this.kind = kind;
    Object.assign(this, extra);
  }

  static missingBytes(n) {
    return new DeserializationError('MissingBytes', `Deserialization Error, ${n} more bytes expected`, { n });
  }

  static corruptFrame() {
    return new DeserializationError('CorruptFrame', 'Deserialization Error, corrupt frame data');
  }

  static invalidUtf8(detail) {
    return new DeserializationError('InvalidUtf8', `Deserialization Error, Utf-8 encoding error: ${detail}`, { detail });
  }

  static invalidEnumValue(value) {
    return new DeserializationError('InvalidEnumValue', `Deserialization Error, Invalid enum discriminator ${value}`, {
      value,
    });
  }
}

export class SerializationError extends Error {
  // kind: 'LengthTooLarge' or 'UnknownUnion' (a Writer never fails with 'Io').
  constructor(kind, message) {
    super(message);
    this.name = 'SerializationError';
    this.kind = kind;
  }

  static lengthTooLarge() {
    return new SerializationError('LengthTooLarge', 'Serialization Error, length value does not fit within 32 bits');
  }

  static unknownUnion() {
    return new SerializationError('UnknownUnion', 'Serialization Error, cannot write unknown union value');
  }
}

// A Uint8Array over whatever binary the caller has (a WebSocket or data
// channel hands out ArrayBuffers).
export function asBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError('expected a Uint8Array, an ArrayBuffer or a view of one');
}

// The first bad sequence of bytes[start, end) as the host's UTF-8 validator
// describes it, or null when the bytes are valid UTF-8. Index and length
// follow the "maximal subpart" rule: a sequence stops at its first byte that
// cannot continue it; running out of bytes inside one is "incomplete".
export function utf8Error(bytes, start = 0, end = bytes.length) {
  let i = start;
  while (i < end) {
    const first = bytes[i];
    if (first < 0x80) {
      i++;
      continue;
    }
    const at = i - start;
    const invalid = (length) => `invalid utf-8 sequence of ${length} bytes from index ${at}`;
    const incomplete = `incomplete utf-8 byte sequence from index ${at}`;
    let width;
    let lo = 0x80;
    let hi = 0xbf;
    if (first >= 0xc2 && first <= 0xdf) width = 2;
    else if (first >= 0xe0 && first <= 0xef) {
      width = 3;
      if (first === 0xe0) lo = 0xa0;
      if (first === 0xed) hi = 0x9f;
    } else if (first >= 0xf0 && first <= 0xf4) {
      width = 4;
      if (first === 0xf0) lo = 0x90;
      if (first === 0xf4) hi = 0x8f;
    } else return invalid(1);
    for (let k = 1; k < width; k++) {
      if (i + k >= end) return incomplete;
      const b = bytes[i + k];
      const ok = k === 1 ? b >= lo && b <= hi : b >= 0x80 && b <= 0xbf;
      if (!ok) return invalid(k);
    }
    i += width;
  }
  return null;
}

// Bytes of a string's UTF-8 encoding as TextEncoder writes it (a lone
// surrogate becomes U+FFFD, three bytes).
export function utf8Length(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        n += 4;
        i++;
      } else n += 3;
    } else n += 3;
  }
  return n;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8');

function checkInt(value, min, max, kind) {
  if (!Number.isInteger(value) || value < min || value > max) {
    throw new RangeError(`${kind} out of range: ${value}`);
  }
  return value;
}

function toU64(value) {
  const v = typeof value === 'bigint' ? value : Number.isSafeInteger(value) ? BigInt(value) : undefined;
  if (v === undefined || v < 0n || v > MAX_U64) throw new RangeError(`u64 out of range: ${value}`);
  return v;
}

// Reads from a Uint8Array, starting at an offset; every read checks what is
// left and fails with MissingBytes (the bytes still needed) instead of
// reading past the end. Byte arrays come back as views into the bytes.
export class Reader {
  constructor(data, offset = 0) {
    this.data = asBytes(data);
    this.view = new DataView(this.data.buffer, this.data.byteOffset, this.data.byteLength);
    this.pos = offset;
  }

  get remaining() {
    return this.data.length - this.pos;
  }

  need(n) {
    const left = this.remaining;
    if (left < n) throw DeserializationError.missingBytes(n - left);
  }

  skip(n) {
    this.need(n);
    this.pos += n;
  }

  #at(width) {
    this.need(width);
    const at = this.pos;
    this.pos += width;
    return at;
  }

  u8() {
    return this.data[this.#at(1)];
  }
  i8() {
    return this.view.getInt8(this.#at(1));
  }
  u16() {
    return this.view.getUint16(this.#at(2), true);
  }
  i16() {
    return this.view.getInt16(this.#at(2), true);
  }
  u32() {
    return this.view.getUint32(this.#at(4), true);
  }
  i32() {
    return this.view.getInt32(this.#at(4), true);
  }
  u64() {
    return this.view.getBigUint64(this.#at(8), true);
  }
  i64() {
    return this.view.getBigInt64(this.#at(8), true);
  }
  f32() {
    return this.view.getFloat32(this.#at(4), true);
  }
  bool() {
    return this.u8() !== 0;
  }
  // A copy: ids are kept longer than the datagram that brought them.
  guid() {
    const at = this.#at(16);
    return this.data.slice(at, at + 16);
  }
  // All 64 bits as received; users of the time mask the top two (dateTicks).
  date() {
    return this.u64();
  }

  bytes() {
    const length = this.u32();
    const at = this.#at(length);
    return this.data.subarray(at, at + length);
  }

  string() {
    const length = this.u32();
    this.need(length);
    const error = utf8Error(this.data, this.pos, this.pos + length);
    if (error) throw DeserializationError.invalidUtf8(error);
    const at = this.#at(length);
    return decoder.decode(this.data.subarray(at, at + length));
  }
}

// Appends to a buffer that grows as needed; finish() gives the bytes written.
export class Writer {
  constructor(capacity = 128) {
    this.buffer = new Uint8Array(capacity);
    this.view = new DataView(this.buffer.buffer);
    this.length = 0;
  }

  #room(width) {
    const needed = this.length + width;
    if (needed > this.buffer.length) {
      let size = Math.max(this.buffer.length * 2, 16);
      while (size < needed) size *= 2;
      const grown = new Uint8Array(size);
      grown.set(this.buffer.subarray(0, this.length));
      this.buffer = grown;
      this.view = new DataView(grown.buffer);
    }
    const at = this.length;
    this.length = needed;
    return at;
  }

  // Checked before room is taken, so a refused value leaves nothing behind.
  #int(width, setter, value, min, max, kind) {
    checkInt(value, min, max, kind);
    const at = this.#room(width);
    this.view[setter](at, value, true);
  }

  u8(v) {
    this.#int(1, 'setUint8', v, 0, 0xff, 'u8');
  }
  i8(v) {
    this.#int(1, 'setInt8', v, -0x80, 0x7f, 'i8');
  }
  u16(v) {
    this.#int(2, 'setUint16', v, 0, 0xffff, 'u16');
  }
  i16(v) {
    this.#int(2, 'setInt16', v, -0x8000, 0x7fff, 'i16');
  }
  u32(v) {
    this.#int(4, 'setUint32', v, 0, MAX_U32, 'u32');
  }
  i32(v) {
    this.#int(4, 'setInt32', v, -0x80000000, 0x7fffffff, 'i32');
  }
  u64(v) {
    const value = toU64(v);
    const at = this.#room(8);
    this.view.setBigUint64(at, value, true);
  }
  i64(v) {
    if (typeof v !== 'bigint' || v < -(1n << 63n) || v >= 1n << 63n) throw new RangeError(`i64 out of range: ${v}`);
    const at = this.#room(8);
    this.view.setBigInt64(at, v, true);
  }
  f32(v) {
    if (typeof v !== 'number') throw new TypeError(`f32 expects a number, got ${v}`);
    const at = this.#room(4);
    this.view.setFloat32(at, v, true);
  }
  bool(v) {
    if (typeof v !== 'boolean') throw new TypeError(`bool expects a boolean, got ${v}`);
    const at = this.#room(1);
    this.buffer[at] = v ? 1 : 0;
  }
  guid(g) {
    if (!(g instanceof Uint8Array) || g.length !== 16) throw new TypeError('a Guid is a Uint8Array of 16 bytes');
    this.raw(g);
  }
  // The two top bits are not part of the time and always travel as 0.
  date(d) {
    this.u64(toU64(d) & DATE_TIME_BITS);
  }

  // A u32 length or count; longer ones cannot be written.
  length32(n) {
    if (n > MAX_U32) throw SerializationError.lengthTooLarge();
    this.u32(n);
  }

  raw(bytes) {
    const at = this.#room(bytes.length);
    this.buffer.set(bytes, at);
  }

  bytes(data) {
    const bytes = asBytes(data);
    this.length32(bytes.length);
    this.raw(bytes);
  }

  string(text) {
    if (typeof text !== 'string') throw new TypeError(`string expects a string, got ${text}`);
    const bytes = encoder.encode(text);
    this.length32(bytes.length);
    this.raw(bytes);
  }

  // The bytes written so far: a view of the writer's buffer, which is the
  // whole buffer when the capacity was the exact size.
  finish() {
    return this.buffer.subarray(0, this.length);
  }
}

// Guid text form: 8-4-4-4-12 lowercase hex digits, the first three groups
// byte-reversed (the byte order of a Windows GUID).
const GUID_ORDER = [3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15];

export function guidToString(guid) {
  if (!(guid instanceof Uint8Array) || guid.length !== 16) throw new TypeError('a Guid is a Uint8Array of 16 bytes');
  return GUID_ORDER.map((i) => (i < 0 ? '-' : guid[i].toString(16).padStart(2, '0'))).join('');
}

export function guidFromString(text) {
  const digits = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/.test(text)
    ? text.replaceAll('-', '')
    : null;
  if (!digits) throw new SyntaxError(`not a Guid: ${text}`);
  const guid = new Uint8Array(16);
  GUID_ORDER.filter((i) => i >= 0).forEach((i, k) => {
    guid[i] = parseInt(digits.slice(2 * k, 2 * k + 2), 16);
  });
  return guid;
}

// A Date's time: its low 62 bits, 100-nanosecond ticks since 0001-01-01 UTC.
export function dateTicks(date) {
  return toU64(date) & DATE_TIME_BITS;
}

export function dateFromMillis(unixMillis) {
  return UNIX_EPOCH_TICKS + BigInt(Math.trunc(unixMillis)) * 10000n;
}

export function dateToMillis(date) {
  return Number((dateTicks(date) - UNIX_EPOCH_TICKS) / 10000n);
}
