// The capture session on a 320 x 240 simulated display with a recording
// site: the frame arithmetic and frame-rate choice, pointer shapes, track
// collections, the session's slots, and whole runs (frames read back on the
// consumer device, missed slots, images within one slot, a lost and a
// refused duplication, a resolution change, scaled frames, pointer records
// and the pointer drawn into frames, the start failures and the stops from
// the site). Waits end on the site's event;
// the watchdog is the only time limit. Frame slots move with the manual
// clock.
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DesktopCapture/Session.h"
#include "DesktopCapture/TextureHelpers.h"
#include "engine_fixture.h"
#include "graphics_fixture.h"
#include "sim/graphics.h"
#include "sim/machine.h"
#include "win/kernel32/synch.h"
#include "win/process.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"
#include "win/schedule/desktop.h"

using namespace DesktopCapture;

namespace {

constexpr LONGLONG kPeriod60 = 10'000'000 / 60 + 1;  // one frame slot at 60/1, counter ticks

std::string Narrow(const CStringW &text) {
  std::string out;
  for (int i = 0; i < text.GetLength(); ++i) out += static_cast<char>(text[i]);
  return out;
}

std::string ErrorText() {
  CStringW description;
  GetThreadErrorDescription(description);
  return Narrow(description);
}

// Records every call of the three site interfaces; each call sets an event
// the test waits on.
class CRecordingSite : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                       public ISessionSite,
                       public ISessionSiteEx,
                       public CSession::IInternalSessionSite {
 public:
  struct Event {
    std::string what;  // "started", "stopped", "restarted", "frame", "missed", "pointer" (+ "ex" for the extended site)
    LONGLONG value = 0;
  };

  static CComPtr<CComObject<CRecordingSite>> Make() {
    CComObject<CRecordingSite> *made = nullptr;
    EXPECT_EQ(CComObject<CRecordingSite>::CreateInstance(&made), S_OK);
    return CComPtr<CComObject<CRecordingSite>>(made);
  }

  HRESULT FinalConstruct() {
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event_ != nullptr ? S_OK : E_FAIL;
  }
  void FinalRelease() { CloseHandle(event_); }

  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CRecordingSite, ISessionSite, ISessionSiteEx, CSession::IInternalSessionSite>(this, iid,
                                                                                                           out);
  }

  HRESULT OnCaptureStarted(ISession *, ISessionContext *context) override {
    UINT32 width = 0, height = 0;
    context->GetSourceSize(&width, &height);
    Record({"started", static_cast<LONGLONG>(width) << 32 | height});
    return S_OK;
  }
  HRESULT OnCaptureStopped(ISession *session, ISessionContext *, LONG) override {
    Record({"stopped"});
    if (stop_on_stopped) Record({"stop call", session->Stop()});
    return S_OK;
  }
  HRESULT OnDuplicationRestarted(ISession *, ISessionContext *, HRESULT result) override {
    Record({"restarted", result});
    return S_OK;
  }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT Reserved6() override { return S_OK; }
  HRESULT OnFrame(IMFSample **sample) override {
    std::lock_guard lock(mutex_);
    samples_.emplace_back();
    samples_.back().Attach(*sample);
    *sample = nullptr;
    events_.push_back({"frame", static_cast<LONGLONG>(samples_.size())});
    SetEvent(event_);
    return S_OK;
  }
  HRESULT OnFrameMissed(LONG index) override {
    Record({"missed", index});
    return S_OK;
  }
  HRESULT OnPointer(CSession::CPointerData *pointer) override {
    Record({"pointer", pointer->position.x});
    return S_OK;
  }

  // Waits until the predicate holds over the recorded events.
  void WaitFor(const std::function<bool(const std::vector<Event> &)> &done) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (done(events_)) return;
      }
      WaitForSingleObject(event_, INFINITE);
    }
  }
  std::size_t Count(const std::string &what) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const Event &e) { return e.what == what; }));
  }
  void WaitForCount(const std::string &what, std::size_t count) {
    WaitFor([&](const std::vector<Event> &events) {
      return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                     [&](const Event &e) { return e.what == what; })) >= count;
    });
  }
  CComPtr<IMFSample> Sample(std::size_t index) {
    std::lock_guard lock(mutex_);
    return index < samples_.size() ? samples_[index] : CComPtr<IMFSample>();
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void DropSamples() {
    std::lock_guard lock(mutex_);
    samples_.clear();
  }

  std::atomic<bool> stop_on_stopped{false};
  HANDLE gone = nullptr;  // set when the site is destroyed

 private:
  void Record(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    SetEvent(event_);
  }

  std::mutex mutex_;
  HANDLE event_ = nullptr;

 protected:
  // After the module has stopped counting the site.
  virtual ~CRecordingSite() {
    if (gone != nullptr) SetEvent(gone);
  }

 private:
  std::vector<Event> events_;
  std::vector<CComPtr<IMFSample>> samples_;
};

VARIANT Int(LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

class Session : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    sim::set_monitors({{.rect = {0, 0, 320, 240}, .primary = true}});
    sim::set_manual_clock(true);
  }
  void TearDown() override {
    if (session_) session_->Stop();
    session_.Release();
    site_.Release();
    Engine::TearDown();
  }

  CComPtr<CComObject<CSession>> MakeSession() {
    CComObject<CVideoInputs> *inputs = nullptr;
    EXPECT_EQ(CVideoInputs::CreateInstance(&inputs), S_OK);
    CComPtr<IVideoInputs> held(inputs);
    CComPtr<IVideoInput> input;
    EXPECT_EQ(held->get_Primary(&input), S_OK);
    CComObject<CSession> *made = nullptr;
    EXPECT_EQ(CSession::CreateInstance(&made), S_OK);
    CComPtr<CComObject<CSession>> session(made);
    session->Initialize(input);
    return session;
  }

  // A session with the recording site as both sites.
  void Prepare(std::initializer_list<std::pair<const WCHAR *, LONG>> properties = {}) {
    session_ = MakeSession();
    site_ = CRecordingSite::Make();
    ASSERT_EQ(session_->put_Site(static_cast<ISessionSite *>(site_)), S_OK);
    ASSERT_EQ(session_->put_SiteEx(static_cast<ISessionSiteEx *>(site_)), S_OK);
    for (const auto &[name, value] : properties) {
      CComBSTR text(name);
      ASSERT_EQ(session_->SetProperty(text, Int(value)), S_OK);
    }
  }

  static void Present(std::uint32_t bgra) {
    sim::fill_desktop("\\\\.\\DISPLAY1", bgra);
    sim::present_desktop("\\\\.\\DISPLAY1");
  }
  static void NextSlot(int slots = 1) { sim::advance_counter(kPeriod60 * slots); }

  // Every pixel of the sample's texture, read on its own device.
  static std::vector<std::uint32_t> Pixels(IMFSample *sample) {
    std::vector<std::uint32_t> pixels;
    UINT width = 0;
    UINT height = 0;
    ReadSamplePixels(sample, pixels, width, height);
    return pixels;
  }

  // A desktop whose every pixel differs from its neighbours, presented.
  static void PresentPattern() {
    sim::draw_desktop("\\\\.\\DISPLAY1", [](const sim::BgraTarget &target) {
      for (std::uint32_t y = 0; y < target.height; ++y) {
        for (std::uint32_t x = 0; x < target.width; ++x) {
          const std::uint32_t value = 0xFF000000u | (x * 255 / target.width) << 16 | (y * 255 / target.height) << 8 |
                                      ((x * 7 + y * 13) & 0xFF);
          std::memcpy(target.data + y * target.pitch + x * 4, &value, 4);
        }
      }
    });
    sim::present_desktop("\\\\.\\DISPLAY1");
  }

  // The desktop as it is now, one value a pixel.
  static std::vector<std::uint32_t> DesktopPixels() {
    const auto bytes = sim::desktop_pixels("\\\\.\\DISPLAY1");
    std::vector<std::uint32_t> pixels(bytes.size() / 4);
    std::memcpy(pixels.data(), bytes.data(), pixels.size() * 4);
    return pixels;
  }

  // The sample's image, from its texture or, for the software scaler's
  // frames, from its memory buffer (rows of width * 4 bytes).
  static std::vector<std::uint32_t> Image(IMFSample *sample) {
    CComPtr<IMFMediaBuffer> buffer;
    EXPECT_EQ(sample->GetBufferByIndex(0, &buffer), S_OK);
    if (CComQIPtr<IMFDXGIBuffer>(buffer)) return Pixels(sample);
    BYTE *data = nullptr;
    DWORD length = 0;
    EXPECT_EQ(buffer->Lock(&data, nullptr, &length), S_OK);
    std::vector<std::uint32_t> pixels(length / 4);
    std::memcpy(pixels.data(), data, pixels.size() * 4);
    buffer->Unlock();
    return pixels;
  }

  static bool AllPixels(IMFSample *sample, std::uint32_t bgra) {
    const auto pixels = Pixels(sample);
    return !pixels.empty() && std::all_of(pixels.begin(), pixels.end(), [&](std::uint32_t p) { return p == bgra; });
  }

  static UINT32 IndexOf(IMFSample *sample) {
    UINT32 index = 0xFFFFFFFF;
    sample->GetUINT32(MFSampleExtension_SampleIndex, &index);
    return index;
  }

  CComPtr<CComObject<CSession>> session_;
  CComPtr<CComObject<CRecordingSite>> site_;
};

