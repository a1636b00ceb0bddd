/*
 * Calls the simulated input-injection exports of user32, then checks what the simulator recorded
 * and where the cursor ended up. The exports are looked up at run time into a small holder that
 * keeps the library loaded while its pointers are used. Refused calls are made between accepted
 * ones to show that they leave no record. The last test turns to scan codes and to a SetWindowPos
 * call on an unknown window.
 */
#include <optional>
#include <vector>

#include "fixture.h"
#include "win/libloader.h"
#include "win/user32.h"

namespace {

using Injection = Machine;

bool same(const RECT &a, const RECT &b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The destructor's FreeLibrary pairs with the load in the constructor, so an instance must outlive
// the calls made through it. An export that is not found leaves a null pointer, which the first
// test rules out before calling.
struct Exports {
  Exports() {
    user32 = LoadLibraryA("user32.dll");
    mouse = reinterpret_cast<InjectMouseInputFn>(GetProcAddress(user32, "InjectMouseInput"));
    keyboard = reinterpret_cast<InjectKeyboardInputFn>(GetProcAddress(user32, "InjectKeyboardInput"));
    init = reinterpret_cast<InitializePointerDeviceInjectionFn>(
        GetProcAddress(user32, "InitializePointerDeviceInjection"));
    pointer = reinterpret_cast<InjectPointerInputFn>(GetProcAddress(user32, "InjectPointerInput"));
  }
  ~Exports() { FreeLibrary(user32); }
  HMODULE user32;
  InjectMouseInputFn mouse;
  InjectKeyboardInputFn keyboard;
  InitializePointerDeviceInjectionFn init;
  InjectPointerInputFn pointer;
};

// Fills only the two deltas and the options. With ABSOLUTE the deltas are positions on a 0 to
// 65535 scale, without it they are pixel offsets.
INJECTED_INPUT_MOUSE_INFO move(int x, int y, DWORD options) { return {x, y, 0, options, 0, 0}; }

// MOVE is not among these bits: MOVENOCOALESCE on its own already makes a record a move.
constexpr DWORD kAbsolute = INJECTED_INPUT_MOUSE_OPTIONS_ABSOLUTE | INJECTED_INPUT_MOUSE_OPTIONS_VIRTUALDESK |
                            INJECTED_INPUT_MOUSE_OPTIONS_MOVENOCOALESCE;

// The injection calls are user32 exports looked up at run time; each
// accepted call is kept with its records.
TEST_F(Injection, ExportsRecordEachAcceptedCall) {
  Exports user32;
  ASSERT_TRUE(user32.mouse && user32.keyboard && user32.init && user32.pointer);

  const INJECTED_INPUT_MOUSE_INFO clicks[2] = {{0, 0, 1, INJECTED_INPUT_MOUSE_OPTIONS_XDOWN, 0, 0},
                                               {0, 0, 1, INJECTED_INPUT_MOUSE_OPTIONS_XUP, 0, 0}};
  EXPECT_TRUE(user32.mouse(clicks, 2));
  EXPECT_FALSE(user32.mouse(nullptr, 1));
  const INJECTED_INPUT_KEYBOARD_INFO key{0x41, 0x1E, INJECTED_INPUT_KEYBOARD_OPTIONS_SCANCODE, 0, 0};
  EXPECT_TRUE(user32.keyboard(&key, 1));
  // One call gives one entry, here with both click records inside; the null call in between added
  // nothing.
  const auto mouse = sim::mouse_injections();
  ASSERT_EQ(mouse.size(), 1u);
  ASSERT_EQ(mouse[0].size(), 2u);
  EXPECT_EQ(mouse[0][1].MouseOptions, INJECTED_INPUT_MOUSE_OPTIONS_XUP);
  const auto keys = sim::keyboard_injections();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0][0].ScanCode, 0x1E);
  // Buttons do not move the cursor.
  EXPECT_EQ(sim::cursor_pos().x, 960);

  HANDLE pen = nullptr, touch = nullptr;
  ASSERT_TRUE(user32.init(PT_PEN, 255, FALSE, POINTER_FEEDBACK_INDIRECT, &pen));
  ASSERT_TRUE(user32.init(PT_TOUCH, 255, FALSE, POINTER_FEEDBACK_INDIRECT, &touch));
  // Windows allows at most 256 contacts, so 257 is refused. The failed call must also leave the
  // handle in touch alone, because the injections below still use it.
  EXPECT_FALSE(user32.init(PT_TOUCH, 257, FALSE, POINTER_FEEDBACK_INDIRECT, &touch));
  EXPECT_EQ(sim::pointer_devices(), (std::vector<sim::PointerDevice>{{PT_PEN, 255, FALSE, 2}, {PT_TOUCH, 255, FALSE, 2}}));

