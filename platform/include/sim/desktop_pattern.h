#pragma once
// The test desktop: what the desktop painter of a host's test build shows, and
// what a peer checks the pictures it decodes against. A flat colour per frame
// makes every frame a whole new picture; the pattern changes a few macroblocks
// a frame, so an encoder that skips unchanged ones sends small frames.
#include <cstdint>
#include <optional>

#include "sim/pixels.h"

namespace sim {

// Colour k of the painter's sequence, opaque BGRA.
constexpr std::uint32_t painted_colour(std::uint32_t k) { return 0xFF000000u | ((k * 0x0B1D07u) & 0xFFFFFFu); }

inline constexpr std::uint32_t kPatternCells = 16;
inline constexpr std::uint32_t kPatternCellSize = 16;
inline constexpr std::uint32_t kPatternBlockSize = 64;

// Pattern k over the whole target: eight vertical bars of painted_colour(1)
// to painted_colour(8) from the left; a white 64x64 block in the middle rows
// that moves 16 pixels right with each k and wraps; and k in a row of 16
// cells of 16x16 pixels at the top left, the most significant bit first,
// white for 1 and black for 0. Only the low 16 bits of k count. Everything is
// clipped to the target.
void draw_desktop_pattern(const BgraTarget &target, std::uint32_t k);

// The number the cells show in a picture's luma (limited range, as
// bgra_to_nv12 writes it): each cell's centre sample, 1 above mid-grey.
// nullopt when the picture cannot hold the row of cells.
std::optional<std::uint16_t> read_desktop_pattern(const std::uint8_t *luma, std::size_t pitch, std::uint32_t width,
                                                  std::uint32_t height);

}  // namespace sim
