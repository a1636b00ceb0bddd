#pragma once
// IMFPrimitiveTelemetry: the engine's own diagnostic interface of source
// streams, transforms and stream sinks. The media session reads it for its
// state texts and its telemetry records.
#include "win/atl/atlcoll.h"
#include "win/atl/atlstr.h"
#include "win/com/unknown.h"

namespace DesktopCapture {

struct IMFPrimitiveTelemetry : IUnknown {
  static constexpr IID iid = {0xFD75AB8E, 0xA4BF, 0x4ECC, {0xBF, 0x87, 0xD0, 0xFE, 0x6C, 0x5B, 0x34, 0xD7}};
  // Appends the object's state lines to the caller's list.
  virtual HRESULT GetTelemetryTexts(CAtlList<CStringW> *texts) = 0;
  // Fills up to capacity counters (sample indices in flight); answers
  // whether the object has counters at all.
  virtual BOOL GetTelemetryCounters(UINT32 *values, SIZE_T capacity, SIZE_T *count) = 0;

 protected:
  ~IMFPrimitiveTelemetry() = default;
};
inline constexpr IID IID_IMFPrimitiveTelemetry = IMFPrimitiveTelemetry::iid;

}  // namespace DesktopCapture
