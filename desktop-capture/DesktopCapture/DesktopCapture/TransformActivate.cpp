#include "DesktopCapture/TransformActivate.h"

#include <array>
#include <cstring>
#include <utility>

#include "DesktopCapture/AmaH264Transform.h"
#include "DesktopCapture/AmaHevcEncoderTransform.h"
#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/InmH264Transform.h"
#include "DesktopCapture/NvcHevcEncoderTransform.h"
#include "DesktopCapture/NvencH264Transform.h"
#include "DesktopCapture/ResultNames.h"
#include "win/com/combase.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {

namespace {

// The lines of the instantiation's two checks (their codes' low words are
// not used: both throw the activation's own HRESULT).
constexpr unsigned kNvidiaFallbackCheckLine = 1636;
constexpr unsigned kActivateResultCheckLine = 1639;

bool SameGuid(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

}  // namespace

void FailMultiplexerCheck(HRESULT hr, unsigned line, const char *function, const char *expression,
                          const WCHAR *message) {
  CSourceReference source("Multiplexer", function);
  source.line = line;
  source.expression = expression;
  if (CStringW description; GetThreadErrorDescription(description)) throw CMultiplexerError(hr, description);
  ThrowMultiplexerError(hr, message, &source);
}

GUID CTransformActivate::GetClassIdentifier() const {
  if (!SameGuid(m_ClassIdentifier, GUID_NULL)) return m_ClassIdentifier;
  GUID identifier = GUID_NULL;
  if (m_pActivate && SUCCEEDED(m_pActivate->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &identifier))) return identifier;
  return GUID_NULL;
}

bool CTransformActivate::IsClassIdentifierAnyOf(std::size_t count, const GUID *identifiers) const {
  if (count == 0) return false;
  const GUID identifier = GetClassIdentifier();
  for (std::size_t i = 0; i < count; ++i) {
    if (SameGuid(identifier, identifiers[i])) return true;
  }
  return false;
}

bool CTransformActivate::ActivateTransform(CComPtr<IMFTransform> &transform, HRESULT &result) const {
  transform.Release();
  result = S_OK;
  if (m_pActivate) {
    result = m_pActivate->ActivateObject(uuid_of<IMFTransform>(), reinterpret_cast<void **>(&transform));
    if (SUCCEEDED(result) && transform) return true;
    transform.Release();
    if (FAILED(result) && !SameGuid(m_ClassIdentifier, GUID_NULL)) {
      CComPtr<IMFTransform> created;
      if (SUCCEEDED(created.CoCreateInstance(m_ClassIdentifier, nullptr, CLSCTX_ALL)) && created) {
        transform = created;
        result = S_OK;
        return true;
      }
    }
    if (SUCCEEDED(result)) result = E_NOINTERFACE;  // activation answered without an object
    return false;
  }
  CComPtr<IMFTransform> created;
  result = created.CoCreateInstance(m_ClassIdentifier, nullptr, CLSCTX_ALL);
  if (SUCCEEDED(result) && created) {
    transform = created;
    return true;
  }
  if (SUCCEEDED(result)) result = E_NOINTERFACE;
  return false;
}

void CTransformActivate::EnsureOwnActivate() {
  if (m_pActivate) return;
  if (SameGuid(GetClassIdentifier(), CLSID_CNvcHevcEncoderTransform)) {
    CheckResult(CreateEncoderActivate<CNvcHevcEncoderTransform>(&m_pActivate, CLSID_CNvcHevcEncoderTransform));
  }
  if (SameGuid(GetClassIdentifier(), CLSID_CAmaHevcEncoderTransform)) {
    CheckResult(CreateEncoderActivate<CAmaHevcEncoderTransform>(&m_pActivate, CLSID_CAmaHevcEncoderTransform));
  }
  if (SameGuid(GetClassIdentifier(), CLSID_CNvcEncoderTransform)) {
    CheckResult(CNvcEncoderTransform::CreateActivate(&m_pActivate));
  }
  if (SameGuid(GetClassIdentifier(), CLSID_CAmaEncoderTransform)) {
    CheckResult(CAmaEncoderTransform::CreateActivate(&m_pActivate));
  }
  if (SameGuid(GetClassIdentifier(), CLSID_CInmEncoderTransform)) {
    CheckResult(CInmEncoderTransform::CreateActivate(&m_pActivate));
  }
}

