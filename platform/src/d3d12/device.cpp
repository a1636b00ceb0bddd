// D3D12CreateDevice, the device's resources, layouts, features and sharing.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "base/fault.h"
#include "base/state.h"
#include "d3d12/objects.h"
#include "kernel32/kernel.h"
#include "win/kernel32/synch.h"

namespace zp::platform::d3d12 {

// Lifts every hold and forgets the signals, then wakes the threads waiting on changed so that they
// test their conditions again; without the wake-up they could sleep on although nothing holds
// them. The device id counter is left alone, so ids are not reused afterwards.
void D3d12State::restore_defaults() {
  holds.clear();
  signals.clear();
  changed.notify_all();
}

D3d12State &state() { return machine_state<D3d12State>(); }

// Packs both halves of a LUID into one number for use as a lookup key. The high part is signed and
// goes through an unsigned 32-bit type: high 1, low 2 gives 0x100000002, and high -1, low 5 gives
// 0xFFFFFFFF00000005.
std::uint64_t luid_key(LUID luid) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(luid.HighPart)) << 32) | luid.LowPart;
}

// Anything that is not a copy list counts as direct. CreateCommandQueue admits only those two
// types, so no other type gets here from a queue it made.
sim::D3d12QueueType queue_kind(D3D12_COMMAND_LIST_TYPE type) {
  return type == D3D12_COMMAND_LIST_TYPE_COPY ? sim::D3d12QueueType::copy : sim::D3d12QueueType::direct;
}

// Holds are keyed by adapter and queue kind, not by queue, so one hold stops every queue of that
// kind on the adapter, whichever device made it. No lock is taken here; the caller has to keep
// s.holds from changing meanwhile.
bool held(const D3d12State &s, const QueueState &q) {
  return s.holds.count({luid_key(q.adapter), static_cast<int>(queue_kind(q.type))}) != 0;
}

namespace {

constexpr UINT64 k_64k = D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT;
// Marks a size that could not be computed. It must be tested before any arithmetic, because
// align_up would wrap it round to a small number.
constexpr UINT64 k_invalid = std::numeric_limits<UINT64>::max();
// Larger buffers and heaps than this are refused: memory is the process's own.
constexpr UINT64 k_max_bytes = 1ull << 31;

// Rounds up to the next multiple: 400 with 256 gives 655 / 256 = 2, so 512, while 0 and exact
// multiples stay as they are. The division works for alignments that are not powers of two as
// well.
UINT64 align_up(UINT64 value, UINT64 alignment) { return (value + alignment - 1) / alignment * alignment; }

// Returns null for a handle the kernel table does not know. The shared pointer keeps the object
// alive after the lock is dropped, even if another thread closes the handle at once.
std::shared_ptr<KernelObject> object_for(HANDLE handle) {
  auto &k = kernel();
  std::lock_guard lock(k.mutex);
  auto it = k.handles.find(reinterpret_cast<std::uintptr_t>(handle));
  return it != k.handles.end() ? it->second : nullptr;
}

// A Direct3D 11 texture's description as Direct3D 12 sees it.
D3D12_RESOURCE_DESC desc_of(const D3D11_TEXTURE2D_DESC &d) {
  D3D12_RESOURCE_DESC r{};
  r.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  r.Alignment = k_64k;
  r.Width = d.Width;
  r.Height = d.Height;
  // Direct3D 12 keeps these counts in 16 bits, hence the narrowing.
  r.DepthOrArraySize = static_cast<UINT16>(d.ArraySize);
  r.MipLevels = static_cast<UINT16>(d.MipLevels);
  r.Format = d.Format;
  r.SampleDesc = d.SampleDesc;
  r.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  // Render target is the only bind flag carried over; the others leave no trace in the Direct3D 12
  // description.
  r.Flags = (d.BindFlags & D3D11_BIND_RENDER_TARGET) != 0 ? D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET
                                                          : D3D12_RESOURCE_FLAG_NONE;
  return r;
}

}  // namespace

// ---- the device ----

Device::Device(const sim::Adapter &adapter) : adapter_(adapter) {
  auto &s = state();
  // The counter is shared by all devices of the process, so taking and advancing it under the lock
  // gives each device an id of its own.
  std::lock_guard lock(s.mutex);
  id_ = s.next_device_id++;
}

