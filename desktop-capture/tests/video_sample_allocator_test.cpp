// The video sample allocator on the simulated adapter: round-robin order,
// samples coming back by themselves, the event and the notify callback,
// texture descriptions from the attributes, what a reused sample carries,
// and its failures.
#include <vector>

#include "allocator_fixture.h"
#include "win/kernel32/synch.h"

using namespace DesktopCapture;

namespace {

using VideoSampleAllocator = AllocatorTest;

TEST_F(VideoSampleAllocator, HandsOutSlotsRoundRobinUntilEmptyAndTakesThemBack) {
  // The search begins after slot 0 and wraps round, so three slots come out as 1, 2, 0, while a
  // single slot can only give 0.
  const struct {
    DWORD count;
    std::vector<UINT32> order;
  } cases[] = {{3, {1, 2, 0}}, {1, {0}}, {4, {1, 2, 3, 0}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.count);
    Initialise(c.count);
    ASSERT_EQ(callback_->SetCallback(&notify_), S_OK);
    // The rows share one callback object, so its count starts again for each of them.
    notify_.calls = 0;
    EXPECT_EQ(FreeCount(), static_cast<LONG>(c.count));
    std::vector<CComPtr<IMFSample>> out;
    for (UINT32 expected : c.order) {
      CComPtr<IMFSample> sample;
      ASSERT_EQ(allocator_->AllocateSample(&sample), S_OK);
      EXPECT_EQ(SlotOf(sample), expected);
      out.push_back(sample);
    }
    EXPECT_EQ(FreeCount(), 0);
    CComPtr<IMFSample> none;
    EXPECT_EQ(allocator_->AllocateSample(&none), MF_E_SAMPLEALLOCATOR_EMPTY);
    EXPECT_EQ(none, nullptr);

    // The first one back is handed out again, and comes back again: a
    // returned sample can be re-armed.
    IMFSample *first = out.front();
    // Releasing the last outside reference is the whole of giving a sample back; there is no call
    // for it. The callback has already run when Release returns.
    out.front().Release();
    EXPECT_EQ(notify_.calls, 1);
    CComPtr<IMFSample> again;
    ASSERT_EQ(allocator_->AllocateSample(&again), S_OK);
    // All other slots are still out, so the allocator has no choice but to hand out the same
    // sample again.
    EXPECT_EQ(again.p, first);
    again.Release();
    EXPECT_EQ(notify_.calls, 2);
    out.clear();
    EXPECT_EQ(FreeCount(), static_cast<LONG>(c.count));
    // The callback object belongs to the fixture and was passed by address, so it is detached
    // while it still exists.
    EXPECT_EQ(callback_->SetCallback(nullptr), S_OK);
    EXPECT_EQ(allocator_->UninitializeSampleAllocator(), S_OK);
    EXPECT_EQ(FreeCount(), 0);
  }
}

TEST_F(VideoSampleAllocator, EventIsSetOnlyByAReturnAfterTheAllocatorRanDry) {
  Initialise(2);
  ASSERT_EQ(callback_->SetCallback(&notify_), S_OK);
  // Called while no sample is out, which it requires; the same call is refused further down with
  // two samples out.
  engine_->EnsureReady();
  const HANDLE event = engine_->SampleAvailableEvent();
  ASSERT_NE(event, nullptr);
  // A zero timeout just polls the state of the event.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  CComPtr<IMFSample> a, b, c;
  ASSERT_EQ(allocator_->AllocateSample(&a), S_OK);
  a.Release();  // nobody waited: the callback runs, the event stays
  EXPECT_EQ(notify_.calls, 1);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  ASSERT_EQ(allocator_->AllocateSample(&a), S_OK);
  ASSERT_EQ(allocator_->AllocateSample(&b), S_OK);
  // The failed allocation is what arms the event: the next sample to come back will set it.
  EXPECT_EQ(allocator_->AllocateSample(&c), MF_E_SAMPLEALLOCATOR_EMPTY);
  // EnsureReady refuses while a sample is out.
  EXPECT_EQ(Thrown([&] { engine_->EnsureReady(); }), static_cast<HRESULT>(0xA765085A));
  b.Release();
  EXPECT_EQ(notify_.calls, 2);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  // Manual reset: it stays set until the next allocation that finds none.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_EQ(allocator_->AllocateSample(&b), S_OK);
  // The allocation before this one succeeded and left the event set. This one finds no free slot,
  // and resets the event so that a waiter blocks until the next return.
  EXPECT_EQ(allocator_->AllocateSample(&c), MF_E_SAMPLEALLOCATOR_EMPTY);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  a.Release();
  b.Release();
  EXPECT_EQ(callback_->SetCallback(nullptr), S_OK);
}

TEST_F(VideoSampleAllocator, TexturesFollowTheCountsAndAttributes) {
  const struct {
    DWORD initial, maximum;
    std::vector<std::pair<GUID, UINT32>> attributes;
    GUID subtype;
    // The expected number is the largest of the initial count, the maximum and the minimum count
    // attribute: 2, 4 and 6 give 6, while 1 and 0 give 1.
    std::size_t samples;
    D3D11_USAGE usage;
    // With no usage attribute the textures are dynamic and writable by the CPU. Sharing normally
    // expects 0x900 as misc flags; asking for sharing without a mutex leaves the plain shared
    // flag.
    UINT bind, cpu, misc;
    DXGI_FORMAT format;
  } cases[] = {
      {2, 4, {{MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT, 6}}, MFVideoFormat_RGB32, 6, D3D11_USAGE_DYNAMIC, 0,
       D3D11_CPU_ACCESS_WRITE, 0, DXGI_FORMAT_B8G8R8A8_UNORM},
      {1, 0, {{MF_SA_D3D11_USAGE, D3D11_USAGE_DEFAULT}, {MF_SA_D3D11_SHARED, 1}}, MFVideoFormat_ARGB32, 1,
       D3D11_USAGE_DEFAULT, 0, 0, 0x900, DXGI_FORMAT_B8G8R8A8_UNORM},
      {0, 2,
       {{MF_SA_D3D11_USAGE, D3D11_USAGE_DEFAULT},
        {MF_SA_D3D11_SHARED, 1},
        {MF_SA_D3D11_SHARED_WITHOUT_MUTEX, 1},
        {MF_SA_D3D11_BINDFLAGS, D3D11_BIND_RENDER_TARGET}},
       MFVideoFormat_NV12, 2, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0, D3D11_RESOURCE_MISC_SHARED,
       DXGI_FORMAT_NV12},
  };
  // Set once for all rows: the manager survives UninitializeSampleAllocator, so each row can
  // initialise again without it.
  ASSERT_EQ(allocator_->SetDirectXManager(manager_.manager), S_OK);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.samples);
    CComPtr<IMFAttributes> attributes;
    ASSERT_EQ(MFCreateAttributes(&attributes, 4), S_OK);
    for (const auto &[key, value] : c.attributes) attributes->SetUINT32(key, value);
    ASSERT_EQ(allocator_->InitializeSampleAllocatorEx(c.initial, c.maximum, attributes, VideoType(c.subtype)), S_OK);
    CInterfaceArray<IMFSample> samples;
    ASSERT_EQ(engine_->GetSamples(samples), c.samples);
    for (std::size_t i = 0; i < samples.GetCount(); ++i) {
      ASSERT_NE(samples[i], nullptr);
      EXPECT_EQ(SlotOf(samples[i]), i);
      const auto desc = TextureOf(samples[i]);
      EXPECT_EQ(desc.Width, 64u);
      EXPECT_EQ(desc.Height, 32u);
      EXPECT_EQ(desc.Format, c.format);
      EXPECT_EQ(desc.Usage, c.usage);
      EXPECT_EQ(desc.BindFlags, c.bind);
      EXPECT_EQ(desc.CPUAccessFlags, c.cpu);
      EXPECT_EQ(desc.MiscFlags, c.misc);
      // The buffer's current length is the texture's contiguous length.
      CComPtr<IMFMediaBuffer> buffer;
      samples[i]->GetBufferByIndex(0, &buffer);
      DWORD length = 0;
      buffer->GetCurrentLength(&length);
      // For 64 by 32 that is 3072 bytes in NV12 and 8192 bytes with four bytes a pixel, without
      // any row padding.
      EXPECT_EQ(length, c.format == DXGI_FORMAT_NV12 ? 64u * 32u * 3 / 2 : 64u * 32u * 4);
    }
    // The samples' description, and with the default usage a staging
    // texture of the same size and format on the allocator's device.
    const D3D11_TEXTURE2D_DESC kept = engine_->GetTextureDescription();
    EXPECT_EQ(kept.Usage, c.usage);
    EXPECT_EQ(kept.MiscFlags, c.misc);
    const CComPtr<ID3D11Texture2D> staging = engine_->GetStagingTexture();
    // Dynamic textures get no staging texture, so callers must expect null for them.
    if (c.usage == D3D11_USAGE_DEFAULT) {
      ASSERT_NE(staging, nullptr);
      D3D11_TEXTURE2D_DESC desc{};
      staging->GetDesc(&desc);
      EXPECT_EQ(desc.Width, 64u);
      EXPECT_EQ(desc.Height, 32u);
      EXPECT_EQ(desc.Format, c.format);
      EXPECT_EQ(desc.Usage, D3D11_USAGE_STAGING);
      EXPECT_EQ(desc.BindFlags, 0u);
      EXPECT_EQ(desc.CPUAccessFlags, static_cast<UINT>(D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE));
      EXPECT_EQ(desc.MiscFlags, 0u);
      CComPtr<ID3D11Device> device;
      staging->GetDevice(&device);
      CComPtr<ID3D11Device> own;
      GetD3D11DeviceFromManager(manager_, own);
      // The pointers must match, because a copy between textures of different devices is not
      // possible.
      EXPECT_EQ(device, own);
    } else {
      EXPECT_EQ(staging, nullptr);
    }
    // The array holds references to the samples, which would keep their textures alive past the
    // uninitialise and spoil the live count at the end.
    ReleaseInterfaceArray(samples);
    EXPECT_EQ(allocator_->UninitializeSampleAllocator(), S_OK);
    EXPECT_EQ(engine_->GetStagingTexture(), nullptr);
  }
  EXPECT_EQ(sim::live_texture_count(), 0u);
}

