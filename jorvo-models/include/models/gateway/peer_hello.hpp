#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "jorvo/jorvo.hpp"

namespace models::gateway {

// How the host introduces itself when it opens the gateway WebSocket. It
// travels in the upgrade request, never in a frame; the host only writes it.
struct PeerHello {
  std::string_view api_key;
  std::uint64_t peer_id = 0;
  std::string_view external_id;
  JORVO_RECORD(PeerHello, ZP_FIELD(api_key), ZP_FIELD(peer_id), ZP_FIELD(external_id))
};

// The value of the upgrade request's Sec-WebSocket-Protocol header:
// "handshake, " and the hello's encoding in URL-safe base64 without padding.
jorvo::Result<std::string, jorvo::SerializationError> handshake_protocol(const PeerHello& hello);

// URL-safe base64 (RFC 4648 section 5) without padding.
std::string base64url(jorvo::Bytes bytes);

}  // namespace models::gateway
