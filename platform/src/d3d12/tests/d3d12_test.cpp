// The Direct3D 12 stand-in across its boundaries: frames moved between two
// adapters' devices through a cross-adapter heap and read back through
// Direct3D 11, the queue workers' order and fences, the opening rules, the
// loader, and refused input.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "../../d3d11/tests/graphics_fixture.h"
#include "sim/machine.h"
#include "win/d3d/d3d11on12.h"
#include "win/d3d/d3d12.h"
#include "win/kernel32/handles.h"
#include "win/kernel32/synch.h"
#include "win/libloader.h"

namespace {

// Never set in this file: tests compare against it and hold queues by it, so it has to equal the
// LUID that sim::default_adapter() brings. k_target_luid is different, because second_adapter
// assigns it.
constexpr LUID k_source_luid = {0x0000C3A1, 0};
constexpr LUID k_target_luid = {0x0000C3B2, 0};

// Starts from a copy of the default adapter and changes just its identity, so feature level, pitch
// alignment and row-major support match adapter 0. Tests that need the two to differ alter further
// fields of the returned copy before they call sim::set_adapters.
sim::Adapter second_adapter() {
  sim::Adapter b = sim::default_adapter();
  b.description = u"Simulated AMD Adapter";
  b.vendor_id = 0x1002;
  b.luid = k_target_luid;
  b.instance_id = "PCI\\VEN_1002&DEV_73BF&SUBSYS_0E3A1002&REV_C1\\4&2B3C4D5E&0&0010";
  return b;
}

// A frame whose every byte depends on its position, so a lost or shifted row shows.
std::vector<std::uint8_t> pattern(std::size_t bytes, std::uint8_t seed) {
  std::vector<std::uint8_t> out(bytes);
  // The cast keeps the sum modulo 256. The factor 7 alone would repeat after 256 bytes, which is
  // exactly one row of a 64-pixel BGRA frame; the i / 251 term breaks that. With seed 3, byte 0 is
  // 3 and byte 256 is 1792 + 1 + 3, which is 4, so two neighbouring rows do not look the same.
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + seed);
  return out;
}

D3D12_RESOURCE_DESC texture_desc(UINT width, UINT height, DXGI_FORMAT format, D3D12_TEXTURE_LAYOUT layout,
                                 D3D12_RESOURCE_FLAGS flags) {
  // Alignment 0 leaves the choice to the runtime. The two ones after the height are array size and
  // mip count, so the subresources of such a texture are just its planes.
  return {D3D12_RESOURCE_DIMENSION_TEXTURE2D, 0, width, height, 1, 1, format, {1, 0}, layout, flags};
}

D3D12_RESOURCE_DESC buffer_desc(UINT64 bytes) {
  // For a buffer the width is the byte count, and height, format and layout have fixed values. The
  // cross-adapter flag ties it to a cross-adapter heap: the misuse test places one in a plain heap
  // and expects E_INVALIDARG. Buffers for plain heaps are therefore written out by hand with no
  // flag.
  return {D3D12_RESOURCE_DIMENSION_BUFFER, 0, bytes, 1, 1, 1, DXGI_FORMAT_UNKNOWN, {1, 0},
          D3D12_TEXTURE_LAYOUT_ROW_MAJOR, D3D12_RESOURCE_FLAG_ALLOW_CROSS_ADAPTER};
}

D3D12_HEAP_DESC heap_desc(UINT64 bytes, D3D12_HEAP_FLAGS flags) {
  // Rounds the size up to whole 64 KiB blocks: 1 becomes 65536, 65536 stays, 65537 becomes 131072.
  // Zero stays zero, which the misuse test uses to ask for an empty heap.
  return {(bytes + 65535) / 65536 * 65536,
          {D3D12_HEAP_TYPE_DEFAULT, D3D12_CPU_PAGE_PROPERTY_UNKNOWN, D3D12_MEMORY_POOL_UNKNOWN, 1, 1},
          65536,
          flags};
}

// Both flags are needed together. CreateHeap is expected to refuse the cross-adapter flag without
// the shared one.
constexpr D3D12_HEAP_FLAGS k_cross = D3D12_HEAP_FLAG_SHARED | D3D12_HEAP_FLAG_SHARED_CROSS_ADAPTER;

// Type decides which member of the location's union is read, so it has to agree with the member
// filled in. pResource is a bare pointer that adds no reference; the caller keeps the resource
// alive while the location is in use.
D3D12_TEXTURE_COPY_LOCATION subresource(ID3D12Resource *r, UINT index) {
  D3D12_TEXTURE_COPY_LOCATION l{};
  l.pResource = r;
  l.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  l.SubresourceIndex = index;
  return l;
}

// Describes a texture-shaped area inside a buffer: the footprint carries the byte offset, the size
// in texels, the format and the row pitch. CopyTextureRegion needs it because a buffer has no rows
// of its own.
D3D12_TEXTURE_COPY_LOCATION footprint(ID3D12Resource *r, const D3D12_PLACED_SUBRESOURCE_FOOTPRINT &f) {
  D3D12_TEXTURE_COPY_LOCATION l{};
  l.pResource = r;
  l.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  l.PlacedFootprint = f;
  return l;
}

// A queue with its allocator, list, fence and event: records, runs and waits.
struct Copier {
  Ref<ID3D12CommandQueue> queue;
  Ref<ID3D12CommandAllocator> allocator;
  Ref<ID3D12GraphicsCommandList> list;
  Ref<ID3D12Fence> fence;
  HANDLE event = nullptr;
  // Begins at 1 because the fence is created at 0; a first signal of 0 would count as reached
  // before any work ran.
  UINT64 next = 1;

  // Checks with EXPECT because the ASSERT macros return from the function, which a constructor
  // does not allow. A failed creation is therefore reported here, and the following calls still
  // run.
  Copier(ID3D12Device *device, D3D12_COMMAND_LIST_TYPE type, D3D12_FENCE_FLAGS fence_flags = D3D12_FENCE_FLAG_NONE) {
    const D3D12_COMMAND_QUEUE_DESC desc{type, 0, D3D12_COMMAND_QUEUE_FLAG_NONE, 0};
    EXPECT_EQ(device->CreateCommandQueue(&desc, uuid_of<ID3D12CommandQueue>(), queue.put_void()), S_OK);
    EXPECT_EQ(device->CreateCommandAllocator(type, uuid_of<ID3D12CommandAllocator>(), allocator.put_void()), S_OK);
    EXPECT_EQ(device->CreateCommandList(0, type, allocator.get(), nullptr, uuid_of<ID3D12GraphicsCommandList>(),
                                        list.put_void()),
              S_OK);
    // A command list is created in the recording state. Closing it at once frees the allocator, so
    // that submit can begin with the same two Resets on its first call as on later ones.
    EXPECT_EQ(list->Close(), S_OK);
    EXPECT_EQ(device->CreateFence(0, fence_flags, uuid_of<ID3D12Fence>(), fence.put_void()), S_OK);
    // Auto-reset and initially unset: the wait in run consumes the signal, so the next run cannot
    // return on the event of the previous one.
    event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  // This body runs before the members are released, so the event is closed while fence and queue
  // still exist. Nobody may still expect it to be set by then; run has waited for it, and a direct
  // caller of submit must do so itself.
  ~Copier() { CloseHandle(event); }
  Copier(const Copier &) = delete;
  Copier &operator=(const Copier &) = delete;

  // Records, executes and signals; the value signalled.
  UINT64 submit(const std::function<void(ID3D12GraphicsCommandList *)> &record) {
    // The allocator may be reset only once the lists recorded on it have run, so a second submit
    // must not follow before the first has finished. The held-queue test needs several lists in
    // flight and for that reason makes one allocator per frame instead of using this type.
    EXPECT_EQ(allocator->Reset(), S_OK);
    EXPECT_EQ(list->Reset(allocator.get(), nullptr), S_OK);
    record(list.get());
    EXPECT_EQ(list->Close(), S_OK);
    ID3D12CommandList *lists[] = {list.get()};
    queue->ExecuteCommandLists(1, lists);
    const UINT64 value = next++;
    // Queued behind the lists, so the fence reaches the value after their copies have run.
    // Signalling before ExecuteCommandLists would let a waiter read an unfinished destination.
    EXPECT_EQ(queue->Signal(fence.get(), value), S_OK);
    // The worker may already have reached the value by now; the event is then set straight away,
    // so this order loses no wake-up.
    EXPECT_EQ(fence->SetEventOnCompletion(value, event), S_OK);
    return value;
  }
  // Blocks the test thread until the copies are done. The transfer test relies on this as its sole
  // ordering between the source and the target queue.
  void run(const std::function<void(ID3D12GraphicsCommandList *)> &record) {
    submit(record);
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  }
};

class D3d12 : public Graphics {
 protected:
  void SetUp() override {
    Graphics::SetUp();
    // The position in this list is the index that device12, adapter and Graphics::device take: 0
    // is the source adapter, 1 the target.
    sim::set_adapters({sim::default_adapter(), second_adapter()});
  }
  void TearDown() override {
    // The Refs in a test body are gone before TearDown runs, so a count above zero means that a
    // reference was leaked or that the runtime still keeps an object.
    EXPECT_EQ(sim::live_d3d12_object_count(), 0u);
    Graphics::TearDown();
  }

