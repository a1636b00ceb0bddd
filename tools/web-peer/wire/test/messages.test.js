// Messages as the page builds and reads them: sizes and bytes the format
// fixes, the shapes of decoded values, what cannot be written, and the
// header's checked decode.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import * as wire from '../index.js';
import { fromHex, toHex } from './support.js';

const PEER = 0x0102030405060708n;
const HOST = 0x1112131415161718n;
const toHost = wire.makeHeader({ source: PEER, destination: HOST, sync_key: 0x1234 });
const ID = Uint8Array.from({ length: 16 }, (_, i) => 0xa0 + i);

const connectionRequest = (source_external_id, expiration_date) => ({
  header: { sync_key: 7 },
  body: {
    type: 'GatewayForwardable',
    target_peer_id: 1n,
    body: { type: 'ConnectionRequest', source_peer_id: 2n, source_external_id, desired_transport: 'Sctp', id: ID, expiration_date },
  },
});

test('encodings have the sizes and bytes the format fixes', () => {
  const mask = { x: 1, y: 2, width: 3, height: 4 };
  const cases = [
    [
      'gateway hello',
      wire.encodeGatewayDatagram({ header: { sync_key: 0x2a }, body: { type: 'GatewayResponse', body: { type: 'GatewayHello' } } }),
      '2a 00 00 00 05 00 00 00 02 00 00 00 00 01',
    ],
    ['connection request for "ab"', wire.encodeGatewayDatagram(connectionRequest('ab', 0n)), 64],
    ['empty peer hello', wire.encodePeerHello({ api_key: '', peer_id: 5n, external_id: '' }), '00 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00'],
    [
      'video frame of 100 bytes with two masks',
      wire.encodeMediaDatagram({
        header: toHost,
        body: {
          type: 'VideoFrame',
          data: new Uint8Array(100),
          timestamp: 1n,
          frame_kind: 'Key',
          stream_id: 1,
          content_rect: mask,
          mask_rects: [mask, mask],
        },
      }),
      198,
    ],
    [
      'pen',
      wire.encodeInputDatagram({
        header: toHost,
        stream_id: 1,
        event: {
          type: 'PenAbsolute',
          pointer_info: { pointer_id: 1, frame_id: 2, pointer_flags: wire.PointerFlags.IN_RANGE, x: 3, y: 4 },
          pen_flags: 0,
          pen_mask: wire.PenMask.PRESSURE,
          pressure: 512,
          rotation: 0,
          tilt_x: -1,
          tilt_y: 1,
        },
      }),
      74,
    ],
    [
      'empty stream offer',
      wire.encodeLogicDatagram({ header: toHost, body: { type: 'StreamOffer', codecs: [] } }).subarray(24),
      '04 00 00 00 15 00 00 00 00',
    ],
    ['ping response', wire.encodeLogicDatagram({ header: wire.answerHeader(toHost), body: { type: 'PingResponse' } }), 29],
    [
      'empty arbitrary piece',
      wire.encodeArbitraryDatagram({ header: toHost, part: { chunk_id: 1, index: 0, count: 1, data: new Uint8Array() }, context: 'Standalone' }),
      36,
    ],
  ];
  for (const [name, bytes, expected] of cases) {
    if (typeof expected === 'number') assert.equal(bytes.length, expected, name);
    else assert.equal(toHex(bytes), toHex(fromHex(expected)), name);
  }
  const video = cases[3][1];
  assert.equal(toHex(video.subarray(24, 33)), 'a9 00 00 00 01 64 00 00 00');
  assert.equal(cases[6][1].buffer.byteLength, 29, 'an encoding is exactly its bytes, buffer and all');
  const pong = wire.decodeLogicDatagram(cases[6][1]).value.header;
  assert.deepEqual(pong, { magic: wire.DATAGRAM_MAGIC, sync_key: 0x1234, source: HOST, destination: PEER });
});

