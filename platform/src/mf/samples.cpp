// Samples, memory buffers and tracked samples.
#include "mf/samples.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "base/mapped_memory.h"

namespace zp::platform::mf {

HRESULT gather_buffers(const std::vector<Ref<IMFMediaBuffer>> &buffers, BYTE *dest, DWORD room, DWORD *written) {
  DWORD at = 0;
  for (const auto &b : buffers) {
    BYTE *data = nullptr;
    DWORD length = 0;
    if (const HRESULT hr = b->Lock(&data, nullptr, &length); FAILED(hr)) return hr;
    if (length > room - at) {
      b->Unlock();
      return MF_E_BUFFERTOOSMALL;
    }
    if (length > 0) std::memcpy(dest + at, data, length);
    at += length;
    b->Unlock();
  }
  *written = at;
  return S_OK;
}

namespace {

class MemoryBuffer final : public ComObject<MemoryBuffer, IMFMediaBuffer> {
 public:
  explicit MemoryBuffer(DWORD max) : m_max(max) {}
  MemoryBuffer(const MemoryBuffer &) = delete;
  MemoryBuffer &operator=(const MemoryBuffer &) = delete;
  ~MemoryBuffer() {
    if (m_data != nullptr) mapped_memory::deallocate(m_data, size());
  }
  bool allocate() {
    try {
      m_data = static_cast<BYTE *>(mapped_memory::allocate(size()));
    } catch (const std::bad_alloc &) {
      return false;
    }
    return true;
  }

  void *find_interface(REFIID iid) {
    return is_one_of<IMFMediaBuffer>(iid) ? static_cast<IMFMediaBuffer *>(this) : nullptr;
  }

  HRESULT Lock(BYTE **buffer, DWORD *max_length, DWORD *current_length) override {
    if (buffer == nullptr) return E_POINTER;
    *buffer = m_data;
    if (max_length != nullptr) *max_length = m_max;
    if (current_length != nullptr) *current_length = m_current.load();
    ++m_locks;
    return S_OK;
  }
  HRESULT Unlock() override {
    // An unlock without a lock is the caller's mistake; it changes nothing.
    int locks = m_locks.load();
    while (locks > 0 && !m_locks.compare_exchange_weak(locks, locks - 1)) {
    }
    return S_OK;
  }
  HRESULT GetCurrentLength(DWORD *length) override {
    if (length == nullptr) return E_POINTER;
    *length = m_current.load();
    return S_OK;
  }
  HRESULT SetCurrentLength(DWORD length) override {
    if (length > m_max) return E_INVALIDARG;
    m_current = length;
    return S_OK;
  }
  HRESULT GetMaxLength(DWORD *length) override {
    if (length == nullptr) return E_POINTER;
    *length = m_max;
    return S_OK;
  }

 private:
  const DWORD m_max;
  std::size_t size() const { return m_max == 0 ? 1 : m_max; }
  BYTE *m_data = nullptr;  // a frame's worth: mapped apart from the heap
  std::atomic<DWORD> m_current{0};
  std::atomic<int> m_locks{0};
};

class Sample final : public SampleBase<Sample> {
 public:
  void *find_interface(REFIID iid) {
    return is_one_of<IMFAttributes, IMFSample>(iid) ? static_cast<IMFSample *>(this) : nullptr;
  }
};

// Calls its allocator back when the last reference from outside goes: on the
// releasing thread, through the very pointer SetAllocator was given (no
// QueryInterface), with the sample as the result's object. The owner is
// cleared before the call, so the allocator may hand the sample out again
// (and the new user set an allocator) while the call is still running.
class TrackedSample final : public SampleBase<TrackedSample, IMFTrackedSample> {
 public:
  void *find_interface(REFIID iid) {
    if (is_one_of<IMFAttributes, IMFSample>(iid)) return static_cast<IMFSample *>(this);
    if (iid == uuid_of<IMFTrackedSample>()) return static_cast<IMFTrackedSample *>(this);
    return nullptr;
  }

  HRESULT SetAllocator(IMFAsyncCallback *allocator, IUnknown *state) override {
    if (allocator == nullptr) return E_POINTER;
    std::lock_guard lock(m_owner_mutex);
    if (m_allocator) return MF_E_NOTACCEPTING;
    m_allocator = Ref<IMFAsyncCallback>(allocator);
    m_state = Ref<IUnknown>(state);
    return S_OK;
  }

  ULONG Release() override {
    const ULONG left = --m_references;
    if (left != 0) return left;
    Ref<IMFAsyncCallback> allocator;
    Ref<IUnknown> state;
    {
      std::lock_guard lock(m_owner_mutex);
      allocator = std::move(m_allocator);
      state = std::move(m_state);
    }
    if (!allocator) {
      delete this;
      return 0;
    }
    // Alive again for the call: one reference of ours, one in the result.
    m_references = 1;
    {
      Ref<IMFAsyncResult> result;
      if (SUCCEEDED(MFCreateAsyncResult(static_cast<IMFSample *>(this), allocator.get(), state.get(), result.put()))) {
        allocator->Invoke(result.get());
      }
    }
    allocator.reset();
    state.reset();
    // Our reference goes: the sample is deleted unless the allocator kept
    // it, and called back again when a user it handed the sample to in the
    // meantime let go first.
    return Release();
  }

 private:
  std::mutex m_owner_mutex;
  Ref<IMFAsyncCallback> m_allocator;
  Ref<IUnknown> m_state;
};

}  // namespace

}  // namespace zp::platform::mf

using namespace zp::platform::mf;

HRESULT MFCreateSample(IMFSample **sample) {
  if (auto hr = armed_failure("MFCreateSample")) return *hr;
  return make_into<Sample>(sample);
}

HRESULT MFCreateTrackedSample(IMFTrackedSample **sample) {
  if (auto hr = armed_failure("MFCreateTrackedSample")) return *hr;
  return make_into<TrackedSample>(sample);
}

HRESULT MFCreateMemoryBuffer(DWORD max_length, IMFMediaBuffer **buffer) {
  if (auto hr = armed_failure("MFCreateMemoryBuffer")) return *hr;
  if (buffer == nullptr) return E_POINTER;
  *buffer = nullptr;
  auto *made = new (std::nothrow) MemoryBuffer(max_length);
  if (made == nullptr || !made->allocate()) {
    if (made != nullptr) made->Release();
    return E_OUTOFMEMORY;
  }
  *buffer = made;
  return S_OK;
}
