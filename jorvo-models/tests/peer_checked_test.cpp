// The checked decode of the four peer datagram types.
#include <gtest/gtest.h>

#include "support/peer_cases.hpp"

using namespace models::zephane;

namespace {

// Takes the datagram by value because it replaces the whole header; the caller's sample stays
// unchanged for the next check. The body is left as it was, so the outcome depends on the header
// values passed in.
template <class D>
std::string checked(D d, std::uint32_t magic, std::uint64_t source, std::uint64_t destination) {
  d.header = {magic, 9, source, destination};
  auto r = D::deserialize_checked(cases::encode(d), cases::kPeer, cases::kHost);
  return r.ok() ? "ok" : to_string(r.error());
}

template <class D>
void expect_checks(const D& sample) {
  const std::string name(D::zp_name);
  EXPECT_EQ(checked(sample, DATAGRAM_MAGIC, cases::kPeer, cases::kHost), "ok") << name;
  EXPECT_EQ(checked(sample, DATAGRAM_MAGIC, 5, cases::kHost), "InvalidSource(5)") << name;
  EXPECT_EQ(checked(sample, DATAGRAM_MAGIC, cases::kPeer, 6), "InvalidDestination(6)") << name;
  // Source and destination are wrong here as well, so this shows that the magic is checked first.
  EXPECT_EQ(checked(sample, 0x5A657068, 5, 6), "InvalidMagicNumber(1516597352)") << name;
  const auto ten = hex("5a 65 70 68 00 00 00 00 00 00");
  auto r = D::deserialize_checked(ten, cases::kPeer, cases::kHost);
  ASSERT_FALSE(r.ok());
  // The number of missing bytes follows each type's smallest size: 29 - 10 = 19 for media and
  // logic, 30 - 10 = 20 for input, 36 - 10 = 26 for arbitrary datagrams.
  EXPECT_EQ(to_string(r.error()), "Jorvo(Deserialization Error, " + std::to_string(D::min_serialized_size() - 10) +
                                       " more bytes expected)")
      << name;
}

}  // namespace

TEST(PeerDatagrams, CheckedDecodeChecksMagicThenSourceThenDestination) {
  expect_checks(cases::media_samples()[0]);
  expect_checks(cases::arbitrary_samples()[0]);
  expect_checks(cases::input_samples()[0]);
  expect_checks(cases::logic_samples()[0]);
}
