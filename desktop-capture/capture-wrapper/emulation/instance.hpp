#pragma once
// The process-wide engine root every bridge object shares.
#include "DesktopCapture/IDesktopCapture.h"
#include "win/atl/atlbase.h"

namespace zp::capture::emulation {

// Made at the first call and kept; each call hands out a new reference.
// Engine failures are thrown as wil::ResultException.
CComPtr<DesktopCapture::IDesktopCapture> desktop_capture_instance();

// Lets go of the kept root, so the next call makes a new one over the
// machine as it is then (for tests; the process normally keeps it).
void release_desktop_capture_instance();

}  // namespace zp::capture::emulation
