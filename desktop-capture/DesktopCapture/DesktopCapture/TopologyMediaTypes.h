#pragma once
// The media types the pipeline construction builds: the encoder's output
// type (H.264 or HEVC), the NV12 type of a colour conversion and the type of
// a scaled frame. Failing Media Foundation calls are raised as their
// HRESULT.
#include "DesktopCapture/PropertyMap.h"
#include "win/atl/atlbase.h"
#include "win/mf/mfobjects.h"

namespace DesktopCapture {

// The encoder's default mean bitrate (MF_MT_AVG_BITRATE).
inline constexpr UINT32 kDefaultEncoderBitrate = 5120000;

// Video of `subtype` at 5,120,000 bits per second, progressive, with the
// input type's frame size, pixel aspect ratio and frame rate (each when
// present). MF_MT_MAXIMAL_FRAME_SIZE is set only when the input has a frame
// size and both "MF_MT_MAXIMAL_FRAME_WIDTH" and "MF_MT_MAXIMAL_FRAME_HEIGHT"
// are in the bag (converted to VT_I4).
CComPtr<IMFMediaType> CreateEncoderOutputType(IMFMediaType *input, const GUID &subtype,
                                              const CPropertyMap &properties);

// NV12 video with the type's frame size, pixel aspect ratio, interlace mode
// and frame rate (each when present), fixed-size, independent samples.
CComPtr<IMFMediaType> CreateNv12MediaType(IMFMediaType *type);

// A copy of the type at width x height, square pixels, with the image size
// of its subtype as MF_MT_SAMPLE_SIZE.
CComPtr<IMFMediaType> CreateScaledMediaType(IMFMediaType *type, UINT32 width, UINT32 height);

// A copy of the type with another frame size and square pixels (what the
// encoder is given when the pipeline scales).
CComPtr<IMFMediaType> WithFrameSize(IMFMediaType *type, UINT32 width, UINT32 height);

}  // namespace DesktopCapture
