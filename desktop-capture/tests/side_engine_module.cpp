// A library standing for another copy of the engine: its class object makes
// a root object that answers IDesktopCapture and nothing of the engine's
// own. Built without ZP_SIDE_ENGINE_EXPORT it has no "DllGetClassObject".
#include <atomic>

#include "DesktopCapture/IDesktopCapture.h"

#ifdef ZP_SIDE_ENGINE_EXPORT
namespace {

using namespace DesktopCapture;

// The reference count both objects keep.
template <typename Interface>
class Counted : public Interface {
 public:
  virtual ~Counted() = default;
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> references_{0};
};

// A new object handed out as `iid` (or freed again when it has none).
template <typename Object>
HRESULT HandOut(REFIID iid, void **object) {
  auto *made = new Object;
  made->AddRef();
  const HRESULT hr = made->QueryInterface(iid, object);
  made->Release();
  return hr;
}

class SideRoot final : public Counted<IDesktopCapture> {
 public:
  HRESULT QueryInterface(REFIID iid, void **object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IDispatch::iid && iid != IID_IDesktopCapture) return E_NOINTERFACE;
    *object = static_cast<IDesktopCapture *>(this);
    AddRef();
    return S_OK;
  }
  HRESULT GetTypeInfoCount(UINT *) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override {
    return E_NOTIMPL;
  }
  HRESULT get_VideoInputs(IVideoInputs **) override { return E_NOTIMPL; }
  HRESULT get_AudioInputs(IAudioInputs **) override { return E_NOTIMPL; }
  HRESULT CreateSession(IUnknown *, ISession **) override { return E_NOTIMPL; }
  HRESULT get_Encoders(VARIANT *) override { return E_NOTIMPL; }
  HRESULT SetHostEnvironment(BSTR, LONG_PTR, BSTR) override { return S_OK; }
  HRESULT GetVersionInformation(VARIANT *) override { return E_NOTIMPL; }
  // The engine's answers S_FALSE: this one tells the two apart.
  HRESULT Reserved() override { return S_OK; }
  HRESULT get_MediaFoundationAvailable(VARIANT_BOOL *) override { return E_NOTIMPL; }
  HRESULT CreateInstanceFromLibrary(VARIANT, IDesktopCapture **, VARIANT_BOOL *) override { return E_NOTIMPL; }

};

class SideFactory final : public Counted<IClassFactory> {
 public:
  HRESULT QueryInterface(REFIID iid, void **object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IClassFactory::iid) return E_NOINTERFACE;
    *object = static_cast<IClassFactory *>(this);
    AddRef();
    return S_OK;
  }
  HRESULT CreateInstance(IUnknown *outer, REFIID iid, void **object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return HandOut<SideRoot>(iid, object);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid,
                                                                             void **object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_DesktopCapture) return REGDB_E_CLASSNOTREG;
  return HandOut<SideFactory>(iid, object);
}
#else
// Something to export, so the library is a library.
extern "C" __attribute__((visibility("default"))) int zp_side_engine_without_class_object() { return 0; }
#endif
