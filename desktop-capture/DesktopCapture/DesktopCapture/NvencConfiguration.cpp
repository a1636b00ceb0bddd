/*
 * Turns negotiated media types and codec API values into a running NVENC encoder for H.264 or
 * HEVC, and keeps its configuration and stream header current. OpenSession loads the runtime and
 * opens an encoder on the device manager's D3D11 device; InitializeEncoder calls it, builds an
 * NV_ENC_CONFIG from the types and stored values, and hands that to the runtime. The accepted
 * configuration is kept in m_config and m_initParams, which UpdateBitrate copies, changes and
 * sends again, so it needs an earlier successful initialization. UpdateSequenceHeader reads the
 * parameter sets back from the encoder and stores them in a media type. The free functions hold
 * the arithmetic for quality and the repacking of NAL units.
 */
#include "DesktopCapture/NvencConfiguration.h"
#include "ComResult.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "DesktopCapture/EncoderSupport.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/FileVersion.h"
#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/MfUtilities.h"
#include "win/com/combase.h"
#include "win/d3d/dxgi.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

namespace DesktopCapture {

namespace {

// The rate control modes that both initializers accept; another stored mode ends in E_NOTIMPL, and
// an absent one counts as quality.
constexpr UINT32 kQualityRateControl = 3;  // eAVEncCommonRateControlMode_Quality
constexpr UINT32 kCbrRateControl = 0;      // eAVEncCommonRateControlMode_CBR

// A codec value as VT_UI4; absent: empty; present but not convertible:
// the conversion's failure is thrown.
std::optional<UINT32> ReadCodecUInt32(const CCodecApiStore &store, REFGUID api) {
  // The stored variant may have another type, so the conversion goes into a second one and the
  // first keeps its original form.
  CComVariant value;
  if (!store.LookupValue(api, value)) return std::nullopt;
  CComVariant converted;
  Check(VariantChangeType(&converted, &value, 0, VT_UI4));
  return static_cast<UINT32>(converted.ulVal);
}

// Like ReadCodecUInt32, but through VT_BOOL, so a stored number other than 0 reads as true. An
// absent value stays distinguishable from false; the callers here turn it into false with
// value_or.
std::optional<bool> ReadCodecBool(const CCodecApiStore &store, REFGUID api) {
  CComVariant value;
  if (!store.LookupValue(api, value)) return std::nullopt;
  CComVariant converted;
  Check(VariantChangeType(&converted, &value, 0, VT_BOOL));
  return converted.boolVal != 0;
}

// a * b / c truncated, in 128 bits; 0 for a zero divisor.
UINT32 MulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  if (c == 0) return 0;
  __extension__ typedef unsigned __int128 Wide;
  // Widening before the multiplication keeps the product of two 64-bit values exact. A quotient
  // past 32 bits saturates instead of wrapping: 4,000,000,000 * 200 / 100 gives 0xFFFFFFFF, not
  // the low half of 8,000,000,000.
  const Wide result = static_cast<Wide>(a) * b / c;
  return result > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UINT32>(result);
}

// Bytes 0x0A and 0xFF become "0A FF"; the separator after the last byte is trimmed, and a length
// of 0 gives an empty text.
CStringW HexDump(const void *data, std::size_t length) {
  CStringW text;
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  for (std::size_t i = 0; i < length; ++i) text.AppendFormat(u"%02X ", bytes[i]);
  return text.TrimRight(u" ");
}

// Maps the H.264 profile_idc numbers to runtime GUIDs. A number outside the list, such as 88, is
// not an error: the runtime then chooses the profile itself.
const GUID &ProfileForNumber(UINT32 number) {
  switch (number) {
    case 66:
      return NV_ENC_H264_PROFILE_BASELINE_GUID;
    case 77:
      return NV_ENC_H264_PROFILE_MAIN_GUID;
    case 100:
      return NV_ENC_H264_PROFILE_HIGH_GUID;
    case 244:
      return NV_ENC_H264_PROFILE_HIGH_444_GUID;
    default:
      return NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID;
  }
}

}  // namespace

// ---- free routines ----

void ApplyNvencMediaTypeProperties(CComPtr<IMFMediaType> &type, const CPropertyMap &properties) {
  // Both properties carry a GUID as text and end up as GUID attributes, which InitializeEncoder
  // later reads from the output type in preference to its own defaults.
  static constexpr struct {
    const WCHAR *name;
    const GUID *key;
  } kProperties[] = {
      {u"MF_MT_NV_ProfileIdentifier", &MF_MT_NV_ProfileIdentifier},
      {u"MF_MT_NV_PresetIdentifier", &MF_MT_NV_PresetIdentifier},
  };
  // An absent property is skipped and leaves the type's attribute alone. Text that does not parse
  // throws E_INVALIDARG, by which time an earlier property of the table may already be set on the
  // type.
  for (const auto &property : kProperties) {
    CComVariant raw;
    if (!properties.GetValue(property.name, &raw)) continue;
    CComVariant text;
    Check(VariantChangeType(&text, &raw, 0, VT_BSTR));
    GUID value{};
    if (text.bstrVal == nullptr || FAILED(CLSIDFromString(text.bstrVal, &value))) AtlThrow(E_INVALIDARG);
    Check(type->SetGUID(*property.key, value));
  }
}

