// Sound, the pointer and the overlay's figures with stand-ins for the
// browser: Opus packets timed by their own table-of-contents byte; a page
// without an Opus decoder counting the packets and saying why; a failing
// decoder replaced; pointer shapes that do not decode skipped with the shape
// before kept; the pointer placed by its hot spot and scaled to the picture;
// rates and percentiles over the last second.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { AudioReceiver, dominantFrequency, opusPacketMicros } from '../audio.js';
import { PointerState } from '../pointer.js';
import { StreamStats, Window, filetimeToUnixMs, percentile } from '../stats.js';
import { VideoReceiver } from '../video.js';
import { FakeDecoder, HOST, ME, audioDatagram, keyFrame, makeChunk, pointerDatagram, videoDatagram } from './support.js';

test('an Opus packet lasts what its table-of-contents byte says', () => {
  const cases = [
    [[0x78], 20000, 'hybrid 20 ms, one frame'],
    [[0xf8], 20000, 'CELT 20 ms, one frame'],
    [[0xe0], 2500, 'CELT 2.5 ms'],
    [[0x18], 60000, 'SILK 60 ms'],
    [[0xf9], 40000, 'two frames (code 1)'],
    [[0xfa], 40000, 'two frames (code 2)'],
    [[0xfb, 0x03], 60000, 'three frames (code 3)'],
    [[0xfb, 0x07], null, 'code 3 over 120 ms'],
    [[0xfb, 0x00], null, 'code 3 with no frames'],
    [[0xfb], null, 'code 3 without its count'],
    [[], null, 'empty'],
  ];
  for (const [bytes, want, what] of cases) assert.equal(opusPacketMicros(Uint8Array.from(bytes)), want, what);
});

class FakeAudioDecoder {
  static made = [];
  static supported = true;
  static isConfigSupported = async () => ({ supported: FakeAudioDecoder.supported });
  constructor({ output, error }) {
    this.output = output;
    this.error = error;
    this.state = 'unconfigured';
    this.chunks = [];
    this.failNext = false;
    FakeAudioDecoder.made.push(this);
  }
  configure(config) {
    this.config = config;
    this.state = 'configured';
  }
  decode(chunk) {
    if (this.state !== 'configured') throw new Error(`decode on a ${this.state} decoder`);
    if (this.failNext) {
      this.state = 'closed';
      this.error(new Error('bad packet'));
      return;
    }
    this.chunks.push(chunk);
    // The first channel's samples say which chunk they came from.
    const copyTo = (plane, { planeIndex }) => plane.fill(planeIndex === 0 ? chunk.timestamp / 20000 : -1);
    this.output({ numberOfFrames: 960, sampleRate: 48000, timestamp: chunk.timestamp, copyTo, close() {} });
  }
  close() {
    this.state = 'closed';
  }
}
const audioEnv = { AudioDecoder: FakeAudioDecoder, EncodedAudioChunk: function Chunk(init) { Object.assign(this, init); } };

test('without an Opus decoder the packets are counted and the reason is given', async () => {
  const cases = [
    [{}, 'this browser has no WebCodecs AudioDecoder'],
    [{ ...audioEnv, AudioDecoder: class extends FakeAudioDecoder { static isConfigSupported = async () => ({ supported: false }) } }, "this browser's AudioDecoder does not decode Opus"],
    [{ ...audioEnv, AudioDecoder: class extends FakeAudioDecoder { static isConfigSupported = async () => { throw new Error('no'); } } }, 'the Opus decoder check failed: no'],
  ];
  for (const [env, why] of cases) {
    const a = new AudioReceiver({ me: ME, them: HOST, env });
    a.join(0);
    await a.start();
    a.receive(audioDatagram([0xf8, 1, 2, 3]));
    a.receive(audioDatagram([0xf8, 4]));
    assert.equal(a.state, 'unavailable');
    assert.equal(a.why, why);
    assert.deepEqual([a.counters.received, a.counters.undecoded, a.counters.decoded, a.counters.dropped], [2, 2, 0, 0]);
  }
});

