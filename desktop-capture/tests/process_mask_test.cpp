// The process mask over whole capture runs on a 320 x 240 display, with
// windows of simulated processes: which parts of which windows a run shows,
// the window list, the refresh's window actions, the 2000 ms re-enumeration
// (manual clock), HitTest, and one hook thread for every mask.
#include <algorithm>
#include <cstring>
#include <deque>
#include <tuple>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DesktopCapture/Session.h"
#include "engine_fixture.h"
#include "graphics_fixture.h"
#include "sim/graphics.h"
#include "sim/machine.h"
#include "sim/windows.h"
#include "win/kernel32/synch.h"
#include "win/mf/mfapi.h"

using namespace DesktopCapture;

namespace {

// Runs whole capture sessions over simulated windows and compares the resulting mask with
// rectangles, window lists and pixels worked out by hand. A test creates its windows, then has the
// fixture build, configure and start a session, whose site announces the start and each frame
// through one event. The results are read from the session's context, from its window list call or
// from the delivered sample. Time stands still until a test advances it. Sessions are stopped and
// dropped before the engine fixture is torn down.
constexpr DWORD kListed = 100;
constexpr DWORD kForeign = 400;

// Starts, stops and frames, each setting an event the test waits on.
class CMaskSite : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                  public ISessionSiteEx,
                  public CSession::IInternalSessionSite {
 public:
  HRESULT FinalConstruct() {
    // Auto-reset and unset at first. A set made while nobody waits stays pending, so a callback
    // that falls between a waiter's check and its wait is not lost.
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event_ != nullptr ? S_OK : E_FAIL;
  }
  void FinalRelease() { CloseHandle(event_); }
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CMaskSite, ISessionSiteEx, CSession::IInternalSessionSite>(this, iid, out);
  }
  HRESULT OnCaptureStarted(ISession *, ISessionContext *) override { return Note(started_); }
  HRESULT OnCaptureStopped(ISession *, ISessionContext *, LONG) override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT Reserved6() override { return S_OK; }
  HRESULT OnDuplicationRestarted(ISession *, ISessionContext *, HRESULT) override { return S_OK; }
  // Takes over the caller's reference: Attach adds none, and clearing the pointer shows the caller
  // that the sample is no longer its own. Samples are kept until the site goes away.
  HRESULT OnFrame(IMFSample **sample) override {
    std::lock_guard lock(mutex_);
    samples_.emplace_back();
    samples_.back().Attach(*sample);
    *sample = nullptr;
    SetEvent(event_);
    return S_OK;
  }
  HRESULT OnFrameMissed(LONG) override { return S_OK; }
  HRESULT OnPointer(CSession::CPointerData *) override { return S_OK; }

  // Checks the count first and waits only while it is 0. The event also fires for frames, so a
  // wake proves nothing by itself and the check is repeated.
  void WaitStarted() {
    while (!Has([&] { return started_ > 0; })) WaitForSingleObject(event_, INFINITE);
  }
  CComPtr<IMFSample> WaitFrame() {
    while (!Has([&] { return !samples_.empty(); })) WaitForSingleObject(event_, INFINITE);
    // The lock was let go after the check, but samples are only ever added, so the list cannot be
    // empty here. The newest one is returned.
    std::lock_guard lock(mutex_);
    return samples_.back();
  }

 private:
  // The count changes under the lock and before the event is set, so a woken waiter sees the new
  // value.
  HRESULT Note(int &count) {
    std::lock_guard lock(mutex_);
    ++count;
    SetEvent(event_);
    return S_OK;
  }
  // Evaluates a condition under the lock and releases it before the caller waits; waiting with it
  // held would block the callbacks that have to make the condition true.
  template <typename Fn>
  bool Has(Fn fn) {
    std::lock_guard lock(mutex_);
    return fn();
  }

  std::mutex mutex_;
  HANDLE event_ = nullptr;
  int started_ = 0;
  std::vector<CComPtr<IMFSample>> samples_;

