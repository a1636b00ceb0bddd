// The capture context: what one duplication run needs on the graphics side,
// its set-up, its output type and frame rate, the scaler, a configuration
// applied while capturing, and its teardown.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "DesktopCapture/Adapters.h"
#include "ComResult.h"
#include "DesktopCapture/EngineFunctions.h"
#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/RegistryValueCache.h"
#include "DesktopCapture/Session.h"
#include "DesktopCapture/VideoProcessorTransform.h"
#include "win/com/combase.h"
#include "win/kernel32/synch.h"
#include "win/kernel32/time.h"
#include "win/mf/mfapi.h"
#include "win/process.h"

namespace DesktopCapture {

namespace {

// Bounds of the DuplicateOutput retry loop in Initialize: if the calls return at once, 6000 ms
// with a 200 ms pause after a failed one gives about 30 repeats before the run gives up.
constexpr DWORD kDuplicationRetryMs = 6000;
constexpr DWORD kDuplicationRetryPauseMs = 200;
constexpr unsigned kDuplicationFailureLine = 1400;
// Both values have the top bit set, so FAILED() holds for them. The second one is chosen when the
// last attempt returned E_ACCESSDENIED, the first for other failures.
constexpr HRESULT kDuplicationFailed = static_cast<HRESULT>(0x92500001);
constexpr HRESULT kDuplicationDenied = static_cast<HRESULT>(0x92500002);

// Builds the 64-bit form Media Foundation uses for sizes and ratios, first value in the upper
// half: 1920 by 1080 becomes 0x0000078000000438. The cast must come before the shift, because
// shifting a 32-bit value by 32 is undefined.
UINT64 Pack(UINT32 high, UINT32 low) { return static_cast<UINT64>(high) << 32 | low; }

// Only these two formats have a subtype here. Another format yields GUID_NULL, which
// ApplyOutputType then hands to the media type and the image size calculation, so a new pixel
// format has to be added here first.
GUID SubtypeOf(DXGI_FORMAT format) {
  if (format == DXGI_FORMAT_B8G8R8A8_UNORM) return MFVideoFormat_ARGB32;
  if (format == DXGI_FORMAT_NV12) return MFVideoFormat_NV12;
  return GUID_NULL;
}

// Makes the runtime serialise calls on the device's immediate context. The consumer device needs
// this because it is also handed to the DXGI device manager, through which other components can
// use it.
void SetMultithreadProtected(ID3D11Device *device) {
  CComQIPtr<ID3D10Multithread> multithread(device);
  if (!multithread) AtlThrow(E_NOINTERFACE);
  multithread->SetMultithreadProtected(TRUE);
}

// Gives callers a separate attribute store, so they can change the subtype or size for a transform
// without altering output_type, which is what they copy from.
CComPtr<IMFMediaType> CopyType(IMFMediaType *source) {
  CComPtr<IMFMediaType> type;
  Check(MFCreateMediaType(&type));
  Check(source->CopyAllItems(type));
  return type;
}

// A video processor the context drives itself, one frame per call, on the
// manager's device: synchronous, and blind to keyed mutexes, which the
// caller holds around each pass.
CComPtr<IMFTransform> CreateSynchronousVideoProcessor(IMFDXGIDeviceManager *manager) {
  CComObject<CVideoProcessorTransform> *made = nullptr;
  Check(CVideoProcessorTransform::CreateInstance(&made));
  // An object fresh from CreateInstance has a reference count of zero. This pointer takes the
  // first reference, so a later failure in this function destroys the processor instead of leaking
  // it.
  CComPtr<CComObject<CVideoProcessorTransform>> processor(made);
  processor->DisableInputKeyedMutex();
  processor->DisableOutputKeyedMutex();
  CComPtr<IMFAttributes> attributes;
  Check(processor->GetAttributes(&attributes));
  Check(attributes->DeleteItem(MF_TRANSFORM_ASYNC));
  Check(processor->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(manager)));
  return CComPtr<IMFTransform>(static_cast<IMFTransform *>(processor.p));
}

}  // namespace

// ---- configuration ----

