// The page's use of the message layer (wire/): the datagrams it reads and
// writes, each with the checked decode, and one name per reason a datagram
// is refused, as the page counts and shows it.
import * as wire from './wire/index.js';

export { wire };

const peersOf = ({ me, them }) => ({ me: BigInt(me), them: BigInt(them) });

// Each of these decodes the whole datagram, then checks its header: magic,
// the expected sender, this page as addressee.
export const decodeMedia = (bytes, peers) => wire.decodeMediaChecked(bytes, peersOf(peers)).value;
export const decodeLogic = (bytes, peers) => wire.decodeLogicChecked(bytes, peersOf(peers)).value;
export const decodeArbitrary = (bytes, peers) => wire.decodeArbitraryChecked(bytes, peersOf(peers)).value;

const header = ({ me, them }, syncKey) =>
  wire.makeHeader({ source: BigInt(me), destination: BigInt(them), sync_key: syncKey >>> 0 });

export const encodeLogic = (peers, syncKey, body) => wire.encodeLogicDatagram({ header: header(peers, syncKey), body });

export const encodeInput = (peers, streamId, event) =>
  wire.encodeInputDatagram({ header: header(peers, 0), stream_id: streamId, event });

export const encodeGateway = (syncKey, body) => wire.encodeGatewayDatagram({ header: { sync_key: syncKey >>> 0 }, body });
export const decodeGateway = (bytes) => wire.decodeGatewayDatagram(bytes).value;

export const helloProtocols = (hello) => wire.peerHelloProtocols(hello);

// The reason a refused datagram counts under.
const REASONS = {
  InvalidMagicNumber: 'wrong-magic',
  InvalidSource: 'wrong-source',
  InvalidDestination: 'wrong-destination',
  MissingBytes: 'missing-bytes',
  CorruptFrame: 'corrupt-frame',
  InvalidUtf8: 'invalid-utf8',
  InvalidEnumValue: 'invalid-enum-value',
};

export function dropReason(e) {
  if (!e || typeof e !== 'object') return 'undecodable';
  // A datagram that did not decode at all carries the format's error.
  const inner = e.kind === 'Jorvo' ? e.value || e.cause : e;
  return REASONS[inner && inner.kind] || 'undecodable';
}

// 64-bit ids as the decimal text the REST call gives ("-5" stands for the
// same 64 bits as 2^64 - 5).
export function peerIdFromText(text) {
  if (!/^[+-]?[0-9]+$/.test(text)) throw new SyntaxError(`not a peer id: ${JSON.stringify(text)}`);
  return BigInt.asUintN(64, BigInt(text));
}

export const guidEqual = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
