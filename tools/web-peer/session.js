// One watching session, in the order the C++ test peer (tools/test-peer)
// takes its steps: the key checked and a peer id fetched from the REST API
// of the page's own origin; the gateway joined with the PeerHello in the
// WebSocket's protocols; a connection asked of the host; once accepted, the
// four built-in channels (and the user channel) made before the offer; the
// offer, the answer and the candidates both ways through the gateway; on
// ZP_Logic DeviceInfo, Capabilities and a ping, then (after the host's first
// user message, which shows that its handlers for this peer are set) a
// StreamRequest; the host's StreamOffer answered with the first H.264 codec
// this browser decodes; and the announced stream joined. Video goes to the
// VideoReceiver (the pointer updates among it to the PointerState), audio to
// the AudioReceiver; input from the page goes out on ZP_Input within the
// announced input level.
import { AudioReceiver } from './audio.js';
import { ChunkAssembler } from './chunks.js';
import { offeredCodecString } from './h264.js';
import { allowed } from './input.js';
import {
  decodeArbitrary,
  decodeGateway,
  decodeLogic,
  dropReason,
  encodeGateway,
  encodeInput,
  encodeLogic,
  guidEqual,
  helloProtocols,
  peerIdFromText,
  wire,
} from './proto.js';
import { VideoReceiver } from './video.js';

export const BUILTIN_CHANNELS = [
  // label, options: every channel unordered, only the logic channel reliable
  ['ZP_Logic', { ordered: false }],
  ['ZP_Video', { ordered: false, maxRetransmits: 0 }],
  ['ZP_Audio', { ordered: false, maxRetransmits: 0 }],
  ['ZP_Input', { ordered: false, maxRetransmits: 0 }],
];

// States that end the session; the page shows why.
export const FINAL_STATES = new Set([
  'unsupported',
  'key-refused',
  'rest-failed',
  'rejected',
  'host-gone',
  'gateway-alert',
  'gateway-closed',
  'stream-rejected',
  'stream-failed',
  'no-codec',
  'connection-failed',
  'error',
]);

const STATE_TEXT = {
  starting: 'starting',
  unsupported: 'unsupported',
  'asking-for-peer-id': 'asking for a peer id',
  'key-refused': 'the API key was refused',
  'rest-failed': 'the REST API failed',
  'joining-gateway': 'joining the gateway',
  'asking-host': 'asking the host for a connection',
  rejected: 'the host rejected the connection',
  'host-gone': 'the host is not at the gateway',
  'gateway-alert': 'gateway alert',
  'gateway-closed': 'the gateway connection closed',
  connecting: 'connecting to the host',
  'asking-for-stream': 'asking for a stream',
  'stream-rejected': 'the host rejected the stream',
  'stream-failed': 'the host could not start the stream',
  'no-codec': 'no offered codec decodes here',
  joining: 'joining the stream',
  'waiting-for-key-frame': 'waiting for key frame',
  watching: 'watching',
  disconnected: 'disconnected from the host',
  'connection-failed': 'the connection to the host failed',
  error: 'error',
  test: 'test mode',
};
export const stateText = (state) => STATE_TEXT[state] || state;

// Requested: mouse and keyboard, what the page can send.
const REQUESTED_INPUT = 0x30;
const PING_SYNC_KEY = 77;
// Without a greeting on the user channel, the stream is asked for after this.
const GREETING_WAIT_MS = 3000;
// A request without any answer is sent again this often, this many times.
const REQUEST_RETRY_MS = 5000;
const REQUEST_TRIES = 4;

