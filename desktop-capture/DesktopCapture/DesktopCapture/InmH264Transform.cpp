/*
 * Runs the H.264 encoder as an asynchronous Media Foundation transform. ProcessInput turns each
 * sample into a slot in m_slots, Pump moves the slots through the optional VPP stage and the
 * encoder, and ProcessOutput hands finished samples out from the head of the list. Pump runs from
 * work items and a timer on a serial queue, under the same object lock as the client's calls.
 * m_needInput and m_haveOutput count the announced events the client may still answer; negative
 * values mean stopped or, for m_needInput at -2, draining. A change of size or parameters travels
 * in the slot of the first frame it applies to, so earlier frames finish with the old settings.
 */
#include "DesktopCapture/InmH264Transform.h"

#include <algorithm>
#include <cstring>

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/EncoderSupport.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/KeyValueRecord.h"
#include "DesktopCapture/MfUtilities.h"
#include "DesktopCapture/SampleTextures.h"
#include "DesktopCapture/TimeSource.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

namespace DesktopCapture {

namespace {

constexpr GUID kInmSupportsConfigEvent = {0x86A355AE, 0x3A77, 0x4EC4, {0x9F, 0x31, 0x01, 0x14, 0x9A, 0x4E, 0x92, 0xDE}};
constexpr GUID kInmDiscontinuity = {0x9CDF01D9, 0xA0F0, 0x43BA, {0xB0, 0x77, 0xEA, 0xA0, 0x6C, 0xBD, 0x72, 0x8A}};
constexpr HRESULT kInmKeyedMutexRefused = static_cast<HRESULT>(0x887A0001);
// A negative time-out is a wait relative to now, here one millisecond.
constexpr INT64 kInmTimerMilliseconds = -1;

// Equal non-zero frame sizes, matching pixel aspect ratios, progressive.
bool InmTypesCompatible(IMFMediaType *first, IMFMediaType *second) {
  UINT64 a = 0, b = 0;
  if (FAILED(first->GetUINT64(MF_MT_FRAME_SIZE, &a)) || FAILED(second->GetUINT64(MF_MT_FRAME_SIZE, &b))) return false;
  if (a != b || (a >> 32) == 0 || static_cast<UINT32>(a) == 0) return false;
  UINT64 ra = 0, rb = 0;
  const bool has_a = SUCCEEDED(first->GetUINT64(MF_MT_PIXEL_ASPECT_RATIO, &ra));
  const bool has_b = SUCCEEDED(second->GetUINT64(MF_MT_PIXEL_ASPECT_RATIO, &rb));
  // Compares the ratios by cross products, avoiding division: 1:1 and 2:2 match as 1 * 2 = 2 * 1.
  // The factors are 32-bit values multiplied in 64 bits, so the products cannot overflow.
  if (has_a && has_b && (ra >> 32) * static_cast<UINT32>(rb) != (rb >> 32) * static_cast<UINT32>(ra)) return false;
  for (IMFMediaType *type : {first, second}) {
    UINT32 mode = 0;
    // The mask lets 0 (unknown) and 2 (progressive) through; a type that does not state its mode
    // passes too.
    if (SUCCEEDED(type->GetUINT32(MF_MT_INTERLACE_MODE, &mode)) && (mode & ~2u) != 0) return false;
  }
  return true;
}

}  // namespace

// ---- the encode operation ----

HRESULT CInmEncoderTransform::CEncOperation::Lock(BYTE **data, DWORD *max_length, DWORD *current_length) {
  // The operation is itself the media buffer of the output sample, so this hands out the encoder's
  // bitstream without a copy. The pointer holds as long as the operation keeps its storage.
  if (data == nullptr) return E_POINTER;
  *data = bitstream.Data;
  if (max_length != nullptr) *max_length = bitstream.DataLength;
  if (current_length != nullptr) *current_length = bitstream.DataLength;
  return S_OK;
}

HRESULT CInmEncoderTransform::CEncOperation::GetCurrentLength(DWORD *length) {
  if (length == nullptr) return E_POINTER;
  *length = bitstream.DataLength;
  return S_OK;
}

HRESULT CInmEncoderTransform::CEncOperation::SetCurrentLength(DWORD length) {
  return length > bitstream.MaxLength ? E_INVALIDARG : S_OK;
}

HRESULT CInmEncoderTransform::CEncOperation::GetMaxLength(DWORD *length) {
  if (length == nullptr) return E_POINTER;
  *length = bitstream.MaxLength;
  return S_OK;
}

// Clears what belongs to one frame but keeps the storage, so EnsureCapacity can use the same block
// for the next one.
void CInmEncoderTransform::CEncOperation::ResetPoolItem() {
  bitstream.DataLength = 0;
  // Points at the operation's own extensions array; cleared so that a later frame without frame
  // information does not pass the old buffer on.
  bitstream.ExtParam = nullptr;
  bitstream.NumExtParam = 0;
  bitstream.FrameType = 0;
  bitstream.PicStruct = 0;
  control = {};
  surface = {};
  hasSurface = false;
  sync = nullptr;
  status = MFX_WRN_IN_EXECUTION;
}

// Adds a quarter as headroom with a floor of 65,536: a size of 100,000 gives 125,000, while 40,000
// gives 50,000 and so 65,536. The product is formed in 64 bits because size * 5 could overflow 32.
void CInmEncoderTransform::CEncOperation::EnsureCapacity(std::uint32_t size) {
  const std::uint64_t grown = std::uint64_t{size} * 5 / 4;
  const auto capacity = static_cast<mfxU32>(grown > 65536 ? grown : 65536);
  if (capacity != bitstream.MaxLength) {
    // The 31 spare bytes leave room to start on a 32-byte boundary: an address with remainder 8
    // skips 24 bytes, one with remainder 0 skips none.
    m_storage.assign(std::size_t{capacity} + 31, 0);
    const auto at = reinterpret_cast<std::uintptr_t>(m_storage.data());
    bitstream.Data = m_storage.data() + ((32 - (at & 31)) & 31);
    bitstream.MaxLength = capacity;
    bitstream.DataLength = 0;
  }
  status = MFX_WRN_IN_EXECUTION;
}

// ---- creation ----

HRESULT CInmEncoderTransform::CreateActivate(IMFActivate **out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CComObject<CActivate> *made = nullptr;
  if (const HRESULT hr = CActivate::CreateInstance(&made); FAILED(hr)) return hr;
  // Takes the first reference to an object created with none, so an early return below destroys
  // it.
  CComPtr<IMFActivate> activate(made);
  if (const HRESULT hr = activate->SetGUID(MFT_TRANSFORM_CLSID_Attribute, CLSID_CInmEncoderTransform); FAILED(hr)) {
    return hr;
  }
  *out = activate.Detach();
  return S_OK;
}

HRESULT CInmEncoderTransform::FinalConstruct() {
  return ResultOf([&] {
    CheckResult(MFCreateAttributes(&m_attributes, 8));
    // Marks the transform as asynchronous; a client has to answer with the unlock attribute, which
    // OnStartOfStream checks.
    CheckResult(m_attributes->SetUINT32(MF_TRANSFORM_ASYNC, 1));
    CheckResult(m_attributes->SetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, 1));
    CheckResult(m_attributes->SetUINT32(kInmSupportsConfigEvent, 1));
    CheckResult(m_attributes->SetUINT32(MF_SA_D3D11_AWARE, 1));
    CheckResult(CreateEventQueue());
    // Input is refused until a stream starts.
    m_needInput = -1;
    return S_OK;
  });
}

