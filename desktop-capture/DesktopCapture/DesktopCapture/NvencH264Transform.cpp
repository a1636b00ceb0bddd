/*
 * Runs the NVIDIA H.264 and HEVC encoders as an asynchronous Media Foundation transform, fed from
 * textures or system memory. Frames pass through a ring of slots: ProcessInput fills the slot at
 * m_writeIndex and submits it, a waiting work item reports its completion, and ProcessOutput
 * empties the slot at m_readIndex, so output leaves in ring order. m_needInput and m_haveOutput
 * count the calls granted to the client by events; negative values mean stopped, flushed or
 * draining. Media types and device manager must be in place before the start-of-stream message,
 * and client calls and work-queue callbacks share this state under the object lock.
 */
#include "DesktopCapture/NvencH264Transform.h"

#include <cstring>

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/EncoderSupport.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/KeyValueRecord.h"
#include "DesktopCapture/TimeSource.h"
#include "DesktopCapture/MfUtilities.h"
#include "win/com/combase.h"
#include "win/d3d/dxgi.h"
#include "win/kernel32/handles.h"
#include "win/kernel32/synch.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

namespace DesktopCapture {

namespace {

// Published attribute identifiers this transform reads or sets.
constexpr GUID kAsyncUnlock = {0xE5666D6B, 0x3422, 0x4EB6, {0xA4, 0x21, 0xDA, 0x7D, 0xB1, 0xF8, 0xE2, 0x07}};
constexpr GUID kSupportsConfigEvent = {0x86A355AE, 0x3A77, 0x4EC4, {0x9F, 0x31, 0x01, 0x14, 0x9A, 0x4E, 0x92, 0xDE}};
constexpr GUID kDiscontinuity = {0x9CDF01D9, 0xA0F0, 0x43BA, {0xB0, 0x77, 0xEA, 0xA0, 0x6C, 0xBD, 0x72, 0x8A}};

// Thrown by SubmitTexture when the keyed mutex of a shared texture cannot be taken for the slot.
constexpr HRESULT kKeyedMutexRefused = static_cast<HRESULT>(0x887A0001);
// Upper bound for the end-of-stream waits in flush and stop. Both wait with the object lock held
// and carry on after a timeout, so this is also how long other callers can be blocked there.
constexpr DWORD kDrainWaitMilliseconds = 2000;

// Equal non-zero frame sizes, equal pixel aspect ratios, progressive.
bool AreTypesCompatible(IMFMediaType *first, IMFMediaType *second) {
  // A frame size packs the width into the high and the height into the low 32 bits, so one 64-bit
  // comparison covers both. A type without a frame size throws instead of returning false.
  UINT64 a = 0, b = 0;
  CheckResult(first->GetUINT64(MF_MT_FRAME_SIZE, &a));
  CheckResult(second->GetUINT64(MF_MT_FRAME_SIZE, &b));
  if (a != b || (a >> 32) == 0 || static_cast<UINT32>(a) == 0) return false;
  UINT64 ra = 0, rb = 0;
  const bool has_a = SUCCEEDED(first->GetUINT64(MF_MT_PIXEL_ASPECT_RATIO, &ra));
  const bool has_b = SUCCEEDED(second->GetUINT64(MF_MT_PIXEL_ASPECT_RATIO, &rb));
  if (has_a && ((ra >> 32) == 0 || static_cast<UINT32>(ra) == 0)) return false;
  // Ratios are compared by cross multiplication, so 1:1 and 2:2 count as equal (1 x 2 on both
  // sides). A ratio missing on either side is no conflict.
  if (has_a && has_b &&
      static_cast<UINT32>((ra >> 32) * static_cast<UINT32>(rb)) !=
          static_cast<UINT32>((rb >> 32) * static_cast<UINT32>(ra))) {
    return false;
  }
  for (IMFMediaType *type : {first, second}) {
    UINT32 mode = 0;
    // Masking out bit 1 leaves 0 for the modes 0 (unknown) and 2 (progressive) and refuses the
    // rest: mode 3, for example, leaves 1. A type without the attribute passes.
    if (SUCCEEDED(type->GetUINT32(MF_MT_INTERLACE_MODE, &mode)) && (mode & ~2u) != 0) return false;
  }
  return true;
}

}  // namespace

// Closes the event alone. The bitstream, input buffer, mapping and event registration need the
// open session, so StopStreaming has to release them before it clears the slots.
CNvcEncoderTransform::CSlot::~CSlot() {
  if (event != nullptr) (void)CloseHandle(event);
}

HRESULT CNvcEncoderTransform::CreateActivate(IMFActivate **out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CComObject<CActivate> *made = nullptr;
  if (const HRESULT hr = CActivate::CreateInstance(&made); FAILED(hr)) return hr;
  // CreateInstance hands back an object without a reference; this pointer takes the first one, so
  // the early return below also frees the object.
  CComPtr<IMFActivate> activate(made);
  if (const HRESULT hr = activate->SetGUID(MFT_TRANSFORM_CLSID_Attribute, CLSID_CNvcEncoderTransform); FAILED(hr)) {
    return hr;
  }
  *out = activate.Detach();
  return S_OK;
}

// Leaves the transform stopped but complete: drain event, attributes and event queue exist, while
// the encoder is opened later, once a device manager and types are known.
HRESULT CNvcEncoderTransform::FinalConstruct() {
  return ResultOf([&] {
    // Manual reset, so the event stays set after the waiting work item has fired. The drain
    // message relies on that when it polls the event with a zero timeout.
    m_drainEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_drainEvent == nullptr) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
    CheckResult(MFCreateAttributes(&m_attributes, 8));
    CheckResult(m_attributes->SetUINT32(MF_TRANSFORM_ASYNC, 1));
    CheckResult(m_attributes->SetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, 1));
    CheckResult(m_attributes->SetUINT32(kSupportsConfigEvent, 1));
    CheckResult(m_attributes->SetUINT32(MF_SA_D3D11_AWARE, 1));
    CheckResult(CreateEventQueue());
    // ProcessInput accepts a frame at 1 or more, so -1 refuses input until StartStreaming sets the
    // counter to 0 and grants the first request.
    m_needInput = -1;
    return S_OK;
  });
}

// The order matters: stopping unregisters the drain event from the encoder, then the encoder goes,
// and then the event handle is closed. Failures are swallowed because nobody is left to receive
// them.
void CNvcEncoderTransform::FinalRelease() {
  CLock lock(GetCriticalSection());
  try {
    StopStreaming();
  } catch (const CAtlException &) {
    // The encoder goes below; its resources go with it.
  }
  try {
    DestroyEncoder();
  } catch (const CAtlException &) {
  }
  if (m_drainEvent != nullptr) {
    (void)CloseHandle(m_drainEvent);
    m_drainEvent = nullptr;
  }
  m_eventQueue.Release();
}

// Streaming ends first because the slots' buffers, mappings and registrations can be released only
// through the session that DestroyEncoder takes away.
void CNvcEncoderTransform::StopWork() {
  StopStreaming();
  DestroyEncoder();
}

// Makes the key-frame request one-shot. AcceptFrame calls this after a frame went out with the IDR
// flag and after a reconfiguration for a new input size.
void CNvcEncoderTransform::ClearForceKeyFrame() { m_codecApi.SetUInt32(CODECAPI_AVEncVideoForceKeyFrame, 0); }

