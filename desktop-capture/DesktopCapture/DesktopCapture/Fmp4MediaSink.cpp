/*
 * Manages the streams of one fragmented-MP4 output and passes the finished bytes to the attached
 * byte stream. The byte stream comes first: without one, streams can't be added and the clock
 * start fails. Until the first clock start, samples are queued per stream in
 * ProcessInterleavedLocked and written as shared fragments covering a common time span; from then
 * on the mode is per sample. Both the initialization segment and the fragments leave through
 * Write, which prefers the internal write interface over plain IMFByteStream writes. The fragment
 * counter ties this together: 1 means that the initialization segment is still due.
 */
#include "DesktopCapture/Fmp4MediaSink.h"

#include <algorithm>

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/Fmp4StreamSinks.h"
#include "DesktopCapture/KeyValueStream.h"

namespace DesktopCapture {

namespace {

using CWriteLock = MF::CLockGuard<MF::CRoCriticalSectionTraits::CriticalSection>;

// A sample's end for the interleaved writer: a sample without duration
// counts one unit.
LONGLONG SampleEnd(IMFSample *sample) {
  LONGLONG time = 0;
  CheckResult(sample->GetSampleTime(&time));
  LONGLONG duration = 0;
  // A zero here would make the end equal to the start, and the strict comparison in
  // ProcessInterleavedLocked would then never find a lone sample ready: at time 500 the end is
  // 501, and 500 < 501 holds.
  if (FAILED(sample->GetSampleDuration(&duration))) duration = 1;
  return time + duration;
}

// Throws for a sample without a time, which in ProcessInterleavedLocked leads to the newest sample
// being dropped.
LONGLONG SampleTime(IMFSample *sample) {
  LONGLONG time = 0;
  CheckResult(sample->GetSampleTime(&time));
  return time;
}

}  // namespace

// Defined here and not in the header, where CStreamSink and CKeyValueStream are only
// forward-declared: destroying the CComPtr members needs the complete types.
CFmp4MediaSink::CFmp4MediaSink() = default;
CFmp4MediaSink::~CFmp4MediaSink() = default;

HRESULT CFmp4MediaSink::CreateInstance(CComObject<CFmp4MediaSink> **out) {
  // As usual with ATL, the object arrives with a reference count of zero; the caller has to take
  // the first reference.
  return CComObject<CFmp4MediaSink>::CreateInstance(out);
}

void CFmp4MediaSink::FinalRelease() {
  // Reached only once Shutdown let go of the streams (or none was added):
  // the streams hold this sink.
  for (SStreamEntry &entry : m_streams) {
    if (entry.stream) entry.stream->Shutdown();
  }
  m_streams.clear();
  m_clock.Release();
  m_internalByteStream.Release();
  m_byteStream.Release();
  m_keyValueStream.Release();
}

HRESULT CFmp4MediaSink::_InternalQueryInterface(REFIID iid, void **out) {
  // The class identifier is how the engine reaches the sink's own
  // operations.
  if (out != nullptr && iid == CLSID_Fmp4MediaSink) {
    // FromUnknown casts back through IMFMediaSink, so the pointer handed out must be that very
    // base. Another interface of this object sits at a different address and would make the cast
    // wrong.
    IMFMediaSink *self = this;
    self->AddRef();
    *out = self;
    return S_OK;
  }
  return AtlQueryInterfaces<CFmp4MediaSink, IMFMediaSink, IMFClockStateSink, IMediaSinkByteStream, IDispatch>(
      this, iid, out);
}

// ---- IMFMediaSink ----

HRESULT CFmp4MediaSink::GetCharacteristics(DWORD *characteristics) {
  if (characteristics == nullptr) return E_POINTER;
  CLock lock(GetCriticalSection());
  // Shutdown stores MF_E_SHUTDOWN as this state, so the methods that begin with this check refuse
  // to work afterwards.
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  *characteristics = MEDIASINK_RATELESS;
  return S_OK;
}

// Linear search by identifier. The result points into m_streams and is valid only until the list
// changes; index is written only on a hit.
CFmp4MediaSink::SStreamEntry *CFmp4MediaSink::FindStream(DWORD id, std::size_t *index) {
  for (std::size_t i = 0; i < m_streams.size(); ++i) {
    if (m_streams[i].stream->GetIdentifier() == id) {
      if (index != nullptr) *index = i;
      return &m_streams[i];
    }
  }
  return nullptr;
}

HRESULT CFmp4MediaSink::AddStreamSink(DWORD id, IMFMediaType *type, IMFStreamSink **sink) {
  if (sink == nullptr) return E_POINTER;
  *sink = nullptr;
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  // Checked before the identifier and the type, so a caller that has not attached a byte stream
  // gets this error whatever else it passes.
  if (!m_byteStream) return MF_E_NOT_INITIALIZED;
  if (FindStream(id) != nullptr) return MF_E_STREAMSINK_EXISTS;
  if (type == nullptr) return E_NOTIMPL;
  return ResultOfAction([&] {
    CComPtr<CStreamSink> stream;
    // Attach takes over the reference that the factory returns without adding another. If the
    // factory throws, ResultOfAction turns that into the HRESULT and the list stays as it was.
    stream.Attach(CreateFmp4StreamSink(this, id, type));
    // The position in this list decides the track number in the initialization segment. A new
    // stream also starts with an empty queue, which holds back interleaved writing until its first
    // sample arrives.
    m_streams.push_back(SStreamEntry{stream, {}, 0});
    (void)stream->QueryInterface(uuid_of<IMFStreamSink>(), reinterpret_cast<void **>(sink));
  });
}

HRESULT CFmp4MediaSink::RemoveStreamSink(DWORD id) {
  // Declared ahead of the inner block so that it is destroyed after the lock is released.
  CComPtr<CStreamSink> removed;
  {
    CLock lock(GetCriticalSection());
    if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
    std::size_t index = 0;
    SStreamEntry *entry = FindStream(id, &index);
    if (entry == nullptr) return MF_E_INVALIDSTREAMNUMBER;
    entry->stream->MarkRemoved();
    removed = entry->stream;
    // Drops the stream's queued samples too and moves later streams up: the one at position 1
    // becomes position 0, thus track 1 in the next initialization segment.
    m_streams.erase(m_streams.begin() + static_cast<std::ptrdiff_t>(index));
  }
  // The stream may hold the last other reference to this sink: let go of
  // it outside the lock.
  return S_OK;
}

HRESULT CFmp4MediaSink::GetStreamSinkCount(DWORD *count) {
  if (count == nullptr) return E_POINTER;
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  *count = static_cast<DWORD>(m_streams.size());
  return S_OK;
}

HRESULT CFmp4MediaSink::GetStreamSinkByIndex(DWORD index, IMFStreamSink **sink) {
  if (sink == nullptr) return E_POINTER;
  *sink = nullptr;
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  if (index >= m_streams.size()) return MF_E_INVALIDINDEX;
  (void)m_streams[index].stream->QueryInterface(uuid_of<IMFStreamSink>(), reinterpret_cast<void **>(sink));
  return S_OK;
}

HRESULT CFmp4MediaSink::GetStreamSinkById(DWORD id, IMFStreamSink **sink) {
  if (sink == nullptr) return E_POINTER;
  *sink = nullptr;
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  SStreamEntry *entry = FindStream(id);
  if (entry == nullptr) return MF_E_INVALIDSTREAMNUMBER;
  (void)entry->stream->QueryInterface(uuid_of<IMFStreamSink>(), reinterpret_cast<void **>(sink));
  return S_OK;
}

HRESULT CFmp4MediaSink::SetPresentationClock(IMFPresentationClock *clock) {
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  // Also the answer to null when no clock is set.
  if (clock == m_clock) return S_FALSE;
  return ResultOfAction([&] {
    if (m_clock) CheckResult(m_clock->RemoveClockStateSink(this));
    m_clock = clock;
    // Null only detaches: the old clock is already left and there is nothing to register with.
    if (!m_clock) return;
    // Runs before the registration, so a stream that rejects its media type keeps the clock from
    // calling this sink.
    for (SStreamEntry &entry : m_streams) entry.stream->ValidateMediaType();
    CheckResult(m_clock->AddClockStateSink(this));
  });
}

HRESULT CFmp4MediaSink::GetPresentationClock(IMFPresentationClock **clock) {
  if (clock == nullptr) return E_POINTER;
  *clock = nullptr;
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  if (!m_clock) return MF_E_NO_CLOCK;
  m_clock.CopyTo(clock);
  return S_OK;
}

HRESULT CFmp4MediaSink::Shutdown() {
  CComPtr<IMFPresentationClock> clock;
  {
    CLock lock(GetCriticalSection());
    if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
    clock = m_clock;
  }
  // The clock calls its state sinks under its own lock: leave it without
  // holding this one.
  if (clock) {
    if (const HRESULT hr = clock->RemoveClockStateSink(this); FAILED(hr)) return hr;
  }
  // Both locals outlive the locked block below; what they take over is released when the method
  // returns.
  std::vector<SStreamEntry> entries;
  CComPtr<IMFByteStream> byte_stream;
  {
    CLock lock(GetCriticalSection());
    // The lock was free during the call to the clock, so another thread may have finished its own
    // Shutdown meanwhile.
    if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
    m_clock.Release();
    for (SStreamEntry &entry : m_streams) entry.stream->Shutdown();
    for (SStreamEntry &entry : m_streams) entry.stream->MarkRemoved();
    entries.swap(m_streams);
    // Detach and Attach move the reference without a release under the lock.
    byte_stream.Attach(m_byteStream.Detach());
    SetShutdownState(MF_E_SHUTDOWN);
  }
  // The streams and their samples go outside the lock: a stream may hold
  // the last other reference to this sink.
  return S_OK;
}

// ---- IMFClockStateSink ----

HRESULT CFmp4MediaSink::OnClockStart(MFTIME, LONGLONG) {
  // Waits for a fragment in progress, so that the mode and the counter can't change in the middle
  // of it. The write lock has to come before the sink lock.
  CWriteLock write_lock(m_writeLock);
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  if (!m_byteStream) return MF_E_NOT_INITIALIZED;
  // Nothing here switches back to interleaved, so the first start ends that mode for the life of
  // the sink.
  m_writeMode = kWriteModePerSample;
  m_fragmentCounter = 1;
  return ResultOfAction([&] {
    for (SStreamEntry &entry : m_streams) entry.stream->OnClockStart();
  });
}

HRESULT CFmp4MediaSink::OnClockStop(MFTIME) {
  // The sink lock is enough, as neither the write mode nor the fragment counter changes here.
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  return ResultOfAction([&] {
    for (SStreamEntry &entry : m_streams) entry.stream->OnClockStop();
  });
}

HRESULT CFmp4MediaSink::OnClockPause(MFTIME) {
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  return ResultOfAction([&] {
    for (SStreamEntry &entry : m_streams) entry.stream->OnClockPause();
  });
}

HRESULT CFmp4MediaSink::OnClockRestart(MFTIME) {
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  return ResultOfAction([&] {
    for (SStreamEntry &entry : m_streams) entry.stream->OnClockRestart();
  });
}

HRESULT CFmp4MediaSink::OnClockSetRate(MFTIME, float) { return S_OK; }

// ---- the byte stream, the key/value stream, restarts ----

HRESULT CFmp4MediaSink::AttachByteStream(IUnknown *byte_stream) {
  if (byte_stream == nullptr) return E_NOINTERFACE;
  CComPtr<IMFByteStream> stream;
  if (FAILED(byte_stream->QueryInterface(uuid_of<IMFByteStream>(), reinterpret_cast<void **>(&stream))) || !stream) {
    return E_NOINTERFACE;
  }
  SetByteStream(stream);
  return S_OK;
}

void CFmp4MediaSink::SetByteStream(IMFByteStream *byte_stream) {
  // Queried before the lock is taken, so the stream's code does not run under it. Both members are
  // then replaced under one lock, and Write can't pair an old stream with a new interface.
  CComPtr<IInternalByteStream> internal;
  if (byte_stream != nullptr) {
    (void)byte_stream->QueryInterface(uuid_of<IInternalByteStream>(), reinterpret_cast<void **>(&internal));
  }
  CLock lock(GetCriticalSection());
  m_byteStream = byte_stream;
  m_internalByteStream = internal;
}

HRESULT CFmp4MediaSink::CreateKeyValueStream(CKeyValueStream **stream) {
  if (stream == nullptr) return E_POINTER;
  *stream = nullptr;
  CLock lock(GetCriticalSection());
  CComObject<CKeyValueStream> *made = nullptr;
  if (const HRESULT hr = CKeyValueStream::CreateInstance(&made); FAILED(hr)) return hr;
  // Takes the first reference to the new object and replaces an earlier key/value stream; bytes
  // appended later go to the new one. CopyTo adds the caller's own reference.
  m_keyValueStream = made;
  m_keyValueStream.CopyTo(stream);
  return S_OK;
}

HRESULT CFmp4MediaSink::RestartVideoStream() {
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked())) return ShutdownStateLocked();
  // Goes by list position and not by media type. With no streams the call succeeds without effect.
  if (!m_streams.empty()) m_streams.front().stream->RequestRestart();
  return S_OK;
}