int MapQualityToQp(UINT32 quality) {
  const double q = static_cast<double>(static_cast<std::int32_t>(quality));
  const double qp = std::trunc((std::pow(10.0, 600.0 / (q + 565.0)) - 8.0) * 10.0 + 0.5) + 16.0;
  // Converting a double outside the int range is undefined in C++, so the ends are caught first. A
  // quality of -565 makes the divisor zero and the power infinite, which lands on INT_MAX.
  if (std::isnan(qp)) return INT_MAX;
  if (qp >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (qp <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(qp);
}

namespace {

// Start codes are looked for while `window` bytes remain and the scan goes
// on `window` bytes after one's first byte.
std::vector<std::uint8_t> BuildHeaderBlob(const std::uint8_t *payload, std::size_t length, std::size_t window,
                                          HRESULT tooMany) {
  // Half-open byte range of one NAL unit inside the payload, without its start code.
  struct Unit {
    std::size_t begin;
    std::size_t end;
  };
  // Splits an Annex B stream at its start codes and writes each unit behind a two-byte big-endian
  // length. With window 4, 00 00 00 01 67 AA 00 00 00 01 68 BB gives units at [4, 6) and [10, 12),
  // hence 00 02 67 AA 00 02 68 BB. Bytes before the first start code are dropped, and a payload
  // without one gives an empty blob.
  std::vector<Unit> units;
  if (length >= window) {
    std::size_t at = 0;
    // The subtraction cannot wrap: at advances by window only when at least that many bytes
    // remain, so it stays within length. The condition also keeps the three-byte comparison inside
    // the payload.
    while (length - at >= window) {
      if (payload[at] == 0 && payload[at + 1] == 0 && payload[at + 2] == 1) {
        // The limit is tested before the new unit is stored, so exactly kMaxNalUnits units are
        // still accepted and the next start code throws.
        if (units.size() == kMaxNalUnits) AtlThrow(tooMany);
        if (!units.empty()) {
          // A zero just before the start code belongs to it.
          units.back().end = (at > units.back().begin && payload[at - 1] == 0) ? at - 1 : at;
        }
        // The end is provisional: the last unit runs to the end of the payload, and an earlier one
        // is shortened when the next start code turns up.
        units.push_back({at + 3, length});
        at += window;
      } else {
        ++at;
      }
    }
  }
  std::vector<std::uint8_t> blob;
  for (const Unit &unit : units) {
    const std::size_t size = unit.end - unit.begin;
    // High byte first. Two bytes are enough for UpdateSequenceHeader, whose payload is at most
    // 4096 bytes.
    blob.push_back(static_cast<std::uint8_t>(size >> 8));
    blob.push_back(static_cast<std::uint8_t>(size));
    blob.insert(blob.end(), payload + unit.begin, payload + unit.end);
  }
  return blob;
}

}  // namespace

std::vector<std::uint8_t> BuildSequenceHeader(const std::uint8_t *payload, std::size_t length) {
  // The window is the three-byte start code plus the one-byte H.264 NAL unit header, so a start
  // code without a header after it opens no unit.
  return BuildHeaderBlob(payload, length, 4, kTooManyNalUnits);
}

std::vector<std::uint8_t> BuildHevcSequenceHeader(const std::uint8_t *payload, std::size_t length) {
  // One byte more than for H.264, because an HEVC NAL unit header takes two bytes.
  return BuildHeaderBlob(payload, length, 5, kHevcTooManyNalUnits);
}

std::uint32_t MapHevcQualityToQp(UINT32 quality) {
  const double q = static_cast<double>(static_cast<std::int32_t>(quality));
  const double qp = std::trunc((std::pow(10.0, 466.0 / (q + 417.0)) - 8.0) * 10.0 + 0.5);
  // NaN cannot arise (a zero divisor gives +inf, a negative one 10^-x): both
  // ends saturate.
  if (!(qp > 0.0)) return 0;
  if (qp >= 51.0) return 51;
  return static_cast<std::uint32_t>(qp);
}

// ---- CNvcEncoderCore ----

bool CNvcEncoderCore::DescribeInputType(CNvcInputDescription &description, IMFMediaType *type) {
  // A type without a subtype throws, whereas a missing frame size or an unsupported subtype
  // returns false, which the initializers turn into MF_E_INVALIDMEDIATYPE.
  GUID subtype{};
  Check(type->GetGUID(MF_MT_SUBTYPE, &subtype));
  UINT64 size = 0;
  if (FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) return false;
  const UINT32 width = static_cast<UINT32>(size >> 32);
  // Filled on the side and assigned at the end, so a false return leaves the caller's description
  // as it was.
  CNvcInputDescription made;
  made.subtype = subtype;
  if (subtype == MFVideoFormat_NV12) {
    made.dxgiFormat = 103;
    made.bufferFormat = NV_ENC_BUFFER_FORMAT_NV12;
    made.pitch = width;
  } else if (subtype == MFVideoFormat_ARGB32 || subtype == MFVideoFormat_RGB32) {
    made.dxgiFormat = 87;
    made.bufferFormat = NV_ENC_BUFFER_FORMAT_ARGB;
    made.pitch = 4 * width;
  } else {
    return false;
  }
  // The pitch set above assumes tightly packed rows, for a width of 1920 that is 1920 bytes in
  // NV12 and 7680 in the 32-bit formats. A stride stated by the type replaces it.
  UINT32 stride = 0;
  if (SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride))) made.pitch = stride;
  description = made;
  return true;
}

