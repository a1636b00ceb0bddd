// The JSON-line protocol the WebRTC peer scripts (and the Pion peer,
// tests/netns/pion) speak with the test, one object a line, and the
// negotiation the scripts share.
//
// From the test (stdin):
//   {"type":"description","sdp":"..."}   the remote offer or answer
//   {"type":"candidate","candidate":"..."}   a trickled remote candidate line
//                                            ("a=" in front is allowed)
//   {"type":"end-of-candidates"}   the remote end has no more candidates
//   {"type":"open","label":"...","ordered":true,"maxRetransmits":0}
//                        opens a data channel (maxRetransmits left out: reliable)
//   {"type":"send","label":"...","size":n,"seed":k}   sends the test pattern
//                        byte i = (i*31 + k + (i>>11)) & 255 on that channel
//   {"type":"send","label":"...","text":"..."}   sends that text as a text message
//   {"type":"echo","label":"..."}   from now on sends back what arrives there
//   {"type":"close","label":"..."}  closes that channel
//   {"type":"flood","label":"...","size":n,"count":k}   sends k messages of n
//                        bytes as fast as the channel takes them (for benchmarks)
//   {"type":"count","label":"...","count":k}   counts the next k messages there
//                        instead of reporting each one
//   {"type":"cpu"}       asks for the CPU time this process has used (node only)
// To the test (stdout):
//   {"type":"description","sdp":"..."}   the local offer or answer
//   {"type":"candidate","candidate":"candidate:..."}
//   {"type":"end-of-candidates"}
//   {"type":"ice-state","state":"..."}   iceConnectionState changes; wait for
//                                        "connected" (werift reports "completed"
//                                        when its gathering ends)
//   {"type":"connection-state","state":"..."}
//   {"type":"dtls-state","state":"..."}     the data channel's DTLS transport
//   {"type":"channel-open","label":"...","ordered":b,"maxRetransmits":n|null}
//                        a channel (ours or the remote's) is open
//   {"type":"message","label":"...","size":n,"digest":"..."}   a message arrived;
//                        digest is FNV-1a 32 of its bytes, 8 hex digits; a
//                        text message also carries "text"
//   {"type":"channel-close","label":"..."}   a channel closed
//   {"type":"flooded","label":"..."}   a flood is all handed to the channel
//   {"type":"counted","label":"...","bytes":n}   the counted messages arrived
//   {"type":"cpu","micros":n}   user and system CPU time so far
//   {"type":"error","step":"...","message":"..."}   a refused step; the peer goes on
//   {"type":"log","text":"..."}   the peer's own log line (the Pion peer only)
// Channels are named by label; the latest one of a label counts.
'use strict';