// ---- writing ----

std::size_t CFmp4MediaSink::VideoStreamCount() const {
  return static_cast<std::size_t>(std::count_if(m_streams.begin(), m_streams.end(), [](const SStreamEntry &entry) {
    return entry.stream->GetMajorType() == MFMediaType_Video;
  }));
}

void CFmp4MediaSink::WriteInitializationSegment() {
  std::vector<SFmp4Track> tracks;
  tracks.reserve(m_streams.size());
  for (std::size_t i = 0; i < m_streams.size(); ++i) {
    // Track numbers start at 1, since MP4 does not allow track 0: the streams at positions 0 and 1
    // become tracks 1 and 2.
    tracks.push_back(m_streams[i].stream->WriteTrack(static_cast<UINT32>(i + 1)));
  }
  CFmp4BoxWriter ftyp;
  CFmp4BoxWriter moov;
  Fmp4WriteInitializationSegment(tracks.data(), tracks.size(), ftyp, moov);
  // The spans borrow the memory of ftyp and moov, which lasts only until this method returns.
  const SWriteSpan spans[2] = {{ftyp.Data(), ftyp.Size()}, {moov.Data(), moov.Size()}};
  SWriteRequest request;
  request.spans = spans;
  request.span_count = 2;
  Write(request);
}

