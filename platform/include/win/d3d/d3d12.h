#pragma once
// Direct3D 12 over CPU memory: devices on the simulated adapters, DIRECT and
// COPY command queues (each runs its lists in order on a worker thread of its
// own), command allocators and lists recording copies, fences with events,
// heaps with placed buffers and row-major textures, and shared handles
// between devices and with Direct3D 11. The runtime is "d3d12.dll", whose
// D3D12CreateDevice is exported by ordinal 101 (the engine looks it up at run
// time, so a machine without it can be simulated). Interfaces declare only
// the methods our code calls, in their published order; the others are left
// out, so slot numbers are not Windows'. ID3D12Resource has its published
// IID; the other IIDs are the stand-in's own.
#include "win/d3d/d3d11.h"
#include "win/schedule/desktop.h"  // GENERIC_ALL, the access CreateSharedHandle takes

using UINT8 = std::uint8_t;
using UINT16 = std::uint16_t;

inline constexpr WORD D3D12_CREATE_DEVICE_ORDINAL = 101;

// Pitch and placement rules the adapters use unless the control face sets
// another pitch alignment (sim::Adapter::d3d12_pitch_alignment).
inline constexpr UINT D3D12_TEXTURE_DATA_PITCH_ALIGNMENT = 256;
inline constexpr UINT D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT = 512;
inline constexpr UINT64 D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT = 65536;

// ---- enumerations and flags ----
enum D3D12_COMMAND_LIST_TYPE : UINT {
  D3D12_COMMAND_LIST_TYPE_DIRECT = 0,
  D3D12_COMMAND_LIST_TYPE_BUNDLE = 1,
  D3D12_COMMAND_LIST_TYPE_COMPUTE = 2,
  D3D12_COMMAND_LIST_TYPE_COPY = 3,
};

enum D3D12_COMMAND_QUEUE_FLAGS : UINT {
  D3D12_COMMAND_QUEUE_FLAG_NONE = 0,
  D3D12_COMMAND_QUEUE_FLAG_DISABLE_GPU_TIMEOUT = 1,
};
enum D3D12_COMMAND_QUEUE_PRIORITY : INT {
  D3D12_COMMAND_QUEUE_PRIORITY_NORMAL = 0,
  D3D12_COMMAND_QUEUE_PRIORITY_HIGH = 100,
};

enum D3D12_FENCE_FLAGS : UINT {
  D3D12_FENCE_FLAG_NONE = 0,
  D3D12_FENCE_FLAG_SHARED = 0x1,
  D3D12_FENCE_FLAG_SHARED_CROSS_ADAPTER = 0x2,
};

enum D3D12_HEAP_TYPE : UINT {
  D3D12_HEAP_TYPE_DEFAULT = 1,
  D3D12_HEAP_TYPE_UPLOAD = 2,
  D3D12_HEAP_TYPE_READBACK = 3,
  D3D12_HEAP_TYPE_CUSTOM = 4,
};
enum D3D12_CPU_PAGE_PROPERTY : UINT {
  D3D12_CPU_PAGE_PROPERTY_UNKNOWN = 0,
  D3D12_CPU_PAGE_PROPERTY_NOT_AVAILABLE = 1,
  D3D12_CPU_PAGE_PROPERTY_WRITE_COMBINE = 2,
  D3D12_CPU_PAGE_PROPERTY_WRITE_BACK = 3,
};
enum D3D12_MEMORY_POOL : UINT {
  D3D12_MEMORY_POOL_UNKNOWN = 0,
  D3D12_MEMORY_POOL_L0 = 1,
  D3D12_MEMORY_POOL_L1 = 2,
};
enum D3D12_HEAP_FLAGS : UINT {
  D3D12_HEAP_FLAG_NONE = 0,
  D3D12_HEAP_FLAG_SHARED = 0x1,
  D3D12_HEAP_FLAG_DENY_BUFFERS = 0x4,
  D3D12_HEAP_FLAG_ALLOW_DISPLAY = 0x8,
  D3D12_HEAP_FLAG_SHARED_CROSS_ADAPTER = 0x20,
  D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES = 0x40,
  D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES = 0x80,
};
constexpr D3D12_HEAP_FLAGS operator|(D3D12_HEAP_FLAGS a, D3D12_HEAP_FLAGS b) {
  return static_cast<D3D12_HEAP_FLAGS>(static_cast<UINT>(a) | static_cast<UINT>(b));
}
constexpr D3D12_FENCE_FLAGS operator|(D3D12_FENCE_FLAGS a, D3D12_FENCE_FLAGS b) {
  return static_cast<D3D12_FENCE_FLAGS>(static_cast<UINT>(a) | static_cast<UINT>(b));
}

