#pragma once
// Throwing accessors the DXGI video transforms and the encoders use on the
// samples they process: the Direct3D 11 texture behind a sample's first
// buffer, and copying one attribute between stores. (The key/value buffers
// they grow are CKeyValueBuffer, KeyValueRecord.h.)
#include "win/atl/atlbase.h"
#include "win/d3d/d3d11.h"
#include "win/mf/mfobjects.h"

namespace DesktopCapture {

// The texture of buffer 0 (IMFDXGIBuffer::GetResource) and, when asked for,
// its subresource index. A buffer that is not a DXGI buffer raises
// E_NOINTERFACE; other failures are raised unchanged.
void GetSampleTexture(IMFSample *sample, CComPtr<ID3D11Texture2D> &texture, UINT *subresource = nullptr);
// The same, answering false for a buffer that is not a DXGI buffer.
bool TryGetSampleTexture(IMFSample *sample, CComPtr<ID3D11Texture2D> &texture, UINT *subresource = nullptr);

// When `from` holds the attribute, sets it on `to` and answers true;
// otherwise false. A failing SetItem is raised.
bool CopyAttribute(IMFAttributes *from, IMFAttributes *to, REFGUID key);

}  // namespace DesktopCapture