// ---- arithmetic and tables ----

TEST(SessionArithmetic, FrameRateChoice) {
  struct Case {
    std::pair<UINT32, UINT32> refresh;
    std::optional<std::pair<UINT32, UINT32>> requested;
    std::pair<UINT32, UINT32> chosen;
  };
  const Case cases[] = {
      {{60000, 1001}, std::make_pair(30u, 1u), {60000, 2002}},  // within 1 % of half: exactly half
      {{60000, 1001}, std::make_pair(60u, 1u), {60000, 1001}},  // within 1 %: the refresh rate
      {{60000, 1001}, std::make_pair(25u, 1u), {25, 1}},
      {{60, 1}, std::nullopt, {60, 1}},
      {{1u << 27, 4}, std::nullopt, {1u << 25, 1}},  // halved while the numerator is 2^26 or more
      {{144, 1}, std::make_pair(1u << 26, 2u), {1u << 25, 1}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(CSession::CContext::ChooseFrameRate(c.refresh, c.requested), c.chosen)
        << c.refresh.first << "/" << c.refresh.second;
  }
}

TEST(SessionArithmetic, TimerPeriodAndFrameSlots) {
  EXPECT_EQ(CSession::TimerPeriod(60, 1), 6u);
  EXPECT_EQ(CSession::TimerPeriod(30, 1), 11u);
  EXPECT_EQ(CSession::TimerPeriod(144, 1), 2u);
  EXPECT_EQ(CSession::TimerPeriod(1000, 1), 1u);
  // A slot counts as reached one sixteenth of a period early.
  const LONGLONG period = 10'000'000 / 30;  // 30/1
  EXPECT_EQ(CSession::FrameIndex(period * 15 / 16 - 10, 0, 30, 1), 0);
  EXPECT_EQ(CSession::FrameIndex(period * 15 / 16 + 10, 0, 30, 1), 1);
  EXPECT_EQ(CSession::FrameIndex(5 * period + 1000, 1000, 30, 1), 5);
  EXPECT_EQ(CSession::FrameTime(3, 30, 1), 1'000'000);
}

TEST(SessionArithmetic, FourLetterKeysPutTheFirstLetterHigh) {
  EXPECT_EQ(FourLetterKey("DATC"), 0x44415443u);
  EXPECT_EQ(FourLetterKey("OVPV"), 0x4F565056u);
}

TEST(SessionPointer, ShapesBecomePixels) {
  using Shape = CSession::CPointerData::CShape;
  // Monochrome 2 x 4 (AND rows then XOR rows): a 2 x 2 texture.
  Shape mono;
  mono.info = {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME, 2, 4, 1, {0, 0}};
  mono.bytes = {0xC0, 0x00, /* XOR */ 0x40, 0x80};
  UINT width = 0, height = 0;
  auto pixels = CSession::CPointerData::ConvertShape(mono, width, height);
  EXPECT_EQ(width, 2u);
  EXPECT_EQ(height, 2u);
  EXPECT_EQ(pixels, (std::vector<UINT32>{0x00000000, 0xFF000000, 0xFFFFFFFF, 0xFF000000}));

  // A 32 x 64 monochrome shape gives 32 x 32.
  Shape big;
  big.info = {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME, 32, 64, 4, {0, 0}};
  big.bytes.assign(4 * 64, 0);
  CSession::CPointerData::ConvertShape(big, width, height);
  EXPECT_EQ(width, 32u);
  EXPECT_EQ(height, 32u);

  // Colour: unchanged. Masked colour: mask 0x00 draws the colour opaque,
  // 0xFF000000 is transparent, other XOR pixels black.
  Shape color;
  color.info = {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, 2, 1, 8, {0, 0}};
  color.bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(CSession::CPointerData::ConvertShape(color, width, height), (std::vector<UINT32>{0x44332211, 0x88776655}));
  Shape masked;
  masked.info = {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR, 3, 1, 12, {0, 0}};
  masked.bytes = {0x10, 0x20, 0x30, 0x00, /**/ 0x00, 0x00, 0x00, 0xFF, /**/ 0x10, 0x20, 0x30, 0xFF};
  EXPECT_EQ(CSession::CPointerData::ConvertShape(masked, width, height),
            (std::vector<UINT32>{0xFF302010, 0x00000000, 0xFF000000}));
  Shape other;
  other.info = {3, 2, 2, 8, {0, 0}};
  other.bytes.assign(16, 0);
  EXPECT_TRUE(CSession::CPointerData::ConvertShape(other, width, height).empty());
}

TEST_F(Session, TrackCollectionsHoldSixteen) {
  CComObject<CPoolT<CSampleTrackCollection, CStaticPoolStrategy>> *made = nullptr;
  ASSERT_EQ((CPoolT<CSampleTrackCollection, CStaticPoolStrategy>::CreateInstance(&made)), S_OK);
  CComPtr<CComObject<CPoolT<CSampleTrackCollection, CStaticPoolStrategy>>> pool(made);
  pool->Initialize(1);
  CComPtr<CComObject<CSampleTrackCollection>> collection;
  ASSERT_TRUE(pool->Acquire(collection));
  auto track = CRecordingSite::Make();
  for (int i = 0; i < 16; ++i) collection->Append(static_cast<ISessionSite *>(track));
  EXPECT_EQ(static_cast<DWORD>(Thrown([&] { collection->Append(static_cast<ISessionSite *>(track)); })), 0x8007006Fu);
  // Returning the collection drops its tracks.
  collection.Release();
  EXPECT_EQ(track->m_dwRef, 1);
  pool->ReleaseItemResources();
}

// ---- slots of a session that is not running ----

TEST_F(Session, SlotsBeforeStart) {
  auto session = MakeSession();
  auto site = CRecordingSite::Make();
  EXPECT_EQ(session->put_Site(static_cast<ISessionSite *>(site)), S_OK);
  EXPECT_EQ(session->put_Site(static_cast<ISessionSite *>(site)), S_FALSE);
  CComPtr<ISessionSite> read;
  EXPECT_EQ(session->get_Site(&read), S_OK);
  EXPECT_EQ(read.p, static_cast<ISessionSite *>(site));
  EXPECT_EQ(session->get_Site(nullptr), E_POINTER);
  EXPECT_NE(ErrorText().find("Expression: \"ppSite\""), std::string::npos) << ErrorText();

  EXPECT_EQ(session->SetResolution(1920, 1080), S_OK);
  EXPECT_EQ(session->SetResolution(1920, 1080), S_FALSE);
  EXPECT_EQ(session->SetResolution(0, 1080), E_INVALIDARG);
  EXPECT_NE(ErrorText().find("Expression: \"nWidth > 0 && nHeight > 0\""), std::string::npos) << ErrorText();
  EXPECT_EQ(session->ResetResolution(), S_OK);
  EXPECT_EQ(session->ResetResolution(), S_FALSE);

  VARIANT value;
  CComBSTR name(u"PointerMode");
  EXPECT_EQ(session->GetProperty(name, &value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);
  CComPtr<ISessionProperties1> first, second;
  EXPECT_EQ(session->get_Properties(&first), S_OK);
  EXPECT_EQ(session->get_Properties(&second), S_OK);
  EXPECT_NE(first.p, second.p);
  EXPECT_EQ(first->put_PointerMode(2), S_OK);
  EXPECT_EQ(session->GetProperty(name, &value), S_OK);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, 2);
  CComBSTR other_case(u"pointermode");
  EXPECT_EQ(session->GetProperty(other_case, &value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);

  BOOL inside = 0;
  EXPECT_EQ(session->HitTest(-5000, -5000, &inside), S_OK);
  EXPECT_EQ(inside, -1);
  EXPECT_EQ(session->EnableProcessMask(TRUE), S_OK);
  EXPECT_EQ(session->HitTest(10, 10, &inside), S_OK);
  EXPECT_EQ(inside, 0);
  EXPECT_EQ(session->HitTest(10, 10, nullptr), E_POINTER);

  auto ids = [] {
    SAFEARRAY *array = SafeArrayCreateVector(VT_UI4, 0, 2);
    for (LONG i = 0; i < 2; ++i) {
      ULONG id = 100 + static_cast<ULONG>(i);
      SafeArrayPutElement(array, &i, &id);
    }
    return array;
  };
  EXPECT_EQ(session->SetProcessMaskProcesses(ids()), S_OK);
  EXPECT_EQ(session->SetProcessMaskProcesses(ids()), S_FALSE);  // destroyed all the same (ASan would see a leak)
  EXPECT_EQ(session->ClearProcessMaskProcesses(), S_OK);
  EXPECT_EQ(session->ClearProcessMaskProcesses(), S_FALSE);
  UINT32 count = 7;
  EXPECT_EQ(session->ProcessMaskWindows(nullptr, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(session->ProcessMaskWindows(nullptr, nullptr), E_POINTER);

  EXPECT_EQ(session->Stop(), S_OK);  // never started
  ISessionSnapshot *snapshot = nullptr;
  EXPECT_EQ(session->TakeSnapshot(&snapshot), S_FALSE);
  EXPECT_EQ(snapshot, nullptr);

  // The class identifier reaches the object; error information for ISession only.
  void *native = nullptr;
  EXPECT_EQ(session->QueryInterface(CLSID_Session, &native), S_OK);
  EXPECT_EQ(native, static_cast<void *>(static_cast<CSession *>(session.p)));
  static_cast<ISession *>(session.p)->Release();
  CComQIPtr<ISupportErrorInfo> support(static_cast<ISession *>(session.p));
  ASSERT_TRUE(support);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_ISession), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_ISessionEx), S_FALSE);
  UINT infos = 0;
  EXPECT_EQ(session->GetTypeInfoCount(&infos), S_OK);
  EXPECT_EQ(infos, 1u);
}

// The process list comes in an array of the caller's making: anything but
// one dimension of 32-bit ids is refused, the list stays as it was, and the
// array is destroyed all the same (ASan sees a leak or a read past it).
TEST_F(Session, ProcessListsOtherThanOneDimensionOf32BitIdsAreRefused) {
  auto session = MakeSession();
  auto ids = [](VARTYPE type, std::vector<ULONG> values) {
    SAFEARRAY *array = SafeArrayCreateVector(type, 0, static_cast<ULONG>(values.size()));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) SafeArrayPutElement(array, &i, &values[i]);
    return array;
  };
  // An array of two ids, then bent out of shape.
  auto bent = [&](auto bend) {
    SAFEARRAY *array = ids(VT_UI4, {100, 101});
    bend(*array);
    return array;
  };
  EXPECT_EQ(session->SetProcessMaskProcesses(ids(VT_UI4, {})), S_OK);  // an empty list is one
  EXPECT_EQ(session->SetProcessMaskProcesses(ids(VT_UI4, {100, 101})), S_OK);

  struct Case {
    const char *what;
    SAFEARRAY *array;
  };
  const Case cases[] = {
      {"no array", nullptr},
      {"bytes", SafeArrayCreateVector(VT_UI1, 0, 3)},
      {"64-bit values", SafeArrayCreateVector(VT_I8, 0, 2)},
      {"two dimensions", bent([](SAFEARRAY &a) { a.cDims = 2; })},
      {"upper bound below the lower", bent([](SAFEARRAY &a) {
         a.rgsabound[0].lLbound = 5;
         a.rgsabound[0].cElements = 0xFFFFFFFE;  // bounds 5 .. 2
       })},
      {"more ids than data", bent([](SAFEARRAY &a) {
         // Eight one-byte elements over the eight bytes of two ids.
         a.cbElements = 1;
         a.rgsabound[0].cElements = 8;
       })},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(session->SetProcessMaskProcesses(c.array), E_INVALIDARG) << c.what;
    EXPECT_NE(ErrorText().find("CSession::SetProcessMaskProcesses"), std::string::npos) << c.what << ": " << ErrorText();
    EXPECT_EQ(session->SetProcessMaskProcesses(ids(VT_UI4, {100, 101})), S_FALSE) << c.what << ": the list changed";
  }
  // Signed 32-bit ids are the same ids.
  EXPECT_EQ(session->SetProcessMaskProcesses(ids(VT_I4, {100, 101})), S_FALSE);
}

