#pragma once
// The root object's list of hardware H.264 encoders: per graphics vendor
// (NVIDIA, AMD, Intel, in that order) the adapters on which the engine's own
// encoder transform for that vendor can run.
#include "win/com/oleauto.h"

namespace DesktopCapture {

// Fills *result (already VariantInit'ed) with VT_ARRAY | VT_VARIANT of
// vendor groups {transform class id text, description, "VEN_xxxx", adapter
// entries}, each adapter entry {instance identifier, description, LUID
// text}; leaves it VT_EMPTY when no vendor has an adapter. Failures of the
// runtimes past their opening are raised; *result is then untouched.
void ListHardwareEncoders(VARIANT *result);

}  // namespace DesktopCapture
