// The video processor transform on the default machine's adapter: a drawn
// B8G8R8A8 frame comes out as the adapter's reference NV12 image in both
// modes, input type changes announce the new output type, the overlay lands
// where its inclusive rectangle says (placement table and pixels), keyed
// mutexes are taken or left to the caller, and a failed AcquireSync in
// asynchronous mode reports MEError without losing the input request.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/SampleTextures.h"
#include "DesktopCapture/TextureHelpers.h"
#include "DesktopCapture/VideoProcessorTransform.h"
#include "DesktopCapture/VideoSampleAllocator.h"
#include "engine_fixture.h"
#include "sim/graphics.h"
#include "sim/machine.h"
#include "sim/pixels.h"

using namespace DesktopCapture;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Set on an input sample in the conversion test and read back from the output sample, where it can
// only have come from the transform copying the input's attributes.
constexpr GUID kCarried = {0x55C0FFEE, 0x1234, 0x4321, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};

// MF_MT_FRAME_SIZE packs both dimensions into one 64-bit value, the width in the upper half and
// the height in the lower, so 64 by 32 is stored as 0x0000004000000020. The width has to be
// widened before the shift, or it would be lost.
CComPtr<IMFMediaType> VideoType(const GUID &subtype, UINT32 width, UINT32 height) {
  CComPtr<IMFMediaType> type;
  EXPECT_EQ(MFCreateMediaType(&type), S_OK);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  type->SetUINT64(MF_MT_FRAME_SIZE, (static_cast<UINT64>(width) << 32) | height);
  return type;
}

// A picture with every channel varying, so a conversion or placement error
// shows.
Bytes Pattern(UINT32 width, UINT32 height, UINT32 seed) {
  Bytes bgra(static_cast<std::size_t>(width) * height * 4);
  for (UINT32 y = 0; y < height; ++y) {
    for (UINT32 x = 0; x < width; ++x) {
      std::uint8_t *p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
      // The cast keeps the low byte, so long rows wrap: with seed 3, x = 37 gives 262 and stores
      // 6. Blue alone depends on the seed, which is enough to tell two pictures of the same size
      // apart.
      p[0] = static_cast<std::uint8_t>(x * 7 + seed);
      p[1] = static_cast<std::uint8_t>(y * 11 + x * 3);
      // This goes below zero for larger x and y, which unsigned arithmetic allows: x = 60, y = 0
      // gives 255 - 300 = -45, stored as 211. Alpha stays opaque, so the frame itself brings no
      // transparency into a comparison.
      p[2] = static_cast<std::uint8_t>(255 - x * 5 - y);
      p[3] = 0xFF;
    }
  }
  return bgra;
}

// The result is a full-size luma plane followed directly by a half-height chroma plane, both with
// rows of exactly width bytes: 96 by 48 gives 4608 + 2304 = 6912 bytes. ReadNv12 packs its rows
// the same way, so the two vectors can be compared directly. Width and height must be even, as
// NV12 shares one chroma pair among four pixels.
Bytes ReferenceNv12(const Bytes &bgra, UINT32 width, UINT32 height) {
  Bytes nv12(static_cast<std::size_t>(width) * height * 3 / 2);
  EXPECT_TRUE(sim::bgra_to_nv12({bgra.data(), width * 4u, width, height},
                                {nv12.data(), width, nv12.data() + static_cast<std::size_t>(width) * height, width,
                                 width, height}));
  return nv12;
}

