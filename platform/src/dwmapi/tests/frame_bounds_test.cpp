// Extended frame bounds follow the desktop's windows.
#include <gtest/gtest.h>

#include "fixture.h"
#include "sim/windows.h"
#include "win/dwmapi.h"

namespace {

using FrameBounds = Machine;

// Creates a simulated window, reads its extended frame through DwmGetWindowAttribute, then moves
// the window and reads again to show that the answer tracks the current rectangle. After that come
// the refusals: a wrong size, another attribute, a null buffer and, once destroyed, a stale
// handle.
TEST_F(FrameBounds, FollowTheWindowAndRefuseBadArguments) {
  const HWND window = sim::create_window({.process_id = 4242, .rect = {100, 50, 900, 650}});
  RECT frame{};
  ASSERT_EQ(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame), S_OK);
  EXPECT_EQ(frame.left, 100);
  EXPECT_EQ(frame.top, 50);
  EXPECT_EQ(frame.right, 900);
  EXPECT_EQ(frame.bottom, 650);

  ASSERT_TRUE(sim::move_window(window, {-20, 0, 300, 200}));
  ASSERT_EQ(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame), S_OK);
  EXPECT_EQ(frame.left, -20);
  EXPECT_EQ(frame.right, 300);

  RECT untouched{1, 2, 3, 4};
  // One byte short is refused, since the size must equal sizeof(RECT) exactly.
  EXPECT_EQ(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &untouched, sizeof untouched - 1),
            E_INVALIDARG);
  EXPECT_EQ(DwmGetWindowAttribute(window, 2, &untouched, sizeof untouched), E_INVALIDARG);
  EXPECT_EQ(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, nullptr, sizeof untouched), E_INVALIDARG);
  ASSERT_TRUE(sim::destroy_window(window));
  EXPECT_EQ(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &untouched, sizeof untouched),
            HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE));
  // The 1 set above survives, so none of the refused calls wrote to left.
  EXPECT_EQ(untouched.left, 1);
}

}  // namespace
