/*
 * A Media Foundation sink with one fixed stream that writes each sample to an attached byte
 * stream. A byte stream and a media type must be in place before the clock starts; the start then
 * posts two sample requests, and each successful ProcessSample writes under the sink's lock and
 * posts one more. H.264 data is changed from start codes to length prefixes on the way. The sink
 * and its stream sink hold references to each other, so Shutdown is needed to break the cycle and
 * let both be freed.
 */
#include "DesktopCapture/RawMediaSink.h"

#include <cstring>
#include <new>

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/MfUtilities.h"

namespace DesktopCapture {

// ---- the sink ----

HRESULT CRawMediaSink::CreateInstance(CComObject<CRawMediaSink> **out) {
  // ATL returns the new object with a reference count of zero; the caller must take the first
  // reference.
  return CComObject<CRawMediaSink>::CreateInstance(out);
}

HRESULT CRawMediaSink::FinalConstruct() {
  CComObject<CStreamSink> *stream_sink = nullptr;
  if (const HRESULT hr = CComObject<CStreamSink>::CreateInstance(&stream_sink); FAILED(hr)) return hr;
  m_streamSink = stream_sink;
  // This closes the reference cycle: the stream sink now keeps its owner alive until Detach.
  m_streamSink->SetOwner(this);
  return S_OK;
}

void CRawMediaSink::FinalRelease() {
  // Reached only once the stream sink let go of this sink (Shutdown).
  if (m_streamSink) m_streamSink->Detach();
  m_streamSink.Release();
  m_clock.Release();
  m_internalByteStream.Release();
  m_byteStream.Release();
}

HRESULT CRawMediaSink::_InternalQueryInterface(REFIID iid, void **out) {
  // The class id doubles as an interface id for reaching the implementation. The pointer handed
  // out is the IMFMediaSink one, so it must be treated as that interface before any downcast.
  if (out != nullptr && iid == CLSID_RawMediaSink) {
    IMFMediaSink *self = this;
    self->AddRef();
    *out = self;
    return S_OK;
  }
  return AtlQueryInterfaces<CRawMediaSink, IMFMediaSink, IMFClockStateSink>(this, iid, out);
}

HRESULT CRawMediaSink::GetCharacteristics(DWORD *characteristics) {
  CLock lock(GetCriticalSection());
  // Here and in the methods below the shutdown state is tested before the arguments, so a null
  // pointer after Shutdown still reports the shutdown error.
  if (ShutdownStateLocked() < 0) return ShutdownStateLocked();
  if (characteristics == nullptr) return E_POINTER;
  *characteristics = MEDIASINK_FIXED_STREAMS | MEDIASINK_RATELESS;
  return S_OK;
}

HRESULT CRawMediaSink::AddStreamSink(DWORD, IMFMediaType *, IMFStreamSink **sink) {
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return ShutdownStateLocked();
  if (sink == nullptr) return E_POINTER;
  *sink = nullptr;
  // The one stream sink is fixed.
  return m_byteStream ? E_NOTIMPL : MF_E_NOT_INITIALIZED;
}

HRESULT CRawMediaSink::RemoveStreamSink(DWORD) {
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return ShutdownStateLocked();
  return E_NOTIMPL;
}

HRESULT CRawMediaSink::GetStreamSinkCount(DWORD *count) {
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return ShutdownStateLocked();
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT CRawMediaSink::GetStreamSinkByIndex(DWORD index, IMFStreamSink **sink) {
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return ShutdownStateLocked();
  if (sink == nullptr) return E_POINTER;
  *sink = nullptr;
  if (index != 0) return MF_E_INVALIDINDEX;
  IMFStreamSink *stream_sink = m_streamSink;
  stream_sink->AddRef();
  *sink = stream_sink;
  return S_OK;
}

// Id and index are interchangeable because the single stream has index 0 and reports identifier 0.
// Any other id gives MF_E_INVALIDINDEX.
HRESULT CRawMediaSink::GetStreamSinkById(DWORD id, IMFStreamSink **sink) { return GetStreamSinkByIndex(id, sink); }

HRESULT CRawMediaSink::SetPresentationClock(IMFPresentationClock *clock) {
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return ShutdownStateLocked();
  // Also covers passing null while no clock is set.
  if (clock == m_clock) return S_FALSE;
  return ResultOfAction([&] {
    // The old clock is left before the member changes, so if that fails the sink still holds the
    // old clock.
    if (m_clock) CheckResult(m_clock->RemoveClockStateSink(this));
    m_clock = clock;
    if (m_clock) CheckResult(m_clock->AddClockStateSink(this));
  });
}

HRESULT CRawMediaSink::GetPresentationClock(IMFPresentationClock **clock) {
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return ShutdownStateLocked();
  if (clock == nullptr) return E_POINTER;
  *clock = nullptr;
  if (!m_clock) return MF_E_NO_CLOCK;
  m_clock.CopyTo(clock);
  return S_OK;
}

// Marks the sink as shut down and moves its references into locals under the lock, then makes the
// outgoing calls without it. A clock notification arriving meanwhile can thus take the lock and be
// refused instead of blocking. A second call returns the stored shutdown error.
HRESULT CRawMediaSink::Shutdown() {
  CComPtr<IMFPresentationClock> clock;
  CComPtr<IMFByteStream> byte_stream;
  CComPtr<IInternalByteStream> internal_byte_stream;
  {
    CLock lock(GetCriticalSection());
    if (ShutdownStateLocked() < 0) return ShutdownStateLocked();
    SetShutdownState(MF_E_SHUTDOWN);
    clock.Attach(m_clock.Detach());
    byte_stream.Attach(m_byteStream.Detach());
    internal_byte_stream.Attach(m_internalByteStream.Detach());
  }
  HRESULT hr = S_OK;
  if (clock) hr = clock->RemoveClockStateSink(this);
  // The stream sink's reference to this sink goes last: it may be the one
  // that keeps the pair alive.
  CComPtr<CComObject<CStreamSink>> stream_sink;
  {
    CLock lock(GetCriticalSection());
    stream_sink = m_streamSink;
  }
  // Runs even if leaving the clock failed. Afterwards only locals may be touched, since this
  // object may be gone; the local reference keeps the stream sink alive until its Detach returns.
  stream_sink->Detach();
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CRawMediaSink::OnClockStart(MFTIME, LONGLONG) {
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return ShutdownStateLocked();
  if (!m_byteStream) return MF_E_NOT_INITIALIZED;
  return ResultOfAction([&] { StartStreamSink(); });
}

HRESULT CRawMediaSink::OnClockStop(MFTIME) {
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return ShutdownStateLocked();
  return ResultOfAction([&] { m_streamSink->QueueEventOfType(MEStreamSinkStopped, S_OK); });
}

HRESULT CRawMediaSink::OnClockPause(MFTIME) {
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return ShutdownStateLocked();
  return ResultOfAction([&] { m_streamSink->QueueEventOfType(MEStreamSinkPaused, S_OK); });
}

// Posts no sample requests, unlike a start: ProcessSample replaces each request it uses up even
// while paused, so those from the start remain in circulation.
HRESULT CRawMediaSink::OnClockRestart(MFTIME) {
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return ShutdownStateLocked();
  return ResultOfAction([&] { m_streamSink->QueueEventOfType(MEStreamSinkStarted, S_OK); });
}

HRESULT CRawMediaSink::OnClockSetRate(MFTIME, float) {
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0) return ShutdownStateLocked();
  return S_OK;
}

void CRawMediaSink::AttachByteStream(IMFByteStream *stream) {
  CLock lock(GetCriticalSection());
  m_byteStream = stream;
  // The pointer must be empty before its address is passed to QueryInterface, or the old reference
  // would be lost. If the new stream lacks the interface it stays null and WriteSample falls back
  // to plain writes.
  m_internalByteStream.Release();
  if (stream != nullptr) {
    (void)stream->QueryInterface(uuid_of<IInternalByteStream>(), reinterpret_cast<void **>(&m_internalByteStream));
  }
}

// Runs with the sink's lock held. The subtype is read once per start and decides whether
// WriteSample rewrites the data, so a type changed later takes effect at the next start.
void CRawMediaSink::StartStreamSink() {
  CComPtr<IMFMediaType> type;
  if (FAILED(m_streamSink->Handler()->GetCurrentMediaType(&type)) || !type) AtlThrow(MF_E_INVALIDMEDIATYPE);
  GUID subtype = GUID_NULL;
  CheckResult(type->GetGUID(MF_MT_SUBTYPE, &subtype));
  m_streamSink->SetSubtype(subtype);
  m_streamSink->QueueEventOfType(MEStreamSinkStarted, S_OK);
  // Two requests let the source have two samples under way; each successful write replaces one.
  m_streamSink->QueueEventOfType(MEStreamSinkRequestSample, S_OK);
  m_streamSink->QueueEventOfType(MEStreamSinkRequestSample, S_OK);
}

// Replaces each three- or four-byte start code with the payload's length as four big-endian bytes.
// For example 00 00 00 01 65 AA 00 00 01 41 becomes 00 00 00 02 65 AA 00 00 00 01 41. Bytes before
// the first start code are dropped, and input without any gives empty output. A first pass records
// the unit positions, because a length is known only once the next start code is found.
void CRawMediaSink::RewriteStartCodes(const BYTE *data, std::size_t length, zp::LargeBytes &out) {
  out.clear();
  struct CUnit {
    std::size_t code = 0;     // where its start code begins
    std::size_t payload = 0;  // where its payload begins
  };
  CUnit units[kMaximalNalUnits];
  std::size_t count = 0;
  if (length >= 4) {
    std::size_t p = 0;
    while (length - p >= 4) {
      // A start code begins with a zero byte: the scan jumps from zero to
      // zero (a raw frame is megabytes with few of them).
      const void *zero = std::memchr(data + p, 0, length - 3 - p);
      if (zero == nullptr) break;
      p = static_cast<std::size_t>(static_cast<const BYTE *>(zero) - data);
      if (data[p + 1] == 0 && data[p + 2] == 1) {
        if (count == kMaximalNalUnits) AtlThrow(kTooManyNalUnits);
        // A zero just before the three-byte code belongs to it. In the example the match is at p =
        // 1 and the code begins at 0, so that zero does not count as payload of the preceding
        // unit.
        units[count].code = (p > 0 && data[p - 1] == 0) ? p - 1 : p;
        units[count].payload = p + 3;
        ++count;
        // Moves past the code and the first payload byte. The next code, even with its leading
        // zero, therefore begins no earlier than this payload, and the unsigned size below cannot
        // wrap.
        p += 4;
      } else {
        p += 1;
      }
    }
  }
  // An upper bound: each unit adds four length bytes and drops at least three of start code.
  out.reserve(length + 4 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t end = i + 1 < count ? units[i + 1].code : length;
    const std::size_t size = end - units[i].payload;
    out.push_back(static_cast<BYTE>(size >> 24));
    out.push_back(static_cast<BYTE>(size >> 16));
    out.push_back(static_cast<BYTE>(size >> 8));
    out.push_back(static_cast<BYTE>(size));
    out.insert(out.end(), data + units[i].payload, data + end);
  }
}

// Called by ProcessSample with the sink's lock held; failures are thrown. A sample without buffers
// counts as written, so the next one is still requested.
void CRawMediaSink::WriteSample(IMFSample *sample) {
  DWORD buffers = 0;
  CheckResult(sample->GetBufferCount(&buffers));
  if (buffers == 0) return;
  LONGLONG time = 0;
  CheckResult(sample->GetSampleTime(&time));
  UINT32 clean_point = 0;
  // A missing attribute means not a key frame, not an error.
  const bool key_frame = SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean_point)) && clean_point != 0;
  CComPtr<IMFMediaBuffer> buffer;
  CheckResult(sample->ConvertToContiguousBuffer(&buffer));
  CMediaBufferLock locked;
  locked.Lock(buffer);

