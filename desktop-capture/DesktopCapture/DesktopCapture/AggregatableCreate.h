// Creation of an engine object that may be aggregated: alone it is a
// CComObject, inside an outer object a CComAggObject. Either way the caller
// gets the interface it asked for, and the object counts itself in the
// module.
#pragma once

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/Module.h"
#include "win/atl/atlcom.h"

namespace DesktopCapture {

namespace detail {
template <class Made>
HRESULT HandOutCreated(HRESULT created, Made *made, REFIID iid, void **object) {
  if (FAILED(created)) return created;
  made->AddRef();
  const HRESULT hr = made->QueryInterface(iid, object);
  made->Release();  // the caller's interface is the one reference left
  return hr;
}
}  // namespace detail

template <class T>
HRESULT CreateAggregatable(IUnknown *outer, REFIID iid, void **object) {
  GetModule();
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  return ResultOf([&]() -> HRESULT {
    if (outer != nullptr) {
      CComAggObject<T> *made = nullptr;
      const HRESULT created = CComAggObject<T>::CreateInstance(outer, &made);
      return detail::HandOutCreated(created, made, iid, object);
    }
    CComObject<T> *made = nullptr;
    const HRESULT created = CComObject<T>::CreateInstance(&made);
    return detail::HandOutCreated(created, made, iid, object);
  });
}

}  // namespace DesktopCapture