// OnEndOfStream throws as its last step, after its clean-up, so a failure swallowed here leaves
// nothing undone.
void CInmEncoderTransform::FinalRelease() {
  CLock lock(GetCriticalSection());
  try {
    OnEndOfStream();
  } catch (const CAtlException &) {
    // Going away: what is left goes with the object.
  }
  CloseTransformEncoder();
  m_slots.clear();
  m_eventQueue.Release();
}

void CInmEncoderTransform::StopWork() {
  OnEndOfStream();
  CloseTransformEncoder();
}

// The pooled operations hold copies of VPP's surface descriptions and go before the surfaces do.
// Clearing m_configured makes Pump return at once and lets the next ConfigureEncoder build afresh.
void CInmEncoderTransform::CloseTransformEncoder() {
  m_processingPool.clear();
  CloseEncoder();
  m_configured = false;
}

// The mode is read by PrepareVideoProcessing, so an encoder that is already configured keeps its
// path until that runs again.
HRESULT CInmEncoderTransform::SetOption(int mode) {
  CLock lock(GetCriticalSection());
  if (const HRESULT state = ShutdownStateLocked(); state < 0) return state;
  if (IsStreaming()) return kInmProcessingModeWhileStreaming;
  m_videoProcessingMode = mode;
  return S_OK;
}

HRESULT CInmEncoderTransform::GetStreamLimits(DWORD *input_min, DWORD *input_max, DWORD *output_min,
                                              DWORD *output_max) {
  // One input and one output stream, fixed; null pointers are skipped.
  for (DWORD *p : {input_min, input_max, output_min, output_max}) {
    if (p != nullptr) *p = 1;
  }
  return S_OK;
}

// ---- types ----

HRESULT CInmEncoderTransform::GetInputAvailableType(DWORD stream, DWORD index, IMFMediaType **type) {
  // The output type has to be set first, since the one NV12 type offered here is built from it.
  // SetInputType also accepts the two 32-bit RGB formats, which are not listed.
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    if (!m_outputType) return MF_E_NO_MORE_TYPES;
    // Opened before the index is looked at, so a missing device manager or an unusable runtime
    // shows up as an error and not as an empty list.
    InitializeSession();
    if (index != 0) return MF_E_NO_MORE_TYPES;
    CComPtr<IMFMediaType> made;
    CheckResult(MFCreateMediaType(&made));
    CheckResult(made->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
    CheckResult(made->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12));
    CheckResult(made->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1));
    CheckResult(made->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1));
    UINT64 size = 0;
    if (SUCCEEDED(m_outputType->GetUINT64(MF_MT_FRAME_SIZE, &size))) {
      const auto width = static_cast<UINT32>(size >> 32), height = static_cast<UINT32>(size);
      CheckResult(made->SetUINT64(MF_MT_FRAME_SIZE, size));
      UINT32 image = 0;
      // NV12 takes 12 bits a pixel: 1920x1080 gives 3,110,400 bytes.
      CheckResult(MFCalculateImageSize(MFVideoFormat_NV12, width, height, &image));
      CheckResult(made->SetUINT32(MF_MT_SAMPLE_SIZE, image));
      CheckResult(made->SetUINT32(MF_MT_DEFAULT_STRIDE, width));
    }
    // Taken over so that the offered type passes InmTypesCompatible when the client sets it.
    for (const GUID *key : {&MF_MT_PIXEL_ASPECT_RATIO, &MF_MT_INTERLACE_MODE, &MF_MT_FRAME_RATE}) {
      CopyAttributeIfPresent(m_outputType, made, *key);
    }
    *type = made.Detach();
    return S_OK;
  });
}

HRESULT CInmEncoderTransform::GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType **type) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    if (!m_inputType || index != 0) return MF_E_NO_MORE_TYPES;
    // After a reported stream change the client must get exactly the type that SetOutputType will
    // compare with, so the waiting slot's type is returned.
    if (!m_slots.empty() && m_slots.front().newOutputType && m_slots.front().changeReported) {
      return m_slots.front().newOutputType.CopyTo(type);
    }
    CComPtr<IMFMediaType> made;
    CheckResult(MFCreateMediaType(&made));
    CheckResult(made->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
    CheckResult(made->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264));
    for (const GUID *key : {&MF_MT_FRAME_SIZE, &MF_MT_PIXEL_ASPECT_RATIO, &MF_MT_INTERLACE_MODE, &MF_MT_FRAME_RATE}) {
      CopyAttributeIfPresent(m_inputType, made, *key);
    }
    // A starting value for the client to change; ConfigureEncoder falls back on it when no mean
    // bit rate is among the codec values.
    CheckResult(made->SetUINT32(MF_MT_AVG_BITRATE, 10'000'000));
    *type = made.Detach();
    return S_OK;
  });
}

// Before streaming, a type must fit the output type, and setting it may configure the encoder.
// While streaming, a different size is allowed: the type is noted and goes with the next frame. A
// test-only call returns before anything changes.
HRESULT CInmEncoderTransform::SetInputType(DWORD stream, IMFMediaType *type, DWORD flags) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  const bool test = (flags & MFT_SET_TYPE_TEST_ONLY) != 0;
  if (type == nullptr && test) return E_INVALIDARG;
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    const bool streaming = IsStreaming();
    if (type != nullptr) {
      CInmInputDescription description;
      if (!IsVideoType(type) || !DescribeInputType(type, description)) return MF_E_INVALIDMEDIATYPE;
      if (!streaming && m_outputType && !InmTypesCompatible(type, m_outputType)) return MF_E_INVALIDMEDIATYPE;
    }
    if (test) return S_OK;
    if (streaming) {
      if (type == nullptr) return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
      // AcceptFrame puts the new type into the next slot, where it triggers the reset of VPP and
      // encoder.
      m_inputChanged = true;
    }
    m_inputType = type;
    if (type == nullptr) {
      // The output type was checked against the input type and does not stay without it.
      m_outputType.Release();
      return S_OK;
    }
    if (!streaming && m_outputType) {
      try {
        ConfigureEncoder(false);
      } catch (const CAtlException &) {
        // A failed configuration leaves no input type at all; the previous one is not restored.
        m_inputType.Release();
        throw;
      }
    }
    return S_OK;
  });
}

