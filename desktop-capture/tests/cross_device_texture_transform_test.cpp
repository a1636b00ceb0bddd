// The cross-device texture transform between two simulated adapters: frames
// drawn on the capture adapter's keyed-mutex textures arrive pixel for pixel
// in the sample allocator's textures on the encoder's adapter, driven as the
// media session drives the transform (events first, then the calls they
// allow).
#include <cstdint>
#include <vector>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/CrossDeviceTextureTransform.h"
#include "DesktopCapture/SampleTextures.h"
#include "DesktopCapture/TextureHelpers.h"
#include "engine_fixture.h"
#include "sim/graphics.h"
#include "sim/machine.h"

using namespace DesktopCapture;

namespace {

using Events = std::vector<MediaEventType>;
// These two events carry the whole exchange: kNeed allows one ProcessInput call and kHave allows
// one ProcessOutput call.
constexpr MediaEventType kHave = METransformHaveOutput;
constexpr MediaEventType kNeed = METransformNeedInput;

// Tests call Configure and Start once, then for each frame Draw, ProcessInput, Next for the events
// and Output for the result. Fatal assertions inside these helpers leave only the helper, so a
// test can run on after one fails.
class CrossDeviceTextureTransform : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    auto encoder = sim::default_adapter();
    // The encoder needs a LUID of its own, because the device managers are looked up by LUID and
    // both would otherwise land on one adapter.
    encoder.luid = {0x0000C3A2, 0};
    encoder.description = u"Simulated Encoder Adapter";
    sim::set_adapters({sim::default_adapter(), encoder});
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    ASSERT_TRUE(CreateDeviceManagerForLuid(sim::default_adapter().luid, source_));
    ASSERT_TRUE(CreateDeviceManagerForLuid(encoder.luid, target_));
    GetD3D11DeviceFromManager(source_, source_device_);
    GetD3D11DeviceFromManager(target_, target_device_);
    CComObject<CCrossDeviceTextureTransform> *made = nullptr;
    ASSERT_EQ(CCrossDeviceTextureTransform::CreateInstance(&made), S_OK);
    // CreateInstance hands back an object with a reference count of zero. object_ takes the first
    // reference here, before the interface queries below add and drop their own.
    object_ = made;
    transform_ = static_cast<IMFTransform *>(made);
    generator_ = CComQIPtr<IMFMediaEventGenerator>(transform_);
    ASSERT_TRUE(generator_);
  }
  // The order matters: the transform is shut down while its interface is still held, then the
  // references go, and the media queues run dry before the platform is stopped.
  void TearDown() override {
    if (transform_) {
      CComQIPtr<IMFShutdown> shutdown(transform_);
      shutdown->Shutdown();
    }
    generator_.Release();
    transform_.Release();
    object_.Release();
    source_device_.Release();
    target_device_.Release();
    source_.manager.Release();
    target_.manager.Release();
    sim::wait_media_queues_idle();
    MFShutdown();
    // Read after the releases, so misuse during teardown is counted too. The message after << is
    // evaluated only when the check fails, so front() never runs on an empty list.
    const auto violations = sim::graphics_violations();
    EXPECT_TRUE(violations.empty()) << violations.front();
    Engine::TearDown();
  }

  static CComPtr<IMFMediaType> Type(UINT32 width, UINT32 height) {
    CComPtr<IMFMediaType> type;
    EXPECT_EQ(MFCreateMediaType(&type), S_OK);
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    // Width goes in the high 32 bits and height in the low ones: 64x32 becomes 0x0000004000000020.
    type->SetUINT64(MF_MT_FRAME_SIZE, (static_cast<UINT64>(width) << 32) | height);
    return type;
  }

  // The capture side's manager goes in through the transform's own interface, the encoder side's
  // through the standard message, which carries the pointer as an integer. Swapping the two would
  // reverse the direction of the copy.
  void Configure(UINT32 width = 64, UINT32 height = 32) {
    CComQIPtr<ICrossDeviceTextureTransform> setter(transform_);
    ASSERT_TRUE(setter);
    ASSERT_EQ(setter->SetDeviceManager(source_.manager), S_OK);
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(target_.manager.p)),
              S_OK);
    ASSERT_EQ(transform_->SetInputType(0, Type(width, height), 0), S_OK);
    ASSERT_EQ(transform_->SetOutputType(0, Type(width, height), 0), S_OK);
  }
  // Takes the first input request off the queue, so that a test's next events are those its own
  // input caused. It expects a single request; a test that raises the request count must start the
  // stream itself.
  void Start() {
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    ASSERT_EQ(Next(), kNeed);
  }

  // Blocks until an event arrives, so an event that never comes hangs the test instead of failing
  // it. Use MF_EVENT_FLAG_NO_WAIT to check that the queue is empty.
  MediaEventType Next() {
    CComPtr<IMFMediaEvent> event;
    EXPECT_EQ(generator_->GetEvent(0, &event), S_OK);
    MediaEventType type = MEUnknown;
    if (event) event->GetType(&type);
    return type;
  }
  std::vector<MediaEventType> Next(std::size_t count) {
    std::vector<MediaEventType> events;
    for (std::size_t i = 0; i < count; ++i) events.push_back(Next());
    return events;
  }

  // A keyed-mutex frame on the capture device filled with a pattern from
  // `seed`, given up by the capture side (key 0), in a sample with times.
  struct Frame {
    CComPtr<IMFSample> sample;
    std::vector<std::uint8_t> pixels;
    UINT32 width, height;
  };
  // Byte i is i * 7 + seed modulo 256, so seed 1 starts 1, 8, 15. Frames with different seeds
  // below 256 differ in every byte, which exposes a stale or swapped copy.
  Frame Draw(UINT32 seed, UINT32 width = 64, UINT32 height = 32, LONGLONG time = 1'000) {
    Frame frame{nullptr, std::vector<std::uint8_t>(std::size_t{width} * height * 4), width, height};
    for (std::size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = static_cast<std::uint8_t>(i * 7 + seed);
    const D3D11_TEXTURE2D_DESC desc{width, height, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                                    D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 0,
                                    D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX};
    // The rows are packed without padding, 256 bytes each at width 64. Passing the pixels at
    // creation fills the texture without taking its mutex, which starts out free under key 0.
    const D3D11_SUBRESOURCE_DATA data{frame.pixels.data(), width * 4, 0};
    CComPtr<ID3D11Texture2D> texture;
    EXPECT_EQ(source_device_->CreateTexture2D(&desc, &data, &texture), S_OK);
    EXPECT_EQ(MFCreateSample(&frame.sample), S_OK);
    CComPtr<IMFMediaBuffer> buffer;
    CreateTextureMediaBuffer(frame.sample, buffer, texture);
    frame.sample->SetSampleTime(time);
    frame.sample->SetSampleDuration(333);
    frame.sample->SetUINT32(MFSampleExtension_SampleIndex, seed);
    CComPtr<IMFSample> reference;
    MFCreateSample(&reference);
    // An empty sample plays the captured frame. Whether this attribute is still on the input
    // sample later tells if the transform has let the frame go.
    frame.sample->SetUnknown(MFSampleExtension_FrameReference, reference);
    return frame;
  }

  // The zeroed buffer offers no sample, so the transform must supply one. Attach takes over the
  // reference that comes with it, without adding another; on a stream change the result is null.
  CComPtr<IMFSample> Output(HRESULT expected = S_OK) {
    MFT_OUTPUT_DATA_BUFFER buffer{};
    DWORD status = 0;
    EXPECT_EQ(transform_->ProcessOutput(0, 1, &buffer, &status), expected);
    CComPtr<IMFSample> sample;
    sample.Attach(buffer.pSample);
    return sample;
  }

  // The output texture's pixels, read on the encoder's device under its
  // keyed mutex, and its description.
  std::vector<std::uint8_t> Pixels(IMFSample *sample, D3D11_TEXTURE2D_DESC &desc) {
    CComPtr<ID3D11Texture2D> texture;
    GetSampleTexture(sample, texture);
    texture->GetDesc(&desc);
    CComPtr<ID3D11Device> device = GetResourceDevice(texture);
    // Compares COM identity, which holds even when the two pointers are different interfaces of
    // one device.
    EXPECT_TRUE(device.IsEqualObject(target_device_));
    CComPtr<IDXGIKeyedMutex> mutex;
    QueryKeyedMutex(mutex, texture);
    // With a timeout of zero the lock must already be free when the output is handed over; a copy
    // still holding it gives WAIT_TIMEOUT, which is not S_OK.
    EXPECT_EQ(mutex->AcquireSync(0, 0), S_OK);
    // The CPU cannot map the output texture itself, so a staging twin is made. Staging textures
    // allow no bind flags and no keyed mutex, hence the cleared fields.
    D3D11_TEXTURE2D_DESC staging_desc = desc;
    staging_desc.Usage = D3D11_USAGE_STAGING;
    staging_desc.BindFlags = 0;
    staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    staging_desc.MiscFlags = 0;
    CComPtr<ID3D11Texture2D> staging;
    EXPECT_EQ(target_device_->CreateTexture2D(&staging_desc, nullptr, &staging), S_OK);
    CComPtr<ID3D11DeviceContext> context = GetImmediateContext(target_device_);
    context->CopyResource(staging, texture);
    // Given back under key 0, the key the next user acquires with. The mapping below touches only
    // the private staging copy and needs no lock.
    mutex->ReleaseSync(0);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    EXPECT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    std::vector<std::uint8_t> pixels;
    for (UINT y = 0; y < desc.Height; ++y) {
      // The driver may pad rows, so RowPitch can exceed the visible width * 4 bytes. Copying row
      // by row drops the padding and gives the same packed layout as Draw's pixels.
      const auto *row = static_cast<const std::uint8_t *>(mapped.pData) + std::size_t{y} * mapped.RowPitch;
      pixels.insert(pixels.end(), row, row + std::size_t{desc.Width} * 4);
    }
    context->Unmap(staging, 0);
    return pixels;
  }

  void ExpectCopied(IMFSample *out, const Frame &frame, LONGLONG time = 1'000) {
    ASSERT_NE(out, nullptr);
    D3D11_TEXTURE2D_DESC desc{};
    // Pixels also fills desc, so the size checks have to come after this call.
    EXPECT_EQ(Pixels(out, desc), frame.pixels);
    EXPECT_EQ(desc.Width, frame.width);
    EXPECT_EQ(desc.Height, frame.height);
    LONGLONG value = 0;
    EXPECT_EQ(out->GetSampleTime(&value), S_OK);
    EXPECT_EQ(value, time);
    EXPECT_EQ(out->GetSampleDuration(&value), S_OK);
    EXPECT_EQ(value, 333);
    // The attributes travel; the capture frame was let go.
    UINT32 index = 0;
    EXPECT_EQ(out->GetUINT32(MFSampleExtension_SampleIndex, &index), S_OK);
    CComPtr<IUnknown> reference;
    // The lookup must fail: the transform removes the reference from the input sample, not from
    // the output.
    EXPECT_NE(frame.sample->GetUnknown(MFSampleExtension_FrameReference, uuid_of<IUnknown>(),
                                       reinterpret_cast<void **>(&reference)),
              S_OK);
  }

  CDeviceManagerHolder source_, target_;
  CComPtr<ID3D11Device> source_device_, target_device_;
  // The same object as transform_, held by its class because the tests reach SetCopyPath through
  // it.
  CComPtr<CComObject<CCrossDeviceTextureTransform>> object_;
  CComPtr<IMFTransform> transform_;
  CComPtr<IMFMediaEventGenerator> generator_;
};

