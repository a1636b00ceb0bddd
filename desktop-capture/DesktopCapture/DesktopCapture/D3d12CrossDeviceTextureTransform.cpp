/*
 * Moves captured frames from one graphics adapter to another with Direct3D 12 copy queues, through
 * a heap both adapters can open, without the pixels passing through the CPU. Each frame is one
 * pooled operation whose ProcessSample is run several times: it takes an input entry, a resource
 * set and an output sample, waits for the source texture, copies into the heap, copies out, and
 * publishes. Waits are work items tied to fence events or timers, so no thread sleeps on the
 * copies, and the operation's context remembers the step to resume. Frames may finish out of
 * order; a ring filled in input order puts them back in sequence. Queues, ring, pools and stream
 * counters are shared under the transform lock, the input cache has its own lock, and the resource
 * sets must exist before streaming starts.
 */
#include "DesktopCapture/D3d12CrossDeviceTextureTransform.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/KeyValueRecord.h"
#include "DesktopCapture/Module.h"
#include "DesktopCapture/SampleTextures.h"
#include "DesktopCapture/TextureHelpers.h"
#include "win/kernel32/handles.h"
#include "win/kernel32/synch.h"
#include "win/kernel32/time.h"
#include "win/libloader.h"

namespace DesktopCapture {
namespace {

constexpr UINT64 kHeapAlignment = 65536;
// The readiness poll's period, in milliseconds (negative: relative).
constexpr INT64 kReadinessRetry = -1;

// FILETIME counts units of 100 ns. The high half is widened to 64 bits before the shift, as
// shifting a DWORD by 32 would be undefined.
LONGLONG SystemTime() {
  FILETIME time{};
  GetSystemTimeAsFileTime(&time);
  return static_cast<LONGLONG>((ULONGLONG{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

HANDLE CreateAutoResetEvent() {
  // Auto-reset and not signalled: the wait that is woken consumes the signal, so the same event
  // serves the set's next copy without a ResetEvent.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) AtlThrowLastWin32();
  return event;
}

void CloseEvent(HANDLE &event) {
  // The handle is nulled as it is closed, so a second call does nothing.
  if (event != nullptr) CloseHandle(std::exchange(event, nullptr));
}

// Alpha makes no difference here: ARGB32 and RGB32 share one BGRA format. DXGI_FORMAT_UNKNOWN is
// the refusal that the callers test for.
DXGI_FORMAT FormatOf(const GUID &subtype) {
  if (subtype == MFVideoFormat_ARGB32 || subtype == MFVideoFormat_RGB32) return DXGI_FORMAT_B8G8R8A8_UNORM;
  if (subtype == MFVideoFormat_NV12) return DXGI_FORMAT_NV12;
  return DXGI_FORMAT_UNKNOWN;
}

// A COPY queue, allocator and list (closed at once) on the device.
void CreateCopyQueue(ID3D12Device *device, CD3d12CrossDeviceTextureTransformBase::CCopyQueue &copy) {
  const D3D12_COMMAND_QUEUE_DESC desc{D3D12_COMMAND_LIST_TYPE_COPY, 0, D3D12_COMMAND_QUEUE_FLAG_NONE, 0};
  Check(device->CreateCommandQueue(&desc, uuid_of<ID3D12CommandQueue>(), reinterpret_cast<void **>(&copy.queue)));
  Check(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_COPY, uuid_of<ID3D12CommandAllocator>(),
                                       reinterpret_cast<void **>(&copy.allocator)));
  Check(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_COPY, copy.allocator, nullptr,
                                  uuid_of<ID3D12GraphicsCommandList>(), reinterpret_cast<void **>(&copy.list)));
  // A list is created in the recording state, while Submit begins by resetting it, and Reset is
  // valid only on a closed list.
  Check(copy.list->Close());
}

// A Direct3D 11 texture as a Direct3D 12 resource on `device` (of the
// texture's adapter), through its NT handle or else its legacy one.
CComPtr<ID3D12Resource> OpenTextureOnD3d12(ID3D11Texture2D *texture, ID3D12Device *device) {
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  CComPtr<ID3D12Resource> resource;
  // The two kinds of handle differ in ownership. An NT handle is a new one that must be closed
  // after use; the legacy handle from GetSharedHandle is not a real kernel handle and must not be
  // passed to CloseHandle.
  if ((desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE) != 0) {
    CComQIPtr<IDXGIResource1> shared(texture);
    if (!shared) AtlThrow(E_NOINTERFACE);
    HANDLE handle = nullptr;
    Check(shared->CreateSharedHandle(nullptr, GENERIC_ALL, nullptr, &handle));
    const HRESULT hr = device->OpenSharedHandle(handle, uuid_of<ID3D12Resource>(), reinterpret_cast<void **>(&resource));
    // Closed before the result is checked, so a failed open does not leak the handle. The opened
    // resource keeps its own reference to the memory.
    CloseHandle(handle);
    Check(hr);
  } else {
    CComQIPtr<IDXGIResource> shared(texture);
    if (!shared) AtlThrow(E_NOINTERFACE);
    HANDLE handle = nullptr;
    Check(shared->GetSharedHandle(&handle));
    Check(device->OpenSharedHandle(handle, uuid_of<ID3D12Resource>(), reinterpret_cast<void **>(&resource)));
  }
  return resource;
}

// D3D12CreateDevice at feature level 11.0 on the adapter.
CComPtr<ID3D12Device> CreateD3d12Device(IDXGIAdapter *adapter) {
  const PFN_D3D12_CREATE_DEVICE create = LoadD3d12CreateDevice();
  if (create == nullptr) AtlThrow(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  CComPtr<ID3D12Device> device;
  Check(create(adapter, D3D_FEATURE_LEVEL_11_0, uuid_of<ID3D12Device>(), reinterpret_cast<void **>(&device)));
  return device;
}

// Builds what the sets have in common on one adapter. The source side also gets a Direct3D 11
// device layered on the 12 one, which needs a direct queue to run on; the target side gets by with
// the device and its options. The shared_ptr lets the sets of one pool use the same group, and
// frames in flight keep it alive after the pool has gone.
std::shared_ptr<CD3d12CrossDeviceTextureTransformBase::CAdapterDevices> CreateAdapterDevices(IDXGIAdapter *adapter,
                                                                                              bool source) {
  auto group = std::make_shared<CD3d12CrossDeviceTextureTransformBase::CAdapterDevices>();
  group->device = CreateD3d12Device(adapter);
  if (source) {
    const D3D12_COMMAND_QUEUE_DESC desc{D3D12_COMMAND_LIST_TYPE_DIRECT, 0, D3D12_COMMAND_QUEUE_FLAG_NONE, 0};
    Check(group->device->CreateCommandQueue(&desc, uuid_of<ID3D12CommandQueue>(),
                                            reinterpret_cast<void **>(&group->directQueue)));
    IUnknown *queues[] = {group->directQueue.p};
    Check(D3D11On12CreateDevice(group->device, 0, nullptr, 0, queues, 1, 0, &group->on12Device, &group->on12Context,
                                &group->level));
  }
  // Read once here; CreateResourceSet compares both adapters' options to decide whether a
  // row-major texture can carry the frame.
  Check(group->device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &group->options, sizeof(group->options)));
  return group;
}

D3D12_HEAP_DESC CrossAdapterHeap(UINT64 bytes) {
  // Rounds the size up to whole 64 KB blocks. A 1920 x 1080 BGRA frame needs 7680 * 1080 = 8294400
  // bytes, about 126.6 blocks, so the heap gets 127 blocks or 8323072 bytes. An exact multiple
  // stays as it is.
  return {(bytes + kHeapAlignment - 1) / kHeapAlignment * kHeapAlignment,
          {D3D12_HEAP_TYPE_DEFAULT, D3D12_CPU_PAGE_PROPERTY_UNKNOWN, D3D12_MEMORY_POOL_UNKNOWN, 1, 1},
          kHeapAlignment,
          D3D12_HEAP_FLAG_SHARED | D3D12_HEAP_FLAG_SHARED_CROSS_ADAPTER};
}

// The heap on the source device, opened on the target device.
void CreateSharedHeap(CD3d12CrossDeviceTextureTransformBase::CSampleResourceSet &set, UINT64 bytes) {
  // Direct3D 12 reports an invalid description as a size of UINT64_MAX. It has to be caught before
  // the rounding, where the addition would wrap round to a tiny heap.
  if (bytes == UINT64_MAX) AtlThrow(E_INVALIDARG);
  const D3D12_HEAP_DESC desc = CrossAdapterHeap(bytes);
  Check(set.source->device->CreateHeap(&desc, uuid_of<ID3D12Heap>(), reinterpret_cast<void **>(&set.sourceHeap)));
  HANDLE handle = nullptr;
  Check(set.source->device->CreateSharedHandle(set.sourceHeap, nullptr, GENERIC_ALL, nullptr, &handle));
  const HRESULT hr =
      set.target->device->OpenSharedHandle(handle, uuid_of<ID3D12Heap>(), reinterpret_cast<void **>(&set.targetHeap));
  CloseHandle(handle);
  Check(hr);
}

void PlaceResources(CD3d12CrossDeviceTextureTransformBase::CSampleResourceSet &set, const D3D12_RESOURCE_DESC &source,
                    const D3D12_RESOURCE_DESC &target) {
  // Both resources lie at offset 0 of the same memory, one seen from each adapter. Each is created
  // in the state that its side's copy needs and is used for nothing else, so the recorded lists
  // contain no barriers for them.
  Check(set.source->device->CreatePlacedResource(set.sourceHeap, 0, &source, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                                 uuid_of<ID3D12Resource>(),
                                                 reinterpret_cast<void **>(&set.sourceTransfer)));
  Check(set.target->device->CreatePlacedResource(set.targetHeap, 0, &target, D3D12_RESOURCE_STATE_COPY_SOURCE, nullptr,
                                                 uuid_of<ID3D12Resource>(),
                                                 reinterpret_cast<void **>(&set.targetTransfer)));
}

struct CLayout {
  std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> footprints;
  UINT64 total = 0;
};

// The copyable layout of a frame on one device, one footprint per plane. The frame has one mip
// level and one array slice, so plane p is subresource p. Pitches may differ between adapters'
// answers, hence the call for both.
CLayout LayoutOn(ID3D12Device *device, const D3D12_RESOURCE_DESC &desc, UINT planes) {
  CLayout layout;
  layout.footprints.resize(planes);
  device->GetCopyableFootprints(&desc, 0, planes, 0, layout.footprints.data(), nullptr, nullptr, &layout.total);
  if (layout.total == UINT64_MAX) AtlThrow(E_INVALIDARG);
  return layout;
}

// Compares offsets, row pitches and the total, which decide where a byte lies. Width, height and
// format need no test, as both layouts are made from the same description.
bool SameLayout(const CLayout &a, const CLayout &b) {
  if (a.total != b.total || a.footprints.size() != b.footprints.size()) return false;
  for (std::size_t i = 0; i < a.footprints.size(); ++i) {
    if (a.footprints[i].Offset != b.footprints[i].Offset ||
        a.footprints[i].Footprint.RowPitch != b.footprints[i].Footprint.RowPitch) {
      return false;
    }
  }
  return true;
}

D3D12_TEXTURE_COPY_LOCATION Subresource(ID3D12Resource *resource, UINT index) {
  D3D12_TEXTURE_COPY_LOCATION location{};
  location.pResource = resource;
  location.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  location.SubresourceIndex = index;
  return location;
}

D3D12_TEXTURE_COPY_LOCATION Footprint(ID3D12Resource *resource, const D3D12_PLACED_SUBRESOURCE_FOOTPRINT &footprint) {
  D3D12_TEXTURE_COPY_LOCATION location{};
  location.pResource = resource;
  location.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  location.PlacedFootprint = footprint;
  return location;
}

// The box is in texels of the plane, not of the frame: for NV12 at 1920 x 1080, plane 0 gives 1920
// x 1080 and the chroma plane 960 x 540. The right, bottom and back edges are exclusive, hence a
// back of 1.
D3D12_BOX PlaneBox(const D3D12_PLACED_SUBRESOURCE_FOOTPRINT &footprint) {
  return {0, 0, 0, footprint.Footprint.Width, footprint.Footprint.Height, 1};
}

// Records, runs and signals one list on a copy queue; the fence's event is
// set when the copy is done.
template <typename Record>
void Submit(CD3d12CrossDeviceTextureTransformBase::CCopyQueue &copy, ID3D12Fence *fence, HANDLE event, UINT64 value,
            Record &&record) {
  // An allocator may be reset only when the GPU has finished the lists recorded from it. This is
  // why a frame holds its set across the wait and why a set serves one frame at a time.
  Check(copy.allocator->Reset());
  Check(copy.list->Reset(copy.allocator, nullptr));
  record(copy.list.p);
  Check(copy.list->Close());
  ID3D12CommandList *lists[] = {copy.list.p};
  copy.queue->ExecuteCommandLists(1, lists);
  Check(copy.queue->Signal(fence, value));
  // If the fence has already reached the value, the event is set at once, so a copy that finishes
  // before this call is not missed.
  Check(fence->SetEventOnCompletion(value, event));
}

USHORT Milliseconds(LONGLONG from, LONGLONG to) {
  // 10000 units of 100 ns make a millisecond, and the fraction is cut: a difference of 166667
  // gives 16. The cast keeps 16 bits, so spans above 65535 ms wrap.
  return static_cast<USHORT>(static_cast<ULONGLONG>(to - from) / 10000);
}

}  // namespace

PFN_D3D12_CREATE_DEVICE LoadD3d12CreateDevice() {
  // The library is loaded at run time, so the program can start on a system without Direct3D 12;
  // null tells the caller so. The module stays loaded because the returned pointer is valid only
  // as long as it is.
  HMODULE module = LoadLibraryW(u"d3d12.dll");
  if (module == nullptr) return nullptr;
  // Imported by ordinal, as the system's import library does.
  return reinterpret_cast<PFN_D3D12_CREATE_DEVICE>(
      GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(D3D12_CREATE_DEVICE_ORDINAL))));
}

// ---- resource set ----

CD3d12CrossDeviceTextureTransformBase::CSampleResourceSet::~CSampleResourceSet() {
  CloseEvent(sourceCopy.event);
  CloseEvent(targetCopy.event);
}

// ---- object ----

CD3d12CrossDeviceTextureTransform::~CD3d12CrossDeviceTextureTransform() { ReleaseResourceSets(); }

HRESULT CD3d12CrossDeviceTextureTransform::CreateInstance(CComObject<CD3d12CrossDeviceTextureTransform> **out) {
  if (out == nullptr) return E_POINTER;
  GetModule();  // CComObject counts the transform in the module
  // Exceptions stop here and become HRESULTs, as callers of this function expect a result code. An
  // allocation failure is reported as E_OUTOFMEMORY, other thrown results keep their own code.
  try {
    return CComObject<CD3d12CrossDeviceTextureTransform>::CreateInstance(out);
  } catch (const CAtlException &e) {
    *out = nullptr;
    return e.m_hr;
  } catch (const std::bad_alloc &) {
    *out = nullptr;
    return E_OUTOFMEMORY;
  }
}

void CreateD3d12CrossDeviceTextureTransform(CComPtr<CComObject<CD3d12CrossDeviceTextureTransform>> &out) {
  // ATL creates the object with a reference count of zero; the assignment to the smart pointer
  // below takes the first reference. Failure is thrown here instead of returned.
  CComObject<CD3d12CrossDeviceTextureTransform> *made = nullptr;
  CheckResult(CD3d12CrossDeviceTextureTransform::CreateInstance(&made));
  out = made;
}

HRESULT CD3d12CrossDeviceTextureTransform::FinalConstruct() {
  if (const HRESULT hr = FinalConstructBase(); FAILED(hr)) return hr;
  return GuardedTransformCall([&] {
    // Two frames in flight, one resource set each; six output samples from
    // the first allocation, so frames waiting in the order ring do not starve
    // the encoder.
    Check(m_attributes->SetUINT32(MFT_WAIT_FOR_OUTPUT_SAMPLE, 1));
    Check(m_attributes->SetUINT32(MFT_INPUT_REQUEST_COUNT, 2));
    Check(m_outputAttributes->SetUINT32(MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT, 6));
    Check(m_outputAttributes->SetUINT32(MF_SA_INITIAL_SAMPLE_COUNT, 6));
    Check(m_outputAttributes->SetUINT32(MF_SA_D3D11_BINDFLAGS, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET));
    Check(m_outputAttributes->SetUINT32(MF_SA_D3D11_USAGE, D3D11_USAGE_DEFAULT));
    // Output textures must be shareable, since RegisterOutputTextures opens each of them on the
    // target's Direct3D 12 device through a shared handle.
    Check(m_outputAttributes->SetUINT32(MF_SA_D3D11_SHARED, 1));
    return S_OK;
  });
}

HRESULT CD3d12CrossDeviceTextureTransform::QueryOwnInterface(REFIID iid, void **out) {
  // Each interface is a separate base with its own address, so the cast must name the one asked
  // for. The reference is then counted on the object's identity, whichever interface was handed
  // out.
  if (iid == uuid_of<ICrossDeviceTextureTransform>()) {
    *out = static_cast<ICrossDeviceTextureTransform *>(this);
  } else if (iid == uuid_of<ID3d12CrossDeviceTextureTransform>()) {
    *out = static_cast<ID3d12CrossDeviceTextureTransform *>(this);
  } else if (iid == uuid_of<IKeyValueSeiMessageAware>()) {
    *out = static_cast<IKeyValueSeiMessageAware *>(this);
  } else {
    return E_NOINTERFACE;
  }
  GetIdentity()->AddRef();
  return S_OK;
}

HRESULT CD3d12CrossDeviceTextureTransform::SetDeviceManager(IUnknown *manager) {
  if (manager == nullptr) return E_INVALIDARG;
  CComPtr<IMFDXGIDeviceManager> dxgi;
  // A failed query returns before anything is stored, so the previous manager stays in place.
  if (FAILED(manager->QueryInterface(uuid_of<IMFDXGIDeviceManager>(), reinterpret_cast<void **>(&dxgi)))) {
    return E_INVALIDARG;
  }
  SetDeviceManager(dxgi.p);
  return S_OK;
}

void CD3d12CrossDeviceTextureTransform::SetDeviceManager(IMFDXGIDeviceManager *manager) {
  // Declared ahead of the lock so that it is destroyed after it: the old manager's last reference,
  // and any teardown that follows, falls outside the lock. The new manager is picked up when the
  // resource sets are next made.
  CComPtr<IMFDXGIDeviceManager> old;
  CLock lock(GetCriticalSection());
  old = std::exchange(m_sourceDeviceManager, CComPtr<IMFDXGIDeviceManager>(manager));
}

HRESULT CD3d12CrossDeviceTextureTransform::SetForceBufferCopy(int value) {
  CLock lock(GetCriticalSection());
  // The transfer kind is chosen when the sets are made.
  if (m_sets != nullptr) return kD3d12SettingFrozen;
  m_forceBufferCopy = value;
  return S_OK;
}

HRESULT CD3d12CrossDeviceTextureTransform::SetForceIntermediateCopy(int value) {
  CLock lock(GetCriticalSection());
  // Accepted while streaming too, because ProcessSample reads it at the start of each run. A frame
  // that has already chosen its route keeps it.
  m_forceIntermediateCopy = value;
  return S_OK;
}

HRESULT CD3d12CrossDeviceTextureTransform::SetKeyValueSeiMode(int mode) {
  CLock lock(GetCriticalSection());
  // Any nonzero mode turns the record on. It is read anew on each run, so a change can fall in the
  // middle of a frame; WriteKeyValues fills in the marks that are then missing.
  m_keyValueMode = static_cast<UINT32>(mode);
  return S_OK;
}

void CD3d12CrossDeviceTextureTransform::SetKeyValueMode(bool on) { (void)SetKeyValueSeiMode(on ? 1 : 0); }

bool CD3d12CrossDeviceTextureTransform::AreTypesCompatible(IMFMediaType *input, IMFMediaType *output) {
  if (input == nullptr || output == nullptr) return false;
  GUID a{}, b{};
  // Subtypes have to be equal, not just map to one DXGI format: ARGB32 in with RGB32 out is
  // refused although both are BGRA. No conversion or scaling is done on the way, so the packed
  // frame sizes must match as well.
  if (FAILED(input->GetGUID(MF_MT_SUBTYPE, &a)) || FAILED(output->GetGUID(MF_MT_SUBTYPE, &b)) || a != b) return false;
  if (FormatOf(a) == DXGI_FORMAT_UNKNOWN) return false;
  UINT64 first = 0, second = 0;
  return SUCCEEDED(input->GetUINT64(MF_MT_FRAME_SIZE, &first)) &&
         SUCCEEDED(output->GetUINT64(MF_MT_FRAME_SIZE, &second)) && first == second;
}

std::size_t CD3d12CrossDeviceTextureTransform::ResourceSetCount() {
  CLock lock(GetCriticalSection());
  // Zero before the stream starts and after it ends, when there is no pool.
  return m_sets != nullptr ? m_sets->ItemCount() : 0;
}

// ---- resource sets ----

void CD3d12CrossDeviceTextureTransform::InitializeResourceSets(IMFMediaType *type) {
  if (type == nullptr) AtlThrow(MF_E_TRANSFORM_TYPE_NOT_SET);
  UINT32 count = 0;
  Check(m_attributes->GetUINT32(MF_DXGI_TRANSFORM_SAMPLE_COUNT, &count));
  CComObject<CResourceSetPool> *pool = nullptr;
  Check(CResourceSetPool::CreateInstance(&pool));
  // CreateInstance gives no reference, and m_sets is a raw pointer that owns exactly this one.
  // ReleaseResourceSets gives it back.
  pool->AddRef();
  ReleaseResourceSets();
  // Stored before the steps that can throw, so a failure further down leaves the pool where
  // ReleaseResourceSets finds it.
  m_sets = pool;
  m_sets->Initialize(count);
  CAtlArray<CComPtr<CComObject<CSampleResourceSet>>> sets;
  m_sets->CopyItems(sets);
  if (sets.GetCount() == 0) AtlThrow(E_INVALIDARG);
  if (!m_sourceDeviceManager) AtlThrow(kD3d12NoSourceManager);
  if (!m_deviceManager) AtlThrow(kD3d12NoTargetManager);
  CComPtr<ID3D11Device> source_device;
  GetD3D11DeviceFromManager(CDeviceManagerHolder{m_sourceDeviceManager, 0}, source_device);
  const bool force_buffer = m_forceBufferCopy != 0;
  for (std::size_t i = 0; i < sets.GetCount(); ++i) {
    sets[i]->index = static_cast<UINT>(i);
    // The first set creates the devices for both adapters and the others borrow them from it, so
    // it has to be built first.
    CreateResourceSet(*sets[i], i == 0 ? nullptr : sets[0].p, type, source_device, force_buffer);
  }
}

void CD3d12CrossDeviceTextureTransform::ReleaseResourceSets() {
  // Taking the pointer out first makes a repeated call harmless, which matters because a type
  // change, the end of streaming and the destructor all come through here.
  if (CComObject<CResourceSetPool> *pool = std::exchange(m_sets, nullptr)) {
    pool->ReleaseItemResources();
    pool->Release();
  }
}

void CD3d12CrossDeviceTextureTransform::CreateResourceSet(CSampleResourceSet &set, CSampleResourceSet *first,
                                                          IMFMediaType *type, ID3D11Device *source_device,
                                                          bool force_buffer) {
  GUID subtype{};
  Check(type->GetGUID(MF_MT_SUBTYPE, &subtype));
  UINT64 size = 0;
  Check(type->GetUINT64(MF_MT_FRAME_SIZE, &size));
  // The attribute packs the width in the upper 32 bits and the height in the lower:
  // 0x0000078000000438 is 1920 x 1080.
  const UINT width = static_cast<UINT>(size >> 32), height = static_cast<UINT>(size);
  set.format = FormatOf(subtype);
  if (set.format == DXGI_FORMAT_UNKNOWN || width == 0 || height == 0) AtlThrow(MF_E_INVALIDMEDIATYPE);

  if (first == nullptr) {
    CComPtr<ID3D11Device> device;
    CComPtr<IDXGIAdapter> source_adapter, target_adapter;
    if (!GetDeviceManagerAdapter(CDeviceManagerHolder{m_sourceDeviceManager, 0}, device, source_adapter)) {
      AtlThrow(kD3d12NoSourceManager);
    }
    // Emptied for reuse as the out parameter of the second lookup. Just the adapters are wanted
    // here, as new Direct3D 12 devices are made on them.
    device.Release();
    if (!GetDeviceManagerAdapter(CDeviceManagerHolder{m_deviceManager, 0}, device, target_adapter)) {
      AtlThrow(kD3d12NoTargetManager);
    }
    set.source = CreateAdapterDevices(source_adapter, true);
    set.target = CreateAdapterDevices(target_adapter, false);
  } else {
    set.source = first->source;
    set.target = first->target;
  }
  ID3D12Device *source12 = set.source->device;
  ID3D12Device *target12 = set.target->device;

  CreateCopyQueue(source12, set.sourceCopy);

  // The transfer. Both adapters must lay the frame out alike: a
  // row-major texture is read with the target's pitch, a buffer with the
  // footprints given here.
  const D3D12_RESOURCE_DESC frame{D3D12_RESOURCE_DIMENSION_TEXTURE2D, 0, width, height, 1, 1, set.format, {1, 0},
                                  D3D12_TEXTURE_LAYOUT_UNKNOWN, D3D12_RESOURCE_FLAG_NONE};
  D3D12_FEATURE_DATA_FORMAT_INFO info{set.format, 0};
  Check(source12->CheckFeatureSupport(D3D12_FEATURE_FORMAT_INFO, &info, sizeof(info)));
  // Planes are copied one by one later: BGRA has one, NV12 has two, luma and chroma.
  set.planeCount = std::max<UINT>(info.PlaneCount, 1);
  const CLayout source_layout = LayoutOn(source12, frame, set.planeCount);
  const CLayout target_layout = LayoutOn(target12, frame, set.planeCount);
  // The row-major texture allows a single CopyResource per side, but has to pass every one of
  // these tests. NV12 and a forced buffer copy fall to the buffer below, as do adapters that lay
  // the frame out differently, where one side would read rows at the wrong pitch.
  set.rowMajor = set.source->options.CrossAdapterRowMajorTextureSupported &&
                 set.target->options.CrossAdapterRowMajorTextureSupported && set.format != DXGI_FORMAT_NV12 &&
                 !force_buffer && SameLayout(source_layout, target_layout);
  if (set.rowMajor) {
    D3D12_RESOURCE_DESC texture = frame;
    texture.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    texture.Flags = D3D12_RESOURCE_FLAG_ALLOW_CROSS_ADAPTER;
    const D3D12_RESOURCE_ALLOCATION_INFO allocation = source12->GetResourceAllocationInfo(0, 1, &texture);
    CreateSharedHeap(set, allocation.SizeInBytes);
    PlaceResources(set, texture, texture);
  } else {
    // The layout with the wider rows serves both sides: pitch alignments
    // are powers of two, so its rows and planes suit the other adapter too.
    const CLayout &shared = source_layout.total >= target_layout.total ? source_layout : target_layout;
    // Both sides must use the same footprints: the buffer carries no layout of its own, so the
    // offsets and pitches written by the source copy are the ones the target copy has to read
    // with.
    set.sourceFootprints = shared.footprints;
    set.targetFootprints = shared.footprints;
    const D3D12_RESOURCE_DESC buffer{D3D12_RESOURCE_DIMENSION_BUFFER, 0, shared.total, 1, 1, 1, DXGI_FORMAT_UNKNOWN,
                                     {1, 0}, D3D12_TEXTURE_LAYOUT_ROW_MAJOR, D3D12_RESOURCE_FLAG_ALLOW_CROSS_ADAPTER};
    CreateSharedHeap(set, shared.total);
    PlaceResources(set, buffer, buffer);
  }

  // The shared fence the source copy signals.
  Check(source12->CreateFence(0, D3D12_FENCE_FLAG_SHARED | D3D12_FENCE_FLAG_SHARED_CROSS_ADAPTER,
                              uuid_of<ID3D12Fence>(), reinterpret_cast<void **>(&set.sourceCopy.fence)));
  set.sourceCopy.event = CreateAutoResetEvent();
  // The fence starts at 0, so 1 is the first value that is not yet reached. The value goes up once
  // per finished copy and carries on from frame to frame; a repeated value would count as done
  // before its copy had run.
  set.sourceCopy.nextValue = 1;

  // The intermediate texture for inputs Direct3D 12 cannot open.
  set.sourceContext = GetImmediateContext(source_device);
  if (set.source->on12Device) {
    // Same size and format as the frame, as CopyResource demands. The NT handle flag lets Direct3D
    // 12 open the texture and goes together with the keyed mutex flag, which is why
    // CopyToIntermediate must acquire the mutex before writing.
    const D3D11_TEXTURE2D_DESC desc{width, height, 1, 1, set.format, {1, 0}, D3D11_USAGE_DEFAULT,
                                    D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0,
                                    D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX};
    Check(source_device->CreateTexture2D(&desc, nullptr, &set.intermediate));
    CComQIPtr<IDXGIResource1> shared(set.intermediate);
    if (!shared) AtlThrow(E_NOINTERFACE);
    HANDLE handle = nullptr;
    Check(shared->CreateSharedHandle(nullptr, GENERIC_ALL, nullptr, &handle));
    CComQIPtr<ID3D11Device1> on12(set.source->on12Device);
    HRESULT hr = on12 ? on12->OpenSharedResource1(handle, uuid_of<ID3D11Texture2D>(),
                                                  reinterpret_cast<void **>(&set.intermediateOn12))
                      : E_NOINTERFACE;
    // Closed after the open attempt and before the check, so neither outcome leaks the handle.
    CloseHandle(handle);
    Check(hr);
    set.intermediateResource = OpenTextureOnD3d12(set.intermediate, source12);
  }
  // An event query reports when the GPU has finished the work queued on the context before it.
  // Direct3D 12 does not wait for Direct3D 11 work by itself, so ProcessSample polls this query
  // before it submits the source copy.
  const D3D11_QUERY_DESC query{D3D11_QUERY_EVENT, 0};
  Check(source_device->CreateQuery(&query, &set.query));

  CreateCopyQueue(target12, set.targetCopy);
  // Needs no sharing: the target copy signals it and the wait for it is on the CPU.
  Check(target12->CreateFence(0, D3D12_FENCE_FLAG_NONE, uuid_of<ID3D12Fence>(),
                              reinterpret_cast<void **>(&set.targetCopy.fence)));
  set.targetCopy.event = CreateAutoResetEvent();
  set.targetCopy.nextValue = 1;
}

void CD3d12CrossDeviceTextureTransform::RegisterOutputTextures(ID3D12Device *target) {
  CInterfaceArray<IMFSample> listed;
  m_allocator->GetSamples(listed);
  // The array holds raw references: into smart pointers at once.
  std::vector<CComPtr<IMFSample>> samples;
  for (std::size_t i = 0; i < listed.GetCount(); ++i) {
    CComPtr<IMFSample> held;
    // Attach takes over the reference the array already holds, without adding another.
    held.Attach(listed[i]);
    if (held) samples.push_back(std::move(held));
  }
  listed.RemoveAll();
  for (IMFSample *sample : samples) {
    CComPtr<ID3D11Texture2D> texture;
    GetSampleTexture(sample, texture);
    // Opening a shared handle is costly, so it is done once per sample at this point instead of
    // once per frame. ProcessSample finds the resource on the sample and opens it itself if it is
    // absent.
    const CComPtr<ID3D12Resource> resource = OpenTextureOnD3d12(texture, target);
    Check(sample->SetUnknown(MFSampleExtension_D3D12Resource, resource));
    // The allocator copies its stored items onto the sample at every
    // allocation: the resource stays with the sample.
    CComPtr<IMFAttributes> store;
    m_allocator->FindSample(store, reinterpret_cast<UINT64>(sample));
    if (store) Check(store->SetUnknown(MFSampleExtension_D3D12Resource, resource));
  }
}

// ---- streaming ----

void CD3d12CrossDeviceTextureTransform::StartStreaming() {
  UINT32 async = 0;
  // Frames advance through work items and events, which a synchronous transform does not have, so
  // streaming is refused without the async attribute.
  if (FAILED(m_attributes->GetUINT32(MF_TRANSFORM_ASYNC, &async)) || async == 0) AtlThrow(MF_E_NOT_INITIALIZED);
  InitializeResourceSets(m_inputType);
  BeginStreaming();
  if (!m_allocator) AtlThrow(MF_E_NOT_INITIALIZED);
  {
    // A set is borrowed just to reach the target device, which the sets share. The inner scope
    // drops it again, so it is free for the first frame.
    CComPtr<CComObject<CSampleResourceSet>> set;
    if (!m_sets->Acquire(set) || !set) AtlThrow(E_FAIL);
    RegisterOutputTextures(set->target->device);
  }
  m_workCounter = 0;
  for (CRingEntry &entry : m_ring) entry = CRingEntry{};
  m_head = m_tail = 0;
  m_missedSets = m_missedSamples = 0;
}

void CD3d12CrossDeviceTextureTransform::EndStreaming() {
  // Cleared before the pending items are cancelled, so that no late frame completes a drain of the
  // stream that is ending.
  m_drainPending = false;
  for (CRingEntry &entry : m_ring) entry = CRingEntry{};
  m_head = m_tail = 0;
  CancelPendingItems();
  // The allocators are emptied here: their samples carry the textures'
  // Direct3D 12 resources, which would keep the samples' storage alive.
  RetireSampleAllocator();
  for (const CComPtr<IUnknown> &retired : m_retiredAllocators) {
    CComQIPtr<IMFVideoSampleAllocator> allocator(retired);
    if (allocator) (void)allocator->UninitializeSampleAllocator();
  }
  EndStreamingBase();
  AcquireSRWLockExclusive(&m_cacheLock);
  // The map is swapped out under the lock and emptied after it, so the textures are released
  // without holding up anyone who needs the cache.
  std::map<ID3D11Texture2D *, CCachedInput> cache;
  cache.swap(m_inputCache);
  ReleaseSRWLockExclusive(&m_cacheLock);
  cache.clear();
  ReleaseResourceSets();
}

void CD3d12CrossDeviceTextureTransform::CancelPendingItems() {
  // The result is ignored, as an item may already have fired. Such a run erases a key that is no
  // longer in the set, which has no effect.
  for (const MFWORKITEM_KEY key : m_pendingKeys) (void)MFCancelWorkItem(key);
  m_pendingKeys.clear();
  // The parked operation will not come back after its cancellation; leaving the flag set would
  // make later operations line up behind nothing.
  m_hasParked = false;
  m_deferred.clear();
}

void CD3d12CrossDeviceTextureTransform::ShutdownSecondStep() { m_sourceDeviceManager.Release(); }

HRESULT CD3d12CrossDeviceTextureTransform::ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) {
  if (message == MFT_MESSAGE_COMMAND_FLUSH) {
    // Frames still in flight find no ring entry and are dropped.
    std::array<CRingEntry, kRingSize> released;
    {
      CLock lock(GetCriticalSection());
      if (const HRESULT state = ShutdownStateLocked(); FAILED(state)) return state;
      // Swapped into an array declared outside the lock, so the samples and types it held are
      // released once the lock is free.
      released.swap(m_ring);
      m_head = m_tail = 0;
      m_drainPending = false;
      m_missedSets = m_missedSamples = 0;
    }
  }
  return CDxgiVideoTransformT::ProcessMessage(message, param);
}