// ---- runs ----

TEST_F(Session, DrawnFramesArriveAsSamplesWithTheirAttributes) {
  Prepare();
  const EXECUTION_STATE state = sim::execution_state();
  ASSERT_EQ(session_->Start(), S_OK);
  EXPECT_EQ(session_->Start(), S_FALSE);
  EXPECT_EQ(sim::execution_state(), ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
  site_->WaitForCount("started", 2);
  EXPECT_EQ(site_->Events()[0].value, (320LL << 32) | 240);

  // The first acquire brings the (black) desktop as it is: frame 0.
  site_->WaitForCount("frame", 1);
  NextSlot();
  Present(0xFF3366CC);
  site_->WaitForCount("frame", 2);
  CComPtr<IMFSample> sample = site_->Sample(1);
  ASSERT_TRUE(sample);
  EXPECT_TRUE(AllPixels(sample, 0xFF3366CC));
  EXPECT_EQ(IndexOf(sample), 1u);
  UINT64 rate = 0;
  EXPECT_EQ(sample->GetUINT64(MFSampleExtension_FrameRate, &rate), S_OK);
  EXPECT_EQ(rate, (60ULL << 32) | 1);
  LONGLONG time = 0;
  EXPECT_EQ(sample->GetSampleTime(&time), S_OK);
  EXPECT_EQ(time, CSession::FrameTime(1, 60, 1));
  DXGI_OUTPUT_DESC desc{};
  UINT32 size = 0;
  EXPECT_EQ(sample->GetBlob(MFSampleExtension_OutputDescription, reinterpret_cast<UINT8 *>(&desc), sizeof(desc), &size),
            S_OK);
  EXPECT_EQ(size, 96u);
  EXPECT_EQ(std::u16string(desc.DeviceName), u"\\\\.\\DISPLAY1");
  CComPtr<IUnknown> reference;
  EXPECT_EQ(sample->GetUnknown(MFSampleExtension_FrameReference, uuid_of<IUnknown>(), reinterpret_cast<void **>(&reference)),
            S_OK);
  UINT32 unused = 0;
  EXPECT_EQ(sample->GetUINT32(MFSampleExtension_ScalingMode, &unused), MF_E_ATTRIBUTENOTFOUND);
  CComPtr<IUnknown> media_type;
  EXPECT_EQ(sample->GetUnknown(MFSampleExtension_MediaType, uuid_of<IUnknown>(), reinterpret_cast<void **>(&media_type)),
            MF_E_ATTRIBUTENOTFOUND);
  reference.Release();
  EXPECT_EQ(sample->GetBlobSize(MFSampleExtension_KeyValueData, &unused), MF_E_ATTRIBUTENOTFOUND);

  // The context the sites were given answers the native identifier.
  CComPtr<CComObject<CSession::CContext>> context = session_->GetContext();
  ASSERT_TRUE(context);
  void *native = nullptr;
  ASSERT_EQ(context->QueryInterface(IID_CSessionContextNative, &native), S_OK);
  EXPECT_EQ(native, static_cast<void *>(static_cast<CSession::CContext *>(context.p)));
  context->Release();
  EXPECT_EQ(context->FormatDescription(), CStringW(u"Output \"\\\\.\\DISPLAY1\", Adapter \"Simulated NVIDIA Adapter\", "
                                                   u"LUID 0.0x0000C3A1"));
  context.Release();

  sample.Release();
  site_->DropSamples();
  EXPECT_EQ(session_->Stop(), S_OK);
  EXPECT_EQ(site_->Count("stopped"), 2u);
  EXPECT_FALSE(session_->GetContext());
  EXPECT_TRUE(sim::graphics_violations().empty());
  EXPECT_EQ(sim::execution_state(), state);  // restored at the end of the run
}

TEST_F(Session, StillDesktopReportsMissedSlotsAndAnImageWithinASlotComesLater) {
  Prepare({{u"PointerMode", 2}});
  ASSERT_EQ(session_->Start(), S_OK);
  site_->WaitForCount("frame", 1);  // index 0; the next index is 1

  // Nothing new for three slots: a time-out reports the slot before now.
  NextSlot(3);
  site_->WaitForCount("missed", 1);
  auto events = site_->Events();
  const auto missed = std::find_if(events.begin(), events.end(), [](const auto &e) { return e.what == "missed"; });
  EXPECT_EQ(missed->value, 2);

  // Two images in slot 3: the first is delivered, the second waits for a
  // round without a new image (here a pointer move) in a later slot.
  Present(0xFF111111);
  site_->WaitForCount("frame", 2);
  EXPECT_EQ(IndexOf(site_->Sample(1)), 3u);
  Present(0xFF222222);
  NextSlot();
  sim::set_pointer("\\\\.\\DISPLAY1", {5, 6}, true);
  site_->WaitForCount("frame", 3);
  EXPECT_EQ(IndexOf(site_->Sample(2)), 4u);
  EXPECT_TRUE(AllPixels(site_->Sample(2), 0xFF222222));
  site_->WaitForCount("pointer", 1);  // "PointerMode" 2 passes the records on
  site_->DropSamples();
  EXPECT_EQ(session_->Stop(), S_OK);
  EXPECT_TRUE(sim::graphics_violations().empty());
}

TEST_F(Session, LostDuplicationIsRecreatedAndFramesContinue) {
  Prepare();
  ASSERT_EQ(session_->Start(), S_OK);
  site_->WaitForCount("frame", 1);
  sim::lose_duplications("\\\\.\\DISPLAY1");
  site_->WaitForCount("restarted", 2);
  const auto events = site_->Events();
  for (const auto &e : events) {
    if (e.what == "restarted") {
      EXPECT_EQ(static_cast<DWORD>(e.value), 0x887A0026u);
    }
  }
  // The new duplication's first image (the old one) may take a slot of its
  // own, and may take the pointer moves with it: each round moves to a new
  // slot and the pointer, which delivers an image still waiting, until the
  // drawn one arrives.
  NextSlot();
  Present(0xFF445566);
  for (std::size_t frames = 2;; ++frames) {
    NextSlot();
    sim::set_pointer("\\\\.\\DISPLAY1", {static_cast<LONG>(frames), 1}, true);
    site_->WaitForCount("frame", frames);
    if (AllPixels(site_->Sample(frames - 1), 0xFF445566)) break;
  }
  site_->DropSamples();
  EXPECT_EQ(session_->Stop(), S_OK);
}

TEST_F(Session, ResolutionChangeMarksTheFirstFrameAfterIt) {
  Prepare({{u"ResolutionMismatchMode", 1}});
  ASSERT_EQ(session_->Start(), S_OK);
  site_->WaitForCount("frame", 1);
  ASSERT_EQ(session_->SetResolution(160, 120), S_OK);
  // A time-out round ends after the change was made: the round after it,
  // which takes the next image, applies the change first.
  NextSlot(3);
  site_->WaitForCount("missed", 1);
  NextSlot();
  Present(0xFF0000FF);
  site_->WaitForCount("frame", 2);
  NextSlot();
  Present(0xFF00FF00);
  site_->WaitForCount("frame", 3);

  CComPtr<IMFMediaType> type;
  ASSERT_EQ(site_->Sample(1)->GetUnknown(MFSampleExtension_MediaType, uuid_of<IMFMediaType>(),
                                         reinterpret_cast<void **>(&type)),
            S_OK);
  UINT64 frame_size = 0;
  EXPECT_EQ(type->GetUINT64(MF_MT_FRAME_SIZE, &frame_size), S_OK);
  EXPECT_EQ(frame_size, (160ULL << 32) | 120);
  type.Release();
  EXPECT_EQ(site_->Sample(2)->GetUnknown(MFSampleExtension_MediaType, uuid_of<IMFMediaType>(),
                                         reinterpret_cast<void **>(&type)),
            MF_E_ATTRIBUTENOTFOUND);
  // Clamped: the top-left part of the image, and the scaling mode says so.
  UINT32 mode = 0;
  EXPECT_EQ(site_->Sample(2)->GetUINT32(MFSampleExtension_ScalingMode, &mode), S_OK);
  EXPECT_EQ(mode, 1u);
  UINT64 source = 0;
  EXPECT_EQ(site_->Sample(2)->GetUINT64(MFSampleExtension_SourceSize, &source), S_OK);
  EXPECT_EQ(source, (320ULL << 32) | 240);
  const auto pixels = Pixels(site_->Sample(2));
  EXPECT_EQ(pixels.size(), 160u * 120u);
  EXPECT_TRUE(AllPixels(site_->Sample(2), 0xFF00FF00));
  site_->DropSamples();
  EXPECT_EQ(session_->Stop(), S_OK);
  EXPECT_TRUE(sim::graphics_violations().empty());
}

// Desktop images scaled to the requested size: by the video processor on
// the capture device, or by the Video Resizer DSP where the adapter has no
// video processor; both give the adapter's bilinear reference.
TEST_F(Session, ScaledFramesEqualTheReferenceScaling) {
  for (const bool video_processor : {true, false}) {
    SCOPED_TRACE(video_processor ? "video processor" : "Video Resizer DSP");
    sim::Adapter adapter = sim::default_adapter();
    adapter.video_processor = video_processor;
    sim::set_adapters({adapter});
    sim::set_monitors({{.rect = {0, 0, 320, 240}, .primary = true}});
    Prepare();
    ASSERT_EQ(session_->SetResolution(160, 120), S_OK);
    ASSERT_EQ(session_->Start(), S_OK);
    site_->WaitForCount("frame", 1);
    NextSlot();
    PresentPattern();
    site_->WaitForCount("frame", 2);

    const auto desktop = DesktopPixels();
    std::vector<std::uint32_t> expected(160 * 120);
    ASSERT_TRUE(sim::scale_bilinear({reinterpret_cast<const std::uint8_t *>(desktop.data()), 320 * 4, 320, 240},
                                    {reinterpret_cast<std::uint8_t *>(expected.data()), 160 * 4, 160, 120}));
    CComPtr<IMFSample> sample = site_->Sample(1);
    EXPECT_EQ(Image(sample), expected);
    CComPtr<IMFMediaBuffer> buffer;
    ASSERT_EQ(sample->GetBufferByIndex(0, &buffer), S_OK);
    EXPECT_EQ(static_cast<bool>(CComQIPtr<IMFDXGIBuffer>(buffer)), video_processor);  // the DSP's is in memory
    UINT32 mode = 0;
    EXPECT_EQ(sample->GetUINT32(MFSampleExtension_ScalingMode, &mode), S_OK);
    EXPECT_EQ(mode, 2u);

    buffer.Release();
    sample.Release();
    site_->DropSamples();
    EXPECT_EQ(session_->Stop(), S_OK);
    EXPECT_TRUE(sim::graphics_violations().empty());
    session_.Release();
    site_.Release();
  }
}

// "PointerMode" 3: each shape type drawn by the video processor where the
// duplication puts the pointer's top-left (the hot spot does not move it),
// clipped at the edges; a hidden pointer leaves the image as it is. Each
// frame equals the desktop with the shape's pixels blended over it.
TEST_F(Session, PointerModeThreeDrawsEachShapeAtThePointer) {
  constexpr std::uint32_t B = 0xFF000000, W = 0xFFFFFFFF, T = 0x00000000;
  auto colour_bytes = [](const std::vector<std::uint32_t> &pixels, UINT width, UINT pitch) {
    std::vector<BYTE> bytes(pitch * (pixels.size() / width), 0xEE);  // padding past each row
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      std::memcpy(&bytes[(i / width) * pitch + (i % width) * 4], &pixels[i], 4);
    }
    return bytes;
  };
  const std::vector<std::uint32_t> colour = {0xFF0000FF, 0x80FF0000, 0x00000000, 0xFFFFFFFF, 0x4000FF00, 0xFF123456};
  const sim::PointerShape colour_shape{2, 3, 2, 16, {1, 1}, colour_bytes(colour, 3, 16)};
  // Monochrome: AND rows 11110000, 00001111, then XOR rows 11001100, 10101010.
  const sim::PointerShape mono_shape{1, 8, 4, 1, {0, 0}, {0xF0, 0x0F, 0xCC, 0xAA}};
  const std::vector<std::uint32_t> mono = {B, B, T, T, W, W, B, B,  //
                                           W, B, W, B, B, T, B, T};
  // Masked colour: mask 0 draws the colour opaque, 0xFF000000 is
  // transparent, any other XOR pixel black.
  const std::vector<std::uint32_t> masked = {0x00112233, 0xFF000000, 0xFF445566, 0x00FFFFFF};
  const sim::PointerShape masked_shape{4, 2, 2, 8, {0, 0}, colour_bytes(masked, 2, 8)};
  const std::vector<std::uint32_t> masked_drawn = {0xFF112233, T, B, W};

  struct Case {
    const char *name;
    POINT at;
    bool visible;
    std::optional<sim::PointerShape> shape;  // none: the last one stays
    std::vector<std::uint32_t> drawn;        // empty: nothing drawn
    UINT width;
  };
  const Case cases[] = {
      {"colour", {10, 20}, true, colour_shape, colour, 3},
      {"colour clipped at the top-left", {-1, -1}, true, std::nullopt, colour, 3},
      {"colour clipped at the bottom-right", {318, 239}, true, std::nullopt, colour, 3},
      {"monochrome", {100, 50}, true, mono_shape, mono, 8},
      {"masked colour", {200, 100}, true, masked_shape, masked_drawn, 2},
      {"hidden", {200, 100}, false, std::nullopt, {}, 0},
  };

  Prepare({{u"PointerMode", 3}});
  ASSERT_EQ(session_->Start(), S_OK);
  site_->WaitForCount("frame", 1);
  NextSlot();
  PresentPattern();
  site_->WaitForCount("frame", 2);
  const auto desktop = DesktopPixels();
  EXPECT_EQ(Pixels(site_->Sample(1)), desktop);  // no pointer yet: a plain copy

  std::size_t frames = 2;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> expected = desktop;
    if (!c.drawn.empty()) {
      const auto height = static_cast<std::uint32_t>(c.drawn.size() / c.width);
      sim::blend_over({reinterpret_cast<const std::uint8_t *>(c.drawn.data()), c.width * 4u, c.width, height},
                      {reinterpret_cast<std::uint8_t *>(expected.data()), 320 * 4, 320, 240}, c.at.x, c.at.y, 255);
    }
    // A pointer move alone makes a new frame over the last image.
    NextSlot();
    sim::set_pointer("\\\\.\\DISPLAY1", c.at, c.visible, c.shape);
    site_->WaitForCount("frame", ++frames);
    EXPECT_EQ(Pixels(site_->Sample(frames - 1)), expected);
  }

  site_->DropSamples();
  EXPECT_EQ(session_->Stop(), S_OK);
  EXPECT_TRUE(sim::graphics_violations().empty());
}