// The fixture keeps one device manager and its device for a whole test. Textures are created on
// the same device that the transform receives through the manager, so neither side has to open the
// other's resources.
class VideoProcessorTransform : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    ASSERT_TRUE(CreateDeviceManagerForLuid(sim::default_adapter().luid, manager_));
    GetD3D11DeviceFromManager(manager_, device_);
    context_ = GetImmediateContext(device_);
  }
  void TearDown() override {
    // The COM pointers are fixture members and would otherwise live until the destructor, which
    // runs after TearDown. They are dropped here so that nothing from Media Foundation or Direct3D
    // is still held when MFShutdown and the engine's own teardown run.
    context_.Release();
    device_.Release();
    manager_.manager.Release();
    MFShutdown();
    Engine::TearDown();
  }

  // Returns a transform with its mode, device manager and equal-sized input and output types set,
  // but not yet streaming. Callers send MFT_MESSAGE_NOTIFY_START_OF_STREAM themselves, which
  // leaves them room to set further attributes or switch off the keyed mutexes first.
  CComPtr<CComObject<CVideoProcessorTransform>> NewTransform(bool async, UINT32 width, UINT32 height) {
    CComObject<CVideoProcessorTransform> *made = nullptr;
    EXPECT_EQ(CVideoProcessorTransform::CreateInstance(&made), S_OK);
    // CreateInstance hands back an object whose reference count is still zero; this smart pointer
    // takes the first reference and from then on owns the transform.
    CComPtr<CComObject<CVideoProcessorTransform>> transform(made);
    CComPtr<IMFAttributes> attributes;
    EXPECT_EQ(transform->GetAttributes(&attributes), S_OK);
    attributes->SetUINT32(MF_TRANSFORM_ASYNC, async ? 1 : 0);
    EXPECT_EQ(transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(manager_.manager.p)),
              S_OK);
    EXPECT_EQ(transform->SetInputType(0, VideoType(MFVideoFormat_ARGB32, width, height), 0), S_OK);
    EXPECT_EQ(transform->SetOutputType(0, VideoType(MFVideoFormat_NV12, width, height), 0), S_OK);
    return transform;
  }

  // With a null picture the texture is created without initial data, as for the NV12 targets. The
  // misc argument is there for tests that need a keyed mutex on the texture.
  CComPtr<ID3D11Texture2D> Texture(DXGI_FORMAT format, UINT32 width, UINT32 height, const Bytes *bgra,
                                   UINT misc = 0) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    // The same value that DefaultsAndChecks expects as the transform's default for
    // MF_SA_D3D11_BINDFLAGS.
    desc.BindFlags = 0x28;
    desc.MiscFlags = misc;
    D3D11_SUBRESOURCE_DATA data{};
    if (bgra != nullptr) {
      data.pSysMem = bgra->data();
      // Four bytes a pixel, so initial data can be given for B8G8R8A8 textures but not for NV12.
      data.SysMemPitch = width * 4;
    }
    CComPtr<ID3D11Texture2D> texture;
    EXPECT_EQ(device_->CreateTexture2D(&desc, bgra != nullptr ? &data : nullptr, &texture), S_OK);
    return texture;
  }

  // Wraps a texture, without copying it, in a sample the transform accepts. The sample is passed
  // to the helper along with the buffer pointer, since nothing here adds the buffer to the sample
  // afterwards.
  static CComPtr<IMFSample> SampleOver(ID3D11Texture2D *texture) {
    CComPtr<IMFSample> sample;
    EXPECT_EQ(MFCreateSample(&sample), S_OK);
    CComPtr<IMFMediaBuffer> buffer;
    CreateTextureMediaBuffer(sample, buffer, texture);
    return sample;
  }

  // The NV12 bytes of a texture, rows packed.
  Bytes ReadNv12(ID3D11Texture2D *texture) {
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    // A default-usage texture cannot be mapped, so the pixels go through a staging copy of the
    // same size and format. Staging textures allow no bind flags, and the misc flags are cleared
    // so that a keyed mutex on the source is not asked for on the copy.
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    CComPtr<ID3D11Texture2D> staging;
    EXPECT_EQ(device_->CreateTexture2D(&desc, nullptr, &staging), S_OK);
    context_->CopyResource(staging, texture);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    EXPECT_EQ(context_->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    Bytes bytes;
    const auto *rows = static_cast<const std::uint8_t *>(mapped.pData);
    // A mapped NV12 texture has its chroma rows right after the luma rows at the same pitch, so a
    // height of 48 means 72 rows. RowPitch may be larger than the width; taking desc.Width bytes
    // from each row leaves the padding out.
    for (UINT32 r = 0; r < desc.Height * 3 / 2; ++r) {
      bytes.insert(bytes.end(), rows + static_cast<std::size_t>(r) * mapped.RowPitch,
                   rows + static_cast<std::size_t>(r) * mapped.RowPitch + desc.Width);
    }
    context_->Unmap(staging, 0);
    return bytes;
  }

  // Empties the generator's queue and returns the event types in order, with their statuses at the
  // same indices if a vector is given. Events taken here are gone, so tests also call it just to
  // discard the first input request.
  static std::vector<MediaEventType> TakeEvents(IMFMediaEventGenerator *generator,
                                                std::vector<HRESULT> *statuses = nullptr) {
    // Asynchronous work posts its events from other threads. Without waiting for the queues to go
    // idle, the no-wait loop below could find the queue empty before the work had finished.
    sim::wait_media_queues_idle();
    std::vector<MediaEventType> types;
    for (;;) {
      CComPtr<IMFMediaEvent> event;
      if (FAILED(generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event))) return types;
      MediaEventType type = MEUnknown;
      event->GetType(&type);
      types.push_back(type);
      HRESULT status = S_OK;
      event->GetStatus(&status);
      if (statuses != nullptr) statuses->push_back(status);
    }
  }

  // One frame through a synchronous transform into a new NV12 texture.
  Bytes ProcessSynchronously(IMFTransform *transform, IMFSample *input, UINT32 width, UINT32 height,
                             HRESULT expected = S_OK) {
    // Accepting the input must succeed even when an error is expected: in synchronous mode the
    // processing error comes from ProcessOutput. The texture is read back in either case, so a
    // caller expecting a failure has to ignore the returned bytes.
    EXPECT_EQ(transform->ProcessInput(0, input, 0), S_OK);
    auto output_texture = Texture(DXGI_FORMAT_NV12, width, height, nullptr);
    auto output = SampleOver(output_texture);
    MFT_OUTPUT_DATA_BUFFER buffer{};
    // Here the caller supplies the output sample, and the local smart pointer keeps owning it. In
    // the asynchronous tests pSample starts null, the transform fills it in, and the caller takes
    // over that reference with Attach.
    buffer.pSample = output;
    DWORD status = 0;
    EXPECT_EQ(transform->ProcessOutput(0, 1, &buffer, &status), expected);
    return ReadNv12(output_texture);
  }

  CDeviceManagerHolder manager_;
  CComPtr<ID3D11Device> device_;
  CComPtr<ID3D11DeviceContext> context_;
};

