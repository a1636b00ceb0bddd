/*
 * Has Media Foundation compute an image's byte size and turns a failure code into an exception.
 */
#include "DesktopCapture/ImageSize.h"

#include "win/atl/atlbase.h"

namespace DesktopCapture {

UINT32 CalculateImageSize(REFGUID subtype, UINT32 width, UINT32 height) {
  UINT32 size = 0;
  if (const HRESULT hr = MFCalculateImageSize(subtype, width, height, &size); FAILED(hr)) AtlThrow(hr);
  return size;
}

}  // namespace DesktopCapture
