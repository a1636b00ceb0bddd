// The figures of the statistics overlay, each over the last second: events
// (frames received, decoded, shown; bytes) and samples (decode time,
// capture-to-shown latency) kept with the time they happened, read as rates
// and percentiles. `now` is milliseconds on any steady clock.

export class Window {
  constructor(spanMs = 1000) {
    this.span = spanMs;
    this.entries = []; // [t, value], oldest first
  }

  add(t, value = 1) {
    this.entries.push([t, value]);
    // Bounded whatever the clock does.
    if (this.entries.length > 4096) this.entries.splice(0, this.entries.length - 4096);
  }

  values(now) {
    const from = now - this.span;
    let i = 0;
    while (i < this.entries.length && this.entries[i][0] <= from) i++;
    if (i > 0) this.entries.splice(0, i);
    return this.entries.map((e) => e[1]);
  }

  // The sum of the values over the span, per second.
  rate(now) {
    return (this.values(now).reduce((a, b) => a + b, 0) * 1000) / this.span;
  }
}

// The p-th percentile (0..100) by nearest rank; null for no values.
export function percentile(values, p) {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const rank = Math.ceil((p / 100) * sorted.length);
  return sorted[Math.min(sorted.length, Math.max(1, rank)) - 1];
}

// FILETIME (100-ns units since 1601) -> milliseconds since 1970; null for 0.
const UNIX_EPOCH_FILETIME = 116444736000000000n;
export function filetimeToUnixMs(time) {
  const t = BigInt(time ?? 0);
  if (t <= UNIX_EPOCH_FILETIME) return null;
  return Number(t - UNIX_EPOCH_FILETIME) / 10000;
}

// A capture time (100-ns units) as milliseconds on the page's wall clock.
// The host's capture times are either FILETIME on the system clock or the
// machine's monotonic counter; the page cannot read the latter, so the one
// who opens it may pass wall minus monotonic (monotonicOffsetMs, from the
// same machine). Whichever lands within a minute of now is taken:
// -> { ms, clock: 'system' | 'monotonic' } or null.
const PLAUSIBLE_MS = 60000;
export function captureOnWallClock(time, wallNowMs, monotonicOffsetMs = null) {
  const t = BigInt(time ?? 0);
  if (t === 0n) return null;
  const system = filetimeToUnixMs(t);
  if (system !== null && Math.abs(wallNowMs - system) < PLAUSIBLE_MS) return { ms: system, clock: 'system' };
  if (monotonicOffsetMs !== null && Number.isFinite(monotonicOffsetMs)) {
    const ms = Number(t) / 10000 + monotonicOffsetMs;
    if (Math.abs(wallNowMs - ms) < PLAUSIBLE_MS) return { ms, clock: 'monotonic' };
  }
  return null;
}

export class StreamStats {
  constructor({ now }) {
    this.now = now;
    this.received = new Window();
    this.decoded = new Window();
    this.shown = new Window();
    this.bytes = new Window();
    this.decodeMs = new Window();
    this.latencyMs = new Window();
    this.captureClock = null; // which clock the capture times were read on
    this.unreadTimes = 0; // shown pictures whose capture time fits no clock
  }

  figures() {
    const t = this.now();
    const decode = this.decodeMs.values(t);
    const latency = this.latencyMs.values(t);
    return {
      receivedPerSecond: this.received.rate(t),
      decodedPerSecond: this.decoded.rate(t),
      shownPerSecond: this.shown.rate(t),
      bitsPerSecond: this.bytes.rate(t) * 8,
      decodeMs: { p50: percentile(decode, 50), p99: percentile(decode, 99) },
      latencyMs: { p50: percentile(latency, 50), p99: percentile(latency, 99), samples: latency.length },
      captureClock: this.captureClock,
      unreadTimes: this.unreadTimes,
    };
  }
}

const ms = (v) => (v === null ? '-' : v < 10 ? v.toFixed(1) : v.toFixed(0));

// The overlay's lines from the page's status and the figures.
export function overlayLines(st, f) {
  const v = st.video || {};
  const codec = st.codec ? `${st.codec.name} (${st.codec.codec})` : v.codec || 'no codec yet';
  const a = st.audio;
  const lines = [
    `${v.size || 'no picture'}  ${codec}`,
    `frames/s  ${f.receivedPerSecond.toFixed(0)} received  ${f.decodedPerSecond.toFixed(0)} decoded  ${f.shownPerSecond.toFixed(0)} shown`,
    `lost ${v.lost ?? 0}  dropped ${v.dropped ?? 0}  not shown ${v.notShown ?? 0}`,
    `bitrate ${(f.bitsPerSecond / 1e6).toFixed(2)} Mbit/s`,
    `decode ${ms(f.decodeMs.p50)} ms (p99 ${ms(f.decodeMs.p99)})`,
    f.latencyMs.samples || !f.unreadTimes
      ? `capture to shown p50 ${ms(f.latencyMs.p50)} ms  p99 ${ms(f.latencyMs.p99)} ms`
      : 'capture to shown: capture times on an unknown clock',
  ];
  if (a) {
    if (a.state === 'unavailable') lines.push(`audio: none (${a.why})`);
    else if (a.sink && a.sink.context !== 'running') lines.push(`audio: ${a.decoded} packets decoded; click for sound`);
    else lines.push(`audio: ${a.seconds.toFixed(1)} s decoded${a.sink && a.sink.lastHz ? `, ${a.sink.lastHz} Hz` : ''}`);
  }
  return lines;
}
