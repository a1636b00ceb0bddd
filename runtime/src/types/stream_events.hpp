#pragma once

// What an outbound stream reports, and the commands to the loop that serves
// one peer on one stream.
#include <cstdint>
#include <optional>
#include <variant>

#include "jorvo/traits.hpp"
#include "models/zephane/logic.hpp"
#include "types/peer_id.hpp"
#include "types/remote_input.hpp"

namespace zp {

using models::zephane::StreamError;

// Tags 0 to 4 in declaration order.
struct OutboundStreamEvent {
  struct Join {
    PeerId peer_id;
    JORVO_DEBUG_TUPLE(Join, JORVO_FIELD(peer_id))
  };
  struct Leave {
    PeerId peer_id;
    JORVO_DEBUG_TUPLE(Leave, JORVO_FIELD(peer_id))
  };
  // Input of a joined peer to a stream fed with the host application's frames.
  struct ByofbInput {
    PeerId peer_id;
    RemoteInput input;
    JORVO_DEBUG_TUPLE(ByofbInput, JORVO_FIELD(peer_id), JORVO_FIELD(input))
  };
  struct Close {
    std::optional<PeerId> peer_id;
    JORVO_DEBUG_TUPLE(Close, JORVO_FIELD(peer_id))
  };
  struct Error {
    StreamError error = StreamError::UnknownError;
    JORVO_DEBUG_TUPLE(Error, JORVO_FIELD(error))
  };
  std::variant<Join, Leave, ByofbInput, Close, Error> value;
  JORVO_DEBUG_VARIANT()
};

// Tags 0 to 4 in declaration order.
struct StreamControl {
  struct Leave {
    JORVO_DEBUG_RECORD(Leave)
  };
  struct Pause {
    JORVO_DEBUG_RECORD(Pause)
  };
  struct Unpause {
    JORVO_DEBUG_RECORD(Unpause)
  };
  struct ForceSegment {
    JORVO_DEBUG_RECORD(ForceSegment)
  };
  struct BitrateChange {
    std::uint32_t bitrate = 0;
    JORVO_DEBUG_TUPLE(BitrateChange, JORVO_FIELD(bitrate))
  };
  std::variant<Leave, Pause, Unpause, ForceSegment, BitrateChange> value;
  JORVO_DEBUG_VARIANT()
};

// Which side asked for a bitrate change.
#define ZP_BITRATE_CHANGE_SIDE(ENTRY) ENTRY(Ours, 0) ENTRY(Theirs, 1)
JORVO_ENUM(BitrateChangeSide, std::uint32_t, ZP_BITRATE_CHANGE_SIDE)
#undef ZP_BITRATE_CHANGE_SIDE

struct WidthHeightFps {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::optional<models::zephane::OwnedVideoCodec> source_codec;
  JORVO_DEBUG_RECORD(WidthHeightFps, JORVO_FIELD(width), JORVO_FIELD(height), JORVO_FIELD(fps),
                     JORVO_FIELD(source_codec))
};

}  // namespace zp