void CNvcEncoderCore::QueryDriverVersion() {
  // Cleared first, so texts of an earlier module do not survive a failure. What was added before
  // an exception stays.
  m_versionTexts.clear();
  HMODULE module = m_session.GetApi() != nullptr ? m_session.GetApi()->GetModule() : nullptr;
  if (module == nullptr) return;
  try {
    WCHAR path[260] = {};
    if (GetModuleFileNameW(module, path, 260) == 0) return;
    m_versionTexts.push_back(
        FormatString(u"FileVersion %s", FormatFileVersion(GetFileVersion(path), u"%d.%d.%d.%d").GetString()));
    m_versionTexts.push_back(
        FormatString(u"FileDescription %s", GetFileVersionString(path, u"FileDescription").GetString()));
    // The PE file header's time stamp: "PE\0\0" at e_lfanew, then machine
    // and section count, then the seconds since 1970.
    const auto *image = reinterpret_cast<const std::uint8_t *>(module);
    std::int32_t header = 0;
    std::memcpy(&header, image + 0x3C, sizeof header);
    std::uint32_t seconds = 0;
    std::memcpy(&seconds, image + header + 8, sizeof seconds);
    if (seconds != 0) {
      // FILETIME counts 100 ns ticks from 1601, and 11644473600 seconds lie between that and 1970;
      // hence the shift first and then the factor of 10,000,000.
      const ULONGLONG file_time = (ULONGLONG{seconds} + 11644473600ull) * 10000000ull;
      m_versionTexts.push_back(FormatString(u"TimeDateStamp %s %I64d", FileTimeToText(file_time).GetString(),
                                            static_cast<LONGLONG>(seconds)));
    }
  } catch (...) {
    // The texts are only for error reports.
  }
}

void CNvcEncoderCore::OpenSession(UINT32 *vendorId) {
  // An open session is kept as it is, and vendorId is then not written. InitializeEncoder relies
  // on this when it calls here each time it configures.
  if (m_session.IsOpen()) return;
  if (m_workQueue != 0) AtlThrow(m_face.openWhileStreaming);
  if (!m_manager) AtlThrow(m_face.noDeviceManager);
  CComPtr<ID3D11Device> device;
  GetD3D11DeviceFromManager(CDeviceManagerHolder{m_manager, 0}, device);
  // The adapter is queried before the runtime is loaded, so a failure here throws with no encoder
  // opened.
  if (vendorId != nullptr) {
    CComPtr<IDXGIDevice> dxgi;
    Check(device->QueryInterface(uuid_of<IDXGIDevice>(), reinterpret_cast<void **>(&dxgi)));
    CComPtr<IDXGIAdapter> adapter;
    Check(dxgi->GetAdapter(&adapter));
    DXGI_ADAPTER_DESC desc{};
    Check(adapter->GetDesc(&desc));
    *vendorId = desc.VendorId;
  }
  CComObject<Nvc::CApi> *made = nullptr;
  Check(Nvc::CApi::CreateInstance(&made));
  // CreateInstance hands out an object with reference count 0; this pointer takes the first
  // reference, so a failed Load or Open releases the object during the throw.
  CComPtr<CComObject<Nvc::CApi>> api(made);
  if (!api->Load()) AtlThrow(m_face.runtimeNotLoaded);
  Nvc::CheckStatus(m_session.Open(api, device));
  // Needs the session's API object, so it has to follow the successful Open.
  QueryDriverVersion();
  m_session.TraceCapabilities();
  // The new encoder has no configuration yet. The version becomes non-zero again when an
  // initializer copies its accepted NV_ENC_CONFIG into m_config.
  m_config.version = 0;
}

void CNvcEncoderCore::DestroyEncoder() {
  // Cleared before Close, which can throw, so that the old configuration is dropped even when the
  // encoder could not be destroyed.
  m_config.version = 0;
  if (m_session.IsOpen()) m_session.Close();
}

