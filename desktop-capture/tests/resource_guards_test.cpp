// The Direct3D/DXGI guards and texture helpers on the simulated adapter:
// each guard gives back what it took on every way out of its scope, and
// sharing a texture leaves no handle open.
#include <stdexcept>

#include "DesktopCapture/ResourceGuards.h"
#include "DesktopCapture/TextureHelpers.h"
#include "engine_fixture.h"
#include "sim/graphics.h"

using namespace DesktopCapture;

namespace {

// Adds factories for simulated adapters, devices and textures. TearDown fails the test if the
// simulation recorded misuse of the API, so a stray release or unmap counts even where the test
// body does not look for it.
class Graphics : public Engine {
 protected:
  void TearDown() override {
    const auto violations = sim::graphics_violations();
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(violations.empty()) << violations.front();
    Engine::TearDown();
  }

  static CComPtr<IDXGIAdapter1> Adapter(UINT index) {
    CComPtr<IDXGIFactory1> factory;
    EXPECT_EQ(CreateDXGIFactory1(uuid_of<IDXGIFactory1>(), reinterpret_cast<void **>(&factory)), S_OK);
    CComPtr<IDXGIAdapter1> adapter;
    EXPECT_EQ(factory->EnumAdapters1(index, &adapter), S_OK);
    return adapter;
  }

  static CComPtr<ID3D11Device> Device(UINT adapter_index = 0) {
    CComPtr<ID3D11Device> device;
    // D3D11CreateDevice accepts an explicit adapter only together with D3D_DRIVER_TYPE_UNKNOWN.
    EXPECT_EQ(D3D11CreateDevice(Adapter(adapter_index), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                                D3D11_SDK_VERSION, &device, nullptr, nullptr),
              S_OK);
    return device;
  }

  static CComPtr<ID3D11Texture2D> Texture(ID3D11Device *device, UINT misc, D3D11_USAGE usage = D3D11_USAGE_DEFAULT,
                                          UINT cpu = 0) {
    // A 4x4 texture with one mip level and one array slice; the tests vary only the sharing flags,
    // the usage and the CPU access.
    const D3D11_TEXTURE2D_DESC desc{4, 4, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, usage, 0, cpu, misc};
    CComPtr<ID3D11Texture2D> texture;
    EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, &texture), S_OK);
    return texture;
  }

  static CComPtr<IDXGIKeyedMutex> MutexOf(ID3D11Texture2D *texture) {
    CComPtr<IDXGIKeyedMutex> mutex;
    QueryKeyedMutex(mutex, texture);
    return mutex;
  }
};

TEST_F(Graphics, HelpersReadKeyedMutexDeviceAndContext) {
  auto device = Device();
  struct Case {
    UINT misc;
    // True exactly where bit 0x100 is set: 0x900 contains it, 0x802 and the plain shared flag do
    // not.
    bool keyed;
  } cases[] = {{0, false}, {D3D11_RESOURCE_MISC_SHARED, false}, {0x802, false}, {0x100, true}, {0x900, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.misc);
    auto texture = Texture(device, c.misc);
    EXPECT_EQ(HasKeyedMutex(texture), c.keyed);
    CComPtr<IDXGIKeyedMutex> holder = MutexOf(Texture(device, 0x100));  // replaced or emptied below
    if (c.keyed) {
      QueryKeyedMutex(holder, texture);
      // Mutex and texture are two interfaces of one object, so identity has to be compared through
      // IsEqualObject, not by pointer value.
      EXPECT_TRUE(holder.IsEqualObject(texture));
    } else {
      try {
        QueryKeyedMutex(holder, texture);
        ADD_FAILURE() << "no E_NOINTERFACE";
      } catch (const CAtlException &e) {
        EXPECT_EQ(static_cast<HRESULT>(e), E_NOINTERFACE);
      }
      EXPECT_FALSE(holder) << "the holder keeps no earlier mutex";
    }
    // A null texture empties the holder without raising, unlike a texture that has no keyed mutex.
    QueryKeyedMutex(holder, nullptr);
    EXPECT_FALSE(holder);
    EXPECT_TRUE(GetResourceDevice(texture).IsEqualObject(device));
  }
  EXPECT_FALSE(HasKeyedMutex(nullptr));
  EXPECT_FALSE(GetResourceDevice(nullptr));
  EXPECT_FALSE(GetImmediateContext(nullptr));
  CComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(&context);
  EXPECT_TRUE(GetImmediateContext(device).IsEqualObject(context));
}