void CD3d12CrossDeviceTextureTransform::Drain() {
  // An entry without a sample marks the drain. It stands behind the frames already queued, so they
  // are taken first, and PrepareSample recognises it by the null sample.
  AppendEntry(m_inputEntries, CSampleEntry{nullptr, 0, nullptr});
  CComPtr<CComObject<CSampleOperation>> operation;
  if (m_pool == nullptr || !m_hasWorkQueue) {
    // The marker is taken back, since no operation is queued to consume it.
    m_inputEntries.pop_back();
    AtlThrow(kNoOperationQueue);
  }
  if (!m_pool->Acquire(operation) || !operation) AtlThrow(kNoOperation);
  operation->SetOwner(this);
  const HRESULT hr = MFPutWorkItem(m_workQueue, m_callback, static_cast<IQueuedOperation *>(operation.p));
  if (FAILED(hr) && hr != MF_E_SHUTDOWN) AtlThrow(hr);
}

// A drain completes once no frame is in the ring: at once when every
// output was taken, else the base completes it with the last ProcessOutput
// (which it does at need-input count -2). Until then no input is asked for.
void CD3d12CrossDeviceTextureTransform::CheckDrainComplete() {
  CLock lock(GetCriticalSection());
  // Head equal to tail means an empty ring: the frames taken before the drain have all been
  // published or flushed. This is called both when the drain marker is met and after each
  // publication, so whichever comes last completes it.
  if (!m_drainPending || m_head != m_tail) return;
  m_drainPending = false;
  if (m_outputReady > 0) {
    m_inputRequests = -2;
    return;
  }
  m_inputRequests = -1;
  QueueTransformEvent(METransformDrainComplete, S_OK);
}

