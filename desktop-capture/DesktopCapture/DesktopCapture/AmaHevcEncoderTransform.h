#pragma once
// CAmaHevcEncoderTransform: the engine's HEVC encoder on AMD adapters, over
// AMF's "AMFVideoEncoderHW_HEVC". It is the H.264 transform with the HEVC
// codec face: the same slots, frame queue, polling, surface caches and
// key/value entry 'AMAC', with its own class identifier and failure codes
// and these differences: the "Hevc" property sequence (no profile, no
// reference-frame count, no B-frame pattern, no intra refresh, no second
// Init), constant QP by the HEVC quality rule, "HevcRateControlMethod" in
// that component's numbering (set again with every new bitrate), VPS, SPS
// and PPS in its sequence header, mixed interlace accepted, no bitrate
// scaler and no 'AMAR'.
#include "DesktopCapture/AmaH264Transform.h"

namespace DesktopCapture {

inline constexpr CAmaCodecFace kAmaHevcFace{true,
                                            AMFVideoEncoder_HEVC,
                                            MFVideoFormat_HEVC,
                                            AMF_VIDEO_ENCODER_HEVC_FRAMESIZE,
                                            AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD,
                                            AMF_VIDEO_ENCODER_HEVC_FORCE_PICTURE_TYPE,
                                            AMF_VIDEO_ENCODER_HEVC_OUTPUT_DATA_TYPE,
                                            static_cast<HRESULT>(0xA76501F3),   // component while streaming
                                            static_cast<HRESULT>(0xA76501F6),   // no device manager
                                            static_cast<HRESULT>(0xA7650206),   // runtime unusable
                                            static_cast<HRESULT>(0xA7650253),   // rate control without a rate
                                            static_cast<HRESULT>(0xA7650294),   // output without a size
                                            static_cast<HRESULT>(0xA7650296),   // output without a rate
                                            static_cast<HRESULT>(0xA7650528),   // an output without an entry
                                            static_cast<HRESULT>(0xA7650815),   // not streaming
                                            static_cast<HRESULT>(0xA7650852),   // empty frame queue
                                            static_cast<HRESULT>(0xA7650854)};  // oldest entry not ready

class CAmaHevcEncoderTransform : public CAmaEncoderTransform {
 public:
  using CActivate = CEncoderActivateT<CAmaHevcEncoderTransform>;

  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return QueryShellInterface<IPrimitiveContextText>(iid, out, CLSID_CAmaHevcEncoderTransform);
  }

 protected:
  CAmaHevcEncoderTransform() : CAmaEncoderTransform(kAmaHevcFace) {}
  ~CAmaHevcEncoderTransform() override = default;
};

}  // namespace DesktopCapture