  // Declared outside the branch because the span may point into it until the write below returns.
  zp::LargeBytes rewritten;
  SWriteSpan span{locked.data, locked.current_length};
  if (m_streamSink->GetSubtype() == MFVideoFormat_H264) {
    RewriteStartCodes(locked.data, locked.current_length, rewritten);
    span = SWriteSpan{rewritten.data(), rewritten.size()};
  }

  SWriteRequest request;
  request.spans = &span;
  request.span_count = 1;
  request.flags = kWriteFlagData | (key_frame ? kWriteFlagKeyFrame : 0);
  request.first_time = time;
  request.second_time = time;
  request.sample = sample;
  // The internal interface gets the whole request, with key-frame flag, times and sample; a plain
  // byte stream gets only the bytes.
  if (m_internalByteStream) {
    CheckResult(m_internalByteStream->WriteRequest(&request));
  } else if (m_byteStream) {
    for (std::size_t i = 0; i < request.span_count; ++i) {
      ULONG written = 0;
      CheckResult(m_byteStream->Write(request.spans[i].data, static_cast<ULONG>(request.spans[i].length), &written));
    }
  } else {
    AtlThrow(MF_E_SHUTDOWN);
  }
}

// ---- the stream sink ----

HRESULT CRawMediaSink::CStreamSink::FinalConstruct() {
  if (const HRESULT hr = CreateEventQueue(); FAILED(hr)) return hr;
  return MFCreateSimpleTypeHandler(&m_handler);
}