  static Ref<ID3D12Device> device12(UINT index) {
    auto a = adapter(index);
    Ref<ID3D12Device> d;
    EXPECT_EQ(D3D12CreateDevice(a.get(), D3D_FEATURE_LEVEL_11_0, uuid_of<ID3D12Device>(), d.put_void()), S_OK);
    return d;
  }

  // A Direct3D 11 texture shareable by NT handle, with its pixels; without a
  // keyed mutex, so that the test reads it back freely.
  static Ref<ID3D11Texture2D> shared_texture(ID3D11Device *device, UINT width, UINT height, DXGI_FORMAT format,
                                             const std::vector<std::uint8_t> *pixels = nullptr) {
    // Bytes per row of the tightly packed input. An NV12 luma row has one byte per pixel, and a
    // chroma row has half as many pairs of two bytes, so both are `width` long. Other formats are
    // taken as four bytes per pixel: 67 pixels give 268 bytes.
    const UINT row = format == DXGI_FORMAT_NV12 ? width : width * 4;
    D3D11_SUBRESOURCE_DATA data{pixels != nullptr ? pixels->data() : nullptr, row, 0};
    // With no pixels the initial data pointer is null, not a description with a null address. Such
    // a texture is expected to read as zeros, which the held-queue test checks.
    return texture(device,
                   desc(width, height, format, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0,
                        D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED),
                   pixels != nullptr ? &data : nullptr);
  }

  // The texture as an ID3D12Resource on `device` (through its NT handle).
  static Ref<ID3D12Resource> open_on(ID3D12Device *device, ID3D11Texture2D *texture, HRESULT expected = S_OK) {
    // The handle is needed for the open alone; the returned resource stays usable after it is
    // closed. When `expected` is a failure code the result is an empty Ref, which the caller can
    // test.
    HANDLE handle = nullptr;
    Ref<IDXGIResource1> shareable;
    texture->QueryInterface(uuid_of<IDXGIResource1>(), shareable.put_void());
    EXPECT_EQ(shareable->CreateSharedHandle(nullptr, GENERIC_ALL, nullptr, &handle), S_OK);
    Ref<ID3D12Resource> r;
    EXPECT_EQ(device->OpenSharedHandle(handle, uuid_of<ID3D12Resource>(), r.put_void()), expected);
    CloseHandle(handle);
    return r;
  }

  // A cross-adapter heap made on `source`, opened on `target`.
  static std::pair<Ref<ID3D12Heap>, Ref<ID3D12Heap>> shared_heap(ID3D12Device *source, ID3D12Device *target,
                                                                 UINT64 bytes) {
    // `first` belongs to the source device, `second` to the target, and both stand for the same
    // memory. That shared memory is the path by which a frame changes adapters. The handle can be
    // closed once the second heap is open.
    std::pair<Ref<ID3D12Heap>, Ref<ID3D12Heap>> heaps;
    const auto desc = heap_desc(bytes, k_cross);
    EXPECT_EQ(source->CreateHeap(&desc, uuid_of<ID3D12Heap>(), heaps.first.put_void()), S_OK);
    HANDLE handle = nullptr;
    EXPECT_EQ(source->CreateSharedHandle(heaps.first.get(), nullptr, GENERIC_ALL, nullptr, &handle), S_OK);
    EXPECT_EQ(target->OpenSharedHandle(handle, uuid_of<ID3D12Heap>(), heaps.second.put_void()), S_OK);
    CloseHandle(handle);
    return heaps;
  }

  static Ref<ID3D12Resource> placed(ID3D12Device *device, ID3D12Heap *heap, const D3D12_RESOURCE_DESC &desc,
                                    D3D12_RESOURCE_STATES state) {
    Ref<ID3D12Resource> r;
    // The offset is fixed at 0, so resources placed through the two views of a shared heap cover
    // the same bytes. What the source writes into its resource is what the target finds in its
    // own.
    EXPECT_EQ(device->CreatePlacedResource(heap, 0, &desc, state, nullptr, uuid_of<ID3D12Resource>(), r.put_void()),
              S_OK);
    return r;
  }
};

// Misuse tests: violations are expected and looked at by the test itself.
class D3d12Misuse : public D3d12 {
 protected:
  // Goes straight to Machine::TearDown and thereby leaves out what D3d12 and Graphics do at the
  // end of a test. The object count has to be repeated here for that reason, and a test on this
  // fixture must count its violations itself.
  void TearDown() override {
    EXPECT_EQ(sim::live_d3d12_object_count(), 0u);
    Machine::TearDown();
  }
};

TEST_F(D3d12, LoadsByOrdinal101UnlessTheModuleIsRemoved) {
  HMODULE module = LoadLibraryW(u"d3d12.dll");
  ASSERT_NE(module, nullptr);
  // GetProcAddress takes an ordinal in place of a name when the pointer's value is the number
  // itself, with the upper bits zero. The cast through uintptr_t widens it to pointer size first.
  const auto by_ordinal = reinterpret_cast<PFN_D3D12_CREATE_DEVICE>(
      GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(D3D12_CREATE_DEVICE_ORDINAL))));
  ASSERT_NE(by_ordinal, nullptr);
  EXPECT_EQ(reinterpret_cast<FARPROC>(by_ordinal), GetProcAddress(module, "D3D12CreateDevice"));
  Ref<ID3D12Device> device;
  // A null adapter means the default one, so the device must report the LUID of adapter 0.
  EXPECT_EQ(by_ordinal(nullptr, D3D_FEATURE_LEVEL_11_0, uuid_of<ID3D12Device>(), device.put_void()), S_OK);
  EXPECT_EQ(device->GetAdapterLuid(), k_source_luid);
  device.reset();
  EXPECT_TRUE(FreeLibrary(module));

  // Removal affects the loader: the next LoadLibraryW must answer null, as on a machine without
  // the DLL, so that callers can be tested on that path.
  sim::remove_module("d3d12");
  EXPECT_EQ(LoadLibraryW(u"d3d12.dll"), nullptr);
}

