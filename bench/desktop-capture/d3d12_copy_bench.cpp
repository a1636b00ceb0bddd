// 1920 x 1080 frames from the capture adapter to a second adapter through the
// Direct3D 12 cross-device transform (row-major BGRA, NV12 buffers plane by
// plane, BGRA through the intermediate texture), beside the CPU cross-device
// transform and a memcpy of one BGRA frame (8,294,400 bytes). The transform is
// driven as the media session drives it: an input on every
// METransformNeedInput (it asks for as many as it keeps in flight), an output
// on every METransformHaveOutput, the output sample released back to the
// allocator; an iteration is one output. The stand-in copies with memcpy on
// its queues' workers, so the ratio to the memcpy is what the transform adds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/CrossDeviceTextureTransform.h"
#include "DesktopCapture/D3d12CrossDeviceTextureTransform.h"
#include "DesktopCapture/VideoSampleAllocator.h"
#include "sim/machine.h"

using namespace DesktopCapture;

namespace {

constexpr UINT32 kWidth = 1920, kHeight = 1080;
constexpr std::int64_t kFrameBytes = std::int64_t{kWidth} * kHeight * 4;
constexpr LUID kTargetLuid = {0x0000C3B9, 0};

enum class Road { rowMajor, nv12Buffers, intermediate, cpu };

CComPtr<IMFMediaType> VideoType(const GUID &subtype) {
  CComPtr<IMFMediaType> type;
  MFCreateMediaType(&type);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  type->SetUINT64(MF_MT_FRAME_SIZE, (static_cast<UINT64>(kWidth) << 32) | kHeight);
  return type;
}

struct CSetup {
  CDeviceManagerHolder source, target;
  CComPtr<ID3D11Device> device;
  CComPtr<IMFTransform> transform;
  CComPtr<IMFMediaEventGenerator> events;
  // Two frames of their own, so that one can be in flight while the next goes in.
  CComPtr<IMFSample> inputs[2];
  bool ok = false;

  explicit CSetup(Road road) {
    auto second = sim::default_adapter();
    second.luid = kTargetLuid;
    second.description = u"Simulated Encoder Adapter";
    sim::set_adapters({sim::default_adapter(), second});
    if (FAILED(MFStartup(MF_VERSION)) || !CreateDeviceManagerForLuid(sim::default_adapter().luid, source) ||
        !CreateDeviceManagerForLuid(kTargetLuid, target)) {
      return;
    }
    GetD3D11DeviceFromManager(source, device);
    const bool nv12 = road == Road::nv12Buffers;
    if (road == Road::cpu) {
      CComObject<CCrossDeviceTextureTransform> *made = nullptr;
      if (FAILED(CCrossDeviceTextureTransform::CreateInstance(&made))) return;
      transform = made;
      made->SetDeviceManager(source.manager.p);
    } else {
      CComObject<CD3d12CrossDeviceTextureTransform> *made = nullptr;
      if (FAILED(CD3d12CrossDeviceTextureTransform::CreateInstance(&made))) return;
      transform = made;
      made->SetDeviceManager(source.manager.p);
      made->SetForceIntermediateCopy(road == Road::intermediate ? 1 : 0);
    }
    events = CComQIPtr<IMFMediaEventGenerator>(transform);
    const GUID subtype = nv12 ? MFVideoFormat_NV12 : MFVideoFormat_ARGB32;
    if (!events ||
        FAILED(transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                         reinterpret_cast<ULONG_PTR>(target.manager.p))) ||
        FAILED(transform->SetInputType(0, VideoType(subtype), 0)) ||
        FAILED(transform->SetOutputType(0, VideoType(subtype), 0)) ||
        FAILED(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0))) {
      return;
    }
    std::vector<std::uint8_t> pixels(nv12 ? std::size_t{kWidth} * kHeight * 3 / 2 : std::size_t(kFrameBytes));
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
    D3D11_TEXTURE2D_DESC desc{kWidth, kHeight, 1, 1, nv12 ? DXGI_FORMAT_NV12 : DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0},
                              D3D11_USAGE_DEFAULT, 0x28, 0,
                              D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX};
    const D3D11_SUBRESOURCE_DATA data{pixels.data(), nv12 ? kWidth : kWidth * 4, 0};
    for (auto &input : inputs) {
      CComPtr<ID3D11Texture2D> texture;
      if (FAILED(device->CreateTexture2D(&desc, &data, &texture)) || FAILED(MFCreateSample(&input))) return;
      CComPtr<IMFMediaBuffer> buffer;
      CreateTextureMediaBuffer(input, buffer, texture);
      input->SetSampleDuration(166'666);
    }
    ok = true;
  }
  ~CSetup() {
    if (transform) CComQIPtr<IMFShutdown>(transform)->Shutdown();
    events.Release();
    transform.Release();
    for (auto &input : inputs) input.Release();
    device.Release();
    source.manager.Release();
    target.manager.Release();
    MFShutdown();
    sim::set_adapters({sim::default_adapter()});
  }

  MediaEventType Next() {
    CComPtr<IMFMediaEvent> event;
    MediaEventType type = MEUnknown;
    if (SUCCEEDED(events->GetEvent(0, &event))) event->GetType(&type);
    return type;
  }
  // Gives an input for every request while fewer frames than the transform's
  // request count are in flight (a capture source has no more frames ready
  // than that), and takes one output; false on any failure.
  bool Output() {
    for (;;) {
      while (requests > 0 && inFlight < 2) {
        --requests;
        ++inFlight;
        IMFSample *input = inputs[next++ % 2];
        input->SetSampleTime(time);
        time += 166'666;
        if (FAILED(transform->ProcessInput(0, input, 0))) return false;
      }
      const MediaEventType type = Next();
      if (type == METransformNeedInput) {
        ++requests;
        continue;
      }
      if (type != METransformHaveOutput) return false;
      MFT_OUTPUT_DATA_BUFFER out{};
      DWORD status = 0;
      if (FAILED(transform->ProcessOutput(0, 1, &out, &status)) || out.pSample == nullptr) return false;
      out.pSample->Release();
      --inFlight;
      return true;
    }
  }
  int requests = 0;
  int inFlight = 0;
  unsigned next = 0;
  LONGLONG time = 0;
};