UINT Device::pitch_alignment() const {
  // A power of two has a single bit set, so a & (a - 1) is zero for it. 768 fails: 768 & 767 is
  // 512, and the method returns 256. Zero fails the lower bound already.
  const UINT a = adapter_.d3d12_pitch_alignment;
  // A value that is not a power of two of at least 256 falls back to the rule.
  return a >= D3D12_TEXTURE_DATA_PITCH_ALIGNMENT && (a & (a - 1)) == 0 ? a : D3D12_TEXTURE_DATA_PITCH_ALIGNMENT;
}

// The gate for every description the device accepts. With placed false it answers whether a
// resource can be described and measured; with placed true, whether it can be created in a heap,
// which rules out textures of unknown layout.
bool Device::valid_desc(const D3D12_RESOURCE_DESC &d, bool placed) const {
  if (d.SampleDesc.Count != 1 || d.SampleDesc.Quality != 0) return false;
  if (d.Alignment != 0 && d.Alignment != k_64k) return false;
  constexpr UINT known_flags = 0x3F;
  if ((d.Flags & ~known_flags) != 0) return false;
  if (d.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) {
    // A buffer is one row of Width bytes, so every other dimension must be 1. The bound on Width
    // also keeps later casts to UINT and size sums from overflowing.
    return d.Width > 0 && d.Width <= k_max_bytes && d.Height == 1 && d.DepthOrArraySize == 1 && d.MipLevels == 1 &&
           d.Format == DXGI_FORMAT_UNKNOWN && d.Layout == D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  }
  if (d.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D) return false;
  if (d.Format != DXGI_FORMAT_B8G8R8A8_UNORM && d.Format != DXGI_FORMAT_NV12) return false;
  // MipLevels must be exactly 1. The value 0, by which Direct3D asks for a full mip chain, is
  // refused too.
  if (d.Width == 0 || d.Width > 16384 || d.Height == 0 || d.Height > 16384 || d.MipLevels != 1) return false;
  if (d.DepthOrArraySize == 0 || d.DepthOrArraySize > 2048) return false;
  // NV12 stores one chroma sample for each 2x2 block of pixels, so odd sizes would leave half a
  // sample at the edge.
  if (d.Format == DXGI_FORMAT_NV12 && (d.Width % 2 != 0 || d.Height % 2 != 0)) return false;
  if (d.Layout == D3D12_TEXTURE_LAYOUT_ROW_MAJOR) {
    // Row-major textures exist only to cross adapters, and only where the adapter can.
    return d.Format == DXGI_FORMAT_B8G8R8A8_UNORM && d.DepthOrArraySize == 1 &&
           (d.Flags & D3D12_RESOURCE_FLAG_ALLOW_CROSS_ADAPTER) != 0 && adapter_.d3d12_cross_adapter_row_major;
  }
  // Swizzled layouts are not simulated: such a texture can only be described.
  return d.Layout == D3D12_TEXTURE_LAYOUT_UNKNOWN && !placed;
}

// Bytes a resource needs, or k_invalid for a bad description. Validation is done as unplaced so
// that textures of unknown layout can be measured, although CreatePlacedResource refuses them.
UINT64 Device::resource_size(const D3D12_RESOURCE_DESC &d) {
  if (!valid_desc(d, false)) return k_invalid;
  if (d.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) return d.Width;
  if (d.Layout == D3D12_TEXTURE_LAYOUT_ROW_MAJOR) {
    // All rows are padded to the full pitch, the last one included: a texture 100 pixels wide and
    // 10 high with a pitch alignment of 256 takes 512 * 10 = 5120 bytes. The footprint total below
    // leaves out the padding after the last row.
    return align_up(d.Width * 4, pitch_alignment()) * d.Height;
  }
  UINT64 total = 0;
  GetCopyableFootprints(&d, 0, subresource_count(d), 0, nullptr, nullptr, nullptr, &total);
  return total;
}

