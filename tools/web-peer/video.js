// The video channel's receiving end: each datagram is decoded and checked
// (magic, the host as sender, this page as addressee), ChunkPart pieces are
// rejoined, and each whole VideoFrame goes to a WebCodecs VideoDecoder in
// start-code form. A loss (a chunk group left behind, a gap in the frame
// numbers) or a decoder error stops decoding until the next key frame, which
// the host is asked for with ForceSegmentRequest. Nothing a datagram holds
// may throw out of receive(): a bad one is dropped, counted by its reason and
// named, and the next good frame goes on.
//
// Written against small interfaces (a decoder factory, a chunk factory, a
// clock) so that node's test runner drives it without a browser.
import { VideoChunks } from './chunks.js';
import { FrameNumbers, NAL, codecString, findSps, firstSlice, toAnnexB } from './h264.js';
import { decodeMedia, dropReason } from './proto.js';

// How long the page waits for a key frame before asking again.
export const KEY_FRAME_RETRY_MS = 2000;
// The host sends a frame's pieces back to back before the next frame: once
// this many whole frames came after the last piece, an open group is lost.
// (More than one, as the channel is unordered.)
export const WHOLE_FRAMES_AFTER_PIECES = 3;
// Asking again for a key frame sooner than this would only add to the load.
const MIN_ASK_INTERVAL_MS = 500;

// Milliseconds on a steady clock (the timers compare only differences).
const steadyNow = () => (globalThis.performance ? globalThis.performance.now() : Date.now());

// What a received frame_kind says: 1 is a key frame, 2 any other; 0 travels
// when the frame's time is 0, and then the frame's own units decide.
function kindOf(frameKind) {
  if (frameKind === 1 || frameKind === 'Key') return 'key';
  if (frameKind === 2 || frameKind === 'Delta') return 'delta';
  return 'unknown';
}

export class VideoReceiver {
  // me, them: the page's and the host's peer ids (BigInt or number).
  // makeDecoder({ output, error }) -> a VideoDecoder-like object.
  // makeChunk({ type, timestamp, data }) -> an EncodedVideoChunk-like object.
  // onPicture(frame, info): a decoded picture; the callee closes it.
  // askForKeyFrame(streamId): sends ForceSegmentRequest.
  constructor({ me, them, makeDecoder, makeChunk, onPicture, askForKeyFrame, onPointer = null, stats = null, now = steadyNow }) {
    this.peers = { me: BigInt(me), them: BigInt(them) };
    this.makeDecoder = makeDecoder;
    this.makeChunk = makeChunk;
    this.onPicture = onPicture;
    this.askForKeyFrame = askForKeyFrame;
    this.now = now;
    this.onPointer = onPointer;
    this.stats = stats; // the overlay's windows (stats.js), or null
    this.chunks = new VideoChunks();
    this.frameNumbers = new FrameNumbers();
    this.streamId = null;
    this.decoder = null;
    this.codec = null; // the decoder's configured codec string
    this.sps = null;
    this.waiting = true; // for a key frame
    this.waitingSince = null;
    this.lastAsk = null;
    this.wholeSincePiece = 0;
    this.sequence = 0; // the chunk timestamp: which received frame a picture is
    this.newest = null; // the host's time of the newest frame given to the decoder
    this.keySequence = null; // the last key frame's
    this.epoch = 0; // counts losses: pictures from before one are not shown
    this.pending = new Map(); // sequence -> what the page knows of that frame
    this.counters = {
      datagrams: 0,
      bytes: 0,
      pieces: 0,
      received: 0,
      frameBytes: 0,
      keyFrames: 0,
      submitted: 0,
      decoded: 0,
      lost: 0,
      decoderErrors: 0,
      keyFrameRequests: 0,
      pointer: 0,
      dropped: 0,
      reasons: {},
    };
    // The first frame after the join, as it came: { kind, idr, chunked }; and
    // the first picture decoded: { key, sequence }.
    this.first = null;
    this.firstPicture = null;
    this.lastDrop = null; // { reason, detail }
    this.lastError = null;
  }

  // The stream joined: frames of other streams are dropped, and chunk ids
  // start over with the host's loop for it.
  join(streamId) {
    this.streamId = streamId;
    this.first = null;
    this.firstPicture = null;
    this.chunks.reset();
    this.newest = null;
    this.waiting = true;
    this.waitingSince = this.now();
  }

  drop(reason, detail = '') {
    this.counters.dropped++;
    this.counters.reasons[reason] = (this.counters.reasons[reason] || 0) + 1;
    this.lastDrop = { reason, detail };
  }

  // One message of the video channel.
  receive(data) {
    try {
      this.receiveUnchecked(data);
    } catch (e) {
      // A fault of the page's own: counted like bad input, never thrown.
      this.drop('internal-error', String((e && e.message) || e));
    }
  }