// On a scaled frame the pointer keeps desktop coordinates: the processor
// maps its place and size from the desktop onto the frame (a 9 x 9 shape at
// (100, 60) of 320 x 240 covers 5 x 5 pixels from (50, 30) of 160 x 120).
TEST_F(Session, PointerOnAScaledFrameIsPlacedInDesktopCoordinates) {
  Prepare({{u"PointerMode", 3}});
  ASSERT_EQ(session_->SetResolution(160, 120), S_OK);
  ASSERT_EQ(session_->Start(), S_OK);
  site_->WaitForCount("frame", 1);
  NextSlot();
  PresentPattern();
  site_->WaitForCount("frame", 2);

  std::vector<std::uint32_t> shape(9 * 9);
  for (std::size_t i = 0; i < shape.size(); ++i) shape[i] = 0xFF000000u | static_cast<std::uint32_t>(i * 3) << 8;
  std::vector<BYTE> bytes(shape.size() * 4);
  std::memcpy(bytes.data(), shape.data(), bytes.size());
  NextSlot();
  sim::set_pointer("\\\\.\\DISPLAY1", {100, 60}, true, sim::PointerShape{2, 9, 9, 36, {4, 4}, bytes});
  site_->WaitForCount("frame", 3);

  const auto desktop = DesktopPixels();
  std::vector<std::uint32_t> expected(160 * 120), pointer(5 * 5);
  ASSERT_TRUE(sim::scale_bilinear({reinterpret_cast<const std::uint8_t *>(desktop.data()), 320 * 4, 320, 240},
                                  {reinterpret_cast<std::uint8_t *>(expected.data()), 160 * 4, 160, 120}));
  ASSERT_TRUE(sim::scale_bilinear({reinterpret_cast<const std::uint8_t *>(shape.data()), 9 * 4, 9, 9},
                                  {reinterpret_cast<std::uint8_t *>(pointer.data()), 5 * 4, 5, 5}));
  sim::blend_over({reinterpret_cast<const std::uint8_t *>(pointer.data()), 5 * 4, 5, 5},
                  {reinterpret_cast<std::uint8_t *>(expected.data()), 160 * 4, 160, 120}, 50, 30, 255);
  EXPECT_EQ(Pixels(site_->Sample(2)), expected);

  site_->DropSamples();
  EXPECT_EQ(session_->Stop(), S_OK);
  EXPECT_TRUE(sim::graphics_violations().empty());
}

