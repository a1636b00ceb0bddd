// The 24-byte header in front of every peer datagram, and the checked decode
// that accepts a datagram only from the peer it is expected from and only
// when it is addressed to us.
import { DeserializationError } from './format.js';
import { decode, encode, record, u32, u64 } from './schema.js';

// The ASCII letters "Zeph" as the first four bytes.
export const DATAGRAM_MAGIC = 0x6870655a;
export const HEADER_SIZE = 24;

export const DatagramHeader = record([
  ['magic', u32],
  ['sync_key', u32],
  ['source', u64],
  ['destination', u64],
]);

export function makeHeader({ source, destination, sync_key = 0 }) {
  return { magic: DATAGRAM_MAGIC, sync_key, source: BigInt(source), destination: BigInt(destination) };
}

// The header of an answer: the same sync key, sender and addressee swapped.
export function answerHeader(received) {
  return makeHeader({ source: received.destination, destination: received.source, sync_key: received.sync_key });
}

export function encodeHeader(header) {
  return encode(DatagramHeader, header);
}

// Why a datagram was refused. kind: 'Jorvo' (value and cause: the
// DeserializationError), 'InvalidMagicNumber' (value: the magic received),
// 'InvalidSource', 'InvalidDestination' (value: the BigInt peer id received).
// message is the host's diagnostic form, e.g. "InvalidSource(7)".
export class DatagramError extends Error {
  constructor(kind, value) {
    super(`${kind}(${kind === 'Jorvo' ? value.message : value})`, kind === 'Jorvo' ? { cause: value } : undefined);
    this.name = 'DatagramError';
    this.kind = kind;
    this.value = value;
  }
}

// Magic first, then the source (them: the peer whose channel it came on),
// then the destination (me).
function check(header, { me, them }) {
  if (header.magic !== DATAGRAM_MAGIC) throw new DatagramError('InvalidMagicNumber', header.magic);
  if (header.source !== BigInt(them)) throw new DatagramError('InvalidSource', header.source);
  if (header.destination !== BigInt(me)) throw new DatagramError('InvalidDestination', header.destination);
}

function decodeOrRefuse(type, data) {
  try {
    return decode(type, data);
  } catch (e) {
    if (e instanceof DeserializationError) throw new DatagramError('Jorvo', e);
    throw e;
  }
}

// The header alone: -> { header, offset } where the datagram's own fields start.
export function decodeChecked(data, peers) {
  const { value: header, consumed } = decodeOrRefuse(DatagramHeader, data);
  check(header, peers);
  return { header, offset: consumed };
}

// A whole datagram of the given type: decoded first (a datagram that does not
// decode is refused as Jorvo whatever its header), then checked.
export function decodeDatagramChecked(type, data, peers) {
  const decoded = decodeOrRefuse(type, data);
  check(decoded.value.header, peers);
  return decoded;
}
