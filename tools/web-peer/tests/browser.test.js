// The page in headless Chromium, its video path fed through zpWeb.receive
// with a lossless stream of the test pattern (ipcm.js): the malformed table
// dropped by name and the good frames after it decoded exactly (bytes read
// back with VideoFrame.copyTo, the pattern number read from the cells); a
// truncated IDR, which closes Chromium's decoder, and a lost piece each
// recovered from at the next key frame. Sound and the pointer: Opus made by
// Chromium's own AudioEncoder decoded and played, its tone measured by the
// page's AnalyserNode and the decoded samples kept for the judge; a PNG shape drawn at its hot spot, one that is not a
// PNG skipped; a page without an AudioDecoder still decodes the video and
// says why there is no sound; F9 shows and hides the statistics overlay.
//
// Needs Chromium, so it runs inside a network namespace (netns-run); the
// page comes from the local cloud on 127.0.0.1, a secure context.
// Environment: ZEPHANE_LOCAL_CLOUD (the executable), ZEPHANE_NODE_MODULES
// (where playwright-core is).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { encodeFrame } from './ipcm.js';
import { packI420, patternI420 } from './pattern.js';
import {
  HOST,
  ME,
  audioDatagram,
  lengthPrefixed,
  piece,
  pieces,
  pointerDatagram,
  pps,
  slice,
  sps,
  videoDatagram,
} from './support.js';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const WIDTH = 320;
const HEIGHT = 240;

let cloud;
let browser;
let origin;

