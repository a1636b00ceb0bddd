#pragma once
// An IStream over a growable memory block (the multiplexer encodes pointer
// shapes into it). The block's capacity is always the size rounded up to a
// multiple of 4096, so a stream written in small pieces reallocates once per
// 4096 bytes. Bytes between an old size and a later, larger one read as
// zero. Every method holds the stream's re-entrant lock for its whole run.
#include "win/atl/atlcom.h"
#include "win/com/interfaces.h"

namespace DesktopCapture {

class CMemoryStream : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IStream {
 public:
  static constexpr ULONGLONG kGranularity = 0x1000;

  // A new empty stream (reference count 0); the creator takes the first
  // reference.
  static HRESULT CreateInstance(CComObject<CMemoryStream> **out);

  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CMemoryStream, IStream, ISequentialStream>(this, iid, out);
  }

  HRESULT Read(void *data, ULONG size, ULONG *read) override;
  HRESULT Write(const void *data, ULONG size, ULONG *written) override;
  // A resulting position below 0 fails with E_INVALIDARG and leaves the
  // position alone; a position beyond the size is allowed.
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *position) override;
  // E_OUTOFMEMORY when the rounded capacity cannot be had (or does not fit
  // in 64 bits); the stream then keeps its buffer, size and capacity.
  HRESULT SetSize(ULARGE_INTEGER size) override;
  HRESULT CopyTo(IStream *target, ULARGE_INTEGER size, ULARGE_INTEGER *read, ULARGE_INTEGER *written) override;
  // Not implemented: E_NOTIMPL with the system's text as error information.
  HRESULT Commit(DWORD flags) override;
  HRESULT Revert() override;
  HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER size, DWORD type) override;
  HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER size, DWORD type) override;
  HRESULT Stat(STATSTG *stat, DWORD flags) override;
  HRESULT Clone(IStream **copy) override;

  // For tests.
  ULONGLONG Size();
  ULONGLONG Position();
  ULONGLONG Capacity();

 protected:
  CMemoryStream() = default;
  ~CMemoryStream();

 private:
  void Resize(ULONGLONG size);  // throws E_OUTOFMEMORY
  HRESULT NotImplemented();

  CComAutoCriticalSection m_lock;
  ULONGLONG m_size = 0;
  ULONGLONG m_position = 0;
  BYTE *m_buffer = nullptr;
  ULONGLONG m_capacity = 0;
};

}  // namespace DesktopCapture