// Joins the runtime version texts with a comma and a space: two entries "a" and "b" give "a, b",
// and no entries give an empty string. The caller owns the returned BSTR.
HRESULT CNvcEncoderTransform::GetContextText(BSTR *text) {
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

// ---- stream description ----

HRESULT CNvcEncoderTransform::GetStreamLimits(DWORD *input_min, DWORD *input_max, DWORD *output_min,
                                              DWORD *output_max) {
  // The transform has a fixed single input and single output, so minimum and maximum are all 1.
  // Null pointers are skipped, which lets a caller ask for some of the values.
  for (DWORD *p : {input_min, input_max, output_min, output_max}) {
    if (p != nullptr) *p = 1;
  }
  return S_OK;
}

// ---- types ----

bool CNvcEncoderTransform::PendingSlotType(CSlot *&slot) {
  slot = nullptr;
  if (m_inUse == 0 || m_slots.empty()) return false;
  CSlot &head = *m_slots[m_readIndex];
  if (head.newType && head.typeState == 1) {
    slot = &head;
    return true;
  }
  return false;
}

HRESULT CNvcEncoderTransform::GetInputAvailableType(DWORD stream, DWORD index, IMFMediaType **type) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    // The output type has to be set first: the size, aspect ratio and rate offered here are taken
    // from it.
    if (!m_outputType) return MF_E_NO_MORE_TYPES;
    OpenSession();
    const NV_ENCODE_API_FUNCTION_LIST &nvenc = m_session.Functions();
    std::uint32_t count = 0;
    Nvc::CheckStatus(nvenc.nvEncGetInputFormatCount(m_session.GetEncoder(), m_face.encodeGuid, &count));
    std::vector<NV_ENC_BUFFER_FORMAT> formats(count);
    std::uint32_t got = 0;
    if (count != 0) {
      Nvc::CheckStatus(nvenc.nvEncGetInputFormats(m_session.GetEncoder(), m_face.encodeGuid, formats.data(),
                                                  count, &got));
    }
    // The second call may report fewer formats than the first one counted; the unused tail must
    // not be mistaken for formats.
    formats.resize(got < count ? got : count);
    std::vector<GUID> offered;
    // The outer loop runs over the wanted formats, so the order does not depend on the encoder's
    // list. If that lists ARGB before NV12, index 0 is still NV12, index 1 ARGB32 and index 2 ends
    // the enumeration.
    for (const auto wanted : {NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_BUFFER_FORMAT_ARGB}) {
      for (const auto format : formats) {
        if (format == wanted) {
          offered.push_back(wanted == NV_ENC_BUFFER_FORMAT_NV12 ? MFVideoFormat_NV12 : MFVideoFormat_ARGB32);
          break;
        }
      }
    }
    if (index >= offered.size()) return MF_E_NO_MORE_TYPES;
    const GUID subtype = offered[index];
    CComPtr<IMFMediaType> made;
    CheckResult(MFCreateMediaType(&made));
    CheckResult(made->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
    CheckResult(made->SetGUID(MF_MT_SUBTYPE, subtype));
    CheckResult(made->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1));
    CheckResult(made->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1));
    UINT64 size = 0;
    // Without a frame size on the output type the offer simply lacks size, sample size and stride.
    // For 1920x1080, NV12 gives 3110400 bytes with stride 1920, and ARGB32 gives 8294400 bytes
    // with stride 7680.
    if (SUCCEEDED(m_outputType->GetUINT64(MF_MT_FRAME_SIZE, &size))) {
      const UINT32 width = static_cast<UINT32>(size >> 32), height = static_cast<UINT32>(size);
      CheckResult(made->SetUINT64(MF_MT_FRAME_SIZE, size));
      UINT32 image = 0;
      CheckResult(MFCalculateImageSize(subtype, width, height, &image));
      CheckResult(made->SetUINT32(MF_MT_SAMPLE_SIZE, image));
      CheckResult(made->SetUINT32(MF_MT_DEFAULT_STRIDE, subtype == MFVideoFormat_NV12 ? width : 4 * width));
    }
    for (const GUID *key : {&MF_MT_PIXEL_ASPECT_RATIO, &MF_MT_INTERLACE_MODE, &MF_MT_FRAME_RATE}) {
      CopyAttributeIfPresent(m_outputType, made, *key);
    }
    *type = made.Detach();
    return S_OK;
  });
}

HRESULT CNvcEncoderTransform::GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType **type) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    // Output types are derived from the input type, and there is one at a time, so any index but 0
    // ends the enumeration.
    if (!m_inputType || index != 0) return MF_E_NO_MORE_TYPES;
    CSlot *pending = nullptr;
    // A change being negotiated takes precedence over a fresh offer. SetOutputType accepts nothing
    // but an exact match of this type, so the client has to get the very same one here.
    if (m_headerType) {
      *type = m_headerType;
    } else if (PendingSlotType(pending)) {
      *type = pending->newType;
    }
    // The pointer was copied raw from a member, so the caller's reference is added here.
    if (*type != nullptr) {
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
    // A starting value for the client. SetOutputType does not compare the bitrate unless a change
    // is pending, so another one can be set.
    CheckResult(made->SetUINT32(MF_MT_AVG_BITRATE, 10'000'000));
    *type = made.Detach();
    return S_OK;
  });
}

HRESULT CNvcEncoderTransform::SetInputType(DWORD stream, IMFMediaType *type, DWORD flags) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  const bool test = (flags & MFT_SET_TYPE_TEST_ONLY) != 0;
  if (type == nullptr && test) return E_INVALIDARG;
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    const bool streaming = m_workQueue != 0;
    if (type != nullptr) {
      CNvcInputDescription description;
      if (!IsVideoType(type) || !DescribeInputType(description, type)) return MF_E_INVALIDMEDIATYPE;
      // The match with the output type is required only while stopped. During streaming the size
      // may differ, because AcceptFrame then reconfigures the encoder and issues a new output
      // type.
      if (!streaming && m_outputType && !AreTypesCompatible(type, m_outputType)) return MF_E_INVALIDMEDIATYPE;
    }
    if (test) return S_OK;
    if (streaming) {
      if (type == nullptr) return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
      // Only noted here: frames already submitted still belong to the old type. AcceptFrame
      // applies the change just before it encodes the next frame.
      m_inputChanged = true;
    }
    m_inputType = type;
    // Clearing the input type clears the output type too, so the pair has to be negotiated afresh.
    if (type == nullptr) {
      m_outputType.Release();
      return S_OK;
    }
    // Whichever type completes the pair configures the encoder. While streaming this is skipped,
    // since the running encoder is reconfigured in AcceptFrame.
    if (m_outputType && !streaming) {
      try {
        InitializeEncoder(false);
      } catch (const CAtlException &) {
        // A type the encoder could not be configured for must not remain as the current one.
        m_inputType.Release();
        throw;
      }
    }
    return S_OK;
  });
}

