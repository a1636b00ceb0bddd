#include "DesktopCapture/MkvMediaSink.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/Fmp4StreamSinks.h"
#include "DesktopCapture/MfUtilities.h"

namespace DesktopCapture {

namespace {

using CFlushLock = MF::CLockGuard<MF::CRoCriticalSectionTraits::CriticalSection>;
using CWriterLock = MF::CLockGuard<MF::CRoLightCriticalSectionTraits::CriticalSection>;

// The largest sample time (100 ns) that is still a time in nanoseconds.
constexpr LONGLONG kMaximalTime = INT64_MAX / 100;

void PutU16(std::vector<BYTE> &out, std::size_t at, UINT32 value) {
  out[at] = static_cast<BYTE>(value);
  out[at + 1] = static_cast<BYTE>(value >> 8);
}

}  // namespace

// ---- the sink ----

CMkvMediaSink::CMkvMediaSink() = default;
CMkvMediaSink::~CMkvMediaSink() = default;

HRESULT CMkvMediaSink::CreateInstance(CComObject<CMkvMediaSink> **out) {
  return CComObject<CMkvMediaSink>::CreateInstance(out);
}

HRESULT CMkvMediaSink::FinalConstruct() {
  m_writer.reset(new (std::nothrow) CMkvWriter);
  m_segment.reset(new (std::nothrow) mkvmuxer::Segment);
  return m_writer && m_segment ? S_OK : E_OUTOFMEMORY;
}

void CMkvMediaSink::FinalRelease() {
  // Reached only once Shutdown let go of the streams (or none was added):
  // the streams hold this sink.
  for (const auto &stream : m_streams) stream->Shutdown();
  m_streams.clear();
  m_clock.Release();
  m_byteStream.Release();
  // The segment's destructor writes nothing: the writer may go first.
  m_segment.reset();
  m_writer.reset();
}

HRESULT CMkvMediaSink::_InternalQueryInterface(REFIID iid, void **out) {
  if (out != nullptr && iid == CLSID_MkvMediaSink) {
    IMFMediaSink *self = this;
    self->AddRef();
    *out = self;
    return S_OK;
  }
  return AtlQueryInterfaces<CMkvMediaSink, IMFMediaSink, IMFClockStateSink, IMediaSinkByteStream, IDispatch>(
      this, iid, out);
}

std::vector<BYTE> CMkvMediaSink::OpusHead(UINT32 channels, UINT32 sample_rate) {
  std::vector<BYTE> head(kOpusHeadSize, 0);
  std::memcpy(head.data(), "OpusHead", 8);
  head[8] = 1;
  head[9] = static_cast<BYTE>(channels);
  PutU16(head, 10, 0);  // pre-skip
  PutU16(head, 12, sample_rate);
  PutU16(head, 14, sample_rate >> 16);
  // Output gain 0, mapping family 0, and the closing 0 byte.
  return head;
}

// ---- IMFMediaSink ----

HRESULT CMkvMediaSink::GetCharacteristics(DWORD *characteristics) {
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  if (characteristics == nullptr) return E_POINTER;
  *characteristics = MEDIASINK_RATELESS;
  return S_OK;
}

CMkvMediaSink::COpusStreamSink *CMkvMediaSink::FindStream(DWORD id, std::size_t *index) {
  for (std::size_t i = 0; i < m_streams.size(); ++i) {
    if (m_streams[i]->Identifier() == id) {
      if (index != nullptr) *index = i;
      return m_streams[i];
    }
  }
  return nullptr;
}

HRESULT CMkvMediaSink::AddStreamSink(DWORD id, IMFMediaType *type, IMFStreamSink **sink) {
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  if (sink == nullptr) return E_POINTER;
  *sink = nullptr;
  if (!m_byteStream) return MF_E_NOT_INITIALIZED;
  if (FindStream(id) != nullptr) return MF_E_STREAMSINK_EXISTS;
  if (type == nullptr) return E_NOTIMPL;
  GUID subtype = GUID_NULL;
  if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || subtype != MFAudioFormat_Opus) return MF_E_INVALIDMEDIATYPE;
  return ResultOfAction([&] {
    CComObject<COpusStreamSink> *made = nullptr;
    CheckResult(CComObject<COpusStreamSink>::CreateInstance(&made));
    CComPtr<CComObject<COpusStreamSink>> stream(made);
    stream->Initialize(this, id, type);
    m_streams.push_back(stream);
    IMFStreamSink *out = stream;
    out->AddRef();
    *sink = out;
  });
}

