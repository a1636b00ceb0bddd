/*
 * Captures what an audio endpoint is playing, through WASAPI loopback, and offers it as a live
 * media source with one stream. Start and Stop only post operations to a serial work queue; the
 * start operation opens the device, announces the stream and arms a waitable timer. Sample
 * requests and timer ticks both end in DeliverSamples, which sends finished samples in request
 * order and otherwise posts a single compose operation to the capture queue; that operation fills
 * requests from device packets or with silence. A device that cannot be opened does not fail the
 * start: a non-fatal error is raised and the stream carries on without it. The source's lock
 * guards source and stream alike, and the stream lives on the source's reference count.
 */
#include "DesktopCapture/AudioOutputLoopback.h"

#include <cstring>
#include <new>
#include <utility>

#include "DesktopCapture/AudioFormat.h"
#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/ErrorInfo.h"
#include "DesktopCapture/MediaTypeText.h"
#include "DesktopCapture/MfUtilities.h"
#include "win/com/oleauto.h"
#include "win/kernel32/synch.h"
#include "win/kernel32/time.h"

namespace DesktopCapture {

using CSource = CAudioOutputLoopback::CMediaSource;
using CStream = CAudioOutputLoopback::CMediaSource::CStream;

namespace {

// The endpoint's mix format as a media type; the format is freed on every path.
void MixFormatType(IMMDevice *endpoint, CComPtr<IMFMediaType> &out) {
  // With no endpoint set this throws like a device failure, so CreatePresentationDescriptorCore
  // falls back to the default format for it too.
  if (endpoint == nullptr) AtlThrow(E_POINTER);
  CComPtr<IAudioClient> client;
  CheckResult(endpoint->Activate(IAudioClient::iid, CLSCTX_ALL, nullptr, reinterpret_cast<void **>(&client)));
  WAVEFORMATEX *mix = nullptr;
  CheckResult(client->GetMixFormat(&mix));
  struct CFree {
    WAVEFORMATEX *format;
    ~CFree() { CoTaskMemFree(format); }
  } free_mix{mix};
  CreateAudioMediaType(*mix, out);
}

// The token is how the requester matches a sample to its request. A null token leaves the
// attribute absent instead of storing a null.
void SetRequestToken(IMFSample *sample, IUnknown *token) {
  if (token != nullptr) CheckResult(sample->SetUnknown(MFSampleExtension_Token, token));
}

}  // namespace

// The fields depend on each other and must change together: 2 channels of 32 bits make a block of
// 8 bytes, and 48,000 blocks a second make 384,000 bytes a second. The 22 extra bytes are what
// WAVEFORMATEXTENSIBLE adds to WAVEFORMATEX, and the mask has one bit set for each of the two
// channels.
WAVEFORMATEXTENSIBLE CAudioOutputLoopback::DefaultFormat() {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = 2;
  f.Format.nSamplesPerSec = 48000;
  f.Format.nAvgBytesPerSec = 384000;
  f.Format.nBlockAlign = 8;
  f.Format.wBitsPerSample = 32;
  f.Format.cbSize = 22;
  f.Samples.wValidBitsPerSample = 32;
  f.dwChannelMask = 3;
  f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return f;
}

// ---- the compose operation ----

HRESULT CSource::CComposeSampleOperation::Run() {
  // Runs under the source's lock (the operation callback takes it).
  CComPtr<IUnknown> hold(sourceHold);
  // An item that was reset has no source left, so a late run does nothing and succeeds. Otherwise
  // the local hold keeps the source alive until this call returns, even if the item loses its own
  // reference meanwhile.
  if (source == nullptr) return S_OK;
  source->GetStream().ComposeSamples();
  return S_OK;
}

HRESULT CSource::CComposeSampleOperation::OnError(HRESULT hr) {
  return source != nullptr ? source->ReportError(hr) : S_OK;
}

// The reference moves to a local first, so both fields are already empty when it is released. That
// release may be the last one and destroy the source.
void CSource::CComposeSampleOperation::ResetPoolItem() {
  source = nullptr;
  CComPtr<IUnknown> hold;
  hold.Attach(sourceHold.Detach());
}

// ---- the source ----

CSource::CMediaSource() = default;
CSource::~CMediaSource() = default;

// The steps stop at the first failure and leave later members unset, which is why FinalRelease
// tests the stream and the event queue before using them.
HRESULT CSource::FinalConstruct() {
  if (const HRESULT hr = CreateOperationCallback(); FAILED(hr)) return hr;
  if (const HRESULT hr = CreateEventQueue(); FAILED(hr)) return hr;
  m_stream = new (std::nothrow) CStream(this);
  if (m_stream == nullptr) return E_OUTOFMEMORY;
  return m_stream->Initialize();
}

// The capture is stopped under the lock, but the lock's scope ends before the stream is deleted.
// After a Shutdown the second StopCapture finds its members already emptied. A failure here has no
// caller to go to and is discarded.
void CSource::FinalRelease() {
  ReleaseOperationCallback();
  if (m_stream != nullptr) {
    CLock lock(GetCriticalSection());
    (void)ResultOfAction([&] { m_stream->StopCapture(); });
  }
  ReleaseSerialWorkQueue();
  delete m_stream;
  m_stream = nullptr;
  m_presentationDescriptor.Release();
  m_endpoint.Release();
  if (m_eventQueue) (void)m_eventQueue->Shutdown();
  m_eventQueue.Release();
}

HRESULT CSource::_InternalQueryInterface(REFIID iid, void **out) {
  return AtlQueryInterfaces<CMediaSource, IMFMediaSource, IMFMediaEventGenerator>(this, iid, out);
}

HRESULT CSource::GetCharacteristics(DWORD *characteristics) {
  // Neither pausing nor seeking is among the flags, in keeping with Pause, which answers
  // E_NOTIMPL.
  if (characteristics == nullptr) return E_POINTER;
  *characteristics = MFMEDIASOURCE_IS_LIVE | MFMEDIASOURCE_DOES_NOT_USE_NETWORK;
  return S_OK;
}

HRESULT CSource::CreatePresentationDescriptor(IMFPresentationDescriptor **descriptor) {
  if (descriptor == nullptr) return E_POINTER;
  *descriptor = nullptr;
  // The result is built in a local, so on failure the caller's pointer stays null.
  CComPtr<IMFPresentationDescriptor> copy;
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return MF_E_SHUTDOWN;
  const HRESULT hr = ResultOfAction([&] { CreatePresentationDescriptorCore(copy); });
  if (FAILED(hr)) return hr;
  *descriptor = copy.Detach();
  return S_OK;
}

// The descriptor is built on first use and kept; each caller gets a clone, so changing the stream
// selection on it leaves the kept one as it was. The caller holds the lock.
void CSource::CreatePresentationDescriptorCore(CComPtr<IMFPresentationDescriptor> &out) {
  out.Release();
  if (!m_presentationDescriptor) {
    CComPtr<IMFMediaType> type;
    // A missing or failing endpoint must not stop the host from getting a descriptor, so the
    // failure is kept as a value and the default format takes the place of the mix format.
    const HRESULT failure = ResultOfAction([&] { MixFormatType(m_endpoint, type); });
    if (FAILED(failure)) {
      const WAVEFORMATEXTENSIBLE fallback = DefaultFormat();
      CreateAudioMediaType(fallback.Format, type);
    }
    CComPtr<IMFStreamDescriptor> stream;
    CreateStreamDescriptor(type, stream);
    CComPtr<IMFMediaTypeHandler> handler;
    CheckResult(stream->GetMediaTypeHandler(&handler));
    // StartCapture later reads the current type back from this descriptor, so one has to be set
    // here.
    CheckResult(handler->SetCurrentMediaType(type));
    // Present only after a failure, so its absence means the format came from the device. The
    // HRESULT is stored by its bits: with no endpoint set, E_POINTER is kept as 0x80004003.
    if (FAILED(failure)) CheckResult(stream->SetUINT32(MF_SD_LOOPBACK_ENDPOINT_STATUS, static_cast<UINT32>(failure)));
    CComPtr<IMFPresentationDescriptor> presentation;
    DesktopCapture::CreatePresentationDescriptor(stream, presentation);
    // OnStart requires exactly one selected stream; selecting it here lets a host pass the
    // descriptor back unchanged.
    CheckResult(presentation->SelectStream(0));
    m_presentationDescriptor = presentation;
  }
  CheckResult(m_presentationDescriptor->Clone(&out));
}

HRESULT CSource::Start(IMFPresentationDescriptor *descriptor, const GUID *time_format,
                       const PROPVARIANT *start_position) {
  // Arguments are checked before the lock is taken. Success from this method means only that the
  // operation was posted; the outcome of the start itself arrives as an event.
  if (const HRESULT hr = CheckStartArguments(descriptor, time_format, start_position); FAILED(hr)) return hr;
  CLock lock(GetCriticalSection());
  if (const HRESULT state = ShutdownStateLocked(); state < 0) return state;
  return ResultOfAction([&] {
    // A start with no stop since gives its queue up, so none stays locked
    // behind the source.
    ReleaseSerialWorkQueue();
    // If this throws, the old queue is already gone and the held number is 0, so a following Stop
    // allocates its own.
    AllocateSerialWorkQueue();
    PostSourceOperation<CSourceStartOperationT>(this, m_serialQueue, descriptor, start_position);
  });
}

HRESULT CSource::Stop() {
  CLock lock(GetCriticalSection());
  if (const HRESULT state = ShutdownStateLocked(); state < 0) return state;
  return ResultOfAction([&] {
    // Before the first start or after a stop no queue is held: the stop
    // still runs, on a queue of its own that it gives back.
    if (m_serialQueue == 0) AllocateSerialWorkQueue();
    // The queue goes in twice: as the place to run, and as the value OnStop compares with the
    // queue held by then. If queue 5 carries the stop and a new start has since taken queue 6,
    // OnStop(5) leaves 6 locked.
    PostSourceOperation<CSourceStopOperationT>(this, m_serialQueue, m_serialQueue);
  });
}

HRESULT CSource::Pause() { return E_NOTIMPL; }

HRESULT CSource::Shutdown() {
  CLock lock(GetCriticalSection());
  if (const HRESULT state = ShutdownStateLocked(); state < 0) return state;
  // Set before the teardown, so operations already posted hit ThrowIfShutdown once they get the
  // lock, and a second Shutdown returns at the check above.
  SetShutdownState(MF_E_SHUTDOWN);
  return ResultOfAction([&] {
    // A failure to stop the capture is held back until the descriptor, the event queue and the
    // serial queue have been given up, and only then reported.
    const HRESULT capture = ResultOfAction([&] { m_stream->StopCapture(); });
    m_presentationDescriptor.Release();
    if (m_eventQueue) (void)m_eventQueue->Shutdown();
    ReleaseSerialWorkQueue();
    CheckResult(capture);
  });
}

// Only descriptors built and devices opened after this call see the new endpoint; a presentation
// descriptor already kept retains its format.
void CSource::SetEndpoint(IMMDevice *endpoint) {
  CLock lock(GetCriticalSection());
  m_endpoint = endpoint;
}

DWORD CSource::GetSerialWorkQueue() {
  CLock lock(GetCriticalSection());
  return m_serialQueue;
}

// The start position is ignored, since live audio has no place to seek to. The stream is announced
// before its timer is armed, and the source reports itself started last, so a throw on the way
// leaves the state unchanged.
void CSource::OnStart(IMFPresentationDescriptor *descriptor, const PROPVARIANT &) {
  CStreamSelectionCodes codes;
  codes.no_stream = CAudioOutputLoopback::kNoStreamDescriptor;
  codes.not_one_selected = CAudioOutputLoopback::kNotOneSelectedStream;
  codes.wrong_identifier = CAudioOutputLoopback::kWrongStreamIdentifier;
  codes.not_selected = CAudioOutputLoopback::kStreamNotSelected;
  CComPtr<IMFStreamDescriptor> stream_descriptor;
  GetSingleSelectedStream(descriptor, codes, stream_descriptor);

  bool was_started = false;
  m_stream->StartCapture(stream_descriptor, was_started);

  PROPVARIANT stream_value;
  PropVariantInit(&stream_value);
  stream_value.vt = VT_UNKNOWN;
  // The variant borrows the stream pointer without taking a reference, so it must not be cleared
  // afterwards; PropVariantClear would release a reference nobody added.
  stream_value.punkVal = static_cast<IMFMediaStream *>(m_stream);
  // StopStreaming leaves the capture marked as started, so start, stop, start raises MENewStream
  // the first time and MEUpdatedStream the second.
  QueueSourceEvent(was_started ? MEUpdatedStream : MENewStream, S_OK, &stream_value);

  m_stream->ArmTimer();
  // The shutdown code and the started or stopped state share one value. Without this check the
  // next line would overwrite a shutdown and bring the source back.
  ThrowIfShutdown();
  SetShutdownState(kStarted);
  QueueSourceEvent(MESourceStarted, S_OK, nullptr);
}

void CSource::OnStop(DWORD queue) {
  // A stop before the first start raises no stream event, only the source's MESourceStopped.
  if (m_stream->CaptureStarted()) {
    ThrowIfShutdown();
    m_stream->StopStreaming();
  }
  // Only the queue this stop was posted to: a start since holds a new one.
  if (queue != 0 && m_serialQueue == queue) {
    // Cleared before the unlock, so that if the unlock throws, the number is not left behind to be
    // unlocked a second time.
    m_serialQueue = 0;
    CheckResult(MFUnlockWorkQueue(queue));
  }
  ThrowIfShutdown();
  SetShutdownState(kStopped);
  QueueSourceEvent(MESourceStopped, S_OK, nullptr);
}

void CSource::QueueSourceEvent(MediaEventType type, HRESULT status, const PROPVARIANT *value) {
  QueueMediaEvent(m_eventQueue, type, status, value);
}

// The queue is chosen on the source and then used by the next call, so both belong under one hold
// of the lock; otherwise another post could change the queue in between.
void CSource::PostOperation(DWORD queue, IQueuedOperation *operation) {
  SetWorkQueue(queue);
  (void)QueueOperation(operation);  // false: the media platform is going away
}

// The failure travels in the MEError event, so the answer is S_OK: the error counts as handled.
HRESULT CSource::ReportError(HRESULT hr) {
  (void)ResultOfAction([&] { QueueSourceEvent(MEError, hr, nullptr); });
  return S_OK;
}

void CSource::AllocateSerialWorkQueue() {
  DWORD queue = 0;
  // A serial queue on top of the multithreaded one runs its operations one at a time in posting
  // order, so a stop posted behind a start on the same queue cannot overtake it.
  CheckResult(MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_MULTITHREADED, &queue));
  m_serialQueue = queue;
}

