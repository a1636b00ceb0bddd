/*
 * Receives and sends user messages that travel as numbered pieces. on_message() decodes a piece,
 * feeds it to the assembler and, once a message is whole, queues it as a PeerEvent without
 * waiting. send_pieces() goes the other way: it splits a message and passes the encoded pieces to
 * a sink one by one until one fails.
 */
#include "network/peer/arbitrary_handler.hpp"

#include <utility>

#include "models/zephane/chunking.hpp"
#include "models/zephane/media.hpp"
#include "zp/debug.hpp"
#include "zp/log.hpp"

namespace zp::network::peer {

namespace {
constexpr char kArbitraryHandlerTarget[] = "runtime::network::peer::arbitrary_handler";
}

ArbitraryHandler::ArbitraryHandler(PeerId their_peer_id, PeerId our_peer_id, std::string channel_name,
                                   task::Sender<PeerEvent> events, std::uint32_t reliability, AssemblyOptions options)
    : their_peer_id_(their_peer_id),
      our_peer_id_(our_peer_id),
      channel_name_(std::move(channel_name)),
      events_(std::move(events)),
      reliability_(reliability),
      assembler_(std::move(options.clock), options.limits) {}

void ArbitraryHandler::on_message(std::span<const std::uint8_t> bytes) {
  // The ids go in sender first, mirroring the header that send_pieces() builds on the other side.
  auto decoded =
      models::zephane::ArbitraryDatagram::deserialize_checked(bytes, their_peer_id_.value, our_peer_id_.value);
  if (!decoded.ok()) {
    ZP_LOG_WARN(kArbitraryHandlerTarget, "Got invalid ArbitraryDatagram on user channel '{}': {}", channel_name_,
                debug_string(decoded.error()));
    return;
  }
  const auto &datagram = *decoded;
  // Held to the end, so that adding, delivering and sweeping for one datagram do not mix with
  // another call's.
  std::lock_guard lock(mutex_);
  // Gives a message only when this piece completes its group; otherwise the pieces wait in the
  // assembler.
  auto whole = assembler_.add(datagram.part.chunk_id, datagram.part.index, datagram.part.count, datagram.part.data);
  if (whole) {
    // Wire contexts 1..3 are the host's kinds; 0 (Invalid) is decoded only to be discarded.
    if (auto context = MessageContext::from_kind(static_cast<std::uint32_t>(datagram.context),
                                                 datagram.header.sync_key)) {
      PeerEvent event{PeerEvent::Message{channel_name_, std::move(*whole), *context}};
      // Does not wait for room, so a slow consumer cannot hold up the caller or the lock. A
      // message that finds the queue full or closed is logged and dropped.
      switch (events_.try_send(std::move(event))) {
        case task::SendStatus::Ok:
          break;
        case task::SendStatus::Full:
          ZP_LOG_WARN(kArbitraryHandlerTarget,
                      "Failed to send message on user channel '{}' to runtime: Full(..)", channel_name_);
          return;
        case task::SendStatus::Closed:
          ZP_LOG_WARN(kArbitraryHandlerTarget,
                      "Failed to send message on user channel '{}' to runtime: Closed(..)", channel_name_);
          return;
      }
    }
  }
  // Only with a reliability of 0 are overdue incomplete groups given up here. The sweep runs on
  // arriving datagrams, so a silent channel is not swept.
  if (reliability_ == 0) {
    if (const std::size_t dropped = assembler_.sweep(); dropped > 0) {
      ZP_LOG_WARN(kArbitraryHandlerTarget, "Packet loss detected; {} chunk group(s) exceeded maximum age", dropped);
    }
  }
}

Result<void> send_pieces(PeerId our_peer_id, PeerId their_peer_id, std::uint16_t chunk_id, std::uint32_t context,
                         std::uint32_t sync_key, std::span<const std::uint8_t> data, const PieceSink &sink) {
  // The C interface refuses these already; this guards the runtime's own callers.
  if (context < 1 || context > 3) {
    return Error(ErrorKind::InvalidInput, "Invalid message context " + std::to_string(context) + " (1 to 3)");
  }
  const models::zephane::DatagramHeader header{models::zephane::DATAGRAM_MAGIC, sync_key, our_peer_id.value,
                                               their_peer_id.value};
  auto pieces = models::zephane::arbitrary_datagrams(header, chunk_id,
                                                     static_cast<models::zephane::ArbitraryContext>(context), data);
  if (!pieces.ok()) return Error(ErrorKind::InvalidInput, models::zephane::to_string(pieces.error()));
  jorvo::Buffer buffer;
  // One buffer serves all pieces; the extra room is for what the encoding adds to the data.
  buffer.reserve(models::zephane::kPieceSize + 64);
  for (const auto &piece : *pieces) {
    // The next piece overwrites the bytes, so the sink must have used or copied them by the time
    // it returns.
    buffer.clear();
    if (auto written = piece.serialize_into(buffer); !written.ok()) {
      return Error(ErrorKind::InvalidInput, "Could not encode a user message piece: " + jorvo::to_string(written.error()));
    }
    // Stops at the first failure. Pieces already handed over are not taken back, so the receiver
    // may hold an incomplete group.
    if (auto sent = sink(buffer); !sent.ok()) return sent;
  }
  return {};
}

}  // namespace zp::network::peer