TEST_F(Session, SingleDeviceModeHandsOutTexturesWithoutKeyedMutex) {
  Prepare({{u"SingleDeviceMode", 3}, {u"KeyValueMode", 2}});
  ASSERT_EQ(session_->Start(), S_OK);
  site_->WaitForCount("frame", 1);
  NextSlot();
  Present(0xFF998877);
  site_->WaitForCount("frame", 2);
  CComPtr<IMFSample> sample = site_->Sample(1);
  CComPtr<IMFMediaBuffer> buffer;
  ASSERT_EQ(sample->GetBufferByIndex(0, &buffer), S_OK);
  CComQIPtr<IMFDXGIBuffer> dxgi(buffer);
  CComPtr<ID3D11Texture2D> texture;
  ASSERT_EQ(dxgi->GetResource(uuid_of<ID3D11Texture2D>(), reinterpret_cast<void **>(&texture)), S_OK);
  EXPECT_FALSE(HasKeyedMutex(texture));
  EXPECT_TRUE(AllPixels(sample, 0xFF998877));
  // "KeyValueMode" 2: the records come with the frame, the frame record
  // among them.
  UINT32 length = 0;
  EXPECT_EQ(sample->GetBlobSize(MFSampleExtension_KeyValueData, &length), S_OK);
  std::vector<UINT8> blob(length);
  ASSERT_EQ(sample->GetBlob(MFSampleExtension_KeyValueData, blob.data(), length, &length), S_OK);
  const UINT32 frame_key = FourLetterKey("SEFI");
  bool found = false;
  for (std::size_t i = 0; i + 4 <= blob.size(); ++i) {
    UINT32 key = 0;
    std::memcpy(&key, &blob[i], 4);
    found = found || key == frame_key;
  }
  EXPECT_TRUE(found);
  buffer.Release();
  dxgi.Release();
  texture.Release();
  sample.Release();
  site_->DropSamples();
  EXPECT_EQ(session_->Stop(), S_OK);
  EXPECT_TRUE(sim::graphics_violations().empty());
}

TEST_F(Session, StartFailures) {
  struct Case {
    const char *name;
    std::function<void(CSession &)> configure;
    DWORD code;
    bool stored;
  };
  const Case cases[] = {
      {"frame rate 0", [](CSession &s) { CComBSTR n(u"MF_MT_FRAME_RATE"); s.SetProperty(n, Int(0)); }, 0xA7650E83, true},
      {"no sites",
       [](CSession &s) {
         s.put_Site(nullptr);
         s.put_SiteEx(nullptr);
       },
       0x80004002, true},
      {"mask without processes", [](CSession &s) { s.EnableProcessMask(TRUE); }, 0x80004005, false},
      {"unconvertible property",
       [](CSession &s) {
         CComBSTR n(u"PointerMode");
         s.SetProperty(n, CComVariant(u"abc"));
       },
       0x80020005, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    c.configure(*session_);
    EXPECT_EQ(static_cast<DWORD>(session_->Start()), c.code);
    CStringW description;
    EXPECT_EQ(SUCCEEDED(session_->GetThreadError(&description)), !c.stored);
    if (c.code == 0x80020005) {
      // A failure with only an HRESULT keeps the contexts it unwound.
      EXPECT_NE(Narrow(description).find("\nContext: Adapter \"Simulated NVIDIA Adapter\", AdapterPreference 0, "
                                         "nDuplicateOutputResult 0x00000000"),
                std::string::npos)
          << Narrow(description);
    }
    EXPECT_EQ(session_->Start(), S_FALSE);  // the thread object stays until Stop
    EXPECT_EQ(session_->Stop(), S_OK);
    session_.Release();
    site_.Release();
  }
}

TEST_F(Session, RefusedDuplicationFailsWithItsText) {
  // E_ACCESSDENIED (the secure desktop) gives 0x92500002; the clock moves
  // past the six seconds once the capture device stands.
  for (const bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "denied" : "refused");
    Prepare();
    const std::size_t devices = sim::live_device_count();
    if (secure) {
      sim::set_input_desktop_secure(true);
    } else {
      sim::fail_call("IDXGIOutput1::DuplicateOutput", static_cast<DWORD>(DXGI_ERROR_UNSUPPORTED), 1000);
    }
    // Moves the clock past the six seconds, again and again while Start
    // runs: a move before the first attempt does not count.
    std::atomic<bool> done{false};
    std::thread mover([&] {
      while (!done) {
        if (sim::live_device_count() > devices) sim::advance_counter(6001LL * 10'000);
        Sleep(5);
      }
    });
    const HRESULT hr = session_->Start();
    done = true;
    mover.join();
    EXPECT_EQ(static_cast<DWORD>(hr), secure ? 0x92500002u : 0x92500001u);
    const std::string text = ErrorText();
    const std::string lead = "There was a failure 0x";
    const std::size_t at = text.find(lead);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at + lead.size(), 8), secure ? "80070005" : "887A0004");
    const std::string middle = " starting a Desktop Duplication session. Error persists after ";
    ASSERT_EQ(text.substr(at + lead.size() + 8, middle.size()), middle) << text;
    const std::size_t count_at = at + lead.size() + 8 + middle.size();
    const std::size_t count_end = text.find(" attempts. Most often", count_at);
    ASSERT_NE(count_end, std::string::npos) << text;
    const int repetitions = std::stoi(text.substr(count_at, count_end - count_at));
    EXPECT_NE(text.find("Reference: DesktopCapture\\Session(1400): CSession::CContext::Initialize"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Context: IsCurrent "), std::string::npos) << text;
    EXPECT_GE(repetitions, 0);
    if (secure) {
      EXPECT_NE(text.find("OpenInputDesktopResult 0x80070005"), std::string::npos) << text;
    }
    if (!secure) {
      // The attempts made: the armed failures used up, the first included.
      int left = 0;
      CComPtr<IDXGIFactory1> factory;
      ASSERT_EQ(CreateDXGIFactory1(uuid_of<IDXGIFactory1>(), reinterpret_cast<void **>(&factory)), S_OK);
      CComPtr<IDXGIAdapter1> adapter;
      ASSERT_EQ(factory->EnumAdapters1(0, &adapter), S_OK);
      CComPtr<IDXGIOutput> output;
      ASSERT_EQ(adapter->EnumOutputs(0, &output), S_OK);
      CComQIPtr<IDXGIOutput1> output1(output);
      CComPtr<ID3D11Device> device;
      ASSERT_EQ(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
                                  nullptr, nullptr),
                S_OK);
      for (;;) {
        CComPtr<IDXGIOutputDuplication> duplication;
        if (SUCCEEDED(output1->DuplicateOutput(device, &duplication))) break;
        ++left;
      }
      EXPECT_EQ(repetitions, 1000 - left - 1);
    }
    sim::set_input_desktop_secure(false);
    EXPECT_EQ(session_->Stop(), S_OK);
    session_.Release();
    site_.Release();
  }
}