TEST_F(D3d12, DeviceCreationChecksAdapterLevelAndInterface) {
  auto b = adapter(1);
  Ref<ID3D12Device> device;
  EXPECT_EQ(D3D12CreateDevice(b.get(), D3D_FEATURE_LEVEL_12_1, uuid_of<ID3D12Device>(), device.put_void()), S_OK);
  EXPECT_EQ(device->GetAdapterLuid(), k_target_luid);
  // Without an out pointer the call is just a question: S_FALSE says that a device could be made,
  // and none is.
  EXPECT_EQ(D3D12CreateDevice(b.get(), D3D_FEATURE_LEVEL_11_0, uuid_of<ID3D12Device>(), nullptr), S_FALSE);

  auto d3d11 = Graphics::device(0);
  // The rows start from an acceptable call and spoil one argument, so the expected code can be put
  // down to that argument. The out pointer has to stay empty in each case.
  struct Case {
    IUnknown *adapter;
    D3D_FEATURE_LEVEL level;
    IID iid;
    HRESULT expected;
  } cases[] = {
      {b.get(), D3D_FEATURE_LEVEL_10_1, ID3D12Device::iid, E_INVALIDARG},       // below 11_0
      {d3d11.device.get(), D3D_FEATURE_LEVEL_11_0, ID3D12Device::iid, E_INVALIDARG},  // not an adapter
      {b.get(), D3D_FEATURE_LEVEL_11_0, IDXGIAdapter::iid, E_NOINTERFACE},
  };
  for (const auto &c : cases) {
    Ref<IUnknown> out;
    EXPECT_EQ(D3D12CreateDevice(c.adapter, c.level, c.iid, out.put_void()), c.expected);
    EXPECT_FALSE(out);
  }

  sim::Adapter old = second_adapter();
  // Tells two refusals apart: a level below 11_0 is a bad argument, while a valid level above what
  // the adapter offers, here 12_0 on an 11_1 adapter, is unsupported.
  old.feature_level = D3D_FEATURE_LEVEL_11_1;
  sim::set_adapters({sim::default_adapter(), old});
  auto a = adapter(1);
  EXPECT_EQ(D3D12CreateDevice(a.get(), D3D_FEATURE_LEVEL_12_0, uuid_of<ID3D12Device>(), device.put_void()),
            DXGI_ERROR_UNSUPPORTED);
  // Forces the next creation to fail although its arguments are good; the loader test makes a
  // device with the same ones.
  sim::fail_call("D3D12CreateDevice", static_cast<DWORD>(DXGI_ERROR_UNSUPPORTED), 1);
  EXPECT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, uuid_of<ID3D12Device>(), device.put_void()),
            DXGI_ERROR_UNSUPPORTED);
}

// The two transfers of a frame between adapters: source texture -> placed
// resource in the cross-adapter heap (source queue) -> output texture
// (target queue), then read back through Direct3D 11.
struct TransferCase {
  // Also becomes the last part of the test's name, so it must be unique in the suite and hold just
  // letters, digits or underscores.
  const char *name;
  DXGI_FORMAT format;
  // Both must be even for NV12, whose chroma plane is half as wide and half as high.
  UINT width, height;
  bool row_major;  // else buffers, plane by plane through the footprints
};

// googletest finds this overload by argument lookup and prints the case name in a failure instead
// of the raw bytes of the struct.
void PrintTo(const TransferCase &c, std::ostream *out) { *out << c.name; }

class D3d12Transfer : public D3d12, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(D3d12Transfer, FrameCrossesAdaptersPixelExact) {
  const auto &c = GetParam();
  auto d11_source = Graphics::device(0);
  auto d11_target = Graphics::device(1);
  auto source = device12(0);
  auto target = device12(1);
  // NV12 has a full luma plane and a chroma plane half that size: 64 x 48 gives 3072 + 1536 = 4608
  // bytes, and 2 x 2 gives 6. The product is computed in size_t.
  const std::size_t bytes = c.format == DXGI_FORMAT_NV12 ? std::size_t{c.width} * c.height * 3 / 2
                                                         : std::size_t{c.width} * c.height * 4;
  const auto pixels = pattern(bytes, 3);
  auto input = shared_texture(d11_source.device.get(), c.width, c.height, c.format, &pixels);
  // Made without pixels, so the final comparison can succeed only if both copies delivered the
  // frame.
  auto output = shared_texture(d11_target.device.get(), c.width, c.height, c.format);
  auto input12 = open_on(source.get(), input.get());
  auto output12 = open_on(target.get(), output.get());
  ASSERT_TRUE(input12 && output12);

  // Only the source's fence gets the cross-adapter flags; the target queue does not wait on it, as
  // run already makes the test thread wait between the two copies.
  Copier source_copy(source.get(), D3D12_COMMAND_LIST_TYPE_COPY, D3D12_FENCE_FLAG_SHARED |
                                                                      D3D12_FENCE_FLAG_SHARED_CROSS_ADAPTER);
  Copier target_copy(target.get(), D3D12_COMMAND_LIST_TYPE_COPY);
  if (c.row_major) {
    const auto desc = texture_desc(c.width, c.height, c.format, D3D12_TEXTURE_LAYOUT_ROW_MAJOR,
                                   D3D12_RESOURCE_FLAG_ALLOW_CROSS_ADAPTER);
    // The size for the heap has to come from the runtime, because rows are padded to the adapter's
    // pitch and the product of width, height and texel size can be too small. At 67 pixels, 268
    // bytes of data take up a 512-byte row.
    const auto info = source->GetResourceAllocationInfo(0, 1, &desc);
    ASSERT_EQ(info.Alignment, 65536u);
    auto [heap_s, heap_t] = shared_heap(source.get(), target.get(), info.SizeInBytes);
    // One description serves both sides. The views agree on where a row begins because the two
    // adapters have the same pitch alignment here; with different ones the target would read
    // shifted rows.
    auto placed_s = placed(source.get(), heap_s.get(), desc, D3D12_RESOURCE_STATE_COPY_DEST);
    auto placed_t = placed(target.get(), heap_t.get(), desc, D3D12_RESOURCE_STATE_COPY_SOURCE);
    // Returns after the copy has finished, so the heap holds the whole frame before the target
    // queue starts reading it.
    source_copy.run([&](auto *list) { list->CopyResource(placed_s.get(), input12.get()); });
    target_copy.run([&](auto *list) { list->CopyResource(output12.get(), placed_t.get()); });
  } else {
    // Describes the texture, not the buffer: GetCopyableFootprints works out from it how the
    // planes would lie in a buffer.
    auto desc = texture_desc(c.width, c.height, c.format, D3D12_TEXTURE_LAYOUT_UNKNOWN, D3D12_RESOURCE_FLAG_NONE);
    D3D12_FEATURE_DATA_FORMAT_INFO info{c.format, 0};
    ASSERT_EQ(source->CheckFeatureSupport(D3D12_FEATURE_FORMAT_INFO, &info, sizeof info), S_OK);
    const UINT planes = info.PlaneCount;
    // Has to be an ASSERT, since `planes` bounds the writes into the two-element arrays below.
    ASSERT_EQ(planes, c.format == DXGI_FORMAT_NV12 ? 2u : 1u);
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT fs[2], ft[2];
    UINT64 total_s = 0, total_t = 0;
    // Each device is asked for its own layout. For 66 x 40 BGRA a row of 264 bytes is padded to
    // 512, and the last row is not padded, so the total is 39 * 512 + 264 = 20232. For 2 x 2 NV12
    // the chroma starts at 512 and the total is 514.
    source->GetCopyableFootprints(&desc, 0, planes, 0, fs, nullptr, nullptr, &total_s);
    target->GetCopyableFootprints(&desc, 0, planes, 0, ft, nullptr, nullptr, &total_t);
    // Sized for the larger of the two totals, so that either device's buffer fits at offset 0.
    auto [heap_s, heap_t] = shared_heap(source.get(), target.get(), std::max(total_s, total_t));
    auto buffer_s = placed(source.get(), heap_s.get(), buffer_desc(total_s), D3D12_RESOURCE_STATE_COPY_DEST);
    auto buffer_t = placed(target.get(), heap_t.get(), buffer_desc(total_t), D3D12_RESOURCE_STATE_COPY_SOURCE);
    source_copy.run([&](auto *list) {
      for (UINT p = 0; p < planes; ++p) {
        const auto to = footprint(buffer_s.get(), fs[p]);
        const auto from = subresource(input12.get(), p);
        // The box is in texels of the source plane, not in bytes or in pixels of the frame. For 64
        // x 48 NV12 plane 0 is 64 x 48 and plane 1 is 32 x 24 two-byte texels. Right, bottom and
        // back are exclusive, hence the 1 for depth.
        const D3D12_BOX box{0, 0, 0, fs[p].Footprint.Width, fs[p].Footprint.Height, 1};
        list->CopyTextureRegion(&to, 0, 0, 0, &from, &box);
      }
    });
    // The same loop with the roles swapped: the buffer footprint is now the source and the texture
    // plane the destination. It reads with the target's own offsets, so it depends on both
    // adapters giving the same footprints.
    target_copy.run([&](auto *list) {
      for (UINT p = 0; p < planes; ++p) {
        const auto to = subresource(output12.get(), p);
        const auto from = footprint(buffer_t.get(), ft[p]);
        const D3D12_BOX box{0, 0, 0, ft[p].Footprint.Width, ft[p].Footprint.Height, 1};
        list->CopyTextureRegion(&to, 0, 0, 0, &from, &box);
      }
    });
  }
  EXPECT_EQ(source_copy.fence->GetCompletedValue(), 1u);
  // Compared with the tightly packed input, so padding that leaked from the buffer into the
  // picture would show up as well as missing rows.
  EXPECT_EQ(read_back(d11_target.device.get(), d11_target.context.get(), output.get()), pixels);
}

