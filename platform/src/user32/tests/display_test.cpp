// Monitors' names, DPI and display modes, and mode changes as the system
// sees them.
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "win/user32.h"

namespace {

using Displays = Machine;

// Handles come in enumeration order, and the tests index by it: handles[1] has to be the second
// monitor given to set_monitors.
std::vector<HMONITOR> monitor_handles() {
  std::vector<HMONITOR> out;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR m, HDC, RECT *, LPARAM data) -> BOOL {
        // A lambda that captured the vector would not convert to a plain callback pointer, so the
        // vector's address travels in the LPARAM. Returning FALSE would end the enumeration at the
        // first monitor.
        reinterpret_cast<std::vector<HMONITOR> *>(data)->push_back(m);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// Turns a DEVMODEA into the simulator's type so that the two compare with one operator.
// Interlacing is a single bit of dmDisplayFlags and is masked out to a bool.
sim::DisplayMode mode_of(const DEVMODEA &m) {
  return {m.dmPelsWidth, m.dmPelsHeight, m.dmDisplayFrequency, m.dmBitsPerPel,
          (m.dmDisplayFlags & DM_INTERLACED) != 0};
}

std::vector<sim::DisplayMode> listed(LPCSTR device) {
  std::vector<sim::DisplayMode> out;
  DEVMODEA m{};
  // Counts up from index 0 until a call fails, which marks the end of the list. An unknown device
  // fails at once and gives an empty vector.
  for (DWORD i = 0; EnumDisplaySettingsA(device, i, &m); ++i) out.push_back(mode_of(m));
  return out;
}

TEST_F(Displays, MonitorsHaveNamesDpiAndTheirRectangle) {
  sim::Monitor second{{1920, 0, 3200, 1024}, false};
  // The two DPI values differ so that swapped outputs would show. The first monitor sets none and
  // reports 96.
  second.dpi_x = 144;
  second.dpi_y = 120;
  sim::set_monitors({{{0, 0, 1920, 1080}, true}, second});
  const auto handles = monitor_handles();
  ASSERT_EQ(handles.size(), 2u);

  MONITORINFOEXA info{};
  info.cbSize = sizeof(info);
  ASSERT_TRUE(GetMonitorInfoA(handles[1], &info));
  EXPECT_STREQ(info.szDevice, "\\\\.\\DISPLAY2");
  EXPECT_EQ(info.rcMonitor.left, 1920);
  EXPECT_EQ(info.rcMonitor.right, 3200);
  EXPECT_EQ(info.dwFlags, 0u);

  UINT x = 0, y = 0;
  EXPECT_EQ(GetDpiForMonitor(handles[1], MDT_EFFECTIVE_DPI, &x, &y), S_OK);
  EXPECT_EQ(x, 144u);
  EXPECT_EQ(y, 120u);
  EXPECT_EQ(GetDpiForMonitor(handles[0], MDT_EFFECTIVE_DPI, &x, &y), S_OK);
  EXPECT_EQ(x, 96u);

  // A stale handle, a wrong size.
  const HMONITOR stale = handles[1];
  // The reset replaces both monitors, so the saved handle no longer names one. GetMonitorInfoA
  // reports that through the last error, GetDpiForMonitor through its HRESULT.
  sim::reset();
  EXPECT_FALSE(GetMonitorInfoA(stale, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_MONITOR_HANDLE);
  EXPECT_EQ(GetDpiForMonitor(stale, MDT_EFFECTIVE_DPI, &x, &y), E_INVALIDARG);
  // 50 lies between the 40 bytes of MONITORINFO and the 72 of MONITORINFOEXA and so matches
  // neither. The handle is a live one here, which leaves the size as the only cause of failure.
  info.cbSize = 50;
  EXPECT_FALSE(GetMonitorInfoA(monitor_handles()[0], &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Displays, ModesFollowWindowsIndexSemantics) {
  sim::Monitor m{{0, 0, 1920, 1080}, true};
  m.modes = {{1024, 768}, {1920, 1080, 60}, {1920, 1080, 144}};
  sim::set_monitors({m});

  EXPECT_EQ(listed("\\\\.\\DISPLAY1"), m.modes);
  EXPECT_EQ(listed("\\\\.\\display1"), m.modes);  // names ignore case
  EXPECT_EQ(listed(nullptr), m.modes);             // the primary
  DEVMODEA mode{};
  EXPECT_FALSE(EnumDisplaySettingsA("\\\\.\\DISPLAY9", 0, &mode));
  // The monitor was given no current mode, yet the query answers 1920 by 1080 at 60, the size of
  // its rectangle.
  ASSERT_TRUE(EnumDisplaySettingsA("\\\\.\\DISPLAY1", ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_EQ(mode_of(mode), (sim::DisplayMode{1920, 1080, 60}));
  EXPECT_EQ(mode.dmSize, sizeof(DEVMODEA));

  // The default machine lists common sizes up to its own, smallest first.
  sim::reset();
  const auto defaults = listed(nullptr);
  ASSERT_FALSE(defaults.empty());
  EXPECT_EQ(defaults.front(), (sim::DisplayMode{640, 480}));
  EXPECT_EQ(defaults.back(), (sim::DisplayMode{1920, 1080}));
}

TEST_F(Displays, ChangingTheModeResizesTheMonitorAndTellsEveryWindow) {
  sim::Monitor m{{0, 0, 1920, 1080}, true};
  // Two entries share 1280 by 720 and differ in rate and interlacing, so the fields named in a
  // request decide between them.
  m.modes = {{1280, 720}, {1920, 1080}, {1280, 720, 30, 32, true}};
  sim::set_monitors({m});
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; };
  wc.lpszClassName = "display-test";
  ASSERT_NE(RegisterClassExA(&wc), 0);
  HWND window = CreateWindowExA(0, "display-test", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(window, nullptr);

  DEVMODEA mode{};
  mode.dmSize = sizeof(mode);
  // dmFields says which members count. With only width and height named, the zero frequency and
  // flags are no demand, and the plain 1280 by 720 mode is chosen over the interlaced one.
  mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT;
  mode.dmPelsWidth = 1280;
  mode.dmPelsHeight = 720;
  ASSERT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY1", &mode, nullptr, CDS_RESET, nullptr),
            DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(sim::monitors()[0].rect.right, 1280);
  EXPECT_EQ(sim::monitors()[0].rect.bottom, 720);
  ASSERT_EQ(sim::mode_changes().size(), 1u);
  EXPECT_EQ(sim::mode_changes()[0].mode, (sim::DisplayMode{1280, 720}));

  MSG msg{};
  ASSERT_TRUE(PeekMessageA(&msg, window, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_DISPLAYCHANGE);
  // The width sits in the low word and the height in the high one: 720 * 65536 + 1280 = 47187200.
  EXPECT_EQ(msg.lParam, 1280 | (720 << 16));
  EXPECT_FALSE(PeekMessageA(&msg, window, 0, 0, PM_REMOVE));  // exactly one

  // The same mode again changes nothing and tells no one.
  EXPECT_EQ(ChangeDisplaySettingsExA(nullptr, &mode, nullptr, CDS_RESET, nullptr),
            DISP_CHANGE_SUCCESSFUL);
  EXPECT_FALSE(PeekMessageA(&msg, window, 0, 0, PM_REMOVE));

  // The fields asked for pick an interlaced mode; unlisted ones are refused.
  mode.dmFields |= DM_DISPLAYFLAGS | DM_DISPLAYFREQUENCY;
  // Setting the values alone would have no effect without their bits in dmFields. Interlaced at 30
  // Hz fits only the third mode.
  mode.dmDisplayFlags = DM_INTERLACED;
  mode.dmDisplayFrequency = 30;
  EXPECT_EQ(ChangeDisplaySettingsExA(nullptr, &mode, nullptr, CDS_RESET, nullptr),
            DISP_CHANGE_SUCCESSFUL);
  EXPECT_TRUE(sim::monitors()[0].current->interlaced);
  // No listed mode is 1000 wide, which makes this a bad mode; an unknown device is a bad parameter
  // instead, and an injected fault a plain failure.
  mode.dmPelsWidth = 1000;
  EXPECT_EQ(ChangeDisplaySettingsExA(nullptr, &mode, nullptr, CDS_RESET, nullptr),
            DISP_CHANGE_BADMODE);
  EXPECT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY4", &mode, nullptr, CDS_RESET, nullptr),
            DISP_CHANGE_BADPARAM);
  // The injected failure is spent on one call, so the null-mode request after it succeeds.
  sim::fail_call("ChangeDisplaySettingsExA", ERROR_ACCESS_DENIED);
  EXPECT_EQ(ChangeDisplaySettingsExA(nullptr, &mode, nullptr, CDS_RESET, nullptr),
            DISP_CHANGE_FAILED);

  // A null mode goes back to the stored one.
  EXPECT_EQ(ChangeDisplaySettingsExA(nullptr, nullptr, nullptr, 0, nullptr), DISP_CHANGE_SUCCESSFUL);
  // The earlier changes passed CDS_RESET without CDS_UPDATEREGISTRY, so they never replaced the
  // stored 1920 by 1080.
  EXPECT_EQ(*sim::monitors()[0].current, (sim::DisplayMode{1920, 1080}));
  EXPECT_EQ(sim::monitors()[0].rect.right, 1920);
  DestroyWindow(window);
}

TEST_F(Displays, DescriptionsLoadTheModel) {
  // The raw string leaves its doubled backslashes for the JSON parser to halve, so the device name
  // loaded equals the one in the ordinary literals below.
  sim::load_description(R"({
    "mouse_speed": 20,
    "monitors": [
      {"rect": [0, 0, 2560, 1440], "primary": true, "dpi": [144, 144],
       "modes": [{"width": 1920, "height": 1080}, {"width": 2560, "height": 1440, "hz": 144}],
       "current": {"width": 2560, "height": 1440, "hz": 144}},
      {"device": "\\\\.\\DISPLAY7", "rect": [2560, 0, 3840, 1024]}
    ]})");
  const auto monitors = sim::monitors();
  ASSERT_EQ(monitors.size(), 2u);
  // The description names no device for this monitor; it gets its number from its place in the
  // list.
  EXPECT_EQ(monitors[0].device_name, "\\\\.\\DISPLAY1");
  EXPECT_EQ(monitors[0].dpi_x, 144u);
  EXPECT_EQ(*monitors[0].current, (sim::DisplayMode{2560, 1440, 144}));
  EXPECT_EQ(monitors[1].device_name, "\\\\.\\DISPLAY7");
  // Without a mode list the monitor gets the default one for its size: 3840 - 2560 = 1280 wide and
  // 1024 high.
  EXPECT_EQ(monitors[1].modes, sim::default_modes(1280, 1024));
  int speed = 0;
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETMOUSESPEED, 0, &speed, 0));
  EXPECT_EQ(speed, 20);

  // Each text breaks at a different depth: cut-off JSON, an array at the top, no monitors, a
  // rectangle of two numbers, and a mode without a height.
  for (const char *bad : {"[", "[]", R"({"monitors": []})", R"({"monitors": [{"rect": [0, 0]}]})",
                          R"({"monitors": [{"modes": [{"width": 1}]}]})"}) {
    EXPECT_THROW(sim::load_description(bad), std::invalid_argument) << bad;
  }
  EXPECT_EQ(sim::monitors().size(), 2u);  // a refused description changes nothing
}

}  // namespace