before(async () => {
  const exe = process.env.ZEPHANE_LOCAL_CLOUD;
  const modules = process.env.ZEPHANE_NODE_MODULES;
  assert.ok(exe && modules, 'ZEPHANE_LOCAL_CLOUD and ZEPHANE_NODE_MODULES must be set');
  cloud = spawn(exe, ['--plain', '--address', '127.0.0.1', '--web-root', path.resolve(here, '..')], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  origin = await new Promise((resolve, reject) => {
    let text = '';
    cloud.stdout.on('data', (d) => {
      text += d;
      const m = /^rest (\S+)$/m.exec(text);
      if (m) resolve(m[1]);
    });
    cloud.on('exit', (code) => reject(new Error(`the local cloud ended (${code})`)));
  });
  const { launch } = require('../driver.js');
  browser = await launch(require(path.join(modules, 'playwright-core')), { url: origin });
});

after(async () => {
  if (browser) await browser.close();
  if (cloud) cloud.kill();
});

async function openPage(init = null) {
  const page = await browser.newPage();
  if (init) await page.addInitScript(init);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${origin}/watch/?test=1&me=${ME}&host=${HOST}&stream=0`);
  await page.waitForFunction(() => window.zpWeb !== undefined);
  page.errors = errors;
  return page;
}

const b64 = (bytes) => Buffer.from(bytes).toString('base64');

async function feed(page, datagrams, label = 'ZP_Video') {
  await page.evaluate(
    ([list, label]) => {
      for (const s of list) window.zpWeb.receive(label, Uint8Array.from(atob(s), (c) => c.charCodeAt(0)));
    },
    [datagrams.map(b64), label],
  );
}

// Audio datagrams one every `everyMs`, as a host sends them (the page plays
// them as they come).
async function feedPaced(page, datagrams, everyMs) {
  await page.evaluate(
    async ([list, every]) => {
      for (const s of list) {
        window.zpWeb.receive('ZP_Audio', Uint8Array.from(atob(s), (c) => c.charCodeAt(0)));
        await new Promise((r) => setTimeout(r, every));
      }
    },
    [datagrams.map(b64), everyMs],
  );
}

// Opus packets of a stereo tone from Chromium's own encoder.
async function opusTone(page, hz, seconds) {
  const packets = await page.evaluate(
    async ([hz, seconds]) => {
      const out = [];
      const encoder = new AudioEncoder({
        output: (chunk) => {
          const b = new Uint8Array(chunk.byteLength);
          chunk.copyTo(b);
          out.push(btoa(String.fromCharCode(...b)));
        },
        error: (e) => out.push({ error: String(e) }),
      });
      encoder.configure({ codec: 'opus', sampleRate: 48000, numberOfChannels: 2, bitrate: 64000 });
      const frames = 48000 * seconds;
      const pcm = new Float32Array(frames * 2);
      for (let i = 0; i < frames; i++) pcm[2 * i] = pcm[2 * i + 1] = 0.5 * Math.sin((2 * Math.PI * hz * i) / 48000);
      encoder.encode(new AudioData({ format: 'f32', sampleRate: 48000, numberOfChannels: 2, numberOfFrames: frames, timestamp: 0, data: pcm }));
      await encoder.flush();
      return out;
    },
    [hz, seconds],
  );
  assert.ok(packets.length > 0 && packets.every((p) => typeof p === 'string'), JSON.stringify(packets.slice(0, 3)));
  return packets.map((p) => Buffer.from(p, 'base64'));
}

const status = (page) => page.evaluate(() => window.zpWeb.status());

// Polls the page until the condition holds; the limit is a safety net only.
async function until(page, what, condition) {
  const limit = Date.now() + 30000;
  for (;;) {
    const s = await status(page);
    if (condition(s)) return s;
    if (Date.now() > limit) assert.fail(`${what}: ${JSON.stringify(s)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The decoded pictures kept since keepPictures, checked byte for byte
// against the pattern numbers expected.
async function expectPictures(page, ks) {
  const pictures = await page.evaluate(() => window.zpWeb.takePictures(true));
  assert.deepEqual(
    pictures.map((p) => p.k),
    ks,
  );
  for (const [i, p] of pictures.entries()) {
    assert.equal(p.format, 'I420');
    assert.deepEqual([p.width, p.height], [WIDTH, HEIGHT]);
    const got = Buffer.from(p.data, 'base64');
    const want = packI420(patternI420(ks[i], WIDTH, HEIGHT));
    assert.ok(got.equals(Buffer.from(want)), `picture ${i} (k ${ks[i]}) differs from the pattern`);
  }
}

// The frame's units (each behind its length) with the last one cut to half.
function halfSlice(frame) {
  const units = [];
  for (let at = 0; at < frame.length; ) {
    const n = new DataView(frame.buffer, frame.byteOffset).getUint32(at);
    units.push(frame.subarray(at + 4, at + 4 + n));
    at += 4 + n;
  }
  const last = units.pop();
  return lengthPrefixed(...units, last.subarray(0, last.length >> 1));
}

// A stream of pattern k0, k0 + 1, ...: the IDR cut into pieces under chunk
// id `chunk`, the P frames whole.
function stream(k0, count, chunk) {
  const out = [];
  let previous = null;
  for (let i = 0; i < count; i++) {
    const planes = patternI420(k0 + i, WIDTH, HEIGHT);
    const frame = encodeFrame(planes, previous, i);
    out.push(previous === null ? pieces(chunk, videoDatagram(frame)) : [videoDatagram(frame, { kind: 'Delta' })]);
    previous = planes;
  }
  return out;
}

test('malformed datagrams are dropped by name; the good frames after them decode exactly', async () => {
  const page = await openPage();
  const [idr, ...deltas] = stream(5, 3, 200);
  assert.ok(idr.length > 1, 'the IDR comes in pieces');
  const key = encodeFrame(patternI420(4, WIDTH, HEIGHT), null);
  const good = videoDatagram(key);
  const longer = Uint8Array.from([...good, 0]);
  new DataView(longer.buffer).setUint32(24, new DataView(good.buffer).getUint32(24, true) + 1, true);
  const unknownTag = new Uint8Array(29);
  unknownTag.set(good.subarray(0, 24));
  unknownTag[28] = 9;
  const kind3 = good.slice();
  kind3[24 + 5 + 4 + key.length + 8] = 3;
  const table = [
    ['wrong-magic', videoDatagram(key, { header: { magic: 0x5a656870 } })],
    ['wrong-source', videoDatagram(key, { header: { source: 999n } })],
    ['wrong-destination', videoDatagram(key, { header: { destination: HOST } })],
    ['unknown-tag', unknownTag],
    ['corrupt-frame', longer],
    ['invalid-enum-value', kind3],
    ['piece-too-large', piece(100, 0, 2, new Uint8Array(16001))],
    ['piece-count-zero', piece(101, 0, 0, Uint8Array.of(1))],
    ['piece-index-beyond-count', piece(102, 2, 2, Uint8Array.of(1))],
    ['rejoined-not-datagram', piece(103, 0, 1, Uint8Array.of(1, 2, 3))],
    ['key-frame-without-idr', videoDatagram(lengthPrefixed(sps(), pps(), slice({ frameNum: 1 })))],
  ];
  await feed(
    page,
    table.map(([, d]) => d),
  );
  const after = await status(page);
  for (const [reason] of table) assert.equal(after.video.reasons[reason], 1, `${reason}: ${JSON.stringify(after.video.reasons)}`);
  assert.equal(after.video.dropped, table.length);
  assert.equal(after.video.decoded, 0);

  await page.evaluate(() => window.zpWeb.keepPictures(3));
  // The table's chunk ids (100 to 103) are behind the stream's.
  await feed(page, [...idr.reverse(), ...deltas.flat()]);
  const s = await until(page, 'three pictures decoded and one shown', (s) => s.video.decoded === 3 && s.video.shown >= 1);
  assert.equal(s.video.keyFrames, 1);
  assert.equal(s.video.decoderErrors, 0);
  await expectPictures(page, [5, 6, 7]);
  await until(page, 'watching', (s) => s.state === 'watching');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a truncated IDR and a lost piece: each recovered from at the next key frame, exactly', async () => {
  const page = await openPage();
  // An IDR whose slice ends halfway through its bytes: Chromium's decoder
  // fails on it and closes. (A slice that ends properly after half its
  // macroblocks is concealed instead.)
  const cut = halfSlice(encodeFrame(patternI420(1, WIDTH, HEIGHT), null));
  await feed(page, [videoDatagram(cut)]);
  let s = await until(page, 'the decoder failed', (s) => s.video.decoderErrors === 1);
  assert.equal(s.video.waiting, true);
  assert.equal(s.state, 'waiting-for-key-frame');
  const asked = s.keyFrameRequests;
  assert.ok(asked >= 1, 'a key frame is asked for');

  await page.evaluate(() => window.zpWeb.keepPictures(2));
  await feed(page, stream(9, 2, 1).flat());
  s = await until(page, 'decoding again', (s) => s.video.decoded === 2);
  await expectPictures(page, [9, 10]);

  // An IDR missing one piece, then P frames that came whole: the first two
  // wait for the open IDR and are dropped, the third gives the IDR's group
  // up, which counts as a loss. None is decoded.
  const [idr, ...deltas] = stream(20, 4, 2);
  await feed(page, [...idr.filter((_, i) => i !== 3), ...deltas.flat()]);
  s = await until(page, 'the lost IDR noticed and a key frame asked for', (s) => s.video.waiting && s.keyFrameRequests > asked);
  assert.equal(s.video.lost, 1);
  assert.equal(s.video.reasons['behind-open-frame'], 2);
  assert.equal(s.video.reasons['waiting-for-key-frame'], 1);
  assert.equal(s.video.decoded, 2);

  await page.evaluate(() => window.zpWeb.keepPictures(2));
  await feed(page, stream(30, 2, 3).flat());
  await until(page, 'decoding again', (s) => s.video.decoded === 4 && !s.video.waiting);
  await expectPictures(page, [30, 31]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('sound: Opus decoded and played, its tone measured; the pointer drawn at its hot spot, a shape that is not a PNG skipped', async () => {
  const page = await openPage();
  const packets = await opusTone(page, 1000, 1.5);
  await feedPaced(page, packets.map((p) => audioDatagram(p)), 20);
  let s = await until(page, 'the tone measured', (s) => s.audio.decoded === packets.length && s.audio.sink.lastHz !== null);
  assert.equal(s.audio.state, 'decoding');
  assert.equal(s.audio.decoded, packets.length);
  assert.equal(s.audio.decoderErrors, 0);
  assert.equal(s.audio.sink.context, 'running');
  assert.ok(s.audio.seconds >= 1.4, `${s.audio.seconds} s decoded`);
  assert.ok(Math.abs(s.audio.sink.lastHz - 1000) <= 20, `${s.audio.sink.lastHz} Hz`);
  // What decoded is kept for the judge: the first channel, every sample.
  const kept = await page.evaluate(() => window.zpWeb.soundSamples());
  assert.equal(kept.sampleRate, 48000);
  assert.equal(Buffer.from(kept.data, 'base64').length, 4 * s.audio.samples);

  // A red 32x32 shape (a PNG from the page's own canvas), its hot spot at
  // 100,50: its top left lands at 90,45.
  const png = await page.evaluate(async () => {
    const c = new OffscreenCanvas(32, 32);
    const g = c.getContext('2d');
    g.fillStyle = '#ff0000';
    g.fillRect(0, 0, 32, 32);
    const blob = await c.convertToBlob({ type: 'image/png' });
    return btoa(String.fromCharCode(...new Uint8Array(await blob.arrayBuffer())));
  });
  const pixel = (x, y) => page.evaluate(([x, y]) => [...document.getElementById('pointer').getContext('2d').getImageData(x, y, 1, 1).data], [x, y]);
  await feed(page, [pointerDatagram({ shape: Buffer.from(png, 'base64'), x: 100, y: 50, hot: [10, 5] })]);
  s = await until(page, 'the shape drawn', (s) => s.pointer.shapesDecoded === 1);
  await page.waitForFunction(() => document.getElementById('pointer').getContext('2d').getImageData(95, 50, 1, 1).data[3] > 0);
  assert.deepEqual(await pixel(95, 50), [255, 0, 0, 255]);
  assert.deepEqual(await pixel(85, 50), [0, 0, 0, 0]);
  // A window narrower than the picture: the pointer's layer shrinks with it.
  await page.setViewportSize({ width: 700, height: 600 });
  const [screenBox, pointerBox] = await Promise.all(['#screen', '#pointer'].map((id) => page.locator(id).boundingBox()));
  assert.ok(screenBox.width < 1280, JSON.stringify(screenBox));
  assert.deepEqual(pointerBox, screenBox);
  // Not a PNG: counted, the red shape stays, moved.
  await feed(page, [pointerDatagram({ shape: Buffer.from('not a png at all'), x: 300, y: 200, hot: [10, 5] })]);
  s = await until(page, 'the bad shape counted', (s) => s.pointer.badShapes === 1);
  assert.deepEqual(s.pointer.shape, [32, 32]);
  await page.waitForFunction(() => document.getElementById('pointer').getContext('2d').getImageData(295, 200, 1, 1).data[3] > 0);
  // Hidden: nothing drawn.
  await feed(page, [pointerDatagram({ x: 300, y: 200, visible: false })]);
  await page.waitForFunction(() => document.getElementById('pointer').getContext('2d').getImageData(295, 200, 1, 1).data[3] === 0);
  s = await status(page);
  assert.equal(s.pointer.hides, 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a page without an AudioDecoder still decodes the video and says why there is no sound', async () => {
  const page = await openPage(() => {
    delete window.AudioDecoder;
  });
  await feed(page, [0xf8, 0xf8, 0xf8].map((toc, i) => audioDatagram([toc, i, 1, 2, 3])), 'ZP_Audio');
  await page.evaluate(() => window.zpWeb.keepPictures(3));
  const [idr, ...deltas] = stream(40, 3, 300);
  await feed(page, [...idr, ...deltas.flat()]);
  const s = await until(page, 'three pictures decoded', (s) => s.video.decoded === 3);
  await expectPictures(page, [40, 41, 42]);
  // F9 shows the overlay and hides it again.
  await page.keyboard.press('F9');
  await page.waitForFunction(() => !document.getElementById('overlay').hidden);
  assert.match(await page.locator('#overlay').textContent(), /320x240.*\n.*\n.*\n.*\n.*\ncapture to shown/);
  assert.match(await page.locator('#overlay').textContent(), /audio: none \(this browser has no WebCodecs AudioDecoder\)/);
  await page.keyboard.press('F9');
  assert.equal((await status(page)).overlay.shown, false);
  assert.equal(s.audio.state, 'unavailable');
  assert.equal(s.audio.why, 'this browser has no WebCodecs AudioDecoder');
  assert.equal(s.audio.received, 3);
  await page.waitForFunction(() => document.getElementById('counters').textContent.includes('no sound: this browser has no WebCodecs AudioDecoder'));
  assert.deepEqual(page.errors, []);
  await page.close();
});
