#pragma once
// The multiplexer's encoder settings (named values in its property bag)
// written onto an encoder: the output media type's bitrate, frame rate,
// profile, level and NVENC profile and preset identifiers, and the codec-API
// values (rate control, quality, entropy coding, B-frames, GOP, latency, and
// the engine's two relative values). Absent names are skipped; a value that
// does not convert throws (an identifier that is no GUID: E_INVALIDARG).
#include "DesktopCapture/ErrorInfo.h"
#include "DesktopCapture/PropertyMap.h"
#include "win/mf/mfobjects.h"
#include "win/mf/mftransform.h"

namespace DesktopCapture {

// A rate-control mode named without the value it needs.
inline constexpr HRESULT kCbrWithoutMeanBitrate = EngineFailure(0x06D1);
inline constexpr HRESULT kPeakVbrWithoutMaxBitrate = EngineFailure(0x06DB);
inline constexpr HRESULT kUnconstrainedVbrWithoutMeanBitrate = EngineFailure(0x06BC);
inline constexpr HRESULT kQualityWithoutQuality = EngineFailure(0x06C7);

void ApplyOutputTypeProperties(CComPtr<IMFMediaType> &type, const CPropertyMap &properties);
HRESULT ApplyCodecApiProperties(CComPtr<ICodecAPI> &codec, const CPropertyMap &properties);

}  // namespace DesktopCapture
