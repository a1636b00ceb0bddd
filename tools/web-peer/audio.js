// The audio channel's receiving end: each ZP_Audio datagram checked, its
// Opus packet decoded by a WebCodecs AudioDecoder and the samples handed to
// a sink (WebAudioSink below: an AudioContext, with an AnalyserNode that
// reads the dominant frequency of what plays now). The first channel of the
// first seconds decoded is kept for a driver to take (zpWeb.soundSamples):
// the sound is judged outside the page, by the test peer's judge. Packets
// carry no time of their own; the chunks are timed by the packets' own
// durations.
// A browser without an Opus decoder still shows the video: the receiver
// says why there is no sound and only counts the packets.
import { decodeMedia, dropReason } from './proto.js';

export const SAMPLE_RATE = 48000;
export const CHANNELS = 2;
const OPUS_CONFIG = { codec: 'opus', sampleRate: SAMPLE_RATE, numberOfChannels: CHANNELS };
// Seconds of decoded sound kept for the judge: several of the scripted
// machine's cycles.
const KEPT_SECONDS = 30;

// One Opus packet's duration in microseconds from its table-of-contents
// byte (and the frame count byte of a code 3 packet); null when the packet
// cannot be one.
export function opusPacketMicros(packet) {
  if (!packet || packet.length < 1) return null;
  const toc = packet[0];
  const config = toc >> 3;
  let frame; // in units of 2.5 ms
  if (config < 12) frame = [4, 8, 16, 24][config & 3];
  else if (config < 16) frame = [4, 8][config & 1];
  else frame = [1, 2, 4, 8][config & 3];
  let frames;
  const code = toc & 3;
  if (code === 0) frames = 1;
  else if (code === 3) {
    if (packet.length < 2) return null;
    frames = packet[1] & 0x3f;
    if (frames === 0) return null;
  } else frames = 2;
  const micros = frame * frames * 2500;
  // At most 120 ms a packet.
  return micros > 120000 ? null : micros;
}

export class AudioReceiver {
  // env: { AudioDecoder, EncodedAudioChunk } (absent members: no decoder).
  constructor({ me, them, env, sink }) {
    this.peers = { me: BigInt(me), them: BigInt(them) };
    this.env = env || {};
    this.sink = sink;
    this.streamId = null;
    this.decoder = null;
    // 'checking' until the decoder is known to take Opus, then 'decoding';
    // 'unavailable' with `why` when it cannot.
    this.state = 'checking';
    this.why = '';
    this.clock = 0; // microseconds of audio given to the decoder
    this.counters = {
      received: 0,
      bytes: 0,
      submitted: 0,
      decoded: 0,
      samples: 0, // per channel
      undecoded: 0, // received while no decoder could take them
      decoderErrors: 0,
      dropped: 0,
      reasons: {},
    };
    this.sampleRate = null;
    this.lastError = null;
    this.kept = []; // Float32Arrays of the first channel
    this.keptSamples = 0;
  }

  // Finds out whether this browser decodes Opus; resolves when it knows.
  async start() {
    const { AudioDecoder, EncodedAudioChunk } = this.env;
    if (typeof AudioDecoder !== 'function' || typeof EncodedAudioChunk !== 'function') {
      return this.unavailable('this browser has no WebCodecs AudioDecoder');
    }
    try {
      const support = await AudioDecoder.isConfigSupported(OPUS_CONFIG);
      if (!support || !support.supported) return this.unavailable("this browser's AudioDecoder does not decode Opus");
    } catch (e) {
      return this.unavailable(`the Opus decoder check failed: ${(e && e.message) || e}`);
    }
    if (this.state === 'checking') this.state = 'decoding';
  }

  unavailable(why) {
    this.state = 'unavailable';
    this.why = why;
  }

  join(streamId) {
    this.streamId = streamId;
  }

  drop(reason, detail = '') {
    this.counters.dropped++;
    this.counters.reasons[reason] = (this.counters.reasons[reason] || 0) + 1;
    this.lastError = detail ? `${reason}: ${detail}` : reason;
  }