export class Session {
  // params: { host, key, gateway, stun, channel, externalId, width, height, fps }
  // display: { take(picture, info), watching() }, onChange(): called when the
  // state changes; pointer: a PointerState (pointer.js) the host's pointer
  // updates go to; audioSink: where decoded sound goes (audio.js); stats:
  // the overlay's windows (stats.js).
  constructor(params, { display, onChange = () => {}, env = globalThis, pointer = null, audioSink = null, stats = null }) {
    this.p = params;
    this.display = display;
    this.pointer = pointer;
    this.audioSink = audioSink;
    this.videoStats = stats;
    this.onChange = onChange;
    this.env = env;
    this.state = 'starting';
    this.detail = '';
    this.me = null;
    this.host = peerIdFromText(String(params.host));
    this.gateway = 'not joined';
    this.gatewaySyncKey = 0;
    this.logicSyncKey = 0;
    this.crid = null;
    this.pc = null;
    this.channels = new Map();
    this.open = new Set();
    this.localCandidates = [];
    this.offerSent = false;
    this.remoteCandidates = [];
    this.remoteSet = false;
    this.candidatesEnded = false;
    this.rtc = 'new';
    this.streamRequests = 0;
    this.streamAnswered = false;
    this.requestTimer = null;
    this.stream = null; // the announcement joined
    this.userPieces = new ChunkAssembler();
    this.nextChunkId = 1;
    this.replied = false;
    this.stats = {
      gatewayBad: 0,
      gatewayText: 0,
      stray: 0,
      alerts: [],
      logicBad: 0,
      logicDrops: {},
      pong: null,
      messages: 0,
      lastMessage: null,
      offered: [],
      tried: [],
      input: { sent: {}, withheld: {}, failed: 0 },
    };
    this.receiver = null;
    this.audio = null; // the AudioReceiver, once a stream is joined
  }

  setState(state, detail = '') {
    if (FINAL_STATES.has(this.state)) return;
    if (this.state === state && this.detail === detail) return;
    this.state = state;
    this.detail = detail;
    this.onChange();
  }

  get final() {
    return FINAL_STATES.has(this.state);
  }

  async start() {
    try {
      const env = this.env;
      if (!env.isSecureContext || typeof env.VideoDecoder !== 'function') {
        return this.setState('unsupported', 'WebCodecs needs a secure context (https, or http to 127.0.0.1)');
      }
      if (typeof env.RTCPeerConnection !== 'function') return this.setState('unsupported', 'no WebRTC');
      this.setState('asking-for-peer-id');
      const valid = await this.rest('/v1/keys/validate', { Authorization: `Bearer ${this.p.key}` });
      let answer = null;
      try {
        answer = JSON.parse(valid);
      } catch {
        answer = null;
      }
      if (!answer || answer.is_valid !== true) return this.setState('key-refused', valid.slice(0, 200));
      this.me = peerIdFromText(await this.rest('/v1/brenk/next', {}));
      this.joinGateway();
    } catch (e) {
      this.setState('rest-failed', String((e && e.message) || e));
    }
  }

  async rest(path, headers) {
    const r = await this.env.fetch(path, { headers: { Accept: 'application/json', ...headers }, cache: 'no-store' });
    return r.text();
  }

  // --- the gateway ---

  joinGateway() {
    this.setState('joining-gateway');
    const protocols = helloProtocols({ api_key: this.p.key, peer_id: this.me, external_id: this.p.externalId });
    const ws = new this.env.WebSocket(this.p.gateway, protocols);
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => {
      this.gateway = 'open';
      this.sendGateway({
        type: 'GatewayRequest',
        body: { type: 'InitConnectionRequest', target_peer_id: this.host, desired_transport: 'Sctp' },
      });
      this.setState('asking-host', `host ${this.host}`);
    };
    ws.onmessage = (e) => {
      if (typeof e.data === 'string') {
        this.stats.gatewayText++;
        return;
      }
      this.onGateway(new Uint8Array(e.data));
    };
    ws.onclose = (e) => {
      this.gateway = `closed (${e.code}${e.reason ? ' ' + e.reason : ''})`;
      // Once the peers talk directly the gateway is no longer needed.
      if (!this.connected()) this.setState('gateway-closed', this.gateway);
      else this.onChange();
    };
  }

  connected() {
    return this.rtc === 'connected' || this.open.size > 0;
  }

  sendGateway(body) {
    const key = this.gatewaySyncKey++ >>> 0;
    try {
      this.ws.send(encodeGateway(key, body));
    } catch (e) {
      this.gateway = `send failed: ${e.message}`;
    }
    return key;
  }

