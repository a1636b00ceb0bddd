#pragma once

// What one peer connection reports to its event task.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "jorvo/traits.hpp"
#include "models/zephane/input.hpp"
#include "models/zephane/logic.hpp"
#include "zp/result.hpp"
#include "zp/task/oneshot.hpp"
#include "zp/types/input_filter.hpp"
#include "zp/types/peer_id.hpp"

namespace zp {

using models::zephane::InputPermission;

// The state of a peer's transport connection, as the transport reports it.
#define ZP_CONNECTION_STATE(ENTRY) \
  ENTRY(New, 0) ENTRY(Connecting, 1) ENTRY(Connected, 2) ENTRY(Disconnected, 3) ENTRY(Failed, 4)
ZP_ENUM(ConnectionState, std::uint32_t, ZP_CONNECTION_STATE)
#undef ZP_CONNECTION_STATE

#define ZP_CHANNEL_RELIABILITY(ENTRY) ENTRY(Unreliable, 0) ENTRY(Reliable, 1)
ZP_ENUM(ChannelReliability, std::uint32_t, ZP_CHANNEL_RELIABILITY)
#undef ZP_CHANNEL_RELIABILITY

// The role of one message on a data channel.
struct MessageContext {
  struct Standalone {
    ZP_DEBUG_RECORD(Standalone)
  };
  struct Request {
    std::uint32_t sync_key = 0;
    ZP_DEBUG_RECORD(Request, ZP_FIELD(sync_key))
  };
  struct Response {
    std::uint32_t sync_key = 0;
    ZP_DEBUG_RECORD(Response, ZP_FIELD(sync_key))
  };
  std::variant<Standalone, Request, Response> value;
  ZP_DEBUG_VARIANT()

  // The C interface's form: kind 1 Standalone, 2 Request, 3 Response, with the
  // sync key beside it (0 for Standalone).
  std::uint32_t kind() const { return static_cast<std::uint32_t>(value.index()) + 1; }
  std::uint32_t sync_key() const;
  static std::optional<MessageContext> from_kind(std::uint32_t kind, std::uint32_t sync_key);
};

// Where an accepted stream takes its frames from.
struct StreamSource {
  struct HostFrames {};
  struct Desktop {};
  // Only these processes' windows are captured.
  struct AppIsolation {
    std::set<std::uint32_t> process_ids;
  };
  std::variant<HostFrames, Desktop, AppIsolation> value;
};

// Which display mode an accepted stream runs in.
struct ResolutionChoice {
  struct Keep {};
  // The supported mode closest to the peer's requested size and rate.
  struct ClosestToRequest {};
  // Exactly this size, or the set-up fails.
  struct Constant {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  std::variant<Keep, ClosestToRequest, Constant> value;
};

// The stream set-up's outcome: the new stream, or why there is none.
using StreamSetupOutcome = Result<StreamId, models::zephane::StreamError>;

// The host's acceptance of a stream request.
struct StreamAcceptance {
  std::shared_ptr<const stream::InputFilter> filter;  // none: every input passes
  StreamSource source;
  InputPermission input_level;
  ResolutionChoice resolution;
  task::OneshotSender<StreamSetupOutcome> outcome;
  // Told the new stream's id before the stream is announced, so that the
  // one who accepted can hold its events until the outcome reached the host.
  std::function<void(StreamId)> on_stream_id;
};

// The host's answer to a stream request: a rejection with its reason, or the
// acceptance.
struct StreamRequestAnswer {
  struct Rejection {
    std::string reason;
  };
  std::variant<Rejection, StreamAcceptance> value;
};

struct IncomingStreamRequest {
  PeerId their_peer_id;
  ExternalId their_external_id;
  InputPermission requested_input_level;
  bool supports_app_isolation = false;
  task::OneshotSender<StreamRequestAnswer> respond;
  ZP_DEBUG_RECORD(IncomingStreamRequest, ZP_FIELD(their_peer_id), ZP_FIELD(their_external_id),
                     ZP_FIELD(requested_input_level), ZP_FIELD(supports_app_isolation), ZP_FIELD(respond))
};

// Tags 0 to 4 in declaration order.
struct PeerEvent {
  // A data channel opened.
  struct DataChannel {
    std::string name;
    ChannelReliability reliability = ChannelReliability::Reliable;
    ZP_DEBUG_TUPLE(DataChannel, ZP_FIELD(name), ZP_FIELD(reliability))
  };
  // A message arrived on a user channel.
  struct Message {
    std::string channel_name;
    std::vector<std::uint8_t> data;
    MessageContext context;
    ZP_DEBUG_RECORD(Message, ZP_FIELD(channel_name), ZP_FIELD(data), ZP_FIELD(context))
  };
  struct StateChange {
    ConnectionState state = ConnectionState::New;
    ZP_DEBUG_TUPLE(StateChange, ZP_FIELD(state))
  };
  struct StreamRequest {
    IncomingStreamRequest request;
    ZP_DEBUG_TUPLE(StreamRequest, ZP_FIELD(request))
  };
  struct StreamAnnouncement {
    StreamId stream_id = 0;
    InputPermission input_level;
    float temporal_scale_factor = 1.0f;
    models::zephane::AudioConfig chosen_audio_config;
    models::zephane::OwnedVideoConfig chosen_video_config;
    ZP_DEBUG_RECORD(StreamAnnouncement, ZP_FIELD(stream_id), ZP_FIELD(input_level),
                       ZP_FIELD(temporal_scale_factor), ZP_FIELD(chosen_audio_config),
                       ZP_FIELD(chosen_video_config))
  };
  std::variant<DataChannel, Message, StateChange, StreamRequest, StreamAnnouncement> value;
  ZP_DEBUG_VARIANT()
};

}  // namespace zp
