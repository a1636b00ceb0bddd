/*
 * Runs queued frames one at a time through a Direct3D 11 video processor, with an optional overlay
 * as a second stream, and copies the frame's attributes and times to the output. StartStreaming
 * builds the processor from the current media types. ProcessSample takes an entry and a snapshot
 * of the shared state under the lock, then does the video work outside it. A flagged entry has the
 * processor rebuilt first, and the new output type stays pending in that state until an output
 * sample carries it.
 */
#include "DesktopCapture/VideoProcessorTransform.h"
#include "ComResult.h"

#include "DesktopCapture/ResourceGuards.h"
#include "DesktopCapture/SampleTextures.h"
#include "DesktopCapture/TextureHelpers.h"
#include "win/atl/atlstr.h"
#include "win/kernel32/text.h"

namespace DesktopCapture {
namespace {

// Throws MF_E_NOT_INITIALIZED for a null manager, so callers need no check of their own.
CComPtr<ID3D11Device> DeviceOf(IMFDXGIDeviceManager *manager) {
  if (manager == nullptr) AtlThrow(MF_E_NOT_INITIALIZED);
  CComPtr<ID3D11Device> device;
  GetD3D11DeviceFromManager(CDeviceManagerHolder{manager, 0}, device);
  return device;
}

// The width is in the high 32 bits and the height in the low ones: 1920 x 1080 is
// 0x0000078000000438. A null type or a missing attribute gives 0, not an error.
UINT64 FrameSize(IMFMediaType *type) {
  UINT64 size = 0;
  if (type == nullptr || FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) return 0;
  return size;
}

// Video stream settings shared by the frame and the overlay: progressive,
// RGB full range (colour-space value 2), normal rate repeating the frame.
void SetStreamBasics(ID3D11VideoContext *context, ID3D11VideoProcessor *processor, UINT stream) {
  context->VideoProcessorSetStreamFrameFormat(processor, stream, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
  const D3D11_VIDEO_PROCESSOR_COLOR_SPACE space{2};
  context->VideoProcessorSetStreamColorSpace(processor, stream, &space);
  context->VideoProcessorSetStreamOutputRate(processor, stream, D3D11_VIDEO_PROCESSOR_OUTPUT_RATE_NORMAL, TRUE,
                                             nullptr);
}

// Inclusive to the processor's exclusive right and bottom.
RECT Exclusive(const RECT &r) { return RECT{r.left, r.top, r.right + 1, r.bottom + 1}; }

// Every item of the input onto the output; the output keeps items of its
// own (the allocator's).
void CopyItems(IMFAttributes *from, IMFAttributes *to) {
  UINT32 count = 0;
  Check(from->GetCount(&count));
  for (UINT32 i = 0; i < count; ++i) {
    GUID key{};
    PROPVARIANT value;
    PropVariantInit(&value);
    Check(from->GetItemByIndex(i, &key, &value));
    // The result is held until the value is cleared, because Check throws and would leak the
    // value's contents.
    const HRESULT hr = to->SetItem(key, value);
    PropVariantClear(&value);
    Check(hr);
  }
}

}  // namespace

HRESULT CVideoProcessorTransform::CreateInstance(CComObject<CVideoProcessorTransform> **out) {
  if (out == nullptr) return E_POINTER;
  GetModule();
  return CComObject<CVideoProcessorTransform>::CreateInstance(out);
}

HRESULT CVideoProcessorTransform::FinalConstruct() {
  // The base goes first: the attribute stores written below belong to it and must exist by then.
  if (const HRESULT hr = FinalConstructBase(); FAILED(hr)) return hr;
  return GuardedTransformCall([&] {
    Check(m_attributes->SetUINT32(MFT_WAIT_FOR_OUTPUT_SAMPLE, 1));
    // CreateVideoProcessor reads this back each time it builds a processor, so a changed value
    // takes effect with the next one built.
    Check(m_attributes->SetUINT32(MFT_VIDEO_PROCESSOR_USAGE, D3D11_VIDEO_USAGE_OPTIMAL_SPEED));
    Check(m_outputAttributes->SetUINT32(MF_SA_D3D11_USAGE, 0));
    Check(m_outputAttributes->SetUINT32(MF_SA_D3D11_BINDFLAGS, 0x28));
    return S_OK;
  });
}

// ---- checks ----

bool CVideoProcessorTransform::CheckDeviceManager(IMFDXGIDeviceManager *manager) {
  const CComPtr<ID3D11Device> device = DeviceOf(manager);
  CComPtr<ID3D11VideoDevice> video;
  // A device without the video interface is an answer, false, not an exception.
  return SUCCEEDED(device->QueryInterface(uuid_of<ID3D11VideoDevice>(), reinterpret_cast<void **>(&video))) && video;
}

UINT32 CVideoProcessorTransform::CheckFormatSupport(IMFDXGIDeviceManager *manager, DXGI_FORMAT format) {
  const CComPtr<ID3D11Device> device = DeviceOf(manager);
  UINT support = 0;
  // A failing query throws instead of giving an empty mask, so false from SupportsNv12Output means
  // that the device answered without that bit.
  Check(device->CheckFormatSupport(format, &support));
  return support;
}

bool CVideoProcessorTransform::SupportsNv12Output(IMFDXGIDeviceManager *manager) {
  return (CheckFormatSupport(manager, DXGI_FORMAT_NV12) & D3D11_FORMAT_SUPPORT_VIDEO_PROCESSOR_OUTPUT) != 0;
}

// True only when the device takes B8G8R8A8 as processor input and the given format as processor
// output, has a video device and reaches feature level 11_0. A 10_1 device is refused even if it
// supports both formats.
bool CVideoProcessorTransform::CheckVideoProcessorFormats(IMFDXGIDeviceManager *manager, DXGI_FORMAT output_format) {
  if ((CheckFormatSupport(manager, DXGI_FORMAT_B8G8R8A8_UNORM) & D3D11_FORMAT_SUPPORT_VIDEO_PROCESSOR_INPUT) == 0) {
    return false;
  }
  if ((CheckFormatSupport(manager, output_format) & D3D11_FORMAT_SUPPORT_VIDEO_PROCESSOR_OUTPUT) == 0) return false;
  const CComPtr<ID3D11Device> device = DeviceOf(manager);
  CComPtr<ID3D11VideoDevice> video;
  if (FAILED(device->QueryInterface(uuid_of<ID3D11VideoDevice>(), reinterpret_cast<void **>(&video))) || !video) {
    return false;
  }
  return device->GetFeatureLevel() >= D3D_FEATURE_LEVEL_11_0;
}

void CVideoProcessorTransform::DisableInputKeyedMutex() {
  // ProcessSample copies this flag under the same lock, so a sample already past its snapshot
  // still takes the mutex; the change counts from the next one.
  CLock lock(GetCriticalSection());
  m_inputKeyedMutexDisabled = 1;
}

void CVideoProcessorTransform::DisableOutputKeyedMutex() {
  CLock lock(GetCriticalSection());
  m_outputKeyedMutexDisabled = 1;
}

// ---- hooks ----

HRESULT CVideoProcessorTransform::AcceptDeviceManager(IMFDXGIDeviceManager *manager) {
  return CheckDeviceManager(manager) ? S_OK : kNoVideoDevice;
}

void CVideoProcessorTransform::AppendOwnTelemetryTexts(CTelemetryTexts &texts) {
  if (m_inputKeyedMutexDisabled != 0) texts.Add(CStringW(u"DIA"));
  if (m_outputKeyedMutexDisabled != 0) texts.Add(CStringW(u"DOA"));
}

void CVideoProcessorTransform::StartStreaming() {
  BeginStreaming();
  const CComPtr<ID3D11Device> device = DeviceOf(m_deviceManager);
  CComPtr<ID3D11VideoDevice> video_device;
  if (FAILED(device->QueryInterface(uuid_of<ID3D11VideoDevice>(), reinterpret_cast<void **>(&video_device))) ||
      !video_device) {
    AtlThrow(E_NOINTERFACE);
  }
  const CComPtr<ID3D11DeviceContext> context = GetImmediateContext(device);
  CComPtr<ID3D11VideoContext> video_context;
  if (FAILED(context->QueryInterface(uuid_of<ID3D11VideoContext>(), reinterpret_cast<void **>(&video_context))) ||
      !video_context) {
    AtlThrow(E_NOINTERFACE);
  }
  CProcessorState state = CreateVideoProcessor(video_device, m_inputType, m_outputType);
  // The members are set only after every step has succeeded, so a throw above leaves all three as
  // they were. ProcessSample returns early while the devices or the processor are missing.
  m_videoDevice = video_device;
  m_videoContext = video_context;
  m_processorState = std::move(state);
}

void CVideoProcessorTransform::EndStreaming() {
  EndStreamingBase();
  // A ProcessSample already past its snapshot holds references of its own, so these objects live
  // until it ends; later calls find the members empty and return.
  m_processorState = CProcessorState{};
  m_videoContext.Release();
  m_videoDevice.Release();
}

CVideoProcessorTransform::CProcessorState CVideoProcessorTransform::CreateVideoProcessor(ID3D11VideoDevice *device,
                                                                                         IMFMediaType *input_type,
                                                                                         IMFMediaType *output_type) {
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc{};
  desc.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  // Equal input and output rates: no rate conversion is asked for.
  desc.InputFrameRate = DXGI_RATIONAL{1, 1};
  const UINT64 input_size = FrameSize(input_type);
  desc.InputWidth = static_cast<UINT>(input_size >> 32);
  desc.InputHeight = static_cast<UINT>(input_size);
  desc.OutputFrameRate = DXGI_RATIONAL{1, 1};
  const UINT64 output_size = FrameSize(output_type);
  desc.OutputWidth = static_cast<UINT>(output_size >> 32);
  desc.OutputHeight = static_cast<UINT>(output_size);
  UINT32 usage = 0;
  Check(m_attributes->GetUINT32(MFT_VIDEO_PROCESSOR_USAGE, &usage));
  desc.Usage = static_cast<D3D11_VIDEO_USAGE>(usage);
  // Enumerator and processor are kept together in one state because the processor, and later the
  // views for each sample, must come from the same enumerator.
  CProcessorState state;
  Check(device->CreateVideoProcessorEnumerator(&desc, &state.enumerator));
  Check(state.enumerator->GetVideoProcessorCaps(&state.caps));
  // Index 0 selects the first rate conversion capability set.
  Check(device->CreateVideoProcessor(state.enumerator, 0, &state.processor));
  return state;
}

// Returns m_outputType itself, possibly null, unless the follow attribute is nonzero and the frame
// sizes differ. Otherwise it returns a changed copy and leaves m_outputType alone.
CComPtr<IMFMediaType> CVideoProcessorTransform::FollowInputType(IMFMediaType *input_type) {
  CComPtr<IMFMediaType> output = m_outputType;
  UINT32 follows = 0;
  if (FAILED(m_attributes->GetUINT32(MFT_OUTPUT_SIZE_FOLLOWS_INPUT, &follows)) || follows == 0 || !m_outputType) {
    return output;
  }
  const UINT64 input_size = FrameSize(input_type);
  if (FrameSize(m_outputType) == input_size) return output;
  CComPtr<IMFMediaType> copy;
  Check(MFCreateMediaType(&copy));
  Check(m_outputType->CopyAllItems(copy));
  Check(copy->SetUINT64(MF_MT_FRAME_SIZE, input_size));
  GUID subtype{};
  Check(copy->GetGUID(MF_MT_SUBTYPE, &subtype));
  UINT32 image_size = 0;
  Check(MFCalculateImageSize(subtype, static_cast<UINT32>(input_size >> 32), static_cast<UINT32>(input_size),
                             &image_size));
  // Sample size and default stride both described the old frame, so one is recomputed and the
  // other removed. An NV12 type that goes from 1920 x 1080 to 1280 x 720 gets 1280 * 720 * 3 / 2 =
  // 1382400 bytes.
  Check(copy->SetUINT32(MF_MT_SAMPLE_SIZE, image_size));
  (void)copy->DeleteItem(MF_MT_DEFAULT_STRIDE);
  return copy;
}

// ---- the overlay ----

CVideoProcessorTransform::COverlayPlacement CVideoProcessorTransform::PlaceOverlay(
    LONG x, LONG y, LONG source_width, LONG source_height, LONG output_width, LONG output_height, LONG overlay_width,
    LONG overlay_height, UINT32 mode, LONG offset_x, LONG offset_y) {
  // Maps the overlay to output coordinates, returns at once if it fits entirely, and otherwise
  // trims the part outside from both destination and source. The source sizes must not be 0, since
  // MulDiv then returns -1.
  const LONG sw = source_width, sh = source_height, ow = output_width, oh = output_height;
  const LONG tw = overlay_width, th = overlay_height;
  const bool pixels = mode == 1;
  COverlayPlacement placement;
  RECT &d = placement.destination;
  if (pixels) {
    // Differs from scaling x alone only by rounding. With x 101, offset 11 and 1920 scaled to 960,
    // this gives 56 - 6 = 50, while 101 alone would give 51.
    d.left = MulDiv(x + offset_x, ow, sw) - MulDiv(offset_x, ow, sw);
    d.top = MulDiv(y + offset_y, oh, sh) - MulDiv(offset_y, oh, sh);
    // The size stays in overlay pixels: an overlay 32 wide at 50 ends at column 81.
    d.right = d.left + tw - 1;
    d.bottom = d.top + th - 1;
  } else {
    d.left = MulDiv(x, ow, sw);
    d.top = MulDiv(y, oh, sh);
    // The distance to the last column is scaled, not the width. At half size, 32 columns give
    // MulDiv(31, 960, 1920) = 16, so an overlay at 50 ends at 66.
    d.right = d.left + MulDiv(tw - 1, ow, sw);
    d.bottom = d.top + MulDiv(th - 1, oh, sh);
  }
  // When everything fits, the source rectangle stays all zero and clipped stays false;
  // ProcessSample then switches the source rectangle off and the whole overlay is used.
  if (d.left >= 0 && d.top >= 0 && d.right <= ow - 1 && d.bottom <= oh - 1) {
    placement.visible = true;
    return placement;
  }
  RECT &s = placement.source;
  s = RECT{0, 0, tw - 1, th - 1};
  if (d.left < 0) {
    // The columns cut off are counted in output pixels and must be turned back into overlay pixels
    // when the overlay is scaled. For a left edge of -5 the source starts at 5 in mode 1, but at
    // 10 when the frame is halved.
    s.left = pixels ? -d.left : MulDiv(-d.left, sw, ow);
    d.left = 0;
  } else if (d.right > ow - 1) {
    // The + 1 comes from the inclusive edges: with an output width of 960 and a right edge of 965,
    // columns 960 to 965 are outside, which is 6.
    s.right -= pixels ? d.right - ow + 1 : MulDiv(d.right - ow + 1, sw, ow);
    d.right = ow - 1;
  }
  if (d.top < 0) {
    s.top = pixels ? -d.top : MulDiv(-d.top, sh, oh);
    d.top = 0;
  } else if (d.bottom > oh - 1) {
    s.bottom -= pixels ? d.bottom - oh + 1 : MulDiv(d.bottom - oh + 1, sh, oh);
    d.bottom = oh - 1;
  }
  placement.clipped = true;
  // Inclusive edges make a difference of 0 one remaining column. An unscaled overlay 32 wide at
  // -31 still shows one; at -32 the source would run from 32 to 31, and it is left out.
  placement.visible = s.right - s.left >= 0 && s.bottom - s.top >= 0;
  return placement;
}

// ---- the work item ----

void CVideoProcessorTransform::ProcessSample(CSampleOperation &operation) {
  // These locals hold their own references, because the members can be replaced or released while
  // the work below runs without the lock.
  CComPtr<CComObject<CVideoSampleAllocator>> allocator;
  CComPtr<ID3D11VideoDevice> video_device;
  CComPtr<ID3D11VideoContext> video_context;
  CProcessorState state;
  CSampleEntry input;
  CComPtr<IMFSample> output;
  bool synchronous = false;
  bool input_mutex = true, output_mutex = true;
  {
    CLock lock(GetCriticalSection());
    // With nothing to do, or once shut down, this returns without touching operation.status.
    if (FAILED(ShutdownStateLocked()) || !m_videoDevice || !m_videoContext || !m_processorState.enumerator ||
        !m_processorState.processor || m_inputEntries.empty()) {
      return;
    }
    synchronous = m_synchronous;
    // Both modes check that an output can be had before the input is taken off the queue;
    // otherwise the entry would be lost on return.
    if (!synchronous && !m_allocator) return;
    if (synchronous && m_outputEntries.empty()) return;
    allocator = m_allocator;
    video_device = m_videoDevice;
    video_context = m_videoContext;
    input = std::move(m_inputEntries.front());
    m_inputEntries.pop_front();
    // The rebuild waits until the flagged entry is reached, so entries queued ahead of it still
    // run through the processor made for their type.
    if (input.flag != 0) {
      const CComPtr<IMFMediaType> output_type = FollowInputType(input.type);
      CProcessorState fresh = CreateVideoProcessor(video_device, input.type, output_type);
      fresh.pendingOutputType = output_type;
      m_processorState = std::move(fresh);
      // A synchronous caller brings its own samples.
      if (!synchronous) {
        CreateSampleAllocator(output_type);
        allocator = m_allocator;
      }
      // Cleared so that an entry put back for lack of an output sample does not rebuild everything
      // on its next turn. The pending output type is not lost, as it is kept in m_processorState.
      input.flag = 0;
    }
    state = m_processorState;
    if (synchronous) {
      output = std::move(m_outputEntries.front().sample);
      m_outputEntries.pop_front();
    }
    input_mutex = m_inputKeyedMutexDisabled == 0;
    output_mutex = m_outputKeyedMutexDisabled == 0;
  }

  if (!synchronous) {
    const HRESULT hr = allocator->AllocateSample(&output);
    if (FAILED(hr) || !output) {
      // Back to the front: the same input is processed once a sample is free.
      PutInputBack(std::move(input));
      // The input must be back in the queue before the operation is parked or requeued, since the
      // next run takes it from there. Only an empty allocator with an event is waited for; other
      // cases go straight back to the queue.
      const HANDLE available = allocator->SampleAvailableEvent();
      if (hr == MF_E_SAMPLEALLOCATOR_EMPTY && available != nullptr) {
        ParkOperation(operation, available);
      } else {
        RequeueOperation(operation);
      }
      return;
    }
  }

  CComPtr<ID3D11Texture2D> input_texture, output_texture;
  GetSampleTexture(input.sample, input_texture);
  GetSampleTexture(output, output_texture);
  D3D11_TEXTURE2D_DESC input_desc{}, output_desc{};
  input_texture->GetDesc(&input_desc);
  output_texture->GetDesc(&output_desc);

  // Declared input first: the output's mutex is released first.
  CKeyedMutexLock input_lock, output_lock;
  // A texture without a keyed mutex counts as acquired. Otherwise the wait is for key 0 without a
  // time limit, so this blocks until the current holder releases with that key.
  const auto acquire = [&](CKeyedMutexLock &guard, ID3D11Texture2D *texture) -> HRESULT {
    if (!HasKeyedMutex(texture)) return S_OK;
    CComPtr<IDXGIKeyedMutex> mutex;
    QueryKeyedMutex(mutex, texture);
    const HRESULT hr = guard.Acquire(mutex, 0, INFINITE);
    // An abandoned mutex (a success code) is used without holding it.
    return FAILED(hr) ? hr : S_OK;
  };
  HRESULT acquired = input_mutex ? acquire(input_lock, input_texture) : S_OK;
  if (SUCCEEDED(acquired) && output_mutex) acquired = acquire(output_lock, output_texture);
  if (FAILED(acquired)) {
    // A synchronous caller gets the failure in operation.status, with no event and no request for
    // input.
    if (synchronous) {
      operation.status = acquired;
      return;
    }
    QueueTransformEvent(MEError, acquired);
    RequestNextInput();
    return;
  }

  CComPtr<ID3D11VideoProcessorOutputView> output_view;
  D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC output_view_desc{};
  output_view_desc.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
  output_view_desc.Texture2D.MipSlice = 0;
  // The views are made anew for every sample, because the textures can differ each time.
  Check(video_device->CreateVideoProcessorOutputView(output_texture, state.enumerator, &output_view_desc,
                                                     &output_view));
  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC input_view_desc{};
  input_view_desc.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  input_view_desc.Texture2D.MipSlice = 0;
  input_view_desc.Texture2D.ArraySlice = 0;
  CComPtr<ID3D11VideoProcessorInputView> input_view;
  Check(video_device->CreateVideoProcessorInputView(input_texture, state.enumerator, &input_view_desc, &input_view));

  ID3D11VideoProcessor *processor = state.processor;
  SetStreamBasics(video_context, processor, 0);

  // Slot 0 is the frame and slot 1 the overlay; stream_count tells the blit whether the second is
  // used.
  D3D11_VIDEO_PROCESSOR_STREAM streams[2]{};
  streams[0].Enable = TRUE;
  streams[0].pInputSurface = input_view;
  UINT stream_count = 1;

  CComPtr<ID3D11Texture2D> overlay;
  CComPtr<ID3D11VideoProcessorInputView> overlay_view;
  std::optional<CSupportErrorInfoBase::CTextErrorContext> overlay_context;
  if (SUCCEEDED(input.sample->GetUnknown(MFSampleExtension_OverlayTexture, uuid_of<ID3D11Texture2D>(),
                                         reinterpret_cast<void **>(&overlay))) &&
      overlay) {
    UINT64 position = 0;
    // The overlay is optional, but once there is a texture its position is required, and a missing
    // one throws.
    Check(input.sample->GetUINT64(MFSampleExtension_OverlayPosition, &position));
    // Without a source size on the sample, the position is taken to be in the input texture's own
    // coordinates.
    UINT64 space = (static_cast<UINT64>(input_desc.Width) << 32) | input_desc.Height;
    (void)input.sample->GetUINT64(MFSampleExtension_OverlaySourceSize, &space);
    UINT32 mode = 0;
    (void)input.sample->GetUINT32(MFSampleExtension_OverlayMode, &mode);
    UINT64 offset = 0;
    // Only mode 1 needs the offset, and there a missing one throws; elsewhere it stays 0.
    if (mode == 1) Check(input.sample->GetUINT64(MFSampleExtension_OverlayOffset, &offset));
    D3D11_TEXTURE2D_DESC overlay_desc{};
    overlay->GetDesc(&overlay_desc);
    // Position and offset hold x in the low half and y in the high half, while the size holds the
    // width in the high half. Position 0x0000003200000064 is x 100, y 50. The casts through UINT32
    // keep negative values: 0xFFFFFFFB becomes -5.
    const COverlayPlacement placement = PlaceOverlay(
        static_cast<LONG>(static_cast<UINT32>(position)), static_cast<LONG>(static_cast<UINT32>(position >> 32)),
        static_cast<LONG>(static_cast<UINT32>(space >> 32)), static_cast<LONG>(static_cast<UINT32>(space)),
        static_cast<LONG>(output_desc.Width), static_cast<LONG>(output_desc.Height),
        static_cast<LONG>(overlay_desc.Width), static_cast<LONG>(overlay_desc.Height), mode,
        static_cast<LONG>(static_cast<UINT32>(offset)), static_cast<LONG>(static_cast<UINT32>(offset >> 32)));
    if (placement.visible) {
      const RECT &d = placement.destination;
      CStringW text;
      text.Format(u"OutputPosition (%d, %d) - (%d, %d)", d.left, d.top, d.right, d.bottom);
      // Stays in place until the reset after the blit, so it spans the overlay's view creation and
      // the blit itself.
      overlay_context.emplace(text.GetString());
      const RECT source = Exclusive(placement.source);
      const RECT destination = Exclusive(d);
      // The processor keeps its stream settings between blits, so FALSE is passed explicitly;
      // otherwise the rectangle of an earlier clipped overlay would still apply.
      video_context->VideoProcessorSetStreamSourceRect(processor, 1, placement.clipped ? TRUE : FALSE, &source);
      video_context->VideoProcessorSetStreamDestRect(processor, 1, TRUE, &destination);
      Check(video_device->CreateVideoProcessorInputView(overlay, state.enumerator, &input_view_desc, &overlay_view));
      SetStreamBasics(video_context, processor, 1);
      // A planar alpha of 1.0 adds no transparency of its own.
      video_context->VideoProcessorSetStreamAlpha(processor, 1, TRUE, 1.0f);
      streams[1].Enable = TRUE;
      streams[1].pInputSurface = overlay_view;
      stream_count = 2;
    }
  }

  Check(video_context->VideoProcessorBlt(processor, output_view, 0, stream_count, streams));
  overlay_context.reset();
  // Both mutexes are given up as soon as the blit call has returned, so other users of the
  // textures need not wait for the attribute work below.
  output_lock.Release();
  input_lock.Release();

  (void)input.sample->DeleteItem(MFSampleExtension_FrameReference);
  // The order matters: the frame reference is removed from the input first so that it is not
  // copied, and a media type copied from the input is removed afterwards, so that only a pending
  // output type can announce a change.
  CopyItems(input.sample, output);
  (void)output->DeleteItem(MFSampleExtension_MediaType);
  CComPtr<IMFMediaType> stream_change;
  if (state.pendingOutputType) {
    stream_change = state.pendingOutputType;
    Check(output->SetUnknown(MFSampleExtension_MediaType, stream_change));
    CLock lock(GetCriticalSection());
    // Cleared only if the processor is still the one used here. A state installed in the meantime
    // has its own pending type, which must still go out with a sample.
    if (m_processorState.processor == state.processor) m_processorState.pendingOutputType.Release();
  }
  LONGLONG time = 0;
  // Time and duration are not attributes, so CopyItems does not carry them over. A sample without
  // them is accepted and the output's are left unset here; other errors throw.
  if (const HRESULT hr = input.sample->GetSampleTime(&time); SUCCEEDED(hr)) {
    Check(output->SetSampleTime(time));
  } else if (hr != MF_E_NO_SAMPLE_TIMESTAMP) {
    AtlThrow(hr);
  }
  LONGLONG duration = 0;
  if (const HRESULT hr = input.sample->GetSampleDuration(&duration); SUCCEEDED(hr)) {
    Check(output->SetSampleDuration(duration));
  } else if (hr != MF_E_NO_SAMPLE_DURATION) {
    AtlThrow(hr);
  }

  // A synchronous caller already has the output sample it supplied, so only the asynchronous mode
  // publishes a result.
  if (!synchronous) PublishResult(stream_change, output);
  operation.status = S_OK;
}

}  // namespace DesktopCapture