enum D3D12_RESOURCE_DIMENSION : UINT {
  D3D12_RESOURCE_DIMENSION_UNKNOWN = 0,
  D3D12_RESOURCE_DIMENSION_BUFFER = 1,
  D3D12_RESOURCE_DIMENSION_TEXTURE1D = 2,
  D3D12_RESOURCE_DIMENSION_TEXTURE2D = 3,
  D3D12_RESOURCE_DIMENSION_TEXTURE3D = 4,
};
enum D3D12_TEXTURE_LAYOUT : UINT {
  D3D12_TEXTURE_LAYOUT_UNKNOWN = 0,
  D3D12_TEXTURE_LAYOUT_ROW_MAJOR = 1,
  D3D12_TEXTURE_LAYOUT_64KB_UNDEFINED_SWIZZLE = 2,
  D3D12_TEXTURE_LAYOUT_64KB_STANDARD_SWIZZLE = 3,
};
enum D3D12_RESOURCE_FLAGS : UINT {
  D3D12_RESOURCE_FLAG_NONE = 0,
  D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET = 0x1,
  D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL = 0x2,
  D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS = 0x4,
  D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE = 0x8,
  D3D12_RESOURCE_FLAG_ALLOW_CROSS_ADAPTER = 0x10,
  D3D12_RESOURCE_FLAG_ALLOW_SIMULTANEOUS_ACCESS = 0x20,
};
enum D3D12_RESOURCE_STATES : UINT {
  D3D12_RESOURCE_STATE_COMMON = 0,
  D3D12_RESOURCE_STATE_RENDER_TARGET = 0x4,
  D3D12_RESOURCE_STATE_COPY_DEST = 0x400,
  D3D12_RESOURCE_STATE_COPY_SOURCE = 0x800,
  D3D12_RESOURCE_STATE_GENERIC_READ = 0xAC3,
};

enum D3D12_FEATURE : UINT {
  D3D12_FEATURE_D3D12_OPTIONS = 0,
  D3D12_FEATURE_FORMAT_INFO = 5,
};

enum D3D12_TEXTURE_COPY_TYPE : UINT {
  D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX = 0,
  D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT = 1,
};

enum D3D12_RESOURCE_BARRIER_TYPE : UINT {
  D3D12_RESOURCE_BARRIER_TYPE_TRANSITION = 0,
  D3D12_RESOURCE_BARRIER_TYPE_ALIASING = 1,
  D3D12_RESOURCE_BARRIER_TYPE_UAV = 2,
};
enum D3D12_RESOURCE_BARRIER_FLAGS : UINT { D3D12_RESOURCE_BARRIER_FLAG_NONE = 0 };
inline constexpr UINT D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES = 0xffffffff;

// ---- structures ----
struct D3D12_COMMAND_QUEUE_DESC {
  D3D12_COMMAND_LIST_TYPE Type;
  INT Priority;
  D3D12_COMMAND_QUEUE_FLAGS Flags;
  UINT NodeMask;
};

struct D3D12_HEAP_PROPERTIES {
  D3D12_HEAP_TYPE Type;
  D3D12_CPU_PAGE_PROPERTY CPUPageProperty;
  D3D12_MEMORY_POOL MemoryPoolPreference;
  UINT CreationNodeMask;
  UINT VisibleNodeMask;
};
struct D3D12_HEAP_DESC {
  UINT64 SizeInBytes;
  D3D12_HEAP_PROPERTIES Properties;
  UINT64 Alignment;
  D3D12_HEAP_FLAGS Flags;
};

struct D3D12_RESOURCE_DESC {
  D3D12_RESOURCE_DIMENSION Dimension;
  UINT64 Alignment;
  UINT64 Width;
  UINT Height;
  UINT16 DepthOrArraySize;
  UINT16 MipLevels;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D12_TEXTURE_LAYOUT Layout;
  D3D12_RESOURCE_FLAGS Flags;
};

struct D3D12_RESOURCE_ALLOCATION_INFO {
  UINT64 SizeInBytes;
  UINT64 Alignment;
};

