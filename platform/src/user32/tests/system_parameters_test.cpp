/*
 * Checks that the mouse settings and monitors reported by the Win32 calls are those of the
 * simulated machine. Each test reads the defaults through the API, changes the machine through the
 * sim functions and reads again, so a value kept from the first read would fail. Refused calls are
 * checked together with the error they leave in GetLastError. The monitor test gathers its results
 * through a callback that appends to a vector passed in the LPARAM.
 */
#include <vector>

#include "fixture.h"
#include "win/user32.h"

// Found by lookup from gtest's comparisons, so outside the unnamed namespace.
inline bool operator==(const RECT &a, const RECT &b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

namespace {

using SystemParameters = Machine;

TEST_F(SystemParameters, MouseParametersAreTheMachines) {
  int values[3] = {};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETMOUSE, 0, values, 0));
  EXPECT_EQ(sim::MouseParams({values[0], values[1], values[2]}), sim::MouseParams({6, 10, 1}));

  int off[3] = {0, 0, 0};
  ASSERT_TRUE(SystemParametersInfoW(SPI_SETMOUSE, 0, off, 0));
  EXPECT_EQ(sim::mouse_params(), sim::MouseParams({0, 0, 0}));

  // This change bypasses SystemParametersInfoW, so the next read has to come from the machine.
  sim::set_mouse_params({4, 8, 2});
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETMOUSE, 0, values, 0));
  EXPECT_EQ(sim::MouseParams({values[0], values[1], values[2]}), sim::MouseParams({4, 8, 2}));

  EXPECT_FALSE(SystemParametersInfoW(SPI_GETMOUSE, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SystemParametersInfoW(0x0071, 0, values, 0));  // SPI_SETMOUSESPEED: not simulated
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  int speed = 0;
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETMOUSESPEED, 0, &speed, 0));
  EXPECT_EQ(speed, 10);
  sim::set_mouse_speed(20);
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETMOUSESPEED, 0, &speed, 0));
  EXPECT_EQ(speed, 20);
}

struct Seen {
  HMONITOR monitor;
  RECT rect;
};

BOOL collect(HMONITOR monitor, HDC, RECT *rect, LPARAM data) {
  auto *seen = reinterpret_cast<std::vector<Seen> *>(data);
  seen->push_back({monitor, *rect});
  // The size is compared after the push: 1 < 2 continues after the first monitor, 2 < 2 stops
  // after the second.
  return seen->size() < 2;  // stop after the second
}

std::vector<Seen> enumerate(const RECT *clip = nullptr) {
  std::vector<Seen> seen;
  // Success is expected even when collect ends the enumeration early, as it does with three
  // monitors.
  EXPECT_TRUE(EnumDisplayMonitors(nullptr, clip, collect, reinterpret_cast<LPARAM>(&seen)));
  return seen;
}

TEST_F(SystemParameters, MonitorsAreTheMachines) {
  auto seen = enumerate();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rect, (RECT{0, 0, 1920, 1080}));
  MONITORINFO info{sizeof(MONITORINFO)};
  ASSERT_TRUE(GetMonitorInfoW(seen[0].monitor, &info));
  EXPECT_EQ(info.rcMonitor, (RECT{0, 0, 1920, 1080}));
  EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);
  const HMONITOR stale = seen[0].monitor;

  sim::set_monitors({{{-1280, 0, 0, 1024}, false}, {{0, 0, 2560, 1440}, true}, {{2560, 0, 3840, 720}, false}});
  seen = enumerate();
  ASSERT_EQ(seen.size(), 2u);  // the callback stops the enumeration
  EXPECT_EQ(seen[1].rect, (RECT{0, 0, 2560, 1440}));
  ASSERT_TRUE(GetMonitorInfoW(seen[0].monitor, &info));
  EXPECT_EQ(info.dwFlags, 0u);
  ASSERT_TRUE(GetMonitorInfoW(seen[1].monitor, &info));
  EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);

  // Lies wholly inside the third monitor (x 2560 to 3840, y 0 to 720), so one monitor is reported.
  const RECT right_side{3000, 100, 3100, 200};
  seen = enumerate(&right_side);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rect, (RECT{2560, 0, 3840, 720}));

  // set_monitors has replaced the monitor this handle came from.
  EXPECT_FALSE(GetMonitorInfoW(stale, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_MONITOR_HANDLE);
  // The handle is a current one, so the size alone causes this refusal.
  info.cbSize = 0;
  EXPECT_FALSE(GetMonitorInfoW(seen[0].monitor, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
