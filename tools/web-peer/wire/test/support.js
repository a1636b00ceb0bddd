// Helpers of the wire tests: hex texts, the outcome of a read in the form
// the shared vectors state it, and the host's diagnostic form of a decoded
// value, so that a value's branch, field and variant names are compared with
// the C++ sample they came from and not only its bytes.
import { readFileSync } from 'node:fs';

import { DeserializationError, GamepadButtons, InputPermission, PenFlags, PenMask, PointerFlags, TouchMask } from '../index.js';

export function fromHex(text) {
  const digits = text.replace(/[^0-9a-fA-F]/g, '');
  return Uint8Array.from(digits.match(/../g) ?? [], (byte) => parseInt(byte, 16));
}

export function toHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(' ');
}

// "consumed N" or the display text of the DeserializationError; anything
// else thrown is a fault of the reader and is let through.
export function outcome(decode, bytes) {
  try {
    return `consumed ${decode(bytes).consumed}`;
  } catch (e) {
    if (e instanceof DeserializationError) return e.message;
    throw e;
  }
}

export function loadVectors() {
  const path = process.env.ZEPHANE_WIRE_VECTORS;
  if (!path) throw new Error('ZEPHANE_WIRE_VECTORS must name the JSON file jorvo_models_wire_vectors writes');
  return JSON.parse(readFileSync(path, 'utf8'));
}

// Field name -> the record type its value (or each element) is.
const RECORDS = {
  content_rect: 'Rect',
  mask_rects: 'Rect',
  part: 'ChunkPart',
  pointer_info: 'TouchPenPointerInfo',
  touches: 'TouchAbsolute',
  audio_config: 'AudioConfig',
  audio_configs: 'AudioConfig',
  chosen_audio_config: 'AudioConfig',
  chosen_video_config: 'VideoConfig',
  codec: 'VideoCodec',
  codecs: 'VideoCodec',
};
const FLAGS = {
  buttons: [GamepadButtons, 'NONE'],
  input_level: [InputPermission, 'NONE'],
  pointer_flags: [PointerFlags, '(empty)'],
  touch_mask: [TouchMask, '(empty)'],
  pen_flags: [PenFlags, '(empty)'],
  pen_mask: [PenMask, '(empty)'],
};
const TEXTS = new Set([
  'source_external_id', 'reason', 'data', 'friendly_name', 'device_name', 'device_os_version', 'device_model',
  'user_agent', 'device_id', 'input_string', 'text', 'api_key', 'external_id',
]);
const PAIRS = new Set(['pair_1', 'pair_2', 'pair_3']);
const OWNED_LISTS = new Set(['codecs']);

function flagText(value, [table, zero]) {
  if (value === 0) return zero;
  const names = [];
  let named = 0;
  for (const [name, bits] of Object.entries(table)) {
    if ((value & bits) === bits) {
      names.push(name);
      named |= bits;
    }
  }
  const rest = (value & ~named) >>> 0;
  if (rest) names.push(`0x${rest.toString(16)}`);
  return names.join(' | ');
}

function fieldsText(value, records, skip) {
  return Object.entries(value)
    .filter(([name]) => name !== skip)
    .map(([name, v]) => `${name}: ${form(v, name, records)}`)
    .join(', ');
}

function form(v, field, records) {
  if (typeof v === 'bigint') return field === 'expiration_date' ? `Date(${v})` : String(v);
  if (typeof v === 'boolean') return String(v);
  if (typeof v === 'number') {
    if (FLAGS[field]) return flagText(v, FLAGS[field]);
    if (field === 'temporal_scale_factor' && Number.isInteger(v)) return v.toFixed(1);
    return String(v);
  }
  if (typeof v === 'string') return TEXTS.has(field) ? JSON.stringify(v) : v;
  if (v instanceof Uint8Array) return field === 'id' ? `Guid([${v.join(', ')}])` : `Cooked([${v.join(', ')}])`;
  if (Array.isArray(v)) {
    if (PAIRS.has(field)) return `(${v.join(', ')})`;
    const items = v.map((item) => form(item, field, records)).join(', ');
    return OWNED_LISTS.has(field) ? `[${items}]` : `Cooked([${items}])`;
  }
  if ('type' in v) {
    const fields = fieldsText(v, records, 'type');
    return v.type === 'Unknown' || !fields ? v.type : `${v.type} { ${fields} }`;
  }
  return `${records[field] ?? field} { ${fieldsText(v, records)} }`;
}

// The diagnostic form of a whole decoded message of the given type name.
export function debugForm(typeName, value) {
  const header = typeName === 'GatewayDatagram' ? 'GatewayHeader' : 'DatagramHeader';
  return form(value, typeName, { ...RECORDS, header });
}
