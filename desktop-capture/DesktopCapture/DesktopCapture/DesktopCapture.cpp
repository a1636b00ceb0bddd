#include "DesktopCapture/DesktopCapture.h"

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/FileVersion.h"
#include "DesktopCapture/HardwareEncoderList.h"
#include "DesktopCapture/AggregatableCreate.h"
#include "DesktopCapture/Module.h"
#include "DesktopCapture/Session.h"
#include "DesktopCapture/VariantArray.h"
#include "win/libloader.h"

namespace DesktopCapture {

namespace {

using Guard = CComCritSecLock<CComCriticalSection>;

constexpr const char *kSourceFile = "DesktopCapture\\DesktopCapture";

}  // namespace

void CDesktopCapture::Fail(HRESULT hr, const CSourceReference &source) {
  FailCheck<CDesktopCaptureError>(hr, source, &ThrowDesktopCaptureError);
}

HRESULT CDesktopCapture::CreateInstance(IUnknown *outer, REFIID iid, void **object) {
  return CreateAggregatable<CDesktopCapture>(outer, iid, object);
}

HRESULT CDesktopCapture::_InternalQueryInterface(REFIID iid, void **object) {
  if (object != nullptr && iid == CLSID_DesktopCapture) {
    *object = this;
    static_cast<IDesktopCapture *>(this)->AddRef();
    return S_OK;
  }
  return AtlQueryInterfaces<CDesktopCapture, IDesktopCapture, IDispatch, IProvideClassInfo, IProvideClassInfo2,
                            ISupportErrorInfo>(this, iid, object);
}

CDesktopCapture::~CDesktopCapture() {
  // Side objects first, each before its library; then the collections.
  m_side_libraries.clear();
  m_video_inputs.Release();
  m_audio_inputs.Release();
}

HRESULT CDesktopCapture::get_VideoInputs(IVideoInputs **inputs) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CDesktopCapture::get_VideoInputs");
  return RunFullForm<CDesktopCaptureError>(scope, [&] {
    ZP_CHECK_POINTER(Fail, source, inputs);
    *inputs = nullptr;
    Guard lock(m_lock);
    if (!m_video_inputs) {
      // Nothing is kept when creation or enumeration fails: the next call
      // tries again.
      CComObject<CVideoInputs> *made = nullptr;
      ZP_CHECK_HR(Fail, source, CVideoInputs::CreateInstance(&made));
      m_video_inputs = made;
    }
    *inputs = CComPtr<IVideoInputs>(m_video_inputs).Detach();
    return S_OK;
  });
}

HRESULT CDesktopCapture::get_AudioInputs(IAudioInputs **inputs) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CDesktopCapture::get_AudioInputs");
  return RunFullForm<CDesktopCaptureError>(scope, [&] {
    ZP_CHECK_POINTER(Fail, source, inputs);
    *inputs = nullptr;
    Guard lock(m_lock);
    if (!m_audio_inputs) {
      CComObject<CAudioInputs> *made = nullptr;
      ZP_CHECK_HR(Fail, source, CAudioInputs::CreateInstance(&made));
      m_audio_inputs = made;
    }
    *inputs = CComPtr<IAudioInputs>(m_audio_inputs).Detach();
    return S_OK;
  });
}

HRESULT CDesktopCapture::CreateSession(IUnknown *input, ISession **session) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CDesktopCapture::CreateSession");
  return RunFullForm<CDesktopCaptureError>(scope, [&] {
    ZP_CHECK_CODE(Fail, source, input != nullptr, E_INVALIDARG);
    ZP_CHECK_POINTER(Fail, source, session);
    *session = nullptr;
    // Only the engine's own video inputs answer their class identifier.
    void *native = nullptr;
    const HRESULT asked = input->QueryInterface(CLSID_VideoInput, &native);
    ZP_CHECK_CODE(Fail, source, SUCCEEDED(asked) && native != nullptr, E_NOINTERFACE);
    CComPtr<IVideoInput> video_input;
    video_input.Attach(static_cast<IVideoInput *>(static_cast<CVideoInput *>(native)));
    CComObject<CSession> *made = nullptr;
    ZP_CHECK_HR(Fail, source, CSession::CreateInstance(&made));
    CComPtr<ISession> holder(made);
    made->Initialize(video_input);
    *session = holder.Detach();
    return S_OK;
  });
}

