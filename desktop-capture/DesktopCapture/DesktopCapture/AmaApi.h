#pragma once
// AMD's encoder runtime ("amfrt64.dll") as the engine reaches it. Every user
// (the AMD encoder transforms, the encoder probes, the root object's encoder
// listing) creates one Ama::CApi and initialises it; the first successful
// initialisation loads the process-wide runtime, the last object that loaded
// it frees it. An initialised object routes the runtime's trace lines into a
// small log of its own. Users take the factory (Ama::GetFactory) only after
// Initialize answered true, and keep their object for as long as they hold
// any AMF object.
#include <cstdint>
#include <string>

#include "DesktopCapture/ErrorInfo.h"
#include "win/amf/factory.h"
#include "win/atl/atlcom.h"
#include "win/kernel32/synch.h"

namespace DesktopCapture::Ama {

// An AMF result R as the engine's failure 0xC14D0000 | R.
constexpr HRESULT AmfFailure(amf::AMF_RESULT result) {
  return static_cast<HRESULT>(0xC14D0000u | (static_cast<std::uint32_t>(result) & 0xFFFFu));
}
// Throws the engine failure of a non-zero result.
void CheckResult(amf::AMF_RESULT result);

// The loaded runtime's factory; null while no object holds the runtime.
amf::AMFFactory *GetFactory();

class CApi : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IUnknown {
 public:
  // The runtime's trace lines: the last 8, each with its tick count.
  class CTraceWriter final : public amf::AMFTraceWriter {
   public:
    static constexpr std::size_t kCapacity = 8;
    struct CEntry {
      DWORD tick = 0;
      std::wstring message;
    };
    void Write(const wchar_t *scope, const wchar_t *message) override;
    void Flush() override {}
    void Clear();

    // For tests and error reports: the entries oldest first, the next index
    // and the count (capped at 8).
    std::vector<CEntry> Entries() const;
    std::size_t NextIndex() const;
    std::size_t Count() const;

   private:
    mutable SRWLOCK m_lock = SRWLOCK_INIT;
    CEntry m_entries[kCapacity];
    std::size_t m_next = 0;
    std::size_t m_count = 0;
  };

  // A new object, not initialised, listed among the live objects.
  static HRESULT CreateInstance(CComObject<CApi> **out);

  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CApi, IUnknown>(this, iid, out);
  }
  HRESULT FinalConstruct();
  void FinalRelease();

  // Whether the runtime is usable for this object. The first call loads it
  // (or finds it loaded) and remembers the result; later calls answer the
  // same without trying again.
  bool Initialize();
  bool IsInitialized() const { return m_initialized; }
  amf::AMF_RESULT LoadResult() const { return m_loadResult; }
  bool HasTraceWriter() const { return m_trace != nullptr; }
  const std::wstring &WriterId() const { return m_writerId; }
  const CTraceWriter &TraceWriter() const { return m_writer; }

 protected:
  CApi() = default;
  virtual ~CApi() = default;

 private:
  bool m_initialized = false;
  amf::AMF_RESULT m_loadResult = amf::AMF_NOT_INITIALIZED;
  bool m_holdsRuntime = false;
  amf::AMFTrace *m_trace = nullptr;
  std::wstring m_writerId;
  CTraceWriter m_writer;
};

// Live objects (the process-wide list's length), for tests.
std::size_t LiveApiCount();
// Whether the runtime module is loaded by the engine now, for tests.
bool RuntimeLoaded();

}  // namespace DesktopCapture::Ama