// ---- waits ----

bool CD3d12CrossDeviceTextureTransform::WaitOn(CSampleOperation &operation, HANDLE event) {
  // The lock is held until the fields below are set. The event may fire straight away and start
  // the operation on another thread, but ProcessSample takes the same lock first and so finds
  // waitItem and the key in place.
  CLock lock(GetCriticalSection());
  if (!m_hasWorkQueue) return false;
  CComPtr<IMFAsyncResult> result;
  Check(MFCreateAsyncResult(nullptr, m_callback, static_cast<IQueuedOperation *>(&operation), &result));
  MFWORKITEM_KEY key = 0;
  if (!PutWaitingWorkItem(event, result, &key)) return false;
  operation.context.waitItem = true;
  operation.context.pendingKey = key;
  m_pendingKeys.insert(key);
  return true;
}

bool CD3d12CrossDeviceTextureTransform::ScheduleRetry(CSampleOperation &operation, INT64 delay) {
  CLock lock(GetCriticalSection());
  if (!m_hasWorkQueue) return false;
  CComPtr<IMFAsyncResult> result;
  Check(MFCreateAsyncResult(nullptr, m_callback, static_cast<IQueuedOperation *>(&operation), &result));
  MFWORKITEM_KEY key = 0;
  const HRESULT hr = MFScheduleWorkItemEx(result, delay, &key);
  // A queue that is shutting down is an ordinary end of the stream, not an error; the operation
  // simply is not run again.
  if (hr == MF_E_SHUTDOWN) return false;
  Check(hr);
  operation.context.waitItem = true;
  operation.context.pendingKey = key;
  m_pendingKeys.insert(key);
  return true;
}