HRESULT Device::CheckFeatureSupport(D3D12_FEATURE feature, void *data, UINT size) {
  if (injected_failure("ID3D12Device::CheckFeatureSupport")) return HRESULT_FROM_WIN32(GetLastError());
  if (data == nullptr) return E_INVALIDARG;
  if (feature == D3D12_FEATURE_D3D12_OPTIONS) {
    // The size must match exactly, since the whole structure is copied into the caller's memory
    // below.
    if (size != sizeof(D3D12_FEATURE_DATA_D3D12_OPTIONS)) return E_INVALIDARG;
    D3D12_FEATURE_DATA_D3D12_OPTIONS o{};
    o.ResourceBindingTier = 3;
    o.TiledResourcesTier = 0;
    o.MaxGPUVirtualAddressBitsPerResource = 40;
    o.ResourceHeapTier = 2;
    o.CrossAdapterRowMajorTextureSupported = adapter_.d3d12_cross_adapter_row_major ? TRUE : FALSE;
    std::memcpy(data, &o, sizeof o);
    return S_OK;
  }
  if (feature == D3D12_FEATURE_FORMAT_INFO) {
    if (size != sizeof(D3D12_FEATURE_DATA_FORMAT_INFO)) return E_INVALIDARG;
    // This structure goes both ways: the caller fills in Format and the method answers in
    // PlaneCount. For a format other than these two the call fails and leaves PlaneCount
    // untouched.
    auto *info = static_cast<D3D12_FEATURE_DATA_FORMAT_INFO *>(data);
    if (info->Format == DXGI_FORMAT_B8G8R8A8_UNORM) {
      info->PlaneCount = 1;
    } else if (info->Format == DXGI_FORMAT_NV12) {
      info->PlaneCount = 2;
    } else {
      return E_INVALIDARG;
    }
    return S_OK;
  }
  return E_INVALIDARG;
}

// Adds up the resources as if each started on its own 64 KiB boundary. Buffers of 1 and 65537
// bytes come to 65536 + 131072 = 196608. A single bad description makes the whole answer invalid,
// and a count of zero gives a total of zero.
D3D12_RESOURCE_ALLOCATION_INFO Device::GetResourceAllocationInfo(UINT visible_mask, UINT count,
                                                                 const D3D12_RESOURCE_DESC *descs) {
  if (visible_mask > 1 || (count > 0 && descs == nullptr)) return {k_invalid, 0};
  UINT64 total = 0;
  for (UINT i = 0; i < count; ++i) {
    const UINT64 size = resource_size(descs[i]);
    if (size == k_invalid) return {k_invalid, 0};
    total += align_up(size, k_64k);
  }
  return {total, k_64k};
}

// Lays the chosen subresources out one after another as they would lie in a buffer. Every output
// array is optional, and offsets include base_offset while the total does not. There is no return
// code: failure shows only in the values written.
void Device::GetCopyableFootprints(const D3D12_RESOURCE_DESC *desc, UINT first, UINT count, UINT64 base_offset,
                                   D3D12_PLACED_SUBRESOURCE_FOOTPRINT *layouts, UINT *rows, UINT64 *row_sizes,
                                   UINT64 *total_bytes) {
  const UINT pitch = pitch_alignment();
  // From the second subresource on, each start must satisfy both the placement rule and the
  // adapter's pitch alignment, so the larger of the two is used.
  const UINT64 placement = std::max<UINT64>(D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT, pitch);
  const bool valid = desc != nullptr && valid_desc(*desc, false) && count > 0 &&
                     first < subresource_count(*desc) && count <= subresource_count(*desc) - first &&
                     base_offset % D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT == 0;
  if (!valid) {
    // Invalid input fills the caller's entries with all ones, so stale values cannot pass for a
    // layout. With a null description only the total is written.
    for (UINT i = 0; i < count && desc != nullptr; ++i) {
      if (layouts != nullptr) std::memset(&layouts[i], 0xFF, sizeof layouts[i]);
      if (rows != nullptr) rows[i] = std::numeric_limits<UINT>::max();
      if (row_sizes != nullptr) row_sizes[i] = k_invalid;
    }
    if (total_bytes != nullptr) *total_bytes = k_invalid;
    return;
  }
  UINT64 offset = base_offset;
  UINT64 end = base_offset;
  for (UINT i = 0; i < count; ++i) {
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT layout{};
    UINT height = 1;
    UINT64 row_bytes = 0;
    if (desc->Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) {
      row_bytes = desc->Width;
      layout.Footprint = {DXGI_FORMAT_UNKNOWN, static_cast<UINT>(desc->Width), 1, 1,
                          static_cast<UINT>(align_up(desc->Width, D3D12_TEXTURE_DATA_PITCH_ALIGNMENT))};
    } else {
      const PlaneShape shape = plane_shape(*desc, first + i);
      height = shape.height;
      row_bytes = static_cast<UINT64>(shape.width) * shape.texel;
      layout.Footprint = {shape.footprint_format, shape.width, shape.height, 1,
                          static_cast<UINT>(align_up(row_bytes, pitch))};
    }
    offset = align_up(offset, i == 0 ? D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT : placement);
    layout.Offset = offset;
    // The last row is counted without its padding, while offset moves on by full rows. With 400
    // bytes per row, a pitch of 512 and 10 rows from offset 0, end is 512 * 9 + 400 = 5008, but
    // the next subresource starts no earlier than 5120.
    end = offset + static_cast<UINT64>(layout.Footprint.RowPitch) * (height - 1) + row_bytes;
    offset += static_cast<UINT64>(layout.Footprint.RowPitch) * height;
    if (layouts != nullptr) layouts[i] = layout;
    if (rows != nullptr) rows[i] = height;
    if (row_sizes != nullptr) row_sizes[i] = row_bytes;
  }
  if (total_bytes != nullptr) *total_bytes = end - base_offset;
}

