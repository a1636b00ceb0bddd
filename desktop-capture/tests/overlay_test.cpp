// The overlay at 1920 x 1080: the statistics the fMP4 pipeline attaches, and
// the text block drawn into a composed frame from a scripted provider.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "DesktopCapture/DataFlowHistory.h"
#include "DesktopCapture/KeyValueRecord.h"
#include "DesktopCapture/MediaFoundationStartup.h"
#include "DesktopCapture/Multiplexer.h"
#include "DesktopCapture/PipelineTexts.h"
#include "DesktopCapture/Session.h"
#include "DesktopCapture/VideoInputs.h"
#include "capture_context_fixture.h"
#include "graphics_fixture.h"
#include "sim/drawing.h"
#include "sim/machine.h"
#include "win/kernel32/synch.h"

namespace DesktopCapture {
namespace {

// Plays the statistics provider the composed overlay text reads from. Each getter hands back a
// public field unchanged, so the test sets the figures directly and nothing is measured. History
// is not scripted: CopyHistory answers E_NOTIMPL.
class CScriptedStatistics : public CComObjectRootEx<CComMultiThreadModelNoCS>, public ICommonDataFlowDataProvider {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CScriptedStatistics, ICommonDataFlowDataProvider>(this, iid, out);
  }
  HRESULT GetAverage(LONGLONG *latency) override {
    *latency = average;
    return S_OK;
  }
  // The first result comes from `true_count` and the second from `count`; both stay 0 unless a
  // test sets them.
  HRESULT GetCounts(UINT32 *new_frames, UINT32 *samples) override {
    *new_frames = true_count;
    *samples = count;
    return S_OK;
  }
  HRESULT GetRate(float *value) override {
    *value = rate;
    return S_OK;
  }
  HRESULT CopyHistory(CEntry *, UINT32, UINT32 *, UINT32 *) override { return E_NOTIMPL; }

  // In 100 ns units: 123'456 stands for 12.3456 ms, which the text shows as 12.3 ms.
  LONGLONG average = 0;
  UINT32 true_count = 0;
  UINT32 count = 0;
  float rate = 0;

 protected:
  virtual ~CScriptedStatistics() = default;
};

// A site that accepts every callback with S_OK and drops it. The multiplexer needs somewhere to
// deliver its output, but these tests look only at what it leaves in the context.
class CQuietSite : public CComObjectRootEx<CComMultiThreadModel>, public IMultiplexerSite {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CQuietSite, IMultiplexerSite>(this, iid, out);
  }
  HRESULT OnData(IMultiplexer *, SAFEARRAY *, MultiplexerSiteDataFlag, LONGLONG, LONGLONG, IUnknown *) override {
    return S_OK;
  }
  HRESULT OnBytes(IMultiplexer *, SAFEARRAY *) override { return S_OK; }
  HRESULT OnError(IMultiplexer *, IUnknown *) override { return S_OK; }
  HRESULT OnPointer(IMultiplexer *, UINT32, UINT32, SAFEARRAY *, UINT32, UINT32, std::int32_t, std::int32_t,
                    VARIANT_BOOL, std::int32_t, std::int32_t) override {
    return S_OK;
  }

 protected:
  virtual ~CQuietSite() = default;
};

// Adds Media Foundation startup and a capture context to the graphics fixture. A test builds its
// own context through MakeContext, since the properties must be in place when the context is
// configured.
class Overlay : public GraphicsEngine {
 protected:
  static constexpr UINT kWidth = 1920;
  static constexpr UINT kHeight = 1080;

