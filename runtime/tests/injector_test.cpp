// The input injector over the simulated machine: what each kind of peer input
// becomes in the records user32's injection functions receive, the pointer
// devices, the clipboard, the isolated application's window and the pads.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "input/injection_context.hpp"
#include "input/injector.hpp"
#include "log_capture.hpp"
#include "sim/machine.h"
#include "win/user32.h"

namespace zp::input {
namespace {

namespace wire = models::zephane;
using testing::LogLine;
using testing::LogRecord;

constexpr char kTarget[] = "runtime::input::injector::windows";
constexpr DWORD kPlug = 0x2AA004;
constexpr DWORD kUnplug = 0x2AA008;
constexpr DWORD kReport = 0x2AE010;
// The ends of the 32-bit range drive the moves into saturation and the scroll amounts into
// wrapping.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// The stream an input came through, as the test describes it.
class FakeStream final : public InjectionContext {
 public:
  // Tests change these two fields between injections. The injector gets the stream anew with each
  // call, so a change takes effect at the next input without a restart.
  IsolationState state = IsolationState::NotIsolating;
  std::optional<std::vector<HWND>> windows = std::vector<HWND>{};  // nullopt: the capture fails
  IsolationState isolation_state() const override { return state; }
  std::optional<std::set<std::uint32_t>> application_mask() const override { return std::nullopt; }
  Result<std::vector<HWND>> application_windows() const override {
    if (!windows) return Error(ErrorKind::Failure, "no capture session");
    return *windows;
  }
  // Not what the region tests steer: they pass their region to inject as an argument of its own.
  InputRegion input_region() const override { return InputRegion::whole_desktop(); }
};

// One mouse record, the fields that vary; time and extra information are
// checked to be 0 where records are read.
struct Mouse {
  int dx;
  int dy;
  DWORD data;
  DWORD options;
  bool operator==(const Mouse &) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The stream
// is put back to decimal because later output shares it.
void PrintTo(const Mouse &m, std::ostream *os) {
  *os << "{" << m.dx << ", " << m.dy << ", " << m.data << ", 0x" << std::hex << m.options << std::dec << "}";
}

struct Key {
  WORD vk;
  WORD scan;
  DWORD options;
  bool operator==(const Key &) const = default;
};
void PrintTo(const Key &k, std::ostream *os) {
  *os << std::hex << "{0x" << k.vk << ", 0x" << k.scan << ", 0x" << k.options << "}" << std::dec;
}

// Every call of the injector carries one record.
std::vector<Mouse> mouse_records() {
  // Reads everything recorded since the machine was last reset and clears nothing. Tests that
  // inject step by step note the size first and look only at what came after.
  std::vector<Mouse> out;
  for (const auto &call : sim::mouse_injections()) {
    EXPECT_EQ(call.size(), 1u);
    for (const auto &r : call) {
      EXPECT_EQ(r.TimeOffsetInMilliseconds, 0u);
      EXPECT_EQ(r.ExtraInfo, 0u);
      out.push_back({r.DeltaX, r.DeltaY, r.MouseData, r.MouseOptions});
    }
  }
  return out;
}

std::vector<Key> key_records() {
  std::vector<Key> out;
  for (const auto &call : sim::keyboard_injections()) {
    EXPECT_EQ(call.size(), 1u);
    for (const auto &r : call) {
      EXPECT_EQ(r.TimeOffsetInMilliseconds, 0u);
      EXPECT_EQ(r.ExtraInfo, 0u);
      out.push_back({r.VirtualKey, r.ScanCode, r.KeyOptions});
    }
  }
  return out;
}

DisplayInfo display_at(RECT rect, float scale_x = 1.0f, float scale_y = 1.0f) {
  return DisplayInfo{nullptr, "\\\\.\\DISPLAY1", scale_x, scale_y, rect};
}

const RECT kPrimary{0, 0, 1920, 1080};

template <typename E>
wire::InputEvent event(E e) {
  return wire::InputEvent{e};
}

// Takes a plain number and casts it, so that tests can also send codes for which the key table has
// no entry.
wire::KeyboardInput key(std::uint32_t code, wire::KeyAction action = wire::KeyAction::KeyDown) {
  return {action, static_cast<wire::VirtualKey>(code)};
}

// A fresh machine with the pad bus already present (nothing to install),
// the log, and an injector.
class Injection : public ::testing::Test {
 protected:
  // Table-driven tests call this again for each case to get a fresh machine, so it has to work
  // more than once within a test.
  void SetUp() override {
    sim::reset();
    sim::add_device({"ROOT\\SYSTEM\\0000", sim::kSystemClass, {"root\\TamsuBus"}, {sim::kPadBusInterface}});
    log.take();
  }
  void TearDown() override {
    // Dropped before the machine is reset: the injector's destruction unplugs pads and restores
    // the mouse settings, and both act on the simulated machine.
    injector.reset();
    sim::reset();
  }

