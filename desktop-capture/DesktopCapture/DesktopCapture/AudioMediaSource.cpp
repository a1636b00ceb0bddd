/*
 * Turns audio that a producer pushes in into a Media Foundation media source with one PCM stream.
 * Start, Stop and Pause check the state and post an operation to a serial work queue; OnStart,
 * OnStop and OnPause hold the work itself and announce the outcome as events. Pushed bytes are
 * either already in the output format or pass through a resampler, then wait in m_blocks until
 * DeliverSamples pairs them with requests from RequestSample. The stream has no reference count of
 * its own but uses the source's, so the two live and die together. A producer must be set with
 * SetOwner before a start can succeed.
 */
#include "DesktopCapture/AudioMediaSource.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "DesktopCapture/AudioFormat.h"
#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/MfUtilities.h"
#include "win/com/combase.h"
#include "win/com/oleauto.h"

namespace DesktopCapture {

// ---- the source ----

CAudioMediaSource::CAudioMediaSource() = default;

CAudioMediaSource::~CAudioMediaSource() = default;

// As usual with ATL, the new object comes back with a reference count of zero, so the caller has
// to take the first reference.
HRESULT CAudioMediaSource::CreateInstance(CComObject<CAudioMediaSource> **out) {
  return CComObject<CAudioMediaSource>::CreateInstance(out);
}

// The one format the stream delivers, whatever the producer sends. The queue limit, the frame
// arithmetic and the resampler's output type rely on it, so its fields must agree with one
// another. cbSize is zero because no extra bytes follow the header.
WAVEFORMATEX CAudioMediaSource::OutputFormat() {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = kOutputChannels;
  f.nSamplesPerSec = kOutputRate;
  f.nAvgBytesPerSec = kOutputBytesPerSecond;
  f.nBlockAlign = kOutputFrameBytes;
  f.wBitsPerSample = kOutputBits;
  f.cbSize = 0;
  return f;
}

// A failure at any step leaves a partly built object, so FinalRelease has to cope with a null
// stream and a null event queue.
HRESULT CAudioMediaSource::FinalConstruct() {
  if (const HRESULT hr = CreateOperationCallback(); FAILED(hr)) return hr;
  if (const HRESULT hr = CreateEventQueue(); FAILED(hr)) return hr;
  m_stream = new (std::nothrow) CStream(this);
  if (m_stream == nullptr) return E_OUTOFMEMORY;
  return m_stream->Initialize();
}

// Because references to the stream are counted on the source, this runs only when no counted
// pointer to either is left, and the stream can be deleted outright.
void CAudioMediaSource::FinalRelease() {
  ReleaseOperationCallback();
  ReleaseSerialWorkQueue();
  delete m_stream;
  m_stream = nullptr;
  m_presentationDescriptor.Release();
  m_producer.Release();
  // Never shut down: no one can be waiting on the queue but through a
  // reference of its own, and the shutdown wakes them.
  if (m_eventQueue) (void)m_eventQueue->Shutdown();
  m_eventQueue.Release();
}

HRESULT CAudioMediaSource::_InternalQueryInterface(REFIID iid, void **out) {
  return AtlQueryInterfaces<CAudioMediaSource, IMFMediaSource, IMFMediaEventGenerator>(this, iid, out);
}

HRESULT CAudioMediaSource::GetCharacteristics(DWORD *characteristics) {
  if (characteristics == nullptr) return E_POINTER;
  *characteristics = MFMEDIASOURCE_CAN_SEEK | MFMEDIASOURCE_CAN_PAUSE | MFMEDIASOURCE_DOES_NOT_USE_NETWORK;
  return S_OK;
}

// The core method throws; ResultOfAction turns that into an HRESULT, so no exception crosses the
// COM boundary. The caller's pointer is null on failure and set only at the end.
HRESULT CAudioMediaSource::CreatePresentationDescriptor(IMFPresentationDescriptor **descriptor) {
  if (descriptor == nullptr) return E_POINTER;
  *descriptor = nullptr;
  CComPtr<IMFPresentationDescriptor> copy;
  const HRESULT hr = ResultOfAction([&] { CreatePresentationDescriptorCore(copy); });
  if (FAILED(hr)) return hr;
  *descriptor = copy.Detach();
  return S_OK;
}

// Builds the descriptor at the first call and hands out clones of it, so a caller that changes the
// stream selection does not change the kept one. It is assembled in locals and stored last: a
// failure midway leaves m_presentationDescriptor null and the next call tries again.
void CAudioMediaSource::CreatePresentationDescriptorCore(CComPtr<IMFPresentationDescriptor> &out) {
  out.Release();
  CLock lock(GetCriticalSection());
  ThrowIfShutdown();
  if (!m_presentationDescriptor) {
    CComPtr<IMFMediaType> type;
    CreateAudioMediaType(OutputFormat(), type);
    CComPtr<IMFStreamDescriptor> stream;
    CreateStreamDescriptor(type, stream);
    CComPtr<IMFMediaTypeHandler> handler;
    CheckResult(stream->GetMediaTypeHandler(&handler));
    // StartStream reads the current type back from the descriptor, so one has to be set here.
    CheckResult(handler->SetCurrentMediaType(type));
    CComPtr<IMFPresentationDescriptor> presentation;
    DesktopCapture::CreatePresentationDescriptor(stream, presentation);
    // StartCore accepts only a descriptor with its single stream selected, and Media Foundation
    // creates descriptors with their streams deselected.
    CheckResult(presentation->SelectStream(0));
    m_presentationDescriptor = presentation;
  }
  CheckResult(m_presentationDescriptor->Clone(&out));
}

// Success means only that the start was posted; how it went is told later by the event OnStart
// queues.
HRESULT CAudioMediaSource::Start(IMFPresentationDescriptor *descriptor, const GUID *time_format,
                                 const PROPVARIANT *start_position) {
  if (const HRESULT hr = CheckStartArguments(descriptor, time_format, start_position); FAILED(hr)) return hr;
  // A time before the start of the time line has no frame.
  if (start_position->vt == VT_I8 && start_position->hVal < 0) return E_INVALIDARG;
  CLock lock(GetCriticalSection());
  if (const HRESULT state = ShutdownStateLocked(); state < 0) return state;
  return ResultOfAction([&] {
    // Any other variant type, such as VT_EMPTY for "go on from here", keeps the position an
    // earlier start stored.
    if (start_position->vt == VT_I8) m_startPosition = start_position->hVal;
    // A start with no stop since, or after one, gives the queue held up
    // first, so none stays locked behind the source.
    ReleaseSerialWorkQueue();
    DWORD queue = 0;
    CheckResult(MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_MULTITHREADED, &queue));
    // Stored before the post, so that if posting throws the queue is still owned and a later
    // start, Shutdown or FinalRelease unlocks it.
    m_serialQueue = queue;
    PostSourceOperation<CSourceStartOperationT>(this, m_serialQueue, descriptor, start_position);
  });
}

