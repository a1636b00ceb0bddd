// node-datachannel (its standard-interface polyfill) as a WebRTC peer for the
// benchmarks: one data channel, offerer or answerer, signalling over
// stdin/stdout (webrtc-signal.js).
// usage: node webrtc-node-datachannel.js offer|answer
'use strict';
const { RTCPeerConnection } = require('node-datachannel/polyfill');
const { peerSide, emit, signalling, role } = require('./webrtc-signal');

const r = role();
// No ICE servers: nothing outside the test's namespaces may be reached.
const pc = new RTCPeerConnection({ iceServers: [] });
const end = () => {
  pc.close();
  process.exit(0);
};
signalling(peerSide(pc, r, emit), end);
process.on('SIGTERM', end);
