/*
 * Answers interface queries for objects that expose nothing but IUnknown, adding a reference only
 * when the query succeeds.
 */
#include "DesktopCapture/Pool.h"

namespace DesktopCapture {

HRESULT QueryInterfaceUnknownOnly(IUnknown *object, REFIID iid, void **out) {
  if (object == nullptr) return E_INVALIDARG;
  if (out == nullptr) return E_POINTER;
  if (iid == IID_IUnknown) {
    *out = object;
    object->AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

}  // namespace DesktopCapture
