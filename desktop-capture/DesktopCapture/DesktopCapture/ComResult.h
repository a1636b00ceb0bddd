// The plain COM boundary of objects that keep no error information: a raised
// failure becomes the method's HRESULT.
#pragma once

#include <new>

#include "win/atl/atlbase.h"

namespace DesktopCapture {

inline void CheckResult(HRESULT hr) {
  if (FAILED(hr)) AtlThrow(hr);
}
inline void Check(HRESULT hr) { CheckResult(hr); }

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

// For bodies that return nothing: S_OK, or the failure they raised (a raised
// success code or an unknown exception is E_FAIL).
template <typename Body>
HRESULT ResultOfAction(Body &&body) {
  try {
    body();
  } catch (const CAtlException &e) {
    return FAILED(e.m_hr) ? e.m_hr : E_FAIL;
  } catch (const std::bad_alloc &) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace DesktopCapture
