/*
 * Runs an AMF encoder as an asynchronous Media Foundation transform. ProcessInput appends each
 * frame to m_frames, SubmitPendingInputs passes it to the component, a repeating work item
 * collects encoded buffers, and ProcessOutput hands out the head of the queue, so order is kept
 * from end to end. m_needInput and m_haveOutput count the events the client has not yet answered;
 * -1 means stopped, and -2 in m_needInput means draining. Both types and a device manager must be
 * set before the stream starts. Calls and the work item take the object lock, which guards the
 * queue, the counters and the encoder.
 */
#include "DesktopCapture/AmaH264Transform.h"

#include <cstring>

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/EncoderSupport.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/KeyValueRecord.h"
#include "DesktopCapture/MfUtilities.h"
#include "DesktopCapture/SampleTextures.h"
#include "win/com/combase.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

namespace DesktopCapture {

namespace {

// Published attribute identifiers this transform reads or sets.
constexpr GUID kAmaAsyncUnlock = {0xE5666D6B, 0x3422, 0x4EB6, {0xA4, 0x21, 0xDA, 0x7D, 0xB1, 0xF8, 0xE2, 0x07}};
constexpr GUID kAmaSupportsConfigEvent = {0x86A355AE, 0x3A77, 0x4EC4, {0x9F, 0x31, 0x01, 0x14, 0x9A, 0x4E, 0x92, 0xDE}};
constexpr GUID kAmaDiscontinuity = {0x9CDF01D9, 0xA0F0, 0x43BA, {0xB0, 0x77, 0xEA, 0xA0, 0x6C, 0xBD, 0x72, 0x8A}};

constexpr HRESULT kAmaKeyedMutexRefused = static_cast<HRESULT>(0x887A0001);
// Number of textures whose AMF surfaces are cached before AcceptFrame starts a new generation.
constexpr std::size_t kAmaSurfaceGeneration = 256;

// One encoded AMF buffer as the sample's media buffer, without a copy. It
// keeps the runtime object so that the buffer may outlive the transform.
class CAmaOutputMediaBuffer : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IMFMediaBuffer {
 public:
  virtual ~CAmaOutputMediaBuffer() = default;
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CAmaOutputMediaBuffer, IUnknown>(this, iid, out);
  }
  // Takes a reference to both objects. It has to run before the sample reaches the client, since
  // Lock and the length calls use the buffer without checking it.
  void Attach(CComObject<Ama::CApi> *api, amf::AMFBuffer *buffer) {
    m_api = api;
    m_buffer = buffer;
  }
  void FinalRelease() {
    m_buffer.Release();  // before the runtime object
    m_api.Release();
  }
  // Gives out the AMF buffer's own memory, so Unlock has nothing to write back. The pointer holds
  // only as long as this object keeps its buffer.
  HRESULT Lock(BYTE **data, DWORD *max_length, DWORD *current_length) override {
    if (data == nullptr) return E_POINTER;
    *data = static_cast<BYTE *>(m_buffer->GetNative());
    if (max_length != nullptr) *max_length = Size();
    if (current_length != nullptr) *current_length = Size();
    return S_OK;
  }
  HRESULT Unlock() override { return S_OK; }
  HRESULT GetCurrentLength(DWORD *length) override {
    if (length == nullptr) return E_POINTER;
    *length = Size();
    return S_OK;
  }
  // The encoded length is fixed: setting the present size succeeds and any other is refused. The
  // maximum length equals the current one for the same reason.
  HRESULT SetCurrentLength(DWORD length) override { return length == Size() ? S_OK : E_ACCESSDENIED; }
  HRESULT GetMaxLength(DWORD *length) override { return GetCurrentLength(length); }

 private:
  DWORD Size() const { return static_cast<DWORD>(m_buffer->GetSize()); }
  CComPtr<CComObject<Ama::CApi>> m_api;
  amf::AMFInterfacePtr_T<amf::AMFBuffer> m_buffer;
};

PROPVARIANT AmaByte(BYTE number) {
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_UI1;
  value.bVal = number;
  return value;
}

}  // namespace

// The caller's pointer is null until the class id has been stored; on failure the local holder
// gives the activation object up.
HRESULT CAmaEncoderTransform::CreateActivate(IMFActivate **out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CComObject<CActivate> *made = nullptr;
  if (const HRESULT hr = CActivate::CreateInstance(&made); FAILED(hr)) return hr;
  CComPtr<IMFActivate> activate(made);
  if (const HRESULT hr = activate->SetGUID(MFT_TRANSFORM_CLSID_Attribute, CLSID_CAmaEncoderTransform); FAILED(hr)) {
    return hr;
  }
  *out = activate.Detach();
  return S_OK;
}

HRESULT CAmaEncoderTransform::FinalConstruct() {
  return ResultOf([&] {
    CheckResult(MFCreateAttributes(&m_attributes, 8));
    // Announces the asynchronous model. In return the client has to set the unlock attribute,
    // which OnStartOfStream checks before it starts anything.
    CheckResult(m_attributes->SetUINT32(MF_TRANSFORM_ASYNC, 1));
    CheckResult(m_attributes->SetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, 1));
    CheckResult(m_attributes->SetUINT32(kAmaSupportsConfigEvent, 1));
    CheckResult(m_attributes->SetUINT32(MF_SA_D3D11_AWARE, 1));
    CheckResult(CreateEventQueue());
    CComObject<CCallback> *callback = nullptr;
    CheckResult(CCallback::CreateInstance(&callback));
    m_pollCallback = callback;
    // Not started yet: ProcessInput answers MF_E_NOTACCEPTING until a start of stream raises the
    // counter.
    m_needInput = -1;
    return S_OK;
  });
}