// Only one operation waits on a set or sample event; the others line up
// behind it and are run again one at a time as it gets going.
void CD3d12CrossDeviceTextureTransform::Defer(CSampleOperation &operation, HANDLE event) {
  CLock lock(GetCriticalSection());
  if (!m_hasWorkQueue) return;
  if (m_hasParked) {
    // The list keeps a reference, so the operation and its context stay alive while it waits its
    // turn.
    m_deferred.emplace_back(static_cast<IQueuedOperation *>(&operation));
    return;
  }
  // With no event to wait for, the operation goes back on the queue and tries again.
  if (event == nullptr) {
    RequeueOperation(operation);
    return;
  }
  // Set under the same lock as the wait, so the woken run sees the flag and can clear it.
  if (WaitOn(operation, event)) m_hasParked = true;
}

void CD3d12CrossDeviceTextureTransform::ResumeDeferred() {
  CLock lock(GetCriticalSection());
  if (m_deferred.empty() || !m_hasWorkQueue) return;
  CComPtr<IQueuedOperation> next = std::move(m_deferred.front());
  m_deferred.erase(m_deferred.begin());
  const HRESULT hr = MFPutWorkItem(m_workQueue, m_callback, next);
  if (FAILED(hr) && hr != MF_E_SHUTDOWN) AtlThrow(hr);
}

