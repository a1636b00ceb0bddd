// The page: reads its settings from the URL, runs one session (session.js)
// or, with test=1, only the video and audio paths for a test to feed, draws the
// pictures (display.js), turns the canvas's pointer and key events into the
// host's input, and keeps its state and counters both on the page and on
// window.zpWeb for a driver:
//   zpWeb.status()            the state and counters, JSON-able
//   zpWeb.receive(label, bytes)   a message as if it came on that channel
//   zpWeb.keepPictures(n), zpWeb.takePictures(wait)   decoded pictures' bytes
//   zpWeb.soundSamples()      the first channel of the sound decoded first
//                             (audio.js keeps it), as base64 of 32-bit floats
//
// The host's pointer is drawn on a canvas over the picture, sound plays
// after a click (browsers start an AudioContext only then), and F9 shows or
// hides the statistics overlay (the key is not sent to the host).
//
// URL: ?host=ID&key=KEY&gateway=wss://...[&stun=HOST:PORT][&channel=chat]
//      [&width=1280&height=720&fps=30][&external_id=web-peer][&pattern=0]
//      [&bench=10] [&monotonic_offset=MS]
//      or ?test=1&me=ID&host=ID[&stream=0] (no connection)
// monotonic_offset: this machine's wall clock minus its monotonic counter in
// ms, for a host whose capture times are on that counter (the overlay's
// capture-to-shown latency needs both on one clock).
import { AudioReceiver, WebAudioSink } from './audio.js';
import { Display } from './display.js';
import { keyEvent, mouseButton, mouseMove, mouseScroll, picturePoint } from './input.js';
import { PointerState, decodePng } from './pointer.js';
import { FINAL_STATES, Session, stateText } from './session.js';
import { StreamStats, overlayLines } from './stats.js';
import { VideoReceiver } from './video.js';

const q = new URLSearchParams(location.search);
const number = (name, fallback) => {
  const v = q.get(name);
  return v === null || v === '' || !Number.isFinite(Number(v)) ? fallback : Number(v);
};

const OVERLAY_KEY = 'F9';

const canvas = document.getElementById('screen');
const overlayEl = document.getElementById('overlay');
const pointer = new PointerState({ decodeShape: decodePng });
const stats = new StreamStats({ now: () => performance.now() });
const audioSink = new WebAudioSink(window.AudioContext);
const display = new Display(canvas, {
  pattern: q.get('pattern') !== '0',
  benchSeconds: number('bench', 10),
  pointerCanvas: document.getElementById('pointer'),
  pointer,
  stats,
  monotonicOffset: q.has('monotonic_offset') ? number('monotonic_offset', null) : null,
});
const test = q.get('test') === '1';

let session = null;
let receiver = null;
let testAudio = null;
let testState = { state: 'test', detail: 'feed zpWeb.receive("ZP_Video", bytes)' };
const keyRequests = [];

function fail(detail) {
  testState = { state: 'error', detail };
}

if (test) {
  // The video path alone, between the two ids of the URL.
  try {
    receiver = new VideoReceiver({
      me: BigInt(q.get('me') || '0'),
      them: BigInt(q.get('host') || '0'),
      makeDecoder: (init) => new VideoDecoder(init),
      makeChunk: (init) => new EncodedVideoChunk(init),
      onPicture: (picture, info) => display.take(picture, info),
      onPointer: (f) => pointer.update(f),
      stats,
      askForKeyFrame: (id) => keyRequests.push(id),
    });
    receiver.join(number('stream', 0));
    testAudio = new AudioReceiver({ me: q.get('me') || '0', them: q.get('host') || '0', env: window, sink: audioSink });
    testAudio.join(number('stream', 0));
    testAudio.start();
  } catch (e) {
    fail(String(e.message || e));
  }
} else {
  try {
    session = new Session(
      {
        host: q.get('host') || '',
        key: q.get('key') || '',
        gateway: q.get('gateway') || '',
        stun: q.get('stun') || '',
        channel: q.has('channel') ? q.get('channel') : 'chat',
        externalId: q.get('external_id') || 'web-peer',
        width: number('width', 1280),
        height: number('height', 720),
        fps: number('fps', 30),
      },
      { display, onChange: () => render(), pointer, audioSink, stats },
    );
  } catch (e) {
    fail(`bad settings: ${e.message || e}`);
  }
}

const big = (v) => (typeof v === 'bigint' ? v.toString() : v);