  onGateway(bytes) {
    let d;
    try {
      d = decodeGateway(bytes);
    } catch (e) {
      this.stats.gatewayBad++;
      this.stats.lastGatewayBad = `${dropReason(e)}: ${e.message}`;
      return;
    }
    const body = d.body;
    if (body.type === 'GatewayAlert') {
      this.stats.alerts.push(`${body.level} ${body.description}`);
      if (body.description === 'PeerGoneAway' && this.crid === null) this.setState('host-gone', `host ${this.host}`);
      else if (!this.connected()) this.setState('gateway-alert', `${body.level} ${body.description}`);
      else this.onChange();
      return;
    }
    if (body.type !== 'GatewayForwardable') return;
    const f = body.body;
    if (f.type === 'AcceptedConnectionRequest') {
      if (f.source_peer_id !== this.host || this.crid !== null) return void this.stats.stray++;
      this.crid = f.id;
      this.connect().catch((e) => this.setState('error', `offer: ${e.message}`));
    } else if (f.type === 'RejectedConnectionRequest') {
      if (f.source_peer_id === this.host) this.setState('rejected', f.reason);
    } else if (f.type === 'PeerSignalingInformation') {
      if (this.crid === null || !guidEqual(f.id, this.crid)) return void this.stats.stray++;
      this.onSignal(f._type, f.data).catch((e) => this.setState('error', `${f._type}: ${e.message}`));
    } else {
      // A ConnectionRequest for this page: it asks, it does not take calls.
      this.stats.stray++;
    }
  }

  signal(type, data) {
    this.sendGateway({
      type: 'GatewayForwardable',
      target_peer_id: this.host,
      body: { type: 'PeerSignalingInformation', id: this.crid, _type: type, data },
    });
  }

  // --- the peer connection ---

  async connect() {
    this.setState('connecting', `host ${this.host}`);
    const iceServers = this.p.stun ? [{ urls: `stun:${this.p.stun}` }] : [];
    const pc = new this.env.RTCPeerConnection({ iceServers });
    this.pc = pc;
    pc.onicecandidate = (e) => {
      // The end of gathering goes as an empty candidate, as the test peer sends it.
      const text = e.candidate ? e.candidate.candidate : '';
      if (e.candidate && !text) return;
      if (!text) {
        if (this.candidatesEnded) return;
        this.candidatesEnded = true;
      }
      if (this.offerSent) this.signal('Candidate', text);
      else this.localCandidates.push(text);
    };
    pc.onconnectionstatechange = () => {
      this.rtc = pc.connectionState;
      if (pc.connectionState === 'failed') this.setState('connection-failed');
      else if (pc.connectionState === 'disconnected') this.setState('disconnected');
      else this.refresh();
    };
    const names = BUILTIN_CHANNELS.slice();
    if (this.p.channel) names.push([this.p.channel, { ordered: false }]);
    for (const [label, options] of names) this.track(pc.createDataChannel(label, options));
    await pc.setLocalDescription(await pc.createOffer());
    this.mid = (/^a=mid:(\S+)/m.exec(pc.localDescription.sdp) || [null, '0'])[1];
    this.signal('Offer', pc.localDescription.sdp);
    this.offerSent = true;
    for (const text of this.localCandidates.splice(0)) this.signal('Candidate', text);
  }

  async onSignal(type, data) {
    if (type === 'Answer') {
      await this.pc.setRemoteDescription({ type: 'answer', sdp: data });
      this.remoteSet = true;
      for (const c of this.remoteCandidates.splice(0)) await this.addCandidate(c);
    } else if (type === 'Candidate') {
      if (this.remoteSet) await this.addCandidate(data);
      else this.remoteCandidates.push(data);
    }
  }

  async addCandidate(text) {
    const candidate = text.replace(/^a=/, '');
    if (!candidate) return;
    try {
      await this.pc.addIceCandidate({ candidate, sdpMid: this.mid, sdpMLineIndex: 0 });
    } catch (e) {
      this.stats.badCandidates = (this.stats.badCandidates || 0) + 1;
    }
  }

  track(dc) {
    dc.binaryType = 'arraybuffer';
    this.channels.set(dc.label, dc);
    dc.onopen = () => this.onOpen(dc.label);
    dc.onclose = () => {
      this.open.delete(dc.label);
      this.refresh();
    };
    dc.onmessage = (e) => {
      if (typeof e.data !== 'string') this.receive(dc.label, new Uint8Array(e.data));
    };
  }

