#pragma once

// Commands to the gateway link of a connection.
#include <string>
#include <variant>

#include "jorvo/traits.hpp"
#include "types/connection_events.hpp"
#include "task/oneshot.hpp"
#include "types/peer_id.hpp"

namespace zp {

// What a Connect command answers (TheirConnectionResponse, or the failure when
// the target is not on the network); defined by the gateway link.
struct ConnectOutcome;

// The signalling content exchanged through the gateway for one connection request.
struct SignalingPayload {
  struct Offer {
    std::string sdp_string;
    JORVO_DEBUG_RECORD(Offer, JORVO_FIELD(sdp_string))
  };
  struct Answer {
    std::string sdp_string;
    JORVO_DEBUG_RECORD(Answer, JORVO_FIELD(sdp_string))
  };
  struct Candidate {
    std::string ice_string;
    JORVO_DEBUG_RECORD(Candidate, JORVO_FIELD(ice_string))
  };
  std::variant<Offer, Answer, Candidate> value;
  JORVO_DEBUG_VARIANT()
};

// Tags 0 to 2 in declaration order.
struct RelayCommand {
  struct Connect {
    PeerId peer_id;
    task::OneshotSender<ConnectOutcome> send_result;
    JORVO_DEBUG_RECORD(Connect, JORVO_FIELD(peer_id), JORVO_FIELD(send_result))
  };
  struct RespondToRequest {
    ConnectionRequestId connection_request_id;
    PeerId peer_id;
    RequestResponse response;
    JORVO_DEBUG_RECORD(RespondToRequest, JORVO_FIELD(connection_request_id), JORVO_FIELD(peer_id),
                       JORVO_FIELD(response))
  };
  struct SendPeerInformation {
    ConnectionRequestId connection_request_id;
    PeerId peer_id;
    SignalingPayload peer_information;
    JORVO_DEBUG_RECORD(SendPeerInformation, JORVO_FIELD(connection_request_id), JORVO_FIELD(peer_id),
                       JORVO_FIELD(peer_information))
  };
  std::variant<Connect, RespondToRequest, SendPeerInformation> value;
  JORVO_DEBUG_VARIANT()
};

}  // namespace zp