// Drives a standard RTCPeerConnection with one data channel as offerer or
// answerer, and further channels on the test's command. Uses nothing but the WebRTC interface, so that Chromium can run
// it inside its page from its source text. Returns the handler of the test's
// messages; each call must end before the next one starts.
function peerSide(pc, role, emit) {
  const fail = (step) => (err) => emit({ type: 'error', step, message: String((err && err.message) || err) });
  const describe = () => emit({ type: 'description', sdp: pc.localDescription.sdp });
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) emit({ type: 'candidate', candidate: e.candidate.candidate });
    else emit({ type: 'end-of-candidates' });
  };
  pc.oniceconnectionstatechange = () => emit({ type: 'ice-state', state: pc.iceConnectionState });
  pc.onconnectionstatechange = () => emit({ type: 'connection-state', state: pc.connectionState });
  // Everything used below lives inside this function: Chromium gets only its
  // source text.
  const channels = new Map();
  const echoing = new Set();
  const counting = new Map();
  // Keeps about 1 MiB queued in the channel until all k messages are handed over.
  const flood = (dc, size, count) => {
    const message = binary(new Uint8Array(size));
    let left = count;
    dc.bufferedAmountLowThreshold = 1 << 20;
    const more = () => {
      try {
        while (left > 0 && dc.bufferedAmount <= 1 << 20) {
          dc.send(message);
          left--;
        }
      } catch (err) {
        dc.onbufferedamountlow = null;
        return fail('flood')(err);
      }
      if (left === 0) {
        dc.onbufferedamountlow = null;
        emit({ type: 'flooded', label: dc.label });
      }
    };
    dc.onbufferedamountlow = more;
    more();
  };
  const digest = (bytes) => {
    let h = 0x811c9dc5;
    for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193) >>> 0;
    return h.toString(16).padStart(8, '0');
  };
  const bytesOf = (data) => {
    if (typeof data === 'string') return new TextEncoder().encode(data);
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  };
  // werift sends a Buffer as binary and anything else as text.
  const binary = (bytes) =>
    typeof Buffer !== 'undefined' ? Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength) : bytes;
  const track = (dc) => {
    channels.set(dc.label, dc);
    dc.binaryType = 'arraybuffer';
    const opened = () =>
      emit({ type: 'channel-open', label: dc.label, ordered: dc.ordered, maxRetransmits: dc.maxRetransmits });
    if (dc.readyState === 'open') opened();
    else dc.onopen = opened;
    dc.onclose = () => emit({ type: 'channel-close', label: dc.label });
    dc.onmessage = (e) => {
      const counter = counting.get(dc.label);
      if (counter) {
        counter.bytes += typeof e.data === 'string' ? e.data.length : e.data.byteLength;
        if (--counter.left === 0) {
          counting.delete(dc.label);
          emit({ type: 'counted', label: dc.label, bytes: counter.bytes });
        }
        return;
      }
      const bytes = bytesOf(e.data);
      const report = { type: 'message', label: dc.label, size: bytes.length, digest: digest(bytes) };
      if (typeof e.data === 'string') report.text = e.data;
      emit(report);
      if (echoing.has(dc.label)) {
        try {
          dc.send(typeof e.data === 'string' ? e.data : binary(bytes));
        } catch (err) {
          fail('echo')(err);
        }
      }
    };
  };
  pc.ondatachannel = (e) => track(e.channel);
  track(pc.createDataChannel('zephane'));
  const command = (m) => {
    const dc = channels.get(m.label);
    if (m.type === 'cpu') {
      const u = process.cpuUsage();
      emit({ type: 'cpu', micros: u.user + u.system });
    } else if (m.type === 'open') {
      const init = { ordered: m.ordered !== false };
      if (m.maxRetransmits !== undefined) init.maxRetransmits = m.maxRetransmits;
      track(pc.createDataChannel(m.label, init));
    } else if (!dc) {
      fail(m.type)('no channel ' + m.label);
    } else if (m.type === 'send' && typeof m.text === 'string') {
      try {
        dc.send(m.text);
      } catch (err) {
        fail('send')(err);
      }
    } else if (m.type === 'send') {
      const bytes = new Uint8Array(m.size);
      for (let i = 0; i < m.size; i++) bytes[i] = (i * 31 + m.seed + (i >> 11)) & 255;
      try {
        dc.send(binary(bytes));
      } catch (err) {
        fail('send')(err);
      }
    } else if (m.type === 'flood') {
      flood(dc, m.size, m.count);
    } else if (m.type === 'count') {
      counting.set(m.label, { left: m.count, bytes: 0 });
    } else if (m.type === 'echo') {
      echoing.add(m.label);
    } else if (m.type === 'close') {
      dc.close();
    }
  };
  // The DTLS transport exists once a description is set; its state shows the
  // handshake apart from SCTP (some stacks count the connection connected
  // only with the SCTP association up).
  let dtls = null;
  const watchDtls = () => {
    const t = pc.sctp && pc.sctp.transport;
    if (!t || t === dtls) return;
    dtls = t;
    t.onstatechange = () => emit({ type: 'dtls-state', state: t.state });
    if (t.state !== 'new') emit({ type: 'dtls-state', state: t.state });
  };

  // Candidates, and their end (null), can arrive before the description they
  // belong to. The end goes in as an empty candidate: Chromium and werift
  // take that as end-of-candidates, node-datachannel ignores it.
  let remoteSet = false;
  const early = [];
  async function add(line) {
    const candidate = line === null ? '' : String(line).replace(/^a=/, '');
    try {
      await pc.addIceCandidate({ candidate, sdpMid: '0', sdpMLineIndex: 0 });
    } catch (err) {
      fail(line === null ? 'end-of-candidates' : 'candidate')(err);
    }
  }
  const started =
    role === 'offer'
      ? pc
          .createOffer()
          .then((o) => pc.setLocalDescription(o))
          .then(() => {
            watchDtls();
            describe();
          }, fail('offer'))
      : null;

  return async (m) => {
    await started;
    if (m.type === 'description') {
      try {
        await pc.setRemoteDescription({ type: role === 'offer' ? 'answer' : 'offer', sdp: m.sdp });
      } catch (err) {
        return fail('remote description')(err);
      }
      if (role === 'answer') {
        try {
          await pc.setLocalDescription(await pc.createAnswer());
        } catch (err) {
          return fail('answer')(err);
        }
        describe();
      }
      watchDtls();
      remoteSet = true;
      for (const c of early.splice(0)) await add(c);
    } else if (m.type === 'candidate' || m.type === 'end-of-candidates') {
      const line = m.type === 'candidate' ? m.candidate : null;
      if (remoteSet) await add(line);
      else early.push(line);
    } else if (['open', 'send', 'echo', 'close', 'flood', 'count', 'cpu'].includes(m.type)) {
      command(m);
    }
  };
}

function emit(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

// Reads the test's messages from stdin and hands them to `handle` one after
// the other; `done` runs when stdin ends.
function signalling(handle, done) {
  const lines = require('readline').createInterface({ input: process.stdin });
  let chain = Promise.resolve();
  lines.on('line', (line) => {
    if (!line.trim()) return;
    let message;
    try {
      message = JSON.parse(line);
    } catch (err) {
      emit({ type: 'error', step: 'input', message: String(err.message) });
      return;
    }
    chain = chain
      .then(() => handle(message))
      .catch((err) => emit({ type: 'error', step: String(message.type), message: String(err) }));
  });
  lines.on('close', () => chain.then(done, done));
}

function role() {
  const r = process.argv[2];
  if (r !== 'offer' && r !== 'answer') {
    process.stderr.write('usage: node ' + require('path').basename(process.argv[1]) + ' offer|answer\n');
    process.exit(2);
  }
  return r;
}

module.exports = { peerSide, emit, signalling, role };