// ---- the work item ----

CD3d12CrossDeviceTextureTransform::CSetUp CD3d12CrossDeviceTextureTransform::PrepareSample(CSampleContext &context,
                                                                                          HANDLE &event) {
  // Pairs the next input with a set and an output sample, all under one lock. Negative input
  // requests mean that a drain has begun, and then nothing more is taken.
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked()) || m_inputRequests < 0 || m_inputEntries.empty() || !m_allocator ||
      m_sets == nullptr) {
    return CSetUp::nothing;
  }
  CComPtr<CComObject<CSampleResourceSet>> set;
  CComPtr<IMFSample> output;
  {
    // The entry is looked at in place and leaves the queue only when its set and sample are in
    // hand. An operation that has to wait therefore takes nothing away, and the next one to
    // succeed still gets the oldest frame. Entries with a flag skip this, as their set and sample
    // must come from the pools made for the new type.
    const CSampleEntry &front = m_inputEntries.front();
    if (front.sample && front.flag == 0) {
      if (!m_sets->TryAcquire(set) || !set) {
        ++m_missedSets;
        event = m_sets->ItemReturnedEvent();
        return CSetUp::waitEvent;
      }
      const HRESULT hr = m_allocator->AllocateSample(&output);
      // The set just acquired is dropped on return, so the frame does not hold it while waiting
      // for a sample.
      if (hr == MF_E_SAMPLEALLOCATOR_EMPTY) {
        ++m_missedSamples;
        event = m_allocator->SampleAvailableEvent();
        return event != nullptr ? CSetUp::waitEvent : CSetUp::requeue;
      }
      Check(hr);
    }
  }
  CSampleEntry entry = std::move(m_inputEntries.front());
  m_inputEntries.pop_front();
  if (!entry.sample) return CSetUp::drain;
  if (entry.flag != 0) {
    // A new input type: new sets and a new allocator of its size; the
    // frames in flight keep the old ones until they are done.
    ReleaseResourceSets();
    InitializeResourceSets(entry.type);
    if (!m_sets->Acquire(set) || !set) AtlThrow(E_FAIL);
    RetireSampleAllocator();
    CreateSampleAllocator(entry.type);
    RegisterOutputTextures(set->target->device);
    Check(m_allocator->AllocateSample(&output));
    context.newType = entry.type;
  }
  // One slot stays empty, because a full ring would otherwise look like an empty one with head
  // equal to tail. A ring of 8 slots would hold 7 frames.
  if ((m_tail + 1) % kRingSize == m_head) AtlThrow(kD3d12OrderRingFull);
  LONGLONG time = 0;
  Check(entry.sample->GetSampleTime(&time));
  // The slot is reserved under the same lock that removed the entry, so the ring has the input
  // order whatever order the copies finish in. The time is the key by which Publish finds the slot
  // again.
  m_ring[m_tail] = CRingEntry{time, nullptr, nullptr, true};
  m_tail = (m_tail + 1) % kRingSize;
  context.input = entry.sample;
  context.output = output;
  context.set = set;
  return CSetUp::ready;
}

