#pragma once
// The instantiation probe: which H.264 profiles (or whether HEVC) an encoder
// really takes at a frame size and rate, with the parameter sets it
// publishes for each, as codec data (every NAL unit behind its length as 4
// big-endian bytes, no start codes).
#include <functional>
#include <vector>

#include "DesktopCapture/VideoInputEncoders.h"

namespace DesktopCapture {

// Thrown by the asynchronous transforms' format-change drain.
inline constexpr HRESULT kProbeNoStreamChange = static_cast<HRESULT>(0xA7650232);
inline constexpr HRESULT kProbeNoAvailableType = static_cast<HRESULT>(0xA7650235);
// Thrown by the cross-adapter probe (kept with it).
inline constexpr HRESULT kProbeFirstEventNotNeedInput = static_cast<HRESULT>(0xA76505CB);
inline constexpr HRESULT kProbeEventNotHaveOutput = static_cast<HRESULT>(0xA76505E5);
inline constexpr HRESULT kProbeNoOutputSample = static_cast<HRESULT>(0xA76505EC);
inline constexpr HRESULT kProbeTargetManagerRefused = static_cast<HRESULT>(0xA765058C);

// A sequence header in either form (start codes, or 2-byte big-endian
// lengths) as codec data.
std::vector<BYTE> ExtractCodecData(const BYTE *blob, std::size_t size);

using CodecDataVariantSink =
    std::function<void(const CStringW &name, const std::vector<BYTE> &codec_data, const CAttributeMap &attributes)>;

// Reports the variants the encoder accepts; failures are raised. The
// adapter is the entry's, or the video input's for an entry without one.
void ProbeEncoder(const VideoEncoderItem &entry, IVideoInput *input, LONG width, LONG height, double frame_rate,
                  const CodecDataVariantSink &sink);

}  // namespace DesktopCapture