  receive(data) {
    try {
      this.receiveUnchecked(data instanceof Uint8Array ? data : new Uint8Array(data));
    } catch (e) {
      this.drop('internal-error', String((e && e.message) || e));
    }
  }

  receiveUnchecked(bytes) {
    let d;
    try {
      d = decodeMedia(bytes, this.peers);
    } catch (e) {
      return this.drop(dropReason(e), e.message);
    }
    if (d.body.type !== 'AudioFrame') return this.drop('not-audio', d.body.type || `media body tag ${d.body.tag}`);
    const f = d.body;
    if (this.streamId !== null && f.stream_id !== this.streamId) return this.drop('other-stream', `stream ${f.stream_id}`);
    this.counters.received++;
    this.counters.bytes += f.data.length;
    if (this.state !== 'decoding') {
      this.counters.undecoded++;
      return;
    }
    const micros = opusPacketMicros(f.data);
    if (micros === null) return this.drop('not-opus', `${f.data.length} bytes`);
    if (!this.decoder && !this.newDecoder()) return;
    try {
      this.decoder.decode(new this.env.EncodedAudioChunk({ type: 'key', timestamp: this.clock, data: f.data }));
      this.counters.submitted++;
    } catch (e) {
      this.fail(`decode() threw: ${(e && e.message) || e}`);
    }
    this.clock += micros;
  }

  newDecoder() {
    try {
      const decoder = new this.env.AudioDecoder({
        output: (audio) => this.output(decoder, audio),
        error: (e) => {
          if (decoder === this.decoder) this.fail(`decoder error: ${(e && e.message) || e}`);
        },
      });
      decoder.configure(OPUS_CONFIG);
      this.decoder = decoder;
      return true;
    } catch (e) {
      this.unavailable(`the Opus decoder refused its configuration: ${(e && e.message) || e}`);
      return false;
    }
  }

  // The next packet gets a new decoder: Opus needs no key frame.
  fail(why) {
    this.counters.decoderErrors++;
    this.lastError = why;
    const d = this.decoder;
    this.decoder = null;
    if (d && d.state !== 'closed') {
      try {
        d.close();
      } catch {
        // closed already
      }
    }
  }

  output(decoder, audio) {
    if (decoder !== this.decoder) {
      audio.close();
      return;
    }
    this.counters.decoded++;
    this.counters.samples += audio.numberOfFrames;
    this.sampleRate = audio.sampleRate;
    this.keep(audio);
    if (this.sink) this.sink.play(audio);
    else audio.close();
  }

  keep(audio) {
    if (this.keptSamples >= KEPT_SECONDS * audio.sampleRate) return;
    try {
      const plane = new Float32Array(audio.numberOfFrames);
      audio.copyTo(plane, { planeIndex: 0, format: 'f32-planar' });
      this.kept.push(plane);
      this.keptSamples += plane.length;
    } catch (e) {
      this.lastError = `keeping the sound failed: ${(e && e.message) || e}`;
    }
  }

  // The first channel's samples kept so far, in order.
  samples() {
    const all = new Float32Array(this.keptSamples);
    let at = 0;
    for (const p of this.kept) {
      all.set(p, at);
      at += p.length;
    }
    return all;
  }

  // Seconds of sound decoded.
  get seconds() {
    return this.sampleRate ? this.counters.samples / this.sampleRate : 0;
  }

  status() {
    return {
      state: this.state,
      why: this.why,
      ...this.counters,
      seconds: Math.round(this.seconds * 1000) / 1000,
      sampleRate: this.sampleRate,
      lastError: this.lastError,
    };
  }
}

