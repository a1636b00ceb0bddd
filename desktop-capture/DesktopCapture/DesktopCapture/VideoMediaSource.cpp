/*
 * Implements a live Media Foundation source with a single video stream, whose samples are pushed
 * in through InjectSample instead of being read from anywhere. Start, Stop and Pause only check
 * and post an operation to a serial work queue; OnStart, OnStop and OnPause do the work and report
 * it as events. In the stream, injected samples and pipeline requests wait in two queues, are
 * paired oldest first and leave as MEMediaSample events. SetMediaType has to come before the first
 * presentation descriptor, and a start before any sample is accepted. Source and stream share one
 * reference count, so they live and die together.
 */
#include "DesktopCapture/VideoMediaSource.h"

#include <algorithm>
#include <new>

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/EngineFunctions.h"
#include "DesktopCapture/MfUtilities.h"
#include "win/com/oleauto.h"
#include "win/kernel32/synch.h"

namespace DesktopCapture {

// ---- the source ----

CVideoMediaSource::CVideoMediaSource() = default;

CVideoMediaSource::~CVideoMediaSource() = default;

HRESULT CVideoMediaSource::CreateInstance(CComObject<CVideoMediaSource> **out) {
  return CComObject<CVideoMediaSource>::CreateInstance(out);
}

HRESULT CVideoMediaSource::FinalConstruct() {
  if (const HRESULT hr = CreateOperationCallback(); FAILED(hr)) return hr;
  if (const HRESULT hr = CreateEventQueue(); FAILED(hr)) return hr;
  if (const HRESULT hr = MFCreateAttributes(&m_sourceAttributes, 4); FAILED(hr)) return hr;
  // The stream gets a plain pointer to its owner and the source a plain pointer to the stream.
  // Counted references would form a cycle, since the stream's count is the source's own.
  // FinalRelease deletes it.
  m_stream = new (std::nothrow) CStream(this);
  if (m_stream == nullptr) return E_OUTOFMEMORY;
  return m_stream->Initialize();
}

// Runs once no reference to either the source or the stream is left. The steps also accept members
// never set: deleting null does nothing, and ReleaseSerialWorkQueue returns at queue 0.
void CVideoMediaSource::FinalRelease() {
  ReleaseOperationCallback();
  ReleaseSerialWorkQueue();
  delete m_stream;
  m_stream = nullptr;
  m_sourceAttributes.Release();
  m_presentationDescriptor.Release();
  m_mediaType.Release();
  m_deviceManager.Release();
  if (m_eventQueue) (void)m_eventQueue->Shutdown();
  m_eventQueue.Release();
}

HRESULT CVideoMediaSource::_InternalQueryInterface(REFIID iid, void **out) {
  return AtlQueryInterfaces<CVideoMediaSource, IMFMediaSourceEx, IMFMediaSource, IMFMediaEventGenerator>(this, iid,
                                                                                                        out);
}

// The seek flag is not offered, which matches OnStart: it ignores the start position and reports
// time 0.
HRESULT CVideoMediaSource::GetCharacteristics(DWORD *characteristics) {
  if (characteristics == nullptr) return E_POINTER;
  *characteristics = MFMEDIASOURCE_IS_LIVE | MFMEDIASOURCE_DOES_NOT_USE_NETWORK;
  return S_OK;
}

HRESULT CVideoMediaSource::CreatePresentationDescriptor(IMFPresentationDescriptor **descriptor) {
  if (descriptor == nullptr) return E_POINTER;
  *descriptor = nullptr;
  CComPtr<IMFPresentationDescriptor> copy;
  // CheckResult and AtlThrow raise failures inside the action; ResultOfAction turns them into the
  // HRESULT a COM caller expects. The local copy keeps the caller's pointer null on failure.
  const HRESULT hr = ResultOfAction([&] { CreatePresentationDescriptorCore(copy); });
  if (FAILED(hr)) return hr;
  *descriptor = copy.Detach();
  return S_OK;
}

// Builds the descriptor at the first call and keeps it; callers get a clone, so selecting or
// deselecting streams in theirs leaves the kept one unchanged.
void CVideoMediaSource::CreatePresentationDescriptorCore(CComPtr<IMFPresentationDescriptor> &out) {
  out.Release();
  CLock lock(GetCriticalSection());
  if (!m_presentationDescriptor) {
    CComPtr<IMFStreamDescriptor> stream;
    CreateStreamDescriptor(m_mediaType, stream);
    CComPtr<IMFMediaTypeHandler> handler;
    CheckResult(stream->GetMediaTypeHandler(&handler));
    CheckResult(handler->SetCurrentMediaType(m_mediaType));
    CComPtr<IMFPresentationDescriptor> presentation;
    DesktopCapture::CreatePresentationDescriptor(stream, presentation);
    CheckResult(presentation->SelectStream(0));
    // Stored only after every step has succeeded, so a failure halfway leaves nothing behind and
    // the next call builds afresh.
    m_presentationDescriptor = presentation;
  }
  CheckResult(m_presentationDescriptor->Clone(&out));
}

// Success means only that the start was posted; its outcome reaches the pipeline as events. The
// arguments are checked before the lock because that needs none of the source's state.
HRESULT CVideoMediaSource::Start(IMFPresentationDescriptor *descriptor, const GUID *time_format,
                                 const PROPVARIANT *start_position) {
  if (const HRESULT hr = CheckStartArguments(descriptor, time_format, start_position); FAILED(hr)) return hr;
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return MF_E_SHUTDOWN;
  return ResultOfAction([&] {
    // A start without a stop between gives up the earlier queue first, so
    // no queue is left locked behind the source.
    ReleaseSerialWorkQueue();
    DWORD queue = 0;
    // A serial queue runs its items one at a time, so a start, pause and stop posted in that order
    // also execute in that order. If the allocation fails, m_serialQueue stays 0, and Stop and
    // Pause answer MF_E_INVALIDREQUEST.
    CheckResult(MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_MULTITHREADED, &queue));
    m_serialQueue = queue;
    PostSourceOperation<CSourceStartOperationT>(this, m_serialQueue, descriptor, start_position);
  });
}