 protected:
  virtual ~CMaskSite() = default;
};

// Builds the one-dimensional VT_UI4 array that the session takes as its process list. An empty
// list gives an array of no elements, for which there is nothing to copy.
SAFEARRAY *Ids(const std::vector<DWORD> &ids) {
  SAFEARRAY *array = SafeArrayCreateVector(VT_UI4, 0, static_cast<ULONG>(ids.size()));
  void *data = nullptr;
  if (!ids.empty()) {
    SafeArrayAccessData(array, &data);
    std::memcpy(data, ids.data(), ids.size() * sizeof(DWORD));
    SafeArrayUnaccessData(array);
  }
  return array;
}

// Compares two sets of rectangles regardless of order. The vectors come in by value because both
// are sorted, and the four-iterator form of std::equal also fails when the lengths differ.
bool SameRects(std::vector<RECT> a, std::vector<RECT> b) {
  const auto key = [](const RECT &r) { return std::make_tuple(r.top, r.left, r.bottom, r.right); };
  const auto less = [&](const RECT &x, const RECT &y) { return key(x) < key(y); };
  std::sort(a.begin(), a.end(), less);
  std::sort(b.begin(), b.end(), less);
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](const RECT &x, const RECT &y) { return key(x) == key(y); });
}

std::string Text(const std::vector<RECT> &rects) {
  std::string out;
  for (const RECT &r : rects) {
    out += "{" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + "} ";
  }
  return out;
}

// Holds the simulated machine and every session a test has started, so that a test that returns
// early still gets its sessions stopped.
class ProcessMaskRun : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    // The only monitor starts at 0,0, so screen and output coordinates are the same in all tests.
    sim::set_monitors({{.rect = {0, 0, 320, 240}, .primary = true}});
    // With a clock that stands still, the timed enumeration happens only in the test that advances
    // the counter.
    sim::set_manual_clock(true);
    // 100 listed; 200 its child, 300 its grandchild; 400 foreign.
    sim::add_process({kListed, 4});
    sim::add_process({200, kListed});
    sim::add_process({300, 200});
    sim::add_process({kForeign, 4});
  }
  // Every session is stopped before any is dropped, and both happen before the base class takes
  // the simulated machine down.
  void TearDown() override {
    for (auto &run : runs_) run.session->Stop();
    runs_.clear();
    Engine::TearDown();
  }

  struct Run {
    CComPtr<CComObject<CSession>> session;
    CComPtr<CComObject<CMaskSite>> site;
  };

  // A started session masking `ids`.
  Run &Start(const std::optional<std::vector<DWORD>> &ids, HRESULT expected = S_OK) {
    CComObject<CVideoInputs> *inputs = nullptr;
    EXPECT_EQ(CVideoInputs::CreateInstance(&inputs), S_OK);
    // Takes the first reference to the new object, which is created without one.
    CComPtr<IVideoInputs> held(inputs);
    CComPtr<IVideoInput> input;
    EXPECT_EQ(held->get_Primary(&input), S_OK);
    CComObject<CSession> *made = nullptr;
    EXPECT_EQ(CSession::CreateInstance(&made), S_OK);
    Run run{CComPtr<CComObject<CSession>>(made), nullptr};
    run.session->Initialize(input);
    CComObject<CMaskSite> *site = nullptr;
    EXPECT_EQ(CComObject<CMaskSite>::CreateInstance(&site), S_OK);
    run.site = site;
    EXPECT_EQ(run.session->put_SiteEx(static_cast<ISessionSiteEx *>(site)), S_OK);
    EXPECT_EQ(run.session->EnableProcessMask(TRUE), S_OK);
    // No list at all and an empty list are different cases: nullopt leaves the list unset, which
    // makes the start fail, while an empty vector sets a list that shows nothing.
    if (ids) {
      EXPECT_EQ(run.session->SetProcessMaskProcesses(Ids(*ids)), S_OK);
    }
    EXPECT_EQ(run.session->Start(), expected);
    // After a failed start this wait could go on forever, as no start may ever be reported.
    if (expected == S_OK) run.site->WaitStarted();
    // A run whose start failed is stored as well, so TearDown handles it like the others.
    runs_.push_back(std::move(run));
    return runs_.back();
  }

  static std::vector<RECT> Rects(Run &run) { return run.session->GetContext()->process_mask.GetMaskRects(); }

  // Asks twice: a null buffer gives the number of windows, then the handles are fetched into a
  // buffer of that size. The order is kept, topmost first.
  static std::vector<HWND> Listed(Run &run) {
    UINT32 count = 0;
    EXPECT_EQ(run.session->ProcessMaskWindows(nullptr, &count), S_OK);
    std::vector<UINT32> handles(count);
    EXPECT_EQ(run.session->ProcessMaskWindows(handles.data(), &count), S_OK);
    std::vector<HWND> out;
    for (UINT32 h : handles) out.push_back(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(h)));
    return out;
  }

  std::deque<Run> runs_;  // references stay valid as runs are added
};

