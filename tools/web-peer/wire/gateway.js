// Messages between a peer and the signalling gateway: the GatewayDatagram
// of every binary WebSocket frame, in both directions, and the PeerHello
// that introduces the peer in the WebSocket upgrade request.
import { Writer } from './format.js';
import { branch, date, decode, encode, enumeration, guid, record, string, u32, u64, union } from './schema.js';

export const Transport = enumeration(['Invalid', 'Sctp', 'Gudp', 'Reserved']);
export const SignalingType = enumeration(['Invalid', 'Offer', 'Answer', 'Candidate']);
export const AlertLevel = enumeration(['Unknown', 'Warning', 'Fatal']);
export const AlertDescription = enumeration({
  CloseNotify: 0,
  UnexpectedMessage: 10,
  RecordOverflow: 20,
  TicketValidationError: 30,
  AccessDenied: 49,
  DecodeError: 50,
  DecryptError: 51,
  ProtocolVersion: 70,
  InternalError: 80,
  PeerGoneAway: 90,
  CommitFailure: 100,
  ResourceExpired: 200,
});

const GatewayRequestBody = union([
  ['InitConnectionRequest', branch([['target_peer_id', u64], ['desired_transport', Transport]])],
]);

const GatewayResponseBody = union([['GatewayHello', branch()]]);

const GatewayForwardableBody = union([
  [
    'ConnectionRequest',
    branch([
      ['source_peer_id', u64],
      ['source_external_id', string],
      ['desired_transport', Transport],
      ['id', guid],
      ['expiration_date', date],
    ]),
  ],
  ['AcceptedConnectionRequest', branch([['source_peer_id', u64], ['source_external_id', string], ['id', guid]])],
  [
    'RejectedConnectionRequest',
    branch([['source_peer_id', u64], ['source_external_id', string], ['id', guid], ['reason', string]]),
  ],
  ['PeerSignalingInformation', branch([['id', guid], ['_type', SignalingType], ['data', string]])],
]);

const GatewayBody = union([
  ['GatewayRequest', branch([['body', GatewayRequestBody]])],
  ['GatewayResponse', branch([['body', GatewayResponseBody]])],
  ['GatewayAlert', branch([['level', AlertLevel], ['description', AlertDescription]])],
  ['GatewayForwardable', branch([['target_peer_id', u64], ['body', GatewayForwardableBody]])],
]);

export const GatewayDatagram = record([
  ['header', record([['sync_key', u32]])],
  ['body', GatewayBody],
]);

export const PeerHello = record([['api_key', string], ['peer_id', u64], ['external_id', string]]);

// { header: { sync_key }, body: { type: 'GatewayForwardable', target_peer_id, body: { type: ..., ... } } }
export function encodeGatewayDatagram(value) {
  return encode(GatewayDatagram, value);
}

// -> { consumed, value }; throws DeserializationError.
export function decodeGatewayDatagram(data) {
  return decode(GatewayDatagram, data);
}

export function encodePeerHello(hello) {
  const w = new Writer(128);
  PeerHello.write(w, hello);
  return w.finish();
}

const BASE64URL = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';

// URL-safe base64 without padding.
export function base64url(data) {
  let out = '';
  for (let i = 0; i < data.length; i += 3) {
    const n = (data[i] << 16) | ((data[i + 1] ?? 0) << 8) | (data[i + 2] ?? 0);
    const chars = Math.min(4, Math.ceil(((data.length - i) * 8) / 6));
    for (let k = 0; k < chars; k++) out += BASE64URL[(n >> (18 - 6 * k)) & 63];
  }
  return out;
}

// The protocols to offer as new WebSocket(url, protocols): the browser sends
// them as the one Sec-WebSocket-Protocol header "handshake, <hello>".
export function peerHelloProtocols(hello) {
  return ['handshake', base64url(encodePeerHello(hello))];
}

// That header's value, for clients that set the header themselves.
export function peerHelloProtocol(hello) {
  return peerHelloProtocols(hello).join(', ');
}
