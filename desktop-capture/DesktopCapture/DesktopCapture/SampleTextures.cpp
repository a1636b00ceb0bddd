#include "DesktopCapture/SampleTextures.h"
#include "ComResult.h"

namespace DesktopCapture {
namespace {

bool GetTexture(IMFSample *sample, CComPtr<ID3D11Texture2D> &texture, UINT *subresource, bool must) {
  if (sample == nullptr) AtlThrow(E_POINTER);
  CComPtr<IMFMediaBuffer> buffer;
  Check(sample->GetBufferByIndex(0, &buffer));
  CComPtr<IMFDXGIBuffer> dxgi;
  if (FAILED(buffer->QueryInterface(uuid_of<IMFDXGIBuffer>(), reinterpret_cast<void **>(&dxgi))) || !dxgi) {
    if (must) AtlThrow(E_NOINTERFACE);
    return false;
  }
  CComPtr<ID3D11Texture2D> resource;
  Check(dxgi->GetResource(uuid_of<ID3D11Texture2D>(), reinterpret_cast<void **>(&resource)));
  if (subresource != nullptr) Check(dxgi->GetSubresourceIndex(subresource));
  texture = resource;
  return true;
}

}  // namespace

void GetSampleTexture(IMFSample *sample, CComPtr<ID3D11Texture2D> &texture, UINT *subresource) {
  (void)GetTexture(sample, texture, subresource, true);
}

bool TryGetSampleTexture(IMFSample *sample, CComPtr<ID3D11Texture2D> &texture, UINT *subresource) {
  return GetTexture(sample, texture, subresource, false);
}

bool CopyAttribute(IMFAttributes *from, IMFAttributes *to, REFGUID key) {
  PROPVARIANT value;
  PropVariantInit(&value);
  if (FAILED(from->GetItem(key, &value))) return false;
  const HRESULT hr = to->SetItem(key, value);
  PropVariantClear(&value);
  Check(hr);
  return true;
}

}  // namespace DesktopCapture
