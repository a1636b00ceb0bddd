/*
 * Implements a COM object that keeps a failure as an HRESULT and a text, to be read through two
 * getters or raised again on whichever thread calls Raise.
 */
#include "DesktopCapture/ExceptionWrap.h"

#include "DesktopCapture/Module.h"

namespace DesktopCapture {

namespace {
[[noreturn]] void Fail(HRESULT hr, const CSourceReference &) { AtlThrow(hr); }
}  // namespace

HRESULT CExceptionWrap::CreateInstance(CComObject<CExceptionWrap> **out) {
  GetModule();  // CComObject counts the object in the module
  if (out == nullptr) return E_POINTER;
  return CComObject<CExceptionWrap>::CreateInstance(out);
}

HRESULT CExceptionWrap::get_Result(HRESULT *result) {
  CErrorInfoScope scope;
  CSourceReference source(__FILE__, "CExceptionWrap::get_Result");
  return RunShortForm(scope, [&] {
    ZP_CHECK_POINTER(Fail, source, result);
    *result = hr;
    return S_OK;
  });
}

HRESULT CExceptionWrap::get_Description(BSTR *text) {
  if (text == nullptr) return E_POINTER;
  *text = SysAllocStringLen(description.GetString(), static_cast<UINT>(description.GetLength()));
  return *text == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT CExceptionWrap::Raise() {
  // The helper's own return value is dropped: the caller gets the stored hr, which is S_OK if no
  // failure was ever put into the object.
  AtlSetErrorInfo(GUID_NULL, description.GetString(), 0, nullptr, GUID_NULL, hr, nullptr);
  return hr;
}

}  // namespace DesktopCapture