void CAmaEncoderTransform::FinalRelease() {
  CLock lock(GetCriticalSection());
  try {
    // OnEndOfStream finishes its cleanup before it throws, so swallowing the exception here skips
    // none of it.
    OnEndOfStream();
  } catch (const CAtlException &) {
    // The transform goes; its work queue with it.
  }
  DropEntries();
  TerminateEncoder();
  // OnStartOfStream bound the callback to this object. The tie is cut here because the callback
  // has a lifetime of its own.
  if (m_pollCallback) m_pollCallback->Unbind();
  m_eventQueue.Release();
}

void CAmaEncoderTransform::StopWork() {
  OnEndOfStream();
  TerminateEncoder();
}

HRESULT CAmaEncoderTransform::GetContextText(BSTR *text) {
  if (text == nullptr) return E_POINTER;
  CLock lock(GetCriticalSection());
  CStringW joined;
  for (const CStringW &item : RuntimeVersionTexts()) {
    if (!joined.IsEmpty()) joined += u", ";
    joined += item;
  }
  *text = SysAllocString(joined.GetString());
  return *text != nullptr ? S_OK : E_OUTOFMEMORY;
}

std::size_t CAmaEncoderTransform::FrameQueueLength() {
  CLock lock(GetCriticalSection());
  return m_frames.size();
}

HRESULT CAmaEncoderTransform::GetStreamLimits(DWORD *input_min, DWORD *input_max, DWORD *output_min,
                                              DWORD *output_max) {
  // One input and one output stream, fixed. Each of the four pointers may be null.
  for (DWORD *p : {input_min, input_max, output_min, output_max}) {
    if (p != nullptr) *p = 1;
  }
  return S_OK;
}

// ---- types ----

CAmaEncoderTransform::CEntry *CAmaEncoderTransform::ReportedChange() {
  // Only the head can hold a reported change, because HandOut reports nothing further back. The
  // pointer refers into the queue: use it under the lock and not after the head has been removed.
  if (m_frames.empty()) return nullptr;
  CEntry &head = m_frames.front();
  return head.newType && head.changeReported ? &head : nullptr;
}

HRESULT CAmaEncoderTransform::GetInputAvailableType(DWORD stream, DWORD index, IMFMediaType **type) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    // Input types are derived from the output type, and GetOutputAvailableType derives its type
    // from the input. The client therefore has to set one of the two without having enumerated it.
    if (!m_outputType) return MF_E_NO_MORE_TYPES;
    // The offered formats come from the component itself, so enumerating already needs a device
    // manager and may create the encoder.
    CreateEncoderComponent();
    bool nv12 = false, bgra = false;
    amf::AMFInterfacePtr_T<amf::AMFCaps> caps;
    amf::AMFInterfacePtr_T<amf::AMFIOCaps> input;
    // If the capabilities cannot be read, both flags stay false and the enumeration ends with
    // MF_E_NO_MORE_TYPES.
    if (m_component->GetCaps(&caps) == amf::AMF_OK && caps->GetInputCaps(&input) == amf::AMF_OK) {
      const amf::amf_int32 count = input->GetNumOfFormats();
      for (amf::amf_int32 i = 0; i < count; ++i) {
        amf::AMF_SURFACE_FORMAT format = amf::AMF_SURFACE_UNKNOWN;
        bool native = false;
        if (input->GetFormatAt(i, &format, &native) != amf::AMF_OK) break;
        nv12 = nv12 || format == amf::AMF_SURFACE_NV12;
        bgra = bgra || format == amf::AMF_SURFACE_BGRA;
      }
    }
    std::vector<GUID> offered;
    if (nv12) offered.push_back(MFVideoFormat_NV12);
    if (bgra) offered.push_back(MFVideoFormat_ARGB32);
    // The index counts only supported formats. With both present, 0 is NV12 and 1 is ARGB32; with
    // BGRA alone, 0 is ARGB32.
    if (index >= offered.size()) return MF_E_NO_MORE_TYPES;
    const GUID subtype = offered[index];
    CComPtr<IMFMediaType> made;
    CheckResult(MFCreateMediaType(&made));
    CheckResult(made->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
    CheckResult(made->SetGUID(MF_MT_SUBTYPE, subtype));
    CheckResult(made->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1));
    CheckResult(made->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1));
    UINT64 size = 0;
    if (SUCCEEDED(m_outputType->GetUINT64(MF_MT_FRAME_SIZE, &size))) {
      const UINT32 width = static_cast<UINT32>(size >> 32), height = static_cast<UINT32>(size);
      CheckResult(made->SetUINT64(MF_MT_FRAME_SIZE, size));
      UINT32 image = 0;
      CheckResult(MFCalculateImageSize(subtype, width, height, &image));
      CheckResult(made->SetUINT32(MF_MT_SAMPLE_SIZE, image));
      // NV12 has one byte per pixel in its first plane and the RGB format has four, so a width of
      // 1920 gives a stride of 1920 or 7680.
      CheckResult(made->SetUINT32(MF_MT_DEFAULT_STRIDE, subtype == MFVideoFormat_NV12 ? width : 4 * width));
    }
    for (const GUID *key : {&MF_MT_PIXEL_ASPECT_RATIO, &MF_MT_INTERLACE_MODE, &MF_MT_FRAME_RATE}) {
      CopyAttributeIfPresent(m_outputType, made, *key);
    }
    *type = made.Detach();
    return S_OK;
  });
}

