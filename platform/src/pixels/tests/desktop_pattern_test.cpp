#include "sim/desktop_pattern.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct Picture {
  std::uint32_t width, height;
  std::vector<std::uint8_t> bgra, y, uv;

  Picture(std::uint32_t w, std::uint32_t h) : width(w), height(h), bgra(w * h * 4), y(w * h), uv(w * h / 2) {}
  void draw(std::uint32_t k) {
    sim::draw_desktop_pattern({bgra.data(), width * 4u, width, height}, k);
    ASSERT_TRUE(sim::bgra_to_nv12({bgra.data(), width * 4u, width, height},
                                  {y.data(), width, uv.data(), width, width, height}));
  }
  std::uint32_t pixel(std::uint32_t x, std::uint32_t row) const {
    const std::uint8_t *p = &bgra[(row * width + x) * 4];
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
  }
};

// The number comes back from the converted luma, at the sizes the demo and
// the default machine use and at the smallest that holds the cells.
TEST(DesktopPattern, TheCellsCarryTheLow16BitsOfK) {
  struct Case {
    std::uint32_t width, height, k;
    std::uint16_t read;
  };
  const Case cases[] = {
      {1280, 720, 1, 1}, {1280, 720, 0xABCD, 0xABCD}, {1920, 1080, 0x10005, 5}, {256, 16, 0xFFFF, 0xFFFF},
      {256, 16, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " k " << c.k);
    Picture p(c.width, c.height);
    p.draw(c.k);
    EXPECT_EQ(sim::read_desktop_pattern(p.y.data(), c.width, c.width, c.height), c.read);
  }
  Picture narrow(254, 16);
  narrow.draw(3);
  EXPECT_EQ(sim::read_desktop_pattern(narrow.y.data(), 254, 254, 16), std::nullopt);
}

// Bars of painted_colour(1..8) under the block and the cells; from one k to
// the next only the block and the cells change, a few macroblocks of the
// picture, wherever the block wraps.
TEST(DesktopPattern, BarsStayAndFewMacroblocksChangeFromOneNumberToTheNext) {
  Picture a(1280, 720), b(1280, 720);
  for (std::uint32_t bar = 0; bar < 8; ++bar) {
    a.draw(1);
    EXPECT_EQ(a.pixel(bar * 160 + 80, 700), sim::painted_colour(bar + 1)) << "bar " << bar;
  }
  for (std::uint32_t k : {1u, 76u, 77u, 0xFFFFu}) {
    SCOPED_TRACE(k);
    a.draw(k);
    b.draw(k + 1);
    int changed = 0;
    for (std::uint32_t my = 0; my < 720 / 16; ++my) {
      for (std::uint32_t mx = 0; mx < 1280 / 16; ++mx) {
        bool same = true;
        for (std::uint32_t row = my * 16; row < my * 16 + 16 && same; ++row) {
          for (std::uint32_t x = mx * 16; x < mx * 16 + 16 && same; ++x) same = a.pixel(x, row) == b.pixel(x, row);
        }
        changed += same ? 0 : 1;
      }
    }
    EXPECT_GT(changed, 0);
    EXPECT_LE(changed, 16 + 2 * 16) << "the cells and the block's old and new places at most";
  }
}

// A display smaller than the block or the cells is painted without a fault.
TEST(DesktopPattern, SmallTargetsAreClipped) {
  Picture p(32, 8);
  p.draw(0x1234);
  EXPECT_EQ(p.pixel(0, 0), 0xFF000000u) << "cell 0, a 0 bit, over the block";
  EXPECT_EQ(p.pixel(31, 7), 0xFF000000u) << "cell 1, a 0 bit, over the block";
}

}  // namespace