  // Kept out of SetUp because many tests first arrange monitors, mouse settings or missing classes
  // that creation reads. A failed assertion here leaves only this function, with the injector
  // still null.
  void start() {
    auto made = Injector::create();
    ASSERT_TRUE(made) << made.error().display();
    injector = std::move(made).value();
  }
  void inject(const wire::InputEvent &input, const DisplayInfo &display = display_at(kPrimary),
              const InputRegion &region = InputRegion::whole_desktop()) {
    injector->inject(input, display, region, stream);
  }

  LogRecord &log = LogRecord::install();
  FakeStream stream;
  std::shared_ptr<Injector> injector;
};

// ------------------------------------------------------------- start and drop

TEST_F(Injection, StartsWithAccelerationOffAndPadsPluggedAndDropsInOrder) {
  // Values other than 0, so that switching acceleration off and restoring it at the end are both
  // visible.
  sim::set_mouse_params({4, 12, 2});
  const auto loads = sim::module_load_count("user32.dll");
  start();
  EXPECT_EQ(sim::mouse_params(), (sim::MouseParams{0, 0, 0}));
  // Each lookup loads user32 and lets it go again.
  EXPECT_EQ(sim::module_load_count("user32.dll"), loads);
  EXPECT_EQ(sim::pointer_devices(), (std::vector<sim::PointerDevice>{{PT_PEN, 255, FALSE, POINTER_FEEDBACK_INDIRECT},
                                                                     {PT_TOUCH, 255, FALSE, POINTER_FEEDBACK_INDIRECT}}));
  EXPECT_EQ(sim::plugged_pads(), (std::vector<DWORD>{1, 2, 3}));
  std::vector<DWORD> codes;
  // The unplug comes first, from making the manager, and clears pads that an earlier run may have
  // left; the three plugs follow.
  for (const auto &r : sim::pad_requests()) codes.push_back(r.code);
  EXPECT_EQ(codes, (std::vector<DWORD>{kUnplug, kPlug, kPlug, kPlug}));
  EXPECT_TRUE(log.take_warnings().empty());

  // The injector unplugs first, then the manager as it goes; failing unplugs
  // show the order. The host's own mouse settings come back.
  sim::set_pad_answer(kUnplug, sim::PadAnswer{true, ERROR_ACCESS_DENIED});
  injector.reset();
  EXPECT_EQ(log.take_warnings(),
            (std::vector<LogLine>{{log::Level::Warn, "runtime::input::gamepad::windows",
                                   "Unable to unplug all gamepads: DeviceIOControl Failed WIN32_ERROR(5)"},
                                  {log::Level::Warn, "runtime::input::gamepad::windows",
                                   "Unable to unplug gamepads on manager drop: DeviceIOControl Failed WIN32_ERROR(5)"}}));
  EXPECT_EQ(sim::mouse_params(), (sim::MouseParams{4, 12, 2}));
}

TEST_F(Injection, AMissingFunctionFailsTheStartAndGivesEverythingBack) {
  // The expected pad requests show how far creation got. The mouse and keyboard functions are
  // looked up before the pads are made, so nothing reaches the bus. The pointer functions come
  // later: one unplug is from making the manager and one from dropping it, with no plug between
  // them as the default slots are not yet filled.
  struct Case {
    const char *missing;  // an export of user32, or the module itself
    std::string error;
    std::vector<DWORD> pad_codes;  // pads are made before the pointer devices
  } cases[] = {
      {"user32.dll", "LoadLibraryExW failed", {}},
      {"InjectMouseInput", "GetProcAddress failed", {}},
      {"InjectKeyboardInput", "GetProcAddress failed", {}},
      {"InitializePointerDeviceInjection", "GetProcAddress failed", {kUnplug, kUnplug}},
      {"InjectPointerInput", "GetProcAddress failed", {kUnplug, kUnplug}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.missing);
    // Brings back the module or export that the previous case removed and forgets its pad
    // requests.
    SetUp();
    sim::set_mouse_params({6, 10, 1});
    if (std::string(c.missing) == "user32.dll") {
      sim::remove_module("user32.dll");
    } else {
      sim::remove_export("user32.dll", c.missing);
    }
    auto made = Injector::create();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.error);
    std::vector<DWORD> codes;
    for (const auto &r : sim::pad_requests()) codes.push_back(r.code);
    EXPECT_EQ(codes, c.pad_codes);
    EXPECT_TRUE(sim::plugged_pads().empty());
    // Whichever step failed, the host's mouse settings have to read as they did before the
    // attempt.
    EXPECT_EQ(sim::mouse_params(), (sim::MouseParams{6, 10, 1}));
  }
}

// ---------------------------------------------------------------- mouse moves

TEST_F(Injection, AbsoluteMovesSpanTheVirtualDesktop) {
  const RECT left{-1920, 0, 0, 1080};
  const std::vector<sim::Monitor> one{{kPrimary, true}};
  const std::vector<sim::Monitor> two{{kPrimary, true}, {left, false}};
  const std::vector<sim::Monitor> none{};
  // The position counts from the desktop's left or top edge, is scaled by 65535 over the desktop
  // size, rounded, and moved up by 1: 1919 x 65535 / 1920 is 65500.9, so 65501 and then 65502. The
  // 1 is added before narrowing to 32 bits; added afterwards, a saturated kMin would become kMin +
  // 1 and NaN would give 1 instead of 0.
  struct Case {
    const char *what;
    std::vector<sim::Monitor> monitors;
    RECT display;
    std::int32_t x, y;
    std::int32_t nx, ny;
  } cases[] = {
      {"origin", one, kPrimary, 0, 0, 1, 1},
      {"far corner", one, kPrimary, 1919, 1079, 65502, 65475},
      // 64 x 65535 / 1920 is 2184.5 exactly: half rounds away from zero, not
      // to even, and not up.
      {"half", one, kPrimary, 64, 0, 2186, 1},
      {"negative half", one, kPrimary, -64, 0, -2184, 1},
      // The desktop starts left of the display: 1920 x 65535 / 3840 = 32767.5.
      {"primary of two", two, kPrimary, 0, 0, 32769, 1},
      {"left of two", two, left, 0, 0, 1, 1},
      {"display offset overflows i32", one, RECT{100, 0, 2020, 1080}, kMax, kMin, kMax, kMin},
      // Without monitors the desktop is 0 wide: 0 x inf is NaN, 5 x inf is inf.
      {"no desktop", none, kPrimary, 0, 5, 0, kMax},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    sim::set_monitors(c.monitors);
    start();
    inject(event(wire::MouseAbsolute{c.x, c.y}), display_at(c.display));
    EXPECT_EQ(mouse_records(), (std::vector<Mouse>{{c.nx, c.ny, 0, 0xE000}}));
    // Dropped before the next round. Otherwise start would make the new injector first and then
    // drop the old one over it, which would unplug the new pads and put back the mouse settings.
    injector.reset();
  }
}

TEST_F(Injection, RelativeMovesCarryTheirFractions) {
  // Each axis sends its whole units and keeps the fraction, and the kept part moves only once it
  // exceeds 1. At 0.4 it grows to 0.4, 0.8 and 1.2, so the third event moves 1. At 0.5 the second
  // event reaches exactly 1 and waits. For 3 x 0.5 the rests are 0.5 and 1.0, and the third event
  // sends 1 + 1 = 2.
  struct Case {
    const char *what;
    float scale_x, scale_y;
    wire::MouseRelative move;
    int events;
    std::vector<std::pair<int, int>> deltas;
  } cases[] = {
      {"0.4 per event, the third moves", 0.4f, 1.0f, {1, 0}, 3, {{0, 0}, {0, 0}, {1, 0}}},
      {"a rest of exactly 1 stays", 0.5f, 1.0f, {1, 0}, 3, {{0, 0}, {0, 0}, {1, 0}}},
      {"backwards", 0.4f, 1.0f, {-1, 0}, 3, {{0, 0}, {0, 0}, {-1, 0}}},
      {"each axis its own rest", 1.0f, 0.5f, {2, 3}, 3, {{2, 1}, {2, 1}, {2, 2}}},
      {"whole units pass at once", 1.5f, 1.5f, {2, -4}, 2, {{3, -6}, {3, -6}}},
      {"saturating", 2.0f, 2.0f, {kMax, kMin}, 1, {{kMax, kMin}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    start();
    // An event that moves nothing is still sent as a record of {0, 0}, so the number of records
    // equals the number of events.
    for (int i = 0; i < c.events; ++i) inject(event(c.move), display_at(kPrimary, c.scale_x, c.scale_y));
    std::vector<Mouse> expected;
    for (auto [dx, dy] : c.deltas) expected.push_back({dx, dy, 0, 0x2000});
    EXPECT_EQ(mouse_records(), expected);
    injector.reset();
  }
}

// Peers' delivery threads inject at once; the carried fractions are shared.
// Every event adds half a unit, so however the events interleave, the units
// move on the 3rd, 5th, 7th... event and nothing is lost or moved twice.
TEST_F(Injection, RelativeMovesFromManyThreadsShareOneRest) {
  start();
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // 0.5 is exact in binary, so the shared rest picks up no rounding error and the total below
      // can be compared exactly.
      for (int i = 0; i < kEach; ++i) inject(event(wire::MouseRelative{1, 0}), display_at(kPrimary, 0.5f, 1.0f));
    });
  }
  for (auto &t : threads) t.join();
  // Read only after the joins, so that every thread's records are in.
  const auto records = mouse_records();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEach));
  int moved = 0;
  for (const auto &r : records) {
    EXPECT_TRUE(r.dx == 0 || r.dx == 1);
    moved += r.dx;
  }
  // 2000 halves make 1000 units, but a rest of exactly 1 stays behind, so 999 have moved: (2000 -
  // 1) / 2 rounded down. A lost update would make it fewer and a doubled one more.
  EXPECT_EQ(moved, (kThreads * kEach - 1) / 2);
}

