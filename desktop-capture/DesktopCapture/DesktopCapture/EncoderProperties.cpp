/*
 * Turns an encoder's named settings into Media Foundation calls, in two independent passes. One
 * pass writes stream facts such as bitrate, frame rate, profile and level onto an output media
 * type; the other writes tuning values through the codec API. Both read the same property map and
 * keep nothing between calls. In the second pass the rate-control mode is looked up in a table
 * that also names the one value the mode can't do without. Failures leave as exceptions, so
 * settings written before one stay in place.
 */
#include "DesktopCapture/EncoderProperties.h"

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/MfUtilities.h"
#include "DesktopCapture/NvencConfiguration.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {
namespace {

// The first of the names present, read as VT_I4.
bool GetEither(const CPropertyMap &properties, const WCHAR *name, const WCHAR *fallback, LONG *value) {
  // The fallback is read only when the first name gives nothing, so with both present the first
  // wins; a null fallback means there is no second name.
  return properties.GetInt32(name, value) || (fallback != nullptr && properties.GetInt32(fallback, value));
}

// Returns false and leaves *value alone when the name is absent, so the caller can tell "not set"
// from "set to false".
bool GetBool(const CPropertyMap &properties, const WCHAR *name, bool *value) {
  CComVariant raw;
  if (!properties.GetValue(name, &raw)) return false;
  CComVariant converted;
  // The stored variant need not be a boolean: an integer 1, for example, converts to VARIANT_TRUE.
  // A value that can't be converted throws here.
  CheckResult(VariantChangeType(&converted, &raw, 0, VT_BOOL));
  *value = converted.boolVal != VARIANT_FALSE;
  return true;
}

// The VARIANT holds a plain boolean and owns no memory, so it needs no VariantClear.
void SetBool(CComPtr<ICodecAPI> &codec, const GUID &property, bool on) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
  CheckResult(codec->SetValue(&property, &v));
}

// One rate-control mode: its settings text, the number given to the codec, the setting it requires
// with the codec property that receives it, and the error thrown when that setting is absent.
struct RateControl {
  const WCHAR *text;
  UINT32 mode;
  const WCHAR *companion;
  const GUID *property;
  HRESULT missing;
};

constexpr RateControl kRateControls[] = {
    {u"CBR", 0, u"AVEncCommonMeanBitRate", &CODECAPI_AVEncCommonMeanBitRate, kCbrWithoutMeanBitrate},
    {u"PeakConstrainedVBR", 1, u"AVEncCommonMaxBitRate", &CODECAPI_AVEncCommonMaxBitRate, kPeakVbrWithoutMaxBitrate},
    {u"UnconstrainedVBR", 2, u"AVEncCommonMeanBitRate", &CODECAPI_AVEncCommonMeanBitRate,
     kUnconstrainedVbrWithoutMeanBitrate},
    {u"Quality", 3, u"AVEncCommonQuality", &CODECAPI_AVEncCommonQuality, kQualityWithoutQuality},
};

}  // namespace

void ApplyOutputTypeProperties(CComPtr<IMFMediaType> &type, const CPropertyMap &properties) {
  LONG value = 0;
  if (GetEither(properties, u"AVEncCommonMeanBitRate", u"MF_MT_AVG_BITRATE", &value)) {
    CheckResult(type->SetUINT32(MF_MT_AVG_BITRATE, static_cast<UINT32>(value)));
  }
  if (properties.GetInt32(u"MF_MT_FRAME_RATE", &value)) {
    // A frame rate packs the numerator into the high 32 bits and the denominator into the low
    // ones. The setting is whole frames per second, so the denominator is 1: 30 becomes
    // 0x0000001E00000001. Widening to 64 bits has to come before the shift.
    CheckResult(type->SetUINT64(MF_MT_FRAME_RATE, (static_cast<UINT64>(static_cast<UINT32>(value)) << 32) | 1));
  }
  if (GetEither(properties, u"MF_MT_VIDEO_PROFILE", u"MF_MT_MPEG2_PROFILE", &value)) {
    CheckResult(type->SetUINT32(MF_MT_MPEG2_PROFILE, static_cast<UINT32>(value)));
  }
  if (GetEither(properties, u"MF_MT_VIDEO_LEVEL", u"MF_MT_MPEG2_LEVEL", &value)) {
    CheckResult(type->SetUINT32(MF_MT_MPEG2_LEVEL, static_cast<UINT32>(value)));
  }
  // Every encoder's type gets them: only NVENC reads them, the others ignore
  // the attributes.
  ApplyNvencMediaTypeProperties(type, properties);
}

HRESULT ApplyCodecApiProperties(CComPtr<ICodecAPI> &codec, const CPropertyMap &properties) {
  CStringW mode_text;
  if (properties.GetString(u"AVEncCommonRateControlMode", &mode_text)) {
    const RateControl *row = nullptr;
    for (const auto &candidate : kRateControls) {
      if (mode_text == CStringW(candidate.text)) row = &candidate;
    }
    // A mode text outside the table stops everything with E_NOTIMPL before the codec is touched.
    if (row == nullptr) AtlThrow(E_NOTIMPL);
    LONG companion = 0;
    // The companion is read before the mode is set, so "CBR" without AVEncCommonMeanBitRate throws
    // kCbrWithoutMeanBitrate with the codec still unchanged.
    if (!properties.GetInt32(row->companion, &companion)) AtlThrow(row->missing);
    SetCodecApiUInt32({codec, CODECAPI_AVEncCommonRateControlMode}, row->mode);
    SetCodecApiUInt32({codec, *row->property}, static_cast<UINT32>(companion));
  }
  LONG value = 0;
  bool on = false;
  if (properties.GetInt32(u"AVEncCommonQualityVsSpeed", &value)) {
    SetCodecApiUInt32({codec, CODECAPI_AVEncCommonQualityVsSpeed}, static_cast<UINT32>(value));
  }
  if (GetBool(properties, u"AVEncH264CABACEnable", &on)) SetBool(codec, CODECAPI_AVEncH264CABACEnable, on);
  if (properties.GetInt32(u"AVEncMPVDefaultBPictureCount", &value)) {
    SetCodecApiUInt32({codec, CODECAPI_AVEncMPVDefaultBPictureCount}, static_cast<UINT32>(value));
  }
  if (properties.GetInt32(u"AVEncMPVGOPSize", &value)) {
    SetCodecApiUInt32({codec, CODECAPI_AVEncMPVGOPSize}, static_cast<UINT32>(value));
  }
  if (GetBool(properties, u"AVLowLatencyMode", &on)) SetBool(codec, CODECAPI_AVLowLatencyMode, on);
  // Other vendors' encoders may not know the engine's own two values.
  for (const auto &[name, property] : {std::pair{u"RelativeMaximalBitrate", &CODECAPI_RelativeMaximalBitrate},
                                       std::pair{u"RelativeVbvBufferSize", &CODECAPI_RelativeVbvBufferSize}}) {
    // Calling SetValue directly leaves its HRESULT here to be dropped, so an encoder that refuses
    // one value is still offered the other.
    if (!properties.GetInt32(name, &value)) continue;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = static_cast<ULONG>(value);
    (void)codec->SetValue(property, &v);
  }
  return S_OK;
}

}  // namespace DesktopCapture
