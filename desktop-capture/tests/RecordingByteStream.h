/*
 * Stands in for a sink's output in tests, keeping one entry per write in a list that the test
 * takes, joins or counts. Both write paths feed the same list, so their order relative to each
 * other is kept. The mutex guards only that list: the switches `internal`, `record` and
 * `fail_with` are read without it and must be set before writers start. Reading, seeking, length
 * and asynchronous calls answer E_NOTIMPL.
 */
#pragma once
// A byte stream that records what a sink writes: through the engine's
// internal write interface (unless `internal` is false, when it answers no
// such interface) or through IMFByteStream::Write. Each write answers
// `fail_with` (after recording); safe for writers on several threads. With
// `record` false writes are answered and dropped: a benchmark's stream,
// which must neither copy the bytes nor grow.
#include <cstdint>
#include <mutex>
#include <vector>

#include "DesktopCapture/ByteStream.h"
#include "win/atl/atlcom.h"
#include "win/mf/mfidl.h"

namespace test_support {

// This threading model makes the reference count atomic but brings no critical section, hence the
// class's own mutex.
class CRecordingByteStream : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                             public IMFByteStream,
                             public DesktopCapture::IInternalByteStream {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // One write. Through Write, `spans` is 1 and the flags, times and sample keep their defaults;
  // only WriteRequest fills them.
  struct SWritten {
    Bytes bytes;
    std::size_t spans = 0;
    UINT32 flags = 0;
    LONGLONG first_time = 0;
    LONGLONG second_time = 0;
    // Holds a reference, so the sample lives at least as long as the entry.
    CComPtr<IMFSample> sample;
  };

  virtual ~CRecordingByteStream() = default;
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    // Hiding the interface makes a sink that asks for it fall back to IMFByteStream::Write, so a
    // test can exercise either path.
    if (!internal && iid == uuid_of<DesktopCapture::IInternalByteStream>()) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return AtlQueryInterfaces<CRecordingByteStream, IMFByteStream, DesktopCapture::IInternalByteStream>(this, iid,
                                                                                                        out);
  }
  HRESULT WriteRequest(const DesktopCapture::SWriteRequest *request) override {
    if (!record) return fail_with;
    SWritten w;
    // Joins the pieces into one run of bytes: spans of 3 and 5 bytes make an entry of 8 bytes with
    // `spans` 2. They are copied because the request's memory need not outlive the call.
    for (std::size_t i = 0; i < request->span_count; ++i) {
      w.bytes.insert(w.bytes.end(), request->spans[i].data, request->spans[i].data + request->spans[i].length);
    }
    w.spans = request->span_count;
    w.flags = request->flags;
    w.first_time = request->first_time;
    w.second_time = request->second_time;
    w.sample = request->sample;
    // Taken only once the entry is built, so writers copy in parallel and wait just for the
    // append. Entries stand in the order in which writers got the lock.
    std::lock_guard lock(mutex);
    writes.push_back(std::move(w));
    return fail_with;
  }
  // Reports the full size as written even when `fail_with` is a failure. `written` must not be
  // null.
  HRESULT Write(const BYTE *buffer, ULONG size, ULONG *written) override {
    *written = size;
    if (!record) return fail_with;
    std::lock_guard lock(mutex);
    writes.push_back(SWritten{Bytes(buffer, buffer + size), 1});
    return fail_with;
  }
  HRESULT GetCapabilities(DWORD *) override { return E_NOTIMPL; }
  HRESULT GetLength(QWORD *) override { return E_NOTIMPL; }
  HRESULT SetLength(QWORD) override { return E_NOTIMPL; }
  HRESULT GetCurrentPosition(QWORD *) override { return E_NOTIMPL; }
  HRESULT SetCurrentPosition(QWORD) override { return E_NOTIMPL; }
  HRESULT IsEndOfStream(BOOL *) override { return E_NOTIMPL; }
  HRESULT Read(BYTE *, ULONG, ULONG *) override { return E_NOTIMPL; }
  HRESULT BeginRead(BYTE *, ULONG, IMFAsyncCallback *, IUnknown *) override { return E_NOTIMPL; }
  HRESULT EndRead(IMFAsyncResult *, ULONG *) override { return E_NOTIMPL; }
  HRESULT BeginWrite(const BYTE *, ULONG, IMFAsyncCallback *, IUnknown *) override { return E_NOTIMPL; }
  HRESULT EndWrite(IMFAsyncResult *, ULONG *) override { return E_NOTIMPL; }
  HRESULT Seek(MFBYTESTREAM_SEEK_ORIGIN, LONGLONG, DWORD, QWORD *) override { return E_NOTIMPL; }
  // Flush and Close succeed without leaving a trace in the list, and writes after Close are still
  // recorded.
  HRESULT Flush() override { return S_OK; }
  HRESULT Close() override { return S_OK; }

  // Empties the list as it answers, so the next Take, Joined or Count sees only later writes.
  std::vector<SWritten> Take() {
    std::lock_guard lock(mutex);
    std::vector<SWritten> out;
    out.swap(writes);
    return out;
  }
  // Every byte written so far, in order.
  Bytes Joined() {
    std::lock_guard lock(mutex);
    Bytes out;
    for (const SWritten &w : writes) out.insert(out.end(), w.bytes.begin(), w.bytes.end());
    return out;
  }
  std::size_t Count() {
    std::lock_guard lock(mutex);
    return writes.size();
  }

  bool internal = true;
  bool record = true;
  HRESULT fail_with = S_OK;
  // Not recursive: a test that locks it to read `writes` directly must let go before calling Take,
  // Joined or Count.
  std::mutex mutex;
  std::vector<SWritten> writes;
};

}  // namespace test_support