// After a start this goes to the queue that start was posted on, so it runs behind it and not
// beside it.
HRESULT CAudioMediaSource::Stop() {
  CLock lock(GetCriticalSection());
  if (const HRESULT state = ShutdownStateLocked(); state < 0) return state;
  return ResultOfAction([&] { PostSourceOperation<CSourceStopOperationT>(this, OperationQueue(), m_serialQueue); });
}

HRESULT CAudioMediaSource::Pause() {
  CLock lock(GetCriticalSection());
  if (const HRESULT state = ShutdownStateLocked(); state < 0) return state;
  return ResultOfAction([&] { PostSourceOperation<CSourcePauseOperationT>(this, OperationQueue()); });
}

// A second call returns the shutdown error from the state check. The stream object is not deleted
// here, since clients may still hold references to it; that is left to FinalRelease.
HRESULT CAudioMediaSource::Shutdown() {
  CLock lock(GetCriticalSection());
  if (const HRESULT state = ShutdownStateLocked(); state < 0) return state;
  SetShutdownState(MF_E_SHUTDOWN);
  // Must come before m_producer is released, because ShutdownStream tells the producer to stop. A
  // failure is kept and not returned at once, so that the rest is still let go.
  const HRESULT stream = ResultOfAction([&] { m_stream->ShutdownStream(); });
  // Released, not shut down: the pipeline's own shutdown ends its waits.
  m_eventQueue.Release();
  m_presentationDescriptor.Release();
  // The producer holds the sink while it runs; it was told to stop, and
  // letting it go breaks any cycle through it.
  m_producer.Release();
  HRESULT unlock = S_OK;
  // The exchange zeroes the member, so FinalRelease does not unlock the same queue twice. A failed
  // unlock takes precedence over a stream failure in the result.
  if (m_serialQueue != 0) unlock = MFUnlockWorkQueue(std::exchange(m_serialQueue, 0));
  return FAILED(unlock) ? unlock : stream;
}