HRESULT CMkvMediaSink::RemoveStreamSink(DWORD id) {
  CComPtr<CComObject<COpusStreamSink>> removed;
  {
    CLock lock(GetCriticalSection());
    if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
    std::size_t index = 0;
    if (FindStream(id, &index) == nullptr) return MF_E_INVALIDSTREAMNUMBER;
    removed = m_streams[index];
    removed->MarkRemoved();
    m_streams.erase(m_streams.begin() + static_cast<std::ptrdiff_t>(index));
  }
  // The stream may hold the last other reference to this sink: let go of
  // it outside the lock.
  return S_OK;
}

HRESULT CMkvMediaSink::GetStreamSinkCount(DWORD *count) {
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  if (count == nullptr) return E_POINTER;
  *count = static_cast<DWORD>(m_streams.size());
  return S_OK;
}

HRESULT CMkvMediaSink::GetStreamSinkByIndex(DWORD index, IMFStreamSink **sink) {
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  if (sink == nullptr) return E_POINTER;
  *sink = nullptr;
  if (index >= m_streams.size()) return MF_E_INVALIDINDEX;
  IMFStreamSink *out = m_streams[index];
  out->AddRef();
  *sink = out;
  return S_OK;
}

HRESULT CMkvMediaSink::GetStreamSinkById(DWORD id, IMFStreamSink **sink) {
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  if (sink == nullptr) return E_POINTER;
  *sink = nullptr;
  IMFStreamSink *out = FindStream(id);
  if (out == nullptr) return MF_E_INVALIDSTREAMNUMBER;
  out->AddRef();
  *sink = out;
  return S_OK;
}

HRESULT CMkvMediaSink::SetPresentationClock(IMFPresentationClock *clock) {
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  if (clock == m_clock) return S_FALSE;
  return ResultOfAction([&] {
    if (m_clock) CheckResult(m_clock->RemoveClockStateSink(this));
    m_clock = clock;
    if (!m_clock) return;
    for (const auto &stream : m_streams) stream->CheckMediaType();
    CheckResult(m_clock->AddClockStateSink(this));
  });
}

HRESULT CMkvMediaSink::GetPresentationClock(IMFPresentationClock **clock) {
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  if (clock == nullptr) return E_POINTER;
  *clock = nullptr;
  if (!m_clock) return MF_E_NO_CLOCK;
  m_clock.CopyTo(clock);
  return S_OK;
}

HRESULT CMkvMediaSink::Shutdown() {
  CComPtr<IMFPresentationClock> clock;
  {
    CLock lock(GetCriticalSection());
    if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
    clock = m_clock;
  }
  // The clock calls its state sinks under its own lock: leave it without
  // holding this one.
  // A clock already shut down (the session shuts it before its sinks)
  // refuses the removal: the streams and the segment still end here.
  if (clock) (void)clock->RemoveClockStateSink(this);
  std::vector<CComPtr<CComObject<COpusStreamSink>>> streams;
  CComPtr<IMFByteStream> byte_stream;
  HRESULT hr = S_OK;
  {
    CLock lock(GetCriticalSection());
    if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
    m_clock.Release();
    for (const auto &stream : m_streams) {
      stream->MarkRemoved();
      stream->Shutdown();
    }
    streams.swap(m_streams);
    byte_stream.Attach(m_byteStream.Detach());
    // The writer keeps its own reference until the segment's last bytes
    // are out.
    hr = ResultOfAction([&] { FinalizeLocked(); });
    SetShutdownState(MF_E_SHUTDOWN);
  }
  // The streams go outside the lock: one may hold the last other
  // reference to this sink.
  return hr;
}

// ---- IMFClockStateSink ----

HRESULT CMkvMediaSink::OnClockStart(MFTIME, LONGLONG) {
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  if (!m_byteStream) return MF_E_NOT_INITIALIZED;
  return ResultOfAction([&] { StartLocked(); });
}

HRESULT CMkvMediaSink::OnClockStop(MFTIME) {
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  return ResultOfAction([&] {
    for (const auto &stream : m_streams) stream->Stop();
    FinalizeLocked();
  });
}

HRESULT CMkvMediaSink::OnClockPause(MFTIME) {
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  return ResultOfAction([&] {
    for (const auto &stream : m_streams) stream->Pause();
  });
}

HRESULT CMkvMediaSink::OnClockRestart(MFTIME) {
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  return ResultOfAction([&] {
    for (const auto &stream : m_streams) stream->Restart();
  });
}

HRESULT CMkvMediaSink::OnClockSetRate(MFTIME, float) {
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  return S_OK;
}

// ---- the byte stream ----

