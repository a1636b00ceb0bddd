/*
 * Defines the gateway messages as nested records and tagged unions. A GatewayDatagram holds a
 * header and a GatewayBody, whose tag selects a request, response, alert or forwardable; all but
 * the alert contain a second union with its own tag. Text fields are string_views and own nothing,
 * so the bytes behind them must outlive the message.
 */
#pragma once

// Messages between the host and the cloud gateway: one GatewayDatagram per
// binary WebSocket frame.
#include <cstdint>
#include <string_view>
#include <variant>

#include "jorvo/jorvo.hpp"
#include "models/gateway/enums.hpp"

namespace models::gateway {

using PeerId = std::uint64_t;

struct GatewayHeader {
  std::uint32_t sync_key = 0;
  JORVO_RECORD(GatewayHeader, ZP_FIELD(sync_key))
};

struct InitConnectionRequest {
  PeerId target_peer_id = 0;
  Transport desired_transport = Transport::Invalid;
  JORVO_RECORD(InitConnectionRequest, ZP_FIELD(target_peer_id), ZP_FIELD(desired_transport))
};

// Starts out holding Unknown, the first alternative, which cannot be written; set a real request
// before serializing.
struct GatewayRequestBody {
  std::variant<jorvo::Unknown, InitConnectionRequest> value;
  JORVO_UNION(GatewayRequestBody, 1)
};

// Has no fields, so its tag in GatewayResponseBody is all it conveys.
struct GatewayHello {
  JORVO_RECORD(GatewayHello)
};

struct GatewayResponseBody {
  std::variant<jorvo::Unknown, GatewayHello> value;
  JORVO_UNION(GatewayResponseBody, 1)
};

// Fields are encoded in the order listed. With the external id "ab" the size is 8 + (4 + 2) + 4 +
// 16 + 8 = 42 bytes, so reordering ZP_FIELD entries changes the wire format.
struct ConnectionRequest {
  PeerId source_peer_id = 0;
  std::string_view source_external_id;
  Transport desired_transport = Transport::Invalid;
  jorvo::Guid id;
  jorvo::Date expiration_date;
  JORVO_RECORD(ConnectionRequest, ZP_FIELD(source_peer_id), ZP_FIELD(source_external_id),
               ZP_FIELD(desired_transport), ZP_FIELD(id), ZP_FIELD(expiration_date))
};

struct AcceptedConnectionRequest {
  PeerId source_peer_id = 0;
  std::string_view source_external_id;
  jorvo::Guid id;
  JORVO_RECORD(AcceptedConnectionRequest, ZP_FIELD(source_peer_id), ZP_FIELD(source_external_id),
               ZP_FIELD(id))
};

struct RejectedConnectionRequest {
  PeerId source_peer_id = 0;
  std::string_view source_external_id;
  jorvo::Guid id;
  std::string_view reason;
  JORVO_RECORD(RejectedConnectionRequest, ZP_FIELD(source_peer_id), ZP_FIELD(source_external_id),
               ZP_FIELD(id), ZP_FIELD(reason))
};

// data is a session description or one ICE candidate line, as _type says.
struct PeerSignalingInformation {
  jorvo::Guid id;
  SignalingType _type = SignalingType::Invalid;
  std::string_view data;
  JORVO_RECORD(PeerSignalingInformation, ZP_FIELD(id), ZP_FIELD(_type), ZP_FIELD(data))
};

// Tags pair with the alternatives after Unknown by position: 1 is ConnectionRequest and 4 is
// PeerSignalingInformation. Add new kinds at the end of both lists.
struct GatewayForwardableBody {
  std::variant<jorvo::Unknown, ConnectionRequest, AcceptedConnectionRequest, RejectedConnectionRequest,
               PeerSignalingInformation>
      value;
  JORVO_UNION(GatewayForwardableBody, 1, 2, 3, 4)
};

struct GatewayRequest {
  GatewayRequestBody body;
  JORVO_RECORD(GatewayRequest, ZP_FIELD(body))
};

struct GatewayResponse {
  GatewayResponseBody body;
  JORVO_RECORD(GatewayResponse, ZP_FIELD(body))
};

// Two 32-bit values, 8 bytes in all; a default alert encodes as zeros.
struct GatewayAlert {
  AlertLevel level = AlertLevel::Unknown;
  AlertDescription description = AlertDescription::CloseNotify;
  JORVO_RECORD(GatewayAlert, ZP_FIELD(level), ZP_FIELD(description))
};

// Adds 13 bytes around the inner message: 8 for the target id, 4 for the length and 1 for the tag.
struct GatewayForwardable {
  PeerId target_peer_id = 0;
  GatewayForwardableBody body;
  JORVO_RECORD(GatewayForwardable, ZP_FIELD(target_peer_id), ZP_FIELD(body))
};

struct GatewayBody {
  std::variant<jorvo::Unknown, GatewayRequest, GatewayResponse, GatewayAlert, GatewayForwardable> value;
  JORVO_UNION(GatewayBody, 1, 2, 3, 4)
};

struct GatewayDatagram {
  GatewayHeader header;
  GatewayBody body;
  JORVO_RECORD(GatewayDatagram, ZP_FIELD(header), ZP_FIELD(body))
};

}  // namespace models::gateway