test('decoded values have the documented shapes', () => {
  const expiry = wire.dateFromMillis(Date.UTC(2030, 0, 1));
  const { consumed, value } = wire.decodeGatewayDatagram(wire.encodeGatewayDatagram(connectionRequest('ab', expiry | (1n << 63n))));
  assert.equal(consumed, 64);
  const request = value.body.body;
  assert.equal(value.body.type, 'GatewayForwardable');
  assert.equal(value.body.target_peer_id, 1n);
  assert.equal(request.type, 'ConnectionRequest');
  assert.equal(request.desired_transport, 'Sctp');
  assert.ok(request.id instanceof Uint8Array && request.id.length === 16);
  assert.equal(wire.guidToString(request.id), 'a3a2a1a0-a5a4-a7a6-a8a9-aaabacadaeaf');
  assert.equal(request.expiration_date, expiry, 'the top bit was cleared on the way');

  const received = wire.encodeLogicDatagram({
    header: toHost,
    body: {
      type: 'StreamAnnouncement',
      stream_id: 2,
      stream_kind: 'Desktop',
      input_level: wire.InputPermission.ALL,
      temporal_scale_factor: 0.5,
      chosen_audio_config: { codec: 'Opus', container: 'WebM' },
      chosen_video_config: {
        codec: { friendly_name: '1080p60', width: 1920, height: 1080, refresh_rate: 60, data: fromHex('67 42'), codec_type: 'H264' },
        container: 'IsoBMFF',
      },
    },
  });
  const announcement = wire.decodeLogicChecked(received, { me: HOST, them: PEER }).value.body;
  assert.equal(announcement.temporal_scale_factor, 0.5);
  assert.equal(announcement.chosen_video_config.codec.codec_type, 'H264');
  assert.equal(announcement.chosen_video_config.codec.data.buffer, received.buffer, 'a view into the received bytes');

  const unknown = wire.decodeInputDatagram(fromHex(`${toHex(wire.encodeHeader(toHost))} 01 | 02 00 00 00 | 0d | aa bb`));
  assert.deepEqual(unknown, { consumed: 32, value: { header: toHost, stream_id: 1, event: { type: 'Unknown', tag: 13, length: 2 } } });
});

test('an Unknown branch cannot be written, after its length word', () => {
  const w = new wire.Writer();
  const datagram = { header: { sync_key: 7 }, body: { type: 'GatewayForwardable', target_peer_id: 9n, body: { type: 'Unknown' } } };
  assert.throws(
    () => wire.GatewayDatagram.write(w, datagram),
    (e) => e instanceof wire.SerializationError && e.kind === 'UnknownUnion' && e.message === 'Serialization Error, cannot write unknown union value',
  );
  assert.equal(toHex(w.finish()), '07 00 00 00 0d 00 00 00 04 09 00 00 00 00 00 00 00 00 00 00 00');
});

test('values the wire cannot carry are refused when encoding', () => {
  const mouse = (event) => () => wire.encodeInputDatagram({ header: toHost, stream_id: 1, event });
  const bad = [
    ['unknown branch name', mouse({ type: 'MouseAbsolut', x: 1, y: 2 }), TypeError],
    ['missing field', mouse({ type: 'MouseAbsolute', x: 1 }), TypeError],
    ['unknown variant', mouse({ type: 'KeyboardInput', action: 'KeyDown', keycode: 'Up' }), TypeError],
    ['variant from the prototype', mouse({ type: 'MouseClick', action: 'toString', button: 'Left' }), TypeError],
    ['coordinate out of i32', mouse({ type: 'MouseAbsolute', x: 2 ** 31, y: 0 }), RangeError],
    ['stream id out of u8', () => wire.encodeInputDatagram({ header: toHost, stream_id: 256, event: { type: 'MouseRelative', dx: 0, dy: 0 } }), RangeError],
    ['peer id as a string', () => wire.encodeHeader({ ...toHost, source: '1' }), RangeError],
  ];
  for (const [name, encode, type] of bad) assert.throws(encode, type, name);
  assert.equal(mouse({ type: 'KeyboardInput', action: 'KeyDown', keycode: 'UP' })().length, 38);
});

test('the checked decode of the header refuses in the order magic, source, destination', () => {
  const peers = { me: HOST, them: PEER };
  const header = (h) => wire.encodeHeader({ ...toHost, ...h });
  const refusals = [
    ['10 bytes', header({}).subarray(0, 10), 'Jorvo(Deserialization Error, 14 more bytes expected)'],
    ['another magic', header({ magic: 0x5a657068 }), 'InvalidMagicNumber(1516597352)'],
    ['another source', header({ source: 7n }), 'InvalidSource(7)'],
    ['another destination', header({ destination: 8n }), 'InvalidDestination(8)'],
    ['all three', header({ magic: 1, source: 7n, destination: 8n }), 'InvalidMagicNumber(1)'],
  ];
  for (const [name, bytes, message] of refusals) {
    assert.throws(() => wire.decodeChecked(bytes, peers), (e) => e instanceof wire.DatagramError && e.message === message, name);
  }
  const source = (() => {
    try {
      wire.decodeChecked(header({ source: 7n }), peers);
    } catch (e) {
      return e;
    }
  })();
  assert.deepEqual([source.kind, source.value], ['InvalidSource', 7n]);
  assert.deepEqual(wire.decodeChecked(header({}), peers), { header: toHost, offset: 24 });
});
