#include "sim/pixels.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

struct Rgb {
  int r, g, b;
  std::uint8_t y, cb, cr;
};

// Worked by hand from the integer formula.
TEST(Pixels, Bt709LimitedRangeOfSingleColours) {
  const Rgb cases[] = {
      {0, 0, 0, 16, 128, 128},
      {255, 255, 255, 235, 127, 128},
      {255, 0, 0, 63, 102, 240},
      {0, 255, 0, 172, 41, 26},
      {0, 0, 255, 32, 240, 118},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
    EXPECT_EQ(sim::luma709(c.r, c.g, c.b), c.y);
    EXPECT_EQ(sim::cb709(c.r, c.g, c.b), c.cb);
    EXPECT_EQ(sim::cr709(c.r, c.g, c.b), c.cr);
  }
}

TEST(Pixels, Nv12ChromaIsTheRoundedAverageOfTheBlock) {
  // 4x2: a block of one red pixel and three black ones, then a white block.
  std::array<std::uint8_t, 4 * 4 * 2> bgra{};
  auto put = [&](int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    std::uint8_t *p = &bgra[static_cast<std::size_t>(y * 16 + x * 4)];
    p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
  };
  put(0, 0, 0, 0, 255);
  for (int y = 0; y < 2; ++y) {
    for (int x = 2; x < 4; ++x) put(x, y, 255, 255, 255);
  }
  std::vector<std::uint8_t> luma(8 * 2, 0xEE), chroma(8, 0xEE);  // pitch 8: padding stays
  ASSERT_TRUE(sim::bgra_to_nv12({bgra.data(), 16, 4, 2}, {luma.data(), 8, chroma.data(), 8, 4, 2}));
  EXPECT_EQ(luma, (std::vector<std::uint8_t>{63, 16, 235, 235, 0xEE, 0xEE, 0xEE, 0xEE,  //
                                             16, 16, 235, 235, 0xEE, 0xEE, 0xEE, 0xEE}));
  // Red averaged with black: R = (255 + 2) >> 2 = 64, so Cb 122, Cr 156.
  EXPECT_EQ(chroma, (std::vector<std::uint8_t>{122, 156, 127, 128, 0xEE, 0xEE, 0xEE, 0xEE}));

  EXPECT_FALSE(sim::bgra_to_nv12({bgra.data(), 16, 3, 2}, {luma.data(), 8, chroma.data(), 8, 3, 2}));
}

TEST(Pixels, BilinearAlignsPixelCentres) {
  // Two grey levels stretched to four: the outer pixels keep their values.
  const std::array<std::uint8_t, 8> source = {0, 0, 0, 0, 255, 255, 255, 255};
  std::array<std::uint8_t, 16> target{};
  ASSERT_TRUE(sim::scale_bilinear({source.data(), 8, 2, 1}, {target.data(), 16, 4, 1}));
  for (int x = 0; x < 4; ++x) {
    const std::uint8_t expected[] = {0, 64, 191, 255};
    for (int c = 0; c < 4; ++c) EXPECT_EQ(target[static_cast<std::size_t>(4 * x + c)], expected[x]) << x;
  }
  // The same size copies.
  std::array<std::uint8_t, 8> same{};
  ASSERT_TRUE(sim::scale_bilinear({source.data(), 8, 2, 1}, {same.data(), 8, 2, 1}));
  EXPECT_EQ(same, source);
  // Halving averages each pair.
  std::array<std::uint8_t, 4> half{};
  ASSERT_TRUE(sim::scale_bilinear({source.data(), 8, 2, 1}, {half.data(), 4, 1, 1}));
  EXPECT_EQ(half[0], 128);
}

TEST(Pixels, BlendIsClippedToTheTarget) {
  // 2x2 opaque white over a 3x3 black target at (2, 2): one pixel lands.
  std::array<std::uint8_t, 16> white;
  white.fill(255);
  std::array<std::uint8_t, 36> target{};
  sim::blend_over({white.data(), 8, 2, 2}, {target.data(), 12, 3, 3}, 2, 2, 255);
  for (std::size_t i = 0; i < target.size(); ++i) EXPECT_EQ(target[i], i >= 32 ? 255 : 0) << i;
  // Half planar alpha over black gives half grey; off the target, nothing.
  target.fill(0);
  sim::blend_over({white.data(), 8, 2, 2}, {target.data(), 12, 3, 3}, -1, -1, 128);
  EXPECT_EQ(target[0], 128);
  EXPECT_EQ(target[4], 0);
  sim::blend_over({white.data(), 8, 2, 2}, {target.data(), 12, 3, 3}, 5, 0, 255);
  EXPECT_EQ(target[8], 0);
}

}  // namespace
