#pragma once
// Small steps the encoder discovery and its probes share: a transform's
// current output type and attributes, and a factory's adapters.
#include <vector>

#include "win/atl/atlbase.h"
#include "win/d3d/dxgi.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {

// Output stream 0's current type; a failure is raised and `type` stays null.
void GetOutputCurrentTypeChecked(IMFTransform *transform, IMFMediaType **type);
// The transform's attribute store; a failure is raised, `attributes` null.
void GetTransformAttributes(IMFTransform *transform, IMFAttributes **attributes);
// Appends the factory's adapters in index order until EnumAdapters1 fails;
// returns the new count.
std::size_t EnumerateAdapters(IDXGIFactory1 *factory, std::vector<CComPtr<IDXGIAdapter1>> &adapters);

}  // namespace DesktopCapture