HRESULT Device::CreateHeap(const D3D12_HEAP_DESC *desc, REFIID riid, void **heap) {
  if (heap != nullptr) *heap = nullptr;
  if (injected_failure("ID3D12Device::CreateHeap")) return HRESULT_FROM_WIN32(GetLastError());
  if (desc == nullptr) return E_INVALIDARG;
  const auto &d = *desc;
  const auto &p = d.Properties;
  constexpr UINT known_flags = 0xED;
  const bool cross_adapter = (d.Flags & D3D12_HEAP_FLAG_SHARED_CROSS_ADAPTER) != 0;
  // Size, alignment, flags and node masks are tested first. Page property and memory pool may be
  // named only for a custom heap; the other types imply them, so they must be left unknown.
  if (d.SizeInBytes == 0 || d.SizeInBytes > k_max_bytes || (d.Alignment != 0 && d.Alignment != k_64k) ||
      (d.Flags & ~known_flags) != 0 || p.Type < D3D12_HEAP_TYPE_DEFAULT || p.Type > D3D12_HEAP_TYPE_CUSTOM ||
      p.CreationNodeMask > 1 || p.VisibleNodeMask > 1 ||
      (p.Type != D3D12_HEAP_TYPE_CUSTOM &&
       (p.CPUPageProperty != D3D12_CPU_PAGE_PROPERTY_UNKNOWN || p.MemoryPoolPreference != D3D12_MEMORY_POOL_UNKNOWN)) ||
      // A cross-adapter heap is a shared default heap.
      (cross_adapter && ((d.Flags & D3D12_HEAP_FLAG_SHARED) == 0 || p.Type != D3D12_HEAP_TYPE_DEFAULT))) {
    return E_INVALIDARG;
  }
  // A null out pointer asks only whether the arguments would do: S_FALSE says yes, and nothing is
  // allocated. The other Create methods of this device that take an optional out pointer answer in
  // the same way.
  if (heap == nullptr) return S_FALSE;
  auto memory = std::make_shared<HeapMemory>();
  memory->desc = d;
  if (memory->desc.Alignment == 0) memory->desc.Alignment = k_64k;
  memory->adapter = adapter_.luid;
  try {
    // The heap's memory starts zeroed. Up to 2 GiB may be asked for here, so running out is an
    // expected outcome and is turned into a result code, since an exception must not cross the COM
    // interface.
    memory->bytes.assign(static_cast<std::size_t>(d.SizeInBytes), 0);
  } catch (const std::bad_alloc &) {
    return E_OUTOFMEMORY;
  }
  return hand_out(new Heap(this, std::move(memory)), riid, heap);
}