  onOpen(label) {
    this.open.add(label);
    if (!BUILTIN_CHANNELS.every(([l]) => this.open.has(l)) || this.logicSent) return;
    this.logicSent = true;
    const os = /Linux/.test(this.env.navigator?.userAgent || '') ? 'Linux' : 'Other';
    this.sendLogic(0, {
      type: 'DeviceInfo',
      form_factor: 'Computer',
      device_name: 'web peer',
      device_os: os,
      device_os_version: '',
      device_model: 'browser',
      user_agent: this.env.navigator?.userAgent || '',
      device_id: `web-peer-${this.me}`,
      is_web: true,
    });
    this.sendLogic(0, {
      type: 'Capabilities',
      first_value: 0,
      second_value: 0,
      stream_kind: 'Desktop',
      audio_config: { codec: 'Opus', container: 'Raw' },
      stream_kinds: [],
      audio_configs: [],
      flag_a: false,
      flag_b: false,
      supports_app_isolation: false,
      video_container: 'Raw',
      video_containers: [],
    });
    this.sendLogic(PING_SYNC_KEY, { type: 'PingRequest' });
    this.setState('asking-for-stream');
    // The host's greeting shows that it has set its handlers for this peer;
    // a request before that would wait unanswered.
    this.greetingTimer = setTimeout(() => this.requestStream(), this.p.channel ? GREETING_WAIT_MS : 0);
  }

  requestStream() {
    if (this.streamAnswered || this.final) return;
    clearTimeout(this.requestTimer);
    if (this.streamRequests >= REQUEST_TRIES) return;
    this.streamRequests++;
    this.sendLogic(this.nextLogicKey(), {
      type: 'StreamRequest',
      input_level: REQUESTED_INPUT,
      width: this.p.width,
      height: this.p.height,
      refresh_rate: this.p.fps,
    });
    this.requestTimer = setTimeout(() => this.requestStream(), REQUEST_RETRY_MS);
  }

  nextLogicKey() {
    this.logicSyncKey = (this.logicSyncKey + 1) >>> 0;
    if (this.logicSyncKey === PING_SYNC_KEY) this.logicSyncKey++;
    return this.logicSyncKey;
  }

  peers() {
    return { me: this.me, them: this.host };
  }

  sendOn(label, bytes) {
    const dc = this.channels.get(label);
    if (!dc || dc.readyState !== 'open') return false;
    try {
      dc.send(bytes);
      return true;
    } catch {
      return false;
    }
  }

  sendLogic(syncKey, body) {
    return this.sendOn('ZP_Logic', encodeLogic(this.peers(), syncKey, body));
  }

  // Every message of every channel comes here (tests call it too).
  receive(label, bytes) {
    try {
      if (label === 'ZP_Video') {
        if (this.receiver) this.receiver.receive(bytes);
        else this.countLogicDrop('video-before-join');
      } else if (label === 'ZP_Audio') {
        if (this.audio) this.audio.receive(bytes);
        else this.countLogicDrop('audio-before-join');
      } else if (label === 'ZP_Logic') this.onLogic(bytes);
      else if (label === this.p.channel) this.onUserMessage(bytes);
      // The host sends input only as clipboard text.
    } catch (e) {
      this.countLogicDrop('internal-error');
      this.stats.lastLogicBad = String((e && e.message) || e);
    }
    this.refresh();
  }

  countLogicDrop(reason) {
    this.stats.logicBad++;
    this.stats.logicDrops[reason] = (this.stats.logicDrops[reason] || 0) + 1;
  }

  onLogic(bytes) {
    let d;
    try {
      d = decodeLogic(bytes, this.peers());
    } catch (e) {
      this.countLogicDrop(dropReason(e));
      this.stats.lastLogicBad = e.message;
      return;
    }
    const body = d.body;
    const key = d.header.sync_key;
    switch (body.type) {
      case 'PingResponse':
        this.stats.pong = key;
        break;
      case 'StreamOffer':
        this.streamAnswered = true;
        clearTimeout(this.requestTimer);
        if (!this.answeredOffer) {
          this.answeredOffer = true;
          this.answerOffer(body.codecs, key).catch((e) => this.setState('error', `offer: ${e.message}`));
        }
        break;
      case 'StreamRequestRejected':
        this.streamAnswered = true;
        clearTimeout(this.requestTimer);
        this.setState('stream-rejected', body.reason);
        break;
      case 'ErrorResponse':
        this.setState('stream-failed', body.error);
        break;
      case 'StreamAnnouncement':
        this.onAnnouncement(body, key);
        break;
      case 'Unknown':
        this.countLogicDrop('unknown-tag');
        break;
      default:
        break;
    }
  }