CSession::CConfiguration CSession::CConfiguration::Copy() const {
  // The properties are written value by value into the properties object the new configuration
  // already has, so a later change to the source's properties does not reach a running context.
  CConfiguration copy;
  copy.change_count = change_count;
  copy.requested_size = requested_size;
  copy.pixel_format = pixel_format;
  copy.frame_rate = frame_rate;
  properties->ForEach([&](const CStringW &name, const VARIANT &value) { copy.properties->SetValue(name, value); });
  copy.process_mask_enabled = process_mask_enabled;
  copy.process_ids = process_ids;
  return copy;
}

LONG CSession::CConfiguration::Read(const WCHAR *name, LONG default_value) const {
  return properties->GetInt32OrDefault(name, default_value);
}

// ---- the context object ----

HRESULT CSession::CContext::CreateInstance(CComObject<CContext> **out) {
  GetModule();  // CComObject counts the context in the module
  return CComObject<CContext>::CreateInstance(out);
}

HRESULT CSession::CContext::_InternalQueryInterface(REFIID iid, void **out) {
  // A private interface id that yields the C++ object itself rather than an interface, so code
  // that knows the class can reach its members. The pointer is counted like a normal query result,
  // and the caller has to release it.
  if (out != nullptr && iid == IID_CSessionContextNative) {
    *out = this;
    static_cast<ISessionContext *>(this)->AddRef();
    return S_OK;
  }
  return AtlQueryInterfaces<CContext, ISessionContext>(this, iid, out);
}

CSession::CContext::~CContext() { Shutdown(); }

// Reports the mode size from the duplication description, whatever output size was requested. Only
// Initialize fills that description; a produce run has no duplication.
HRESULT CSession::CContext::GetSourceSize(UINT32 *width, UINT32 *height) {
  if (width == nullptr || height == nullptr) return E_POINTER;
  *width = duplication_desc.ModeDesc.Width;
  *height = duplication_desc.ModeDesc.Height;
  return S_OK;
}

// The frame pool's size comes first because it is what frames are really made in, and
// ApplyConfiguration replaces the pool when the size changes. With neither a pool nor a requested
// size the call still succeeds and reports 0 by 0.
HRESULT CSession::CContext::GetOutputSize(UINT32 *width, UINT32 *height) {
  if (width == nullptr || height == nullptr) return E_POINTER;
  *width = 0;
  *height = 0;
  if (frame_pool) {
    const SIZE size = frame_pool->Size();
    *width = static_cast<UINT32>(size.cx);
    *height = static_cast<UINT32>(size.cy);
  } else if (configuration.requested_size) {  // a produce run: no pool of its own
    *width = static_cast<UINT32>(configuration.requested_size->cx);
    *height = static_cast<UINT32>(configuration.requested_size->cy);
  }
  return S_OK;
}