HRESULT CAmaEncoderTransform::GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType **type) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    if (!m_inputType || index != 0) return MF_E_NO_MORE_TYPES;
    // After a reported change the client gets the pending type itself. SetOutputType accepts only
    // a type equal in all attributes, so a newly built one would not do.
    if (CEntry *pending = ReportedChange()) {
      *type = pending->newType;
      (*type)->AddRef();
      return S_OK;
    }
    CComPtr<IMFMediaType> made;
    CheckResult(MFCreateMediaType(&made));
    CheckResult(made->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
    CheckResult(made->SetGUID(MF_MT_SUBTYPE, m_face.subtype));
    for (const GUID *key : {&MF_MT_FRAME_SIZE, &MF_MT_PIXEL_ASPECT_RATIO, &MF_MT_INTERLACE_MODE, &MF_MT_FRAME_RATE}) {
      CopyAttributeIfPresent(m_inputType, made, *key);
    }
    // Only a starting value the client may replace. It becomes the bitrate when constant bitrate
    // is asked for without a mean bitrate among the codec values.
    CheckResult(made->SetUINT32(MF_MT_AVG_BITRATE, 10'000'000));
    *type = made.Detach();
    return S_OK;
  });
}

HRESULT CAmaEncoderTransform::SetInputType(DWORD stream, IMFMediaType *type, DWORD flags) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  const bool test = (flags & MFT_SET_TYPE_TEST_ONLY) != 0;
  // A null type clears the setting, so there is nothing to test.
  if (type == nullptr && test) return E_INVALIDARG;
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    if (type != nullptr) {
      CAmaInputDescription description;
      if (!IsVideoType(type) || !DescribeInputType(description, type)) return MF_E_INVALIDMEDIATYPE;
      // While streaming, the comparison with the output type is skipped: a new frame size is
      // allowed then, and the output type follows through the change that SubmitPendingInputs
      // prepares.
      if (!Streaming() && m_outputType && !AreTypesCompatible(type, m_outputType, m_face.hevc)) return MF_E_INVALIDMEDIATYPE;
    }
    if (test) return S_OK;
    if (Streaming()) {
      if (type == nullptr) return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
      // The running encoder is not touched here. SubmitPendingInputs acts on the flag at the next
      // frame whose properties are not yet applied, so frames already submitted keep the old size.
      m_inputChanged = true;
    }
    m_inputType = type;
    if (type == nullptr) {
      m_outputType.Release();
      TerminateEncoder();
      return S_OK;
    }
    if (!Streaming() && m_outputType) {
      try {
        ConfigureEncoder(false);
      } catch (const CAtlException &) {
        // If the encoder rejects the pair, the new input type is withdrawn, so the transform does
        // not appear ready to start.
        m_inputType.Release();
        throw;
      }
    }
    return S_OK;
  });
}

HRESULT CAmaEncoderTransform::SetOutputType(DWORD stream, IMFMediaType *type, DWORD flags) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  const bool test = (flags & MFT_SET_TYPE_TEST_ONLY) != 0;
  if (type == nullptr && test) return E_INVALIDARG;
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    CEntry *pending = ReportedChange();
    if (type != nullptr) {
      GUID subtype{};
      if (!IsVideoType(type) || FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || subtype != m_face.subtype) {
        return MF_E_INVALIDMEDIATYPE;
      }
      if (pending != nullptr) {
        BOOL same = FALSE;
        // While a change is pending, the client can only confirm it. Every attribute has to match,
        // including the sequence header in the new type.
        if (FAILED(type->Compare(pending->newType, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same)) || !same) {
          return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
        }
      } else if (m_inputType && !AreTypesCompatible(m_inputType, type, m_face.hevc)) {
        return MF_E_INVALIDMEDIATYPE;
      }
    } else if (pending != nullptr || Streaming()) {
      // The running encoder needs its output type until the stream ends.
      return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
    }
    if (test) return S_OK;
    m_outputType = type;
    if (pending != nullptr) {
      // The confirmed entry takes one of two ways. With an output sample it stays at the head and
      // is announced again, now as a frame. Without one it was the header change queued by
      // OnStartOfStream and has done its work.
      pending->newType.Release();
      pending->changeReported = false;
      if (pending->output) {
        ++m_haveOutput;
        QueueTransformEvent(METransformHaveOutput);
      } else {
        m_frames.pop_front();
      }
      RequestInputIfRoom();
    } else if (type == nullptr) {
      TerminateEncoder();
    } else if (m_inputType) {
      try {
        // Forced, because most encoder properties come from the output type and are set before
        // Init; a new type needs a new component.
        ConfigureEncoder(true);
      } catch (const CAtlException &) {
        m_outputType.Release();
        throw;
      }
    }
    return S_OK;
  });
}

// ---- run-time parameters ----

