// The session up to the peer connection, with stand-ins for the browser's
// fetch and WebSocket: what the page sends the gateway, and what the
// gateway's answers, alerts, garbage and a closed socket make of its state.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Session } from '../session.js';
import * as wire from '../wire/index.js';

const HOST = 1000n;
const ME = 1001n;
const ID = Uint8Array.from({ length: 16 }, (_, i) => i + 1);

class FakeSocket {
  static last = null;
  constructor(url, protocols) {
    this.url = url;
    this.protocols = protocols;
    this.sent = [];
    FakeSocket.last = this;
  }
  send(bytes) {
    this.sent.push(wire.decodeGatewayDatagram(bytes).value);
  }
  // The gateway's side.
  open() {
    this.onopen();
  }
  deliver(value) {
    this.onmessage({ data: wire.encodeGatewayDatagram(value).slice().buffer });
  }
  close(code, reason = '') {
    this.onclose({ code, reason });
  }
}

const rest = {
  '/v1/keys/validate': '{"is_valid":true,"universe":1,"org_id":"44"}',
  '/v1/brenk/next': String(ME),
};

async function joined() {
  const env = {
    isSecureContext: true,
    VideoDecoder: function VideoDecoder() {},
    RTCPeerConnection: function RTCPeerConnection() {},
    fetch: async (path) => ({ text: async () => rest[path] }),
    WebSocket: FakeSocket,
  };
  const s = new Session(
    { host: String(HOST), key: 'pk_web', gateway: 'wss://gateway', stun: '', channel: 'chat', externalId: 'web-peer' },
    { display: { watching: () => false }, env },
  );
  // The peer connection is another test's: here it only records the call.
  s.connect = async () => s.setState('connecting');
  await s.start();
  assert.equal(s.state, 'joining-gateway');
  FakeSocket.last.open();
  return { s, ws: FakeSocket.last };
}

const alert = (level, description) => ({ header: { sync_key: 1 }, body: { type: 'GatewayAlert', level, description } });
const forwardable = (body) => ({ header: { sync_key: 2 }, body: { type: 'GatewayForwardable', target_peer_id: ME, body } });

test('the page introduces itself in the protocols and asks for the host', async () => {
  const { s, ws } = await joined();
  assert.equal(ws.url, 'wss://gateway');
  assert.deepEqual(ws.protocols, wire.peerHelloProtocols({ api_key: 'pk_web', peer_id: ME, external_id: 'web-peer' }));
  assert.equal(ws.sent.length, 1);
  assert.deepEqual(ws.sent[0].body, {
    type: 'GatewayRequest',
    body: { type: 'InitConnectionRequest', target_peer_id: HOST, desired_transport: 'Sctp' },
  });
  assert.equal(s.state, 'asking-host');
});

test('what the gateway says becomes the page state; bad datagrams are counted, not fatal', async () => {
  const cases = [
    { name: 'host not there', events: [(ws) => ws.deliver(alert('Warning', 'PeerGoneAway'))], state: 'host-gone' },
    { name: 'fatal alert', events: [(ws) => ws.deliver(alert('Fatal', 'AccessDenied'))], state: 'gateway-alert', detail: 'Fatal AccessDenied' },
    { name: 'socket closed', events: [(ws) => ws.close(1006)], state: 'gateway-closed', detail: 'closed (1006)' },
    {
      name: 'rejected',
      events: [(ws) => ws.deliver(forwardable({ type: 'RejectedConnectionRequest', source_peer_id: HOST, source_external_id: '', id: ID, reason: 'busy' }))],
      state: 'rejected',
      detail: 'busy',
    },
    {
      name: 'garbage, a text frame and an acceptance from another peer, then the acceptance',
      events: [
        (ws) => ws.onmessage({ data: Uint8Array.of(1, 2, 3).buffer }),
        (ws) => ws.onmessage({ data: 'hello' }),
        (ws) => ws.deliver(forwardable({ type: 'AcceptedConnectionRequest', source_peer_id: 7n, source_external_id: '', id: ID })),
        (ws) => ws.deliver(forwardable({ type: 'AcceptedConnectionRequest', source_peer_id: HOST, source_external_id: '', id: ID })),
      ],
      state: 'connecting',
      stats: { gatewayBad: 1, gatewayText: 1, stray: 1 },
    },
  ];
  for (const c of cases) {
    const { s, ws } = await joined();
    for (const e of c.events) e(ws);
    assert.equal(s.state, c.state, c.name);
    if (c.detail) assert.equal(s.detail, c.detail, c.name);
    for (const [k, v] of Object.entries(c.stats || {})) assert.equal(s.stats[k], v, `${c.name}: ${k}`);
    // A final state stays: a later alert does not overwrite why it ended.
    ws.deliver(alert('Fatal', 'InternalError'));
    if (c.state !== 'connecting') assert.equal(s.state, c.state, `${c.name}, after another alert`);
  }
});

test('a refused key and an insecure page end before the gateway', async () => {
  const refused = new Session(
    { host: '1000', key: 'pk_bad', gateway: 'wss://gateway' },
    {
      display: {},
      env: {
        isSecureContext: true,
        VideoDecoder() {},
        RTCPeerConnection() {},
        fetch: async () => ({ text: async () => '{"is_valid":false}' }),
        WebSocket: FakeSocket,
      },
    },
  );
  await refused.start();
  assert.equal(refused.state, 'key-refused');
  const insecure = new Session({ host: '1000', key: 'k', gateway: 'ws://x' }, { display: {}, env: { isSecureContext: false } });
  await insecure.start();
  assert.equal(insecure.state, 'unsupported');
});
