#pragma once
// Small helpers around Media Foundation, COM and Direct3D 11 that the rest of
// the engine calls instead of the raw interfaces, and the few value types
// several subsystems pass around. Helpers throw a failed HRESULT unchanged
// (CAtlException); the engine's COM methods turn it back into their result.
// Nothing here locks, except PollGpuQueries (the query set's lock, shared).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "DesktopCapture/EngineGuids.h"
#include "win/atl/atlbase.h"
#include "win/atl/atlcoll.h"
#include "win/atl/atlstr.h"
#include "win/d2d1.h"
#include "win/d3d/d3d11.h"
#include "win/kernel32/synch.h"
#include "win/mf/dxgi_manager.h"
#include "win/mf/mfapi.h"
#include "win/mf/mfidl.h"
#include "win/mf/mftransform.h"

namespace DesktopCapture {

// The operation a work item carries: every queued operation of the engine
// implements it. OnError receives the failure a Run raised.
struct IQueuedOperation : IUnknown {
  static constexpr IID iid = {0xB7AC18C2, 0x3138, 0x4D4C, {0x8F, 0xB1, 0xBB, 0x60, 0xBC, 0xD2, 0xBC, 0xDB}};
  virtual HRESULT OnError(HRESULT hr) = 0;
  virtual HRESULT Run() = 0;

 protected:
  ~IQueuedOperation() = default;
};

// ---- interface pointers ----
template <typename T>
void AssignInterface(T *&variable, T *pointer) {
  if (variable == pointer) return;
  if (pointer != nullptr) pointer->AddRef();
  T *old = variable;
  variable = pointer;
  if (old != nullptr) old->Release();
}
template <typename T>
void SetInterface(T *&variable, T *pointer) {
  AssignInterface(variable, pointer);
}
template <typename T>
void CopyInterface(T *&out, T *pointer) {
  if (pointer != nullptr) pointer->AddRef();
  out = pointer;
}
// Clears first, so a Release that re-enters sees the variable empty.
template <typename T>
void ReleaseAndClear(T *&variable) {
  T *old = variable;
  variable = nullptr;
  if (old != nullptr) old->Release();
}
template <typename T>
void ReleaseAndClear(CComPtr<T> &variable) {
  T *old = variable.Detach();
  if (old != nullptr) old->Release();
}
template <typename T>
struct CIndexedInterface {
  T *pointer = nullptr;
  DWORD index = 0;
};
template <typename T>
void SetInterfaceWithIndex(CIndexedInterface<T> &pair, T *pointer) {
  AssignInterface(pair.pointer, pointer);
  pair.index = 0;
}
template <typename T>
void ClearPointer(T *&variable) {
  variable = nullptr;
}
template <typename T>
void FreeCoTaskMemory(T *&variable) {
  CoTaskMemFree(variable);
  variable = nullptr;
}

// A growable array holding one reference per element.
template <typename T>
using CInterfaceArray = CAtlArray<T *>;

// Appends the pointers, adopting the references the source held.
template <typename T>
void AppendInterfaces(CInterfaceArray<T> &array, T *const *source, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) array.Add(source[i]);
}
template <typename T>
void ReleaseInterfaceArray(CInterfaceArray<T> &array) {
  for (std::size_t i = 0; i < array.GetCount(); ++i) {
    if (array[i] != nullptr) array[i]->Release();
  }
  array.RemoveAll();
}
template <typename T>
void FreeArrayStorage(CAtlArray<T> &array) {
  array.RemoveAll();
}
void ClearPropVariantPair(PROPVARIANT (&pair)[2]);
HRESULT ReturnZero();

// ---- value types ----
struct CDeviceManagerHolder {
  CComPtr<IMFDXGIDeviceManager> manager;  // null: no Direct3D device
  UINT token = 0;                         // 0 when the manager came from elsewhere
};

// One property of one encoder: the caller's ICodecAPI variable (borrowed)
// and the property's GUID.
struct CCodecApiValue {
  CComPtr<ICodecAPI> &codec;
  GUID property;
};

