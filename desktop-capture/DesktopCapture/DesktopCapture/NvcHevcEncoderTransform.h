#pragma once
// CNvcHevcEncoderTransform: the engine's HEVC (Main) encoder on NVIDIA
// adapters. It is the H.264 transform with the HEVC codec face: the same
// slots, events, in-flight slots and key/value entries ('NVC3' carries the
// first 176 bytes of the HEVC configuration), with its own class
// identifier, its own failure codes and these differences: no bitrate
// scaler, always the Main profile, constant QP by the HEVC quality rule,
// constant bitrate with peak and buffer only from the relative values, and
// VPS, SPS and PPS in its sequence header.
#include "DesktopCapture/NvencH264Transform.h"

namespace DesktopCapture {

inline constexpr CNvcCodecFace kNvcHevcFace{true,
                                            NV_ENC_CODEC_HEVC_GUID,
                                            MFVideoFormat_HEVC,
                                            kNvcHevcOpenWhileStreaming,
                                            kNvcHevcNoDeviceManager,
                                            kNvcHevcRuntimeNotLoaded,
                                            kNvcHevcOutputWithoutFrameSize,
                                            kNvcHevcOutputWithoutFrameRate,
                                            static_cast<HRESULT>(0xA7650711),   // not streaming
                                            static_cast<HRESULT>(0xA7650720),   // input past the maximum size
                                            static_cast<HRESULT>(0xA7650799),   // memory input without a size
                                            static_cast<HRESULT>(0xA76507A2),   // NV12 stride below 1
                                            static_cast<HRESULT>(0xA76507A3),   // NV12 stride below the width
                                            static_cast<HRESULT>(0xA76507B7),   // RGB stride below 1
                                            static_cast<HRESULT>(0xA76507B8),   // RGB stride below 4 x width
                                            static_cast<HRESULT>(0xA76507C6),   // memory input of another subtype
                                            static_cast<HRESULT>(0xA7650816),   // an output without a slot
                                            static_cast<HRESULT>(0xA76508C2)};  // a completion for no slot

class CNvcHevcEncoderTransform : public CNvcEncoderTransform {
 public:
  using CActivate = CEncoderActivateT<CNvcHevcEncoderTransform>;

  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return QueryShellInterface<IPrimitiveContextText>(iid, out, CLSID_CNvcHevcEncoderTransform);
  }

 protected:
  CNvcHevcEncoderTransform() : CNvcEncoderTransform(kNvcHevcFace) {}
  ~CNvcHevcEncoderTransform() override = default;
};

}  // namespace DesktopCapture