function status() {
  const s = session;
  const r = s ? s.receiver : receiver;
  let base = s ? { state: s.state, detail: s.detail } : testState;
  if (!s && r && testState.state === 'test') {
    const watching = !r.waiting && display.watching(r.keySequence);
    base = { state: watching ? 'watching' : 'waiting-for-key-frame', detail: 'test mode' };
  }
  const out = {
    ...base,
    text: stateText(base.state),
    final: FINAL_STATES.has(base.state),
    me: s ? big(s.me) : q.get('me'),
    host: s ? big(s.host) : q.get('host'),
  };
  if (s) {
    out.gateway = s.gateway;
    out.rtc = s.rtc;
    out.channelsOpen = [...s.open];
    out.stream = s.stream;
    out.codec = s.chosen || null;
    out.session = {
      pong: s.stats.pong,
      messages: s.stats.messages,
      lastMessage: s.stats.lastMessage,
      alerts: s.stats.alerts,
      gatewayBad: s.stats.gatewayBad,
      logicBad: s.stats.logicBad,
      logicDrops: s.stats.logicDrops,
      offered: s.stats.offered,
      tried: s.stats.tried,
      streamRequests: s.streamRequests,
    };
    out.input = s.stats.input;
  } else {
    out.keyFrameRequests = keyRequests.length;
  }
  if (r) {
    const c = r.counters;
    out.video = {
      received: c.received,
      decoded: c.decoded,
      shown: display.counters.shown,
      keyFrames: c.keyFrames,
      bytes: c.bytes,
      frameBytes: c.frameBytes,
      datagrams: c.datagrams,
      pieces: c.pieces,
      notShown: display.counters.replaced,
      lost: c.lost,
      decoderErrors: c.decoderErrors,
      keyFrameRequests: c.keyFrameRequests,
      waiting: r.waiting,
      codec: r.codec,
      dropped: c.dropped,
      reasons: c.reasons,
      lastDrop: r.lastDrop,
      lastError: r.lastError,
      first: r.first,
      firstPicture: r.firstPicture,
      size: display.width ? `${display.width}x${display.height}` : null,
      k: display.lastK,
      lastCaptureTime: display.lastCaptureTime === undefined ? null : String(display.lastCaptureTime),
    };
  }
  out.bench = display.bench.result;
  const audio = s ? s.audio : testAudio;
  out.audio = audio ? { ...audio.status(), sink: audioSink.status() } : null;
  out.pointer = pointer.status();
  const figures = stats.figures();
  out.overlay = { shown: !overlayEl.hidden, key: OVERLAY_KEY, figures, lines: overlayLines(out, figures) };
  return out;
}

// --- the page's own text ---

const stateEl = document.getElementById('state');
const detailEl = document.getElementById('detail');
const countersEl = document.getElementById('counters');
const dropsEl = document.getElementById('drops');

function render() {
  try {
    show(status());
  } catch (e) {
    detailEl.textContent = `the page failed to show its state: ${e.message || e}`;
  }
}

