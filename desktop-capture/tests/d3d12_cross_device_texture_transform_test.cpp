// The Direct3D 12 cross-device texture transform between two simulated
// adapters: frames drawn on the capture adapter arrive pixel for pixel in the
// sample allocator's textures on the encoder's adapter on every transfer
// path, driven as the media session drives the transform (events first,
// then the calls they allow), with the stand-in's queues held and released
// to put frames in the states that matter.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/D3d12CrossDeviceTextureTransform.h"
#include "DesktopCapture/KeyValueRecord.h"
#include "DesktopCapture/SampleTextures.h"
#include "DesktopCapture/TextureHelpers.h"
#include "engine_fixture.h"
#include "sim/graphics.h"
#include "sim/machine.h"

using namespace DesktopCapture;

#define EXPECT_FAILED(call) EXPECT_TRUE(FAILED(call))

namespace {

constexpr LUID kTargetLuid = {0x0000C3B7, 0};
constexpr MediaEventType kHave = METransformHaveOutput;
constexpr MediaEventType kNeed = METransformNeedInput;
constexpr UINT kNtKeyed = D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;

// The VT_UI1 value or the VT_VECTOR|VT_UI2 elements under `key` in a
// key/value blob.
struct KeyValue {
  std::optional<BYTE> byte;
  std::vector<USHORT> shorts;
};
KeyValue FindKeyValue(IMFSample *sample, UINT32 key) {
  KeyValue found;
  UINT32 size = 0;
  if (FAILED(sample->GetBlobSize(MFSampleExtension_KeyValueData, &size))) return found;
  std::vector<BYTE> blob(size);
  if (FAILED(sample->GetBlob(MFSampleExtension_KeyValueData, blob.data(), size, &size))) return found;
  std::size_t at = 0;
  while (at + 6 <= blob.size()) {
    UINT32 k = 0;
    USHORT vt = 0;
    std::memcpy(&k, &blob[at], 4);
    std::memcpy(&vt, &blob[at + 4], 2);
    at += 6;
    std::size_t length = 0;
    std::size_t element = 0;
    if (vt == VT_UI1) {
      length = 1;
    } else if (vt == (VT_VECTOR | VT_UI1) || vt == (VT_VECTOR | VT_UI2)) {
      UINT32 count = 0;
      std::memcpy(&count, &blob[at], 4);
      element = vt == (VT_VECTOR | VT_UI1) ? 1 : 2;
      length = 4 + count * element;
    }
    if (k == key) {
      if (vt == VT_UI1) found.byte = blob[at];
      if (element == 2) {
        for (std::size_t i = at + 4; i + 1 < at + length; i += 2) {
          USHORT v = 0;
          std::memcpy(&v, &blob[i], 2);
          found.shorts.push_back(v);
        }
      }
    }
    at += length;
  }
  return found;
}

struct Adapters {
  bool targetRowMajor = true;
  UINT targetPitch = 256;
};

class D3d12CrossDeviceTextureTransform : public Engine {
 protected:
  void Use(const Adapters &adapters) {
    auto target = sim::default_adapter();
    target.luid = kTargetLuid;
    target.vendor_id = 0x1002;
    target.description = u"Simulated Encoder Adapter";
    target.d3d12_cross_adapter_row_major = adapters.targetRowMajor;
    target.d3d12_pitch_alignment = adapters.targetPitch;
    sim::set_adapters({sim::default_adapter(), target});
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    started_ = true;
    ASSERT_TRUE(CreateDeviceManagerForLuid(sim::default_adapter().luid, source_));
    ASSERT_TRUE(CreateDeviceManagerForLuid(kTargetLuid, target_));
    GetD3D11DeviceFromManager(source_, source_device_);
    GetD3D11DeviceFromManager(target_, target_device_);
    CComObject<CD3d12CrossDeviceTextureTransform> *made = nullptr;
    ASSERT_EQ(CD3d12CrossDeviceTextureTransform::CreateInstance(&made), S_OK);
    object_ = made;
    transform_ = static_cast<IMFTransform *>(made);
    generator_ = CComQIPtr<IMFMediaEventGenerator>(transform_);
    options_ = CComQIPtr<ID3d12CrossDeviceTextureTransform>(transform_);
    ASSERT_TRUE(generator_ && options_);
    CComQIPtr<IKeyValueSeiMessageAware> key_values(transform_);
    ASSERT_TRUE(key_values);
    ASSERT_EQ(key_values->SetKeyValueSeiMode(1), S_OK);
  }
  void TearDown() override {
    Finish();
    Engine::TearDown();
  }
  // Everything of one transform let go and checked; the machine stays.
  void Finish() {
    sim::release_d3d12_queues(sim::default_adapter().luid, sim::D3d12QueueType::copy);
    sim::release_d3d12_queues(kTargetLuid, sim::D3d12QueueType::copy);
    if (transform_) {
      CComQIPtr<IMFShutdown> shutdown(transform_);
      shutdown->Shutdown();
    }
    options_.Release();
    generator_.Release();
    transform_.Release();
    object_.Release();
    source_device_.Release();
    target_device_.Release();
    source_.manager.Release();
    target_.manager.Release();
    if (std::exchange(started_, false)) {
      sim::wait_media_queues_idle();
      MFShutdown();
    }
    const auto violations = sim::graphics_violations();
    EXPECT_TRUE(violations.empty()) << violations.front();
    EXPECT_EQ(sim::live_d3d12_object_count(), 0u);
  }

