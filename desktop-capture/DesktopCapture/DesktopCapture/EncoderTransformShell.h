#pragma once
// The COM shell every encoder transform of the engine sits in: identity and
// shutdown, the event generator, the codec-API store, the key/value SEI
// switch and the device manager. The class body (T) brings its context
// interface and IMFTransform (TTransform: IMFTransform itself, or
// CEncoderTransformProtocolT<T> for its codec-independent slots), and
// provides
//   void StopWork();   // under the object lock at Shutdown: end streaming,
//                      // close the codec session; may throw
// Shutdown then ends the event queue and lets go of the device manager.
// Creation is CComObject<T>::CreateInstance (FinalConstruct of T makes the
// event queue with CreateEventQueue); activation objects nest
// CEncoderActivateT<T>.
#include "DesktopCapture/Activate.h"
#include "DesktopCapture/CodecApiStore.h"
#include "DesktopCapture/EncoderTransformProtocol.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/KeyValueSeiMessageAware.h"
#include "DesktopCapture/MfShutdown.h"
#include "DesktopCapture/MfShutdownAware.h"
#include "win/atl/atlcom.h"
#include "win/mf/dxgi_manager.h"
#include "win/mf/mftransform.h"

namespace DesktopCapture {

// Facts on the loaded vendor runtime, joined with ", ", for error reports.
struct IPrimitiveContextText : IUnknown {
  static constexpr IID iid = IID_IPrimitiveContextText;
  virtual HRESULT GetContextText(BSTR *text) = 0;

 protected:
  ~IPrimitiveContextText() = default;
};

// The Intel body's one option (its video processing mode): the slot is
// called SetOption here and SetVideoProcessingMode by the body.
struct IInmEncoderTransform : IUnknown {
  static constexpr IID iid = IID_IInmEncoderTransform;
  virtual HRESULT SetOption(int option) = 0;

 protected:
  ~IInmEncoderTransform() = default;
};

template <typename T, typename TTransform = IMFTransform>
class CEncoderTransformShellT : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                                public MF::CShutdownAwareT<MF::CRoLightCriticalSectionTraits>,
                                public MF::CShutdownT<T>,
                                public CEncoderEventGeneratorT<T>,
                                public TTransform,
                                public CEncoderTransformCodecApiT<T>,
                                public IKeyValueSeiMessageAware {
 public:
  using CLock = typename MF::CShutdownAwareT<MF::CRoLightCriticalSectionTraits>::CLock;

  IUnknown *GetIdentity() { return static_cast<IMFShutdown *>(this); }
  CCodecApiStore &CodecApiStore() { return m_codecApi; }

  // IMFShutdown (CShutdownT): the body's stop work, then the event queue
  // and the device manager, all under the object lock.
  void OnShutdown() {
    CLock lock(this->GetCriticalSection());
    HRESULT failure = S_OK;
    try {
      static_cast<T *>(this)->StopWork();
    } catch (const CAtlException &e) {
      failure = e.m_hr;
    }
    this->ShutdownEventQueue();
    m_deviceManager.Release();
    if (FAILED(failure)) AtlThrow(failure);
  }

  HRESULT SetKeyValueSeiMode(int mode) override {
    CLock lock(this->GetCriticalSection());
    m_keyValueSeiMode = mode;
    return S_OK;
  }

 protected:
  CEncoderTransformShellT() = default;
  virtual ~CEncoderTransformShellT() = default;

  // QueryInterface in the shell's order: IMFShutdown, IMFTransform,
  // IMFMediaEventGenerator, ICodecAPI, the context interface,
  // IKeyValueSeiMessageAware; the class identifier yields the object.
  template <typename TContext>
  HRESULT QueryShellInterface(REFIID iid, void **out, REFCLSID clsid) {
    if (out == nullptr) return E_POINTER;
    if (iid == clsid) {
      *out = static_cast<T *>(this);
      GetIdentity()->AddRef();
      return S_OK;
    }
    return AtlQueryInterfaces<T, IMFShutdown, IMFTransform, IMFMediaEventGenerator, ICodecAPI, TContext,
                              IKeyValueSeiMessageAware>(static_cast<T *>(this), iid, out);
  }

  CCodecApiStore m_codecApi;
  CComPtr<IMFDXGIDeviceManager> m_deviceManager;
  int m_keyValueSeiMode = 0;
};

// The activation object of a hardware encoder class: an attribute store
// that makes a new transform on every ActivateObject and keeps none.
template <typename TTransform>
class CEncoderActivateT : public CActivateT<CEncoderActivateT<TTransform>, TTransform, int> {
 public:
  // The transform reached through its identity (it has several IUnknowns).
  HRESULT CreateActivatedObject(CComPtr<IUnknown> &object) {
    CComObject<TTransform> *created = nullptr;
    if (const HRESULT hr = CComObject<TTransform>::CreateInstance(&created); FAILED(hr)) return hr;
    object = created->GetIdentity();
    return S_OK;
  }
};

// A new activation object of the class (an empty attribute store, one
// reference) whose MFT_TRANSFORM_CLSID_Attribute names it.
template <typename TTransform>
HRESULT CreateEncoderActivate(IMFActivate **out, REFCLSID clsid) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CComObject<typename TTransform::CActivate> *made = nullptr;
  if (const HRESULT hr = TTransform::CActivate::CreateInstance(&made); FAILED(hr)) return hr;
  CComPtr<IMFActivate> activate(made);
  if (const HRESULT hr = activate->SetGUID(MFT_TRANSFORM_CLSID_Attribute, clsid); FAILED(hr)) return hr;
  *out = activate.Detach();
  return S_OK;
}

}  // namespace DesktopCapture