HRESULT Device::CreatePlacedResource(ID3D12Heap *heap, UINT64 offset, const D3D12_RESOURCE_DESC *desc,
                                     D3D12_RESOURCE_STATES, const D3D12_CLEAR_VALUE *clear_value, REFIID riid,
                                     void **resource) {
  if (resource != nullptr) *resource = nullptr;
  if (injected_failure("ID3D12Device::CreatePlacedResource")) return HRESULT_FROM_WIN32(GetLastError());
  auto *ours = dynamic_cast<Heap *>(heap);
  // Only a heap wrapper made by this very device will do. A heap shared from elsewhere has to be
  // opened with OpenSharedHandle first, which makes such a wrapper. Clear values are refused
  // outright.
  if (ours == nullptr || ours->device() != this || desc == nullptr || clear_value != nullptr ||
      !valid_desc(*desc, true) || offset % k_64k != 0) {
    return E_INVALIDARG;
  }
  const auto &memory = ours->memory();
  const bool cross_adapter = (memory->desc.Flags & D3D12_HEAP_FLAG_SHARED_CROSS_ADAPTER) != 0;
  const bool wants_cross = (desc->Flags & D3D12_RESOURCE_FLAG_ALLOW_CROSS_ADAPTER) != 0;
  if (cross_adapter != wants_cross) return E_INVALIDARG;  // the flags go together, both ways
  if ((memory->desc.Flags & D3D12_HEAP_FLAG_DENY_BUFFERS) != 0 && desc->Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) {
    return E_INVALIDARG;
  }
  const UINT64 size = resource_size(*desc);
  // Subtracting after the offset has been tested avoids the overflow that offset + size could
  // have. In a heap of 131072 bytes at offset 65536, a resource of 65536 bytes fits and one of
  // 65537 does not.
  if (size == k_invalid || offset > memory->bytes.size() || size > memory->bytes.size() - offset) return E_INVALIDARG;
  if (resource == nullptr) return S_FALSE;
  auto backing = std::make_shared<Backing>();
  backing->desc = *desc;
  if (backing->desc.Alignment == 0) backing->desc.Alignment = k_64k;
  // The resource shares ownership of the memory itself, not of the Heap object, so its bytes
  // outlive the caller's last release of the heap.
  backing->heap = memory;
  backing->offset = offset;
  if (desc->Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D) {
    // Four bytes per pixel is right for every texture that gets this far, because valid_desc lets
    // only B8G8R8A8 row-major textures be placed. The pitch matches the one resource_size used for
    // the bounds check.
    backing->row_pitch = static_cast<UINT>(align_up(desc->Width * 4, pitch_alignment()));
  }
  return hand_out(new Resource(this, std::move(backing)), riid, resource);
}

HRESULT Device::CreateFence(UINT64 initial_value, D3D12_FENCE_FLAGS flags, REFIID riid, void **fence) {
  if (fence != nullptr) *fence = nullptr;
  if (injected_failure("ID3D12Device::CreateFence")) return HRESULT_FROM_WIN32(GetLastError());
  const UINT f = flags;
  // Cross-adapter sharing is an addition to sharing, so that flag is refused without the plain
  // shared flag.
  if ((f & ~3u) != 0 || ((f & D3D12_FENCE_FLAG_SHARED_CROSS_ADAPTER) != 0 && (f & D3D12_FENCE_FLAG_SHARED) == 0)) {
    return E_INVALIDARG;
  }
  if (fence == nullptr) return S_FALSE;
  // The value and the waiters live in a state apart from the Fence object. Fences opened from a
  // shared handle point at the same state, so a signal through one is seen through all.
  auto shared = std::make_shared<FenceState>();
  shared->value = initial_value;
  shared->flags = flags;
  shared->adapter = adapter_.luid;
  return hand_out(new Fence(this, std::move(shared)), riid, fence);
}

