#pragma once
// Samples and memory buffers.
#include <optional>
#include <vector>

#include "mf/object.h"

namespace zp::platform::mf {

// What a sample holds, shared by plain and tracked samples.
template <typename D, typename... Extra>
class SampleBase : public ComObject<D, AttributesImpl<IMFSample>, Extra...> {
 public:
  HRESULT GetSampleFlags(DWORD *flags) override {
    if (flags == nullptr) return E_POINTER;
    std::lock_guard lock(this->m_store.mutex);
    *flags = m_flags;
    return S_OK;
  }
  HRESULT SetSampleFlags(DWORD flags) override {
    std::lock_guard lock(this->m_store.mutex);
    m_flags = flags;
    return S_OK;
  }
  HRESULT GetSampleTime(LONGLONG *time) override {
    if (time == nullptr) return E_POINTER;
    std::lock_guard lock(this->m_store.mutex);
    if (!m_time) return MF_E_NO_SAMPLE_TIMESTAMP;
    *time = *m_time;
    return S_OK;
  }
  HRESULT SetSampleTime(LONGLONG time) override {
    std::lock_guard lock(this->m_store.mutex);
    m_time = time;
    return S_OK;
  }
  HRESULT GetSampleDuration(LONGLONG *duration) override {
    if (duration == nullptr) return E_POINTER;
    std::lock_guard lock(this->m_store.mutex);
    if (!m_duration) return MF_E_NO_SAMPLE_DURATION;
    *duration = *m_duration;
    return S_OK;
  }
  HRESULT SetSampleDuration(LONGLONG duration) override {
    std::lock_guard lock(this->m_store.mutex);
    m_duration = duration;
    return S_OK;
  }
  HRESULT GetBufferCount(DWORD *count) override {
    if (count == nullptr) return E_POINTER;
    std::lock_guard lock(this->m_store.mutex);
    *count = static_cast<DWORD>(m_buffers.size());
    return S_OK;
  }
  HRESULT GetBufferByIndex(DWORD index, IMFMediaBuffer **buffer) override {
    if (buffer == nullptr) return E_POINTER;
    *buffer = nullptr;
    std::lock_guard lock(this->m_store.mutex);
    if (index >= m_buffers.size()) return E_INVALIDARG;
    m_buffers[index].copy_to(buffer);
    return S_OK;
  }
  HRESULT ConvertToContiguousBuffer(IMFMediaBuffer **buffer) override;
  HRESULT AddBuffer(IMFMediaBuffer *buffer) override {
    if (buffer == nullptr) return E_POINTER;
    std::lock_guard lock(this->m_store.mutex);
    m_buffers.emplace_back(buffer);
    return S_OK;
  }
  HRESULT RemoveBufferByIndex(DWORD index) override {
    std::lock_guard lock(this->m_store.mutex);
    if (index >= m_buffers.size()) return E_INVALIDARG;
    m_buffers.erase(m_buffers.begin() + index);
    return S_OK;
  }
  HRESULT RemoveAllBuffers() override {
    std::lock_guard lock(this->m_store.mutex);
    m_buffers.clear();
    return S_OK;
  }
  HRESULT GetTotalLength(DWORD *length) override {
    if (length == nullptr) return E_POINTER;
    std::lock_guard lock(this->m_store.mutex);
    DWORD total = 0;
    for (auto &b : m_buffers) {
      DWORD n = 0;
      if (const HRESULT hr = b->GetCurrentLength(&n); FAILED(hr)) return hr;
      total += n;
    }
    *length = total;
    return S_OK;
  }
  HRESULT CopyToBuffer(IMFMediaBuffer *buffer) override;

 protected:
  // Clears what the sample carries, for reuse.
  void clear_sample() {
    std::lock_guard lock(this->m_store.mutex);
    m_buffers.clear();
    m_time.reset();
    m_duration.reset();
    m_flags = 0;
    this->m_store.clear();
  }

  DWORD m_flags = 0;
  std::optional<LONGLONG> m_time;
  std::optional<LONGLONG> m_duration;
  std::vector<Ref<IMFMediaBuffer>> m_buffers;
};

// Copies the current bytes of every buffer, in order, into `dest` (which has
// room for at least their total length); returns the total.
HRESULT gather_buffers(const std::vector<Ref<IMFMediaBuffer>> &buffers, BYTE *dest, DWORD room, DWORD *written);

template <typename D, typename... Extra>
HRESULT SampleBase<D, Extra...>::ConvertToContiguousBuffer(IMFMediaBuffer **buffer) {
  if (buffer == nullptr) return E_POINTER;
  *buffer = nullptr;
  std::lock_guard lock(this->m_store.mutex);
  if (m_buffers.empty()) return E_UNEXPECTED;
  if (m_buffers.size() == 1) {
    m_buffers[0].copy_to(buffer);
    return S_OK;
  }
  DWORD total = 0;
  if (const HRESULT hr = GetTotalLength(&total); FAILED(hr)) return hr;
  Ref<IMFMediaBuffer> joined;
  if (const HRESULT hr = MFCreateMemoryBuffer(total, joined.put()); FAILED(hr)) return hr;
  BYTE *data = nullptr;
  if (const HRESULT hr = joined->Lock(&data, nullptr, nullptr); FAILED(hr)) return hr;
  DWORD written = 0;
  const HRESULT hr = gather_buffers(m_buffers, data, total, &written);
  joined->Unlock();
  if (FAILED(hr)) return hr;
  joined->SetCurrentLength(written);
  // The sample now holds the one joined buffer, as on Windows.
  m_buffers.clear();
  m_buffers.push_back(joined);
  joined.copy_to(buffer);
  return S_OK;
}

template <typename D, typename... Extra>
HRESULT SampleBase<D, Extra...>::CopyToBuffer(IMFMediaBuffer *buffer) {
  if (buffer == nullptr) return E_POINTER;
  std::lock_guard lock(this->m_store.mutex);
  DWORD total = 0;
  if (const HRESULT hr = GetTotalLength(&total); FAILED(hr)) return hr;
  BYTE *data = nullptr;
  DWORD max = 0;
  if (const HRESULT hr = buffer->Lock(&data, &max, nullptr); FAILED(hr)) return hr;
  HRESULT hr = MF_E_BUFFERTOOSMALL;
  DWORD written = 0;
  if (max >= total) hr = gather_buffers(m_buffers, data, max, &written);
  buffer->Unlock();
  if (SUCCEEDED(hr)) hr = buffer->SetCurrentLength(written);
  return hr;
}

}  // namespace zp::platform::mf
