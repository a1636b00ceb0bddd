#pragma once
// Small Direct3D helpers: keyed mutexes of textures, a resource's device and
// a device's immediate context, and opening a texture on another device of
// the same adapter. Failures are raised as CAtlException.
#include "win/atl/atlbase.h"
#include "win/d3d/d3d11.h"

namespace DesktopCapture {

// Replaces the holder's content with the texture's keyed mutex; a null
// texture empties it; a texture without one raises E_NOINTERFACE.
void QueryKeyedMutex(CComPtr<IDXGIKeyedMutex> &holder, ID3D11Texture2D *texture);

// Whether the texture was made with D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
// false for null.
bool HasKeyedMutex(ID3D11Texture2D *texture);

// Empty for null.
CComPtr<ID3D11Device> GetResourceDevice(ID3D11Resource *resource);
CComPtr<ID3D11DeviceContext> GetImmediateContext(ID3D11Device *device);

// The texture as seen by the other device: through a new NT handle (closed
// again on every path) when it was made with
// D3D11_RESOURCE_MISC_SHARED_NTHANDLE, otherwise through its legacy shared
// handle. E_POINTER for a null texture or device, E_NOINTERFACE when either
// lacks the interface needed, and a failing call's HRESULT.
CComPtr<ID3D11Texture2D> OpenSharedTexture(ID3D11Texture2D *texture, ID3D11Device *device);

}  // namespace DesktopCapture