HRESULT CAmaEncoderTransform::ProcessEvent(DWORD stream, IMFMediaEvent *event) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (event == nullptr) return E_INVALIDARG;
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    MediaEventType type = MEUnknown;
    CheckResult(event->GetType(&type));
    if (type != MEEncodingParameters) return E_NOTIMPL;
    PROPVARIANT value;
    PropVariantInit(&value);
    GetEventValue(event, value);
    CComPtr<IUnknown> unknown;
    const bool is_unknown = value.vt == VT_UNKNOWN;
    // The smart pointer takes its own reference before PropVariantClear drops the one held by the
    // value.
    if (is_unknown) unknown = value.punkVal;
    (void)PropVariantClear(&value);
    if (!is_unknown || !unknown) return E_INVALIDARG;
    CComPtr<IMFAttributes> parameters;
    if (FAILED(unknown->QueryInterface(uuid_of<IMFAttributes>(), reinterpret_cast<void **>(&parameters)))) {
      return E_NOINTERFACE;
    }
    if (!IsConfigured()) return kAmaNotConfigured;
    // The method active in the component decides which parameter is read: a quality under constant
    // QP, a mean bitrate otherwise. An unreadable type becomes -1, matches no case and ends as
    // E_INVALIDARG. The method itself cannot be switched this way.
    amf::AMFVariant method;
    Ama::CheckResult(m_component->GetProperty(m_face.rateControlMethod, &method));
    const std::int64_t current = method.type == amf::AMF_VARIANT_INT64 ? method.int64Value : -1;
    if (m_face.hevc) {
      // The HEVC component's numbering: 0 constant QP, 1 and 3 bitrates.
      switch (current) {
        case AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD_CONSTANT_QP:
          SetQuality(GetUINT32Checked(parameters, CODECAPI_AVEncCommonQuality));
          return S_OK;
        case AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD_LATENCY_CONSTRAINED_VBR:
        case AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD_CBR:
          ConfigureRateControl(GetUINT32Checked(parameters, CODECAPI_AVEncCommonMeanBitRate));
          return S_OK;
        default:
          return E_INVALIDARG;
      }
    }
    switch (current) {
      case AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_CONSTANT_QP:
        SetQuality(GetUINT32Checked(parameters, CODECAPI_AVEncCommonQuality));
        return S_OK;
      case AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_CBR:
      case AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_LATENCY_CONSTRAINED_VBR: {
        const UINT32 mean = GetUINT32Checked(parameters, CODECAPI_AVEncCommonMeanBitRate);
        ConfigureRateControl(mean);
        // The scaler must learn the new base bitrate, or its next update in AcceptFrame would
        // still start from the previous one.
        m_bitrateScaler.SetConfiguredBitrate(mean);
        return S_OK;
      }
      default:
        return E_INVALIDARG;
    }
  });
}

// ---- messages ----

HRESULT CAmaEncoderTransform::ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) {
  CLock lock(GetCriticalSection());
  return ResultOf([&]() -> HRESULT {
    switch (message) {
      case MFT_MESSAGE_COMMAND_FLUSH:
        // Both counters at -1 make ProcessInput and ProcessOutput refuse calls and stop the
        // polling from renewing itself. The entries remain in the queue until the next start of
        // stream.
        m_needInput = -1;
        m_haveOutput = -1;
        return S_OK;
      case MFT_MESSAGE_COMMAND_DRAIN:
        // Also true for -2, so a second drain request during a drain is ignored.
        if (m_needInput < 0) return S_OK;
        if (!m_frames.empty()) {
          // At -2 no more input is requested, and both ProcessOutputData and HandOut know that a
          // drain is waiting to be reported complete.
          m_needInput = -2;
          // The drain travels as an entry behind the waiting frames, so the component's Drain is
          // called only after each of them has been submitted, even if some are held back by a
          // full encoder.
          CEntry drain;
          drain.drain = true;
          m_frames.push_back(std::move(drain));
          SubmitPendingInputs();
          ScheduleWorkItem();
        } else if (m_haveOutput == 0) {
          // With nothing queued there is nothing to wait for, and completion is reported at once.
          m_needInput = -1;
          QueueTransformEvent(METransformDrainComplete);
        }
        return S_OK;
      case MFT_MESSAGE_SET_D3D_MANAGER: {
        if (Streaming()) return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
        try {
          // The encoder is bound to the old manager's device, so it goes first. A null parameter
          // stops here and leaves the transform without a manager.
          TerminateEncoder();
          m_deviceManager.Release();
          if (param != 0) {
            IUnknown *unknown = reinterpret_cast<IUnknown *>(param);
            CheckResult(unknown->QueryInterface(uuid_of<IMFDXGIDeviceManager>(),
                                                reinterpret_cast<void **>(&m_deviceManager)));
            UINT32 vendor = 0;
            CreateEncoderComponent(&vendor);
            // 0x1002 is AMD's PCI vendor id. A device on another vendor's adapter is refused even
            // if a component could be created on it.
            if (vendor != 0x1002) AtlThrow(E_INVALIDARG);
          }
        } catch (const CAtlException &) {
          // Undoes the whole change. The previous manager is not restored, so after a failure the
          // client has to set one again.
          TerminateEncoder();
          m_deviceManager.Release();
          throw;
        }
        return S_OK;
      }
      case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
        OnEndOfStream();
        return S_OK;
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
        if (Streaming()) return MF_E_INVALIDREQUEST;
        if (!m_inputType || !m_outputType) return MF_E_TRANSFORM_TYPE_NOT_SET;
        try {
          OnStartOfStream();
        } catch (const CAtlException &) {
          // A failed start is taken back completely. A second failure during that cleanup is
          // swallowed, so the client sees the reason the start failed.
          try {
            OnEndOfStream();
          } catch (const CAtlException &) {
          }
          throw;
        }
        return S_OK;
      default:
        return S_OK;
    }
  });
}