// Turns exceptions into result codes, since they must not cross the COM boundary. Before set-up,
// for example, GetMediaType throws MF_E_NOT_INITIALIZED and the caller receives that code with a
// null type. On success the caller owns the reference that Detach gives up.
HRESULT CSession::CContext::GetOutputType(IMFMediaType **type) {
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  try {
    *type = GetMediaType().Detach();
  } catch (const CAtlException &error) {
    return error.m_hr;
  } catch (const std::bad_alloc &) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// The order of the steps matters. The duplication supplies the mode that the output type and the
// pools are sized from, the pool decides whether a scaler is needed, and the pointer processor
// needs both the output type and the device manager. A failure leaves by exception with the
// members set so far still held; Shutdown, which the destructor runs, releases them.
void CSession::CContext::Initialize(const CVideoInputDescription &video_input, const CConfiguration &config) {
  input = video_input;
  configuration = config.Copy();

  // Desktop-switch failures do not stop the set-up; they explain a later
  // duplication failure.
  CSupportErrorInfoBase::CTextErrorContext switch_context(u"");
  std::vector<CStringW> texts;
  SwitchToInputDesktop(&texts);
  if (!texts.empty()) {
    CStringW joined;
    for (std::size_t i = 0; i < texts.size(); ++i) joined += (i == 0 ? CStringW() : CStringW(u", ")) + texts[i];
    switch_context.SetText(joined);
  }

  output.Release();
  if (input.output == nullptr || FAILED(input.output->QueryInterface(ZP_IID_PPV_ARGS(&output)))) AtlThrow(E_NOINTERFACE);

  // Only the value 3 selects one device for both capture and consumption. That device then also
  // goes to the device manager, so it is made without the SINGLETHREADED flag that a capture-only
  // device can have.
  single_device = configuration.Read(u"SingleDeviceMode", 0) == 3;
  if (const auto failure = CreateD3D11DeviceOnAdapter(
          input.adapter, single_device ? 0 : D3D11_CREATE_DEVICE_SINGLETHREADED, capture_device, capture_context)) {
    AtlThrow(*failure);
  }

  const DWORD first = GetTickCount();
  unsigned repetitions = 0;
  HRESULT result = S_OK;
  CComPtr<IDXGIOutputDuplication> made;
  CSupportErrorInfoBase::CTextErrorContext attempt_context(u"");
  for (;;) {
    made.Release();
    result = output->DuplicateOutput(capture_device, &made);
    // Set before the exit test, so the text describes the last attempt made, whether it succeeded
    // or timed out.
    attempt_context.SetText(FormatString(u"Adapter \"%s\", AdapterPreference %u, nDuplicateOutputResult 0x%08X",
                                         input.adapter_desc.Description,
                                         static_cast<unsigned>(input.adapter_preference),
                                         static_cast<unsigned>(result)));
    // A failure of whatever kind is retried until the time is up, access denied included. The
    // unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x00000100
    // gives 0x200, or 512 ms.
    if (SUCCEEDED(result) || GetTickCount() - first >= kDuplicationRetryMs) break;
    Sleep(kDuplicationRetryPauseMs);
    ++repetitions;
  }
  if (FAILED(result)) {
    // A factory that is no longer current means the set of adapters changed after it was created,
    // which can explain the failure. FALSE is also reported when there is no factory to ask.
    const BOOL current = input.factory ? input.factory->IsCurrent() : FALSE;
    CSupportErrorInfoBase::CTextErrorContext inputs_context(
        FormatString(u"IsCurrent %d, %s", current, FormatVideoInputsContext().GetString()));
    // Access denied has a code of its own so that a caller can tell it from other causes; the
    // composed message still carries the original result.
    const HRESULT code = result == E_ACCESSDENIED ? kDuplicationDenied : kDuplicationFailed;
    CSourceReference source("DesktopCapture\\Session", "CSession::CContext::Initialize");
    source.line = kDuplicationFailureLine;
    // The session's check routine: a description an inner call left on the
    // thread wins over the composed one.
    if (CStringW description; GetThreadErrorDescription(description)) throw CSessionError(code, description);
    ThrowSessionError(code,
                      FormatString(u"There was a failure 0x%08X starting a Desktop Duplication session. Error "
                                   u"persists after %u attempts. Most often this is caused by wrong GPU preference on "
                                   u"hybrid system, or attempt to run streaming on inactive system such as laptop "
                                   u"with closed lid.",
                                   static_cast<unsigned>(result), repetitions),
                      &source);
  }

  Check(output->GetDesc(&output_desc));
  duplication = made;
  // The description has to be read before BuildOutputType and the pool set-up below, which take
  // the image size and refresh rate from it.
  duplication->GetDesc(&duplication_desc);

  BuildOutputType();
  Check(MFCreateSystemTimeSource(&time_source));

  const LONG overlay_mode = configuration.Read(u"FrameOverlayMode", 0);
  const bool mask = configuration.process_mask_enabled;
  if (single_device) {
    // Both pairs of members refer to the same device here, each with its own reference, so the
    // rest of the class need not ask which mode is in use.
    consumer_device = capture_device;
    consumer_context = capture_context;
  } else {
    // Direct2D can only draw on a device made with BGRA support, so the flag is set just for the
    // overlay and the process mask. An explicit adapter requires D3D_DRIVER_TYPE_UNKNOWN; another
    // driver type would make the creation fail.
    const UINT flags = overlay_mode == 2 || mask ? D3D11_CREATE_DEVICE_BGRA_SUPPORT : 0;
    Check(D3D11CreateDevice(input.adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, flags, kDeviceFeatureLevels,
                            static_cast<UINT>(std::size(kDeviceFeatureLevels)), D3D11_SDK_VERSION, &consumer_device, nullptr,
                            &consumer_context));
    SetMultithreadProtected(consumer_device);
  }

  pointer_mode = configuration.Read(u"PointerMode", 0);
  mismatch_mode = configuration.Read(u"ResolutionMismatchMode", 0);
  static CRegistryValueCache::Record overlay_pool_record(kOverlayTexturePoolModeValue, kOverlayTexturePoolModeDefault);
  // One of these four conditions is enough for a two-stage path: frames are kept as BGRA and a
  // second pool holds the composed result in the output format. Otherwise the frame pool uses the
  // output format directly and no composition pool exists.
  const bool compose =
      pointer_mode == 3 || overlay_mode == 2 || CRegistryValueCache::Get(overlay_pool_record) == 2 || mask;

  const SIZE image = {static_cast<LONG>(duplication_desc.ModeDesc.Width),
                      static_cast<LONG>(duplication_desc.ModeDesc.Height)};
  const SIZE frame_size = configuration.requested_size.value_or(image);
  CComObject<CDualTexturePool> *pool = nullptr;
  Check(CDualTexturePool::CreateInstance(&pool));
  frame_pool = pool;
  // The pool is given both devices because a frame is written on the capture side and read on the
  // consumer side. It starts with 10 textures.
  frame_pool->Initialize(capture_device, consumer_device, frame_size,
                         compose ? DXGI_FORMAT_B8G8R8A8_UNORM : configuration.pixel_format, 10);
  // True when the pool's textures fit the captured image. SetUpScaler reads this, so it must be
  // set before that call.
  pool_matches = frame_pool->Matches(image);

  if (compose) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = static_cast<UINT>(frame_size.cx);
    desc.Height = static_cast<UINT>(frame_size.cy);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = configuration.pixel_format;
    desc.SampleDesc = {1, 0};
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    // The NT handle lets another device open these textures, and the keyed mutex orders access
    // between the devices.
    desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
    CComObject<CTexturePool> *made_pool = nullptr;
    Check(CTexturePool::CreateInstance(&made_pool));
    composition_pool = made_pool;
    composition_pool->Initialize(consumer_device, desc, 10);
    if (mask && !configuration.process_ids) {
      // Not a session error: the thread ends with E_FAIL and stores nothing.
      throw std::logic_error("process mask without processes");
    }
    // The overlay draws with Direct2D on the consumer device, which a
    // single-device run does not make with BGRA support; the mask always can.
    const bool overlay_drawing = overlay_mode == 2 && !single_device;
    if (overlay_drawing || mask) {
      Check(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, &d2d_factory));
      Check(DWriteCreateFactory(DWRITE_FACTORY_TYPE_ISOLATED, uuid_of<IDWriteFactory>(),
                                reinterpret_cast<IUnknown **>(&dwrite_factory)));
      if (overlay_drawing) {
        overlay = true;
        // The font size follows the frame height, so the text takes the same share of the picture
        // at different resolutions: a height of 1080 gives 1080 / 51, about 21.2.
        Check(dwrite_factory->CreateTextFormat(u"Trebuchet MS", nullptr, DWRITE_FONT_WEIGHT_BOLD,
                                               DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL,
                                               static_cast<FLOAT>(frame_size.cy / 51.0), u"", &text_format));
        Check(text_format->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_LEADING));
        Check(text_format->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_NEAR));
      }
    }
    // The only point at which a run takes the session's process ids.
    if (mask) process_mask.SetUp(configuration.process_ids, output_desc.DesktopCoordinates);
  }

  CComObject<CPoolT<CSampleTrackCollection, CStaticPoolStrategy>> *collections = nullptr;
  Check(CPoolT<CSampleTrackCollection, CStaticPoolStrategy>::CreateInstance(&collections));
  collection_pool = collections;
  collection_pool->Initialize(64);

  // The token ties ResetDevice to this manager and has to be passed back unchanged. The manager
  // must hold its device before SetUpPointerProcessor, which creates its transform on it.
  Check(MFCreateDXGIDeviceManager(&device_manager_token, &device_manager));
  Check(device_manager->ResetDevice(consumer_device, device_manager_token));

  SetUpScaler();
  SetUpPointerProcessor();
  key_value_mode = configuration.Read(u"KeyValueMode", 1);
  // Keeps the system and the display awake, as an output that is switched off has no picture to
  // duplicate. ES_CONTINUOUS makes the request last until the next such call. The previous state
  // is returned and kept for Shutdown; zero means the call failed and there is nothing to restore.
  saved_execution_state = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
}

