// zephane_outbound_stream_submit_video of a 1920 x 1080 B8G8R8A8 frame into
// a host-fed stream's host texture, in bytes per second (compare memcpy of
// 8,294,400 bytes, reference_bench): (a) a texture of the engine's own
// device, (b) one of a second device of the adapter, (c) as (b) while the
// engine's produce loop runs at 30 frames a second over the stream's session
// host (the loop copies the host texture on every turn), with the slowest
// submission and the loop's copies and capture-thread CPU time per frame it
// delivered; and the loop's figures beside a host that submits 30 frames a
// second.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "DesktopCapture/Session.h"
#include "DesktopCapture/VideoInputs.h"
#include "capture/host_media.hpp"
#include "emulation/produce_adapters.hpp"
#include "globals.hpp"
#include "host/session_host.hpp"
#include "win/atl/atlbase.h"
#include "win/d3d/d3d11.h"
#include "win/mf/mfapi.h"
#include "zephane.h"
#include "zp/runtime/outbound_stream.hpp"

using namespace DesktopCapture;

namespace {

constexpr UINT kWidth = 1920, kHeight = 1080;
constexpr std::int64_t kFrameBytes = std::int64_t{kWidth} * kHeight * 4;
constexpr std::uint32_t kStream = 7;

CComPtr<ID3D11Device> MakeDevice() {
  CComPtr<ID3D11Device> device;
  D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                    D3D11_SDK_VERSION, &device, nullptr, nullptr);
  return device;
}

CComPtr<ID3D11Texture2D> MakeFrame(ID3D11Device *device) {
  D3D11_TEXTURE2D_DESC d{};
  d.Width = kWidth;
  d.Height = kHeight;
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  d.SampleDesc = {1, 0};
  d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  std::vector<std::uint32_t> pixels(std::size_t{kWidth} * kHeight, 0xFF336699);
  const D3D11_SUBRESOURCE_DATA initial{pixels.data(), kWidth * 4, 0};
  CComPtr<ID3D11Texture2D> texture;
  device->CreateTexture2D(&d, &initial, &texture);
  return texture;
}

// The runtime with one host-fed stream, for the whole process.
std::shared_ptr<zp::stream::OutboundStream> HostFedStream() {
  static const std::shared_ptr<zp::stream::OutboundStream> stream = [] {
    const ZephaneInitConfig config{"host-fed-bench"};
    if (zephane_init(&config) != ZEPHANE_SUCCESS) return std::shared_ptr<zp::stream::OutboundStream>();
    auto runtime = [] {
      auto g = zp::abi::GlobalSlot::get().read();
      return g ? (*g)->runtime : nullptr;
    }();
    auto made = std::make_shared<zp::stream::OutboundStream>(kStream, true);
    runtime->outbound_streams()->insert(kStream, made);
    (void)runtime->events().try_send(zp::RuntimeEvent::stream_start(kStream));
    // The C interface knows the stream once the registry task has run.
    std::uint32_t permissions = 0;
    while (zephane_outbound_stream_get_peer_default_permissions(kStream, &permissions) != ZEPHANE_SUCCESS) {
      std::this_thread::yield();
    }
    made->host_state()->set_size(kWidth, kHeight);
    return made;
  }();
  return stream;
}

void StartHost(zp::capture::host::SessionHost &host, ID3D11Device *engine) {
  auto device = std::make_shared<zp::capture::host::windows::Device>();
  device->device = engine;
  host.start(device, [](const zp::capture::host::windows::BufferFormat &) {});
}