HRESULT Device::CreateSharedHandle(ID3D12DeviceChild *object, const SECURITY_ATTRIBUTES *, DWORD access,
                                   LPCWSTR name, HANDLE *handle) {
  if (handle != nullptr) *handle = nullptr;
  if (injected_failure("ID3D12Device::CreateSharedHandle")) return HRESULT_FROM_WIN32(GetLastError());
  // Only unnamed handles with full access are supported. The security attributes are ignored.
  if (handle == nullptr || object == nullptr || name != nullptr || access != GENERIC_ALL) return E_INVALIDARG;
  auto kernel_object = std::make_shared<KernelObject>();
  // The handle carries the shared memory or state and not the COM object, so it stays usable after
  // the object is released. Each branch also asks that the object belong to this device, and heaps
  // and fences must have been created with their shared flag.
  if (auto *heap = dynamic_cast<Heap *>(object); heap != nullptr && heap->device() == this) {
    if ((heap->memory()->desc.Flags & D3D12_HEAP_FLAG_SHARED) == 0) return E_INVALIDARG;
    kernel_object->kind = sim::HandleKind::SharedHeap;
    kernel_object->payload = heap->memory();
  } else if (auto *fence = dynamic_cast<Fence *>(object); fence != nullptr && fence->device() == this) {
    if ((fence->fence()->flags & D3D12_FENCE_FLAG_SHARED) == 0) return E_INVALIDARG;
    kernel_object->kind = sim::HandleKind::SharedFence;
    kernel_object->payload = fence->fence();
  } else if (auto *resource = dynamic_cast<Resource *>(object);
             resource != nullptr && resource->device() == this && resource->backing()->storage != nullptr) {
    // The texture's own kind: Direct3D 11 devices open it too.
    kernel_object->kind = sim::HandleKind::SharedResource;
    kernel_object->payload = resource->backing()->storage;
  } else {
    return E_INVALIDARG;  // not ours, another device's, or a placed resource
  }
  *handle = register_object(std::move(kernel_object));
  return S_OK;
}

// Wraps the payload behind a handle in a new object of this device, so both sides work on the same
// memory. Heaps and fences may come from another adapter only if they were made for cross-adapter
// use; textures may not at all.
HRESULT Device::OpenSharedHandle(HANDLE handle, REFIID riid, void **out) {
  if (out != nullptr) *out = nullptr;
  if (injected_failure("ID3D12Device::OpenSharedHandle")) return HRESULT_FROM_WIN32(GetLastError());
  if (out == nullptr) return E_INVALIDARG;
  const auto object = object_for(handle);
  std::shared_ptr<Storage> storage;
  // The kind must be tested before the cast: the payload is untyped, and static_pointer_cast does
  // not check what it points at.
  if (object != nullptr && object->kind == sim::HandleKind::SharedHeap) {
    auto memory = std::static_pointer_cast<HeapMemory>(object->payload);
    const bool cross = (memory->desc.Flags & D3D12_HEAP_FLAG_SHARED_CROSS_ADAPTER) != 0;
    if (!(memory->adapter == adapter_.luid) && !cross) return E_INVALIDARG;
    return hand_out(new Heap(this, std::move(memory)), riid, out);
  }
  if (object != nullptr && object->kind == sim::HandleKind::SharedFence) {
    auto fence = std::static_pointer_cast<FenceState>(object->payload);
    const bool cross = (fence->flags & D3D12_FENCE_FLAG_SHARED_CROSS_ADAPTER) != 0;
    if (!(fence->adapter == adapter_.luid) && !cross) return E_INVALIDARG;
    return hand_out(new Fence(this, std::move(fence)), riid, out);
  }
  if (object != nullptr && object->kind == sim::HandleKind::SharedResource) {
    storage = std::static_pointer_cast<Storage>(object->payload);
  } else if (object == nullptr) {
    // A legacy handle (IDXGIResource::GetSharedHandle) is no kernel handle.
    auto &g = graphics_state();
    std::lock_guard lock(g.mutex);
    auto it = g.legacy_handles.find(reinterpret_cast<std::uintptr_t>(handle));
    // The table holds weak references, so a legacy handle does not keep its texture alive. If the
    // texture is gone, lock() gives null and the call ends in E_INVALIDARG below, as it does for a
    // kernel handle of an unrelated kind.
    if (it != g.legacy_handles.end()) storage = it->second.lock();
  }
  // Textures stay on their adapter, as between Direct3D 11 devices.
  if (storage == nullptr || !(storage->adapter == adapter_.luid)) return E_INVALIDARG;
  auto backing = std::make_shared<Backing>();
  backing->desc = desc_of(storage->desc);
  backing->storage = std::move(storage);
  return hand_out(new Resource(this, std::move(backing)), riid, out);
}

