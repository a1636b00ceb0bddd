#pragma once
// MF::COperationQueueT: the work-queue side of an engine media object. Its
// operations are COM objects (COperationQueueBase::COperation) put on the
// object's work queue as the state of a work item; the queue's callback, a
// strong-owner CAsyncCallbackT bound to the object, runs them through
// RunQueuedOperation under the object's lock.
//
// The owner T derives from CShutdownAwareT (the lock) and from this, names
// its identity with GetIdentity() (this base has one of that name too), calls
// CreateOperationCallback from its final construction and
// ReleaseOperationCallback from its final release.
#include <type_traits>

#include "DesktopCapture/MfAsyncCallback.h"
#include "DesktopCapture/MfUtilities.h"
#include "DesktopCapture/ResourceGuards.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

namespace DesktopCapture::MF {

class COperationQueueBase {
 public:
  // Base of queued operations: the operation's owner, held for the
  // operation's whole life (CQueuedOperationHold), then Run and OnError.
  template <typename Owner>
  class COperation : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IQueuedOperation {
   public:
    HRESULT _InternalQueryInterface(REFIID iid, void **out) {
      return AtlQueryInterfaces<COperation, IQueuedOperation>(this, iid, out);
    }
    void SetOwner(Owner *owner) { m_owner.Reset(owner); }
    Owner *GetOwner() const { return m_owner.Get(); }

   protected:
    COperation() = default;
    virtual ~COperation() = default;

   private:
    CQueuedOperationHold<Owner> m_owner;
  };
};

template <typename T, typename Traits>
class COperationQueueT : public COperationQueueBase {
 public:
  // Bound to this base (not to T), so the member called is this base's own.
  using CCallback = CAsyncCallbackT<COperationQueueT, CStrongOwner>;

  // Puts the operation on the object's work queue; false when Media
  // Foundation is shutting down, any other failure thrown.
  bool QueueOperation(IQueuedOperation *operation) {
    IMFAsyncCallback *callback = m_operationCallback;
    if (callback == nullptr) AtlThrow(E_UNEXPECTED);
    const HRESULT hr = MFPutWorkItem(m_workQueue, callback, operation);
    if (hr == MF_E_SHUTDOWN) return false;
    if (FAILED(hr)) AtlThrow(hr);
    return true;
  }

  void SetWorkQueue(DWORD queue) { m_workQueue = queue; }
  DWORD GetWorkQueue() const { return m_workQueue; }

 protected:
  COperationQueueT() = default;
  ~COperationQueueT() = default;

  HRESULT CreateOperationCallback() {
    CComObject<CCallback> *callback = nullptr;
    if (const HRESULT hr = CCallback::CreateInstance(&callback); FAILED(hr)) return hr;
    m_operationCallback = callback;
    callback->Bind(this, &COperationQueueT::RunOperation);
    return S_OK;
  }
  void ReleaseOperationCallback() {
    if (m_operationCallback) m_operationCallback->Unbind();
    m_operationCallback.Release();
  }

 public:
  // The object's identity, for the callback's reference around a run.
  IUnknown *GetIdentity() {
    static_assert(!std::is_same_v<decltype(&T::GetIdentity), decltype(&COperationQueueT::GetIdentity)>,
                  "the owner names its identity itself");
    return static_cast<T *>(this)->GetIdentity();
  }

  // The callback's member: one operation, under the object's lock.
  void RunOperation(IMFAsyncCallback *, IMFAsyncResult *result) {
    T *self = static_cast<T *>(this);
    typename T::CLock lock(self->GetCriticalSection());
    RunQueuedOperation(result);
  }

 private:
  CComPtr<CComObject<CCallback>> m_operationCallback;
  DWORD m_workQueue = MFASYNC_CALLBACK_QUEUE_STANDARD;
};

}  // namespace DesktopCapture::MF