// Sets the producer that StartCore starts and hands the stream's sink. Null is accepted here, but
// a start then fails with MF_E_NOT_INITIALIZED.
void CAudioMediaSource::SetOwner(IMultiplexerProduce *producer) {
  CLock lock(GetCriticalSection());
  if (m_producer.p == producer) return;
  m_producer = producer;
}

// Zero means there is no queue: nothing has been started, stopped or paused yet, or the source is
// shut down.
DWORD CAudioMediaSource::GetSerialWorkQueue() {
  CLock lock(GetCriticalSection());
  return m_serialQueue;
}

// Throws when no queue can be allocated, so it is to be called inside ResultOfAction, and with the
// lock held because it may set m_serialQueue.
DWORD CAudioMediaSource::OperationQueue() {
  if (m_serialQueue == 0) {
    // A stop or pause before any start: its own serial queue, so operations
    // still run one at a time; the next start gives it up.
    DWORD queue = 0;
    CheckResult(MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_MULTITHREADED, &queue));
    m_serialQueue = queue;
  }
  return m_serialQueue;
}

void CAudioMediaSource::ReleaseSerialWorkQueue() {
  if (m_serialQueue == 0) return;
  (void)MFUnlockWorkQueue(std::exchange(m_serialQueue, 0));
}

void CAudioMediaSource::QueueSourceEvent(MediaEventType type, HRESULT status, const PROPVARIANT *value) {
  QueueMediaEvent(m_eventQueue, type, status, value);
}

// Passes a failure on as an MEError event. The answer is S_OK even when the event could not be
// queued, so callers learn nothing from it.
HRESULT CAudioMediaSource::ReportError(HRESULT hr) {
  (void)ResultOfAction([&] { QueueSourceEvent(MEError, hr, nullptr); });
  return S_OK;
}

void CAudioMediaSource::OnStart(IMFPresentationDescriptor *descriptor, const PROPVARIANT &position) {
  // A later Start moved the position meanwhile: this one is reported as a
  // seek to its own position.
  const bool seeked = position.vt == VT_I8 && position.hVal != m_startPosition;
  const MediaEventType source_event = seeked ? MESourceSeeked : MESourceStarted;
  const MediaEventType stream_event = seeked ? MEStreamSeeked : MEStreamStarted;
  const PROPVARIANT value = TimeValue(seeked ? position.hVal : m_startPosition);
  const HRESULT hr = ResultOfAction([&] { StartCore(descriptor, value, stream_event); });
  // A failed start is announced with the same event type as a successful one; only the status
  // tells them apart.
  if (FAILED(hr)) QueueSourceEvent(source_event, hr, nullptr);
  else QueueSourceEvent(source_event, S_OK, &value);
}

// Throws on failure, which OnStart turns into the event's status. The stream is announced and its
// buffers and position are set before the producer starts, because the producer may push data as
// soon as it has the sink.
void CAudioMediaSource::StartCore(IMFPresentationDescriptor *descriptor, const PROPVARIANT &value,
                                  MediaEventType stream_event) {
  CStreamSelectionCodes codes;
  codes.no_stream = kNoStreamDescriptor;
  codes.not_one_selected = kNotOneSelectedStream;
  codes.wrong_identifier = kWrongStreamIdentifier;
  codes.not_selected = kStreamNotSelected;
  CComPtr<IMFStreamDescriptor> stream_descriptor;
  GetSingleSelectedStream(descriptor, codes, stream_descriptor);

  // Has to be read before StartStream, which sets the flag: it decides whether the stream is
  // announced as new or as updated.
  const bool was_prepared = m_stream->IsPrepared();
  m_stream->StartStream(stream_descriptor);

  PROPVARIANT stream_value;
  PropVariantInit(&stream_value);
  stream_value.vt = VT_UNKNOWN;
  // The variant borrows this pointer without taking a reference, so it must not be passed to
  // PropVariantClear.
  stream_value.punkVal = static_cast<IMFMediaStream *>(m_stream);
  QueueSourceEvent(was_prepared ? MEUpdatedStream : MENewStream, S_OK, &stream_value);

  ThrowIfShutdown();
  m_stream->SetPosition(m_startPosition);
  // The multiplexer sets the producer before the source is used; without
  // one no audio could ever come.
  if (!m_producer) AtlThrow(MF_E_NOT_INITIALIZED);
  CheckResult(m_producer->Start(m_stream->Sink()));
  // Streaming is switched on and the stream event queued before delivery, so on a first start the
  // pipeline sees the start event ahead of any sample. The DeliverSamples call then serves what
  // was pushed in the meantime.
  m_stream->SetStreaming(kStreaming);
  m_stream->QueueStreamEvent(stream_event, S_OK, &value);
  m_stream->DeliverSamples();

  ThrowIfShutdown();
  SetShutdownState(kStreaming);
}