struct CTopologyChain {
  CComPtr<IMFTopologyNode> node;
  DWORD output = 0;
  // node's output -> downstream's input; the chain stays where it is.
  void Connect(IMFTopologyNode *downstream, DWORD input);
  // node's output -> input 0 of next, which becomes the chain's node.
  void Append(IMFTopologyNode *next);
};

// A locked media buffer: unlocked and released on destruction. An Unlock
// failure is thrown, unless another exception is already on its way.
class CMediaBufferLock {
 public:
  CMediaBufferLock() = default;
  CMediaBufferLock(const CMediaBufferLock &) = delete;
  CMediaBufferLock &operator=(const CMediaBufferLock &) = delete;
  ~CMediaBufferLock() noexcept(false);
  void Lock(IMFMediaBuffer *buffer);

  CComPtr<IMFMediaBuffer> buffer;
  BYTE *data = nullptr;
  DWORD max_length = 0;
  DWORD current_length = 0;
};

struct CMmcssTask {
  DWORD task_index = 0;
  HANDLE handle = nullptr;
  void Revert();
};

class CTimerPeriod {
 public:
  CTimerPeriod(UINT period, bool begin_failed) : period_(period), begin_failed_(begin_failed) {}
  CTimerPeriod(const CTimerPeriod &) = delete;
  CTimerPeriod &operator=(const CTimerPeriod &) = delete;
  ~CTimerPeriod();

 private:
  UINT period_;
  bool begin_failed_;
};

// The C allocator behind an inline buffer's heap block; tests put one in its
// place that fails on demand.
struct CCrtHeap {
  static void *Allocate(std::size_t size) { return std::malloc(size); }
  static void *Reallocate(void *block, std::size_t size) { return std::realloc(block, size); }
  static void Free(void *block) { std::free(block); }
};

// A byte buffer with Inline bytes of inline storage. Reserve(size) makes room
// for size bytes and keeps the contents up to that size: above the inline
// size they live in a heap block, at or below it inline again. A block that
// cannot be had throws E_OUTOFMEMORY and leaves the buffer as it was.
template <std::size_t Inline, typename Heap = CCrtHeap>
class CInlineBuffer {
 public:
  CInlineBuffer() = default;
  CInlineBuffer(const CInlineBuffer &) = delete;
  CInlineBuffer &operator=(const CInlineBuffer &) = delete;
  ~CInlineBuffer() { Heap::Free(heap_); }

  BYTE *Data() { return heap_ != nullptr ? heap_ : inline_; }
  BYTE *Reserve(std::size_t size) {
    if (size <= Inline) {
      if (heap_ != nullptr) {
        std::memcpy(inline_, heap_, size);
        Heap::Free(heap_);
        heap_ = nullptr;
      }
      return inline_;
    }
    // Sizes no allocation can meet fail here: the sanitizers' allocators
    // abort on them instead of answering null.
    if (size > static_cast<std::size_t>(PTRDIFF_MAX)) AtlThrow(E_OUTOFMEMORY);
    void *block = heap_ != nullptr ? Heap::Reallocate(heap_, size) : Heap::Allocate(size);
    if (block == nullptr) AtlThrow(E_OUTOFMEMORY);
    if (heap_ == nullptr) std::memcpy(block, inline_, Inline);
    heap_ = static_cast<BYTE *>(block);
    return heap_;
  }

 private:
  BYTE inline_[Inline] = {};
  BYTE *heap_ = nullptr;
};
using ByteBuffer = CInlineBuffer<128>;
using CInlineBuffer1024 = CInlineBuffer<1024>;
using CInlineBuffer4096 = CInlineBuffer<4096>;

struct CGpuQuerySet {
  SRWLOCK lock = SRWLOCK_INIT;
  std::vector<std::pair<CComPtr<ID3D11DeviceContext>, CComPtr<ID3D11Query>>> queries;
};

