/*
 * Encodes 16-bit PCM to Opus packets with libopus, as an asynchronous Media Foundation transform.
 * The client sets the input type, then the output type, and the start message builds the pool,
 * encoder, staging frame and serial work queue before the first input request goes out.
 * ProcessInput parks the sample and queues a pooled operation; on the work queue, EncodeFrame
 * fills the staging frame turn by turn, encodes it and queues each packet, which ProcessOutput
 * hands over. The object's critical section guards this state. m_pendingInputs doubles as the
 * mode: -1 takes no input, -2 is draining, zero or more counts the open input requests.
 */
#include "DesktopCapture/OpusEncoderTransform.h"

#include <opus.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/EncoderSupport.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

namespace DesktopCapture {

namespace {

constexpr GUID kOpusDiscontinuity = {0x9CDF01D9, 0xA0F0, 0x43BA, {0xB0, 0x77, 0xEA, 0xA0, 0x6C, 0xBD, 0x72, 0x8A}};
constexpr WORD kOpusFormatTag = 0x704F;
// This and the next two defaults apply at stream start when the output type lacks the matching
// attribute.
constexpr UINT32 kOpusDefaultApplication = OPUS_APPLICATION_RESTRICTED_LOWDELAY;
constexpr UINT32 kOpusDefaultComplexity = 10;
constexpr opus_int32 kOpusDefaultBitrate = 32'000;
// Media Foundation times count units of 100 ns.
constexpr LONGLONG kOpusUnitsPerSecond = 10'000'000;
// Far above any frame libopus takes (120 ms): a duration that asks for more
// fails the start instead of the allocator.
constexpr UINT64 kOpusLargestStaging = 64u << 20;

// GetInputAvailableType indexes this table with index / 2 and offers ten types, so a change in the
// number of rates must change its limit too.
constexpr UINT32 kOpusInputRates[] = {48000, 24000, 16000, 12000, 8000};

bool IsAudioType(IMFMediaType *type) {
  GUID major{};
  return SUCCEEDED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) && major == MFMediaType_Audio;
}

bool HasSubtype(IMFMediaType *type, REFGUID wanted) {
  GUID subtype{};
  return SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) && subtype == wanted;
}

// A missing attribute and one stored under another type both give the fallback.
UINT32 UInt32Or(IMFAttributes *attributes, REFGUID key, UINT32 fallback) {
  UINT32 value = 0;
  return SUCCEEDED(attributes->GetUINT32(key, &value)) ? value : fallback;
}

__extension__ using OpusWide = __int128;  // rate x time x alignment needs more than 64 bits

// Bytes of the timeline up to `time` (100 ns).
OpusWide TimelineBytes(LONGLONG time, UINT32 rate, WORD block_align) {
  // The time becomes whole sample frames before it is multiplied, so a position never falls inside
  // a frame. At 48000 Hz stereo, 200000 units (20 ms) are 960 frames of 4 bytes, or 3840 bytes.
  return static_cast<OpusWide>(MFllMulDiv(time, rate, kOpusUnitsPerSecond, 0)) * block_align;
}

}  // namespace

// ---- the pooled operation ----

HRESULT COpusEncoderTransform::CSampleOperation::_InternalQueryInterface(REFIID iid, void **out) {
  if (out == nullptr) return E_POINTER;
  // The media buffer is a member object, not a base class, so it is answered by hand. Its
  // reference is counted on the operation, which owns the packet bytes.
  if (iid == uuid_of<IMFMediaBuffer>()) {
    *out = Buffer();
    static_cast<IQueuedOperation *>(this)->AddRef();
    return S_OK;
  }
  return AtlQueryInterfaces<CSampleOperation, IQueuedOperation>(this, iid, out);
}

// The plain pointer is for calls; the counted identity keeps the transform alive while the
// operation waits in the work queue.
void COpusEncoderTransform::CSampleOperation::SetOwner(COpusEncoderTransform *owner) {
  m_owner = owner;
  m_ownerReference = owner != nullptr ? owner->GetIdentity() : nullptr;
}