HRESULT CRawMediaSink::CStreamSink::_InternalQueryInterface(REFIID iid, void **out) {
  return AtlQueryInterfaces<CStreamSink, IMFStreamSink, IMFMediaEventGenerator>(this, iid, out);
}

void CRawMediaSink::CStreamSink::SetOwner(CRawMediaSink *owner) {
  CLock lock(GetCriticalSection());
  m_owner = owner;
}

// Called from both Shutdown and FinalRelease, so a repeat must do no harm: the state is set once,
// and the owner is empty the second time.
void CRawMediaSink::CStreamSink::Detach() {
  CComPtr<IMFMediaSink> owner;
  {
    CLock lock(GetCriticalSection());
    if (ShutdownStateLocked() >= 0) SetShutdownState(MF_E_SHUTDOWN);
    owner.Attach(m_owner.Detach());
  }
  ShutdownEventQueue();
  // Released outside the lock: it may be the sink's last reference.
}

// The entry check of the stream methods. It hands out a strong reference, so the sink cannot be
// destroyed during the call even if Detach runs on another thread.
HRESULT CRawMediaSink::CStreamSink::TakeOwner(CComPtr<IMFMediaSink> &owner) {
  CLock lock(GetCriticalSection());
  if (ShutdownStateLocked() < 0 || !m_owner) return MF_E_SHUTDOWN;
  if (m_removed) return MF_E_STREAMSINK_REMOVED;
  owner = m_owner;
  return S_OK;
}

