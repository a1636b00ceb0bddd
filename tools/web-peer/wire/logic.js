// LogicDatagram, the one message of the logic channel: the control
// conversation of a peer connection (device info and capabilities, stream
// requests, offers and answers, joining, leaving and pausing streams,
// bitrate and segment requests, announcements, errors, pings).
import { DatagramHeader, decodeDatagramChecked } from './header.js';
import { array, bool, branch, bytes, decode, encode, enumeration, f32, flags, record, string, u32, u8, union } from './schema.js';

export const DeviceType = enumeration(['Unknown', 'Phone', 'Tablet', 'Computer', 'Console', 'TV']);
export const Platform = enumeration(['Other', 'Ios', 'TvOS', 'Android', 'Windows', 'MacOS', 'Linux', 'Roku']);
export const AudioCodec = enumeration(['Opus', 'Aac']);
export const Container = enumeration(['Raw', 'WebM', 'IsoBMFF']);
export const VideoContainer = enumeration(['Raw', 'IsoBMFF']);
export const VideoCodecKind = enumeration({ Baseline: 1, Main: 2, High: 4, H264: 7, H265: 8 });
export const StreamError = enumeration([
  'UnknownError',
  'DisplaysMissing',
  'NoAvailableEncoder',
  'InvalidEncodingConfig',
  'NoCodecsExchanged',
  'NoCapabilities',
  'NoSuchStream',
  'ForceSegmentFailed',
  'NotCapableOfAppIsolation',
  'AlreadyStreaming',
]);
// 0 is read but never sent by the host.
export const StreamKind = enumeration(['Invalid', 'Desktop', 'AppIsolated', 'Byofb']);

export const VideoCodec = record([
  ['friendly_name', string],
  ['width', u32],
  ['height', u32],
  ['refresh_rate', u32],
  ['data', bytes],
  ['codec_type', VideoCodecKind],
]);
export const AudioConfig = record([['codec', AudioCodec], ['container', Container]]);
export const VideoConfig = record([['codec', VideoCodec], ['container', VideoContainer]]);

const streamId = (more = []) => branch([['stream_id', u8], ...more]);

const LogicBody = union([
  [
    'DeviceInfo',
    branch([
      ['form_factor', DeviceType],
      ['device_name', string],
      ['device_os', Platform],
      ['device_os_version', string],
      ['device_model', string],
      ['user_agent', string],
      ['device_id', string],
      ['is_web', bool],
    ]),
  ],
  ['CodecPackRequest', branch()],
  ['CodecPack', branch([['codecs', array(VideoCodec)]])],
  [
    'Capabilities',
    branch([
      ['first_value', u32],
      ['second_value', u32],
      ['stream_kind', StreamKind],
      ['audio_config', AudioConfig],
      ['stream_kinds', array(StreamKind)],
      ['audio_configs', array(AudioConfig)],
      ['flag_a', bool],
      ['flag_b', bool],
      ['supports_app_isolation', bool],
      ['video_container', VideoContainer],
      ['video_containers', array(VideoContainer)],
    ]),
  ],
  ['ErrorResponse', branch([['error', StreamError]])],
  [
    'StreamRequest',
    branch([['input_level', flags], ['width', u32], ['height', u32], ['refresh_rate', u32]]),
  ],
  null, // tag 7 is not used
  ['LeaveStream', streamId()],
  ['ReservedStreamId', streamId()],
  ['ForceSegmentRequest', streamId()],
  ['BitrateChangeRequest', streamId([['bitrate', u32]])],
  ['JoinStream', streamId()],
  ['PauseStream', streamId()],
  ['StreamRequestRejected', branch([['reason', string]])],
  ['ReservedStreamValue', streamId([['value', u32]])],
  ['ReservedStreamSecondValue', streamId([['value', u32]])],
  [
    // The one branch that checks its minimum size before reading a field.
    'StreamAnnouncement',
    record([
      ['stream_id', u8],
      ['stream_kind', StreamKind],
      ['input_level', flags],
      ['temporal_scale_factor', f32],
      ['chosen_audio_config', AudioConfig],
      ['chosen_video_config', VideoConfig],
    ]),
  ],
  ['RequestStreamAnnouncements', branch()],
  ['PingRequest', branch()],
  ['PingResponse', branch()],
  ['StreamOffer', branch([['codecs', array(VideoCodec)]])],
  ['StreamResponse', branch([['codec', VideoCodec], ['codecs', array(VideoCodec)]])],
]);

export const LogicDatagram = record([['header', DatagramHeader], ['body', LogicBody]]);

export const encodeLogicDatagram = (value) => encode(LogicDatagram, value);
export const decodeLogicDatagram = (data) => decode(LogicDatagram, data);
export const decodeLogicChecked = (data, peers) => decodeDatagramChecked(LogicDatagram, data, peers);
