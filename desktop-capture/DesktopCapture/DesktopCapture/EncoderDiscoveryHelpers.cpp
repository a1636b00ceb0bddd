/*
 * Wraps Media Foundation and DXGI queries for callers: the two transform getters throw on failure
 * and otherwise hand over an owned reference through Detach, while adapter enumeration takes a
 * failed call as the end of the list.
 */
#include "DesktopCapture/EncoderDiscoveryHelpers.h"

namespace DesktopCapture {

void GetOutputCurrentTypeChecked(IMFTransform *transform, IMFMediaType **type) {
  *type = nullptr;
  CComPtr<IMFMediaType> current;
  if (const HRESULT hr = transform->GetOutputCurrentType(0, &current); FAILED(hr)) AtlThrow(hr);
  *type = current.Detach();
}

void GetTransformAttributes(IMFTransform *transform, IMFAttributes **attributes) {
  *attributes = nullptr;
  CComPtr<IMFAttributes> store;
  if (const HRESULT hr = transform->GetAttributes(&store); FAILED(hr)) AtlThrow(hr);
  *attributes = store.Detach();
}

std::size_t EnumerateAdapters(IDXGIFactory1 *factory, std::vector<CComPtr<IDXGIAdapter1>> &adapters) {
  for (UINT index = 0;; ++index) {
    CComPtr<IDXGIAdapter1> adapter;
    if (FAILED(factory->EnumAdapters1(index, &adapter))) break;
    try {
      adapters.push_back(adapter);
    } catch (const std::bad_alloc &) {
      // Running out of memory thus reaches callers as an ATL exception, like the getters'
      // failures.
      AtlThrow(E_OUTOFMEMORY);
    }
  }
  return adapters.size();
}

}  // namespace DesktopCapture