TEST_F(VideoProcessorTransform, DefaultsAndChecks) {
  auto transform = NewTransform(true, 64, 32);
  CComPtr<IMFAttributes> attributes, output;
  ASSERT_EQ(transform->GetAttributes(&attributes), S_OK);
  ASSERT_EQ(transform->GetOutputStreamAttributes(0, &output), S_OK);
  const struct {
    IMFAttributes *store;
    GUID key;
    UINT32 value;
  } defaults[] = {
      {attributes, MFT_WAIT_FOR_OUTPUT_SAMPLE, 1}, {attributes, MFT_VIDEO_PROCESSOR_USAGE, 1},
      {output, MF_SA_D3D11_USAGE, 0},              {output, MF_SA_D3D11_BINDFLAGS, 0x28},
      {output, MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT, 4},
  };
  for (const auto &d : defaults) {
    // None of the expected defaults is 99, so a getter that leaves the variable untouched cannot
    // pass.
    UINT32 value = 99;
    EXPECT_EQ(d.store->GetUINT32(d.key, &value), S_OK);
    EXPECT_EQ(value, d.value);
  }
  UINT32 value = 0;
  // This attribute is absent by default rather than zero. The type change test sets it to switch
  // the behaviour on.
  EXPECT_EQ(attributes->GetUINT32(MFT_OUTPUT_SIZE_FOLLOWS_INPUT, &value), MF_E_ATTRIBUTENOTFOUND);
  CComPtr<IUnknown> self;
  EXPECT_EQ(transform->QueryInterface(CLSID_CVideoProcessorTransform, reinterpret_cast<void **>(&self)), S_OK);

  EXPECT_TRUE(CVideoProcessorTransform::CheckDeviceManager(manager_.manager));
  EXPECT_TRUE(CVideoProcessorTransform::SupportsNv12Output(manager_.manager));
  EXPECT_TRUE(CVideoProcessorTransform::CheckVideoProcessorFormats(manager_.manager, DXGI_FORMAT_NV12));

  // An adapter without video processing: its manager is refused.
  sim::Adapter plain = sim::default_adapter();
  // A copy of the default adapter that differs in its missing video processor and in its LUID,
  // which keeps the two adapters distinguishable. It is listed second, hence index 1 in
  // EnumAdapters1 below.
  plain.video_processor = false;
  plain.luid = LUID{0x5151, 0};
  sim::set_adapters({sim::default_adapter(), plain});
  CComPtr<IDXGIFactory1> factory;
  ASSERT_EQ(CreateDXGIFactory1(uuid_of<IDXGIFactory1>(), reinterpret_cast<void **>(&factory)), S_OK);
  CComPtr<IDXGIAdapter1> adapter;
  ASSERT_EQ(factory->EnumAdapters1(1, &adapter), S_OK);
  CComPtr<ID3D11Device> plain_device;
  // Direct3D demands D3D_DRIVER_TYPE_UNKNOWN whenever an adapter is passed explicitly; a hardware
  // driver type would make the call fail.
  ASSERT_EQ(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, 7, &plain_device, nullptr,
                              nullptr),
            S_OK);
  CDeviceManagerHolder other;
  ASSERT_EQ(MFCreateDXGIDeviceManager(&other.token, &other.manager), S_OK);
  ASSERT_EQ(other.manager->ResetDevice(plain_device, other.token), S_OK);
  EXPECT_FALSE(CVideoProcessorTransform::CheckDeviceManager(other.manager));
  EXPECT_FALSE(CVideoProcessorTransform::SupportsNv12Output(other.manager));
  // The transform already has a working manager from NewTransform, so this also covers replacing
  // one: the unsuitable manager is refused with an error from ProcessMessage itself.
  EXPECT_EQ(transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(other.manager.p)),
            static_cast<HRESULT>(0xA765037E));
}