  void SetUp() override {
    GraphicsEngine::SetUp();
    ASSERT_EQ(media_.Startup(), S_OK);
  }
  // Undoes the setup in reverse: the context is shut down and released while Media Foundation and
  // the graphics engine are still up. The null check covers a test that already released its
  // context or failed before making one.
  void TearDown() override {
    if (context_) context_->Shutdown();
    context_.Release();
    media_.Reset();
    GraphicsEngine::TearDown();
  }
  // Writes each pair into the configuration's properties as a VT_I4 value through the callback
  // given to MakeCaptureContext. An integer VARIANT owns nothing, so no VariantClear is needed.
  void MakeContext(std::vector<std::pair<const char16_t *, LONG>> properties) {
    MakeCaptureContext(context_, [&](CSession::CConfiguration &configuration) {
      for (const auto &[name, value] : properties) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = value;
        configuration.properties->SetValue(name, v);
      }
    });
  }
  // The captured pixel at (x, y): a pattern that differs across the frame.
  static std::uint32_t Captured(UINT x, UINT y) {
    // Red is fixed at 200, green repeats every 241 rows and blue every 251 columns, so a shifted
    // or skewed copy shows. For example (300, 500) gives blue 49 and green 18, that is 0xFFC81231.
    // Red below 0xFF also keeps a captured pixel from being taken for the text colour.
    return 0xFF000000u | (200u << 16) | ((y % 241) << 8) | (x % 251);
  }

  CMediaFoundationStartup media_;
  CComPtr<CComObject<CSession::CContext>> context_;
};

TEST_F(Overlay, TheFmp4PipelineAttachesItsStatisticsAndText) {
  // Both modes run the same sequence, so the overlay setting alone must account for the provider
  // and the text being there or not.
  for (const bool overlay : {true, false}) {
    SCOPED_TRACE(overlay ? "overlay" : "no overlay");
    MakeContext({{u"FrameOverlayMode", overlay ? 2 : 0}});
    CComObject<CQuietSite> *made_site = nullptr;
    ASSERT_EQ(CComObject<CQuietSite>::CreateInstance(&made_site), S_OK);
    // CreateInstance returns an object with a reference count of zero; the smart pointer takes the
    // first reference and owns it from here.
    CComPtr<IMultiplexerSite> site(made_site);
    CComPtr<IMultiplexer> multiplexer;
    ASSERT_EQ(CMultiplexer::CreateInstance(nullptr, IID_IMultiplexer, reinterpret_cast<void **>(&multiplexer)), S_OK);
    ASSERT_EQ(multiplexer->InitializeSite(static_cast<ISessionContext *>(context_.p), nullptr, site), S_OK);
    CComBSTR tag_name(u"OverlayTag");
    // Set before BeginWrite, after which the pipeline text is expected to end with this tag, set
    // off by a blank line.
    ASSERT_EQ(multiplexer->SetProperty(tag_name, CComVariant(u"Host 7")), S_OK);
    ASSERT_EQ(multiplexer->BeginWrite(), S_OK);
    EXPECT_EQ(static_cast<bool>(context_->statistics_provider), overlay);
    if (overlay) {
      const std::u16string text = context_->pipeline_text.str();
      const std::u16string ending = u"\r\n\r\nHost 7";
      // Must stop the test when the text is too short: the subtraction below would wrap around and
      // substr would throw.
      ASSERT_GE(text.size(), ending.size());
      EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
      EXPECT_NE(text.find(u"Video Multiplexer"), std::u16string::npos);
    } else {
      EXPECT_TRUE(context_->pipeline_text.IsEmpty());
    }
    EXPECT_EQ(multiplexer->EndWrite(), S_OK);
    multiplexer->Terminate();
    multiplexer.Release();
    // Each pass makes a new context, so this one goes once the multiplexer is terminated and
    // released.
    context_->Shutdown();
    context_.Release();
  }
}