// The widths are picked around the 256-byte pitch. 64 BGRA pixels fill a row exactly, 66 and 67
// spill over and are padded to 512, and 1922 NV12 bytes are padded to 2048. 2 x 2 is the smallest
// NV12 frame. There is no row-major NV12 case because such a resource is refused.
INSTANTIATE_TEST_SUITE_P(Paths, D3d12Transfer,
                         ::testing::Values(TransferCase{"RowMajorBgra", DXGI_FORMAT_B8G8R8A8_UNORM, 64, 48, true},
                                           TransferCase{"RowMajorOddBgra", DXGI_FORMAT_B8G8R8A8_UNORM, 67, 5, true},
                                           TransferCase{"BufferBgra", DXGI_FORMAT_B8G8R8A8_UNORM, 66, 40, false},
                                           TransferCase{"BufferNv12", DXGI_FORMAT_NV12, 64, 48, false},
                                           TransferCase{"BufferNv12Tiny", DXGI_FORMAT_NV12, 2, 2, false},
                                           TransferCase{"BufferNv12Wide", DXGI_FORMAT_NV12, 1922, 6, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The worker runs lists and signals in submission order; held, nothing
// moves, and the events are set only once it is released.
TEST_F(D3d12Misuse, HeldQueueRunsInOrderOnceReleased) {
  auto d11 = Graphics::device(0);
  auto device = device12(0);
  // One destination for three copies, so the frame it holds at the end tells which copy ran last.
  auto output = shared_texture(d11.device.get(), 16, 4, DXGI_FORMAT_B8G8R8A8_UNORM);
  auto output12 = open_on(device.get(), output.get());
  std::vector<Ref<ID3D11Texture2D>> inputs;
  std::vector<Ref<ID3D12Resource>> inputs12;
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint8_t i = 0; i < 3; ++i) {
    // Seeds 0, 1 and 2 make the three frames differ at each byte. A frame has 16 * 4 * 4 = 256
    // bytes. The texture takes its pixels during creation, so it does not matter that the vector
    // may move its elements later.
    frames.push_back(pattern(16 * 4 * 4, i));
    inputs.push_back(shared_texture(d11.device.get(), 16, 4, DXGI_FORMAT_B8G8R8A8_UNORM, &frames.back()));
    inputs12.push_back(open_on(device.get(), inputs.back().get()));
  }
  const D3D12_COMMAND_QUEUE_DESC desc{D3D12_COMMAND_LIST_TYPE_DIRECT, 0, D3D12_COMMAND_QUEUE_FLAG_NONE, 0};
  Ref<ID3D12CommandQueue> queue;
  ASSERT_EQ(device->CreateCommandQueue(&desc, uuid_of<ID3D12CommandQueue>(), queue.put_void()), S_OK);
  Ref<ID3D12Fence> fence;
  ASSERT_EQ(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, uuid_of<ID3D12Fence>(), fence.put_void()), S_OK);
  // Must come before the first submission. Otherwise the worker could run some of the work early,
  // and the count of 6 below would depend on timing.
  sim::hold_d3d12_queues(k_source_luid, sim::D3d12QueueType::direct);

  // One allocator and list per frame: an allocator stays busy until its work ran.
  std::vector<Ref<ID3D12CommandAllocator>> allocators(3);
  std::vector<Ref<ID3D12GraphicsCommandList>> lists(3);
  HANDLE events[3];
  for (UINT i = 0; i < 3; ++i) {
    ASSERT_EQ(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, uuid_of<ID3D12CommandAllocator>(),
                                             allocators[i].put_void()),
              S_OK);
    ASSERT_EQ(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocators[i].get(), nullptr,
                                        uuid_of<ID3D12GraphicsCommandList>(), lists[i].put_void()),
              S_OK);
    lists[i]->CopyResource(output12.get(), inputs12[i].get());
    ASSERT_EQ(lists[i]->Close(), S_OK);
    ID3D12CommandList *run[] = {lists[i].get()};
    queue->ExecuteCommandLists(1, run);
    ASSERT_EQ(queue->Signal(fence.get(), i + 1), S_OK);
    events[i] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(fence->SetEventOnCompletion(i + 1, events[i]), S_OK);
  }
  // Three executions and three signals count as separate items. The other adapter's count stays at
  // zero because holds and counts go by LUID.
  EXPECT_EQ(sim::pending_d3d12_work(k_source_luid), 6u);
  EXPECT_EQ(sim::pending_d3d12_work(k_target_luid), 0u);
  EXPECT_EQ(fence->GetCompletedValue(), 0u);
  // A timeout of zero polls without blocking, which is necessary here: the queue is held, so a
  // real wait would not end.
  for (HANDLE e : events) EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(allocators[0]->Reset(), E_FAIL);  // its list has not run
  EXPECT_EQ(sim::graphics_violations().size(), 1u);
  // Two views on one texture: the held copies have not reached it.
  EXPECT_EQ(read_back(d11.device.get(), d11.context.get(), output.get()), std::vector<std::uint8_t>(256, 0));

  sim::release_d3d12_queues(k_source_luid, sim::D3d12QueueType::direct);
  // TRUE asks for the three events together; their order is not proved by this wait but by the
  // recorded signals below.
  EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(fence->GetCompletedValue(), 3u);
  // The events show that the fence values were reached, not that the worker has finished its
  // bookkeeping. Waiting for idle first keeps the pending count below from depending on timing.
  sim::wait_d3d12_queues_idle();
  EXPECT_EQ(sim::pending_d3d12_work(k_source_luid), 0u);
  EXPECT_EQ(allocators[0]->Reset(), S_OK);
  std::vector<UINT64> values;
  // The record lists signals in the order they ran, so the values must come out as 1, 2, 3.
  // shared_fence is false because the fence was created without flags.
  for (const auto &s : sim::d3d12_signals()) {
    EXPECT_EQ(s.adapter, k_source_luid);
    EXPECT_EQ(s.queue, sim::D3d12QueueType::direct);
    EXPECT_FALSE(s.shared_fence);
    values.push_back(s.value);
  }
  EXPECT_EQ(values, (std::vector<UINT64>{1, 2, 3}));
  EXPECT_EQ(read_back(d11.device.get(), d11.context.get(), output.get()), frames[2]);  // the last copy ran last
  for (HANDLE e : events) CloseHandle(e);
  // The allocator's Reset above was refused and recorded; nothing else.
  EXPECT_EQ(sim::graphics_violations().size(), 1u);
}

