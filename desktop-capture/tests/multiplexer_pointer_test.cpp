// Pointer shape delivery (pointer mode 2): pointer records queued on the
// multiplexer reach the site from its pointer thread, bursts collapsed to
// the newest relevant update, shapes as PNG images (checked by pngcheck and
// decoded by ffmpeg's own PNG decoder) from a cache of 128 shapes; and from
// a capture session through a running pipeline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DesktopCapture/Multiplexer.h"
#include "DesktopCapture/MultiplexerOutput.h"
#include "DesktopCapture/MultiplexerPointer.h"
#include "DesktopCapture/Session.h"
#include "DesktopCapture/VideoInputs.h"
#include "capture_context_fixture.h"
#include "engine_fixture.h"
#include "graphics_fixture.h"
#include "png_tools.h"
#include "sim/graphics.h"
#include "sim/machine.h"
#include "sim/wic.h"
#include "win/com/combase.h"
#include "win/com/implements.h"
#include "win/kernel32/synch.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {

// The pointer queue and thread, reached without a pipeline.
class CMultiplexerRunAccess {
 public:
  static CMultiplexer *Native(IMultiplexer *m) { return static_cast<CMultiplexer *>(m); }
  static void StartPointerThread(IMultiplexer *m) { Native(m)->StartPointerThread(); }
  static void StopWorkerThreads(IMultiplexer *m) { Native(m)->StopWorkerThreads(); }
  static bool HasPointerThread(IMultiplexer *m) {
    CComCritSecLock<CComCriticalSection> lock(Native(m)->m_PointerUpdate.lock);
    return Native(m)->m_PointerUpdate.pointer_thread != nullptr;
  }
  static bool HasImagingFactory(IMultiplexer *m) {
    CComCritSecLock<CComCriticalSection> lock(Native(m)->m_PointerUpdate.lock);
    return Native(m)->m_PointerUpdate.imaging_factory != nullptr;
  }
  // While held, the pointer thread cannot take anything: records queued
  // meanwhile are taken in one go.
  static CComAutoCriticalSection &QueueLock(IMultiplexer *m) { return Native(m)->m_PointerUpdate.lock; }
  static void WaitUntilStarted(IMultiplexer *m) {
    HANDLE started = nullptr;
    {
      CComCritSecLock<CComCriticalSection> lock(Native(m)->m_StateLock);
      started = Native(m)->m_MediaSessionStartedEvent;
    }
    ASSERT_NE(started, nullptr);
    ASSERT_EQ(WaitForSingleObject(started, INFINITE), WAIT_OBJECT_0);
  }
};

}  // namespace DesktopCapture

using namespace DesktopCapture;
using Access = DesktopCapture::CMultiplexerRunAccess;
using CShape = CSession::CPointerData::CShape;