// --------------------------------------------------------- clicks and scrolls

TEST_F(Injection, ClicksAndScrolls) {
  using B = wire::MouseButton;
  using A = wire::MouseButtonAction;
  using S = wire::ScrollAxis;
  // The two X buttons share their option bits and are told apart by the data field, 1 or 2.
  // Scrolling multiplies by -120 modulo 2^32: for kMax that is -120 x 2^31 + 120, where the first
  // part is a multiple of 2^32 and 120 remains; for kMin nothing remains.
  struct Case {
    wire::InputEvent input;
    Mouse expected;
  } cases[] = {
      {event(wire::MouseClick{A::ButtonDown, B::Left}), {0, 0, 0, 0x2}},
      {event(wire::MouseClick{A::ButtonUp, B::Left}), {0, 0, 0, 0x4}},
      {event(wire::MouseClick{A::ButtonDown, B::Right}), {0, 0, 0, 0x8}},
      {event(wire::MouseClick{A::ButtonUp, B::Right}), {0, 0, 0, 0x10}},
      {event(wire::MouseClick{A::ButtonDown, B::Middle}), {0, 0, 0, 0x20}},
      {event(wire::MouseClick{A::ButtonUp, B::Middle}), {0, 0, 0, 0x40}},
      {event(wire::MouseClick{A::ButtonDown, B::X1}), {0, 0, 1, 0x80}},
      {event(wire::MouseClick{A::ButtonUp, B::X1}), {0, 0, 1, 0x100}},
      {event(wire::MouseClick{A::ButtonDown, B::X2}), {0, 0, 2, 0x80}},
      {event(wire::MouseClick{A::ButtonUp, B::X2}), {0, 0, 2, 0x100}},
      // Both axes turn round: one notch up is -120.
      {event(wire::MouseScroll{S::Vertical, 1}), {0, 0, static_cast<DWORD>(-120), 0x800}},
      {event(wire::MouseScroll{S::Horizontal, 1}), {0, 0, static_cast<DWORD>(-120), 0x1000}},
      {event(wire::MouseScroll{S::Vertical, -2}), {0, 0, 240, 0x800}},
      // The 32-bit field wraps.
      {event(wire::MouseScroll{S::Vertical, kMax}), {0, 0, 120, 0x800}},
      {event(wire::MouseScroll{S::Horizontal, kMin}), {0, 0, 0, 0x1000}},
  };
  start();
  std::vector<Mouse> expected;
  for (const auto &c : cases) {
    // All cases run through one injector, so the final comparison also checks that clicks and
    // scrolls keep their order and add no records of their own.
    inject(c.input);
    expected.push_back(c.expected);
  }
  EXPECT_EQ(mouse_records(), expected);
  // The whole desktop needs no cursor position.
  EXPECT_EQ(sim::cursor_pos_reads(), 0u);
}