HRESULT CMkvMediaSink::AttachByteStream(IUnknown *byte_stream) {
  if (byte_stream == nullptr) return E_NOINTERFACE;
  CComPtr<IMFByteStream> stream;
  if (FAILED(byte_stream->QueryInterface(uuid_of<IMFByteStream>(), reinterpret_cast<void **>(&stream))) || !stream) {
    return E_NOINTERFACE;
  }
  SetByteStream(stream);
  return S_OK;
}

void CMkvMediaSink::SetByteStream(IMFByteStream *byte_stream) {
  CLock lock(GetCriticalSection());
  m_byteStream = byte_stream;
}

// ---- the segment ----

void CMkvMediaSink::StartLocked() {
  // A segment is written once: a start after an earlier one ends that one
  // (its bytes out first, as the writer's buffer starts again) and begins a
  // new stream with a segment of its own.
  if (m_segmentState != ESegmentState::kIdle) {
    FinalizeLocked();
    std::unique_ptr<mkvmuxer::Segment> fresh(new (std::nothrow) mkvmuxer::Segment);
    if (!fresh) AtlThrow(E_OUTOFMEMORY);
    m_segment = std::move(fresh);
    m_segmentState = ESegmentState::kIdle;
  }
  m_writer->Start(m_byteStream);
  // With a writer Init cannot fail.
  if (m_segment->Init(m_writer.get())) m_segmentState = ESegmentState::kOpen;
  for (const auto &stream : m_streams) stream->Start(*m_segment);
}

void CMkvMediaSink::FinalizeLocked() {
  if (m_segmentState != ESegmentState::kOpen) return;
  m_segmentState = ESegmentState::kFinalized;
  // The Cues and the last cluster's frames are written here: they must
  // reach the byte stream before the writer drops it.
  (void)m_segment->Finalize();
  const HRESULT flushed = FlushWriter();
  m_writer->DropByteStream();
  CheckResult(flushed);
}

bool CMkvMediaSink::WriteSampleLocked(COpusStreamSink *stream, IMFSample *sample) {
  // After the end a sample still on its way when the clock stopped is
  // dropped, as the muxer drops a frame it refuses: the stop is no failure
  // of the pipeline. Before any start there is no segment to add to.
  if (m_segmentState == ESegmentState::kFinalized) return false;
  if (m_segmentState != ESegmentState::kOpen) AtlThrow(MF_E_INVALIDREQUEST);
  CComPtr<IMFMediaBuffer> buffer;
  CheckResult(sample->ConvertToContiguousBuffer(&buffer));
  CMediaBufferLock locked;
  locked.Lock(buffer);
  LONGLONG time = 0;
  CheckResult(sample->GetSampleTime(&time));
  // The muxer takes unsigned nanoseconds: a negative time would become a
  // huge one, after which it refuses every later frame.
  if (time < 0 || time > kMaximalTime) AtlThrow(E_INVALIDARG);
  mkvmuxer::Frame frame;
  if (!frame.Init(locked.data, locked.current_length)) AtlThrow(kFrameNotInitialized);
  frame.set_track_number(stream->TrackNumber());
  frame.set_timestamp(static_cast<std::uint64_t>(time) * 100);
  LONGLONG duration = 0;
  if (sample->GetSampleDuration(&duration) != MF_E_NO_SAMPLE_DURATION) {
    if (duration < 0 || duration > kMaximalTime) AtlThrow(E_INVALIDARG);
    frame.set_duration(static_cast<std::uint64_t>(duration) * 100);
  }
  frame.set_is_key(true);
  // A frame the muxer refuses is dropped; only a writer that ran out of
  // memory fails the sample.
  (void)m_segment->AddGenericFrame(&frame);
  CheckResult(m_writer->TakeFailure());
  return true;
}

HRESULT CMkvMediaSink::FlushWriter() {
  CFlushLock lock(m_flushLock);
  return m_writer->Flush();
}

// ---- the writer ----

mkvmuxer::int32 CMkvMediaSink::CMkvWriter::Write(const void *buffer, mkvmuxer::uint32 length) {
  if (length == 0) return 0;
  CWriterLock lock(m_lock);
  const std::size_t needed = m_pending + length;
  if (needed > m_capacity) {
    const std::size_t capacity = (needed + kGrowthStep - 1) / kGrowthStep * kGrowthStep;
    std::unique_ptr<BYTE[]> grown(new (std::nothrow) BYTE[capacity]);
    if (!grown) {
      m_failure = E_OUTOFMEMORY;
      return -1;
    }
    if (m_pending != 0) std::memcpy(grown.get(), m_buffer.get(), m_pending);
    m_buffer = std::move(grown);
    m_capacity = capacity;
  }
  std::memcpy(m_buffer.get() + m_pending, buffer, length);
  m_pending += length;
  m_position += length;
  return 0;
}