// Sets the mean bitrate and, in two-pass quality mode, the peak and buffer derived from it. In
// other modes the method stops after the mean and needs no frame rate. InitializeEncoder calls it
// on a new configuration, UpdateBitrate on a copy of the current one.
void CNvcEncoderCore::ConfigureVbv(NV_ENC_CONFIG &config, UINT32 mean) {
  config.rcParams.averageBitRate = mean;
  if (config.rcParams.rateControlMode != NV_ENC_PARAMS_RC_2_PASS_QUALITY) return;
  UINT64 rate = 0;
  if (!m_outputType || FAILED(m_outputType->GetUINT64(MF_MT_FRAME_RATE, &rate))) AtlThrow(kNvcVbvWithoutFrameRate);
  const UINT32 numerator = static_cast<UINT32>(rate >> 32);
  const UINT32 denominator = static_cast<UINT32>(rate);
  std::optional<UINT32> relative;
  // Percent of the mean, 125 when not given: a mean of 5,000,000 allows a peak of 6,250,000.
  const UINT32 peak = m_codecValues.LookupUInt32(CODECAPI_RelativeMaximalBitrate, &relative) ? *relative : 125;
  config.rcParams.maxBitRate = MulDiv(mean, peak, 100);
  std::optional<UINT32> vbv;
  // An explicit buffer size wins; low latency mode merely supplies 110 when there is none. With
  // neither, vbvBufferSize keeps what config already holds.
  if (!m_codecValues.LookupUInt32(CODECAPI_RelativeVbvBufferSize, &vbv)) {
    if (ReadCodecBool(m_codecValues, CODECAPI_AVLowLatencyMode).value_or(false)) vbv = 110;
  }
  // The percentage refers to the average size of one frame: 5,000,000 bit/s at 30/1 with 110 gives
  // 5,000,000 * 110 * 1 / (30 * 100) = 183,333 bits. A numerator of 0 gives 0 through MulDiv.
  if (vbv) {
    config.rcParams.vbvBufferSize =
        MulDiv(std::uint64_t{mean} * *vbv, denominator, std::uint64_t{numerator} * 100);
  }
}

// Replaces an already configured encoder with a fresh one on the manager's current device, then
// describes adapter and capabilities for error reports. Failing to get the device or to open the
// encoder throws; failing to collect the description does not.
void CNvcEncoderCore::ReopenForInitialization(CSupportErrorInfoBase::CTextErrorContext &adapterContext) {
  const NV_ENCODE_API_FUNCTION_LIST &nvenc = m_session.Functions();
  // Holds the loaded module across DestroyEncoder, because the new session is opened with the same
  // API object and nvenc refers to the table inside it.
  CComPtr<Nvc::CApi> api(m_session.GetApi());
  DestroyEncoder();
  CComPtr<ID3D11Device> device;
  GetD3D11DeviceFromManager(CDeviceManagerHolder{m_manager, 0}, device);
  Nvc::CheckStatus(m_session.Open(api, device));
  CComPtr<IDXGIDevice> dxgi;
  CComPtr<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC desc{};
  if (SUCCEEDED(device->QueryInterface(uuid_of<IDXGIDevice>(), reinterpret_cast<void **>(&dxgi))) &&
      SUCCEEDED(dxgi->GetAdapter(&adapter)) && SUCCEEDED(adapter->GetDesc(&desc))) {
    CStringW text = FormatString(u"\"%ls\", 0x%04X, 0x%04X", desc.Description, desc.VendorId, desc.DeviceId);
    static constexpr struct {
      const char *name;
      NV_ENC_CAPS caps;
    } kCaps[] = {
        {"NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES", NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES},
        {"NV_ENC_CAPS_LEVEL_MAX", NV_ENC_CAPS_LEVEL_MAX},
        {"NV_ENC_CAPS_LEVEL_MIN", NV_ENC_CAPS_LEVEL_MIN},
        {"NV_ENC_CAPS_WIDTH_MAX", NV_ENC_CAPS_WIDTH_MAX},
        {"NV_ENC_CAPS_HEIGHT_MAX", NV_ENC_CAPS_HEIGHT_MAX},
        {"NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE", NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE},
        {"NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE", NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE},
        {"NV_ENC_CAPS_SUPPORT_SUBFRAME_READBACK", NV_ENC_CAPS_SUPPORT_SUBFRAME_READBACK},
        {"NV_ENC_CAPS_SUPPORT_CONSTRAINED_ENCODING", NV_ENC_CAPS_SUPPORT_CONSTRAINED_ENCODING},
        {"NV_ENC_CAPS_SUPPORT_INTRA_REFRESH", NV_ENC_CAPS_SUPPORT_INTRA_REFRESH},
        {"NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT", NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT},
    };
    // The list is used whole or not at all: the first failed query ends the loop and leaves just
    // the adapter's name and identifiers in the text.
    CStringW items;
    bool complete = true;
    for (const auto &caps : kCaps) {
      NV_ENC_CAPS_PARAM param{};
      param.version = NV_ENC_CAPS_PARAM_VER;
      param.capsToQuery = caps.caps;
      int value = 0;
      if (nvenc.nvEncGetEncodeCaps(m_session.GetEncoder(), m_face.encodeGuid, &param, &value) !=
          NV_ENC_SUCCESS) {
        complete = false;
        break;
      }
      if (!items.IsEmpty()) items += u", ";
      items += FormatString(u"%hs %d", caps.name, value);
    }
    if (complete) text += CStringW(u"; ") + items;
    // The context object belongs to the caller, so the text is still in place when the caller
    // makes the initialize call.
    adapterContext.SetText(text);
  }
}