void CSource::ReleaseSerialWorkQueue() {
  if (m_serialQueue == 0) return;
  (void)MFUnlockWorkQueue(std::exchange(m_serialQueue, 0));
}

// ---- the stream ----

CStream::CStream(CMediaSource *owner) : m_owner(owner) {}

CStream::~CStream() {
  EmptyRequests();
  if (m_eventQueue) (void)m_eventQueue->Shutdown();
}

HRESULT CStream::Initialize() { return CreateEventQueue(); }

HRESULT CStream::QueryInterface(REFIID iid, void **out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The stream shares the source's count but is a separate COM identity: asking it for
  // IMFMediaSource fails, and GetMediaSource is the way to the source.
  if (!(iid == IID_IUnknown || iid == uuid_of<IMFMediaEventGenerator>() || iid == uuid_of<IMFMediaStream>())) {
    return E_NOINTERFACE;
  }
  *out = static_cast<IMFMediaStream *>(this);
  AddRef();
  return S_OK;
}

// Counting on the source means that a reference to the stream keeps the source alive. The stream
// is deleted by the source's FinalRelease, not by its own Release.
ULONG CStream::AddRef() { return m_owner->GetIdentity()->AddRef(); }

ULONG CStream::Release() { return m_owner->GetIdentity()->Release(); }