  POINTER_TYPE_INFO contact{};
  contact.type = PT_TOUCH;
  contact.touchInfo.pointerInfo.pointerId = 7;
  EXPECT_TRUE(user32.pointer(touch, &contact, 1));
  // A null array is fine when the count is 0, and the call is still recorded, as an entry with no
  // records.
  EXPECT_TRUE(user32.pointer(touch, nullptr, 0));
  // A touch record on the pen device and an unknown device are refused.
  EXPECT_FALSE(user32.pointer(pen, &contact, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(user32.pointer(nullptr, &contact, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  const auto pointer = sim::pointer_injections();
  ASSERT_EQ(pointer.size(), 2u);
  EXPECT_EQ(pointer[0].device_type, PT_TOUCH);
  EXPECT_EQ(pointer[0].records[0].touchInfo.pointerInfo.pointerId, 7u);
  EXPECT_TRUE(pointer[1].records.empty());

  // A device outlives the machine's reset, as it outlives nothing on Windows.
  sim::reset();
  EXPECT_TRUE(user32.pointer(touch, &contact, 1));
  EXPECT_TRUE(sim::pointer_devices().empty());
}

// Absolute moves come back as pixels of the virtual screen; every move is
// kept on the desktop and inside the clip rectangle.
TEST_F(Injection, MovesPlaceTheCursorOnTheDesktopAndInsideTheClip) {
  // The second monitor lies to the left and starts higher, so the virtual screen begins at
  // negative coordinates. It is 1280 + 1920 = 3200 wide and runs from -200 to 1080, which is 1280
  // high.
  sim::set_monitors({{{0, 0, 1920, 1080}, true}, {{-1280, -200, 0, 824}, false}});
  EXPECT_EQ(GetSystemMetrics(SM_XVIRTUALSCREEN), -1280);
  EXPECT_EQ(GetSystemMetrics(SM_YVIRTUALSCREEN), -200);
  EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 3200);
  EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 1280);
  EXPECT_EQ(GetSystemMetrics(0), 0);

  Exports user32;
  // The rows share one cursor, so their order matters: the relative row starts from 960, 540 and
  // ends at 955, 547. An absolute value is scaled by size / 65536: 32768 * 3200 / 65536 = 1600,
  // and 1600 - 1280 = 320. Values out of range stop at the edge of the box around all monitors,
  // even at 1919, -200, a corner that neither monitor covers.
  struct Case {
    INJECTED_INPUT_MOUSE_INFO in;
    POINT expected;
  } cases[] = {
      {move(1, 1, kAbsolute), {-1280, -200}},
      {move(65535, 65535, kAbsolute), {1919, 1079}},
      {move(32768, 32768, kAbsolute), {320, 440}},
      // Without VIRTUALDESK the primary monitor is the area.
      {move(32768, 32768, INJECTED_INPUT_MOUSE_OPTIONS_ABSOLUTE | INJECTED_INPUT_MOUSE_OPTIONS_MOVE), {960, 540}},
      {move(-5, 7, INJECTED_INPUT_MOUSE_OPTIONS_MOVENOCOALESCE), {955, 547}},
      {move(100000, -100000, INJECTED_INPUT_MOUSE_OPTIONS_MOVE), {1919, -200}},
      {move(-70000, 0, kAbsolute), {-1280, -200}},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(user32.mouse(&c.in, 1));
    POINT at{};
    ASSERT_TRUE(GetCursorPos(&at));
    EXPECT_EQ(at.x, c.expected.x) << c.in.DeltaX;
    EXPECT_EQ(at.y, c.expected.y) << c.in.DeltaY;
  }
  EXPECT_EQ(sim::cursor_pos_reads(), std::size(cases));

  const RECT clip{100, 100, 200, 150};
  ASSERT_TRUE(ClipCursor(&clip));
  // The last row left the cursor at -1280, -200. ClipCursor itself pulls it to the nearest point
  // of the rectangle, without waiting for a move.
  EXPECT_EQ(sim::cursor_pos().x, 100);
  EXPECT_EQ(sim::cursor_pos().y, 100);
  const auto far = move(65535, 65535, kAbsolute);
  ASSERT_TRUE(user32.mouse(&far, 1));
  // The right and bottom edges of the clip are outside it, so the furthest pixel is 199, 149.
  EXPECT_EQ(sim::cursor_pos().x, 199);
  EXPECT_EQ(sim::cursor_pos().y, 149);
  ASSERT_TRUE(ClipCursor(nullptr));
  ASSERT_TRUE(user32.mouse(&far, 1));
  EXPECT_EQ(sim::cursor_pos().x, 1919);
  const auto calls = sim::clip_cursor_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0] && same(*calls[0], clip));
  // Lifting the clip is recorded too, as an empty optional.
  EXPECT_FALSE(calls[1]);
  EXPECT_FALSE(sim::cursor_clip());

  // A monitor that goes away takes the cursor along.
  sim::set_monitors({{{0, 0, 1280, 720}, true}});
  EXPECT_EQ(sim::cursor_pos().x, 1279);
  sim::fail_call("GetCursorPos", ERROR_ACCESS_DENIED);
  POINT at{};
  EXPECT_FALSE(GetCursorPos(&at));
}

TEST_F(Injection, ScanCodesWindowPositions) {
  EXPECT_EQ(MapVirtualKeyA(0x41, MAPVK_VK_TO_VSC_EX), 0x1Eu);
  // The up arrow is an extended key. The EX mapping puts the prefix 0xE0 in the high byte, and the
  // plain mapping drops it.
  EXPECT_EQ(MapVirtualKeyA(0x26, MAPVK_VK_TO_VSC_EX), 0xE048u);
  EXPECT_EQ(MapVirtualKeyA(0x26, MAPVK_VK_TO_VSC), 0x48u);
  EXPECT_EQ(MapVirtualKeyA(0x03, MAPVK_VK_TO_VSC_EX), 0u);

  const HWND foreign = reinterpret_cast<HWND>(0x4242);
  EXPECT_FALSE(SetWindowPos(foreign, nullptr, 0, 0, 800, 600, SWP_NOMOVE | SWP_NOZORDER | SWP_SHOWWINDOW));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // The call is recorded although it failed. 0x46 is the sum of SWP_NOMOVE 0x02, SWP_NOZORDER 0x04
  // and SWP_SHOWWINDOW 0x40.
  EXPECT_EQ(sim::window_pos_calls(),
            (std::vector<sim::WindowPosCall>{{foreign, nullptr, 0, 0, 800, 600, 0x46}}));
}

}  // namespace
