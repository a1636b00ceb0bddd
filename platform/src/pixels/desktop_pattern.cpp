#include "sim/desktop_pattern.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr std::uint32_t kWhite = 0xFFFFFFFFu;
constexpr std::uint32_t kBlack = 0xFF000000u;

// Fills [x0, x1) x [y0, y1), clipped to the target: the first row pixel by
// pixel, the others as copies of it (a peer draws a picture a frame).
void fill(const BgraTarget &t, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
          std::uint32_t bgra) {
  x1 = std::min(x1, t.width);
  y1 = std::min(y1, t.height);
  if (x0 >= x1 || y0 >= y1) return;
  std::uint8_t *first = t.data + y0 * t.pitch + 4 * x0;
  for (std::uint32_t x = 0; x < x1 - x0; ++x) {
    for (std::uint32_t c = 0; c < 4; ++c) first[4 * x + c] = static_cast<std::uint8_t>(bgra >> (8 * c));
  }
  for (std::uint32_t y = y0 + 1; y < y1; ++y) std::memcpy(t.data + y * t.pitch + 4 * x0, first, 4 * (x1 - x0));
}

}  // namespace

void draw_desktop_pattern(const BgraTarget &target, std::uint32_t k) {
  k &= 0xFFFFu;
  const std::uint32_t w = target.width, h = target.height;
  for (std::uint32_t bar = 0; bar < 8; ++bar) {
    fill(target, bar * w / 8, 0, (bar + 1) * w / 8, h, painted_colour(bar + 1));
  }
  // On 16-pixel steps, so the block covers whole macroblocks wherever it is.
  const std::uint32_t slots = w >= kPatternBlockSize ? (w - kPatternBlockSize) / 16 + 1 : 1;
  const std::uint32_t block_x = 16 * (k % slots);
  const std::uint32_t block_y = h >= kPatternBlockSize ? ((h - kPatternBlockSize) / 2) & ~15u : 0;
  fill(target, block_x, block_y, block_x + kPatternBlockSize, block_y + kPatternBlockSize, kWhite);
  for (std::uint32_t cell = 0; cell < kPatternCells; ++cell) {
    const bool one = (k >> (kPatternCells - 1 - cell)) & 1u;
    fill(target, cell * kPatternCellSize, 0, (cell + 1) * kPatternCellSize, kPatternCellSize, one ? kWhite : kBlack);
  }
}

std::optional<std::uint16_t> read_desktop_pattern(const std::uint8_t *luma, std::size_t pitch, std::uint32_t width,
                                                  std::uint32_t height) {
  if (width < kPatternCells * kPatternCellSize || height < kPatternCellSize) return std::nullopt;
  std::uint16_t k = 0;
  const std::uint8_t *centre_row = luma + (kPatternCellSize / 2) * pitch;
  for (std::uint32_t cell = 0; cell < kPatternCells; ++cell) {
    // Black is 16 and white 235 in limited range.
    const bool one = centre_row[cell * kPatternCellSize + kPatternCellSize / 2] >= 126;
    k = static_cast<std::uint16_t>((k << 1) | (one ? 1 : 0));
  }
  return k;
}

}  // namespace sim
