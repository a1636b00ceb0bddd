// Fixed-size kinds, strings, byte arrays, arrays, Guid, Date and the error texts.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "alloc_watch.hpp"
#include "hex.hpp"
#include "jorvo/jorvo.hpp"
#include "test_schema.hpp"

using namespace testschema;

namespace {

// Uses EXPECT, since ASSERT needs a function returning void; after a failed write the caller gets
// whatever bytes were appended.
template <class T>
jorvo::Buffer write(const T& v) {
  jorvo::Buffer out;
  auto r = jorvo::serialize_into(v, out);
  EXPECT_TRUE(r.ok()) << jorvo::to_string(r.error());
  return out;
}

// Gives "ok" or the error text, so one comparison covers both outcomes.
template <class T>
std::string read_error(std::span<const std::uint8_t> bytes) {
  auto r = jorvo::deserialize<T>(bytes);
  return r.ok() ? "ok" : jorvo::to_string(r.error());
}

}  // namespace

// Bool does not round-trip byte for byte: 02 is read as true and goes out as 01.
TEST(Primitives, BoolReadsAnyNonzeroAsTrueAndWritesOne) {
  auto r = jorvo::deserialize<bool>(hex("02"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->value);
  EXPECT_EQ(write(r->value), hex("01"));
  EXPECT_EQ(write(false), hex("00"));
}

TEST(Primitives, IntegersAreLittleEndianAndUnaligned) {
  // Read from an odd offset so that nothing relies on alignment.
  const auto bytes = hex("ff 88 77 66 55 44 33 22 11");
  // Skips the leading ff; the eight bytes left, lowest first, form the value.
  auto r = jorvo::deserialize<std::uint64_t>(std::span(bytes).subspan(1));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value, 0x1122334455667788ull);
  // -2 in 16 bits is 0xFFFE, and 1.0f has the bits 0x3F800000; both go out with the low byte
  // first.
  EXPECT_EQ(write(std::int16_t{-2}), hex("fe ff"));
  EXPECT_EQ(write(1.0f), hex("00 00 80 3f"));
  EXPECT_EQ(read_error<std::uint32_t>(hex("01 02")), "Deserialization Error, 2 more bytes expected");
}

TEST(Primitives, GuidKeepsItsBytesAndPrintsInWindowsOrder) {
  jorvo::Guid g;
  // Each byte holds its own index, so the text shows directly which byte went where.
  for (int i = 0; i < 16; ++i) g.bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(jorvo::to_string(g), "03020100-0504-0706-0809-0a0b0c0d0e0f");
  EXPECT_EQ(zp::debug_string(g), "Guid([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15])");
  EXPECT_EQ(write(g), hex("00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"));
  // Reading from a temporary buffer is fine here because a Guid holds its own 16 bytes; a string
  // view would be left dangling.
  auto r = jorvo::deserialize<jorvo::Guid>(write(g));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value, g);
  EXPECT_EQ(read_error<jorvo::Guid>(hex("00 01 02")), "Deserialization Error, 13 more bytes expected");
}

// Bits 62 and 63 are set beside a time of 5 ticks. Writing drops them, so a date carrying them
// does not compare equal after a round trip.
TEST(Primitives, DateTopBitsAreClearedOnWriteOnly) {
  const jorvo::Date d{0xC000000000000005ull};
  const auto bytes = write(d);
  EXPECT_EQ(bytes, hex("05 00 00 00 00 00 00 00"));
  auto back = jorvo::deserialize<jorvo::Date>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->value.value, d.value & 0x3FFFFFFFFFFFFFFFull);

  // The reader keeps all 64 bits; users mask them off.
  auto received = jorvo::deserialize<jorvo::Date>(hex("05 00 00 00 00 00 00 c0"));
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(received->value.value, 0xC000000000000005ull);
  EXPECT_EQ(received->value.ticks(), 5u);
  // The diagnostic form shows all 64 bits: 3 * 2^62 + 5.
  EXPECT_EQ(zp::debug_string(received->value), "Date(13835058055282163717)");
}

TEST(Primitives, EmptyStringIsFourZeroBytes) {
  EXPECT_EQ(write(std::string_view{}), hex("00 00 00 00"));
  // Kept in a variable because the string read from it points into these bytes.
  const auto bytes = hex("00 00 00 00");
  auto r = jorvo::deserialize<std::string_view>(bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value, "");
  EXPECT_EQ(r->consumed, 4u);
}

// The 4-byte length and three letters make 7 consumed. The ff behind them is not valid UTF-8 but
// lies outside the string, so it is not checked.
TEST(Primitives, StringBorrowsTheReceivedBytes) {
  const auto bytes = hex("03 00 00 00 61 62 63 ff");
  auto r = jorvo::deserialize<std::string_view>(bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value, "abc");
  EXPECT_EQ(r->consumed, 7u);
  // Equal addresses prove that no copy was made: the text starts right behind the length word. The
  // received bytes must therefore outlive the value.
  EXPECT_EQ(static_cast<const void*>(r->value.data()), static_cast<const void*>(bytes.data() + 4));
}