// Both callers have checked m_outputType before this point. The result points at the caller's
// config, which must outlive its use; the callers redirect the pointer to m_config when they keep
// the structure.
NV_ENC_INITIALIZE_PARAMS CNvcEncoderCore::MakeInitializeParams(const GUID &codec, const GUID &preset, UINT32 width,
                                                               UINT32 height, UINT32 numerator, UINT32 denominator,
                                                               NV_ENC_CONFIG &config) const {
  NV_ENC_INITIALIZE_PARAMS init{};
  init.version = NV_ENC_INITIALIZE_PARAMS_VER;
  init.encodeGUID = codec;
  init.presetGUID = preset;
  init.encodeWidth = init.darWidth = init.maxEncodeWidth = width;
  init.encodeHeight = init.darHeight = init.maxEncodeHeight = height;
  // The display ratio is the frame size times the pixel ratio: 1440x1080 with 4:3 pixels gives
  // 5760:3240, which is 16:9. Without the attribute, pixels count as square.
  UINT64 aspect = 0;
  if (SUCCEEDED(m_outputType->GetUINT64(MF_MT_PIXEL_ASPECT_RATIO, &aspect))) {
    init.darWidth = width * static_cast<UINT32>(aspect >> 32);
    init.darHeight = height * static_cast<UINT32>(aspect);
  }
  init.frameRateNum = numerator;
  init.frameRateDen = denominator;
  // Asynchronous mode signals finished output through events; enablePTD leaves the choice of
  // picture types to the encoder.
  init.enableEncodeAsync = 1;
  init.enablePTD = 1;
  init.encodeConfig = &config;
  // A larger maximum leaves room for a later change of resolution. It is taken when neither
  // dimension is below the current one; otherwise the current size stays the maximum.
  UINT64 maximal = 0;
  if (SUCCEEDED(m_outputType->GetUINT64(MF_MT_MAXIMAL_FRAME_SIZE, &maximal)) &&
      static_cast<UINT32>(maximal >> 32) >= width && static_cast<UINT32>(maximal) >= height) {
    init.maxEncodeWidth = static_cast<UINT32>(maximal >> 32);
    init.maxEncodeHeight = static_cast<UINT32>(maximal);
  }
  return init;
}