HRESULT Device::CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC *desc, REFIID riid, void **queue) {
  if (queue != nullptr) *queue = nullptr;
  if (injected_failure("ID3D12Device::CreateCommandQueue")) return HRESULT_FROM_WIN32(GetLastError());
  // Only direct and copy queues of normal or high priority are accepted, with at most the lowest
  // flag bit set and node mask 0 or 1.
  if (desc == nullptr ||
      (desc->Type != D3D12_COMMAND_LIST_TYPE_DIRECT && desc->Type != D3D12_COMMAND_LIST_TYPE_COPY) ||
      (desc->Flags & ~1u) != 0 || desc->NodeMask > 1 ||
      (desc->Priority != D3D12_COMMAND_QUEUE_PRIORITY_NORMAL && desc->Priority != D3D12_COMMAND_QUEUE_PRIORITY_HIGH)) {
    return E_INVALIDARG;
  }
  if (queue == nullptr) return S_FALSE;
  return hand_out(new Queue(this, *desc), riid, queue);
}

HRESULT Device::CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void **allocator) {
  if (allocator != nullptr) *allocator = nullptr;
  if (injected_failure("ID3D12Device::CreateCommandAllocator")) return HRESULT_FROM_WIN32(GetLastError());
  if (type != D3D12_COMMAND_LIST_TYPE_DIRECT && type != D3D12_COMMAND_LIST_TYPE_COPY) return E_INVALIDARG;
  if (allocator == nullptr) return S_FALSE;
  return hand_out(new Allocator(this, type), riid, allocator);
}

HRESULT Device::CreateCommandList(UINT node_mask, D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator *allocator,
                                  ID3D12PipelineState *initial_state, REFIID riid, void **list) {
  if (list != nullptr) *list = nullptr;
  if (injected_failure("ID3D12Device::CreateCommandList")) return HRESULT_FROM_WIN32(GetLastError());
  auto *ours = dynamic_cast<Allocator *>(allocator);
  // The list must have the allocator's own type. Initial pipeline states are not supported, so
  // that pointer must be null.
  if (node_mask > 1 || initial_state != nullptr || ours == nullptr || ours->device() != this ||
      ours->allocator()->type != type) {
    return E_INVALIDARG;
  }
  bool idle = false;
  // An allocator can serve one recording list at a time. Test and claim are a single atomic step,
  // so when two threads create lists on the same allocator, one gets it and the other gets
  // E_INVALIDARG.
  if (!ours->allocator()->recording.compare_exchange_strong(idle, true)) return E_INVALIDARG;
  if (list == nullptr) {
    // Nothing was created, so the claim is undone; otherwise the allocator would count as
    // recording with no list to close.
    ours->allocator()->recording = false;
    return S_FALSE;
  }
  return hand_out(new CommandList(this, type, ours->allocator()), riid, list);
}

// ---- fences ----

void set_fence_value(FenceState &fence, UINT64 value) {
  // Handles are gathered under the fence's lock and set only after it is released, so no event
  // call is made while other threads wait for the fence.
  std::vector<HANDLE> reached;
  {
    std::lock_guard lock(fence.mutex);
    fence.value = value;
    // Moves the events still waiting to the front and those reached to the back, keeping the order
    // within each group. For value 4 and waits on 3, 5 and 4, the 5 stays registered and the
    // events for 3 and 4 are set in that order.
    auto it = std::stable_partition(fence.events.begin(), fence.events.end(),
                                    [&](const auto &e) { return e.first > value; });
    for (auto e = it; e != fence.events.end(); ++e) reached.push_back(e->second);
    fence.events.erase(it, fence.events.end());
    // Wakes the callers blocked in SetEventOnCompletion without an event. Each compares the value
    // with its own target and sleeps again if that is not reached.
    fence.reached.notify_all();
  }
  // An event closed in between is simply not set.
  for (HANDLE event : reached) SetEvent(event);
}

UINT64 Fence::GetCompletedValue() {
  std::lock_guard lock(fence_->mutex);
  return fence_->value;
}

