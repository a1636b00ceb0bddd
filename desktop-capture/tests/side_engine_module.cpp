// A library standing for another copy of the engine: its class object makes
// a root object that answers IDesktopCapture and nothing of the engine's
// own. Built without ZP_SIDE_ENGINE_EXPORT it has no "DllGetClassObject".
#include <atomic>

#include "DesktopCapture/IDesktopCapture.h"

#ifdef ZP_SIDE_ENGINE_EXPORT
namespace {

using namespace DesktopCapture;

class SideRoot final : public IDesktopCapture {
 public:
  HRESULT QueryInterface(REFIID iid, void **object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IDispatch::iid && iid != IID_IDesktopCapture) return E_NOINTERFACE;
    *object = static_cast<IDesktopCapture *>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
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

 private:
  std::atomic<ULONG> references_{0};
};

class SideFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void **object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IClassFactory::iid) return E_NOINTERFACE;
    *object = static_cast<IClassFactory *>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT CreateInstance(IUnknown *outer, REFIID iid, void **object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto *root = new SideRoot;
    root->AddRef();
    const HRESULT hr = root->QueryInterface(iid, object);
    root->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  std::atomic<ULONG> references_{0};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid,
                                                                             void **object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_DesktopCapture) return REGDB_E_CLASSNOTREG;
  auto *factory = new SideFactory;
  factory->AddRef();
  const HRESULT hr = factory->QueryInterface(iid, object);
  factory->Release();
  return hr;
}
#else
// Something to export, so the library is a library.
extern "C" __attribute__((visibility("default"))) int zp_side_engine_without_class_object() { return 0; }
#endif
