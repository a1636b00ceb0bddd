#pragma once
// How the AMD H.264 and HEVC encoder transforms configure AMF: the context
// and the encoder component ("AMFVideoEncoderVCE_AVC" or
// "AMFVideoEncoderHW_HEVC") on the device manager's device,
// its input description and type check, the encoder properties derived from
// its media types and codec values, rate control and constant QP, the
// sequence header it publishes on its output type, and the release of it
// all. CAmaEncoderCore holds the members these routines work on; the
// transform derives from it and calls them under its object lock.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "DesktopCapture/AmaApi.h"
#include "DesktopCapture/BitrateScaler.h"
#include "DesktopCapture/CodecApiStore.h"
#include "DesktopCapture/ErrorInfo.h"
#include "win/amf/video_encoder_avc.h"
#include "win/amf/video_encoder_hevc.h"
#include "win/atl/atlstr.h"
#include "win/d3d/d3d11.h"
#include "win/mf/dxgi_manager.h"
#include "win/mf/mfobjects.h"

namespace DesktopCapture {

inline constexpr HRESULT kAmaCreateWhileStreaming = EngineFailure(0x0243);
inline constexpr HRESULT kAmaNoDeviceManager = EngineFailure(0x0246);
inline constexpr HRESULT kAmaRuntimeUnusable = EngineFailure(0x0256);
inline constexpr HRESULT kAmaRateControlWithoutFrameRate = EngineFailure(0x02A4);
inline constexpr HRESULT kAmaOutputWithoutFrameSize = EngineFailure(0x02EE);
inline constexpr HRESULT kAmaOutputWithoutFrameRate = EngineFailure(0x02F0);
inline constexpr HRESULT kAmaUnsupportedProfile = EngineFailure(0x0329);

// What sets one AMD transform apart inside the code both share: its
// component and the names it reads and sets per frame, its output subtype
// and its own failure codes.
struct CAmaCodecFace {
  bool hevc;
  const wchar_t *component;
  GUID subtype;
  const wchar_t *frameSize;
  const wchar_t *rateControlMethod;
  const wchar_t *forcePictureType;
  const wchar_t *outputDataType;
  HRESULT createWhileStreaming;
  HRESULT noDeviceManager;
  HRESULT runtimeUnusable;
  HRESULT rateControlWithoutFrameRate;
  HRESULT outputWithoutFrameSize;
  HRESULT outputWithoutFrameRate;
  HRESULT outputWithoutEntry;
  HRESULT notStreaming;
  HRESULT outputQueueEmpty;
  HRESULT outputNotReady;
};

// Constant QP for a quality: the engine's quality rule (51 at 0, 24 at 70,
// 16 at 100), kept to the encoder's QP range 0..51. A quality outside 0..100
// would otherwise give a QP outside it (negative for huge ones, a division
// by zero for -565 read as signed).
std::uint32_t AmaQualityToQp(UINT32 quality);

// "HevcGOPSize" for CODECAPI_AVEncMPVGOPSize read as signed: absent or 0
// gives 30, negative 0 (one IDR only), above 1000 gives 1000.
std::int64_t AmaHevcGopSize(std::optional<UINT32> gop);

struct CAmaInputDescription {
  GUID subtype{};
  amf::AMF_SURFACE_FORMAT format = amf::AMF_SURFACE_UNKNOWN;
};

class CAmaEncoderCore {
 public:
  CAmaEncoderCore(CCodecApiStore &codecValues, CComPtr<IMFDXGIDeviceManager> &deviceManager,
                  const CAmaCodecFace &face)
      : m_face(face), m_codecValues(codecValues), m_manager(deviceManager) {}
  CAmaEncoderCore(const CAmaEncoderCore &) = delete;
  CAmaEncoderCore &operator=(const CAmaEncoderCore &) = delete;
  ~CAmaEncoderCore();

  // Whether the type can be encoded; its subtype must be readable.
  static bool DescribeInputType(CAmaInputDescription &description, IMFMediaType *type);
  // Equal non-zero frame sizes, matching pixel aspect ratios, progressive
  // (for HEVC also MFVideoInterlace_MixedInterlaceOrProgressive, 7).
  static bool AreTypesCompatible(IMFMediaType *first, IMFMediaType *second, bool hevc = false);

  // Creates the context and the component unless they exist.
  void CreateEncoderComponent(UINT32 *vendorId = nullptr);
  // Without force nothing happens once configured; with force it starts
  // over on a new component.
  void ConfigureEncoder(bool force);
  void ConfigureRateControl(UINT32 bitrate);
  // Quality (the default) or constant bitrate, as the codec values ask;
  // the bitrate configured, if any.
  std::optional<UINT32> ConfigureRateControlMode();
  // Constant QP from a quality (HEVC: by the HEVC rule, QP for I and P).
  void SetQuality(UINT32 quality);
  void SetConstantQp(UINT32 qp);
  // A copy of current with the encoder's "ExtraData" as its sequence
  // header, when it differs or force is given. Missing or non-buffer
  // "ExtraData" keeps the current header (a copy is still made with force).
  bool UpdateSequenceHeader(IMFMediaType *current, CComPtr<IMFMediaType> &result, bool force);
  void TerminateEncoder();

  bool IsConfigured() const { return m_configured; }
  amf::AMFComponent *Component() const { return m_component; }
  const std::vector<CStringW> &RuntimeVersionTexts() const { return m_versionTexts; }

 protected:
  using CSurfaceCache = std::unordered_map<ID3D11Texture2D *, amf::AMFInterfacePtr_T<amf::AMFSurface>>;

  // Component properties: `checked` throws a failed setting, otherwise the
  // result is returned.
  amf::AMF_RESULT SetInt64(const wchar_t *name, std::int64_t value, bool checked = true);
  amf::AMF_RESULT SetBool(const wchar_t *name, bool value, bool checked = true);
  void SetSize(const wchar_t *name, UINT32 width, UINT32 height);
  void RebuildVersionTexts();
  void ConfigureHevcEncoder();
  void ConfigureHevcRateControl(UINT32 bitrate);

  const CAmaCodecFace &m_face;

  CCodecApiStore &m_codecValues;
  // The owner's device manager (the transform keeps it).
  CComPtr<IMFDXGIDeviceManager> &m_manager;
  CComPtr<IMFAttributes> m_attributes;
  CComPtr<IMFMediaType> m_inputType;
  CComPtr<IMFMediaType> m_outputType;
  CComPtr<ID3D11Device> m_device;
  CAmaInputDescription m_input;
  CComPtr<CComObject<Ama::CApi>> m_api;
  amf::AMFInterfacePtr_T<amf::AMFContext> m_context;
  amf::AMFInterfacePtr_T<amf::AMFComponent> m_component;
  std::vector<CStringW> m_versionTexts;
  bool m_configured = false;
  std::uint64_t m_queueLimit = 0;
  bool m_reportFrameRate = false;
  CBitrateScaler m_bitrateScaler;
  DWORD m_workQueue = 0;  // non-zero while streaming
  // Surfaces of input textures: the current generation and the previous.
  CSurfaceCache m_surfaces;
  CSurfaceCache m_previousSurfaces;
};

}  // namespace DesktopCapture
