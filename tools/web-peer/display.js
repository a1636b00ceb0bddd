// Decoded pictures to the canvas: the newest is drawn once per animation
// frame and the ones it overtook are closed undrawn, so a slow page shows
// the latest desktop rather than falling behind. For the test desktop
// (platform/include/sim/desktop_pattern.h) it also reads the frame number k
// from the row of cells at the top left of each picture, and it can keep the
// bytes of decoded pictures for a driver to compare.
import { captureOnWallClock } from './stats.js';

// The cells: 16 of 16x16 pixels, most significant bit first; a centre luma
// sample of at least 126 is white (limited range: black 16, white 235).
const CELLS = 16;
const CELL = 16;

function lumaPlaneOk(format) {
  return format === 'I420' || format === 'I420A' || format === 'NV12' || format === 'I444' || format === 'I422';
}

// k of the test pattern in a picture, or null when it has no luma plane or
// is too small for the cells.
export async function readPattern(picture) {
  const r = picture.visibleRect;
  if (!r || r.width < CELLS * CELL || r.height < CELL || !lumaPlaneOk(picture.format)) return null;
  const rect = { x: r.x, y: r.y, width: CELLS * CELL, height: CELL };
  const buffer = new Uint8Array(picture.allocationSize({ rect }));
  const layout = await picture.copyTo(buffer, { rect });
  const { offset, stride } = layout[0];
  let k = 0;
  for (let cell = 0; cell < CELLS; cell++) {
    k = (k << 1) | (buffer[offset + (CELL / 2) * stride + cell * CELL + CELL / 2] >= 126 ? 1 : 0);
  }
  return k;
}

