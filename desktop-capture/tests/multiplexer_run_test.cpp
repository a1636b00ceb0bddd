// A multiplexer's pipeline through BeginWrite and EndWrite: the topology
// this engine builds is accepted, captured frames come out as H.264 in
// 4-byte length form at the site, and the pipeline is released again.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "DesktopCapture/MediaFoundationStartup.h"
#include "DesktopCapture/Multiplexer.h"
#include "DesktopCapture/Session.h"
#include "DesktopCapture/VideoInputs.h"
#include "DesktopCapture/VideoSampleAllocator.h"
#include "graphics_fixture.h"
#include "sim/machine.h"
#include "win/mf/mfapi.h"

using namespace DesktopCapture;

namespace {

struct Write {
  std::vector<BYTE> bytes;
  ULONG flags = 0;
};

// Keeps every OnData and OnError.
class CRecordingSite : public CComObjectRootEx<CComMultiThreadModel>, public IMultiplexerSite {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CRecordingSite, IMultiplexerSite>(this, iid, out);
  }
  HRESULT OnData(IMultiplexer *, SAFEARRAY *data, MultiplexerSiteDataFlag flags, LONGLONG, LONGLONG,
                 IUnknown *) override {
    Write write;
    write.flags = flags;
    LONG upper = -1;
    SafeArrayGetUBound(data, 1, &upper);
    void *bytes = nullptr;
    if (upper >= 0 && SUCCEEDED(SafeArrayAccessData(data, &bytes))) {
      write.bytes.assign(static_cast<BYTE *>(bytes), static_cast<BYTE *>(bytes) + upper + 1);
      SafeArrayUnaccessData(data);
    }
    std::lock_guard lock(mutex_);
    writes_.push_back(std::move(write));
    changed_.notify_all();
    return S_OK;
  }
  HRESULT OnBytes(IMultiplexer *, SAFEARRAY *) override { return S_OK; }
  HRESULT OnError(IMultiplexer *, IUnknown *) override {
    std::lock_guard lock(mutex_);
    ++errors_;
    changed_.notify_all();
    return S_OK;
  }
  HRESULT OnPointer(IMultiplexer *, UINT32, UINT32, SAFEARRAY *, UINT32, UINT32, std::int32_t, std::int32_t,
                    VARIANT_BOOL, std::int32_t, std::int32_t) override {
    return S_OK;
  }

  // The writes once there are at least `count` (the wait's limit is only a
  // safety net).
  std::vector<Write> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return writes_.size() >= count || errors_ > 0; });
    return writes_;
  }
  int Errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 protected:
  virtual ~CRecordingSite() = default;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Write> writes_;
  int errors_ = 0;
};

// The NAL unit types of a 4-byte length-prefixed buffer; empty when the
// lengths do not add up to the buffer.
std::vector<int> NalTypes(const std::vector<BYTE> &bytes) {
  std::vector<int> types;
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    const std::size_t length = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                               (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (length == 0 || at + 4 + length > bytes.size()) return {};
    types.push_back(bytes[at + 4] & 0x1F);
    at += 4 + length;
  }
  if (at != bytes.size()) return {};
  return types;
}

class MultiplexerRun : public GraphicsEngine {
 protected:
  void SetUp() override {
    GraphicsEngine::SetUp();
    sim::set_monitors({{.rect = {0, 0, 320, 240}, .primary = true}});
    ASSERT_EQ(media_.Startup(), S_OK);
    CComObject<CVideoInputs> *inputs = nullptr;
    ASSERT_EQ(CVideoInputs::CreateInstance(&inputs), S_OK);
    CComPtr<IVideoInputs> held(inputs);
    CVideoInputDescription description;
    ASSERT_TRUE(inputs->LookupItemByAdapterIdentifier(sim::default_adapter().luid, description));
    CComObject<CSession::CContext> *made = nullptr;
    ASSERT_EQ(CSession::CContext::CreateInstance(&made), S_OK);
    context_ = made;
    CSession::CConfiguration configuration;
    configuration.frame_rate = std::make_pair(30u, 1u);
    context_->Initialize(description, configuration);
    CComObject<CRecordingSite> *site = nullptr;
    ASSERT_EQ(CComObject<CRecordingSite>::CreateInstance(&site), S_OK);
    site_ = site;
    ASSERT_EQ(CMultiplexer::CreateInstance(nullptr, IID_IMultiplexer, reinterpret_cast<void **>(&multiplexer_)), S_OK);
  }
  void TearDown() override {
    multiplexer_.Release();
    site_.Release();
    if (context_) context_->Shutdown();
    context_.Release();
    media_.Reset();
    GraphicsEngine::TearDown();
  }