// Opened on the other device and the same storage; the NT handle is closed
// again whether the open succeeds or fails.
TEST_F(Graphics, OpenSharedTextureClosesItsHandleOnEveryPath) {
  auto second = sim::default_adapter();
  // A different LUID makes this a separate adapter. The list is installed before the devices are
  // created, since Device looks adapters up by index.
  second.luid = {0x0000C3A2, 0};
  sim::set_adapters({sim::default_adapter(), second});
  auto a = Device(0);
  auto b = Device(0);
  auto foreign = Device(1);
  // Baseline before the loop creates anything: with one texture and its opened view alive the
  // count must be exactly one higher.
  const std::size_t textures = sim::live_texture_count();
  for (const UINT misc : {UINT{D3D11_RESOURCE_MISC_SHARED}, UINT{0x100}, UINT{0x802}, UINT{0x900}}) {
    SCOPED_TRACE(misc);
    auto texture = Texture(a, misc);
    {
      auto opened = OpenSharedTexture(texture, b);
      ASSERT_TRUE(opened);
      EXPECT_TRUE(GetResourceDevice(opened).IsEqualObject(b));
      EXPECT_EQ(sim::live_texture_count(), textures + 1) << "one storage, two views";
      D3D11_TEXTURE2D_DESC desc;
      opened->GetDesc(&desc);
      EXPECT_EQ(desc.MiscFlags, misc);
    }
    EXPECT_EQ(sim::open_handle_count(sim::HandleKind::SharedResource), 0u);
    try {
      // A device on the other adapter makes the open fail after sharing was set up, which
      // exercises the error path's handle cleanup.
      OpenSharedTexture(texture, foreign);
      ADD_FAILURE() << "opened on another adapter";
    } catch (const CAtlException &e) {
      EXPECT_EQ(static_cast<HRESULT>(e), E_INVALIDARG);
    }
    EXPECT_EQ(sim::open_handle_count(sim::HandleKind::SharedResource), 0u);
  }
  auto unshared = Texture(a, 0);
  // The casts give both entries the same type. A texture without sharing flags yields E_INVALIDARG
  // and a null one E_POINTER.
  for (ID3D11Texture2D *bad : {static_cast<ID3D11Texture2D *>(unshared), static_cast<ID3D11Texture2D *>(nullptr)}) {
    try {
      OpenSharedTexture(bad, b);
      ADD_FAILURE() << "an unshared texture was opened";
    } catch (const CAtlException &e) {
      EXPECT_EQ(static_cast<HRESULT>(e), bad ? E_INVALIDARG : E_POINTER);
    }
  }
}

// While one device's guard holds the mutex the other device cannot have it;
// leaving the scope, by return or by a raised failure, gives it back.
TEST_F(Graphics, KeyedMutexLockReleasesOnScopeExit) {
  auto a = Device();
  auto b = Device();
  auto texture = Texture(a, 0x100);
  // The opened texture is a temporary; the mutex is an interface of the same object and keeps it
  // alive after this statement.
  auto on_b = MutexOf(OpenSharedTexture(texture, b));
  auto on_a = MutexOf(texture);
  // Probes with a zero timeout and gives the mutex straight back with the same key, so asking does
  // not change who can take it next.
  const auto b_can_take = [&] {
    const HRESULT hr = on_b->AcquireSync(0, 0);
    if (hr == S_OK) {
      EXPECT_EQ(on_b->ReleaseSync(0), S_OK);
    }
    // Compares with S_OK because a keyed mutex reports a timeout with a code that SUCCEEDED would
    // accept.
    return hr == S_OK;
  };

  {
    CKeyedMutexLock lock;
    ASSERT_EQ(lock.Acquire(on_a, 0, 0), S_OK);
    EXPECT_TRUE(lock.IsAcquired());
    EXPECT_FALSE(b_can_take());
    // A guard that times out holds nothing and gives nothing back.
    CKeyedMutexLock waiting;
    EXPECT_EQ(waiting.Acquire(on_b, 0, 0), DXGI_WAIT_TIMEOUT);
    EXPECT_FALSE(waiting.IsAcquired());
  }
  EXPECT_TRUE(b_can_take());

  try {
    CKeyedMutexLock lock;
    ASSERT_EQ(lock.Acquire(on_a, 0, 0), S_OK);
    // Unwinding destroys the lock before the handler runs, so the mutex is already free when the
    // next check probes it.
    throw std::runtime_error("failure inside the locked region");
  } catch (const std::runtime_error &) {
  }
  EXPECT_TRUE(b_can_take());

  // Release gives it back at once; the destructor then does nothing more,
  // even with the other device holding the mutex meanwhile.
  {
    CKeyedMutexLock lock;
    ASSERT_EQ(lock.Acquire(on_a, 0, 0), S_OK);
    lock.Release();
    EXPECT_FALSE(lock.IsAcquired());
    ASSERT_EQ(on_b->AcquireSync(0, 0), S_OK);
  }
  EXPECT_EQ(on_b->ReleaseSync(0), S_OK) << "still held by the other device";

  CKeyedMutexLock none;
  EXPECT_EQ(none.Acquire(nullptr, 0, 0), E_POINTER);
}