void COpusEncoderTransform::CSampleOperation::DropOwner() {
  m_owner = nullptr;
  // Last: this may be the transform's last reference.
  m_ownerReference.Release();
}

// Dropping the owner after a successful run matters because the operation may live on as a
// packet's buffer, and would otherwise hold the transform as long as the client holds the packet.
HRESULT COpusEncoderTransform::CSampleOperation::Run() {
  if (m_owner == nullptr) return S_OK;
  // A failure leaves the owner for OnError, which reports it.
  m_owner->EncodeFrame(*this);
  DropOwner();
  return S_OK;
}

// Reports the failure of a run to the client as an MEError event, then lets go of the transform
// whether or not the event could be queued.
HRESULT COpusEncoderTransform::CSampleOperation::OnError(HRESULT hr) {
  if (m_owner != nullptr) {
    try {
      m_owner->QueueTransformEvent(MEError, hr);
    } catch (const CAtlException &) {
      // No queue to tell: the failure ends here.
    }
  }
  DropOwner();
  return S_OK;
}

// Leaves neither an old packet length nor a reference to the transform on the item.
void COpusEncoderTransform::CSampleOperation::ResetPoolItem() {
  m_length = 0;
  DropOwner();
}

// The three IUnknown methods forward to the operation, so buffer and operation share one identity
// and one reference count.
HRESULT COpusEncoderTransform::CSampleOperation::CBuffer::QueryInterface(REFIID iid, void **out) {
  return static_cast<IQueuedOperation &>(m_outer).QueryInterface(iid, out);
}
ULONG COpusEncoderTransform::CSampleOperation::CBuffer::AddRef() {
  return static_cast<IQueuedOperation &>(m_outer).AddRef();
}
ULONG COpusEncoderTransform::CSampleOperation::CBuffer::Release() {
  return static_cast<IQueuedOperation &>(m_outer).Release();
}

HRESULT COpusEncoderTransform::CSampleOperation::CBuffer::Lock(BYTE **buffer, DWORD *max_length,
                                                               DWORD *current_length) {
  // The caller gets the operation's own storage, not a copy, so the pointer is good only while a
  // reference to the buffer is held. Both length arguments are optional.
  if (buffer == nullptr) return E_POINTER;
  *buffer = m_outer.m_data;
  if (max_length != nullptr) *max_length = kPacketCapacity;
  if (current_length != nullptr) *current_length = m_outer.m_length;
  return S_OK;
}

HRESULT COpusEncoderTransform::CSampleOperation::CBuffer::GetCurrentLength(DWORD *length) {
  if (length == nullptr) return E_POINTER;
  *length = m_outer.m_length;
  return S_OK;
}

HRESULT COpusEncoderTransform::CSampleOperation::CBuffer::GetMaxLength(DWORD *length) {
  if (length == nullptr) return E_POINTER;
  *length = kPacketCapacity;
  return S_OK;
}

// ---- object ----

HRESULT COpusEncoderTransform::FinalConstruct() {
  return ResultOf([&] {
    CheckResult(MFCreateAttributes(&m_attributes, 8));
    // Marks the transform as event driven: clients wait for its events instead of calling input
    // and output in turn.
    CheckResult(m_attributes->SetUINT32(MF_TRANSFORM_ASYNC, 1));
    CheckResult(CreateEventQueue());
    // CreateInstance returns an object with a reference count of zero; assigning it to m_callback
    // takes the first reference.
    CComObject<CSampleOperationCallback> *callback = nullptr;
    CheckResult(CSampleOperationCallback::CreateInstance(&callback));
    m_callback = callback;
    return S_OK;
  });
}

void COpusEncoderTransform::FinalRelease() {
  CLock lock(GetCriticalSection());
  try {
    // StopStreaming can throw after its own cleanup is done; catching that lets the releases below
    // run.
    StopStreaming();
  } catch (const CAtlException &) {
    // The object goes; what it held goes with it.
  }
  m_outputQueue.clear();
  m_inputType.Release();
  m_outputType.Release();
  m_attributes.Release();
  m_callback.Release();
  // A Media Foundation event queue has to be shut down before its last reference goes.
  if (m_eventQueue) (void)m_eventQueue->Shutdown();
  m_eventQueue.Release();
}

