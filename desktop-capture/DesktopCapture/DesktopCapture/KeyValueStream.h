#pragma once
// CFmp4MediaSink::CKeyValueStream: the key/value bytes of a sink's video
// fragments, kept in 64 KiB blocks until the multiplexer drains them into
// one byte array. QueryInterface answers IUnknown only; the sink and the
// multiplexer call the object directly.
#include <cstddef>

#include "DesktopCapture/Fmp4MediaSink.h"
#include "DesktopCapture/MfCriticalSectionTraits.h"
#include "win/atl/atlbase.h"
#include "win/atl/atlcom.h"
#include "win/com/oleauto.h"

namespace DesktopCapture {

class CFmp4MediaSink::CKeyValueStream : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IUnknown {
 public:
  static constexpr std::size_t kBlockSize = 65536;

  // A new, empty stream with reference count 0 (E_OUTOFMEMORY, or the
  // critical section's failure).
  static HRESULT CreateInstance(CComObject<CKeyValueStream> **out);

  HRESULT _InternalQueryInterface(REFIID iid, void **out);
  IUnknown *GetIdentity() { return static_cast<IUnknown *>(this); }

  // Stores the bytes after the ones already held; nothing for length 0.
  // E_OUTOFMEMORY when a block cannot be had (bytes stored so far stay).
  HRESULT Append(const BYTE *bytes, std::size_t length);
  // Everything stored as one VT_UI1 SAFEARRAY (null when nothing is
  // stored), the stream empty afterwards. E_POINTER for a null out,
  // E_OUTOFMEMORY when the array cannot be made (nothing is lost then).
  HRESULT Drain(SAFEARRAY **out);
  // Bytes held, and blocks in the list (for tests and telemetry).
  std::size_t GetSize();
  std::size_t GetBlockCount();

 protected:
  CKeyValueStream() = default;
  virtual ~CKeyValueStream();

 private:
  struct SBlock {
    SBlock *next;
    std::size_t used;
    BYTE *bytes;  // kBlockSize
  };
  // List nodes come ten at a time; a chunk is freed when the list empties.
  struct SNodeChunk {
    SNodeChunk *next;
    SBlock nodes[10];
    std::size_t handed_out;
  };
  SBlock *NewBlock();
  void FreeAll();

  MF::CCriticalSection m_lock{0};
  SBlock *m_first = nullptr;
  SBlock *m_last = nullptr;
  SNodeChunk *m_chunks = nullptr;
};

}  // namespace DesktopCapture