HRESULT CNvcEncoderTransform::SetOutputType(DWORD stream, IMFMediaType *type, DWORD flags) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  const bool test = (flags & MFT_SET_TYPE_TEST_ONLY) != 0;
  if (type == nullptr && test) return E_INVALIDARG;
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    CSlot *pending = nullptr;
    // The change the client must answer: the sequence header type from the start comes first, then
    // the type at the head of the ring. With a header type present, pending stays null, which the
    // branches further down depend on.
    IMFMediaType *expected = m_headerType ? m_headerType.p : (PendingSlotType(pending) ? pending->newType.p : nullptr);
    if (type != nullptr) {
      GUID subtype{};
      if (!IsVideoType(type) || FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || subtype != m_face.subtype) {
        return MF_E_INVALIDMEDIATYPE;
      }
      // Every attribute has to match, the sequence header included; otherwise the client would
      // describe a stream the encoder does not produce.
      if (expected != nullptr) {
        BOOL same = FALSE;
        if (FAILED(type->Compare(expected, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same)) || !same) {
          return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
        }
      } else if (m_inputType && !AreTypesCompatible(m_inputType, type)) {
        return MF_E_INVALIDMEDIATYPE;
      }
    } else if (expected != nullptr || m_workQueue != 0) {
      // The slots belong to the running encoder: it stays until the stop.
      return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
    }
    if (test) return S_OK;
    m_outputType = type;
    // Dropping the header type is the acknowledgement: until then HandOut answers with a stream
    // change and gives out no frames.
    if (m_headerType) {
      m_headerType.Release();
    } else if (pending != nullptr) {
      // State 2 lets HandOut pass the slot. Its output credit was spent on reporting the change,
      // so another one is granted for the frame itself.
      pending->typeState = 2;
      ++m_haveOutput;
      QueueTransformEvent(METransformHaveOutput);
    } else if (m_inputType && type != nullptr) {
      try {
        // Forced, because the configuration is derived from the output type: an encoder set up for
        // the previous type would otherwise be kept.
        InitializeEncoder(true);
      } catch (const CAtlException &) {
        m_outputType.Release();
        throw;
      }
    } else {
      // No pair to encode (no input type, or the output type cleared).
      DestroyEncoder();
    }
    return S_OK;
  });
}

// ---- run-time parameters ----

HRESULT CNvcEncoderTransform::ProcessEvent(DWORD stream, IMFMediaEvent *event) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (event == nullptr) return E_INVALIDARG;
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    MediaEventType type = MEUnknown;
    CheckResult(event->GetType(&type));
    if (type != MEEncodingParameters) return E_NOTIMPL;
    PROPVARIANT value;
    PropVariantInit(&value);
    // The event's value must be an object with IMFAttributes. The smart pointer takes its own
    // reference before the PROPVARIANT is cleared, so the object outlives the clearing.
    GetEventValue(event, value);
    CComPtr<IUnknown> unknown;
    if (value.vt == VT_UNKNOWN) unknown = value.punkVal;
    (void)PropVariantClear(&value);
    if (!unknown) return E_INVALIDARG;
    CComPtr<IMFAttributes> parameters;
    if (FAILED(unknown->QueryInterface(uuid_of<IMFAttributes>(), reinterpret_cast<void **>(&parameters)))) {
      return E_NOINTERFACE;
    }
    if (!IsConfigured()) return kNvcNotConfigured;
    // In constant-QP mode the quality is the one value that can change. For H.264, quality 0 gives
    // QP 51 and 100 gives 16; for HEVC, quality 50 gives 20. The same QP goes to all three picture
    // types.
    if (m_config.rcParams.rateControlMode == NV_ENC_PARAMS_RC_CONSTQP) {
      const UINT32 quality = GetUINT32Checked(parameters, CODECAPI_AVEncCommonQuality);
      const std::uint32_t qp =
          m_face.hevc ? MapHevcQualityToQp(quality) : static_cast<std::uint32_t>(MapQualityToQp(quality));
      // The change is made on copies, and m_config takes it only after Reconfigure has returned.
      // m_initParams is left alone, so it never holds the address of this local configuration.
      NV_ENC_CONFIG copy = m_config;
      copy.rcParams.constQP.qpInterP = copy.rcParams.constQP.qpInterB = copy.rcParams.constQP.qpIntra = qp;
      NV_ENC_INITIALIZE_PARAMS init = m_initParams;
      init.encodeConfig = &copy;
      m_session.Reconfigure(init, 0);
      m_config = copy;
      return S_OK;
    }
    switch (m_config.rcParams.rateControlMode) {
      case NV_ENC_PARAMS_RC_VBR:
      case NV_ENC_PARAMS_RC_CBR:
      case NV_ENC_PARAMS_RC_VBR_MINQP:
        if (m_face.hevc) {
          // HEVC: the bitrate alone; no two-pass mode and no scaler.
          UpdateBitrate(GetUINT32Checked(parameters, CODECAPI_AVEncCommonMeanBitRate));
          return S_OK;
        }
        [[fallthrough]];
      case NV_ENC_PARAMS_RC_2_PASS_QUALITY: {
        // HEVC gets here only in two-pass mode itself, because its other bitrate modes have
        // returned above.
        if (m_face.hevc) return E_INVALIDARG;
        const UINT32 mean = GetUINT32Checked(parameters, CODECAPI_AVEncCommonMeanBitRate);
        UpdateBitrate(mean);
        // The scaler has to learn the new mean as well: AcceptFrame consults its configured
        // bitrate when it adjusts the rate per sample.
        m_bitrateScaler.SetConfiguredBitrate(mean);
        return S_OK;
      }
      default:
        return E_INVALIDARG;
    }
  });
}

// ---- messages ----

