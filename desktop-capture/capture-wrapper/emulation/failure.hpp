#pragma once
// Engine failures of the bridge, thrown in wil's shape with the line each
// call is known by, and the HRESULT an adapter returns for a caught failure.
#include "win/com/unknown.h"
#include "win/wil/result.h"

namespace zp::capture::emulation {

inline constexpr char kFailureFile[] = "capture-wrapper\\emulation";

[[noreturn]] inline void Fail(HRESULT hr, unsigned line) { wil::details::ThrowFailure(hr, kFailureFile, line); }

inline HRESULT Check(HRESULT hr, unsigned line) {
  if (FAILED(hr)) Fail(hr, line);
  return hr;
}

// The HRESULT of the exception being handled: an engine failure's own,
// E_OUTOFMEMORY for an allocation, and the unhandled-exception result
// (0x8007023E) for anything else. Call only inside a catch block.
HRESULT ResultOfCaughtException() noexcept;

}  // namespace zp::capture::emulation