struct D3D12_SUBRESOURCE_FOOTPRINT {
  DXGI_FORMAT Format;
  UINT Width;
  UINT Height;
  UINT Depth;
  UINT RowPitch;
};
struct D3D12_PLACED_SUBRESOURCE_FOOTPRINT {
  UINT64 Offset;
  D3D12_SUBRESOURCE_FOOTPRINT Footprint;
};

struct ID3D12Resource;

struct D3D12_TEXTURE_COPY_LOCATION {
  ID3D12Resource *pResource;
  D3D12_TEXTURE_COPY_TYPE Type;
  union {
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT PlacedFootprint;
    UINT SubresourceIndex;
  };
};

struct D3D12_BOX {
  UINT left;
  UINT top;
  UINT front;
  UINT right;
  UINT bottom;
  UINT back;
};

struct D3D12_RESOURCE_TRANSITION_BARRIER {
  ID3D12Resource *pResource;
  UINT Subresource;
  D3D12_RESOURCE_STATES StateBefore;
  D3D12_RESOURCE_STATES StateAfter;
};
struct D3D12_RESOURCE_ALIASING_BARRIER {
  ID3D12Resource *pResourceBefore;
  ID3D12Resource *pResourceAfter;
};
struct D3D12_RESOURCE_UAV_BARRIER {
  ID3D12Resource *pResource;
};
struct D3D12_RESOURCE_BARRIER {
  D3D12_RESOURCE_BARRIER_TYPE Type;
  D3D12_RESOURCE_BARRIER_FLAGS Flags;
  union {
    D3D12_RESOURCE_TRANSITION_BARRIER Transition;
    D3D12_RESOURCE_ALIASING_BARRIER Aliasing;
    D3D12_RESOURCE_UAV_BARRIER UAV;
  };
};

// Not simulated: only a null pointer is taken where these appear.
struct D3D12_CLEAR_VALUE;

// The enumerations inside are kept as UINT.
struct D3D12_FEATURE_DATA_D3D12_OPTIONS {
  BOOL DoublePrecisionFloatShaderOps;
  BOOL OutputMergerLogicOp;
  UINT MinPrecisionSupport;
  UINT TiledResourcesTier;
  UINT ResourceBindingTier;
  BOOL PSSpecifiedStencilRefSupported;
  BOOL TypedUAVLoadAdditionalFormats;
  BOOL ROVsSupported;
  UINT ConservativeRasterizationTier;
  UINT MaxGPUVirtualAddressBitsPerResource;
  BOOL StandardSwizzle64KBSupported;
  UINT CrossNodeSharingTier;
  // From sim::Adapter::d3d12_cross_adapter_row_major.
  BOOL CrossAdapterRowMajorTextureSupported;
  BOOL VPAndRTArrayIndexFromAnyShaderFeedingRasterizerSupportedWithoutGSEmulation;
  UINT ResourceHeapTier;
};
static_assert(sizeof(D3D12_FEATURE_DATA_D3D12_OPTIONS) == 60);

struct D3D12_FEATURE_DATA_FORMAT_INFO {
  DXGI_FORMAT Format;
  UINT8 PlaneCount;
};

// ---- interfaces ----
struct ID3D12Device;

struct ID3D12Object : IUnknown {
  static constexpr IID iid = {0x5a1c3e12, 0x7c2d, 0x4f10, {0x9e, 0x12, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x01}};
  virtual HRESULT SetName(LPCWSTR name) = 0;

 protected:
  ~ID3D12Object() = default;
};

struct ID3D12DeviceChild : ID3D12Object {
  static constexpr IID iid = {0x5a1c3e12, 0x7c2d, 0x4f10, {0x9e, 0x12, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x02}};
  // The device that made or opened the object.
  virtual HRESULT GetDevice(REFIID riid, void **device) = 0;

 protected:
  ~ID3D12DeviceChild() = default;
};

struct ID3D12Pageable : ID3D12DeviceChild {
  static constexpr IID iid = {0x5a1c3e12, 0x7c2d, 0x4f10, {0x9e, 0x12, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x03}};

 protected:
  ~ID3D12Pageable() = default;
};

struct ID3D12Heap : ID3D12Pageable {
  static constexpr IID iid = {0x5a1c3e12, 0x7c2d, 0x4f10, {0x9e, 0x12, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x04}};
  virtual D3D12_HEAP_DESC GetDesc() = 0;

 protected:
  ~ID3D12Heap() = default;
};

