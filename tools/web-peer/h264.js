// The little of H.264 the page reads itself: the NAL units of a frame (the
// host sends each unit behind its four-byte big-endian length; start codes
// are taken too), the codec string and frame-number width from the sequence
// parameter set, and each slice's frame number, so that a lost frame that
// came whole (no chunk id to miss) is noticed before the decoder shows
// garbage.

export const NAL = Object.freeze({ slice: 1, idr: 5, sei: 6, sps: 7, pps: 8, aud: 9 });

function unit(bytes, start, end) {
  const header = bytes[start];
  return { type: header & 0x1f, refIdc: (header >> 5) & 3, start, end };
}

// Four-byte lengths: the whole frame must be lengths and units, nothing over.
function fromLengths(data) {
  const units = [];
  let at = 0;
  let size = 0;
  while (data.length - at >= 4) {
    const n = ((data[at] << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3]) >>> 0;
    at += 4;
    if (n === 0 || n > data.length - at) return null;
    units.push([at, at + n]);
    size += 4 + n;
    at += n;
  }
  if (at !== data.length || units.length === 0) return null;
  const out = new Uint8Array(size);
  const found = [];
  let w = 0;
  for (const [s, e] of units) {
    out.set([0, 0, 0, 1], w);
    w += 4;
    out.set(data.subarray(s, e), w);
    found.push(unit(out, w, w + (e - s)));
    w += e - s;
  }
  return { annexB: out, units: found };
}

// Start codes (three or four bytes) already.
function fromStartCodes(data) {
  const starts = [];
  for (let i = 0; i + 2 < data.length; i++) {
    if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1) {
      starts.push(i + 3);
      i += 2;
    }
  }
  if (starts.length === 0 || !(starts[0] === 3 || (starts[0] === 4 && data[0] === 0))) return null;
  const units = [];
  for (let k = 0; k < starts.length; k++) {
    let end = k + 1 < starts.length ? starts[k + 1] - 3 : data.length;
    // Trailing zeros belong to the next start code.
    while (k + 1 < starts.length && end > starts[k] && data[end - 1] === 0) end--;
    if (end <= starts[k]) return null;
    units.push(unit(data, starts[k], end));
  }
  return { annexB: data, units };
}

// The frame in start-code form (what VideoDecoder takes without a
// description) with its units, or null when it is neither form.
export function toAnnexB(data) {
  return fromLengths(data) || fromStartCodes(data);
}

// The unit's payload without emulation-prevention bytes, at most `limit`
// bytes of it (slice headers and parameter sets are short).
export function rbsp(bytes, start, end, limit = Infinity) {
  const out = [];
  let zeros = 0;
  for (let i = start; i < end && out.length < limit; i++) {
    const b = bytes[i];
    if (zeros >= 2 && b === 3) {
      zeros = 0;
      continue;
    }
    zeros = b === 0 ? zeros + 1 : 0;
    out.push(b);
  }
  return Uint8Array.from(out);
}

class Bits {
  constructor(bytes) {
    this.bytes = bytes;
    this.pos = 0;
  }
  bit() {
    const i = this.pos >> 3;
    if (i >= this.bytes.length) throw new RangeError('the unit ends inside a field');
    const b = (this.bytes[i] >> (7 - (this.pos & 7))) & 1;
    this.pos++;
    return b;
  }
  bits(n) {
    let v = 0;
    for (let i = 0; i < n; i++) v = v * 2 + this.bit();
    return v;
  }
  ue() {
    let zeros = 0;
    while (this.bit() === 0) {
      if (++zeros > 31) throw new RangeError('an exp-Golomb code longer than 32 bits');
    }
    return 2 ** zeros - 1 + this.bits(zeros);
  }
  se() {
    const k = this.ue();
    return k & 1 ? (k + 1) / 2 : -(k / 2);
  }
}

const HIGH_PROFILES = new Set([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135]);

function skipScalingList(r, size) {
  let last = 8;
  let next = 8;
  for (let j = 0; j < size; j++) {
    if (next !== 0) next = (last + r.se() + 256) % 256;
    last = next === 0 ? last : next;
  }
}

