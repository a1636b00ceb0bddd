// werift as an independent WebRTC peer: one data channel, offerer or answerer,
// signalling over stdin/stdout (webrtc-signal.js).
// usage: node webrtc-werift.js offer|answer
'use strict';
const { RTCPeerConnection } = require('werift');
const { peerSide, emit, signalling, role } = require('./webrtc-signal');

const r = role();
// No ICE servers: werift's default is a public STUN server.
const pc = new RTCPeerConnection({ iceServers: [] });
signalling(peerSide(pc, r, emit), async () => {
  await pc.close();
  process.exit(0);
});
process.on('SIGTERM', () => pc.close().finally(() => process.exit(0)));