// Snaps a requested rate to the display's exact refresh rate, or to half of it, when the two
// differ by less than one percent of their mean. At 60000/1001, a request for 60/1 keeps
// 60000/1001, 30/1 becomes 60000/2002, and 25/1 is close to neither and is used as given. Without
// a request, or with a zero denominator in it, the refresh rate is used.
std::pair<UINT32, UINT32> CSession::CContext::ChooseFrameRate(std::pair<UINT32, UINT32> refresh,
                                                             std::optional<std::pair<UINT32, UINT32>> requested) {
  std::pair<UINT32, UINT32> rate = refresh;
  if (requested && requested->second != 0) {
    // A refresh rate with a zero denominator counts as 0. A positive request then differs from it
    // by the full amount, so the request is taken.
    const double m = refresh.second != 0 ? static_cast<double>(refresh.first) / refresh.second : 0.0;
    const double r = static_cast<double>(requested->first) / requested->second;
    // The sum is tested first so that two zero rates do not lead to a division by zero; the
    // request is taken in that case.
    if (m + r <= 0.0 || std::fabs(2 * (r - m)) / (m + r) >= 0.01) rate = *requested;
    if (m / 2 + r > 0.0 && std::fabs(2 * (r - m / 2)) / (m / 2 + r) < 0.01) {
      rate = {refresh.first, refresh.second * 2};
    }
  }
  // Brings the numerator below 67108864 by halving both parts, which keeps the ratio up to
  // rounding: 148500000/2475000 becomes 37125000/618750 after two steps, still 60.
  while (rate.first >= (1u << 26)) {
    rate.first /= 2;
    rate.second /= 2;
  }
  return rate;
}

