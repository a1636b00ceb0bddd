#pragma once
// MF::CShutdownAwareT: the object's lock and its state HRESULT, S_OK while
// alive, negative once shut down (MF_E_SHUTDOWN). The other MF:: templates
// of an object reach both through it.
#include "DesktopCapture/MfCriticalSectionTraits.h"
#include "win/mf/mferror.h"

namespace DesktopCapture::MF {

// While Shutdown runs: not yet negative, so the object's own shutdown steps
// still work, but no longer S_OK.
inline constexpr HRESULT kShutdownInitiated = 0xFFF;

template <typename Traits>
class CShutdownAwareT {
 public:
  using CriticalSection = typename Traits::CriticalSection;
  using CLock = CLockGuard<CriticalSection>;

  CriticalSection &GetCriticalSection() { return m_cs; }
  // Under the lock.
  HRESULT GetShutdownState() {
    CLock lock(m_cs);
    return m_state;
  }
  // The rest: the caller holds the lock.
  // MF_E_SHUTDOWN (thrown) once shut down.
  void ThrowIfShutdown() const {
    if (m_state < 0) AtlThrow(m_state);
  }
  void SetShutdownState(HRESULT state) { m_state = state; }
  HRESULT ShutdownStateLocked() const { return m_state; }

 protected:
  CShutdownAwareT() = default;
  ~CShutdownAwareT() = default;

 private:
  CriticalSection m_cs;
  HRESULT m_state = S_OK;
};

}  // namespace DesktopCapture::MF