TEST_F(ProcessMaskRun, ShownPartsAndListedWindows) {
  // Rows give the windows from the bottom up, while the expected list runs from the top down; with
  // two listed windows it is therefore {1, 0}.
  struct Case {
    const char *name;
    std::vector<DWORD> ids;
    // Windows, bottom first (each new one goes on top).
    std::vector<sim::WindowSpec> windows;
    std::vector<RECT> shown;
    std::vector<std::size_t> listed;  // indices into windows, topmost first
    std::vector<sim::Process> processes = {};
  };
  // In the second row the listed window loses the part from 100,50 to 200,200. What remains is a
  // full-width strip above, {0,0,200,50}, and a left half below, {0,50,100,200}. A fully covered
  // window shows nothing but stays in the list. In the last row 500 and 600 are each other's
  // parent, so the walk has to end by itself, and 700 is not selected because its parent 800
  // cannot be read.
  const Case cases[] = {
      {"child and grandchild",
       {kListed},
       {{200, {0, 0, 100, 100}}, {300, {150, 100, 250, 200}}, {kForeign, {260, 200, 320, 240}}},
       {{0, 0, 100, 100}, {150, 100, 250, 200}},
       {1, 0}},
      {"foreign window over part",
       {kListed},
       {{kListed, {0, 0, 200, 200}}, {kForeign, {100, 50, 320, 240}}},
       {{0, 0, 200, 50}, {0, 50, 100, 200}},
       {0}},
      {"foreign window over all",
       {kListed},
       {{kListed, {10, 10, 100, 100}}, {kForeign, {0, 0, 320, 240}}},
       {},
       {0}},
      {"drag image neither shown nor hiding",
       {kListed},
       {{kListed, {0, 0, 100, 100}}, {kListed, {50, 50, 150, 150}, "SysDragImage"}},
       {{0, 0, 100, 100}},
       {0}},
      {"clipped to the output", {kListed}, {{kListed, {-50, 200, 100, 300}}}, {{0, 200, 100, 240}}, {0}},
      {"empty list", {}, {{kListed, {0, 0, 100, 100}}}, {}, {}},
      {"hidden window", {kListed}, {{kListed, {0, 0, 100, 100}, "Hidden", 0, false}}, {}, {}},
      {"parent cycle and unreadable ancestors",
       {kListed},
       {{500, {0, 0, 50, 50}}, {700, {60, 0, 110, 50}}, {kListed, {200, 0, 250, 50}}},
       {{200, 0, 250, 50}},
       {2},
       {{500, 600}, {600, 500}, {700, 800}, {800, kListed, sim::ProcessAccess::Denied}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &p : c.processes) sim::add_process(p);
    std::vector<HWND> made;
    // The windows exist before the start, so the set-up of the mask already finds them.
    for (const auto &spec : c.windows) made.push_back(sim::create_window(spec));
    Run &run = Start(c.ids);
    const auto rects = Rects(run);
    EXPECT_TRUE(SameRects(rects, c.shown)) << Text(rects);
    std::vector<HWND> expected;
    for (std::size_t i : c.listed) expected.push_back(made[i]);
    EXPECT_EQ(Listed(run), expected);
    // The session ends before its windows are destroyed, and each row starts on an empty desktop.
    run.session->Stop();
    runs_.clear();
    for (HWND w : made) sim::destroy_window(w);
  }
}

// The desktop's own value of pixel (x, y): no pixel of it is black.
std::uint32_t DesktopPixel(std::uint32_t x, std::uint32_t y) { return 0xFF000000u | (x + 1) << 8 | (y + 1); }

// The frame's pixels, read back through a staging copy on its device.
std::vector<std::uint32_t> FramePixels(IMFSample *sample, UINT &width, UINT &height) {
  std::vector<std::uint32_t> out;
  EXPECT_TRUE(ReadSamplePixels(sample, out, width, height));
  return out;
}

// The sample's mask rectangles: int16 left, top, width, height each.
std::vector<RECT> SampleMaskRects(IMFSample *sample) {
  std::vector<RECT> out;
  UINT32 size = 0;
  // A sample without the attribute gives an empty list, which is also what a mask that shows
  // nothing is compared with.
  if (FAILED(sample->GetBlobSize(MFSampleExtension_MaskRects, &size))) return out;
  std::vector<BYTE> blob(size);
  EXPECT_EQ(sample->GetBlob(MFSampleExtension_MaskRects, blob.data(), size, &size), S_OK);
  // Each rectangle takes 8 bytes. The values 0, 50, 100, 150 become {0,50,100,200}, as the blob
  // stores sizes and RECT stores edges.
  for (std::size_t i = 0; i + 8 <= blob.size(); i += 8) {
    std::int16_t v[4];
    std::memcpy(v, blob.data() + i, sizeof(v));
    out.push_back({v[0], v[1], v[0] + v[2], v[1] + v[3]});
  }
  return out;
}

TEST_F(ProcessMaskRun, FramesAreBlackExactlyOutsideTheShownParts) {
  // Each row is checked twice, by the rectangles attached to the sample and by every pixel of the
  // picture, so that the two cannot drift apart unnoticed.
  struct Case {
    const char *name;
    std::vector<DWORD> ids;
    std::vector<sim::WindowSpec> windows;  // bottom first
    std::vector<RECT> shown;
  };
  const Case cases[] = {
      {"foreign window over part",
       {kListed},
       {{kListed, {0, 0, 200, 200}}, {kForeign, {100, 50, 320, 240}}},
       {{0, 0, 200, 50}, {0, 50, 100, 200}}},
      {"empty list", {}, {{kListed, {0, 0, 100, 100}}}, {}},
      {"window over the whole output", {kListed}, {{kListed, {-10, -10, 330, 250}}}, {{0, 0, 320, 240}}},
  };
  sim::draw_desktop("\\\\.\\DISPLAY1", [](const sim::BgraTarget &target) {
    for (std::uint32_t y = 0; y < target.height; ++y) {
      for (std::uint32_t x = 0; x < target.width; ++x) {
        const std::uint32_t value = DesktopPixel(x, y);
        // Rows are pitch bytes apart, which may be more than width times 4.
        std::memcpy(target.data + y * target.pitch + x * 4, &value, 4);
      }
    }
  });
  // The picture is presented before any session starts, so even the first frame of each row
  // carries it.
  sim::present_desktop("\\\\.\\DISPLAY1");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HWND> made;
    for (const auto &spec : c.windows) made.push_back(sim::create_window(spec));
    Run &run = Start(c.ids);
    CComPtr<IMFSample> sample = run.site->WaitFrame();
    UINT32 masked = 0;
    EXPECT_EQ(sample->GetUINT32(MFSampleExtension_ProcessMask, &masked), S_OK);
    EXPECT_EQ(masked, 1u);
    EXPECT_TRUE(SameRects(SampleMaskRects(sample), c.shown)) << Text(SampleMaskRects(sample));

    UINT width = 0, height = 0;
    const std::vector<std::uint32_t> pixels = FramePixels(sample, width, height);
    // Stops the test here on a wrong size, because the loops below index by width and height.
    ASSERT_EQ(pixels.size(), 320u * 240u);
    // Right and bottom edges lie outside, as usual for RECT: with {0,0,200,50} the pixel 199,49 is
    // shown and 200,49 is black.
    const auto inside = [&](UINT x, UINT y) {
      return std::any_of(c.shown.begin(), c.shown.end(), [&](const RECT &r) {
        return static_cast<LONG>(x) >= r.left && static_cast<LONG>(x) < r.right && static_cast<LONG>(y) >= r.top &&
               static_cast<LONG>(y) < r.bottom;
      });
    };
    std::size_t wrong = 0;
    std::string first;
    for (UINT y = 0; y < height; ++y) {
      for (UINT x = 0; x < width; ++x) {
        const std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + x];
        // A shown pixel has to match in all four bytes. A masked one is compared without its top
        // byte, so only its colour has to be 0.
        const bool ok = inside(x, y) ? p == DesktopPixel(x, y) : (p & 0x00FFFFFFu) == 0;
        // The counter moves only for wrong pixels, and the position is noted while it is still 0,
        // so one message names the first of them.
        if (!ok && wrong++ == 0) first = std::to_string(x) + "," + std::to_string(y);
      }
    }
    EXPECT_EQ(wrong, 0u) << "first wrong pixel at " << first;
    run.session->Stop();
    runs_.clear();
    for (HWND w : made) sim::destroy_window(w);
  }
}