void CD3d12CrossDeviceTextureTransform::Mark(CSampleContext &context, std::size_t step, LONG counter) {
  context.times[step] = SystemTime();
  context.counters[step] = counter;
}

void CD3d12CrossDeviceTextureTransform::CopyToIntermediate(CSampleContext &context) {
  CSampleResourceSet &set = *context.set;
  if (!set.intermediate || !set.intermediateResource) AtlThrow(E_NOINTERFACE);
  // Route for inputs without an NT handle, or when forced: copied on the Direct3D 11 device into
  // the set's texture, which is already open on Direct3D 12. Two mutexes may be involved, the
  // input's and then the intermediate's, released in reverse order.
  CComPtr<IDXGIKeyedMutex> input_mutex;
  bool input_locked = false;
  if ((context.inputDesc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) != 0) {
    QueryKeyedMutex(input_mutex, context.inputTexture);
    const HRESULT hr = input_mutex->AcquireSync(0, INFINITE);
    Check(hr);
    // Abandoned (or timed out): the copy goes on without the lock, which is
    // then not ours to give back.
    input_locked = hr == S_OK;
  }
  CComQIPtr<IDXGIKeyedMutex> mutex(set.intermediate);
  if (!mutex) AtlThrow(E_NOINTERFACE);
  const HRESULT hr = mutex->AcquireSync(0, INFINITE);
  if (FAILED(hr)) {
    // The input's mutex is handed back before the throw, as nothing further up knows that it is
    // held.
    if (input_locked) (void)input_mutex->ReleaseSync(0);
    AtlThrow(hr);
  }
  const bool locked = hr == S_OK;
  CComPtr<ID3D11DeviceContext> device_context = GetImmediateContext(GetResourceDevice(context.inputTexture));
  // This only queues the copy. The event query issued afterwards tells when the GPU has done it.
  device_context->CopyResource(set.intermediate, context.inputTexture);
  if (locked) (void)mutex->ReleaseSync(0);
  if (input_locked) (void)input_mutex->ReleaseSync(0);
  // From here on the frame is read from the set's own texture, and the step that opens the input
  // is skipped.
  context.sourceResource = set.intermediateResource;
}

CComPtr<ID3D12Resource> CD3d12CrossDeviceTextureTransform::OpenInputTexture(ID3D11Texture2D *texture,
                                                                            ID3D12Device *device) {
  // Capture textures tend to come round again, so the opened resource is cached by texture
  // address. The entry holds a reference to the texture, which keeps that address from being
  // reused by another one while it is cached. EndStreaming empties the map.
  AcquireSRWLockExclusive(&m_cacheLock);
  try {
    auto found = m_inputCache.find(texture);
    if (found == m_inputCache.end()) {
      CCachedInput entry{CComPtr<ID3D11Texture2D>(texture), OpenTextureOnD3d12(texture, device)};
      found = m_inputCache.emplace(texture, std::move(entry)).first;
    }
    CComPtr<ID3D12Resource> resource = found->second.resource;
    ReleaseSRWLockExclusive(&m_cacheLock);
    return resource;
  } catch (const std::bad_alloc &) {
    // The lock is a plain SRW lock with no guard object, so each way out has to release it, this
    // one and the rethrow below included.
    ReleaseSRWLockExclusive(&m_cacheLock);
    AtlThrow(E_FAIL);
  } catch (...) {
    ReleaseSRWLockExclusive(&m_cacheLock);
    throw;
  }
}

