#pragma once

// Commands to the gateway link of a connection.
#include <optional>
#include <string>
#include <variant>

#include "jorvo/traits.hpp"
#include "zp/types/connection_events.hpp"
#include "zp/task/oneshot.hpp"
#include "zp/types/peer_id.hpp"

namespace zp {

// What a Connect command answers: the remote's response, or nothing when the
// gateway reported the remote gone away.
struct ConnectOutcome {
  std::optional<TheirConnectionResponse> response;
  ZP_DEBUG_RECORD(ConnectOutcome, ZP_FIELD(response))
};

// The signalling content exchanged through the gateway for one connection request.
struct SignalingPayload {
  struct Offer {
    std::string sdp_string;
    ZP_DEBUG_RECORD(Offer, ZP_FIELD(sdp_string))
  };
  struct Answer {
    std::string sdp_string;
    ZP_DEBUG_RECORD(Answer, ZP_FIELD(sdp_string))
  };
  struct Candidate {
    std::string ice_string;
    ZP_DEBUG_RECORD(Candidate, ZP_FIELD(ice_string))
  };
  std::variant<Offer, Answer, Candidate> value;
  ZP_DEBUG_VARIANT()
};

// Tags 0 to 2 in declaration order.
struct RelayCommand {
  struct Connect {
    PeerId peer_id;
    task::OneshotSender<ConnectOutcome> send_result;
    ZP_DEBUG_RECORD(Connect, ZP_FIELD(peer_id), ZP_FIELD(send_result))
  };
  struct RespondToRequest {
    ConnectionRequestId connection_request_id;
    PeerId peer_id;
    RequestResponse response;
    ZP_DEBUG_RECORD(RespondToRequest, ZP_FIELD(connection_request_id), ZP_FIELD(peer_id),
                       ZP_FIELD(response))
  };
  struct SendPeerInformation {
    ConnectionRequestId connection_request_id;
    PeerId peer_id;
    SignalingPayload peer_information;
    ZP_DEBUG_RECORD(SendPeerInformation, ZP_FIELD(connection_request_id), ZP_FIELD(peer_id),
                       ZP_FIELD(peer_information))
  };
  std::variant<Connect, RespondToRequest, SendPeerInformation> value;
  ZP_DEBUG_VARIANT()
};

}  // namespace zp