HRESULT COpusEncoderTransform::_InternalQueryInterface(REFIID iid, void **out) {
  if (out == nullptr) return E_POINTER;
  // Asking for the class's own CLSID yields the class pointer itself, counted like an interface
  // pointer.
  if (iid == CLSID_COpusEncoderTransform) {
    *out = this;
    GetIdentity()->AddRef();
    return S_OK;
  }
  return AtlQueryInterfaces<COpusEncoderTransform, IMFShutdown, IMFTransform, IMFMediaEventGenerator>(this, iid, out);
}

void COpusEncoderTransform::OnShutdown() {
  {
    // The lock covers the teardown alone and is released before the event queue is shut down.
    CLock lock(GetCriticalSection());
    StopStreaming();
  }
  // A pending BeginGetEvent holds the transform: the queue's shutdown lets go.
  ShutdownEventQueue();
}

// ---- stream description ----

HRESULT COpusEncoderTransform::GetStreamLimits(DWORD *input_min, DWORD *input_max, DWORD *output_min,
                                               DWORD *output_max) {
  if (input_min == nullptr || input_max == nullptr || output_min == nullptr || output_max == nullptr) {
    return E_POINTER;
  }
  *input_min = *input_max = *output_min = *output_max = 1;
  return S_OK;
}

// ---- types ----

bool COpusEncoderTransform::CheckMediaTypes(IMFMediaType *input, IMFMediaType *output) {
  // Input and output must agree in rate and channel count, since nothing here resamples or mixes.
  // The rates in the table are the ones an Opus encoder can be created with.
  if (!HasSubtype(input, MFAudioFormat_PCM) || !HasSubtype(output, MFAudioFormat_Opus)) return false;
  const UINT32 rate = GetUINT32Checked(input, MF_MT_AUDIO_SAMPLES_PER_SECOND);
  const UINT32 channels = GetUINT32Checked(input, MF_MT_AUDIO_NUM_CHANNELS);
  const UINT32 bits = GetUINT32Checked(input, MF_MT_AUDIO_BITS_PER_SAMPLE);
  if (std::find(std::begin(kOpusInputRates), std::end(kOpusInputRates), rate) == std::end(kOpusInputRates)) {
    return false;
  }
  if ((channels != 1 && channels != 2) || bits != 16) return false;
  if (GetUINT32Checked(output, MF_MT_AUDIO_SAMPLES_PER_SECOND) != rate ||
      GetUINT32Checked(output, MF_MT_AUDIO_NUM_CHANNELS) != channels) {
    return false;
  }
  UINT32 bytes = 0;
  if (SUCCEEDED(output->GetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, &bytes))) {
    // With 62 bytes per second the rate is 496 bits and refused, with 63 it is 504 and accepted;
    // 64000 gives exactly the upper limit. A type without this attribute passes, and
    // StartStreaming uses the default bitrate.
    const UINT32 bits_per_second = bytes * 8u;  // 32-bit, as the encoder is given it
    if (bits_per_second < 500 || bits_per_second > 512'000) return false;
  }
  return true;
}

HRESULT COpusEncoderTransform::GetInputAvailableType(DWORD stream, DWORD index, IMFMediaType **type) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  // Five rates with two channel counts each: even indexes are stereo, odd ones mono. Index 5 gives
  // kOpusInputRates[2], 16000 Hz, mono, with 2 bytes per frame and 32000 bytes per second.
  if (index >= 10) return MF_E_NO_MORE_TYPES;
  return ResultOf([&] {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = (index % 2 == 0) ? 2 : 1;
    format.nSamplesPerSec = kOpusInputRates[index / 2];
    format.wBitsPerSample = 16;
    format.nBlockAlign = static_cast<WORD>(format.nChannels * 2);
    format.nAvgBytesPerSec = format.nBlockAlign * format.nSamplesPerSec;
    CComPtr<IMFMediaType> made;
    CreateAudioMediaType(format, made);
    *type = made.Detach();
    return S_OK;
  });
}

