// Records and unions: sizes, the union length rules and Unknown branches.
#include <gtest/gtest.h>

#include <string>

#include "hex.hpp"
#include "jorvo/jorvo.hpp"
#include "test_schema.hpp"

using namespace testschema;

namespace {

// Reduces a read to one string, the consumed count or the error text, so that a table can list
// successes and failures alike.
template <class T>
std::string outcome(std::span<const std::uint8_t> bytes) {
  auto r = jorvo::deserialize<T>(bytes);
  return r.ok() ? "consumed " + std::to_string(r->consumed) : jorvo::to_string(r.error());
}

// Fills the fields with values that a wrong width, sign or order would change. The vectors come
// from the caller by reference, and callers keep them alive for as long as the result is used.
Everything sample(const std::vector<Square>& squares, const std::vector<Colour>& colours) {
  Everything e;
  e.flag = true;
  e.u8 = 200;
  e.i16 = -300;
  e.u64 = 1ull << 60;
  e.f32 = 0.5f;
  e.guid.bytes[3] = 9;
  e.date = jorvo::Date{42};
  e.colour = Colour::Blue;
  // Bit 31 has no name in the flag set, so the round trip also shows that unnamed bits survive.
  e.bits = Bits{0x80000002};
  // The accented letter takes two bytes in UTF-8, so the length on the wire is 6 and not 5.
  e.text = "héllo";
  // Static, so that a view of the array stays valid after the function returns.
  static const std::uint8_t data[] = {1, 2, 3};
  e.data = data;
  e.squares = squares;
  e.colours = colours;
  e.named = {{"x", 1}};
  e.pair = {-1, 2};
  e.body = Body{Pair{7, Colour::Green}};
  return e;
}

}  // namespace

// The minimum counts empty strings and arrays as their 4-byte length, and a union as its length
// word and tag. Square has four 4-byte fields, 16 bytes; Named has a length and a u32, 8 bytes.
TEST(Codec, MinimumSizesFollowTheFieldKinds) {
  EXPECT_EQ(Square::min_serialized_size(), 16u);
  EXPECT_EQ(Named::min_serialized_size(), 8u);
  // 1+1+2+8+4+16+8+4+4 fixed, five length-prefixed fields at 4, 8 for the pair, 5 for the union.
  EXPECT_EQ(Everything::min_serialized_size(), 48u + 20u + 8u + 5u);
}

// Ties three numbers together for each known branch of the union: the computed size, the bytes
// appended and the bytes consumed.
TEST(Codec, SizeEqualsBytesWrittenEqualsBytesConsumed) {
  const std::vector<Square> squares{{1, 2, 3, 4}};
  const std::vector<Colour> colours{Colour::Red, Colour::Blue};
  for (const Body& body : {Body{Empty{}}, Body{Pair{1, Colour::Blue}}, Body{Text{"abc"}}}) {
    Everything e = sample(squares, colours);
    e.body = body;
    // The byte already in the buffer must be counted neither in the writer's result nor in
    // serialized_size(), hence the 1 + below and the subspan(1) for reading.
    jorvo::Buffer out{0xAA};  // writers append
    auto w = e.serialize_into(out);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.value(), e.serialized_size());
    EXPECT_EQ(out.size(), 1 + e.serialized_size());

    const std::span<const std::uint8_t> bytes = std::span(out).subspan(1);
    auto r = Everything::deserialize(bytes);
    ASSERT_TRUE(r.ok()) << jorvo::to_string(r.error());
    EXPECT_EQ(r->consumed, w.value());
    // Writing the decoded value again and comparing bytes checks the fields at once, without an
    // equality operator on the record.
    jorvo::Buffer again;
    ASSERT_TRUE(r->value.serialize_into(again).ok());
    EXPECT_TRUE(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
  }
}

// Length 4, one letter and a u32 make 9 bytes; the two ff bytes stay unread and cause no error.
TEST(Codec, BytesAfterAValueAreNotLookedAt) {
  auto bytes = hex("01 00 00 00 61 05 00 00 00 | ff ff");
  auto r = Named::deserialize(bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->consumed, 9u);
}

struct UnionCase {
  const char* name;
  const char* bytes;
  const char* outcome;
};

