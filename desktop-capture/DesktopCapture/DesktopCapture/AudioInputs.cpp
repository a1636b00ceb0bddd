#include "DesktopCapture/AudioInputs.h"

#include <cwchar>
#include <new>
#include <vector>

#include "DesktopCapture/AudioOutputLoopback.h"
#include "DesktopCapture/CollectionEnumerator.h"
#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/Module.h"
#include "DesktopCapture/VideoInputs.h"
#include "win/com/oleauto.h"
#include "win/kernel32/text.h"
#include "win/libloader.h"
#include "win/mf/mfapi.h"
#include "win/mf/mfidl.h"

namespace DesktopCapture {

namespace {

using Guard = CComCritSecLock<CComCriticalSection>;

// Media Foundation's device-source attributes (audio capture devices).
constexpr GUID kSourceType = {0xC60AC5FE, 0x252A, 0x478F, {0xA0, 0xEF, 0xBC, 0x8F, 0xA5, 0xF7, 0xCA, 0xD3}};
constexpr GUID kSourceTypeAudioCapture = {0x14DD9A1C, 0x7CFF, 0x41BE, {0xB1, 0xB9, 0xBA, 0x1A, 0xC6, 0xEC, 0xB5, 0x71}};
constexpr GUID kFriendlyName = {0x60D0E559, 0x52F8, 0x4FA2, {0xBB, 0xCE, 0xAC, 0xDB, 0x34, 0xA8, 0xEC, 0x01}};
constexpr GUID kAudioSymbolicLink = {0x98D24B5E, 0x5930, 0x4614, {0xB5, 0xA1, 0xF6, 0x00, 0xF9, 0x35, 0x5A, 0x78}};
constexpr GUID kAudioEndpointId = {0x30DA9258, 0xFEB9, 0x47A7, {0xA4, 0x53, 0x76, 0x3A, 0x7A, 0x8E, 0x1C, 0x5F}};

void CheckPointer(const void *pointer) {
  if (pointer == nullptr) AtlThrow(E_POINTER);
}

BSTR AllocText(const CStringW &text) {
  BSTR made = SysAllocStringLen(text.GetString(), static_cast<UINT>(text.GetLength()));
  if (made == nullptr) AtlThrow(E_OUTOFMEMORY);
  return made;
}

VARIANT_BOOL Bool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

// A task-memory text taken over into a CStringW.
CStringW TakeTaskText(LPWSTR text) {
  CStringW out(text != nullptr ? text : u"");
  CoTaskMemFree(text);
  return out;
}

CComPtr<IMMDeviceEnumerator> CreateEnumerator() {
  CComPtr<IMMDeviceEnumerator> enumerator;
  CheckResult(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::iid,
                         reinterpret_cast<void **>(&enumerator)));
  return enumerator;
}

// The default endpoint's identifier; empty when the role has none.
CStringW DefaultIdentifier(IMMDeviceEnumerator *enumerator, EDataFlow flow, ERole role) {
  CComPtr<IMMDevice> device;
  if (FAILED(enumerator->GetDefaultAudioEndpoint(flow, role, &device))) return CStringW();
  LPWSTR id = nullptr;
  CheckResult(device->GetId(&id));
  return TakeTaskText(id);
}

CStringW ReadString(IMFAttributes *attributes, const GUID &key) {
  WCHAR *text = nullptr;
  UINT32 length = 0;
  CheckResult(attributes->GetAllocatedString(key, &text, &length));
  return TakeTaskText(text);
}

}  // namespace

// ---- one input ----

HRESULT CAudioInput::CreateInstance(const CAudioInputRecord &record, CComObject<CAudioInput> **out) {
  GetModule();  // CComObject counts the input in the module
  if (out == nullptr) return E_POINTER;
  CComObject<CAudioInput> *made = nullptr;
  try {
    if (const HRESULT hr = CComObject<CAudioInput>::CreateInstance(&made); FAILED(hr)) return hr;
  } catch (const CAtlException &) {
    return E_OUTOFMEMORY;
  }
  // The input is made even when the platform does not start.
  made->m_startup = MFStartup(MF_VERSION, MFSTARTUP_FULL);
  made->m_record = record;
  *out = made;
  return S_OK;
}

CAudioInput::~CAudioInput() {
  if (SUCCEEDED(m_startup)) MFShutdown();
}