HRESULT CStream::GetMediaSource(IMFMediaSource **source) {
  if (source == nullptr) return E_POINTER;
  IMFMediaSource *owner = m_owner;
  owner->AddRef();
  *source = owner;
  return S_OK;
}

HRESULT CStream::GetStreamDescriptor(IMFStreamDescriptor **descriptor) {
  if (descriptor == nullptr) return E_POINTER;
  CLock lock(GetCriticalSection());
  *descriptor = nullptr;
  m_descriptor.CopyTo(descriptor);
  return S_OK;
}

HRESULT CStream::RequestSample(IUnknown *token) {
  // Declared before the lock and therefore destroyed after it: should this be the last reference,
  // the source goes away only once its lock has been left.
  CComPtr<IUnknown> keep(m_owner->GetIdentity());
  CLock lock(GetCriticalSection());
  if (const HRESULT state = ShutdownStateLocked(); state < 0) return state;
  if (!m_captureStarted || m_streaming == 0) return MF_E_MEDIA_SOURCE_WRONGSTATE;
  return ResultOfAction([&] {
    // The request joins the end of the queue without a sample. DeliverSamples sends only from the
    // front, so requests are answered in the order they came.
    m_requests.push_back(CRequest{CComPtr<IUnknown>(token), nullptr});
    DeliverSamples();
  });
}

