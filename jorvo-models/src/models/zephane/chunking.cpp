/*
 * Cuts a long message into pieces of at most kPieceSize bytes and wraps them as media or
 * user-message datagrams. Both builders go through per_piece, which splits, numbers the pieces
 * from 0 and calls the builder's lambda. Nothing copies the message: pieces and datagrams point
 * into it, so it must live until they are written.
 */
#include "models/zephane/chunking.hpp"

#include <algorithm>

namespace models::zephane {

std::string to_string(const TooManyPieces& error) {
  return "a message of " + std::to_string(error.message_size) + " bytes needs more than " +
         std::to_string(kMaxPieces) + " pieces";
}

jorvo::Result<std::vector<jorvo::Bytes>, TooManyPieces> split_into_pieces(jorvo::Bytes message) {
  // Division rounded up: 40,000 bytes at 16,000 each give 55,999 / 16,000 = 3 pieces, the last of
  // 8,000. An empty message gives 0 pieces, hence an empty list and no error.
  const std::uint64_t count = (std::uint64_t{message.size()} + kPieceSize - 1) / kPieceSize;
  if (count > kMaxPieces) return TooManyPieces{message.size()};
  std::vector<jorvo::Bytes> pieces;
  pieces.reserve(count);
  for (std::size_t offset = 0; offset < message.size(); offset += kPieceSize) {
    pieces.push_back(message.subspan(offset, std::min(kPieceSize, message.size() - offset)));
  }
  return pieces;
}

namespace {

// Calls make(index, count, piece) for every piece.
template <class Datagram, class Make>
jorvo::Result<std::vector<Datagram>, TooManyPieces> per_piece(jorvo::Bytes message, Make make) {
  auto pieces = split_into_pieces(message);
  if (!pieces.ok()) return pieces.error();
  // The narrowing keeps the value only while kMaxPieces is at most 255.
  const auto count = static_cast<std::uint8_t>(pieces->size());
  std::vector<Datagram> out;
  out.reserve(count);
  for (std::size_t i = 0; i < pieces->size(); ++i) out.push_back(make(static_cast<std::uint8_t>(i), count, (*pieces)[i]));
  return out;
}

}  // namespace

jorvo::Result<std::vector<MediaDatagram>, TooManyPieces> video_chunk_datagrams(const DatagramHeader& header,
                                                                              std::uint16_t chunk_id,
                                                                              jorvo::Bytes written) {
  // The pieces of one message share the header, and so its sync key, and the chunk id; only index
  // and data differ.
  return per_piece<MediaDatagram>(written, [&](std::uint8_t index, std::uint8_t count, jorvo::Bytes piece) {
    return MediaDatagram{header, {ChunkPart{chunk_id, index, count, piece}}};
  });
}

jorvo::Result<std::vector<ArbitraryDatagram>, TooManyPieces> arbitrary_datagrams(const DatagramHeader& header,
                                                                                std::uint16_t chunk_id,
                                                                                ArbitraryContext context,
                                                                                jorvo::Bytes message) {
  return per_piece<ArbitraryDatagram>(message, [&](std::uint8_t index, std::uint8_t count, jorvo::Bytes piece) {
    return ArbitraryDatagram{header, ChunkPart{chunk_id, index, count, piece}, context};
  });
}

}  // namespace models::zephane
