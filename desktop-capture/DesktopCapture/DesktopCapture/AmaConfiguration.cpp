/*
 * Turns media types and codec values into properties of one AMF encoder component, and creates and
 * releases that component with its context. ConfigureEncoder is the main path: it obtains the
 * component, describes the input, sets the properties, lets ConfigureRateControlMode choose
 * between constant QP and a bitrate, and calls Init near the end. HEVC leaves that path for a
 * routine of its own, while both codecs share creation, sequence header and release. The rate
 * control routines also serve a running encoder, so they work on whatever component is current.
 * Failures are thrown, and m_configured becomes true only after Init has succeeded.
 */
#include "DesktopCapture/AmaConfiguration.h"
#include "ComResult.h"

#include <cstring>

#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/FileVersion.h"
#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/MfUtilities.h"
#include "DesktopCapture/NvencConfiguration.h"
#include "win/d3d/dxgi.h"
#include "win/libloader.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

namespace DesktopCapture {

namespace {

constexpr UINT32 kAmaCbrRateControl = 0;      // eAVEncCommonRateControlMode_CBR
constexpr UINT32 kAmaQualityRateControl = 3;  // eAVEncCommonRateControlMode_Quality

// A codec value as VT_UI4; absent: empty; present but not convertible: the
// conversion's failure is thrown.
std::optional<UINT32> AmaCodecUInt32(const CCodecApiStore &store, REFGUID api) {
  CComVariant value;
  if (!store.LookupValue(api, value)) return std::nullopt;
  CComVariant converted;
  Check(VariantChangeType(&converted, &value, 0, VT_UI4));
  return static_cast<UINT32>(converted.ulVal);
}

// Absent and unconvertible values behave as in AmaCodecUInt32. A true VARIANT_BOOL is -1, so the
// result is compared with 0 and not with 1.
std::optional<bool> AmaCodecBool(const CCodecApiStore &store, REFGUID api) {
  CComVariant value;
  if (!store.LookupValue(api, value)) return std::nullopt;
  CComVariant converted;
  Check(VariantChangeType(&converted, &value, 0, VT_BOOL));
  return converted.boolVal != 0;
}

}  // namespace

std::uint32_t AmaQualityToQp(UINT32 quality) {
  // The value stays signed until it has been clamped. Cast earlier, a QP of -3 would become a huge
  // unsigned number and end at 51 instead of 0.
  const int qp = MapQualityToQp(quality);
  return static_cast<std::uint32_t>(qp < 0 ? 0 : qp > 51 ? 51 : qp);
}

std::int64_t AmaHevcGopSize(std::optional<UINT32> gop) {
  if (!gop) return 30;
  // Reading the value as signed is what makes the negative case possible: 0xFFFFFFFF arrives as -1
  // and gives 0. An ordinary 60 stays 60, and 1500 is cut to 1000.
  const auto value = static_cast<std::int32_t>(*gop);
  return value == 0 ? 30 : value < 0 ? 0 : value > 1000 ? 1000 : value;
}

CAmaEncoderCore::~CAmaEncoderCore() {
  // AMF objects go before the runtime object that keeps the module loaded.
  m_previousSurfaces.clear();
  // Cached surfaces were created from the context and the component was created on it, so both go
  // before the context. m_api is not released here; it goes with the members, after this body has
  // run.
  m_surfaces.clear();
  m_component.Release();
  m_context.Release();
}

// There are two kinds of refusal: an unreadable subtype throws, while a missing frame size or an
// unsupported subtype answers false. The description is written only on success, so a refused type
// leaves the caller's previous one untouched.
bool CAmaEncoderCore::DescribeInputType(CAmaInputDescription &description, IMFMediaType *type) {
  GUID subtype{};
  Check(type->GetGUID(MF_MT_SUBTYPE, &subtype));
  UINT64 size = 0;
  if (FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) return false;
  CAmaInputDescription made;
  made.subtype = subtype;
  if (subtype == MFVideoFormat_NV12) {
    made.format = amf::AMF_SURFACE_NV12;
  } else if (subtype == MFVideoFormat_ARGB32 || subtype == MFVideoFormat_RGB32) {
    // Both RGB subtypes lie in memory as blue, green, red and a fourth byte. They differ only in
    // whether that byte means alpha, so one surface format serves both.
    made.format = amf::AMF_SURFACE_BGRA;
  } else {
    return false;
  }
  description = made;
  return true;
}

// The order of the two types matters for the pixel aspect ratio: when the first has none, the
// second's is not looked at. When only the first has one, it merely has to be non-zero in both
// parts.
bool CAmaEncoderCore::AreTypesCompatible(IMFMediaType *first, IMFMediaType *second, bool hevc) {
  UINT64 a = 0, b = 0;
  Check(first->GetUINT64(MF_MT_FRAME_SIZE, &a));
  Check(second->GetUINT64(MF_MT_FRAME_SIZE, &b));
  // A frame size packs the width into the high 32 bits and the height into the low ones, so
  // 1920x1080 is 0x0000078000000438. One comparison therefore covers both dimensions, and the
  // shifts then exclude a zero in either.
  if (a != b || (a >> 32) == 0 || static_cast<UINT32>(a) == 0) return false;
  UINT64 r1 = 0, r2 = 0;
  const bool has1 = SUCCEEDED(first->GetUINT64(MF_MT_PIXEL_ASPECT_RATIO, &r1));
  const bool has2 = SUCCEEDED(second->GetUINT64(MF_MT_PIXEL_ASPECT_RATIO, &r2));
  if (has1) {
    const UINT32 n1 = static_cast<UINT32>(r1 >> 32), d1 = static_cast<UINT32>(r1);
    if (n1 == 0 || d1 == 0) return false;
    // Ratios are compared by cross-multiplying, so equal ratios in different terms match: 4:3
    // against 8:6 gives 4 * 6 = 24 and 8 * 3 = 24.
    if (has2 && n1 * static_cast<UINT32>(r2) != static_cast<UINT32>(r2 >> 32) * d1) return false;
  }
  for (IMFMediaType *type : {first, second}) {
    UINT32 interlace = 0;
    // A type that does not state its interlace mode passes; only a stated mode can make the pair
    // incompatible.
    if (FAILED(type->GetUINT32(MF_MT_INTERLACE_MODE, &interlace))) continue;
    // Unknown (0) or progressive (2); the HEVC encoder also takes mixed (7).
    if ((interlace & ~2u) != 0 && !(hevc && interlace == 7)) return false;
  }
  return true;
}

// Unchecked calls are for settings the encoder can run without. Most callers then drop the result,
// but ConfigureRateControl uses it to fall back to another rate control method.
amf::AMF_RESULT CAmaEncoderCore::SetInt64(const wchar_t *name, std::int64_t value, bool checked) {
  const amf::AMF_RESULT r = m_component->SetProperty(name, amf::AMFVariantFromInt64(value));
  if (checked) Ama::CheckResult(r);
  return r;
}

amf::AMF_RESULT CAmaEncoderCore::SetBool(const wchar_t *name, bool value, bool checked) {
  const amf::AMF_RESULT r = m_component->SetProperty(name, amf::AMFVariantFromBool(value));
  if (checked) Ama::CheckResult(r);
  return r;
}

void CAmaEncoderCore::SetSize(const wchar_t *name, UINT32 width, UINT32 height) {
  Ama::CheckResult(m_component->SetProperty(
      name, amf::AMFVariantFromSize(amf::AMFConstructSize(static_cast<amf::amf_int32>(width),
                                                          static_cast<amf::amf_int32>(height)))));
}

// Needs the runtime module to be loaded already, so CreateEncoderComponent calls it once m_api is
// initialised. A failure part of the way keeps the texts gathered so far and never stops the
// encoder from being created.
void CAmaEncoderCore::RebuildVersionTexts() {
  m_versionTexts.clear();
  try {
    // This lookup adds no reference to the module; m_api keeps it loaded while its file and header
    // are read.
    HMODULE module = GetModuleHandleW(AMF_DLL_NAME);
    if (module == nullptr) return;
    WCHAR path[260] = {};
    if (GetModuleFileNameW(module, path, 260) == 0) return;
    m_versionTexts.push_back(
        FormatString(u"FileVersion %s", FormatFileVersion(GetFileVersion(path), u"%d.%d.%d.%d").GetString()));
    // The PE file header's time stamp: "PE\0\0" at e_lfanew, then machine
    // and section count, then the seconds since 1970.
    const auto *image = reinterpret_cast<const std::uint8_t *>(module);
    std::int32_t header = 0;
    std::memcpy(&header, image + 0x3C, sizeof header);
    std::uint32_t seconds = 0;
    std::memcpy(&seconds, image + header + 8, sizeof seconds);
    if (seconds != 0) {
      // A FILETIME counts units of 100 ns from 1601, and 11644473600 seconds lie between 1601 and
      // 1970. One second after 1970 becomes 11644473601 * 10000000 = 116444736010000000, which is
      // why the sum is done in 64 bits.
      const ULONGLONG file_time = (ULONGLONG{seconds} + 11644473600ull) * 10000000ull;
      m_versionTexts.push_back(FormatString(u"TimeDateStamp %s %I64d", FileTimeToText(file_time).GetString(),
                                            static_cast<LONGLONG>(seconds)));
    }
    m_versionTexts.push_back(
        FormatString(u"ProductVersion %s", GetFileVersionString(path, u"ProductVersion").GetString()));
  } catch (...) {
    // The texts are only for error reports.
  }
}

// An existing component ends the call at once, and then *vendorId is not written. A caller that
// wants the vendor has to call TerminateEncoder first, as the transform does when it gets a new
// device manager.
void CAmaEncoderCore::CreateEncoderComponent(UINT32 *vendorId) {
  if (m_component) return;
  if (m_workQueue != 0) AtlThrow(m_face.createWhileStreaming);
  // The component is absent here, but a context, a device or cached surfaces may remain. They
  // belong to the earlier device and must not mix with the new one.
  TerminateEncoder();
  if (!m_manager) AtlThrow(m_face.noDeviceManager);
  CComPtr<ID3D11Device> device;
  GetD3D11DeviceFromManager(CDeviceManagerHolder{m_manager, 0}, device);
  // The vendor is read from the adapter beneath the D3D11 device, reached through its DXGI
  // interface, so it describes the device the encoder will really use.
  if (vendorId != nullptr) {
    CComPtr<IDXGIDevice> dxgi;
    Check(device->QueryInterface(uuid_of<IDXGIDevice>(), reinterpret_cast<void **>(&dxgi)));
    CComPtr<IDXGIAdapter> adapter;
    Check(dxgi->GetAdapter(&adapter));
    DXGI_ADAPTER_DESC desc{};
    Check(adapter->GetDesc(&desc));
    *vendorId = desc.VendorId;
  }
  m_device = device;
  // TerminateEncoder leaves m_api alone, so rebuilding the component does not load the runtime
  // again. The member is set only after Initialize has answered true; a failed attempt starts with
  // a new object next time.
  if (!m_api) {
    CComObject<Ama::CApi> *made = nullptr;
    Check(Ama::CApi::CreateInstance(&made));
    CComPtr<CComObject<Ama::CApi>> api(made);
    if (!api->Initialize()) AtlThrow(m_face.runtimeUnusable);
    m_api = api;
  }
  RebuildVersionTexts();
  amf::AMFFactory *factory = Ama::GetFactory();
  if (factory == nullptr) AtlThrow(m_face.runtimeUnusable);
  // Context and component are built in locals and moved into the members together. If any step
  // throws, m_component stays empty and the next call begins again instead of taking a half-built
  // encoder for a finished one.
  amf::AMFInterfacePtr_T<amf::AMFContext> context;
  Ama::CheckResult(factory->CreateContext(&context));
  Ama::CheckResult(context->InitDX11(static_cast<ID3D11Device *>(m_device), amf::AMF_DX11_0));
  amf::AMFInterfacePtr_T<amf::AMFComponent> component;
  Ama::CheckResult(factory->CreateComponent(context, m_face.component, &component));
  m_context = std::move(context);
  m_component = std::move(component);
  m_configured = false;
}

void CAmaEncoderCore::ConfigureEncoder(bool force) {
  if (m_configured) {
    if (!force) return;
    // This clears m_configured and releases the component, so CreateEncoderComponent below makes a
    // new one and the properties are set before its Init.
    TerminateEncoder();
  }
  if (!m_inputType || !m_outputType) AtlThrow(MF_E_TRANSFORM_TYPE_NOT_SET);
  CreateEncoderComponent();
  if (!DescribeInputType(m_input, m_inputType)) AtlThrow(MF_E_INVALIDMEDIATYPE);
  if (m_face.hevc) {
    ConfigureHevcEncoder();
    return;
  }
  UINT64 size = 0;
  if (FAILED(m_outputType->GetUINT64(MF_MT_FRAME_SIZE, &size))) AtlThrow(kAmaOutputWithoutFrameSize);
  UINT64 rate = 0;
  if (FAILED(m_outputType->GetUINT64(MF_MT_FRAME_RATE, &rate))) AtlThrow(kAmaOutputWithoutFrameRate);
  const UINT32 width = static_cast<UINT32>(size >> 32), height = static_cast<UINT32>(size);
  const UINT32 numerator = static_cast<UINT32>(rate >> 32), denominator = static_cast<UINT32>(rate);
  m_bitrateScaler.Reset(numerator, denominator);
  // Lets AcceptFrame feed sample indices to the scaler, which may then ask for a changed bitrate
  // while frames arrive.
  m_bitrateScaler.enabled = 1;

  // For profile and level the output type comes first, and the codec value is consulted only when
  // the type lacks the attribute.
  UINT32 number = 0;
  std::optional<UINT32> profile;
  if (SUCCEEDED(m_outputType->GetUINT32(MF_MT_MPEG2_PROFILE, &number))) {
    profile = number;
  } else {
    profile = AmaCodecUInt32(m_codecValues, CODECAPI_AVEncMPVProfile);
  }
  // 66, 77 and 100 are the H.264 profile numbers for Baseline, Main and High. An absent profile or
  // 0 sets nothing and leaves the component's own default.
  switch (profile.value_or(0)) {
    case 0:
      break;
    case 66:
    case 77:
    case 100:
      SetInt64(AMF_VIDEO_ENCODER_PROFILE, *profile);
      break;
    default:
      AtlThrow(kAmaUnsupportedProfile);
  }
  std::optional<UINT32> level;
  if (SUCCEEDED(m_outputType->GetUINT32(MF_MT_MPEG2_LEVEL, &number))) {
    level = number;
  } else {
    level = AmaCodecUInt32(m_codecValues, CODECAPI_AVEncMPVLevel);
  }
  if (level.value_or(0) != 0) SetInt64(AMF_VIDEO_ENCODER_PROFILE_LEVEL, *level);
  SetInt64(AMF_VIDEO_ENCODER_MAX_NUM_REFRAMES, 1);
  SetSize(AMF_VIDEO_ENCODER_FRAMESIZE, width, height);
  UINT64 maximal = 0;
  if (SUCCEEDED(m_outputType->GetUINT64(MF_MT_MAXIMAL_FRAME_SIZE, &maximal)) &&
      static_cast<UINT32>(maximal >> 32) >= width && static_cast<UINT32>(maximal) >= height) {
    // H.264 levels are written as ten times their number, so 42 is level 4.2. A level of 31, or
    // none, is raised to 42 when a usable maximal size is announced, while 51 stays. A maximal
    // size below the current one in either dimension is ignored.
    if (level.value_or(0) < 42) SetInt64(AMF_VIDEO_ENCODER_PROFILE_LEVEL, 42);
    SetBool(AMF_VIDEO_ENCODER_ENFORCE_HRD, false, false);
  }
  Ama::CheckResult(m_component->SetProperty(AMF_VIDEO_ENCODER_FRAMERATE,
                                            amf::AMFVariantFromRate(amf::AMFConstructRate(numerator, denominator))));
  SetInt64(AMF_VIDEO_ENCODER_QUALITY_PRESET, AMF_VIDEO_ENCODER_QUALITY_PRESET_SPEED);
  // The group size is signed: negative means a single IDR, large ones are
  // capped.
  std::optional<UINT32> gop;
  // The same mapping as AmaHevcGopSize, for the H.264 property: 30 unless a codec value is
  // present, and a present 0 also means 30.
  std::int64_t period = 30;
  if (m_codecValues.LookupUInt32(CODECAPI_AVEncMPVGOPSize, &gop)) {
    const auto signed_gop = static_cast<std::int32_t>(*gop);
    period = signed_gop == 0 ? 30 : signed_gop < 0 ? 0 : signed_gop > 1000 ? 1000 : signed_gop;
  }
  SetInt64(AMF_VIDEO_ENCODER_IDR_PERIOD, period);
  // Without B pictures the encoder puts frames out in the order it took them in. ProcessOutputData
  // relies on that order when it gives each output to the oldest waiting entry.
  SetInt64(AMF_VIDEO_ENCODER_B_PIC_PATTERN, 0, false);
  if (AmaCodecBool(m_codecValues, CODECAPI_AVLowLatencyMode).value_or(false)) {
    SetBool(AMF_VIDEO_ENCODER_LOWLATENCY_MODE, true, false);
  }
  UINT32 refresh = 0;
  if (m_attributes && SUCCEEDED(m_attributes->GetUINT32(MF_MT_INTRA_REFRESH_MODE, &refresh)) && refresh == 2) {
    SetInt64(AMF_VIDEO_ENCODER_INTRA_REFRESH_NUM_MBS_PER_SLOT, 255, false);
  }
  // Has to come after the IDR period was set, because ConfigureRateControl reads that property
  // back to choose its method. With constant QP there is no bitrate to give to the scaler.
  if (const std::optional<UINT32> bitrate = ConfigureRateControlMode()) m_bitrateScaler.SetConfiguredBitrate(*bitrate);

  const auto w = static_cast<amf::amf_int32>(width), h = static_cast<amf::amf_int32>(height);
  amf::AMF_RESULT r = m_component->Init(m_input.format, w, h);
  if (r == amf::AMF_ENCODER_NOT_PRESENT) {
    // Some encoders have no low-latency mode: once more without it.
    SetBool(AMF_VIDEO_ENCODER_LOWLATENCY_MODE, false, false);
    r = m_component->Init(m_input.format, w, h);
  }
  Ama::CheckResult(r);
  // The transform asks for another frame only while its queue holds fewer entries than this, so
  // normally two frames at most are in progress.
  m_queueLimit = 2;
  m_reportFrameRate = true;
  m_configured = true;
}

// Without a mode the encoder runs at constant quality 70, which is QP 24 for H.264. Constant
// bitrate takes the mean bitrate from the codec values first, then from the output type, and
// throws if neither has it. Other modes are refused with E_NOTIMPL.
std::optional<UINT32> CAmaEncoderCore::ConfigureRateControlMode() {
  const std::optional<UINT32> mode = AmaCodecUInt32(m_codecValues, CODECAPI_AVEncCommonRateControlMode);
  if (!mode || *mode == kAmaQualityRateControl) {
    SetQuality(AmaCodecUInt32(m_codecValues, CODECAPI_AVEncCommonQuality).value_or(70));
    return std::nullopt;
  }
  if (*mode != kAmaCbrRateControl) AtlThrow(E_NOTIMPL);
  std::optional<UINT32> bitrate = AmaCodecUInt32(m_codecValues, CODECAPI_AVEncCommonMeanBitRate);
  if (!bitrate) {
    UINT32 average = 0;
    Check(m_outputType->GetUINT32(MF_MT_AVG_BITRATE, &average));
    bitrate = average;
  }
  ConfigureRateControl(*bitrate);
  return bitrate;
}

// Follows the H.264 path with the HEVC property names, but reads no profile and does not raise the
// level for a larger maximal size. Init again comes after the properties.
void CAmaEncoderCore::ConfigureHevcEncoder() {
  UINT64 size = 0;
  if (FAILED(m_outputType->GetUINT64(MF_MT_FRAME_SIZE, &size))) AtlThrow(m_face.outputWithoutFrameSize);
  UINT64 rate = 0;
  if (FAILED(m_outputType->GetUINT64(MF_MT_FRAME_RATE, &rate))) AtlThrow(m_face.outputWithoutFrameRate);
  const UINT32 width = static_cast<UINT32>(size >> 32), height = static_cast<UINT32>(size);
  const UINT32 numerator = static_cast<UINT32>(rate >> 32), denominator = static_cast<UINT32>(rate);
  // Nothing adapts this encoder's bitrate, and it reports no frame rate.
  m_bitrateScaler.enabled = 0;

  UINT32 number = 0;
  std::optional<UINT32> level;
  if (SUCCEEDED(m_outputType->GetUINT32(MF_MT_MPEG2_LEVEL, &number))) {
    level = number;
  } else {
    level = AmaCodecUInt32(m_codecValues, CODECAPI_AVEncMPVLevel);
  }
  if (level.value_or(0) != 0) SetInt64(AMF_VIDEO_ENCODER_HEVC_PROFILE_LEVEL, *level);
  SetSize(AMF_VIDEO_ENCODER_HEVC_FRAMESIZE, width, height);
  UINT64 maximal = 0;
  if (SUCCEEDED(m_outputType->GetUINT64(MF_MT_MAXIMAL_FRAME_SIZE, &maximal)) &&
      static_cast<UINT32>(maximal >> 32) >= width && static_cast<UINT32>(maximal) >= height) {
    SetBool(AMF_VIDEO_ENCODER_HEVC_ENFORCE_HRD, false, false);
  }
  Ama::CheckResult(m_component->SetProperty(AMF_VIDEO_ENCODER_HEVC_FRAMERATE,
                                            amf::AMFVariantFromRate(amf::AMFConstructRate(numerator, denominator))));
  SetInt64(AMF_VIDEO_ENCODER_HEVC_QUALITY_PRESET, AMF_VIDEO_ENCODER_HEVC_QUALITY_PRESET_SPEED);
  std::optional<UINT32> gop;
  if (!m_codecValues.LookupUInt32(CODECAPI_AVEncMPVGOPSize, &gop)) gop.reset();
  // Must precede ConfigureRateControlMode below, since ConfigureHevcRateControl reads the group
  // size back from the component.
  SetInt64(AMF_VIDEO_ENCODER_HEVC_GOP_SIZE, AmaHevcGopSize(gop));
  if (AmaCodecBool(m_codecValues, CODECAPI_AVLowLatencyMode).value_or(false)) {
    SetInt64(AMF_VIDEO_ENCODER_HEVC_LOWLATENCY_MODE, 1, false);
  }
  ConfigureRateControlMode();
  // No retry without low latency: the HEVC component's refusal stands.
  Ama::CheckResult(
      m_component->Init(m_input.format, static_cast<amf::amf_int32>(width), static_cast<amf::amf_int32>(height)));
  m_queueLimit = 2;
  m_reportFrameRate = false;
  m_configured = true;
}

void CAmaEncoderCore::ConfigureHevcRateControl(UINT32 bitrate) {
  std::optional<UINT32> peak;
  if (!m_codecValues.LookupUInt32(CODECAPI_RelativeMaximalBitrate, &peak)) peak = 125;
  std::optional<UINT32> buffer;
  if (!m_codecValues.LookupUInt32(CODECAPI_RelativeVbvBufferSize, &buffer)) buffer = 110;
  UINT64 rate = 0;
  if (!m_outputType || FAILED(m_outputType->GetUINT64(MF_MT_FRAME_RATE, &rate))) {
    AtlThrow(m_face.rateControlWithoutFrameRate);
  }
  const std::uint64_t numerator = rate >> 32, denominator = static_cast<UINT32>(rate);
  // Set every time (a new bitrate at run time too): a group size of 0 goes
  // with latency-constrained variable bitrate, any other (or an unreadable
  // one) with constant bitrate, in the HEVC component's numbering.
  amf::AMFVariant gop;
  const bool single_idr = m_component->GetProperty(AMF_VIDEO_ENCODER_HEVC_GOP_SIZE, &gop) == amf::AMF_OK &&
                          gop.type == amf::AMF_VARIANT_INT64 && gop.int64Value == 0;
  SetInt64(AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD,
           single_idr ? AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD_LATENCY_CONSTRAINED_VBR
                      : AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD_CBR);
  SetInt64(AMF_VIDEO_ENCODER_HEVC_TARGET_BITRATE, bitrate);
  // The product is formed in 64 bits: 40,000,000 bit/s at 125 percent is 5,000,000,000 before the
  // division and would not fit in 32. The result is a peak of 50,000,000.
  SetInt64(AMF_VIDEO_ENCODER_HEVC_PEAK_BITRATE, static_cast<std::int64_t>(std::uint64_t{bitrate} * *peak / 100));
  const std::uint64_t divisor = numerator * 100;
  // One frame's share of the bitrate times the percentage. 10,000,000 bit/s at 60/1 with 110
  // percent gives 1,100,000,000 / 6,000 = 183,333 bits. A zero frame rate numerator gives 0
  // instead of a division by zero.
  const std::uint64_t vbv = divisor == 0 ? 0 : std::uint64_t{bitrate} * *buffer * denominator / divisor;
  SetInt64(AMF_VIDEO_ENCODER_HEVC_VBV_BUFFER_SIZE, static_cast<std::int64_t>(vbv));
}

void CAmaEncoderCore::ConfigureRateControl(UINT32 bitrate) {
  if (m_face.hevc) {
    ConfigureHevcRateControl(bitrate);
    return;
  }
  std::optional<UINT32> peak;
  if (!m_codecValues.LookupUInt32(CODECAPI_RelativeMaximalBitrate, &peak)) peak = 125;
  std::optional<UINT32> buffer;
  if (!m_codecValues.LookupUInt32(CODECAPI_RelativeVbvBufferSize, &buffer)) buffer = 110;
  UINT64 rate = 0;
  if (!m_outputType || FAILED(m_outputType->GetUINT64(MF_MT_FRAME_RATE, &rate))) {
    AtlThrow(kAmaRateControlWithoutFrameRate);
  }
  const std::uint64_t numerator = rate >> 32, denominator = static_cast<UINT32>(rate);
  // The H.264 method is chosen only before Init. On a running encoder this routine changes just
  // the target, the peak and the buffer size, and leaves the method as it was.
  if (!m_configured) {
    // A single IDR goes with latency-constrained variable bitrate where the
    // encoder has it, anything else with constant bitrate.
    amf::AMFVariant period;
    const bool single_idr = m_component->GetProperty(AMF_VIDEO_ENCODER_IDR_PERIOD, &period) == amf::AMF_OK &&
                            period.type == amf::AMF_VARIANT_INT64 && period.int64Value == 0;
    // The latency-constrained method is tried only for a single IDR. The setting is unchecked, so
    // an encoder that refuses it moves on to constant bitrate instead of failing the
    // configuration.
    if (!single_idr ||
        SetInt64(AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD, AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_LATENCY_CONSTRAINED_VBR,
                 false) != amf::AMF_OK) {
      SetInt64(AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD, AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_CBR);
    }
  }
  SetInt64(AMF_VIDEO_ENCODER_TARGET_BITRATE, bitrate);
  SetInt64(AMF_VIDEO_ENCODER_PEAK_BITRATE, static_cast<std::int64_t>(std::uint64_t{bitrate} * *peak / 100));
  // The given percentage of one frame's bits; no frame rate, no frame.
  const std::uint64_t divisor = numerator * 100;
  // With a fractional rate of 30000/1001, 10,000,000 bit/s and 110 percent, this is 1,100,000,000
  // * 1001 / 3,000,000 = 367,033 bits.
  const std::uint64_t vbv = divisor == 0 ? 0 : std::uint64_t{bitrate} * *buffer * denominator / divisor;
  SetInt64(AMF_VIDEO_ENCODER_VBV_BUFFER_SIZE, static_cast<std::int64_t>(vbv));
}

void CAmaEncoderCore::SetQuality(UINT32 quality) {
  if (!m_face.hevc) {
    SetConstantQp(AmaQualityToQp(quality));
    return;
  }
  const std::uint32_t qp = MapHevcQualityToQp(quality);
  SetInt64(AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD, AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD_CONSTANT_QP);
  SetInt64(AMF_VIDEO_ENCODER_HEVC_QP_I, qp);
  SetInt64(AMF_VIDEO_ENCODER_HEVC_QP_P, qp);
}

// Switches the method as well as the QPs. ProcessEvent reads that method back, so from here on it
// expects a quality and not a bitrate as the run-time parameter.
void CAmaEncoderCore::SetConstantQp(UINT32 qp) {
  SetInt64(AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD, AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_CONSTANT_QP);
  SetInt64(AMF_VIDEO_ENCODER_QP_I, qp);
  SetInt64(AMF_VIDEO_ENCODER_QP_P, qp);
  SetInt64(AMF_VIDEO_ENCODER_QP_B, qp);
}

// True means that result holds a new type; false leaves result as it was. The current type is
// never modified, because others may hold the same object.
bool CAmaEncoderCore::UpdateSequenceHeader(IMFMediaType *current, CComPtr<IMFMediaType> &result, bool force) {
  amf::AMFVariant extra;
  Ama::CheckResult(
      m_component->GetProperty(m_face.hevc ? AMF_VIDEO_ENCODER_HEVC_EXTRADATA : AMF_VIDEO_ENCODER_EXTRADATA, &extra));
  amf::AMFInterfacePtr_T<amf::AMFBuffer> buffer;
  // Anything but a buffer leaves the pointer empty, and the code below treats that like missing
  // data.
  if (extra.type == amf::AMF_VARIANT_INTERFACE && extra.pInterface != nullptr) {
    (void)extra.pInterface->QueryInterface(amf::IID_AMFBuffer, reinterpret_cast<void **>(&buffer));
  }
  std::vector<std::uint8_t> header;
  if (buffer) {
    const auto *bytes = static_cast<const std::uint8_t *>(buffer->GetNative());
    header = m_face.hevc ? BuildHevcSequenceHeader(bytes, buffer->GetSize()) : BuildSequenceHeader(bytes, buffer->GetSize());
  } else if (!force) {
    return false;
  }
  // The sizes are compared before the bytes are fetched, and an identical header ends the call.
  // This keeps a start of stream from announcing a format change that changes nothing.
  if (!force && buffer) {
    UINT32 existing = 0;
    if (SUCCEEDED(current->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &existing)) && existing == header.size()) {
      std::vector<std::uint8_t> bytes(existing);
      if (SUCCEEDED(current->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, bytes.data(), existing, nullptr)) &&
          bytes == header) {
        return false;
      }
    }
  }
  CComPtr<IMFMediaType> made;
  Check(MFCreateMediaType(&made));
  Check(current->CopyAllItems(made));
  if (buffer) Check(made->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header.data(), static_cast<UINT32>(header.size())));
  result = made;
  return true;
}

// Keeps the media types, the codec values and m_api, so ConfigureEncoder can build a new encoder
// from them. It may be called with nothing to release.
void CAmaEncoderCore::TerminateEncoder() {
  m_previousSurfaces.clear();
  m_surfaces.clear();
  m_configured = false;
  m_component.Release();
  m_context.Release();
  m_device.Release();
}

}  // namespace DesktopCapture
