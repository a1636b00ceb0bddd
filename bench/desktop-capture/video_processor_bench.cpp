// B8G8R8A8 to NV12 at 1920 x 1080 through the video processor transform,
// counted in input bytes per second, in synchronous mode (the capture
// context's use: the caller's output sample, no work queue in between) and
// in asynchronous mode (the session's use: input on METransformNeedInput,
// output on METransformHaveOutput from the transform's own allocator, each
// output sample released back to it); and a memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/VideoProcessorTransform.h"
#include "DesktopCapture/VideoSampleAllocator.h"

using namespace DesktopCapture;

namespace {

constexpr UINT32 kWidth = 1920, kHeight = 1080;
constexpr std::int64_t kFrameBytes = std::int64_t{kWidth} * kHeight * 4;

CComPtr<IMFMediaType> VideoType(const GUID &subtype) {
  CComPtr<IMFMediaType> type;
  MFCreateMediaType(&type);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  type->SetUINT64(MF_MT_FRAME_SIZE, (static_cast<UINT64>(kWidth) << 32) | kHeight);
  return type;
}

// The machine's first adapter, a device manager on it and a transform set
// up for 1920 x 1080 in the mode asked for.
struct CSetup {
  CDeviceManagerHolder manager;
  CComPtr<ID3D11Device> device;
  CComPtr<CComObject<CVideoProcessorTransform>> transform;
  bool ok = false;

  explicit CSetup(bool async) {
    if (FAILED(MFStartup(MF_VERSION))) return;
    CComPtr<IDXGIFactory1> factory;
    CComPtr<IDXGIAdapter1> adapter;
    if (FAILED(CreateDXGIFactory1(uuid_of<IDXGIFactory1>(), reinterpret_cast<void **>(&factory))) ||
        FAILED(factory->EnumAdapters1(0, &adapter)) || !CreateDeviceManagerForAdapter(adapter, manager)) {
      return;
    }
    GetD3D11DeviceFromManager(manager, device);
    CComObject<CVideoProcessorTransform> *made = nullptr;
    if (FAILED(CVideoProcessorTransform::CreateInstance(&made))) return;
    transform = made;
    CComPtr<IMFAttributes> attributes;
    transform->GetAttributes(&attributes);
    attributes->SetUINT32(MF_TRANSFORM_ASYNC, async ? 1 : 0);
    ok = SUCCEEDED(transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                             reinterpret_cast<ULONG_PTR>(manager.manager.p))) &&
         SUCCEEDED(transform->SetInputType(0, VideoType(MFVideoFormat_ARGB32), 0)) &&
         SUCCEEDED(transform->SetOutputType(0, VideoType(MFVideoFormat_NV12), 0)) &&
         SUCCEEDED(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
  }
  ~CSetup() {
    if (transform) transform->Shutdown();
    transform.Release();
    device.Release();
    manager.manager.Release();
    MFShutdown();
  }

  CComPtr<IMFSample> Sample(DXGI_FORMAT format, const std::vector<std::uint8_t> *bgra) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = kWidth;
    desc.Height = kHeight;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.BindFlags = 0x28;
    D3D11_SUBRESOURCE_DATA data{bgra != nullptr ? bgra->data() : nullptr, kWidth * 4, 0};
    CComPtr<ID3D11Texture2D> texture;
    device->CreateTexture2D(&desc, bgra != nullptr ? &data : nullptr, &texture);
    CComPtr<IMFSample> sample;
    MFCreateSample(&sample);
    CComPtr<IMFMediaBuffer> buffer;
    CreateTextureMediaBuffer(sample, buffer, texture);
    return sample;
  }
};

std::vector<std::uint8_t> Picture() {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(kFrameBytes));
  for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
  return bgra;
}

void BM_VideoProcessorBgraToNv12Synchronous(benchmark::State &state) {
  CSetup setup(false);
  if (!setup.ok) {
    state.SkipWithError("no video processor");
    return;
  }
  const auto picture = Picture();
  const CComPtr<IMFSample> input = setup.Sample(DXGI_FORMAT_B8G8R8A8_UNORM, &picture);
  const CComPtr<IMFSample> output = setup.Sample(DXGI_FORMAT_NV12, nullptr);
  for (auto _ : state) {
    setup.transform->ProcessInput(0, input, 0);
    MFT_OUTPUT_DATA_BUFFER buffer{};
    buffer.pSample = output;
    DWORD status = 0;
    if (FAILED(setup.transform->ProcessOutput(0, 1, &buffer, &status))) {
      state.SkipWithError("ProcessOutput failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_VideoProcessorBgraToNv12Synchronous)->Unit(benchmark::kMillisecond)->UseRealTime();

// One iteration is one frame collected. Events are taken blocking, as a
// session's event loop does; an output sample goes back to the allocator as
// soon as it is released.
void BM_VideoProcessorBgraToNv12Asynchronous(benchmark::State &state) {
  CSetup setup(true);
  if (!setup.ok) {
    state.SkipWithError("no video processor");
    return;
  }
  const auto picture = Picture();
  const CComPtr<IMFSample> input = setup.Sample(DXGI_FORMAT_B8G8R8A8_UNORM, &picture);
  for (auto _ : state) {
    bool collected = false;
    while (!collected) {
      CComPtr<IMFMediaEvent> event;
      if (FAILED(setup.transform->GetEvent(0, &event))) {
        state.SkipWithError("GetEvent failed");
        return;
      }
      MediaEventType type = MEUnknown;
      event->GetType(&type);
      if (type == METransformNeedInput) {
        if (FAILED(setup.transform->ProcessInput(0, input, 0))) {
          state.SkipWithError("ProcessInput failed");
          return;
        }
      } else if (type == METransformHaveOutput) {
        MFT_OUTPUT_DATA_BUFFER buffer{};
        DWORD status = 0;
        if (FAILED(setup.transform->ProcessOutput(0, 1, &buffer, &status)) || buffer.pSample == nullptr) {
          state.SkipWithError("ProcessOutput failed");
          return;
        }
        buffer.pSample->Release();
        collected = true;
      } else {
        state.SkipWithError("unexpected event");
        return;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_VideoProcessorBgraToNv12Asynchronous)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick of the conversions above: a copy of the same input bytes,
// in the same run.
void BM_MemcpyOfTheFrame(benchmark::State &state) {
  const auto picture = Picture();
  std::vector<std::uint8_t> copy(picture.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), picture.data(), picture.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_MemcpyOfTheFrame)->Unit(benchmark::kMillisecond)->UseRealTime();


}  // namespace
