// Building blocks from which the message modules declare their types: each
// type is { min, fixed?, size(value), write(writer, value), read(reader) },
// where min is the type's minimum encoded size and fixed its size when it has
// only one. Records, branches, unions, enumerations and arrays follow the
// format's rules, so that a message module is only its fields, in wire order.
import { DeserializationError, Reader, SerializationError, Writer, asBytes, utf8Length } from './format.js';

const fixedKind = (width, write, read) => ({ min: width, fixed: width, size: () => width, write, read });

export const u8 = fixedKind(1, (w, v) => w.u8(v), (r) => r.u8());
export const u16 = fixedKind(2, (w, v) => w.u16(v), (r) => r.u16());
export const i16 = fixedKind(2, (w, v) => w.i16(v), (r) => r.i16());
export const u32 = fixedKind(4, (w, v) => w.u32(v), (r) => r.u32());
export const i32 = fixedKind(4, (w, v) => w.i32(v), (r) => r.i32());
export const u64 = fixedKind(8, (w, v) => w.u64(v), (r) => r.u64());
export const f32 = fixedKind(4, (w, v) => w.f32(v), (r) => r.f32());
export const bool = fixedKind(1, (w, v) => w.bool(v), (r) => r.bool());
export const guid = fixedKind(16, (w, v) => w.guid(v), (r) => r.guid());
export const date = fixedKind(8, (w, v) => w.date(v), (r) => r.date());
// A flag set: a u32 of which every bit pattern is kept.
export const flags = u32;

export const string = {
  min: 4,
  size: (v) => 4 + utf8Length(v),
  write: (w, v) => w.string(v),
  read: (r) => r.string(),
};

export const bytes = {
  min: 4,
  size: (v) => 4 + asBytes(v).length,
  write: (w, v) => w.bytes(v),
  read: (r) => r.bytes(),
};

// An enumeration on the wire as its u32; in values as its variant name.
// Variants: an array of names for a run from 0, or { name: number }.
export function enumeration(variants) {
  const numbers = Array.isArray(variants) ? Object.fromEntries(variants.map((name, i) => [name, i])) : variants;
  const names = new Map(Object.entries(numbers).map(([name, n]) => [n, name]));
  return {
    ...fixedKind(
      4,
      (w, name) => {
        if (!Object.hasOwn(numbers, name)) throw new TypeError(`not a variant: ${name}`);
        w.u32(numbers[name]);
      },
      (r) => {
        const n = r.u32();
        const name = names.get(n);
        if (name === undefined) throw DeserializationError.invalidEnumValue(n);
        return name;
      },
    ),
    values: Object.freeze({ ...numbers }),
  };
}

function field(value, name) {
  if (value === null || typeof value !== 'object') throw new TypeError(`expected a record with field ${name}`);
  if (value[name] === undefined) throw new TypeError(`missing field ${name}`);
  return value[name];
}

// Fields [[name, type], ...] back to back, as { name: value, ... }.
// A record first checks that its minimum size is there (MissingBytes with the
// difference); a union branch reads field by field, each field checking for
// itself.
function fieldsType(fields, checkMinimum) {
  const min = fields.reduce((sum, [, type]) => sum + type.min, 0);
  const fixed = fields.every(([, type]) => type.fixed !== undefined) ? min : undefined;
  return {
    min,
    fixed,
    size: (v) => fixed ?? fields.reduce((sum, [name, type]) => sum + type.size(field(v, name)), 0),
    write(w, v) {
      for (const [name, type] of fields) type.write(w, field(v, name));
    },
    read(r) {
      if (checkMinimum) r.need(min);
      const value = {};
      for (const [name, type] of fields) value[name] = type.read(r);
      return value;
    },
  };
}

export const record = (fields) => fieldsType(fields, true);
export const branch = (fields = []) => fieldsType(fields, false);

// A fixed-size tuple, as an array: [a, b].
export function pair(type) {
  return fixedKind(
    2 * type.fixed,
    (w, v) => {
      if (!Array.isArray(v) || v.length !== 2) throw new TypeError('a pair is an Array of two values');
      type.write(w, v[0]);
      type.write(w, v[1]);
    },
    (r) => [type.read(r), type.read(r)],
  );
}

// u32 count, then the elements. Fixed-size elements must all be there before
// any is read (their enumerations are checked while reading); for
// variable-size ones a count that cannot fit at the element's minimum size
// fails before anything is read.
export function array(element) {
  const width = element.fixed;
  return {
    min: 4,
    size: (items) =>
      4 + (width !== undefined ? width * items.length : items.reduce((sum, item) => sum + element.size(item), 0)),
    write(w, items) {
      if (!Array.isArray(items)) throw new TypeError('an array field takes an Array');
      w.length32(items.length);
      for (const item of items) element.write(w, item);
    },
    read(r) {
      const count = r.u32();
      r.need(count * (width ?? element.min));
      const items = [];
      for (let i = 0; i < count; i++) items.push(element.read(r));
      return items;
    },
  };
}

// u32 branch length, u8 tag (from 1, in the order given; null keeps a tag
// unused), then the branch. Values are { type: branchName, ...fields }; an
// unknown tag reads as { type: 'Unknown', tag, length } when the length's
// bytes are there, and cannot be written.
export function union(branches) {
  const byName = new Map();
  branches.forEach((entry, i) => {
    if (entry) byName.set(entry[0], { tag: i + 1, type: entry[1] });
  });
  const byTag = new Map([...byName].map(([name, b]) => [b.tag, { name, type: b.type }]));
  const known = (v) => {
    if (v === null || typeof v !== 'object') throw new TypeError('a union value is { type, ...fields }');
    if (v.type === 'Unknown') return null;
    const b = byName.get(v.type);
    if (!b) throw new TypeError(`not a branch: ${v.type}`);
    return b;
  };
  const size = (v) => {
    const b = known(v);
    return b ? 5 + b.type.size(v) : 5;
  };
  return {
    min: 5,
    size,
    write(w, v) {
      const b = known(v);
      w.length32(size(v) - 5);
      if (!b) throw SerializationError.unknownUnion();
      w.u8(b.tag);
      b.type.write(w, v);
    },
    read(r) {
      r.need(5);
      const length = r.u32();
      const tag = r.u8();
      const b = byTag.get(tag);
      if (!b) {
        r.skip(length);
        return { type: 'Unknown', tag, length };
      }
      const start = r.pos;
      const value = b.type.read(r);
      if (r.pos - start !== length) throw DeserializationError.corruptFrame();
      return { type: b.name, ...value };
    },
  };
}

// A whole message: its encoding (a Uint8Array of exactly its bytes), and
// what reading it from the start of the bytes consumed (bytes after it are
// not looked at).
export function encode(type, value) {
  const w = new Writer(type.size(value));
  type.write(w, value);
  return w.finish();
}

export function decode(type, data) {
  const r = new Reader(data);
  const value = type.read(r);
  return { consumed: r.pos, value };
}
