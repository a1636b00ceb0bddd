#pragma once
// MF::CMediaEventGeneratorT: the four IMFMediaEventGenerator slots of an
// object (Interface: IMFMediaEventGenerator or one derived from it, such as
// IMFMediaSource) over a Media Foundation event queue. Each answers
// MF_E_SHUTDOWN once the owner's state is negative. GetEvent and EndGetEvent
// call the queue outside the owner's lock, holding a reference to it, so a
// blocking wait holds no lock. T is the owner, a CShutdownAwareT.
#include "win/atl/atlbase.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

namespace DesktopCapture::MF {

template <typename T, typename Interface>
class CMediaEventGeneratorT : public Interface {
 public:
  HRESULT GetEvent(DWORD flags, IMFMediaEvent **event) override {
    CComPtr<IMFMediaEventQueue> queue;
    if (const HRESULT hr = TakeQueue(queue); FAILED(hr)) return hr;
    return queue->GetEvent(flags, event);
  }
  HRESULT BeginGetEvent(IMFAsyncCallback *callback, IUnknown *state) override {
    typename T::CLock lock(Owner()->GetCriticalSection());
    if (const HRESULT hr = CheckLocked(); FAILED(hr)) return hr;
    return m_eventQueue->BeginGetEvent(callback, state);
  }
  HRESULT EndGetEvent(IMFAsyncResult *result, IMFMediaEvent **event) override {
    CComPtr<IMFMediaEventQueue> queue;
    if (const HRESULT hr = TakeQueue(queue); FAILED(hr)) return hr;
    return queue->EndGetEvent(result, event);
  }
  HRESULT QueueEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT *value) override {
    typename T::CLock lock(Owner()->GetCriticalSection());
    if (const HRESULT hr = CheckLocked(); FAILED(hr)) return hr;
    return m_eventQueue->QueueEventParamVar(type, extended, status, value);
  }

  // Queues an event without value; a queue already shut down is no error,
  // any other failure is thrown.
  void QueueEventOfType(MediaEventType type, HRESULT status) {
    typename T::CLock lock(Owner()->GetCriticalSection());
    if (!m_eventQueue) return;
    const HRESULT hr = m_eventQueue->QueueEventParamVar(type, GUID_NULL, status, nullptr);
    if (FAILED(hr) && hr != MF_E_SHUTDOWN) AtlThrow(hr);
  }

 protected:
  CMediaEventGeneratorT() = default;
  ~CMediaEventGeneratorT() = default;

  // The owner's final construction makes the queue.
  HRESULT CreateEventQueue() {
    m_eventQueue.Release();
    return MFCreateEventQueue(&m_eventQueue);
  }
  // The owner's shutdown ends the queue (its result does not matter).
  void ShutdownEventQueue() {
    typename T::CLock lock(Owner()->GetCriticalSection());
    if (m_eventQueue) (void)m_eventQueue->Shutdown();
  }

  CComPtr<IMFMediaEventQueue> m_eventQueue;

 private:
  T *Owner() { return static_cast<T *>(this); }
  HRESULT CheckLocked() {
    const HRESULT state = Owner()->ShutdownStateLocked();
    if (state < 0) return state;
    return m_eventQueue ? S_OK : E_UNEXPECTED;
  }
  HRESULT TakeQueue(CComPtr<IMFMediaEventQueue> &queue) {
    typename T::CLock lock(Owner()->GetCriticalSection());
    if (const HRESULT hr = CheckLocked(); FAILED(hr)) return hr;
    queue = m_eventQueue;
    return S_OK;
  }
};

}  // namespace DesktopCapture::MF
