// Frames per second through a multiplexer's pipeline at 1920 x 1080 on the
// simulated NVENC, AMD and Intel encoders: each iteration hands one captured
// frame to the multiplexer and waits until its encoded bytes reach the site.
// Two frames of different content alternate, so every frame is encoded anew.
// bytes/s counts the captured BGRA bytes (8,294,400 a frame), which
// scripts/bench sets against memcpy of as many bytes.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "DesktopCapture/MediaFoundationStartup.h"
#include "DesktopCapture/Multiplexer.h"
#include "DesktopCapture/Session.h"
#include "DesktopCapture/VideoInputs.h"
#include "DesktopCapture/VideoSampleAllocator.h"
#include "sim/graphics.h"
#include "sim/mfx.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {
// BeginWrite returns at ready; frames are taken once the session started.
class CMultiplexerRunAccess {
 public:
  // Copies the event handle while holding the multiplexer's state lock but waits after releasing
  // it, so code that needs the lock to finish starting is not blocked by this thread. A null
  // handle gives false at once. Otherwise the wait has no timeout.
  static bool WaitUntilStarted(IMultiplexer *multiplexer) {
    auto *native = static_cast<CMultiplexer *>(multiplexer);
    HANDLE started = nullptr;
    {
      CComCritSecLock<CComCriticalSection> lock(native->m_StateLock);
      started = native->m_MediaSessionStartedEvent;
    }
    return started != nullptr && WaitForSingleObject(started, INFINITE) == WAIT_OBJECT_0;
  }
};
}  // namespace DesktopCapture

using namespace DesktopCapture;

namespace {

constexpr UINT kWidth = 1920, kHeight = 1080;

// Turns the multiplexer's callbacks into a running total that the benchmark thread can block on.
// The total is never reset, so callers wait for a cumulative count, not for "one more".
class CCountingSite : public CComObjectRootEx<CComMultiThreadModel>, public IMultiplexerSite {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CCountingSite, IMultiplexerSite>(this, iid, out);
  }
  HRESULT OnData(IMultiplexer *, SAFEARRAY *, MultiplexerSiteDataFlag, LONGLONG, LONGLONG, IUnknown *) override {
    std::lock_guard lock(mutex_);
    ++writes_;
    changed_.notify_all();
    return S_OK;
  }
  HRESULT OnBytes(IMultiplexer *, SAFEARRAY *) override { return S_OK; }
  // The failure sticks and wakes the waiter; without it WaitFor would sleep forever on a write
  // that never comes.
  HRESULT OnError(IMultiplexer *, IUnknown *) override {
    std::lock_guard lock(mutex_);
    failed_ = true;
    changed_.notify_all();
    return S_OK;
  }
  HRESULT OnPointer(IMultiplexer *, UINT32, UINT32, SAFEARRAY *, UINT32, UINT32, std::int32_t, std::int32_t,
                    VARIANT_BOOL, std::int32_t, std::int32_t) override {
    return S_OK;
  }
  // False when the pipeline failed.
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a write that arrived between NotifyFrame and
    // this call is not lost. Failure wins even when the count was reached.
    changed_.wait(lock, [&] { return writes_ >= count || failed_; });
    return !failed_;
  }

 protected:
  virtual ~CCountingSite() = default;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t writes_ = 0;
  bool failed_ = false;
};