mkvmuxer::int32 CMkvMediaSink::CMkvWriter::Position(mkvmuxer::int64) { return -1; }

mkvmuxer::int64 CMkvMediaSink::CMkvWriter::Position() const {
  CWriterLock lock(m_lock);
  return static_cast<mkvmuxer::int64>(m_position);
}

bool CMkvMediaSink::CMkvWriter::Seekable() const { return false; }

void CMkvMediaSink::CMkvWriter::ElementStartNotify(mkvmuxer::uint64, mkvmuxer::int64) {}

void CMkvMediaSink::CMkvWriter::Start(IMFByteStream *byte_stream) {
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kInitialCapacity]);
  if (!buffer) AtlThrow(E_OUTOFMEMORY);
  CWriterLock lock(m_lock);
  m_byteStream = byte_stream;
  m_buffer = std::move(buffer);
  m_capacity = kInitialCapacity;
  m_pending = 0;
  m_position = 0;
  m_failure = S_OK;
}

void CMkvMediaSink::CMkvWriter::DropByteStream() {
  CComPtr<IMFByteStream> dropped;
  CWriterLock lock(m_lock);
  dropped.Attach(m_byteStream.Detach());
}

HRESULT CMkvMediaSink::CMkvWriter::Flush() {
  BYTE inline_staging[kInitialCapacity];
  std::unique_ptr<BYTE[]> heap_staging;
  BYTE *staging = inline_staging;
  std::size_t length = 0;
  CComPtr<IMFByteStream> byte_stream;
  {
    CWriterLock lock(m_lock);
    if (m_pending == 0 || !m_byteStream) return S_OK;
    if (m_pending > kInitialCapacity) {
      heap_staging.reset(new (std::nothrow) BYTE[m_pending]);
      // The bytes stay pending for the next flush.
      if (!heap_staging) return E_OUTOFMEMORY;
      staging = heap_staging.get();
    }
    length = m_pending;
    std::memcpy(staging, m_buffer.get(), length);
    m_pending = 0;
    byte_stream = m_byteStream;
  }
  ULONG written = 0;
  return byte_stream->Write(staging, static_cast<ULONG>(length), &written);
}

HRESULT CMkvMediaSink::CMkvWriter::TakeFailure() {
  CWriterLock lock(m_lock);
  const HRESULT failure = m_failure;
  m_failure = S_OK;
  return failure;
}

// ---- the stream sink ----

HRESULT CMkvMediaSink::COpusStreamSink::_InternalQueryInterface(REFIID iid, void **out) {
  return AtlQueryInterfaces<COpusStreamSink, IMFStreamSink, IMFMediaEventGenerator>(this, iid, out);
}

void CMkvMediaSink::COpusStreamSink::Initialize(CMkvMediaSink *owner, DWORD id, IMFMediaType *type) {
  CComObject<CFmp4MediaTypeHandler> *handler = nullptr;
  CheckResult(CFmp4MediaTypeHandler::CreateInstance(type, &handler));
  m_handler = handler;
  m_owner = static_cast<IMFMediaSink *>(owner);
  m_sink = owner;
  m_id = id;
  m_type = type;
  m_removed = false;
}

GUID CMkvMediaSink::COpusStreamSink::MajorType() const {
  GUID major = GUID_NULL;
  if (!m_type || FAILED(m_type->GetMajorType(&major))) return GUID_NULL;
  return major;
}

void CMkvMediaSink::COpusStreamSink::MarkRemoved() {
  m_removed = true;
  // The event methods answer through this object's own state.
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() >= 0) SetShutdownState(MF_E_STREAMSINK_REMOVED);
}

void CMkvMediaSink::COpusStreamSink::Shutdown() {
  {
    CLock lock(GetCriticalSection());
    SetShutdownState(MF_E_SHUTDOWN);
  }
  ShutdownEventQueue();
}

void CMkvMediaSink::COpusStreamSink::CheckMediaType() {
  CComPtr<IMFMediaType> current;
  CheckResult(m_handler->GetCurrentMediaType(&current));
  DWORD flags = 0;
  if (!current || !m_type || m_type->IsEqual(current, &flags) != S_OK) AtlThrow(MF_E_INVALIDMEDIATYPE);
}

