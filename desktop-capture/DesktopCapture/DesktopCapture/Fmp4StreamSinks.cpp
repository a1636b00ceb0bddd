/*
 * Turns the samples of one H.264, HEVC or AAC track into MP4 fragments and tells the media
 * session, through stream events, when to send more. CreateFmp4StreamSink picks the class by
 * subtype and initialises it; a clock start then resets the per-class state and asks for the first
 * samples. ProcessSample hands a sample to the parent sink when that interleaves the tracks, and
 * otherwise writes it at once through the class's WriteSample. The template holds what the classes
 * share and calls down to them for track description, writing and reset. The parent sink's
 * critical section guards the stream state; the type handler has its own lock.
 */
#include "DesktopCapture/Fmp4StreamSinks.h"

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/FormatString.h"

namespace DesktopCapture {

namespace {

using CWriteLock = MF::CLockGuard<MF::CRoCriticalSectionTraits::CriticalSection>;

// Makes a new type with the same attributes, so that a caller who changes what it was handed does
// not change the held one. Failures are thrown.
CComPtr<IMFMediaType> CopyType(IMFMediaType *type) {
  CComPtr<IMFMediaType> copy;
  CheckResult(MFCreateMediaType(&copy));
  CheckResult(type->CopyAllItems(copy));
  return copy;
}

// The handed-out copy of a held type; null without one.
HRESULT CopyTypeOut(IMFMediaType *type, IMFMediaType **out) {
  *out = nullptr;
  if (type == nullptr) return S_OK;
  // CopyType throws, which must not leave a COM method, so the failure comes back as an HRESULT;
  // *out is assigned only after the copy succeeded and stays null otherwise.
  return ResultOfAction([&] { *out = CopyType(type).Detach(); });
}

}  // namespace

// ---- the media type handler ----

HRESULT CFmp4MediaTypeHandler::CreateInstance(IMFMediaType *type, CComObject<CFmp4MediaTypeHandler> **out) {
  // ATL's CreateInstance leaves the reference count at zero: the caller takes the first reference.
  if (const HRESULT hr = CComObject<CFmp4MediaTypeHandler>::CreateInstance(out); FAILED(hr)) return hr;
  (*out)->m_type = type;
  return S_OK;
}

// Accepts only a type equal to the held one. IsEqual answers S_FALSE, a success code, for types
// that differ, hence the test for S_OK itself; a real failure is passed on, and a mere difference
// is refused with a copy of the held type as the closest match.
HRESULT CFmp4MediaTypeHandler::IsMediaTypeSupported(IMFMediaType *type, IMFMediaType **closest) {
  if (closest != nullptr) *closest = nullptr;
  if (type == nullptr) return E_INVALIDARG;
  MF::CLockGuard lock(m_lock);
  if (!m_type) return MF_E_INVALIDMEDIATYPE;
  DWORD flags = 0;
  const HRESULT equal = m_type->IsEqual(type, &flags);
  if (equal == S_OK) return S_OK;
  if (FAILED(equal)) return equal;
  if (closest != nullptr) {
    if (const HRESULT hr = CopyTypeOut(m_type, closest); FAILED(hr)) return hr;
  }
  return MF_E_INVALIDMEDIATYPE;
}

HRESULT CFmp4MediaTypeHandler::GetMediaTypeCount(DWORD *count) {
  // The count is fixed, also while no type is held; index 0 then yields S_OK with a null type.
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT CFmp4MediaTypeHandler::GetMediaTypeByIndex(DWORD index, IMFMediaType **type) {
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  if (index != 0) return E_INVALIDARG;
  MF::CLockGuard lock(m_lock);
  return CopyTypeOut(m_type, type);
}

HRESULT CFmp4MediaTypeHandler::SetCurrentMediaType(IMFMediaType *type) {
  // Since only an equal type passes, this can swap the object but not the format. Every refusal, a
  // null type included, is reported as MF_E_INVALIDREQUEST.
  if (FAILED(IsMediaTypeSupported(type, nullptr))) return MF_E_INVALIDREQUEST;
  MF::CLockGuard lock(m_lock);
  // Keeps the caller's object itself, not a copy, so attributes changed on it later show here too;
  // ValidateMediaType deals with that.
  m_type = type;
  return S_OK;
}

HRESULT CFmp4MediaTypeHandler::GetCurrentMediaType(IMFMediaType **type) {
  if (type == nullptr) return E_POINTER;
  MF::CLockGuard lock(m_lock);
  return CopyTypeOut(m_type, type);
}

HRESULT CFmp4MediaTypeHandler::GetMajorType(GUID *major) {
  if (major == nullptr) return E_POINTER;
  *major = GUID_NULL;
  MF::CLockGuard lock(m_lock);
  if (!m_type) return MF_E_NOT_INITIALIZED;
  return m_type->GetMajorType(major);
}

// ---- the common part ----

template <typename Traits>
HRESULT CFmp4StreamSinkT<Traits>::CheckLocked() const {
  // The order decides which error is seen: a removed stream whose sink has since been shut down
  // reports the sink's state, not MF_E_STREAMSINK_REMOVED. Callers hold the sink lock, so the
  // answer stays true for the rest of their work.
  if (m_sinkObject == nullptr) return MF_E_SHUTDOWN;
  if (FAILED(m_sinkObject->ShutdownStateLocked())) return m_sinkObject->ShutdownStateLocked();
  if (m_removed) return MF_E_STREAMSINK_REMOVED;
  return S_OK;
}

template <typename Traits>
HRESULT CFmp4StreamSinkT<Traits>::GetMediaSink(IMFMediaSink **sink) {
  if (sink == nullptr) return E_POINTER;
  *sink = nullptr;
  CSinkLock lock(m_sinkObject->GetCriticalSection());
  if (const HRESULT hr = CheckLocked(); FAILED(hr)) return hr;
  m_sink.CopyTo(sink);
  return S_OK;
}

template <typename Traits>
HRESULT CFmp4StreamSinkT<Traits>::GetIdentifier(DWORD *id) {
  if (id == nullptr) return E_POINTER;
  CSinkLock lock(m_sinkObject->GetCriticalSection());
  if (const HRESULT hr = CheckLocked(); FAILED(hr)) return hr;
  *id = m_id;
  return S_OK;
}

template <typename Traits>
HRESULT CFmp4StreamSinkT<Traits>::GetMediaTypeHandler(IMFMediaTypeHandler **handler) {
  if (handler == nullptr) return E_POINTER;
  *handler = nullptr;
  CSinkLock lock(m_sinkObject->GetCriticalSection());
  if (const HRESULT hr = CheckLocked(); FAILED(hr)) return hr;
  // The member points to the class, so the interface pointer is taken first and the caller's
  // reference is added by hand.
  IMFMediaTypeHandler *held = m_handler;
  held->AddRef();
  *handler = held;
  return S_OK;
}

// Writes or hands over one sample synchronously, then asks for the next. Both locks are held
// throughout, so fragments of different streams cannot mix in the output.
template <typename Traits>
HRESULT CFmp4StreamSinkT<Traits>::ProcessSample(IMFSample *sample) {
  if (sample == nullptr) return E_INVALIDARG;
  CFmp4MediaSink *sink = m_sinkObject;
  {
    // The write lock comes before the sink lock; code that takes both must keep this order, or two
    // threads can block each other.
    CWriteLock write_lock(sink->GetWriteLock());
    CSinkLock lock(sink->GetCriticalSection());
    if (const HRESULT hr = CheckLocked(); FAILED(hr)) return hr;
    const HRESULT written = ResultOfAction([&] {
      // The parent gets the stream along with the sample, since it decides when each track is
      // written. The sample index below is not recorded on this path.
      if (sink->IsInterleavedLocked()) {
        sink->ProcessInterleavedLocked(this, sample);
        return;
      }
      UINT32 index = 0;
      // A sample without an index clears the flag, so telemetry reports nothing instead of the
      // previous sample's number.
      m_hasLastSampleIndex = SUCCEEDED(sample->GetUINT32(MFSampleExtension_SampleIndex, &index));
      m_lastSampleIndex = m_hasLastSampleIndex ? index : 0;
      WriteSample(sample);
    });
    // A sample that failed asks for no next one.
    if (FAILED(written)) return written;
    return ResultOfAction([&] { QueueStreamEvent(MEStreamSinkRequestSample); });
  }
}

// Answers the marker at once with the caller's context as the event's value. A tick also leaves
// its time for the AAC writer.
template <typename Traits>
HRESULT CFmp4StreamSinkT<Traits>::PlaceMarker(MFSTREAMSINK_MARKER_TYPE type, const PROPVARIANT *marker_value,
                                              const PROPVARIANT *context) {
  CSinkLock lock(m_sinkObject->GetCriticalSection());
  if (const HRESULT hr = CheckLocked(); FAILED(hr)) return hr;
  if (type == MFSTREAMSINK_MARKER_TICK) {
    // Refused before anything is stored or queued: m_tickTime keeps the last valid tick and no
    // marker event follows.
    if (marker_value == nullptr || marker_value->vt != VT_I8) return kFmp4TickNotI8;
    m_tickTime = marker_value->hVal;
  }
  const HRESULT hr = this->m_eventQueue->QueueEventParamVar(MEStreamSinkMarker, GUID_NULL, S_OK, context);
  // A queue that is already shut down has no one waiting for the marker, so that is no failure to
  // the caller.
  return hr == MF_E_SHUTDOWN ? S_OK : hr;
}

// Discards nothing and queues no event; the result only tells whether the stream is still usable.
template <typename Traits>
HRESULT CFmp4StreamSinkT<Traits>::Flush() {
  CSinkLock lock(m_sinkObject->GetCriticalSection());
  return CheckLocked();
}

// Skips CheckLocked on purpose of reach: the last index can still be read after removal or
// shutdown. Without an index no text is added and the call still succeeds.
template <typename Traits>
HRESULT CFmp4StreamSinkT<Traits>::GetTelemetryTexts(CTelemetryTexts *texts) {
  if (texts == nullptr) return E_POINTER;
  CSinkLock lock(m_sinkObject->GetCriticalSection());
  return ResultOfAction([&] {
    if (m_hasLastSampleIndex) texts->Add(FormatString(u"SampleIndex %d", static_cast<int>(m_lastSampleIndex)));
  });
}

template <typename Traits>
BOOL CFmp4StreamSinkT<Traits>::GetTelemetryCounters(UINT32 *values, UINT32 capacity, UINT32 *count) {
  // FALSE means there is no room for an answer, and *count is then untouched; TRUE with a count of
  // 0 means that no index is known.
  if (capacity == 0 || values == nullptr || count == nullptr) return FALSE;
  CSinkLock lock(m_sinkObject->GetCriticalSection());
  *count = 0;
  if (m_hasLastSampleIndex) {
    values[0] = m_lastSampleIndex;
    *count = 1;
  }
  return TRUE;
}

template <typename Traits>
void CFmp4StreamSinkT<Traits>::Initialize(CFmp4MediaSink *sink, DWORD id, IMFMediaType *type) {
  CComObject<CFmp4MediaTypeHandler> *handler = nullptr;
  // A failure here is thrown before any member is set.
  CheckResult(CFmp4MediaTypeHandler::CreateInstance(type, &handler));
  m_handler = handler;
  // The same object twice: m_sink holds the reference that keeps the parent alive, m_sinkObject
  // reaches the operations IMFMediaSink does not have. Shutdown leaves both set, as later calls
  // need the parent's lock to report their error.
  m_sink = static_cast<IMFMediaSink *>(sink);
  m_sinkObject = sink;
  m_id = id;
  m_type = type;
  m_removed = false;
  // Known early for the fragments' times; a type that cannot describe its
  // track fails where the track is written.
  try {
    // Track id 1 is provisional: WriteTrack describes the track again with the id the sink passes.
    // Only CAtlException is swallowed.
    DescribeTrack(1);
  } catch (const CAtlException &) {
  }
}

// Sets the state under the stream's own lock and releases it before shutting down the event queue,
// so this lock is not held during that call. Events queued afterwards are dropped without an
// error.
template <typename Traits>
void CFmp4StreamSinkT<Traits>::Shutdown() {
  {
    CLock lock(this->GetCriticalSection());
    this->SetShutdownState(MF_E_SHUTDOWN);
  }
  this->ShutdownEventQueue();
}

template <typename Traits>
GUID CFmp4StreamSinkT<Traits>::GetMajorType() {
  GUID major = GUID_NULL;
  // Never throws for a missing type: GUID_NULL stands for an unknown major type.
  if (!m_type || FAILED(m_type->GetMajorType(&major))) return GUID_NULL;
  return major;
}

template <typename Traits>
void CFmp4StreamSinkT<Traits>::MarkRemoved() {
  CSinkLock lock(m_sinkObject->GetCriticalSection());
  // From here on CheckLocked refuses the IMFStreamSink calls; only Initialize clears the flag
  // again.
  m_removed = true;
}

// Throws unless the handler's current type still matches the creation type. Both start as one
// object, so they can differ only after SetCurrentMediaType put in another object, equal at that
// time, and one of the two was changed since.
template <typename Traits>
void CFmp4StreamSinkT<Traits>::ValidateMediaType() {
  CComPtr<IMFMediaType> current;
  CheckResult(m_handler->GetCurrentMediaType(&current));
  // The handler answers S_OK with a null type when it holds none, so the pointer needs its own
  // test.
  if (!current || !m_type) AtlThrow(MF_E_INVALIDMEDIATYPE);
  DWORD flags = 0;
  if (m_type->IsEqual(current, &flags) == S_OK) return;
  // The encoder may have filled in its sequence header since the stream
  // was made: that alone is no other type.
  CComPtr<IMFMediaType> created = CopyType(m_type);
  // The header is removed from copies of both sides, so neither the handler's type nor m_type
  // loses it.
  CComPtr<IMFMediaType> handed = CopyType(current);
  (void)created->DeleteItem(MF_MT_MPEG_SEQUENCE_HEADER);
  (void)handed->DeleteItem(MF_MT_MPEG_SEQUENCE_HEADER);
  if (created->IsEqual(handed, &flags) != S_OK) AtlThrow(MF_E_INVALIDMEDIATYPE);
}

template <typename Traits>
void CFmp4StreamSinkT<Traits>::OnClockStart() {
  // The reset comes first: a requested sample must not meet state from the previous run.
  ResetForClockStart();
  QueueStreamEvent(MEStreamSinkStarted);
  // Four requests let the session keep samples on their way while one is written. ProcessSample
  // asks for one more per sample it took, so 4 requests less 1 delivered plus 1 new is 4 again.
  for (int i = 0; i < 4; ++i) QueueStreamEvent(MEStreamSinkRequestSample);
}

// The template's bodies are in this source file, so each traits type needs its instantiation here;
// a new one without it would not link.
template class CFmp4StreamSinkT<CFmp4StreamSinkTraits>;
template class CFmp4StreamSinkT<CFmp4VideoStreamSinkTraits>;

// ---- H.264 ----

HRESULT CH264StreamSink::_InternalQueryInterface(REFIID iid, void **out) {
  // The class identifier serves as an interface identifier and yields exactly the CStreamSink
  // base. FromUnknown casts down from that base; a pointer to another base of the object would
  // give it a wrong address.
  if (out != nullptr && iid == CLSID_Fmp4H264StreamSink) {
    CFmp4MediaSink::CStreamSink *self = this;
    self->AddRef();
    *out = self;
    return S_OK;
  }
  return AtlQueryInterfaces<CH264StreamSink, IMFStreamSink, IMFMediaEventGenerator, IMFPrimitiveTelemetry,
                            IKeyValueSeiMessageAware, IH264Fmp4StreamSink>(this, iid, out);
}

HRESULT CH264StreamSink::SetKeyValueSeiMode(int mode) {
  CSinkLock lock(m_sinkObject->GetCriticalSection());
  m_state.key_value_sei_mode = mode;
  return S_OK;
}

HRESULT CH264StreamSink::GetLastKeyFrameTime(LONGLONG *time) {
  if (time == nullptr) return E_POINTER;
  CSinkLock lock(m_sinkObject->GetCriticalSection());
  *time = m_state.has_last_key_frame_time ? m_state.last_key_frame_time : 0;
  return m_state.has_last_key_frame_time ? S_OK : S_FALSE;
}

void CH264StreamSink::SetSnapshotProvider(IMediaSessionSnapshotKeyValue *provider) {
  CSinkLock lock(m_sinkObject->GetCriticalSection());
  m_state.snapshot_provider = provider;
  // The time reached with the former provider must not carry over to the new one.
  m_state.next_snapshot_time = 0;
}

void CH264StreamSink::SetDataFlowHistory(ICommonDataFlowSink *history) {
  CSinkLock lock(m_sinkObject->GetCriticalSection());
  m_state.data_flow_history = history;
}

void CH264StreamSink::SetTimeScaleFactor(double factor) {
  CSinkLock lock(m_sinkObject->GetCriticalSection());
  m_state.time_scale_factor = factor;
}

int CH264StreamSink::KeyValueSeiMode() {
  CSinkLock lock(m_sinkObject->GetCriticalSection());
  return m_state.key_value_sei_mode;
}

void CH264StreamSink::OnClockStop() {
  CFmp4StreamSinkT::OnClockStop();
  // The provider lasts for one run: it has to be set again after a stop.
  m_state.snapshot_provider.Release();
}

// Looks at the first waiting sample alone; later ones are not consulted. With none waiting, the
// data known so far stays.
void CH264StreamSink::PrepareCodecPrivateData(const std::vector<CComPtr<IMFSample>> &pending) {
  if (pending.empty()) return;
  m_state.codec_private.TakeFromSample(EFmp4Codec::H264, pending.front(), kFmp4H264InterleavedNoParameterSets);
}

// Reads the creation type, not the handler's current one, and overwrites the description that
// Track returns.
void CH264StreamSink::DescribeTrack(UINT32 track_id) {
  Fmp4DescribeVideoTrack(m_type, EFmp4Codec::H264, track_id, m_state.track);
}

// Runs under the locks ProcessSample took. m_state carries over from sample to sample, so samples
// must come in stream order.
void CH264StreamSink::WriteSample(IMFSample *sample) {
  Fmp4WriteVideoFragment(m_state, sample, m_sinkObject->FragmentTarget());
}

// Only leaves a mark in the state; nothing is written or queued here.
void CH264StreamSink::RequestRestart() { m_state.restart = true; }

void CH264StreamSink::ResetForClockStart() { m_state.OnClockStart(); }

// ---- HEVC ----

HRESULT CHevcStreamSink::_InternalQueryInterface(REFIID iid, void **out) {
  // As for H.264, but IH264Fmp4StreamSink is not among the interfaces, so the last key frame time
  // cannot be asked for.
  if (out != nullptr && iid == CLSID_Fmp4HevcStreamSink) {
    CFmp4MediaSink::CStreamSink *self = this;
    self->AddRef();
    *out = self;
    return S_OK;
  }
  return AtlQueryInterfaces<CHevcStreamSink, IMFStreamSink, IMFMediaEventGenerator, IMFPrimitiveTelemetry,
                            IKeyValueSeiMessageAware>(this, iid, out);
}

HRESULT CHevcStreamSink::SetKeyValueSeiMode(int mode) {
  CSinkLock lock(m_sinkObject->GetCriticalSection());
  m_state.key_value_sei_mode = mode;
  return S_OK;
}

void CHevcStreamSink::SetDataFlowHistory(ICommonDataFlowSink *history) {
  CSinkLock lock(m_sinkObject->GetCriticalSection());
  m_state.data_flow_history = history;
}

void CHevcStreamSink::SetTimeScaleFactor(double factor) {
  CSinkLock lock(m_sinkObject->GetCriticalSection());
  m_state.time_scale_factor = factor;
}

void CHevcStreamSink::OnClockStop() {
  CFmp4StreamSinkT::OnClockStop();
  m_state.snapshot_provider.Release();
}

void CHevcStreamSink::PrepareCodecPrivateData(const std::vector<CComPtr<IMFSample>> &pending) {
  if (pending.empty()) return;
  m_state.codec_private.TakeFromSample(EFmp4Codec::Hevc, pending.front(), kFmp4HevcInterleavedNoParameterSets);
}

void CHevcStreamSink::DescribeTrack(UINT32 track_id) {
  Fmp4DescribeVideoTrack(m_type, EFmp4Codec::Hevc, track_id, m_state.track);
}

// The same writer as for H.264, and it is told no codec here: the HEVC constant enters through
// DescribeTrack and PrepareCodecPrivateData.
void CHevcStreamSink::WriteSample(IMFSample *sample) {
  Fmp4WriteVideoFragment(m_state, sample, m_sinkObject->FragmentTarget());
}

void CHevcStreamSink::RequestRestart() { m_state.restart = true; }

void CHevcStreamSink::ResetForClockStart() { m_state.OnClockStart(); }

// ---- AAC ----

HRESULT CAacStreamSink::_InternalQueryInterface(REFIID iid, void **out) {
  if (out != nullptr && iid == CLSID_Fmp4AacStreamSink) {
    CFmp4MediaSink::CStreamSink *self = this;
    self->AddRef();
    *out = self;
    return S_OK;
  }
  return AtlQueryInterfaces<CAacStreamSink, IMFStreamSink, IMFMediaEventGenerator, IMFPrimitiveTelemetry>(this, iid,
                                                                                                          out);
}

void CAacStreamSink::SetAdjustmentTime(LONGLONG time) {
  CSinkLock lock(m_sinkObject->GetCriticalSection());
  m_state.adjustment_time = time;
}

void CAacStreamSink::DescribeTrack(UINT32 track_id) {
  Fmp4DescribeAudioTrack(m_type, track_id, m_state.track);
}

void CAacStreamSink::WriteSample(IMFSample *sample) {
  // The writer sees only the state, so the latest tick from PlaceMarker is copied in before each
  // sample; it is 0 until a first tick came.
  m_state.tick_time = m_tickTime;
  Fmp4WriteAacFragment(m_state, sample, m_sinkObject->FragmentTarget());
}

void CAacStreamSink::Shutdown() {
  CFmp4StreamSinkT::Shutdown();
  // What still waited for the initialization segment is dropped unwritten.
  m_state.held_back.clear();
}

// ---- creation ----

namespace {

template <typename Stream>
CFmp4MediaSink::CStreamSink *MakeStream(CFmp4MediaSink *sink, DWORD id, IMFMediaType *type) {
  CComObject<Stream> *made = nullptr;
  CheckResult(CComObject<Stream>::CreateInstance(&made));
  // Takes the first reference, so that an exception from Initialize destroys the half-made stream;
  // Detach then hands that reference to the caller.
  CComPtr<CFmp4MediaSink::CStreamSink> stream(static_cast<CFmp4MediaSink::CStreamSink *>(made));
  stream->Initialize(sink, id, type);
  return stream.Detach();
}

}  // namespace

// The type must not be null. A type without a subtype throws the failure of GetGUID, an unknown
// subtype MF_E_INVALIDMEDIATYPE.
CFmp4MediaSink::CStreamSink *CreateFmp4StreamSink(CFmp4MediaSink *sink, DWORD id, IMFMediaType *type) {
  GUID subtype = GUID_NULL;
  CheckResult(type->GetGUID(MF_MT_SUBTYPE, &subtype));
  if (subtype == MFVideoFormat_H264) return MakeStream<CH264StreamSink>(sink, id, type);
  if (subtype == MFVideoFormat_HEVC) return MakeStream<CHevcStreamSink>(sink, id, type);
  if (subtype == MFAudioFormat_AAC) return MakeStream<CAacStreamSink>(sink, id, type);
  AtlThrow(MF_E_INVALIDMEDIATYPE);
}

}  // namespace DesktopCapture
