// The instantiation probe and the codec data it reports.
#include "DesktopCapture/EncoderProbe.h"
#include "ComResult.h"

#include <cmath>
#include <iterator>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/EncoderDiscoveryHelpers.h"
#include "win/com/combase.h"
#include "win/com/oleauto.h"
#include "win/d3d/d3d11.h"
#include "win/mf/dxgi_manager.h"

namespace DesktopCapture {

namespace {

// MF_TRANSFORM_ASYNC_UNLOCK (UINT32, published value).
constexpr GUID kTransformAsyncUnlock = {0xE5666D6B, 0x3422, 0x4EB6, {0xA4, 0x21, 0xDA, 0x7D, 0xB1, 0xF8, 0xE2, 0x07}};

// Writes one unit behind a four-byte big-endian length, so a 5-byte unit is preceded by 00 00 00
// 05.
void AppendUnit(std::vector<BYTE> &out, const BYTE *unit, std::size_t size) {
  const auto length = static_cast<std::uint32_t>(size);
  out.push_back(static_cast<BYTE>(length >> 24));
  out.push_back(static_cast<BYTE>(length >> 16));
  out.push_back(static_cast<BYTE>(length >> 8));
  out.push_back(static_cast<BYTE>(length));
  out.insert(out.end(), unit, unit + size);
}

// The bounds test comes first, so a position with fewer than three bytes left yields false without
// reading past the blob.
bool StartCodeAt(const BYTE *blob, std::size_t size, std::size_t at) {
  return at + 3 <= size && blob[at] == 0 && blob[at + 1] == 0 && blob[at + 2] == 1;
}

// The transform's format changes announced before streaming: each
// METransformHaveOutput must be a stream change, whose offered type is taken.
void DrainFormatChanges(IMFTransform *transform, IMFMediaEventGenerator *events) {
  while (true) {
    CComPtr<IMFMediaEvent> event;
    // The call does not wait, so an empty queue ends the loop through its failure code. Events of
    // other types are taken off the queue and dropped.
    if (FAILED(events->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event))) return;
    MediaEventType type = 0;
    event->GetType(&type);
    if (type != METransformHaveOutput) continue;
    MFT_OUTPUT_DATA_BUFFER buffer{0, nullptr, 0, nullptr};
    DWORD status = 0;
    // No sample is supplied because no frame is expected here: the call only has to return the
    // stream-change code. Whatever the transform put in the buffer is released before that code is
    // checked, so the throw leaks nothing.
    const HRESULT hr = transform->ProcessOutput(0, 1, &buffer, &status);
    if (buffer.pSample != nullptr) buffer.pSample->Release();
    if (buffer.pEvents != nullptr) buffer.pEvents->Release();
    if (hr != MF_E_TRANSFORM_STREAM_CHANGE) AtlThrow(kProbeNoStreamChange);
    CComPtr<IMFMediaType> offered;
    if (FAILED(transform->GetOutputAvailableType(0, 0, &offered))) AtlThrow(kProbeNoAvailableType);
    Check(transform->SetOutputType(0, offered, 0));
  }
}

std::vector<BYTE> CodecDataOf(IMFMediaType *type) {
  UINT8 *blob = nullptr;
  UINT32 size = 0;
  // An encoder that publishes no parameter sets fails the whole probe.
  Check(type->GetAllocatedBlob(MF_MT_MPEG_SEQUENCE_HEADER, &blob, &size));
  // The units are copied out first, since the blob was allocated by GetAllocatedBlob and is freed
  // right after.
  std::vector<BYTE> data = ExtractCodecData(blob, size);
  CoTaskMemFree(blob);
  return data;
}

}  // namespace