void CMkvMediaSink::COpusStreamSink::Start(mkvmuxer::Segment &segment) {
  if (!m_type) AtlThrow(kNoMediaType);
  UINT32 sample_rate = 0;
  UINT32 channels = 0;
  CheckResult(m_type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &sample_rate));
  CheckResult(m_type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels));
  // The OpusHead holds the channel count in one byte.
  if (sample_rate == 0 || sample_rate > 0x7FFFFFFF || channels == 0 || channels > 255) {
    AtlThrow(MF_E_INVALIDMEDIATYPE);
  }
  // The muxer's own results here are not checked: a track it could not
  // make refuses the frames, which are then dropped.
  m_trackNumber = segment.AddAudioTrack(static_cast<int>(sample_rate), static_cast<int>(channels), 0);
  m_track = static_cast<mkvmuxer::AudioTrack *>(segment.GetTrackByNumber(m_trackNumber));
  if (m_track != nullptr) {
    m_track->set_codec_id(mkvmuxer::Tracks::kOpusCodecId);
    const std::vector<BYTE> head = OpusHead(channels, sample_rate);
    (void)m_track->SetCodecPrivate(head.data(), head.size());
  }
  (void)segment.CuesTrack(m_trackNumber);
  QueueEventOfType(MEStreamSinkStarted, S_OK);
  QueueEventOfType(MEStreamSinkRequestSample, S_OK);
  QueueEventOfType(MEStreamSinkRequestSample, S_OK);
}

HRESULT CMkvMediaSink::COpusStreamSink::CheckOwnerLocked() const {
  if (m_sink == nullptr) return MF_E_SHUTDOWN;
  if (FAILED(m_sink->ShutdownStateLocked())) return m_sink->ShutdownStateLocked();
  if (m_removed) return MF_E_STREAMSINK_REMOVED;
  return S_OK;
}

HRESULT CMkvMediaSink::COpusStreamSink::GetMediaSink(IMFMediaSink **sink) {
  CMkvMediaSink::CLock lock(m_sink->GetCriticalSection());
  if (const HRESULT hr = CheckOwnerLocked(); FAILED(hr)) return hr;
  if (sink == nullptr) return E_POINTER;
  m_owner.CopyTo(sink);
  return S_OK;
}

HRESULT CMkvMediaSink::COpusStreamSink::GetIdentifier(DWORD *id) {
  CMkvMediaSink::CLock lock(m_sink->GetCriticalSection());
  if (const HRESULT hr = CheckOwnerLocked(); FAILED(hr)) return hr;
  if (id == nullptr) return E_POINTER;
  *id = m_id;
  return S_OK;
}

HRESULT CMkvMediaSink::COpusStreamSink::GetMediaTypeHandler(IMFMediaTypeHandler **handler) {
  CMkvMediaSink::CLock lock(m_sink->GetCriticalSection());
  if (const HRESULT hr = CheckOwnerLocked(); FAILED(hr)) return hr;
  if (handler == nullptr) return E_POINTER;
  m_handler.CopyTo(handler);
  return S_OK;
}

HRESULT CMkvMediaSink::COpusStreamSink::ProcessSample(IMFSample *sample) {
  CMkvMediaSink *sink = m_sink;
  {
    CMkvMediaSink::CLock lock(sink->GetCriticalSection());
    if (const HRESULT hr = CheckOwnerLocked(); FAILED(hr)) return hr;
    if (sample == nullptr) return E_INVALIDARG;
    // A sample that failed asks for no next one, nor does one dropped after the end.
    bool written = false;
    if (const HRESULT hr = ResultOfAction([&] { written = sink->WriteSampleLocked(this, sample); }); FAILED(hr))
      return hr;
    if (!written) return S_OK;
  }
  if (const HRESULT hr = ResultOfAction([&] { QueueEventOfType(MEStreamSinkRequestSample, S_OK); }); FAILED(hr)) {
    return hr;
  }
  // Outside the sink's lock: the next sample can be taken while the bytes
  // of this one are written.
  return sink->FlushWriter();
}

HRESULT CMkvMediaSink::COpusStreamSink::PlaceMarker(MFSTREAMSINK_MARKER_TYPE, const PROPVARIANT *,
                                                    const PROPVARIANT *context) {
  CMkvMediaSink::CLock lock(m_sink->GetCriticalSection());
  if (const HRESULT hr = CheckOwnerLocked(); FAILED(hr)) return hr;
  CLock own(GetCriticalSection());
  const HRESULT hr = m_eventQueue->QueueEventParamVar(MEStreamSinkMarker, GUID_NULL, S_OK, context);
  return hr == MF_E_SHUTDOWN ? S_OK : hr;
}

HRESULT CMkvMediaSink::COpusStreamSink::Flush() {
  CMkvMediaSink::CLock lock(m_sink->GetCriticalSection());
  return CheckOwnerLocked();
}

}  // namespace DesktopCapture
