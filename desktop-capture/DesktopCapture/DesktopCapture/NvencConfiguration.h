#pragma once
// How the NVIDIA H.264 and HEVC encoder transforms configure NVENC: their input
// description, opening the encoder on the device manager's device, the
// configuration and initialisation parameters derived from its media types
// and codec values, bitrate changes, and the sequence header it publishes on
// its output type; plus the multiplexer's NVENC properties onto an output
// type. CNvcEncoderCore holds the members these routines work on; the
// transform derives from it and calls them under its object lock.
#include <cstdint>
#include <vector>

#include "DesktopCapture/BitrateScaler.h"
#include "DesktopCapture/CodecApiStore.h"
#include "DesktopCapture/ErrorInfo.h"
#include "DesktopCapture/Nvc.h"
#include "DesktopCapture/PropertyMap.h"
#include "win/atl/atlstr.h"
#include "win/mf/dxgi_manager.h"
#include "win/mf/mfobjects.h"

namespace DesktopCapture {

inline constexpr HRESULT kNvcOpenWhileStreaming = EngineFailure(0x01D6);
inline constexpr HRESULT kNvcNoDeviceManager = EngineFailure(0x01D8);
inline constexpr HRESULT kNvcRuntimeNotLoaded = EngineFailure(0x01E5);
inline constexpr HRESULT kNvcOutputWithoutFrameSize = EngineFailure(0x021E);
inline constexpr HRESULT kNvcOutputWithoutFrameRate = EngineFailure(0x0220);
inline constexpr HRESULT kNvcVbvWithoutFrameRate = EngineFailure(0x038B);

// The HEVC transform's own codes for the same checks.
inline constexpr HRESULT kNvcHevcOpenWhileStreaming = static_cast<HRESULT>(0xA765019D);
inline constexpr HRESULT kNvcHevcNoDeviceManager = static_cast<HRESULT>(0xA765019F);
inline constexpr HRESULT kNvcHevcRuntimeNotLoaded = static_cast<HRESULT>(0xA76501AC);
inline constexpr HRESULT kNvcHevcOutputWithoutFrameSize = static_cast<HRESULT>(0xA76501E5);
inline constexpr HRESULT kNvcHevcOutputWithoutFrameRate = static_cast<HRESULT>(0xA76501E7);
inline constexpr HRESULT kNvcHevcCbrWithoutFrameRate = static_cast<HRESULT>(0xA7650276);
inline constexpr HRESULT kHevcTooManyNalUnits = static_cast<HRESULT>(0xA7650F8E);

// What sets one NVIDIA transform apart inside the code both share: its
// codec, its output subtype and its own failure codes.
struct CNvcCodecFace {
  bool hevc;
  GUID encodeGuid;
  GUID subtype;
  HRESULT openWhileStreaming;
  HRESULT noDeviceManager;
  HRESULT runtimeNotLoaded;
  HRESULT outputWithoutFrameSize;
  HRESULT outputWithoutFrameRate;
  HRESULT notStreaming;
  HRESULT inputTooLarge;
  HRESULT inputWithoutFrameSize;
  HRESULT nv12StrideBelowOne;
  HRESULT nv12StrideBelowWidth;
  HRESULT rgbStrideBelowOne;
  HRESULT rgbStrideBelowWidth;
  HRESULT unsupportedMemoryInput;
  HRESULT outputWithoutSlot;
  HRESULT unknownCompletion;
};

// The multiplexer's "MF_MT_NV_ProfileIdentifier" and "MF_MT_NV_PresetIdentifier"
// (GUIDs in registry form) onto the output type. A value that is no GUID is
// refused with E_INVALIDARG rather than dropped: the caller asked for a
// profile or preset it would otherwise silently not get.
void ApplyNvencMediaTypeProperties(CComPtr<IMFMediaType> &type, const CPropertyMap &properties);

// Constant QP for a quality 0..100 (51 at 0, 16 at 100). Quality is read as
// a signed number; a result that is not finite or does not fit an int
// saturates to the int range.
int MapQualityToQp(UINT32 quality);

// Constant QP of the HEVC encoders for a quality: trunc((10^(466 / (q + 417))
// - 8) x 10 + 0.5) with q read as signed (51 at 0, 20 at 50, 11 at 70, 0 at
// 99 and 100). Outside 0..100 the rule divides by zero (-417) or leaves the
// QP range, and the unsigned value the encoders take would wrap: a result
// that is not finite or not within 0..51 saturates to 0 or 51.
std::uint32_t MapHevcQualityToQp(UINT32 quality);

// The HEVC form of the sequence header blob (VPS, SPS and PPS): a start code
// counts only where at least 5 bytes remain, the scan goes on 5 bytes after
// a start code's first byte, and more than 32 units throw kHevcTooManyNalUnits.
std::vector<std::uint8_t> BuildHevcSequenceHeader(const std::uint8_t *payload, std::size_t length);

// The sequence header blob of MF_MT_MPEG_SEQUENCE_HEADER from NVENC's
// Annex-B parameter sets: each NAL unit as a 2-byte big-endian length and
// its bytes. More than 32 units throw kTooManyNalUnits.
std::vector<std::uint8_t> BuildSequenceHeader(const std::uint8_t *payload, std::size_t length);

struct CNvcInputDescription {
  GUID subtype{};
  UINT32 dxgiFormat = 0;
  NV_ENC_BUFFER_FORMAT bufferFormat = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  UINT32 pitch = 0;
};

class CNvcEncoderCore {
 public:
  CNvcEncoderCore(CCodecApiStore &codecValues, CComPtr<IMFDXGIDeviceManager> &deviceManager,
                  const CNvcCodecFace &face)
      : m_face(face), m_codecValues(codecValues), m_manager(deviceManager) {}
  CNvcEncoderCore(const CNvcEncoderCore &) = delete;
  CNvcEncoderCore &operator=(const CNvcEncoderCore &) = delete;