void Submit(benchmark::State &state, ID3D11Device *engine, ID3D11Device *submitter) {
  auto stream = HostFedStream();
  if (!stream || !engine || !submitter) {
    state.SkipWithError("no runtime or no device");
    return;
  }
  auto host = stream->session_host();
  StartHost(*host, engine);
  CComPtr<ID3D11Texture2D> frame = MakeFrame(submitter);
  const ZephaneVideoSubmitOptions options{0, frame.p};
  for (auto _ : state) {
    if (zephane_outbound_stream_submit_video(kStream, &options) != ZEPHANE_SUCCESS) {
      state.SkipWithError("a submission was refused");
      break;
    }
  }
  host->stop();
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

void BM_SubmitFromTheEnginesDevice(benchmark::State &state) {
  CComPtr<ID3D11Device> engine = MakeDevice();
  Submit(state, engine, engine);
}
BENCHMARK(BM_SubmitFromTheEnginesDevice)->Unit(benchmark::kMicrosecond);

void BM_SubmitFromASecondDevice(benchmark::State &state) {
  CComPtr<ID3D11Device> engine = MakeDevice();
  CComPtr<ID3D11Device> second = MakeDevice();
  Submit(state, engine, second);
}
BENCHMARK(BM_SubmitFromASecondDevice)->Unit(benchmark::kMicrosecond);

// ---- beside a produce run ----

// The stream's session host, counting the frames it hands the loop: each is
// one copy of the host texture on the capture thread.
class CountingHost final : public zp::capture::host::SessionHost {
 public:
  explicit CountingHost(std::shared_ptr<zp::capture::host::SessionHost> inner) : inner_(std::move(inner)) {}
  void start(std::shared_ptr<zp::capture::host::windows::Device> device, FormatCallback format) override {
    inner_->start(std::move(device), std::move(format));
  }
  void stop() override { inner_->stop(); }
  void next(std::uint32_t a, std::uint32_t b, BufferCallback buffer) override {
    inner_->next(a, b, [&](zp::capture::host::windows::Buffer given) {
      ++handed;
      buffer(std::move(given));
    });
  }
  void audio_start(AudioFormatCallback format, AudioBufferCallback buffer) override {
    inner_->audio_start(std::move(format), std::move(buffer));
  }
  void audio_stop() override { inner_->audio_stop(); }

  std::atomic<std::uint64_t> handed{0};

 private:
  std::shared_ptr<zp::capture::host::SessionHost> inner_;
};

// The session's extended site: counts the frames the loop delivers and
// keeps the capture thread's CPU clock.
class CFrameCounter : public CComObjectRootEx<CComMultiThreadModel>,
                      public ISessionSiteEx,
                      public CSession::IInternalSessionSite {
 public:
  virtual ~CFrameCounter() = default;
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CFrameCounter, ISessionSiteEx, CSession::IInternalSessionSite>(this, iid, out);
  }
  HRESULT OnCaptureStarted(ISession *, ISessionContext *) override {
    clockid_t clock{};
    if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
      capture_clock = clock;
      has_clock = true;
    }
    return S_OK;
  }
  HRESULT OnCaptureStopped(ISession *, ISessionContext *, LONG) override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT Reserved6() override { return S_OK; }
  HRESULT OnDuplicationRestarted(ISession *, ISessionContext *, HRESULT) override { return S_OK; }
  HRESULT OnFrame(IMFSample **) override {
    ++frames;
    return S_OK;  // the loop lets go of the sample
  }
  HRESULT OnFrameMissed(LONG) override { return S_OK; }
  HRESULT OnPointer(CSession::CPointerData *) override { return S_OK; }

  double CaptureCpuSeconds() const {
    timespec t{};
    if (!has_clock.load() || clock_gettime(capture_clock, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }

  std::atomic<std::uint64_t> frames{0};
  std::atomic<bool> has_clock{false};
  clockid_t capture_clock{};
};

// The engine's capture session in produce mode at 30 frames a second over
// the stream's session host, from construction to destruction.
struct ProduceRun {
  std::shared_ptr<CountingHost> host;
  CComPtr<ISession> session;
  CComPtr<CComObject<CFrameCounter>> counter;
  bool media = false;
  bool running = false;

  explicit ProduceRun(const std::shared_ptr<zp::stream::OutboundStream> &stream) {
    media = SUCCEEDED(MFStartup(MF_VERSION));
    if (!stream || !media) return;
    host = std::make_shared<CountingHost>(stream->session_host());
    CComObject<CVideoInputs> *inputs = nullptr;
    CComObject<CSession> *made = nullptr;
    CComObject<CFrameCounter> *site = nullptr;
    if (FAILED(CVideoInputs::CreateInstance(&inputs)) || FAILED(CSession::CreateInstance(&made)) ||
        FAILED(CComObject<CFrameCounter>::CreateInstance(&site))) {
      return;
    }
    CComPtr<IVideoInputs> held(inputs);
    CComPtr<IVideoInput> input;
    held->get_Primary(&input);
    made->Initialize(input);
    session = made;
    counter = site;
    made->put_SiteEx(static_cast<ISessionSiteEx *>(site));
    CComBSTR rate(u"MF_MT_FRAME_RATE");
    CComVariant thirty(30);
    made->SetProperty(rate, thirty);
    made->SetResolution(kWidth, kHeight);
    made->SetProduce(zp::capture::emulation::implementation::SessionProduce::create(host));
    running = SUCCEEDED(session->Start());
  }
  ~ProduceRun() {
    if (running) session->Stop();
    session.Release();
    counter.Release();
    if (media) MFShutdown();
  }

  // What the loop did since the last call: frames delivered, host texture
  // copies and capture-thread CPU seconds.
  struct Figures {
    double frames, copies, cpu;
  };
  Figures since_last() {
    const double cpu = counter->CaptureCpuSeconds();
    const auto frames = counter->frames.load();
    const auto copies = host->handed.load();
    Figures out{static_cast<double>(frames - frames_), static_cast<double>(copies - copies_), cpu - cpu_};
    frames_ = frames;
    copies_ = copies;
    cpu_ = cpu;
    return out;
  }
  void report(benchmark::State &state, const Figures &f) {
    state.counters["frames_delivered"] = f.frames;
    state.counters["loop_copies_per_frame"] = f.frames > 0 ? f.copies / f.frames : 0;
    state.counters["capture_cpu_ms_per_frame"] = f.frames > 0 ? f.cpu * 1000 / f.frames : 0;
  }

 private:
  std::uint64_t frames_ = 0, copies_ = 0;
  double cpu_ = 0;
};

// Submissions from a second device while the engine's produce loop runs;
// with a pace, one a pace at most (the host's frame rate).
void SubmitBesideAProduceRun(benchmark::State &state, std::optional<std::chrono::microseconds> pace) {
  auto stream = HostFedStream();
  ProduceRun run(stream);
  if (!run.running) {
    state.SkipWithError("the produce run did not start");
    return;
  }
  CComPtr<ID3D11Device> second = MakeDevice();
  CComPtr<ID3D11Texture2D> frame = MakeFrame(second);
  const ZephaneVideoSubmitOptions options{0, frame.p};
  // The loop's host texture exists once the run started.
  while (zephane_outbound_stream_submit_video(kStream, &options) == ZEPHANE_BYOFB_SESSION_NOT_READY) {
    std::this_thread::yield();
  }
  (void)run.since_last();
  double worst = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    const ZephaneResult answer = zephane_outbound_stream_submit_video(kStream, &options);
    const auto took = std::chrono::steady_clock::now() - began;
    worst = std::max(worst, std::chrono::duration<double, std::milli>(took).count());
    if (answer != ZEPHANE_SUCCESS) {
      state.SkipWithError("a submission was refused");
      break;
    }
    if (pace) std::this_thread::sleep_for(*pace - took);
  }
  run.report(state, run.since_last());
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
  state.counters["worst_ms"] = worst;
}

void BM_SubmitBesideAProduceRun(benchmark::State &state) { SubmitBesideAProduceRun(state, std::nullopt); }
BENCHMARK(BM_SubmitBesideAProduceRun)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The same loop with a host that submits 30 frames a second: what the loop
// costs per frame it delivers when the host does not crowd it out.
void BM_ProduceRunBesideAThirtyFpsHost(benchmark::State &state) {
  SubmitBesideAProduceRun(state, std::chrono::microseconds(33'333));
}
BENCHMARK(BM_ProduceRunBesideAThirtyFpsHost)->Unit(benchmark::kMillisecond)->Iterations(90)->UseRealTime();

}  // namespace
