#pragma once
// How the Intel H.264 encoder transform configures Intel's media runtime: its
// input description, the session on the device manager's device, the
// encoder parameters derived from its media types and codec values, the
// decision for VPP's conversion to NV12, the encoder's initialisation, its
// reset for a new size or new encoding parameters, and the sequence header
// of the output type. CInmEncoderCore holds the members these routines work
// on; the transform derives from it and calls them under its object lock.
#include <cstdint>
#include <optional>
#include <vector>

#include "DesktopCapture/CodecApiStore.h"
#include "DesktopCapture/ErrorInfo.h"
#include "DesktopCapture/Inm.h"
#include "win/mf/dxgi_manager.h"
#include "win/mf/mfobjects.h"

namespace DesktopCapture {

inline constexpr HRESULT kInmOpenWhileStreaming = EngineFailure(0x025B);
inline constexpr HRESULT kInmNoDeviceManager = EngineFailure(0x025E);
inline constexpr HRESULT kInmRuntimeUnusable = EngineFailure(0x026B);
inline constexpr HRESULT kInmOutputWithoutFrameSize = EngineFailure(0x03C3);
inline constexpr HRESULT kInmOutputWithoutFrameRate = EngineFailure(0x03D1);
inline constexpr HRESULT kInmInvalidProfile = EngineFailure(0x040D);

struct CInmInputDescription {
  GUID subtype{};
  UINT32 dxgiFormat = 0;
  mfxU32 fourCC = 0;
  mfxU16 chromaFormat = 0;
  UINT32 pitch = 0;
};

class CInmEncoderCore {
 public:
  CInmEncoderCore(CCodecApiStore &codecValues, CComPtr<IMFDXGIDeviceManager> &deviceManager)
      : m_codecValues(codecValues), m_manager(deviceManager) {}
  CInmEncoderCore(const CInmEncoderCore &) = delete;
  CInmEncoderCore &operator=(const CInmEncoderCore &) = delete;
  virtual ~CInmEncoderCore() { CloseEncoder(); }

  // Whether the type can be encoded; its subtype must be readable.
  static bool DescribeInputType(IMFMediaType *type, CInmInputDescription &description);
  // Opens a session on the device manager's device unless the encoder has one.
  void InitializeSession(UINT32 *vendorId = nullptr);
  // ENCODE and VPP closed, their surfaces and the session let go.
  void CloseEncoder();
  // Without force nothing happens once configured; with force a configured
  // encoder is closed and made again.
  void ConfigureEncoder(bool force);
  void ConfigureRateControl(mfxVideoParam &parameters, UINT32 bitrate);
  void PrepareVideoProcessing(mfxVideoParam &parameters);
  void CreateProcessingPool(mfxVideoParam &vppParameters, mfxU16 extra);
  void InitializeEncoder(mfxVideoParam &parameters);
  // A copy of current with the encoder's sequence header, when it differs.
  bool UpdateSequenceHeader(IMFMediaType *current, CComPtr<IMFMediaType> &result);
  // Reconfigures the running encoder for a new input type and/or new
  // encoding parameters (either may be null); a new output type when the
  // sequence header changed.
  bool ResetEncoder(IMFMediaType *newInputType, IMFAttributes *newParameters, CComPtr<IMFMediaType> &newOutputType);

  bool IsConfigured() const { return m_configured; }
  bool UsesVideoProcessing() const { return m_vpp.GetSession() != nullptr; }
  const mfxVideoParam &EncoderParameters() const { return m_encoderParameters; }
  const mfxVideoParam &VideoProcessingParameters() const { return m_vppParameters; }
  const std::vector<mfxFrameSurface1> &ProcessingSurfaces() const { return m_processingSurfaces; }
  const mfxVersion &RuntimeVersion() const;
  Inm::CApi *Session() const { return m_api; }

 protected:
  // The registrations of this encoder's input textures carry this owner.
  const void *SurfaceOwner() const { return this; }

  CCodecApiStore &m_codecValues;
  CComPtr<IMFDXGIDeviceManager> &m_manager;
  CComPtr<IMFAttributes> m_attributes;  // the transform's store (intra refresh)
  CComPtr<IMFMediaType> m_inputType;
  CComPtr<IMFMediaType> m_outputType;
  CInmInputDescription m_input;
  int m_videoProcessingMode = 0;
  bool m_lowLatency = false;
  DWORD m_workQueue = 0;  // non-zero while streaming

  CComPtr<CComObject<Inm::CApi>> m_api;
  CMfxVideoEncode m_encode;
  CMfxVideoProcessing m_vpp;
  mfxVideoParam m_encoderParameters{};
  mfxVideoParam m_vppParameters{};
  // The output surfaces of VPP's allocation, one per processing operation.
  std::vector<mfxFrameSurface1> m_processingSurfaces;
  std::uint64_t m_processingGeneration = 0;  // raised whenever those surfaces change
  bool m_configured = false;
  bool m_reinitialised = false;
  bool m_frameInfoSupported = false;
  UINT32 m_framesInVpp = 0;
  UINT32 m_framesInEncoder = 0;

 private:
  void ReleaseEncoderObjects();
};

}  // namespace DesktopCapture