HRESULT Fence::SetEventOnCompletion(UINT64 value, HANDLE event) {
  if (injected_failure("ID3D12Fence::SetEventOnCompletion")) return HRESULT_FROM_WIN32(GetLastError());
  // Comparing the value and registering the event happen under one lock. Otherwise a signal could
  // arrive between the two and the event would wait for a value already passed.
  std::unique_lock lock(fence_->mutex);
  // The wait gives up the lock while it sleeps, which is what lets a signalling thread in to
  // change the value.
  if (event == nullptr) {
    // Blocks the caller, as Windows does without an event.
    fence_->reached.wait(lock, [&] { return fence_->value >= value; });
    return S_OK;
  }
  // A handle unknown to the kernel table is refused now, where the caller can still see the error;
  // set_fence_value has nobody to report it to.
  if (object_for(event) == nullptr) return E_INVALIDARG;
  // A value already reached sets the event at once and registers nothing. The lock goes first, in
  // keeping with set_fence_value.
  if (fence_->value >= value) {
    lock.unlock();
    SetEvent(event);
    return S_OK;
  }
  fence_->events.emplace_back(value, event);
  return S_OK;
}

// Signals from the CPU. The value is stored as given, without comparing it with the old one, so it
// can also go down; events waiting for more than the new value stay registered.
HRESULT Fence::Signal(UINT64 value) {
  set_fence_value(*fence_, value);
  return S_OK;
}

}  // namespace zp::platform::d3d12

// Picks the adapter first, then tests the feature level against it, and looks at the out pointer
// last. A null device therefore still gets the full check, with S_FALSE when a device could have
// been made.
HRESULT D3D12CreateDevice(IUnknown *adapter, D3D_FEATURE_LEVEL minimum_level, REFIID riid, void **device) {
  using namespace zp::platform;
  if (device != nullptr) *device = nullptr;
  if (injected_failure("D3D12CreateDevice")) return HRESULT_FROM_WIN32(GetLastError());
  const auto all = current_adapters();
  std::optional<sim::Adapter> chosen;
  if (adapter != nullptr) {
    IDXGIAdapter *dxgi = nullptr;
    // Any object that answers to IDXGIAdapter will do, since only its description is used. The
    // reference gained here is released before the result is examined, so no path leaks it.
    if (FAILED(adapter->QueryInterface(IDXGIAdapter::iid, reinterpret_cast<void **>(&dxgi)))) return E_INVALIDARG;
    DXGI_ADAPTER_DESC desc{};
    const HRESULT hr = dxgi->GetDesc(&desc);
    dxgi->Release();
    if (FAILED(hr)) return hr;
    // The LUID ties the DXGI object to the current list of adapters, because the object may be
    // older than that list.
    const auto it = std::find_if(all.begin(), all.end(), [&](const sim::Adapter &a) { return a.luid == desc.AdapterLuid; });
    if (it == all.end()) return DXGI_ERROR_DEVICE_REMOVED;  // the adapter left the machine
    chosen = *it;
  } else {
    // Without an adapter the first one that is not a software adapter is taken. Software adapters
    // are used only when the caller names one.
    const auto it = std::find_if(all.begin(), all.end(), [](const sim::Adapter &a) { return !a.software; });
    if (it == all.end()) return DXGI_ERROR_UNSUPPORTED;
    chosen = *it;
  }
  static constexpr D3D_FEATURE_LEVEL k_known[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_11_1,
                                                  D3D_FEATURE_LEVEL_12_0, D3D_FEATURE_LEVEL_12_1};
  // A level outside the list is a bad argument, even one lower than all of them: 10_0 gives
  // E_INVALIDARG. A listed level above the adapter's own gives DXGI_ERROR_UNSUPPORTED instead. The
  // comparison works because the level constants grow with the level.
  if (std::find(std::begin(k_known), std::end(k_known), minimum_level) == std::end(k_known)) return E_INVALIDARG;
  if (minimum_level > chosen->feature_level) return DXGI_ERROR_UNSUPPORTED;
  if (device == nullptr) return S_FALSE;
  return d3d12::hand_out(new d3d12::Device(*chosen), riid, device);
}