TEST_F(Injection, ClicksAndScrollsLandOnlyInsideTheRegion) {
  // The stream captures the right-hand display; rectangles count from its corner.
  sim::set_monitors({{kPrimary, true}, {{1920, 0, 3840, 1080}, false}});
  const DisplayInfo display = display_at({1920, 0, 3840, 1080});
  // Left, top, width and height, counted from the display's corner. On the desktop this covers x
  // from 1930 to 2029 and y from 20 to 69; the right and bottom edges, 2030 and 70, are already
  // outside.
  const auto box = InputRegion::rects({{10, 20, 100, 50}});
  // An empty list of rectangles lets nothing through, unlike the whole desktop, which accepts even
  // a cursor on another display. The second rectangle starts at 500 + 1920 = 2420, so 2425 falls
  // inside it and one match is enough.
  struct Case {
    const char *what;
    InputRegion region;
    POINT cursor;
    bool lands;
    bool cursor_fails = false;
  } cases[] = {
      {"no region", InputRegion::nowhere(), {1950, 40}, false},
      {"whole desktop", InputRegion::whole_desktop(), {5, 5}, true},
      {"isolated, no window known yet", InputRegion::rects({}), {1950, 40}, false},
      {"top-left edge", box, {1930, 20}, true},
      {"last pixel", box, {2029, 69}, true},
      {"right edge", box, {2030, 20}, false},
      {"bottom edge", box, {1930, 70}, false},
      {"same spot on the other display", box, {10, 20}, false},
      {"second rectangle", InputRegion::rects({{10, 20, 100, 50}, {500, 500, 10, 10}}), {2425, 505}, true},
      {"cursor unreadable", box, {1930, 20}, false, true},
  };
  start();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim::set_cursor_pos(c.cursor);
    // Armed for two calls because the click and the scroll each read the cursor. The cursor itself
    // lies inside the box, so only the failed read can explain that nothing lands.
    if (c.cursor_fails) sim::fail_call("GetCursorPos", ERROR_ACCESS_DENIED, 2);
    const auto before = mouse_records().size();
    inject(event(wire::MouseClick{wire::MouseButtonAction::ButtonDown, wire::MouseButton::Left}), display, c.region);
    inject(event(wire::MouseScroll{wire::ScrollAxis::Vertical, 1}), display, c.region);
    EXPECT_EQ(mouse_records().size() - before, c.lands ? 2u : 0u);
  }
}

