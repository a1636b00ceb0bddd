// Test material for the page's modules: H.264 units written bit by bit
// (parameter sets and slice headers, enough for what the page reads), frames
// in the host's length-prefixed form, video datagrams cut into ChunkParts,
// and a stand-in for WebCodecs' VideoDecoder.
import { CHUNK_SIZE, encodeMediaDatagram, makeHeader } from '../wire/index.js';

export const HOST = 1000n;
export const ME = 1001n;

export class BitWriter {
  constructor() {
    this.bits = [];
  }
  u(n, v) {
    for (let i = n - 1; i >= 0; i--) this.bits.push(Math.floor(v / 2 ** i) % 2);
    return this;
  }
  se(v) {
    return this.ue(v > 0 ? 2 * v - 1 : -2 * v);
  }
  align() {
    while (this.bits.length % 8) this.bits.push(0);
    return this;
  }
  byte(b) {
    return this.u(8, b);
  }
  ue(v) {
    const x = v + 1;
    const len = Math.floor(Math.log2(x));
    this.u(len, 0);
    return this.u(len + 1, x);
  }
  // The stop bit and zero padding; 00 00 0x runs get emulation prevention.
  bytes() {
    const bits = [...this.bits, 1];
    while (bits.length % 8) bits.push(0);
    const raw = [];
    for (let i = 0; i < bits.length; i += 8) raw.push(bits.slice(i, i + 8).reduce((a, b) => a * 2 + b, 0));
    const out = [];
    let zeros = 0;
    for (const b of raw) {
      if (zeros >= 2 && b <= 3) {
        out.push(3);
        zeros = 0;
      }
      out.push(b);
      zeros = b === 0 ? zeros + 1 : 0;
    }
    return out;
  }
}

// An SPS: profile, constraint byte, level, and log2_max_frame_num - 4.
export function sps({ profile = 100, constraints = 0, level = 31, frameNumBits = 4, scaling = false } = {}) {
  const w = new BitWriter().ue(0);
  if (profile === 100) {
    w.ue(1).ue(0).ue(0).u(1, 0).u(1, scaling ? 1 : 0);
    if (scaling) {
      // The first list present: 16 deltas of +1, the others absent.
      w.u(1, 1);
      for (let j = 0; j < 16; j++) w.ue(1); // se(+1): the scale never reaches 0
      for (let i = 1; i < 8; i++) w.u(1, 0);
    }
  }
  w.ue(frameNumBits - 4);
  return Uint8Array.from([0x67, profile, constraints, level, ...w.bytes()]);
}

export const pps = () => Uint8Array.from([0x68, 0xee, 0x3c, 0x80]);

// A slice header (and a byte of "data"): IDR (type 5) or not, its frame number.
export function slice({ idr = false, frameNum = 0, frameNumBits = 4, refIdc = 3 } = {}) {
  const w = new BitWriter().ue(0).ue(idr ? 7 : 5).ue(0).u(frameNumBits, frameNum);
  return Uint8Array.from([(refIdc << 5) | (idr ? 5 : 1), ...w.bytes(), 0xaa]);
}

// Units behind four-byte big-endian lengths, as the host sends a frame.
export function lengthPrefixed(...units) {
  const size = units.reduce((n, u) => n + 4 + u.length, 0);
  const out = new Uint8Array(size);
  let at = 0;
  for (const u of units) {
    new DataView(out.buffer).setUint32(at, u.length);
    out.set(u, at + 4);
    at += 4 + u.length;
  }
  return out;
}

export const keyFrame = (opts = {}) => lengthPrefixed(sps(opts), pps(), slice({ idr: true, ...opts }));
export const deltaFrame = (frameNum, opts = {}) => lengthPrefixed(slice({ frameNum, ...opts }));

export function videoDatagram(data, { kind = 'Key', stream = 0, timestamp = 1n, header = {} } = {}) {
  return encodeMediaDatagram({
    header: { ...makeHeader({ source: HOST, destination: ME }), ...header },
    body: {
      type: 'VideoFrame',
      data,
      timestamp,
      frame_kind: kind,
      stream_id: stream,
      content_rect: { x: 0, y: 0, width: 1280, height: 720 },
      mask_rects: [],
    },
  });
}

const media = (body, header = {}) =>
  encodeMediaDatagram({ header: { ...makeHeader({ source: HOST, destination: ME }), ...header }, body });

// An audio datagram of these packet bytes.
export const audioDatagram = (data, { stream = 0, header = {} } = {}) =>
  media({ type: 'AudioFrame', data: Uint8Array.from(data), audio_kind: 'Opus', stream_id: stream }, header);

// A pointer update: hot spot at x, y of an output of that size.
export const pointerDatagram = ({ shape = [], x = 0, y = 0, output = [1280, 720], size = [32, 32], hot = [0, 0], visible = true, stream = 0 }) =>
  media({
    type: 'PointerFrame',
    shape: Uint8Array.from(shape),
    x,
    y,
    pair_1: output,
    pair_2: size,
    visible,
    pair_3: hot,
    stream_id: stream,
  });

export function piece(chunkId, index, count, data, header = {}) {
  return encodeMediaDatagram({
    header: { ...makeHeader({ source: HOST, destination: ME }), ...header },
    body: { type: 'ChunkPart', chunk_id: chunkId, index, count, data },
  });
}

// A datagram cut as the host's stream loop cuts it.
export function pieces(chunkId, datagram) {
  const count = Math.ceil(datagram.length / CHUNK_SIZE);
  const out = [];
  for (let i = 0; i < count; i++) out.push(piece(chunkId, i, count, datagram.subarray(i * CHUNK_SIZE, (i + 1) * CHUNK_SIZE)));
  return out;
}

// A VideoDecoder as far as the receiver uses it: a key chunk without an IDR
// throws at once (as Chromium's does), and so does any chunk after
// `throwNext`; `failNext` makes the next decode end in the error callback,
// which closes the decoder (as a truncated IDR does in Chromium).
export class FakeDecoder {
  static made = [];
  constructor({ output, error }) {
    this.output = output;
    this.error = error;
    this.state = 'unconfigured';
    this.decoded = [];
    this.failNext = false;
    this.throwNext = false;
    FakeDecoder.made.push(this);
  }
  configure(config) {
    this.config = config;
    this.state = 'configured';
  }
  decode(chunk) {
    if (this.state !== 'configured') throw new Error(`decode on a ${this.state} decoder`);
    const d = chunk.data;
    const idr = d.some((b, i) => i >= 3 && d[i - 1] === 1 && d[i - 2] === 0 && d[i - 3] === 0 && (b & 0x1f) === 5);
    if ((chunk.type === 'key' && !idr) || this.throwNext) throw new Error('A key frame is required');
    this.decoded.push(chunk);
    if (this.failNext) {
      this.state = 'closed';
      this.error(new Error('decoding failed'));
      return;
    }
    this.output({ timestamp: chunk.timestamp, closed: false, close() { this.closed = true; } });
  }
  close() {
    this.state = 'closed';
  }
}

export const makeChunk = (init) => ({ ...init });