// A held frame blocks the next acquisition; the guard hands it back when it
// goes, and a guard whose acquisition failed hands back nothing.
TEST_F(Graphics, DuplicationFrameIsReleasedOnScopeExit) {
  auto device = Device();
  CComPtr<IDXGIOutput> output;
  ASSERT_EQ(Adapter(0)->EnumOutputs(0, &output), S_OK);
  // CComQIPtr queries for IDXGIOutput1 and stays null if the output lacks it, which the next line
  // checks.
  CComQIPtr<IDXGIOutput1> output1(output);
  ASSERT_TRUE(output1);
  CComPtr<IDXGIOutputDuplication> duplication;
  ASSERT_EQ(output1->DuplicateOutput(device, &duplication), S_OK);
  // Counted after the duplication exists, so whatever it holds itself is part of the baseline and
  // only a frame's texture would raise the count.
  const std::size_t textures = sim::live_texture_count();
  DXGI_OUTDUPL_FRAME_INFO info{};
  {
    CDuplicationFrame frame(duplication, 0, &info);
    ASSERT_EQ(frame.GetResult(), S_OK);
    EXPECT_TRUE(frame.GetResource() != nullptr);
    {
      CDuplicationFrame second(duplication, 0, &info);
      EXPECT_EQ(second.GetResult(), DXGI_ERROR_INVALID_CALL);
      EXPECT_TRUE(second.GetResource() == nullptr);
    }
    // The second guard has gone by now. Had it released a frame it never acquired, this
    // acquisition would no longer meet a held frame.
    CDuplicationFrame third(duplication, 0, &info);
    EXPECT_EQ(third.GetResult(), DXGI_ERROR_INVALID_CALL) << "the failed guard gave back the held frame";
  }
  EXPECT_EQ(sim::live_texture_count(), textures);
  {
    // The two errors tell the states apart: a timeout means the frame was returned and nothing new
    // has been drawn, while DXGI_ERROR_INVALID_CALL would mean it is still held.
    CDuplicationFrame idle(duplication, 0, &info);
    EXPECT_EQ(idle.GetResult(), DXGI_ERROR_WAIT_TIMEOUT) << "the frame was not given back";
  }
  // A new desktop image gives the next acquisition something to return. That guard is a temporary,
  // so its frame goes back at the end of the statement.
  sim::present_desktop("\\\\.\\DISPLAY1");
  EXPECT_EQ(CDuplicationFrame(duplication, 0, &info).GetResult(), S_OK);
  EXPECT_EQ(CDuplicationFrame(nullptr, 0, &info).GetResult(), E_POINTER);
  duplication.Release();
  EXPECT_EQ(sim::live_duplication_count("\\\\.\\DISPLAY1"), 0u) << "a guard kept the duplication";
}

// Unmapped when the guard goes, also when it maps again; after a failed Map
// the guard holds nothing (a stray Unmap would be recorded as misuse).
TEST_F(Graphics, MappedSubresourceIsUnmappedOnScopeExit) {
  auto device = Device();
  auto context = GetImmediateContext(device);
  auto staging = Texture(device, 0, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE);
  {
    CMappedSubresource mapped;
    mapped.Map(context, staging, 0, D3D11_MAP_WRITE);
    ASSERT_TRUE(mapped.GetMapping().pData != nullptr);
    static_cast<BYTE *>(mapped.GetMapping().pData)[0] = 0x5A;
    // The same guard maps again while its first mapping is open, so it has to unmap that one
    // first. Reading 0x5A back shows that the write reached the texture.
    mapped.Map(context, staging, 0, D3D11_MAP_READ);
    EXPECT_EQ(static_cast<const BYTE *>(mapped.GetMapping().pData)[0], 0x5A);
  }
  D3D11_MAPPED_SUBRESOURCE direct{};
  // A subresource that is still mapped cannot be mapped again, so success here proves that the
  // guard unmapped it. This mapping has no guard and is undone by hand.
  ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &direct), S_OK) << "left mapped";
  context->Unmap(staging, 0);

  try {
    CMappedSubresource mapped;
    mapped.Map(context, staging, 0, D3D11_MAP_READ);
    // Armed after the first Map, so the second one fails while the guard already has a mapping to
    // give up. The failure is used up by that call, and the direct Map below succeeds.
    sim::fail_call("ID3D11DeviceContext::Map", static_cast<DWORD>(DXGI_ERROR_DEVICE_REMOVED));
    mapped.Map(context, staging, 0, D3D11_MAP_READ);
    ADD_FAILURE() << "the failing Map was not raised";
  } catch (const CAtlException &e) {
    EXPECT_EQ(static_cast<HRESULT>(e), DXGI_ERROR_DEVICE_REMOVED);
  }
  ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &direct), S_OK) << "left mapped after a failed Map";
  context->Unmap(staging, 0);
}

}  // namespace