// What the page needs of a sequence parameter set (the unit's bytes after
// its start code, header byte first), or null when it is cut short.
export function parseSps(payload) {
  try {
    const b = rbsp(payload, 0, payload.length, 256);
    if (b.length < 4 || (b[0] & 0x1f) !== NAL.sps) return null;
    const r = new Bits(b.subarray(4));
    const sps = { profile: b[1], constraints: b[2], level: b[3], separateColourPlane: false };
    sps.id = r.ue();
    if (HIGH_PROFILES.has(sps.profile)) {
      const chroma = r.ue();
      if (chroma === 3) sps.separateColourPlane = r.bit() === 1;
      r.ue(); // bit depth, luma
      r.ue(); // bit depth, chroma
      r.bit(); // lossless bypass
      if (r.bit()) {
        for (let i = 0; i < (chroma === 3 ? 12 : 8); i++) if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
      }
    }
    sps.log2MaxFrameNum = r.ue() + 4;
    if (sps.log2MaxFrameNum > 16) return null;
    return sps;
  } catch {
    return null;
  }
}

const hex2 = (v) => v.toString(16).toUpperCase().padStart(2, '0');

// "avc1." and the profile, constraint and level bytes of the SPS.
export function codecString(sps) {
  return 'avc1.' + hex2(sps.profile) + hex2(sps.constraints) + hex2(sps.level);
}

// The first SPS among the units of a frame in start-code form.
export function findSps(annexB, units) {
  for (const u of units) if (u.type === NAL.sps) return parseSps(annexB.subarray(u.start, u.end));
  return null;
}

// The first slice of the frame (IDR or not), with its frame number read
// with the SPS's width; frameNum is null when the header is cut short.
export function firstSlice(annexB, units, sps) {
  for (const u of units) {
    if (u.type !== NAL.slice && u.type !== NAL.idr) continue;
    let frameNum = null;
    if (sps) {
      try {
        const r = new Bits(rbsp(annexB, u.start + 1, u.end, 16));
        r.ue(); // first macroblock
        r.ue(); // slice type
        r.ue(); // picture parameter set
        if (sps.separateColourPlane) r.bits(2);
        frameNum = r.bits(sps.log2MaxFrameNum);
      } catch {
        frameNum = null;
      }
    }
    return { idr: u.type === NAL.idr, refIdc: u.refIdc, frameNum };
  }
  return null;
}

// Whether frame numbers run on without a gap: after a reference frame with
// number n the next frame has n + 1 (mod 2^width); an IDR starts at 0.
export class FrameNumbers {
  constructor() {
    this.reset();
  }
  reset() {
    this.lastRef = null;
  }
  // Takes one frame's first slice; false when a frame went missing before it.
  next(slice, log2MaxFrameNum) {
    if (slice.idr) {
      this.lastRef = slice.frameNum ?? 0;
      return true;
    }
    if (slice.frameNum === null || this.lastRef === null) return true;
    const expected = (this.lastRef + 1) % 2 ** log2MaxFrameNum;
    const ok = slice.frameNum === expected;
    if (slice.refIdc !== 0) this.lastRef = slice.frameNum;
    return ok;
  }
}

// A codec string for an offered codec: from the SPS in its data when there
// is one, else from its profile class at a level that holds its mode.
export function offeredCodecString(data, kind, width, height, fps) {
  if (data && data.length > 4) {
    const parsed = toAnnexB(data);
    if (parsed) {
      const sps = findSps(parsed.annexB, parsed.units);
      if (sps) return codecString(sps);
    }
  }
  const profile = { Baseline: '42E0', Main: '4D00', High: '6400', H264: '6400' }[kind] || '6400';
  return 'avc1.' + profile + hex2(levelFor(width, height, fps));
}

// The smallest level whose macroblock rate and frame size hold the mode.
function levelFor(width, height, fps) {
  const mbs = Math.ceil(width / 16) * Math.ceil(height / 16);
  const rate = mbs * (fps || 30);
  const levels = [
    [30, 40500, 1620],
    [31, 108000, 3600],
    [32, 216000, 5120],
    [40, 245760, 8192],
    [42, 522240, 8704],
    [50, 589824, 22080],
    [51, 983040, 36864],
    [52, 2073600, 36864],
  ];
  for (const [level, maxRate, maxFrame] of levels) if (rate <= maxRate && mbs <= maxFrame) return level;
  return 52;
}
