#pragma once
// The engine root object's interface, on its own so that code which only
// hands it out (another copy of the engine, a test library) needs nothing
// else of the engine.
#include "DesktopCapture/EngineGuids.h"
#include "win/com/interfaces.h"
#include "win/com/oleauto.h"

namespace DesktopCapture {

struct IVideoInputs;
struct IAudioInputs;
struct ISession;

struct IDesktopCapture : IDispatch {
  static constexpr IID iid = IID_IDesktopCapture;
  virtual HRESULT get_VideoInputs(IVideoInputs **inputs) = 0;
  virtual HRESULT get_AudioInputs(IAudioInputs **inputs) = 0;
  virtual HRESULT CreateSession(IUnknown *input, ISession **session) = 0;
  virtual HRESULT get_Encoders(VARIANT *pvEncoders) = 0;
  // Neither argument is read: the second is pointer-sized, as callers pass it.
  virtual HRESULT SetHostEnvironment(BSTR directory, LONG_PTR reserved, BSTR start_time) = 0;
  virtual HRESULT GetVersionInformation(VARIANT *information) = 0;
  virtual HRESULT Reserved() = 0;
  virtual HRESULT get_MediaFoundationAvailable(VARIANT_BOOL *available) = 0;
  virtual HRESULT CreateInstanceFromLibrary(VARIANT library, IDesktopCapture **object, VARIANT_BOOL *created) = 0;

 protected:
  ~IDesktopCapture() = default;
};

}  // namespace DesktopCapture