LONGLONG CStream::Now() const {
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  return m_timestamps.Now(counter.QuadPart);
}

// Only the first successful start opens the device and makes the queue, timer, callback and pool;
// later ones just take over the descriptor and type. If a step throws, the capture stays unmarked,
// and the next start repeats the setup but reuses whatever was already made.
void CStream::StartCapture(IMFStreamDescriptor *descriptor, bool &was_started) {
  CComPtr<IMFMediaType> type;
  GetCurrentMediaType(descriptor, type);
  GUID major = GUID_NULL;
  CheckResult(type->GetMajorType(&major));
  if (major != MFMediaType_Audio) AtlThrow(CAudioOutputLoopback::kNotAudio);
  m_owner->ThrowIfShutdown();
  m_descriptor = descriptor;
  m_mediaType = type;
  if (!m_captureStarted) {
    UINT32 block = 0;
    UINT32 rate = 0;
    CheckResult(type->GetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, &block));
    CheckResult(type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate));
    m_blockAlignment = block;
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    // Must come before SetUpDevice, which calls Now and so needs the counter frequency.
    m_timestamps.Reset(rate, frequency.QuadPart);
    CSupportErrorInfoBase::CTextErrorContext context(AudioMediaTypeToText(type));
    if (m_captureQueue == 0) {
      DWORD task = 0;
      DWORD queue = 0;
      // Locked once here and unlocked at the end of StopCapture. The class name puts the threads
      // under the multimedia scheduler, so capture work runs ahead of ordinary work.
      CheckResult(MFLockSharedWorkQueue(u"Capture", 0, &task, &queue));
      m_captureQueue = queue;
    }
    if (m_timer == nullptr) {
      // An auto-reset timer: each expiry satisfies one wait, which suits QueueTimerWait keeping a
      // single wait pending.
      m_timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
      if (m_timer == nullptr) AtlThrowLastWin32();
    }
    if (!m_timerCallback) {
      CComObject<CTimerCallback> *callback = nullptr;
      CheckResult(CTimerCallback::CreateInstance(&callback));
      m_timerCallback = callback;
    }
    m_timerCallback->Bind(this, &CStream::OnTimer);
    m_timerCallback->BindQueue(0, m_captureQueue);
    if (!m_pool) {
      CComObject<CComposePool> *pool = nullptr;
      CheckResult(CComposePool::CreateInstance(&pool));
      m_pool = pool;
      m_pool->Initialize(CAudioOutputLoopback::kComposePoolSize);
    }
    SetUpDevice();
  }
  was_started = m_captureStarted;
  m_captureStarted = true;
  // Requests left from before this start are dropped without a sample.
  EmptyRequests();
}