TEST_F(CrossDeviceTextureTransform, CopiesFramesToTheOtherAdapterOnEveryCopyPath) {
  Configure();
  Start();
  for (UINT32 path = 0; path <= 3; ++path) {
    SCOPED_TRACE(path);
    // The path is switched in mid-stream, without a restart. The seed changes with it, so a
    // leftover picture from the previous path would not match.
    object_->SetCopyPath(path);
    const Frame frame = Draw(path + 1);
    ASSERT_EQ(transform_->ProcessInput(0, frame.sample, 0), S_OK);
    // The next frame is asked for before this one is published.
    EXPECT_EQ(Next(2), (Events{kNeed, kHave}));
    CComPtr<IMFSample> out = Output();
    ExpectCopied(out, frame);
  }
}

TEST_F(CrossDeviceTextureTransform, ANewSizeIsAnnouncedFirstAndCopiedAtThatSize) {
  Configure();
  Start();
  const Frame first = Draw(1);
  ASSERT_EQ(transform_->ProcessInput(0, first.sample, 0), S_OK);
  EXPECT_EQ(Next(2), (Events{kNeed, kHave}));
  ExpectCopied(Output(), first);

  const CComPtr<IMFMediaType> larger = Type(96, 48);
  // Only the input type changes here; the output type stays at 64x32 until the transform has
  // announced the new size.
  ASSERT_EQ(transform_->SetInputType(0, larger, 0), S_OK);
  const Frame second = Draw(2, 96, 48);
  ASSERT_EQ(transform_->ProcessInput(0, second.sample, 0), S_OK);
  // One request, then two outputs: the first stands for the format change, the second for the
  // frame itself.
  EXPECT_EQ(Next(3), (Events{kNeed, kHave, kHave}));
  // This call uses up the announcement and yields no sample. The frame stays queued until the
  // offered type has been set.
  EXPECT_EQ(Output(MF_E_TRANSFORM_STREAM_CHANGE), nullptr);
  CComPtr<IMFMediaType> offered;
  ASSERT_EQ(transform_->GetOutputAvailableType(0, 0, &offered), S_OK);
  BOOL same = FALSE;
  EXPECT_EQ(offered->Compare(larger, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same), S_OK);
  EXPECT_TRUE(same);
  ASSERT_EQ(transform_->SetOutputType(0, offered, 0), S_OK);
  ExpectCopied(Output(), second);
}