HRESULT CVideoMediaSource::Stop() {
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return MF_E_SHUTDOWN;
  // After a stop operation and before the next start no queue is held:
  // nothing to stop, and nothing is queued.
  if (m_serialQueue == 0) return MF_E_INVALIDREQUEST;
  // The queue is passed twice: once as the place to run, once as the value OnStop later compares
  // with m_serialQueue. Two stops in a row are both posted, but only the first still finds its
  // queue held and unlocks it.
  return ResultOfAction([&] { PostSourceOperation<CSourceStopOperationT>(this, m_serialQueue, m_serialQueue); });
}

HRESULT CVideoMediaSource::Pause() {
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return MF_E_SHUTDOWN;
  if (m_serialQueue == 0) return MF_E_INVALIDREQUEST;
  return ResultOfAction([&] { PostSourceOperation<CSourcePauseOperationT>(this, m_serialQueue); });
}

HRESULT CVideoMediaSource::Shutdown() {
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return MF_E_SHUTDOWN;
  // Set before the teardown, so the source counts as shut down even if a later step fails, and a
  // second call returns MF_E_SHUTDOWN without repeating it.
  SetShutdownState(MF_E_SHUTDOWN);
  return ResultOfAction([&] {
    m_stream->ShutdownStream();
    // Shut down as well as released: a GetEvent waiting on the queue wakes
    // with MF_E_SHUTDOWN instead of waiting for ever.
    if (m_eventQueue) (void)m_eventQueue->Shutdown();
    m_eventQueue.Release();
    m_presentationDescriptor.Release();
    if (m_serialQueue != 0) {
      const DWORD queue = m_serialQueue;
      // Cleared before the unlock, whose failure is raised: FinalRelease would otherwise unlock
      // the same queue a second time.
      m_serialQueue = 0;
      CheckResult(MFUnlockWorkQueue(queue));
    }
  });
}