// ------------------------------------------------------------------- keyboard

TEST_F(Injection, KeysMapToWindowsVirtualKeys) {
  start();
  // The first and last code of every run of the key table.
  const std::vector<std::pair<std::uint32_t, WORD>> runs = {
      {1, 0x03},   {2, 0x08},   {3, 0x09},   {5, 0x0C},   {6, 0x0D},   {7, 0x13},   {9, 0x15},
      {10, 0x17},  {12, 0x19},  {13, 0x1B},  {43, 0x39},  {44, 0x41},  {72, 0x5D},  {73, 0x5F},
      {113, 0x87}, {114, 0x90}, {115, 0x91}, {116, 0xA0}, {139, 0xB7}, {140, 0xBA}, {148, 0xC2},
      {149, 0xDB}, {153, 0xDF}, {154, 0xE2}, {155, 0xE5}, {157, 0xF0}, {171, 0xFE}};
  const std::set<std::uint32_t> extended = {1, 19, 20, 21, 22, 23, 24, 25, 26, 30, 31, 32, 70, 71, 72, 89, 114, 119, 121};
  // Three gaps inside the table's range and 172, the first code past its end. These have to inject
  // nothing at all.
  const std::set<std::uint32_t> unmapped = {0, 4, 156, 172};

  WORD previous = 0;
  for (std::uint32_t code = 0; code <= 172; ++code) {
    SCOPED_TRACE(code);
    // The records accumulate over the loop, so the ones from earlier codes are cut off below and
    // only this key's record is examined.
    const auto before = key_records().size();
    inject(event(key(code)));
    auto records = key_records();
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(before));
    if (unmapped.contains(code)) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    const Key k = records[0];
    // The table only ever climbs.
    EXPECT_GT(k.vk, previous);
    previous = k.vk;
    // Checking just the ends of a run is enough because the values strictly climb. From code 44 to
    // 72 there are 28 steps, and from 0x41 to 0x5D also 28, so a wrong value in between would
    // break the climb or miss the end.
    for (auto [c, vk] : runs) {
      if (c == code) {
        EXPECT_EQ(k.vk, vk);
      }
    }
    const UINT scan = MapVirtualKeyA(k.vk, MAPVK_VK_TO_VSC_EX);
    EXPECT_EQ(k.scan, scan);
    // Bit 0x1 marks an extended key and 0x8 a key that has a scan code. A key can have either
    // without the other: code 1 is extended but maps to scan code 0, so it carries 0x1 alone.
    EXPECT_EQ(k.options, (extended.contains(code) ? 0x1u : 0u) | (scan != 0 ? 0x8u : 0u));
  }

  // Up arrow: extended, with the prefixed scan code; key-up adds KEYUP.
  sim::reset();  // only the records go: the injector's functions stay valid
  inject(event(key(24)));
  inject(event(key(24, wire::KeyAction::KeyUp)));
  inject(event(key(44, wire::KeyAction::KeyUp)));  // A: a scan code, not extended
  inject(event(key(1)));                           // Cancel: extended, no scan code here
  EXPECT_EQ(key_records(),
            (std::vector<Key>{{0x26, 0xE048, 0x9}, {0x26, 0xE048, 0xB}, {0x41, 0x1E, 0xA}, {0x03, 0, 0x1}}));
}