TEST_F(CrossDeviceTextureTransform, WaitsForAnOutputSampleAndCopiesTheSameInput) {
  Configure();
  Start();
  // The allocator holds 4 samples: keep them all out.
  std::vector<CComPtr<IMFSample>> held;
  std::vector<Frame> frames;
  // Times run from 1'000 to 1'004, so each output can be traced to its input by time as well as by
  // pixels.
  for (UINT32 i = 0; i < 5; ++i) frames.push_back(Draw(i + 1, 64, 32, 1'000 + i));
  for (UINT32 i = 0; i < 4; ++i) {
    ASSERT_EQ(transform_->ProcessInput(0, frames[i].sample, 0), S_OK);
    EXPECT_EQ(Next(2), (Events{kNeed, kHave}));
    held.push_back(Output());
  }
  ASSERT_EQ(transform_->ProcessInput(0, frames[4].sample, 0), S_OK);
  sim::wait_media_queues_idle();  // the item is parked on the allocator's event
  CComPtr<IMFMediaEvent> none;
  // Not even a request for more input has come, since the request follows only once the waiting
  // item gets its output sample.
  EXPECT_EQ(generator_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &none), MF_E_NO_EVENTS_AVAILABLE);
  // Checked while the fifth input is waiting: none of the four outputs still held may have been
  // overwritten.
  for (UINT32 i = 0; i < 4; ++i) ExpectCopied(held[i], frames[i], 1'000 + i);
  // Dropping the last reference returns the sample to the allocator, which wakes the parked item
  // without another call on the transform.
  held.erase(held.begin());  // one sample back
  EXPECT_EQ(Next(2), (Events{kNeed, kHave}));
  ExpectCopied(Output(), frames[4], 1'004);
}

TEST_F(CrossDeviceTextureTransform, ADrainCompletesAfterTheLastQueuedFrame) {
  Configure();
  ASSERT_EQ(transform_->GetAttributes(nullptr), E_POINTER);
  CComPtr<IMFAttributes> attributes;
  ASSERT_EQ(transform_->GetAttributes(&attributes), S_OK);
  // Set before the stream starts, because the start sends out the initial requests: two here
  // instead of the one Start expects.
  ASSERT_EQ(attributes->SetUINT32(MFT_INPUT_REQUEST_COUNT, 2), S_OK);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  EXPECT_EQ(Next(2), (Events{kNeed, kNeed}));
  const Frame a = Draw(1), b = Draw(2);
  ASSERT_EQ(transform_->ProcessInput(0, a.sample, 0), S_OK);
  ASSERT_EQ(transform_->ProcessInput(0, b.sample, 0), S_OK);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
  // All five events are read before any output is taken, so the drain reports completion once the
  // frames are queued, without waiting for them to be collected.
  EXPECT_EQ(Next(5), (Events{kNeed, kHave, kNeed, kHave, METransformDrainComplete}));
  ExpectCopied(Output(), a);
  ExpectCopied(Output(), b);
}

TEST_F(CrossDeviceTextureTransform, AnInputWithoutTimeFailsItsItemAfterItsRequest) {
  Configure();
  Start();
  Frame frame = Draw(1);
  frame.sample->DeleteItem(MFSampleExtension_FrameReference);
  CComPtr<IMFSample> untimed;
  ASSERT_EQ(MFCreateSample(&untimed), S_OK);
  CComPtr<IMFMediaBuffer> buffer;
  ASSERT_EQ(frame.sample->GetBufferByIndex(0, &buffer), S_OK);
  // The new sample shares the drawn texture but has no time or duration, so the picture itself
  // gives no cause for failure.
  ASSERT_EQ(untimed->AddBuffer(buffer), S_OK);
  // The input is accepted here; the failure shows up later, as an MEError event from the work
  // item.
  ASSERT_EQ(transform_->ProcessInput(0, untimed, 0), S_OK);
  EXPECT_EQ(Next(2), (Events{kNeed, MEError}));
}

TEST_F(CrossDeviceTextureTransform, RefusesAStartWithoutAllocatorAndAForeignSourceManager) {
  // A foreign object keeps the manager already set.
  CComQIPtr<ICrossDeviceTextureTransform> setter(transform_);
  ASSERT_EQ(setter->SetDeviceManager(source_.manager), S_OK);
  // A media type is a valid COM object but no device manager, so it tests the interface query and
  // not just the null check.
  CComPtr<IMFMediaType> not_a_manager = Type(64, 32);
  EXPECT_EQ(setter->SetDeviceManager(not_a_manager), E_INVALIDARG);
  EXPECT_EQ(setter->SetDeviceManager(nullptr), E_INVALIDARG);

  // No target device: no allocator to copy into.
  ASSERT_EQ(transform_->SetInputType(0, Type(64, 32), 0), S_OK);
  ASSERT_EQ(transform_->SetOutputType(0, Type(64, 32), 0), S_OK);
  // Both types were accepted without a target device; it is the start that refuses.
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), MF_E_NOT_INITIALIZED);
  // Synchronous mode has none either.
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(target_.manager.p)),
            S_OK);
  CComPtr<IMFAttributes> attributes;
  ASSERT_EQ(transform_->GetAttributes(&attributes), S_OK);
  ASSERT_EQ(attributes->SetUINT32(MF_TRANSFORM_ASYNC, 0), S_OK);
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), MF_E_NOT_INITIALIZED);
  // Neither refusal asked for input. With both, the start succeeds: the
  // kept manager is the source's.
  CComPtr<IMFMediaEvent> none;
  EXPECT_EQ(generator_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &none), MF_E_NO_EVENTS_AVAILABLE);
  ASSERT_EQ(attributes->SetUINT32(MF_TRANSFORM_ASYNC, 1), S_OK);
  // The same object starts normally after two refusals, so a failed start leaves nothing behind
  // that blocks a later one.
  Start();
  const Frame frame = Draw(9);
  ASSERT_EQ(transform_->ProcessInput(0, frame.sample, 0), S_OK);
  EXPECT_EQ(Next(2), (Events{kNeed, kHave}));
  ExpectCopied(Output(), frame);
}

}  // namespace
