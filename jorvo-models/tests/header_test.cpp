// The peer datagram header and the checked decode, on a datagram that is only a header.
#include <gtest/gtest.h>

#include "models/zephane/header.hpp"
#include "support/cases.hpp"

using namespace models::zephane;

namespace {

// With the header as the only field, the checked decode runs on a datagram that has no body, so a
// failure here can only come from the header or from missing bytes.
struct HeaderOnly {
  DatagramHeader header;
  JORVO_RECORD(HeaderOnly, ZP_FIELD(header))
  ZP_PEER_DATAGRAM(HeaderOnly)
};

constexpr std::uint64_t kPeer = 0x1111;
constexpr std::uint64_t kHost = 0x2222;

// The peer is the expected source and the host the expected destination, so the helper takes the
// receiving side's view.
std::string checked(const jorvo::Buffer& bytes) {
  auto r = HeaderOnly::deserialize_checked(bytes, kPeer, kHost);
  return r.ok() ? "ok" : to_string(r.error());
}

jorvo::Buffer datagram(std::uint32_t magic, std::uint64_t source, std::uint64_t destination) {
  return cases::encode(HeaderOnly{{magic, 5, source, destination}});
}

}  // namespace

TEST(DatagramHeader, LayoutIsMagicSyncKeySourceDestination) {
  const auto bytes = datagram(DATAGRAM_MAGIC, kPeer, kHost);
  // Integers go out low byte first: sync key 5 becomes 05 00 00 00, and the two 8-byte ids bring
  // the total to 4 + 4 + 8 + 8 = 24.
  EXPECT_EQ(bytes, hex("5a 65 70 68 | 05 00 00 00 | 11 11 00 00 00 00 00 00 | 22 22 00 00 00 00 00 00"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "Zeph");
  EXPECT_EQ(DatagramHeader::min_serialized_size(), 24u);
}

TEST(DatagramHeader, CheckedDecode) {
  const std::uint32_t reversed = 0x5A657068;  // "hpeZ"
  struct Case {
    const char* name;
    jorvo::Buffer bytes;
    const char* result;
  };
  // The rows with several faults pin the order of checks: length, magic, source, destination. Ten
  // zero bytes have a wrong magic too, yet report 24 - 10 = 14 missing bytes. Ids are printed in
  // decimal, so 0x9999 reads 39321.
  const Case table[] = {
      {"accepted", datagram(DATAGRAM_MAGIC, kPeer, kHost), "ok"},
      {"another sender", datagram(DATAGRAM_MAGIC, 0x9999, kHost), "InvalidSource(39321)"},
      {"another addressee", datagram(DATAGRAM_MAGIC, kPeer, 0x3333), "InvalidDestination(13107)"},
      {"letters in the other order", datagram(reversed, kPeer, kHost), "InvalidMagicNumber(1516597352)"},
      {"all three wrong", datagram(reversed, 1, 2), "InvalidMagicNumber(1516597352)"},
      {"source and destination wrong", datagram(DATAGRAM_MAGIC, 1, 2), "InvalidSource(1)"},
      {"ten bytes starting with the magic", hex("5a 65 70 68 00 00 00 00 00 00"),
       "Jorvo(Deserialization Error, 14 more bytes expected)"},
      {"ten bytes of anything", hex("00 00 00 00 00 00 00 00 00 00"),
       "Jorvo(Deserialization Error, 14 more bytes expected)"},
  };
  for (const auto& c : table) EXPECT_EQ(checked(c.bytes), c.result) << c.name;
}

TEST(DatagramHeader, SourcesAboveTheSignedRangeStayUnsigned) {
  // All 64 bits are set, so a signed conversion on the way to the text would print -1.
  EXPECT_EQ(checked(datagram(DATAGRAM_MAGIC, ~0ull, kHost)), "InvalidSource(18446744073709551615)");
}
