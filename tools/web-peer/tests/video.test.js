// The video channel's receiving end with a stand-in decoder: malformed
// datagrams dropped by name and the next good frame decoded; chunked frames
// rejoined; a lost group, a frame-number gap and a failing decoder each stop
// decoding until the next key frame, which is asked for.
import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';

import { KEY_FRAME_RETRY_MS, VideoReceiver } from '../video.js';
import {
  FakeDecoder,
  HOST,
  ME,
  deltaFrame,
  keyFrame,
  lengthPrefixed,
  makeChunk,
  piece,
  pieces,
  pps,
  slice,
  sps,
  videoDatagram,
} from './support.js';

let clock;
let asked;
let pictures;

function receiver() {
  clock = 0;
  asked = [];
  pictures = [];
  const r = new VideoReceiver({
    me: ME,
    them: HOST,
    makeDecoder: (init) => new FakeDecoder(init),
    makeChunk,
    onPicture: (p, info) => {
      pictures.push(info);
      p.close();
    },
    askForKeyFrame: (id) => asked.push(id),
    now: () => clock,
  });
  r.join(0);
  return r;
}

beforeEach(() => {
  FakeDecoder.made = [];
});

// A valid key-frame datagram with one of its bytes changed.
function patched(offsetFromBody, value) {
  const d = videoDatagram(keyFrame()).slice();
  d[24 + offsetFromBody] = value;
  return d;
}

test('malformed datagrams are dropped under their names, and the next good frame decodes', () => {
  const key = keyFrame();
  const good = videoDatagram(key);
  const frameKindAt = 5 + 4 + key.length + 8; // union length and tag, data, timestamp
  const longer = good.slice();
  new DataView(longer.buffer).setUint32(24, new DataView(good.buffer).getUint32(24, true) + 1, true);
  const unknownTag = new Uint8Array(29);
  unknownTag.set(good.subarray(0, 24));
  unknownTag[28] = 9;
  const noVideo = piece(900, 0, 1, Uint8Array.of(1, 2, 3));
  const cases = [
    ['wrong-magic', videoDatagram(key, { header: { magic: 0x5a656870 } })],
    ['wrong-source', videoDatagram(key, { header: { source: 999n } })],
    ['wrong-destination', videoDatagram(key, { header: { destination: HOST } })],
    ['unknown-tag', unknownTag],
    ['corrupt-frame', Uint8Array.from([...longer, 0])], // a branch shorter than its length
    ['missing-bytes', good.subarray(0, 40)],
    ['invalid-enum-value', patched(frameKindAt, 3)],
    ['piece-too-large', piece(100, 0, 2, new Uint8Array(16001))],
    ['piece-count-zero', piece(101, 0, 0, Uint8Array.of(1))],
    ['piece-index-beyond-count', piece(102, 2, 2, Uint8Array.of(1))],
    ['rejoined-not-datagram', piece(103, 0, 1, Uint8Array.of(1, 2, 3))],
    ['rejoined-not-video', piece(104, 0, 1, noVideo)],
    ['bad-nal-units', videoDatagram(Uint8Array.of(0, 0, 0, 9, 1))],
    ['other-stream', videoDatagram(key, { stream: 3 })],
    ['key-frame-without-idr', videoDatagram(lengthPrefixed(sps(), pps(), slice({ frameNum: 1 })))],
    ['waiting-for-key-frame', videoDatagram(deltaFrame(1), { kind: 'Delta' })],
  ];
  const r = receiver();
  for (const [reason, bytes] of cases) {
    const before = r.counters.reasons[reason] || 0;
    assert.doesNotThrow(() => r.receive(bytes), reason);
    assert.equal(r.counters.reasons[reason], before + 1, `${reason}: ${JSON.stringify(r.counters.reasons)}`);
    assert.equal(r.lastDrop.reason, reason);
  }
  assert.equal(r.counters.dropped, cases.length);
  assert.equal(r.counters.decoded, 0);
  r.receive(good);
  assert.equal(r.counters.decoded, 1);
  assert.equal(r.waiting, false);
  assert.equal(FakeDecoder.made[0].config.codec, 'avc1.64001F');
  assert.equal(FakeDecoder.made[0].config.optimizeForLatency, true);
});

test('a key frame in pieces, out of order, then deltas: all decoded in start-code form', () => {
  const big = lengthPrefixed(sps(), pps(), Uint8Array.from([...slice({ idr: true }), ...new Uint8Array(40000).fill(7)]));
  const parts = pieces(1, videoDatagram(big));
  assert.equal(parts.length, 3);
  const r = receiver();
  for (const p of [parts[2], parts[0], parts[1]]) r.receive(p);
  for (const n of [1, 2]) r.receive(videoDatagram(deltaFrame(n), { kind: 'Delta' }));
  assert.equal(r.counters.decoded, 3);
  assert.equal(r.counters.keyFrames, 1);
  const decoded = FakeDecoder.made[0].decoded;
  assert.deepEqual(
    decoded.map((c) => c.type),
    ['key', 'delta', 'delta'],
  );
  assert.deepEqual([...decoded[0].data.subarray(0, 5)], [0, 0, 0, 1, 0x67]);
  assert.equal(decoded[0].data.length, big.length);
  assert.deepEqual(
    pictures.map((p) => p.key),
    [true, false, false],
  );
  assert.deepEqual(asked, []);
});