// Failures in here are stored in the capture status instead of thrown. The client members are set
// only after the last step has succeeded, so NextPacketFrames never meets a half-opened device.
void CStream::SetUpDevice() {
  m_devicePeriod = 0;
  const HRESULT hr = ResultOfAction([&] {
    CComPtr<IMFAudioMediaType> audio;
    CheckResult(m_mediaType->QueryInterface(uuid_of<IMFAudioMediaType>(), reinterpret_cast<void **>(&audio)));
    const WAVEFORMATEX *format = audio->GetAudioFormat();
    if (format == nullptr) AtlThrow(E_UNEXPECTED);
    CSupportErrorInfoBase::CTextErrorContext format_context(WaveFormatToText(format));
    IMMDevice *endpoint = m_owner->Endpoint();
    if (endpoint == nullptr) AtlThrow(E_POINTER);
    CComPtr<IAudioClient> client;
    CheckResult(endpoint->Activate(IAudioClient::iid, CLSCTX_ALL, nullptr, reinterpret_cast<void **>(&client)));
    REFERENCE_TIME period = 0;
    CheckResult(client->GetDevicePeriod(&period, nullptr));
    m_devicePeriod = period;
    // Recorded before the steps that may still fail, so silence keeps the device's real period
    // even when the client cannot be initialized.
    m_timestamps.SetPeriod(period, Now());
    WAVEFORMATEX *mix = nullptr;
    CheckResult(client->GetMixFormat(&mix));
    // The mix format is read only to describe it in errors; the client is initialized with the
    // stream's own format.
    CSupportErrorInfoBase::CTextErrorContext mix_context(WaveFormatToText(mix));
    CoTaskMemFree(mix);
    // Loopback exists only in shared mode. Zero for the buffer duration leaves the size to the
    // audio engine, and packets are polled by the timer instead of an event.
    CheckResult(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0, format, nullptr));
    CComPtr<IAudioCaptureClient> capture;
    CheckResult(client->GetService(IAudioCaptureClient::iid, reinterpret_cast<void **>(&capture)));
    CheckResult(client->Start());
    m_audioClient = client;
    m_captureClient = capture;
  });
  m_captureStatus = hr;
  if (SUCCEEDED(hr)) return;
  m_captureClient.Release();
  m_audioClient.Release();
  // Silence only from here; a period never read counts as the usual one, so
  // the silence keeps a cadence and a size.
  if (m_devicePeriod <= 0) {
    m_timestamps.SetPeriod(0, Now());
    m_devicePeriod = m_timestamps.Period();
  }
  QueueStreamEvent(MENonFatalError, hr, nullptr);
}