test('packets decode in turn, timed by their durations; a failed decoder is replaced at the next packet', async () => {
  FakeAudioDecoder.made = [];
  const played = [];
  const a = new AudioReceiver({ me: ME, them: HOST, env: audioEnv, sink: { play: (audio) => played.push(audio.timestamp) } });
  a.join(0);
  await a.start();
  assert.equal(a.state, 'decoding');
  a.receive(audioDatagram([0xf8, 1])); // 20 ms
  a.receive(audioDatagram([0xf9, 1])); // 40 ms
  a.receive(audioDatagram([0xf8, 1]));
  assert.deepEqual(played, [0, 20000, 60000]);
  assert.deepEqual(FakeAudioDecoder.made[0].config, { codec: 'opus', sampleRate: 48000, numberOfChannels: 2 });
  FakeAudioDecoder.made[0].failNext = true;
  a.receive(audioDatagram([0xf8, 1]));
  a.receive(audioDatagram([0xf8, 1]));
  assert.equal(FakeAudioDecoder.made.length, 2);
  assert.equal(a.counters.decoderErrors, 1);
  assert.deepEqual(played, [0, 20000, 60000, 100000]);
  assert.equal(a.status().seconds, 0.08);
  // The first channel of what decoded, kept in order for the judge.
  const kept = a.samples();
  assert.equal(kept.length, 4 * 960);
  assert.deepEqual([0, 1, 2, 3].map((i) => kept[i * 960]), [0, 1, 3, 5]);
  assert.equal(a.lastError, 'decoder error: bad packet');
});

test('refused audio datagrams are dropped by name and nothing throws', async () => {
  const a = new AudioReceiver({ me: ME, them: HOST, env: audioEnv });
  a.join(3);
  await a.start();
  a.receive(audioDatagram([0xf8], { header: { source: 7n } }));
  a.receive(audioDatagram([0xf8], { stream: 4 }));
  a.receive(audioDatagram([], { stream: 3 }));
  a.receive(videoDatagram(keyFrame()));
  a.receive(Uint8Array.from([1, 2, 3]));
  a.receive(audioDatagram([0xf8, 9], { stream: 3 }));
  assert.deepEqual(a.counters.reasons, { 'wrong-source': 1, 'other-stream': 1, 'not-opus': 1, 'not-audio': 1, 'missing-bytes': 1 });
  assert.equal(a.counters.decoded, 1);
});

test('the dominant frequency is the spectrum peak refined between its bins', () => {
  const fftSize = 8192;
  const rate = 48000;
  for (const hz of [1000, 2000, 997.3]) {
    const peak = (hz * fftSize) / rate;
    // A Gaussian peak is a parabola in decibels: refined exactly.
    const spectrum = Float32Array.from({ length: fftSize / 2 }, (_, i) => Math.max(-120, -10 - 3 * (i - peak) ** 2));
    assert.ok(Math.abs(dominantFrequency(spectrum, rate, fftSize) - hz) < 0.01, `${hz}`);
  }
  assert.equal(dominantFrequency(new Float32Array(4096).fill(-Infinity), rate, fftSize), null);
});

// Stand-in PNG reader: the signature, then width and height in two bytes;
// a promise that can be held back.
const PNG = [0x89, 0x50, 0x4e, 0x47];
function pngReader() {
  const held = [];
  const read = (bytes) => {
    if (!PNG.every((b, i) => bytes[i] === b)) return Promise.reject(new Error('not a PNG'));
    const image = { width: bytes[4], height: bytes[5], tag: bytes[6] };
    if (bytes[7] === 1) return new Promise((resolve) => held.push(() => resolve(image)));
    return Promise.resolve(image);
  };
  return { read, held };
}

function pointerOn(reader) {
  const pointer = new PointerState({ decodeShape: reader.read });
  const v = new VideoReceiver({
    me: ME,
    them: HOST,
    makeDecoder: (init) => new FakeDecoder(init),
    makeChunk,
    onPicture: (p) => p.close(),
    onPointer: (f) => pointer.update(f),
  });
  v.join(0);
  return { pointer, v };
}

