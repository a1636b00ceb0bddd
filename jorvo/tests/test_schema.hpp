/*
 * Declares enums, a flag set, records and a union, and passes their members to the jorvo macros.
 * Everything nests all the other types except Sparse, some directly and some through Body. Text
 * members are std::string_view, so a value must not outlive the characters it points at.
 */
#pragma once

// A small schema that exercises every kind of field the runtime knows.
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "jorvo/jorvo.hpp"

namespace testschema {

#define TS_COLOUR(X) X(Red, 0) X(Green, 1) X(Blue, 2)
ZP_ENUM(Colour, std::uint32_t, TS_COLOUR)
#undef TS_COLOUR

#define TS_SPARSE(X) X(One, 1) X(Two, 2) X(Four, 4)
ZP_ENUM(Sparse, std::uint32_t, TS_SPARSE)
#undef TS_SPARSE

#define TS_BITS(X) X(LOW, 0x1) X(HIGH, 0x2) X(BOTH, 0x3)
ZP_FLAGS(Bits, "(empty)", TS_BITS)
#undef TS_BITS

struct Square {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
  JORVO_RECORD(Square, ZP_FIELD(x), ZP_FIELD(y), ZP_FIELD(w), ZP_FIELD(h))
};

struct Named {
  std::string_view name;
  std::uint32_t value = 0;
  JORVO_RECORD(Named, ZP_FIELD(name), ZP_FIELD(value))
};

struct Empty {
  JORVO_RECORD(Empty)
};
struct Pair {
  std::uint32_t a = 0;
  Colour colour = Colour::Red;
  JORVO_RECORD(Pair, ZP_FIELD(a), ZP_FIELD(colour))
};
struct Text {
  std::string_view text;
  JORVO_RECORD(Text, ZP_FIELD(text))
};

struct Body {
  // jorvo::Unknown comes first, so a default-constructed Body holds it and not Empty.
  std::variant<jorvo::Unknown, Empty, Pair, Text> value;
  // Three numbers for the three alternatives after jorvo::Unknown, which gets none.
  JORVO_UNION(Body, 1, 2, 3)
};

struct Everything {
  bool flag = false;
  std::uint8_t u8 = 0;
  std::int16_t i16 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  jorvo::Guid guid;
  jorvo::Date date;
  Colour colour = Colour::Red;
  Bits bits;
  std::string_view text;
  jorvo::Bytes data;
  jorvo::SliceWrapper<Square> squares;
  jorvo::SliceWrapper<Colour> colours;
  // The vector owns its elements, but each element's name still borrows its characters.
  std::vector<Named> named;
  std::pair<std::int32_t, std::int32_t> pair;
  Body body;
  // Listed by hand in declaration order; a new member is absent until named here.
  JORVO_RECORD(Everything, ZP_FIELD(flag), ZP_FIELD(u8), ZP_FIELD(i16), ZP_FIELD(u64), ZP_FIELD(f32),
               ZP_FIELD(guid), ZP_FIELD(date), ZP_FIELD(colour), ZP_FIELD(bits), ZP_FIELD(text),
               ZP_FIELD(data), ZP_FIELD(squares), ZP_FIELD(colours), ZP_FIELD(named), ZP_FIELD(pair),
               ZP_FIELD(body))
};

}  // namespace testschema