TEST_F(VideoProcessorTransform, Nv12OutputIsTheReferenceConversionInBothModes) {
  constexpr UINT32 kWidth = 96, kHeight = 48;
  const Bytes picture = Pattern(kWidth, kHeight, 3);
  const Bytes expected = ReferenceNv12(picture, kWidth, kHeight);

  {
    SCOPED_TRACE("asynchronous");
    auto transform = NewTransform(true, kWidth, kHeight);
    ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    // Starting the stream posts a single input request. An asynchronous transform may be given one
    // input for each such request.
    EXPECT_EQ(TakeEvents(transform), std::vector<MediaEventType>{METransformNeedInput});
    auto input = SampleOver(Texture(DXGI_FORMAT_B8G8R8A8_UNORM, kWidth, kHeight, &picture));
    input->SetSampleTime(1000);
    input->SetSampleDuration(166);
    // One attribute that has to travel with the frame and one that must not. The frame reference
    // is expected to be gone from the output and from the input sample as well, as checked below.
    input->SetUINT32(kCarried, 7);
    input->SetUINT32(MFSampleExtension_FrameReference, 1);
    ASSERT_EQ(transform->ProcessInput(0, input, 0), S_OK);
    // Processing runs off the calling thread: the finished frame is announced first, then the
    // request for the next input.
    EXPECT_EQ(TakeEvents(transform), (std::vector<MediaEventType>{METransformHaveOutput, METransformNeedInput}));
    MFT_OUTPUT_DATA_BUFFER buffer{};
    DWORD status = 0;
    ASSERT_EQ(transform->ProcessOutput(0, 1, &buffer, &status), S_OK);
    CComPtr<IMFSample> output;
    // Attach takes over the reference that ProcessOutput returned in pSample. A plain assignment
    // would add a second one, and the sample would never be released.
    output.Attach(buffer.pSample);
    ASSERT_TRUE(output);
    CComPtr<ID3D11Texture2D> texture;
    GetSampleTexture(output, texture);
    EXPECT_EQ(ReadNv12(texture), expected);
    LONGLONG time = 0, duration = 0;
    EXPECT_EQ(output->GetSampleTime(&time), S_OK);
    EXPECT_EQ(time, 1000);
    EXPECT_EQ(output->GetSampleDuration(&duration), S_OK);
    EXPECT_EQ(duration, 166);
    UINT32 carried = 0;
    EXPECT_EQ(output->GetUINT32(kCarried, &carried), S_OK);
    EXPECT_EQ(carried, 7u);
    UINT32 unused = 0;
    EXPECT_EQ(output->GetUINT32(MFSampleExtension_FrameReference, &unused), MF_E_ATTRIBUTENOTFOUND);
    EXPECT_EQ(input->GetUINT32(MFSampleExtension_FrameReference, &unused), MF_E_ATTRIBUTENOTFOUND);
    // A sample carries its media type only after a type change; here the output type has stayed
    // the same since the start.
    CComPtr<IUnknown> type;
    EXPECT_EQ(output->GetUnknown(MFSampleExtension_MediaType, uuid_of<IUnknown>(), reinterpret_cast<void **>(&type)),
              MF_E_ATTRIBUTENOTFOUND);
    // Dropped before Shutdown, so that no output sample is still out when the transform lets go of
    // its resources.
    output.Release();
    ASSERT_EQ(transform->Shutdown(), S_OK);
  }
  {
    SCOPED_TRACE("synchronous");
    auto transform = NewTransform(false, kWidth, kHeight);
    ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    auto input = SampleOver(Texture(DXGI_FORMAT_B8G8R8A8_UNORM, kWidth, kHeight, &picture));
    EXPECT_EQ(ProcessSynchronously(transform, input, kWidth, kHeight), expected);
    // A synchronous transform posts no events, neither at the start of the stream nor for the
    // processed frame.
    EXPECT_TRUE(TakeEvents(transform).empty());
  }
  EXPECT_TRUE(sim::graphics_violations().empty());
}