void CStream::ArmTimer() {
  m_owner->ThrowIfShutdown();
  // Set before DeliverSamples at the end, which posts no compose operation while this is 0;
  // RequestSample refuses requests on the same value.
  m_streaming = 2;
  QueueStreamEvent(MEStreamStarted, S_OK, nullptr);
  const PROPVARIANT zero = TimeValue(0);
  QueueStreamEvent(MEStreamTick, S_OK, &zero);
  // The first tick half a period after arming, then every half period.
  LARGE_INTEGER due{};
  // A negative due time is relative and counts 100 ns units, while the repeat interval is in
  // milliseconds. For a 10 ms period of 100,000 units the first tick is due at -50,000, or 5 ms,
  // and 100,000 / 20,000 gives 5 ms between ticks. The division truncates, and a period under
  // 20,000 would give 0, which makes the timer fire just once.
  due.QuadPart = -(m_devicePeriod / 2);
  if (!SetWaitableTimer(m_timer, &due, static_cast<LONG>(m_devicePeriod / 20'000), nullptr, nullptr, FALSE)) {
    AtlThrowLastWin32();
  }
  QueueTimerWait();
  DeliverSamples();
}

void CStream::QueueTimerWait() {
  // One wait at a time: a start without a stop between finds one pending.
  if (m_timer == nullptr || m_timerKey != 0) return;
  CComPtr<IMFAsyncResult> result;
  // The result carries the stream as its object, so a pending wait holds a reference to the source
  // until it fires or is cancelled.
  CheckResult(MFCreateAsyncResult(static_cast<IMFMediaStream *>(this), m_timerCallback, nullptr, &result));
  MFWORKITEM_KEY key = 0;
  if (PutWaitingWorkItem(m_timer, result, &key)) m_timerKey = key;
}

void CStream::OnTimer(IMFAsyncCallback *, IMFAsyncResult *) {
  CLock lock(GetCriticalSection());
  // This wait is used up; unless the key is cleared, QueueTimerWait takes it for one still pending
  // and the ticks end.
  m_timerKey = 0;
  // Zero means StopCapture ran while this callback was waiting for the lock.
  if (m_captureQueue == 0) return;
  // The next wait is queued before delivery, so a throw in DeliverSamples does not end the ticks.
  QueueTimerWait();
  DeliverSamples();
}

// Sends finished samples from the front and stops at the first unfilled request, for which it
// makes sure one compose operation is under way. The caller holds the lock.
void CStream::DeliverSamples() {
  while (!m_requests.empty()) {
    if (m_requests.front().sample) {
      CComPtr<IMFSample> sample = m_requests.front().sample;
      m_requests.pop_front();
      if (m_eventQueue) {
        const HRESULT hr = m_eventQueue->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, sample);
        // A shutdown of the event queue is no error here: the sample is simply let go.
        if (FAILED(hr) && hr != MF_E_SHUTDOWN) AtlThrow(hr);
      }
      continue;
    }
    if (m_captureStarted && m_streaming != 0 && !m_composeInFlight && m_pool) {
      CComPtr<CComObject<CComposeSampleOperation>> operation;
      m_pool->Acquire(operation);
      if (!operation) AtlThrow(E_OUTOFMEMORY);
      operation->sourceHold = m_owner->GetIdentity();
      operation->source = m_owner;
      // Marks the one operation allowed at a time. ComposeSamples clears it, so requests and ticks
      // arriving until then post no second one.
      m_composeInFlight = operation;
      m_owner->PostOperation(m_captureQueue, static_cast<IQueuedOperation *>(operation.p));
    }
    break;
  }
}

void CStream::ComposeSamples() {
  // Empty when StopCapture ran after the operation was posted; nothing may touch the device then.
  if (!m_composeInFlight) return;
  // Cleared before the work, so the DeliverSamples call at the end can post the next operation for
  // requests still unfilled.
  m_composeInFlight.Release();
  if (!m_mediaType) {
    DeliverSamples();
    return;
  }
  const std::size_t pending = m_requests.size();
  bool filled_any = false;
  for (std::size_t i = 0; i < pending && i < m_requests.size(); ++i) {
    CRequest &request = m_requests[i];
    if (request.sample) continue;
    bool filled = false;
    // A packet the time line drops does not answer the request: the next
    // one is read at once. Behind a resynchronisation, one packet dropped a
    // pass while silence answered the request would keep the capture as far
    // behind as it was, and the stream silent, for good.
    for (UINT32 frames = NextPacketFrames(); frames != 0; frames = NextPacketFrames()) {
      bool dropped = false;
      filled = ReadPacket(request, dropped);
      if (filled || !dropped) break;
    }
    // With neither a packet nor silence due, later requests would fare no better, so the pass
    // ends.
    if (!filled && (!m_silenceFill || !ComposeSilence(request))) break;
    filled_any = true;
  }
  // When nothing was filled no operation is posted from here, which avoids spinning on an idle
  // device; the next timer tick or request tries again.
  if (filled_any) DeliverSamples();
}

UINT32 CStream::NextPacketFrames() {
  if (FAILED(m_captureStatus) || !m_captureClient) return 0;
  UINT32 frames = 0;
  const HRESULT hr = m_captureClient->GetNextPacketSize(&frames);
  // A lost device is remembered in the status, so the event is raised once and later calls return
  // 0 at the top. Other failures are thrown.
  if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
    m_captureStatus = hr;
    QueueStreamEvent(MENonFatalError, hr, nullptr);
    return 0;
  }
  CheckResult(hr);
  return frames;
}

