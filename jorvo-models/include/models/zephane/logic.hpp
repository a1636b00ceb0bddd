/*
 * Defines the messages with which a peer and the host exchange device details, codecs,
 * capabilities, stream requests and announcements. The messages are the branches of LogicBody,
 * which LogicDatagram puts behind the common header; deserialize_checked decodes the datagram and
 * then compares magic, source and destination. Codec data comes in two forms: VideoCodec and
 * VideoConfig borrow their name and bytes, while OwnedVideoCodec and OwnedVideoConfig hold them. A
 * receiver copies with to_owned before the received bytes go away, and view turns the kept value
 * back into a writable record that borrows from it.
 */
#pragma once

// The logic datagram: the control conversation between a peer and the host.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "jorvo/jorvo.hpp"
#include "models/zephane/header.hpp"
#include "models/zephane/input.hpp"

namespace models::zephane {

// The numbers in this and the following lists are the wire values, so an existing entry keeps its
// number and a new one takes an unused number.
#define ZP_DEVICE_TYPE(ENTRY) ENTRY(Unknown, 0) ENTRY(Phone, 1) ENTRY(Tablet, 2) ENTRY(Computer, 3) ENTRY(Console, 4) ENTRY(TV, 5)
ZP_ENUM(DeviceType, std::uint32_t, ZP_DEVICE_TYPE)
#undef ZP_DEVICE_TYPE

#define ZP_PLATFORM(ENTRY)                                                                            \
  ENTRY(Other, 0) ENTRY(Ios, 1) ENTRY(TvOS, 2) ENTRY(Android, 3) ENTRY(Windows, 4) ENTRY(MacOS, 5) \
  ENTRY(Linux, 6) ENTRY(Roku, 7)
ZP_ENUM(Platform, std::uint32_t, ZP_PLATFORM)
#undef ZP_PLATFORM

#define ZP_AUDIO_CODEC(ENTRY) ENTRY(Opus, 0) ENTRY(Aac, 1)
ZP_ENUM(AudioCodec, std::uint32_t, ZP_AUDIO_CODEC)
#undef ZP_AUDIO_CODEC

#define ZP_CONTAINER(ENTRY) ENTRY(Raw, 0) ENTRY(WebM, 1) ENTRY(IsoBMFF, 2)
ZP_ENUM(Container, std::uint32_t, ZP_CONTAINER)
#undef ZP_CONTAINER

#define ZP_VIDEO_CONTAINER(ENTRY) ENTRY(Raw, 0) ENTRY(IsoBMFF, 1)
ZP_ENUM(VideoContainer, std::uint32_t, ZP_VIDEO_CONTAINER)
#undef ZP_VIDEO_CONTAINER

#define ZP_VIDEO_CODEC_KIND(ENTRY) ENTRY(Baseline, 1) ENTRY(Main, 2) ENTRY(High, 4) ENTRY(H264, 7) ENTRY(H265, 8)
ZP_ENUM(VideoCodecKind, std::uint32_t, ZP_VIDEO_CODEC_KIND)
#undef ZP_VIDEO_CODEC_KIND

#define ZP_STREAM_ERROR(ENTRY)                                                                               \
  ENTRY(UnknownError, 0) ENTRY(DisplaysMissing, 1) ENTRY(NoAvailableEncoder, 2) ENTRY(InvalidEncodingConfig, 3) \
  ENTRY(NoCodecsExchanged, 4) ENTRY(NoCapabilities, 5) ENTRY(NoSuchStream, 6) ENTRY(ForceSegmentFailed, 7)      \
  ENTRY(NotCapableOfAppIsolation, 8) ENTRY(AlreadyStreaming, 9)
ZP_ENUM(StreamError, std::uint32_t, ZP_STREAM_ERROR)
#undef ZP_STREAM_ERROR

// How a host stream gets its frames; the host never writes Unknown.
#define ZP_STREAM_KIND(ENTRY) ENTRY(Unknown, 0) ENTRY(Desktop, 1) ENTRY(AppIsolated, 2) ENTRY(Byofb, 3)
ZP_ENUM(StreamKind, std::uint32_t, ZP_STREAM_KIND)
#undef ZP_STREAM_KIND

struct OwnedVideoCodec;

struct VideoCodec {
  std::string_view friendly_name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_rate = 0;
  jorvo::Bytes data;
  // H264 is 7, the sum of Baseline 1, Main 2 and High 4, and H265 is the next bit, 8. A test for
  // H.264 by equality with H264 therefore misses a codec sent as Main.
  VideoCodecKind codec_type = VideoCodecKind::H264;
  JORVO_RECORD(VideoCodec, ZP_FIELD(friendly_name), ZP_FIELD(width), ZP_FIELD(height),
               ZP_FIELD(refresh_rate), ZP_FIELD(data), ZP_FIELD(codec_type))