void CNvcEncoderCore::InitializeEncoder(bool force) {
  // Without force, a configured encoder is left alone. With force, everything is built again and
  // the encoder is replaced further down.
  if (!force && IsConfigured()) return;
  if (m_face.hevc) {
    InitializeHevcEncoder();
    return;
  }
  OpenSession();
  if (!m_outputType) AtlThrow(MF_E_TRANSFORM_TYPE_NOT_SET);
  if (!m_inputType) AtlThrow(MF_E_TRANSFORM_TYPE_NOT_SET);
  UINT64 size = 0;
  if (FAILED(m_outputType->GetUINT64(MF_MT_FRAME_SIZE, &size))) AtlThrow(kNvcOutputWithoutFrameSize);
  UINT64 rate = 0;
  if (FAILED(m_outputType->GetUINT64(MF_MT_FRAME_RATE, &rate))) AtlThrow(kNvcOutputWithoutFrameRate);
  const UINT32 width = static_cast<UINT32>(size >> 32), height = static_cast<UINT32>(size);
  const UINT32 numerator = static_cast<UINT32>(rate >> 32), denominator = static_cast<UINT32>(rate);
  if (!DescribeInputType(m_input, m_inputType)) AtlThrow(MF_E_INVALIDMEDIATYPE);
  m_bitrateScaler.Reset(numerator, denominator);
  m_bitrateScaler.enabled = 1;

  // Order of precedence: the GUID attribute, the profile number of the output type, the codec API
  // value, and last the runtime's own selection.
  GUID profile = NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID;
  if (FAILED(m_outputType->GetGUID(MF_MT_NV_ProfileIdentifier, &profile))) {
    UINT32 number = 0;
    std::optional<UINT32> asked;
    if (SUCCEEDED(m_outputType->GetUINT32(MF_MT_MPEG2_PROFILE, &number))) {
      asked = number;
    } else {
      asked = ReadCodecUInt32(m_codecValues, CODECAPI_AVEncMPVProfile);
    }
    profile = asked ? ProfileForNumber(*asked) : NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID;
  }
  GUID preset = NV_ENC_PRESET_LOW_LATENCY_HP_GUID;
  // Assigned again on failure, so the default holds whatever the failed call left in the variable.
  if (FAILED(m_outputType->GetGUID(MF_MT_NV_PresetIdentifier, &preset))) preset = NV_ENC_PRESET_LOW_LATENCY_HP_GUID;

  const NV_ENCODE_API_FUNCTION_LIST &nvenc = m_session.Functions();
  // The runtime rejects a preset it does not know here. Of the returned values, just the rate
  // control mode is used, in the constant bitrate branch.
  NV_ENC_PRESET_CONFIG presetConfig{};
  presetConfig.version = NV_ENC_PRESET_CONFIG_VER;
  presetConfig.presetCfg.version = NV_ENC_CONFIG_VER;
  Nvc::CheckStatus(nvenc.nvEncGetEncodePresetConfig(m_session.GetEncoder(), NV_ENC_CODEC_H264_GUID, preset,
                                                    &presetConfig));

  NV_ENC_CONFIG config{};
  config.version = NV_ENC_CONFIG_VER;
  config.profileGUID = profile;
  const UINT32 gop = ReadCodecUInt32(m_codecValues, CODECAPI_AVEncMPVGOPSize).value_or(0);
  // Absent or 0 means 30 frames; a value with the top bit set means an endless GOP, written as
  // 0xFFFFFFFF; others, such as 120, are taken as they are.
  config.gopLength = gop == 0 ? 30 : (gop & 0x80000000u) != 0 ? 0xFFFFFFFFu : gop;
  // A distance of 1 between P frames means no B frames, so output keeps the input order.
  config.frameIntervalP = 1;
  config.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
  config.mvPrecision = NV_ENC_MV_PRECISION_QUARTER_PEL;
  config.rcParams.version = NV_ENC_RC_PARAMS_VER;

  const std::optional<UINT32> mode = ReadCodecUInt32(m_codecValues, CODECAPI_AVEncCommonRateControlMode);
  if (!mode || *mode == kQualityRateControl) {
    config.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
    const int qp = MapQualityToQp(ReadCodecUInt32(m_codecValues, CODECAPI_AVEncCommonQuality).value_or(70));
    config.rcParams.constQP.qpInterP = config.rcParams.constQP.qpInterB = config.rcParams.constQP.qpIntra =
        static_cast<std::uint32_t>(qp);
  } else if (*mode == kCbrRateControl) {
    // The codec API value comes before the output type's average bitrate; if both are missing,
    // Check throws.
    std::optional<UINT32> mean = ReadCodecUInt32(m_codecValues, CODECAPI_AVEncCommonMeanBitRate);
    if (!mean) {
      UINT32 average = 0;
      Check(m_outputType->GetUINT32(MF_MT_AVG_BITRATE, &average));
      mean = average;
    }
    // The preset decides between two-pass quality and plain CBR. This must be set before
    // ConfigureVbv, which looks at the mode to decide on peak and buffer.
    config.rcParams.rateControlMode = presetConfig.presetCfg.rcParams.rateControlMode == NV_ENC_PARAMS_RC_2_PASS_QUALITY
                                          ? NV_ENC_PARAMS_RC_2_PASS_QUALITY
                                          : NV_ENC_PARAMS_RC_CBR;
    ConfigureVbv(config, *mean);
    m_bitrateScaler.SetConfiguredBitrate(*mean);
  } else {
    AtlThrow(E_NOTIMPL);
  }

  NV_ENC_CONFIG_H264 &h264 = config.encodeCodecConfig.h264Config;
  h264.outputAUD = 1;
  h264.repeatSPSPPS = 1;
  if (m_session.GetCaps(NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_SUPPORT_CONSTRAINED_ENCODING) != 0) {
    h264.useConstrainedIntraPred = 1;
  }
  // Equal to the GOP length, so each GOP starts with an IDR frame, and repeatSPSPPS puts the
  // parameter sets there for a decoder that joins late.
  h264.idrPeriod = config.gopLength;
  h264.maxNumRefFrames = 1;
  h264.h264VUIParameters.bitstreamRestrictionFlag = 1;
  h264.chromaFormatIDC = 1;
  // Intra refresh needs both the attribute value 2 and the capability. Period and count are the
  // whole frames per second, 30000/1001 giving 29, so one refresh wave follows directly on the
  // last.
  UINT32 refresh = 0;
  if (m_attributes && SUCCEEDED(m_attributes->GetUINT32(MF_MT_INTRA_REFRESH_MODE, &refresh)) && refresh == 2 &&
      m_session.GetCaps(NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_SUPPORT_INTRA_REFRESH) != 0) {
    h264.enableIntraRefresh = 1;
    h264.outputRecoveryPointSEI = 1;
    h264.intraRefreshPeriod = h264.intraRefreshCnt = denominator == 0 ? 0 : numerator / denominator;
  }

  NV_ENC_INITIALIZE_PARAMS init = MakeInitializeParams(NV_ENC_CODEC_H264_GUID, preset, width, height, numerator, denominator, config);

  CSupportErrorInfoBase::CTextErrorContext adapterContext(u"");
  // Done after the types and settings have been accepted, so an exception above leaves the old
  // encoder open. The context is declared outside the branch so that its text lasts through the
  // initialize call.
  if (IsConfigured()) ReopenForInitialization(adapterContext);
  CSupportErrorInfoBase::CTextErrorContext initContext(HexDump(&init, 136));
  CSupportErrorInfoBase::CTextErrorContext configContext(HexDump(&config, sizeof config));
  Nvc::CheckStatus(m_session.Functions().nvEncInitializeEncoder(m_session.GetEncoder(), &init));
  // Stored after the runtime has accepted the configuration. The pointer must move to the member
  // because the local config ends with this method, and UpdateBitrate starts from these copies.
  m_config = config;
  m_initParams = init;
  m_initParams.encodeConfig = &m_config;
  m_firstOutput = true;
}