void CAmaEncoderTransform::DropEntries() {
  for (CEntry &entry : m_frames) {
    // The lock handle lives in the entry, so the texture must be released before the entry
    // disappears.
    if (entry.lock) m_keyedMutexLocks.Unlock(entry.lock);
  }
  m_frames.clear();
}

void CAmaEncoderTransform::OnStartOfStream() {
  UINT32 unlocked = 0;
  if (FAILED(m_attributes->GetUINT32(kAmaAsyncUnlock, &unlocked)) || unlocked == 0) {
    AtlThrow(MF_E_TRANSFORM_ASYNC_LOCKED);
  }
  // What a flush or an end of stream left belongs to the last run, and so
  // do the encoder's outputs for it.
  if (!m_frames.empty() && m_component) (void)m_component->Flush();
  DropEntries();
  m_inputChanged = false;
  m_needInput = 0;
  m_haveOutput = 0;
  ConfigureEncoder(false);
  // A serial queue runs its items one after another, so two polls of this transform do not
  // overlap.
  CheckResult(MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_MULTITHREADED, &m_workQueue));
  m_pollCallback->Bind(this, &CAmaEncoderTransform::OnWorkItem);
  m_pollCallback->BindQueue(0, m_workQueue);
  m_pollKey = 0;
  CComPtr<IMFMediaType> header;
  // If the encoder's sequence header differs from the one in the output type, the first thing the
  // client receives is a format change. The entry has no sample and is marked ready, so it is
  // never submitted and never matched with an encoded buffer.
  if (UpdateSequenceHeader(m_outputType, header, false)) {
    CEntry change;
    change.newType = header;
    change.ready = true;
    m_frames.push_back(std::move(change));
    ++m_haveOutput;
    QueueTransformEvent(METransformHaveOutput);
  }
  // The first frame is requested without looking at the queue limit, even when the header entry
  // already occupies a place.
  ++m_needInput;
  QueueTransformEvent(METransformNeedInput);
}

void CAmaEncoderTransform::OnEndOfStream() {
  m_needInput = -1;
  if (m_pollKey != 0) {
    (void)MFCancelWorkItem(m_pollKey);
    // Zero also stops a poll that has already begun and is waiting for the lock: OnWorkItem sees
    // it and returns.
    m_pollKey = 0;
  }
  HRESULT failure = S_OK;
  if (m_workQueue != 0) {
    // The failure is kept and thrown at the end, so the textures and caches below are released in
    // any case.
    failure = MFUnlockWorkQueue(m_workQueue);
    m_workQueue = 0;
  }
  // The textures go back to their producers; the entries stay (a later
  // start of stream drops them).
  for (CEntry &entry : m_frames) {
    if (entry.lock) m_keyedMutexLocks.Unlock(entry.lock);
  }
  m_keyedMutexLocks.UnlockAll();
  m_previousSurfaces.clear();
  m_surfaces.clear();
  CheckResult(failure);
}

// Keeps a single request open. With a limit of 2, one queued entry still allows a request; two do
// not, until HandOut or a drain removes one. The test for 0 also excludes the stopped and draining
// states.
void CAmaEncoderTransform::RequestInputIfRoom() {
  if (m_needInput == 0 && m_frames.size() < m_queueLimit) {
    m_needInput = 1;
    QueueTransformEvent(METransformNeedInput);
  }
}

// ---- input ----

HRESULT CAmaEncoderTransform::ProcessInput(DWORD stream, IMFSample *sample, DWORD) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (sample == nullptr) return E_INVALIDARG;
  CLock lock(GetCriticalSection());
  if (const HRESULT state = ShutdownStateLocked(); state < 0) return state;
  if (m_needInput < 1) return MF_E_NOTACCEPTING;
  // Each need-input event pays for one call. The credit is spent even when AcceptFrame fails.
  --m_needInput;
  return ResultOf([&] {
    AcceptFrame(sample);
    return S_OK;
  });
}

