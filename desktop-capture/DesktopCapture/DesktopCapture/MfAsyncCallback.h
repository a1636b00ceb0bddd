#pragma once
// MF::CAsyncCallbackT: an IMFAsyncCallback bound to an owner object and one
// of its member functions, optionally with flags and a work queue for
// GetParameters (E_NOTIMPL while none is bound: Media Foundation's
// defaults). The owner binds and unbinds it under the callback's lock.
//
// Two ownerships:
// - CStrongOwner: Invoke holds a reference to the owner around the call.
//   The owner unbinds in its final release; a callback is invoked only while
//   its work item's state (a queued operation) keeps the owner alive.
// - CWeakOwner: no reference at all (the callback lives inside objects the
//   owner itself holds, a reference would be a cycle). The call runs under
//   the callback's lock, so an owner unbinding in its final release waits
//   for a call in flight instead of leaving it with a dangling owner. The
//   owner must not unbind while holding a lock the member takes.
//
// Invoke: E_INVALIDARG for a null result; unbound, S_FALSE and nothing
// runs; a failure the member throws is stored as the result's status and
// returned.
#include "DesktopCapture/MfObjectReference.h"
#include "win/atl/atlcom.h"
#include "win/mf/mfobjects.h"

namespace DesktopCapture::MF {

struct CStrongOwner {};
struct CWeakOwner {};

template <typename T, typename Ownership = CStrongOwner>
class CAsyncCallbackT : public CComObjectRootEx<CComMultiThreadModel>, public IMFAsyncCallback {
 public:
  using Member = void (T::*)(IMFAsyncCallback *callback, IMFAsyncResult *result);

  virtual ~CAsyncCallbackT() = default;

  static HRESULT CreateInstance(CComObject<CAsyncCallbackT> **out) { return CComObject<CAsyncCallbackT>::CreateInstance(out); }

  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CAsyncCallbackT, IMFAsyncCallback>(this, iid, out);
  }

  void Bind(T *owner, Member member) {
    Lock();
    m_owner = owner;
    m_member = member;
    Unlock();
  }
  void BindQueue(DWORD flags, DWORD queue) {
    Lock();
    m_flags = flags;
    m_queue = queue;
    m_hasQueue = true;
    Unlock();
  }
  void Unbind() { Bind(nullptr, nullptr); }

  HRESULT GetParameters(DWORD *flags, DWORD *queue) override {
    if (flags == nullptr || queue == nullptr) return E_POINTER;
    Lock();
    *flags = m_flags;
    *queue = m_queue;
    const bool has_queue = m_hasQueue;
    Unlock();
    return has_queue ? S_OK : E_NOTIMPL;
  }

  HRESULT Invoke(IMFAsyncResult *result) override {
    if (result == nullptr) return E_INVALIDARG;
    if constexpr (std::is_same_v<Ownership, CWeakOwner>) {
      Lock();
      const HRESULT hr = m_owner != nullptr ? Call(m_owner, m_member, result) : S_FALSE;
      Unlock();
      return hr;
    } else {
      Lock();
      T *owner = m_owner;
      const Member member = m_member;
      AddRefObject(owner);
      Unlock();
      if (owner == nullptr) return S_FALSE;
      const HRESULT hr = Call(owner, member, result);
      ReleaseObject(owner);
      return hr;
    }
  }

 private:
  HRESULT Call(T *owner, Member member, IMFAsyncResult *result) {
    try {
      (owner->*member)(this, result);
    } catch (const CAtlException &e) {
      if (FAILED(e.m_hr)) {
        result->SetStatus(e.m_hr);
        return e.m_hr;
      }
    } catch (...) {
      result->SetStatus(E_FAIL);
      return E_FAIL;
    }
    return S_OK;
  }

  T *m_owner = nullptr;
  Member m_member = nullptr;
  DWORD m_flags = 0;
  DWORD m_queue = 0;
  bool m_hasQueue = false;
};

}  // namespace DesktopCapture::MF
