#include "DesktopCapture/MemoryStream.h"

#include <cstring>
#include <limits>

#include "DesktopCapture/MessageModules.h"
#include "DesktopCapture/Module.h"

namespace DesktopCapture {

namespace {

using StreamLock = CComCritSecLock<CComCriticalSection>;

// A failure raised inside a method: its HRESULT, with the system's text of
// it as the thread's error information, naming the method's interface.
HRESULT Report(HRESULT hr, const IID &iid) {
  AtlSetErrorInfo(GUID_NULL, GetSystemMessageText(static_cast<DWORD>(hr)).GetString(), 0, nullptr, iid, hr, nullptr);
  return hr;
}

template <typename Body>
HRESULT Guarded(const IID &iid, Body &&body) {
  try {
    body();
    return S_OK;
  } catch (const CAtlException &error) {
    return Report(error.m_hr, iid);
  } catch (const std::bad_alloc &) {
    return Report(E_OUTOFMEMORY, iid);
  }
}

}  // namespace

HRESULT CMemoryStream::CreateInstance(CComObject<CMemoryStream> **out) {
  GetModule();  // CComObject counts the stream in the module
  try {
    return CComObject<CMemoryStream>::CreateInstance(out);
  } catch (const CAtlException &) {
    return E_OUTOFMEMORY;  // its critical section could not be made
  }
}

CMemoryStream::~CMemoryStream() { CoTaskMemFree(m_buffer); }

void CMemoryStream::Resize(ULONGLONG size) {
  if (size > std::numeric_limits<ULONGLONG>::max() - (kGranularity - 1)) AtlThrow(E_OUTOFMEMORY);
  const ULONGLONG capacity = (size + kGranularity - 1) & ~(kGranularity - 1);
  if (capacity != m_capacity) {
    if (capacity == 0) {
      CoTaskMemFree(m_buffer);
      m_buffer = nullptr;
    } else {
      if (capacity > static_cast<ULONGLONG>(std::numeric_limits<std::ptrdiff_t>::max())) AtlThrow(E_OUTOFMEMORY);
      auto *grown = static_cast<BYTE *>(CoTaskMemRealloc(m_buffer, static_cast<SIZE_T>(capacity)));
      if (grown == nullptr) AtlThrow(E_OUTOFMEMORY);
      m_buffer = grown;
    }
    m_capacity = capacity;
  }
  // What lies between the old size and the new one reads as zero.
  if (size > m_size) std::memset(m_buffer + m_size, 0, static_cast<std::size_t>(size - m_size));
  m_size = size;
  if (m_position > m_size) m_position = m_size;
}

HRESULT CMemoryStream::Read(void *data, ULONG size, ULONG *read) {
  StreamLock lock(m_lock);
  return Guarded(ISequentialStream::iid, [&] {
    const ULONGLONG left = m_position < m_size ? m_size - m_position : 0;
    const ULONG count = left < size ? static_cast<ULONG>(left) : size;
    if (count != 0) std::memcpy(data, m_buffer + m_position, count);
    m_position += count;
    if (read != nullptr) *read = count;
  });
}

HRESULT CMemoryStream::Write(const void *data, ULONG size, ULONG *written) {
  StreamLock lock(m_lock);
  return Guarded(ISequentialStream::iid, [&] {
    // An end past 64 bits is a size no block can have.
    if (m_position > std::numeric_limits<ULONGLONG>::max() - size) AtlThrow(E_OUTOFMEMORY);
    const ULONGLONG end = m_position + size;
    if (end > m_size) Resize(end);
    if (size != 0) std::memcpy(m_buffer + m_position, data, size);
    m_position = end;
    if (written != nullptr) *written = size;
  });
}

HRESULT CMemoryStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *position) {
  StreamLock lock(m_lock);
  return Guarded(IStream::iid, [&] {
    __extension__ using Int128 = __int128;
    Int128 base = 0;
    switch (origin) {
      case STREAM_SEEK_SET:
        break;
      case STREAM_SEEK_CUR:
        base = m_position;
        break;
      case STREAM_SEEK_END:
        base = m_size;
        break;
      default:
        AtlThrow(E_INVALIDARG);
    }
    const Int128 target = base + move.QuadPart;
    if (target < 0 || target > static_cast<Int128>(std::numeric_limits<ULONGLONG>::max())) AtlThrow(E_INVALIDARG);
    m_position = static_cast<ULONGLONG>(target);
    if (position != nullptr) position->QuadPart = m_position;
  });
}

HRESULT CMemoryStream::SetSize(ULARGE_INTEGER size) {
  StreamLock lock(m_lock);
  return Guarded(IStream::iid, [&] { Resize(size.QuadPart); });
}

HRESULT CMemoryStream::CopyTo(IStream *target, ULARGE_INTEGER size, ULARGE_INTEGER *read, ULARGE_INTEGER *written) {
  StreamLock lock(m_lock);
  return Guarded(IStream::iid, [&] {
    if (target == nullptr) AtlThrow(E_POINTER);
    const ULONGLONG left = m_position < m_size ? m_size - m_position : 0;
    ULONGLONG count = left < size.QuadPart ? left : size.QuadPart;
    // ISequentialStream::Write takes at most 32 bits at a time.
    if (count > std::numeric_limits<ULONG>::max()) count = std::numeric_limits<ULONG>::max();
    ULONG target_written = 0;
    const HRESULT hr = target->Write(m_buffer + m_position, static_cast<ULONG>(count), &target_written);
    if (FAILED(hr)) AtlThrow(hr);
    if (read != nullptr) read->QuadPart = count;
    if (written != nullptr) written->QuadPart = target_written;
    m_position += count;
  });
}

HRESULT CMemoryStream::NotImplemented() {
  // The untrimmed system text, as the platform gives it.
  return Report(E_NOTIMPL, IStream::iid);
}

HRESULT CMemoryStream::Commit(DWORD) { return NotImplemented(); }
HRESULT CMemoryStream::Revert() { return NotImplemented(); }
HRESULT CMemoryStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return NotImplemented(); }
HRESULT CMemoryStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return NotImplemented(); }
HRESULT CMemoryStream::Stat(STATSTG *, DWORD) { return NotImplemented(); }

HRESULT CMemoryStream::Clone(IStream **copy) {
  if (copy == nullptr) return E_POINTER;
  *copy = nullptr;
  return NotImplemented();
}

ULONGLONG CMemoryStream::Size() {
  StreamLock lock(m_lock);
  return m_size;
}
ULONGLONG CMemoryStream::Position() {
  StreamLock lock(m_lock);
  return m_position;
}
ULONGLONG CMemoryStream::Capacity() {
  StreamLock lock(m_lock);
  return m_capacity;
}

}  // namespace DesktopCapture
