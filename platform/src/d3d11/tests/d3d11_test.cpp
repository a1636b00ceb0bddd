/*
 * Exercises the simulated DXGI and D3D11 layer through its public interfaces, from adapters and
 * devices to textures, sharing, keyed mutexes and video processing. The sim functions set up the
 * machine beforehand (adapters, monitors, forced failures) and afterwards show what was recorded
 * or is still alive. Misuse shows up in two ways, as an error code and as an entry in
 * sim::graphics_violations, and a void call such as CopyResource has only the second. Tests that
 * cause violations on purpose finish with sim::reset. Ref holds the COM references, so scopes and
 * resets decide when an object goes.
 */
#include <atomic>
#include <thread>

#include "graphics_fixture.h"
#include "win/kernel32/handles.h"
#include "win/kernel32/synch.h"

namespace {

using Default = Graphics;

// Fixes the default machine that the other tests start from: index 1 finds neither a second
// adapter nor a second output.
TEST_F(Default, OneNvencAdapterWithOneFullHdOutputAndOneRenderEndpoint) {
  Ref<IDXGIFactory1> factory;
  ASSERT_EQ(CreateDXGIFactory1(uuid_of<IDXGIFactory1>(), factory.put_void()), S_OK);
  Ref<IDXGIAdapter1> first;
  ASSERT_EQ(factory->EnumAdapters1(0, first.put()), S_OK);
  Ref<IDXGIAdapter1> none;
  EXPECT_EQ(factory->EnumAdapters1(1, none.put()), DXGI_ERROR_NOT_FOUND);
  DXGI_ADAPTER_DESC1 d;
  ASSERT_EQ(first->GetDesc1(&d), S_OK);
  EXPECT_EQ(d.VendorId, 0x10DEu);
  EXPECT_EQ(d.Flags, DXGI_ADAPTER_FLAG_NONE);
  // Devices and shared textures are matched to adapters by LUID, so an all-zero one would be no
  // use as an identity; either half may be zero alone.
  EXPECT_TRUE(d.AdapterLuid.LowPart != 0 || d.AdapterLuid.HighPart != 0);
  EXPECT_TRUE(sim::adapters().front().nvenc);

  Ref<IDXGIOutput> output;
  ASSERT_EQ(first->EnumOutputs(0, output.put()), S_OK);
  Ref<IDXGIOutput> second;
  EXPECT_EQ(first->EnumOutputs(1, second.put()), DXGI_ERROR_NOT_FOUND);
  DXGI_OUTPUT_DESC od;
  ASSERT_EQ(output->GetDesc(&od), S_OK);
  EXPECT_EQ(std::u16string(od.DeviceName), u"\\\\.\\DISPLAY1");
  EXPECT_EQ(od.DesktopCoordinates.right, 1920);
  EXPECT_EQ(od.DesktopCoordinates.bottom, 1080);
  EXPECT_TRUE(od.AttachedToDesktop);
  // The output is the user32 monitor.
  MONITORINFO info{sizeof(MONITORINFO), {}, {}, 0};
  ASSERT_TRUE(GetMonitorInfoW(od.Monitor, &info));
  EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);
  EXPECT_TRUE(output.as<IDXGIOutput1>());

  ASSERT_EQ(sim::render_endpoints().size(), 1u);
  EXPECT_TRUE(sim::render_endpoints().front().is_default);
}

// Three adapters are listed in an order that differs from the order by preference, so the test can
// tell sorting from plain listing.
TEST_F(Default, FactoriesSeeTopologyChangesAndGpuPreference) {
  sim::Adapter integrated = sim::default_adapter();
  integrated.description = u"Integrated";
  integrated.vendor_id = 0x8086;
  // Each added adapter gets its own LUID and instance id, because the copies of default_adapter
  // would otherwise share them.
  integrated.luid = {0x1111, 0};
  integrated.instance_id = "PCI\\VEN_8086&DEV_9BC4\\3&11583659&0&10";
  sim::Adapter basic = sim::default_adapter();
  basic.description = u"Basic Render";
  basic.software = true;
  basic.luid = {0x2222, 0};
  basic.instance_id = "ROOT\\BASICRENDER\\0000";
  Ref<IDXGIFactory6> factory;
  ASSERT_EQ(CreateDXGIFactory2(0, uuid_of<IDXGIFactory6>(), factory.put_void()), S_OK);
  EXPECT_TRUE(factory->IsCurrent());
  sim::set_adapters({integrated, sim::default_adapter(), basic});
  // The factory was made before the change and reports that its view is out of date; it has to be
  // created again to enumerate the new adapters.
  EXPECT_FALSE(factory->IsCurrent());
  // SetupAPI lists each adapter's display node.
  EXPECT_EQ(sim::devices().size(), 3u);

  ASSERT_EQ(CreateDXGIFactory2(0, uuid_of<IDXGIFactory6>(), factory.put_void()), S_OK);
  // Folds three outcomes into one number: the vendor id, 0 for a software adapter, or the failed
  // HRESULT as an unsigned value. That lets each expectation be a single comparison.
  auto vendor_at = [&](UINT index, DXGI_GPU_PREFERENCE preference) -> UINT {
    Ref<IDXGIAdapter1> a;
    const HRESULT hr = factory->EnumAdapterByGpuPreference(index, preference, uuid_of<IDXGIAdapter1>(), a.put_void());
    if (hr != S_OK) return static_cast<UINT>(hr);
    DXGI_ADAPTER_DESC1 d;
    a->GetDesc1(&d);
    return d.Flags == DXGI_ADAPTER_FLAG_SOFTWARE ? 0 : d.VendorId;
  };
  EXPECT_EQ(vendor_at(0, DXGI_GPU_PREFERENCE_MINIMUM_POWER), 0x8086u);
  // The default adapter is second in the list but comes first for high performance.
  EXPECT_EQ(vendor_at(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE), 0x10DEu);
  // The software adapter sorts last, at index 2 of three, and index 3 is past the end.
  EXPECT_EQ(vendor_at(2, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE), 0u);
  EXPECT_EQ(vendor_at(3, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE), static_cast<UINT>(DXGI_ERROR_NOT_FOUND));

  // The last value of the second monitor, 1, is the index of the adapter it hangs on. Its left
  // edge at 1920 puts it directly right of the primary monitor.
  sim::set_monitors({{{0, 0, 1920, 1080}, true}, {{1920, 0, 3840, 1080}, false, {}, 96, 96, {}, {}, 1}});
  EXPECT_FALSE(factory->IsCurrent());
  // The second monitor is the second adapter's output.
  Ref<IDXGIFactory1> fresh;
  ASSERT_EQ(CreateDXGIFactory1(uuid_of<IDXGIFactory1>(), fresh.put_void()), S_OK);
  Ref<IDXGIAdapter1> nvidia;
  ASSERT_EQ(fresh->EnumAdapters1(1, nvidia.put()), S_OK);
  Ref<IDXGIOutput> output;
  ASSERT_EQ(nvidia->EnumOutputs(0, output.put()), S_OK);
  DXGI_OUTPUT_DESC od;
  output->GetDesc(&od);
  // Display names are numbered over the whole desktop: this is output 0 of its adapter, yet its
  // name ends in 2.
  EXPECT_EQ(std::u16string(od.DeviceName), u"\\\\.\\DISPLAY2");
}