HRESULT CVideoMediaSource::GetSourceAttributes(IMFAttributes **attributes) {
  if (attributes == nullptr) return E_POINTER;
  *attributes = nullptr;
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return MF_E_SHUTDOWN;
  m_sourceAttributes.CopyTo(attributes);
  return S_OK;
}

HRESULT CVideoMediaSource::GetStreamAttributes(DWORD stream_id, IMFAttributes **attributes) {
  if (stream_id != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (attributes == nullptr) return E_POINTER;
  *attributes = nullptr;
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return MF_E_SHUTDOWN;
  if (IMFAttributes *store = m_stream->Attributes()) {
    store->AddRef();
    *attributes = store;
  }
  return S_OK;
}

HRESULT CVideoMediaSource::SetD3DManager(IUnknown *manager) {
  // The device manager comes from the multiplexer, not from the pipeline.
  if (manager != nullptr) {
    CComPtr<IMFDXGIDeviceManager> asked;
    (void)manager->QueryInterface(uuid_of<IMFDXGIDeviceManager>(), reinterpret_cast<void **>(&asked));
  }
  return E_NOTIMPL;
}

// Call this before the first CreatePresentationDescriptor: the descriptor made there is kept with
// the type of that moment.
void CVideoMediaSource::SetMediaType(IMFMediaType *type) {
  CLock lock(GetCriticalSection());
  m_mediaType = type;
}

void CVideoMediaSource::SetDeviceManager(IMFDXGIDeviceManager *manager, UINT token) {
  CLock lock(GetCriticalSection());
  m_deviceManager = manager;
  m_resetToken = token;
}

// Hands one sample to the stream and, when that fills the sample queue, blocks the calling thread
// until there is room or the limit passes.
void CVideoMediaSource::InjectSample(IMFSample *sample) {
  if (sample == nullptr) return;
  // The room event lives as long as the source: held across the wait.
  CComPtr<IUnknown> keep(GetIdentity());
  HANDLE wait_for = nullptr;
  DWORD limit = 0;
  {
    CLock lock(GetCriticalSection());
    limit = m_roomWait;
    // A shut-down source would keep the sample (and its textures) for ever
    // and hold every later injector back: drop it as a stopped one does.
    if (ShutdownStateLocked() < 0) return;
    (void)ResultOfAction([&] { m_stream->Inject(sample, wait_for); });
  }
  // Waits outside the lock, since RequestSample, Stop and Shutdown must get in to make room or end
  // the wait. A timeout is ignored: the sample is already queued and stays there, so the queue can
  // grow beyond kCapacity.
  if (wait_for != nullptr) (void)WaitForSingleObject(wait_for, limit);
}

void CVideoMediaSource::QueueExtendedEvent(REFGUID extended_type, UINT32 value) {
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0 || !m_eventQueue) return;
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = value;
  const HRESULT hr = m_eventQueue->QueueEventParamVar(MEExtendedType, extended_type, S_OK, &v);
  // A queue that is already shut down has no listener left, so that result is dropped; other
  // failures are raised.
  if (FAILED(hr) && hr != MF_E_SHUTDOWN) AtlThrow(hr);
}

// Takes effect from the next injection. A thread already waiting keeps the limit it copied under
// the lock.
void CVideoMediaSource::SetRoomWaitLimit(DWORD milliseconds) {
  CLock lock(GetCriticalSection());
  m_roomWait = milliseconds;
}

DWORD CVideoMediaSource::GetSerialWorkQueue() {
  CLock lock(GetCriticalSection());
  return m_serialQueue;
}

// The error travels to the pipeline as the status of an MEError event. The return value is S_OK
// even when that event cannot be queued.
HRESULT CVideoMediaSource::ReportError(HRESULT hr) {
  (void)ResultOfAction([&] { QueueSourceEvent(MEError, hr, nullptr); });
  return S_OK;
}