HRESULT CAudioInput::_InternalQueryInterface(REFIID iid, void **object) {
  if (object != nullptr && iid == CLSID_AudioInput) {
    *object = this;
    static_cast<IAudioInput *>(this)->AddRef();
    return S_OK;
  }
  return AtlQueryInterfaces<CAudioInput, IAudioInput, IDispatch, IProvideClassInfo, IProvideClassInfo2,
                            ISupportErrorInfo, IAudioInputEx, IServiceProvider>(this, iid, object);
}

HRESULT CAudioInput::get_Identifier(BSTR *text) {
  return ResultOf([&] {
    CheckPointer(text);
    Guard lock(m_lock);
    *text = AllocText(m_record.identifier);
    return S_OK;
  });
}

HRESULT CAudioInput::get_Name(BSTR *text) {
  return ResultOf([&] {
    CheckPointer(text);
    Guard lock(m_lock);
    *text = AllocText(m_record.name);
    return S_OK;
  });
}

HRESULT CAudioInput::get_IsDefaultOutput(VARIANT_BOOL *value) {
  if (value == nullptr) return E_POINTER;
  Guard lock(m_lock);
  *value = Bool(m_record.is_default_output);
  return S_OK;
}

HRESULT CAudioInput::get_IsOutput(VARIANT_BOOL *value) {
  if (value == nullptr) return E_POINTER;
  Guard lock(m_lock);
  *value = Bool(m_record.is_output);
  return S_OK;
}

HRESULT CAudioInput::get_IsDefaultInput(VARIANT_BOOL *value) {
  if (value == nullptr) return E_POINTER;
  Guard lock(m_lock);
  *value = Bool(m_record.is_default_input);
  return S_OK;
}

HRESULT CAudioInput::get_IsDefaultCommunicationsInput(VARIANT_BOOL *value) {
  if (value == nullptr) return E_POINTER;
  Guard lock(m_lock);
  *value = Bool(m_record.is_default_communications_input);
  return S_OK;
}

HRESULT CAudioInput::GetFriendlyName(BSTR *text) { return get_Name(text); }

HRESULT CAudioInput::CreateMediaSource(IUnknown **source) {
  if (source == nullptr) return E_POINTER;
  Guard lock(m_lock);
  CComPtr<IMFActivate> activate;
  if (!m_record.activation) return E_NOTIMPL;
  if (const HRESULT hr = m_record.activation->QueryInterface(IMFActivate::iid, reinterpret_cast<void **>(&activate));
      FAILED(hr)) {
    return hr;
  }
  IUnknown *made = nullptr;
  if (const HRESULT hr = activate->ActivateObject(IMFMediaSource::iid, reinterpret_cast<void **>(&made)); FAILED(hr)) {
    return hr;
  }
  *source = made;
  return S_OK;
}

HRESULT CAudioInput::QueryService(REFGUID service, REFIID iid, void **object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!(service == IMFActivate::iid)) return E_NOINTERFACE;
  Guard lock(m_lock);
  if (!m_record.activation) return E_NOINTERFACE;
  return m_record.activation->QueryInterface(iid, object);
}

// ---- the collection ----

HRESULT CAudioInputs::CreateInstance(CComObject<CAudioInputs> **out) {
  GetModule();  // CComObject counts the collection in the module
  if (out == nullptr) return E_POINTER;
  CComObject<CAudioInputs> *made = nullptr;
  try {
    if (const HRESULT hr = CComObject<CAudioInputs>::CreateInstance(&made); FAILED(hr)) return hr;
  } catch (const CAtlException &) {
    return E_OUTOFMEMORY;
  }
  made->m_mfplat = LoadLibraryW(u"mfplat.dll");
  if (made->m_mfplat != nullptr) {
    made->m_startup = MFStartup(MF_VERSION, MFSTARTUP_FULL);
    if (FAILED(made->m_startup)) {
      const HRESULT hr = made->m_startup;
      made->AddRef();
      made->Release();
      return hr;
    }
  }
  *out = made;
  return S_OK;
}

CAudioInputs::~CAudioInputs() {
  m_inputs.RemoveAll();
  if (SUCCEEDED(m_startup)) MFShutdown();
  if (m_mfplat != nullptr) FreeLibrary(m_mfplat);
}