TEST_F(Graphics, DeviceCreationArguments) {
  auto a = adapter();
  const D3D_FEATURE_LEVEL nine[] = {D3D_FEATURE_LEVEL_12_1, D3D_FEATURE_LEVEL_12_0, D3D_FEATURE_LEVEL_11_1,
                                    D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0,
                                    D3D_FEATURE_LEVEL_9_3,  D3D_FEATURE_LEVEL_9_2,  D3D_FEATURE_LEVEL_9_1};
  // Each row is one call. The level is compared only when S_OK is expected, so refused rows leave
  // it empty. An explicit adapter needs the unknown driver type, and a null adapter needs a real
  // type such as hardware.
  struct Case {
    const char *name;
    IDXGIAdapter *adapter;
    D3D_DRIVER_TYPE type;
    UINT flags;
    UINT sdk;
    HRESULT result;
    D3D_FEATURE_LEVEL level;
  } cases[] = {
      {"adapter, unknown type", a.get(), D3D_DRIVER_TYPE_UNKNOWN, 0, 7, S_OK, D3D_FEATURE_LEVEL_12_1},
      {"single-threaded", a.get(), D3D_DRIVER_TYPE_UNKNOWN, 1, 7, S_OK, D3D_FEATURE_LEVEL_12_1},
      {"BGRA", a.get(), D3D_DRIVER_TYPE_UNKNOWN, 0x20, 7, S_OK, D3D_FEATURE_LEVEL_12_1},
      {"video", a.get(), D3D_DRIVER_TYPE_UNKNOWN, 0x800, 7, S_OK, D3D_FEATURE_LEVEL_12_1},
      {"adapter with hardware type", a.get(), D3D_DRIVER_TYPE_HARDWARE, 0, 7, E_INVALIDARG, {}},
      {"no adapter, hardware", nullptr, D3D_DRIVER_TYPE_HARDWARE, 0, 7, S_OK, D3D_FEATURE_LEVEL_12_1},
      {"unknown flag", a.get(), D3D_DRIVER_TYPE_UNKNOWN, 0x2, 7, E_INVALIDARG, {}},
      {"other SDK", a.get(), D3D_DRIVER_TYPE_UNKNOWN, 0, 8, E_INVALIDARG, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Ref<ID3D11Device> device;
    D3D_FEATURE_LEVEL level{};
    // The same list of nine levels is passed each time, highest first, so the default adapter
    // should answer with its first entry.
    EXPECT_EQ(D3D11CreateDevice(c.adapter, c.type, nullptr, c.flags, nine, 9, c.sdk, device.put(), &level, nullptr),
              c.result);
    if (c.result == S_OK) {
      EXPECT_EQ(level, c.level);
      EXPECT_EQ(device->GetFeatureLevel(), c.level);
    }
  }

  // A weaker adapter picks the first level it reaches; one that fails says so.
  sim::Adapter old = sim::default_adapter();
  old.feature_level = D3D_FEATURE_LEVEL_10_1;
  old.video_processor = false;
  sim::Adapter broken = sim::default_adapter();
  // A different LUID keeps the failing adapter apart from the first one, which has the default
  // LUID.
  broken.luid = {7, 0};
  broken.device_creation_failure = DXGI_ERROR_DEVICE_REMOVED;
  sim::set_adapters({old, broken});
  Ref<ID3D11Device> device;
  D3D_FEATURE_LEVEL level{};
  ASSERT_EQ(D3D11CreateDevice(adapter(0).get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nine, 9, 7, device.put(), &level,
                              nullptr),
            S_OK);
  // The first four levels of the list, 12_1 to 11_0, are above what this adapter reaches, so the
  // fifth is chosen.
  EXPECT_EQ(level, D3D_FEATURE_LEVEL_10_1);
  // Without a video processor in the adapter the device does not answer for the video interface at
  // all.
  EXPECT_FALSE(device.as<ID3D11VideoDevice>());
  // Only the first three levels are offered, 12_1 to 11_1; none is within reach of a 10_1 adapter,
  // so there is nothing to fall back on.
  EXPECT_EQ(D3D11CreateDevice(adapter(0).get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nine, 3, 7, device.put(),
                              nullptr, nullptr),
            DXGI_ERROR_UNSUPPORTED);
  EXPECT_EQ(D3D11CreateDevice(adapter(1).get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nine, 9, 7, device.put(),
                              nullptr, nullptr),
            DXGI_ERROR_DEVICE_REMOVED);
  // Makes the named call fail with the given code, although the arguments below are valid.
  sim::fail_call("D3D11CreateDevice", static_cast<DWORD>(E_OUTOFMEMORY));
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, 7, device.put(), nullptr,
                              nullptr),
            E_OUTOFMEMORY);
}