// Activates the stream and announces it before reporting that it runs. A first start gives
// MENewStream, MEStreamStarted, MESourceStarted; a start with the stream already active gives
// MEUpdatedStream in place of the first.
void CVideoMediaSource::OnStart(IMFPresentationDescriptor *descriptor, const PROPVARIANT &) {
  CStreamSelectionCodes codes;
  codes.descriptors_failed = kStreamDescriptorsFailed;
  codes.not_one_selected = kNotOneSelectedStream;
  codes.wrong_identifier = kWrongStreamIdentifier;
  codes.not_selected = kStreamNotSelected;
  CComPtr<IMFStreamDescriptor> stream_descriptor;
  GetSingleSelectedStream(descriptor, codes, stream_descriptor);

  bool was_active = false;
  m_stream->Activate(stream_descriptor, was_active);

  PROPVARIANT stream_value;
  PropVariantInit(&stream_value);
  stream_value.vt = VT_UNKNOWN;
  // Borrowed without AddRef, so this value must not go to PropVariantClear, which would release a
  // reference never taken here.
  stream_value.punkVal = static_cast<IMFMediaStream *>(m_stream);
  QueueSourceEvent(was_active ? MEUpdatedStream : MENewStream, S_OK, &stream_value);

  ThrowIfShutdown();
  m_stream->SetState(kStarted);
  const PROPVARIANT zero = TimeValue(0);
  m_stream->QueueStreamEvent(MEStreamStarted, S_OK, &zero);
  m_stream->DeliverSamples();

  // Has to precede the state change: writing 2 over MF_E_SHUTDOWN would bring a shut-down source
  // back, because only negative states count as shut down.
  ThrowIfShutdown();
  SetShutdownState(2);
  QueueSourceEvent(MESourceStarted, S_OK, &zero);
}

// The stream's event comes before the source's; a stream never activated has nothing to stop, and
// only MESourceStopped is sent.
void CVideoMediaSource::OnStop(DWORD queue) {
  if (m_stream->IsActive()) {
    ThrowIfShutdown();
    m_stream->EmptyQueues();
    // Wakes an injector blocked on a full queue. Emptying the queues does not signal by itself.
    m_stream->SetRoomEvent();
    m_stream->SetState(kStopped);
    m_stream->QueueStreamEvent(MEStreamStopped, S_OK, nullptr);
  }
  // Only the queue this stop was posted to: a start since then holds a
  // new one, which stays.
  if (queue != 0 && m_serialQueue == queue) {
    m_serialQueue = 0;
    CheckResult(MFUnlockWorkQueue(queue));
  }
  QueueSourceEvent(MESourceStopped, S_OK, nullptr);
}

// Unlike OnStop, leaves waiting samples and requests in their queues and keeps the serial queue,
// so a later Stop can still be posted.
void CVideoMediaSource::OnPause() {
  if (m_stream->IsActive()) {
    ThrowIfShutdown();
    m_stream->SetState(kPaused);
    m_stream->QueueStreamEvent(MEStreamPaused, S_OK, nullptr);
  }
  QueueSourceEvent(MESourcePaused, S_OK, nullptr);
}

void CVideoMediaSource::QueueSourceEvent(MediaEventType type, HRESULT status, const PROPVARIANT *value) {
  QueueMediaEvent(m_eventQueue, type, status, value);
}

// For paths that must go on regardless, Start and FinalRelease: a failed unlock is ignored,
// whereas Shutdown and OnStop raise it.
void CVideoMediaSource::ReleaseSerialWorkQueue() {
  if (m_serialQueue == 0) return;
  const DWORD queue = m_serialQueue;
  m_serialQueue = 0;
  (void)MFUnlockWorkQueue(queue);
}

// ---- the stream ----

CVideoMediaSource::CStream::CStream(CVideoMediaSource *owner) : m_owner(owner) {}

CVideoMediaSource::CStream::~CStream() {
  m_requests.clear();
  m_samples.clear();
  if (m_eventQueue) (void)m_eventQueue->Shutdown();
  // No thread can still be waiting on this handle, because InjectSample holds a reference to the
  // source across its wait.
  if (m_roomEvent != nullptr) CloseHandle(m_roomEvent);
}

HRESULT CVideoMediaSource::CStream::Initialize() {
  if (const HRESULT hr = CreateEventQueue(); FAILED(hr)) return hr;
  return MFCreateAttributes(&m_attributes, 4);
}

