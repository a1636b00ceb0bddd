#pragma once
// The one font every family name maps to: a bitmap font in font units, em
// 10 units high, scaled to the size asked for. Each cell is 6 units wide (a
// 5-unit glyph and a 1-unit gap); a line is 10 units (1 above the glyph, 7
// of body, 2 of descender).
#include <array>
#include <cstdint>

namespace zp::platform::font {

inline constexpr int kEmUnits = 10;
inline constexpr int kAdvanceUnits = 6;
inline constexpr int kGlyphColumns = 5;
inline constexpr int kGlyphRows = 9;
inline constexpr int kGlyphTopUnits = 1;  // rows start this far below the line's top
inline constexpr int kBaselineUnits = 8;  // from the line's top

using Glyph = std::array<std::uint8_t, kGlyphRows>;

// The glyph of a code point (an empty box for one the font lacks).
const Glyph &glyph(char32_t c);

// Whether column x, row y of the glyph is set.
inline bool ink(const Glyph &g, int x, int y) {
  if (x < 0 || x >= kGlyphColumns || y < 0 || y >= kGlyphRows) return false;
  return (g[static_cast<std::size_t>(y)] >> (kGlyphColumns - 1 - x) & 1) != 0;
}

}  // namespace zp::platform::font
