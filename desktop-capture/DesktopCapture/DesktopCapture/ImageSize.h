#pragma once
// Bytes of one uncompressed image of a media subtype.
#include "win/mf/mfapi.h"

namespace DesktopCapture {

// MFCalculateImageSize; throws its HRESULT when the subtype or size is refused.
UINT32 CalculateImageSize(REFGUID subtype, UINT32 width, UINT32 height);

}  // namespace DesktopCapture