TEST_F(Graphics, DeviceFacesAndFormatSupport) {
  auto d = device();
  Ref<IDXGIDevice> dxgi = d.device.as<IDXGIDevice>();
  ASSERT_TRUE(dxgi);
  Ref<IDXGIAdapter> a;
  ASSERT_EQ(dxgi->GetAdapter(a.put()), S_OK);
  DXGI_ADAPTER_DESC ad;
  a->GetDesc(&ad);
  EXPECT_EQ(ad.VendorId, 0x10DEu);
  Ref<ID3D10Multithread> mt = d.device.as<ID3D10Multithread>();
  ASSERT_TRUE(mt);
  // The return value is the state before the call, so false is expected here even though
  // protection is now on.
  EXPECT_FALSE(mt->SetMultithreadProtected(TRUE));
  EXPECT_TRUE(mt->GetMultithreadProtected());
  EXPECT_TRUE(d.context.as<ID3D11DeviceContext3>());
  EXPECT_TRUE(d.context.as<ID3D11VideoContext>());
  EXPECT_TRUE(d.device.as<ID3D11Device1>());

  UINT support = 0;
  ASSERT_EQ(d.device->CheckFormatSupport(DXGI_FORMAT_NV12, &support), S_OK);
  // Only one bit is compared, which leaves the format free to report other kinds of support.
  EXPECT_EQ(support & D3D11_FORMAT_SUPPORT_VIDEO_PROCESSOR_OUTPUT, D3D11_FORMAT_SUPPORT_VIDEO_PROCESSOR_OUTPUT);
  ASSERT_EQ(d.device->CheckFormatSupport(DXGI_FORMAT_B8G8R8A8_UNORM, &support), S_OK);
  EXPECT_EQ(support & D3D11_FORMAT_SUPPORT_VIDEO_PROCESSOR_INPUT, D3D11_FORMAT_SUPPORT_VIDEO_PROCESSOR_INPUT);
  sim::Adapter plain = sim::default_adapter();
  plain.video_processor = false;
  sim::set_adapters({plain});
  // A new device is needed, because the first one keeps the adapter it was created with. The query
  // itself still succeeds; only the two video bits are missing.
  auto e = device();
  ASSERT_EQ(e.device->CheckFormatSupport(DXGI_FORMAT_NV12, &support), S_OK);
  EXPECT_EQ(support & (D3D11_FORMAT_SUPPORT_VIDEO_PROCESSOR_OUTPUT | D3D11_FORMAT_SUPPORT_VIDEO_PROCESSOR_INPUT), 0u);
}

TEST_F(Graphics, TextureDescriptionsAreChecked) {
  auto d = device();
  const std::uint32_t pixels[4] = {};
  // The row pitch is 8 bytes, two BGRA pixels of 4 bytes each.
  const D3D11_SUBRESOURCE_DATA data{pixels, 8, 0};
  // Most rows change one thing from the valid 2 by 2 description, so a wrong result points to one
  // rule. The hex values are misc flags: 0x2 is shared, 0x100 keyed mutex and 0x800 NT handle. So
  // 0x102 combines the two sharing modes, while 0x802 and 0x900 add an NT handle to one of them.
  struct Case {
    const char *name;
    D3D11_TEXTURE2D_DESC desc;
    bool with_data;
    HRESULT result;
  } cases[] = {
      {"BGRA default", desc(2, 2), false, S_OK},
      {"NV12 default", desc(2, 2, DXGI_FORMAT_NV12), false, S_OK},
      {"NV12 odd width", desc(3, 2, DXGI_FORMAT_NV12), false, E_INVALIDARG},
      {"unknown format", desc(2, 2, DXGI_FORMAT_UNKNOWN), false, E_INVALIDARG},
      {"zero size", desc(0, 2), false, E_INVALIDARG},
      {"immutable without data", desc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_IMMUTABLE), false, E_INVALIDARG},
      {"immutable with data", desc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_IMMUTABLE), true, S_OK},
      {"default with CPU access", desc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0, D3D11_CPU_ACCESS_READ),
       false, E_INVALIDARG},
      {"staging without CPU access", desc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_STAGING), false, E_INVALIDARG},
      {"staging bound", desc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_STAGING, D3D11_BIND_RENDER_TARGET,
                             D3D11_CPU_ACCESS_READ),
       false, E_INVALIDARG},
      {"dynamic for reading", desc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DYNAMIC, 0, D3D11_CPU_ACCESS_READ),
       false, E_INVALIDARG},
      {"both shared flags", desc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0, 0, 0x102), false,
       E_INVALIDARG},
      {"NT handle alone", desc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0, 0, 0x800), false, E_INVALIDARG},
      {"NT handle with shared", desc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0, 0, 0x802), false, S_OK},
      {"NT handle with keyed mutex", desc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0, 0, 0x900), false,
       S_OK},
      {"shared staging", desc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0x2),
       false, E_INVALIDARG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Ref<ID3D11Texture2D> t;
    EXPECT_EQ(d.device->CreateTexture2D(&c.desc, c.with_data ? &data : nullptr, t.put()), c.result);
    // A refused description must also leave the output pointer empty.
    EXPECT_EQ(static_cast<bool>(t), c.result == S_OK);
  }
  Ref<ID3D11Texture2D> t;
  EXPECT_EQ(d.device->CreateTexture2D(nullptr, nullptr, t.put()), E_INVALIDARG);
}