void CNvcEncoderCore::ConfigureHevcCbr(NV_ENC_CONFIG &config, UINT32 mean, UINT32 numerator, UINT32 denominator,
                                       bool lowLatency) {
  // The constant bitrate request runs as VBR around the mean. Peak and buffer stay 0 in the new
  // configuration unless a relative value, or low latency for the buffer, supplies them; there is
  // no default peak of 125 percent as in ConfigureVbv.
  config.rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
  config.rcParams.averageBitRate = mean;
  std::optional<UINT32> relative;
  if (m_codecValues.LookupUInt32(CODECAPI_RelativeMaximalBitrate, &relative)) {
    config.rcParams.maxBitRate = MulDiv(mean, *relative, 100);
  }
  std::optional<UINT32> vbv;
  if (!m_codecValues.LookupUInt32(CODECAPI_RelativeVbvBufferSize, &vbv) && lowLatency) vbv = 110;
  if (vbv) {
    config.rcParams.vbvBufferSize =
        MulDiv(std::uint64_t{mean} * *vbv, denominator, std::uint64_t{numerator} * 100);
  }
}

void CNvcEncoderCore::InitializeHevcEncoder() {
  // Follows the H.264 path with HEVC failure codes. It ignores requested profiles, and the rate
  // control mode does not depend on the preset.
  OpenSession();
  if (!m_outputType) AtlThrow(MF_E_TRANSFORM_TYPE_NOT_SET);
  if (!m_inputType) AtlThrow(MF_E_TRANSFORM_TYPE_NOT_SET);
  UINT64 size = 0;
  if (FAILED(m_outputType->GetUINT64(MF_MT_FRAME_SIZE, &size))) AtlThrow(kNvcHevcOutputWithoutFrameSize);
  UINT64 rate = 0;
  if (FAILED(m_outputType->GetUINT64(MF_MT_FRAME_RATE, &rate))) AtlThrow(kNvcHevcOutputWithoutFrameRate);
  const UINT32 width = static_cast<UINT32>(size >> 32), height = static_cast<UINT32>(size);
  const UINT32 numerator = static_cast<UINT32>(rate >> 32), denominator = static_cast<UINT32>(rate);
  if (!DescribeInputType(m_input, m_inputType)) AtlThrow(MF_E_INVALIDMEDIATYPE);
  // Nothing adapts this encoder's bitrate.
  m_bitrateScaler.enabled = 0;

  GUID preset = NV_ENC_PRESET_LOW_LATENCY_HP_GUID;
  if (FAILED(m_outputType->GetGUID(MF_MT_NV_PresetIdentifier, &preset))) preset = NV_ENC_PRESET_LOW_LATENCY_HP_GUID;
  // Fetched as the H.264 transform does, so that a preset the runtime does
  // not know fails here; none of its values is taken.
  const NV_ENCODE_API_FUNCTION_LIST &nvenc = m_session.Functions();
  NV_ENC_PRESET_CONFIG presetConfig{};
  presetConfig.version = NV_ENC_PRESET_CONFIG_VER;
  presetConfig.presetCfg.version = NV_ENC_CONFIG_VER;
  Nvc::CheckStatus(nvenc.nvEncGetEncodePresetConfig(m_session.GetEncoder(), NV_ENC_CODEC_HEVC_GUID, preset,
                                                    &presetConfig));
  const bool lowLatency = ReadCodecBool(m_codecValues, CODECAPI_AVLowLatencyMode).value_or(false);

  NV_ENC_CONFIG config{};
  config.version = NV_ENC_CONFIG_VER;
  config.profileGUID = NV_ENC_HEVC_PROFILE_MAIN_GUID;
  const UINT32 gop = ReadCodecUInt32(m_codecValues, CODECAPI_AVEncMPVGOPSize).value_or(0);
  config.gopLength = gop == 0 ? 30 : (gop & 0x80000000u) != 0 ? 0xFFFFFFFFu : gop;
  config.frameIntervalP = 1;
  config.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
  config.mvPrecision = NV_ENC_MV_PRECISION_QUARTER_PEL;
  config.rcParams.version = NV_ENC_RC_PARAMS_VER;

  const std::optional<UINT32> mode = ReadCodecUInt32(m_codecValues, CODECAPI_AVEncCommonRateControlMode);
  if (!mode || *mode == kQualityRateControl) {
    config.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
    // A missing quality counts as 70, which gives QP 11 here.
    const std::uint32_t qp =
        MapHevcQualityToQp(ReadCodecUInt32(m_codecValues, CODECAPI_AVEncCommonQuality).value_or(70));
    config.rcParams.constQP.qpInterP = config.rcParams.constQP.qpInterB = config.rcParams.constQP.qpIntra = qp;
  } else if (*mode == kCbrRateControl) {
    std::optional<UINT32> mean = ReadCodecUInt32(m_codecValues, CODECAPI_AVEncCommonMeanBitRate);
    if (!mean) {
      UINT32 average = 0;
      Check(m_outputType->GetUINT32(MF_MT_AVG_BITRATE, &average));
      mean = average;
    }
    UINT64 cbrRate = 0;
    if (FAILED(m_outputType->GetUINT64(MF_MT_FRAME_RATE, &cbrRate))) AtlThrow(kNvcHevcCbrWithoutFrameRate);
    ConfigureHevcCbr(config, *mean, static_cast<UINT32>(cbrRate >> 32), static_cast<UINT32>(cbrRate), lowLatency);
  } else {
    AtlThrow(E_NOTIMPL);
  }

  NV_ENC_CONFIG_HEVC &hevc = config.encodeCodecConfig.hevcConfig;
  hevc.outputAUD = 1;
  hevc.repeatSPSPPS = 1;
  hevc.chromaFormatIDC = 1;
  hevc.idrPeriod = config.gopLength;
  hevc.maxNumRefFramesInDPB = 1;
  UINT32 refresh = 0;
  if (m_attributes && SUCCEEDED(m_attributes->GetUINT32(MF_MT_INTRA_REFRESH_MODE, &refresh)) && refresh == 2 &&
      m_session.GetCaps(NV_ENC_CODEC_HEVC_GUID, NV_ENC_CAPS_SUPPORT_INTRA_REFRESH) != 0) {
    hevc.enableIntraRefresh = 1;
    hevc.intraRefreshPeriod = hevc.intraRefreshCnt = denominator == 0 ? 0 : numerator / denominator;
  }

  NV_ENC_INITIALIZE_PARAMS init = MakeInitializeParams(NV_ENC_CODEC_HEVC_GUID, preset, width, height, numerator, denominator, config);

  CSupportErrorInfoBase::CTextErrorContext adapterContext(u"");
  // As in the H.264 path, the old encoder is given up just before the new initialization, once the
  // settings have been worked out.
  if (IsConfigured()) ReopenForInitialization(adapterContext);
  Nvc::CheckStatus(m_session.Functions().nvEncInitializeEncoder(m_session.GetEncoder(), &init));
  m_config = config;
  m_initParams = init;
  m_initParams.encodeConfig = &m_config;
  m_firstOutput = true;
}
void CNvcEncoderCore::UpdateBitrate(UINT32 mean) {
  // Works on copies because Reconfigure throws on failure; m_config then still describes what the
  // encoder is running with.
  NV_ENC_CONFIG copy = m_config;
  if (m_face.hevc) {
    // For HEVC the peak and buffer keep the values from initialization, while the H.264 branch
    // derives them again from the new mean.
    copy.rcParams.averageBitRate = mean;
  } else {
    ConfigureVbv(copy, mean);
  }
  NV_ENC_INITIALIZE_PARAMS init = m_initParams;
  init.encodeConfig = &copy;
  // Flags of 0 neither reset the encoder nor force an IDR. m_initParams needs no update, since its
  // pointer already leads to m_config.
  m_session.Reconfigure(init, 0);
  m_config = copy;
}