function base64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export class Display {
  // canvas: where pictures go (null: count only). pattern: read k.
  // benchSeconds: the window of the shown/painted figure, from the first
  // picture shown after a key frame.
  // pointerCanvas: a canvas laid over `canvas` for the host's pointer
  // (pointer: a PointerState); stats: the overlay's windows, fed the shown
  // pictures and their capture-to-shown time (wallNow: milliseconds since
  // 1970; monotonicOffset: wall minus the machine's monotonic counter, in
  // ms, when known; stats.js captureOnWallClock).
  constructor(
    canvas,
    {
      pattern = true,
      benchSeconds = 10,
      now = () => performance.now(),
      pointerCanvas = null,
      pointer = null,
      stats = null,
      wallNow = () => performance.timeOrigin + performance.now(),
      monotonicOffset = null,
    } = {},
  ) {
    this.canvas = canvas;
    this.pointerCanvas = pointerCanvas;
    this.pointerContext = pointerCanvas ? pointerCanvas.getContext('2d') : null;
    this.pointer = pointer;
    this.pointerDrawn = null; // what the pointer layer holds: a key of box and shape
    this.stats = stats;
    this.wallNow = wallNow;
    this.monotonicOffset = monotonicOffset;
    this.context = canvas ? canvas.getContext('2d', { alpha: false }) : null;
    this.pattern = pattern;
    this.now = now;
    this.latest = null;
    this.width = 0;
    this.height = 0;
    this.lastShown = null; // sequence of the picture drawn last
    this.counters = { shown: 0, replaced: 0, drawErrors: 0, patternErrors: 0 };
    this.k = new Map(); // sequence -> k, while the bench or a reader needs it
    this.lastK = null;
    this.benchSeconds = benchSeconds;
    this.bench = { started: null, shown: [], result: null };
    this.keep = { left: 0, pictures: [], copying: 0, waiters: [] };
  }

  watching(keySequence) {
    return keySequence !== null && keySequence !== undefined && this.lastShown !== null && this.lastShown >= keySequence;
  }

  take(picture, info) {
    const sequence = info.sequence;
    if (this.pattern) {
      // Read from a clone: the picture itself may be closed undrawn first.
      const clone = picture.clone();
      readPattern(clone)
        .then((k) => {
          if (k === null) return;
          this.k.set(sequence, k);
          this.lastK = k;
          this.pruneK(sequence);
        })
        .catch(() => this.counters.patternErrors++)
        .finally(() => clone.close());
    }
    if (this.keep.left > 0) {
      this.keep.left--;
      this.copy(picture.clone(), info);
    }
    if (this.latest) {
      this.latest.picture.close();
      this.counters.replaced++;
    }
    this.latest = { picture, info };
  }

  // Once per animation frame.
  draw() {
    const latest = this.latest;
    if (!latest) return;
    this.latest = null;
    const p = latest.picture;
    try {
      const w = p.displayWidth;
      const h = p.displayHeight;
      if (this.canvas && (this.canvas.width !== w || this.canvas.height !== h)) {
        this.canvas.width = w;
        this.canvas.height = h;
      }
      this.width = w;
      this.height = h;
      if (this.context) this.context.drawImage(p, 0, 0, w, h);
      this.counters.shown++;
      this.lastShown = latest.info.sequence;
      if (this.stats) {
        this.stats.shown.add(this.now());
        this.lastCaptureTime = latest.info.timestamp;
        const wall = this.wallNow();
        const captured = captureOnWallClock(latest.info.timestamp, wall, this.monotonicOffset);
        if (captured) {
          this.stats.captureClock = captured.clock;
          this.stats.latencyMs.add(this.now(), wall - captured.ms);
        } else if (BigInt(latest.info.timestamp ?? 0) !== 0n) this.stats.unreadTimes++;
      }
      this.benchShown(latest.info);
    } catch {
      this.counters.drawErrors++;
    } finally {
      p.close();
    }
  }

  // The bench needs its first picture's k until it ends; nothing else older.
  // The pointer layer, redrawn when the pointer moved, changed or hid.
  drawPointer() {
    const c = this.pointerCanvas;
    if (!c || !this.pointer) return;
    const w = this.width || this.canvas.width;
    const h = this.height || this.canvas.height;
    if (c.width !== w || c.height !== h) {
      c.width = w;
      c.height = h;
      this.pointerDrawn = null;
    }
    const box = this.pointer.box(w, h);
    const shape = this.pointer.shape;
    const key = box ? `${box.x},${box.y},${box.width},${box.height},${this.pointer.shapeSequence}` : 'none';
    if (key === this.pointerDrawn && (!box || this.drawnShape === shape)) return;
    const g = this.pointerContext;
    try {
      g.clearRect(0, 0, w, h);
      if (box) g.drawImage(shape.image, box.x, box.y, box.width, box.height);
      this.pointerDrawn = key;
      this.drawnShape = shape;
    } catch {
      this.counters.drawErrors++;
    }
  }

  pruneK(newest) {
    if (this.k.size < 1024) return;
    const running = this.bench.started !== null && !this.bench.result && this.bench.shown.length > 0;
    const keepFrom = running ? this.bench.shown[0].sequence : newest - 64;
    for (const s of this.k.keys()) if (s < keepFrom) this.k.delete(s);
  }

  benchShown(info) {
    const b = this.bench;
    if (b.result) return;
    const t = this.now();
    // Pictures come only after a key frame: the first one shown starts it.
    if (b.started === null) b.started = t;
    b.shown.push({ sequence: info.sequence, t });
    if (t - b.started >= this.benchSeconds * 1000) this.finishBench();
  }

  // Shown per second over painted per second within the window: the k of
  // the first and the last picture shown give how many the host painted.
  // Those whose k is not read yet (it is read as they come, asynchronously)
  // leave the ends to the nearest that have one.
  finishBench() {
    const b = this.bench;
    const list = b.shown;
    let i = 0;
    while (i < list.length && !this.k.has(list[i].sequence)) i++;
    let j = list.length - 1;
    while (j > i && !this.k.has(list[j].sequence)) j--;
    const known = j > i;
    const seconds = known ? (list[j].t - list[i].t) / 1000 : 0;
    const shown = known ? j - i : 0;
    const painted = known ? (this.k.get(list[j].sequence) - this.k.get(list[i].sequence)) & 0xffff : null;
    b.result = {
      seconds: Math.round(seconds * 1000) / 1000,
      shown,
      painted,
      shownPerSecond: seconds > 0 ? shown / seconds : null,
      paintedPerSecond: painted !== null && seconds > 0 ? painted / seconds : null,
      ratio: painted ? shown / painted : null,
    };
    b.shown = [];
  }

  // --- pictures for a driver ---

  // info: the receiver's, of which the key flag, the host's time and the
  // frame number go with the picture (they tell a broken one's story).
  async copy(picture, info) {
    const sequence = info.sequence;
    this.keep.copying++;
    try {
      const r = picture.visibleRect;
      const buffer = new Uint8Array(picture.allocationSize());
      const layout = await picture.copyTo(buffer);
      const k = lumaPlaneOk(picture.format) ? await readPattern(picture) : null;
      this.keep.pictures.push({
        sequence,
        k,
        key: info.key,
        time: info.timestamp === undefined ? null : String(info.timestamp),
        frameNum: info.frameNum ?? null,
        format: picture.format,
        width: r.width,
        height: r.height,
        layout: layout.map(({ offset, stride }) => ({ offset, stride })),
        data: buffer,
      });
    } catch (e) {
      this.keep.pictures.push({ sequence, error: String((e && e.message) || e) });
    } finally {
      picture.close();
      this.keep.copying--;
      if (this.keep.copying === 0 && this.keep.left === 0) for (const w of this.keep.waiters.splice(0)) w();
    }
  }

  // Keeps the bytes of the next n decoded pictures (within the visible
  // rectangle, planes as copyTo lays them out).
  keepPictures(n) {
    this.keep.left = n;
    this.keep.pictures = [];
  }

  // The kept pictures in decoding order, their bytes as base64; they are
  // handed over once. With wait, only once all n are there.
  async takePictures(wait = false) {
    if (wait && (this.keep.left > 0 || this.keep.copying > 0)) {
      await new Promise((resolve) => this.keep.waiters.push(resolve));
    }
    const out = this.keep.pictures.sort((a, b) => a.sequence - b.sequence);
    this.keep.pictures = [];
    return out.map((p) => (p.data ? { ...p, data: base64(p.data) } : p));
  }
}