HRESULT CAudioInputs::_InternalQueryInterface(REFIID iid, void **object) {
  if (object != nullptr && iid == CLSID_AudioInputs) {
    *object = this;
    static_cast<IAudioInputs *>(this)->AddRef();
    return S_OK;
  }
  return AtlQueryInterfaces<CAudioInputs, IAudioInputs, IDispatch, IProvideClassInfo, IProvideClassInfo2,
                            ISupportErrorInfo>(this, iid, object);
}

void CAudioInputs::EnumerateEndpoints(CAtlList<CAudioEndpointEntry> &entries) {
  CComPtr<IMMDeviceEnumerator> enumerator = CreateEnumerator();
  CStringW default_id;
  try {
    default_id = DefaultIdentifier(enumerator, eRender, eMultimedia);
  } catch (const CAtlException &) {
    default_id.Empty();  // no default
  }
  CComPtr<IMMDeviceCollection> devices;
  CheckResult(enumerator->EnumAudioEndpoints(eRender, DEVICEMASK_ALL, &devices));
  UINT count = 0;
  CheckResult(devices->GetCount(&count));
  for (UINT i = 0; i < count; ++i) {
    // Any failure of one endpoint only leaves that endpoint out.
    try {
      CAudioEndpointEntry entry;
      CheckResult(devices->Item(i, &entry.endpoint));
      LPWSTR id = nullptr;
      CheckResult(entry.endpoint->GetId(&id));
      if (id == nullptr) AtlThrow(E_FAIL);
      entry.identifier = TakeTaskText(id);
      entry.is_default = !default_id.IsEmpty() && _wcsicmp(entry.identifier.GetString(), default_id.GetString()) == 0;
      CComPtr<IPropertyStore> store;
      CheckResult(entry.endpoint->OpenPropertyStore(STGM_READ, &store));
      PROPVARIANT name;
      PropVariantInit(&name);
      CheckResult(store->GetValue(PKEY_Device_FriendlyName, &name));
      DWORD state = 0;
      const HRESULT state_hr = entry.endpoint->GetState(&state);
      const bool text = name.vt == VT_LPWSTR && name.pwszVal != nullptr;
      if (text) entry.name = name.pwszVal;
      PropVariantClear(&name);
      CheckResult(state_hr);
      if ((state & DEVICE_STATE_ACTIVE) == 0) continue;
      if (!text) AtlThrow(kEndpointNameNotText);
      entries.AddTail(entry);
    } catch (const CAtlException &) {
    }
  }
}

void CAudioInputs::Update() {
  m_inputs.RemoveAll();
  if (FAILED(m_startup)) AtlThrow(kMediaPlatformUnusable);

  if (m_include_capture_devices) {
    CComPtr<IMMDeviceEnumerator> enumerator = CreateEnumerator();
    const CStringW multimedia = DefaultIdentifier(enumerator, eCapture, eMultimedia);
    const CStringW communications = DefaultIdentifier(enumerator, eCapture, eCommunications);
    CComPtr<IMFAttributes> attributes;
    CheckResult(MFCreateAttributes(&attributes, 2));
    CheckResult(attributes->SetGUID(kSourceType, kSourceTypeAudioCapture));
    IMFActivate **activates = nullptr;
    UINT32 count = 0;
    CheckResult(MFEnumDeviceSources(attributes, &activates, &count));
    // Own every listed object before anything can throw.
    std::vector<CComPtr<IMFActivate>> listed;
    for (UINT32 i = 0; i < count; ++i) {
      listed.emplace_back();
      listed.back().Attach(activates[i]);
    }
    CoTaskMemFree(activates);
    for (auto &activate : listed) {
      CAudioInputRecord record;
      record.name = ReadString(activate, kFriendlyName);
      record.identifier = ReadString(activate, kAudioSymbolicLink);
      CStringW endpoint_id;
      try {
        endpoint_id = ReadString(activate, kAudioEndpointId);
      } catch (const CAtlException &) {
        endpoint_id.Empty();
      }
      // Exact comparisons: the endpoint ids come from the same source.
      record.is_default_input = !endpoint_id.IsEmpty() && endpoint_id == multimedia;
      record.is_default_communications_input = !endpoint_id.IsEmpty() && endpoint_id == communications;
      record.activation = activate;
      m_inputs.AddTail(record);
    }
  }

  CAtlList<CAudioEndpointEntry> endpoints;
  EnumerateEndpoints(endpoints);
  for (POSITION at = endpoints.GetHeadPosition(); at != nullptr;) {
    const CAudioEndpointEntry &entry = endpoints.GetNext(at);
    CComObject<CAudioOutputLoopback::CActivate> *loopback = nullptr;
    CheckResult(CAudioOutputLoopback::CActivate::CreateInstance(&loopback));
    CComPtr<IMFActivate> activation(loopback);
    loopback->Context() = CAudioOutputLoopback::CItem{entry.endpoint, entry.identifier, entry.name,
                                                      entry.is_default ? TRUE : FALSE};
    CAudioInputRecord record;
    record.activation = activation;
    record.endpoint = entry.endpoint;
    record.identifier = entry.identifier;
    record.name = entry.name;
    record.is_output = true;
    record.is_default_output = entry.is_default;
    m_inputs.AddTail(record);
  }
}