TEST_F(VideoProcessorTransform, AnInputTypeChangeAnnouncesTheOutputTypeFirst) {
  const struct {
    const char *what;
    bool follows;
    UINT32 width, height;  // of the announced type
  } cases[] = {
      {"output size follows the input", true, 32, 16},
      {"output size stays", false, 64, 32},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto transform = NewTransform(true, 64, 32);
    CComPtr<IMFAttributes> attributes;
    ASSERT_EQ(transform->GetAttributes(&attributes), S_OK);
    if (c.follows) attributes->SetUINT32(MFT_OUTPUT_SIZE_FOLLOWS_INPUT, 1);
    ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    TakeEvents(transform);
    // The type changes in the middle of a running stream, and the next frame already has the new
    // size of 32 by 16.
    ASSERT_EQ(transform->SetInputType(0, VideoType(MFVideoFormat_ARGB32, 32, 16), 0), S_OK);
    const Bytes picture = Pattern(32, 16, 9);
    ASSERT_EQ(transform->ProcessInput(0, SampleOver(Texture(DXGI_FORMAT_B8G8R8A8_UNORM, 32, 16, &picture)), 0), S_OK);
    // One input leads to two output events: the first stands for the format change, the second for
    // the converted frame. The caller must call ProcessOutput once for each.
    EXPECT_EQ(TakeEvents(transform),
              (std::vector<MediaEventType>{METransformHaveOutput, METransformHaveOutput, METransformNeedInput}));

    MFT_OUTPUT_DATA_BUFFER buffer{};
    DWORD status = 0;
    // The first call delivers no sample, just the notice of the change. The frame stays queued
    // until the caller has fetched the announced type and set it.
    ASSERT_EQ(transform->ProcessOutput(0, 1, &buffer, &status), MF_E_TRANSFORM_STREAM_CHANGE);
    EXPECT_EQ(buffer.dwStatus, MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE);
    CComPtr<IMFMediaType> announced;
    ASSERT_EQ(transform->GetOutputAvailableType(0, 0, &announced), S_OK);
    UINT64 size = 0;
    ASSERT_EQ(announced->GetUINT64(MF_MT_FRAME_SIZE, &size), S_OK);
    EXPECT_EQ(size, (static_cast<UINT64>(c.width) << 32) | c.height);
    if (c.follows) {
      UINT32 sample_size = 0;
      EXPECT_EQ(announced->GetUINT32(MF_MT_SAMPLE_SIZE, &sample_size), S_OK);
      // 32 * 16 = 512 luma bytes plus 256 chroma bytes, 768 in all.
      EXPECT_EQ(sample_size, 32u * 16u * 3u / 2u);
    }
    ASSERT_EQ(transform->SetOutputType(0, announced, 0), S_OK);
    // The format change flag from the previous call is still in dwStatus, so the structure is
    // cleared before it is used again.
    buffer = MFT_OUTPUT_DATA_BUFFER{};
    ASSERT_EQ(transform->ProcessOutput(0, 1, &buffer, &status), S_OK);
    CComPtr<IMFSample> output;
    output.Attach(buffer.pSample);
    CComPtr<IMFMediaType> carried;
    ASSERT_EQ(output->GetUnknown(MFSampleExtension_MediaType, uuid_of<IMFMediaType>(),
                                 reinterpret_cast<void **>(&carried)),
              S_OK);
    // The pointers are compared, not the contents: the first sample after the change must carry
    // the very type object that was announced and set.
    EXPECT_EQ(carried.p, announced.p);
    CComPtr<ID3D11Texture2D> texture;
    GetSampleTexture(output, texture);
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    EXPECT_EQ(desc.Width, c.width);
    EXPECT_EQ(desc.Height, c.height);
    // When the output stays at 64 by 32 the frame is scaled up, and the unscaled reference
    // conversion has nothing to compare with; that row checks the texture size alone.
    if (c.follows) {
      EXPECT_EQ(ReadNv12(texture), ReferenceNv12(picture, 32, 16));
    }
    output.Release();
    ASSERT_EQ(transform->Shutdown(), S_OK);
  }
}