// Sets up a run without a duplication: an output type, a time source and one device with its
// manager, but no pools, scaler or pointer processor. With no display mode to fall back on, the
// size and the rate must both come from the configuration.
void CSession::CContext::InitializeProduce(const CVideoInputDescription &video_input, const CConfiguration &config) {
  input = video_input;
  configuration = config.Copy();
  if (!configuration.requested_size || !configuration.frame_rate) {
    // Not a session error: the thread ends with E_FAIL and stores nothing.
    throw std::logic_error("produce run without output size or frame rate");
  }
  // The pair is copied, so the reduction below does not change the stored configuration.
  auto [numerator, denominator] = *configuration.frame_rate;
  while (numerator >= (1u << 26)) {
    numerator /= 2;
    // The lower bound keeps halving from turning a denominator of 1 into 0.
    denominator = std::max(1u, denominator / 2);
  }
  ApplyOutputType(static_cast<UINT32>(configuration.requested_size->cx),
                  static_cast<UINT32>(configuration.requested_size->cy), numerator, denominator);

  Check(MFCreateSystemTimeSource(&time_source));
  if (const auto failure =
          CreateD3D11DeviceOnAdapter(input.adapter, D3D11_CREATE_DEVICE_BGRA_SUPPORT, consumer_device, consumer_context)) {
    AtlThrow(*failure);
  }
  Check(MFCreateDXGIDeviceManager(&device_manager_token, &device_manager));
  Check(device_manager->ResetDevice(consumer_device, device_manager_token));
}

// Uses the requested size, or else the display mode's, so duplication_desc must be filled first.
// ApplyConfiguration calls this again after updating the configuration.
void CSession::CContext::BuildOutputType() {
  const UINT32 width = configuration.requested_size ? static_cast<UINT32>(configuration.requested_size->cx)
                                                    : duplication_desc.ModeDesc.Width;
  const UINT32 height = configuration.requested_size ? static_cast<UINT32>(configuration.requested_size->cy)
                                                     : duplication_desc.ModeDesc.Height;
  const auto rate = ChooseFrameRate(
      {duplication_desc.ModeDesc.RefreshRate.Numerator, duplication_desc.ModeDesc.RefreshRate.Denominator},
      configuration.frame_rate);
  ApplyOutputType(width, height, rate.first, rate.second);
}