  // A copy that owns its name and data, to keep beyond the received bytes.
  OwnedVideoCodec to_owned() const;
};

// Has no JORVO_RECORD and is not written itself; view gives the record to write. That record
// points into this object's string and vector, so the object must stay alive and unchanged until
// writing is done.
struct OwnedVideoCodec {
  std::string friendly_name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_rate = 0;
  std::vector<std::uint8_t> data;
  VideoCodecKind codec_type = VideoCodecKind::H264;
  // Prints under the name VideoCodec, so the diagnostic text does not tell an owned codec from a
  // borrowed one.
  ZP_DEBUG_RECORD_AS(OwnedVideoCodec, "VideoCodec", ZP_FIELD(friendly_name), ZP_FIELD(width),
                        ZP_FIELD(height), ZP_FIELD(refresh_rate), ZP_FIELD(data), ZP_FIELD(codec_type))

  // A view for writing; it borrows this value.
  VideoCodec view() const { return {friendly_name, width, height, refresh_rate, data, codec_type}; }
};

// Stands after both structs because the body needs OwnedVideoCodec to be complete, where the
// declaration in VideoCodec needs only its name. It is inline because several source files may
// include this header.
inline OwnedVideoCodec VideoCodec::to_owned() const {
  return {std::string(friendly_name), width, height, refresh_rate, {data.begin(), data.end()}, codec_type};
}

struct AudioConfig {
  AudioCodec codec = AudioCodec::Opus;
  Container container = Container::Raw;
  JORVO_RECORD(AudioConfig, ZP_FIELD(codec), ZP_FIELD(container))
};

struct VideoConfig {
  VideoCodec codec;
  // VideoContainer and Container number their entries differently: IsoBMFF is 1 here but 2 in
  // Container, where 1 means WebM. Converting one to the other by number gives the wrong format.
  VideoContainer container = VideoContainer::Raw;
  JORVO_RECORD(VideoConfig, ZP_FIELD(codec), ZP_FIELD(container))
};

// VideoConfig has no to_owned of its own; an owned copy is built from codec.to_owned() and the
// container. As with the codec, the result of view borrows from this object.
struct OwnedVideoConfig {
  OwnedVideoCodec codec;
  VideoContainer container = VideoContainer::Raw;
  ZP_DEBUG_RECORD_AS(OwnedVideoConfig, "VideoConfig", ZP_FIELD(codec), ZP_FIELD(container))