// -------------------------------------------------- clipboard and the viewport

TEST_F(Injection, ClipboardText) {
  struct Case {
    const char *what;
    std::string text;
    const char *failing;  // a stand-in call that fails, or nullptr
    // What the clipboard holds afterwards. When memory runs out it has already been emptied, so
    // the old text is gone; when it cannot be opened the old text stays.
    std::optional<std::string> clipboard;
    std::vector<LogLine> warnings;
  } cases[] = {
      {"text", "Grüße\tfrom a peer", nullptr, "Grüße\tfrom a peer", {}},
      {"empty", "", nullptr, "", {}},
      {"no memory", "lost", "GlobalAlloc", std::nullopt,
       {{log::Level::Warn, kTarget, "GlobalAlloc failed in SetClipboardText"}}},
      {"clipboard busy", "lost", "OpenClipboard", "what was there",
       {{log::Level::Warn, kTarget, "Failed to open default clipboard"}}},
  };
  start();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim::set_clipboard_text("what was there");
    // Armed after the old text is in place, so that the failure strikes the injector's call and
    // not the preparation.
    if (c.failing != nullptr) sim::fail_call(c.failing, ERROR_NOT_ENOUGH_MEMORY);
    inject(event(wire::SetClipboardText{c.text}));
    EXPECT_EQ(sim::clipboard_text(), c.clipboard);
    EXPECT_EQ(log.take_warnings(), c.warnings);
    if (c.failing == nullptr) {
      // The text went in with its terminating NUL.
      std::vector<BYTE> bytes(c.text.begin(), c.text.end());
      // The comparison is byte for byte, so it also shows that the non-ASCII letters go in exactly
      // as the peer sent them, without conversion.
      bytes.push_back(0);
      EXPECT_EQ(sim::clipboard_memory_bytes(), bytes);
    }
    // The clipboard was let go: another thread can open it.
    bool opened = false;
    std::thread([&] {
      opened = OpenClipboard(nullptr) != FALSE;
      if (opened) CloseClipboard();
    }).join();
    EXPECT_TRUE(opened);
  }
}

TEST_F(Injection, ViewportResizeFitsTheOneWindowOfAnIsolatedApplication) {
  // Made-up handles that serve only as values to compare.
  const HWND a = reinterpret_cast<HWND>(0x5000);
  const HWND b = reinterpret_cast<HWND>(0x5002);
  // The window is resized only while isolating and only if there is exactly one. With none, with
  // two, or when the window list cannot be read, the request is dropped without a warning; the
  // other two states drop it with one.
  struct Case {
    IsolationState state;
    std::optional<std::vector<HWND>> windows;
    std::vector<sim::WindowPosCall> calls;
    std::vector<LogLine> warnings;
  } cases[] = {
      {IsolationState::EmptyMask, std::vector<HWND>{a}, {}, {{log::Level::Warn, kTarget, "ViewportResize: not isolating"}}},
      {IsolationState::NotIsolating, std::vector<HWND>{a}, {}, {{log::Level::Warn, kTarget, "ViewportResize: not streaming"}}},
      {IsolationState::Isolating, std::vector<HWND>{a}, {{a, nullptr, 0, 0, 1280, 720, 0x46}}, {}},
      {IsolationState::Isolating, std::vector<HWND>{}, {}, {}},
      {IsolationState::Isolating, std::vector<HWND>{a, b}, {}, {}},
      {IsolationState::Isolating, std::nullopt, {}, {}},
  };
  start();
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    stream.state = c.state;
    stream.windows = c.windows;
    // Calls from earlier cases stay recorded, so only those after this point are compared.
    const auto before = sim::window_pos_calls().size();
    inject(event(wire::ViewportResize{1280, 720}));
    const auto calls = sim::window_pos_calls();
    EXPECT_EQ(std::vector<sim::WindowPosCall>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
              c.calls);
    EXPECT_EQ(log.take_warnings(), c.warnings);
  }
  // Inputs that have nothing to do on the host.
  inject(event(wire::GamepadRumble{0, 100, 100}));
  // Nothing was injected by mouse or keyboard in this test, so the empty lists below cover the
  // resize requests as well as these two inputs.
  inject(event(wire::LogicalInput{"jump"}));
  EXPECT_TRUE(sim::mouse_injections().empty());
  EXPECT_TRUE(sim::keyboard_injections().empty());
  EXPECT_TRUE(log.take_warnings().empty());
}

// ------------------------------------------------------------- touch and pen