void CD3d12CrossDeviceTextureTransform::RequestInputFor(CSampleContext &context) {
  // Asks for input at most once per frame: step 4 is passed on more than one run and step 6 asks
  // again, and a second request would let in more frames than planned.
  if (std::exchange(context.inputRequested, true)) return;
  CLock lock(GetCriticalSection());
  // Negative while draining or drained, when no more input may be requested.
  if (m_inputRequests < 0) return;
  ++m_inputRequests;
  QueueTransformEvent(METransformNeedInput, S_OK);
}

// One run of a frame's state machine. A frame usually takes at least three runs: set-up and source
// copy, target copy, publication; waiting for a set, a sample or the query adds more. Flags in the
// context make a run skip the steps already done, so a step must record its progress before it
// returns.
void CD3d12CrossDeviceTextureTransform::ProcessSample(CSampleOperation &operation) {
  CSampleContext &context = operation.context;
  // Numbers the runs of the whole stream, so the difference between two marks of a frame tells how
  // many runs, its own and others', lay between them.
  const LONG counter = InterlockedIncrement(&m_workCounter);
  bool was_parked = false;
  bool key_value = false;
  bool force_intermediate = false;
  {
    CLock lock(GetCriticalSection());
    // True when this run was started by a wait or a timer. Its key is used up and must leave the
    // pending set, or EndStreaming would cancel an item that is gone.
    if (std::exchange(context.waitItem, false)) {
      // Only a parked set-up has no set yet.
      was_parked = !context.setUp && m_hasParked;
      if (was_parked) m_hasParked = false;
      m_pendingKeys.erase(context.pendingKey);
    }
    if (!m_hasWorkQueue || FAILED(ShutdownStateLocked())) return;
    key_value = m_keyValueMode != 0;
    force_intermediate = m_forceIntermediateCopy != 0;
  }

  // 1. Frame set-up.
  if (!context.setUp) {
    HANDLE event = nullptr;
    const CSetUp result = PrepareSample(context, event);
    if (result == CSetUp::waitEvent || result == CSetUp::requeue) {
      Defer(operation, result == CSetUp::waitEvent ? event : nullptr);
      return;
    }
    // This operation has what it waited for, so the next one in line may try.
    if (was_parked) ResumeDeferred();
    if (result == CSetUp::nothing) return;
    if (result == CSetUp::drain) {
      {
        CLock lock(GetCriticalSection());
        if (FAILED(ShutdownStateLocked())) return;
        // Stops further input requests and keeps PrepareSample from taking entries. Frames already
        // in flight carry on, and the last of them completes the drain through Publish.
        m_inputRequests = -1;
        m_drainPending = true;
      }
      CheckDrainComplete();
      return;
    }
    // Set before the textures are checked: the input entry is already consumed, and another run
    // must not take a second one.
    context.setUp = true;
    if (!TryGetSampleTexture(context.input, context.inputTexture, &context.inputSubresource) ||
        !context.inputTexture || !TryGetSampleTexture(context.output, context.outputTexture) ||
        !context.outputTexture) {
      AtlThrow(kD3d12NoTexture);
    }
    context.inputTexture->GetDesc(&context.inputDesc);
    if (key_value) Mark(context, 1, counter);
  }
  CSampleResourceSet &set = *context.set;

  // 2. The source texture ready on the source device.
  while (!context.sourceResource || context.queryIssued == 1) {
    if (context.state == 0) {
      context.state =
          !force_intermediate && (context.inputDesc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE) != 0 ? 20 : 10;
    }
    if (context.state == 10) {
      CopyToIntermediate(context);
      context.state = 11;
    }
    if (context.state == 11 || context.state == 20) {
      // The query is ended once per frame, after the intermediate copy if there is one, so that it
      // covers that copy. Ending it again on each poll would move the goal every time.
      if (context.queryIssued == 0) {
        set.sourceContext->End(set.query);
        context.queryIssued = 1;
      }
      BOOL done = FALSE;
      // The zero flags let GetData flush the context; without a flush the query might stay in the
      // command buffer and not finish. S_FALSE means not ready yet. A query has no event to wait
      // on, hence the timed retry.
      if (set.sourceContext->GetData(set.query, &done, sizeof(done), 0) != S_OK) {
        if (!ScheduleRetry(operation, kReadinessRetry)) return;
        return;
      }
      context.queryIssued = 2;
      context.state = context.state == 11 ? 12 : 21;
      if (key_value) Mark(context, 2, counter);
    }
    if (context.state == 21) {
      context.sourceResource = OpenInputTexture(context.inputTexture, set.source->device);
      context.state = 22;
      if (key_value) Mark(context, 3, counter);
    }
    // There is nothing to open on this route, so the mark falls together with the one before and
    // the step counts as zero.
    if (context.state == 12 && key_value) Mark(context, 3, counter);
  }

  // 3. Source copy into the cross-adapter heap.
  if (!context.sourceCopied) {
    // The flag tells the run that submits from the one that the fence event starts. The second
    // passes over the submission and closes the step.
    if (!context.sourceWaitPending) {
      ID3D12Resource *source = context.sourceResource;
      Submit(set.sourceCopy, set.sourceCopy.fence, set.sourceCopy.event, set.sourceCopy.nextValue,
             [&](ID3D12GraphicsCommandList *list) {
               if (set.rowMajor) {
                 list->CopyResource(set.sourceTransfer, source);
                 return;
               }
               for (UINT p = 0; p < set.planeCount; ++p) {
                 const D3D12_TEXTURE_COPY_LOCATION to = Footprint(set.sourceTransfer, set.sourceFootprints[p]);
                 const D3D12_TEXTURE_COPY_LOCATION from = Subresource(source, p);
                 const D3D12_BOX box = PlaneBox(set.sourceFootprints[p]);
                 list->CopyTextureRegion(&to, 0, 0, 0, &from, &box);
               }
             });
      // Recorded ahead of the wait, because the event can start the next run on another thread
      // before WaitOn returns. After that call this run must leave the context alone.
      context.sourceWaitPending = true;
      if (key_value) Mark(context, 4, counter);
      (void)WaitOn(operation, set.sourceCopy.event);
      return;
    }
    context.sourceWaitPending = false;
    // Raised only after the copy is known to be done, so the set's next submission signals a fresh
    // value.
    ++set.sourceCopy.nextValue;
    context.sourceCopied = true;
  }

  // 4. The capture may reuse its texture; the next frame is asked for.
  (void)context.input->DeleteItem(MFSampleExtension_FrameReference);
  // Asked for as soon as the source texture is free, not at the end, so the next frame can begin
  // its source copy while this one is on the target adapter.
  RequestInputFor(context);

  // 5. Target copy out of the heap into the output texture.
  if (!context.targetCopied) {
    if (!context.targetWaitPending) {
      CComPtr<ID3D12Resource> output;
      if (FAILED(context.output->GetUnknown(MFSampleExtension_D3D12Resource, uuid_of<ID3D12Resource>(),
                                            reinterpret_cast<void **>(&output)))) {
        // A sample the registration did not see (made after it).
        output = OpenTextureOnD3d12(context.outputTexture, set.target->device);
        Check(context.output->SetUnknown(MFSampleExtension_D3D12Resource, output));
      }
      // The target queue needs no GPU wait on the shared fence: this run was started by the event
      // of the source copy, so the heap already holds the whole frame.
      Submit(set.targetCopy, set.targetCopy.fence, set.targetCopy.event, set.targetCopy.nextValue,
             [&](ID3D12GraphicsCommandList *list) {
               if (set.rowMajor) {
                 list->CopyResource(output, set.targetTransfer);
                 return;
               }
               for (UINT p = 0; p < set.planeCount; ++p) {
                 const D3D12_TEXTURE_COPY_LOCATION to = Subresource(output, p);
                 const D3D12_TEXTURE_COPY_LOCATION from = Footprint(set.targetTransfer, set.targetFootprints[p]);
                 const D3D12_BOX box = PlaneBox(set.targetFootprints[p]);
                 list->CopyTextureRegion(&to, 0, 0, 0, &from, &box);
               }
             });
      // As with the source copy, the state is written before the wait can start another run.
      context.targetWaitPending = true;
      if (key_value) Mark(context, 5, counter);
      (void)WaitOn(operation, set.targetCopy.event);
      return;
    }
    context.targetWaitPending = false;
    ++set.targetCopy.nextValue;
    context.targetCopied = true;
  }

  // 6. Output.
  Check(context.input->CopyAllItems(context.output));
  // Time and duration belong to the sample and are not attributes, so CopyAllItems does not carry
  // them. A frame without a duration is accepted; one without a time is not, as Publish finds its
  // ring slot by it.
  LONGLONG time = 0, duration = 0;
  Check(context.input->GetSampleTime(&time));
  Check(context.output->SetSampleTime(time));
  if (SUCCEEDED(context.input->GetSampleDuration(&duration))) Check(context.output->SetSampleDuration(duration));
  (void)context.output->DeleteItem(MFSampleExtension_MediaType);
  RequestInputFor(context);
  if (key_value) {
    Mark(context, 6, counter);
    WriteKeyValues(context);
  }

  // 7. Into the order ring; what is complete at its head goes out in order.
  Publish(context);
}

