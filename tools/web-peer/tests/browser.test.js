// The page in headless Chromium, its video path fed through zpWeb.receive
// with a lossless stream of the test pattern (ipcm.js): the malformed table
// dropped by name and the good frames after it decoded exactly (bytes read
// back with VideoFrame.copyTo, the pattern number read from the cells); a
// truncated IDR, which closes Chromium's decoder, and a lost piece each
// recovered from at the next key frame.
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
import { HOST, ME, lengthPrefixed, piece, pieces, pps, slice, sps, videoDatagram } from './support.js';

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

async function openPage() {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${origin}/watch/?test=1&me=${ME}&host=${HOST}&stream=0`);
  await page.waitForFunction(() => window.zpWeb !== undefined);
  page.errors = errors;
  return page;
}

const b64 = (bytes) => Buffer.from(bytes).toString('base64');

async function feed(page, datagrams) {
  await page.evaluate((list) => {
    for (const s of list) window.zpWeb.receive('ZP_Video', Uint8Array.from(atob(s), (c) => c.charCodeAt(0)));
  }, datagrams.map(b64));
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
