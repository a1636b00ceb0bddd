// The JSON-line protocol the WebRTC peer scripts speak with the test, one
// object a line, and the negotiation they share.
//
// From the test (stdin):
//   {"type":"description","sdp":"..."}   the remote offer or answer
//   {"type":"candidate","candidate":"..."}   a trickled remote candidate line
//                                            ("a=" in front is allowed)
// To the test (stdout):
//   {"type":"description","sdp":"..."}   the local offer or answer
//   {"type":"candidate","candidate":"candidate:..."}
//   {"type":"end-of-candidates"}
//   {"type":"ice-state","state":"..."}   iceConnectionState changes; wait for
//                                        "connected" (werift reports "completed"
//                                        when its gathering ends)
//   {"type":"connection-state","state":"..."}
//   {"type":"dtls-state","state":"..."}     the data channel's DTLS transport
//   {"type":"error","step":"...","message":"..."}   a refused step; the peer goes on
'use strict';

// Drives a standard RTCPeerConnection with one data channel as offerer or
// answerer. Uses nothing but the WebRTC interface, so that Chromium can run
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
  pc.createDataChannel('zephane');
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

  // Candidates can arrive before the description they belong to.
  let remoteSet = false;
  const early = [];
  async function add(line) {
    const candidate = String(line).replace(/^a=/, '');
    try {
      await pc.addIceCandidate({ candidate, sdpMid: '0', sdpMLineIndex: 0 });
    } catch (err) {
      fail('candidate')(err);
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
    } else if (m.type === 'candidate') {
      if (remoteSet) await add(m.candidate);
      else early.push(m.candidate);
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