// Footprints and row-major textures follow each adapter's pitch alignment.
TEST_F(D3d12, PitchAlignmentIsPerAdapter) {
  // The changed adapter has to be installed before the devices are made, as device12 picks it up
  // through its index.
  sim::Adapter wide = second_adapter();
  wide.d3d12_pitch_alignment = 1024;
  wide.d3d12_cross_adapter_row_major = false;
  sim::set_adapters({sim::default_adapter(), wide});
  auto a = device12(0);
  auto b = device12(1);
  // Worked through for adapter 0: a 100-byte luma row is padded to 256, and ten rows end at 2560,
  // already a multiple of 512. Chroma is 50 x 5 texels of two bytes, again 100 bytes a row. Four
  // padded rows and one bare row bring the total to 2560 + 1024 + 100 = 3684.
  const auto nv12 = texture_desc(100, 10, DXGI_FORMAT_NV12, D3D12_TEXTURE_LAYOUT_UNKNOWN, D3D12_RESOURCE_FLAG_NONE);
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT fa[2], fb[2];
  UINT rows[2];
  UINT64 row_sizes[2], total_a = 0, total_b = 0;
  a->GetCopyableFootprints(&nv12, 0, 2, 0, fa, rows, row_sizes, &total_a);
  b->GetCopyableFootprints(&nv12, 0, 2, 0, fb, nullptr, nullptr, &total_b);
  EXPECT_EQ(fa[0].Footprint.RowPitch, 256u);
  EXPECT_EQ(fa[1].Offset, 2560u);  // 10 rows of 256, at a multiple of 512
  EXPECT_EQ(fa[0].Footprint.Format, DXGI_FORMAT_R8_TYPELESS);
  EXPECT_EQ(fa[1].Footprint.Format, DXGI_FORMAT_R8G8_TYPELESS);
  EXPECT_EQ(fa[1].Footprint.Width, 50u);
  EXPECT_EQ(fa[1].Footprint.Height, 5u);
  EXPECT_EQ(rows[1], 5u);
  EXPECT_EQ(row_sizes[1], 100u);
  EXPECT_EQ(total_a, 2560u + 4 * 256 + 100);
  EXPECT_EQ(fb[0].Footprint.RowPitch, 1024u);
  EXPECT_EQ(fb[1].Offset, 10240u);
  // With 1024-byte rows the same picture needs 10 * 1024 for luma and 4 * 1024 + 100 for chroma,
  // 14436 bytes. Footprints taken from one of these adapters must not be used for the other's
  // layout.
  EXPECT_EQ(total_b, 10240u + 4 * 1024 + 100);

  D3D12_FEATURE_DATA_D3D12_OPTIONS options{};
  ASSERT_EQ(a->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &options, sizeof options), S_OK);
  EXPECT_TRUE(options.CrossAdapterRowMajorTextureSupported);
  ASSERT_EQ(b->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &options, sizeof options), S_OK);
  EXPECT_FALSE(options.CrossAdapterRowMajorTextureSupported);
  // Without the support, row-major textures cannot be made there.
  const auto row_major = texture_desc(100, 10, DXGI_FORMAT_B8G8R8A8_UNORM, D3D12_TEXTURE_LAYOUT_ROW_MAJOR,
                                      D3D12_RESOURCE_FLAG_ALLOW_CROSS_ADAPTER);
  // The call returns a struct and no HRESULT, so a size of UINT64_MAX is the sign of refusal.
  // Callers must test for it before they use the number as a heap size.
  EXPECT_EQ(b->GetResourceAllocationInfo(0, 1, &row_major).SizeInBytes, UINT64_MAX);
  // The 400-byte rows need a few kilobytes in total, which is rounded up to one 64 KiB block.
  EXPECT_EQ(a->GetResourceAllocationInfo(0, 1, &row_major).SizeInBytes, 65536u);
}