void CFmp4MediaSink::Write(const SWriteRequest &request) {
  CComPtr<IMFByteStream> byte_stream;
  CComPtr<IInternalByteStream> internal;
  {
    // The fragment writers call this with the sink lock already held, so it relies on the lock
    // being re-entrant.
    CLock lock(GetCriticalSection());
    byte_stream = m_byteStream;
    internal = m_internalByteStream;
  }
  if (internal) {
    // The multiplexer's stream queues the request; what it answers does not
    // change what was written.
    (void)internal->WriteRequest(&request);
    return;
  }
  if (!byte_stream) AtlThrow(MF_E_SHUTDOWN);
  // Spans go out in order, one write each. A failure throws at once, with the earlier spans
  // already written.
  for (std::size_t i = 0; i < request.span_count; ++i) {
    ULONG written = 0;
    CheckResult(byte_stream->Write(request.spans[i].data, static_cast<ULONG>(request.spans[i].length), &written));
  }
}

bool CFmp4MediaSink::HasKeyValueStream() const { return m_keyValueStream != nullptr; }

void CFmp4MediaSink::AppendKeyValueBytes(const BYTE *bytes, std::size_t length) {
  // Without a key/value stream the bytes are dropped silently; a failed append throws and so ends
  // the caller's fragment.
  if (m_keyValueStream) CheckResult(m_keyValueStream->Append(bytes, length));
}

