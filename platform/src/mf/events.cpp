// Media events and the event queue.
#include <atomic>
#include <condition_variable>
#include <deque>

#include "mf/queues.h"

namespace zp::platform::mf {

namespace {

class MediaEvent final : public ComObject<MediaEvent, AttributesImpl<IMFMediaEvent>> {
 public:
  MediaEvent(MediaEventType type, REFGUID extended, HRESULT status)
      : m_type(type), m_extended(extended), m_status(status) {
    PropVariantInit(&m_value);
  }
  ~MediaEvent() override { PropVariantClear(&m_value); }
  HRESULT set_value(const PROPVARIANT *value) {
    return value == nullptr ? S_OK : PropVariantCopy(&m_value, value);
  }

  void *find_interface(REFIID iid) {
    return is_one_of<IMFAttributes, IMFMediaEvent>(iid) ? static_cast<IMFMediaEvent *>(this) : nullptr;
  }
  HRESULT GetType(MediaEventType *type) override {
    if (type == nullptr) return E_POINTER;
    *type = m_type;
    return S_OK;
  }
  HRESULT GetExtendedType(GUID *type) override {
    if (type == nullptr) return E_POINTER;
    *type = m_extended;
    return S_OK;
  }
  HRESULT GetStatus(HRESULT *status) override {
    if (status == nullptr) return E_POINTER;
    *status = m_status;
    return S_OK;
  }
  HRESULT GetValue(PROPVARIANT *value) override {
    if (value == nullptr) return E_POINTER;
    return PropVariantCopy(value, &m_value);
  }

 private:
  MediaEventType m_type;
  GUID m_extended;
  HRESULT m_status;
  PROPVARIANT m_value;
};

// Events in order; one taker at a time: a blocking GetEvent or one pending
// BeginGetEvent, whose callback runs on the queue its GetParameters names.
// A blocking GetEvent spins briefly before it sleeps (the event it waits
// for is often being made on another thread right then), and is woken only
// when it sleeps, after the queue's lock is let go.
class EventQueue final : public ComObject<EventQueue, IMFMediaEventQueue> {
 public:
  void *find_interface(REFIID iid) {
    return is_one_of<IMFMediaEventQueue>(iid) ? static_cast<IMFMediaEventQueue *>(this) : nullptr;
  }

  HRESULT GetEvent(DWORD flags, IMFMediaEvent **event) override {
    if (event == nullptr) return E_POINTER;
    *event = nullptr;
    std::unique_lock lock(m_mutex);
    if (m_shut) return MF_E_SHUTDOWN;
    if (m_pending || m_getting) return MF_E_MULTIPLE_SUBSCRIBERS;
    if (m_events.empty() && (flags & MF_EVENT_FLAG_NO_WAIT) != 0) return MF_E_NO_EVENTS_AVAILABLE;
    m_getting = true;  // keeps other takers out while the lock is let go
    if (m_events.empty()) {
      lock.unlock();
      spin_until([this] { return m_ready.load(std::memory_order_acquire); });
      lock.lock();
      m_sleeping = true;
      m_changed.wait(lock, [&] { return m_shut || !m_events.empty(); });
      m_sleeping = false;
    }
    m_getting = false;
    if (m_shut) return MF_E_SHUTDOWN;
    *event = m_events.front().detach();
    m_events.pop_front();
    update_ready();
    return S_OK;
  }

  HRESULT BeginGetEvent(IMFAsyncCallback *callback, IUnknown *state) override {
    if (callback == nullptr) return E_POINTER;
    Ref<IMFAsyncResult> result;
    if (const HRESULT hr = MFCreateAsyncResult(nullptr, callback, state, result.put()); FAILED(hr)) return hr;
    Ref<IMFAsyncResult> ready;
    {
      std::lock_guard lock(m_mutex);
      if (m_shut) return MF_E_SHUTDOWN;
      if (m_pending) return MF_E_MULTIPLE_BEGIN;
      if (m_getting) return MF_E_MULTIPLE_SUBSCRIBERS;
      if (const HRESULT hr = platform_state(); FAILED(hr)) return hr;
      m_pending = result;
      if (!m_events.empty()) ready = deliver();
    }
    if (ready) invoke_result(ready.get());
    return S_OK;
  }