// Has two roles: setting the type before streaming, which rebuilds the encoder, and accepting a
// stream change that ProcessOutput has reported. In the second case the type must equal the
// announced one in every attribute.
HRESULT CInmEncoderTransform::SetOutputType(DWORD stream, IMFMediaType *type, DWORD flags) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  const bool test = (flags & MFT_SET_TYPE_TEST_ONLY) != 0;
  if (type == nullptr && test) return E_INVALIDARG;
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    CSlot *pending = !m_slots.empty() && m_slots.front().newOutputType && m_slots.front().changeReported
                         ? &m_slots.front()
                         : nullptr;
    if (type != nullptr) {
      GUID subtype{};
      if (!IsVideoType(type) || FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || subtype != MFVideoFormat_H264) {
        return MF_E_INVALIDMEDIATYPE;
      }
      if (pending != nullptr) {
        BOOL same = FALSE;
        if (FAILED(type->Compare(pending->newOutputType, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same)) || !same) {
          return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
        }
      } else if (m_inputType && !InmTypesCompatible(m_inputType, type)) {
        return MF_E_INVALIDMEDIATYPE;
      }
    } else if (pending != nullptr || IsStreaming()) {
      return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
    }
    if (test) return S_OK;
    m_outputType = type;
    if (pending != nullptr) {
      // With the type gone, ProcessOutput hands out the slot's sample and no longer reports a
      // change.
      pending->newOutputType.Release();
      if (pending->outputSample) {
        // The ProcessOutput call that reported the change used up one count, so the sample behind
        // it is announced anew.
        ++m_haveOutput;
        QueueTransformEvent(METransformHaveOutput);
      } else {
        m_slots.pop_front();  // the start of stream's change: nothing to hand out
      }
      // CompleteDrainWhenDone holds the drain open while a type waits for acceptance, so it has to
      // be asked again here.
      CompleteDrainWhenDone();
    } else if (type == nullptr) {
      CloseTransformEncoder();
    } else if (m_inputType) {
      try {
        // Forced, because profile, level, size and rate come from the output type and an existing
        // encoder was built from the old one.
        ConfigureEncoder(true);
        RefreshProcessingPool();
      } catch (const CAtlException &) {
        m_outputType.Release();
        throw;
      }
    }
    return S_OK;
  });
}

// ---- run-time parameters and messages ----

HRESULT CInmEncoderTransform::ProcessEvent(DWORD stream, IMFMediaEvent *event) {
  // Accepts encoding parameters alone, as an attribute store inside the event's value. They wait
  // in m_pendingParameters for the next input frame; a second event before that frame replaces the
  // first.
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
    // The kind is noted and a reference taken before PropVariantClear, which resets the kind and
    // drops the value's own reference.
    const bool isUnknown = value.vt == VT_UNKNOWN;
    if (isUnknown) unknown = value.punkVal;
    (void)PropVariantClear(&value);
    if (!isUnknown) return E_INVALIDARG;
    CComPtr<IMFAttributes> parameters;
    if (!unknown || FAILED(unknown->QueryInterface(uuid_of<IMFAttributes>(), reinterpret_cast<void **>(&parameters)))) {
      return E_NOINTERFACE;
    }
    if (!IsConfigured()) return kInmNotConfigured;
    m_pendingParameters = parameters;
    return S_OK;
  });
}