// A stop from the capture thread is allowed from OnCaptureStopped.
TEST_F(Session, SlotsWhileRunningAndStopsFromTheSite) {
  Prepare();
  ASSERT_EQ(session_->Start(), S_OK);
  site_->WaitForCount("frame", 1);
  EXPECT_EQ(session_->put_Site(static_cast<ISessionSite *>(site_)), S_FALSE);
  auto other = CRecordingSite::Make();
  EXPECT_EQ(static_cast<DWORD>(session_->put_Site(static_cast<ISessionSite *>(other))), 0xA7651126u);
  EXPECT_NE(ErrorText().find("Expression: \"!m_pContext\""), std::string::npos) << ErrorText();
  EXPECT_EQ(static_cast<DWORD>(session_->put_SiteEx(static_cast<ISessionSiteEx *>(other))), 0xA76511C5u);
  EXPECT_EQ(static_cast<DWORD>(session_->EnableProcessMask(FALSE)), 0xA765121Bu);
  EXPECT_EQ(session_->SetProcessMaskProcesses(SafeArrayCreateVector(VT_UI4, 0, 1)), S_OK);  // allowed while running

  site_->stop_on_stopped = true;
  EXPECT_EQ(session_->Stop(), S_OK);
  const auto events = site_->Events();
  const auto call = std::find_if(events.begin(), events.end(), [](const auto &e) { return e.what == "stop call"; });
  ASSERT_NE(call, events.end());
  EXPECT_EQ(call->value, S_OK);
  site_->DropSamples();
}

TEST_F(Session, LastReleaseOfARunningSessionStopsIt) {
  Prepare();
  ASSERT_EQ(session_->Start(), S_OK);
  site_->WaitForCount("frame", 1);
  site_->DropSamples();
  HANDLE gone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  site_->gone = gone;
  CComPtr<CComObject<CRecordingSite>> site = site_;
  site_.Release();
  session_.Release();  // the capture thread ends the run and lets the session go
  site->WaitForCount("stopped", 2);
  site.Release();
  // The session's last member to go is its site.
  EXPECT_EQ(WaitForSingleObject(gone, INFINITE), WAIT_OBJECT_0);
  CloseHandle(gone);
}

// ---- produce mode ----

constexpr LONGLONG kPeriod30 = 10'000'000 / 30 + 1;  // one frame slot at 30/1, counter ticks

CComPtr<ID3D11Texture2D> SolidTexture(ID3D11Device *device, UINT width, UINT height, std::uint32_t bgra,
                                      UINT misc = 0) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height, bgra);
  D3D11_SUBRESOURCE_DATA data{pixels.data(), width * 4, 0};
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.MiscFlags = misc;
  CComPtr<ID3D11Texture2D> texture;
  EXPECT_EQ(device->CreateTexture2D(&desc, &data, &texture), S_OK);
  return texture;
}

D3D11_TEXTURE2D_DESC FormatOf(UINT width, UINT height) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  return desc;
}

// A producer that plays a script on the capture thread: each call of Next
// moves the manual clock by some frame slots and submits textures of the
// given colours. With the script done it submits nothing.
class CScriptedProducer : public CComObjectRootEx<CComMultiThreadModelNoCS>, public ISessionProduce {
 public:
  struct Turn {
    int slots = 0;
    std::vector<std::uint32_t> colours;
  };

  static CComPtr<CComObject<CScriptedProducer>> Make() {
    CComObject<CScriptedProducer> *made = nullptr;
    EXPECT_EQ(CComObject<CScriptedProducer>::CreateInstance(&made), S_OK);
    return CComPtr<CComObject<CScriptedProducer>>(made);
  }
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CScriptedProducer, ISessionProduce>(this, iid, out);
  }

  HRESULT Start(IUnknown *device, ISessionProduceSite *site) override {
    if (FAILED(start_result)) return start_result;
    device->QueryInterface(ZP_IID_PPV_ARGS(&device_));
    site_ = site;
    EXPECT_EQ(site->AttachDevice(device), S_OK);
    const D3D11_TEXTURE2D_DESC desc = FormatOf(320, 240);
    EXPECT_EQ(site->SetTextureFormat(&desc), S_OK);
    return S_OK;
  }
  HRESULT Next(HANDLE, ULONG due) override {
    ++next_calls;
    SetEvent(called);
    if (turn_ < script.size()) dues.push_back(static_cast<LONG>(due));
    if (turn_ >= script.size()) {
      if (FAILED(next_result)) {
        SetEvent(failed);
        return next_result;
      }
      Sleep(1);  // an idle producer's pace, not a synchronisation
      return S_OK;
    }
    const Turn &turn = script[turn_++];
    sim::advance_counter(kPeriod30 * turn.slots);
    for (std::uint32_t colour : turn.colours) {
      EXPECT_EQ(site_->SubmitTexture(SolidTexture(device_, 320, 240, colour)), S_OK);
    }
    return S_OK;
  }
  HRESULT Stop() override {
    ++stop_calls;
    site_.Release();
    device_.Release();
    return S_OK;
  }

  HRESULT FinalConstruct() {
    failed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    called = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return failed != nullptr && called != nullptr ? S_OK : E_FAIL;
  }
  void FinalRelease() {
    CloseHandle(failed);
    CloseHandle(called);
  }

  std::vector<Turn> script;
  std::vector<LONG> dues;  // the time left to the slot at each scripted turn, read as signed
  HANDLE failed = nullptr;  // set when Next answers its failure
  HANDLE called = nullptr;  // set by every call of Next
  HRESULT start_result = S_OK;
  std::atomic<HRESULT> next_result{S_OK};
  std::atomic<int> next_calls{0};
  std::atomic<int> stop_calls{0};

 private:
  std::size_t turn_ = 0;
  CComPtr<ID3D11Device> device_;
  CComPtr<ISessionProduceSite> site_;

 protected:
  virtual ~CScriptedProducer() = default;
};

class ProduceSession : public Session {
 protected:
  void PrepareProduce(std::initializer_list<std::pair<const WCHAR *, LONG>> properties = {{u"MF_MT_FRAME_RATE", 30}}) {
    Prepare(properties);
    producer_ = CScriptedProducer::Make();
    ASSERT_EQ(session_->SetProduce(producer_), S_OK);
    ASSERT_EQ(session_->SetResolution(320, 240), S_OK);
  }
  void TearDown() override {
    if (session_) session_->Stop();
    producer_.Release();
    Session::TearDown();
  }

  CComPtr<CComObject<CScriptedProducer>> producer_;
};