// IID {696442BE-A72E-4059-BC79-5B5C98040FAD}, as published.
struct ID3D12Resource : ID3D12Pageable {
  static constexpr IID iid = {0x696442be, 0xa72e, 0x4059, {0xbc, 0x79, 0x5b, 0x5c, 0x98, 0x04, 0x0f, 0xad}};
  virtual D3D12_RESOURCE_DESC GetDesc() = 0;

 protected:
  ~ID3D12Resource() = default;
};

struct ID3D12CommandAllocator : ID3D12Pageable {
  static constexpr IID iid = {0x5a1c3e12, 0x7c2d, 0x4f10, {0x9e, 0x12, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x05}};
  // E_FAIL while a list is recording on it or work recorded with it is
  // still pending on a queue.
  virtual HRESULT Reset() = 0;

 protected:
  ~ID3D12CommandAllocator() = default;
};

struct ID3D12Fence : ID3D12Pageable {
  static constexpr IID iid = {0x5a1c3e12, 0x7c2d, 0x4f10, {0x9e, 0x12, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x06}};
  virtual UINT64 GetCompletedValue() = 0;
  // The event is set once the fence reaches `value` (at once when it has);
  // a null event blocks the caller until then.
  virtual HRESULT SetEventOnCompletion(UINT64 value, HANDLE event) = 0;
  // Sets the value from the CPU.
  virtual HRESULT Signal(UINT64 value) = 0;

 protected:
  ~ID3D12Fence() = default;
};

struct ID3D12PipelineState : ID3D12Pageable {
  static constexpr IID iid = {0x5a1c3e12, 0x7c2d, 0x4f10, {0x9e, 0x12, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x07}};

 protected:
  ~ID3D12PipelineState() = default;
};

struct ID3D12CommandList : ID3D12DeviceChild {
  static constexpr IID iid = {0x5a1c3e12, 0x7c2d, 0x4f10, {0x9e, 0x12, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x08}};
  virtual D3D12_COMMAND_LIST_TYPE GetType() = 0;

 protected:
  ~ID3D12CommandList() = default;
};

// Lists are made recording; Close ends recording (E_INVALIDARG when a
// command recorded since the last Reset was refused, E_FAIL when not
// recording); Reset starts again on an allocator of the list's type and
// device (E_FAIL while still recording). Refused commands are recorded in
// sim::graphics_violations.
struct ID3D12GraphicsCommandList : ID3D12CommandList {
  static constexpr IID iid = {0x5a1c3e12, 0x7c2d, 0x4f10, {0x9e, 0x12, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x09}};
  virtual HRESULT Close() = 0;
  // The pipeline state must be null: there are no pipelines.
  virtual HRESULT Reset(ID3D12CommandAllocator *allocator, ID3D12PipelineState *initial_state) = 0;
  // Subresource to subresource of the same plane format, footprint (of a
  // buffer) to subresource or subresource to footprint; the box (null: the
  // whole source) must lie inside the source and its copy inside the
  // destination.
  virtual void CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION *destination, UINT x, UINT y, UINT z,
                                 const D3D12_TEXTURE_COPY_LOCATION *source, const D3D12_BOX *box) = 0;
  // Buffers of one size, or textures of one format, size and subresource
  // count (whatever their layouts).
  virtual void CopyResource(ID3D12Resource *destination, ID3D12Resource *source) = 0;
  // Accepted and ignored: a CPU copy needs no transitions.
  virtual void ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER *barriers) = 0;

 protected:
  ~ID3D12GraphicsCommandList() = default;
};

struct ID3D12CommandQueue : ID3D12Pageable {
  static constexpr IID iid = {0x5a1c3e12, 0x7c2d, 0x4f10, {0x9e, 0x12, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x0a}};
  // Closed lists of the queue's type and device, run in order after the work
  // queued before. A list still recording, of another type or device makes
  // the whole call do nothing (recorded in sim::graphics_violations).
  virtual void ExecuteCommandLists(UINT count, ID3D12CommandList *const *lists) = 0;
  // The fence takes `value` once the work queued before is done.
  virtual HRESULT Signal(ID3D12Fence *fence, UINT64 value) = 0;
  virtual D3D12_COMMAND_QUEUE_DESC GetDesc() = 0;

 protected:
  ~ID3D12CommandQueue() = default;
};