// Queues the sample, then writes one fragment if every stream can contribute. The limit is the
// earliest of the streams' last sample ends. Say audio waits with samples at 0, 213 and 426, each
// 213 long, and video brings one at 0 lasting 333: the ends are 639 and 333, the limit is 333, so
// video 0 and audio 0 and 213 are written while audio 426 stays queued.
void CFmp4MediaSink::ProcessInterleavedLocked(CStreamSink *stream, IMFSample *sample) {
  SStreamEntry *own = nullptr;
  for (SStreamEntry &entry : m_streams) {
    if (entry.stream == stream) own = &entry;
  }
  if (own == nullptr) AtlThrow(MF_E_STREAMSINK_REMOVED);
  own->pending.emplace_back(sample);
  try {
    LONGLONG end = 0;
    bool first = true;
    for (const SStreamEntry &entry : m_streams) {
      // A normal outcome: the sample stays queued until each stream has at least one.
      if (entry.pending.empty()) return;
      const LONGLONG last_end = SampleEnd(entry.pending.back());
      if (first || last_end < end) end = last_end;
      first = false;
    }
    for (SStreamEntry &entry : m_streams) {
      // Counted afresh on each call, so values left by an early return don't matter. Counting
      // stops at the first sample at or past the limit, which relies on the queue being in time
      // order.
      entry.ready = 0;
      while (entry.ready < entry.pending.size() && SampleTime(entry.pending[entry.ready]) < end) ++entry.ready;
      // With video ending at 333 and the first audio sample at 400, audio has nothing to offer;
      // everything waits for a later sample to raise the limit.
      if (entry.ready == 0) return;
    }
    if (m_fragmentCounter == 1) {
      // Must precede WriteInitializationSegment, whose track descriptions carry the codec private
      // data. It gets the whole queue, not just the ready samples.
      for (SStreamEntry &entry : m_streams) entry.stream->PrepareCodecPrivateData(entry.pending);
      WriteInitializationSegment();
      for (SStreamEntry &entry : m_streams) entry.stream->OnInitializationSegmentWritten();
    }
    // Sized up front because tracks keeps pointers into the inner vectors. The raw sample pointers
    // are borrowed from the queues, so nothing may be erased before the fragment is written.
    std::vector<std::vector<IMFSample *>> samples(m_streams.size());
    std::vector<SFmp4InterleavedTrack> tracks;
    tracks.reserve(m_streams.size());
    for (std::size_t i = 0; i < m_streams.size(); ++i) {
      SStreamEntry &entry = m_streams[i];
      for (std::size_t k = 0; k < entry.ready; ++k) samples[i].push_back(entry.pending[k]);
      tracks.push_back(SFmp4InterleavedTrack{&entry.stream->Track(), samples[i].data(), entry.ready});
    }
    // The trigger time is that of the sample just received, even when that sample starts at or
    // past the limit and waits for a later fragment.
    Fmp4WriteInterleavedFragment(tracks.data(), tracks.size(), SampleTime(sample), *this);
  } catch (...) {
    // A sample that cannot be written must not block every later one: it
    // goes, the samples before it wait for the next try.
    if (!own->pending.empty() && own->pending.back() == sample) own->pending.pop_back();
    throw;
  }
  // Reached only after a successful write, so samples of a failed fragment stay queued.
  for (SStreamEntry &entry : m_streams) {
    entry.pending.erase(entry.pending.begin(), entry.pending.begin() + static_cast<std::ptrdiff_t>(entry.ready));
    entry.ready = 0;
  }
}

}  // namespace DesktopCapture