// Accepts parameter sets either separated by start codes or each behind a 16-bit big-endian
// length, and returns them with 32-bit lengths. For example, 00 00 00 01 67 64 00 00 00 01 68 EE
// becomes 00 00 00 02 67 64 00 00 00 02 68 EE. A null or empty blob gives an empty result.
std::vector<BYTE> ExtractCodecData(const BYTE *blob, std::size_t size) {
  std::vector<BYTE> out;
  if (blob == nullptr || size == 0) return out;
  // The layout is decided by the first bytes alone: a three-byte start code at offset 0, or at
  // offset 1 behind a zero.
  const bool start_codes = StartCodeAt(blob, size, 0) || (size >= 4 && blob[0] == 0 && StartCodeAt(blob, size, 1));
  if (start_codes) {
    std::vector<std::size_t> codes;
    for (std::size_t at = 0; at + 3 <= size; ++at) {
      if (StartCodeAt(blob, size, at)) {
        codes.push_back(at);
        // Together with the loop's own step this moves past all three bytes of the start code.
        at += 2;
      }
    }
    for (std::size_t i = 0; i < codes.size(); ++i) {
      const std::size_t begin = codes[i] + 3;
      std::size_t end = i + 1 < codes.size() ? codes[i + 1] : size;
      const bool last = i + 1 == codes.size();
      // The zero before the next start code belongs to it.
      if (!last) {
        while (end > begin && blob[end - 1] == 0) --end;
      }
      bool zeros = true;
      for (std::size_t at = begin; at < end && zeros; ++at) zeros = blob[at] == 0;
      // Back-to-back start codes or pure padding leave nothing to store, so no unit is written for
      // them.
      if (end <= begin || zeros) continue;
      AppendUnit(out, blob + begin, end - begin);
    }
    return out;
  }
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::size_t length = (std::size_t{blob[at]} << 8) | blob[at + 1];
    at += 2;
    // A length reaching past the end stops the parse but keeps the units already appended. The
    // loop condition guarantees that at never exceeds size here, so the subtraction cannot wrap.
    if (length > size - at) break;
    AppendUnit(out, blob + at, length);
    at += length;
  }
  return out;
}