void CAmaEncoderTransform::AcceptFrame(IMFSample *sample) {
  if (!Streaming()) AtlThrow(m_face.notStreaming);
  CComPtr<ID3D11Texture2D> texture;
  GetSampleTexture(sample, texture);
  // Bounds the cache without dropping surfaces still in use by recent frames. At 256 entries the
  // current map becomes the previous one and the map before it is freed. Lookups search only the
  // current map, so a texture seen again gets a new surface there.
  if (m_surfaces.size() >= kAmaSurfaceGeneration) {
    m_previousSurfaces.clear();
    std::swap(m_previousSurfaces, m_surfaces);
  }
  LONGLONG time = 0, duration = 0;
  CheckResult(sample->GetSampleTime(&time));
  CheckResult(sample->GetSampleDuration(&duration));
  UINT32 index = 0;
  UINT bitrate = 0;
  // The bitrate follows the sample indices only if the scaler is on, a bitrate was configured and
  // the sample carries an index. Constant QP and HEVC therefore go past this.
  if (m_bitrateScaler.enabled != 0 && m_bitrateScaler.ConfiguredBitrate() &&
      SUCCEEDED(sample->GetUINT32(MFSampleExtension_SampleIndex, &index)) &&
      m_bitrateScaler.Update(static_cast<LONG>(index), &bitrate)) {
    ConfigureRateControl(bitrate);
  }
  // Producers that reuse their textures get the same surface back, so wrapping happens once per
  // texture and generation.
  auto found = m_surfaces.find(texture);
  if (found == m_surfaces.end()) {
    amf::AMFInterfacePtr_T<amf::AMFSurface> surface;
    Ama::CheckResult(m_context->CreateSurfaceFromDX11Native(static_cast<ID3D11Texture2D *>(texture), &surface, nullptr));
    found = m_surfaces.emplace(texture, std::move(surface)).first;
  }
  amf::AMFSurface *surface = found->second;
  // The surface may come from the cache with the times of an earlier frame, so both are set on
  // every use.
  surface->SetPts(time);
  surface->SetDuration(duration);
  CEntry entry;
  entry.time = time;
  entry.input = sample;
  entry.surface = surface;
  CheckResult(MFCreateSample(&entry.output));
  CheckResult(sample->CopyAllItems(entry.output));
  (void)entry.output->DeleteItem(MFSampleExtension_MediaType);
  // Time and duration are not attributes of a sample, so CopyAllItems does not bring them along.
  CheckResult(entry.output->SetSampleTime(time));
  CheckResult(entry.output->SetSampleDuration(duration));
  m_frames.push_back(std::move(entry));
  SubmitPendingInputs();
  // A non-zero key means that a poll is already scheduled, and one is enough for the whole queue.
  if (m_pollKey == 0 && Streaming()) ScheduleWorkItem();
  // Unlike RequestInputIfRoom, this adds to requests that are still open. With a limit of 2, the
  // first frame leads to a second request and the second frame does not.
  if (m_needInput >= 0 && m_frames.size() < m_queueLimit) {
    ++m_needInput;
    QueueTransformEvent(METransformNeedInput);
  }
}

void CAmaEncoderTransform::SubmitPendingInputs() {
  if (!m_component) return;
  for (CEntry &entry : m_frames) {
    // Entries go to the encoder strictly in queue order. Ready ones, such as a header change, pass
    // by.
    if (entry.submitted || entry.ready) continue;
    amf::AMF_RESULT r = amf::AMF_OK;
    if (!entry.drain) {
      // This part runs once per entry. It consumes the input change, so repeating it after a full
      // encoder would treat the same frame as an ordinary one and lose its IDR.
      if (!entry.propertiesApplied) {
        std::int64_t picture = AMF_VIDEO_ENCODER_PICTURE_TYPE_NONE;
        if (m_inputChanged) {
          m_inputChanged = false;
          UINT64 size = 0;
          (void)m_inputType->GetUINT64(MF_MT_FRAME_SIZE, &size);
          SetSize(m_face.frameSize, static_cast<UINT32>(size >> 32), static_cast<UINT32>(size));
          CComPtr<IMFMediaType> changed;
          // Forced, so a copy of the output type always comes back, even when the header is the
          // same; the new frame size is then written into that copy.
          UpdateSequenceHeader(m_outputType, changed, true);
          UINT64 input_size = 0;
          if (SUCCEEDED(m_inputType->GetUINT64(MF_MT_FRAME_SIZE, &input_size))) {
            CheckResult(changed->SetUINT64(MF_MT_FRAME_SIZE, input_size));
          }
          // This entry will carry both a type and a sample. HandOut reports the type first, and
          // the sample follows once SetOutputType has confirmed it.
          entry.newType = changed;
          entry.changeReported = false;
          CheckResult(entry.output->SetUINT32(kAmaDiscontinuity, 1));
          CheckResult(entry.output->SetUnknown(MFSampleExtension_MediaType, changed));
          // The frame becomes an IDR anyway, so a waiting key frame request is fulfilled by it and
          // must not force another.
          m_codecApi.SetUInt32(CODECAPI_AVEncVideoForceKeyFrame, 0);
          picture = AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR;
        } else {
          std::optional<UINT32> force;
          if (m_codecApi.LookupUInt32(CODECAPI_AVEncVideoForceKeyFrame, &force) && force.value_or(0) != 0) {
            // The request itself is cleared only after SubmitInput has accepted the frame.
            entry.forcedKeyFrame = true;
            picture = AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR;
          }
        }
        Ama::CheckResult(
            entry.surface->SetProperty(m_face.forcePictureType, amf::AMFVariantFromInt64(picture)));
        entry.propertiesApplied = true;
      }
      // The mutex is taken once and held through retries until CompleteEntry, so the producer
      // cannot write into the texture while the encoder reads it. Textures without a keyed mutex
      // need no lock.
      if (!entry.lock) {
        CComPtr<ID3D11Texture2D> texture;
        GetSampleTexture(entry.input, texture);
        D3D11_TEXTURE2D_DESC desc{};
        texture->GetDesc(&desc);
        if ((desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) != 0 &&
            !m_keyedMutexLocks.LockTexture(texture, entry.lock)) {
          AtlThrow(kAmaKeyedMutexRefused);
        }
      }
      // The state found here is stored with the frame and goes into its key-value record when the
      // frame is completed.
      entry.queryState = 0;
      (void)PollSampleGpuQueries(entry.input, 0, entry.queryState);
      r = m_component->SubmitInput(entry.surface);
      // A full encoder is no error. The entry stays unsubmitted and the loop stops, so no later
      // frame can overtake it; OnWorkItem tries again.
      if (r == amf::AMF_INPUT_FULL) return;
      if (r == amf::AMF_OK && entry.forcedKeyFrame) m_codecApi.SetUInt32(CODECAPI_AVEncVideoForceKeyFrame, 0);
    } else {
      r = m_component->Drain();
    }
    Ama::CheckResult(r);
    entry.submitted = true;
    entry.surface.Release();
    // Drain produces no buffer of its own. Marked ready, the entry is never taken for a frame that
    // waits for output.
    if (entry.drain) entry.ready = true;
  }
}