// The stream answers for its own interfaces only, although its references are counted on the
// source. Each cast selects the base whose method table the caller expects.
HRESULT CVideoMediaSource::CStream::QueryInterface(REFIID iid, void **out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == uuid_of<IMFMediaEventGenerator>() || iid == uuid_of<IMFMediaStream>()) {
    *out = static_cast<IMFMediaStream *>(this);
  } else if (iid == uuid_of<IMFPrimitiveTelemetry>()) {
    *out = static_cast<IMFPrimitiveTelemetry *>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// Counts on the source, so a client holding just the stream keeps both alive, and the stream never
// deletes itself.
ULONG CVideoMediaSource::CStream::AddRef() { return m_owner->GetIdentity()->AddRef(); }

ULONG CVideoMediaSource::CStream::Release() { return m_owner->GetIdentity()->Release(); }

HRESULT CVideoMediaSource::CStream::GetMediaSource(IMFMediaSource **source) {
  if (source == nullptr) return E_POINTER;
  IMFMediaSource *owner = m_owner;
  owner->AddRef();
  *source = owner;
  return S_OK;
}

HRESULT CVideoMediaSource::CStream::GetStreamDescriptor(IMFStreamDescriptor **descriptor) {
  if (descriptor == nullptr) return E_POINTER;
  CLock lock(GetCriticalSection());
  *descriptor = nullptr;
  m_descriptor.CopyTo(descriptor);
  return S_OK;
}

HRESULT CVideoMediaSource::CStream::RequestSample(IUnknown *token) {
  // Declared before the lock and therefore destroyed after it: the critical section is left before
  // this reference can be the last one to go.
  CComPtr<IUnknown> keep(m_owner->GetIdentity());
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return MF_E_SHUTDOWN;
  if (!m_active || m_state == kStopped) return MF_E_MEDIA_SOURCE_WRONGSTATE;
  return ResultOfAction([&] {
    // The request joins the queue first and DeliverSamples then pairs it, so a sample already
    // waiting goes out within this call. A null token is allowed.
    m_requests.push_back(CRequest{CComPtr<IUnknown>(token), nullptr});
    DeliverSamples();
  });
}

HRESULT CVideoMediaSource::CStream::GetTelemetryTexts(CTelemetryTexts *texts) {
  if (texts == nullptr) return E_POINTER;
  CLock lock(GetCriticalSection());
  return ResultOfAction([&] {
    CStringW text;
    if (m_lastIndex) {
      text.Format(u"InjectSampleIndex %u", *m_lastIndex);
      texts->Add(text);
    }
    if (!m_requests.empty()) {
      text.Format(u"RequestCount %zu", m_requests.size());
      texts->Add(text);
    }
    if (!m_samples.empty()) {
      text.Format(u"SampleCount %zu", m_samples.size());
      texts->Add(text);
    }
  });
}

// FALSE means unusable arguments. With no index remembered the answer is TRUE and a count of 0;
// after a sample with index 7 it is TRUE, a count of 1 and values[0] = 7.
BOOL CVideoMediaSource::CStream::GetTelemetryCounters(UINT32 *values, UINT32 capacity, UINT32 *count) {
  if (capacity == 0 || values == nullptr || count == nullptr) return FALSE;
  CLock lock(GetCriticalSection());
  *count = 0;
  if (m_lastIndex) {
    values[0] = *m_lastIndex;
    *count = 1;
  }
  return TRUE;
}

// Validates the descriptor before touching any member, so a rejected one leaves the stream as it
// was. Requests and samples from before the start are discarded.
void CVideoMediaSource::CStream::Activate(IMFStreamDescriptor *descriptor, bool &was_active) {
  CComPtr<IMFMediaType> type;
  GetCurrentMediaType(descriptor, type);
  GUID major = GUID_NULL;
  CheckResult(type->GetMajorType(&major));
  if (major != MFMediaType_Video) AtlThrow(kNotVideo);
  m_owner->ThrowIfShutdown();
  m_descriptor = descriptor;
  m_mediaType = type;
  was_active = m_active;
  m_active = true;
  EmptyQueues();
  if (m_roomEvent == nullptr) {
    // Manual reset and initially signalled: there is room at first, and a signal given between
    // Inject and the wait is not lost. Made once and reused by later starts.
    m_roomEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (m_roomEvent == nullptr) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
  }
  SetRoomEvent();
}

// Gives the sample to the oldest open request, or queues it. wait_for stays null unless the caller
// should wait for room.
void CVideoMediaSource::CStream::Inject(IMFSample *sample, HANDLE &wait_for) {
  wait_for = nullptr;
  if (m_state == kStopped) return;
  // Recorded for telemetry even if the sample then has to queue, but not for one dropped while
  // stopped.
  m_lastIndex = GetSampleIndex(sample);
  // A pending request without a sample means no sample is waiting.
  const auto open = std::find_if(m_requests.begin(), m_requests.end(), [](const CRequest &r) { return !r.sample; });
  if (open != m_requests.end()) {
    GiveSample(*open, sample);
    DeliverSamples();
    return;
  }
  m_samples.emplace_back(sample);
  // Counts the sample just added. With a capacity of 3, the first two return at once and the third
  // resets the event and makes its injector wait.
  if (m_samples.size() < kCapacity) return;
  ResetEvent(m_roomEvent);
  wait_for = m_roomEvent;
}

// Drops open requests without an event for them. Callers follow with SetRoomEvent, or a blocked
// injector would sit out its whole limit.
void CVideoMediaSource::CStream::EmptyQueues() {
  // Moved out first: releasing a sample may call its allocator back.
  std::deque<CRequest> requests;
  std::deque<CComPtr<IMFSample>> samples;
  requests.swap(m_requests);
  samples.swap(m_samples);
}

void CVideoMediaSource::CStream::SetRoomEvent() {
  // The event does not exist before the first Activate, and Shutdown may come earlier than that.
  if (m_roomEvent != nullptr) SetEvent(m_roomEvent);
}

// The token goes onto the sample so the pipeline can match it to its request. The sample is
// assigned last: if setting the token fails, the request stays open.
void CVideoMediaSource::CStream::GiveSample(CRequest &request, IMFSample *sample) {
  if (request.token) CheckResult(sample->SetUnknown(MFSampleExtension_Token, request.token));
  request.sample = sample;
}

// First pairs waiting samples with open requests, then sends off completed requests from the
// front. With requests R1, R2, R3 and samples S1, S2, it sends S1 for R1 and S2 for R2, and R3
// stays open.
void CVideoMediaSource::CStream::DeliverSamples() {
  while (!m_samples.empty()) {
    const auto open =
        std::find_if(m_requests.begin(), m_requests.end(), [](const CRequest &r) { return !r.sample; });
    if (open == m_requests.end()) break;
    GiveSample(*open, m_samples.front());
    // Signals only on the step from full to one below. If timed-out waits let the queue reach
    // capacity plus one, the first removal is silent and the second signals.
    const bool was_full = m_samples.size() == kCapacity;
    m_samples.pop_front();
    if (was_full) SetRoomEvent();
  }
  // Stops at the first request without a sample, so events follow the order of the requests. The
  // queued event holds its own reference to the sample, which lets the request be removed at once.
  while (!m_requests.empty() && m_requests.front().sample) {
    if (m_eventQueue) {
      const HRESULT hr =
          m_eventQueue->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, m_requests.front().sample);
      if (FAILED(hr) && hr != MF_E_SHUTDOWN) AtlThrow(hr);
    }
    m_requests.pop_front();
  }
}

void CVideoMediaSource::CStream::QueueStreamEvent(MediaEventType type, HRESULT status, const PROPVARIANT *value) {
  QueueMediaEvent(m_eventQueue, type, status, value);
}

// Called from Shutdown under the source's lock. Releases a waiting injector as well as the
// samples, so it need not wait out its limit on a stream that will deliver nothing more.
void CVideoMediaSource::CStream::ShutdownStream() {
  m_descriptor.Release();
  m_mediaType.Release();
  EmptyQueues();
  SetRoomEvent();
  ShutdownEventQueue();
}

}  // namespace DesktopCapture