  void Set(const char16_t *name, LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    CComBSTR text(name);
    ASSERT_EQ(multiplexer_->SetProperty(text, v), S_OK);
  }
  void Set(const char16_t *name, const char16_t *value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(value);
    CComBSTR text(name);
    ASSERT_EQ(multiplexer_->SetProperty(text, v), S_OK);
    VariantClear(&v);
  }

  // A captured frame: a B8G8R8A8 texture of the context's consumer device.
  CComPtr<IMFSample> Frame(int number) {
    std::vector<UINT32> pixels(320 * 240, 0xFF000000u | static_cast<UINT32>(number * 0x081020));
    const D3D11_TEXTURE2D_DESC desc{320, 240, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                                    D3D11_BIND_SHADER_RESOURCE, 0, 0};
    const D3D11_SUBRESOURCE_DATA data{pixels.data(), 320 * 4, 0};
    CComPtr<ID3D11Texture2D> texture;
    EXPECT_EQ(context_->consumer_device->CreateTexture2D(&desc, &data, &texture), S_OK);
    CComPtr<IMFSample> sample;
    EXPECT_EQ(MFCreateSample(&sample), S_OK);
    CComPtr<IMFMediaBuffer> buffer;
    CreateTextureMediaBuffer(sample, buffer, texture);
    sample->SetSampleTime(number * 333'333LL);
    sample->SetSampleDuration(333'333);
    return sample;
  }

  CMediaFoundationStartup media_;
  CComPtr<CComObject<CSession::CContext>> context_;
  CComPtr<CComObject<CRecordingSite>> site_;
  CComPtr<IMultiplexer> multiplexer_;
};

TEST_F(MultiplexerRun, CapturedFramesReachTheSiteAsH264) {
  ASSERT_EQ(multiplexer_->InitializeSite(static_cast<ISessionContext *>(context_.p), nullptr, site_), S_OK);
  Set(u"VideoMode", u"Raw");
  Set(u"FrameRateTransformTimerMode", 1);
  Set(u"AVEncMPVGOPSize", -1);
  ASSERT_EQ(multiplexer_->BeginWrite(), S_OK);
  auto *native = static_cast<CMultiplexer *>(multiplexer_.p);
  native->NotifyFrame(Frame(0));
  const std::vector<Write> first = site_->WaitFor(1);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].flags, 3u) << "the first write is a timed key frame";
  const std::vector<int> types = NalTypes(first[0].bytes);
  ASSERT_FALSE(types.empty()) << "4-byte lengths that add up";
  const auto at = [&](int type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  ASSERT_LT(at(5), static_cast<long>(types.size())) << "an IDR slice";
  EXPECT_LT(at(7), at(5)) << "SPS before the first IDR";
  EXPECT_LT(at(8), at(5)) << "PPS before the first IDR";
  native->NotifyFrame(Frame(1));
  native->NotifyFrame(Frame(2));
  const std::vector<Write> later = site_->WaitFor(3);
  EXPECT_GE(later.size(), 3u);
  EXPECT_EQ(site_->Errors(), 0);
  EXPECT_EQ(multiplexer_->EndWrite(), S_OK);
  EXPECT_EQ(multiplexer_->Terminate(), S_OK);
}

// A run without frames: the media session starts and stops, and every
// object of the pipeline (source, sink and their streams) is gone after.
TEST_F(MultiplexerRun, StartAndStopReleasesThePipeline) {
  ASSERT_EQ(multiplexer_->InitializeSite(static_cast<ISessionContext *>(context_.p), nullptr, site_), S_OK);
  Set(u"VideoMode", u"Raw");
  Set(u"FrameRateTransformTimerMode", 1);
  ASSERT_EQ(multiplexer_->BeginWrite(), S_OK);
  EXPECT_EQ(multiplexer_->EndWrite(), S_OK);
  // The fixture checks that no engine object outlives the test.
}

}  // namespace