// Returns true when the request got its sample. False with dropped set means a packet was consumed
// but rejected by the time line, so the caller reads on; false without it means there was nothing
// to use.
bool CStream::ReadPacket(CRequest &request, bool &dropped) {
  dropped = false;
  BYTE *data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  UINT64 position = 0;
  UINT64 qpc = 0;
  const HRESULT got = m_captureClient->GetBuffer(&data, &frames, &flags, &position, &qpc);
  CheckResult(got);
  // This is a success code and passes CheckResult. No packet was handed out, so the check stands
  // before the guard that would give one back.
  if (got == AUDCLNT_S_BUFFER_EMPTY) return false;
  // The packet goes back to the client on every path, failures included.
  struct CReleaseBuffer {
    IAudioCaptureClient *client;
    UINT32 frames;
    bool done = false;
    void Release() {
      // Set first, so a ReleaseBuffer that fails and throws is not called again by the destructor.
      done = true;
      CheckResult(client->ReleaseBuffer(frames));
    }
    ~CReleaseBuffer() {
      if (!done) (void)client->ReleaseBuffer(frames);
    }
  } release{m_captureClient, frames};

  // Frames times bytes per frame: 480 frames of the default 8-byte format make 3,840 bytes.
  const DWORD bytes = frames * m_blockAlignment;
  if (bytes == 0 || data == nullptr) {
    release.Release();
    return false;
  }
  CComPtr<IMFMediaBuffer> buffer;
  CheckResult(MFCreateMemoryBuffer(bytes, &buffer));
  BYTE *target = nullptr;
  CheckResult(buffer->Lock(&target, nullptr, nullptr));
  std::memcpy(target, data, bytes);
  CheckResult(buffer->Unlock());
  CheckResult(buffer->SetCurrentLength(bytes));
  // The bytes are copied by now, so the device's buffer goes back before the sample is built, and
  // a packet dropped below is already consumed.
  release.Release();

  bool discontinuity = (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0;
  // WASAPI reports the packet's counter time already in 100 ns units, so it goes in without the
  // tick conversion that Now makes.
  if (m_timestamps.UpdateTimestamps(discontinuity, position, static_cast<LONGLONG>(qpc), frames, Now(),
                                    GetTickCount64()) == CTimestampTracker::Decision::kDrop) {
    dropped = true;
    return false;
  }
  CComPtr<IMFSample> sample;
  CheckResult(MFCreateSample(&sample));
  if (discontinuity) CheckResult(sample->SetUINT32(MFSampleExtension_Discontinuity, 1));
  CheckResult(sample->SetUINT32(MFSampleExtension_CleanPoint, 1));
  SetRequestToken(sample, request.token);
  CheckResult(sample->SetSampleTime(m_timestamps.LastSampleTime()));
  CheckResult(sample->SetSampleDuration(m_timestamps.LastDuration()));
  CheckResult(sample->AddBuffer(buffer));
  request.sample = sample;
  return true;
}

bool CStream::ComposeSilence(CRequest &request) {
  // An empty answer means no silence is due yet; the request then stays queued for a later pass.
  const auto silence = m_timestamps.ComposeSilence(Now());
  if (!silence) return false;
  UINT32 rate = 0;
  UINT32 block = 0;
  CheckResult(m_mediaType->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate));
  CheckResult(m_mediaType->GetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, &block));
  const DWORD bytes = CTimestampTracker::SilenceBytes(silence->duration, rate, block);
  CComPtr<IMFMediaBuffer> buffer;
  CheckResult(MFCreateMemoryBuffer(bytes, &buffer));
  BYTE *target = nullptr;
  CheckResult(buffer->Lock(&target, nullptr, nullptr));
  if (bytes != 0) std::memset(target, 0, bytes);
  CheckResult(buffer->Unlock());
  CheckResult(buffer->SetCurrentLength(bytes));
  CComPtr<IMFSample> sample;
  CheckResult(MFCreateSample(&sample));
  CheckResult(sample->SetUINT32(MFSampleExtension_Discontinuity, silence->discontinuity ? 1 : 0));
  CheckResult(sample->SetUINT32(MFSampleExtension_CleanPoint, 1));
  // Lets a consumer tell made-up silence from a captured packet that happens to be quiet.
  CheckResult(sample->SetUINT32(MFSampleExtension_LoopbackSilence, 1));
  SetRequestToken(sample, request.token);
  CheckResult(sample->SetSampleTime(silence->time));
  CheckResult(sample->SetSampleDuration(silence->duration));
  CheckResult(sample->AddBuffer(buffer));
  request.sample = sample;
  return true;
}

