#pragma once

// Payload datagrams between the host and a peer: encoded media on the video
// and audio channels, and pieces of user messages on user channels.
#include <cstdint>
#include <utility>
#include <variant>

#include "jorvo/jorvo.hpp"
#include "models/zephane/header.hpp"

namespace models::zephane {

// x, y, width, height.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  JORVO_RECORD(Rect, ZP_FIELD(x), ZP_FIELD(y), ZP_FIELD(width), ZP_FIELD(height))
};

// Unknown when the frame has no timestamp.
#define ZP_FRAME_KIND(X) X(Unknown, 0) X(Key, 1) X(Delta, 2)
ZP_ENUM(FrameKind, std::uint32_t, ZP_FRAME_KIND)
#undef ZP_FRAME_KIND

// The host always sends Opus.
#define ZP_AUDIO_KIND(X) X(Other, 0) X(Opus, 1)
ZP_ENUM(AudioKind, std::uint32_t, ZP_AUDIO_KIND)
#undef ZP_AUDIO_KIND

using PointerPair = std::pair<std::int32_t, std::int32_t>;

// One encoded video sample; timestamp in 100-nanosecond units.
struct VideoFrame {
  jorvo::Bytes data;
  std::uint64_t timestamp = 0;
  FrameKind frame_kind = FrameKind::Unknown;
  std::uint8_t stream_id = 0;
  Rect content_rect;
  jorvo::SliceWrapper<Rect> mask_rects;
  JORVO_RECORD(VideoFrame, ZP_FIELD(data), ZP_FIELD(timestamp), ZP_FIELD(frame_kind), ZP_FIELD(stream_id),
               ZP_FIELD(content_rect), ZP_FIELD(mask_rects))
};

// One update of the mouse pointer; the pairs are the capture side's, copied in its order.
struct PointerFrame {
  jorvo::Bytes shape;
  std::int32_t x = 0;
  std::int32_t y = 0;
  PointerPair pair_1;
  PointerPair pair_2;
  bool visible = false;
  PointerPair pair_3;
  std::uint8_t stream_id = 0;
  JORVO_RECORD(PointerFrame, ZP_FIELD(shape), ZP_FIELD(x), ZP_FIELD(y), ZP_FIELD(pair_1),
               ZP_FIELD(pair_2), ZP_FIELD(visible), ZP_FIELD(pair_3), ZP_FIELD(stream_id))
};

struct AudioFrame {
  jorvo::Bytes data;
  AudioKind audio_kind = AudioKind::Opus;
  std::uint8_t stream_id = 0;
  JORVO_RECORD(AudioFrame, ZP_FIELD(data), ZP_FIELD(audio_kind), ZP_FIELD(stream_id))
};

// Piece `index` of `count` of a longer message: its bytes from index x 16,000 on.
struct ChunkPart {
  std::uint16_t chunk_id = 0;
  std::uint8_t index = 0;
  std::uint8_t count = 0;
  jorvo::Bytes data;
  JORVO_RECORD(ChunkPart, ZP_FIELD(chunk_id), ZP_FIELD(index), ZP_FIELD(count), ZP_FIELD(data))
  JORVO_CHECKED_BRANCH()
};

struct MediaBody {
  std::variant<jorvo::Unknown, VideoFrame, PointerFrame, AudioFrame, ChunkPart> value;
  JORVO_UNION(MediaBody, 1, 2, 3, 4)
};

struct MediaDatagram {
  DatagramHeader header;
  MediaBody body;
  JORVO_RECORD(MediaDatagram, ZP_FIELD(header), ZP_FIELD(body))
  ZP_PEER_DATAGRAM(MediaDatagram)
};

// The role a user message has; the receiver refuses Invalid.
#define ZP_ARBITRARY_CONTEXT(X) X(Invalid, 0) X(Standalone, 1) X(Request, 2) X(Response, 3)
ZP_ENUM(ArbitraryContext, std::uint32_t, ZP_ARBITRARY_CONTEXT)
#undef ZP_ARBITRARY_CONTEXT

struct ArbitraryDatagram {
  DatagramHeader header;
  ChunkPart part;
  ArbitraryContext context = ArbitraryContext::Standalone;
  JORVO_RECORD(ArbitraryDatagram, ZP_FIELD(header), ZP_FIELD(part), ZP_FIELD(context))
  ZP_PEER_DATAGRAM(ArbitraryDatagram)
};

}  // namespace models::zephane
