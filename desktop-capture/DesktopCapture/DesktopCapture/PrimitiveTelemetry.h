#pragma once
// IMFPrimitiveTelemetry: the engine's own diagnostic interface of source
// streams, transforms and stream sinks, read by its media session.
#include "DesktopCapture/EngineGuids.h"
#include "win/atl/atlcoll.h"
#include "win/atl/atlstr.h"
#include "win/com/unknown.h"

namespace DesktopCapture {

using CTelemetryTexts = CAtlArray<CStringW>;

struct IMFPrimitiveTelemetry : IUnknown {
  static constexpr IID iid = IID_IMFPrimitiveTelemetry;
  // Appends the object's state texts to the list.
  virtual HRESULT GetTelemetryTexts(CTelemetryTexts *texts) = 0;
  // Writes up to capacity counters; FALSE (nothing written) when there is
  // no room for them, else TRUE with count the number written.
  virtual BOOL GetTelemetryCounters(UINT32 *values, UINT32 capacity, UINT32 *count) = 0;

 protected:
  ~IMFPrimitiveTelemetry() = default;
};

}  // namespace DesktopCapture
