#pragma once
// CDesktopCapture, the engine's root object: it hands out the machine's
// video and audio input collections (made at the first request and kept),
// creates capture sessions bound to one video input, lists the hardware
// encoders per vendor, describes the engine's module, probes the media
// platform, and makes root objects from other copies of the engine lying in
// the engine's own folder.
#include <list>

#include "DesktopCapture/AudioInputs.h"
#include "DesktopCapture/ErrorInfo.h"
#include "DesktopCapture/IDesktopCapture.h"
#include "DesktopCapture/SideLibraries.h"
#include "DesktopCapture/VideoInputs.h"
#include "win/atl/atlcom.h"

namespace DesktopCapture {

class CDesktopCapture : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                        public IDispatchImpl<IDesktopCapture, &IID_IDesktopCapture>,
                        public IProvideClassInfo2Impl<&CLSID_DesktopCapture, nullptr>,
                        public CSimpleSupportErrorInfoT<CDesktopCapture, IDesktopCapture> {
 public:
  // Stand-alone (outer null) or aggregated; the interface asked for with
  // one reference.
  static HRESULT CreateInstance(IUnknown *outer, REFIID iid, void **object);

  // Its own class identifier answers with the object itself.
  HRESULT _InternalQueryInterface(REFIID iid, void **object);

  HRESULT get_VideoInputs(IVideoInputs **inputs) override;
  HRESULT get_AudioInputs(IAudioInputs **inputs) override;
  HRESULT CreateSession(IUnknown *input, ISession **session) override;
  HRESULT get_Encoders(VARIANT *pvEncoders) override;
  HRESULT SetHostEnvironment(BSTR directory, LONG_PTR reserved, BSTR start_time) override;
  HRESULT GetVersionInformation(VARIANT *information) override;
  HRESULT Reserved() override;
  HRESULT get_MediaFoundationAvailable(VARIANT_BOOL *available) override;
  // Only a bare file name is taken, loaded from the engine's own folder;
  // any other name fails with E_INVALIDARG. A library that cannot give a
  // root object answers S_OK with a null object.
  HRESULT CreateInstanceFromLibrary(VARIANT library, IDesktopCapture **object, VARIANT_BOOL *created) override;

  [[noreturn]] static void Fail(HRESULT hr, const CSourceReference &source);

 protected:
  CDesktopCapture() = default;
  ~CDesktopCapture();

 private:
  CComAutoCriticalSection m_lock;
  CComPtr<IVideoInputs> m_video_inputs;
  CComPtr<IAudioInputs> m_audio_inputs;
  std::list<SideLibraryEntry> m_side_libraries;
};

}  // namespace DesktopCapture