TEST_F(Graphics, Nv12MapPutsChromaAfterLumaRowsAtTheRoundedPitch) {
  auto d = device();
  // 100 pixels wide: a row is 100 bytes, the pitch 256.
  std::vector<std::uint8_t> init(100 * 6);
  // Six rows of 100 bytes: bytes 0 to 399 are the four luma rows with values 0 to 3, bytes 400 to
  // 599 the two chroma rows with values 4 and 5.
  for (std::size_t i = 0; i < init.size(); ++i) init[i] = static_cast<std::uint8_t>(i / 100);  // row number
  const D3D11_SUBRESOURCE_DATA data{init.data(), 100, 0};
  auto source = texture(d.device.get(), desc(100, 4, DXGI_FORMAT_NV12), &data);
  // The source has no CPU access, so its content can be read only through a copy into a staging
  // texture.
  auto staging = texture(d.device.get(), desc(100, 4, DXGI_FORMAT_NV12, D3D11_USAGE_STAGING, 0,
                                              D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE));
  d.context->CopyResource(staging.get(), source.get());
  D3D11_MAPPED_SUBRESOURCE m;
  ASSERT_EQ(d.context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m), S_OK);
  EXPECT_EQ(m.RowPitch, 256u);
  const auto *bytes = static_cast<const std::uint8_t *>(m.pData);
  for (int row = 0; row < 6; ++row) {
    // Rows 4 and 5 are chroma and begin at byte 4 * 256 = 1024, directly after the luma rows.
    // Checking the first and last byte of each row would catch a copy that used 100 as the pitch
    // on both sides.
    EXPECT_EQ(bytes[row * 256], row) << row;
    EXPECT_EQ(bytes[row * 256 + 99], row) << row;
  }
  // Map misuse: a second Map, and a read of a texture the CPU cannot read.
  D3D11_MAPPED_SUBRESOURCE again;
  EXPECT_EQ(d.context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &again), E_INVALIDARG);
  // The failed second Map did not end the first, so one Unmap is still due.
  d.context->Unmap(staging.get(), 0);
  EXPECT_EQ(d.context->Map(source.get(), 0, D3D11_MAP_READ, 0, &again), E_INVALIDARG);
  // One record for each of the two refused maps.
  EXPECT_EQ(sim::graphics_violations().size(), 2u);
  sim::reset();  // the misuse above was on purpose
}

TEST_F(Graphics, CopiesClampTheirBoxesAndUpdateWritesARegion) {
  auto d = device();
  std::vector<std::uint32_t> values(4 * 4);
  // Pixels count from 1, so a 0 in a result always means a pixel that was not written.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint32_t>(i + 1);
  const D3D11_SUBRESOURCE_DATA data{values.data(), 16, 0};
  auto source = texture(d.device.get(), desc(4, 4), &data);
  auto target = texture(d.device.get(), desc(3, 3));
  // The box reaches past the source; placed at (1, 1) it also reaches past the target.
  const D3D11_BOX box{2, 2, 0, 9, 9, 1};
  d.context->CopySubresourceRegion(target.get(), 0, 1, 1, 0, source.get(), 0, &box);
  auto bytes = read_back(d.device.get(), d.context.get(), target.get());
  std::vector<std::uint32_t> got(9);
  // Nine pixels of 4 bytes. The rows come back from read_back without pitch padding, so a straight
  // copy works.
  std::memcpy(got.data(), bytes.data(), 36);
  // The box shrinks to columns 2 to 3 and rows 2 to 3 of the source, which hold 11, 12, 15 and 16.
  // Placed at (1, 1), these fill the lower right corner of the 3 by 3 target, and the rest keeps
  // its initial zeros.
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 0, 0, 0, 11, 12, 0, 15, 16}));

  const std::uint32_t patch[2] = {0xAA, 0xBB};
  // Columns 1 and 2 of row 0, two pixels, which is why the patch has a row pitch of 8 bytes.
  const D3D11_BOX at{1, 0, 0, 3, 1, 1};
  d.context->UpdateSubresource(target.get(), 0, &at, patch, 8, 0);
  bytes = read_back(d.device.get(), d.context.get(), target.get());
  std::memcpy(got.data(), bytes.data(), 36);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 0xAA, 0xBB, 0, 11, 12, 0, 15, 16}));

  // A whole copy between different sizes is refused and recorded.
  d.context->CopyResource(target.get(), source.get());
  // CopyResource returns nothing, so the record is the only sign that the 4 by 4 to 3 by 3 copy
  // was refused.
  EXPECT_EQ(sim::graphics_violations().size(), 1u);
  sim::reset();
}

