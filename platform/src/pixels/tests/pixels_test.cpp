#include "sim/pixels.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>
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

// The row-wise conversion against the per-pixel formulas, on every pixel
// of frames of random colours with the extremes mixed in, with padded
// pitches on both sides: a small frame, and one large enough to be split
// between two threads.
TEST(Pixels, Nv12OfAFrameIsThePerPixelFormula) {
  struct Size {
    std::uint32_t width, height;
  };
  for (const Size size : {Size{66, 10}, Size{1042, 1008}}) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    const std::uint32_t width = size.width, height = size.height, pitch = width * 4 + 12, luma_pitch = width + 6;
    std::vector<std::uint8_t> bgra(std::size_t{pitch} * height);
    std::uint32_t state = 12345;
    for (auto &byte : bgra) {
      state = state * 1103515245u + 12345u;
      const std::uint32_t pick = (state >> 16) % 8;
      byte = pick == 0 ? 0 : pick == 1 ? 255 : static_cast<std::uint8_t>(state >> 24);
    }
    std::vector<std::uint8_t> luma(std::size_t{luma_pitch} * height), chroma(std::size_t{luma_pitch} * height / 2);
    ASSERT_TRUE(sim::bgra_to_nv12({bgra.data(), pitch, width, height},
                                  {luma.data(), luma_pitch, chroma.data(), luma_pitch, width, height}));
    const auto at = [&](std::uint32_t x, std::uint32_t y, int c) {
      return int{bgra[std::size_t{y} * pitch + 4 * x + static_cast<std::uint32_t>(c)]};
    };
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        if (luma[std::size_t{y} * luma_pitch + x] != sim::luma709(at(x, y, 2), at(x, y, 1), at(x, y, 0))) ++wrong;
      }
    }
    for (std::uint32_t y = 0; y < height / 2; ++y) {
      for (std::uint32_t x = 0; x < width / 2; ++x) {
        int mean[3];
        for (int c = 0; c < 3; ++c) {
          mean[c] = (at(2 * x, 2 * y, c) + at(2 * x + 1, 2 * y, c) + at(2 * x, 2 * y + 1, c) +
                     at(2 * x + 1, 2 * y + 1, c) + 2) >>
                    2;
        }
        const std::uint8_t *uv = &chroma[std::size_t{y} * luma_pitch + 2 * x];
        if (uv[0] != sim::cb709(mean[2], mean[1], mean[0])) ++wrong;
        if (uv[1] != sim::cr709(mean[2], mean[1], mean[0])) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// Large frames converted by several threads at once, each many times: each
// thread's lower half goes to a helper of its own, and every result is the
// one a single conversion gives.
TEST(Pixels, Nv12OfLargeFramesOnSeveralThreadsAtOnce) {
  constexpr std::uint32_t kWidth = 1280, kHeight = 820;
  constexpr int kThreads = 3, kRounds = 6;
  std::vector<std::vector<std::uint8_t>> frames(kThreads), expected(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    frames[t].resize(std::size_t{kWidth} * kHeight * 4);
    std::uint32_t state = 777u + static_cast<std::uint32_t>(t);
    for (auto &byte : frames[t]) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<std::uint8_t>(state >> 24);
    }
    expected[t].resize(std::size_t{kWidth} * kHeight * 3 / 2);
    ASSERT_TRUE(sim::bgra_to_nv12({frames[t].data(), kWidth * 4, kWidth, kHeight},
                                  {expected[t].data(), kWidth, expected[t].data() + kWidth * kHeight, kWidth, kWidth,
                                   kHeight}));
  }
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::uint8_t> out(expected[t].size());
      for (int round = 0; round < kRounds; ++round) {
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        const bool ok = sim::bgra_to_nv12({frames[t].data(), kWidth * 4, kWidth, kHeight},
                                          {out.data(), kWidth, out.data() + kWidth * kHeight, kWidth, kWidth, kHeight});
        if (!ok || out != expected[t]) ++wrong[t];
      }
    });
  }
  for (auto &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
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
