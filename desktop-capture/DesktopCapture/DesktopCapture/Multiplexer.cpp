// The multiplexer object: its identity and interfaces, binding, control and
// the error conventions of its methods.
#include "DesktopCapture/Multiplexer.h"

namespace DesktopCapture {

CMultiplexer::CMultiplexer() = default;
CMultiplexer::~CMultiplexer() = default;

void CMultiplexer::Fail(HRESULT hr, const CSourceReference &source) {
  FailCheck<CMultiplexerError>(hr, source, &ThrowMultiplexerError);
}

HRESULT CMultiplexer::CreateInstance(IUnknown *, REFIID, void **object) {
  if (object != nullptr) *object = nullptr;
  return E_NOTIMPL;
}

HRESULT CMultiplexer::_InternalQueryInterface(REFIID iid, void **object) {
  return AtlQueryInterfaces<CMultiplexer, IMultiplexer, IDispatch>(this, iid, object);
}

void CMultiplexer::FinalRelease() {}

HRESULT CMultiplexer::deprecated_InitializeFile(BSTR) { return E_NOTIMPL; }
HRESULT CMultiplexer::InitializeSite(ISessionContext *, IUnknown *, IMultiplexerSite *) { return E_NOTIMPL; }
HRESULT CMultiplexer::SetProperty(BSTR, VARIANT) { return E_NOTIMPL; }
HRESULT CMultiplexer::BeginWrite() { return E_NOTIMPL; }
HRESULT CMultiplexer::EndWrite() { return E_NOTIMPL; }
HRESULT CMultiplexer::get_Available(VARIANT_BOOL *) { return E_NOTIMPL; }
HRESULT CMultiplexer::WriteFrame(IUnknown *) { return E_NOTIMPL; }
HRESULT CMultiplexer::get_Encoder(BSTR *) { return E_NOTIMPL; }
HRESULT CMultiplexer::put_Encoder(BSTR) { return E_NOTIMPL; }
HRESULT CMultiplexer::GetProperty(BSTR, VARIANT *) { return E_NOTIMPL; }
HRESULT CMultiplexer::ProbeCrossDeviceTextureTransform(IUnknown *, BSTR, VARIANT_BOOL *) { return E_NOTIMPL; }
HRESULT CMultiplexer::get_Properties(IMultiplexerProperties **) { return E_NOTIMPL; }
HRESULT CMultiplexer::GetKeyValueData(SAFEARRAY **) { return E_NOTIMPL; }
HRESULT CMultiplexer::put_VideoInputEncoder(IVideoInputEncoder *) { return E_NOTIMPL; }
HRESULT CMultiplexer::RestartStream() { return E_NOTIMPL; }
HRESULT CMultiplexer::ForceKeyFrame() { return E_NOTIMPL; }
HRESULT CMultiplexer::put_VideoInputEncoderCodecDataVariant(IVideoInputEncoderCodecDataVariant *) { return E_NOTIMPL; }
HRESULT CMultiplexer::Terminate() { return E_NOTIMPL; }
HRESULT CMultiplexer::GetProduce(IMultiplexerProduce **) { return E_NOTIMPL; }
HRESULT CMultiplexer::SetProduce(IMultiplexerProduce *) { return E_NOTIMPL; }
HRESULT CMultiplexer::GetGUID(DWORD, GUID *) { return E_NOTIMPL; }

void CMultiplexer::NotifyFrame(IMFSample *) { AtlThrow(E_NOTIMPL); }
void CMultiplexer::RequestFrameRepeat(UINT32) { AtlThrow(E_NOTIMPL); }
void CMultiplexer::QueuePointer(CSession::CPointerData *) { AtlThrow(E_NOTIMPL); }
void CMultiplexer::QueueWrite(LONGLONG, const SWriteRequest &) { AtlThrow(E_NOTIMPL); }
bool CMultiplexer::ForceEncoderKeyFrame() { AtlThrow(E_NOTIMPL); }
CComPtr<IMultiplexerSite> CMultiplexer::GetSite() { return nullptr; }
EncoderIdentifierData CMultiplexer::ParseEncoderIdentifier(const WCHAR *) { AtlThrow(E_NOTIMPL); }

}  // namespace DesktopCapture