TEST_F(ProduceSession, SubmittedTexturesArriveOnTheFrameTimeLine) {
  PrepareProduce();
  // Late textures skip slots; a second texture within a slot served
  // already is dropped; two submitted in one turn keep only the later one.
  producer_->script = {{0, {0xFF0000FF}}, {1, {0xFF00FF00}}, {1, {0xFFFF0000}}, {2, {0xFF111111}},
                       {1, {0xFF222222, 0xFF333333}}, {0, {0xFF444444}}, {1, {0xFF555555}}};
  ASSERT_EQ(session_->Start(), S_OK);
  site_->WaitForCount("frame", 6);
  EXPECT_EQ(session_->Stop(), S_OK);

  struct Expected {
    std::uint32_t colour;
    UINT32 index;
    LONGLONG time;
  };
  const Expected expected[] = {{0xFF0000FF, 0, 0},           {0xFF00FF00, 1, 333'333},     {0xFFFF0000, 2, 666'666},
                               {0xFF111111, 4, 1'333'333},   {0xFF333333, 5, 1'666'666},   {0xFF555555, 6, 2'000'000}};
  ASSERT_EQ(site_->Count("frame"), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    CComPtr<IMFSample> sample = site_->Sample(i);
    ASSERT_TRUE(sample);
    EXPECT_TRUE(AllPixels(sample, expected[i].colour));
    EXPECT_EQ(IndexOf(sample), expected[i].index);
    LONGLONG time = -1;
    EXPECT_EQ(sample->GetSampleTime(&time), S_OK);
    EXPECT_EQ(time, expected[i].time);
    CComPtr<IUnknown> reference, time_source;
    EXPECT_EQ(sample->GetUnknown(MFSampleExtension_FrameReference, ZP_IID_PPV_ARGS(&reference)), S_OK);
    EXPECT_EQ(sample->GetUnknown(MFSampleExtension_TimeSource, ZP_IID_PPV_ARGS(&time_source)), S_OK);
    UINT64 origin = 0;
    EXPECT_EQ(sample->GetUINT64(MFSampleExtension_CaptureTime, &origin), S_OK);
    // Produced samples carry no output description or frame rate.
    UINT64 rate = 0;
    EXPECT_EQ(sample->GetUINT64(MFSampleExtension_FrameRate, &rate), MF_E_ATTRIBUTENOTFOUND);
  }
  // The sites heard the start and the end; the producer was stopped once.
  EXPECT_EQ(site_->Count("started"), 2u);
  EXPECT_EQ(site_->Count("stopped"), 2u);
  EXPECT_EQ(producer_->stop_calls, 1);
  EXPECT_FALSE(session_->GetContext());
  site_->DropSamples();
}

// The time left to the slot reaches the producer as a signed 32-bit value:
// five minutes behind (nothing handed meanwhile) it is as negative as it
// can be, not wrapped round to a slot minutes ahead.
TEST_F(ProduceSession, TheTimeLeftToASlotFarBehindStaysNegative) {
  PrepareProduce();
  producer_->script = {{0, {}}, {9000, {}}, {0, {0xFF0000FF}}};
  ASSERT_EQ(session_->Start(), S_OK);
  site_->WaitForCount("frame", 1);
  EXPECT_EQ(session_->Stop(), S_OK);
  EXPECT_EQ(producer_->dues, (std::vector<LONG>{0, 0, std::numeric_limits<LONG>::min()}));
  EXPECT_EQ(IndexOf(site_->Sample(0)), 9000u);
  site_->DropSamples();
}

TEST_F(ProduceSession, RunRefusesNewSitesAndAnIdleProducerStillStops) {
  PrepareProduce();
  ASSERT_EQ(session_->Start(), S_OK);
  EXPECT_TRUE(session_->GetContext());
  auto other = CRecordingSite::Make();
  EXPECT_EQ(static_cast<DWORD>(session_->put_Site(static_cast<ISessionSite *>(other))), 0xA7651126u);
  EXPECT_EQ(static_cast<DWORD>(session_->SetProduce(nullptr)), 0xA76512BDu);
  WaitForSingleObject(producer_->called, INFINITE);  // the loop runs
  EXPECT_EQ(session_->Stop(), S_OK);
  EXPECT_EQ(site_->Count("frame"), 0u);
  EXPECT_GT(producer_->next_calls, 0);
  EXPECT_EQ(producer_->stop_calls, 1);
  // Stopped, the session takes sites again and can run once more.
  EXPECT_EQ(session_->put_Site(static_cast<ISessionSite *>(other)), S_OK);
  producer_->script = {{0, {0xFF0000FF}}};
  ASSERT_EQ(session_->Start(), S_OK);
  other->WaitForCount("started", 1);
  site_->WaitForCount("frame", 1);
  EXPECT_EQ(session_->Stop(), S_OK);
  site_->DropSamples();
}

TEST_F(ProduceSession, StartFailures) {
  struct Case {
    const char *name;
    std::function<void(CSession &, CScriptedProducer &)> configure;
    DWORD code;
    bool stored;
  };
  const Case cases[] = {
      {"no frame rate", nullptr, 0xA7651035, true},
      {"frame rate 0", [](CSession &s, CScriptedProducer &) { CComBSTR n(u"MF_MT_FRAME_RATE"); s.SetProperty(n, Int(0)); },
       0xA7651036, true},
      {"no output size", [](CSession &s, CScriptedProducer &) { s.ResetResolution(); }, 0x80004005, false},
      {"producer refuses", [](CSession &, CScriptedProducer &p) { p.start_result = E_ACCESSDENIED; }, 0x80070005, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.configure) {
      PrepareProduce();
      c.configure(*session_, *producer_);
    } else {
      PrepareProduce({});
    }
    EXPECT_EQ(static_cast<DWORD>(session_->Start()), c.code);
    CStringW description;
    EXPECT_EQ(SUCCEEDED(session_->GetThreadError(&description)), !c.stored);
    // A run that never started leaves the session open for new sites.
    EXPECT_FALSE(session_->GetContext());
    EXPECT_EQ(session_->put_Site(nullptr), S_OK);
    EXPECT_EQ(session_->Stop(), S_OK);
    session_.Release();
    site_.Release();
  }

  // A frame rate given as text converts.
  PrepareProduce();
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"30");
  CComBSTR name(u"MF_MT_FRAME_RATE");
  EXPECT_EQ(session_->SetProperty(name, text), S_OK);
  VariantClear(&text);
  EXPECT_EQ(session_->Start(), S_OK);
  EXPECT_EQ(session_->Stop(), S_OK);
}

TEST_F(ProduceSession, FailingProducerEndsTheRunWithItsError) {
  PrepareProduce();
  // The failure comes only once Start has returned: a run that fails before
  // Start's wait wakes is reported by Start itself.
  ASSERT_EQ(session_->Start(), S_OK);
  producer_->next_result = static_cast<HRESULT>(0x887A0005);
  WaitForSingleObject(producer_->failed, INFINITE);
  // Joins the thread; once the run has ended by itself, Stop may carry the
  // run's failure too.
  const HRESULT stopped = session_->Stop();
  EXPECT_TRUE(stopped == S_OK || static_cast<DWORD>(stopped) == 0x887A0005u) << std::hex << stopped;
  CStringW description;
  EXPECT_EQ(static_cast<DWORD>(session_->GetThreadError(&description)), 0x887A0005u);
  EXPECT_EQ(site_->Count("stopped"), 0u);
}

class ProduceSite : public Session {};

TEST_F(ProduceSite, CallsOutOfOrderFailCleanly) {
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CComObject<CSession::CProduceSite> *made = nullptr;
  ASSERT_EQ(CSession::CProduceSite::CreateInstance(stop, &made), S_OK);
  CComPtr<CComObject<CSession::CProduceSite>> site(made);
  CComPtr<ID3D11Device> device;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
                              nullptr, nullptr),
            S_OK);
  const D3D11_TEXTURE2D_DESC format = FormatOf(64, 32);
  CComPtr<ID3D11Texture2D> texture = SolidTexture(device, 64, 32, 0xFF123456);

  EXPECT_EQ(site->AttachDevice(nullptr), E_INVALIDARG);
  EXPECT_EQ(site->AttachDevice(static_cast<IUnknown *>(static_cast<ISessionProduceSite *>(site))), E_NOINTERFACE);
  EXPECT_EQ(site->SetTextureFormat(nullptr), E_INVALIDARG);
  EXPECT_EQ(static_cast<DWORD>(site->SetTextureFormat(&format)), 0xA7650E3Au);
  EXPECT_EQ(site->SubmitTexture(nullptr), E_INVALIDARG);
  EXPECT_EQ(static_cast<DWORD>(site->SubmitTexture(texture)), 0xA7650E50u);
  ASSERT_EQ(site->AttachDevice(device), S_OK);
  EXPECT_EQ(site->SubmitTexture(texture), MF_E_NOT_INITIALIZED);  // no format announced
  ASSERT_EQ(site->SetTextureFormat(&format), S_OK);
  EXPECT_EQ(site->SubmitTexture(SolidTexture(device, 32, 32, 0)), E_INVALIDARG);  // not the announced size
  EXPECT_FALSE(site->TakeLatest());

  // A second submission replaces the first; taking hands it over once.
  ASSERT_EQ(site->SubmitTexture(SolidTexture(device, 64, 32, 1)), S_OK);
  ASSERT_EQ(site->SubmitTexture(texture), S_OK);
  CComPtr<CTexturePool::TrackObject> latest = site->TakeLatest();
  ASSERT_TRUE(latest);
  EXPECT_FALSE(site->TakeLatest());
  CComPtr<IMFSample> sample;
  {
    CComObject<CSession::CProduceFrame> *frame = nullptr;
    ASSERT_EQ(CSession::CProduceFrame::CreateInstance(&frame), S_OK);
    CComPtr<CComObject<CSession::CProduceFrame>> held(frame);
    held->track = latest;
    ASSERT_EQ(MFCreateSystemTimeSource(&held->time_source), S_OK);
    sample = held->CreateSample();
  }
  EXPECT_TRUE(AllPixels(sample, 0xFF123456));
  sample.Release();

  // With every pool texture held by consumers, a submission waits until the
  // run's stop and then copies nothing.
  std::vector<CComPtr<CTexturePool::TrackObject>> held{latest};
  while (held.size() < CSession::CProduceSite::kPoolSize) {
    ASSERT_EQ(site->SubmitTexture(texture), S_OK);
    held.push_back(site->TakeLatest());
  }
  SetEvent(stop);
  EXPECT_EQ(site->SubmitTexture(texture), S_FALSE);
  EXPECT_FALSE(site->TakeLatest());
  held.clear();
  site->Close();
  CloseHandle(stop);
}