TEST_F(D3d12, OpeningRules) {
  auto d11_a = Graphics::device(0);
  auto d11_b = Graphics::device(1);
  auto a = device12(0);
  // A second device on the same adapter separates the two questions asked below: sharing between
  // devices, and sharing between adapters.
  auto a2 = device12(0);
  auto b = device12(1);
  // Besides passing on the result, this checks that the out pointer is set exactly when the call
  // succeeds. The opened object is released on return, so nothing piles up over the many calls.
  const auto open = [](ID3D12Device *device, HANDLE handle, const IID &iid) {
    Ref<IUnknown> out;
    const HRESULT hr = device->OpenSharedHandle(handle, iid, out.put_void());
    EXPECT_EQ(SUCCEEDED(hr), static_cast<bool>(out));
    return hr;
  };
  // Heaps: only cross-adapter ones leave their adapter.
  for (const D3D12_HEAP_FLAGS flags : {D3D12_HEAP_FLAG_SHARED, k_cross}) {
    const auto desc = heap_desc(65536, flags);
    Ref<ID3D12Heap> heap;
    ASSERT_EQ(a->CreateHeap(&desc, uuid_of<ID3D12Heap>(), heap.put_void()), S_OK);
    HANDLE handle = nullptr;
    ASSERT_EQ(a->CreateSharedHandle(heap.get(), nullptr, GENERIC_ALL, nullptr, &handle), S_OK);
    EXPECT_EQ(open(a2.get(), handle, ID3D12Heap::iid), S_OK);
    EXPECT_EQ(open(b.get(), handle, ID3D12Heap::iid), flags == k_cross ? S_OK : E_INVALIDARG);
    // A heap's handle is no texture's.
    Ref<ID3D11Device1> d11_1;
    d11_a.device->QueryInterface(uuid_of<ID3D11Device1>(), d11_1.put_void());
    Ref<ID3D11Texture2D> not_texture;
    EXPECT_EQ(d11_1->OpenSharedResource1(handle, uuid_of<ID3D11Texture2D>(), not_texture.put_void()), E_INVALIDARG);
    EXPECT_TRUE(CloseHandle(handle));
    // The number of a closed handle must be refused like an unknown one, even though the heap
    // itself is still alive.
    EXPECT_EQ(open(a2.get(), handle, ID3D12Heap::iid), E_INVALIDARG);  // closed
  }
  // Fences the same way.
  for (const D3D12_FENCE_FLAGS flags :
       {D3D12_FENCE_FLAG_SHARED, D3D12_FENCE_FLAG_SHARED | D3D12_FENCE_FLAG_SHARED_CROSS_ADAPTER}) {
    Ref<ID3D12Fence> fence;
    // Starts at 5 rather than 0, so that the value read through the second view must come from
    // this fence and not from a freshly made one.
    ASSERT_EQ(a->CreateFence(5, flags, uuid_of<ID3D12Fence>(), fence.put_void()), S_OK);
    HANDLE handle = nullptr;
    ASSERT_EQ(a->CreateSharedHandle(fence.get(), nullptr, GENERIC_ALL, nullptr, &handle), S_OK);
    Ref<ID3D12Fence> view;
    EXPECT_EQ(b->OpenSharedHandle(handle, uuid_of<ID3D12Fence>(), view.put_void()),
              flags == D3D12_FENCE_FLAG_SHARED ? E_INVALIDARG : S_OK);
    if (view) {
      EXPECT_EQ(view->GetCompletedValue(), 5u);
      // Signals from the CPU, which takes effect at once; the other view can be read without a
      // wait.
      EXPECT_EQ(fence->Signal(9), S_OK);
      EXPECT_EQ(view->GetCompletedValue(), 9u);  // one fence, two views
    }
    CloseHandle(handle);
  }
  // Textures stay on their adapter (Direct3D 11's rule, kept for Direct3D 12).
  auto texture_a = shared_texture(d11_a.device.get(), 8, 8, DXGI_FORMAT_B8G8R8A8_UNORM);
  EXPECT_TRUE(open_on(a.get(), texture_a.get()));
  EXPECT_FALSE(open_on(b.get(), texture_a.get(), E_INVALIDARG));
  HANDLE handle = nullptr;
  ASSERT_EQ(texture_a.as<IDXGIResource1>()->CreateSharedHandle(nullptr, GENERIC_ALL, nullptr, &handle), S_OK);
  Ref<ID3D11Device1> b1 = d11_b.device.as<ID3D11Device1>();
  Ref<ID3D11Texture2D> foreign;
  EXPECT_EQ(b1->OpenSharedResource1(handle, uuid_of<ID3D11Texture2D>(), foreign.put_void()), E_INVALIDARG);
  CloseHandle(handle);
  // A texture with a legacy handle opens too; unshared heaps and placed resources give no handle.
  auto legacy = texture(d11_a.device.get(), desc(8, 8, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0, 0,
                                                  D3D11_RESOURCE_MISC_SHARED));
  // GetSharedHandle gives a legacy handle, which is not an NT handle and must not go to
  // CloseHandle. This is why no close follows, unlike for the handles above.
  ASSERT_EQ(legacy.as<IDXGIResource>()->GetSharedHandle(&handle), S_OK);
  Ref<ID3D12Resource> legacy12;
  EXPECT_EQ(a->OpenSharedHandle(handle, uuid_of<ID3D12Resource>(), legacy12.put_void()), S_OK);
  EXPECT_EQ(legacy12->GetDesc().Width, 8u);
  const auto plain = heap_desc(65536, D3D12_HEAP_FLAG_NONE);
  Ref<ID3D12Heap> unshared;
  ASSERT_EQ(a->CreateHeap(&plain, uuid_of<ID3D12Heap>(), unshared.put_void()), S_OK);
  EXPECT_EQ(a->CreateSharedHandle(unshared.get(), nullptr, GENERIC_ALL, nullptr, &handle), E_INVALIDARG);
  const auto buffer = D3D12_RESOURCE_DESC{D3D12_RESOURCE_DIMENSION_BUFFER, 0, 1024, 1, 1, 1, DXGI_FORMAT_UNKNOWN,
                                          {1, 0}, D3D12_TEXTURE_LAYOUT_ROW_MAJOR, D3D12_RESOURCE_FLAG_NONE};
  auto in_plain = placed(a.get(), unshared.get(), buffer, D3D12_RESOURCE_STATE_COMMON);
  EXPECT_EQ(a->CreateSharedHandle(in_plain.get(), nullptr, GENERIC_ALL, nullptr, &handle), E_INVALIDARG);
  EXPECT_EQ(b->CreateSharedHandle(unshared.get(), nullptr, GENERIC_ALL, nullptr, &handle), E_INVALIDARG);  // not b's
  // Two kinds of wrong handle: a number that was not handed out by anyone, and just below a
  // genuine handle to an object of another kind.
  EXPECT_EQ(open(a.get(), reinterpret_cast<HANDLE>(0x1234), ID3D12Heap::iid), E_INVALIDARG);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(open(a.get(), event, ID3D12Fence::iid), E_INVALIDARG);
  CloseHandle(event);
  // Counts what the heap loop left behind: each pass closes its handle, and the refused
  // CreateSharedHandle calls must not have left one open.
  EXPECT_EQ(sim::open_handle_count(sim::HandleKind::SharedHeap), 0u);
}

TEST_F(D3d12, D3d11On12SharesTheAdaptersTextures) {
  auto d11 = Graphics::device(0);
  auto a = device12(0);
  auto b = device12(1);
  // The first goes into the device that has to be created; the other two exist to be refused, one
  // for its type and one for its adapter.
  Copier direct(a.get(), D3D12_COMMAND_LIST_TYPE_DIRECT);
  Copier copy(a.get(), D3D12_COMMAND_LIST_TYPE_COPY);
  Copier foreign(b.get(), D3D12_COMMAND_LIST_TYPE_DIRECT);
  Ref<ID3D11Device> on12;
  Ref<ID3D11DeviceContext> context;
  D3D_FEATURE_LEVEL level{};
  IUnknown *queues[] = {direct.queue.get()};
  ASSERT_EQ(D3D11On12CreateDevice(a.get(), 0, nullptr, 0, queues, 1, 0, on12.put(), context.put(), &level), S_OK);
  EXPECT_EQ(level, D3D_FEATURE_LEVEL_12_1);
  // A texture of another Direct3D 11 device of the adapter opens there.
  const auto pixels = pattern(8 * 8 * 4, 1);
  auto texture_a = shared_texture(d11.device.get(), 8, 8, DXGI_FORMAT_B8G8R8A8_UNORM, &pixels);
  HANDLE handle = nullptr;
  ASSERT_EQ(texture_a.as<IDXGIResource1>()->CreateSharedHandle(nullptr, GENERIC_ALL, nullptr, &handle), S_OK);
  Ref<ID3D11Texture2D> view;
  // Opening works because both Direct3D 11 devices are on adapter 0; the one on top of Direct3D 12
  // follows the same adapter rule as an ordinary one.
  EXPECT_EQ(on12.as<ID3D11Device1>()->OpenSharedResource1(handle, uuid_of<ID3D11Texture2D>(), view.put_void()), S_OK);
  CloseHandle(handle);

  // The rows differ from the successful call above in a single argument. In the row with count 0
  // the queue itself is good, so the refusal comes from the count.
  struct Case {
    const char *what;
    IUnknown *device;
    IUnknown *queue;
    UINT count;
  } cases[] = {
      {"a copy queue", a.get(), copy.queue.get(), 1},
      {"another device's queue", a.get(), foreign.queue.get(), 1},
      {"no queue", a.get(), direct.queue.get(), 0},
      {"not a Direct3D 12 device", d11.device.get(), direct.queue.get(), 1},
  };
  for (const auto &c : cases) {
    IUnknown *qs[] = {c.queue};
    Ref<ID3D11Device> out;
    EXPECT_EQ(D3D11On12CreateDevice(c.device, 0, nullptr, 0, qs, c.count, 0, out.put(), nullptr, nullptr),
              E_INVALIDARG)
        << c.what;
    EXPECT_FALSE(out);
  }
}