HRESULT CDesktopCapture::get_Encoders(VARIANT *pvEncoders) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CDesktopCapture::get_Encoders");
  return RunFullForm<CDesktopCaptureError>(scope, [&] {
    ZP_CHECK_POINTER(Fail, source, pvEncoders);
    VariantInit(pvEncoders);
    ListHardwareEncoders(pvEncoders);
    return S_OK;
  });
}

HRESULT CDesktopCapture::SetHostEnvironment(BSTR, LONG_PTR, BSTR) {
  CErrorInfoScope scope;
  return S_OK;
}

HRESULT CDesktopCapture::GetVersionInformation(VARIANT *information) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CDesktopCapture::GetVersionInformation");
  return RunFullForm<CDesktopCaptureError>(scope, [&] {
    ZP_CHECK_POINTER(Fail, source, information);
    VariantInit(information);
    const std::u16string path = EngineModulePath();
    const ULONGLONG version = GetFileVersion(path.c_str());
    const CComVariant file(path.c_str());
    const CComVariant number(version);
    const CComVariant text(FormatFileVersion(version, u"%d.%d.%d.%d").GetString());
    const CComVariant git_log(GetFileVersionString(path.c_str(), u"GitLog").GetString());
    const CComVariant configuration(GetFileVersionString(path.c_str(), u"ConfigurationName").GetString());
    SAFEARRAY *array = MakeVariantSafeArray({&file, &number, &text, &git_log, &configuration});
    information->vt = VT_ARRAY | VT_VARIANT;
    information->parray = array;
    return S_OK;
  });
}

HRESULT CDesktopCapture::Reserved() {
  CErrorInfoScope scope;
  return S_FALSE;
}

HRESULT CDesktopCapture::get_MediaFoundationAvailable(VARIANT_BOOL *available) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CDesktopCapture::get_MediaFoundationAvailable");
  return RunFullForm<CDesktopCaptureError>(scope, [&] {
    ZP_CHECK_POINTER(Fail, source, available);
    HMODULE module = LoadLibraryW(u"mfplat.dll");
    *available = module != nullptr ? VARIANT_TRUE : VARIANT_FALSE;
    if (module != nullptr) (void)FreeLibrary(module);
    return S_OK;
  });
}

HRESULT CDesktopCapture::CreateInstanceFromLibrary(VARIANT library, IDesktopCapture **object, VARIANT_BOOL *created) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CDesktopCapture::CreateInstanceFromLibrary");
  return RunFullForm<CDesktopCaptureError>(scope, [&] {
    ZP_CHECK_CODE(Fail, source, object != nullptr, E_INVALIDARG);
    *object = nullptr;
    if (created != nullptr) *created = VARIANT_FALSE;
    ZP_CHECK_CODE(Fail, source, library.vt == VT_BSTR, E_INVALIDARG);
    const std::u16string name = library.bstrVal == nullptr
                                    ? std::u16string()
                                    : std::u16string(library.bstrVal, SysStringLen(library.bstrVal));
    // A path (absolute or climbing out) would load code from anywhere.
    ZP_CHECK_CODE(Fail, source, IsBareLibraryName(name), E_INVALIDARG);
    const std::u16string path = SideLibraryPath(name);
    if (path.empty()) return S_OK;
    HMODULE module = nullptr;
    CComPtr<IDesktopCapture> made;
    if (!CreateSideInstance(path, module, made)) return S_OK;
    try {
      Guard lock(m_lock);
      m_side_libraries.emplace_back(module, made);
    } catch (...) {
      made.Release();
      (void)FreeLibrary(module);
      throw;
    }
    *object = made.Detach();
    if (created != nullptr) *created = VARIANT_TRUE;
    return S_OK;
  });
}

}  // namespace DesktopCapture
