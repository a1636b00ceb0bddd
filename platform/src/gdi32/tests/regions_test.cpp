// Regions against the banded lists GDI hands out.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fixture.h"
#include "sim/drawing.h"
#include "win/gdi32.h"

namespace {

using Regions = Machine;

bool operator==(const RECT &a, const RECT &b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Asks for the size, then for the data, and checks the header on the way. The region must be live:
// an unknown one has size 0 and no header to read. An empty region still has a header, with a
// count of 0.
std::vector<RECT> rects_of(HRGN region) {
  const DWORD size = GetRegionData(region, 0, nullptr);
  std::vector<BYTE> bytes(size);
  auto *data = reinterpret_cast<RGNDATA *>(bytes.data());
  EXPECT_EQ(GetRegionData(region, size, data), size);
  EXPECT_EQ(data->rdh.dwSize, sizeof(RGNDATAHEADER));
  EXPECT_EQ(data->rdh.iType, RDH_RECTANGLES);
  EXPECT_EQ(data->rdh.nRgnSize, data->rdh.nCount * sizeof(RECT));
  std::vector<RECT> rects(data->rdh.nCount);
  if (!rects.empty()) std::memcpy(rects.data(), data->Buffer, rects.size() * sizeof(RECT));
  return rects;
}

// `complexity` is what CombineRgn must return. `expected` is compared by index, so it lists bands
// from top to bottom and, within a band, rectangles from left to right.
struct Case {
  const char *name;
  RECT a;
  RECT b;
  int mode;
  int complexity;
  std::vector<RECT> expected;
};

TEST_F(Regions, CombineGivesExactBandedRectangles) {
  // In the first case the y edges 0, 30, 70 and 100 make three bands, and the window splits the
  // middle one into 0 to 20 and 60 to 100. In the xor case the x edges 0, 5, 10 and 15 make three
  // pieces, and the shared one from 5 to 10 drops out.
  const std::vector<Case> cases = {
      // A hole in the middle: bands above, beside and below it.
      {"frame minus window", {0, 0, 100, 100}, {20, 30, 60, 70}, RGN_DIFF, COMPLEXREGION,
       {{0, 0, 100, 30}, {0, 30, 20, 70}, {60, 30, 100, 70}, {0, 70, 100, 100}}},
      {"disjoint union keeps both", {0, 0, 10, 10}, {20, 0, 30, 10}, RGN_OR, COMPLEXREGION,
       {{0, 0, 10, 10}, {20, 0, 30, 10}}},
      {"touching union merges", {0, 0, 10, 10}, {10, 0, 30, 10}, RGN_OR, SIMPLEREGION, {{0, 0, 30, 10}}},
      {"stacked union merges bands", {0, 0, 10, 10}, {0, 10, 10, 20}, RGN_OR, SIMPLEREGION, {{0, 0, 10, 20}}},
      {"overlap union", {0, 0, 10, 10}, {5, 5, 15, 15}, RGN_OR, COMPLEXREGION,
       {{0, 0, 10, 5}, {0, 5, 15, 10}, {5, 10, 15, 15}}},
      {"intersection", {0, 0, 10, 10}, {5, 5, 15, 15}, RGN_AND, SIMPLEREGION, {{5, 5, 10, 10}}},
      {"xor", {0, 0, 10, 10}, {5, 0, 15, 10}, RGN_XOR, COMPLEXREGION, {{0, 0, 5, 10}, {10, 0, 15, 10}}},
      {"covered entirely", {10, 10, 20, 20}, {0, 0, 100, 100}, RGN_DIFF, NULLREGION, {}},
      {"copy", {3, 4, 5, 6}, {0, 0, 1, 1}, RGN_COPY, SIMPLEREGION, {{3, 4, 5, 6}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HRGN a = CreateRectRgn(c.a.left, c.a.top, c.a.right, c.a.bottom);
    HRGN b = CreateRectRgn(c.b.left, c.b.top, c.b.right, c.b.bottom);
    // CombineRgn writes to an existing region, so an empty one is made to receive the result.
    HRGN out = CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(CombineRgn(out, a, b, c.mode), c.complexity);
    const auto rects = rects_of(out);
    // Stops here on a wrong count, since the loop below indexes both lists.
    ASSERT_EQ(rects.size(), c.expected.size());
    for (std::size_t i = 0; i < rects.size(); ++i) EXPECT_TRUE(rects[i] == c.expected[i]) << i;
    for (HRGN r : {a, b, out}) EXPECT_TRUE(DeleteObject(r));
  }
  EXPECT_EQ(sim::live_region_count(), 0u);
}

TEST_F(Regions, DestinationMayBeASourceAndHolesAccumulate) {
  // As the mask cuts window after window out of what stays visible.
  HRGN visible = CreateRectRgn(0, 0, 100, 100);
  HRGN window = CreateRectRgn(10, 10, 30, 30);
  // The first cut leaves four rectangles: the full strip above, two pieces beside the window and
  // the full strip below.
  EXPECT_EQ(CombineRgn(visible, visible, window, RGN_DIFF), COMPLEXREGION);
  HRGN other = CreateRectRgn(70, 10, 90, 30);
  // The second window covers the same rows, 10 to 30, so it adds no band; the right-hand piece
  // splits in two and the total becomes five.
  EXPECT_EQ(CombineRgn(visible, visible, other, RGN_DIFF), COMPLEXREGION);
  const auto rects = rects_of(visible);
  ASSERT_EQ(rects.size(), 5u);
  EXPECT_TRUE(rects[1] == (RECT{0, 10, 10, 30}));
  EXPECT_TRUE(rects[2] == (RECT{30, 10, 70, 30}));
  EXPECT_TRUE(rects[3] == (RECT{90, 10, 100, 30}));
  // The header's bound is the whole.
  std::vector<BYTE> bytes(GetRegionData(visible, 0, nullptr));
  GetRegionData(visible, static_cast<DWORD>(bytes.size()), reinterpret_cast<RGNDATA *>(bytes.data()));
  // Holes do not shrink the bound, as the strips above and below still reach every edge.
  EXPECT_TRUE(reinterpret_cast<RGNDATA *>(bytes.data())->rdh.rcBound == (RECT{0, 0, 100, 100}));
}

TEST_F(Regions, BadInputIsRefusedAndChangesNothing) {
  HRGN region = CreateRectRgn(20, 20, 0, 0);  // corners swapped
  EXPECT_TRUE(rects_of(region)[0] == (RECT{0, 0, 20, 20}));
  const DWORD size = GetRegionData(region, 0, nullptr);
  EXPECT_EQ(size, sizeof(RGNDATAHEADER) + sizeof(RECT));
  // The fill byte shows whether a refused call wrote to the buffer, which is one byte too short.
  std::vector<BYTE> small(size - 1, 0xCD);
  EXPECT_EQ(GetRegionData(region, size - 1, reinterpret_cast<RGNDATA *>(small.data())), 0u);
  EXPECT_EQ(small[0], 0xCD);

  // Handles start at 0x04010000 and go up, so this value is never issued.
  HRGN bogus = reinterpret_cast<HRGN>(std::uintptr_t{0x1234});
  EXPECT_EQ(CombineRgn(region, bogus, region, RGN_OR), ERROR);
  EXPECT_EQ(CombineRgn(region, region, region, 99), ERROR);
  EXPECT_EQ(GetRegionData(bogus, 0, nullptr), 0u);
  // Neither the unknown source nor the unknown mode may have touched the destination.
  EXPECT_TRUE(rects_of(region)[0] == (RECT{0, 0, 20, 20}));

  EXPECT_TRUE(DeleteObject(region));
  // The first delete removed the handle, so the second fails and is the one failure counted below.
  EXPECT_FALSE(DeleteObject(region));
  EXPECT_EQ(sim::failed_object_deletes(), 1u);
  // A deleted handle is refused even when a region would just be copied onto itself.
  EXPECT_EQ(CombineRgn(region, region, region, RGN_COPY), ERROR);
}

}  // namespace