TEST_F(Overlay, TheTextBlockIsDrawnOverTheCapture) {
  MakeContext({{u"FrameOverlayMode", 2}, {u"KeyValueMode", 2}});
  ASSERT_TRUE(context_->d2d_factory && context_->text_format && context_->overlay);
  CComObject<CScriptedStatistics> *made_statistics = nullptr;
  ASSERT_EQ(CComObject<CScriptedStatistics>::CreateInstance(&made_statistics), S_OK);
  context_->statistics_provider = made_statistics;
  made_statistics->average = 123'456;  // 12.3 ms; rate and count 0: no frame-rate line
  context_->pipeline_text = u"Pipeline: Video Multiplexer";

  // This event stays unsignalled throughout the test; both pool acquisitions take it.
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CComPtr<CDualTexturePool::TrackObject> frame_track;
  ASSERT_TRUE(context_->frame_pool->Acquire(stop, frame_track));
  {
    // The capture, written on the capture device as the copy does.
    std::vector<std::uint32_t> pixels(std::size_t{kWidth} * kHeight);
    for (UINT y = 0; y < kHeight; ++y) {
      for (UINT x = 0; x < kWidth; ++x) pixels[std::size_t{y} * kWidth + x] = Captured(x, y);
    }
    CComPtr<ID3D11Texture2D> capture = frame_track->CaptureTexture();
    CComQIPtr<IDXGIKeyedMutex> mutex(capture);
    // Key 0 is used to acquire and to release, so the next holder can acquire with 0 too. The
    // check is for S_OK exactly because a timeout comes back as WAIT_TIMEOUT, which SUCCEEDED
    // would accept.
    ASSERT_EQ(mutex->AcquireSync(0, 1000), S_OK);
    context_->capture_context->UpdateSubresource(capture, 0, nullptr, pixels.data(), kWidth * 4, 0);
    ASSERT_EQ(mutex->ReleaseSync(0), S_OK);
  }
  CComPtr<CTexturePool::TrackObject> composition_track;
  ASSERT_TRUE(context_->composition_pool->Acquire(stop, composition_track));
  CComObject<CSession::CFrame> *made_frame = nullptr;
  ASSERT_EQ(CComObject<CSession::CFrame>::CreateInstance(&made_frame), S_OK);
  CComPtr<CComObject<CSession::CFrame>> frame(made_frame);
  frame->frame_track = frame_track;
  context_->ComposeFrame(*frame, *composition_track);

  // The pool line expects one texture of ten in use in each pool, matching the two tracks held
  // above.
  const std::u16string expected =
      u"Format: 1920x1080@30.00\r\nProcessing Time: 12.3 ms\r\nPool Usage: 1/10 1/10\r\n\r\n"
      u"Pipeline: Video Multiplexer";
  const auto texts = sim::text_layouts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], expected);

  // The composed image, read back under the destination's mutex.
  std::vector<std::uint32_t> composed(std::size_t{kWidth} * kHeight);
  {
    CComPtr<ID3D11Texture2D> texture = composition_track->Texture();
    D3D11_TEXTURE2D_DESC desc;
    texture->GetDesc(&desc);
    // A staging texture allows no bind flags, and the sharing flags of the original must go too.
    // It is created on the consumer device because CopyResource works only within one device.
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    CComPtr<ID3D11Texture2D> staging;
    ASSERT_EQ(context_->consumer_device->CreateTexture2D(&desc, nullptr, &staging), S_OK);
    CComQIPtr<IDXGIKeyedMutex> mutex(texture);
    ASSERT_EQ(mutex->AcquireSync(0, 1000), S_OK);
    context_->consumer_context->CopyResource(staging, texture);
    ASSERT_EQ(mutex->ReleaseSync(0), S_OK);
    D3D11_MAPPED_SUBRESOURCE mapped;
    // Map without flags waits until the copy queued above has finished.
    ASSERT_EQ(context_->consumer_context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    // Copied row by row, since RowPitch may be larger than the 7680 bytes of pixels in a row.
    for (UINT y = 0; y < kHeight; ++y) {
      std::memcpy(composed.data() + std::size_t{y} * kWidth,
                  static_cast<const BYTE *>(mapped.pData) + std::size_t{y} * mapped.RowPitch, kWidth * 4);
    }
    context_->consumer_context->Unmap(staging, 0);
  }

  // Margins 14.4 x 21.2; the text's size follows from the font's cells:
  // 0.6 em a cell on the longest line (the pipeline text's 27), five lines
  // of 1 em.
  const float mx = kWidth / 133.0f, my = kHeight / 51.0f;
  const float em = static_cast<float>(kHeight / 51.0);
  // With em = 1080 / 51 = 21.18, the text box is about 343.1 wide and 105.9 high.
  const float tw = 27 * (0.6f * em), th = 5 * em;
  // Pixels whose centres lie in [from, to).
  auto first = [](float edge) { return static_cast<int>(std::ceil(edge - 0.5f)); };
  // The background reaches half a margin past the text sideways and a quarter above and below:
  // columns 7 to 364 and rows 16 to 131. The text box itself covers columns 14 to 356 and rows 21
  // to 126.
  const int bx0 = first(mx - 0.5f * mx), bx1 = first(mx + tw + 0.5f * mx);
  const int by0 = first(my - 0.25f * my), by1 = first(my + th + 0.25f * my);
  const int tx0 = first(mx), tx1 = first(mx + tw), ty0 = first(my), ty1 = first(my + th);
  EXPECT_EQ(bx0, 7);
  EXPECT_EQ(by0, 16);

  auto at = [&](int x, int y) { return composed[static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)]; };
  // Under the background 40% of each colour channel remains, so red 200 becomes 80. One step
  // either way is allowed for rounding, and alpha is not compared.
  auto dimmed = [&](int x, int y) {
    const std::uint32_t got = at(x, y), captured = Captured(static_cast<UINT>(x), static_cast<UINT>(y));
    for (int shift : {0, 8, 16}) {
      const int expected_channel = static_cast<int>(std::lround(0.4 * ((captured >> shift) & 0xFF)));
      if (std::abs(static_cast<int>((got >> shift) & 0xFF) - expected_channel) > 1) return false;
    }
    return true;
  };
  // The upper bounds are exclusive, hence the - 1. The corners lie outside the text box, so no
  // glyph can colour them.
  for (const auto &[x, y] : {std::pair{bx0, by0}, {bx1 - 1, by0}, {bx0, by1 - 1}, {bx1 - 1, by1 - 1}}) {
    EXPECT_TRUE(dimmed(x, y)) << x << ", " << y << ": " << std::hex << at(x, y);
  }
  std::size_t text_pixels = 0, outside_changed = 0, text_outside = 0;
  for (int y = 0; y < static_cast<int>(kHeight); ++y) {
    for (int x = 0; x < static_cast<int>(kWidth); ++x) {
      const bool in_background = x >= bx0 && x < bx1 && y >= by0 && y < by1;
      const bool in_text = x >= tx0 && x < tx1 && y >= ty0 && y < ty1;
      const std::uint32_t p = at(x, y);
      // Only pixels of the exact text colour count; blended ones would not. Outside the background
      // every pixel must equal the capture in all 32 bits.
      if ((p & 0xFFFFFF) == 0xFFD700) {
        ++text_pixels;
        if (!in_text) ++text_outside;
      }
      if (!in_background && p != Captured(static_cast<UINT>(x), static_cast<UINT>(y))) ++outside_changed;
    }
  }
  EXPECT_GT(text_pixels, 1000u);
  EXPECT_EQ(text_outside, 0u);
  EXPECT_EQ(outside_changed, 0u);

  // "KeyValueMode" 2: the composition's telemetry comes with the frame.
  const BYTE *blob = frame->key_values.Data();
  const std::size_t used = frame->key_values.GetUsed();
  for (const UINT32 code : {FourLetterKey("OVPV"), FourLetterKey("OVVI"), FourLetterKey("OVTI"),
                            FourLetterKey("OVT2"), FourLetterKey("OVWT")}) {
    bool found = false;
    // The codes are sought at every byte offset, assuming no record layout or alignment. Writing i
    // + 4 <= used keeps the bound from wrapping when fewer than four bytes are used.
    for (std::size_t i = 0; i + 4 <= used; ++i) found = found || std::memcmp(blob + i, &code, 4) == 0;
    EXPECT_TRUE(found) << std::hex << code;
  }

  // The frame and the local variable both hold the capture track, so both references are dropped,
  // along with the composition track, before TearDown shuts the context down.
  frame->frame_track.Release();
  frame.Release();
  composition_track.Release();
  frame_track.Release();
  CloseHandle(stop);
}

}  // namespace
}  // namespace DesktopCapture