TEST(VideoProcessorOverlay, PlacementAndClipping) {
  using P = CVideoProcessorTransform::COverlayPlacement;
  // Rectangles name their last column and row, not the one after. A 32 wide overlay at x = -10
  // covers columns -10 to 21, so its destination runs from 0 to 21 and its source from 10 to 31.
  // In the same way an output 100 wide ends at 99. In the scaled rows, x = 10 on a 200 wide frame
  // becomes 5 on a 100 wide output.
  const struct {
    const char *what;
    LONG x, y, sw, sh, ow, oh, tw, th;
    UINT32 mode;
    LONG dx, dy;
    bool visible, clipped;
    RECT destination, source;
  } cases[] = {
      {"inside, scaled with the frame", 10, 20, 200, 100, 100, 50, 32, 32, 0, 0, 0, true, false, {5, 10, 21, 26}, {}},
      {"32x32 at (-10, 5), pixels, same size", -10, 5, 100, 100, 100, 100, 32, 32, 1, 0, 0, true, true,
       {0, 5, 21, 36}, {10, 0, 31, 31}},
      {"past the right edge, scaled", 190, 0, 200, 100, 100, 50, 32, 32, 0, 0, 0, true, true, {95, 0, 99, 16},
       {0, 0, 7, 31}},
      {"past the bottom, pixels with an offset", 40, 90, 100, 100, 100, 100, 32, 32, 1, 4, 4, true, true,
       {40, 90, 71, 99}, {0, 0, 31, 9}},
      {"entirely outside", 300, 10, 100, 100, 100, 100, 32, 32, 1, 0, 0, false, true, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const P p = CVideoProcessorTransform::PlaceOverlay(c.x, c.y, c.sw, c.sh, c.ow, c.oh, c.tw, c.th, c.mode, c.dx,
                                                       c.dy);
    EXPECT_EQ(p.visible, c.visible);
    EXPECT_EQ(p.clipped, c.clipped);
    // An overlay that is entirely outside has no rectangles worth comparing; the two flags are the
    // whole result.
    if (!c.visible) continue;
    EXPECT_EQ(std::vector<LONG>({p.destination.left, p.destination.top, p.destination.right, p.destination.bottom}),
              std::vector<LONG>({c.destination.left, c.destination.top, c.destination.right, c.destination.bottom}));
    // The source rectangle matters only when something was cut off. For the unclipped row the
    // table leaves it empty, and it must not be compared.
    if (c.clipped) {
      EXPECT_EQ(std::vector<LONG>({p.source.left, p.source.top, p.source.right, p.source.bottom}),
                std::vector<LONG>({c.source.left, c.source.top, c.source.right, c.source.bottom}));
    }
  }
}

TEST_F(VideoProcessorTransform, TheOverlayKeepsItsLastColumnAndRow) {
  constexpr UINT32 kWidth = 64, kHeight = 32, kSize = 8;
  const Bytes frame = Pattern(kWidth, kHeight, 1);
  Bytes white(kSize * kSize * 4, 0xFF);
  auto overlay = Texture(DXGI_FORMAT_B8G8R8A8_UNORM, kSize, kSize, &white);

  const struct {
    const char *what;
    LONG x, y;
    // Worked out by hand from the position: an 8 by 8 overlay at (-3, -2) loses three columns and
    // two rows, so 5 by 6 pixels remain at the frame's corner.
    int left, top, width, height;  // the part of the overlay expected on the frame
  } cases[] = {
      {"inside", 10, 6, 10, 6, 8, 8},
      {"clipped on the left and the top", -3, -2, 0, 0, 5, 6},
      {"entirely outside: the frame alone", 200, 6, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto transform = NewTransform(false, kWidth, kHeight);
    ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    auto input = SampleOver(Texture(DXGI_FORMAT_B8G8R8A8_UNORM, kWidth, kHeight, &frame));
    input->SetUnknown(MFSampleExtension_OverlayTexture, overlay);
    // The position holds y in the upper half and x in the lower. Both go through UINT32 first,
    // because a negative x widened directly would be sign-extended and overwrite y: -3 has to
    // become 0xFFFFFFFD in the lower half.
    input->SetUINT64(MFSampleExtension_OverlayPosition,
                     (static_cast<UINT64>(static_cast<UINT32>(c.y)) << 32) | static_cast<UINT32>(c.x));
    // The expected picture is composed in B8G8R8A8 and converted afterwards. With the clipped
    // overlay, column 4 is white and shares its chroma with column 5 of the frame, so the edge
    // cannot simply be painted into finished NV12 bytes. For the overlay outside the frame the
    // loop does not run.
    Bytes composed = frame;
    for (int y = c.top; y < c.top + c.height; ++y) {
      std::memset(&composed[(static_cast<std::size_t>(y) * kWidth + c.left) * 4], 0xFF,
                  static_cast<std::size_t>(c.width) * 4);
    }
    EXPECT_EQ(ProcessSynchronously(transform, input, kWidth, kHeight), ReferenceNv12(composed, kWidth, kHeight));
  }

  // Without a position the overlay cannot be placed: the attribute's error.
  auto transform = NewTransform(false, kWidth, kHeight);
  ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  auto input = SampleOver(Texture(DXGI_FORMAT_B8G8R8A8_UNORM, kWidth, kHeight, &frame));
  input->SetUnknown(MFSampleExtension_OverlayTexture, overlay);
  // The sample is accepted and the missing attribute shows up in ProcessOutput. The returned bytes
  // are of no interest here.
  ProcessSynchronously(transform, input, kWidth, kHeight, MF_E_ATTRIBUTENOTFOUND);
}

// Both textures have keyed mutexes. In the first round the transform must take and release them
// itself; in the second the caller holds them throughout and the transform must leave them alone.
TEST_F(VideoProcessorTransform, KeyedMutexesAreTakenUnlessTheCallerHoldsThem) {
  constexpr UINT32 kWidth = 32, kHeight = 16;
  const Bytes picture = Pattern(kWidth, kHeight, 5);
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "switched off: the caller holds them" : "taken by the transform");
    auto transform = NewTransform(false, kWidth, kHeight);
    if (disabled) {
      transform->DisableInputKeyedMutex();
      transform->DisableOutputKeyedMutex();
    }
    ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    auto input_texture =
        Texture(DXGI_FORMAT_B8G8R8A8_UNORM, kWidth, kHeight, &picture, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
    auto output_texture = Texture(DXGI_FORMAT_NV12, kWidth, kHeight, nullptr, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
    CComPtr<IDXGIKeyedMutex> input_mutex, output_mutex;
    QueryKeyedMutex(input_mutex, input_texture);
    QueryKeyedMutex(output_mutex, output_texture);
    if (disabled) {
      // Key 0 is the key a new keyed mutex can first be acquired with, and the zero timeout makes
      // a mutex that is held elsewhere fail at once instead of blocking.
      ASSERT_EQ(input_mutex->AcquireSync(0, 0), S_OK);
      ASSERT_EQ(output_mutex->AcquireSync(0, 0), S_OK);
    }
    ASSERT_EQ(transform->ProcessInput(0, SampleOver(input_texture), 0), S_OK);
    auto output = SampleOver(output_texture);
    MFT_OUTPUT_DATA_BUFFER buffer{};
    buffer.pSample = output;
    DWORD status = 0;
    ASSERT_EQ(transform->ProcessOutput(0, 1, &buffer, &status), S_OK);
    CTelemetryTexts texts;
    ASSERT_EQ(transform->GetTelemetryTexts(&texts), S_OK);
    std::vector<std::u16string> seen;
    for (std::size_t i = 0; i < texts.GetCount(); ++i) seen.emplace_back(texts[i].GetString());
    if (disabled) {
      // Switching the mutexes off adds one text for the input and one for the output. The order
      // counts, since the whole list is compared.
      EXPECT_EQ(seen, (std::vector<std::u16string>{u"S", u"DIA", u"DOA"}));
    } else {
      EXPECT_EQ(seen, std::vector<std::u16string>{u"S"});
      // The transform let go of both: the caller can take them at once.
      ASSERT_EQ(input_mutex->AcquireSync(0, 0), S_OK);
      ASSERT_EQ(output_mutex->AcquireSync(0, 0), S_OK);
    }
    // In both rounds the test holds the output mutex at this point, which it must, as ReadNv12
    // copies from the shared texture.
    EXPECT_EQ(ReadNv12(output_texture), ReferenceNv12(picture, kWidth, kHeight));
    output_mutex->ReleaseSync(0);
    input_mutex->ReleaseSync(0);
    EXPECT_TRUE(sim::graphics_violations().empty());
  }
}

TEST_F(VideoProcessorTransform, AFailedAcquireSyncReportsAndAsksForTheNextInput) {
  constexpr UINT32 kWidth = 32, kHeight = 16;
  const Bytes picture = Pattern(kWidth, kHeight, 2);
  auto transform = NewTransform(true, kWidth, kHeight);
  ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  TakeEvents(transform);
  constexpr HRESULT kRemoved = static_cast<HRESULT>(0x887A0005);
  // Set up after the stream has started, so the call that fails is the one made for the first
  // frame. The failure applies to that one call, as the second attempt shows.
  sim::fail_call("IDXGIKeyedMutex::AcquireSync", static_cast<DWORD>(kRemoved));
  // The keyed mutex flag is what makes the transform call AcquireSync; on a plain texture the
  // arranged failure would never be met.
  auto texture = Texture(DXGI_FORMAT_B8G8R8A8_UNORM, kWidth, kHeight, &picture, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
  // ProcessInput still succeeds: in asynchronous mode the failure is reported through the event
  // queue.
  ASSERT_EQ(transform->ProcessInput(0, SampleOver(texture), 0), S_OK);
  std::vector<HRESULT> statuses;
  // The failed frame has used up the one outstanding input request. Without a new one after
  // MEError, a caller that waits for requests would never send another frame.
  EXPECT_EQ(TakeEvents(transform, &statuses), (std::vector<MediaEventType>{MEError, METransformNeedInput}));
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses[0], kRemoved);

  // The renewed request takes the next frame, which goes through.
  ASSERT_EQ(transform->ProcessInput(0, SampleOver(texture), 0), S_OK);
  EXPECT_EQ(TakeEvents(transform), (std::vector<MediaEventType>{METransformHaveOutput, METransformNeedInput}));
  MFT_OUTPUT_DATA_BUFFER buffer{};
  DWORD status = 0;
  ASSERT_EQ(transform->ProcessOutput(0, 1, &buffer, &status), S_OK);
  CComPtr<IMFSample> output;
  output.Attach(buffer.pSample);
  CComPtr<ID3D11Texture2D> out_texture;
  GetSampleTexture(output, out_texture);
  EXPECT_EQ(ReadNv12(out_texture), ReferenceNv12(picture, kWidth, kHeight));
  output.Release();
  ASSERT_EQ(transform->Shutdown(), S_OK);
}

TEST_F(VideoProcessorTransform, WithEveryOutputSampleOutTheSameInputWaitsForOneToReturn) {
  constexpr UINT32 kWidth = 32, kHeight = 16;
  auto transform = NewTransform(true, kWidth, kHeight);
  CComPtr<IMFAttributes> attributes;
  ASSERT_EQ(transform->GetAttributes(&attributes), S_OK);
  // Five requests against the default of four output samples, set before the stream starts, so
  // that all five inputs are accepted although one of them has no sample to be written to.
  attributes->SetUINT32(MFT_INPUT_REQUEST_COUNT, 5);
  ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  TakeEvents(transform);
  // Four output samples: the fifth input waits.
  std::vector<Bytes> pictures;
  // Seeds 0, 40, 80, 120 and 160 make the pictures differ, so the comparison at the end proves
  // that the fifth was processed and not an earlier one again.
  for (UINT32 i = 0; i < 5; ++i) pictures.push_back(Pattern(kWidth, kHeight, 40 * i));
  for (const Bytes &picture : pictures) {
    ASSERT_EQ(transform->ProcessInput(0, SampleOver(Texture(DXGI_FORMAT_B8G8R8A8_UNORM, kWidth, kHeight, &picture)), 0),
              S_OK);
  }
  const auto events = TakeEvents(transform);
  // Only the outputs are counted, because input requests are mixed in with them and their number
  // is not the point here.
  EXPECT_EQ(std::count(events.begin(), events.end(), METransformHaveOutput), 4);
  std::vector<CComPtr<IMFSample>> outputs;
  for (int i = 0; i < 4; ++i) {
    MFT_OUTPUT_DATA_BUFFER buffer{};
    DWORD status = 0;
    ASSERT_EQ(transform->ProcessOutput(0, 1, &buffer, &status), S_OK);
    // An empty pointer is added first and then attached to, so the vector owns exactly the
    // reference that ProcessOutput returned. An extra reference would keep the sample from going
    // back when it is erased.
    outputs.emplace_back();
    outputs.back().Attach(buffer.pSample);
  }
  // Returning one sample lets the parked work item process the fifth input.
  outputs.erase(outputs.begin());
  CComPtr<IMFMediaEvent> event;
  // Without the no-wait flag this blocks until the work item has posted its event. The queue was
  // emptied above, so the next event has to come from the fifth input; if the input were lost, the
  // test would hang here.
  ASSERT_EQ(transform->GetEvent(0, &event), S_OK);
  MediaEventType type = MEUnknown;
  event->GetType(&type);
  EXPECT_EQ(type, METransformHaveOutput);
  MFT_OUTPUT_DATA_BUFFER buffer{};
  DWORD status = 0;
  ASSERT_EQ(transform->ProcessOutput(0, 1, &buffer, &status), S_OK);
  CComPtr<IMFSample> fifth;
  fifth.Attach(buffer.pSample);
  CComPtr<ID3D11Texture2D> texture;
  GetSampleTexture(fifth, texture);
  EXPECT_EQ(ReadNv12(texture), ReferenceNv12(pictures[4], kWidth, kHeight));
  fifth.Release();
  // The remaining samples go back before Shutdown, as in the other asynchronous tests.
  outputs.clear();
  ASSERT_EQ(transform->Shutdown(), S_OK);
}

}  // namespace