  VideoConfig view() const { return {codec.view(), container}; }
};

struct DeviceInfo {
  DeviceType form_factor = DeviceType::Unknown;
  std::string_view device_name;
  Platform device_os = Platform::Other;
  std::string_view device_os_version;
  std::string_view device_model;
  std::string_view user_agent;
  std::string_view device_id;
  bool is_web = false;
  JORVO_RECORD(DeviceInfo, ZP_FIELD(form_factor), ZP_FIELD(device_name), ZP_FIELD(device_os),
               ZP_FIELD(device_os_version), ZP_FIELD(device_model), ZP_FIELD(user_agent),
               ZP_FIELD(device_id), ZP_FIELD(is_web))
};

struct CodecPackRequest {
  JORVO_RECORD(CodecPackRequest)
};

struct CodecPack {
  // A vector and not a SliceWrapper, because name and data make the length of a codec vary. The
  // vector owns only the records: their names and data still point into the received bytes, so
  // copying the vector does not make them last longer.
  std::vector<VideoCodec> codecs;
  JORVO_RECORD(CodecPack, ZP_FIELD(codecs))
};

struct Capabilities {
  std::uint32_t first_value = 0;
  std::uint32_t second_value = 0;
  // Starts as Unknown, the value the host never writes, so the host has to set it before sending.
  StreamKind stream_kind = StreamKind::Unknown;
  AudioConfig audio_config;
  jorvo::SliceWrapper<StreamKind> stream_kinds;
  jorvo::SliceWrapper<AudioConfig> audio_configs;
  bool flag_a = false;
  bool flag_b = false;
  bool supports_app_isolation = false;
  VideoContainer video_container = VideoContainer::Raw;
  jorvo::SliceWrapper<VideoContainer> video_containers;
  JORVO_RECORD(Capabilities, ZP_FIELD(first_value), ZP_FIELD(second_value), ZP_FIELD(stream_kind),
               ZP_FIELD(audio_config), ZP_FIELD(stream_kinds), ZP_FIELD(audio_configs), ZP_FIELD(flag_a),
               ZP_FIELD(flag_b), ZP_FIELD(supports_app_isolation), ZP_FIELD(video_container),
               ZP_FIELD(video_containers))
};

struct ErrorResponse {
  // The enum has no entry for success; the zero value is already an error, UnknownError.
  StreamError error = StreamError::UnknownError;
  JORVO_RECORD(ErrorResponse, ZP_FIELD(error))
};

struct StreamRequest {
  // A set of bits, not a rising level. ALL is 0x3F and lacks the clipboard; a request that
  // includes it is 0x3F | 0x40 = 0x7F.
  InputPermission input_level;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_rate = 0;
  JORVO_RECORD(StreamRequest, ZP_FIELD(input_level), ZP_FIELD(width), ZP_FIELD(height),
               ZP_FIELD(refresh_rate))
};

// Defines records with the same one-byte content, so on the wire only the LogicBody tag tells them
// apart. The expansion ends with its own semicolon, which is why the uses below have none.
#define ZP_STREAM_ID_BRANCH(Name)                  \
  struct Name {                                    \
    std::uint8_t stream_id = 0;                    \
    JORVO_RECORD(Name, ZP_FIELD(stream_id))     \
  };
ZP_STREAM_ID_BRANCH(LeaveStream)
ZP_STREAM_ID_BRANCH(ReservedStreamId)
ZP_STREAM_ID_BRANCH(ForceSegmentRequest)
ZP_STREAM_ID_BRANCH(JoinStream)
ZP_STREAM_ID_BRANCH(PauseStream)
#undef ZP_STREAM_ID_BRANCH

struct BitrateChangeRequest {
  std::uint8_t stream_id = 0;
  std::uint32_t bitrate = 0;
  JORVO_RECORD(BitrateChangeRequest, ZP_FIELD(stream_id), ZP_FIELD(bitrate))
};

struct StreamRequestRejected {
  std::string_view reason;
  JORVO_RECORD(StreamRequestRejected, ZP_FIELD(reason))
};

struct ReservedStreamValue {
  std::uint8_t stream_id = 0;
  std::uint32_t value = 0;
  JORVO_RECORD(ReservedStreamValue, ZP_FIELD(stream_id), ZP_FIELD(value))
};

// Same layout as ReservedStreamValue, yet a type of its own: the variant finds a branch by its
// type, and the two have different tags, 15 and 16.
struct ReservedStreamSecondValue {
  std::uint8_t stream_id = 0;
  std::uint32_t value = 0;
  JORVO_RECORD(ReservedStreamSecondValue, ZP_FIELD(stream_id), ZP_FIELD(value))
};

// temporal_scale_factor starts at 1.0 for a stream the host creates.
struct StreamAnnouncement {
  std::uint8_t stream_id = 0;
  // The default here is Desktop, whereas Capabilities starts its kind as Unknown.
  StreamKind stream_kind = StreamKind::Desktop;
  InputPermission input_level;
  float temporal_scale_factor = 1.0f;
  AudioConfig chosen_audio_config;
  // Borrows its codec name and data. When filled from an OwnedVideoConfig through view, that
  // object must live until the announcement has been written.
  VideoConfig chosen_video_config;
  JORVO_RECORD(StreamAnnouncement, ZP_FIELD(stream_id), ZP_FIELD(stream_kind), ZP_FIELD(input_level),
               ZP_FIELD(temporal_scale_factor), ZP_FIELD(chosen_audio_config), ZP_FIELD(chosen_video_config))
  JORVO_CHECKED_BRANCH()
};

// This record and the two pings have no fields; the tag alone is the message.
struct RequestStreamAnnouncements {
  JORVO_RECORD(RequestStreamAnnouncements)
};
struct PingRequest {
  JORVO_RECORD(PingRequest)
};
struct PingResponse {
  JORVO_RECORD(PingResponse)
};

struct StreamOffer {
  std::vector<VideoCodec> codecs;
  JORVO_RECORD(StreamOffer, ZP_FIELD(codecs))
};

struct StreamResponse {
  VideoCodec codec;
  std::vector<VideoCodec> codecs;
  JORVO_RECORD(StreamResponse, ZP_FIELD(codec), ZP_FIELD(codecs))
};

// Tag 7 is unused and reads as Unknown.
struct LogicBody {
  std::variant<jorvo::Unknown, DeviceInfo, CodecPackRequest, CodecPack, Capabilities, ErrorResponse, StreamRequest,
               LeaveStream, ReservedStreamId, ForceSegmentRequest, BitrateChangeRequest, JoinStream, PauseStream,
               StreamRequestRejected, ReservedStreamValue, ReservedStreamSecondValue, StreamAnnouncement,
               RequestStreamAnnouncements, PingRequest, PingResponse, StreamOffer, StreamResponse>
      value;
  // Up to StreamRequest the tag equals the variant index. The gap at 7 then shifts them:
  // LeaveStream has index 7 and tag 8, StreamResponse index 21 and tag 22. Code that needs the
  // wire number therefore cannot take it from value.index(), and a new branch must be added at the
  // same position in both lists.
  JORVO_UNION(LogicBody, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22)
};

struct LogicDatagram {
  // The checked decode reads this member by its name, as it does in InputDatagram.
  DatagramHeader header;
  LogicBody body;
  JORVO_RECORD(LogicDatagram, ZP_FIELD(header), ZP_FIELD(body))
  ZP_PEER_DATAGRAM(LogicDatagram)
};

}  // namespace models::zephane