namespace {

struct PointerCall {
  UINT32 output_width, output_height;
  std::optional<std::vector<BYTE>> png;
  UINT32 width, height;
  std::int32_t hotspot_x, hotspot_y;
  VARIANT_BOOL visible;
  std::int32_t x, y;
};

// Keeps every OnPointer call; the waits' limit is only a safety net.
struct PointerSite : implements<PointerSite, IMultiplexerSite> {
  HRESULT OnData(IMultiplexer *, SAFEARRAY *, MultiplexerSiteDataFlag, LONGLONG, LONGLONG, IUnknown *) override {
    return S_OK;
  }
  HRESULT OnBytes(IMultiplexer *, SAFEARRAY *) override { return S_OK; }
  HRESULT OnError(IMultiplexer *, IUnknown *) override { return S_OK; }
  HRESULT OnPointer(IMultiplexer *, UINT32 output_width, UINT32 output_height, SAFEARRAY *png, UINT32 width,
                    UINT32 height, std::int32_t hotspot_x, std::int32_t hotspot_y, VARIANT_BOOL visible,
                    std::int32_t x, std::int32_t y) override {
    PointerCall call{output_width, output_height, std::nullopt, width, height, hotspot_x, hotspot_y, visible, x, y};
    if (png != nullptr) {
      const auto *bytes = static_cast<const BYTE *>(png->pvData);
      call.png.emplace(bytes, bytes + png->rgsabound[0].cElements);
      // The array stays the cache's: a site cannot destroy it.
      destroy_refused = destroy_refused && SafeArrayDestroy(png) == DISP_E_ARRAYISLOCKED;
    }
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
    return S_OK;
  }
  std::vector<PointerCall> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return calls.size() >= count; });
    return calls;
  }
  // The first call carrying a PNG from index `from` on.
  std::optional<PointerCall> WaitForPng(std::size_t from) {
    std::unique_lock lock(mutex);
    std::optional<PointerCall> found;
    changed.wait_for(lock, std::chrono::seconds(30), [&] {
      for (std::size_t i = from; i < calls.size(); ++i) {
        if (calls[i].png) {
          found = calls[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t Count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PointerCall> calls;
  bool destroy_refused = true;
};

std::shared_ptr<CShape> Shape(UINT type, UINT width, UINT height, UINT pitch, POINT hotspot, std::vector<BYTE> bytes) {
  auto shape = std::make_shared<CShape>();
  shape->info = {type, width, height, pitch, hotspot};
  shape->bytes = std::move(bytes);
  return shape;
}

// Pixels (B8G8R8A8 values) as shape bytes in rows of `pitch` bytes.
std::vector<BYTE> Rows(const std::vector<std::uint32_t> &pixels, UINT width, UINT pitch) {
  const std::size_t rows = pixels.size() / width;
  std::vector<BYTE> bytes(rows * pitch, 0xCD);
  for (std::size_t y = 0; y < rows; ++y) std::memcpy(bytes.data() + y * pitch, &pixels[y * width], width * 4);
  return bytes;
}

std::vector<BYTE> AsBytes(const std::vector<std::uint32_t> &pixels) {
  std::vector<BYTE> bytes(pixels.size() * 4);
  std::memcpy(bytes.data(), pixels.data(), bytes.size());
  return bytes;
}

// Colour shape number `n` of 8 x 8, different from every other number.
std::shared_ptr<CShape> Numbered(std::uint32_t n) {
  std::vector<std::uint32_t> pixels(64, 0x80102030u);
  pixels[0] = 0xFF000000u | n;
  return Shape(2, 8, 8, 32, {1, 2}, AsBytes(pixels));
}

class MultiplexerPointer : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    ASSERT_EQ(CMultiplexer::CreateInstance(nullptr, IID_IMultiplexer, reinterpret_cast<void **>(&mux_)), S_OK);
    site_.Attach(zp_make<PointerSite>());
  }
  void TearDown() override {
    if (mux_) Access::StopWorkerThreads(mux_);
    EXPECT_TRUE(site_->destroy_refused);
    mux_.Release();
    site_.Release();
    context_.Release();
    MFShutdown();
    Engine::TearDown();
  }

  void Bind(LONG pointer_mode) {
    context_ = MakeVideoContext(pointer_mode);
    ASSERT_TRUE(context_);
    ASSERT_EQ(mux_->InitializeSite(context_, nullptr, site_), S_OK);
  }
  void Start(LONG pointer_mode = 2) {
    Bind(pointer_mode);
    Access::StartPointerThread(mux_);
  }

  void Queue(UINT32 update, UINT32 shape_id, std::shared_ptr<CShape> shape, POINT position = {100, 50},
             bool visible = true) {
    CComObject<CSession::CPointerData> *made = nullptr;
    ASSERT_EQ(CSession::CPointerData::CreateInstance(&made), S_OK);
    CComPtr<CSession::CPointerData> item(made);
    item->image_size = {320, 240};
    item->update_count = update;
    item->shape_count = shape_id;
    item->shape = std::move(shape);
    item->position = position;
    item->visible = visible;
    Access::Native(mux_)->QueuePointer(item);
  }
  // Queues one record and waits for the call it makes.
  PointerCall Deliver(UINT32 update, UINT32 shape_id, std::shared_ptr<CShape> shape, POINT position = {100, 50},
                      bool visible = true) {
    const std::size_t before = site_->Count();
    Queue(update, shape_id, std::move(shape), position, visible);
    const auto calls = site_->WaitFor(before + 1);
    EXPECT_EQ(calls.size(), before + 1);
    return calls.empty() ? PointerCall{} : calls.back();
  }

  CComPtr<IMultiplexer> mux_;
  CComPtr<PointerSite> site_;
  CComPtr<CComObject<CSession::CContext>> context_;
};

// One shape of each type: the PNG passes pngcheck and ffmpeg decodes it to
// the converted shape; the call reports the description's size and hot
// spot and the position moved by the hot spot.
TEST_F(MultiplexerPointer, EachShapeTypeArrivesAsThePngOfItsConvertedPixels) {
  if (const std::string missing = png_tools::MissingPngTool(); !missing.empty()) {
    GTEST_SKIP() << missing << " is not installed";
  }
  // Colour: taken as it is, straight alpha, rows padded to 16 bytes.
  const std::vector<std::uint32_t> colour = {0x00000000, 0x80FF0000, 0xFF00FF00, 0x40123456, 0xFFFFFFFF, 0x01020304};
  // Masked colour: mask 0 draws the colour (made opaque), 0xFF000000 is
  // transparent, an XOR colour shows black.
  const std::vector<std::uint32_t> masked = {0x00123456, 0xFF000000, 0xFF00FF00, 0x00FFFFFF};
  const std::vector<std::uint32_t> masked_converted = {0xFF123456, 0x00000000, 0xFF000000, 0xFFFFFFFF};
  // Monochrome 32 x 64: two 32-row masks of 4 bytes per row. Row y's first
  // byte: AND 0b1100..., XOR 0b1010...: pixels 0..3 are AND1/XOR1, AND1/XOR0,
  // AND0/XOR1, AND0/XOR0; everything else AND 1, XOR 0 (transparent).
  std::vector<BYTE> mono(4 * 64, 0);
  for (std::size_t y = 0; y < 32; ++y) {
    for (std::size_t b = 0; b < 4; ++b) mono[y * 4 + b] = 0xFF;
    mono[y * 4] = 0xCF;         // AND 1100 1111
    mono[(32 + y) * 4] = 0xA0;  // XOR 1010 0000
  }
  std::vector<std::uint32_t> mono_converted(32 * 32, 0x00000000);
  for (std::size_t y = 0; y < 32; ++y) {
    mono_converted[y * 32 + 0] = 0xFF000000;  // AND 1, XOR 1
    mono_converted[y * 32 + 1] = 0x00000000;  // AND 1, XOR 0
    mono_converted[y * 32 + 2] = 0xFFFFFFFF;  // AND 0, XOR 1
    mono_converted[y * 32 + 3] = 0xFF000000;  // AND 0, XOR 0
  }
  const struct {
    const char *what;
    std::shared_ptr<CShape> shape;
    std::vector<std::uint32_t> converted;
    UINT32 png_width, png_height, reported_height;
  } cases[] = {
      {"colour", Shape(2, 3, 2, 16, {1, 1}, Rows(colour, 3, 16)), colour, 3, 2, 2},
      {"masked colour", Shape(4, 4, 1, 16, {2, 0}, AsBytes(masked)), masked_converted, 4, 1, 1},
      // The PNG has the 32 rows of the image; the report keeps the
      // description's 64.
      {"monochrome", Shape(1, 32, 64, 4, {5, 7}, mono), mono_converted, 32, 32, 64},
  };
  Start();
  UINT32 update = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ++update;
    const PointerCall call = Deliver(update, update, c.shape, {40, 30});
    ASSERT_TRUE(call.png);
    const png_tools::Checked checked = png_tools::Check(*call.png);
    EXPECT_TRUE(checked.pngcheck_passed) << checked.pngcheck_output;
    EXPECT_EQ(checked.width, c.png_width);
    EXPECT_EQ(checked.height, c.png_height);
    EXPECT_EQ(checked.bgra, AsBytes(c.converted));
    EXPECT_EQ(call.output_width, 320u);
    EXPECT_EQ(call.output_height, 240u);
    EXPECT_EQ(call.width, c.shape->info.Width);
    EXPECT_EQ(call.height, c.reported_height);
    EXPECT_EQ(call.hotspot_x, c.shape->info.HotSpot.x);
    EXPECT_EQ(call.hotspot_y, c.shape->info.HotSpot.y);
    EXPECT_EQ(call.visible, VARIANT_TRUE);
    EXPECT_EQ(call.x, 40 + c.shape->info.HotSpot.x);
    EXPECT_EQ(call.y, 30 + c.shape->info.HotSpot.y);
  }
  EXPECT_EQ(sim::png_encode_count(), 3u);
}

// 5, 5, 7 taken together deliver 7 with its PNG; then 7, 7 deliver only the
// newest, without one; an update id already delivered makes no call.
TEST_F(MultiplexerPointer, BurstsCollapseToTheNewestRelevantUpdate) {
  Start();
  {
    CComCritSecLock<CComCriticalSection> hold(Access::QueueLock(mux_));
    Queue(1, 5, Numbered(5), {1, 0});
    Queue(2, 5, Numbered(5), {2, 0});
    Queue(3, 7, Numbered(7), {3, 0});
  }
  auto calls = site_->WaitFor(1);
  {
    CComCritSecLock<CComCriticalSection> hold(Access::QueueLock(mux_));
    Queue(4, 7, Numbered(7), {4, 0});
    Queue(5, 7, Numbered(7), {5, 0});
  }
  site_->WaitFor(2);
  // An update id delivered already (with a changed shape), then a new
  // update: the repeat says nothing, so the shape still counts as changed.
  {
    CComCritSecLock<CComCriticalSection> hold(Access::QueueLock(mux_));
    Queue(5, 9, Numbered(9), {6, 0});
    Queue(6, 9, Numbered(9), {7, 0});
  }
  calls = site_->WaitFor(3);
  // A last lone update closes the run: nothing else came before it.
  Queue(7, 9, Numbered(9), {8, 0});
  calls = site_->WaitFor(4);
  ASSERT_EQ(calls.size(), 4u);
  const struct {
    std::int32_t x;
    bool png;
  } expected[] = {{3 + 1, true}, {5 + 1, false}, {7 + 1, true}, {8 + 1, false}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].x, expected[i].x);
    EXPECT_EQ(calls[i].png.has_value(), expected[i].png);
    // Without a new shape the last size and hot spot are reported again.
    EXPECT_EQ(calls[i].width, 8u);
    EXPECT_EQ(calls[i].hotspot_y, 2);
  }
  EXPECT_EQ(sim::png_encode_count(), 2u);
}