HRESULT CRawMediaSink::CStreamSink::GetMediaSink(IMFMediaSink **sink) {
  CComPtr<IMFMediaSink> owner;
  if (const HRESULT hr = TakeOwner(owner); FAILED(hr)) return hr;
  if (sink == nullptr) return E_POINTER;
  *sink = owner.Detach();
  return S_OK;
}

HRESULT CRawMediaSink::CStreamSink::GetIdentifier(DWORD *id) {
  CComPtr<IMFMediaSink> owner;
  if (const HRESULT hr = TakeOwner(owner); FAILED(hr)) return hr;
  if (id == nullptr) return E_POINTER;
  *id = 0;
  return S_OK;
}

HRESULT CRawMediaSink::CStreamSink::GetMediaTypeHandler(IMFMediaTypeHandler **handler) {
  CComPtr<IMFMediaSink> owner;
  if (const HRESULT hr = TakeOwner(owner); FAILED(hr)) return hr;
  if (handler == nullptr) return E_POINTER;
  m_handler.CopyTo(handler);
  return S_OK;
}

HRESULT CRawMediaSink::CStreamSink::ProcessSample(IMFSample *sample) {
  CComPtr<IMFMediaSink> owner;
  if (const HRESULT hr = TakeOwner(owner); FAILED(hr)) return hr;
  if (sample == nullptr) return E_INVALIDARG;
  // The downcast holds because SetOwner accepts nothing but a CRawMediaSink.
  auto *sink = static_cast<CRawMediaSink *>(owner.p);
  HRESULT hr = S_OK;
  {
    // TakeOwner has already released the stream sink's lock, so the two are not nested here. The
    // shutdown state is tested again because Shutdown may have run in between.
    CLock lock(sink->GetCriticalSection());
    hr = sink->ShutdownStateLocked() < 0 ? sink->ShutdownStateLocked() : ResultOfAction([&] { sink->WriteSample(sample); });
  }
  // The next sample only after a successful write.
  if (FAILED(hr)) return hr;
  return ResultOfAction([&] { QueueEventOfType(MEStreamSinkRequestSample, S_OK); });
}

HRESULT CRawMediaSink::CStreamSink::PlaceMarker(MFSTREAMSINK_MARKER_TYPE, const PROPVARIANT *,
                                                const PROPVARIANT *context) {
  CComPtr<IMFMediaSink> owner;
  if (const HRESULT hr = TakeOwner(owner); FAILED(hr)) return hr;
  CLock lock(GetCriticalSection());
  // Samples are written inside ProcessSample, so those whose calls have returned are already out
  // and the marker can be answered at once. Its context goes back with the event.
  const HRESULT hr = m_eventQueue->QueueEventParamVar(MEStreamSinkMarker, GUID_NULL, S_OK, context);
  // Detach may close the queue after TakeOwner succeeded; the marker is then dropped without an
  // error.
  return hr == MF_E_SHUTDOWN ? S_OK : hr;
}

// No samples are queued here, so there is nothing to discard and only the state is reported.
HRESULT CRawMediaSink::CStreamSink::Flush() {
  CComPtr<IMFMediaSink> owner;
  return TakeOwner(owner);
}

}  // namespace DesktopCapture