function show(st) {
  stateEl.textContent = st.text;
  stateEl.dataset.state = st.state;
  stateEl.dataset.final = String(st.final);
  detailEl.textContent = st.detail || '';
  const lines = [];
  if (st.stream) lines.push(`stream ${st.stream.id}: ${st.stream.width}x${st.stream.height} at ${st.stream.fps}/s, input level 0x${st.stream.inputLevel.toString(16)}`);
  if (st.codec) lines.push(`codec ${st.codec.name} (${st.codec.codec})`);
  if (st.gateway) lines.push(`gateway ${st.gateway}, peer connection ${st.rtc}, channels open: ${st.channelsOpen.join(' ') || 'none'}`);
  const v = st.video;
  if (v) {
    lines.push(
      `frames: ${v.received} received, ${v.decoded} decoded, ${v.shown} shown (${v.notShown} overtaken), ${v.keyFrames} key frames, ` +
        `${v.bytes} bytes in ${v.datagrams} datagrams (${v.pieces} pieces)` + (v.k !== null ? `, pattern k ${v.k}` : ''),
    );
    lines.push(`lost ${v.lost}, decoder errors ${v.decoderErrors}, key frames asked for ${v.keyFrameRequests}`);
  }
  if (st.bench) lines.push(`shown/painted over ${st.bench.seconds} s: ${st.bench.ratio === null ? 'unread' : st.bench.ratio.toFixed(3)}`);
  const a = st.audio;
  if (a) {
    const sink = a.sink;
    let sound;
    if (a.state === 'unavailable') sound = `no sound: ${a.why}`;
    else if (sink.context !== 'running') sound = sink.error ? `no sound: ${sink.error}` : 'click the picture for sound';
    else sound = `playing, ${sink.playedSeconds} s` + (sink.lastHz !== null ? `, now ${sink.lastHz} Hz` : '');
    lines.push(`audio: ${a.received} packets, ${a.decoded} decoded (${a.seconds} s), ${a.dropped} dropped, ${a.decoderErrors} decoder errors; ${sound}`);
  }
  const p = st.pointer;
  if (p.updates) {
    lines.push(
      `pointer: ${p.updates} updates, ${p.shapes} shapes (${p.badShapes} not PNG), ${p.moves} moves, ${p.hides} hides; ` +
        (p.visible ? `at ${p.at.join(',')}` : 'hidden'),
    );
  }
  if (st.input) lines.push(`input sent ${JSON.stringify(st.input.sent)}, withheld ${JSON.stringify(st.input.withheld)}`);
  countersEl.textContent = lines.join('\n');
  if (!overlayEl.hidden) overlayEl.textContent = st.overlay.lines.join('\n');
  dropsEl.textContent =
    v && v.dropped
      ? `dropped ${v.dropped}: ` +
        Object.entries(v.reasons)
          .map(([reason, n]) => `${reason} ${n}`)
          .join(', ') +
        (v.lastDrop ? ` (last: ${v.lastDrop.reason}${v.lastDrop.detail ? ': ' + v.lastDrop.detail : ''})` : '')
      : '';
}

// --- input ---

function send(event) {
  if (session && event) session.sendInput(event);
}

function point(e) {
  const w = display.width || canvas.width;
  const h = display.height || canvas.height;
  return picturePoint(e.clientX, e.clientY, canvas.getBoundingClientRect(), w, h);
}

canvas.addEventListener('pointermove', (e) => send(mouseMove(point(e))));
canvas.addEventListener('pointerdown', (e) => {
  audioSink.resume();
  canvas.focus();
  canvas.setPointerCapture(e.pointerId);
  send(mouseMove(point(e)));
  send(mouseButton(e.button, true));
  e.preventDefault();
});
canvas.addEventListener('pointerup', (e) => {
  send(mouseMove(point(e)));
  send(mouseButton(e.button, false));
  e.preventDefault();
});
canvas.addEventListener('contextmenu', (e) => e.preventDefault());
canvas.addEventListener(
  'wheel',
  (e) => {
    for (const s of mouseScroll(e.deltaX, e.deltaY, e.deltaMode)) send(s);
    e.preventDefault();
  },
  { passive: false },
);
for (const [type, down] of [
  ['keydown', true],
  ['keyup', false],
]) {
  canvas.addEventListener(type, (e) => {
    if (e.repeat && !down) return;
    const event = keyEvent(e.code, down);
    if (!event) return;
    send(event);
    e.preventDefault();
  });
}

// The overlay's key, wherever the focus is; it never reaches the host.
for (const type of ['keydown', 'keyup']) {
  window.addEventListener(
    type,
    (e) => {
      if (e.code !== OVERLAY_KEY) return;
      if (type === 'keydown' && !e.repeat) {
        overlayEl.hidden = !overlayEl.hidden;
        render();
      }
      e.preventDefault();
      e.stopPropagation();
    },
    { capture: true },
  );
}
document.addEventListener('click', () => audioSink.resume());

// --- the loops ---

function frame() {
  display.draw();
  display.drawPointer();
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
setInterval(() => {
  if (session) session.tick();
  else if (receiver) receiver.tick();
  render();
}, 250);
setInterval(() => audioSink.measure(), 100);
render();

if (session) session.start();

window.zpWeb = {
  status,
  receive(label, bytes) {
    const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    if (session) session.receive(label, data);
    else if (receiver && label === 'ZP_Video') receiver.receive(data);
    else if (testAudio && label === 'ZP_Audio') testAudio.receive(data);
    render();
  },
  keepPictures: (n) => display.keepPictures(n),
  takePictures: (wait) => display.takePictures(wait),
  soundSamples() {
    const audio = session ? session.audio : testAudio;
    const bytes = audio ? new Uint8Array(audio.samples().buffer) : new Uint8Array(0);
    let text = '';
    for (let at = 0; at < bytes.length; at += 0x8000) text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
    return { sampleRate: audio ? audio.sampleRate : null, data: btoa(text) };
  },
};