// Assembles the type in a local variable and stores it in output_type only at the end, so a
// failing step leaves the previous type in place. Both kinds of run come through here.
void CSession::CContext::ApplyOutputType(UINT32 width, UINT32 height, UINT32 numerator, UINT32 denominator) {
  const GUID subtype = SubtypeOf(configuration.pixel_format);
  CComPtr<IMFMediaType> type;
  Check(MFCreateMediaType(&type));
  Check(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
  Check(type->SetGUID(MF_MT_SUBTYPE, subtype));
  Check(type->SetUINT64(MF_MT_FRAME_SIZE, Pack(width, height)));
  UINT32 sample_size = 0;
  // The size in bytes depends on the subtype: 1920 by 1080 takes 8294400 bytes as ARGB32 but
  // 3110400 as NV12.
  Check(MFCalculateImageSize(subtype, width, height, &sample_size));
  Check(type->SetUINT32(MF_MT_SAMPLE_SIZE, sample_size));
  Check(type->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, Pack(1, 1)));
  Check(type->SetUINT32(MF_MT_INTERLACE_MODE, 2));
  frame_rate_numerator = numerator;
  frame_rate_denominator = denominator;
  Check(type->SetUINT64(MF_MT_FRAME_RATE, Pack(numerator, denominator)));
  Check(type->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1));
  Check(type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1));
  output_type = type;
  // Cleared with each new type. ApplyConfiguration relies on this and sets the flag afterwards,
  // once it has compared the old type with the new one.
  type_changed = false;
}

// Drops the old scaler first, so an early return leaves none in place. The three scaler members
// describe one another and are stored together only after the transform has accepted both types; a
// failure midway therefore leaves no half-configured scaler.
void CSession::CContext::SetUpScaler() {
  scaler.Release();
  scaler_staging.Release();
  scaler_is_video_processor = false;
  // No scaler is made when the image already fits the pool, or when the mismatch mode is 1.
  if (pool_matches || mismatch_mode == 1) return;
  // Scaling works on the captured image, so it needs a manager bound to the capture device; the
  // member device_manager is bound to the consumer device.
  CComPtr<IMFDXGIDeviceManager> capture_manager;
  UINT token = 0;
  Check(MFCreateDXGIDeviceManager(&token, &capture_manager));
  Check(capture_manager->ResetDevice(capture_device, token));
  CComPtr<IMFMediaType> input_type = CopyType(output_type);
  Check(input_type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_ARGB32));
  Check(input_type->SetUINT64(MF_MT_FRAME_SIZE,
                              Pack(duplication_desc.ModeDesc.Width, duplication_desc.ModeDesc.Height)));
  // The copied sample size belongs to the output. For a 1920 by 1080 ARGB32 image scaled to 1280
  // by 720 NV12 it would say 1382400 instead of 8294400, so it is removed.
  Check(input_type->DeleteItem(MF_MT_SAMPLE_SIZE));

  CComPtr<IMFTransform> transform;
  CComPtr<IMFMediaType> scaled_type;
  CComPtr<ID3D11Texture2D> staging;
  const bool video_processor =
      CVideoProcessorTransform::CheckVideoProcessorFormats(capture_manager, DXGI_FORMAT_B8G8R8A8_UNORM);
  if (video_processor) {
    // The image stays on the GPU: the processor scales straight into the
    // frame texture.
    transform = CreateSynchronousVideoProcessor(capture_manager);
    scaled_type = output_type;
  } else {
    // A device without a video processor scales on the CPU through a
    // staging copy of the image.
    Check(CoCreateInstance(CLSID_VideoResizerDSP, nullptr, CLSCTX_ALL, ZP_IID_PPV_ARGS(&transform)));
    // RGB32 has the same four-byte pixels as ARGB32 with the alpha byte ignored, so the staging
    // copy can be passed on without conversion.
    Check(input_type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32));
    scaled_type = CopyType(output_type);
    Check(scaled_type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32));
    UINT64 packed = 0;
    // Undoes Pack, with the width in the upper half and the height in the lower. The sample size
    // has to be worked out again because the copied one may be for NV12: 1280 by 720 needs 3686400
    // bytes as RGB32, not 1382400.
    Check(scaled_type->GetUINT64(MF_MT_FRAME_SIZE, &packed));
    UINT32 sample_size = 0;
    Check(MFCalculateImageSize(MFVideoFormat_RGB32, static_cast<UINT32>(packed >> 32), static_cast<UINT32>(packed),
                               &sample_size));
    Check(scaled_type->SetUINT32(MF_MT_SAMPLE_SIZE, sample_size));
    D3D11_TEXTURE2D_DESC desc{};
    // The staging texture has the size of the captured image, not of the output, as it feeds the
    // scaler's input.
    desc.Width = duplication_desc.ModeDesc.Width;
    desc.Height = duplication_desc.ModeDesc.Height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.Usage = D3D11_USAGE_STAGING;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    Check(capture_device->CreateTexture2D(&desc, nullptr, &staging));
  }
  Check(transform->SetInputType(0, input_type, 0));
  Check(transform->SetOutputType(0, scaled_type, 0));
  Check(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
  scaler = transform;
  scaler_is_video_processor = video_processor;
  scaler_staging = staging;
  scaler_sample_count = 0;
}

