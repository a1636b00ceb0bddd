#pragma once
// Builds a SAFEARRAY of VT_VARIANT from a list of values (property lists
// handed out through automation interfaces).
#include <initializer_list>

#include "win/com/oleauto.h"

namespace DesktopCapture {

// Element i is a copy of the i-th value. Throws E_OUTOFMEMORY when the array
// cannot be made, and the HRESULT of a failing element copy (the half-made
// array is destroyed).
SAFEARRAY *MakeVariantSafeArray(std::initializer_list<const VARIANT *> values);

}  // namespace DesktopCapture