  receiveUnchecked(data) {
    const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
    this.counters.datagrams++;
    this.counters.bytes += bytes.length;
    if (this.stats) this.stats.bytes.add(this.now(), bytes.length);
    let datagram;
    try {
      datagram = decodeMedia(bytes, this.peers);
    } catch (e) {
      return this.drop(dropReason(e), e.message);
    }
    const body = datagram.body;
    if (body.type === 'ChunkPart') return this.piece(body);
    if (body.type === 'VideoFrame') {
      if (++this.wholeSincePiece === WHOLE_FRAMES_AFTER_PIECES && this.chunks.store.openGroups > 0) {
        const lost = this.chunks.abandon();
        this.counters.lost += lost;
        this.lose(`${lost} chunked frame${lost > 1 ? 's' : ''} lost, later frames came whole`, true);
      }
      return this.frame(body);
    }
    if (body.type === 'PointerFrame') {
      this.counters.pointer++;
      if (this.streamId !== null && body.stream_id !== this.streamId) return this.drop('other-stream', `pointer of stream ${body.stream_id}`);
      if (this.onPointer) this.onPointer(body);
      return;
    }
    if (body.type === 'AudioFrame') return this.drop('audio-on-video-channel');
    return this.drop('unknown-tag', `media body tag ${body.tag}`);
  }

  piece(part) {
    this.counters.pieces++;
    this.wholeSincePiece = 0;
    const r = this.chunks.add(part.chunk_id, part.index, part.count, part.data);
    if (r.lost > 0) {
      this.counters.lost += r.lost;
      this.lose(`${r.lost} chunked frame${r.lost > 1 ? 's' : ''} lost before chunk ${part.chunk_id}`, true);
    }
    if (r.dropped) return this.drop(r.dropped, `chunk ${part.chunk_id} piece ${part.index}/${part.count}`);
    if (!r.whole) return;
    let inner;
    try {
      inner = decodeMedia(r.whole, this.peers);
    } catch (e) {
      return this.drop('rejoined-not-datagram', `chunk ${part.chunk_id}: ${e.message}`);
    }
    if (inner.body.type !== 'VideoFrame') {
      return this.drop('rejoined-not-video', `chunk ${part.chunk_id} holds ${inner.body.type}`);
    }
    this.frame(inner.body, part.chunk_id);
  }

  // chunkId: the frame's chunk group, null when it came whole.
  frame(f, chunkId = null) {
    this.counters.received++;
    if (this.stats) this.stats.received.add(this.now());
    this.counters.frameBytes += f.data.length;
    if (this.streamId !== null && f.stream_id !== this.streamId) {
      return this.drop('other-stream', `stream ${f.stream_id}`);
    }
    // The channel is unordered: a frame resent on the way can come after
    // later ones. One older than the newest frame given to the decoder is
    // dropped; a delta frame of an earlier group of pictures can even carry
    // the frame number the decoder expects now, and would be decoded
    // against the wrong picture. (Time 0 says nothing.)
    const time = BigInt(f.timestamp ?? 0);
    if (time > 0n && this.newest !== null && time < this.newest) {
      return this.drop('late-frame', `time ${time} after ${this.newest}`);
    }
    const parsed = toAnnexB(f.data);
    if (!parsed) {
      this.lose('a frame whose NAL units do not add up');
      return this.drop('bad-nal-units', `${f.data.length} bytes`);
    }
    const sps = findSps(parsed.annexB, parsed.units);
    if (sps) this.sps = sps;
    const slice = firstSlice(parsed.annexB, parsed.units, this.sps);
    const kind = kindOf(f.frame_kind);
    if (this.first === null) this.first = { kind, idr: slice ? slice.idr : false, chunked: chunkId !== null };
    if (!slice) return this.drop('no-picture', 'a frame without a slice');
    // A frame marked key without an IDR cannot start a decoder; once
    // decoding it is an ordinary frame.
    const key = slice.idr && kind !== 'delta';
    if (kind === 'key' && !slice.idr && this.waiting) {
      return this.drop('key-frame-without-idr', 'marked key, holds no IDR');
    }
    if (this.waiting && !key) {
      // The key frame that started the stream went before the join, or was
      // lost: ask at once rather than at the next retry.
      if (this.lastAsk === null || this.lastAsk < this.waitingSince) this.ask();
      return this.drop('waiting-for-key-frame');
    }
    // The host sends a frame's pieces back to back before the next frame, so
    // a frame that comes whole while a frame in pieces is still open was
    // either sent after it (and builds on it: with a key frame open, its
    // frame number even follows the key frame decoded before, and it would
    // be decoded against that) or sent before it and held up (then the open
    // frame's number shows the gap once it comes). Either way it waits for
    // no one: it is dropped.
    if (!key && chunkId === null && this.chunks.store.openGroups > 0) {
      return this.drop('behind-open-frame', 'a frame sent in pieces before it is still coming');
    }
    if (!key && this.sps && !this.frameNumbers.next(slice, this.sps.log2MaxFrameNum)) {
      this.counters.lost++;
      this.lose(`frame number ${slice.frameNum} follows ${this.frameNumbers.lastRef}`);
      return this.drop('waiting-for-key-frame', 'a frame went missing before this one');
    }
    if (key) {
      if (!this.sps) return this.drop('no-sps', 'a key frame with no sequence parameter set before it');
      this.frameNumbers.next(slice, this.sps.log2MaxFrameNum);
      const codec = codecString(this.sps);
      if (!this.decoder || this.decoder.state === 'closed' || this.codec !== codec) {
        if (!this.newDecoder(codec)) return this.drop('decoder-error', this.lastError);
      }
    }
    const seq = ++this.sequence;
    if (key) {
      // Groups still open when a whole key frame comes belong to frames
      // before it: decoding starts over here without them. (A chunked one
      // has dropped the older groups itself.)
      if (chunkId === null) this.counters.lost += this.chunks.abandon();
      this.wholeSincePiece = 0;
      this.waiting = false;
      this.waitingSince = null;
      this.keySequence = seq;
    }
    try {
      const chunk = this.makeChunk({ type: key ? 'key' : 'delta', timestamp: seq, data: parsed.annexB });
      this.pending.set(seq, { key, timestamp: f.timestamp, frameNum: slice.frameNum, epoch: this.epoch, submitted: this.now() });
      this.decoder.decode(chunk);
    } catch (e) {
      // A key chunk that is no IDR throws here, the decoder then unusable.
      this.pending.delete(seq);
      this.fail(`decode() threw: ${(e && e.message) || e}`);
      return this.drop('decoder-error', this.lastError);
    }
    this.counters.submitted++;
    if (time > 0n) this.newest = time;
    if (key) this.counters.keyFrames++;
    // Frames the decoder never gave back (it failed or was replaced).
    if (this.pending.size > 64) {
      for (const s of this.pending.keys()) if (s < seq - 64) this.pending.delete(s);
    }
  }