void CSession::CContext::SetUpPointerProcessor() {
  pointer_processor.Release();
  // Mode 3 is also one of the conditions for composing in Initialize, so BGRA frames and a
  // composition pool exist whenever this processor does.
  if (pointer_mode != 3) return;
  // Composes on the consumer device, from a frame texture into a
  // composition texture of the same size.
  CComPtr<IMFTransform> transform = CreateSynchronousVideoProcessor(device_manager);
  CComPtr<IMFMediaType> input_type = CopyType(output_type);
  Check(input_type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_ARGB32));
  Check(transform->SetInputType(0, input_type, 0));
  Check(transform->SetOutputType(0, output_type, 0));
  Check(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
  pointer_processor = transform;
}

// Switches a running context to a new size. The new pools are complete before they replace the old
// ones, so a failure while making them leaves the old ones in use. Only the change count, the
// requested size and the pixel format are taken over; properties, frame rate and process mask stay
// as Initialize set them.
void CSession::CContext::ApplyConfiguration(const CConfiguration &config) {
  const SIZE image = {static_cast<LONG>(duplication_desc.ModeDesc.Width),
                      static_cast<LONG>(duplication_desc.ModeDesc.Height)};
  const SIZE size = config.requested_size.value_or(image);
  CComObject<CDualTexturePool> *pool = nullptr;
  Check(CDualTexturePool::CreateInstance(&pool));
  CComPtr<CComObject<CDualTexturePool>> new_frame_pool(pool);
  std::uint32_t count = 0, free = 0;
  frame_pool->GetUsage(&count, &free);
  // The new pool starts with as many textures as the old one currently reports, not with the
  // initial 10.
  new_frame_pool->Initialize(capture_device, consumer_device, size, frame_pool->Format(), count);
  CComPtr<CComObject<CTexturePool>> new_composition_pool;
  if (composition_pool) {
    D3D11_TEXTURE2D_DESC desc = composition_pool->Description();
    desc.Width = static_cast<UINT>(size.cx);
    desc.Height = static_cast<UINT>(size.cy);
    std::uint32_t composition_count = 0, composition_free = 0;
    composition_pool->GetUsage(&composition_count, &composition_free);
    CComObject<CTexturePool> *made = nullptr;
    Check(CTexturePool::CreateInstance(&made));
    new_composition_pool = made;
    new_composition_pool->Initialize(consumer_device, desc, composition_count);
  }
  // Tracks still lent keep the old pools alive until they come back.
  frame_pool = new_frame_pool;
  if (new_composition_pool) composition_pool = new_composition_pool;
  pool_matches = frame_pool->Matches(image);
  CConfiguration copy = config.Copy();
  configuration.change_count = copy.change_count;
  configuration.requested_size = copy.requested_size;
  configuration.pixel_format = copy.pixel_format;
  // Held here because BuildOutputType replaces output_type, and the comparison below needs both.
  CComPtr<IMFMediaType> previous = output_type;
  BuildOutputType();
  BOOL same = FALSE;
  // A missing previous type or a comparison that fails counts as a change, so doubt leads to a
  // type change being signalled.
  if (previous == nullptr || FAILED(previous->Compare(output_type, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same)) || !same) {
    type_changed = true;
  }
  // Both calls come last because they build on the new output type, and the scaler also on the
  // updated pool_matches.
  SetUpScaler();
  SetUpPointerProcessor();
}

// Checks the existing pool against the current duplication description without resizing it. The
// generation is raised only if the image is smaller in at least one direction: for a 1920 by 1080
// pool, 1280 by 1024 raises it, while 2560 by 1440 merely clears pool_matches.
void CSession::CContext::CheckPoolAfterRestart() {
  const SIZE image = {static_cast<LONG>(duplication_desc.ModeDesc.Width),
                      static_cast<LONG>(duplication_desc.ModeDesc.Height)};
  pool_matches = frame_pool->Matches(image);
  const SIZE size = frame_pool->Size();
  if (!pool_matches && (image.cx < size.cx || image.cy < size.cy)) frame_pool->RaiseGeneration();
}