  static CComPtr<IMFMediaType> Type(const GUID &subtype, UINT32 width, UINT32 height) {
    CComPtr<IMFMediaType> type;
    EXPECT_EQ(MFCreateMediaType(&type), S_OK);
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, subtype);
    type->SetUINT64(MF_MT_FRAME_SIZE, (static_cast<UINT64>(width) << 32) | height);
    return type;
  }

  void Configure(const GUID &subtype = MFVideoFormat_ARGB32, UINT32 width = 64, UINT32 height = 32) {
    subtype_ = subtype;
    CComQIPtr<ICrossDeviceTextureTransform> setter(transform_);
    ASSERT_TRUE(setter);
    ASSERT_EQ(setter->SetDeviceManager(source_.manager), S_OK);
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(target_.manager.p)),
              S_OK);
    ASSERT_EQ(transform_->SetInputType(0, Type(subtype, width, height), 0), S_OK);
    ASSERT_EQ(transform_->SetOutputType(0, Type(subtype, width, height), 0), S_OK);
  }
  void Start() {
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    // Two frames are asked for at once: one per resource set.
    ASSERT_EQ(Next(), kNeed);
    ASSERT_EQ(Next(), kNeed);
  }

  MediaEventType Next() {
    CComPtr<IMFMediaEvent> event;
    EXPECT_EQ(generator_->GetEvent(0, &event), S_OK);
    MediaEventType type = MEUnknown;
    if (event) event->GetType(&type);
    return type;
  }
  // Events until the next one of `type`; the others are counted.
  std::size_t SkipTo(MediaEventType type, MediaEventType counted = kNeed) {
    std::size_t seen = 0;
    for (MediaEventType got = Next(); got != type; got = Next()) {
      if (got == counted) ++seen;
      if (got == MEError || got == MEUnknown) {
        ADD_FAILURE() << "event " << got;
        break;
      }
    }
    return seen;
  }

  struct Frame {
    CComPtr<IMFSample> sample;
    CComPtr<ID3D11Texture2D> texture;
    std::vector<std::uint8_t> pixels;  // rows of the visible bytes, planes one after the other
  };
  std::size_t RowBytes(UINT32 width) const { return subtype_ == MFVideoFormat_NV12 ? width : std::size_t{width} * 4; }
  UINT32 Rows(UINT32 height) const { return subtype_ == MFVideoFormat_NV12 ? height * 3 / 2 : height; }

  // A frame on the capture device filled with a pattern from `seed`, in a
  // sample with times and a frame reference.
  Frame Draw(UINT32 seed, UINT misc = kNtKeyed, LONGLONG time = 1'000, UINT32 width = 64, UINT32 height = 32) {
    Frame frame;
    frame.pixels.resize(RowBytes(width) * Rows(height));
    for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
      frame.pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + seed * 13);
    }
    const DXGI_FORMAT format = subtype_ == MFVideoFormat_NV12 ? DXGI_FORMAT_NV12 : DXGI_FORMAT_B8G8R8A8_UNORM;
    const D3D11_TEXTURE2D_DESC desc{width, height, 1, 1, format, {1, 0}, D3D11_USAGE_DEFAULT,
                                    D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 0, misc};
    const D3D11_SUBRESOURCE_DATA data{frame.pixels.data(), static_cast<UINT>(RowBytes(width)), 0};
    EXPECT_EQ(source_device_->CreateTexture2D(&desc, &data, &frame.texture), S_OK);
    Wrap(frame, time);
    return frame;
  }
  void Wrap(Frame &frame, LONGLONG time) {
    frame.sample.Release();
    EXPECT_EQ(MFCreateSample(&frame.sample), S_OK);
    CComPtr<IMFMediaBuffer> buffer;
    CreateTextureMediaBuffer(frame.sample, buffer, frame.texture);
    frame.sample->SetSampleTime(time);
    frame.sample->SetSampleDuration(333);
    CComPtr<IMFSample> reference;
    MFCreateSample(&reference);
    frame.sample->SetUnknown(MFSampleExtension_FrameReference, reference);
  }

  CComPtr<IMFSample> Output(HRESULT expected = S_OK) {
    MFT_OUTPUT_DATA_BUFFER buffer{};
    DWORD status = 0;
    EXPECT_EQ(transform_->ProcessOutput(0, 1, &buffer, &status), expected);
    CComPtr<IMFSample> sample;
    sample.Attach(buffer.pSample);
    return sample;
  }

  // The output texture's bytes, read on the encoder's device under its
  // keyed mutex.
  std::vector<std::uint8_t> Pixels(IMFSample *sample) {
    CComPtr<ID3D11Texture2D> texture;
    GetSampleTexture(sample, texture);
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    EXPECT_TRUE(GetResourceDevice(texture).IsEqualObject(target_device_));
    CComPtr<IDXGIKeyedMutex> mutex;
    QueryKeyedMutex(mutex, texture);
    EXPECT_EQ(mutex->AcquireSync(0, 0), S_OK);
    D3D11_TEXTURE2D_DESC staging_desc = desc;
    staging_desc.Usage = D3D11_USAGE_STAGING;
    staging_desc.BindFlags = 0;
    staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    staging_desc.MiscFlags = 0;
    CComPtr<ID3D11Texture2D> staging;
    EXPECT_EQ(target_device_->CreateTexture2D(&staging_desc, nullptr, &staging), S_OK);
    CComPtr<ID3D11DeviceContext> context = GetImmediateContext(target_device_);
    context->CopyResource(staging, texture);
    mutex->ReleaseSync(0);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    EXPECT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    std::vector<std::uint8_t> pixels;
    for (UINT y = 0; y < Rows(desc.Height); ++y) {
      const auto *row = static_cast<const std::uint8_t *>(mapped.pData) + std::size_t{y} * mapped.RowPitch;
      pixels.insert(pixels.end(), row, row + RowBytes(desc.Width));
    }
    context->Unmap(staging, 0);
    return pixels;
  }

  void ExpectCopied(IMFSample *out, const Frame &frame, LONGLONG time = 1'000) {
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Pixels(out), frame.pixels);
    LONGLONG value = 0;
    EXPECT_EQ(out->GetSampleTime(&value), S_OK);
    EXPECT_EQ(value, time);
    // The capture frame was let go once its copy was done.
    CComPtr<IUnknown> reference;
    EXPECT_NE(frame.sample->GetUnknown(MFSampleExtension_FrameReference, uuid_of<IUnknown>(),
                                       reinterpret_cast<void **>(&reference)),
              S_OK);
  }

  // The values the source copies set on the shared fences, in order.
  static std::vector<std::uint64_t> SharedFenceValues() {
    std::vector<std::uint64_t> values;
    for (const auto &signal : sim::d3d12_signals()) {
      if (signal.shared_fence) values.push_back(signal.value);
    }
    return values;
  }

  bool started_ = false;
  GUID subtype_ = MFVideoFormat_ARGB32;
  CDeviceManagerHolder source_, target_;
  CComPtr<ID3D11Device> source_device_, target_device_;
  CComPtr<CComObject<CD3d12CrossDeviceTextureTransform>> object_;
  CComPtr<IMFTransform> transform_;
  CComPtr<IMFMediaEventGenerator> generator_;
  CComPtr<ID3d12CrossDeviceTextureTransform> options_;
};