// Pauses delivery but keeps the device client, timer handle, capture queue and pool for the next
// start. A compose operation still on its way finds no requests and fills nothing.
void CStream::StopStreaming() {
  if (const MFWORKITEM_KEY key = std::exchange(m_timerKey, 0); key != 0) (void)MFCancelWorkItem(key);
  if (m_timer != nullptr) CancelWaitableTimer(m_timer);
  EmptyRequests();
  m_streaming = 0;
  QueueStreamEvent(MEStreamStopped, S_OK, nullptr);
}

void CStream::StopCapture() {
  // Cleared first, so an operation already posted returns at the top of ComposeSamples.
  m_composeInFlight.Release();
  EmptyRequests();
  m_streaming = 0;
  // The wait is cancelled before its timer handle is closed below, since a pending wait must not
  // outlive the handle.
  if (const MFWORKITEM_KEY key = std::exchange(m_timerKey, 0); key != 0) (void)MFCancelWorkItem(key);
  if (m_timer != nullptr) {
    CancelWaitableTimer(m_timer);
    CloseHandle(std::exchange(m_timer, nullptr));
  }
  // The callback may outlive this call in a late tick; unbinding cuts its link to the stream.
  if (m_timerCallback) m_timerCallback->Unbind();
  m_timerCallback.Release();
  m_captureClient.Release();
  if (m_audioClient) (void)m_audioClient->Stop();
  m_audioClient.Release();
  if (m_pool) {
    m_pool->ReleaseItemResources();
    m_pool.Release();
  }
  // The number is zeroed under the lock, which OnTimer checks, but the unlock waits until the end:
  // it may throw, and by then the rest has been given up.
  const DWORD queue = std::exchange(m_captureQueue, 0);
  m_descriptor.Release();
  m_mediaType.Release();
  ShutdownEventQueue();
  if (queue != 0) CheckResult(MFUnlockWorkQueue(queue));
}

void CStream::EmptyRequests() {
  // Moved out first: releasing a token may call back into its owner.
  std::deque<CRequest> requests;
  requests.swap(m_requests);
}

void CStream::QueueStreamEvent(MediaEventType type, HRESULT status, const PROPVARIANT *value) {
  QueueMediaEvent(m_eventQueue, type, status, value);
}

// ---- activation ----

HRESULT CAudioOutputLoopback::CActivate::CreateActivatedObject(CComPtr<IUnknown> &object) {
  CComObject<CMediaSource> *source = nullptr;
  if (const HRESULT hr = CComObject<CMediaSource>::CreateInstance(&source); FAILED(hr)) return hr;
  // A newly created object has no references; this takes the first, and from here on the source is
  // released on any way out.
  CComPtr<IUnknown> hold(static_cast<IMFMediaSource *>(source));
  // Set before the source is handed out, so the first presentation descriptor is built from this
  // endpoint's format.
  source->SetEndpoint(Context().endpoint);
  object = hold;
  return S_OK;
}

}  // namespace DesktopCapture