TEST_F(Graphics, QueriesFlushAndPrivateData) {
  auto d = device();
  // Sets how many times an ended query answers that it is not ready: two polls give S_FALSE and
  // the third gives the result.
  sim::set_query_pending_polls(2);
  Ref<ID3D11Query> query;
  const D3D11_QUERY_DESC qd{D3D11_QUERY_EVENT, 0};
  ASSERT_EQ(d.device->CreateQuery(&qd, query.put()), S_OK);
  BOOL done = FALSE;
  EXPECT_EQ(d.context->GetData(query.get(), &done, sizeof done, 0), DXGI_ERROR_INVALID_CALL);  // not ended
  d.context->End(query.get());
  EXPECT_EQ(d.context->GetData(query.get(), &done, sizeof done, 0), S_FALSE);
  EXPECT_EQ(d.context->GetData(query.get(), &done, sizeof done, 0), S_FALSE);
  EXPECT_EQ(d.context->GetData(query.get(), &done, sizeof done, 0), S_OK);
  EXPECT_TRUE(done);

  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  d.context.as<ID3D11DeviceContext3>()->Flush1(D3D11_CONTEXT_TYPE_ALL, event);
  // The timeout is zero, so the event has to be signalled by the time Flush1 returns.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);

  // Private data holding an interface keeps it alive.
  static constexpr GUID key = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  auto t = texture(d.device.get(), desc(2, 2));
  {
    // The inner scope drops the test's own reference, so afterwards only the private data of t
    // keeps this texture.
    auto other = texture(d.device.get(), desc(2, 2));
    ASSERT_EQ(t->SetPrivateDataInterface(key, static_cast<const IUnknown *>(other.get())), S_OK);
  }
  EXPECT_EQ(sim::live_texture_count(), 2u);
  IUnknown *held = nullptr;
  // Four bytes cannot hold a 64-bit pointer, so the first call must report the lack of room and
  // leave held unset.
  UINT size = 4;
  EXPECT_EQ(t->GetPrivateData(key, &size, &held), DXGI_ERROR_MORE_DATA);
  size = sizeof held;
  ASSERT_EQ(t->GetPrivateData(key, &size, &held), S_OK);
  // Gives back the reference that came with the returned pointer. Without it the texture would
  // outlive the removal below, and the last count would be 2.
  held->Release();
  // The cast picks one of the two overloads; a null object removes the entry and with it the last
  // reference to the other texture.
  ASSERT_EQ(t->SetPrivateDataInterface(key, static_cast<const IUnknown *>(nullptr)), S_OK);
  EXPECT_EQ(sim::live_texture_count(), 1u);
}

TEST_F(Graphics, NtHandleSharingKeepsOneStorageAndOneViewPerDevice) {
  auto a = device();
  auto b = device();
  auto shared = texture(a.device.get(), desc(4, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT,
                                             D3D11_BIND_RENDER_TARGET, 0, 0x900));
  HANDLE handle = nullptr;
  EXPECT_EQ(shared.as<IDXGIResource>()->GetSharedHandle(&handle), E_INVALIDARG);  // NT handles only
  ASSERT_EQ(shared.as<IDXGIResource1>()->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE,
                                                            nullptr, &handle),
            S_OK);
  EXPECT_EQ(sim::open_handle_count(sim::HandleKind::SharedResource), 1u);
  auto device1 = b.device.as<ID3D11Device1>();
  Ref<ID3D11Texture2D> view, again;
  ASSERT_EQ(device1->OpenSharedResource1(handle, uuid_of<ID3D11Texture2D>(), view.put_void()), S_OK);
  ASSERT_EQ(device1->OpenSharedResource1(handle, uuid_of<ID3D11Texture2D>(), again.put_void()), S_OK);
  // The second open returns the same object with one more reference, not a second view.
  EXPECT_EQ(view.get(), again.get());
  EXPECT_NE(view.get(), shared.get());
  // The count is of storages, not views: two Texture objects exist here, one for each device.
  EXPECT_EQ(sim::live_texture_count(), 1u);
  // The legacy open does not take NT handles.
  Ref<ID3D11Texture2D> legacy;
  EXPECT_EQ(b.device->OpenSharedResource(handle, uuid_of<ID3D11Texture2D>(), legacy.put_void()), E_INVALIDARG);

  // Another adapter's device cannot open it.
  sim::Adapter second = sim::default_adapter();
  // The new adapter differs by its LUID, and sharing is refused across adapters. The first adapter
  // stays in the list unchanged.
  second.luid = {0x5555, 0};
  second.instance_id = "PCI\\VEN_10DE&DEV_1111\\1";
  sim::set_adapters({sim::default_adapter(), second});
  auto c = device(1);
  Ref<ID3D11Device1> c1 = c.device.as<ID3D11Device1>();
  Ref<ID3D11Texture2D> foreign;
  EXPECT_EQ(c1->OpenSharedResource1(handle, uuid_of<ID3D11Texture2D>(), foreign.put_void()), E_INVALIDARG);

  // The handle keeps the storage while open; closed, it opens nothing.
  shared.reset();
  view.reset();
  again.reset();
  // All three references to the two views are gone, yet the storage stays, because the NT handle
  // is still open.
  EXPECT_EQ(sim::live_texture_count(), 1u);
  ASSERT_TRUE(CloseHandle(handle));
  EXPECT_EQ(sim::live_texture_count(), 0u);
  // The handle value is now stale and must be refused, even though the same device opened it
  // before.
  EXPECT_EQ(device1->OpenSharedResource1(handle, uuid_of<ID3D11Texture2D>(), view.put_void()), E_INVALIDARG);
}

