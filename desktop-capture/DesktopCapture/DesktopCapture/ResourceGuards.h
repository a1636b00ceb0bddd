#pragma once
// Scoped owners of Direct3D and DXGI resources: each gives back exactly what
// it acquired on every way out of its scope, a raised failure included.
// Destructors never raise.
#include "DesktopCapture/MfObjectReference.h"
#include "win/atl/atlbase.h"
#include "win/d3d/d3d11.h"

namespace DesktopCapture {

// One acquired desktop-duplication frame. The acquisition's HRESULT is the
// caller's to judge (a time-out or lost access is an ordinary outcome), so
// the constructor does not raise. The frame is handed back only when it was
// acquired: ReleaseFrame after a failed acquisition would give back a frame
// another guard may hold.
class CDuplicationFrame {
 public:
  CDuplicationFrame(IDXGIOutputDuplication *duplication, UINT timeout_ms, DXGI_OUTDUPL_FRAME_INFO *info);
  CDuplicationFrame(const CDuplicationFrame &) = delete;
  CDuplicationFrame &operator=(const CDuplicationFrame &) = delete;
  ~CDuplicationFrame();

  HRESULT GetResult() const { return m_result; }
  // The desktop image of the frame; null unless the acquisition succeeded.
  IDXGIResource *GetResource() const { return m_resource; }

 private:
  CComPtr<IDXGIOutputDuplication> m_duplication;
  HRESULT m_result = E_POINTER;
  CComPtr<IDXGIResource> m_resource;
};

// A held keyed mutex, released with the key it was acquired with.
class CKeyedMutexLock {
 public:
  CKeyedMutexLock() = default;
  CKeyedMutexLock(const CKeyedMutexLock &) = delete;
  CKeyedMutexLock &operator=(const CKeyedMutexLock &) = delete;
  ~CKeyedMutexLock() { Release(); }

  // AcquireSync(key, milliseconds); returns its HRESULT. Only S_OK holds the
  // mutex (a time-out or an abandoned mutex does not). A mutex this guard
  // held before is released first. E_POINTER for a null mutex.
  HRESULT Acquire(IDXGIKeyedMutex *mutex, UINT64 key, DWORD milliseconds);
  bool IsAcquired() const { return m_acquired; }
  // ReleaseSync(key) when held, then drops the mutex; afterwards the guard
  // holds nothing, whatever ReleaseSync answered.
  void Release();

 private:
  CComPtr<IDXGIKeyedMutex> m_mutex;
  bool m_acquired = false;
  UINT64 m_key = 0;
};

// A mapped subresource, unmapped when the guard goes.
class CMappedSubresource {
 public:
  CMappedSubresource() = default;
  CMappedSubresource(const CMappedSubresource &) = delete;
  CMappedSubresource &operator=(const CMappedSubresource &) = delete;
  ~CMappedSubresource() { Unmap(); }

  // Maps (flags 0) and raises the HRESULT of a failing Map. A mapping the
  // guard held before is unmapped first, so none is ever left behind (and
  // the same subresource can be mapped again).
  void Map(ID3D11DeviceContext *context, ID3D11Resource *resource, UINT subresource, D3D11_MAP type);
  const D3D11_MAPPED_SUBRESOURCE &GetMapping() const { return m_mapping; }

 private:
  void Unmap();

  CComPtr<ID3D11DeviceContext> m_context;
  CComPtr<ID3D11Resource> m_resource;
  UINT m_subresource = 0;
  D3D11_MAPPED_SUBRESOURCE m_mapping{};
};

// The object a queued operation holds (its owner): one reference, given
// back and the pointer cleared when the operation is destroyed, also when
// its construction fails half-way.
template <typename T>
class CQueuedOperationHold {
 public:
  CQueuedOperationHold() = default;
  CQueuedOperationHold(const CQueuedOperationHold &) = delete;
  CQueuedOperationHold &operator=(const CQueuedOperationHold &) = delete;
  ~CQueuedOperationHold() { Reset(nullptr); }

  void Reset(T *object) {
    MF::AddRefObject(object);
    T *old = m_object;
    m_object = object;
    MF::ReleaseObject(old);
  }
  T *Get() const { return m_object; }

 private:
  T *m_object = nullptr;
};

}  // namespace DesktopCapture