void BM_MultiplexerFrames1080p(benchmark::State &state) {
  // Declared first, so it is destroyed after all the COM pointers below.
  CMediaFoundationStartup media;
  CComObject<CVideoInputs> *inputs = nullptr;
  CVideoInputDescription description;
  CComPtr<IVideoInputs> held;
  if (FAILED(media.Startup()) || FAILED(CVideoInputs::CreateInstance(&inputs))) {
    state.SkipWithError("no media platform");
    return;
  }
  // CreateInstance hands back an object with no reference yet; this assignment takes the first
  // one, and the pointer then owns the object.
  held = inputs;
  CComPtr<IVideoInput> primary;
  if (FAILED(held->get_Primary(&primary))) {
    state.SkipWithError("no display");
    return;
  }
  description = static_cast<CComObject<CVideoInput> *>(primary.p)->GetDescription();
  CComObject<CSession::CContext> *made = nullptr;
  CSession::CContext::CreateInstance(&made);
  CComPtr<CComObject<CSession::CContext>> context(made);
  CSession::CConfiguration configuration;
  configuration.frame_rate = std::make_pair(60u, 1u);
  context->Initialize(description, configuration);

  CComObject<CCountingSite> *site_object = nullptr;
  CComObject<CCountingSite>::CreateInstance(&site_object);
  CComPtr<CComObject<CCountingSite>> site(site_object);
  CComPtr<IMultiplexer> multiplexer;
  CMultiplexer::CreateInstance(nullptr, IID_IMultiplexer, reinterpret_cast<void **>(&multiplexer));
  multiplexer->InitializeSite(static_cast<ISessionContext *>(context.p), nullptr, site);
  for (const auto &[name, value] : std::vector<std::pair<const char16_t *, CComVariant>>{
           {u"VideoMode", CComVariant(u"Raw")}, {u"FrameRateTransformTimerMode", CComVariant(1L)}}) {
    CComBSTR text(name);
    multiplexer->SetProperty(text, value);
  }
  // The wait runs only if BeginWrite succeeded. Frames are handed over after it, so start-up time
  // stays outside the measured loop.
  if (FAILED(multiplexer->BeginWrite()) || !CMultiplexerRunAccess::WaitUntilStarted(multiplexer)) {
    state.SkipWithError("the pipeline did not start");
    return;
  }

  std::vector<CComPtr<ID3D11Texture2D>> textures;
  // Each texture is one solid colour. On a little-endian machine 0xFF204080 lies in memory as 80
  // 40 20 FF, which is blue, green, red, alpha. CreateTexture2D copies the pixels, so the vector
  // may die with each turn.
  for (UINT32 colour : {0xFF204080u, 0xFFC0A060u}) {
    std::vector<UINT32> pixels(std::size_t{kWidth} * kHeight, colour);
    const D3D11_TEXTURE2D_DESC desc{kWidth, kHeight, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                                    D3D11_BIND_SHADER_RESOURCE, 0, 0};
    const D3D11_SUBRESOURCE_DATA data{pixels.data(), kWidth * 4, 0};
    CComPtr<ID3D11Texture2D> texture;
    context->consumer_device->CreateTexture2D(&desc, &data, &texture);
    textures.push_back(texture);
  }
  auto *native = static_cast<CMultiplexer *>(multiplexer.p);
  std::size_t frame = 0;
  for (auto _ : state) {
    CComPtr<IMFSample> sample;
    MFCreateSample(&sample);
    CComPtr<IMFMediaBuffer> buffer;
    CreateTextureMediaBuffer(sample, buffer, textures[frame % 2]);
    // Times are in 100 ns units, so 166,667 is one frame at the configured 60 per second. Frames
    // 0, 1 and 2 get 0, 166,667 and 333,334.
    sample->SetSampleTime(static_cast<LONGLONG>(frame) * 166'667);
    sample->SetSampleDuration(166'667);
    native->NotifyFrame(sample);
    ++frame;
    // The count was raised first, so the first frame waits for a total of 1, the second for 2. At
    // most one frame is therefore in flight, and the result reflects latency per frame, not the
    // throughput of a filled queue.
    if (!site->WaitFor(frame)) {
      state.SkipWithError("the pipeline failed");
      break;
    }
  }
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frame), benchmark::Counter::kIsRate);
  // Widening the frame count first keeps the whole product in 64 bits; 32-bit unsigned arithmetic
  // would wrap at frame 518 (518 x 8,294,400 = 4,296,499,200).
  state.SetBytesProcessed(static_cast<std::int64_t>(frame) * kWidth * kHeight * 4);
  // Also reached after a failed frame, since the loop breaks instead of returning. The context,
  // whose device owns the textures, is shut down last.
  multiplexer->EndWrite();
  multiplexer->Terminate();
  context->Shutdown();
}
// Wall-clock time is needed because this thread mostly sleeps in WaitFor, and its own CPU time
// would leave out the pipeline's work.
BENCHMARK(BM_MultiplexerFrames1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pipeline on a simulated AMD adapter: the engine's AMD transform
// over the AMF stand-in encodes.
void BM_MultiplexerFrames1080pAmd(benchmark::State &state) {
  sim::Adapter amd = sim::default_adapter();
  amd.description = u"Simulated AMD Adapter";
  amd.vendor_id = 0x1002;
  amd.nvenc = false;
  amd.amf_encoder = true;
  // The adapter list is shared simulator state: it must be replaced before the common body creates
  // its inputs and devices, and put back afterwards so later benchmarks see the default adapter.
  sim::set_adapters({amd});
  BM_MultiplexerFrames1080p(state);
  sim::set_adapters({sim::default_adapter()});
}
BENCHMARK(BM_MultiplexerFrames1080pAmd)->Unit(benchmark::kMillisecond)->UseRealTime();

// On a simulated Intel adapter whose encoder refuses RGB4: the engine's Intel
// transform converts the captured ARGB32 frames through the runtime's VPP.
void BM_MultiplexerFrames1080pIntel(benchmark::State &state) {
  sim::Adapter intel = sim::default_adapter();
  intel.description = u"Simulated Intel Adapter";
  intel.vendor_id = 0x8086;
  intel.nvenc = false;
  intel.media_sdk = true;
  intel.instance_id = "PCI\\VEN_8086&DEV_4680&SUBSYS_00000000&REV_0C\\3&0&0&0010";
  sim::set_adapters({intel});
  // This switch is separate from the adapter list, so it has to be restored on its own below.
  sim::set_mfx_encoder_rgb4(false);
  BM_MultiplexerFrames1080p(state);
  sim::set_mfx_encoder_rgb4(true);
  sim::set_adapters({sim::default_adapter()});
}
BENCHMARK(BM_MultiplexerFrames1080pIntel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