// Controls the stream through the two counters. Messages not listed succeed without effect.
HRESULT CInmEncoderTransform::ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) {
  CLock lock(GetCriticalSection());
  return ResultOf([&]() -> HRESULT {
    switch (message) {
      case MFT_MESSAGE_COMMAND_FLUSH:
        // With both counters negative, input and output calls are refused until the next start of
        // stream, which also clears the slots left behind.
        m_needInput = -1;
        m_haveOutput = -1;
        return S_OK;
      case MFT_MESSAGE_COMMAND_DRAIN:
        // Negative means no stream is running or a drain is already under way.
        if (m_needInput < 0) return S_OK;
        if (!m_slots.empty()) {
          m_needInput = -2;
          // A slot without samples at the end of the list: when its turn comes, RunEncoding calls
          // the encoder without a surface, which makes it give back what it holds.
          CSlot drain;
          m_slots.push_back(drain);
          QueueSampleOperation();
          ScheduleTimer();
        } else if (m_haveOutput == 0) {
          m_needInput = -1;
          QueueTransformEvent(METransformDrainComplete);
        }
        return S_OK;
      case MFT_MESSAGE_SET_D3D_MANAGER: {
        if (IsStreaming()) return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
        try {
          // The session is tied to the old manager's device, so it goes before the manager is
          // replaced. A null parameter ends here, with no manager set.
          CloseTransformEncoder();
          m_deviceManager.Release();
          if (param != 0) {
            IUnknown *unknown = reinterpret_cast<IUnknown *>(param);
            CheckResult(unknown->QueryInterface(uuid_of<IMFDXGIDeviceManager>(),
                                                reinterpret_cast<void **>(&m_deviceManager)));
            UINT32 vendor = 0;
            InitializeSession(&vendor);
            // For another vendor InitializeSession returned without a session; the handler below
            // then drops the manager too.
            if (vendor != 0x8086) AtlThrow(E_INVALIDARG);
          }
        } catch (const CAtlException &) {
          CloseTransformEncoder();
          m_deviceManager.Release();
          throw;
        }
        return S_OK;
      }
      case MFT_MESSAGE_NOTIFY_END_STREAMING:
      case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
        OnEndOfStream();
        return S_OK;
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
        // A second start while streaming would leak the first one's queue.
        if (IsStreaming()) return MF_E_INVALIDREQUEST;
        // A start that fails half-way is undone by OnEndOfStream. That call's own failure is
        // swallowed in the inner handler, so the rethrow below reports the reason the start
        // failed.
        try {
          OnStartOfStream();
        } catch (const CAtlException &) {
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

// Clears the previous stream, makes the encoder ready, creates pools, queue and callbacks, and
// asks for the first input last, when the work item it leads to can run.
void CInmEncoderTransform::OnStartOfStream() {
  UINT32 unlocked = 0;
  if (FAILED(m_attributes->GetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, &unlocked)) || unlocked == 0) {
    AtlThrow(MF_E_TRANSFORM_ASYNC_LOCKED);
  }
  // A drain leaves its slot at the head (it never becomes ready), and a
  // flush or end of stream leaves what was in flight: none of it belongs to
  // the new stream, and ProcessOutput would refuse it there.
  for (CSlot &slot : m_slots) {
    // The texture's producer may be waiting for its mutex, so it is released before the slot that
    // records it disappears.
    if (slot.lock) m_keyedMutexLocks.Unlock(slot.lock);
  }
  m_slots.clear();
  m_inputChanged = false;
  m_pendingParameters.Release();
  m_needInput = 0;
  m_haveOutput = 0;
  // Has to precede the work queue below: InitializeSession refuses to open a session once
  // m_workQueue is non-zero.
  InitializeSession();
  ConfigureEncoder(false);
  RefreshProcessingPool();
  CComObject<CEncOperationPool> *encodePool = nullptr;
  CheckResult(CEncOperationPool::CreateInstance(&encodePool));
  m_encodePool = encodePool;
  m_encodePool->Initialize(kEncodeOperations);
  CComObject<CSampleOperationPool> *samplePool = nullptr;
  CheckResult(CSampleOperationPool::CreateInstance(&samplePool));
  m_samplePool = samplePool;
  m_samplePool->Initialize(kSampleOperations);
  // A serial queue runs its items one after another, so a work item and the timer do not pump side
  // by side.
  CheckResult(MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_MULTITHREADED, &m_workQueue));
  CComObject<CCallback> *work = nullptr;
  CheckResult(CCallback::CreateInstance(&work));
  m_workCallback = work;
  m_workCallback->Bind(this, &CInmEncoderTransform::OnWork);
  m_workCallback->BindQueue(0, m_workQueue);
  CComObject<CCallback> *timer = nullptr;
  CheckResult(CCallback::CreateInstance(&timer));
  m_timerCallback = timer;
  m_timerCallback->Bind(this, &CInmEncoderTransform::OnTimer);
  m_timerCallback->BindQueue(0, m_workQueue);
  m_timerKey = 0;
  CComPtr<IMFMediaType> header;
  if (UpdateSequenceHeader(m_outputType, header)) {
    // Carries a type but no sample. ProcessOutput reports it as a stream change, and SetOutputType
    // removes the slot on acceptance.
    CSlot change;
    change.newOutputType = header;
    change.ready = true;
    m_slots.push_back(change);
    ++m_haveOutput;
    QueueTransformEvent(METransformHaveOutput);
  }
  ++m_needInput;
  QueueTransformEvent(METransformNeedInput);
}

// Each step tests what exists, so it can also run after a partial start or twice in a row. A
// failed queue release is remembered and thrown at the end, after everything else has been let go.
void CInmEncoderTransform::OnEndOfStream() {
  m_needInput = -1;
  m_haveOutput = -1;
  HRESULT failure = S_OK;
  if (m_timerKey != 0) (void)MFCancelWorkItem(m_timerKey);
  m_timerKey = 0;
  if (m_workQueue != 0) {
    failure = MFUnlockWorkQueue(m_workQueue);
    m_workQueue = 0;
  }
  // The callbacks were bound to this object; they are detached before the references to them go,
  // as a queued run may still hold one.
  if (m_workCallback) m_workCallback->Unbind();
  if (m_timerCallback) m_timerCallback->Unbind();
  m_workCallback.Release();
  m_timerCallback.Release();
  // Gives the textures back to their producers now. The slots themselves stay in the list until
  // the next start clears them.
  for (CSlot &slot : m_slots) {
    if (slot.lock) m_keyedMutexLocks.Unlock(slot.lock);
    slot.lock.Release();
  }
  m_keyedMutexLocks.UnlockAll();
  ReleasePools();
  CloseTransformEncoder();
  CheckResult(failure);
}

// Rebuilds the operations when the surface generation has moved on. A slot that still holds an old
// operation keeps it alive through its shared pointer.
void CInmEncoderTransform::RefreshProcessingPool() {
  if (m_poolGeneration == m_processingGeneration) return;
  m_poolGeneration = m_processingGeneration;
  m_processingPool.clear();
  for (const mfxFrameSurface1 &surface : m_processingSurfaces) {
    auto operation = std::make_shared<CProOperation>();
    operation->output = surface;
    m_processingPool.push_back(std::move(operation));
  }
}

// ---- input ----

HRESULT CInmEncoderTransform::ProcessInput(DWORD stream, IMFSample *sample, DWORD) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (sample == nullptr) return E_INVALIDARG;
  CLock lock(GetCriticalSection());
  if (const HRESULT state = ShutdownStateLocked(); state < 0) return state;
  // Each announced need for input pays for one call. Zero means none is outstanding, and the
  // negative states refuse input as well.
  if (m_needInput < 1) return MF_E_NOTACCEPTING;
  --m_needInput;
  return ResultOf([&] {
    if (!IsStreaming()) return kInmInputWhileNotStreaming;
    AcceptFrame(sample);
    return S_OK;
  });
}

// Builds the slot for one frame together with the output sample it will end in, then queues a run
// of the pump. Nothing is encoded in the client's call itself.
void CInmEncoderTransform::AcceptFrame(IMFSample *sample) {
  CSlot slot;
  if (m_inputChanged) {
    m_inputChanged = false;
    slot.newInputType = m_inputType;
  }
  // Parameters apply from this frame on: they move into the slot, and the pending pointer is
  // emptied so the next frame does not reset again.
  slot.newParameters = m_pendingParameters;
  m_pendingParameters.Release();
  LONGLONG time = 0, duration = 0;
  // A time stamp is required, while a missing duration counts as 0.
  CheckResult(sample->GetSampleTime(&time));
  if (FAILED(sample->GetSampleDuration(&duration))) duration = 0;
  slot.sampleTime = time;
  slot.inputSample = sample;
  CheckResult(MFCreateSample(&slot.outputSample));
  // Copies the attributes to the output; time and duration are not attributes and are set
  // separately below.
  CheckResult(sample->CopyAllItems(slot.outputSample));
  (void)slot.outputSample->DeleteItem(MFSampleExtension_MediaType);
  CheckResult(slot.outputSample->SetSampleTime(time));
  CheckResult(slot.outputSample->SetSampleDuration(duration));
  m_slots.push_back(slot);
  QueueSampleOperation();
  ScheduleTimer();
  RequestInputIfRoom();
}

// Asks for one more frame when no request is outstanding and the encoder holds fewer frames than
// its depth. With a depth of 1 that means an empty encoder. The test for exactly 0 also keeps
// requests from going out during a drain or after a flush. Slots not yet submitted are not
// counted.
void CInmEncoderTransform::RequestInputIfRoom() {
  if (m_needInput == 0 && m_framesInEncoder < m_encoderParameters.AsyncDepth) {
    m_needInput = 1;
    QueueTransformEvent(METransformNeedInput);
  }
}

void CInmEncoderTransform::QueueSampleOperation() {
  CComPtr<CComObject<CSampleOperation>> operation;
  if (!m_samplePool) AtlThrow(kInmNoOperation);
  // With all 64 queued, one of those runs (or the timer) pumps this frame
  // too. Waiting here, under the object lock, could never end: each queued
  // run takes that lock before it gives its operation back.
  if (!m_samplePool->TryAcquire(operation) || !operation) return;
  operation->owner = GetIdentity();
  // The work item's state holds the operation until the run is over.
  const HRESULT hr = MFPutWorkItem(m_workQueue, m_workCallback, static_cast<IUnknown *>(operation.p));
  // A platform that is shutting down runs no more work, so that answer is not treated as a
  // failure.
  if (FAILED(hr) && hr != MF_E_SHUTDOWN) AtlThrow(hr);
}

void CInmEncoderTransform::ReleasePools() {
  // Outputs a client still holds keep their operation until it lets go.
  if (m_encodePool) m_encodePool->ReleaseItemResources();
  if (m_samplePool) m_samplePool->ReleaseItemResources();
  m_encodePool.Release();
  m_samplePool.Release();
}

// Keeps at most one timer pending, with a non-zero key as the mark. The pump asks the runtime
// about finished frames without waiting, so something has to look again later; OnTimer re-arms
// this while slots remain.
void CInmEncoderTransform::ScheduleTimer() {
  if (m_timerKey != 0 || !IsStreaming()) return;
  const HRESULT hr = MFScheduleWorkItem(m_timerCallback, GetIdentity(), kInmTimerMilliseconds, &m_timerKey);
  if (hr == MF_E_SHUTDOWN) return;
  CheckResult(hr);
}

void CInmEncoderTransform::ReportFailure(HRESULT failure) {
  try {
    // A success code cannot describe an error event, so it becomes E_FAIL.
    QueueTransformEvent(MEError, FAILED(failure) ? failure : E_FAIL);
  } catch (const CAtlException &) {
    // Nobody left to tell.
  }
}

void CInmEncoderTransform::OnWork(IMFAsyncCallback *, IMFAsyncResult *) {
  CLock lock(GetCriticalSection());
  // The item may have been queued before the stream ended and get the lock only afterwards.
  if (!IsStreaming()) return;
  try {
    Pump();
  } catch (const CAtlException &e) {
    ReportFailure(e.m_hr);
  }
}

void CInmEncoderTransform::OnTimer(IMFAsyncCallback *, IMFAsyncResult *result) {
  CLock lock(GetCriticalSection());
  // A zero key means OnEndOfStream has cancelled this timer, even if its callback was already on
  // the way.
  if (m_timerKey == 0 || !IsStreaming()) return;
  // Cleared before pumping, since ScheduleTimer does nothing while a key is set.
  m_timerKey = 0;
  try {
    Pump();
    if (result != nullptr) (void)result->SetStatus(S_OK);
    if (!m_slots.empty()) ScheduleTimer();
    RequestInputIfRoom();
  } catch (const CAtlException &e) {
    ReportFailure(e.m_hr);
    // The slots keep their frames after a failure: the timer keeps trying,
    // or nothing would run the pump again without new input.
    try {
      if (!m_slots.empty()) ScheduleTimer();
    } catch (const CAtlException &) {
    }
  }
}

// ---- the pump ----

void CInmEncoderTransform::Pump() {
  // Repeats the stages until a whole round moves nothing. Going round again matters because a
  // collected output frees a VPP surface and room in the encoder, which can let a slot go on that
  // was refused earlier in the same call.
  if (!IsConfigured()) return;
  for (;;) {
    bool did = false;
    if (UsesVideoProcessing()) {
      did = RunProcessing() || did;
      did = SyncProcessing() || did;
    }
    did = RunEncoding() || did;
    did = CollectOutputs() || did;
    if (!did) break;
  }
}

CInmEncoderTransform::CProOperationPtr CInmEncoderTransform::AcquireProcessingOperation() {
  // Returns null when each surface is in use; the caller then leaves its slot untouched and tries
  // again in a later round.
  for (auto &operation : m_processingPool) {
    // A surface the runtime still reads or writes is not free yet.
    if (!operation->inUse && operation->output.Data.Locked == 0) {
      operation->inUse = true;
      return operation;
    }
  }
  return nullptr;
}

void CInmEncoderTransform::ReleaseProcessingOperation(CProOperationPtr &operation) {
  // Returns the operation to the pool by its flag and empties the caller's pointer. For an
  // operation of an older pool, dropping that pointer may free it.
  if (!operation) return;
  operation->sync = nullptr;
  operation->status = MFX_WRN_IN_EXECUTION;
  operation->input = {};
  operation->inUse = false;
  operation.reset();
}

// Describes the slot's texture as a runtime surface. A keyed mutex is taken first and stays held
// while the runtime may read the texture; a slot that already has its lock is not locked twice.
void CInmEncoderTransform::InputSurface(CSlot &slot, const mfxFrameInfo &info, mfxFrameSurface1 &surface) {
  CComPtr<ID3D11Texture2D> texture;
  UINT subresource = 0;
  GetSampleTexture(slot.inputSample, texture, &subresource);
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  if ((desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) != 0 && !slot.lock) {
    // An abandoned mutex gives an entry without the sync: the frame goes on.
    if (!m_keyedMutexLocks.LockTexture(texture, slot.lock)) AtlThrow(kInmKeyedMutexRefused);
  }
  surface = {};
  surface.Info = info;
  surface.Data.TimeStamp = static_cast<mfxU64>(slot.sampleTime);
  // The runtime sees memory ids instead of textures, so the texture is registered with the
  // allocator under this encoder as owner.
  surface.Data.MemId = m_api->GetAllocator()->RegisterSurface(SurfaceOwner(), texture, subresource);
  ReadGpuQueryState(slot);
}

void CInmEncoderTransform::ReadGpuQueryState(CSlot &slot) {
  if (m_keyValueSeiMode == 0) return;
  // Every submission attempt shifts its reading onto the earlier ones.
  (void)PollSampleGpuQueries(slot.inputSample, slot.queryState, slot.queryState);
}

void CInmEncoderTransform::TakeTime(CSlot &slot, int which) {
  // Times are taken in key/value mode alone. The bit marks the entry as valid: index 3 sets bit
  // value 8. A repeated submission overwrites its time, so the last attempt counts.
  if (m_keyValueSeiMode == 0) return;
  slot.times[which] = GetTraceTime();
  slot.taken = static_cast<BYTE>(slot.taken | 1u << which);
}

// Gives both sides of VPP the new size, aligned to 16 with the true size as crop: 1366x768 becomes
// 1376x768. If the reset does not take the size, VPP is closed and initialised again.
void CInmEncoderTransform::ResetProcessing(CSlot &slot) {
  mfxVideoParam v = m_vppParameters;
  UINT64 size = 0;
  CheckResult(slot.newInputType->GetUINT64(MF_MT_FRAME_SIZE, &size));
  const auto width = static_cast<mfxU16>(size >> 32);
  const auto height = static_cast<mfxU16>(size);
  for (mfxFrameInfo *f : {&v.vpp.In, &v.vpp.Out}) {
    f->Width = static_cast<mfxU16>((width + 15) & ~15);
    f->Height = static_cast<mfxU16>((height + 15) & ~15);
    f->CropW = width;
    f->CropH = height;
  }
  CheckMfx(m_vpp.Query(&v, &v));
  CheckMfx(m_vpp.Reset(&v));
  // Remembered after Query, which may have changed v, to compare with what the runtime reports
  // after the reset.
  const mfxU16 askedWidth = v.vpp.In.Width, askedHeight = v.vpp.In.Height;
  CheckMfx(m_vpp.GetVideoParam(&m_vppParameters));
  if (m_vppParameters.vpp.In.Width != askedWidth || m_vppParameters.vpp.In.Height != askedHeight) {
    m_vpp.Close();
    m_vpp.SetSession(m_api->GetSession());
    CheckMfx(m_vpp.Init(&v));
    CheckMfx(m_vpp.GetVideoParam(&m_vppParameters));
  }
  // Frames in flight may still name the old surfaces: they stay until the
  // encoder closes.
  m_vpp.RetireSurfaces();
  // The old pool has the old size; the new one again gets extra surfaces for those the encoder
  // holds.
  CreateProcessingPool(v, m_encoderParameters.AsyncDepth);
  RefreshProcessingPool();
}

// Submits waiting slots to VPP in list order. MFX_WRN_DEVICE_BUSY in processingStatus stands for
// not yet submitted. It stops at the first slot that finds no free surface or a busy device, so a
// later frame cannot overtake an earlier one.
bool CInmEncoderTransform::RunProcessing() {
  bool did = false;
  for (auto it = m_slots.begin(); it != m_slots.end(); ++it) {
    CSlot &slot = *it;
    // A slot made for a frame the encoder's drain gave back never goes to VPP.
    if (slot.processingStatus != MFX_WRN_DEVICE_BUSY || slot.ready || slot.processing || slot.encode) continue;
    for (;;) {
      // A slot with a new input type passes this loop twice: first a call without input to drain
      // VPP, then the reset and the slot's own frame.
      const bool drainFirst = slot.newInputType && slot.processingDrain == MFX_WRN_DEVICE_BUSY;
      if (slot.newInputType && !drainFirst && !slot.processingReset) {
        ResetProcessing(slot);
        // Recorded so that a retry after a busy device does not reset VPP a second time.
        slot.processingReset = true;
      }
      CProOperationPtr operation = AcquireProcessingOperation();
      if (!operation) return did;
      // The client's drain slot has no input either, so it makes the same empty call.
      const bool withInput = !drainFirst && slot.inputSample;
      if (withInput) {
        InputSurface(slot, m_vpp.m_current.requests[0].Info, operation->input);
        // The input's size, as VPP was set up for it.
        operation->input.Info = m_vppParameters.vpp.In;
      }
      operation->output.Data.TimeStamp = static_cast<mfxU64>(slot.sampleTime);
      TakeTime(slot, 0);
      TakeTime(slot, 1);
      const mfxStatus status =
          m_vpp.RunFrameVPPAsync(withInput ? &operation->input : nullptr, &operation->output, nullptr, &operation->sync);
      if (status == MFX_WRN_DEVICE_BUSY) {
        // The producer gets its texture back while the frame waits for another try; the next
        // attempt locks it again.
        if (withInput && slot.lock) m_keyedMutexLocks.Unlock(slot.lock);
        ReleaseProcessingOperation(operation);
        return did;
      }
      did = true;
      if (drainFirst) {
        // This VPP holds no frames back: whatever a drain call answers, the
        // drain is over and the reset comes next.
        if (status < MFX_ERR_NONE && status != MFX_ERR_MORE_DATA) CheckMfx(status);
        ReleaseProcessingOperation(operation);
        slot.processingDrain = MFX_ERR_MORE_DATA;
        continue;
      }
      if (status == MFX_ERR_MORE_DATA) {
        // RunEncoding reads this as past VPP, which lets the drain slot go on to the encoder.
        slot.processingStatus = MFX_ERR_MORE_DATA;
        ReleaseProcessingOperation(operation);
        break;
      }
      CheckMfx(status);
      // A positive warning is a frame inside the runtime like status 0; its
      // result is passed on when synchronised.
      slot.processingStatus = MFX_ERR_NONE;
      slot.processing = operation;
      ++m_framesInVpp;
      break;
    }
  }
  return did;
}

// Polls with a wait of 0 and stops at the first frame still in work, leaving those behind it for a
// later round.
bool CInmEncoderTransform::SyncProcessing() {
  bool did = false;
  while (m_framesInVpp > 0) {
    bool walked = false;
    for (CSlot &slot : m_slots) {
      if (!slot.processing || slot.processing->sync == nullptr) continue;
      const mfxStatus status = MFXVideoCORE_SyncOperation(m_api->GetSession(), slot.processing->sync, 0);
      if (status == MFX_WRN_IN_EXECUTION) return did;
      TakeTime(slot, 2);
      // The converted picture is in VPP's own surface, so the input texture can go back before
      // encoding. This comes before the status check so that a failed frame releases its input
      // too.
      if (slot.lock) m_keyedMutexLocks.Unlock(slot.lock);
      slot.inputSample.Release();
      CheckMfx(status);
      // An empty sync point on a held operation is the sign RunEncoding waits for.
      slot.processing->sync = nullptr;
      slot.processing->status = status;
      --m_framesInVpp;
      walked = did = true;
    }
    // Ends the loop if the count is positive but no slot has a frame to synchronise; it would spin
    // otherwise.
    if (!walked) break;
  }
  return did;
}

CInmEncoderTransform::CEncOperationPtr CInmEncoderTransform::NewEncodeOperation() {
  // Waits under the object lock until a client lets an output go.
  CEncOperationPtr operation;
  if (!m_encodePool || !m_encodePool->Acquire(operation) || !operation) AtlThrow(kInmNoOperation);
  // The runtime states its worst case in KB: 500 gives 512,000 bytes here and a bitstream of
  // 640,000 after the headroom.
  operation->EnsureCapacity(std::uint32_t{m_encoderParameters.mfx.BufferSizeInKB} * 1024);
  return operation;
}

// Submits slots to the encoder in list order. A slot that is still in VPP ends the walk, so frames
// enter the encoder in the order they arrived. Slots already submitted are passed over.
bool CInmEncoderTransform::RunEncoding() {
  bool did = false;
  const bool vpp = UsesVideoProcessing();
  for (auto it = m_slots.begin(); it != m_slots.end(); ++it) {
    CSlot &slot = *it;
    if (slot.ready) continue;
    if (vpp) {
      const bool outOfVpp =
          slot.processingStatus == MFX_ERR_MORE_DATA ||
          (slot.processingStatus == MFX_ERR_NONE && slot.processing && slot.processing->sync == nullptr);
      if (!outOfVpp) return did;
    }
    if (slot.encodeStatus != MFX_WRN_DEVICE_BUSY) continue;
    // Such a slot takes several calls: empty ones until the encoder has nothing left, then the
    // reset, then its own frame. encodeDrain and encoderReset record how far it got, so a return
    // in between loses nothing.
    const bool resets = slot.newParameters || slot.newInputType;
    for (;;) {
      const bool drainFirst = resets && slot.encodeDrain == MFX_WRN_DEVICE_BUSY;
      if (resets && !drainFirst && !slot.encoderReset) {
        CComPtr<IMFMediaType> changed;
        if (ResetEncoder(slot.newInputType, slot.newParameters, changed)) {
          // ResetEncoder yields a type only if the sequence header changed. ProcessOutput then
          // reports a stream change before this slot's sample goes out.
          slot.newOutputType = changed;
          slot.changeReported = false;
          if (slot.outputSample) {
            CheckResult(slot.outputSample->SetUINT32(kInmDiscontinuity, 1));
            CheckResult(slot.outputSample->SetUnknown(MFSampleExtension_MediaType, changed));
          }
        }
        slot.encoderReset = true;
        // ResetEncoder may have remade VPP's surfaces while making the encoder again.
        RefreshProcessingPool();
      }
      CEncOperationPtr operation = NewEncodeOperation();
      bool lockedHere = false;
      if (!drainFirst) {
        if (slot.processing) {
          // Copies the description, not the picture: both name the same memory. The slot keeps its
          // VPP operation until the output is collected, so the surface is not reused while the
          // encoder reads it.
          operation->surface = slot.processing->output;
          operation->hasSurface = true;
        } else if (slot.inputSample) {
          // Remembers whether this attempt took the mutex, as a lock held from before is not this
          // attempt's to give back.
          lockedHere = !slot.lock;
          InputSurface(slot, m_encoderParameters.mfx.FrameInfo, operation->surface);
          operation->hasSurface = true;
        }
      }
      operation->bitstream.TimeStamp = static_cast<mfxU64>(slot.sampleTime);
      if (m_keyValueSeiMode != 0 && m_frameInfoSupported) {
        operation->frameInfo = {};
        operation->frameInfo.Header = {MFX_EXTBUFF_ENCODED_FRAME_INFO, sizeof operation->frameInfo};
        operation->extensions[0] = &operation->frameInfo.Header;
        operation->bitstream.ExtParam = operation->extensions;
        operation->bitstream.NumExtParam = 1;
      }
      TakeTime(slot, 3);
      std::optional<UINT32> force;
      bool forced = false;
      // Needs a frame to act on, so drain calls leave the request alone.
      if (operation->hasSurface && m_codecValues.LookupUInt32(CODECAPI_AVEncVideoForceKeyFrame, &force) && *force != 0) {
        operation->control.FrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
        forced = true;
      }
      TakeTime(slot, 4);
      const mfxStatus status =
          m_encode.EncodeFrameAsync(forced ? &operation->control : nullptr, operation->hasSurface ? &operation->surface : nullptr,
                                    &operation->bitstream, &operation->sync);
      if (status == MFX_WRN_DEVICE_BUSY) {
        if (lockedHere && slot.lock) m_keyedMutexLocks.Unlock(slot.lock);
        return did;
      }
      did = true;
      if (drainFirst) {
        if (status == MFX_ERR_MORE_DATA) {
          // The encoder is empty, so the next pass of the loop may reset it.
          slot.encodeDrain = MFX_ERR_MORE_DATA;
          continue;  // the reset, then this slot's own frame
        }
        CheckMfx(status);
        // A frame the drain gave back: a slot of its own before this one.
        ++m_framesInEncoder;
        // Holds the operation and no sample; CollectOutputs gives its bitstream to a frame that is
        // waiting. The list has changed, so the walk ends, and the true result makes Pump come
        // round again.
        CSlot drained;
        drained.encode = operation;
        drained.encodeStatus = MFX_ERR_NONE;
        m_slots.insert(it, drained);
        return did;
      }
      if (status == MFX_ERR_MORE_DATA) {
        slot.encodeStatus = MFX_ERR_MORE_DATA;
        // The client's drain slot got the answer that nothing is left. With no frame in the
        // encoder either, the drain ends here, unless a sample still has a type change to
        // announce; then CompleteDrainWhenDone ends it later. Setting -1 keeps the event from
        // going out twice.
        if (!operation->hasSurface && m_needInput != -1 && m_framesInEncoder == 0) {
          const bool announcing = std::any_of(m_slots.begin(), m_slots.end(),
                                              [](const CSlot &s) { return s.outputSample && s.newOutputType; });
          if (!announcing) {
            m_needInput = -1;
            QueueTransformEvent(METransformDrainComplete);
          }
        }
        break;
      }
      CheckMfx(status);
      ++m_framesInEncoder;
      // Cleared once the encoder has accepted the frame; a busy answer returns earlier and leaves
      // the request for the retry.
      if (forced) m_codecApi.SetUInt32(CODECAPI_AVEncVideoForceKeyFrame, 0);
      if (!operation->hasSurface) {
        // A drain call that returned a frame: it gets a slot before this
        // one, which asks again in the next round.
        CSlot drained;
        drained.encode = operation;
        drained.encodeStatus = MFX_ERR_NONE;
        m_slots.insert(it, drained);
        return did;
      }
      slot.encode = operation;
      slot.encodeStatus = MFX_ERR_NONE;  // a positive warning counts as a frame inside
      break;
    }
  }
  return did;
}

// Synchronises finished frames without waiting and attaches each bitstream to the first slot that
// has a sample and is not ready. That need not be the slot that submitted the frame, as a drain's
// outputs sit in slots of their own.
bool CInmEncoderTransform::CollectOutputs() {
  bool did = false;
  while (m_framesInEncoder > 0) {
    bool walked = false;
    for (auto it = m_slots.begin(); it != m_slots.end();) {
      CSlot &slot = *it;
      if (!slot.encode || slot.encode->sync == nullptr) {
        ++it;
        continue;
      }
      const mfxStatus status = MFXVideoCORE_SyncOperation(m_api->GetSession(), slot.encode->sync, 0);
      if (status == MFX_WRN_IN_EXECUTION) return did;
      CheckMfx(status);
      slot.encode->sync = nullptr;
      --m_framesInEncoder;
      slot.encode->status = status;
      CEncOperationPtr operation = slot.encode;
      // The sample takes over the operation as its buffer below, so the slot lets go of it.
      slot.encode.Release();
      walked = did = true;
      auto target = std::find_if(m_slots.begin(), m_slots.end(),
                                 [](const CSlot &s) { return s.outputSample && !s.ready; });
      // A bitstream without a waiting sample has nowhere to go and counts as a failure.
      if (target == m_slots.end()) AtlThrow(E_INVALIDARG);
      // The frame whose output this is takes the time (a drain call's
      // frame was synchronised in a slot of its own).
      TakeTime(*target, 5);
      if (target->lock) m_keyedMutexLocks.Unlock(target->lock);
      target->inputSample.Release();
      // The encoder has finished with the picture, so its VPP surface can serve the next frame.
      ReleaseProcessingOperation(target->processing);
      CheckResult(target->outputSample->AddBuffer(operation));
      // Marks IDR frames as the points where decoding can start.
      CheckResult(target->outputSample->SetUINT32(MFSampleExtension_CleanPoint,
                                                  (operation->bitstream.FrameType & MFX_FRAMETYPE_IDR) != 0 ? 1 : 0));
      if (m_keyValueSeiMode != 0) AppendKeyValueEntries(*target, *operation);
      target->ready = true;
      // After a flush the counter is negative and the output is not announced.
      if (m_haveOutput >= 0) {
        ++m_haveOutput;
        QueueTransformEvent(METransformHaveOutput);
      }
      CompleteDrainWhenDone();
      // A slot made for a drained frame has served its purpose and is removed; one with a sample
      // stays for ProcessOutput.
      it = slot.outputSample ? std::next(it) : m_slots.erase(it);
    }
    if (!walked) break;
  }
  return did;
}

namespace {

// A time span in milliseconds, kept to 16 bits (a time not taken reads 0).
USHORT InmMilliseconds(LONGLONG from, LONGLONG to) {
  // Times count in units of 100 ns: a span of 166,667 gives 16. An end time of 0 makes the
  // difference negative, which is raised to 0.
  const LONGLONG ms = (to - from) / 10'000;
  return static_cast<USHORT>(std::clamp<LONGLONG>(ms, 0, 0xFFFF));
}

}  // namespace

// Adds the encoder's measurements to the sample's key/value blob. The parameter blocks are large
// and seldom change, so they go with the first output after an initialisation or reset; the
// counters, times and frame data go with each output.
void CInmEncoderTransform::AppendKeyValueEntries(CSlot &slot, const CEncOperation &operation) {
  static_assert(sizeof(mfxVideoParam) == 208, "the parameter entries carry the runtime's 208-byte layout");
  // The output sample holds the input's own key/value bytes (copied with
  // its attributes); these entries follow them.
  CKeyValueBuffer4096 buffer;
  (void)AppendSampleBlob(slot.outputSample, buffer, 0);
  CKeyValueRecord<20> record;
  const bool vpp = UsesVideoProcessing();
  const bool rgb4 = m_encoderParameters.mfx.FrameInfo.FourCC == MFX_FOURCC_RGB4;
  // Bit 0 tells that VPP is in use, bit 1 that the encoder takes RGB directly: 0 is NV12 without
  // VPP. VPP hands over NV12, so the two exclude each other.
  record.AddUInt8(KeyValueValueKey("INMC"), static_cast<BYTE>((vpp ? 1 : 0) | (rgb4 ? 2 : 0)));
  if (m_reinitialised) {
    UINT64 rate = 0;
    if (m_inputType && SUCCEEDED(m_inputType->GetUINT64(MF_MT_FRAME_RATE, &rate))) {
      const UINT32 parts[2] = {static_cast<UINT32>(rate >> 32), static_cast<UINT32>(rate)};
      record.AddVector(KeyValueValueKey("INMR"), VT_UI4, parts, 2);
    }
    const mfxVersion &version = RuntimeVersion();
    const USHORT numbers[2] = {version.Major, version.Minor};
    record.AddVector(KeyValueValueKey("INMV"), VT_UI2, numbers, 2);
    // Stays zero until VPP has been initialised.
    if (m_vppParameters.IOPattern != 0) {
      record.AddVector(KeyValueValueKey("INM0"), VT_UI1, &m_vppParameters, sizeof m_vppParameters);
    }
    record.AddVector(KeyValueValueKey("INM1"), VT_UI1, &m_encoderParameters, sizeof m_encoderParameters);
    m_reinitialised = false;
  }
  if (vpp) record.AddUInt8(KeyValueValueKey("INMP"), static_cast<BYTE>(m_framesInVpp));
  record.AddUInt8(KeyValueValueKey("INME"), static_cast<BYTE>(m_framesInEncoder));
  const auto taken = [&](int which) { return (slot.taken & (1u << which)) != 0; };
  if (taken(0)) {
    USHORT spans[5];
    // Five spans, each counted from the moment of VPP's submission.
    for (int i = 0; i < 5; ++i) spans[i] = InmMilliseconds(slot.times[0], taken(i + 1) ? slot.times[i + 1] : 0);
    record.AddVector(KeyValueValueKey("INMT"), VT_UI2, spans, 5);
  } else if (taken(3)) {
    // Without VPP the first time taken is the one before the encoder's submission, so two spans
    // remain, the second ending at the output.
    const USHORT spans[2] = {InmMilliseconds(slot.times[3], taken(4) ? slot.times[4] : 0),
                             InmMilliseconds(slot.times[3], taken(5) ? slot.times[5] : 0)};
    record.AddVector(KeyValueValueKey("INMT"), VT_UI2, spans, 2);
  }
  if (slot.queryState != 0) record.AddUInt8(KeyValueValueKey("INMQ"), slot.queryState);
  record.AddUInt16(KeyValueValueKey("INMI"), operation.bitstream.PicStruct);
  record.AddUInt16(KeyValueValueKey("INMF"), operation.bitstream.FrameType);
  // Attached only in key/value mode and when the runtime has the buffer.
  if (operation.bitstream.NumExtParam != 0) {
    record.AddUInt16(KeyValueValueKey("INMY"), operation.frameInfo.BRCPanicMode);
    record.AddUInt16(KeyValueValueKey("INMZ"), operation.frameInfo.QP);
  }
  record.AppendTo(buffer);
  // Replaces the blob as a whole, which is why the input's bytes were put in front of the new
  // entries.
  CheckResult(
      slot.outputSample->SetBlob(MFSampleExtension_KeyValueData, buffer.Data(), static_cast<UINT32>(buffer.GetUsed())));
}

void CInmEncoderTransform::CompleteDrainWhenDone() {
  // A ready slot whose new type is not yet accepted still has its sample to
  // announce again: completing before it would end the client's drain one
  // output early.
  if (m_needInput != -2) return;
  // The drain's own slot has no sample and does not count here. Ready samples need not have been
  // fetched: the event follows their announcements.
  if (std::any_of(m_slots.begin(), m_slots.end(),
                  [](const CSlot &s) { return s.outputSample && (!s.ready || s.newOutputType); })) {
    return;
  }
  m_needInput = -1;
  QueueTransformEvent(METransformDrainComplete);
}

// ---- output ----

HRESULT CInmEncoderTransform::ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER *buffers, DWORD *status) {
  // Gives out the head of the list, either as a stream change or as a finished sample. Each call
  // uses up one announced output, and a count of zero or less is refused.
  if ((flags & MFT_PROCESS_OUTPUT_REGENERATE_LAST_OUTPUT) != 0) return E_NOTIMPL;
  if (count != 1 || buffers == nullptr) return E_INVALIDARG;
  if (buffers[0].dwStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (status == nullptr) return E_POINTER;
  *status = 0;
  CLock lock(GetCriticalSection());
  if (const HRESULT state = ShutdownStateLocked(); state < 0) return state;
  if (m_haveOutput < 1) return E_UNEXPECTED;
  --m_haveOutput;
  return ResultOf([&]() -> HRESULT {
    MFT_OUTPUT_DATA_BUFFER &buffer = buffers[0];
    if (m_slots.empty()) return kInmOutputWithoutSlot;
    CSlot &head = m_slots.front();
    if (!head.ready) return kInmOutputNotReady;
    if (head.newOutputType) {
      // The client came back without accepting the reported type: the count is restored and the
      // event repeated, so the output is not lost, and the change is reported once more.
      if (head.changeReported) {
        ++m_haveOutput;
        QueueTransformEvent(METransformHaveOutput);
      }
      head.changeReported = true;
      // The client reads the new type through GetOutputAvailableType and sets it; the slot stays
      // at the head until then.
      buffer.dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    (void)head.outputSample->DeleteItem(MFSampleExtension_FrameReference);
    if (buffer.pSample != nullptr) buffer.pSample->Release();
    // Passes the slot's reference to the client, in place of any sample the client had put there.
    buffer.pSample = head.outputSample.Detach();
    buffer.dwStatus = 0;
    m_slots.pop_front();
    if (m_haveOutput >= 0) {
      // Tells the client that more outputs can be fetched at once.
      if (m_haveOutput > 0) buffer.dwStatus |= MFT_OUTPUT_DATA_BUFFER_INCOMPLETE;
      RequestInputIfRoom();
    }
    return S_OK;
  });
}

}  // namespace DesktopCapture