// 128 shapes fill the cache; one used again is not encoded again; the 129th
// replaces the one used least recently (not the first one made).
TEST_F(MultiplexerPointer, TheCacheKeepsThe128ShapesUsedLast) {
  Start();
  UINT32 update = 0, shape_id = 0;
  std::vector<BYTE> first_png;
  for (std::uint32_t n = 1; n <= 128; ++n) {
    const PointerCall call = Deliver(++update, ++shape_id, Numbered(n));
    ASSERT_TRUE(call.png) << n;
    if (n == 1) first_png = *call.png;
  }
  EXPECT_EQ(sim::png_encode_count(), 128u);
  // Shape 1 again (new bytes of the same content): from the cache.
  PointerCall call = Deliver(++update, ++shape_id, Numbered(1));
  ASSERT_TRUE(call.png);
  EXPECT_EQ(*call.png, first_png);
  EXPECT_EQ(sim::png_encode_count(), 128u);
  // The 129th pushes out shape 2, the least recently used.
  Deliver(++update, ++shape_id, Numbered(129));
  EXPECT_EQ(sim::png_encode_count(), 129u);
  const struct {
    std::uint32_t shape;
    std::size_t encodes_after;
  } then[] = {{1, 129}, {129, 129}, {2, 130}, {3, 131}, {2, 131}};
  for (const auto &t : then) {
    SCOPED_TRACE(t.shape);
    call = Deliver(++update, ++shape_id, Numbered(t.shape));
    EXPECT_TRUE(call.png);
    EXPECT_EQ(sim::png_encode_count(), t.encodes_after);
  }
  // The same bytes with another hot spot are another shape.
  auto moved = Numbered(1);
  moved->info.HotSpot = {3, 3};
  call = Deliver(++update, ++shape_id, moved);
  EXPECT_EQ(call.hotspot_x, 3);
  EXPECT_EQ(sim::png_encode_count(), 132u);
}