test('the pointer is placed by its hot spot, scaled with the picture, and hidden when the host hides it', async () => {
  const { pointer, v } = pointerOn(pngReader());
  v.receive(pointerDatagram({ shape: [...PNG, 32, 32, 1, 0], x: 205, y: 159, hot: [5, 9] }));
  await pointer.pending;
  assert.deepEqual(pointer.box(1280, 720), { x: 200, y: 150, width: 32, height: 32 });
  // Half the output's size on the page: everything halves.
  assert.deepEqual(pointer.box(640, 360), { x: 100, y: 75, width: 16, height: 16 });
  // No shape bytes: the shape stays, the pointer moves.
  v.receive(pointerDatagram({ x: 405, y: 309, hot: [5, 9] }));
  assert.deepEqual(pointer.box(1280, 720), { x: 400, y: 300, width: 32, height: 32 });
  // An output of twice the picture's size.
  v.receive(pointerDatagram({ x: 405, y: 309, output: [2560, 1440] }));
  assert.deepEqual(pointer.box(1280, 720), { x: 200, y: 150, width: 16, height: 16 });
  v.receive(pointerDatagram({ x: 0, y: 0, visible: false }));
  assert.equal(pointer.box(1280, 720), null);
  v.receive(pointerDatagram({ x: 10, y: 10 }));
  assert.ok(pointer.box(1280, 720));
  // A pointer of another stream is not this page's.
  v.receive(pointerDatagram({ x: 99, y: 99, stream: 5 }));
  assert.equal(pointer.x, 10);
  assert.equal(v.counters.reasons['other-stream'], 1);
  assert.deepEqual(
    [pointer.counters.updates, pointer.counters.shapes, pointer.counters.moves, pointer.counters.hides],
    [5, 1, 3, 1],
  );
});

test('a shape that is not a PNG is counted and skipped; the shape before it stays, and a late one does not win', async () => {
  const reader = pngReader();
  const { pointer, v } = pointerOn(reader);
  v.receive(pointerDatagram({ shape: [...PNG, 32, 32, 1, 0], x: 50, y: 50 }));
  await pointer.pending;
  v.receive(pointerDatagram({ shape: [1, 2, 3, 4, 5, 6, 7, 8], x: 60, y: 60 }));
  await pointer.pending;
  assert.equal(pointer.counters.badShapes, 1);
  assert.match(pointer.lastBad, /not a PNG/);
  assert.equal(pointer.shape.image.tag, 1);
  assert.deepEqual(pointer.box(1280, 720), { x: 60, y: 60, width: 32, height: 32 });
  // A slow shape, then a quick one: the quick, newer one is drawn.
  v.receive(pointerDatagram({ shape: [...PNG, 16, 16, 2, 1], x: 60, y: 60 }));
  v.receive(pointerDatagram({ shape: [...PNG, 24, 24, 3, 0], x: 60, y: 60 }));
  await pointer.pending;
  reader.held.shift()();
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(pointer.shape.image.tag, 3);
  assert.equal(pointer.counters.shapesDecoded, 3);
});

test('the overlay figures: rates and percentiles over the last second, capture times from FILETIME', () => {
  let now = 0;
  const s = new StreamStats({ now: () => now });
  for (let t = 0; t < 2000; t += 10) {
    now = t;
    s.received.add(t);
    s.bytes.add(t, 1000);
    s.latencyMs.add(t, t < 1000 ? 500 : (t / 10) % 100);
  }
  now = 1995;
  const f = s.figures();
  assert.equal(f.receivedPerSecond, 100);
  assert.equal(f.bitsPerSecond, 800000);
  // Only the last second's latencies (0..99): the older 500s are gone.
  assert.deepEqual(f.latencyMs, { p50: 49, p99: 98, samples: 100 });
  assert.equal(f.decodeMs.p50, null);
  assert.equal(percentile([5], 99), 5);
  assert.equal(percentile([], 50), null);
  const w = new Window(1000);
  w.add(0);
  assert.equal(w.rate(1000), 0);
  assert.equal(filetimeToUnixMs(116444736000000000n + 12345n * 10000n), 12345);
  assert.equal(filetimeToUnixMs(0n), null);
});
