// Gateway datagrams and the peer hello.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "models/gateway/datagram.hpp"
#include "models/gateway/peer_hello.hpp"
#include "support/cases.hpp"
#include "support/gateway_cases.hpp"

using namespace models::gateway;

namespace {

// Fixed parts of the sample: sync key 7, target peer 1, source peer 2 and an all-zero id; the
// tests vary only the text and the date.
GatewayDatagram connection_request(std::string_view external_id, jorvo::Date expiration) {
  return {{7}, {GatewayForwardable{1, {ConnectionRequest{2, external_id, Transport::Sctp, {}, expiration}}}}};
}

}  // namespace

TEST(Gateway, WireCases) {
  for (const auto& c : cases::kGatewayCases) {
    // Kept in a local because decoded text fields point into these bytes.
    const auto bytes = hex(c.hex);
    EXPECT_EQ(cases::outcome<GatewayDatagram>(bytes), c.outcome) << c.name;
  }
}

TEST(Gateway, EveryBranchRoundTrips) {
  for (const GatewayDatagram& d : cases::gateway_samples()) {
    jorvo::Buffer out;
    auto w = d.serialize_into(out);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.value(), d.serialized_size());
    // The 4 is the gateway header, which holds nothing but the sync key.
    EXPECT_EQ(w.value(), 4 + d.body.serialized_size());
    auto r = GatewayDatagram::deserialize(out);
    ASSERT_TRUE(r.ok()) << jorvo::to_string(r.error());
    // Decoding must use up the whole buffer, so a branch that leaves bytes unread fails even if
    // its fields look right.
    EXPECT_EQ(r->consumed, out.size());
    EXPECT_EQ(zp::debug_string(r->value), zp::debug_string(d));
  }
}

TEST(Gateway, SizesOfEveryBranch) {
  const jorvo::Guid id;
  // A union adds 5 bytes to its content, a 4-byte length and a 1-byte tag. The numbers after a
  // plus sign are text lengths, so the first number is the size with empty texts.
  EXPECT_EQ((GatewayRequestBody{InitConnectionRequest{}}.serialized_size()), 17u);
  EXPECT_EQ((GatewayRequestBody{}.serialized_size()), 5u);
  EXPECT_EQ((GatewayResponseBody{GatewayHello{}}.serialized_size()), 5u);
  EXPECT_EQ((GatewayForwardableBody{ConnectionRequest{0, "abc"}}.serialized_size()), 45u + 3);
  EXPECT_EQ((GatewayForwardableBody{AcceptedConnectionRequest{0, "abc", id}}.serialized_size()), 33u + 3);
  EXPECT_EQ((GatewayForwardableBody{RejectedConnectionRequest{0, "abc", id, "no!!"}}.serialized_size()), 37u + 3 + 4);
  EXPECT_EQ((GatewayForwardableBody{PeerSignalingInformation{id, SignalingType::Offer, "v=0\r\n"}}.serialized_size()),
            29u + 5);
  EXPECT_EQ((GatewayForwardableBody{}.serialized_size()), 5u);
  EXPECT_EQ((GatewayBody{GatewayRequest{{InitConnectionRequest{}}}}.serialized_size()), 22u);
  EXPECT_EQ((GatewayBody{GatewayRequest{}}.serialized_size()), 10u);
  EXPECT_EQ((GatewayBody{GatewayResponse{{GatewayHello{}}}}.serialized_size()), 10u);
  EXPECT_EQ((GatewayBody{GatewayAlert{}}.serialized_size()), 13u);
  // Outer union 5, target peer 8, then the inner union's 45 make 58, plus 3 for "abc".
  EXPECT_EQ((GatewayBody{GatewayForwardable{0, {ConnectionRequest{0, "abc"}}}}.serialized_size()), 58u + 3);
  EXPECT_EQ((GatewayBody{GatewayForwardable{0, {AcceptedConnectionRequest{0, "abc"}}}}.serialized_size()), 46u + 3);
  EXPECT_EQ((GatewayBody{GatewayForwardable{0, {RejectedConnectionRequest{0, "abc", id, "no!!"}}}}.serialized_size()),
            50u + 3 + 4);
  EXPECT_EQ((GatewayBody{GatewayForwardable{0, {PeerSignalingInformation{id, {}, "v=0\r\n"}}}}.serialized_size()), 42u + 5);
  EXPECT_EQ((GatewayBody{GatewayForwardable{}}.serialized_size()), 18u);
  EXPECT_EQ((GatewayBody{}.serialized_size()), 5u);
  // The 4-byte header plus a body union without content, 5.
  EXPECT_EQ(GatewayDatagram::min_serialized_size(), 9u);
}

TEST(Gateway, ResponseHelloIsFourteenBytes) {
  const GatewayDatagram d{{0x01020304}, {GatewayResponse{{GatewayHello{}}}}};
  // Numbers are little-endian, so 0x01020304 starts with 04. The first length, 5, counts what
  // follows tag 02, namely the inner union; that one has length 0 and tag 01, because the hello
  // has no fields.
  EXPECT_EQ(cases::encode(d), hex("04 03 02 01 | 05 00 00 00 | 02 | 00 00 00 00 | 01"));
  EXPECT_EQ(zp::debug_string(d),
            "GatewayDatagram { header: GatewayHeader { sync_key: 16909060 }, body: GatewayResponse { body: GatewayHello } }");
}