  async answerOffer(codecs, key) {
    this.stats.offered = codecs.map((c) => `${c.friendly_name} ${c.codec_type} ${c.width}x${c.height}@${c.refresh_rate}`);
    for (const c of codecs) {
      if (c.codec_type === 'H265') continue;
      const codec = offeredCodecString(c.data, c.codec_type, c.width, c.height, c.refresh_rate);
      let supported = false;
      try {
        const r = await this.env.VideoDecoder.isConfigSupported({
          codec,
          codedWidth: c.width,
          codedHeight: c.height,
          optimizeForLatency: true,
        });
        supported = r.supported === true;
      } catch {
        supported = false;
      }
      this.stats.tried.push(`${codec}${supported ? '' : ' (unsupported)'}`);
      if (!supported) continue;
      this.chosen = { name: c.friendly_name, codec, width: c.width, height: c.height, fps: c.refresh_rate };
      this.sendLogic(key, { type: 'StreamResponse', codec: c, codecs });
      return this.setState('joining', `${c.friendly_name} (${codec})`);
    }
    this.setState('no-codec', this.stats.offered.join('; ') || 'an empty offer');
  }

  onAnnouncement(a, key) {
    // The first announcement holds, as with the test peer.
    if (this.stream) return;
    this.stream = {
      id: a.stream_id,
      kind: a.stream_kind,
      inputLevel: a.input_level >>> 0,
      width: a.chosen_video_config.codec.width,
      height: a.chosen_video_config.codec.height,
      fps: a.chosen_video_config.codec.refresh_rate,
    };
    this.receiver = this.makeReceiver();
    this.receiver.join(a.stream_id);
    this.audio = new AudioReceiver({ me: this.me, them: this.host, env: this.env, sink: this.audioSink });
    this.audio.join(a.stream_id);
    this.audio.start().then(() => this.refresh());
    this.sendLogic(key, { type: 'JoinStream', stream_id: a.stream_id });
    this.refresh();
  }

  makeReceiver() {
    const env = this.env;
    return new VideoReceiver({
      me: this.me,
      them: this.host,
      makeDecoder: (init) => new env.VideoDecoder(init),
      makeChunk: (init) => new env.EncodedVideoChunk(init),
      onPicture: (picture, info) => this.display.take(picture, info),
      onPointer: this.pointer ? (f) => this.pointer.update(f) : null,
      stats: this.videoStats,
      askForKeyFrame: (id) => this.sendLogic(this.nextLogicKey(), { type: 'ForceSegmentRequest', stream_id: id }),
    });
  }

  onUserMessage(bytes) {
    let d;
    try {
      d = decodeArbitrary(bytes, this.peers());
    } catch (e) {
      this.countLogicDrop(`user-${dropReason(e)}`);
      return;
    }
    const part = d.part;
    const r = this.userPieces.add(part.chunk_id, part.index, part.count, part.data);
    if (!r.whole) return;
    this.stats.messages++;
    this.stats.lastMessage = new TextDecoder().decode(r.whole).slice(0, 200);
    if (!this.replied) {
      this.replied = true;
      this.sendOn(
        this.p.channel,
        wire.encodeArbitraryDatagram({
          header: wire.makeHeader({ source: this.me, destination: this.host }),
          part: { chunk_id: this.nextChunkId++, index: 0, count: 1, data: new TextEncoder().encode('hello from the web peer') },
          context: 'Standalone',
        }),
      );
    }
    // The host has set its handlers: ask now if no answer came yet.
    clearTimeout(this.greetingTimer);
    if (!this.streamAnswered) {
      this.streamRequests = 0;
      this.requestStream();
    }
  }

  // --- input ---

  sendInput(event) {
    const kind = event.type;
    const { sent, withheld } = this.stats.input;
    if (!this.stream || !allowed(event, this.stream.inputLevel)) {
      withheld[kind] = (withheld[kind] || 0) + 1;
      return false;
    }
    let bytes;
    try {
      bytes = encodeInput(this.peers(), this.stream.id, event);
    } catch {
      this.stats.input.failed++;
      return false;
    }
    if (!this.sendOn('ZP_Input', bytes)) {
      this.stats.input.failed++;
      return false;
    }
    sent[kind] = (sent[kind] || 0) + 1;
    return true;
  }

  // The video part of the state, once a stream is joined.
  refresh() {
    if (this.final || !this.stream) return;
    if (this.state === 'disconnected' && this.rtc !== 'connected') return;
    const watching = !this.receiver.waiting && this.display.watching(this.receiver.keySequence);
    this.setState(watching ? 'watching' : 'waiting-for-key-frame', watching ? '' : this.receiver.lastError || '');
  }

  tick() {
    if (this.receiver) this.receiver.tick();
    this.refresh();
  }
}