// After a key frame and one delta, something goes wrong; then the same
// recovery every time: deltas dropped, a key frame asked for (again after a
// while), decoding back with the next key frame.
const troubles = [
  {
    name: 'a chunk group left incomplete when a later one completes',
    lost: 1,
    cause(r) {
      r.receive(piece(5, 0, 2, Uint8Array.of(1))); // its second piece never comes
      r.receive(piece(6, 0, 1, videoDatagram(deltaFrame(2), { kind: 'Delta' })));
    },
  },
  {
    name: 'a chunk group followed by frames that came whole',
    lost: 1,
    cause(r) {
      r.receive(piece(5, 0, 2, Uint8Array.of(1)));
      for (const n of [2, 3, 4]) r.receive(videoDatagram(deltaFrame(n), { kind: 'Delta' }));
    },
  },
  {
    name: 'another count for an open chunk group',
    lost: 1,
    cause(r) {
      r.receive(piece(5, 0, 3, Uint8Array.of(1)));
      r.receive(piece(5, 1, 2, Uint8Array.of(1)));
    },
  },
  {
    name: 'a gap in the frame numbers (a whole frame lost)',
    lost: 1,
    cause(r) {
      r.receive(videoDatagram(deltaFrame(3), { kind: 'Delta' }));
    },
  },
  {
    name: 'decode() throwing',
    errors: 1,
    cause(r) {
      FakeDecoder.made[0].throwNext = true;
      r.receive(videoDatagram(deltaFrame(2), { kind: 'Delta' }));
    },
  },
  {
    name: "the decoder's error callback",
    errors: 1,
    cause(r) {
      FakeDecoder.made[0].failNext = true;
      r.receive(videoDatagram(deltaFrame(2), { kind: 'Delta' }));
    },
  },
];

test('a frame older than the newest one decoded is dropped, even with the frame number expected', () => {
  const r = receiver();
  r.receive(videoDatagram(keyFrame(), { timestamp: 10n }));
  r.receive(videoDatagram(deltaFrame(1), { kind: 'Delta', timestamp: 20n }));
  r.receive(videoDatagram(keyFrame(), { timestamp: 40n }));
  // The first delta after the key frame at 10, resent: frame number 1 is
  // what follows the key frame at 40 too.
  r.receive(videoDatagram(deltaFrame(1), { kind: 'Delta', timestamp: 20n }));
  assert.equal(r.lastDrop.reason, 'late-frame');
  r.receive(videoDatagram(keyFrame(), { timestamp: 30n }));
  assert.equal(r.counters.reasons['late-frame'], 2);
  assert.equal(r.counters.decoded, 3);
  r.receive(videoDatagram(deltaFrame(1), { kind: 'Delta', timestamp: 50n }));
  assert.equal(r.counters.decoded, 4);
  assert.equal(r.waiting, false);
  assert.deepEqual(asked, []);
});

test('a frame that comes whole while a key frame in pieces is open waits for no one: it is dropped', () => {
  const r = receiver();
  r.receive(videoDatagram(keyFrame(), { timestamp: 10n }));
  const big = lengthPrefixed(sps(), pps(), Uint8Array.from([...slice({ idr: true }), ...new Uint8Array(40000).fill(7)]));
  const parts = pieces(1, videoDatagram(big, { timestamp: 20n }));
  r.receive(parts[0]);
  // The first delta after the open key frame overtook it: its frame number
  // follows the key frame decoded before, which it does not build on.
  r.receive(videoDatagram(deltaFrame(1), { kind: 'Delta', timestamp: 30n }));
  assert.equal(r.lastDrop.reason, 'behind-open-frame');
  assert.equal(r.counters.decoded, 1);
  for (const p of parts.slice(1)) r.receive(p);
  assert.equal(r.counters.decoded, 2);
  assert.equal(r.counters.keyFrames, 2);
  assert.equal(r.waiting, false);
});

for (const t of troubles) {
  test(`recovery from ${t.name}`, () => {
    const r = receiver();
    r.receive(videoDatagram(keyFrame()));
    r.receive(videoDatagram(deltaFrame(1), { kind: 'Delta' }));
    assert.equal(r.counters.decoded, 2);
    t.cause(r);
    assert.equal(r.waiting, true, t.name);
    assert.deepEqual(asked, [0], t.name);
    assert.ok(r.counters.lost >= (t.lost ?? 0), t.name);
    assert.equal(r.counters.decoderErrors, t.errors ?? 0, t.name);
    const before = r.counters.decoded;
    r.receive(videoDatagram(deltaFrame(4), { kind: 'Delta' }));
    assert.equal(r.counters.decoded, before, t.name);
    clock += KEY_FRAME_RETRY_MS;
    r.tick();
    assert.deepEqual(asked, [0, 0], t.name);
    r.receive(videoDatagram(keyFrame(), { timestamp: 0n, kind: 'None' })); // time 0: the units decide
    r.receive(videoDatagram(deltaFrame(1), { kind: 'Delta' }));
    assert.equal(r.waiting, false, t.name);
    assert.equal(r.counters.decoded, before + 2, t.name);
    // A failed decoder is replaced, a healthy one kept.
    assert.equal(FakeDecoder.made.length, t.errors ? 2 : 1, t.name);
    clock += KEY_FRAME_RETRY_MS;
    r.tick();
    assert.equal(asked.length, 2, t.name);
  });
}