  HRESULT EndGetEvent(IMFAsyncResult *result, IMFMediaEvent **event) override {
    if (result == nullptr || event == nullptr) return E_POINTER;
    *event = nullptr;
    if (const HRESULT status = result->GetStatus(); FAILED(status)) return status;
    Ref<IUnknown> object;
    if (const HRESULT hr = result->GetObject(object.put()); FAILED(hr)) return hr;
    return object->QueryInterface(uuid_of<IMFMediaEvent>(), reinterpret_cast<void **>(event));
  }

  HRESULT QueueEvent(IMFMediaEvent *event) override {
    if (event == nullptr) return E_POINTER;
    Ref<IMFAsyncResult> ready;
    bool wake = false;
    {
      std::lock_guard lock(m_mutex);
      if (m_shut) return MF_E_SHUTDOWN;
      m_events.emplace_back(event);
      if (m_pending) {
        ready = deliver();
      } else {
        wake = m_sleeping;
      }
      update_ready();
    }
    // Outside the lock: the callback's GetParameters is the caller's code,
    // and a woken taker wants the lock at once.
    if (wake) m_changed.notify_all();
    if (ready) invoke_result(ready.get());
    return S_OK;
  }

  HRESULT QueueEventParamVar(MediaEventType type, REFGUID extended, HRESULT status,
                             const PROPVARIANT *value) override {
    Ref<IMFMediaEvent> event;
    if (const HRESULT hr = MFCreateMediaEvent(type, extended, status, value, event.put()); FAILED(hr)) return hr;
    return QueueEvent(event.get());
  }

  HRESULT QueueEventParamUnk(MediaEventType type, REFGUID extended, HRESULT status, IUnknown *value) override {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_UNKNOWN;
    v.punkVal = value;
    return QueueEventParamVar(type, extended, status, &v);
  }

  HRESULT Shutdown() override {
    Ref<IMFAsyncResult> pending;
    std::deque<Ref<IMFMediaEvent>> events;
    {
      std::lock_guard lock(m_mutex);
      if (m_shut) return S_OK;
      m_shut = true;
      pending = std::move(m_pending);
      events.swap(m_events);
      update_ready();
    }
    m_changed.notify_all();
    // The pending request completes; its EndGetEvent answers MF_E_SHUTDOWN.
    if (pending) {
      pending->SetStatus(MF_E_SHUTDOWN);
      invoke_result(pending.get());
    }
    return S_OK;
  }

 private:
  // Lock held: the first event goes to the pending request, as the object of
  // a result for the same callback; the caller invokes it after unlocking.
  Ref<IMFAsyncResult> deliver() {
    Ref<IMFAsyncResult> pending = std::move(m_pending);
    Ref<IMFMediaEvent> event = std::move(m_events.front());
    m_events.pop_front();
    update_ready();
    Ref<IMFAsyncResult> result;
    IMFAsyncCallback *callback = callback_of(pending.get());
    if (FAILED(MFCreateAsyncResult(event.get(), callback, pending->GetStateNoAddRef(), result.put()))) return {};
    return result;
  }

  // Lock held: what a spinning GetEvent looks at without the lock.
  void update_ready() { m_ready.store(m_shut || !m_events.empty(), std::memory_order_release); }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Ref<IMFMediaEvent>> m_events;
  Ref<IMFAsyncResult> m_pending;
  bool m_getting = false;
  bool m_sleeping = false;  // the blocking taker waits on m_changed
  bool m_shut = false;
  std::atomic<bool> m_ready{false};  // shut down, or an event to take
};

}  // namespace

}  // namespace zp::platform::mf

using namespace zp::platform::mf;

HRESULT MFCreateMediaEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT *value,
                           IMFMediaEvent **event) {
  if (event == nullptr) return E_POINTER;
  *event = nullptr;
  auto *made = new (std::nothrow) MediaEvent(type, extended, status);
  if (made == nullptr) return E_OUTOFMEMORY;
  if (const HRESULT hr = made->set_value(value); FAILED(hr)) {
    made->Release();
    return hr;
  }
  *event = made;
  return S_OK;
}

HRESULT MFCreateEventQueue(IMFMediaEventQueue **queue) {
  if (auto hr = armed_failure("MFCreateEventQueue")) return *hr;
  return make_into<EventQueue>(queue);
}
