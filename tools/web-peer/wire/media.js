// Datagrams that carry payloads: MediaDatagram (a video frame, a pointer
// update, an audio frame, or one ChunkPart of a video datagram too long to
// send whole) on the video and audio channels, and ArbitraryDatagram (one
// piece of a user message) on the user channels.
import { DatagramHeader, decodeDatagramChecked } from './header.js';
import { array, bool, branch, bytes, decode, encode, enumeration, i32, pair, record, u16, u64, u8, union } from './schema.js';

// Video datagrams above this many bytes travel in pieces of CHUNK_SIZE.
export const MAX_WHOLE_VIDEO_DATAGRAM = 15999;
export const CHUNK_SIZE = 16000;

// 0 goes with a timestamp of 0.
export const FrameKind = enumeration(['None', 'Key', 'Delta']);
// The host always sends Opus.
export const AudioKind = enumeration(['Other', 'Opus']);
// The host refuses 0 on receipt and hands the others to its application.
export const ArbitraryContext = enumeration(['Invalid', 'Standalone', 'Request', 'Response']);

export const Rect = record([['x', i32], ['y', i32], ['width', i32], ['height', i32]]);

export const ChunkPart = record([['chunk_id', u16], ['index', u8], ['count', u8], ['data', bytes]]);

const MediaBody = union([
  [
    'VideoFrame',
    branch([
      ['data', bytes],
      ['timestamp', u64],
      ['frame_kind', FrameKind],
      ['stream_id', u8],
      ['content_rect', Rect],
      ['mask_rects', array(Rect)],
    ]),
  ],
  [
    'PointerFrame',
    branch([
      ['shape', bytes],
      ['x', i32],
      ['y', i32],
      ['pair_1', pair(i32)],
      ['pair_2', pair(i32)],
      ['visible', bool],
      ['pair_3', pair(i32)],
      ['stream_id', u8],
    ]),
  ],
  ['AudioFrame', branch([['data', bytes], ['audio_kind', AudioKind], ['stream_id', u8]])],
  ['ChunkPart', ChunkPart],
]);

export const MediaDatagram = record([['header', DatagramHeader], ['body', MediaBody]]);

export const ArbitraryDatagram = record([
  ['header', DatagramHeader],
  ['part', ChunkPart],
  ['context', ArbitraryContext],
]);

export const encodeMediaDatagram = (value) => encode(MediaDatagram, value);
export const decodeMediaDatagram = (data) => decode(MediaDatagram, data);
export const decodeMediaChecked = (data, peers) => decodeDatagramChecked(MediaDatagram, data, peers);

export const encodeArbitraryDatagram = (value) => encode(ArbitraryDatagram, value);
export const decodeArbitraryDatagram = (data) => decode(ArbitraryDatagram, data);
export const decodeArbitraryChecked = (data, peers) => decodeDatagramChecked(ArbitraryDatagram, data, peers);
