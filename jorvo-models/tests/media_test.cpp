// Media and arbitrary datagrams, and cutting long messages into pieces.
#include <gtest/gtest.h>

#include <numeric>

#include "support/peer_cases.hpp"

using namespace models::zephane;
using cases::kFromPeer;

namespace {

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, so the
// calling test still goes on to its next list of samples.
template <class T>
void expect_round_trips(const std::vector<T>& samples) {
  for (const T& d : samples) {
    jorvo::Buffer out;
    auto w = d.serialize_into(out);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.value(), d.serialized_size());
    auto r = T::deserialize(out);
    ASSERT_TRUE(r.ok()) << jorvo::to_string(r.error());
    EXPECT_EQ(r->consumed, out.size());
    EXPECT_EQ(cases::encode(r->value), out) << zp::debug_string(d);
  }
}

// The bytes wrap after 255, so long inputs repeat every 256 bytes. A 16,000-byte piece is not a
// multiple of that (remainder 128), so joining two neighbouring full pieces in the wrong order
// would show.
std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

}  // namespace

TEST(Media, WireCases) {
  for (const auto& c : cases::kMediaCases) {
    EXPECT_EQ(cases::outcome<MediaDatagram>(cases::with_header(c.hex)), c.outcome) << c.name;
  }
}

TEST(Arbitrary, WireCases) {
  for (const auto& c : cases::kArbitraryCases) {
    EXPECT_EQ(cases::outcome<ArbitraryDatagram>(cases::with_header(c.hex)), c.outcome) << c.name;
  }
}

TEST(Media, EveryBranchRoundTrips) {
  expect_round_trips(cases::media_samples());
  expect_round_trips(cases::arbitrary_samples());
}

// The sizes nest: 169 for the frame, plus 5 for length and tag is 174, plus the 24-byte header is
// 198.
TEST(Media, VideoFrameSizesAndLayout) {
  const auto data = counting_bytes(100);
  const Rect masks[] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  const MediaDatagram d{kFromPeer, {VideoFrame{data, 1, FrameKind::Key, 2, {0, 0, 640, 480}, masks}}};
  EXPECT_EQ(jorvo::serialized_size(std::get<VideoFrame>(d.body.value)), 169u);
  EXPECT_EQ(d.body.serialized_size(), 174u);
  EXPECT_EQ(d.serialized_size(), 198u);
  const auto bytes = cases::encode(d);
  ASSERT_EQ(bytes.size(), 198u);
  auto prefix = cases::encode(kFromPeer);
  // 0xa9 is the frame's 169 bytes, without length and tag; 0x64 is the count of the 100 data
  // bytes, which come first in the frame.
  const auto rest = hex("a9 00 00 00 | 01 | 64 00 00 00");
  prefix.insert(prefix.end(), rest.begin(), rest.end());
  prefix.insert(prefix.end(), data.begin(), data.end());
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), bytes.begin()));
  // The mask rectangles close the datagram: x, y, width, height each.
  EXPECT_EQ(jorvo::Buffer(bytes.end() - 36, bytes.end()),
            hex("02 00 00 00 | 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 |"
                " 05 00 00 00 06 00 00 00 07 00 00 00 08 00 00 00"));
}

// Each sum is the branch's fixed bytes, including length and tag, plus its variable contents. A
// chunk part has 8 fixed bytes: it takes 5 + 8 = 13 in a media body, but an arbitrary datagram
// carries it without a union, after the header and 4 bytes of context, 24 + 4 + 8 = 36.
TEST(Media, SizeFormulas) {
  const std::uint8_t d[10] = {};
  const Rect masks[3] = {};
  EXPECT_EQ((MediaBody{VideoFrame{d, 0, {}, 0, {}, masks}}.serialized_size()), 42u + 10 + 16 * 3);
  EXPECT_EQ((MediaBody{PointerFrame{d}}.serialized_size()), 43u + 10);
  EXPECT_EQ((MediaBody{AudioFrame{d}}.serialized_size()), 14u + 10);
  EXPECT_EQ((MediaBody{ChunkPart{1, 0, 1, d}}.serialized_size()), 13u + 10);
  EXPECT_EQ(MediaBody{}.serialized_size(), 5u);
  EXPECT_EQ(MediaDatagram::min_serialized_size(), 29u);
  EXPECT_EQ(ArbitraryDatagram::min_serialized_size(), 36u);
  EXPECT_EQ((ArbitraryDatagram{kFromPeer, ChunkPart{1, 0, 1, d}}.serialized_size()), 36u + 10);
  EXPECT_EQ(cases::encode(ArbitraryDatagram{kFromPeer, ChunkPart{}}).size(), 36u);
}

