#pragma once

// What a gateway connection reports to its event task, and the answers to
// connection requests in both directions.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "jorvo/traits.hpp"
#include "models/zephane/logic.hpp"
#include "task/oneshot.hpp"
#include "types/peer_id.hpp"

namespace zp {

using models::zephane::StreamError;

// UDP ports for a peer's transport connection: start..end.
struct PortRange {
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  bool operator==(const PortRange&) const = default;
};
void jorvo_debug(std::string& out, const PortRange& range);

struct PeerConfig {
  std::optional<PortRange> ports;  // none: no range was given
  JORVO_DEBUG_RECORD(PeerConfig, JORVO_FIELD(ports))
};

// The host's answer to a connection request.
struct RequestResponse {
  struct Accept {
    PeerConfig config;
    JORVO_DEBUG_TUPLE(Accept, JORVO_FIELD(config))
  };
  struct Reject {
    std::string reason;
    JORVO_DEBUG_RECORD(Reject, JORVO_FIELD(reason))
  };
  std::variant<Accept, Reject> value;
  JORVO_DEBUG_VARIANT()
};

struct IncomingConnectionRequest {
  PeerId their_peer_id;
  ExternalId their_external_id;
  ConnectionRequestId connection_request_id;
  task::OneshotSender<RequestResponse> respond;
  JORVO_DEBUG_RECORD(IncomingConnectionRequest, JORVO_FIELD(their_peer_id), JORVO_FIELD(their_external_id),
                     JORVO_FIELD(connection_request_id), JORVO_FIELD(respond))
};

// Tags 0 to 3 in declaration order.
struct ConnectionEvent {
  struct ConnectionLost {
    StreamError error = StreamError::UnknownError;
    JORVO_DEBUG_TUPLE(ConnectionLost, JORVO_FIELD(error))
  };
  struct Request {
    IncomingConnectionRequest request;
    JORVO_DEBUG_TUPLE(Request, JORVO_FIELD(request))
  };
  // A peer whose transport connected.
  struct Join {
    PeerId peer_id;
    JORVO_DEBUG_TUPLE(Join, JORVO_FIELD(peer_id))
  };
  // A peer whose transport failed.
  struct Leave {
    PeerId peer_id;
    JORVO_DEBUG_TUPLE(Leave, JORVO_FIELD(peer_id))
  };
  std::variant<ConnectionLost, Request, Join, Leave> value;
  JORVO_DEBUG_VARIANT()
};

// The remote side's answer to a connection request this host made.
struct TheirConnectionResponse {
  struct Accepted {
    ConnectionRequestId connection_request_id;
    ExternalId external_id;
    JORVO_DEBUG_RECORD(Accepted, JORVO_FIELD(connection_request_id), JORVO_FIELD(external_id))
  };
  struct Rejected {
    std::string reason;
    JORVO_DEBUG_RECORD(Rejected, JORVO_FIELD(reason))
  };
  std::variant<Accepted, Rejected> value;
  JORVO_DEBUG_VARIANT()
};

}  // namespace zp