// Sets up the transform, gives it an NV12 input type and a compressed output type, and calls the
// sink synchronously for each configuration that is accepted. HEVC gives at most one call, any
// other subtype up to three. A transform that cannot be activated or a rejected type only means
// fewer calls.
void ProbeEncoder(const VideoEncoderItem &entry, IVideoInput *input, LONG width, LONG height, double frame_rate,
                  const CodecDataVariantSink &sink) {
  CComPtr<IDXGIAdapter1> adapter = entry.encoder_adapter;
  // Only an activated encoder needs an adapter, for the device made below; without one of its own
  // it uses the input's.
  if (!adapter && entry.activate) Check(GetVideoInputAdapter(input, &adapter));

  CComPtr<IMFTransform> transform;
  CComPtr<IMFMediaEventGenerator> events;
  CComPtr<IMFDXGIDeviceManager> manager;
  bool asynchronous = false;
  // An engine encoder whose transform cannot be made offers nothing.
  if (!entry.activate && entry.kind == 1) return;
  if (entry.activate) {
    // An encoder that cannot be made offers nothing.
    if (FAILED(entry.activate->ActivateObject(uuid_of<IMFTransform>(), reinterpret_cast<void **>(&transform)))) return;
    CComPtr<IMFAttributes> attributes;
    GetTransformAttributes(transform, &attributes);
    UINT32 async = 0;
    if (SUCCEEDED(attributes->GetUINT32(MF_TRANSFORM_ASYNC, &async)) && async != 0) {
      // An asynchronous transform refuses streaming calls until its client sets this attribute, so
      // it is done before anything else is asked of it.
      Check(attributes->SetUINT32(kTransformAsyncUnlock, 1));
      asynchronous = true;
    }
    CComPtr<ID3D11Device> device;
    // Direct3D requires the unknown driver type when an explicit adapter is passed.
    Check(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, kDeviceFeatureLevels,
                            static_cast<UINT>(std::size(kDeviceFeatureLevels)), D3D11_SDK_VERSION, &device, nullptr,
                            nullptr));
    CComPtr<ID3D10Multithread> multithread;
    if (FAILED(device->QueryInterface(uuid_of<ID3D10Multithread>(), reinterpret_cast<void **>(&multithread)))) {
      AtlThrow(E_NOINTERFACE);
    }
    // The transform may use the device from its own threads, so the device must serialize access.
    multithread->SetMultithreadProtected(TRUE);
    UINT token = 0;
    Check(MFCreateDXGIDeviceManager(&token, &manager));
    // The token from the manager's creation is what entitles this call to install the device.
    Check(manager->ResetDevice(device, token));
    transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(manager.p));
    if (asynchronous) {
      if (FAILED(transform->QueryInterface(uuid_of<IMFMediaEventGenerator>(), reinterpret_cast<void **>(&events)))) {
        AtlThrow(E_NOINTERFACE);
      }
    }
  } else {
    // This path leaves asynchronous false and events null, so the attempt below skips the event
    // drain and the flush.
    Check(CoCreateInstance(entry.class_identifier, nullptr, CLSCTX_ALL, uuid_of<IMFTransform>(),
                           reinterpret_cast<void **>(&transform)));
  }

  // Width goes in the high half and height in the low half: 1920 by 1080 packs as
  // 0x0000078000000438.
  const UINT64 size = (static_cast<UINT64>(static_cast<UINT32>(width)) << 32) | static_cast<UINT32>(height);
  // Frame rate in thousandths, truncated; a rate beyond 32 bits saturates.
  const double thousandths = std::trunc(frame_rate * 1000.0);
  // The range is tested before the cast because converting an out-of-range double is undefined. A
  // rate of 30 gives 30000 over 1000; zero, negative and NaN rates give 0.
  const UINT32 numerator = thousandths >= 4294967295.0 ? 0xFFFFFFFFu
                           : thousandths > 0           ? static_cast<UINT32>(thousandths)
                                                       : 0u;
  const UINT64 rate = (UINT64{numerator} << 32) | 1000u;
  CComPtr<IMFMediaType> input_type;
  Check(MFCreateMediaType(&input_type));
  Check(input_type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
  Check(input_type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12));
  Check(input_type->SetUINT64(MF_MT_FRAME_SIZE, size));
  Check(input_type->SetUINT32(MF_MT_INTERLACE_MODE, 2));
  Check(input_type->SetUINT64(MF_MT_FRAME_RATE, rate));
  CComPtr<IMFMediaType> output_type;
  Check(MFCreateMediaType(&output_type));
  Check(output_type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
  Check(output_type->SetGUID(MF_MT_SUBTYPE, entry.output_subtype));
  Check(output_type->SetUINT32(MF_MT_AVG_BITRATE, 5120000));
  Check(output_type->SetUINT64(MF_MT_FRAME_SIZE, size));
  Check(output_type->SetUINT32(MF_MT_INTERLACE_MODE, 2));
  Check(output_type->SetUINT64(MF_MT_FRAME_RATE, rate));

  // One attempt after both types are set: start, take the announced format,
  // read the current output type, end.
  const auto attempt = [&](const CStringW &name, const CAttributeMap &attributes) {
    transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
    // Draining comes before the type is read, because taking an offered format replaces the
    // current output type.
    if (asynchronous) DrainFormatChanges(transform, events);
    CComPtr<IMFMediaType> current;
    GetOutputCurrentTypeChecked(transform, &current);
    if (asynchronous) transform->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
    transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    sink(name, CodecDataOf(current), attributes);
  };

  if (entry.output_subtype == MFVideoFormat_HEVC) {
    // Encoders expect the output type before the input type, here and in the loop below.
    if (FAILED(transform->SetOutputType(0, output_type, 0))) return;
    if (FAILED(transform->SetInputType(0, input_type, 0))) return;
    attempt(u"H.265", {});
    return;
  }
  struct Profile {
    UINT32 value;
    const WCHAR *name;
  };
  constexpr Profile kProfiles[] = {{100, u"H.264 High"}, {77, u"H.264 Main"}, {66, u"H.264 Baseline"}};
  for (const Profile &profile : kProfiles) {
    // The same type object serves each round, with only the profile overwritten.
    Check(output_type->SetUINT32(MF_MT_MPEG2_PROFILE, profile.value));
    if (SUCCEEDED(transform->SetOutputType(0, output_type, 0))) {
      if (SUCCEEDED(transform->SetInputType(0, input_type, 0))) {
        CAttributeMap attributes;
        PROPVARIANT value;
        PropVariantInit(&value);
        value.vt = VT_UI4;
        value.ulVal = profile.value;
        // The profile travels with the result so the sink can tell the variants apart. A VT_UI4
        // value owns no memory and needs no clearing.
        attributes.emplace(MF_MT_MPEG2_PROFILE, value);
        attempt(profile.name, attributes);
      }
      // Types are cleared input first, then output, so the next profile starts from an
      // unconfigured transform. This also runs when the input type was refused.
      Check(transform->SetInputType(0, nullptr, 0));
    }
    Check(transform->SetOutputType(0, nullptr, 0));
  }
}

}  // namespace DesktopCapture
