/*
 * Copies a list of VARIANTs into a new zero-based, one-dimensional SAFEARRAY that the caller owns
 * and must destroy.
 */
#include "DesktopCapture/VariantArray.h"

#include "win/atl/atlbase.h"

namespace DesktopCapture {

SAFEARRAY *MakeVariantSafeArray(std::initializer_list<const VARIANT *> values) {
  SAFEARRAY *array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
  if (array == nullptr) AtlThrow(E_OUTOFMEMORY);
  LONG index = 0;
  for (const VARIANT *value : values) {
    // SafeArrayPutElement stores a copy, so the caller's VARIANT is left unchanged.
    if (const HRESULT hr = SafeArrayPutElement(array, &index, const_cast<VARIANT *>(value)); FAILED(hr)) {
      SafeArrayDestroy(array);
      AtlThrow(hr);
    }
    ++index;
  }
  return array;
}

}  // namespace DesktopCapture