// The bytes are the string's content alone; the test puts the length in front.
struct Utf8Case {
  const char* name;
  const char* bytes;
  const char* result;
};

TEST(Primitives, StringsMustBeStrictUtf8) {
  // The index is where the bad sequence starts, counted within the string and not from the length
  // word. The byte count is the part that was still well formed: in e2 82 41 the first two bytes
  // fit and the third does not, so 2. A sequence cut off by the end of the string is called
  // incomplete instead of invalid.
  const Utf8Case cases[] = {
      {"two, three and four bytes", "e2 82 ac c3 a9 f0 9f 98 80 41", "ok"},
      {"largest code point", "f4 8f bf bf", "ok"},
      {"overlong two-byte slash", "c0 af", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong three-byte", "41 e0 80 80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"surrogate", "ed a0 80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"above U+10FFFF", "f4 90 80 80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad third byte", "e2 82 41", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"bad fourth byte", "f0 9f 98 41", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"lone continuation", "61 62 63 64 65 66 67 68 80", "invalid utf-8 sequence of 1 bytes from index 8"},
      {"ends inside a sequence", "41 e2 82", "incomplete utf-8 byte sequence from index 1"},
      {"byte ff", "ff", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    const auto body = hex(c.bytes);
    auto bytes = hex("00 00 00 00");
    // Only the lowest byte of the length word is set, which limits a case to 255 bytes.
    bytes[0] = static_cast<std::uint8_t>(body.size());
    bytes.insert(bytes.end(), body.begin(), body.end());
    // Failing rows list just the validator's part of the message; the common prefix is added here.
    const std::string expected =
        std::string(c.result) == "ok" ? "ok" : std::string("Deserialization Error, Utf-8 encoding error: ") + c.result;
    EXPECT_EQ(read_error<std::string_view>(bytes), expected) << c.name;
  }
}

// The count is what is missing, not what was asked for: 5 bytes wanted with 2 present gives 3. For
// Named the first check is against its minimum of 8, so 3 bytes report 5 missing. With 8 bytes
// that check passes, the name uses them up and the u32 lacks 4.
TEST(Primitives, LengthsPastTheDataAreMissingBytes) {
  EXPECT_EQ(read_error<std::string_view>(hex("05 00 00 00 61 62")), "Deserialization Error, 3 more bytes expected");
  EXPECT_EQ(read_error<jorvo::Bytes>(hex("ff ff ff ff")), "Deserialization Error, 4294967295 more bytes expected");
  // A u32 field after a string that used up the data.
  EXPECT_EQ(read_error<Named>(hex("04 00 00 00 61 62 63 64")), "Deserialization Error, 4 more bytes expected");
  // Below the structure's minimum size nothing is read.
  EXPECT_EQ(read_error<Named>(hex("00 00 00")), "Deserialization Error, 5 more bytes expected");
}

TEST(Primitives, FixedElementArrays) {
  // Count 2 of 16-byte records with only 16 bytes of elements.
  auto short_bytes = hex("02 00 00 00");
  // 4 bytes of count and 16 of elements, where two records need 32.
  short_bytes.resize(20, 0);
  EXPECT_EQ(read_error<jorvo::SliceWrapper<Square>>(short_bytes), "Deserialization Error, 16 more bytes expected");

  // Enumeration elements are checked when the array is read.
  EXPECT_EQ(read_error<jorvo::SliceWrapper<Colour>>(hex("03 00 00 00 00 00 00 00 01 00 00 00 07 00 00 00")),
            "Deserialization Error, Invalid enum discriminator 7");

  // Two elements of 4 bytes each, Blue (2) and Green (1).
  const auto bytes = hex("02 00 00 00 02 00 00 00 01 00 00 00");
  auto r = jorvo::deserialize<jorvo::SliceWrapper<Colour>>(bytes);
  ASSERT_TRUE(r.ok());
  // Enumeration arrays stay undecoded after the check; elements are converted on access.
  EXPECT_EQ(r->value.form(), jorvo::SliceForm::Raw);
  EXPECT_EQ(r->value.to_vector(), (std::vector{Colour::Blue, Colour::Green}));
  EXPECT_EQ(r->value.get(1), Colour::Green);
  // An index equal to the size is past the end and gives no value, whereas operator[] requires a
  // valid index.
  EXPECT_EQ(r->value.get(2), std::nullopt);
  // A value that was read can be sent again and yields the same bytes, count included.
  EXPECT_EQ(write(r->value), bytes);
}

TEST(Primitives, RecordArraysAreCookedAndReadInPlace) {
  const Square squares[] = {{1, -2, 3, 4}, {5, 6, 7, 8}};
  // The wrapper refers to the array above, which must stay alive until the write is done.
  const jorvo::SliceWrapper<Square> sending(squares);
  const auto bytes = write(sending);
  // The count word, then two records of 16 bytes each without padding.
  ASSERT_EQ(bytes.size(), 4u + 32u);
  // Read from an odd offset: elements are decoded with unaligned-safe loads.
  std::vector<std::uint8_t> shifted{0};
  shifted.insert(shifted.end(), bytes.begin(), bytes.end());
  auto r = jorvo::deserialize<jorvo::SliceWrapper<Square>>(std::span(shifted).subspan(1));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value.form(), jorvo::SliceForm::Cooked);
  // Decodes each element in turn and collects one field of it.
  const auto heights = r->value.map([](const Square& s) { return s.h; });
  EXPECT_EQ(heights, (std::vector<std::int32_t>{4, 8}));
  EXPECT_EQ((*r->value.get(0)).y, -2);
  // This time the elements come from the received bytes and no longer from the squares array, with
  // the same result.
  EXPECT_EQ(write(r->value), bytes);
}

// The count is checked against the least size the elements could have. 4,000,000,000 records of at
// least 8 bytes need 32,000,000,000; 9 bytes follow the count, so 31,999,999,991 are missing. The
// sum needs 64 bits, as it would wrap in 32.
TEST(Primitives, HostileCountFailsWithoutReserving) {
  // 4,000,000,000 records with a few bytes of data.
  const auto bytes = hex("00 28 6b ee 01 00 00 00 61 00 00 00 00");
  // Opened after the input is built, so that just the read and the error text below are measured.
  AllocWatch watch;
  auto r = jorvo::deserialize<std::vector<Named>>(bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(jorvo::to_string(r.error()), "Deserialization Error, 31999999991 more bytes expected");
  // Reserving room for the announced count would ask for gigabytes; the small allowance covers the
  // strings of the error message.
  EXPECT_LT(watch.largest(), 1024u);
}

TEST(Primitives, VariableRecordArraysRoundTrip) {
  const std::vector<Named> named{{"a", 1}, {"bc", 2}};
  // These elements vary in size, so each one's start is known only once the one before it has been
  // read. They therefore go into a vector and not into a SliceWrapper.
  const auto bytes = write(named);
  EXPECT_EQ(bytes, hex("02 00 00 00 | 01 00 00 00 61 01 00 00 00 | 02 00 00 00 62 63 02 00 00 00"));
  auto r = jorvo::deserialize<std::vector<Named>>(bytes);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->value.size(), 2u);
  EXPECT_EQ(r->value[1].name, "bc");
  // The first element that fails ends the read.
  EXPECT_EQ(read_error<std::vector<Named>>(hex("02 00 00 00 | 00 00 00 00 01 00 00 00 | 01 00 00 00 ff 00 00 00 00")),
            "Deserialization Error, Utf-8 encoding error: invalid utf-8 sequence of 1 bytes from index 0");
}

// 2^32 is one more than a u32 can hold. The mapping supplies a string of that length without
// allocating it.
TEST(Primitives, LengthsAbove32BitsAreRefusedBeforeTheFieldIsWritten) {
  // A readable range of 2^32 bytes that commits no memory.
  const std::size_t n = std::size_t{1} << 32;
  void* map = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  const std::string_view huge(static_cast<const char*>(map), n);

  // The 9 is there to show that a refused write appends nothing, not even a part of the length
  // word.
  jorvo::Buffer out{9};
  auto r = jorvo::serialize_into(huge, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(jorvo::to_string(r.error()), "Serialization Error, length value does not fit within 32 bits");
  EXPECT_EQ(out, jorvo::Buffer{9});

  // A union branch longer than 32 bits is refused before its length word.
  const Body body{Text{huge.substr(0, n - 1)}};
  out.clear();
  auto u = jorvo::serialize_into(body, out);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(jorvo::to_string(u.error()), "Serialization Error, length value does not fit within 32 bits");
  EXPECT_TRUE(out.empty());
  // Comes last because huge and body both point into the mapping.
  munmap(map, n);
}

// Builds the errors directly, without a read or write. The unqualified to_string is found through
// the namespace of its argument.
TEST(Primitives, ErrorTexts) {
  using jorvo::DeserializationError;
  using jorvo::SerializationError;
  EXPECT_EQ(to_string(DeserializationError{jorvo::MissingBytes{4}}), "Deserialization Error, 4 more bytes expected");
  EXPECT_EQ(to_string(DeserializationError{jorvo::CorruptFrame{}}), "Deserialization Error, corrupt frame data");
  // A negative discriminator keeps its sign in the text.
  EXPECT_EQ(to_string(DeserializationError{jorvo::InvalidEnumValue{-3}}),
            "Deserialization Error, Invalid enum discriminator -3");
  EXPECT_EQ(to_string(DeserializationError{jorvo::DuplicateField{}}),
            "Deserialization Error, duplicate message field encountered");
  // The end of the message is the system's own text for the error code.
  EXPECT_EQ(to_string(SerializationError{jorvo::IoError{std::make_error_code(std::errc::broken_pipe)}}),
            "Serialization Error, IO Error: Broken pipe");
  EXPECT_EQ(to_string(SerializationError{jorvo::UnknownUnion{}}), "Serialization Error, cannot write unknown union value");
}