HRESULT COpusEncoderTransform::GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType **type) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  CLock lock(GetCriticalSection());
  // The one output type offered is derived from the input type, so there is none to offer until
  // that is set.
  if (!m_inputType || index != 0) return MF_E_NO_MORE_TYPES;
  return ResultOf([&] {
    WAVEFORMATEX format{};
    format.wFormatTag = kOpusFormatTag;
    format.nChannels = static_cast<WORD>(GetUINT32Checked(m_inputType, MF_MT_AUDIO_NUM_CHANNELS));
    format.nSamplesPerSec = GetUINT32Checked(m_inputType, MF_MT_AUDIO_SAMPLES_PER_SECOND);
    CComPtr<IMFMediaType> made;
    CreateAudioMediaType(format, made);
    *type = made.Detach();
    return S_OK;
  });
}

HRESULT COpusEncoderTransform::SetInputType(DWORD stream, IMFMediaType *type, DWORD flags) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  const bool test = (flags & MFT_SET_TYPE_TEST_ONLY) != 0;
  // A null type clears the setting, which leaves nothing to test.
  if (type == nullptr && test) return E_INVALIDARG;
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    if (type != nullptr) {
      // Without an output type only the major type is checked here; SetOutputType makes the full
      // comparison later. With one set, the new input must match it, so a change of rate or
      // channels first needs one of the two types cleared.
      if (!IsAudioType(type) || (m_outputType && !CheckMediaTypes(type, m_outputType))) return MF_E_INVALIDMEDIATYPE;
    }
    if (test) return S_OK;
    // m_pool exists from stream start to stop and so serves as the streaming flag. Test calls have
    // returned by now and work while streaming.
    if (m_pool) return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
    m_inputType = type;
    // An output type has no meaning without the input it was checked against.
    if (type == nullptr) m_outputType.Release();
    return S_OK;
  });
}

HRESULT COpusEncoderTransform::SetOutputType(DWORD stream, IMFMediaType *type, DWORD flags) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  const bool test = (flags & MFT_SET_TYPE_TEST_ONLY) != 0;
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    if (type != nullptr) {
      if (!m_inputType) return MF_E_TRANSFORM_TYPE_NOT_SET;
      if (!IsAudioType(type) || !CheckMediaTypes(m_inputType, type)) return MF_E_INVALIDMEDIATYPE;
    }
    if (test) return S_OK;
    if (m_pool) return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
    m_outputType = type;
    return S_OK;
  });
}

HRESULT COpusEncoderTransform::ProcessEvent(DWORD stream, IMFMediaEvent *event) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  return event == nullptr ? E_INVALIDARG : E_NOTIMPL;
}

// ---- messages ----

