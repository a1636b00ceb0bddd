#pragma once
// User channels: the receiving side of one channel (pieces in, whole messages
// out to the peer's event queue) and the cutting of an outgoing message into
// pieces.
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "network/chunk/chunk_assembler.hpp"
#include "zp/result.hpp"
#include "zp/task/bounded_queue.hpp"
#include "zp/types/peer_events.hpp"
#include "zp/types/peer_id.hpp"

namespace zp::network::peer {

// Replaceable for tests: the clock that ages incomplete groups, and the bounds.
struct AssemblyOptions {
  chunk::MonotonicClock clock = chunk::steady_clock();
  chunk::Limits limits;
};

class ArbitraryHandler {
 public:
  // reliability: the remote's reliable flag for a channel it opened, the host
  // application's value for one the host made. Only 0 sweeps stale groups.
  ArbitraryHandler(PeerId their_peer_id, PeerId our_peer_id, std::string channel_name,
                   task::Sender<PeerEvent> events, std::uint32_t reliability, AssemblyOptions options = {});

  // The channel's message callback: runs on a transport thread, never waits.
  void on_message(std::span<const std::uint8_t> bytes);

  const std::string &channel_name() const { return channel_name_; }

 private:
  const PeerId their_peer_id_;
  const PeerId our_peer_id_;
  const std::string channel_name_;
  task::Sender<PeerEvent> events_;
  const std::uint32_t reliability_;
  std::mutex mutex_;
  chunk::ChunkAssembler assembler_;
};

// Hands one encoded piece to the channel; an error ends the message.
using PieceSink = std::function<Result<void>(std::span<const std::uint8_t>)>;

// Cuts `data` into pieces of at most 16,000 bytes, encodes each as an
// ArbitraryDatagram from `our_peer_id` to `their_peer_id` and hands them to
// `sink` in order, through one reused buffer. Empty data sends nothing. Refuses,
// before anything is sent, a context outside 1..3 and data that needs more
// than 255 pieces. Pieces already handed on stay sent when a later one fails.
Result<void> send_pieces(PeerId our_peer_id, PeerId their_peer_id, std::uint16_t chunk_id, std::uint32_t context,
                         std::uint32_t sync_key, std::span<const std::uint8_t> data, const PieceSink &sink);

}  // namespace zp::network::peer
