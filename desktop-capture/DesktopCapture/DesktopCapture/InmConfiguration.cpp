/*
 * Turns Media Foundation types and codec values into the parameters of Intel's runtime, and
 * builds, resets and tears down the encoder with its optional VPP stage. ConfigureEncoder drives
 * the set-up: it opens the session, derives the parameters, allocates surfaces, lets
 * PrepareVideoProcessing decide on a conversion to NV12 and then initialises the encoder.
 * ResetEncoder starts from the parameters the runtime last reported in m_encoderParameters, and
 * makes the encoder again when a reset cannot reach the new settings. The session object owns the
 * frame allocator, so surfaces are freed before the session is let go. A generation counter rises
 * with each change of VPP's surfaces, so that holders of copies can notice it.
 */
#include "DesktopCapture/InmConfiguration.h"

#include <algorithm>
#include <cstring>

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/MfUtilities.h"
#include "DesktopCapture/NvencConfiguration.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"
#include "win/mf/mftransform.h"

namespace DesktopCapture {

namespace {

// A codec value as VT_UI4; absent: empty; present but not convertible: the
// conversion's failure is thrown.
std::optional<UINT32> InmCodecUInt32(const CCodecApiStore &store, REFGUID api) {
  CComVariant value;
  if (!store.LookupValue(api, value)) return std::nullopt;
  CComVariant converted;
  Check(VariantChangeType(&converted, &value, 0, VT_UI4));
  return static_cast<UINT32>(converted.ulVal);
}

// A switch among the codec values (low latency): its low 16 bits, as the
// multiplexer may store it as VT_BOOL (VARIANT_TRUE has no VT_UI4 form).
bool InmCodecSwitch(const CCodecApiStore &store, REFGUID api) {
  CComVariant value;
  if (!store.LookupValue(api, value)) return false;
  if (value.vt == VT_BOOL) return value.boolVal != VARIANT_FALSE;
  CComVariant converted;
  Check(VariantChangeType(&converted, &value, 0, VT_I4));
  // A value such as 0x10000 has its low 16 bits clear and counts as off, while 0xFFFF, the 16-bit
  // pattern of VARIANT_TRUE, counts as on.
  return (static_cast<UINT32>(converted.lVal) & 0xFFFF) != 0;
}

// A null type, an absent attribute and one of another kind all give an empty result, so callers
// can fall back to the codec values.
std::optional<UINT32> InmTypeUInt32(IMFMediaType *type, REFGUID key) {
  UINT32 value = 0;
  if (type == nullptr || FAILED(type->GetUINT32(key, &value))) return std::nullopt;
  return value;
}

// Rounds up to a multiple of 16, the size of a macroblock: 1080 gives 1095 & ~15 = 1088, while
// 1920 stays 1920.
constexpr mfxU16 InmAlign16(UINT32 value) { return static_cast<mfxU16>((value + 15) & ~15u); }

// The quality formula gives numbers far outside QP's range for qualities
// outside 0..100 (negative ones for huge values); the runtime's fields take
// 0..51.
mfxU16 InmQualityQp(UINT32 quality) { return static_cast<mfxU16>(std::clamp(MapQualityToQp(quality), 0, 51)); }

// The 16-bit kbit/s fields would keep only the low bits of a large rate
// (100 Mbit/s became 34,464 kbit/s): saturated instead.
mfxU16 InmKbps(long long kbps) { return static_cast<mfxU16>(std::clamp<long long>(kbps, 0, 0xFFFF)); }

}  // namespace

// Returns false for a type without a frame size or with a subtype other than NV12, ARGB32 and
// RGB32; an unreadable subtype throws instead. The caller's description is written on success
// alone, so a refusal leaves it as it was.
bool CInmEncoderCore::DescribeInputType(IMFMediaType *type, CInmInputDescription &description) {
  GUID subtype{};
  Check(type->GetGUID(MF_MT_SUBTYPE, &subtype));
  UINT64 size = 0;
  if (FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) return false;
  // The attribute packs the width into the high 32 bits and the height into the low 32.
  const auto width = static_cast<UINT32>(size >> 32);
  CInmInputDescription d;
  d.subtype = subtype;
  if (subtype == MFVideoFormat_NV12) {
    d.dxgiFormat = DXGI_FORMAT_NV12;
    d.fourCC = MFX_FOURCC_NV12;
    d.chromaFormat = MFX_CHROMAFORMAT_YUV420;
    // Bytes per row of the luma plane, one per pixel; the 32-bit formats below need four, so a
    // width of 1920 gives 1920 here and 7680 there.
    d.pitch = width;
  } else if (subtype == MFVideoFormat_ARGB32 || subtype == MFVideoFormat_RGB32) {
    d.dxgiFormat = DXGI_FORMAT_B8G8R8A8_UNORM;
    d.fourCC = MFX_FOURCC_RGB4;
    d.chromaFormat = MFX_CHROMAFORMAT_YUV444;
    d.pitch = width * 4;
  } else {
    return false;
  }
  description = d;
  return true;
}

// Without a session the version is 0.0. The reference otherwise points into the session object and
// must not be kept past CloseEncoder.
const mfxVersion &CInmEncoderCore::RuntimeVersion() const {
  static const mfxVersion none{};
  return m_api ? m_api->GetVersion() : none;
}

// Does nothing when the encoder already has a session, and then leaves *vendorId unwritten: a
// caller that needs the vendor has to close the encoder first. For a device of another vendor it
// returns normally with the vendor filled in but no session made.
void CInmEncoderCore::InitializeSession(UINT32 *vendorId) {
  if (m_encode.GetSession() != nullptr) return;
  // The work queue exists while streaming, so OnStartOfStream has to open the session before it
  // allocates the queue.
  if (m_workQueue != 0) AtlThrow(kInmOpenWhileStreaming);
  // A session object can outlive its encoder, as ReleaseEncoderObjects keeps m_api; it is dropped
  // here before a new one is made.
  CloseEncoder();
  if (!m_manager) AtlThrow(kInmNoDeviceManager);
  CComPtr<ID3D11Device> device;
  GetD3D11DeviceFromManager(CDeviceManagerHolder{m_manager, 0}, device);
  if (vendorId != nullptr) {
    CComPtr<IDXGIDevice> dxgi;
    Check(device->QueryInterface(uuid_of<IDXGIDevice>(), reinterpret_cast<void **>(&dxgi)));
    CComPtr<IDXGIAdapter> adapter;
    Check(dxgi->GetAdapter(&adapter));
    DXGI_ADAPTER_DESC desc{};
    Check(adapter->GetDesc(&desc));
    *vendorId = desc.VendorId;
    // Another vendor's device is the caller's refusal (E_INVALIDARG), not
    // this runtime's: it is not offered to the runtime at all.
    if (desc.VendorId != 0x8086) return;
  }
  // CreateInstance returns an object with a reference count of zero; the CComPtr below takes the
  // first reference and frees the object if Initialize fails.
  CComObject<Inm::CApi> *made = nullptr;
  Check(Inm::CApi::CreateInstance(&made));
  CComPtr<CComObject<Inm::CApi>> api(made);
  if (!api->Initialize(device)) AtlThrow(kInmRuntimeUnusable);
  m_encode.Close();
  m_encode.SetSession(api->GetSession());
  // Stored after Initialize has succeeded, so a runtime that cannot be used leaves m_api empty.
  m_api = api;
  m_configured = false;
}

// Undoes a failed configuration but keeps the session object, unlike CloseEncoder. Encoder and VPP
// are closed first, because they may still use the surfaces freed afterwards.
void CInmEncoderCore::ReleaseEncoderObjects() {
  m_encode.Close();
  m_vpp.Close();
  m_processingSurfaces.clear();
  // Tells RefreshProcessingPool that its copies of the surfaces are out of date.
  ++m_processingGeneration;
  if (m_api && m_api->GetAllocator() != nullptr) {
    Inm::CFrameAllocator &allocator = *m_api->GetAllocator();
    m_encode.FreeSurfaces(allocator);
    m_vpp.FreeSurfaces(allocator);
  }
}

// Closes the two components, then frees what they used, then drops the session. It may be called
// repeatedly: without a session it stops after the first part.
void CInmEncoderCore::CloseEncoder() {
  m_encode.Close();
  m_vpp.Close();
  m_processingSurfaces.clear();
  ++m_processingGeneration;
  if (!m_api) return;
  if (Inm::CFrameAllocator *allocator = m_api->GetAllocator(); allocator != nullptr) {
    // Drops the input textures that InputSurface registered under this owner.
    allocator->RemoveOwner(SurfaceOwner());
    m_encode.FreeSurfaces(*allocator);
    m_vpp.FreeSurfaces(*allocator);
    // Surfaces retired by a VPP reset are kept until this point, since frames in flight could
    // still name them.
    m_vpp.FreeRetiredSurfaces(*allocator);
  }
  // Comes last, as the allocator used above is reached through the session object.
  m_api.Release();
}

// Needs both media types and a device manager. The parameters are built in a local structure;
// m_configured becomes true after the last step has succeeded, and a failure from the surface
// allocation onwards releases the encoder's objects before it is passed on.
void CInmEncoderCore::ConfigureEncoder(bool force) {
  if (m_configured) {
    if (!force) return;
    CloseEncoder();
  }
  InitializeSession();
  UINT64 size = 0;
  if (!m_outputType || FAILED(m_outputType->GetUINT64(MF_MT_FRAME_SIZE, &size))) AtlThrow(kInmOutputWithoutFrameSize);
  const auto width = static_cast<UINT32>(size >> 32);
  const auto height = static_cast<UINT32>(size);
  // The maximal size counts when neither of its sides is below the current frame's, and it
  // influences the choice of level alone; the encoder itself is set up for the current size.
  UINT32 largestWidth = width;
  UINT32 largestHeight = height;
  UINT64 maximal = 0;
  if (SUCCEEDED(m_outputType->GetUINT64(MF_MT_MAXIMAL_FRAME_SIZE, &maximal)) &&
      static_cast<UINT32>(maximal >> 32) >= width && static_cast<UINT32>(maximal) >= height) {
    largestWidth = static_cast<UINT32>(maximal >> 32);
    largestHeight = static_cast<UINT32>(maximal);
  }
  UINT64 rate = 0;
  if (FAILED(m_outputType->GetUINT64(MF_MT_FRAME_RATE, &rate))) AtlThrow(kInmOutputWithoutFrameRate);
  if (!m_inputType || !DescribeInputType(m_inputType, m_input)) AtlThrow(MF_E_INVALIDMEDIATYPE);
  m_lowLatency = InmCodecSwitch(m_codecValues, CODECAPI_AVLowLatencyMode);

  mfxVideoParam p{};
  // With a multiplier of 1 the 16-bit rate fields count plain kbit/s, which is why InmKbps stops
  // at 65,535.
  p.mfx.BRCParamMultiplier = 1;
  mfxFrameInfo &f = p.mfx.FrameInfo;
  f.FourCC = m_input.fourCC;
  f.ChromaFormat = m_input.chromaFormat;
  // The coded size is aligned and the crop carries the visible size: 1920x1080 becomes 1920x1088
  // with a crop of 1920x1080.
  f.Width = InmAlign16(width);
  f.Height = InmAlign16(height);
  f.CropW = static_cast<mfxU16>(width);
  f.CropH = static_cast<mfxU16>(height);
  f.FrameRateExtN = static_cast<mfxU32>(rate >> 32);
  f.FrameRateExtD = static_cast<mfxU32>(rate);
  f.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  p.mfx.CodecId = MFX_CODEC_AVC;

  // The output type's profile wins over the codec value. With neither, the field stays 0 and the
  // runtime chooses; values other than Baseline, Main and High are refused.
  std::optional<UINT32> profile = InmTypeUInt32(m_outputType, MF_MT_MPEG2_PROFILE);
  if (!profile) profile = InmCodecUInt32(m_codecValues, CODECAPI_AVEncMPVProfile);
  if (profile) {
    if (*profile != MFX_PROFILE_AVC_BASELINE && *profile != MFX_PROFILE_AVC_MAIN && *profile != MFX_PROFILE_AVC_HIGH) {
      AtlThrow(kInmInvalidProfile);
    }
    p.mfx.CodecProfile = static_cast<mfxU16>(*profile);
  }
  std::optional<UINT32> level = InmTypeUInt32(m_outputType, MF_MT_MPEG2_LEVEL);
  if (!level) level = InmCodecUInt32(m_codecValues, CODECAPI_AVEncMPVLevel);
  if (level && *level != 0) {
    // Levels are written as ten times their number. A level of 40 for 1920x1080 becomes 42 here,
    // since 1080 aligns to 1088; 51 stays 51, and other sizes keep what was asked.
    UINT32 value = *level;
    // 1080p needs 4.2 at 60 frames per second.
    if (largestWidth == 1920 && InmAlign16(largestHeight) == 1088 && value < 42) value = 42;
    p.mfx.CodecLevel = static_cast<mfxU16>(value);
  }
  if (MfxVersionAtLeast(RuntimeVersion(), 1, 10)) {
    p.mfx.TargetUsage = MFX_TARGETUSAGE_BEST_SPEED;
    if (const auto q = InmCodecUInt32(m_codecValues, CODECAPI_AVEncCommonQualityVsSpeed); q && *q <= 100) {
      // Maps 0..100 onto the runtime's scale from 7 (speed) to 1 (quality): 0 gives 150 / 45 + 4 =
      // 7, 50 gives 0 + 4 = 4, and 100 gives -150 / 45 + 4 = 1. The cast to int matters, as
      // unsigned arithmetic would wrap above 50. A value over 100 leaves best speed in place.
      p.mfx.TargetUsage = static_cast<mfxU16>((150 - 3 * static_cast<int>(*q)) / 45 + 4);
    }
  }
  const std::optional<UINT32> gop = InmCodecUInt32(m_codecValues, CODECAPI_AVEncMPVGOPSize);
  // Absent means 30 frames; all ones becomes 0xFFFF, the largest value the field holds.
  p.mfx.GopPicSize = !gop ? 30 : *gop == 0xFFFFFFFFu ? 0xFFFF : static_cast<mfxU16>(*gop);
  if (const auto b = InmCodecUInt32(m_codecValues, CODECAPI_AVEncMPVDefaultBPictureCount)) {
    // The runtime wants the distance between reference frames, not the count of B-frames between
    // them: two B-frames give 3, none gives 1.
    p.mfx.GopRefDist = static_cast<mfxU16>(*b + 1);
  }
  p.mfx.IdrInterval = 0;
  // Mode 3, also the default, encodes with a constant QP from the quality (70 if not set). Mode 0
  // works from a bit rate, and other modes are refused.
  const UINT32 mode = InmCodecUInt32(m_codecValues, CODECAPI_AVEncCommonRateControlMode).value_or(3);
  if (mode == 3) {
    const mfxU16 qp = InmQualityQp(InmCodecUInt32(m_codecValues, CODECAPI_AVEncCommonQuality).value_or(70));
    p.mfx.RateControlMethod = MFX_RATECONTROL_CQP;
    p.mfx.QPI = p.mfx.QPP = p.mfx.QPB = qp;
  } else if (mode == 0) {
    std::optional<UINT32> bitrate = InmCodecUInt32(m_codecValues, CODECAPI_AVEncCommonMeanBitRate);
    if (!bitrate) {
      UINT32 average = 0;
      // The type's average bit rate is the last source, so its absence fails the configuration.
      Check(m_outputType->GetUINT32(MF_MT_AVG_BITRATE, &average));
      bitrate = average;
    }
    ConfigureRateControl(p, *bitrate);
  } else {
    AtlThrow(E_NOTIMPL);
  }
  p.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY;

  try {
    Inm::CFrameAllocator &allocator = *m_api->GetAllocator();
    CheckMfx(m_encode.QueryIOSurf(&p, &m_encode.m_request));
    CheckMfx(allocator.Alloc(&m_encode.m_request, &m_encode.m_response));
    // The depth starts as the number of surfaces granted. It sizes VPP's pool and later limits how
    // many frames RequestInputIfRoom lets into the encoder.
    p.AsyncDepth = m_encode.m_response.NumFrameActual;
    if (m_lowLatency) {
      // A distance of 1 leaves no B-frames, so no frame waits for a later one; a single reference
      // and a depth of 1 keep the queue as short as possible.
      if (p.mfx.GopRefDist == 0) p.mfx.GopRefDist = 1;
      p.mfx.NumRefFrame = 1;
      p.AsyncDepth = 1;
    }
    PrepareVideoProcessing(p);
    InitializeEncoder(p);
    // Asks whether the runtime accepts the per-frame information buffer. RunEncoding attaches that
    // buffer to a bitstream only if this query did not fail; positive values are warnings and
    // count as support.
    mfxVideoParam probe{};
    probe.mfx.CodecId = MFX_CODEC_AVC;
    mfxExtAVCEncodedFrameInfo info{};
    info.Header = {MFX_EXTBUFF_ENCODED_FRAME_INFO, sizeof info};
    mfxExtBuffer *attached[] = {&info.Header};
    probe.ExtParam = attached;
    probe.NumExtParam = 1;
    m_frameInfoSupported = m_encode.Query(&probe, &probe) >= MFX_ERR_NONE;
  } catch (...) {
    ReleaseEncoderObjects();
    throw;
  }
  m_framesInVpp = m_framesInEncoder = 0;
  m_configured = true;
}

// The peak is a percentage of the mean. 10,000,000 bit/s with the default of 125 gives a target of
// 10,000 and a maximum of (1,250,000 + 50) / 100 = 12,500 kbit/s; the 50 rounds to the nearest. 60
// Mbit/s would need 75,000 and is held at 65,535.
void CInmEncoderCore::ConfigureRateControl(mfxVideoParam &p, UINT32 bitrate) {
  p.mfx.InitialDelayInKB = 0;
  const UINT32 peak = InmCodecUInt32(m_codecValues, CODECAPI_RelativeMaximalBitrate).value_or(125);
  const long long target = bitrate / 1000;
  p.mfx.TargetKbps = InmKbps(target);
  p.mfx.MaxKbps = InmKbps((target * peak + 50) / 100);
  // Depends on the method already in p: unset or VBR gives VBR, anything else CBR.
  // ConfigureEncoder arrives with it unset, ResetEncoder with the method in use.
  p.mfx.RateControlMethod =
      p.mfx.RateControlMethod == 0 || p.mfx.RateControlMethod == MFX_RATECONTROL_VBR ? MFX_RATECONTROL_VBR
                                                                                       : MFX_RATECONTROL_CBR;
}

// Asks the encoder about p and reads the answer from a copy, where the runtime zeroes fields it
// cannot support. With processing mode 0 or NV12 input, an accepted p is kept unchanged and VPP
// stays out; otherwise VPP is added if the encoder refused the format. In a non-zero mode RGB
// input goes through VPP regardless of the answer.
void CInmEncoderCore::PrepareVideoProcessing(mfxVideoParam &p) {
  mfxVideoParam answer = p;
  const mfxStatus status = m_encode.Query(&p, &answer);
  bool vpp = true;
  if (m_videoProcessingMode == 0 || p.mfx.FrameInfo.FourCC == MFX_FOURCC_NV12) {
    if (status >= MFX_ERR_NONE) return;
    vpp = answer.mfx.FrameInfo.FourCC == 0;  // the encoder refuses the input format
  }
  if (vpp) {
    // ResetEncoder can come here with a VPP already open.
    if (m_vpp.GetSession() != nullptr) m_vpp.Close();
    m_vpp.SetSession(m_api->GetSession());
    mfxVideoParam v{};
    // VPP's input is taken before p is rewritten and its output after, so the order of these lines
    // makes the conversion; the encoder is left with NV12 in p.
    v.vpp.In = p.mfx.FrameInfo;
    p.mfx.FrameInfo.FourCC = MFX_FOURCC_NV12;
    p.mfx.FrameInfo.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    v.vpp.Out = p.mfx.FrameInfo;
    v.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY;
    mfxU32 algorithms[] = {MFX_EXTBUFF_VPP_DENOISE, MFX_EXTBUFF_VPP_DETAIL, MFX_EXTBUFF_VPP_PROCAMP,
                           MFX_EXTBUFF_VPP_SCENE_ANALYSIS};
    mfxExtVPPDoNotUse doNotUse{};
    doNotUse.Header = {MFX_EXTBUFF_VPP_DONOTUSE, sizeof doNotUse};
    // Must equal the number of entries in the algorithms array above.
    doNotUse.NumAlg = 4;
    doNotUse.AlgList = algorithms;
    mfxExtBuffer *attached[] = {&doNotUse.Header};
    v.ExtParam = attached;
    v.NumExtParam = 1;
    CheckMfx(m_vpp.Query(&v, &v));
    // Allocated before Init, because the depth below is the smaller of the two surface counts
    // actually granted.
    CreateProcessingPool(v, p.AsyncDepth);
    v.AsyncDepth = m_lowLatency ? mfxU16{1}
                                : std::min(m_vpp.m_current.responses[0].NumFrameActual,
                                           m_vpp.m_current.responses[1].NumFrameActual);
    CheckMfx(m_vpp.Init(&v));
    m_vppParameters = {};
    CheckMfx(m_vpp.GetVideoParam(&m_vppParameters));
  }
  // A refusal of either value clears both, so that the runtime picks a profile and a level that
  // fit together.
  if (answer.mfx.CodecProfile == 0 || answer.mfx.CodecLevel == 0) {
    p.mfx.CodecProfile = 0;
    p.mfx.CodecLevel = 0;
  }
  if (answer.mfx.RateControlMethod == 0) p.mfx.RateControlMethod = MFX_RATECONTROL_VBR;
  // Corrects p in place, and throws if the adjusted parameters are still refused.
  CheckMfx(m_encode.Query(&p, &p));
}

// Makes one surface description for each frame of VPP's output allocation, joined to it by its
// memory id. The list is built aside and moved in whole, and the raised generation makes
// RefreshProcessingPool build new operations from it.
void CInmEncoderCore::CreateProcessingPool(mfxVideoParam &v, mfxU16 extra) {
  m_vpp.AllocateSurfaces(v, *m_api->GetAllocator(), extra);
  std::vector<mfxFrameSurface1> surfaces;
  const mfxFrameAllocResponse &response = m_vpp.m_current.responses[1];
  for (mfxU16 i = 0; i < response.NumFrameActual; ++i) {
    mfxFrameSurface1 surface{};
    surface.Info = m_vpp.m_current.requests[1].Info;
    surface.Data.MemId = response.mids[i];
    surfaces.push_back(surface);
  }
  m_processingSurfaces = std::move(surfaces);
  ++m_processingGeneration;
}

// Attaches the extension buffers the runtime's version knows, initialises the encoder and stores
// the parameters it reports back. The buffers live on this stack frame, so p must not leave with
// pointers to them.
void CInmEncoderCore::InitializeEncoder(mfxVideoParam &p) {
  const mfxVersion &version = RuntimeVersion();
  UINT32 refreshMode = 0;
  if (m_attributes && FAILED(m_attributes->GetUINT32(MF_MT_INTRA_REFRESH_MODE, &refreshMode))) refreshMode = 0;
  const bool intraRefresh = refreshMode == 2 && MfxVersionAtLeast(version, 1, 6);
  // Intra refresh renews the picture piece by piece, so periodic I-frames are pushed as far apart
  // as the field allows.
  if (intraRefresh) p.mfx.GopPicSize = 0xFFFF;

  mfxExtCodingOption option{};
  option.Header = {MFX_EXTBUFF_CODING_OPTION, sizeof option};
  option.EndOfSequence = MFX_CODINGOPTION_OFF;
  option.NalHrdConformance = MFX_CODINGOPTION_OFF;
  option.EndOfStream = MFX_CODINGOPTION_OFF;
  if (m_lowLatency && MfxVersionAtLeast(version, 1, 16)) option.MaxDecFrameBuffering = 1;
  if (intraRefresh) option.RecoveryPointSEI = MFX_CODINGOPTION_ON;
  mfxExtCodingOption2 option2{};
  option2.Header = {MFX_EXTBUFF_CODING_OPTION2, sizeof option2};
  option2.BitrateLimit = MFX_CODINGOPTION_OFF;
  if (MfxVersionAtLeast(version, 1, 8)) option2.RepeatPPS = MFX_CODINGOPTION_OFF;
  if (intraRefresh) {
    option2.IntRefType = 1;
    // The cycle lasts about one second of frames: 60000/1001 gives 59. A zero denominator gives 0
    // instead of a division fault.
    option2.IntRefCycleSize =
        static_cast<mfxU16>(p.mfx.FrameInfo.FrameRateExtD != 0 ? p.mfx.FrameInfo.FrameRateExtN / p.mfx.FrameInfo.FrameRateExtD : 0);
    option2.IntRefQPDelta = 0;
  }
  mfxExtCodingOption3 option3{};
  option3.Header = {MFX_EXTBUFF_CODING_OPTION3, sizeof option3};
  option3.LowDelayHrd = MFX_CODINGOPTION_ON;
  mfxExtBuffer *attached[3] = {&option.Header};
  mfxU16 count = 1;
  if (MfxVersionAtLeast(version, 1, 6)) attached[count++] = &option2.Header;
  if (MfxVersionAtLeast(version, 1, 19)) attached[count++] = &option3.Header;
  p.ExtParam = attached;
  p.NumExtParam = count;
  // Both statuses are held back until the extension pointers are cleared, since CheckMfx throws
  // and p belongs to the caller.
  const mfxStatus init = m_encode.Init(&p);
  const mfxStatus got = init < MFX_ERR_NONE ? init : m_encode.GetVideoParam(&p);
  p.ExtParam = nullptr;
  p.NumExtParam = 0;
  CheckMfx(init);
  CheckMfx(got);
  m_encoderParameters = p;
  // Makes the next output's key/value entries carry the new parameters.
  m_reinitialised = true;
}

// Reads the parameter sets from the running encoder, joins them and compares the result with the
// header in current. Equal bytes return false and leave result alone; otherwise result is a new
// type, and current is not modified.
bool CInmEncoderCore::UpdateSequenceHeader(IMFMediaType *current, CComPtr<IMFMediaType> &result) {
  mfxVideoParam p = m_encoderParameters;
  std::vector<mfxU8> sps(1024), pps(1024);
  mfxExtCodingOptionSPSPPS header{};
  header.Header = {MFX_EXTBUFF_CODING_OPTION_SPSPPS, sizeof header};
  header.SPSBuffer = sps.data();
  header.PPSBuffer = pps.data();
  // Capacity on the way in, bytes written on the way out; the limits below keep the copies within
  // the 1024-byte buffers.
  header.SPSBufSize = header.PPSBufSize = 1024;
  mfxExtBuffer *attached[] = {&header.Header};
  p.ExtParam = attached;
  p.NumExtParam = 1;
  CheckMfx(m_encode.GetVideoParam(&p));
  std::vector<std::uint8_t> units(sps.begin(), sps.begin() + std::min<std::size_t>(header.SPSBufSize, 1024));
  units.insert(units.end(), pps.begin(), pps.begin() + std::min<std::size_t>(header.PPSBufSize, 1024));
  const std::vector<std::uint8_t> blob = BuildSequenceHeader(units.data(), units.size());
  UINT32 existing = 0;
  if (SUCCEEDED(current->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &existing)) && existing == blob.size()) {
    std::vector<std::uint8_t> old(existing);
    UINT32 read = 0;
    if (SUCCEEDED(current->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, old.data(), existing, &read)) && read == existing &&
        old == blob) {
      return false;
    }
  }
  CComPtr<IMFMediaType> made;
  Check(MFCreateMediaType(&made));
  Check(current->CopyAllItems(made));
  Check(made->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, blob.data(), static_cast<UINT32>(blob.size())));
  result = made;
  return true;
}

