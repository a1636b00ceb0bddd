// The multiplexer's output path: the byte stream sinks write to, the
// session site that feeds frames in, and the data accumulator.
#include "DesktopCapture/MultiplexerOutput.h"

#include "DesktopCapture/Multiplexer.h"

namespace DesktopCapture {

template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::CreateInstance(CComObject<CByteStreamT> **out) {
  return CComObject<CByteStreamT>::CreateInstance(out);
}
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::_InternalQueryInterface(REFIID iid, void **out) {
  return AtlQueryInterfaces<CByteStreamT, IMFByteStream, IMFSampleOutputStream, IMFGetService, IInternalByteStream>(
      this, iid, out);
}
template <typename Owner, typename Position>
void CByteStreamT<Owner, Position>::SetOwner(Owner *, Position) {}
template <typename Owner, typename Position>
void CByteStreamT<Owner, Position>::SetKeyFrameByteInterval(Position) {}
template <typename Owner, typename Position>
bool CByteStreamT<Owner, Position>::TakeKeyFrameDue() { return false; }
template <typename Owner, typename Position>
Position CByteStreamT<Owner, Position>::GetPosition() { return 0; }
template <typename Owner, typename Position>
CStringW CByteStreamT<Owner, Position>::FormatText() { return CStringW(); }
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::GetCapabilities(DWORD *) { return E_NOTIMPL; }
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::GetLength(QWORD *) { return E_NOTIMPL; }
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::SetLength(QWORD) { return E_NOTIMPL; }
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::GetCurrentPosition(QWORD *) { return E_NOTIMPL; }
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::SetCurrentPosition(QWORD) { return E_NOTIMPL; }
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::IsEndOfStream(BOOL *) { return E_NOTIMPL; }
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::Read(BYTE *, ULONG, ULONG *) { return E_NOTIMPL; }
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::BeginRead(BYTE *, ULONG, IMFAsyncCallback *, IUnknown *) { return E_NOTIMPL; }
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::EndRead(IMFAsyncResult *, ULONG *) { return E_NOTIMPL; }
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::Write(const BYTE *, ULONG, ULONG *) { return E_NOTIMPL; }
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::BeginWrite(const BYTE *, ULONG, IMFAsyncCallback *, IUnknown *) {
  return E_NOTIMPL;
}
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::EndWrite(IMFAsyncResult *, ULONG *) { return E_NOTIMPL; }
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::Seek(MFBYTESTREAM_SEEK_ORIGIN, LONGLONG, DWORD, QWORD *) { return E_NOTIMPL; }
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::Flush() { return S_OK; }
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::Close() { return S_OK; }
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::BeginWriteSample(IMFSample *, IMFAsyncCallback *, IUnknown *) {
  return E_NOTIMPL;
}
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::EndWriteSample(IMFAsyncResult *) { return E_NOTIMPL; }
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::GetService(REFGUID, REFIID, LPVOID *) { return E_NOTIMPL; }
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::WriteRequest(const SWriteRequest *) { return E_NOTIMPL; }

template class CByteStreamT<CMultiplexer, LONGLONG>;

}  // namespace DesktopCapture
