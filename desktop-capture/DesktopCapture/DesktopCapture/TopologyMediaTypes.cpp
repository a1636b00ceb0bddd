#include "DesktopCapture/TopologyMediaTypes.h"

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/EngineGuids.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {

namespace {

constexpr UINT64 Pack(UINT32 high, UINT32 low) { return (static_cast<UINT64>(high) << 32) | low; }

// Copies one attribute when the source has it.
void CopyItem(IMFMediaType *from, IMFMediaType *to, const GUID &key) {
  PROPVARIANT value;
  PropVariantInit(&value);
  if (SUCCEEDED(from->GetItem(key, &value))) {
    const HRESULT hr = to->SetItem(key, value);
    PropVariantClear(&value);
    CheckResult(hr);
  }
}

CComPtr<IMFMediaType> Clone(IMFMediaType *type) {
  CComPtr<IMFMediaType> copy;
  CheckResult(MFCreateMediaType(&copy));
  CheckResult(type->CopyAllItems(copy));
  return copy;
}

}  // namespace

CComPtr<IMFMediaType> CreateEncoderOutputType(IMFMediaType *input, const GUID &subtype,
                                              const CPropertyMap &properties) {
  CComPtr<IMFMediaType> type;
  CheckResult(MFCreateMediaType(&type));
  CheckResult(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
  CheckResult(type->SetGUID(MF_MT_SUBTYPE, subtype));
  CheckResult(type->SetUINT32(MF_MT_AVG_BITRATE, kDefaultEncoderBitrate));
  UINT64 frame_size = 0;
  if (SUCCEEDED(input->GetUINT64(MF_MT_FRAME_SIZE, &frame_size))) {
    CheckResult(type->SetUINT64(MF_MT_FRAME_SIZE, frame_size));
    LONG width = 0;
    LONG height = 0;
    if (properties.GetInt32(u"MF_MT_MAXIMAL_FRAME_WIDTH", &width) &&
        properties.GetInt32(u"MF_MT_MAXIMAL_FRAME_HEIGHT", &height)) {
      CheckResult(type->SetUINT64(MF_MT_MAXIMAL_FRAME_SIZE,
                                  Pack(static_cast<UINT32>(width), static_cast<UINT32>(height))));
    }
  }
  CopyItem(input, type, MF_MT_PIXEL_ASPECT_RATIO);
  CheckResult(type->SetUINT32(MF_MT_INTERLACE_MODE, 2));  // progressive
  CopyItem(input, type, MF_MT_FRAME_RATE);
  return type;
}

CComPtr<IMFMediaType> CreateNv12MediaType(IMFMediaType *from) {
  CComPtr<IMFMediaType> type;
  CheckResult(MFCreateMediaType(&type));
  CheckResult(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
  CheckResult(type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12));
  for (const GUID &key : {MF_MT_FRAME_SIZE, MF_MT_PIXEL_ASPECT_RATIO, MF_MT_INTERLACE_MODE, MF_MT_FRAME_RATE}) {
    CopyItem(from, type, key);
  }
  CheckResult(type->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1));
  CheckResult(type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1));
  return type;
}

CComPtr<IMFMediaType> CreateScaledMediaType(IMFMediaType *from, UINT32 width, UINT32 height) {
  CComPtr<IMFMediaType> type = WithFrameSize(from, width, height);
  GUID subtype = GUID_NULL;
  CheckResult(type->GetGUID(MF_MT_SUBTYPE, &subtype));
  UINT32 size = 0;
  CheckResult(MFCalculateImageSize(subtype, width, height, &size));
  CheckResult(type->SetUINT32(MF_MT_SAMPLE_SIZE, size));
  return type;
}

CComPtr<IMFMediaType> WithFrameSize(IMFMediaType *from, UINT32 width, UINT32 height) {
  CComPtr<IMFMediaType> type = Clone(from);
  CheckResult(type->SetUINT64(MF_MT_FRAME_SIZE, Pack(width, height)));
  CheckResult(type->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, Pack(1, 1)));
  return type;
}

}  // namespace DesktopCapture