// MFScheduleWorkItem reads a negative timeout as milliseconds, so the poll runs after about 1 ms.
// It fires once; OnWorkItem schedules the next one if needed.
void CAmaEncoderTransform::ScheduleWorkItem() {
  // The item's state holds the transform until it runs or is cancelled.
  const HRESULT hr = MFScheduleWorkItem(m_pollCallback, GetIdentity(), -1, &m_pollKey);
  // During platform shutdown there will be no more polls, and this is not reported as a failure.
  if (hr == MF_E_SHUTDOWN) {
    m_pollKey = 0;
    return;
  }
  CheckResult(hr);
}

// ---- outputs ----

void CAmaEncoderTransform::OnWorkItem(IMFAsyncCallback *, IMFAsyncResult *result) {
  CLock lock(GetCriticalSection());
  if (m_pollKey == 0 || !Streaming()) return;
  m_pollKey = 0;
  const HRESULT hr = ResultOf([&] {
    // A frame the encoder refused as full waits for this poll even when no
    // output came: with nothing left to collect, waiting for an output
    // before trying again would stall the stream for good.
    (void)ProcessOutputData();
    SubmitPendingInputs();
    (void)result->SetStatus(S_OK);
    // Polling goes on while entries remain and ends after a flush, which sets m_haveOutput to -1.
    // AcceptFrame starts it again with the next frame.
    if (!m_frames.empty() && m_haveOutput >= 0 && m_pollKey == 0 && Streaming()) ScheduleWorkItem();
    RequestInputIfRoom();
    return S_OK;
  });
  // No caller waits for this work, so a failure reaches the client as an error event.
  if (FAILED(hr)) QueueTransformEvent(MEError, hr);
}

std::size_t CAmaEncoderTransform::ProcessOutputData() {
  std::size_t produced = 0;
  if (!m_component) return produced;
  for (;;) {
    amf::AMFInterfacePtr_T<amf::AMFData> data;
    const amf::AMF_RESULT r = m_component->QueryOutput(&data);
    // No further output for now; the next poll asks again.
    if (r == amf::AMF_REPEAT) return produced;
    if (r == amf::AMF_EOF) {
      // A sole remaining entry is the drain marker, and the drain is complete. If finished frames
      // still wait ahead of it, nothing is reported here: HandOut reports completion when the last
      // of them is fetched.
      if (m_frames.size() == 1) {
        m_frames.pop_front();
        if (m_needInput == -2) {
          m_needInput = -1;
          QueueTransformEvent(METransformDrainComplete);
        }
      }
      return produced;
    }
    Ama::CheckResult(r);
    amf::AMFInterfacePtr_T<amf::AMFBuffer> buffer;
    if (!data || data->QueryInterface(amf::IID_AMFBuffer, reinterpret_cast<void **>(&buffer)) != amf::AMF_OK) {
      // Only buffers can become media samples.
      AtlThrow(E_UNEXPECTED);
    }
    CEntry *waiting = nullptr;
    // The oldest entry that is not ready owns this buffer, since outputs arrive in the order of
    // submission.
    for (CEntry &entry : m_frames) {
      if (!entry.ready) {
        waiting = &entry;
        break;
      }
    }
    if (waiting == nullptr) AtlThrow(m_face.outputWithoutEntry);
    CompleteEntry(*waiting, buffer);
    ++produced;
  }
}