void CD3d12CrossDeviceTextureTransform::WriteKeyValues(CSampleContext &context) {
  CSampleResourceSet &set = *context.set;
  // The base keeps no acceptance time: the first step counts from set-up.
  context.times[0] = context.times[1];
  // A step without a mark takes the time of the one before, so it lasts zero: 5, 0, 9 becomes 5,
  // 5, 9. Otherwise the difference would be negative and wrap when cast.
  for (std::size_t i = 1; i < context.times.size(); ++i) {
    if (context.times[i] == 0) context.times[i] = context.times[i - 1];
  }
  CKeyValueRecord<6> record;
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_UI1;
  // Bit 0 is the row-major transfer, bit 1 is NV12. As NV12 excludes row-major, the values that
  // occur are 0 for BGRA through a buffer, 1 for BGRA as a texture and 2 for NV12.
  value.bVal = static_cast<BYTE>((set.rowMajor ? 1 : 0) + (set.format == DXGI_FORMAT_NV12 ? 2 : 0));
  record.Add(KeyValueValueKey("X2CF"), value);
  value.bVal = static_cast<BYTE>(set.index);
  record.Add(KeyValueValueKey("X2RI"), value);
  USHORT steps[6];
  // Seven times give six spans. The first is zero, since times[0] was set equal to times[1] above.
  for (std::size_t i = 0; i < 6; ++i) steps[i] = Milliseconds(context.times[i], context.times[i + 1]);
  PROPVARIANT vector;
  PropVariantInit(&vector);
  vector.vt = VT_VECTOR | VT_UI2;
  vector.caui.cElems = 6;
  vector.caui.pElems = steps;
  record.Add(KeyValueValueKey("X2ST"), vector);
  USHORT counters[5];
  for (std::size_t i = 0; i < 5; ++i) {
    // Runs of the stream between neighbouring marks 1 to 6. Zero means that both steps were done
    // in the same run.
    counters[i] = static_cast<USHORT>(context.counters[i + 2] - context.counters[i + 1]);
  }
  vector.caui.cElems = 5;
  vector.caui.pElems = counters;
  record.Add(KeyValueValueKey("X2SI"), vector);
  {
    CLock lock(GetCriticalSection());
    // Without sets the stream has ended and its counters no longer describe this frame, so the two
    // entries are left out.
    if (m_sets != nullptr) {
      USHORT misses[2] = {static_cast<USHORT>(m_missedSets), static_cast<USHORT>(m_missedSamples)};
      vector.caui.cElems = 2;
      vector.caui.pElems = misses;
      record.Add(KeyValueValueKey("X2NO"), vector);
      // The ring size is added first, as the tail may have wrapped past the head and the
      // subtraction is unsigned. With 8 slots, head 6 and tail 1 give (1 + 8 - 6) % 8 = 3 frames.
      const std::size_t in_ring = (m_tail + kRingSize - m_head) % kRingSize;
      // Each number is cut to a byte, so the negative request counts of a drain show up as 255 for
      // -1 and 254 for -2.
      BYTE state[5] = {static_cast<BYTE>(m_inputRequests), static_cast<BYTE>(m_inputEntries.size()),
                       static_cast<BYTE>(in_ring), static_cast<BYTE>(m_outputEntries.size()),
                       static_cast<BYTE>(m_outputReady)};
      PROPVARIANT bytes;
      PropVariantInit(&bytes);
      bytes.vt = VT_VECTOR | VT_UI1;
      bytes.caub.cElems = 5;
      bytes.caub.pElems = state;
      record.Add(KeyValueValueKey("X2SC"), bytes);
    }
  }
  CKeyValueBuffer4096 blob;
  AppendSampleBlob(context.output, blob, static_cast<std::size_t>(record.GetSerializedSize()));
  record.AppendTo(blob);
  // SetBlob replaces the stored value as a whole, so the buffer is first passed through
  // AppendSampleBlob and then extended by the new record.
  Check(context.output->SetBlob(MFSampleExtension_KeyValueData, blob.Data(), static_cast<UINT32>(blob.GetUsed())));
}

void CD3d12CrossDeviceTextureTransform::Publish(CSampleContext &context) {
  // Moved out first, as the context is reset below and would take the sample and the type with it.
  CComPtr<IMFSample> output = std::move(context.output);
  CComPtr<IMFMediaType> new_type = std::move(context.newType);
  LONGLONG time = 0;
  Check(output->GetSampleTime(&time));
  // The set goes back before the frame is announced: the next frame may
  // take it at once.
  context = CSampleContext{};
  {
    CLock lock(GetCriticalSection());
    if (FAILED(ShutdownStateLocked()) || !m_hasWorkQueue) return;
    // Searches from the oldest slot and takes the first with this time that has no output yet, so
    // frames with equal times fill their slots in turn. After a flush no slot matches and the
    // output is dropped.
    for (std::size_t i = m_head; i != m_tail; i = (i + 1) % kRingSize) {
      CRingEntry &entry = m_ring[i];
      if (entry.used && !entry.output && entry.time == time) {
        entry.output = output;
        entry.newType = new_type;
        break;
      }
    }
    // Stops at the first frame still in progress. If B finishes before the older A, nothing goes
    // out; when A arrives, both leave in this loop, A first.
    while (m_head != m_tail && m_ring[m_head].output) {
      CRingEntry entry = std::move(m_ring[m_head]);
      m_ring[m_head] = CRingEntry{};
      m_head = (m_head + 1) % kRingSize;
      // A type change goes out as an output entry of its own ahead of the frame, with its own
      // event, so the receiver learns the new type before it gets the first sample made with it.
      if (entry.newType) {
        AppendEntry(m_outputEntries, CSampleEntry{entry.newType, 0, nullptr});
        ++m_outputReady;
        QueueTransformEvent(METransformHaveOutput, S_OK);
      }
      AppendEntry(m_outputEntries, CSampleEntry{nullptr, 0, entry.output});
      ++m_outputReady;
      QueueTransformEvent(METransformHaveOutput, S_OK);
    }
  }
  // This may have been the last frame a drain was waiting for.
  CheckDrainComplete();
}

}  // namespace DesktopCapture