TEST_F(D3d12Misuse, BadInputIsRefusedWithoutHarm) {
  auto d11 = Graphics::device(0);
  auto a = device12(0);
  auto b = device12(1);
  auto texture = shared_texture(d11.device.get(), 16, 16, DXGI_FORMAT_B8G8R8A8_UNORM);
  auto other = shared_texture(d11.device.get(), 8, 8, DXGI_FORMAT_B8G8R8A8_UNORM);
  auto nv12 = shared_texture(d11.device.get(), 16, 16, DXGI_FORMAT_NV12);
  auto texture12 = open_on(a.get(), texture.get());
  auto other12 = open_on(a.get(), other.get());
  auto nv12_12 = open_on(a.get(), nv12.get());
  const auto heap = heap_desc(65536, D3D12_HEAP_FLAG_NONE);
  Ref<ID3D12Heap> plain;
  ASSERT_EQ(a->CreateHeap(&heap, uuid_of<ID3D12Heap>(), plain.put_void()), S_OK);
  // A 1024-byte buffer without the cross-adapter flag, as its heap is a plain one. It is
  // deliberately too small for the copies that target it.
  auto small = placed(a.get(), plain.get(),
                      D3D12_RESOURCE_DESC{D3D12_RESOURCE_DIMENSION_BUFFER, 0, 1024, 1, 1, 1, DXGI_FORMAT_UNKNOWN,
                                          {1, 0}, D3D12_TEXTURE_LAYOUT_ROW_MAJOR, D3D12_RESOURCE_FLAG_NONE},
                      D3D12_RESOURCE_STATE_COMMON);
  Copier direct(a.get(), D3D12_COMMAND_LIST_TYPE_DIRECT);

  // Commands refused as recorded: Close answers E_INVALIDARG and the list cannot run.
  const D3D12_PLACED_SUBRESOURCE_FOOTPRINT big{0, {DXGI_FORMAT_B8G8R8A8_UNORM, 16, 16, 1, 256}};
  // Right is exclusive, so 17 takes in one column more than the 16-pixel source has.
  const D3D12_BOX outside{0, 0, 0, 17, 16, 1};
  // The recording calls return void, so a bad one cannot answer for itself: the list remembers it
  // and Close reports it. The lambdas capture by reference, so the resources have to live until
  // the loop below is done.
  const std::function<void(ID3D12GraphicsCommandList *)> refused[] = {
      [&](auto *l) { l->CopyResource(texture12.get(), other12.get()); },  // sizes differ
      [&](auto *l) { l->CopyResource(texture12.get(), texture12.get()); },
      [&](auto *l) { l->CopyResource(texture12.get(), nullptr); },
      [&](auto *l) {
        // A Direct3D 11 texture passed where a Direct3D 12 resource belongs.
        l->CopyResource(texture12.get(), reinterpret_cast<ID3D12Resource *>(static_cast<IUnknown *>(texture.get())));
      },
      [&](auto *l) { l->CopyTextureRegion(nullptr, 0, 0, 0, nullptr, nullptr); },
      [&](auto *l) { l->CopyResource(small.get(), texture12.get()); },
      [&](auto *l) {
        const auto to = footprint(small.get(), big);  // 16 rows of 256 do not fit 1024 bytes
        const auto from = subresource(texture12.get(), 0);
        l->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
      },
      [&](auto *l) {
        const auto to = subresource(other12.get(), 0);
        const auto from = subresource(texture12.get(), 0);
        l->CopyTextureRegion(&to, 0, 0, 0, &from, &outside);
      },
      [&](auto *l) {
        const auto to = subresource(texture12.get(), 1);  // BGRA has one subresource
        const auto from = subresource(other12.get(), 0);
        l->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
      },
      [&](auto *l) {
        const auto to = subresource(nv12_12.get(), 1);  // chroma texels are two bytes, BGRA four
        const auto from = subresource(other12.get(), 0);
        l->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
      },
      [&](auto *l) {
        const auto to = subresource(other12.get(), 0);
        const auto from = subresource(texture12.get(), 0);
        l->CopyTextureRegion(&to, 4, 4, 0, &from, nullptr);  // 16 x 16 does not fit at (4, 4) of 8 x 8
      },
  };
  for (const auto &record : refused) {
    // Succeeds on each pass because the list of the previous pass was refused, so no work is
    // pending on the allocator.
    ASSERT_EQ(direct.allocator->Reset(), S_OK);
    ASSERT_EQ(direct.list->Reset(direct.allocator.get(), nullptr), S_OK);
    record(direct.list.get());
    EXPECT_EQ(direct.list->Close(), E_INVALIDARG);
    ID3D12CommandList *lists[] = {direct.list.get()};
    // Submits the failed list anyway, which must queue nothing. Signalling is left out, so the
    // loop is followed by a wait for idle and not by an event.
    direct.queue->ExecuteCommandLists(1, lists);
  }
  sim::wait_d3d12_queues_idle();
  // Each case has to leave two records, 22 for the 11 cases. A new case that records a different
  // number breaks this sum.
  EXPECT_EQ(sim::graphics_violations().size(), 2 * std::size(refused));

  // Lists out of order or on the wrong queue run nothing.
  Copier copy(a.get(), D3D12_COMMAND_LIST_TYPE_COPY);
  const std::size_t before = sim::graphics_violations().size();
  ASSERT_EQ(direct.list->Reset(direct.allocator.get(), nullptr), S_OK);
  EXPECT_EQ(direct.list->Reset(direct.allocator.get(), nullptr), E_FAIL);  // still recording
  ID3D12CommandList *recording[] = {direct.list.get()};
  direct.queue->ExecuteCommandLists(1, recording);
  // Still succeeds: neither the refused second Reset nor the refused execution may end the
  // recording that is in progress. Only the Close after this one is out of order.
  EXPECT_EQ(direct.list->Close(), S_OK);
  EXPECT_EQ(direct.list->Close(), E_FAIL);
  ID3D12CommandList *wrong_type[] = {copy.list.get()};
  direct.queue->ExecuteCommandLists(1, wrong_type);
  direct.queue->ExecuteCommandLists(1, nullptr);
  // Five calls in this block are refused. The two that answer E_FAIL tell their caller directly;
  // the three records match the three ExecuteCommandLists calls, which return void.
  EXPECT_EQ(sim::graphics_violations().size(), before + 3);
  EXPECT_EQ(sim::pending_d3d12_work(k_source_luid), 0u);

  // Creation calls.
  Ref<IUnknown> out;
  Ref<ID3D12CommandAllocator> copy_allocator;
  ASSERT_EQ(a->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_COPY, uuid_of<ID3D12CommandAllocator>(),
                                      copy_allocator.put_void()),
            S_OK);
  // Compute is a genuine Direct3D 12 queue type, but this runtime accepts just direct and copy
  // queues in the tests and is expected to refuse it.
  const D3D12_COMMAND_QUEUE_DESC compute{D3D12_COMMAND_LIST_TYPE_COMPUTE, 0, D3D12_COMMAND_QUEUE_FLAG_NONE, 0};
  EXPECT_EQ(a->CreateCommandQueue(&compute, uuid_of<ID3D12CommandQueue>(), out.put_void()), E_INVALIDARG);
  EXPECT_EQ(a->CreateCommandQueue(nullptr, uuid_of<ID3D12CommandQueue>(), out.put_void()), E_INVALIDARG);
  EXPECT_EQ(a->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, copy_allocator.get(), nullptr,
                                 uuid_of<ID3D12GraphicsCommandList>(), out.put_void()),
            E_INVALIDARG);  // allocator of another type
  EXPECT_EQ(b->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_COPY, copy_allocator.get(), nullptr,
                                 uuid_of<ID3D12GraphicsCommandList>(), out.put_void()),
            E_INVALIDARG);  // of another device
  // Moves the copy list onto this allocator and leaves it recording, which sets up the next check:
  // an allocator can serve one recording list at a time.
  EXPECT_EQ(copy.list->Reset(copy_allocator.get(), nullptr), S_OK);
  EXPECT_EQ(a->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_COPY, copy_allocator.get(), nullptr,
                                 uuid_of<ID3D12GraphicsCommandList>(), out.put_void()),
            E_INVALIDARG);  // the allocator records for another list
  EXPECT_EQ(copy.list->Close(), S_OK);

  const auto row_major_nv12 = texture_desc(16, 16, DXGI_FORMAT_NV12, D3D12_TEXTURE_LAYOUT_ROW_MAJOR,
                                           D3D12_RESOURCE_FLAG_ALLOW_CROSS_ADAPTER);
  const auto unknown_format = texture_desc(16, 16, DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_TEXTURE_LAYOUT_ROW_MAJOR,
                                           D3D12_RESOURCE_FLAG_ALLOW_CROSS_ADAPTER);
  // Fits the plain heap in size and flags; what rules it out is the layout, as textures placed in
  // a heap must be row-major.
  const auto swizzled = texture_desc(16, 16, DXGI_FORMAT_B8G8R8A8_UNORM, D3D12_TEXTURE_LAYOUT_UNKNOWN,
                                     D3D12_RESOURCE_FLAG_NONE);
  const auto cross_buffer = buffer_desc(1024);  // cross-adapter resource in a heap that is not
  // One byte more than the 65536-byte heap holds, so it fails even at offset 0. At offset 1 the
  // placement is misaligned too.
  const auto too_big = D3D12_RESOURCE_DESC{D3D12_RESOURCE_DIMENSION_BUFFER, 0, 65537, 1, 1, 1, DXGI_FORMAT_UNKNOWN,
                                           {1, 0}, D3D12_TEXTURE_LAYOUT_ROW_MAJOR, D3D12_RESOURCE_FLAG_NONE};
  struct PlacedCase {
    const D3D12_RESOURCE_DESC *desc;
    UINT64 offset;
  } placed_cases[] = {{&row_major_nv12, 0}, {&unknown_format, 0}, {&swizzled, 0}, {&cross_buffer, 0},
                      {&too_big, 0},        {&too_big, 1},        {nullptr, 0}};
  for (const auto &c : placed_cases) {
    EXPECT_EQ(a->CreatePlacedResource(plain.get(), c.offset, c.desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                      uuid_of<ID3D12Resource>(), out.put_void()),
              E_INVALIDARG);
  }
  EXPECT_EQ(b->CreatePlacedResource(plain.get(), 0, &too_big, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                    uuid_of<ID3D12Resource>(), out.put_void()),
            E_INVALIDARG);  // another device's heap
  // A zero size, the cross-adapter flag without the shared one, and a CPU page property on a
  // default heap, which may be given only for custom heaps.
  const D3D12_HEAP_DESC bad_heaps[] = {heap_desc(0, D3D12_HEAP_FLAG_NONE),
                                       heap_desc(65536, D3D12_HEAP_FLAG_SHARED_CROSS_ADAPTER),
                                       {65536, {D3D12_HEAP_TYPE_DEFAULT, D3D12_CPU_PAGE_PROPERTY_WRITE_BACK}, 0, k_cross}};
  for (const auto &h : bad_heaps) EXPECT_EQ(a->CreateHeap(&h, uuid_of<ID3D12Heap>(), out.put_void()), E_INVALIDARG);
  EXPECT_EQ(a->CreateFence(0, D3D12_FENCE_FLAG_SHARED_CROSS_ADAPTER, uuid_of<ID3D12Fence>(), out.put_void()),
            E_INVALIDARG);

  // Features and layouts.
  D3D12_FEATURE_DATA_FORMAT_INFO info{DXGI_FORMAT_R8G8B8A8_UNORM, 0};
  EXPECT_EQ(a->CheckFeatureSupport(D3D12_FEATURE_FORMAT_INFO, &info, sizeof info), E_INVALIDARG);
  D3D12_FEATURE_DATA_D3D12_OPTIONS options{};
  // The size must match the struct for the feature, so that the runtime does not write past what
  // the caller provided.
  EXPECT_EQ(a->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &options, sizeof options - 4), E_INVALIDARG);
  EXPECT_EQ(a->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, nullptr, sizeof options), E_INVALIDARG);
  const auto odd_nv12 = texture_desc(15, 16, DXGI_FORMAT_NV12, D3D12_TEXTURE_LAYOUT_UNKNOWN, D3D12_RESOURCE_FLAG_NONE);
  UINT64 total = 0;
  // The function returns void, so the total is where a refusal shows. An odd width has no whole
  // number of chroma texels, hence UINT64_MAX.
  a->GetCopyableFootprints(&odd_nv12, 0, 2, 0, nullptr, nullptr, nullptr, &total);
  EXPECT_EQ(total, UINT64_MAX);
  const auto fine = texture_desc(16, 16, DXGI_FORMAT_NV12, D3D12_TEXTURE_LAYOUT_UNKNOWN, D3D12_RESOURCE_FLAG_NONE);
  a->GetCopyableFootprints(&fine, 1, 2, 0, nullptr, nullptr, nullptr, &total);  // past the last plane
  EXPECT_EQ(total, UINT64_MAX);
  EXPECT_EQ(a->GetResourceAllocationInfo(0, 1, nullptr).SizeInBytes, UINT64_MAX);

  // Null out pointers and handles.
  HANDLE no_handle = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(a->CreateSharedHandle(texture12.get(), nullptr, GENERIC_ALL, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(a->CreateSharedHandle(nullptr, nullptr, GENERIC_ALL, nullptr, &no_handle), E_INVALIDARG);
  EXPECT_EQ(no_handle, nullptr);
  EXPECT_EQ(a->CreateSharedHandle(texture12.get(), nullptr, GENERIC_ALL, u"name", &no_handle), E_INVALIDARG);
  EXPECT_EQ(a->OpenSharedHandle(nullptr, uuid_of<ID3D12Heap>(), nullptr), E_INVALIDARG);
  EXPECT_EQ(a->CreateHeap(nullptr, uuid_of<ID3D12Heap>(), out.put_void()), E_INVALIDARG);

  // Fences and signals.
  Ref<ID3D12Fence> b_fence;
  ASSERT_EQ(b->CreateFence(0, D3D12_FENCE_FLAG_NONE, uuid_of<ID3D12Fence>(), b_fence.put_void()), S_OK);
  // The fence belongs to the other adapter and was made without sharing flags, so this queue must
  // not accept it.
  EXPECT_EQ(direct.queue->Signal(b_fence.get(), 1), E_INVALIDARG);
  EXPECT_EQ(direct.queue->Signal(nullptr, 1), E_INVALIDARG);
  HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(closed);
  // The value 100 is not reached, so the event would have to be kept for later. It is refused at
  // registration instead, before a signal could try to set a closed handle.
  EXPECT_EQ(direct.fence->SetEventOnCompletion(100, closed), E_INVALIDARG);
  // The last argument limits the forced failure to one call: the same CreateHeap fails once and
  // then succeeds.
  sim::fail_call("ID3D12Device::CreateHeap", static_cast<DWORD>(E_OUTOFMEMORY), 1);
  const auto good = heap_desc(65536, k_cross);
  EXPECT_EQ(a->CreateHeap(&good, uuid_of<ID3D12Heap>(), out.put_void()), E_OUTOFMEMORY);
  EXPECT_EQ(a->CreateHeap(&good, uuid_of<ID3D12Heap>(), out.put_void()), S_OK);
  out.reset();
  // A queue released with held work drops it; nothing waits for ever.
  sim::hold_d3d12_queues(k_source_luid, sim::D3d12QueueType::copy);
  // Accepted although the queue is held, since Signal merely adds an item. The hold is not lifted:
  // when the test ends, the Copier releases its queue with this item still in it, and the
  // fixture's object count must nevertheless come down to zero.
  EXPECT_EQ(copy.queue->Signal(copy.fence.get(), 1), S_OK);
  EXPECT_EQ(sim::pending_d3d12_work(k_source_luid), 1u);
}

}  // namespace
