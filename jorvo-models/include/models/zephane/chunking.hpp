#pragma once

// Cutting long messages into ChunkPart pieces. The piece index and count are
// single bytes, so a message that needs more than 255 pieces is refused
// rather than sent with a count that wrapped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "jorvo/jorvo.hpp"
#include "models/zephane/header.hpp"
#include "models/zephane/media.hpp"

namespace models::zephane {

inline constexpr std::size_t kPieceSize = 16'000;
inline constexpr std::size_t kMaxPieces = 255;
// A written video datagram up to this size goes as one message.
inline constexpr std::size_t kMaxWholeVideoDatagram = 15'999;

struct TooManyPieces {
  std::uint64_t message_size = 0;
};
std::string to_string(const TooManyPieces& error);

constexpr bool goes_whole(std::size_t written_video_datagram) {
  return written_video_datagram <= kMaxWholeVideoDatagram;
}

// Pieces of kPieceSize bytes in order, the last one shorter; an empty message gives none.
jorvo::Result<std::vector<jorvo::Bytes>, TooManyPieces> split_into_pieces(jorvo::Bytes message);

// The media datagrams that carry a written video datagram too long to go whole;
// joined in index order their pieces are exactly `written`.
jorvo::Result<std::vector<MediaDatagram>, TooManyPieces> video_chunk_datagrams(const DatagramHeader& header,
                                                                              std::uint16_t chunk_id,
                                                                              jorvo::Bytes written);

// One arbitrary datagram per piece of a user message, all with the same chunk id and context.
jorvo::Result<std::vector<ArbitraryDatagram>, TooManyPieces> arbitrary_datagrams(const DatagramHeader& header,
                                                                                std::uint16_t chunk_id,
                                                                                ArbitraryContext context,
                                                                                jorvo::Bytes message);

}  // namespace models::zephane
