#pragma once
// Readable descriptions for the topology construction's diagnostics: the
// Direct3D 11 device behind a DXGI device manager, and one branch of a
// built topology from a node back to its source, with the media types on
// its connections. Both throw their failures (CAtlException).
#include "DesktopCapture/MfUtilities.h"
#include "win/atl/atlstr.h"
#include "win/mf/mfidl.h"

namespace DesktopCapture {

// "<adapter description>, Vendor 0x%04X, Device 0x%04X, <feature level>";
// only the feature level when the device is not a DXGI device or has no
// adapter.
CStringW FormatDeviceManagerText(const CDeviceManagerHolder &holder);

// From the node up to its source, "\r\n" between the items: each node's
// name ("???" without one), then "Output: ..." (the upstream transform's
// output type) and "Input: ..." (the node's own input type, when it says
// something the output line did not).
CStringW FormatPipelineText(IMFTopologyNode *node);

}  // namespace DesktopCapture
