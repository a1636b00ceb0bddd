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
JORVO_ENUM(Colour, std::uint32_t, TS_COLOUR)
#undef TS_COLOUR

#define TS_SPARSE(X) X(One, 1) X(Two, 2) X(Four, 4)
JORVO_ENUM(Sparse, std::uint32_t, TS_SPARSE)
#undef TS_SPARSE

#define TS_BITS(X) X(LOW, 0x1) X(HIGH, 0x2) X(BOTH, 0x3)
JORVO_FLAGS(Bits, "(empty)", TS_BITS)
#undef TS_BITS

struct Square {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
  JORVO_RECORD(Square, JORVO_FIELD(x), JORVO_FIELD(y), JORVO_FIELD(w), JORVO_FIELD(h))
};

struct Named {
  std::string_view name;
  std::uint32_t value = 0;
  JORVO_RECORD(Named, JORVO_FIELD(name), JORVO_FIELD(value))
};

struct Empty {
  JORVO_RECORD(Empty)
};
struct Pair {
  std::uint32_t a = 0;
  Colour colour = Colour::Red;
  JORVO_RECORD(Pair, JORVO_FIELD(a), JORVO_FIELD(colour))
};
struct Text {
  std::string_view text;
  JORVO_RECORD(Text, JORVO_FIELD(text))
};

struct Body {
  std::variant<jorvo::Unknown, Empty, Pair, Text> value;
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
  std::vector<Named> named;
  std::pair<std::int32_t, std::int32_t> pair;
  Body body;
  JORVO_RECORD(Everything, JORVO_FIELD(flag), JORVO_FIELD(u8), JORVO_FIELD(i16), JORVO_FIELD(u64), JORVO_FIELD(f32),
               JORVO_FIELD(guid), JORVO_FIELD(date), JORVO_FIELD(colour), JORVO_FIELD(bits), JORVO_FIELD(text),
               JORVO_FIELD(data), JORVO_FIELD(squares), JORVO_FIELD(colours), JORVO_FIELD(named), JORVO_FIELD(pair),
               JORVO_FIELD(body))
};

}  // namespace testschema
