#pragma once
// MF::CShutdownT: IMFShutdown over an object's CShutdownAwareT state.
// Shutdown runs the owner's OnShutdown once, outside the lock (its steps may
// call other objects), with the state at "initiated" meanwhile; a second call
// answers MF_E_SHUTDOWN. The owner provides
//   void OnShutdown();            // may throw; the state still ends negative
#include "DesktopCapture/MfShutdownAware.h"
#include "win/mf/mfidl.h"

namespace DesktopCapture::MF {

template <typename T>
class CShutdownT : public IMFShutdown {
 public:
  HRESULT Shutdown() override {
    T *self = static_cast<T *>(this);
    {
      typename T::CLock lock(self->GetCriticalSection());
      const HRESULT state = self->ShutdownStateLocked();
      if (state < 0 || state == kShutdownInitiated) return MF_E_SHUTDOWN;
      self->SetShutdownState(kShutdownInitiated);
    }
    HRESULT hr = S_OK;
    try {
      self->OnShutdown();
    } catch (const CAtlException &e) {
      hr = e.m_hr;
    } catch (...) {
      hr = E_FAIL;
    }
    typename T::CLock lock(self->GetCriticalSection());
    self->SetShutdownState(MF_E_SHUTDOWN);
    return FAILED(hr) ? hr : S_OK;
  }

  HRESULT GetShutdownStatus(MFSHUTDOWN_STATUS *status) override {
    if (status == nullptr) return E_POINTER;
    T *self = static_cast<T *>(this);
    typename T::CLock lock(self->GetCriticalSection());
    const HRESULT state = self->ShutdownStateLocked();
    if (state == S_OK) return MF_E_INVALIDREQUEST;
    *status = state < 0 ? MFSHUTDOWN_COMPLETED : MFSHUTDOWN_INITIATED;
    return S_OK;
  }

 protected:
  CShutdownT() = default;
  ~CShutdownT() = default;
};

}  // namespace DesktopCapture::MF