TEST(Gateway, ConnectionRequestSizes) {
  const auto d = connection_request("ab", {});
  const auto& forwardable = std::get<GatewayForwardable>(d.body.value);
  // Source peer 8, text 4 + 2, transport 4, id 16 and date 8 make 42. The steps below add 5 for
  // the inner union, 8 for the target peer, then 5 for the outer union and 4 for the header, which
  // ends at 64.
  EXPECT_EQ(jorvo::serialized_size(std::get<ConnectionRequest>(forwardable.body.value)), 42u);
  EXPECT_EQ(forwardable.body.serialized_size(), 47u);
  EXPECT_EQ(jorvo::serialized_size(forwardable), 55u);
  EXPECT_EQ(d.serialized_size(), 64u);
  EXPECT_EQ(cases::encode(d).size(), 64u);
}

TEST(Gateway, ExpirationDateTravelsWithItsTopBitsCleared) {
  const auto bytes = cases::encode(connection_request("ab", jorvo::Date{0x8000000000000123ull}));
  // The date is the last field of the innermost record, so it fills the final eight bytes. This
  // check shows that the top bit is dropped while writing; the decoded value below comes from
  // bytes that are already cleared.
  EXPECT_EQ(jorvo::Buffer(bytes.end() - 8, bytes.end()), hex("23 01 00 00 00 00 00 00"));
  auto r = GatewayDatagram::deserialize(bytes);
  ASSERT_TRUE(r.ok());
  const auto& fwd = std::get<GatewayForwardable>(r->value.body.value);
  EXPECT_EQ(std::get<ConnectionRequest>(fwd.body.value).expiration_date.value, 0x123u);
}

TEST(Gateway, ForwardableOfUnknownKindIsRefusedAfterTwentyOneBytes) {
  // The empty body holds Unknown, which has a size but cannot be written. The outer length 0d is
  // 13: 8 for the target peer and 5 for that union. Writing stops where the inner tag would
  // follow, and the 21 bytes written so far stay in the buffer, so a caller must look at the
  // result before using it.
  const GatewayDatagram d{{1}, {GatewayForwardable{0x1122334455667788ull, {}}}};
  jorvo::Buffer out;
  auto w = d.serialize_into(out);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(jorvo::to_string(w.error()), "Serialization Error, cannot write unknown union value");
  EXPECT_EQ(out, hex("01 00 00 00 | 0d 00 00 00 | 04 | 88 77 66 55 44 33 22 11 | 00 00 00 00"));
  EXPECT_EQ(out.size(), 21u);
}

TEST(Gateway, DiagnosticForms) {
  jorvo::Guid id;
  id.bytes[0] = 1;
  const GatewayDatagram d{{7}, {GatewayForwardable{9, {ConnectionRequest{5, "ab", Transport::Sctp, id, {3}}}}}};
  EXPECT_EQ(zp::debug_string(d.body),
            "GatewayForwardable { target_peer_id: 9, body: ConnectionRequest { source_peer_id: 5, "
            "source_external_id: \"ab\", desired_transport: Sctp, id: Guid([1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
            "0, 0]), expiration_date: Date(3) } }");
  // A union prints as the branch it holds, without its own type name; with no branch chosen, only
  // Unknown remains.
  EXPECT_EQ(zp::debug_string(GatewayBody{}), "Unknown");
  EXPECT_EQ(zp::debug_string(GatewayAlert{AlertLevel::Warning, AlertDescription::PeerGoneAway}),
            "GatewayAlert { level: Warning, description: PeerGoneAway }");
  EXPECT_EQ(zp::debug_string(PeerSignalingInformation{}),
            "PeerSignalingInformation { id: Guid([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]), _type: Invalid, "
            "data: \"\" }");
}

TEST(PeerHello, EmptyTextsGiveSixteenBytes) {
  const PeerHello hello{"", 0x0807060504030201ull, ""};
  // Empty texts still cost their 4-byte lengths: 4 + 8 + 4 = 16.
  EXPECT_EQ(cases::encode(hello), hex("00 00 00 00 | 01 02 03 04 05 06 07 08 | 00 00 00 00"));
  EXPECT_EQ(hello.serialized_size(), 16u);
}

TEST(PeerHello, TravelsAsUnpaddedUrlSafeBase64) {
  auto a = handshake_protocol(PeerHello{"", 1, ""});
  ASSERT_TRUE(a.ok());
  // 16 bytes are five groups of three and one byte over, which gives 20 + 2 = 22 characters.
  EXPECT_EQ(a.value(), "handshake, AAAAAAEAAAAAAAAAAAAAAA");
  // 22 bytes: padding dropped, '-' and '_' in place of '+' and '/'.
  auto b = handshake_protocol(PeerHello{"keys", 0xFFFFFFFFFFFFFFFEull, "ex"});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value(), "handshake, BAAAAGtleXP-_________wIAAABleA");
}

TEST(PeerHello, TextOfFourGigabytesIsRefused) {
  // One more than the largest 32-bit length, 4,294,967,295.
  const std::size_t n = std::size_t{1} << 32;
  // Reserves address space without backing memory for 4 GB. The pages are anonymous and read-only,
  // and the length is expected to be refused before the text is copied.
  void* map = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto r = handshake_protocol(PeerHello{std::string_view(static_cast<const char*>(map), n), 1, ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(jorvo::to_string(r.error()), "Serialization Error, length value does not fit within 32 bits");
  munmap(map, n);
}
