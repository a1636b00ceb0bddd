#pragma once
// What a gateway connection tells a new peer about itself.
#include <cstdint>
#include <functional>
#include <span>

#include "zp/types/peer_id.hpp"

namespace zp::network::peer {

// Which side makes the offer and creates the four built-in channels.
enum class ChannelCreator : std::uint8_t { Ours = 0, Theirs = 1 };

struct PeerOptions {
  PeerId their_peer_id;
  PeerId our_peer_id;
  ExternalId their_external_id;
  ConnectionRequestId connection_request_id;
  ChannelCreator channel_creator = ChannelCreator::Theirs;
};

// What a channel's received messages go to; runs on a transport thread and
// must not wait.
using MessageHandler = std::function<void(std::span<const std::uint8_t>)>;

}  // namespace zp::network::peer