TEST_F(Graphics, LegacyHandlesOpenTheSameStorage) {
  auto a = device();
  auto b = device();
  std::uint32_t red[4] = {0xFFFF0000, 0xFFFF0000, 0xFFFF0000, 0xFFFF0000};
  const D3D11_SUBRESOURCE_DATA data{red, 8, 0};
  auto shared = texture(a.device.get(), desc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0, 0,
                                             D3D11_RESOURCE_MISC_SHARED), &data);
  HANDLE handle = nullptr;
  ASSERT_EQ(shared.as<IDXGIResource>()->GetSharedHandle(&handle), S_OK);
  Ref<ID3D11Texture2D> view;
  ASSERT_EQ(b.device->OpenSharedResource(handle, uuid_of<ID3D11Texture2D>(), view.put_void()), S_OK);
  auto bytes = read_back(b.device.get(), b.context.get(), view.get());
  // Byte 2 is the red channel: 0xFFFF0000 is stored low byte first as 00 00 FF FF, that is blue,
  // green, red, alpha.
  EXPECT_EQ(bytes[2], 0xFF);
  EXPECT_FALSE(view.as<IDXGIKeyedMutex>());  // no keyed mutex without the flag
}

// Two devices share a keyed-mutex texture; each row is one call and what it answers.
TEST_F(Graphics, KeyedMutexHandsOverByKey) {
  auto a = device();
  auto b = device();
  auto shared = texture(a.device.get(), desc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0, 0,
                                             D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX));
  HANDLE handle = nullptr;
  ASSERT_EQ(shared.as<IDXGIResource>()->GetSharedHandle(&handle), S_OK);
  Ref<ID3D11Texture2D> other;
  ASSERT_EQ(b.device->OpenSharedResource(handle, uuid_of<ID3D11Texture2D>(), other.put_void()), S_OK);
  auto ma = shared.as<IDXGIKeyedMutex>();
  auto mb = other.as<IDXGIKeyedMutex>();
  // The wait time is used only by acquire steps. The steps depend on each other, as each one
  // starts from the state the one before it left.
  struct Step {
    IDXGIKeyedMutex *mutex;
    bool acquire;
    UINT64 key;
    DWORD ms;
    HRESULT result;
  } steps[] = {
      {ma.get(), true, 1, 0, DXGI_WAIT_TIMEOUT},        // released with key 0 at creation
      {ma.get(), true, 0, 0, S_OK},
      {ma.get(), true, 0, 0, DXGI_ERROR_INVALID_CALL},  // the holder again
      {mb.get(), false, 0, 0, DXGI_ERROR_INVALID_CALL}, // released by another
      {mb.get(), true, 0, 10, DXGI_WAIT_TIMEOUT},       // held
      {ma.get(), false, 1, 0, S_OK},
      {mb.get(), true, 0, 0, DXGI_WAIT_TIMEOUT},        // released with key 1
      {mb.get(), true, 1, 0, S_OK},
      {mb.get(), false, 0, 0, S_OK},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto &s = steps[i];
    EXPECT_EQ(s.acquire ? s.mutex->AcquireSync(s.key, s.ms) : s.mutex->ReleaseSync(s.key), s.result) << "step " << i;
  }

  // A waiter on another thread gets the texture when the key it waits for is released.
  ASSERT_EQ(ma->AcquireSync(0, 0), S_OK);
  std::atomic<HRESULT> waited{E_FAIL};
  // The thread may start waiting before or after the release below; both orders must end with
  // S_OK, so the test needs no delay. The atomic carries the result back to this thread.
  std::thread waiter([&] { waited = mb->AcquireSync(7, INFINITE); });
  ASSERT_EQ(ma->ReleaseSync(7), S_OK);
  waiter.join();
  EXPECT_EQ(waited.load(), S_OK);
  // Copies by the holder are fine; by the other device they are violations.
  auto plain = texture(b.device.get(), desc(2, 2));
  // Device b holds the mutex now although another thread acquired it: the holder is the device, so
  // a copy from this thread is in order.
  b.context->CopyResource(plain.get(), other.get());
  EXPECT_TRUE(sim::graphics_violations().empty());
  auto plain_a = texture(a.device.get(), desc(2, 2));
  a.context->CopyResource(plain_a.get(), shared.get());
  // Only the copy by device a is counted. It reads a texture held by b, and a gave it up with its
  // own release.
  EXPECT_EQ(sim::graphics_violations().size(), 1u);
  sim::reset();
}

TEST_F(Graphics, AHolderDeviceGoneLeavesTheMutexAbandoned) {
  auto a = device();
  Ref<ID3D11Texture2D> view_b;
  {
    auto b = device();
    auto shared = texture(a.device.get(), desc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0, 0,
                                               D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | 0x800));
    HANDLE handle = nullptr;
    ASSERT_EQ(shared.as<IDXGIResource1>()->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, nullptr, &handle), S_OK);
    Ref<ID3D11Texture2D> opened;
    ASSERT_EQ(b.device.as<ID3D11Device1>()->OpenSharedResource1(handle, uuid_of<ID3D11Texture2D>(), opened.put_void()),
              S_OK);
    // The handle has done its work; the opened view now keeps the storage by itself.
    CloseHandle(handle);
    ASSERT_EQ(opened.as<IDXGIKeyedMutex>()->AcquireSync(0, 0), S_OK);
    // Moves the reference out of the scope, so the storage outlives device b and its state can be
    // checked afterwards.
    view_b = std::move(shared);  // a's view survives; b and its view go
  }
  // Proves that b is really gone; if a reference to it were left, the checks below would find a
  // mutex that is merely held.
  EXPECT_EQ(sim::live_device_count(), 1u);
  auto m = view_b.as<IDXGIKeyedMutex>();
  // A second key gives the same answer in the next line, so once abandoned the key no longer
  // matters, and the acquire does not repair the mutex.
  EXPECT_EQ(m->AcquireSync(0, 0), DXGI_WAIT_ABANDONED);
  EXPECT_EQ(m->AcquireSync(5, 0), DXGI_WAIT_ABANDONED);
  EXPECT_EQ(m->ReleaseSync(0), DXGI_ERROR_INVALID_CALL);  // nobody owns it
  auto plain = texture(a.device.get(), desc(2, 2));
  a.context->CopyResource(plain.get(), view_b.get());
  EXPECT_TRUE(sim::graphics_violations().empty());
  // Access to an abandoned texture goes to its own record and is not counted as a violation.
  EXPECT_EQ(sim::abandoned_texture_accesses().size(), 1u);
}