void CAudioInputs::BringUpToDate() {
  if (m_up_to_date) return;
  Update();
  m_up_to_date = true;
}

HRESULT CAudioInputs::get__NewEnum(IUnknown **enumerator) {
  return ResultOf([&] {
    CheckPointer(enumerator);
    *enumerator = nullptr;
    CCollectionEnumerator items;
    Guard lock(m_lock);
    BringUpToDate();
    for (POSITION at = m_inputs.GetHeadPosition(); at != nullptr;) {
      CComObject<CAudioInput> *input = nullptr;
      CheckResult(CAudioInput::CreateInstance(m_inputs.GetNext(at), &input));
      CComPtr<IAudioInput> holder(input);
      items.Add(holder);
    }
    items.Make(enumerator);
    return S_OK;
  });
}

HRESULT CAudioInputs::get_Item(VARIANT index, IAudioInput **input) {
  return ResultOf([&] {
    CheckPointer(input);
    *input = nullptr;
    Guard lock(m_lock);
    BringUpToDate();
    const CAudioInputRecord *found = nullptr;
    if (index.vt == VT_BSTR && index.bstrVal != nullptr) {
      for (int pass = 0; pass < 2 && found == nullptr; ++pass) {
        for (POSITION at = m_inputs.GetHeadPosition(); at != nullptr;) {
          const CAudioInputRecord &record = m_inputs.GetNext(at);
          const CStringW &candidate = pass == 0 ? record.identifier : record.name;
          if (_wcsicmp(candidate.GetString(), index.bstrVal) == 0) {
            found = &record;
            break;
          }
        }
      }
    }
    if (found == nullptr) {
      VARIANT position;
      VariantInit(&position);
      CheckResult(VariantChangeType(&position, &index, 0, VT_I4));
      const LONG wanted = position.lVal;
      if (wanted < 0 || static_cast<std::size_t>(wanted) >= m_inputs.GetCount()) AtlThrow(E_INVALIDARG);
      LONG i = 0;
      for (POSITION at = m_inputs.GetHeadPosition(); at != nullptr; ++i) {
        const CAudioInputRecord &record = m_inputs.GetNext(at);
        if (i == wanted) found = &record;
      }
    }
    CComObject<CAudioInput> *made = nullptr;
    CheckResult(CAudioInput::CreateInstance(*found, &made));
    CComPtr<IAudioInput> holder(made);
    *input = holder.Detach();
    return S_OK;
  });
}

HRESULT CAudioInputs::get_Count(LONG *count) {
  return ResultOf([&] {
    CheckPointer(count);
    Guard lock(m_lock);
    BringUpToDate();
    *count = static_cast<LONG>(m_inputs.GetCount());
    return S_OK;
  });
}

HRESULT CAudioInputs::get_IncludeCaptureDevices(VARIANT_BOOL *include) {
  if (include == nullptr) return E_POINTER;
  Guard lock(m_lock);
  *include = Bool(m_include_capture_devices);
  return S_OK;
}

HRESULT CAudioInputs::put_IncludeCaptureDevices(VARIANT_BOOL include) {
  Guard lock(m_lock);
  const bool wanted = include != 0;
  if (wanted != m_include_capture_devices) {
    m_include_capture_devices = wanted;
    m_up_to_date = false;
  }
  return S_OK;
}

}  // namespace DesktopCapture
