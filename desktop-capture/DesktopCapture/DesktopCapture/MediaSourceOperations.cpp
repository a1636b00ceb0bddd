#include "DesktopCapture/MediaSourceOperations.h"

#include "DesktopCapture/MfUtilities.h"

namespace DesktopCapture {

void QueueMediaEvent(IMFMediaEventQueue *queue, MediaEventType type, HRESULT status, const PROPVARIANT *value) {
  if (queue == nullptr) return;
  const HRESULT hr = queue->QueueEventParamVar(type, GUID_NULL, status, value);
  if (FAILED(hr) && hr != MF_E_SHUTDOWN) AtlThrow(hr);
}

HRESULT CheckStartArguments(IMFPresentationDescriptor *descriptor, const GUID *time_format,
                            const PROPVARIANT *position) {
  if (descriptor == nullptr || position == nullptr) return E_INVALIDARG;
  if ((time_format != nullptr && *time_format != GUID_NULL) || (position->vt != VT_EMPTY && position->vt != VT_I8)) {
    return MF_E_UNSUPPORTED_TIME_FORMAT;
  }
  return S_OK;
}

void GetSingleSelectedStream(IMFPresentationDescriptor *descriptor, const CStreamSelectionCodes &codes,
                             CComPtr<IMFStreamDescriptor> &out) {
  out.Release();
  CInterfaceArray<IMFStreamDescriptor> all;
  CAtlArray<IMFStreamDescriptor *> selected;
  struct CRelease {
    CInterfaceArray<IMFStreamDescriptor> &array;
    ~CRelease() { ReleaseInterfaceArray(array); }
  } release{all};
  DWORD count = 0;
  const HRESULT read = ResultOfAction([&] { count = GetSelectedStreamDescriptors(descriptor, all, selected); });
  if (FAILED(read)) AtlThrow(codes.descriptors_failed != S_OK ? codes.descriptors_failed : read);
  if (count == 0 && codes.no_stream != S_OK) AtlThrow(codes.no_stream);
  if (count != 1 || selected.GetCount() != 1) AtlThrow(codes.not_one_selected);
  IMFStreamDescriptor *stream = all[0];
  DWORD id = 0;
  CheckResult(stream->GetStreamIdentifier(&id));
  if (id != 0) AtlThrow(codes.wrong_identifier);
  if (selected[0] != stream) AtlThrow(codes.not_selected);
  out = stream;
}

PROPVARIANT TimeValue(LONGLONG time) {
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_I8;
  value.hVal = time;
  return value;
}

}  // namespace DesktopCapture