// Starts from the parameters in use, puts in the new size and rate or quality, and asks the
// runtime whether a reset can reach them. RunEncoding drains the encoder before this call, so no
// earlier frame is still inside.
bool CInmEncoderCore::ResetEncoder(IMFMediaType *newInputType, IMFAttributes *newParameters,
                                   CComPtr<IMFMediaType> &newOutputType) {
  mfxVideoParam p = m_encoderParameters;
  UINT64 size = 0;
  const bool resized = newInputType != nullptr && SUCCEEDED(newInputType->GetUINT64(MF_MT_FRAME_SIZE, &size));
  if (resized) {
    const auto width = static_cast<UINT32>(size >> 32);
    const auto height = static_cast<UINT32>(size);
    p.mfx.FrameInfo.Width = InmAlign16(width);
    p.mfx.FrameInfo.Height = InmAlign16(height);
    p.mfx.FrameInfo.CropW = static_cast<mfxU16>(width);
    p.mfx.FrameInfo.CropH = static_cast<mfxU16>(height);
  }
  if (newParameters != nullptr) {
    switch (p.mfx.RateControlMethod) {
      case MFX_RATECONTROL_CBR:
      case MFX_RATECONTROL_VBR:
      case MFX_RATECONTROL_VCM: {
        UINT32 bitrate = 0;
        // The event must carry the attribute that suits the current method, a bit rate here and a
        // quality for constant QP; its absence throws before the encoder is touched.
        Check(newParameters->GetUINT32(CODECAPI_AVEncCommonMeanBitRate, &bitrate));
        ConfigureRateControl(p, bitrate);
        break;
      }
      case MFX_RATECONTROL_CQP: {
        UINT32 quality = 0;
        Check(newParameters->GetUINT32(CODECAPI_AVEncCommonQuality, &quality));
        p.mfx.QPI = p.mfx.QPP = p.mfx.QPB = InmQualityQp(quality);
        break;
      }
      default:
        AtlThrow(E_INVALIDARG);
    }
  }
  // Zero lets the runtime work out the buffer for the new settings; NewEncodeOperation later sizes
  // bitstreams from the value read back.
  p.mfx.BufferSizeInKB = 0;
  mfxExtEncoderResetOption reset{};
  reset.Header = {MFX_EXTBUFF_ENCODER_RESET_OPTION, sizeof reset};
  mfxExtBuffer *attached[] = {&reset.Header};
  p.ExtParam = attached;
  p.NumExtParam = 1;
  const mfxStatus query = m_encode.Query(&p, &p);
  p.ExtParam = nullptr;
  p.NumExtParam = 0;
  if (query == MFX_ERR_INCOMPATIBLE_VIDEO_PARAM) {
    // Past what a reset can do: the encoder is made again for the new size.
    Inm::CFrameAllocator &allocator = *m_api->GetAllocator();
    // The encoder is closed before its surfaces are freed, and needs the session again before it
    // can be queried.
    m_encode.Close();
    m_encode.FreeSurfaces(allocator);
    m_encode.SetSession(m_api->GetSession());
    CheckMfx(m_encode.QueryIOSurf(&p, &m_encode.m_request));
    CheckMfx(allocator.Alloc(&m_encode.m_request, &m_encode.m_response));
    PrepareVideoProcessing(p);
    InitializeEncoder(p);
  } else {
    CheckMfx(query);
  }
  CheckMfx(m_encode.Reset(&p));
  // The runtime may have adjusted values; what it reports is the base for the next reset.
  CheckMfx(m_encode.GetVideoParam(&p));
  m_encoderParameters = p;
  m_reinitialised = true;
  if (!UpdateSequenceHeader(m_outputType, newOutputType)) return false;
  // Written to the copy that UpdateSequenceHeader made, so m_outputType keeps the old size until
  // the client accepts the new type.
  if (resized) Check(newOutputType->SetUINT64(MF_MT_FRAME_SIZE, size));
  return true;
}

}  // namespace DesktopCapture