HRESULT CNvcEncoderTransform::ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) {
  CLock lock(GetCriticalSection());
  return ResultOf([&]() -> HRESULT {
    switch (message) {
      case MFT_MESSAGE_COMMAND_FLUSH:
        // Both counters at -1 refuse further input and output calls and make completions that
        // still arrive skip their output events. The end-of-stream wait that follows gives
        // submitted frames time to finish.
        m_needInput = -1;
        m_haveOutput = -1;
        if (m_session.IsOpen() && m_drainRegistered) {
          (void)m_session.EncodeEndOfStream(m_drainEvent);
          (void)WaitForSingleObject(m_drainEvent, kDrainWaitMilliseconds);
        }
        return S_OK;
      case MFT_MESSAGE_COMMAND_DRAIN:
        // A negative counter means that nothing is streaming or that a drain is already under way,
        // so the request has nothing to add.
        if (m_needInput < 0) return S_OK;
        // With the event unset the drain is still to be started. If it is already set, no further
        // end of stream is sent, and completion is announced at once when no output is
        // outstanding.
        if (WaitForSingleObject(m_drainEvent, 0) != WAIT_OBJECT_0) {
          // Marks the drain before the end of stream goes out. At -2 ProcessInput refuses frames,
          // and whichever of OnDrainCompleted and HandOut finds the ring empty announces the end.
          m_needInput = -2;
          m_session.EncodeEndOfStreamChecked(m_drainEvent);
        } else if (m_haveOutput == 0) {
          m_needInput = -1;
          QueueTransformEvent(METransformDrainComplete);
        }
        return S_OK;
      case MFT_MESSAGE_SET_D3D_MANAGER: {
        // The encoder and the registered textures belong to the old device, so the manager cannot
        // be exchanged under a running stream.
        if (m_workQueue != 0) return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
        try {
          // The old session goes before the manager it was opened on. A param of 0 ends here,
          // leaving the transform without a device manager.
          DestroyEncoder();
          m_deviceManager.Release();
          if (param != 0) {
            IUnknown *unknown = reinterpret_cast<IUnknown *>(param);
            CheckResult(unknown->QueryInterface(uuid_of<IMFDXGIDeviceManager>(), reinterpret_cast<void **>(&m_deviceManager)));
            UINT32 vendor = 0;
            // Opening the session at once makes an unusable device fail this message rather than a
            // later type or start call.
            OpenSession(&vendor);
            // NVIDIA's PCI vendor id. An adapter of another vendor is refused, and the handler
            // below removes both session and manager.
            if (vendor != 0x10DE) AtlThrow(E_INVALIDARG);
          }
        } catch (const CAtlException &) {
          try {
            DestroyEncoder();
          } catch (const CAtlException &) {
          }
          m_deviceManager.Release();
          throw;
        }
        return S_OK;
      }
      case MFT_MESSAGE_NOTIFY_END_STREAMING:
      case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
        StopStreaming();
        return S_OK;
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
        // The start steps assume a stopped transform: a second start while
        // streaming would leak the first one's slots and work items.
        if (m_workQueue != 0) return MF_E_INVALIDREQUEST;
        try {
          StartStreaming();
        } catch (const CAtlException &) {
          // StartStreaming can fail halfway; StopStreaming copes with a partial start. Its own
          // failure is dropped so that the client sees the original one.
          try {
            StopStreaming();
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

// Arms a one-time wait: when the event is set, the callback is invoked through its work queue. A
// Media Foundation shutdown comes back through the flag instead of an exception, and key is what
// StopStreaming needs to cancel the wait.
void CNvcEncoderTransform::PutWaitingItem(HANDLE event, IMFAsyncCallback *callback, MFWORKITEM_KEY &key,
                                          bool &shutting_down) {
  // The result holds this transform: a pending wait keeps it alive until
  // the stop cancels the wait.
  CComPtr<IMFAsyncResult> result;
  CheckResult(MFCreateAsyncResult(nullptr, callback, GetIdentity(), &result));
  const HRESULT hr = MFPutWaitingWorkItem(event, 0, result, &key);
  shutting_down = hr == MF_E_SHUTDOWN;
  if (FAILED(hr) && !shutting_down) AtlThrow(hr);
}

void CNvcEncoderTransform::StartStreaming() {
  UINT32 unlocked = 0;
  // An asynchronous transform must not run until the client has declared, through this attribute,
  // that it can handle the event-driven model.
  if (FAILED(m_attributes->GetUINT32(kAsyncUnlock, &unlocked)) || unlocked == 0) AtlThrow(MF_E_TRANSFORM_ASYNC_LOCKED);
  m_inputChanged = false;
  // From here 0 means streaming with nothing granted, in contrast to the negative stopped states.
  m_needInput = 0;
  m_haveOutput = 0;
  OpenSession();
  // Must come before the slots: their number depends on frameIntervalP in the finished
  // configuration. An encoder already configured by the type calls is kept.
  InitializeEncoder(false);
  // The ring holds three slots beyond the picture interval; frameIntervalP 1 gives 4 slots. This
  // is also the number of frames that can be in flight before input requests pause.
  const std::size_t count = static_cast<std::size_t>(m_config.frameIntervalP) + 3;
  while (m_slots.size() < count) {
    auto slot = std::make_unique<CSlot>();
    CheckResult(MFCreateAttributes(&slot->attributes, 16));
    slot->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (slot->event == nullptr) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
    m_slots.push_back(std::move(slot));
  }
  for (auto &slot : m_slots) {
    slot->bitstream = m_session.CreateBitstreamBuffer();
    (void)ResetEvent(slot->event);
    m_session.RegisterAsyncEvent(slot->event);
    // Recorded per slot, so that a stop after a failed start unregisters just the events that got
    // this far.
    slot->registered = true;
  }
  (void)ResetEvent(m_drainEvent);
  m_session.RegisterAsyncEvent(m_drainEvent);
  m_drainRegistered = true;
  // The serial queue runs its callbacks one after another. A non-zero id is also the sign of
  // streaming that the type and message handlers test.
  CheckResult(MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_MULTITHREADED, &m_workQueue));
  // Each slot has a callback object of its own, because OnSlotCompleted recognises the slot by the
  // callback's address.
  for (auto &slot : m_slots) {
    CComObject<CCallback> *made = nullptr;
    CheckResult(CCallback::CreateInstance(&made));
    slot->callback = made;
    slot->callback->Bind(this, &CNvcEncoderTransform::OnSlotCompleted);
    slot->callback->BindQueue(0, m_workQueue);
  }
  CComObject<CCallback> *drain = nullptr;
  CheckResult(CCallback::CreateInstance(&drain));
  m_drainCallback = drain;
  m_drainCallback->Bind(this, &CNvcEncoderTransform::OnDrainCompleted);
  m_drainCallback->BindQueue(0, m_workQueue);
  bool shutting_down = false;
  PutWaitingItem(m_drainEvent, m_drainCallback, m_drainKey, shutting_down);
  CComPtr<IMFMediaType> header;
  // If the encoder's sequence header differs from the one on the output type, the first
  // ProcessOutput reports a stream change, so the client gets the header before any frame.
  if (UpdateSequenceHeader(m_outputType, header)) {
    m_headerType = header;
    ++m_haveOutput;
    QueueTransformEvent(METransformHaveOutput);
  }
  // The first input request. Further ones come from AcceptFrame while slots are free and from
  // HandOut when a full ring gets room.
  ++m_needInput;
  QueueTransformEvent(METransformNeedInput);
}

// Undoes StartStreaming in the order the resources depend on each other: waits, queue, callbacks,
// encoder objects, slots, texture registrations. Each part checks whether it exists, so this also
// serves a transform that was never started or only partly started.
void CNvcEncoderTransform::StopStreaming() {
  m_needInput = -1;
  m_haveOutput = -1;
  // A queue failure is kept and thrown at the end, so that it does not keep the encoder's
  // resources from being released.
  HRESULT failure = S_OK;
  if (m_workQueue != 0) {
    if (m_session.IsOpen() && m_drainRegistered) {
      (void)m_session.EncodeEndOfStream(m_drainEvent);
      (void)WaitForSingleObject(m_drainEvent, kDrainWaitMilliseconds);
    }
    // Pending waits are cancelled before the queue is given up. The keys go back to 0, which
    // stands for no wait.
    if (m_drainKey != 0) (void)MFCancelWorkItem(m_drainKey);
    m_drainKey = 0;
    for (auto &slot : m_slots) {
      if (slot->key != 0) (void)MFCancelWorkItem(slot->key);
      slot->key = 0;
    }
    failure = MFUnlockWorkQueue(m_workQueue);
    m_workQueue = 0;
  }
  // Callbacks hold a binding to this transform, which is undone before the slots they report on
  // disappear.
  for (auto &slot : m_slots) {
    if (slot->callback) slot->callback->Unbind();
  }
  if (m_drainCallback) m_drainCallback->Unbind();
  if (m_session.IsOpen()) {
    const NV_ENCODE_API_FUNCTION_LIST &nvenc = m_session.Functions();
    void *encoder = m_session.GetEncoder();
    if (m_drainRegistered) {
      NV_ENC_EVENT_PARAMS params{};
      params.version = NV_ENC_EVENT_PARAMS_VER;
      params.completionEvent = m_drainEvent;
      (void)nvenc.nvEncUnregisterAsyncEvent(encoder, &params);
    }
    for (auto &slot : m_slots) {
      if (slot->registered) {
        NV_ENC_EVENT_PARAMS params{};
        params.version = NV_ENC_EVENT_PARAMS_VER;
        params.completionEvent = slot->event;
        (void)nvenc.nvEncUnregisterAsyncEvent(encoder, &params);
        slot->registered = false;
      }
      if (slot->bitstream != nullptr) {
        const NVENCSTATUS status = nvenc.nvEncDestroyBitstreamBuffer(encoder, slot->bitstream);
        // Cleared before the status is checked: if the check throws, the next stop must not
        // destroy the same buffer a second time. The mapping and the input buffer below follow the
        // same rule.
        slot->bitstream = nullptr;
        Nvc::CheckStatus(status);
      }
      if (slot->mapped != nullptr) {
        const NVENCSTATUS status = nvenc.nvEncUnmapInputResource(encoder, slot->mapped);
        slot->mapped = nullptr;
        Nvc::CheckStatus(status);
      }
      if (slot->lock) m_keyedMutexLocks.Unlock(slot->lock);
      if (slot->inputBuffer != nullptr) {
        const NVENCSTATUS status = nvenc.nvEncDestroyInputBuffer(encoder, slot->inputBuffer);
        slot->inputBuffer = nullptr;
        Nvc::CheckStatus(status);
      }
    }
  }
  m_drainRegistered = false;
  // Covers textures still locked at this point, for instance where the session is closed and the
  // loop above did not run.
  m_keyedMutexLocks.UnlockAll();
  // Closes the slots' events, so it has to follow their unregistration from the encoder.
  m_slots.clear();
  m_inUse = m_writeIndex = m_readIndex = 0;
  m_drainCallback.Release();
  m_headerType.Release();
  HRESULT unregister = S_OK;
  // Textures are unregistered after the slots' mappings of them are gone. The loop goes on past a
  // failure and remembers the first one; without a session the entries are just dropped.
  for (auto &entry : m_registered) {
    if (!m_session.IsOpen()) break;
    const NVENCSTATUS status = m_session.Functions().nvEncUnregisterResource(m_session.GetEncoder(),
                                                                             entry.second.registered);
    if (status != NV_ENC_SUCCESS && SUCCEEDED(unregister)) unregister = Nvc::NvencFailure(status);
  }
  m_registered.clear();
  CheckResult(failure);
  CheckResult(unregister);
}

// ---- input ----

HRESULT CNvcEncoderTransform::ProcessInput(DWORD stream, IMFSample *sample, DWORD) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (sample == nullptr) return E_INVALIDARG;
  CLock lock(GetCriticalSection());
  if (const HRESULT state = ShutdownStateLocked(); state < 0) return state;
  // Input is accepted only against a granted request: each METransformNeedInput event raised the
  // counter by one or set it to 1, and each accepted call uses one up.
  if (m_needInput < 1) return MF_E_NOTACCEPTING;
  --m_needInput;
  return ResultOf([&] {
    AcceptFrame(sample);
    return S_OK;
  });
}

// Decides between the two input paths. False sends the frame through system memory: more than one
// buffer, a buffer that is not a DXGI one, or a texture of another device, which this encoder
// session cannot register.
bool CNvcEncoderTransform::TextureOfThisDevice(IMFSample *sample, CComPtr<ID3D11Texture2D> &texture) {
  DWORD count = 0;
  CheckResult(sample->GetBufferCount(&count));
  if (count != 1) return false;
  CComPtr<IMFMediaBuffer> buffer;
  GetSampleBuffer(sample, buffer);
  CComPtr<IMFDXGIBuffer> dxgi;
  if (FAILED(buffer->QueryInterface(uuid_of<IMFDXGIBuffer>(), reinterpret_cast<void **>(&dxgi)))) return false;
  CheckResult(dxgi->GetResource(uuid_of<ID3D11Texture2D>(), reinterpret_cast<void **>(&texture)));
  CComPtr<ID3D11Device> owner;
  texture->GetDevice(&owner);
  CComPtr<ID3D11Device> ours;
  GetD3D11DeviceFromManager(CDeviceManagerHolder{m_deviceManager, 0}, ours);
  return owner == ours;
}

// Hands the texture to the encoder without copying. It is registered once per stream and mapped
// anew for each frame; HandOut removes the mapping and StopStreaming the registration.
void CNvcEncoderTransform::SubmitTexture(CSlot &slot, ID3D11Texture2D *texture, NV_ENC_PIC_PARAMS &params) {
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  // A shared texture may be written by another device, so its keyed mutex is held from here until
  // OnSlotCompleted, or at the latest until output or stop.
  if ((desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) != 0) {
    if (!m_keyedMutexLocks.LockTexture(texture, slot.lock)) AtlThrow(kKeyedMutexRefused);
  }
  // The lookup is by texture address, so a client cycling through a small pool of textures pays
  // for registration only on first use.
  auto found = m_registered.find(texture);
  if (found == m_registered.end()) {
    CRegistration entry;
    if (desc.Format == 87) {
      // ARGB takes 4 bytes per pixel, so a width of 1920 gives a pitch of 7680; NV12 below takes
      // one byte per luma pixel and gives 1920.
      entry.pitch = 4 * desc.Width;
      const NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_ARGB;
      entry.registered = m_session.RegisterResource(texture, entry.pitch, format);
    } else if (desc.Format == 103) {
      entry.pitch = desc.Width;
      entry.registered = m_session.RegisterResource(texture, entry.pitch, NV_ENC_BUFFER_FORMAT_NV12);
    } else {
      // Only the two formats the input types admit can be registered.
      AtlThrow(MF_E_INVALIDMEDIATYPE);
    }
    entry.texture = texture;
    found = m_registered.emplace(texture, entry).first;
  }
  slot.mapped = m_session.MapInputResource(found->second.registered);
  params.inputPitch = found->second.pitch;
  params.inputBuffer = slot.mapped;
}

// Copies the frame into an encoder-owned input buffer, for samples that SubmitTexture cannot take.
// The buffer is locked only for the duration of this call, so it is unlocked again when
// AcceptFrame submits the picture.
void CNvcEncoderTransform::SubmitMemory(CSlot &slot, IMFSample *sample, NV_ENC_PIC_PARAMS &params) {
  const NV_ENCODE_API_FUNCTION_LIST &nvenc = m_session.Functions();
  // Created on first need and kept with the slot until the stop, so streams that use textures
  // alone do not allocate these buffers.
  if (slot.inputBuffer == nullptr) {
    slot.inputBuffer = m_session.CreateInputBuffer(m_initParams.encodeWidth, m_initParams.encodeHeight,
                                                   m_input.bufferFormat);
  }
  NV_ENC_LOCK_INPUT_BUFFER lockParams{};
  lockParams.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
  lockParams.inputBuffer = slot.inputBuffer;
  Nvc::CheckStatus(nvenc.nvEncLockInputBuffer(m_session.GetEncoder(), &lockParams));
  // Unlocks on every way out, including the throws for a bad stride or a sample that is too short.
  struct Unlock {
    Nvc::CEncodeSession &session;
    NV_ENC_INPUT_PTR buffer;
    ~Unlock() { session.UnlockInputBuffer(buffer); }
  } unlock{m_session, slot.inputBuffer};
  const UINT32 pitch = lockParams.pitch;
  GUID subtype{};
  CheckResult(m_inputType->GetGUID(MF_MT_SUBTYPE, &subtype));
  UINT64 size = 0;
  if (FAILED(m_inputType->GetUINT64(MF_MT_FRAME_SIZE, &size))) AtlThrow(m_face.inputWithoutFrameSize);
  const UINT32 width = static_cast<UINT32>(size >> 32), height = static_cast<UINT32>(size);
  UINT32 stride = 0;
  const bool has_stride = SUCCEEDED(m_inputType->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride));
  std::size_t row_bytes = 0, rows = 0;
  if (subtype == MFVideoFormat_NV12) {
    // The stride attribute holds a signed number: a bottom-up image with stride -7680 is stored as
    // 0xFFFFE200. Read as signed it is below 1 and refused, instead of passing as a huge stride.
    const auto s = static_cast<std::int32_t>(has_stride ? stride : width);
    if (s < 1) AtlThrow(m_face.nv12StrideBelowOne);
    if (static_cast<UINT32>(s) < width) AtlThrow(m_face.nv12StrideBelowWidth);
    stride = static_cast<UINT32>(s);
    row_bytes = width;
    // NV12 has a full-height luma plane followed by a half-height chroma plane with the same
    // stride: 1080 lines make 1620 rows. With stride 2048 and width 1920 the sample needs 2048 x
    // 1619 + 1920 = 3317632 bytes, since the last row needs no padding.
    rows = std::size_t{height} * 3 / 2;
  } else if (subtype == MFVideoFormat_ARGB32 || subtype == MFVideoFormat_RGB32) {
    const auto s = static_cast<std::int32_t>(has_stride ? stride : 4 * width);
    if (s < 1) AtlThrow(m_face.rgbStrideBelowOne);
    if (static_cast<UINT32>(s) < 4 * width) AtlThrow(m_face.rgbStrideBelowWidth);
    stride = static_cast<UINT32>(s);
    row_bytes = std::size_t{4} * width;
    rows = height;
  } else {
    AtlThrow(m_face.unsupportedMemoryInput);
  }
  CComPtr<IMFMediaBuffer> contiguous;
  // A sample may consist of several buffers; the row arithmetic below needs one continuous block.
  CheckResult(sample->ConvertToContiguousBuffer(&contiguous));
  BYTE *source = nullptr;
  DWORD length = 0;
  CheckResult(contiguous->Lock(&source, nullptr, &length));
  struct UnlockBuffer {
    IMFMediaBuffer *buffer;
    ~UnlockBuffer() { (void)buffer->Unlock(); }
  } unlock_buffer{contiguous};
  // Never read past the sample's bytes.
  if (rows != 0 && std::size_t{stride} * (rows - 1) + row_bytes > length) AtlThrow(E_INVALIDARG);
  auto *destination = static_cast<std::uint8_t *>(lockParams.bufferDataPtr);
  // With equal pitches one copy does, ending after the last row's pixels just as the length check
  // assumes. Otherwise rows are copied singly, because source and destination advance by different
  // amounts.
  if (pitch == stride) {
    std::memcpy(destination, source, std::size_t{stride} * (rows - 1) + row_bytes);
  } else {
    for (std::size_t row = 0; row < rows; ++row) {
      std::memcpy(destination + row * pitch, source + row * stride, row_bytes);
    }
  }
  params.inputPitch = pitch;
  params.inputBuffer = slot.inputBuffer;
}

// Takes one frame through the ring: claims a slot, applies a pending input change, describes the
// picture, submits it and arms the wait for its completion.
void CNvcEncoderTransform::AcceptFrame(IMFSample *sample) {
  if (m_workQueue == 0) AtlThrow(m_face.notStreaming);
  // The slot is free because input is requested only while the ring has room. HandOut moves
  // m_readIndex through the slots in the same order.
  CSlot &slot = *m_slots[m_writeIndex];
  m_writeIndex = (m_writeIndex + 1) % m_slots.size();
  ++m_inUse;
  // Slots are reused, so the previous frame's attributes must go first. The copy is kept because
  // the output sample, built after the input sample is gone, carries the same attributes.
  CheckResult(slot.attributes->DeleteAllItems());
  CheckResult(sample->CopyAllItems(slot.attributes));

  if (m_keyValueSeiMode != 0) slot.arrival = GetSystemTimeAsInt64();
  if (m_inputChanged) {
    m_inputChanged = false;
    UINT64 size = 0;
    (void)m_inputType->GetUINT64(MF_MT_FRAME_SIZE, &size);
    const UINT32 width = static_cast<UINT32>(size >> 32), height = static_cast<UINT32>(size);
    // A running encoder can change its size only up to the maximum it was initialised with; a
    // larger frame fails here, before the encoder is touched.
    if (width > m_initParams.maxEncodeWidth || height > m_initParams.maxEncodeHeight) AtlThrow(m_face.inputTooLarge);
    NV_ENC_INITIALIZE_PARAMS init = m_initParams;
    init.encodeWidth = init.darWidth = width;
    init.encodeHeight = init.darHeight = height;
    // The display ratio is the frame size times the pixel aspect ratio: 1440x1080 with 4:3 pixels
    // gives 5760:3240, which is 16:9. Without the attribute the frame size itself serves.
    UINT64 aspect = 0;
    if (SUCCEEDED(m_outputType->GetUINT64(MF_MT_PIXEL_ASPECT_RATIO, &aspect))) {
      init.darWidth = width * static_cast<UINT32>(aspect >> 32);
      init.darHeight = height * static_cast<UINT32>(aspect);
    }
    m_session.Reconfigure(init, 3);
    m_initParams = init;
    ClearForceKeyFrame();
    CComPtr<IMFMediaType> changed;
    // A new size usually means new parameter sets. The type travels with this slot and is reported
    // when the slot reaches the head, so older frames still leave under the old type.
    if (UpdateSequenceHeader(m_outputType, changed)) {
      // The copy was made from m_outputType, which still has the old size; HandOut replaces that
      // member when this frame is delivered.
      CheckResult(changed->SetUINT64(MF_MT_FRAME_SIZE, size));
      slot.newType = changed;
      slot.typeState = 0;
    }
  }

  NV_ENC_PIC_PARAMS params{};
  params.version = NV_ENC_PIC_PARAMS_VER;
  params.inputWidth = m_initParams.encodeWidth;
  params.inputHeight = m_initParams.encodeHeight;
  LONGLONG time = 0, duration = 0;
  CheckResult(sample->GetSampleTime(&time));
  CheckResult(sample->GetSampleDuration(&duration));
  // The encoder returns time and duration with the finished picture, and HandOut takes them from
  // there rather than from the slot.
  params.inputTimeStamp = static_cast<std::uint64_t>(time);
  params.inputDuration = static_cast<std::uint64_t>(duration);
  params.outputBitstream = slot.bitstream;
  params.completionEvent = slot.event;
  params.bufferFmt = m_input.bufferFormat;
  params.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;

  CComPtr<ID3D11Texture2D> texture;
  if (TextureOfThisDevice(sample, texture)) {
    SubmitTexture(slot, texture, params);
  } else {
    SubmitMemory(slot, sample, params);
  }

  UINT32 index = 0;
  UINT bitrate = 0;
  // Samples without an index leave the bitrate alone, as do those for which the scaler reports no
  // change.
  if (m_bitrateScaler.enabled != 0 && m_bitrateScaler.ConfiguredBitrate() &&
      SUCCEEDED(sample->GetUINT32(MFSampleExtension_SampleIndex, &index)) &&
      m_bitrateScaler.Update(static_cast<LONG>(index), &bitrate)) {
    UpdateBitrate(bitrate);
  }
  std::optional<UINT32> force;
  const bool forced = m_codecApi.LookupUInt32(CODECAPI_AVEncVideoForceKeyFrame, &force) && force.value_or(0) != 0;
  if (forced) params.encodePicFlags = NV_ENC_PIC_FLAG_FORCEIDR;

  (void)ResetEvent(slot.event);
  if (m_keyValueSeiMode != 0) slot.submission = GetSystemTimeAsInt64();
  // The slot's event is manual-reset and may still be set from its last use. It was reset before
  // this call because the encoder can signal it at any moment afterwards; a later reset could lose
  // the completion.
  Nvc::CheckStatus(m_session.Functions().nvEncEncodePicture(m_session.GetEncoder(), &params));
  // Cleared after the submission succeeded, so a frame that fails leaves the key-frame request
  // standing for the next one.
  if (forced) ClearForceKeyFrame();
  slot.done = false;
  bool shutting_down = false;
  PutWaitingItem(slot.event, slot.callback, slot.key, shutting_down);
  if (shutting_down) return;
  // With 4 slots, the frame that brings m_inUse to 4 triggers no request; HandOut makes it when it
  // frees a slot of the full ring.
  if (m_inUse < m_slots.size()) {
    ++m_needInput;
    QueueTransformEvent(METransformNeedInput);
  }
}

// ---- completions ----

void CNvcEncoderTransform::OnSlotCompleted(IMFAsyncCallback *callback, IMFAsyncResult *result) {
  CLock lock(GetCriticalSection());
  std::size_t index = m_slots.size();
  for (std::size_t i = 0; i < m_slots.size(); ++i) {
    if (static_cast<IMFAsyncCallback *>(m_slots[i]->callback.p) == callback) index = i;
  }
  if (index == m_slots.size()) AtlThrow(m_face.unknownCompletion);
  CSlot &slot = *m_slots[index];
  // The wait has fired, so there is nothing left for StopStreaming to cancel.
  slot.key = 0;
  slot.done = true;
  // The encoder has finished reading the texture; releasing the mutex now lets its producer go on
  // without waiting for the client to fetch the output.
  if (slot.lock) m_keyedMutexLocks.Unlock(slot.lock);
  // Only the oldest frame may be announced. If slot 1 completes while slot 0 is at the head, it is
  // merely marked done, and HandOut announces it after delivering slot 0.
  if (m_haveOutput >= 0 && index == m_readIndex && m_inUse > 0) {
    ++m_haveOutput;
    QueueTransformEvent(METransformHaveOutput);
  }
  (void)result->SetStatus(S_OK);
}

void CNvcEncoderTransform::OnDrainCompleted(IMFAsyncCallback *callback, IMFAsyncResult *result) {
  CLock lock(GetCriticalSection());
  // A callback that does not belong to the current start is ignored.
  if (callback != static_cast<IMFAsyncCallback *>(m_drainCallback.p)) return;
  m_drainKey = 0;
  // If frames still wait to be fetched, HandOut announces the end after the last one. Both places
  // set the counter to -1, so one drain is not announced twice.
  if (m_needInput == -2 && m_haveOutput == 0 && m_inUse == 0) {
    m_needInput = -1;
    QueueTransformEvent(METransformDrainComplete);
  }
  (void)result->SetStatus(S_OK);
}

// ---- output ----

namespace {

// A PROPVARIANT owning a copy of its vector.
struct CVectorValue {
  PROPVARIANT value;
  CVectorValue(VARTYPE type, const void *data, ULONG count, std::size_t element) {
    PropVariantInit(&value);
    // PropVariantClear releases vector memory through the COM task allocator, so the block has to
    // come from there.
    void *block = CoTaskMemAlloc(count * element);
    if (block == nullptr) AtlThrow(E_OUTOFMEMORY);
    std::memcpy(block, data, count * element);
    value.vt = static_cast<VARTYPE>(VT_VECTOR | type);
    // The count is in elements, not bytes: two UINT32 values give cElems 2 and an 8-byte block.
    // The byte-array member serves for all element types, as the counted arrays in the union share
    // one layout.
    value.caub.cElems = count;
    value.caub.pElems = static_cast<BYTE *>(block);
  }
  ~CVectorValue() { (void)PropVariantClear(&value); }
  CVectorValue(const CVectorValue &) = delete;
  CVectorValue &operator=(const CVectorValue &) = delete;
};

// The value is stored inline, so the result owns no memory and needs no clearing.
PROPVARIANT Byte(BYTE number) {
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_UI1;
  value.bVal = number;
  return value;
}

USHORT Milliseconds(LONGLONG from, LONGLONG to) {
  // Times are in units of 100 ns, so 166667 units become 16 ms. A negative span, possible when the
  // system clock is set back, becomes 0, and anything above 65535 ms stays at 65535.
  const LONGLONG ms = (to - from) / 10'000;
  return static_cast<USHORT>(ms < 0 ? 0 : ms > 0xFFFF ? 0xFFFF : ms);
}

}  // namespace

// Attaches encoder statistics to the output sample as a key-value record placed behind the data
// already in the buffer. Must run while the bitstream is locked, since it reads the picture's
// values from the lock result.
void CNvcEncoderTransform::AppendKeyValueEntries(IMFSample *sample, const CSlot &slot,
                                                 const NV_ENC_LOCK_BITSTREAM &locked) {
  const LONGLONG now = GetSystemTimeAsInt64();
  CKeyValueBuffer4096 buffer;
  (void)AppendSampleBlob(sample, buffer, 4096);
  // Room for the largest case: the first output adds up to 11 entries, later ones 6.
  CKeyValueRecord<11> record;
  record.Add(0x4E564343u, Byte(0));  // 'NVCC'
  if (m_firstOutput) {
    UINT64 rate = 0;
    if (m_inputType && SUCCEEDED(m_inputType->GetUINT64(MF_MT_FRAME_RATE, &rate))) {
      const UINT32 parts[2] = {static_cast<UINT32>(rate >> 32), static_cast<UINT32>(rate)};
      CVectorValue value(VT_UI4, parts, 2, sizeof(UINT32));
      record.Add(0x4E564352u, value.value);  // 'NVCR'
    }
    const auto *init = reinterpret_cast<const BYTE *>(&m_initParams);
    const auto *config = reinterpret_cast<const BYTE *>(&m_config);
    // Raw slices of the two structures: the first 104 bytes of the initialisation parameters, then
    // bytes 0-39 and 40-127 of the configuration, and from byte 168 on 176 bytes for HEVC or 200
    // for H.264. The offsets depend on the layout of the NVENC structures, so a change of that
    // header affects them.
    CVectorValue c0(VT_UI1, init, 104, 1), c1(VT_UI1, config, 40, 1), c2(VT_UI1, config + 40, 88, 1),
        c3(VT_UI1, config + 168, m_face.hevc ? 176 : 200, 1);
    record.Add(0x4E564330u, c0.value);  // 'NVC0'
    record.Add(0x4E564331u, c1.value);
    record.Add(0x4E564332u, c2.value);
    record.Add(0x4E564333u, c3.value);
    // The configuration is sent once; later samples carry just the per-picture entries.
    m_firstOutput = false;
  }
  record.Add(0x4E564350u, Byte(static_cast<BYTE>(locked.pictureType)));  // 'NVCP'
  record.AddUInt32(0x4E564351u, locked.frameAvgQP);                        // 'NVCQ'
  record.AddUInt32(0x4E564341u, locked.frameSatd);                         // 'NVCA'
  // The counters are cut to a byte, so the states -1 and -2 appear as 255 and 254. The frame being
  // delivered is no longer counted in m_inUse, nor its credit in m_haveOutput.
  const BYTE state[4] = {static_cast<BYTE>(m_slots.size()), static_cast<BYTE>(m_needInput),
                         static_cast<BYTE>(m_inUse), static_cast<BYTE>(m_haveOutput)};
  CVectorValue counts(VT_UI1, state, 4, 1);
  record.Add(0x4E564353u, counts.value);  // 'NVCS'
  // First the time the frame spent here before submission, then the time from submission to this
  // call, which includes waiting for the client to fetch it.
  const USHORT times[2] = {Milliseconds(slot.arrival, slot.submission), Milliseconds(slot.submission, now)};
  CVectorValue spans(VT_UI2, times, 2, sizeof(USHORT));
  record.Add(0x4E564354u, spans.value);  // 'NVCT'
  const std::size_t end = CKeyValueBuffer4096::AddChecked(buffer.GetUsed(), record.GetSerializedSize());
  // Room is made before Data() is asked for, so the record is written into the buffer as it stands
  // after growing. The used size moves on only when the record is in place.
  buffer.Reserve(end);
  record.Serialize(buffer.Data() + buffer.GetUsed());
  buffer.SetUsed(end);
  CheckResult(sample->SetBlob(MFSampleExtension_KeyValueData, buffer.Data(), static_cast<UINT32>(buffer.GetUsed())));
}

HRESULT CNvcEncoderTransform::ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER *buffers,
                                            DWORD *status) {
  if ((flags & 2) != 0) return E_NOTIMPL;
  if (count != 1 || buffers == nullptr) return E_INVALIDARG;
  if (buffers[0].dwStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (status == nullptr) return E_POINTER;
  *status = 0;
  CLock lock(GetCriticalSection());
  if (const HRESULT state = ShutdownStateLocked(); state < 0) return state;
  // The counterpart of the check in ProcessInput: a call needs an output event behind it, and one
  // credit is used up per call.
  if (m_haveOutput < 1) return E_UNEXPECTED;
  --m_haveOutput;
  HRESULT result = S_OK;
  const HRESULT hr = ResultOf([&] {
    HandOut(buffers[0], result);
    return S_OK;
  });
  // A stream change is a regular answer and comes back through result; failures arrive as
  // exceptions and take precedence.
  return FAILED(hr) ? hr : result;
}

// Gives the client one of two things: notice of a type change, with the frame left in its slot, or
// the oldest finished frame. Afterwards it grants whatever the freed slot makes possible: the next
// output, a new input or the end of a drain.
void CNvcEncoderTransform::HandOut(MFT_OUTPUT_DATA_BUFFER &buffer, HRESULT &result) {
  // Stays in force until SetOutputType releases the header type, so no frame can get ahead of it.
  if (m_headerType) {
    buffer.dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
    result = MF_E_TRANSFORM_STREAM_CHANGE;
    return;
  }
  if (m_inUse > 0) {
    CSlot &head = *m_slots[m_readIndex];
    // The slot stays at the head while its type is being negotiated. The first visit moves it from
    // state 0 to 1; SetOutputType moves it to 2 and grants the output call that delivers the
    // frame.
    if (head.newType && (head.typeState == 0 || head.typeState == 1)) {
      // A repeated call before the type has been set gets the same answer, and the credit it used
      // is granted again.
      if (head.typeState == 1) {
        ++m_haveOutput;
        QueueTransformEvent(METransformHaveOutput);
      }
      head.typeState = 1;
      buffer.dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
      result = MF_E_TRANSFORM_STREAM_CHANGE;
      return;
    }
  }
  if (m_inUse == 0) AtlThrow(m_face.outputWithoutSlot);
  // Taken before the count drops: it tells below whether AcceptFrame had to hold back its input
  // request.
  const bool was_full = m_inUse == m_slots.size();
  CSlot &slot = *m_slots[m_readIndex];
  m_readIndex = (m_readIndex + 1) % m_slots.size();
  --m_inUse;
  if (slot.lock) m_keyedMutexLocks.Unlock(slot.lock);
  const NV_ENCODE_API_FUNCTION_LIST &nvenc = m_session.Functions();
  // The encoder has finished with the texture, so the mapping ends here; the registration stays
  // for the next use of the same texture.
  if (slot.mapped != nullptr) {
    const NVENCSTATUS status = nvenc.nvEncUnmapInputResource(m_session.GetEncoder(), slot.mapped);
    slot.mapped = nullptr;
    Nvc::CheckStatus(status);
  }
  (void)slot.attributes->DeleteItem(MFSampleExtension_FrameReference);

  NV_ENC_LOCK_BITSTREAM lockParams{};
  lockParams.version = NV_ENC_LOCK_BITSTREAM_VER;
  lockParams.outputBitstream = slot.bitstream;
  Nvc::CheckStatus(nvenc.nvEncLockBitstream(m_session.GetEncoder(), &lockParams));
  // Covers the failure path: the bitstream is unlocked while an exception unwinds, when a second
  // one must not escape. On success the guard is disarmed and the unlock is called directly, so
  // its failure reaches the client.
  struct Unlock {
    Nvc::CEncodeSession &session;
    NV_ENC_OUTPUT_PTR buffer;
    bool armed = true;
    ~Unlock() {
      if (!armed) return;
      try {
        session.UnlockBitstream(buffer);
      } catch (const CAtlException &) {
      }
    }
  } unlock{m_session, slot.bitstream};

  CComPtr<IMFSample> sample;
  CheckResult(MFCreateSample(&sample));
  CheckResult(slot.attributes->CopyAllItems(sample));
  CheckResult(sample->SetSampleTime(static_cast<LONGLONG>(lockParams.outputTimeStamp)));
  CheckResult(sample->SetSampleDuration(static_cast<LONGLONG>(lockParams.outputDuration)));
  // Only an IDR picture counts as a point where decoding can start.
  CheckResult(sample->SetUINT32(MFSampleExtension_CleanPoint, lockParams.pictureType == NV_ENC_PIC_TYPE_IDR ? 1 : 0));
  // The new type becomes current with the first frame encoded under it. Clearing the slot's copy
  // keeps the change from being reported again when the slot is reused.
  if (slot.newType) {
    m_outputType = slot.newType;
    CheckResult(sample->SetUINT32(kDiscontinuity, 1));
    CheckResult(sample->SetUnknown(MFSampleExtension_MediaType, slot.newType));
    slot.newType.Release();
    slot.typeState = 0;
  }
  if (m_keyValueSeiMode != 0) AppendKeyValueEntries(sample, slot, lockParams);
  CComPtr<IMFMediaBuffer> media;
  // The bitstream is copied into memory of its own, so the slot's buffer is free for another frame
  // however long the client keeps the sample.
  CheckResult(MFCreateMemoryBuffer(lockParams.bitstreamSizeInBytes, &media));
  BYTE *bytes = nullptr;
  CheckResult(media->Lock(&bytes, nullptr, nullptr));
  std::memcpy(bytes, lockParams.bitstreamBufferPtr, lockParams.bitstreamSizeInBytes);
  (void)media->Unlock();
  CheckResult(media->SetCurrentLength(lockParams.bitstreamSizeInBytes));
  CheckResult(sample->AddBuffer(media));
  unlock.armed = false;
  m_session.UnlockBitstream(slot.bitstream);

  // The caller's buffer is changed only after everything that can throw has succeeded. A sample it
  // passed in is released and replaced, not filled.
  if (buffer.pSample != nullptr) buffer.pSample->Release();
  buffer.pSample = sample.Detach();
  buffer.dwStatus = 0;

  if (m_haveOutput >= 0) {
    // The next frame may have completed while it was not at the head, in which case
    // OnSlotCompleted announced nothing. One still being encoded is announced there later.
    if (m_inUse > 0 && m_slots[m_readIndex]->done) {
      ++m_haveOutput;
      QueueTransformEvent(METransformHaveOutput);
    }
    // Makes up for the request AcceptFrame left out when the ring was full. During a drain the
    // counter is -2, so no input is requested.
    if (m_needInput == 0 && was_full) {
      m_needInput = 1;
      QueueTransformEvent(METransformNeedInput);
    }
    // Tells the client that more output is ready. Otherwise, if this was the last frame of a
    // drain, the end is announced here, as OnDrainCompleted may already have run while frames were
    // outstanding.
    if (m_haveOutput > 0) {
      buffer.dwStatus = MFT_OUTPUT_DATA_BUFFER_INCOMPLETE;
    } else if (m_needInput == -2 && m_inUse == 0) {
      m_needInput = -1;
      QueueTransformEvent(METransformDrainComplete);
    }
  }
}

}  // namespace DesktopCapture