struct ID3D12Device : ID3D12Object {
  static constexpr IID iid = {0x5a1c3e12, 0x7c2d, 0x4f10, {0x9e, 0x12, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x0b}};
  virtual UINT GetNodeCount() = 0;
  // DIRECT or COPY.
  virtual HRESULT CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC *desc, REFIID riid, void **queue) = 0;
  virtual HRESULT CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void **allocator) = 0;
  // Node mask 0 or 1; the allocator of the same type and device; no pipeline
  // state. The list is recording.
  virtual HRESULT CreateCommandList(UINT node_mask, D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator *allocator,
                                    ID3D12PipelineState *initial_state, REFIID riid, void **list) = 0;
  // D3D12_FEATURE_D3D12_OPTIONS and D3D12_FEATURE_FORMAT_INFO (planes: 1
  // for B8G8R8A8, 2 for NV12; another format E_INVALIDARG); the size must
  // be the structure's.
  virtual HRESULT CheckFeatureSupport(D3D12_FEATURE feature, void *data, UINT size) = 0;
  // Size rounded up to 64 KiB, alignment 64 KiB; for a description the
  // device cannot make: SizeInBytes UINT64_MAX.
  virtual D3D12_RESOURCE_ALLOCATION_INFO GetResourceAllocationInfo(UINT visible_mask, UINT count,
                                                                   const D3D12_RESOURCE_DESC *descs) = 0;
  // CPU memory; a shared heap (D3D12_HEAP_FLAG_SHARED) can be given a handle.
  virtual HRESULT CreateHeap(const D3D12_HEAP_DESC *desc, REFIID riid, void **heap) = 0;
  // Buffers and row-major textures (B8G8R8A8 only; rows of width x 4 bytes
  // rounded up to the adapter's pitch alignment); the resource must fit the
  // heap from `offset` (a multiple of 64 KiB).
  virtual HRESULT CreatePlacedResource(ID3D12Heap *heap, UINT64 offset, const D3D12_RESOURCE_DESC *desc,
                                       D3D12_RESOURCE_STATES initial_state, const D3D12_CLEAR_VALUE *clear_value,
                                       REFIID riid, void **resource) = 0;
  // A new kernel handle (closed with CloseHandle) of a shared heap, a shared
  // fence, or a resource opened from a Direct3D 11 texture. Names are
  // refused.
  virtual HRESULT CreateSharedHandle(ID3D12DeviceChild *object, const SECURITY_ATTRIBUTES *attributes, DWORD access,
                                     LPCWSTR name, HANDLE *handle) = 0;
  // A heap or fence handle (ID3D12Heap, ID3D12Fence), or a Direct3D 11
  // texture's NT or legacy handle (ID3D12Resource over the texture's memory:
  // an NV12 texture has planes 0 and 1 as subresources). On another adapter
  // only cross-adapter heaps and fences open; E_INVALIDARG otherwise.
  virtual HRESULT OpenSharedHandle(HANDLE handle, REFIID riid, void **object) = 0;
  virtual HRESULT CreateFence(UINT64 initial_value, D3D12_FENCE_FLAGS flags, REFIID riid, void **fence) = 0;
  virtual HRESULT GetDeviceRemovedReason() = 0;
  // Rows aligned to the adapter's pitch alignment, planes placed at multiples
  // of D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT (or the pitch alignment when
  // larger). Every out pointer may be null; a description the device cannot
  // lay out fills UINT64_MAX into the total and row sizes and -1 offsets.
  virtual void GetCopyableFootprints(const D3D12_RESOURCE_DESC *desc, UINT first_subresource, UINT count,
                                     UINT64 base_offset, D3D12_PLACED_SUBRESOURCE_FOOTPRINT *layouts, UINT *rows,
                                     UINT64 *row_sizes, UINT64 *total_bytes) = 0;
  virtual LUID GetAdapterLuid() = 0;

 protected:
  ~ID3D12Device() = default;
};

// adapter: an IDXGIAdapter of ours, or null for the first adapter that is not
// a software one. Level 11_0 up to the adapter's (E_INVALIDARG below 11_0,
// DXGI_ERROR_UNSUPPORTED above); riid ID3D12Device (else E_NOINTERFACE); a
// null out pointer answers S_FALSE when a device could be made.
HRESULT D3D12CreateDevice(IUnknown *adapter, D3D_FEATURE_LEVEL minimum_level, REFIID riid, void **device);
using PFN_D3D12_CREATE_DEVICE = HRESULT (*)(IUnknown *, D3D_FEATURE_LEVEL, REFIID, void **);