// A stream that was never started has nothing to stop, yet the source still answers with
// MESourceStopped. The producer is stopped before the queues are emptied, so bytes it pushes up to
// then are thrown away too. Pending requests are dropped without a sample.
void CAudioMediaSource::OnStop(DWORD) {
  if (m_stream->IsPrepared()) {
    ThrowIfShutdown();
    if (m_producer) CheckResult(m_producer->Stop());
    m_stream->EmptyQueues();
    m_stream->SetStreaming(kStopped);
    m_stream->QueueStreamEvent(MEStreamStopped, S_OK, nullptr);
  }
  // The serial queue stays: the next start gives it up.
  QueueSourceEvent(MESourceStopped, S_OK, nullptr);
}

// Stopping does not clear the prepared flag, so once a start has prepared the stream a pause is
// refused even after a stop. Before that it is simply acknowledged.
void CAudioMediaSource::OnPause() {
  if (m_stream->IsPrepared()) {
    ThrowIfShutdown();
    // This source cannot hold its position: a started one refuses.
    AtlThrow(E_NOTIMPL);
  }
  QueueSourceEvent(MESourcePaused, S_OK, nullptr);
}

// ---- the stream ----

CAudioMediaSource::CStream::CStream(CAudioMediaSource *owner) : m_owner(owner) {
  // Until SetFormat says otherwise, incoming bytes are taken to be in the output format and need
  // no converter.
  SetInputFormat(CAudioMediaSource::OutputFormat());
}

CAudioMediaSource::CStream::~CStream() {
  EmptyQueues();
  m_converter.Release();
  if (m_eventQueue) (void)m_eventQueue->Shutdown();
}

HRESULT CAudioMediaSource::CStream::Initialize() { return CreateEventQueue(); }