  newDecoder(codec) {
    this.closeDecoder();
    try {
      const decoder = this.makeDecoder({
        output: (picture) => this.output(decoder, picture),
        error: (e) => {
          if (decoder === this.decoder) this.fail(`decoder error: ${(e && e.message) || e}`);
        },
      });
      // Without optimizeForLatency each picture waits for the next chunk.
      decoder.configure({ codec, optimizeForLatency: true });
      this.decoder = decoder;
      this.codec = codec;
      return true;
    } catch (e) {
      this.lastError = `decoder for ${codec} refused: ${(e && e.message) || e}`;
      this.decoder = null;
      this.codec = null;
      return false;
    }
  }

  closeDecoder() {
    const d = this.decoder;
    this.decoder = null;
    this.codec = null;
    if (d && d.state !== 'closed') {
      try {
        d.close();
      } catch {
        // closing a failed decoder may throw; it is gone either way
      }
    }
  }

  output(decoder, picture) {
    const info = this.pending.get(picture.timestamp);
    this.pending.delete(picture.timestamp);
    if (decoder !== this.decoder || !info || info.epoch !== this.epoch) {
      // From a decoder already given up, or from before a loss.
      picture.close();
      return;
    }
    this.counters.decoded++;
    if (this.stats) {
      const t = this.now();
      this.stats.decoded.add(t);
      this.stats.decodeMs.add(t, t - info.submitted);
    }
    if (this.firstPicture === null) this.firstPicture = { key: info.key, sequence: picture.timestamp };
    this.onPicture(picture, {
      sequence: picture.timestamp,
      key: info.key,
      timestamp: info.timestamp,
      frameNum: info.frameNum,
    });
  }

  // The decoder failed: a new one starts at the next key frame.
  fail(why) {
    this.counters.decoderErrors++;
    this.lastError = why;
    this.closeDecoder();
    this.lose(why);
  }

  // Decoding stops until a key frame; the host is asked for one at once,
  // unless it was asked a moment ago. A lost chunk group (behind = true) is
  // known only once later frames came, so the host has sent what it was
  // asked for and lost it, and is asked again whenever that was.
  lose(why, behind = false) {
    this.lastError = why;
    this.frameNumbers.reset();
    this.epoch++;
    if (!this.waiting) {
      this.waiting = true;
      this.waitingSince = this.now();
    }
    // Also when already waiting: the key frame waited for may be what went.
    if (behind || this.lastAsk === null || this.now() - this.lastAsk >= MIN_ASK_INTERVAL_MS) this.ask();
  }

  ask() {
    if (this.streamId === null || !this.askForKeyFrame) return;
    this.lastAsk = this.now();
    this.counters.keyFrameRequests++;
    this.askForKeyFrame(this.streamId);
  }

  // Called now and then: asks again while no key frame comes (the first
  // after a join, or one lost on the way).
  tick() {
    if (!this.waiting || this.streamId === null) return;
    const since = this.lastAsk ?? this.waitingSince ?? this.now();
    if (this.now() - since >= KEY_FRAME_RETRY_MS) this.ask();
  }
}