wire::TouchAbsolute contact(std::uint32_t id, std::int32_t x, std::int32_t y) {
  // The 99 has to disappear: the record's frame id is expected to be 0. The rectangle reaches 2 to
  // the sides and 3 up and down, so that a swapped pair of edges is noticed.
  wire::TouchAbsolute t;
  t.pointer_info = {id, 99, wire::PointerFlags{0x10006}, x, y};
  t.touch_mask = wire::TouchMask{0x5};
  t.contact_left = x - 2;
  t.contact_top = y - 3;
  t.contact_right = x + 2;
  t.contact_bottom = y + 3;
  t.orientation = 90;
  t.pressure = 512;
  return t;
}

// Every field of the common pointer record: the ones the injector sets, and
// zero for the rest.
void expect_pointer_info(const POINTER_INFO &p, DWORD type, std::uint32_t id, DWORD flags, POINT at) {
  EXPECT_EQ(p.pointerType, type);
  EXPECT_EQ(p.pointerId, id);
  EXPECT_EQ(p.frameId, 0u);
  EXPECT_EQ(p.pointerFlags, flags);
  EXPECT_EQ(p.ptPixelLocation.x, at.x);
  EXPECT_EQ(p.ptPixelLocation.y, at.y);
  EXPECT_EQ(p.sourceDevice, nullptr);
  EXPECT_EQ(p.hwndTarget, nullptr);
  // Only the pixel location is filled in; the raw and himetric ones have to stay at zero.
  for (const POINT &q : {p.ptHimetricLocation, p.ptPixelLocationRaw, p.ptHimetricLocationRaw}) {
    EXPECT_EQ(q.x, 0);
    EXPECT_EQ(q.y, 0);
  }
  EXPECT_EQ(p.dwTime, 0u);
  EXPECT_EQ(p.historyCount, 0u);
  EXPECT_EQ(p.InputData, 0);
  EXPECT_EQ(p.dwKeyStates, 0u);
  EXPECT_EQ(p.PerformanceCount, 0u);
  EXPECT_EQ(p.ButtonChangeType, 0u);
}