// Hidden, shapeless, empty or unusable shapes: never a PNG of them, never a
// read past their bytes; hidden or shapeless pointers are reported at 0, 0;
// the thread goes on with the next good shape.
TEST_F(MultiplexerPointer, HiddenShapelessAndMalformedShapesMakeNoPng) {
  const std::vector<std::uint32_t> four(4, 0xFF102030u);
  const struct {
    const char *what;
    std::shared_ptr<CShape> shape;
    bool visible;
    bool png;
    bool reported_visible;
  } cases[] = {
      {"hidden", Numbered(1), false, true, false},
      {"no shape", nullptr, true, false, false},
      {"no shape bytes", Shape(2, 2, 2, 8, {0, 0}, {}), true, false, false},
      {"a byte short", Shape(2, 2, 2, 8, {0, 0}, std::vector<BYTE>(15, 0xFF)), true, false, true},
      {"masked colour a row short", Shape(4, 2, 2, 8, {0, 0}, std::vector<BYTE>(8, 0xFF)), true, false, true},
      {"monochrome a row short", Shape(1, 8, 4, 1, {0, 0}, std::vector<BYTE>(3, 0xFF)), true, false, true},
      {"monochrome of one row", Shape(1, 8, 1, 1, {0, 0}, std::vector<BYTE>(1, 0xFF)), true, false, true},
      {"pitch below the pixels", Shape(2, 2, 2, 4, {0, 0}, AsBytes(four)), true, false, true},
      {"monochrome pitch below the bits", Shape(1, 16, 2, 1, {0, 0}, std::vector<BYTE>(2, 0xFF)), true, false, true},
      {"no width", Shape(2, 0, 2, 8, {0, 0}, std::vector<BYTE>(16, 0xFF)), true, false, true},
      {"unknown type", Shape(3, 2, 2, 8, {0, 0}, AsBytes(four)), true, false, true},
  };
  Start();
  UINT32 update = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ++update;
    const std::size_t encodes = sim::png_encode_count();
    const PointerCall call = Deliver(update, update, c.shape, {10, 20}, c.visible);
    EXPECT_EQ(call.png.has_value(), c.png);
    EXPECT_EQ(sim::png_encode_count(), encodes + (c.png ? 1 : 0));
    if (!c.png) {
      EXPECT_EQ(call.width, 0u);
      EXPECT_EQ(call.height, 0u);
    }
    EXPECT_EQ(call.visible, c.reported_visible ? VARIANT_TRUE : VARIANT_FALSE);
    if (!c.reported_visible) {
      EXPECT_EQ(call.x, 0);
      EXPECT_EQ(call.y, 0);
    }
  }
  ++update;
  EXPECT_TRUE(Deliver(update, update, Numbered(2)).png) << "delivery goes on";
}