// The peak of a spectrum of decibel values (an AnalyserNode's
// getFloatFrequencyData) in hertz, refined between its neighbours, or null
// when nothing stands above `floor` dB.
export function dominantFrequency(spectrum, sampleRate, fftSize, floor = -70) {
  let best = -1;
  for (let i = 1; i < spectrum.length - 1; i++) {
    if (spectrum[i] > floor && (best < 0 || spectrum[i] > spectrum[best])) best = i;
  }
  if (best < 0) return null;
  const [a, b, c] = [spectrum[best - 1], spectrum[best], spectrum[best + 1]];
  const denominator = a - 2 * b + c;
  const shift = Number.isFinite(denominator) && denominator !== 0 ? (0.5 * (a - c)) / denominator : 0;
  return ((best + Math.max(-0.5, Math.min(0.5, shift))) * sampleRate) / fftSize;
}

// Plays decoded audio in an AudioContext, through an AnalyserNode. A
// browser starts the context only after a click (resume()); until then the
// samples are counted as not played.
export class WebAudioSink {
  constructor(AudioContextClass) {
    this.Context = AudioContextClass;
    this.context = null;
    this.analyser = null;
    this.spectrum = null;
    this.nextTime = 0;
    this.lastPlayed = -Infinity;
    this.lastHz = null;
    this.counters = { played: 0, notPlayed: 0, late: 0 };
    this.error = null;
  }

  ensure() {
    if (this.context || this.error) return this.context;
    if (typeof this.Context !== 'function') {
      this.error = 'this browser has no AudioContext';
      return null;
    }
    try {
      this.context = new this.Context({ latencyHint: 'interactive', sampleRate: SAMPLE_RATE });
      this.analyser = this.context.createAnalyser();
      this.analyser.fftSize = 8192;
      this.analyser.smoothingTimeConstant = 0;
      this.analyser.connect(this.context.destination);
      this.spectrum = new Float32Array(this.analyser.frequencyBinCount);
    } catch (e) {
      this.error = `no AudioContext: ${(e && e.message) || e}`;
      this.context = null;
    }
    return this.context;
  }

  // From a user's gesture.
  resume() {
    const c = this.ensure();
    if (c && c.state !== 'running') c.resume().catch(() => {});
  }

  get state() {
    if (this.error) return 'none';
    return this.context ? this.context.state : 'not made';
  }

  play(audio) {
    try {
      const c = this.ensure();
      if (!c || c.state !== 'running') {
        this.counters.notPlayed += audio.numberOfFrames;
        return;
      }
      const frames = audio.numberOfFrames;
      const channels = Math.min(audio.numberOfChannels, 2);
      const buffer = c.createBuffer(channels, frames, audio.sampleRate);
      for (let ch = 0; ch < channels; ch++) {
        const plane = new Float32Array(frames);
        audio.copyTo(plane, { planeIndex: ch, format: 'f32-planar' });
        buffer.copyToChannel(plane, ch);
      }
      const source = c.createBufferSource();
      source.buffer = buffer;
      source.connect(this.analyser);
      // A little ahead of now; a queue grown past a third of a second is
      // let go, so the sound keeps up with the picture.
      const now = c.currentTime;
      if (this.nextTime < now + 0.02 || this.nextTime > now + 0.35) {
        if (this.nextTime > now + 0.35) this.counters.late++;
        this.nextTime = now + 0.05;
      }
      source.start(this.nextTime);
      this.nextTime += frames / audio.sampleRate;
      this.counters.played += frames;
      this.lastPlayed = now;
    } catch (e) {
      this.error = `playing failed: ${(e && e.message) || e}`;
    } finally {
      audio.close();
    }
  }

  // A reading of the dominant frequency of what plays now, for people to see.
  measure() {
    const c = this.context;
    if (!c || c.state !== 'running' || c.currentTime - this.lastPlayed > 0.5 || c.currentTime > this.nextTime) return;
    this.analyser.getFloatFrequencyData(this.spectrum);
    const hz = dominantFrequency(this.spectrum, c.sampleRate, this.analyser.fftSize);
    if (hz === null) return;
    this.lastHz = hz;
  }

  status() {
    return {
      context: this.state,
      error: this.error,
      ...this.counters,
      playedSeconds: Math.round((this.counters.played / SAMPLE_RATE) * 1000) / 1000,
      lastHz: this.lastHz === null ? null : Math.round(this.lastHz),
    };
  }
}