// ---- snapshots ----

TEST_F(Session, SnapshotsCopyTheNextFrameForEachWaitingClient) {
  Prepare();
  ISessionSnapshot *none = reinterpret_cast<ISessionSnapshot *>(1);
  EXPECT_EQ(session_->TakeSnapshot(&none), S_FALSE);  // not started: at once
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(session_->TakeSnapshot(nullptr), E_POINTER);

  ASSERT_EQ(session_->Start(), S_OK);
  site_->WaitForCount("frame", 1);
  site_->DropSamples();

  // Two clients wait at once; new images keep coming until both are served.
  constexpr std::uint32_t kColour = 0xFF2468AC;
  std::atomic<int> served{0};
  CComPtr<ISessionSnapshot> snapshots[2];
  HRESULT results[2] = {E_FAIL, E_FAIL};
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] {
      results[i] = session_->TakeSnapshot(&snapshots[i]);
      ++served;
    });
  }
  for (std::size_t frames = 1; served < 2; ++frames) {
    NextSlot();
    Present(kColour);
    site_->WaitForCount("frame", frames + 1);
    site_->DropSamples();
  }
  for (auto &client : clients) client.join();

  BYTE *data[2] = {};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(results[i], S_OK);
    ASSERT_TRUE(snapshots[i]);
    LONG width = 0, height = 0, pitch = 0;
    EXPECT_EQ(snapshots[i]->get_Width(&width), S_OK);
    EXPECT_EQ(snapshots[i]->get_Height(&height), S_OK);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    EXPECT_EQ(snapshots[i]->get_Pitch(&pitch), S_OK);
    EXPECT_GE(pitch, 320 * 4);
    EXPECT_EQ(snapshots[i]->get_Data(&data[i]), S_OK);
    BYTE *again = nullptr;
    EXPECT_EQ(snapshots[i]->get_Data(&again), S_OK);
    EXPECT_EQ(again, data[i]);  // the mapping is made once
    ASSERT_NE(data[i], nullptr);
    bool all = true;
    for (LONG y = 0; y < height; ++y) {
      const auto *row = reinterpret_cast<const std::uint32_t *>(data[i] + static_cast<std::size_t>(y) * pitch);
      all = all && std::all_of(row, row + width, [&](std::uint32_t p) { return p == kColour; });
    }
    EXPECT_TRUE(all);
    EXPECT_EQ(snapshots[i]->get_Width(nullptr), E_POINTER);
    EXPECT_EQ(snapshots[i]->get_Data(nullptr), E_POINTER);
  }
  EXPECT_NE(data[0], data[1]);  // each client has its own copy

  // The snapshot outlives the run.
  EXPECT_EQ(session_->Stop(), S_OK);
  LONG width = 0;
  EXPECT_EQ(snapshots[0]->get_Width(&width), S_OK);
  EXPECT_EQ(width, 320);
  EXPECT_TRUE(sim::graphics_violations().empty());
}

// A device that took a frame texture's keyed mutex and went leaves it
// abandoned for good; waiting for a later frame would starve the request for
// the rest of the run, so such a frame is copied without the mutex.
TEST_F(Session, FramesWhoseHolderDeviceIsGoneStillServeSnapshots) {
  Prepare();
  ASSERT_EQ(session_->Start(), S_OK);
  site_->WaitForCount("frame", 1);
  std::uint32_t total = 0, free = 0;
  session_->GetContext()->frame_pool->GetUsage(&total, &free);
  ASSERT_GT(total, 0u);

  // A device of ours takes the texture's mutex and goes, holding it.
  const auto abandon = [](ID3D11Texture2D *texture) {
    CComQIPtr<IDXGIResource1> resource(texture);
    ASSERT_TRUE(resource);
    HANDLE handle = nullptr;
    ASSERT_EQ(resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr,
                                           &handle),
              S_OK);
    CComPtr<ID3D11Device> own;
    texture->GetDevice(&own);
    CComQIPtr<IDXGIDevice> dxgi(own);
    CComPtr<IDXGIAdapter> adapter;
    ASSERT_EQ(dxgi->GetAdapter(&adapter), S_OK);
    CComPtr<ID3D11Device> device;
    ASSERT_EQ(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
                                nullptr, nullptr),
              S_OK);
    CComQIPtr<ID3D11Device1> device1(device);
    CComPtr<ID3D11Texture2D> opened;
    ASSERT_EQ(device1->OpenSharedResource1(handle, uuid_of<ID3D11Texture2D>(), reinterpret_cast<void **>(&opened)),
              S_OK);
    CloseHandle(handle);
    CComQIPtr<IDXGIKeyedMutex> mutex(opened);
    ASSERT_TRUE(mutex);
    ASSERT_EQ(mutex->AcquireSync(0, 10'000), S_OK);  // the time-out only a safety net
  };

  // Every texture of the frame pool, met as frames come (the pool lends its
  // entries in turn), is abandoned.
  std::vector<CComPtr<ID3D11Texture2D>> abandoned;
  std::uint32_t colour = 0xFF000010;
  for (std::size_t frames = 1; abandoned.size() < total; ++frames) {
    ASSERT_LT(frames, 4u * total) << "met " << abandoned.size() << " of " << total << " textures";
    for (std::size_t i = 0;; ++i) {
      CComPtr<IMFSample> sample = site_->Sample(i);
      if (!sample) break;
      CComPtr<IMFMediaBuffer> buffer;
      ASSERT_EQ(sample->GetBufferByIndex(0, &buffer), S_OK);
      CComQIPtr<IMFDXGIBuffer> dxgi(buffer);
      ASSERT_TRUE(dxgi);
      CComPtr<ID3D11Texture2D> texture;
      ASSERT_EQ(dxgi->GetResource(uuid_of<ID3D11Texture2D>(), reinterpret_cast<void **>(&texture)), S_OK);
      if (std::find(abandoned.begin(), abandoned.end(), texture) != abandoned.end()) continue;
      abandon(texture);
      if (HasFatalFailure()) return;
      abandoned.push_back(texture);
    }
    site_->DropSamples();
    if (abandoned.size() == total) break;
    NextSlot();
    Present(colour++);
    site_->WaitForCount("frame", frames + 1);
  }
  EXPECT_EQ(sim::live_device_count(), 2u);  // the run's own two

  constexpr std::uint32_t kColour = 0xFF2468AC;
  std::atomic<bool> served{false};
  CComPtr<ISessionSnapshot> snapshot;
  HRESULT result = E_FAIL;
  std::thread client([&] {
    result = session_->TakeSnapshot(&snapshot);
    served = true;
  });
  for (std::size_t frames = site_->Count("frame"); !served; ++frames) {
    NextSlot();
    Present(kColour);
    site_->WaitForCount("frame", frames + 1);
    site_->DropSamples();
  }
  client.join();
  ASSERT_EQ(result, S_OK);
  ASSERT_TRUE(snapshot);
  LONG width = 0, height = 0, pitch = 0;
  BYTE *data = nullptr;
  EXPECT_EQ(snapshot->get_Width(&width), S_OK);
  EXPECT_EQ(snapshot->get_Height(&height), S_OK);
  ASSERT_EQ(snapshot->get_Pitch(&pitch), S_OK);
  ASSERT_EQ(snapshot->get_Data(&data), S_OK);
  ASSERT_EQ(width, 320);
  ASSERT_EQ(height, 240);
  bool all = true;
  for (LONG y = 0; y < height; ++y) {
    const auto *row = reinterpret_cast<const std::uint32_t *>(data + static_cast<std::size_t>(y) * pitch);
    all = all && std::all_of(row, row + width, [&](std::uint32_t p) { return p == kColour; });
  }
  EXPECT_TRUE(all);
  EXPECT_EQ(session_->Stop(), S_OK);
  EXPECT_TRUE(sim::graphics_violations().empty());
  EXPECT_FALSE(sim::abandoned_texture_accesses().empty());
}

TEST_F(ProduceSession, ProduceRunsServeNoSnapshots) {
  PrepareProduce();
  ASSERT_EQ(session_->Start(), S_OK);
  ISessionSnapshot *snapshot = nullptr;
  EXPECT_EQ(session_->TakeSnapshot(&snapshot), S_FALSE);  // after its one-second wait
  EXPECT_EQ(snapshot, nullptr);
  EXPECT_EQ(session_->Stop(), S_OK);
}

}  // namespace