// Returns false and leaves result alone when base already carries the same header, so a caller can
// tell whether the type changed. Otherwise result is a new type with the header added; base itself
// is not modified.
bool CNvcEncoderCore::UpdateSequenceHeader(IMFMediaType *base, CComPtr<IMFMediaType> &result) {
  std::uint8_t buffer[4096];
  const std::uint32_t size = m_session.GetSequenceParams(buffer);
  // Bounds the reported size by the buffer, so the parser does not read past it.
  const std::size_t length = size < sizeof buffer ? size : sizeof buffer;
  const std::vector<std::uint8_t> blob =
      m_face.hevc ? BuildHevcSequenceHeader(buffer, length) : BuildSequenceHeader(buffer, length);
  UINT32 existing = 0;
  // The size is compared first, which saves fetching a blob that cannot match. A failed fetch
  // counts as a difference and leads to a new type.
  if (SUCCEEDED(base->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &existing)) && existing == blob.size()) {
    std::vector<std::uint8_t> current(existing);
    if (SUCCEEDED(base->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, current.data(), existing, nullptr)) &&
        current == blob) {
      return false;
    }
  }
  CComPtr<IMFMediaType> made;
  Check(MFCreateMediaType(&made));
  Check(base->CopyAllItems(made));
  Check(made->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, blob.data(), static_cast<UINT32>(blob.size())));
  result = made;
  return true;
}

}  // namespace DesktopCapture