TEST_F(Injection, TouchesAndPen) {
  // The virtual desktop starts at (-1920, 0); the stream captures the primary display.
  sim::set_monitors({{kPrimary, true}, {{-1920, 0, 0, 1080}, false}});
  start();
  // Pixel locations count from the desktop's corner, not from the display's: with the desktop
  // starting at -1920, a contact at x = 10 on the primary display becomes 10 + 1920 = 1930. The
  // top is 0 for both, so y is unchanged.
  struct Case {
    const char *what;
    std::vector<wire::TouchAbsolute> touches;  // a touch event when pen is unset
    std::optional<wire::PenAbsolute> pen;
    DWORD device;
    std::vector<POINT> at;  // pixel locations of the records
  } cases[] = {
      {"two contacts in order", {contact(1, 10, 20), contact(2, 30, 40)}, {}, PT_TOUCH, {{1930, 20}, {1950, 40}}},
      {"no contacts", {}, {}, PT_TOUCH, {}},
      {"origin of the display", {contact(5, 0, 0)}, {}, PT_TOUCH, {{1920, 0}}},
      {"pen without marks", {}, wire::PenAbsolute{{7, 99, wire::PointerFlags{0x6}, 100, 200}, wire::PenFlags{0x1},
                                                  wire::PenMask{0}, 300, 45, -10, 20},
       PT_PEN, {{2020, 200}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The case without contacts still has to make one call, with an empty list of records, so
    // calls are counted apart from records.
    const auto before = sim::pointer_injections().size();
    if (c.pen) {
      inject(event(*c.pen));
    } else {
      inject(event(wire::TouchesAbsolute{jorvo::SliceWrapper<wire::TouchAbsolute>(c.touches)}));
    }
    const auto calls = sim::pointer_injections();
    ASSERT_EQ(calls.size(), before + 1);  // one call, whatever the count
    const auto &call = calls.back();
    EXPECT_EQ(call.device_type, c.device);
    // Has to stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(call.records.size(), c.at.size());
    for (std::size_t i = 0; i < c.at.size(); ++i) {
      const auto &r = call.records[i];
      EXPECT_EQ(r.type, c.device);
      // The pen and touch details share storage in the record, so only the member that matches its
      // type may be read.
      if (c.pen) {
        const auto &p = r.penInfo;
        expect_pointer_info(p.pointerInfo, PT_PEN, 7, 0x6, c.at[i]);
        EXPECT_EQ(p.penFlags, 0x1u);
        // The peer's mask is 0 in this case, yet the record marks all four values, pressure,
        // rotation and both tilts, as present.
        EXPECT_EQ(p.penMask, 15u);  // every value is passed on
        EXPECT_EQ(p.pressure, 300u);
        EXPECT_EQ(p.rotation, 45u);
        EXPECT_EQ(p.tiltX, -10);
        EXPECT_EQ(p.tiltY, 20);
        continue;
      }
      const auto &t = r.touchInfo;
      const auto &in = c.touches[i];
      // The id and flags come from the peer's own contact, so this also checks that two contacts
      // keep their order.
      expect_pointer_info(t.pointerInfo, PT_TOUCH, in.pointer_info.pointer_id, 0x10006, c.at[i]);
      EXPECT_EQ(t.touchFlags, 0u);
      EXPECT_EQ(t.touchMask, 0x5u);
      // The contact rectangle is passed as the peer sent it.
      EXPECT_EQ(t.rcContact.left, in.contact_left);
      EXPECT_EQ(t.rcContact.top, in.contact_top);
      EXPECT_EQ(t.rcContact.right, in.contact_right);
      EXPECT_EQ(t.rcContact.bottom, in.contact_bottom);
      // The bitwise or of the four edges is 0 only if all of them are.
      EXPECT_EQ(t.rcContactRaw.left | t.rcContactRaw.top | t.rcContactRaw.right | t.rcContactRaw.bottom, 0);
      EXPECT_EQ(t.orientation, 90u);
      EXPECT_EQ(t.pressure, 512u);
    }
  }
}

// ------------------------------------------------------------------ game pads

TEST_F(Injection, PadReportsGoToTheirSlot) {
  wire::GamepadReport report;
  report.buttons = wire::GamepadButtons{0x1001};
  report.left_trigger = 0x10;
  report.right_trigger = 0x20;
  report.left_thumb_x = -2;
  report.left_thumb_y = 0x0304;
  // -2147483648 shifted right by 16 is -32768, the lowest thumb position, which arrives as the
  // bytes 00 80.
  report.right_thumb_x = kMin >> 16;
  report.right_thumb_y = 5;
  // A report can fail in three places: the bus answers 433 for a slot where no pad is plugged in,
  // the slot number is out of range, or the pad says it is not ready. Each failure becomes one
  // warning and the injector goes on.
  struct Case {
    const char *what;
    std::uint8_t slot;
    std::uint8_t readiness;
    std::vector<LogLine> warnings;
  } cases[] = {
      {"plugged slot", 0, 1, {}},
      {"slot 3 is not plugged by default", 3, 1, {{log::Level::Warn, kTarget, "Failed gamepad frame: WIN32_ERROR(433)"}}},
      {"no such slot", 4, 1, {{log::Level::Warn, kTarget, "Failed gamepad frame: Slot is out of range"}}},
      {"not ready", 1, 0, {{log::Level::Warn, kTarget, "Failed gamepad frame: Device is not ready"}}},
  };
  start();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim::set_pad_readiness(c.readiness);
    report.slot = c.slot;
    inject(event(report));
    EXPECT_EQ(log.take_warnings(), c.warnings);
  }
  // Pad 1 is slot 0, the one report that got through. The state arrives little-endian, buttons
  // 0x1001 as 01 10, and the failed reports for other slots have not touched it.
  EXPECT_EQ(sim::pad_state(1),
            (std::vector<BYTE>{0x01, 0x10, 0x10, 0x20, 0xFE, 0xFF, 0x04, 0x03, 0x00, 0x80, 0x05, 0x00}));
  std::size_t reports = 0;
  for (const auto &r : sim::pad_requests()) reports += r.code == kReport ? 1 : 0;
  EXPECT_EQ(reports, 3u);  // the slot out of range asks nothing
}

TEST_F(Injection, WithoutPadsReportsAreDroppedAndTheRestWorks) {
  // Has to come before start, since the class is looked up while the pads are made. The bus added
  // in SetUp is still there and does not make up for the missing class.
  sim::set_setup_classes({sim::kSystemClass});
  start();
  // The manager names the cause first, then the injector notes that it carries on without pads.
  EXPECT_EQ(log.take_warnings(),
            (std::vector<LogLine>{{log::Level::Warn, "runtime::input::gamepad::xoutput",
                                   "xusb21 driver MUST be installed to use gamepads"},
                                  {log::Level::Warn, "gamepad_manager", "Failed to initialize gamepads"}}));
  // Without a manager a report is dropped silently, unlike a report that the bus refuses. The move
  // after it has to come through as usual.
  inject(event(wire::GamepadReport{}));
  inject(event(wire::MouseRelative{3, 4}));
  EXPECT_EQ(mouse_records(), (std::vector<Mouse>{{3, 4, 0, 0x2000}}));
  injector.reset();
  // Read after the drop, so it also shows that an injector without pads sends no unplug on its way
  // out.
  EXPECT_TRUE(sim::pad_requests().empty());
  EXPECT_TRUE(log.take_warnings().empty());
}

}  // namespace
}  // namespace zp::input