TEST_F(ProcessMaskRun, ListChangedWhileRunningWaitsForTheNextStart) {
  const HWND listed = sim::create_window({kListed, {0, 0, 100, 100}});
  const HWND foreign = sim::create_window({kForeign, {200, 0, 300, 100}});
  Run &run = Start(std::vector<DWORD>{kListed});
  // Accepted while running, but the mask in use keeps the list it was started with.
  EXPECT_EQ(run.session->SetProcessMaskProcesses(Ids({kForeign})), S_OK);
  sim::move_window(foreign, {200, 10, 300, 110});  // a window change: enumerated again, same list
  EXPECT_TRUE(SameRects(Rects(run), {{0, 0, 100, 100}}));
  EXPECT_EQ(Listed(run), std::vector<HWND>{listed});
  run.session->Stop();
  // The same session starts again and now takes the new list, so the foreign window is shown at
  // the place it was moved to above.
  ASSERT_EQ(run.session->Start(), S_OK);
  EXPECT_TRUE(SameRects(Rects(run), {{200, 10, 300, 110}}));
  EXPECT_EQ(Listed(run), std::vector<HWND>{foreign});
}

TEST_F(ProcessMaskRun, RefreshRestoresMovesMaximisesAndRaises) {
  // Each window needs a different action. They are created from the bottom up, so the foreign
  // window covers the selected one created just before it.
  const HWND minimised = sim::create_window({kListed, {10, 10, 60, 60}, "Min", 0, true, true});
  const HWND half_out = sim::create_window({200, {280, 200, 380, 260}});
  const HWND too_large = sim::create_window({300, {-10, -10, 400, 300}});
  const HWND behind = sim::create_window({kListed, {0, 0, 100, 100}});
  const HWND foreign = sim::create_window({kForeign, {0, 0, 150, 150}});
  const HWND pinned = sim::create_window({kForeign, {300, 0, 320, 20}, "Pinned", 0, true, false, false, true, true});
  Run &run = Start(std::vector<DWORD>{kListed});
  EXPECT_EQ(run.session->RefreshProcessMask(), S_OK);

  // Only the minimised window gets a message; the other changes have to come about by other means.
  EXPECT_EQ(sim::sent_messages(), (std::vector<sim::SentMessage>{{minimised, WM_SYSCOMMAND, SC_RESTORE, 0}}));
  EXPECT_FALSE(sim::window_info(minimised)->minimized);
  const RECT moved = sim::window_info(half_out)->rect;  // inside, same size
  // The window is 100 by 60 and reaches past the right and bottom edges. It moves just far enough
  // to fit: left is 320 - 100 = 220 and top is 240 - 60 = 180.
  EXPECT_EQ(std::make_tuple(moved.left, moved.top, moved.right, moved.bottom), std::make_tuple(220, 180, 320, 240));
  // At 410 by 310 it cannot fit by moving, so it is maximised and then fills the output exactly.
  EXPECT_TRUE(sim::window_info(too_large)->maximized);
  const RECT full = sim::window_info(too_large)->rect;
  EXPECT_EQ(std::make_tuple(full.left, full.top, full.right, full.bottom), std::make_tuple(0, 0, 320, 240));
  // The selected window behind a foreign one goes right below the topmost
  // band; the topmost foreign window stays above it.
  EXPECT_EQ(sim::foreground_calls(), std::vector<HWND>{behind});
  const auto z = sim::z_order();
  ASSERT_GE(z.size(), 3u);
  EXPECT_EQ(z[0], pinned);
  EXPECT_EQ(z[1], behind);
  EXPECT_EQ(z[2], foreign);

  // Maximised already and still too large: restored into the output.
  EXPECT_EQ(run.session->RefreshProcessMask(), S_OK);
  const auto placements = sim::window_placement_calls();
  // The log covers both refreshes and holds only the maximising of the first.
  ASSERT_EQ(placements.size(), 1u);  // nothing left to do: the maximised window fits
  EXPECT_EQ(placements[0].window, too_large);
  EXPECT_EQ(placements[0].placement.showCmd, SW_SHOWMAXIMIZED);
}