void CAmaEncoderTransform::CompleteEntry(CEntry &entry, amf::AMFBuffer *buffer) {
  // The encoder has finished reading, so the producer gets its texture back now and not only when
  // the client fetches the output.
  if (entry.lock) m_keyedMutexLocks.Unlock(entry.lock);
  IMFSample *sample = entry.output;
  if (m_keyValueSeiMode != 0) {
    CKeyValueBuffer4096 blob;
    (void)AppendSampleBlob(entry.input, blob, 64);
    CKeyValueRecord<3> record;
    record.Add(0x414D4143u, AmaByte(m_input.format == amf::AMF_SURFACE_BGRA ? 1 : 0));  // 'AMAC'
    UINT64 rate = 0;
    if (m_reportFrameRate && m_inputType && SUCCEEDED(m_inputType->GetUINT64(MF_MT_FRAME_RATE, &rate))) {
      UINT32 parts[2] = {static_cast<UINT32>(rate >> 32), static_cast<UINT32>(rate)};
      PROPVARIANT value;
      PropVariantInit(&value);
      value.vt = VT_VECTOR | VT_UI4;
      value.caul.cElems = 2;
      value.caul.pElems = parts;
      record.Add(0x414D4152u, value);  // 'AMAR'
    }
    // The frame rate is sent once after an H.264 configuration, with the first frame completed in
    // this mode; ConfigureEncoder raises the flag again.
    m_reportFrameRate = false;
    if (entry.queryState != 0) record.AddUInt8(0x414D4151u, entry.queryState);  // 'AMAQ'
    const std::size_t end = CKeyValueBuffer4096::AddChecked(blob.GetUsed(), record.GetSerializedSize());
    blob.Reserve(end);
    record.Serialize(blob.Data() + blob.GetUsed());
    blob.SetUsed(end);
    CheckResult(sample->SetBlob(MFSampleExtension_KeyValueData, blob.Data(), static_cast<UINT32>(blob.GetUsed())));
  }
  // Drops the input sample early, so its texture can be reused while the encoded frame waits in
  // the queue.
  entry.input.Release();
  (void)sample->DeleteItem(MFSampleExtension_FrameReference);
  amf::AMFVariant type;
  if (buffer->GetProperty(m_face.outputDataType, &type) == amf::AMF_OK &&
      type.type == amf::AMF_VARIANT_INT64) {
    // Only an IDR counts as a clean point, because decoding can start there without earlier
    // frames.
    CheckResult(sample->SetUINT32(MFSampleExtension_CleanPoint,
                                  type.int64Value == AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_IDR ? 1 : 0));
  }
  CComObject<CAmaOutputMediaBuffer> *made = nullptr;
  CheckResult(CComObject<CAmaOutputMediaBuffer>::CreateInstance(&made));
  // Holds the new buffer while it is attached and added. The sample takes its own reference, and
  // if a step throws the object is still freed.
  CComPtr<IUnknown> holder(static_cast<IMFMediaBuffer *>(made));
  made->Attach(m_api, buffer);
  CheckResult(sample->AddBuffer(made));
  entry.ready = true;
  // After a flush the entry is completed but not announced, so the counter stays at -1.
  if (m_haveOutput >= 0) {
    ++m_haveOutput;
    QueueTransformEvent(METransformHaveOutput);
  }
}

HRESULT CAmaEncoderTransform::ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER *buffers,
                                            DWORD *status) {
  if ((flags & 2) != 0) return E_NOTIMPL;
  if (count != 1 || buffers == nullptr) return E_INVALIDARG;
  if (buffers[0].dwStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (status == nullptr) return E_POINTER;
  *status = 0;
  CLock lock(GetCriticalSection());
  if (const HRESULT state = ShutdownStateLocked(); state < 0) return state;
  if (m_haveOutput < 1) return E_UNEXPECTED;
  // One have-output event pays for one call, whether it yields a frame or a format change.
  --m_haveOutput;
  // A format change travels through this variable and not as an exception, so the buffer status
  // set by HandOut goes with it.
  HRESULT result = S_OK;
  const HRESULT hr = ResultOf([&] {
    HandOut(buffers[0], result);
    return S_OK;
  });
  return FAILED(hr) ? hr : result;
}

void CAmaEncoderTransform::HandOut(MFT_OUTPUT_DATA_BUFFER &buffer, HRESULT &result) {
  if (m_frames.empty()) AtlThrow(m_face.outputQueueEmpty);
  CEntry &head = m_frames.front();
  if (!head.ready) AtlThrow(m_face.outputNotReady);
  if (head.newType) {
    // The change was reported before but not yet confirmed, so this call spent the credit of a
    // later output. It is given back and announced again; otherwise that output could never be
    // fetched.
    if (head.changeReported) {
      ++m_haveOutput;
      QueueTransformEvent(METransformHaveOutput);
    }
    // The entry stays at the head. ReportedChange finds it there, and nothing behind it is
    // delivered until SetOutputType accepts the new type.
    head.changeReported = true;
    buffer.dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
    result = MF_E_TRANSFORM_STREAM_CHANGE;
    return;
  }
  // A sample supplied by the client is replaced by the transform's own. Detach passes the queue's
  // reference to the caller.
  if (buffer.pSample != nullptr) buffer.pSample->Release();
  buffer.pSample = head.output.Detach();
  buffer.dwStatus = 0;
  m_frames.pop_front();
  // After a flush no input is requested and no drain is reported.
  if (m_haveOutput < 0) return;
  RequestInputIfRoom();
  if (m_haveOutput > 0) {
    buffer.dwStatus |= MFT_OUTPUT_DATA_BUFFER_INCOMPLETE;
  } else if (m_needInput == -2) {
    // A drain ends here only if no submitted frame still waits for its output. The drain marker is
    // ready and does not count, so fetching the last frame reports completion.
    bool in_flight = false;
    for (const CEntry &entry : m_frames) in_flight = in_flight || (entry.submitted && !entry.ready);
    if (in_flight) {
      buffer.dwStatus |= MFT_OUTPUT_DATA_BUFFER_INCOMPLETE;
    } else {
      m_needInput = -1;
      QueueTransformEvent(METransformDrainComplete);
    }
  }
}

}  // namespace DesktopCapture