TEST_F(VideoSampleAllocator, AReusedSampleCarriesOnlyItsStoreAndSlotButKeepsItsTimes) {
  // With a single slot, both allocations below are bound to return the same sample.
  Initialise(1);
  CInterfaceArray<IMFSample> samples;
  ASSERT_EQ(engine_->GetSamples(samples), 1u);
  CComPtr<IMFAttributes> store;
  // The store is looked up by the sample's address, passed as an integer. What is put into the
  // store is expected on the sample whenever it is handed out.
  engine_->FindSample(store, reinterpret_cast<UINT64>(samples[0]));
  const GUID kKept = {0x5A5A0001, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
  const GUID kStray = {0x5A5A0002, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_EQ(store->SetUINT32(kKept, 7), S_OK);
  CComPtr<IMFAttributes> same;
  engine_->FindSample(same, reinterpret_cast<UINT64>(samples[0]));
  EXPECT_EQ(same.p, store.p);
  // A reference left in the array would keep the Release below from being the last one, and the
  // sample would not come back.
  ReleaseInterfaceArray(samples);

  CComPtr<IMFSample> sample;
  ASSERT_EQ(allocator_->AllocateSample(&sample), S_OK);
  sample->SetUINT32(kStray, 1);
  sample->SetSampleTime(1234);
  sample->SetSampleDuration(56);
  sample.Release();

  ASSERT_EQ(allocator_->AllocateSample(&sample), S_OK);
  UINT32 count = 0, value = 0;
  sample->GetCount(&count);
  // The two are the value from the store and the slot number; the stray attribute set by the
  // previous user has been cleared.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(sample->GetUINT32(kKept, &value), S_OK);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(SlotOf(sample), 0u);
  EXPECT_EQ(sample->GetUINT32(kStray, &value), MF_E_ATTRIBUTENOTFOUND);
  LONGLONG time = 0;
  EXPECT_EQ(sample->GetSampleTime(&time), S_OK);
  // Time and duration are not attributes and survive the reuse, so whoever fills a sample has to
  // set them for every frame or the old values remain.
  EXPECT_EQ(time, 1234);
  EXPECT_EQ(sample->GetSampleDuration(&time), S_OK);
  EXPECT_EQ(time, 56);
}

TEST_F(VideoSampleAllocator, ASampleOutAtUninitialiseComesBackToNoSlot) {
  Initialise(2);
  ASSERT_EQ(callback_->SetCallback(&notify_), S_OK);
  CComPtr<IMFSample> out;
  ASSERT_EQ(allocator_->AllocateSample(&out), S_OK);
  EXPECT_EQ(allocator_->UninitializeSampleAllocator(), S_OK);
  // The sample outlives the slots it came from. Its return must neither notify nor raise the free
  // count, and its texture goes away with this last reference.
  out.Release();
  EXPECT_EQ(notify_.calls, 0);
  EXPECT_EQ(FreeCount(), 0);
  EXPECT_EQ(sim::live_texture_count(), 0u);
  CComPtr<IMFSample> none;
  // After the uninitialise this is a different error from an allocator that has merely run dry.
  EXPECT_EQ(allocator_->AllocateSample(&none), MF_E_NOT_INITIALIZED);
  // Manager and callback stay: initialising again works.
  ASSERT_EQ(allocator_->InitializeSampleAllocator(1, VideoType(MFVideoFormat_RGB32)), S_OK);
  EXPECT_EQ(FreeCount(), 1);
  EXPECT_EQ(callback_->SetCallback(nullptr), S_OK);
}

TEST_F(VideoSampleAllocator, RefusesBadInitialisationWithoutMakingAnything) {
  // Has a usable subtype but no frame size, so the size check alone can refuse it.
  CComPtr<IMFMediaType> no_size;
  ASSERT_EQ(MFCreateMediaType(&no_size), S_OK);
  no_size->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
  CComPtr<IMFAttributes> immutable;
  ASSERT_EQ(MFCreateAttributes(&immutable, 1), S_OK);
  immutable->SetUINT32(MF_SA_D3D11_USAGE, D3D11_USAGE_IMMUTABLE);
  const GUID yuy2 = mf_fourcc_guid(0x32595559);

  ASSERT_EQ(allocator_->SetDirectXManager(manager_.manager), S_OK);
  const struct {
    const char *what;
    DWORD initial, maximum;
    IMFAttributes *attributes;
    CComPtr<IMFMediaType> type;
    HRESULT expected;
  } cases[] = {
      {"null type", 1, 1, nullptr, nullptr, E_INVALIDARG},
      {"no frame size", 1, 1, nullptr, no_size, E_INVALIDARG},
      {"YUY2", 1, 1, nullptr, VideoType(yuy2), E_INVALIDARG},
      {"no samples", 0, 0, nullptr, VideoType(MFVideoFormat_RGB32), static_cast<HRESULT>(0xA76508FC)},
      // CPU write access without initial data: the texture is refused.
      {"immutable", 1, 1, immutable, VideoType(MFVideoFormat_RGB32), E_INVALIDARG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(allocator_->InitializeSampleAllocatorEx(c.initial, c.maximum, c.attributes, c.type), c.expected);
    EXPECT_EQ(FreeCount(), 0);
    // Checked after each refusal: a failed initialisation must leave neither slots nor textures
    // behind, and the next row starts from the same state.
    EXPECT_EQ(sim::live_texture_count(), 0u);
  }

  // Zero samples is an invalid argument here, while the extended call above reports its own code
  // for two zero counts.
  EXPECT_EQ(allocator_->InitializeSampleAllocator(0, VideoType(MFVideoFormat_RGB32)), E_INVALIDARG);
  ASSERT_EQ(allocator_->InitializeSampleAllocator(2, VideoType(MFVideoFormat_RGB32)), S_OK);
  // An initialised allocator has to be uninitialised before it can be set up again. The refusal
  // leaves the two existing samples in place.
  EXPECT_EQ(allocator_->InitializeSampleAllocator(2, VideoType(MFVideoFormat_RGB32)),
            static_cast<HRESULT>(0xA76508FF));
  EXPECT_EQ(FreeCount(), 2);
  EXPECT_EQ(allocator_->AllocateSample(nullptr), E_POINTER);
  EXPECT_EQ(callback_->GetFreeSampleCount(nullptr), E_POINTER);
  EXPECT_EQ(engine_->Invoke(nullptr), E_INVALIDARG);
  DWORD flags = 0, queue = 0;
  EXPECT_EQ(engine_->GetParameters(&flags, &queue), E_NOTIMPL);

  // Without a device manager.
  CComObject<CVideoSampleAllocator> *bare = nullptr;
  ASSERT_EQ(CVideoSampleAllocator::CreateInstance(&bare), S_OK);
  // The new object starts with no references; this pointer takes the first one and frees the
  // object at the end.
  CComPtr<IMFVideoSampleAllocatorEx> other(bare);
  EXPECT_EQ(other->InitializeSampleAllocator(1, VideoType(MFVideoFormat_RGB32)), static_cast<HRESULT>(0xA7650900));
  EXPECT_EQ(other->SetDirectXManager(nullptr), E_INVALIDARG);
  // A media type is a valid COM object but no device manager, so the allocator has to check the
  // interface and not just for null.
  EXPECT_EQ(other->SetDirectXManager(no_size), E_INVALIDARG);
  EXPECT_EQ(CVideoSampleAllocator::CreateInstance(nullptr), E_POINTER);
}

TEST_F(VideoSampleAllocator, AnswersItsOwnIdentifierWithItselfButNotItsCallbackPart) {
  IUnknown *unknown = allocator_.p;
  void *self = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_CVideoSampleAllocator, &self), S_OK);
  // The query returns the address of the class, not of an interface, so the void pointer has to be
  // cast to the class first. The second cast then adjusts it to the base that allocator_ points
  // to; casting straight to the interface could give a wrong address.
  EXPECT_EQ(static_cast<IMFVideoSampleAllocatorEx *>(static_cast<CVideoSampleAllocator *>(self)), allocator_.p);
  unknown->Release();  // the reference the query added
  for (const IID &iid : {uuid_of<IMFVideoSampleAllocator>(), uuid_of<IMFVideoSampleAllocatorEx>(),
                         uuid_of<IMFVideoSampleAllocatorCallback>(), IID_IUnknown}) {
    CComPtr<IUnknown> answer;
    EXPECT_EQ(unknown->QueryInterface(iid, reinterpret_cast<void **>(&answer)), S_OK);
  }
  CComPtr<IUnknown> callback;
  // The allocator has an Invoke method, called directly in the test before, but does not offer
  // that callback interface to outside callers.
  EXPECT_EQ(unknown->QueryInterface(uuid_of<IMFAsyncCallback>(), reinterpret_cast<void **>(&callback)),
            E_NOINTERFACE);
}

}  // namespace
