#pragma once

// What an outbound stream reports, and the commands to the loop that serves
// one peer on one stream.
#include <cstdint>
#include <optional>
#include <variant>

#include "jorvo/traits.hpp"
#include "models/zephane/logic.hpp"
#include "zp/types/peer_id.hpp"
#include "zp/types/remote_input.hpp"

namespace zp {

using models::zephane::StreamError;

// Tags 0 to 4 in declaration order.
struct OutboundStreamEvent {
  struct Join {
    PeerId peer_id;
    ZP_DEBUG_TUPLE(Join, ZP_FIELD(peer_id))
  };
  struct Leave {
    PeerId peer_id;
    ZP_DEBUG_TUPLE(Leave, ZP_FIELD(peer_id))
  };
  // Input of a joined peer to a stream fed with the host application's frames.
  struct ByofbInput {
    PeerId peer_id;
    RemoteInput input;
    ZP_DEBUG_TUPLE(ByofbInput, ZP_FIELD(peer_id), ZP_FIELD(input))
  };
  struct Close {
    std::optional<PeerId> peer_id;
    ZP_DEBUG_TUPLE(Close, ZP_FIELD(peer_id))
  };
  struct Error {
    StreamError error = StreamError::UnknownError;
    ZP_DEBUG_TUPLE(Error, ZP_FIELD(error))
  };
  std::variant<Join, Leave, ByofbInput, Close, Error> value;
  ZP_DEBUG_VARIANT()
};

// Tags 0 to 4 in declaration order.
struct StreamControl {
  struct Leave {
    ZP_DEBUG_RECORD(Leave)
  };
  struct Pause {
    ZP_DEBUG_RECORD(Pause)
  };
  struct Unpause {
    ZP_DEBUG_RECORD(Unpause)
  };
  struct ForceSegment {
    ZP_DEBUG_RECORD(ForceSegment)
  };
  struct BitrateChange {
    std::uint32_t bitrate = 0;
    ZP_DEBUG_TUPLE(BitrateChange, ZP_FIELD(bitrate))
  };
  std::variant<Leave, Pause, Unpause, ForceSegment, BitrateChange> value;
  ZP_DEBUG_VARIANT()
};

// Which side asked for a bitrate change.
#define ZP_BITRATE_CHANGE_SIDE(ENTRY) ENTRY(Ours, 0) ENTRY(Theirs, 1)
ZP_ENUM(BitrateChangeSide, std::uint32_t, ZP_BITRATE_CHANGE_SIDE)
#undef ZP_BITRATE_CHANGE_SIDE

struct WidthHeightFps {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::optional<models::zephane::OwnedVideoCodec> source_codec;
  ZP_DEBUG_RECORD(WidthHeightFps, ZP_FIELD(width), ZP_FIELD(height), ZP_FIELD(fps),
                     ZP_FIELD(source_codec))
};

}  // namespace zp
