// The multiplexer's property bag: storing and reading properties, the rate
// changes a running encoder takes, and the property object's named setters.
#include "DesktopCapture/Multiplexer.h"
#include "DesktopCapture/MultiplexerChecks.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {

namespace {

// Keeps the multiplexer's settings in m_PropertyMap and, once a media session exists, passes rate
// changes on to the encoder. Before that SetProperty only stores the value; afterwards it accepts
// just the setting that fits the current rate control mode, sends it as an encoder event and
// stores it once the encoder has taken it. GetProperty reads the same map under m_StateLock. The
// property object has no storage of its own: its named setters build a variant and go through
// SetProperty, so they meet the same limits.
const WCHAR *NameOrEmpty(BSTR name) { return name != nullptr ? name : u""; }

}  // namespace

HRESULT CMultiplexer::SetProperty(BSTR sName, VARIANT vValue) {
  CErrorInfoScope scope;
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::SetProperty");
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT {
    const WCHAR *name = NameOrEmpty(sName);
    // Held for the whole call and taken before the state lock, so no second SetProperty can slip
    // in while the state lock is let go for the encoder.
    Guard operation_lock(m_OperationLock);
    CStringW sRateControlModeA;
    CComPtr<IMFTransform> encoder;
    {
      Guard state_lock(m_StateLock);
      if (!m_pMediaSession) {
        m_PropertyMap.SetValue(name, vValue);
        return S_OK;
      }
      // A running pipeline takes only the rate change its encoder can.
      const bool has_mode = m_PropertyMap.GetString(u"AVEncCommonRateControlMode", &sRateControlModeA);
      ZP_MULTIPLEXER_CHECK_TEXT_AT(
          source, has_mode,
          R"zp("m_PropertyMap.TryGetString(_T(\"AVEncCommonRateControlMode\"), sRateControlModeA)")zp", 0x0AE9);
      // The copy holds its own reference, which keeps the encoder alive after the state lock is
      // released.
      encoder = m_pEncoderTransform;
    }
    const CStringW sName16(name);
    // The mode cannot change during a run. Setting "CBR" while it is "CBR" succeeds and does
    // nothing; setting "Quality" then fails.
    if (sName16.str() == u"AVEncCommonRateControlMode") {
      ZP_CHECK_AT(Fail, source, vValue.vt == VT_BSTR, 0x0AEC);
      const CStringW sRateControlModeB(NameOrEmpty(vValue.bstrVal));
      ZP_MULTIPLEXER_CHECK_TEXT_AT(source, sRateControlModeA == sRateControlModeB,
                                   R"zp("sRateControlModeA.Compare(sRateControlModeB) == 0")zp", 0x0AEE);
      return S_OK;
    }
    CComPtr<IMFAttributes> parameters;
    ZP_CHECK_HR(Fail, source, MFCreateAttributes(&parameters, 1));
    // Each mode takes one setting: "Quality" only AVEncCommonQuality, "CBR" only
    // AVEncCommonMeanBitRate. Any other name or mode fails before the encoder is touched.
    if (sRateControlModeA.str() == u"Quality") {
      if (sName16.str() != u"AVEncCommonQuality") ZP_MULTIPLEXER_FAIL_UNNAMED_AT(source, 0x0AFC);
      CComVariant vQuality;
      // A string "70" is accepted as 70; a value that does not convert to an integer fails here,
      // with the map unchanged.
      ZP_CHECK_HR(Fail, source, vQuality.ChangeType(VT_I4, &vValue));
      if (const HRESULT hr = parameters->SetUINT32(CODECAPI_AVEncCommonQuality, static_cast<UINT32>(vQuality.lVal));
          FAILED(hr)) {
        AtlThrow(hr);
      }
    } else if (sRateControlModeA.str() == u"CBR") {
      if (sName16.str() != u"AVEncCommonMeanBitRate") ZP_MULTIPLEXER_FAIL_UNNAMED_AT(source, 0x0B08);
      CComVariant vMeanBitRate;
      ZP_CHECK_HR(Fail, source, vMeanBitRate.ChangeType(VT_I4, &vValue));
      if (const HRESULT hr =
              parameters->SetUINT32(CODECAPI_AVEncCommonMeanBitRate, static_cast<UINT32>(vMeanBitRate.lVal));
          FAILED(hr)) {
        AtlThrow(hr);
      }
    } else {
      ZP_MULTIPLEXER_FAIL_UNNAMED_AT(source, 0x0B0A);
    }
    // A pipeline without a video encoder (audio only) has nobody to take
    // the change.
    ZP_MULTIPLEXER_CHECK_TEXT(source, encoder, R"zp("m_pEncoderTransform")zp", E_UNEXPECTED);
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_UNKNOWN;
    // Borrowed without an AddRef: `parameters` keeps the reference, so the value must not be
    // cleared, which would release it twice.
    value.punkVal = parameters;
    CComPtr<IMFMediaEvent> pMediaEvent;
    ZP_CHECK_HR(Fail, source, MFCreateMediaEvent(MEEncodingParameters, GUID_NULL, S_OK, &value, &pMediaEvent));
    // The encoder is called without the state lock.
    ZP_MULTIPLEXER_CHECK_HR_TEXT(source, encoder->ProcessEvent(0, pMediaEvent),
                                 R"zp("m_pEncoderTransform->ProcessEvent(0, pMediaEvent)")zp");
    // Reached only after the encoder accepted the event, so a refused change leaves the old value
    // readable. The caller's variant is stored, not the converted integer.
    Guard state_lock(m_StateLock);
    m_PropertyMap.SetValue(name, vValue);
    return S_OK;
  });
}

HRESULT CMultiplexer::GetProperty(BSTR sName, VARIANT *pvValue) {
  CErrorInfoScope scope;
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::GetProperty");
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT {
    ZP_CHECK_POINTER(Fail, source, pvValue);
    // Initialised, not cleared: whatever the caller's variant held before is overwritten without
    // being freed.
    VariantInit(pvValue);
    const WCHAR *name = NameOrEmpty(sName);
    {
      Guard lock(m_StateLock);
      if (m_PropertyMap.GetValue(name, pvValue)) return S_OK;
    }
    // The pipeline writes these once it knows its encoder; before that the
    // answer is "not available".
    const CStringW text(name);
    if (text.str() == u"DynamicFrameSizeAvailable" || text.str() == u"EncodingParametersEventAvailable") {
      pvValue->vt = VT_I4;
      pvValue->lVal = 0;
      return S_OK;
    }
    // For an unknown name the caller gets S_FALSE and an empty variant, not an error.
    return S_FALSE;
  });
}