HRESULT COpusEncoderTransform::ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) {
  CLock lock(GetCriticalSection());
  return ResultOf([&]() -> HRESULT {
    switch (message) {
      case MFT_MESSAGE_COMMAND_FLUSH:
        // Input stays refused after a flush. An operation still in the work queue finds no staging
        // frame in EncodeTurn and ends without asking for more, while encoder and pool stay until
        // the stream is stopped.
        m_pendingInputs = -1;
        m_staging.clear();
        m_staging.shrink_to_fit();
        m_hasStaging = false;
        ReleaseCurrentInput();
        m_outputQueue.clear();
        m_pendingOutputs = 0;
        return S_OK;
      case MFT_MESSAGE_COMMAND_DRAIN:
        // A partly filled frame stays unencoded.
        if (m_pendingOutputs > 0) {
          // Packets still wait for the client, so the drain event is left to the ProcessOutput
          // call that takes the last one. The negative value also keeps EncodeFrame from
          // requesting input.
          m_pendingInputs = -2;
        } else {
          m_pendingInputs = -1;
          QueueTransformEvent(METransformDrainComplete);
        }
        return S_OK;
      case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
        StopStreaming();
        return S_OK;
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
        if (!m_inputType || !m_outputType) return MF_E_TRANSFORM_TYPE_NOT_SET;
        // A second start would drop the running encoder and its queue.
        if (m_pool) return MF_E_INVALIDREQUEST;
        try {
          StartStreaming();
        } catch (...) {
          // A failing cleanup is swallowed here so that the rethrow below reports why the start
          // itself failed.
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

void COpusEncoderTransform::StartStreaming() {
  // Zero refuses input until everything below is ready; the last lines raise it to one.
  m_pendingInputs = 0;
  m_pendingOutputs = 0;
  // Packets of an earlier run that nobody collected are not this run's.
  m_outputQueue.clear();

  CComObject<COperationPool> *pool = nullptr;
  CheckResult(COperationPool::CreateInstance(&pool));
  // Set before the steps that may fail, so that StopStreaming finds the pool and releases it.
  m_pool = pool;
  m_pool->Initialize(kInitialOperations);

  const UINT32 rate = GetUINT32Checked(m_inputType, MF_MT_AUDIO_SAMPLES_PER_SECOND);
  const UINT32 channels = GetUINT32Checked(m_inputType, MF_MT_AUDIO_NUM_CHANNELS);
  {
    CAudioFormat representation;
    representation.GetRepresentation(m_inputType);
    const WAVEFORMATEX *format = representation.Format();
    if (format == nullptr) AtlThrow(kOpusInputNotPcm);
    // More than 21 means at least the 22 extra bytes of WAVEFORMATEXTENSIBLE, and the size check
    // makes sure they are there before the copy.
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->cbSize > 21 &&
        representation.FormatSize() >= sizeof(WAVEFORMATEXTENSIBLE)) {
      std::memcpy(&m_inputFormat, format, sizeof m_inputFormat);
    } else if (format->wFormatTag == WAVE_FORMAT_PCM) {
      m_inputFormat = {};
      m_inputFormat.Format = *format;
      m_inputFormat.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
      m_inputFormat.Format.cbSize = 22;
      m_inputFormat.Samples.wValidBitsPerSample = format->wBitsPerSample;
      // Sets one bit per channel: mono gives 1, stereo gives 3, front left and front right.
      m_inputFormat.dwChannelMask = (1u << format->nChannels) - 1;
      m_inputFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    } else {
      AtlThrow(kOpusInputNotPcm);
    }
    representation.FreeRepresentation();
  }
  // Frames are handed to libopus as interleaved 16-bit samples.
  const WORD frame_bytes = static_cast<WORD>(channels * 2);
  if (m_inputFormat.Format.nBlockAlign == 0) m_inputFormat.Format.nBlockAlign = frame_bytes;
  // EncodeTurn divides the fill by this value to get samples per channel and passes the bytes to
  // libopus as 16-bit samples, so any other alignment would give wrong counts.
  if (m_inputFormat.Format.nBlockAlign != frame_bytes) AtlThrow(MF_E_INVALIDMEDIATYPE);

  const UINT32 application = UInt32Or(m_outputType, MF_MT_AUDIO_OPUS_APPLICATION, kOpusDefaultApplication);
  int error = OPUS_OK;
  m_encoder = opus_encoder_create(static_cast<opus_int32>(rate), static_cast<int>(channels),
                                  static_cast<int>(application), &error);
  if (m_encoder == nullptr) AtlThrow(OpusFailure(error));
  // The result of the control call is dropped: a complexity libopus refuses leaves the encoder's
  // own setting in force and the start goes on.
  const UINT32 complexity = UInt32Or(m_outputType, MF_MT_AUDIO_OPUS_COMPLEXITY, kOpusDefaultComplexity);
  (void)opus_encoder_ctl(m_encoder, OPUS_SET_COMPLEXITY(static_cast<opus_int32>(complexity)));
  UINT32 bytes_per_second = 0;
  // The attribute counts bytes and libopus wants bits: 4000 bytes per second become 32000.
  const opus_int32 bitrate = SUCCEEDED(m_outputType->GetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, &bytes_per_second))
                                 ? static_cast<opus_int32>(bytes_per_second * 8u)
                                 : kOpusDefaultBitrate;
  (void)opus_encoder_ctl(m_encoder, OPUS_SET_BITRATE(bitrate));

  UINT64 duration = 0;
  // Without the attribute m_frameDuration keeps the value it already has.
  if (SUCCEEDED(m_outputType->GetUINT64(MF_MT_AUDIO_OPUS_FRAMESIZE, &duration))) m_frameDuration = duration;
  // Bytes in one frame: stereo at 48000 Hz for 200000 units (20 ms) is 2 x 48000 x 200000 x 2 /
  // 10000000 = 3840. The wide type holds the product even for an absurd duration, which the next
  // line then refuses.
  const OpusWide size = static_cast<OpusWide>(channels) * rate * m_frameDuration * 2 / kOpusUnitsPerSecond;
  if (size > static_cast<OpusWide>(kOpusLargestStaging)) AtlThrow(E_OUTOFMEMORY);
  m_frameSize = static_cast<UINT64>(size);
  m_staging.assign(static_cast<std::size_t>(m_frameSize), 0);
  m_hasStaging = true;
  m_fill = 0;
  m_runningTime = 0;
  m_pendingSilence = 0;

  // A serial queue runs one operation at a time, in order, so inputs reach the encoder in the
  // order they came.
  m_workQueue.AllocateSerial();
  m_callback->SetQueue(m_workQueue.Id());

  // Counter and event go together: one METransformNeedInput allows one ProcessInput.
  m_pendingInputs = 1;
  QueueTransformEvent(METransformNeedInput);
}

void COpusEncoderTransform::StopStreaming() {
  m_pendingInputs = -1;
  HRESULT unlocked = S_OK;
  // A failure to unlock the queue is kept and thrown at the very end, so that the pool, encoder
  // and buffers are released regardless.
  try {
    m_workQueue.Unlock();
  } catch (const CAtlException &e) {
    unlocked = e.m_hr;
  }
  ReleaseCurrentInput();
  m_staging.clear();
  m_staging.shrink_to_fit();
  m_hasStaging = false;
  if (m_pool) {
    // Packets still held downstream live on without the pool.
    m_pool->ReleaseItemResources();
    m_pool.Release();
  }
  // An operation that runs after this sees the null encoder in EncodeTurn and ends.
  if (m_encoder != nullptr) {
    opus_encoder_destroy(m_encoder);
    m_encoder = nullptr;
  }
  CheckResult(unlocked);
}

// EncodeFrame takes a null m_inputSample as the sign that the input is used up, so sample, buffer
// and offset are reset together.
void COpusEncoderTransform::ReleaseCurrentInput() {
  m_inputBuffer.Release();
  m_inputSample.Release();
  m_readOffset = 0;
}

// ---- input ----

HRESULT COpusEncoderTransform::ProcessInput(DWORD stream, IMFSample *sample, DWORD) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (sample == nullptr) return E_INVALIDARG;
  CLock lock(GetCriticalSection());
  if (const HRESULT state = ShutdownStateLocked(); FAILED(state)) return state;
  // Zero means no request is open; the negative modes, stopped and draining, are refused by the
  // same test.
  if (m_pendingInputs < 1) return MF_E_NOTACCEPTING;
  --m_pendingInputs;
  return ResultOf([&] {
    if (!m_pool || m_workQueue.Id() == 0) AtlThrow(kOpusNotStreaming);
    ReleaseCurrentInput();
    // The sample is referenced, not copied, and is read later on the work queue, so its contents
    // must stay unchanged until then.
    m_inputSample = sample;
    CComPtr<CComObject<CSampleOperation>> operation;
    if (!m_pool->Acquire(operation) || !operation) AtlThrow(kOpusNoOperation);
    // The operation now holds the transform until Run or OnError drops it.
    operation->SetOwner(this);
    const HRESULT hr =
        MFPutWorkItem(m_workQueue.Id(), m_callback, static_cast<IQueuedOperation *>(operation.p));
    // A platform that is already shut down is not reported as an error: the client gets S_OK
    // although no work was queued.
    if (FAILED(hr) && hr != MF_E_SHUTDOWN) return hr;
    return S_OK;
  });
}

void COpusEncoderTransform::EncodeFrame(CSampleOperation &operation) {
  bool own_buffer_used = false;
  // The lock is taken anew for each turn, so ProcessOutput, a flush or a stop can come in between
  // two frames of a long input.
  while (EncodeTurn(operation, own_buffer_used)) {
  }
  CLock lock(GetCriticalSection());
  // More input is requested once the current sample is used up, and not when a flush, drain or
  // stop has made the counter negative.
  if (!m_inputSample && m_pendingInputs >= 0) {
    ++m_pendingInputs;
    QueueTransformEvent(METransformNeedInput);
  }
}

// Does one step per call: encode a full frame, add silence or copy input. True asks for another
// turn; false means more input is needed or streaming has ended. With 3840-byte frames and inputs
// of 1920 bytes, the first input is copied and the next turn returns false; the second fills the
// frame, the turn after encodes it, and the one after that returns false.
bool COpusEncoderTransform::EncodeTurn(CSampleOperation &operation, bool &own_buffer_used) {
  CLock lock(GetCriticalSection());
  // Tested on every turn because a stop or flush may have run since the last one.
  if (m_encoder == nullptr || !m_hasStaging) return false;
  const WORD block_align = m_inputFormat.Format.nBlockAlign;

  if (m_fill >= m_frameSize) {
    // The run's own operation carries its first packet, the pool's the rest.
    CComPtr<CComObject<CSampleOperation>> extra;
    CSampleOperation *target = &operation;
    // The operation's storage already holds a queued packet, which a second encode would
    // overwrite.
    if (own_buffer_used) {
      if (!m_pool->Acquire(extra) || !extra) AtlThrow(kOpusNoOperation);
      target = extra;
    }
    // The frame size is given in samples per channel: 3840 bytes with 4 per frame are 960.
    const opus_int32 written =
        opus_encode(m_encoder, reinterpret_cast<const opus_int16 *>(m_staging.data()),
                    static_cast<int>(m_fill / block_align), target->Data(), static_cast<opus_int32>(kPacketCapacity));
    if (written < 0) AtlThrow(OpusFailure(written));
    // An empty result queues nothing, yet the running time below still moves on, so later packets
    // keep their place on the timeline.
    if (written > 0) {
      QueuePacket(*target, static_cast<DWORD>(written));
      if (target == &operation) own_buffer_used = true;
    }
    m_runningTime += static_cast<LONGLONG>(m_frameDuration);
    m_fill = 0;
    return true;
  }

  if (!m_inputBuffer) {
    // No input is left, and a partly filled frame waits in the staging buffer for the next sample.
    if (!m_inputSample) return false;
    CComPtr<IMFMediaBuffer> buffer;
    CheckResult(m_inputSample->ConvertToContiguousBuffer(&buffer));
    LONGLONG time = 0;
    CheckResult(m_inputSample->GetSampleTime(&time));
    m_inputBuffer = buffer;
    m_readOffset = 0;
    m_inputTime = time;
    const UINT32 rate = m_inputFormat.Format.nSamplesPerSec;
    // The expected position is the start of the current frame plus what is already in it. With
    // 3840-byte frames, a running time of 20 ms, an empty frame and a sample stamped 50 ms, the
    // gap is 9600 - 3840 = 5760 bytes, one and a half frames of silence. As the running time
    // starts at zero, a late first sample gets silence in front too.
    const OpusWide expected = TimelineBytes(m_runningTime, rate, block_align) + static_cast<OpusWide>(m_fill);
    const OpusWide gap = TimelineBytes(time, rate, block_align) - expected;
    // An input that is early or overlaps gives a gap of zero or less and is appended as it is,
    // without trimming.
    m_pendingSilence = gap <= 0 ? 0 : gap > static_cast<OpusWide>(UINT64_MAX) ? UINT64_MAX : static_cast<UINT64>(gap);
  }

  // Greater than zero here, because a full frame was encoded and emptied in an earlier turn.
  const UINT64 room = m_frameSize - m_fill;
  // Silence goes in before the input's own bytes. A gap longer than the room is spread over
  // several turns, with each filled frame encoded in between.
  if (m_pendingSilence > 0) {
    const UINT64 zeros = std::min(m_pendingSilence, room);
    std::memset(m_staging.data() + m_fill, 0, static_cast<std::size_t>(zeros));
    m_pendingSilence -= zeros;
    m_fill += zeros;
    return true;
  }
  CMediaBufferLock locked;
  locked.Lock(m_inputBuffer);
  const DWORD length = locked.current_length;
  // The comparison keeps the unsigned subtraction from wrapping if the offset lies past the
  // length.
  const UINT64 left = m_readOffset < length ? length - m_readOffset : 0;
  const UINT64 copied = std::min(left, room);
  if (copied > 0) std::memcpy(m_staging.data() + m_fill, locked.data + m_readOffset, static_cast<std::size_t>(copied));
  m_readOffset += static_cast<DWORD>(copied);
  m_fill += copied;
  // Also true for an empty input, which is released at once. Otherwise the rest waits for the next
  // frame: of 5760 bytes, 3840 fill an empty frame of that size and the other 1920 are copied from
  // offset 3840 after it is encoded.
  if (copied == left) {
    // The whole input is in frames now: the next one may come.
    ReleaseCurrentInput();
  }
  return true;
}

void COpusEncoderTransform::QueuePacket(CSampleOperation &buffer, DWORD length) {
  buffer.SetLength(length);
  CComPtr<IMFSample> sample;
  CheckResult(MFCreateSample(&sample));
  // The running time is still the start of this frame, since EncodeTurn advances it after this
  // call.
  CheckResult(sample->SetSampleTime(m_runningTime));
  CheckResult(sample->SetSampleDuration(static_cast<LONGLONG>(m_frameDuration)));
  if (m_markNextPacket) {
    CheckResult(sample->SetUINT32(MFSampleExtension_CleanPoint, 1));
    CheckResult(sample->SetUINT32(kOpusDiscontinuity, 1));
    // Cleared once both marks are set, so a failure before this leaves the next packet to be
    // marked.
    m_markNextPacket = false;
  }
  // The sample refers to the operation's storage instead of copying it, which keeps the operation
  // in use until the client lets go of the sample.
  CheckResult(sample->AddBuffer(buffer.Buffer()));
  m_outputQueue.push_back(sample);
  ++m_pendingOutputs;
  QueueTransformEvent(METransformHaveOutput);
}

// ---- output ----

HRESULT COpusEncoderTransform::ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER *buffers,
                                             DWORD *status) {
  if ((flags & MFT_PROCESS_OUTPUT_REGENERATE_LAST_OUTPUT) != 0) return E_NOTIMPL;
  if (count != 1 || buffers == nullptr) return E_INVALIDARG;
  if (buffers[0].dwStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (status == nullptr) return E_POINTER;
  *status = 0;
  CLock lock(GetCriticalSection());
  if (const HRESULT state = ShutdownStateLocked(); FAILED(state)) return state;
  // Each METransformHaveOutput allows one call, so a call without an announced packet is refused.
  if (m_pendingOutputs < 1) return E_UNEXPECTED;
  --m_pendingOutputs;
  if (m_outputQueue.empty()) return E_INVALIDARG;
  return ResultOf([&] {
    MFT_OUTPUT_DATA_BUFFER &buffer = buffers[0];
    // The transform supplies its own samples: one passed in by the caller is released and
    // replaced, and the caller owns the reference it gets back.
    if (buffer.pSample != nullptr) buffer.pSample->Release();
    buffer.pSample = m_outputQueue.front().Detach();
    m_outputQueue.pop_front();
    // The flag tells the client that more packets are ready.
    buffer.dwStatus = m_pendingOutputs > 0 ? MFT_OUTPUT_DATA_BUFFER_INCOMPLETE : 0;
    // The last packet of a drain has left, so the completion event ProcessMessage held back is
    // sent now.
    if (m_pendingOutputs == 0 && m_pendingInputs == -2) {
      m_pendingInputs = -1;
      QueueTransformEvent(METransformDrainComplete);
    }
    return S_OK;
  });
}

}  // namespace DesktopCapture
