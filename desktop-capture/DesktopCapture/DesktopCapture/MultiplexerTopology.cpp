// Building and releasing a multiplexer's pipeline: not built yet, every
// entry refuses with E_NOTIMPL (the output types are null).
#include "DesktopCapture/Multiplexer.h"

namespace DesktopCapture {

void CMultiplexer::CreateMediaSession() { AtlThrow(E_NOTIMPL); }

void CMultiplexer::ReleaseMediaSession() { AtlThrow(E_NOTIMPL); }

// No output type yet: binding a context still works.
CComPtr<IMFMediaType> CMultiplexer::CreateH264OutputType(IMFMediaType *) { return nullptr; }

CComPtr<IMFMediaType> CMultiplexer::CreateHevcOutputType(IMFMediaType *) { return nullptr; }

void CMultiplexer::ResolveVideoInputEncoder(CComPtr<IVideoInputEncoder> &, CComPtr<IVideoInputEncoderCodecDataVariant> &) {
  AtlThrow(E_NOTIMPL);
}

CStringW CMultiplexer::GetEncoderClassName(REFGUID) { AtlThrow(E_NOTIMPL); }

CStringW CMultiplexer::FormatEncoderContext() { AtlThrow(E_NOTIMPL); }

}  // namespace DesktopCapture