// Only pointer mode 2 has a pointer thread (and an imaging factory).
TEST_F(MultiplexerPointer, OtherPointerModesStartNoThread) {
  for (LONG mode : {0L, 1L, 3L}) {
    SCOPED_TRACE(mode);
    mux_->Terminate();
    Start(mode);
    EXPECT_FALSE(Access::HasPointerThread(mux_));
    EXPECT_FALSE(Access::HasImagingFactory(mux_));
  }
  mux_->Terminate();
  Start(2);
  EXPECT_TRUE(Access::HasPointerThread(mux_));
  Access::StopWorkerThreads(mux_);
  EXPECT_FALSE(Access::HasPointerThread(mux_));
  EXPECT_FALSE(Access::HasImagingFactory(mux_)) << "EndWrite's stop lets the factory go";
  EXPECT_EQ(sim::png_encode_count(), 0u);
}

// An imaging factory that cannot be had, or whose encoder cannot be made:
// the start fails with that result and leaves no thread behind.
TEST_F(MultiplexerPointer, AFactoryOrEncoderFailureFailsTheStart) {
  struct NoEncoders : implements<NoEncoders, IWICImagingFactory> {
    HRESULT CreateEncoder(REFGUID, const GUID *, IWICBitmapEncoder **encoder) override {
      *encoder = nullptr;
      return WINCODEC_ERR_COMPONENTNOTFOUND;
    }
    HRESULT CreateBitmapFromMemory(UINT, UINT, REFWICPixelFormatGUID, UINT, UINT, BYTE *, IWICBitmap **) override {
      return E_NOTIMPL;
    }
  };
  Bind(2);
  ASSERT_EQ(mux_->SetProperty(CComBSTR(u"VideoMode"), CComVariant(u"Raw")), S_OK);
  sim::fail_call("CoCreateInstance", static_cast<DWORD>(REGDB_E_CLASSNOTREG), 1);
  EXPECT_EQ(mux_->BeginWrite(), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(Access::HasPointerThread(mux_));

  sim::register_com_class(CLSID_WICImagingFactory2, [](void *, const GUID &iid, void **out) {
    NoEncoders *made = zp_make<NoEncoders>();
    const HRESULT hr = made->QueryInterface(iid, out);
    made->Release();
    return hr;
  });
  EXPECT_EQ(Thrown([&] { Access::StartPointerThread(mux_); }), WINCODEC_ERR_COMPONENTNOTFOUND);
  EXPECT_FALSE(Access::HasPointerThread(mux_));
  EXPECT_FALSE(Access::HasImagingFactory(mux_));
}

// What the capture bridge does: the session's start binds and starts the
// multiplexer (pointer mode 2), its stop ends the multiplexer's run.
class CPointerStartingSite : public CComObjectRootEx<CComMultiThreadModelNoCS>, public ISessionSite {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CPointerStartingSite, ISessionSite>(this, iid, out);
  }
  HRESULT OnCaptureStarted(ISession *, ISessionContext *context) override {
    HRESULT hr = multiplexer->InitializeSite(context, nullptr, output);
    for (const auto &[name, value] : std::initializer_list<std::pair<const char16_t *, CComVariant>>{
             {u"VideoMode", CComVariant(u"Raw")}, {u"FrameRateTransformTimerMode", CComVariant(1L)}}) {
      if (SUCCEEDED(hr)) hr = multiplexer->SetProperty(CComBSTR(name), value);
    }
    if (SUCCEEDED(hr)) hr = multiplexer->BeginWrite();
    if (SUCCEEDED(hr)) CMultiplexerRunAccess::WaitUntilStarted(multiplexer);
    begin_result = hr;
    SetEvent(started);
    return hr;
  }
  HRESULT OnCaptureStopped(ISession *, ISessionContext *, LONG) override { return multiplexer->EndWrite(); }
  HRESULT OnDuplicationRestarted(ISession *, ISessionContext *, HRESULT) override { return S_OK; }

  CComPtr<IMultiplexer> multiplexer;
  CComPtr<IMultiplexerSite> output;
  std::atomic<HRESULT> begin_result{E_PENDING};
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);

 protected:
  virtual ~CPointerStartingSite() { CloseHandle(started); }
};