// IUnknown is answered with the same pointer as IMFMediaStream, so the stream keeps one COM
// identity. It does not answer for the source's own interface; GetMediaSource leads there.
HRESULT CAudioMediaSource::CStream::QueryInterface(REFIID iid, void **out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == uuid_of<IMFMediaEventGenerator>() || iid == uuid_of<IMFMediaStream>()) {
    *out = static_cast<IMFMediaStream *>(this);
  } else if (iid == IMultiplexerProduceAudioSink::iid) {
    *out = static_cast<IMultiplexerProduceAudioSink *>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// A reference to the stream keeps the whole source alive, which is why the source can own the
// stream through a raw pointer.
ULONG CAudioMediaSource::CStream::AddRef() { return m_owner->GetIdentity()->AddRef(); }

ULONG CAudioMediaSource::CStream::Release() { return m_owner->GetIdentity()->Release(); }

HRESULT CAudioMediaSource::CStream::GetMediaSource(IMFMediaSource **source) {
  if (source == nullptr) return E_POINTER;
  IMFMediaSource *owner = m_owner;
  owner->AddRef();
  *source = owner;
  return S_OK;
}

HRESULT CAudioMediaSource::CStream::GetStreamDescriptor(IMFStreamDescriptor **descriptor) {
  if (descriptor == nullptr) return E_POINTER;
  CLock lock(GetCriticalSection());
  *descriptor = nullptr;
  m_descriptor.CopyTo(descriptor);
  return S_OK;
}

HRESULT CAudioMediaSource::CStream::RequestSample(IUnknown *token) {
  // Keeps the source alive through the call, as releasing a token may drop the last outside
  // reference. Declared before the lock, so that the lock is released first. The sink methods
  // below do the same.
  CComPtr<IUnknown> keep(m_owner->GetIdentity());
  CLock lock(GetCriticalSection());
  // The pipeline hears of a refused or failed request on the source.
  HRESULT failure = ShutdownStateLocked();
  if (SUCCEEDED(failure) && (!m_prepared || m_streaming == kStopped)) failure = MF_E_MEDIA_SOURCE_WRONGSTATE;
  if (SUCCEEDED(failure)) {
    failure = ResultOfAction([&] {
      // A null token still counts as a request; its sample then carries no token.
      m_requests.emplace_back(token);
      DeliverSamples();
    });
  }
  if (SUCCEEDED(failure)) return S_OK;
  // A refused request therefore returns S_OK as long as the error event could be queued.
  return ResultOfAction([&] { m_owner->QueueSourceEvent(MEError, failure, nullptr); });
}

HRESULT CAudioMediaSource::CStream::SetFormat(const void *format) {
  if (format == nullptr) return E_POINTER;
  CComPtr<IUnknown> keep(m_owner->GetIdentity());
  CLock lock(GetCriticalSection());
  if (const HRESULT state = ShutdownStateLocked(); state < 0) return state;
  return ResultOfAction([&] {
    // The length of the caller's block is known only from its own header, so that is copied first
    // and cbSize is checked before more is read. With cbSize 0 the second copy takes 18 bytes;
    // with the 22 of WAVEFORMATEXTENSIBLE it takes 40, exactly the size of the local array.
    // Copying also avoids relying on the caller's alignment.
    WAVEFORMATEX header;
    std::memcpy(&header, format, sizeof(header));
    if (header.cbSize > kMaxExtraFormatBytes) AtlThrow(E_INVALIDARG);
    alignas(8) BYTE whole[sizeof(WAVEFORMATEXTENSIBLE)] = {};
    std::memcpy(whole, format, sizeof(WAVEFORMATEX) + header.cbSize);
    SetAudioFormat(*reinterpret_cast<const WAVEFORMATEX *>(whole));
  });
}

// S_FALSE means the bytes were taken but older audio had to be dropped to make room. An empty push
// is allowed, even with null data, and only gives delivery another try.
HRESULT CAudioMediaSource::CStream::PushData(ULONG flags, const BYTE *data, ULONG length) {
  if (data == nullptr && length != 0) return E_POINTER;
  CComPtr<IUnknown> keep(m_owner->GetIdentity());
  CLock lock(GetCriticalSection());
  // After the shutdown nothing would ever take the bytes.
  if (const HRESULT state = ShutdownStateLocked(); state < 0) return state;
  bool dropped = false;
  const HRESULT hr = ResultOfAction([&] { dropped = PushAudioData(flags != 0 ? 1 : 0, data, length); });
  return SUCCEEDED(hr) && dropped ? S_FALSE : hr;
}

void CAudioMediaSource::CStream::SetInputFormat(const WAVEFORMATEX &format) {
  // Cleared first so that extra bytes of a longer earlier format do not survive behind a shorter
  // one.
  std::memset(m_inputFormat, 0, sizeof(m_inputFormat));
  std::memcpy(m_inputFormat, &format, sizeof(WAVEFORMATEX) + std::min(format.cbSize, kMaxExtraFormatBytes));
}

// The checks, which may throw, come before the first change, so a refused descriptor leaves the
// stream as it was.
void CAudioMediaSource::CStream::StartStream(IMFStreamDescriptor *descriptor) {
  CComPtr<IMFMediaType> type;
  GetCurrentMediaType(descriptor, type);
  GUID major = GUID_NULL;
  CheckResult(type->GetMajorType(&major));
  if (major != MFMediaType_Audio) AtlThrow(kNotAudio);
  m_owner->ThrowIfShutdown();
  m_descriptor = descriptor;
  m_mediaType = type;
  SetInputFormat(CAudioMediaSource::OutputFormat());
  EmptyQueues();
  // The converter stays for the next format change to replace; what it
  // still held belongs to the earlier run.
  if (m_converter) (void)m_converter->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
  m_prepared = true;
}

void CAudioMediaSource::CStream::SetPosition(LONGLONG start_position) {
  const LONGLONG time = std::max<LONGLONG>(start_position, 0);
  LONGLONG frames = MFllMulDiv(time, kOutputRate, 10'000'000, 0);
  // Rounds up to the first frame that does not start before the requested time. At a rate of
  // 48,000, say, time 100 gives 0 frames, which lies before 100, so it becomes frame 1 at time
  // 208; time 10,000,000 gives exactly 48,000 and stays.
  if (MFllMulDiv(frames, 10'000'000, kOutputRate, 0) < time) ++frames;
  m_position = static_cast<std::uint64_t>(frames);
}

void CAudioMediaSource::CStream::EmptyQueues() {
  // Moved out first: releasing a token may call back into its owner.
  std::deque<CComPtr<IUnknown>> requests;
  // The local queue is destroyed on return, when the members are already empty and the byte count
  // is zero, so a call back in finds a consistent state.
  requests.swap(m_requests);
  m_blocks.clear();
  m_queuedBytes = 0;
}

// The output type is the stream's own format, so converted blocks and directly pushed ones can
// share one queue. The result is handed over only once the converter is fully set up. The calling
// thread needs COM initialized.
void CAudioMediaSource::CStream::CreateConverter(const WAVEFORMATEX &input, CComPtr<IMFTransform> &out) const {
  out.Release();
  CComPtr<IMFTransform> converter;
  CheckResult(CoCreateInstance(CLSID_CResamplerMediaObject, nullptr, CLSCTX_ALL, uuid_of<IMFTransform>(),
                               reinterpret_cast<void **>(&converter)));
  CComPtr<IMFMediaType> input_type;
  CreateAudioMediaType(input, input_type);
  CheckResult(converter->SetInputType(0, input_type, 0));
  CComPtr<IMFMediaType> output_type;
  CreateAudioMediaType(CAudioMediaSource::OutputFormat(), output_type);
  CheckResult(converter->SetOutputType(0, output_type, 0));
  CheckResult(converter->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
  out = converter;
}

void CAudioMediaSource::CStream::SetAudioFormat(const WAVEFORMATEX &format) {
  // Every division by the format's numbers, and the room kept for it, are
  // checked first: a refused format changes nothing.
  if (format.nChannels == 0 || format.nSamplesPerSec == 0 || format.nBlockAlign == 0 ||
      format.nAvgBytesPerSec == 0 || format.cbSize > kMaxExtraFormatBytes) {
    AtlThrow(E_INVALIDARG);
  }
  const WAVEFORMATEX &input = InputFormat();
  if (format.nChannels == input.nChannels && format.nSamplesPerSec == input.nSamplesPerSec &&
      format.wBitsPerSample == input.wBitsPerSample) {
    return;
  }
  const WAVEFORMATEX output = CAudioMediaSource::OutputFormat();
  const bool same_as_output = format.nChannels == output.nChannels && format.nSamplesPerSec == output.nSamplesPerSec &&
                              format.wBitsPerSample == output.wBitsPerSample;
  // The new converter first: a format the resampler refuses leaves the old
  // format and its converter as they were.
  CComPtr<IMFTransform> converter;
  if (!same_as_output) CreateConverter(format, converter);
  if (m_converter) {
    // The resampler holds back some input until it is drained. That tail belongs to the old format
    // and has to be queued before anything in the new one, or the audio would be lost or out of
    // order.
    CheckResult(m_converter->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0));
    DrainConverter();
    m_converter.Release();
    DeliverSamples();
  }
  SetInputFormat(format);
  // Null when the new format equals the output, which sends later pushes straight to the queue.
  // The new converter has seen no input, so its clock starts again at zero; delivered samples are
  // timed from m_position instead.
  m_converter = converter;
  m_converterTime = 0;
}

bool CAudioMediaSource::CStream::PushAudioData(BYTE flags, const BYTE *data, ULONG length) {
  bool dropped = false;
  if (length != 0) {
    if (m_converter) {
      CComPtr<IMFMediaBuffer> buffer;
      CheckResult(MFCreateMemoryBuffer(length, &buffer));
      BYTE *target = nullptr;
      CheckResult(buffer->Lock(&target, nullptr, nullptr));
      std::memcpy(target, data, length);
      CheckResult(buffer->Unlock());
      // A new memory buffer reports a length of zero, and the converter would find it empty
      // without this.
      CheckResult(buffer->SetCurrentLength(length));
      CComPtr<IMFSample> sample;
      CheckResult(MFCreateSample(&sample));
      CheckResult(sample->AddBuffer(buffer));
      // In units of 100 nanoseconds: 1,920 bytes at 192,000 bytes per second last 100,000 units,
      // or 10 milliseconds.
      const LONGLONG duration = MFllMulDiv(length, 10'000'000, InputFormat().nAvgBytesPerSec, 0);
      CheckResult(sample->SetSampleTime(m_converterTime));
      CheckResult(sample->SetSampleDuration(duration));
      CheckResult(m_converter->ProcessInput(0, sample, 0));
      m_converterTime += duration;
      // Emptied after each input, because a transform may refuse further input while it still has
      // output waiting.
      dropped = DrainConverter();
    } else {
      CBlock block;
      block.flags = flags;
      block.bytes.assign(data, data + length);
      dropped = QueueBlock(std::move(block));
    }
  }
  DeliverSamples();
  return dropped;
}

// Appends a block and returns true if old audio had to go to keep within kMaxQueuedBytes.
bool CAudioMediaSource::CStream::QueueBlock(CBlock block) {
  m_queuedBytes += block.Size();
  m_blocks.push_back(std::move(block));
  if (m_queuedBytes <= kMaxQueuedBytes) return false;
  // A pipeline that has taken nothing for seconds: the oldest frames go, in
  // whole frames, so that what stays starts on a frame as before.
  const std::size_t frame = CAudioMediaSource::OutputFormat().nBlockAlign;
  // Rounds the excess up to whole frames: with 4-byte frames, 10 bytes too many become 12, or 3
  // frames. If the oldest block holds only 8 bytes, the loop removes it and takes the other 4 from
  // the next one.
  std::size_t excess = (m_queuedBytes - kMaxQueuedBytes + frame - 1) / frame * frame;
  m_droppedFrames += excess / frame;
  while (excess != 0) {
    CBlock &oldest = m_blocks.front();
    const std::size_t taken = std::min(excess, oldest.Size());
    oldest.offset += taken;
    m_queuedBytes -= taken;
    excess -= taken;
    if (oldest.Size() == 0) m_blocks.pop_front();
  }
  return true;
}

// Moves the converter's available output into the block queue and returns true if any of it pushed
// out older audio. One sample with room for a second of output is reused for each round, so the
// bytes are copied out before the next.
bool CAudioMediaSource::CStream::DrainConverter() {
  bool dropped = false;
  const DWORD capacity = CAudioMediaSource::OutputFormat().nAvgBytesPerSec;
  CComPtr<IMFMediaBuffer> buffer;
  CheckResult(MFCreateMemoryBuffer(capacity, &buffer));
  CComPtr<IMFSample> sample;
  CheckResult(MFCreateSample(&sample));
  CheckResult(sample->AddBuffer(buffer));
  for (;;) {
    MFT_OUTPUT_DATA_BUFFER output{};
    output.dwStreamID = 0;
    output.pSample = sample;
    DWORD status = 0;
    const HRESULT hr = m_converter->ProcessOutput(0, 1, &output, &status);
    // The caller of ProcessOutput owns any event collection it returns, even when the call fails.
    if (output.pEvents != nullptr) output.pEvents->Release();
    // The normal way out, after ordinary input as well as after a drain command.
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return dropped;
    CheckResult(hr);
    DWORD length = 0;
    CheckResult(buffer->GetCurrentLength(&length));
    if (length != 0) {
      BYTE *bytes = nullptr;
      CheckResult(buffer->Lock(&bytes, nullptr, nullptr));
      CBlock block;
      block.bytes.assign(bytes, bytes + length);
      CheckResult(buffer->Unlock());
      dropped |= QueueBlock(std::move(block));
    }
    // The buffer must look empty again before the converter writes into it next time.
    CheckResult(buffer->SetCurrentLength(0));
  }
}

// Sends one sample per waiting request while there is also audio for it. Either side may arrive
// last, so it is called both when a request comes in and when data does.
void CAudioMediaSource::CStream::DeliverSamples() {
  const DWORD block_alignment = CAudioMediaSource::OutputFormat().nBlockAlign;
  while (m_streaming != kStopped && !m_requests.empty() && !m_blocks.empty()) {
    CBlock &block = m_blocks.front();
    if (block.Size() < block_alignment) {
      // Less than a frame: it waits for the bytes that complete it, at the
      // front of the next block.
      if (m_blocks.size() == 1) break;
      CBlock &next = m_blocks[1];
      // Bytes of the next block that were already used must go first, or they would end up in the
      // middle of the joined frame. Example with 4-byte frames: 2 left-over bytes put before 10
      // make 12, or 3 frames. m_queuedBytes stays as it is because bytes only move.
      next.bytes.erase(next.bytes.begin(), next.bytes.begin() + static_cast<std::ptrdiff_t>(next.offset));
      next.offset = 0;
      next.bytes.insert(next.bytes.begin(), block.bytes.begin() + static_cast<std::ptrdiff_t>(block.offset),
                        block.bytes.end());
      m_blocks.pop_front();
      continue;
    }
    // A large block is spread over several requests, and a partial frame at its end stays queued:
    // 10 bytes with 4-byte frames give 2 frames and leave 2 bytes.
    const auto frames = static_cast<UINT32>(std::min<std::size_t>(block.Size() / block_alignment, kMaxSampleFrames));
    const DWORD bytes = frames * block_alignment;

    CComPtr<IMFMediaBuffer> buffer;
    CheckResult(MFCreateMemoryBuffer(bytes, &buffer));
    BYTE *target = nullptr;
    CheckResult(buffer->Lock(&target, nullptr, nullptr));
    std::memcpy(target, block.bytes.data() + block.offset, bytes);
    CheckResult(buffer->Unlock());
    CheckResult(buffer->SetCurrentLength(bytes));
    CComPtr<IMFSample> sample;
    CheckResult(MFCreateSample(&sample));
    // Only a sample at the very start of the time line is marked as a discontinuity.
    if (m_position == 0) CheckResult(sample->SetUINT32(MFSampleExtension_Discontinuity, 1));
    CheckResult(sample->SetUINT32(MFSampleExtension_CleanPoint, 1));
    if (m_requests.front()) CheckResult(sample->SetUnknown(MFSampleExtension_Token, m_requests.front()));
    // Computed from the running frame count and not by adding up durations, so rounding does not
    // build up. At 48,000 frames per second, frame 3 is at 625, while three durations of 208 make
    // only 624.
    CheckResult(sample->SetSampleTime(MFllMulDiv(static_cast<LONGLONG>(m_position), 10'000'000, kOutputRate, 0)));
    CheckResult(sample->SetSampleDuration(MFllMulDiv(frames, 10'000'000, kOutputRate, 0)));
    CheckResult(sample->AddBuffer(buffer));

    m_position += frames;
    block.offset += bytes;
    m_queuedBytes -= bytes;
    if (m_eventQueue) {
      const HRESULT hr = m_eventQueue->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, sample);
      // An event queue that is already shut down is no error here: the sample is lost, and the
      // request and its bytes are used up as usual.
      if (FAILED(hr) && hr != MF_E_SHUTDOWN) AtlThrow(hr);
    }
    m_requests.pop_front();
    // Has to come last, as block refers to the front element and is invalid once that is removed.
    if (block.Size() == 0) m_blocks.pop_front();
  }
}

void CAudioMediaSource::CStream::QueueStreamEvent(MediaEventType type, HRESULT status, const PROPVARIANT *value) {
  QueueMediaEvent(m_eventQueue, type, status, value);
}

// The producer is told to stop before the queues and the converter it feeds are let go. With the
// state set to kStopped and the queues empty, DeliverSamples has nothing more to do.
void CAudioMediaSource::CStream::ShutdownStream() {
  // The producer's answer changes nothing here: the source is going.
  if (m_owner->m_producer) (void)m_owner->m_producer->Stop();
  m_descriptor.Release();
  m_mediaType.Release();
  EmptyQueues();
  m_converter.Release();
  m_streaming = kStopped;
  // Released, not shut down (see the source's Shutdown).
  m_eventQueue.Release();
}

}  // namespace DesktopCapture
