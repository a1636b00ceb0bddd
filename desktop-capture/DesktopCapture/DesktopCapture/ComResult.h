// The plain COM boundary of objects that keep no error information: a raised
// failure becomes the method's HRESULT.
#pragma once

#include <new>

#include "win/atl/atlbase.h"

namespace DesktopCapture {

inline void CheckResult(HRESULT hr) {
  if (FAILED(hr)) AtlThrow(hr);
}

template <typename Body>
HRESULT ResultOf(Body &&body) {
  try {
    return body();
  } catch (const CAtlException &e) {
    return e.m_hr;
  } catch (const std::bad_alloc &) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace DesktopCapture