class MultiplexerPointerRun : public GraphicsEngine {};

// The desktop's pointer shape changes reach the site as PNG images through
// the capture session, the session site and the running multiplexer.
TEST_F(MultiplexerPointerRun, ShapesFromTheCaptureSessionArriveAsPng) {
  sim::set_monitors({{.rect = {0, 0, 320, 240}, .primary = true}});
  sim::set_manual_clock(true);
  ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
  {
    CComPtr<IMultiplexer> multiplexer;
    ASSERT_EQ(CMultiplexer::CreateInstance(nullptr, IID_IMultiplexer, reinterpret_cast<void **>(&multiplexer)), S_OK);
    CComPtr<PointerSite> output;
    output.Attach(zp_make<PointerSite>());
    CComPtr<CComObject<CSession>> session;
    ASSERT_NO_FATAL_FAILURE(MakePrimarySession(session));
    ASSERT_EQ(session->SetProperty(CComBSTR(u"MF_MT_FRAME_RATE"), CComVariant(30L)), S_OK);
    ASSERT_EQ(session->SetProperty(CComBSTR(u"PointerMode"), CComVariant(2L)), S_OK);
    CComObject<CPointerStartingSite> *starter = nullptr;
    ASSERT_EQ(CComObject<CPointerStartingSite>::CreateInstance(&starter), S_OK);
    CComPtr<CComObject<CPointerStartingSite>> start_site(starter);
    start_site->multiplexer = multiplexer;
    start_site->output = output;
    CComPtr<IMultiplexerSessionSiteEx> feed_site;
    ASSERT_NO_FATAL_FAILURE(FeedMultiplexer(session, start_site, multiplexer, feed_site));
    ASSERT_EQ(session->Start(), S_OK);
    // The capture thread starts the multiplexer.
    ASSERT_EQ(WaitForSingleObject(start_site->started, INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(start_site->begin_result.load(), S_OK);

    constexpr LONGLONG kSlot = 10'000'000 / 30 + 1;
    std::vector<std::uint32_t> pixels(4 * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = 0xFF000000u | static_cast<std::uint32_t>(i * 0x111111);
    const std::vector<BYTE> bytes = AsBytes(pixels);
    sim::advance_counter(kSlot);
    sim::set_pointer("\\\\.\\DISPLAY1", {50, 60}, true, sim::PointerShape{2, 4, 3, 16, {1, 2}, bytes});
    const std::optional<PointerCall> call = output->WaitForPng(0);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->width, 4u);
    EXPECT_EQ(call->height, 3u);
    EXPECT_EQ(call->hotspot_x, 1);
    EXPECT_EQ(call->hotspot_y, 2);
    EXPECT_EQ(call->visible, VARIANT_TRUE);
    EXPECT_EQ(call->x, 51);
    EXPECT_EQ(call->y, 62);
    EXPECT_EQ(call->output_width, 320u);
    EXPECT_EQ(call->output_height, 240u);
    if (const std::string missing = png_tools::MissingPngTool(); missing.empty()) {
      const png_tools::Checked checked = png_tools::Check(*call->png);
      EXPECT_TRUE(checked.pngcheck_passed) << checked.pngcheck_output;
      EXPECT_EQ(checked.bgra, bytes);
    } else {
      std::printf("the PNG is not checked: %s is not installed\n", missing.c_str());
    }
    EXPECT_EQ(session->Stop(), S_OK);
    EXPECT_TRUE(output->destroy_refused);
    multiplexer->Terminate();
  }
  MFShutdown();
}

}  // namespace