void Run(benchmark::State &state, Road road) {
  CSetup setup(road);
  if (!setup.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    if (!setup.Output()) {
      state.SkipWithError("frame lost");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

void BM_D3d12RowMajorBgra(benchmark::State &state) { Run(state, Road::rowMajor); }
void BM_D3d12Nv12Buffers(benchmark::State &state) { Run(state, Road::nv12Buffers); }
void BM_D3d12Intermediate(benchmark::State &state) { Run(state, Road::intermediate); }
void BM_CpuCrossDeviceCopy(benchmark::State &state) { Run(state, Road::cpu); }

void BM_Memcpy(benchmark::State &state) {
  std::vector<std::uint8_t> from(static_cast<std::size_t>(kFrameBytes), 1), to(static_cast<std::size_t>(kFrameBytes));
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), to.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

// The same copy from and to memory no cache holds, as a captured frame is:
// eight frames each way, twice the last-level cache of the machines this
// runs on.
void BM_MemcpyUncached(benchmark::State &state) {
  constexpr std::size_t kBuffers = 8;
  std::vector<std::vector<std::uint8_t>> from(kBuffers), to(kBuffers);
  for (std::size_t i = 0; i < kBuffers; ++i) {
    from[i].assign(static_cast<std::size_t>(kFrameBytes), static_cast<std::uint8_t>(i));
    to[i].assign(static_cast<std::size_t>(kFrameBytes), 0);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    std::memcpy(to[i].data(), from[i].data(), to[i].size());
    benchmark::DoNotOptimize(to[i].data());
    benchmark::ClobberMemory();
    i = (i + 1) % kBuffers;
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

BENCHMARK(BM_Memcpy)->UseRealTime();
BENCHMARK(BM_MemcpyUncached)->UseRealTime();
BENCHMARK(BM_D3d12RowMajorBgra)->UseRealTime();
BENCHMARK(BM_D3d12Nv12Buffers)->UseRealTime();
BENCHMARK(BM_D3d12Intermediate)->UseRealTime();
BENCHMARK(BM_CpuCrossDeviceCopy)->UseRealTime();

}  // namespace