TEST_F(Graphics, ProtectedContextsMayBeSharedByThreads) {
  auto d = device();
  // Without this, two threads inside the context at once would be recorded as a violation, and the
  // last check would fail.
  d.device.as<ID3D10Multithread>()->SetMultithreadProtected(TRUE);
  auto source = texture(d.device.get(), desc(64, 64));
  auto target = texture(d.device.get(), desc(64, 64));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      // Two threads make 200 copies each, enough for the calls to overlap if nothing kept them
      // apart.
      for (int n = 0; n < 200; ++n) d.context->CopyResource(target.get(), source.get());
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_TRUE(sim::graphics_violations().empty());
}

}  // namespace

namespace {

// Gives each test a device with its video interfaces, an enumerator for 4 by 2 content and one
// processor. The helpers make views and read pixels back. The members are released in reverse
// order, the processor first and the device last.
class VideoProcessor : public Graphics {
 protected:
  void SetUp() override {
    Graphics::SetUp();
    d_ = device();
    video_ = d_.device.as<ID3D11VideoDevice>();
    context_ = d_.context.as<ID3D11VideoContext>();
    const D3D11_VIDEO_PROCESSOR_CONTENT_DESC cd{D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE, {1, 1}, 4, 2, {1, 1}, 4, 2,
                                                D3D11_VIDEO_USAGE_OPTIMAL_SPEED};
    // The processor is created from the enumerator, so this has to succeed first; the ASSERT ends
    // the setup here if it does not.
    ASSERT_EQ(video_->CreateVideoProcessorEnumerator(&cd, enumerator_.put()), S_OK);
    ASSERT_EQ(video_->CreateVideoProcessor(enumerator_.get(), 0, processor_.put()), S_OK);
  }
  Ref<ID3D11VideoProcessorInputView> input(ID3D11Texture2D *t) {
    const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC d{0, D3D11_VPIV_DIMENSION_TEXTURE2D, {0, 0}};
    Ref<ID3D11VideoProcessorInputView> v;
    EXPECT_EQ(video_->CreateVideoProcessorInputView(t, enumerator_.get(), &d, v.put()), S_OK);
    return v;
  }
  Ref<ID3D11VideoProcessorOutputView> output(ID3D11Texture2D *t) {
    const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC d{D3D11_VPOV_DIMENSION_TEXTURE2D, {0}};
    Ref<ID3D11VideoProcessorOutputView> v;
    EXPECT_EQ(video_->CreateVideoProcessorOutputView(t, enumerator_.get(), &d, v.put()), S_OK);
    return v;
  }
  std::vector<std::uint32_t> pixels(ID3D11Texture2D *t) {
    auto bytes = read_back(d_.device.get(), d_.context.get(), t);
    // Four bytes make one BGRA pixel, in row order, so a 4 by 2 texture gives eight values.
    std::vector<std::uint32_t> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }
  DeviceAndContext d_;
  Ref<ID3D11VideoDevice> video_;
  Ref<ID3D11VideoContext> context_;
  Ref<ID3D11VideoProcessorEnumerator> enumerator_;
  Ref<ID3D11VideoProcessor> processor_;
};

// Destination rectangles exclude right and bottom; the overlay is clipped by
// the output.
TEST_F(VideoProcessor, OverlayLandsInItsExclusiveRectangle) {
  // Both colours have full alpha, so the overlay hides the frame completely where it lands.
  const std::uint32_t grey = 0xFF404040, white = 0xFFFFFFFF;
  std::vector<std::uint32_t> base(8, grey), square(4, white);
  const D3D11_SUBRESOURCE_DATA base_data{base.data(), 16, 0}, square_data{square.data(), 8, 0};
  auto frame = texture(d_.device.get(), desc(4, 2), &base_data);
  auto overlay = texture(d_.device.get(), desc(2, 2), &square_data);
  // The render-target binding is what allows an output view on this texture.
  auto target = texture(d_.device.get(), desc(4, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET));
  auto in = input(frame.get());
  auto over = input(overlay.get());
  auto out = output(target.get());
  // The expected pixels are the two rows of four, one after the other. {1, 0, 3, 2} covers columns
  // 1 and 2 in both rows; {3, 1, 5, 3} leaves only column 3 of row 1, the last pixel.
  struct Case {
    RECT dest;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      {{1, 0, 3, 2}, {grey, white, white, grey, grey, white, white, grey}},
      {{3, 1, 5, 3}, {grey, grey, grey, grey, grey, grey, grey, white}},  // clipped to one pixel
      {{-2, 0, 0, 2}, {grey, grey, grey, grey, grey, grey, grey, grey}},  // wholly outside
  };
  for (const auto &c : cases) {
    // The setting stays on the processor until the next call changes it. Stream 0 draws the whole
    // frame again on each Blt, so no overlay from an earlier case remains.
    context_->VideoProcessorSetStreamDestRect(processor_.get(), 1, TRUE, &c.dest);
    D3D11_VIDEO_PROCESSOR_STREAM streams[2] = {};
    streams[0].Enable = TRUE;
    streams[0].pInputSurface = in.get();
    streams[1].Enable = TRUE;
    streams[1].pInputSurface = over.get();
    ASSERT_EQ(context_->VideoProcessorBlt(processor_.get(), out.get(), 0, 2, streams), S_OK);
    EXPECT_EQ(pixels(target.get()), c.expected) << c.dest.left << "," << c.dest.top;
  }
  const auto settings = sim::stream_settings();
  ASSERT_EQ(settings.size(), 3u);
  EXPECT_EQ(settings[1].what, "dest rect");
  EXPECT_EQ(settings[1].stream, 1u);
  // The record holds the rectangle as it was passed: right is still 5, though the output is only 4
  // wide.
  EXPECT_EQ(settings[1].rect.right, 5);

  // Planar alpha scales the overlay's own alpha.
  const RECT all{0, 0, 4, 2};
  context_->VideoProcessorSetStreamDestRect(processor_.get(), 1, TRUE, &all);
  context_->VideoProcessorSetStreamAlpha(processor_.get(), 1, TRUE, 0.0f);
  D3D11_VIDEO_PROCESSOR_STREAM streams[2] = {};
  streams[0].Enable = TRUE;
  streams[0].pInputSurface = in.get();
  streams[1].Enable = TRUE;
  streams[1].pInputSurface = over.get();
  ASSERT_EQ(context_->VideoProcessorBlt(processor_.get(), out.get(), 0, 2, streams), S_OK);
  EXPECT_EQ(pixels(target.get()), std::vector<std::uint32_t>(8, grey));
}

// A process that runs for days sets up a processor for every stream: the record
// keeps the latest settings only.
TEST_F(VideoProcessor, TheSettingsRecordKeepsTheLatest) {
  // Each rectangle has its own right edge, 1 to 1100, so a record shows which call it came from.
  for (LONG i = 0; i < 1100; ++i) {
    const RECT r{0, 0, i + 1, 1};
    context_->VideoProcessorSetStreamDestRect(processor_.get(), 0, TRUE, &r);
  }
  const auto settings = sim::stream_settings();
  ASSERT_EQ(settings.size(), 1024u);
  // Of 1100 calls the first 76 have been dropped, so the oldest one kept has the right edge 77.
  EXPECT_EQ(settings.front().rect.right, 1100 - 1024 + 1);
  EXPECT_EQ(settings.back().rect.right, 1100);
}

TEST_F(VideoProcessor, BadViewsAndBltsAreRefused) {
  auto frame = texture(d_.device.get(), desc(4, 2));
  auto nv12 = texture(d_.device.get(), desc(4, 2, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET));
  const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC id{0, D3D11_VPIV_DIMENSION_TEXTURE2D, {0, 0}};
  const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC od{D3D11_VPOV_DIMENSION_TEXTURE2D, {0}};
  Ref<ID3D11VideoProcessorInputView> in;
  Ref<ID3D11VideoProcessorOutputView> out;
  // The roles are swapped on purpose: an NV12 texture as input, and in the next line a texture
  // without the render-target binding as output. Further down the same two textures are accepted
  // the other way round.
  EXPECT_EQ(video_->CreateVideoProcessorInputView(nv12.get(), enumerator_.get(), &id, in.put()), E_INVALIDARG);
  EXPECT_EQ(video_->CreateVideoProcessorOutputView(frame.get(), enumerator_.get(), &od, out.put()), E_INVALIDARG);
  EXPECT_EQ(video_->CreateVideoProcessorInputView(nullptr, enumerator_.get(), &id, in.put()), E_INVALIDARG);
  in = input(frame.get());
  out = output(nv12.get());
  D3D11_VIDEO_PROCESSOR_STREAM streams[3] = {};
  for (auto &s : streams) {
    s.Enable = TRUE;
    s.pInputSurface = in.get();
  }
  // Three streams are refused, while the overlay test above passes two and succeeds.
  EXPECT_EQ(context_->VideoProcessorBlt(processor_.get(), out.get(), 0, 3, streams), E_INVALIDARG);
  EXPECT_EQ(context_->VideoProcessorBlt(processor_.get(), nullptr, 0, 1, streams), E_INVALIDARG);
  // An enabled stream must have an input surface.
  streams[0].pInputSurface = nullptr;
  EXPECT_EQ(context_->VideoProcessorBlt(processor_.get(), out.get(), 0, 1, streams), E_INVALIDARG);
  sim::fail_call("ID3D11VideoContext::VideoProcessorBlt", static_cast<DWORD>(E_OUTOFMEMORY));
  // The input is restored so that the arguments are valid again and the error can come only from
  // the forced failure.
  streams[0].pInputSurface = in.get();
  EXPECT_EQ(context_->VideoProcessorBlt(processor_.get(), out.get(), 0, 1, streams), E_OUTOFMEMORY);
  // The forced failure is used up by one call, so the same Blt now succeeds.
  EXPECT_EQ(context_->VideoProcessorBlt(processor_.get(), out.get(), 0, 1, streams), S_OK);
}

}  // namespace