// What a sample's MFSampleExtension_GpuQueries answers for IID_IGpuQuerySet:
// the query set it carries.
struct IGpuQuerySet : IUnknown {
  static constexpr IID iid = IID_IGpuQuerySet;
  virtual CGpuQuerySet &GetQuerySet() = 0;

 protected:
  ~IGpuQuerySet() = default;
};

// ---- media buffers, descriptors, topology ----
void CreateStreamDescriptor(IMFMediaType *type, CComPtr<IMFStreamDescriptor> &out);
void CreatePresentationDescriptor(IMFStreamDescriptor *stream, CComPtr<IMFPresentationDescriptor> &out);
void GetCurrentMediaType(IMFStreamDescriptor *stream, CComPtr<IMFMediaType> &out);
void GetFirstStreamDescriptor(IMFPresentationDescriptor *presentation, CComPtr<IMFStreamDescriptor> &out);
DWORD GetStreamDescriptors(IMFPresentationDescriptor *presentation, CInterfaceArray<IMFStreamDescriptor> &all,
                           CAtlArray<BOOL> *selected = nullptr);
// selected holds plain pointers into all (no references of its own).
DWORD GetSelectedStreamDescriptors(IMFPresentationDescriptor *presentation,
                                   CInterfaceArray<IMFStreamDescriptor> &all,
                                   CAtlArray<IMFStreamDescriptor *> &selected);
void CreateTopologyNode(MF_TOPOLOGY_TYPE type, CComPtr<IMFTopologyNode> &out);
void GetNodeObject(IMFTopologyNode *node, CComPtr<IUnknown> &out);
void GetNodeInput(IMFTopologyNode *node, CTopologyChain &out);
void GetNodeOutput(IMFTopologyNode *node, CTopologyChain &out);
void FindConnectedOutput(IMFTopologyNode *node, CTopologyChain &out);
DWORD GetCollectionCount(IMFCollection *collection);
void GetCollectionElement(IMFCollection *collection, DWORD index, CComPtr<IUnknown> &out);

// ---- work items, encoder values, devices ----
// false when Media Foundation is shutting down.
bool PutWaitingWorkItem(HANDLE event, IMFAsyncResult *result, MFWORKITEM_KEY *key);
void RunQueuedOperation(IMFAsyncResult *result);
template <typename T>
void ShutdownAndRelease(CComPtr<T> &variable) {
  if (!variable) return;
  (void)static_cast<IMFShutdown *>(variable.p)->Shutdown();
  ReleaseAndClear(variable);
}
void SetCodecApiUInt32(const CCodecApiValue &value, UINT32 number);
void SetCodecApiTrue(const CCodecApiValue &value);
void GetD3D11DeviceFromManager(const CDeviceManagerHolder &holder, CComPtr<ID3D11Device> &out);
// Status of the set's queries, two bits each, the last one lowest: 2 done,
// 1 not yet. Only the last four fit.
// start: earlier bits to shift on (they leave the top as new ones come).
BYTE PollGpuQueries(CGpuQuerySet &set, BYTE start = 0);
// When the sample carries a query set: PollGpuQueries(set, start) into
// state, and true. A sample without one (or one that is no set) leaves state.
bool PollSampleGpuQueries(IMFSample *sample, BYTE start, BYTE &state);
// geometry op other into the sink, no transform, tolerance 0.25; the result
// is returned, not raised.
HRESULT CombineGeometry(ID2D1Geometry *geometry, ID2D1Geometry *other, D2D1_COMBINE_MODE mode,
                        ID2D1SimplifiedGeometrySink *sink);
// A render target on the surface into `target`; raises on failure.
void CreateDxgiSurfaceRenderTarget(ID2D1Factory *factory, CComPtr<ID2D1RenderTarget> &target, IDXGISurface *surface,
                                   const D2D1_RENDER_TARGET_PROPERTIES &properties);

// ---- trace texts ----
CStringW MediaEventTypeToText(MediaEventType type);
CStringW TopologyStatusToText(UINT32 status);

}  // namespace DesktopCapture