// A default body has a size, yet writing it fails. The header and the 4-byte length are already in
// the buffer by then and stay there, so after a failed write the caller must not send what it
// holds. The encode helper drops the status and would return those 28 bytes.
TEST(Media, UnknownBodyCannotBeWritten) {
  jorvo::Buffer out;
  auto w = MediaDatagram{kFromPeer, {}}.serialize_into(out);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(jorvo::to_string(w.error()), "Serialization Error, cannot write unknown union value");
  EXPECT_EQ(out.size(), 28u);
}

TEST(Chunking, VideoDatagramsGoWholeUpTo15999Bytes) {
  // The limit is exclusive: a message of exactly 16,000 bytes is no longer sent whole, although it
  // fills just one piece.
  EXPECT_TRUE(goes_whole(15'999));
  EXPECT_FALSE(goes_whole(16'000));

  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  // The sizes cover one exactly full piece, a last piece of a single byte, and a last piece that
  // is half full.
  for (const Case& c : {Case{16'000, {16'000}}, Case{32'001, {16'000, 16'000, 1}}, Case{40'000, {16'000, 16'000, 8'000}}}) {
    const auto written = counting_bytes(c.size);
    auto parts = video_chunk_datagrams(kFromPeer, 0xFFFF, written);
    ASSERT_TRUE(parts.ok());
    ASSERT_EQ(parts->size(), c.pieces.size());
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < parts->size(); ++i) {
      // Each piece travels and is read back as its own datagram.
      const auto bytes = cases::encode((*parts)[i]);
      // The decode checks source and destination, so this also proves that each piece carries the
      // header it was given.
      auto r = MediaDatagram::deserialize_checked(bytes, cases::kPeer, cases::kHost);
      ASSERT_TRUE(r.ok());
      const auto& part = std::get<ChunkPart>(r->body.value);
      EXPECT_EQ(part.chunk_id, 0xFFFF);
      EXPECT_EQ(part.index, i);
      EXPECT_EQ(part.count, c.pieces.size());
      EXPECT_EQ(part.data.size(), c.pieces[i]);
      joined.insert(joined.end(), part.data.begin(), part.data.end());
    }
    EXPECT_EQ(joined, written) << c.size;
  }
}

TEST(Chunking, AMessageNeedingMoreThan255PiecesIsRefused) {
  // 255 * 16,000 = 4,080,000 bytes is the largest message that can be split; its last piece is
  // full.
  const std::vector<std::uint8_t> largest(255 * kPieceSize);
  auto ok = split_into_pieces(largest);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 255u);

  // One more byte would need a 256th piece. Both builders must return the error and not a
  // shortened list.
  const std::vector<std::uint8_t> too_large(255 * kPieceSize + 1);
  auto video = video_chunk_datagrams(kFromPeer, 1, too_large);
  ASSERT_FALSE(video.ok());
  EXPECT_EQ(to_string(video.error()), "a message of 4080001 bytes needs more than 255 pieces");
  EXPECT_FALSE(arbitrary_datagrams(kFromPeer, 1, ArbitraryContext::Standalone, too_large).ok());
}

TEST(Chunking, UserMessagesKeepTheirChunkIdAndContext) {
  const auto message = counting_bytes(40'000);
  auto parts = arbitrary_datagrams(kFromPeer, 77, ArbitraryContext::Response, message);
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts->size(), 3u);
  // Pieces of one message share chunk id, count, context and sync key; 40,000 bytes make two full
  // pieces and one of 8,000.
  for (const auto& p : *parts) {
    EXPECT_EQ(p.part.chunk_id, 77);
    EXPECT_EQ(p.part.count, 3);
    EXPECT_EQ(p.context, ArbitraryContext::Response);
    EXPECT_EQ(p.header.sync_key, kFromPeer.sync_key);
  }
  EXPECT_EQ((*parts)[2].part.data.size(), 8'000u);
  // An empty message makes no piece.
  auto none = arbitrary_datagrams(kFromPeer, 78, ArbitraryContext::Standalone, {});
  // Success with an empty list is not an error, so a caller that loops over the pieces simply
  // sends nothing.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}