// Releases users before what they use: transforms before the device manager, pools before the
// devices, the duplication before its capture device. Pointers are left empty, so when the
// destructor runs this again they have nothing more to release.
void CSession::CContext::Shutdown() {
  process_mask.Teardown();
  // Zero means no state was saved, as in a produce run. Resetting it keeps a second call from
  // restoring an outdated state.
  if (saved_execution_state != 0) {
    SetThreadExecutionState(saved_execution_state);
    saved_execution_state = 0;
  }
  pointer_processor.Release();
  scaler.Release();
  scaler_staging.Release();
  device_manager.Release();
  if (collection_pool) {
    collection_pool->ReleaseItemResources();
    collection_pool.Release();
  }
  if (composition_pool) {
    // Lent tracks can keep a pool alive after the context lets go of it, so the pool is cleared
    // explicitly instead of leaving that to its destruction.
    composition_pool->Clear();
    composition_pool.Release();
  }
  if (frame_pool) {
    frame_pool->Clear();
    frame_pool.Release();
  }
  text_format.Release();
  dwrite_factory.Release();
  d2d_factory.Release();
  consumer_context.Release();
  consumer_device.Release();
  time_source.Release();
  output_type.Release();
  duplication.Release();
  capture_context.Release();
  capture_device.Release();
  output.Release();
}

// Returns a copy, so a caller that edits the type does not affect the one the scaler and pointer
// processor are built from.
CComPtr<IMFMediaType> CSession::CContext::GetMediaType() {
  if (!output_type) AtlThrow(MF_E_NOT_INITIALIZED);
  CComPtr<IMFMediaType> type = CopyType(output_type);
  if (configuration.requested_size) {
    Check(type->SetUINT64(MF_MT_FRAME_SIZE, Pack(static_cast<UINT32>(configuration.requested_size->cx),
                                                 static_cast<UINT32>(configuration.requested_size->cy))));
  }
  return type;
}

// Asks the consumer device rather than the stored input, so the answer is the adapter the device
// really runs on, in both kinds of run. Before set-up there is no device and the call throws
// E_NOINTERFACE.
CComPtr<IDXGIAdapter1> CSession::CContext::GetAdapter() {
  CComQIPtr<IDXGIDevice> device(consumer_device);
  if (!device) AtlThrow(E_NOINTERFACE);
  CComPtr<IDXGIAdapter> adapter;
  Check(device->GetAdapter(&adapter));
  CComQIPtr<IDXGIAdapter1> adapter1(adapter);
  if (!adapter1) AtlThrow(E_NOINTERFACE);
  return CComPtr<IDXGIAdapter1>(adapter1);
}

// Both descriptions start zeroed, so a run without an output, such as a produce run, still gets a
// text, with empty names and a zero LUID. A parent adapter that cannot be obtained is treated the
// same way.
CStringW CSession::CContext::FormatDescription() {
  DXGI_OUTPUT_DESC desc{};
  if (output) Check(output->GetDesc(&desc));
  CComPtr<IDXGIAdapter> parent;
  DXGI_ADAPTER_DESC1 adapter_desc{};
  if (output && SUCCEEDED(output->GetParent(ZP_IID_PPV_ARGS(&parent)))) {
    if (CComQIPtr<IDXGIAdapter1> adapter1(parent); adapter1) Check(adapter1->GetDesc1(&adapter_desc));
  }
  return FormatString(u"Output \"%ls\", Adapter \"%ls\", LUID %s", desc.DeviceName, adapter_desc.Description,
                      FormatAdapterLuid(adapter_desc.AdapterLuid).GetString());
}

// Returns the system time of the correlated pair, in units of 100 ns, so one second is 10000000.
// The clock value is received only because the call requires it.
LONGLONG CSession::CContext::GetSampleTime() {
  if (!time_source) AtlThrow(MF_E_NOT_INITIALIZED);
  LONGLONG clock = 0;
  MFTIME system = 0;
  Check(time_source->GetCorrelatedTime(0, &clock, &system));
  return system;
}

}  // namespace DesktopCapture