  // Whether the type can be encoded; its subtype must be readable.
  static bool DescribeInputType(CNvcInputDescription &description, IMFMediaType *type);
  // Opens an encoder on the device manager's device unless one is open.
  void OpenSession(UINT32 *vendorId = nullptr);
  void DestroyEncoder();
  // Without force nothing happens once the encoder is configured.
  void InitializeEncoder(bool force);
  void InitializeHevcEncoder();
  // The initialisation both codecs share: the size, aspect ratio, rate and
  // largest size of the output type, asynchronous encoding, picture types
  // decided by the encoder.
  NV_ENC_INITIALIZE_PARAMS MakeInitializeParams(const GUID &codec, const GUID &preset, UINT32 width, UINT32 height,
                                                UINT32 numerator, UINT32 denominator, NV_ENC_CONFIG &config) const;
  void ConfigureVbv(NV_ENC_CONFIG &config, UINT32 mean);
  // The HEVC transform's constant-bitrate rule: peak and buffer only from
  // the relative values given (or low latency), none from the preset.
  void ConfigureHevcCbr(NV_ENC_CONFIG &config, UINT32 mean, UINT32 numerator, UINT32 denominator, bool lowLatency);
  // Reconfigures without reset for a new mean bitrate (HEVC: the mean
  // alone, peak and buffer stay).
  void UpdateBitrate(UINT32 mean);
  // A copy of base with the current sequence header, when it differs.
  bool UpdateSequenceHeader(IMFMediaType *base, CComPtr<IMFMediaType> &result);

  bool IsConfigured() const { return m_config.version != 0; }
  const NV_ENC_CONFIG &Configuration() const { return m_config; }
  const NV_ENC_INITIALIZE_PARAMS &InitializeParams() const { return m_initParams; }
  const std::vector<CStringW> &RuntimeVersionTexts() const { return m_versionTexts; }

 protected:
  void QueryDriverVersion();
  // A forced re-initialisation starts over on a new encoder; the context
  // then names the adapter and what its encoder offers for the codec.
  void ReopenForInitialization(CSupportErrorInfoBase::CTextErrorContext &adapterContext);

  const CNvcCodecFace &m_face;

  CCodecApiStore &m_codecValues;
  // The owner's device manager (the transform keeps it).
  CComPtr<IMFDXGIDeviceManager> &m_manager;
  CComPtr<IMFAttributes> m_attributes;
  CComPtr<IMFMediaType> m_inputType;
  CComPtr<IMFMediaType> m_outputType;
  CNvcInputDescription m_input;
  Nvc::CEncodeSession m_session;
  NV_ENC_CONFIG m_config{};
  NV_ENC_INITIALIZE_PARAMS m_initParams{};
  bool m_firstOutput = false;
  CBitrateScaler m_bitrateScaler;
  std::vector<CStringW> m_versionTexts;
  DWORD m_workQueue = 0;  // non-zero while streaming
};

}  // namespace DesktopCapture
