// The diagnostic forms that log lines carry.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "hex.hpp"
#include "jorvo/jorvo.hpp"
#include "test_schema.hpp"

using namespace testschema;

namespace {
// A local type for the tuple form, in which fields print by position without their names.
struct StreamEnd {
  std::uint8_t id = 0;
  std::optional<std::uint16_t> port;
  ZP_DEBUG_TUPLE(StreamEnd, ZP_FIELD(id), ZP_FIELD(port))
};
}  // namespace

// Records print field names, a type without fields prints its bare name, and an optional prints
// None or Some(...).
TEST(Debug, RecordsTuplesAndUnits) {
  EXPECT_EQ(zp::debug_string(Square{1, -2, 3, 4}), "Square { x: 1, y: -2, w: 3, h: 4 }");
  EXPECT_EQ(zp::debug_string(Empty{}), "Empty");
  EXPECT_EQ(zp::debug_string(StreamEnd{3, std::nullopt}), "StreamEnd(3, None)");
  EXPECT_EQ(zp::debug_string(StreamEnd{3, 80}), "StreamEnd(3, Some(80))");
  // A union prints as the branch it holds; the name Body does not appear.
  EXPECT_EQ(zp::debug_string(Body{Pair{7, Colour::Blue}}), "Pair { a: 7, colour: Blue }");
  EXPECT_EQ(zp::debug_string(Body{}), "Unknown");
  std::string out;
  zp::debug_record(out, "Request", zp::named("sync_key", 7u));
  EXPECT_EQ(out, "Request { sync_key: 7 }");
}

TEST(Debug, Scalars) {
  EXPECT_EQ(zp::debug_string(std::uint8_t{200}), "200");
  EXPECT_EQ(zp::debug_string(true), "true");
  EXPECT_EQ(zp::debug_string(1.0f), "1.0");
  EXPECT_EQ(zp::debug_string(0.1f), "0.1");
  EXPECT_EQ(zp::debug_string(-2.5f), "-2.5");
  EXPECT_EQ(zp::debug_string(1e20f), "1e20");
  EXPECT_EQ(zp::debug_string(1.5e-7f), "1.5e-7");
  EXPECT_EQ(zp::debug_string(std::numeric_limits<float>::quiet_NaN()), "NaN");
  // Quotes, backslashes and newlines are escaped, which keeps a logged string on one line.
  EXPECT_EQ(zp::debug_string(std::string_view("a\"b\\\n")), "\"a\\\"b\\\\\\n\"");
  EXPECT_EQ(zp::debug_string(std::make_pair(1, -2)), "(1, -2)");
}

// Named flags come first, joined by bars, and bits that no flag covers follow as one hex number:
// 0xF0000002 is HIGH plus 0xf0000000.
TEST(Debug, FlagSets) {
  EXPECT_EQ(zp::debug_string(Bits{0}), "(empty)");
  EXPECT_EQ(zp::debug_string(Bits{0x1}), "LOW");
  // A composite flag prints when all its bits are set.
  EXPECT_EQ(zp::debug_string(Bits{0x3}), "LOW | HIGH | BOTH");
  EXPECT_EQ(zp::debug_string(Bits{0xF0000002}), "HIGH | 0xf0000000");
  EXPECT_EQ(zp::debug_string(Bits{0x10}), "0x10");
}

// A received enumeration array prints its undecoded element bytes, without the count: after the
// leading 1 only the four bytes of Blue are left. Record and byte arrays print decoded elements.
TEST(Debug, ArrayViewsNameTheirForm) {
  const auto bytes = hex("01 00 00 00 02 00 00 00");
  const auto raw = jorvo::deserialize<jorvo::SliceWrapper<Colour>>(bytes);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(zp::debug_string(raw->value), "Raw([2, 0, 0, 0])");
  const Square squares[] = {{1, 2, 3, 4}};
  EXPECT_EQ(zp::debug_string(jorvo::SliceWrapper<Square>(squares)), "Cooked([Square { x: 1, y: 2, w: 3, h: 4 }])");
  const std::uint8_t data[] = {1, 2};
  EXPECT_EQ(zp::debug_string(jorvo::Bytes(data)), "Cooked([1, 2])");
}