struct PathCase {
  const char *name;
  GUID subtype;
  UINT misc;
  int forceBuffer;
  int forceIntermediate;
  Adapters adapters;
  BYTE expectedPath;  // 'X2CF'
};

// One frame at a time: each takes the first set again, so the shared fence
// counts 1, 2, 3; the third frame is the first texture again (its cached
// Direct3D 12 resource) with new content.
TEST_F(D3d12CrossDeviceTextureTransform, CopiesPixelExactOnEveryTransferPath) {
  const PathCase cases[] = {
      {"BGRA row-major", MFVideoFormat_ARGB32, kNtKeyed, 0, 0, {}, 1},
      {"RGB32 row-major", MFVideoFormat_RGB32, kNtKeyed, 0, 0, {}, 1},
      {"NV12 by planes", MFVideoFormat_NV12, kNtKeyed, 0, 0, {}, 2},
      {"forced buffer copy", MFVideoFormat_ARGB32, kNtKeyed, 1, 0, {}, 0},
      {"target without row-major textures", MFVideoFormat_ARGB32, kNtKeyed, 0, 0, {false, 256}, 0},
      {"input without NT handle via the intermediate", MFVideoFormat_ARGB32, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX, 0, 0,
       {}, 1},
      {"input without sharing via the intermediate", MFVideoFormat_NV12, 0, 0, 0, {}, 2},
      {"forced intermediate", MFVideoFormat_ARGB32, kNtKeyed, 0, 1, {}, 1},
      // The target lays rows out at 1024 bytes, the source at 256: a
      // row-major texture would be read with the wrong pitch.
      {"target pitch aligned unlike the source's", MFVideoFormat_ARGB32, kNtKeyed, 0, 0, {true, 1024}, 0},
      {"NV12 with the target's pitch aligned unlike the source's", MFVideoFormat_NV12, kNtKeyed, 0, 0, {true, 1024}, 2},
  };
  for (const PathCase &c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset();
    Use(c.adapters);
    Configure(c.subtype);
    ASSERT_EQ(options_->SetForceBufferCopy(c.forceBuffer), S_OK);
    ASSERT_EQ(options_->SetForceIntermediateCopy(c.forceIntermediate), S_OK);
    Start();
    Frame first = Draw(1, c.misc, 1'000);
    Frame second = Draw(2, c.misc, 2'000);
    for (int round = 0; round < 3; ++round) {
      Frame &frame = round == 1 ? second : first;
      const LONGLONG time = 1'000 * (round + 1);
      if (round == 2) Wrap(first, time);  // the same texture again
      ASSERT_EQ(transform_->ProcessInput(0, frame.sample, 0), S_OK);
      SkipTo(kHave);
      CComPtr<IMFSample> out = Output();
      ExpectCopied(out, frame, time);
      const KeyValue path = FindKeyValue(out, KeyValueValueKey("X2CF"));
      ASSERT_TRUE(path.byte.has_value());
      EXPECT_EQ(*path.byte, c.expectedPath);
      EXPECT_EQ(FindKeyValue(out, KeyValueValueKey("X2ST")).shorts.size(), 6u);
    }
    EXPECT_EQ(SharedFenceValues(), (std::vector<std::uint64_t>{1, 2, 3}));
    Finish();
  }
}

// Both sets held by frames whose target copies wait: the third frame finds
// no set, waits for one and still leaves third, with its miss counted.
TEST_F(D3d12CrossDeviceTextureTransform, AThirdFrameWaitsForOneOfTheTwoSets) {
  Use({});
  Configure();
  Start();
  EXPECT_EQ(object_->ResourceSetCount(), 2u);
  sim::hold_d3d12_queues(kTargetLuid, sim::D3d12QueueType::copy);
  Frame frames[] = {Draw(1, kNtKeyed, 1'000), Draw(2, kNtKeyed, 2'000), Draw(3, kNtKeyed, 3'000)};
  ASSERT_EQ(transform_->ProcessInput(0, frames[0].sample, 0), S_OK);
  ASSERT_EQ(transform_->ProcessInput(0, frames[1].sample, 0), S_OK);
  // Asked for once the first source copy is done.
  ASSERT_EQ(Next(), kNeed);
  ASSERT_EQ(transform_->ProcessInput(0, frames[2].sample, 0), S_OK);
  ASSERT_EQ(Next(), kNeed);  // the second frame's source copy
  // Nothing leaves while the target side is held.
  CComPtr<IMFMediaEvent> none;
  EXPECT_EQ(generator_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &none), MF_E_NO_EVENTS_AVAILABLE);
  sim::release_d3d12_queues(kTargetLuid, sim::D3d12QueueType::copy);
  std::vector<CComPtr<IMFSample>> outputs;
  while (outputs.size() < 3) {
    SkipTo(kHave);
    outputs.push_back(Output());
  }
  for (std::size_t i = 0; i < 3; ++i) ExpectCopied(outputs[i], frames[i], 1'000 * static_cast<LONGLONG>(i + 1));
  const KeyValue misses = FindKeyValue(outputs[2], KeyValueValueKey("X2NO"));
  ASSERT_EQ(misses.shorts.size(), 2u);
  EXPECT_GE(misses.shorts[0], 1u);
  // Each set's shared fence counts from 1: two frames on one, one on the other.
  std::vector<std::uint64_t> values = SharedFenceValues();
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::uint64_t>{1, 1, 2}));
}

// While the source copy waits, the capture keeps its frame reference (the
// texture is still being read); the output is the frame as drawn.
TEST_F(D3d12CrossDeviceTextureTransform, AHeldSourceQueueKeepsTheFrameAndCopiesItFresh) {
  Use({});
  Configure();
  Start();
  for (UINT32 seed = 1; seed <= 2; ++seed) {
    SCOPED_TRACE(seed);
    sim::hold_d3d12_queues(sim::default_adapter().luid, sim::D3d12QueueType::copy);
    const Frame frame = Draw(seed, kNtKeyed, 1'000 * seed);
    ASSERT_EQ(transform_->ProcessInput(0, frame.sample, 0), S_OK);
    sim::wait_media_queues_idle();
    CComPtr<IUnknown> reference;
    EXPECT_EQ(frame.sample->GetUnknown(MFSampleExtension_FrameReference, uuid_of<IUnknown>(),
                                       reinterpret_cast<void **>(&reference)),
              S_OK);
    EXPECT_GE(sim::pending_d3d12_work(sim::default_adapter().luid), 1u);
    sim::release_d3d12_queues(sim::default_adapter().luid, sim::D3d12QueueType::copy);
    SkipTo(kHave);
    ExpectCopied(Output(), frame, 1'000 * seed);
  }
}

// A flush while a frame's target copy waits: the frame is dropped when it
// completes; a drain with nothing in flight completes at once.
TEST_F(D3d12CrossDeviceTextureTransform, FlushDropsFramesInFlightAndAnIdleDrainCompletesAtOnce) {
  Use({});
  Configure();
  Start();
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
  EXPECT_EQ(Next(), METransformDrainComplete);

  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
  Start();
  sim::hold_d3d12_queues(kTargetLuid, sim::D3d12QueueType::copy);
  const Frame frame = Draw(4);
  ASSERT_EQ(transform_->ProcessInput(0, frame.sample, 0), S_OK);
  ASSERT_EQ(Next(), kNeed);  // its source copy is done
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
  sim::release_d3d12_queues(kTargetLuid, sim::D3d12QueueType::copy);
  sim::wait_d3d12_queues_idle();
  sim::wait_media_queues_idle();
  CComPtr<IMFMediaEvent> none;
  EXPECT_EQ(generator_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &none), MF_E_NO_EVENTS_AVAILABLE);
  MFT_OUTPUT_DATA_BUFFER buffer{};
  DWORD status = 0;
  EXPECT_FAILED(transform_->ProcessOutput(0, 1, &buffer, &status));
}

// A drain behind frames in flight completes after the last one is taken.
TEST_F(D3d12CrossDeviceTextureTransform, ADrainCompletesAfterTheLastFrame) {
  Use({});
  Configure();
  Start();
  const Frame a = Draw(1, kNtKeyed, 1'000), b = Draw(2, kNtKeyed, 2'000);
  ASSERT_EQ(transform_->ProcessInput(0, a.sample, 0), S_OK);
  ASSERT_EQ(transform_->ProcessInput(0, b.sample, 0), S_OK);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
  std::vector<CComPtr<IMFSample>> outputs;
  bool drained = false;
  while (!drained) {
    const MediaEventType type = Next();
    if (type == kHave) {
      outputs.push_back(Output());
    } else if (type == METransformDrainComplete) {
      drained = true;
    } else {
      ASSERT_EQ(type, kNeed);
    }
  }
  ASSERT_EQ(outputs.size(), 2u);
  ExpectCopied(outputs[0], a, 1'000);
  ExpectCopied(outputs[1], b, 2'000);
}

// The capture side went away holding the input's keyed mutex: the copy goes
// on without the lock (and does not give back what it does not hold).
TEST_F(D3d12CrossDeviceTextureTransform, AnAbandonedInputMutexIsCopiedWithoutTheLock) {
  Use({});
  Configure();
  ASSERT_EQ(options_->SetForceIntermediateCopy(1), S_OK);
  Start();
  const Frame frame = Draw(5, kNtKeyed);
  {
    CDeviceManagerHolder other;
    ASSERT_TRUE(CreateDeviceManagerForLuid(sim::default_adapter().luid, other));
    CComPtr<ID3D11Device> device;
    GetD3D11DeviceFromManager(other, device);
    CComQIPtr<IDXGIResource1> resource(frame.texture);
    HANDLE shared = nullptr;
    ASSERT_EQ(resource->CreateSharedHandle(nullptr, GENERIC_ALL, nullptr, &shared), S_OK);
    CComQIPtr<ID3D11Device1> device1(device);
    CComPtr<ID3D11Texture2D> opened;
    ASSERT_EQ(device1->OpenSharedResource1(shared, uuid_of<ID3D11Texture2D>(), reinterpret_cast<void **>(&opened)),
              S_OK);
    CloseHandle(shared);
    CComPtr<IDXGIKeyedMutex> mutex;
    QueryKeyedMutex(mutex, opened);
    ASSERT_EQ(mutex->AcquireSync(0, 1000), S_OK);
  }
  ASSERT_EQ(transform_->ProcessInput(0, frame.sample, 0), S_OK);
  SkipTo(kHave);
  CComPtr<IMFSample> out = Output();
  ASSERT_NE(out, nullptr);
  EXPECT_FALSE(sim::abandoned_texture_accesses().empty());
}

TEST_F(D3d12CrossDeviceTextureTransform, RefusesSettingsAndTypesItCannotServe) {
  Use({});
  // Subtype and size must match, and be one the transform copies.
  EXPECT_FALSE(CD3d12CrossDeviceTextureTransform::AreTypesCompatible(Type(MFVideoFormat_NV12, 64, 32),
                                                                      Type(MFVideoFormat_ARGB32, 64, 32)));
  EXPECT_FALSE(CD3d12CrossDeviceTextureTransform::AreTypesCompatible(Type(MFVideoFormat_ARGB32, 64, 32),
                                                                      Type(MFVideoFormat_ARGB32, 64, 34)));
  EXPECT_FALSE(CD3d12CrossDeviceTextureTransform::AreTypesCompatible(Type(MFVideoFormat_H264, 64, 32),
                                                                      Type(MFVideoFormat_H264, 64, 32)));
  EXPECT_TRUE(CD3d12CrossDeviceTextureTransform::AreTypesCompatible(Type(MFVideoFormat_RGB32, 64, 32),
                                                                     Type(MFVideoFormat_RGB32, 64, 32)));
  CComQIPtr<ICrossDeviceTextureTransform> setter(transform_);
  EXPECT_EQ(setter->SetDeviceManager(nullptr), E_INVALIDARG);
  EXPECT_EQ(setter->SetDeviceManager(Type(MFVideoFormat_NV12, 2, 2)), E_INVALIDARG);
  // Without a source manager the sets cannot be made.
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(target_.manager.p)),
            S_OK);
  ASSERT_EQ(transform_->SetInputType(0, Type(MFVideoFormat_ARGB32, 64, 32), 0), S_OK);
  ASSERT_EQ(transform_->SetOutputType(0, Type(MFVideoFormat_ARGB32, 64, 32), 0), S_OK);
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), kD3d12NoSourceManager);
  // Setting A only before streaming; setting B at any time.
  Configure();
  Start();
  EXPECT_EQ(options_->SetForceBufferCopy(1), kD3d12SettingFrozen);
  EXPECT_EQ(options_->SetForceIntermediateCopy(1), S_OK);
  const Frame frame = Draw(6);
  ASSERT_EQ(transform_->ProcessInput(0, frame.sample, 0), S_OK);
  SkipTo(kHave);
  ExpectCopied(Output(), frame);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
  EXPECT_EQ(options_->SetForceBufferCopy(1), S_OK);
}

// A source whose copy is not done yet (its query answers S_FALSE a few
// times) is polled again by scheduled work items until it is.
TEST_F(D3d12CrossDeviceTextureTransform, AnUnfinishedSourceIsPolledUntilReady) {
  Use({});
  Configure();
  Start();
  sim::set_query_pending_polls(5);
  const Frame frame = Draw(7, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);  // the intermediate path's copy
  ASSERT_EQ(transform_->ProcessInput(0, frame.sample, 0), S_OK);
  SkipTo(kHave);
  ExpectCopied(Output(), frame);
}

// Nine sets and ten output samples, every source copy held: eight frames
// fill the order ring of nine entries, the ninth fails its work item.
TEST_F(D3d12CrossDeviceTextureTransform, ANinthFrameInFlightOverflowsTheOrderRing) {
  Use({});
  Configure();
  CComPtr<IMFAttributes> attributes, output;
  ASSERT_EQ(transform_->GetAttributes(&attributes), S_OK);
  ASSERT_EQ(attributes->SetUINT32(MFT_INPUT_REQUEST_COUNT, 9), S_OK);
  ASSERT_EQ(transform_->GetOutputStreamAttributes(0, &output), S_OK);
  ASSERT_EQ(output->SetUINT32(MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT, 10), S_OK);
  ASSERT_EQ(output->SetUINT32(MF_SA_INITIAL_SAMPLE_COUNT, 10), S_OK);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(Next(), kNeed);
  EXPECT_EQ(object_->ResourceSetCount(), 9u);
  sim::hold_d3d12_queues(sim::default_adapter().luid, sim::D3d12QueueType::copy);
  std::vector<Frame> frames;
  for (int i = 0; i < 9; ++i) {
    frames.push_back(Draw(static_cast<UINT32>(i), kNtKeyed, 1'000 * (i + 1)));
    ASSERT_EQ(transform_->ProcessInput(0, frames.back().sample, 0), S_OK);
  }
  CComPtr<IMFMediaEvent> event;
  ASSERT_EQ(generator_->GetEvent(0, &event), S_OK);
  MediaEventType type = MEUnknown;
  HRESULT status = S_OK;
  event->GetType(&type);
  event->GetStatus(&status);
  EXPECT_EQ(type, MEError);
  EXPECT_EQ(status, kD3d12OrderRingFull);
}

// Without "d3d12.dll" the start fails and nothing is asked for.
TEST_F(D3d12CrossDeviceTextureTransform, AMachineWithoutDirect3D12RefusesTheStart) {
  Use({});
  sim::remove_module("d3d12");
  EXPECT_EQ(LoadD3d12CreateDevice(), nullptr);
  Configure();
  EXPECT_FAILED(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
  CComPtr<IMFMediaEvent> none;
  EXPECT_EQ(generator_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &none), MF_E_NO_EVENTS_AVAILABLE);
}

}  // namespace