CStringW GetEncoderClassName(const GUID &class_identifier) {
  struct Entry {
    GUID identifier;
    const char16_t *name;
  };
  static const std::array<Entry, 14> table = {{
      {GUID_NULL, u"CLSID_NULL"},
      {CLSID_CMSH264EncoderMFT, u"CLSID_CMSH264EncoderMFT"},
      {CLSID_CMSH265EncoderMFT, u"CLSID_CMSH265EncoderMFT"},
      {CLSID_IntelQuickSyncVideoH264Encoder, u"CLSID_IntelQuickSyncVideoH264Encoder"},
      {CLSID_IntelHardwareH265Encoder, u"CLSID_IntelHardwareH265Encoder"},
      {CLSID_NvidiaH264Encoder, u"CLSID_NvidiaH264Encoder"},
      {CLSID_NvidiaHevcEncoder, u"CLSID_NvidiaHevcEncoder"},
      {CLSID_AmdH264Encoder, u"CLSID_AmdH264Encoder"},
      {CLSID_AmdH265Encoder, u"CLSID_AmdH265Encoder"},
      {CLSID_CAmaEncoderTransform, u"CLSID_ZephaneAmaEncoderTransform"},
      {CLSID_CAmaHevcEncoderTransform, u"CLSID_ZephaneAmaHevcEncoderTransform"},
      {CLSID_CInmEncoderTransform, u"CLSID_ZephaneInmEncoderTransform"},
      {CLSID_CNvcEncoderTransform, u"CLSID_ZephaneNvcEncoderTransform"},
      {CLSID_CNvcHevcEncoderTransform, u"CLSID_ZephaneNvcHevcEncoderTransform"},
  }};
  for (const Entry &entry : table) {
    if (SameGuid(entry.identifier, class_identifier)) return CStringW(entry.name);
  }
  return GuidToString(class_identifier);
}

CComPtr<IMFTransform> InstantiateEncoder(CTransformActivate &activate, const char *function) {
  activate.EnsureOwnActivate();
  CComPtr<IMFTransform> transform;
  HRESULT nActivateResult = S_OK;
  activate.ActivateTransform(transform, nActivateResult);
  if (!transform && SameGuid(activate.GetClassIdentifier(), CLSID_NvidiaH264Encoder)) {
    // NVIDIA's transform is missing or refuses this display set-up: the
    // engine's own NVENC transform drives the same hardware.
    activate.m_pActivate.Release();
    activate.m_ClassIdentifier = CLSID_CNvcEncoderTransform;
    activate.EnsureOwnActivate();
    if (activate.ActivateTransform(transform, nActivateResult)) {
      nActivateResult = S_OK;
    } else if (nActivateResult == REGDB_E_CLASSNOTREG || nActivateResult == E_UNEXPECTED) {
      FailMultiplexerCheck(
          nActivateResult, kNvidiaFallbackCheckLine, function,
          ZP_ENGINE_QUOTE(nActivateResult != REGDB_E_CLASSNOTREG && nActivateResult != E_UNEXPECTED),
          FormatString(u"There was a failure 0x%08X to create an instance of NVIDIA H.264 Encoder MFT. Please check "
                       u"if display connected to NVIDIA adapter is set as main display.",
                       static_cast<unsigned>(nActivateResult))
              .GetString());
    }
  }
  if (!transform) {
    FailMultiplexerCheck(FAILED(nActivateResult) ? nActivateResult : E_NOINTERFACE, kActivateResultCheckLine,
                         function, ZP_ENGINE_QUOTE(nActivateResult));
  }
  return transform;
}

}  // namespace DesktopCapture