TEST_F(ProcessMaskRun, TooLargeMaximisedWindowIsRestoredIntoTheOutput) {
  const HWND window = sim::create_window({kListed, {0, 0, 500, 400}, "Big", 0, true, false, true});
  // Makes it 508 by 408 while it stays maximised. Maximising again would not help, so the refresh
  // has to take the normal state and give it the output's rectangle.
  sim::move_window(window, {-8, -8, 500, 400});  // maximised on a larger desktop earlier
  Run &run = Start(std::vector<DWORD>{kListed});
  EXPECT_EQ(run.session->RefreshProcessMask(), S_OK);
  const auto info = sim::window_info(window);
  EXPECT_FALSE(info->maximized);
  EXPECT_EQ(std::make_tuple(info->rect.left, info->rect.top, info->rect.right, info->rect.bottom),
            std::make_tuple(0, 0, 320, 240));
}

// A change no WinEvent reports (the hook passes over child-style windows)
// shows only once 2000 ms have passed since the last enumeration.
TEST_F(ProcessMaskRun, WindowSetIsEnumeratedAgainAfter2000Ms) {
  sim::create_window({kListed, {0, 0, 50, 50}});
  Run &run = Start(std::vector<DWORD>{kListed});
  // The first frame's look rebuilds the regions a set-up left dirty.
  EXPECT_TRUE(SameRects(Rects(run), {{0, 0, 50, 50}}));
  sim::WindowSpec quiet{kListed, {100, 100, 150, 150}};
  // Keeps the hook from reporting the new window, so only the passing of time can bring it in.
  quiet.style |= WS_CHILD;
  sim::create_window(quiet);
  // The counter runs at 10,000 units per millisecond, so this stops one millisecond short.
  sim::advance_counter(1999LL * 10'000);
  EXPECT_TRUE(SameRects(Rects(run), {{0, 0, 50, 50}}));
  // A refresh alone does not force an enumeration: the list still has one window.
  EXPECT_EQ(run.session->RefreshProcessMask(), S_OK);
  EXPECT_EQ(Listed(run).size(), 1u);
  // Reaches 2000 ms exactly, which is enough; the limit itself counts as passed.
  sim::advance_counter(1LL * 10'000);
  EXPECT_EQ(run.session->RefreshProcessMask(), S_OK);
  EXPECT_TRUE(SameRects(Rects(run), {{0, 0, 50, 50}, {100, 100, 150, 150}}));
}

TEST_F(ProcessMaskRun, HitTestAndWindowListArguments) {
  const HWND listed = sim::create_window({kListed, {0, 0, 100, 100}});
  const HWND child = sim::create_window({200, {150, 0, 250, 100}});
  sim::create_window({kForeign, {50, 50, 120, 120}});
  Run &run = Start(std::vector<DWORD>{kListed});
  // The point 10,10 lies on the listed window and gives -1, the COM form of true. At 60,60 the
  // foreign window is on top, 300,200 hits no window, and 160,10 hits the child's window, which
  // the mask shows but HitTest does not count.
  struct Case {
    POINT at;
    BOOL inside;
  };
  // Only the listed ids count for HitTest (no walk to parents).
  for (const Case c : {Case{{10, 10}, -1}, Case{{60, 60}, 0}, Case{{300, 200}, 0}, Case{{160, 10}, 0}}) {
    // Starts at a value that is neither answer, so a call that writes nothing is noticed.
    BOOL inside = 7;
    EXPECT_EQ(run.session->HitTest(c.at.x, c.at.y, &inside), S_OK);
    EXPECT_EQ(inside, c.inside) << c.at.x << "," << c.at.y;
  }

  UINT32 handles[2] = {};
  UINT32 count = 1;  // one short
  // The code is the HRESULT form of ERROR_INSUFFICIENT_BUFFER. The count keeps the caller's value,
  // so the size needed has to be asked for with a null buffer.
  EXPECT_EQ(static_cast<DWORD>(run.session->ProcessMaskWindows(handles, &count)), 0x8007007Au);
  EXPECT_EQ(count, 1u);
  count = 2;
  EXPECT_EQ(run.session->ProcessMaskWindows(handles, &count), S_OK);
  EXPECT_EQ(count, 2u);
  // The child's window was created later and lies higher, so it comes first.
  EXPECT_EQ(handles[0], static_cast<UINT32>(reinterpret_cast<std::uintptr_t>(child)));
  EXPECT_EQ(handles[1], static_cast<UINT32>(reinterpret_cast<std::uintptr_t>(listed)));

  // Stopped: no mask, no windows.
  run.session->Stop();
  EXPECT_EQ(run.session->ProcessMaskWindows(nullptr, &count), S_OK);
  EXPECT_EQ(count, 0u);
  // Without a running mask a refresh has nothing to do and still succeeds.
  EXPECT_EQ(run.session->RefreshProcessMask(), S_OK);
}

TEST_F(ProcessMaskRun, MaskWithoutListFailsStart) {
  Start(std::nullopt, E_FAIL);
  // The failed start leaves no hook behind.
  EXPECT_EQ(sim::win_event_hook_count(), 0u);
}

// One hook thread however many masks: the second run adds only its capture
// thread; the hook lives until the last mask lets go of it.
TEST_F(ProcessMaskRun, TwoSessionsShareOneHookThread) {
  // Counted relative to what is already running, so threads of the surrounding fixture do not
  // matter.
  const std::size_t before = sim::open_handle_count(sim::HandleKind::Thread);
  Run &first = Start(std::vector<DWORD>{kListed});
  const std::size_t one = sim::open_handle_count(sim::HandleKind::Thread);
  EXPECT_EQ(one, before + 2);  // capture thread and hook thread
  Run &second = Start(std::vector<DWORD>{kForeign});
  EXPECT_EQ(sim::open_handle_count(sim::HandleKind::Thread), one + 1);
  // The hook has to survive this stop for the second session; only the next one may end it.
  first.session->Stop();
  second.session->Stop();
  EXPECT_EQ(sim::win_event_hook_count(), 0u);  // unhooked when the thread ended
}

}  // namespace