HRESULT CMultiplexer::get_Properties(IMultiplexerProperties **ppProperties) {
  CErrorInfoScope scope;
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::get_Properties");
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT {
    ZP_CHECK_POINTER(Fail, source, ppProperties);
    *ppProperties = nullptr;
    ZP_CHECK_HR(Fail, source, CProperties::CreateInstance(this, ppProperties));
    return S_OK;
  });
}

// ---- the property object ----

HRESULT CMultiplexer::CProperties::CreateInstance(CMultiplexer *multiplexer, IMultiplexerProperties **out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CComObject<CProperties> *made = nullptr;
  if (const HRESULT hr = CComObject<CProperties>::CreateInstance(&made); FAILED(hr)) return hr;
  made->m_pMultiplexer = static_cast<IMultiplexer *>(multiplexer);
  // ATL creates the object with a count of zero; this reference is the one handed to the caller.
  made->AddRef();
  *out = static_cast<IMultiplexerProperties *>(made);
  return S_OK;
}

// Does no range check of its own and returns SetProperty's result. During a run most names are
// therefore refused, just as in a direct call.
HRESULT CMultiplexer::CProperties::Set(const WCHAR *name, LONG value) {
  CErrorInfoScope scope;
  return RunShortForm(scope, [&]() -> HRESULT {
    CComBSTR sName(name);
    VARIANT vValue;
    VariantInit(&vValue);
    vValue.vt = VT_I4;
    vValue.lVal = value;
    return m_pMultiplexer->SetProperty(sName, vValue);
  });
}

HRESULT CMultiplexer::CProperties::put_AudioMode(BSTR value) {
  CErrorInfoScope scope;
  return RunShortForm(scope, [&]() -> HRESULT {
    CComVariant vValue;
    vValue.vt = VT_BSTR;
    // Copied by stored length, so embedded nulls survive. The variant owns the copy and frees it
    // on return. A null value stays a null BSTR, which is why the check below looks at `value` as
    // well.
    vValue.bstrVal = value != nullptr ? SysAllocStringLen(value, SysStringLen(value)) : nullptr;
    if (value != nullptr && vValue.bstrVal == nullptr) return E_OUTOFMEMORY;
    CComBSTR sName(u"AudioMode");
    return m_pMultiplexer->SetProperty(sName, vValue);
  });
}

}  // namespace DesktopCapture