// Each case starts with the u32 branch length and the u8 tag, 5 bytes that must be present before
// anything else: two bytes give 3 missing, four give 1. A known branch is decoded first and its
// size compared with the length afterwards, so errors inside the branch win over a wrong length.
// An unknown tag skips as many bytes as the length says.
TEST(Codec, UnionReading) {
  // In the fixed branch the length 8 covers two 4-byte fields, and 5 + 8 gives 13 consumed. In the
  // unbounded case the length says 0 but the text branch still reads its 6 bytes, and only then
  // does the mismatch show.
  const UnionCase cases[] = {
      {"empty branch", "00 00 00 00 01", "consumed 5"},
      {"fixed branch", "08 00 00 00 02 07 00 00 00 01 00 00 00", "consumed 13"},
      {"tag 0 is Unknown, length skipped", "03 00 00 00 00 aa bb cc", "consumed 8"},
      {"tag above the last is Unknown", "02 00 00 00 04 aa bb", "consumed 7"},
      {"Unknown branch is not looked at", "01 00 00 00 09 ff", "consumed 6"},
      {"Unknown whose length runs past the data", "07 00 00 00 09 aa", "Deserialization Error, 6 more bytes expected"},
      {"length one more than the branch", "09 00 00 00 02 07 00 00 00 01 00 00 00 00", "Deserialization Error, corrupt frame data"},
      {"length one less than the branch", "07 00 00 00 02 07 00 00 00 01 00 00 00", "Deserialization Error, corrupt frame data"},
      {"empty branch with a nonzero length", "01 00 00 00 01 00", "Deserialization Error, corrupt frame data"},
      {"a branch is not bounded by its length", "00 00 00 00 03 02 00 00 00 61 62", "Deserialization Error, corrupt frame data"},
      {"length without a tag", "00 00 00 00", "Deserialization Error, 1 more bytes expected"},
      {"two bytes", "00 00", "Deserialization Error, 3 more bytes expected"},
      {"branch field short", "08 00 00 00 02 07 00", "Deserialization Error, 2 more bytes expected"},
      {"branch enumeration checked before the length", "09 00 00 00 02 07 00 00 00 05 00 00 00 00",
       "Deserialization Error, Invalid enum discriminator 5"},
      {"largest length, Unknown", "ff ff ff ff 00", "Deserialization Error, 4294967295 more bytes expected"},
      {"largest length, known branch", "ff ff ff ff 01", "Deserialization Error, corrupt frame data"},
  };
  // The case name goes into the failure message, as the loop would otherwise not tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(outcome<Body>(hex(c.bytes)), c.outcome) << c.name;
}

TEST(Codec, UnionWriting) {
  jorvo::Buffer out;
  ASSERT_TRUE(Body{Text{"ab"}}.serialize_into(out).ok());
  // The length 6 counts the branch alone: a 4-byte string length and two letters. The length word
  // and the tag add 5, giving the 11 below.
  EXPECT_EQ(out, hex("06 00 00 00 03 02 00 00 00 61 62"));
  EXPECT_EQ(Body{Text{"ab"}}.serialized_size(), 11u);
  // A default Body holds Unknown, the first alternative; its size is still computed although
  // writing it fails.
  EXPECT_EQ(Body{}.serialized_size(), 5u);

  // Unknown cannot be written; the length word stays in the buffer.
  out.clear();
  auto w = Body{}.serialize_into(out);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(jorvo::to_string(w.error()), "Serialization Error, cannot write unknown union value");
  EXPECT_EQ(out, hex("00 00 00 00"));
}

// Being within the range of values is not enough: 3 lies below the valid 4 and is refused.
TEST(Codec, SparseEnumerationsAcceptOnlyTheirValues) {
  EXPECT_EQ(jorvo::try_from<Sparse>(4), Sparse::Four);
  EXPECT_EQ(jorvo::try_from<Sparse>(3), std::nullopt);
  EXPECT_EQ(jorvo::try_from<Sparse>(0), std::nullopt);
  EXPECT_EQ(jorvo::try_from<Colour>(2), Colour::Blue);
  EXPECT_EQ(jorvo::try_from<Colour>(3), std::nullopt);
  EXPECT_EQ(outcome<Sparse>(hex("03 00 00 00")), "Deserialization Error, Invalid enum discriminator 3");
  // The discriminator is reported as unsigned, so four ff bytes do not show as -1.
  EXPECT_EQ(outcome<Sparse>(hex("ff ff ff ff")), "Deserialization Error, Invalid enum discriminator 4294967295");
}
