// The media session's connections and their push operations.
#include "DesktopCapture/MediaSessionConnections.h"
#include "ComResult.h"

#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/PrimitiveTelemetry.h"
#include "DesktopCapture/TextureHelpers.h"

namespace DesktopCapture {

namespace {

// The offset a push queued by a running push gets.
constexpr UINT32 kRequeueStep = 15;
// Floor for the size of the output buffers TryGetOutput allocates: a transform that reports cbSize
// 4096 still gets 16384 bytes, and one that reports 20000 keeps 20000.
constexpr DWORD kMinimumOutputBuffer = 16384;
// Passed to the pool as its starting size when a connection is initialized.
constexpr std::size_t kInitialPushOperations = 64;

// A missing node, a node without a name and a failed read all give an empty string, so callers
// need no error path.
CStringW NodeName(IMFTopologyNode *node) {
  CStringW name;
  if (node == nullptr) return name;
  LPWSTR text = nullptr;
  UINT32 length = 0;
  if (SUCCEEDED(node->GetAllocatedString(MF_TOPONODE_NAME, &text, &length)) && text != nullptr) {
    name = text;
    // GetAllocatedString hands over memory that the caller must free; the CStringW already has its
    // own copy of the text.
    CoTaskMemFree(text);
  }
  return name;
}

// Zero stands for "no tag" and covers a null node and a missing attribute alike; SetNodeNames
// relies on that.
UINT32 NodeTag(IMFTopologyNode *node) {
  UINT32 tag = 0;
  if (node != nullptr && FAILED(node->GetUINT32(MF_TOPONODE_TAG, &tag))) tag = 0;
  return tag;
}

// Spells out one known flag and prints whatever is left in hex. With named_bit 0x1, flags 0x5 give
// "name | 0x4", flags 0x4 give just "0x4", and flags 0 give an empty string.
CStringW StatusText(DWORD flags, DWORD named_bit, const WCHAR *name) {
  CStringW text;
  if (flags & named_bit) text = name;
  if (const DWORD rest = flags & ~named_bit; rest != 0) {
    if (text.GetLength() != 0) text += u" | ";
    text.AppendFormat(u"0x%X", rest);
  }
  return text;
}

// The "Source", "Input", "Output" or "Sink" line of a node object that
// answers telemetry: its node name and its texts. Nothing for an object
// without that interface, or whose texts cannot be had: the description is
// read for an error report, which should not fail on one node's telemetry.
void AppendTelemetryLine(std::vector<CStringW> &lines, const WCHAR *format, const CStringW &node_name,
                         IUnknown *object) {
  if (object == nullptr) return;
  CComQIPtr<IMFPrimitiveTelemetry> telemetry(object);
  if (!telemetry) return;
  CTelemetryTexts texts;
  if (FAILED(telemetry->GetTelemetryTexts(&texts))) return;
  CStringW joined;
  for (std::size_t i = 0; i < texts.GetCount(); ++i) {
    if (i != 0) joined += u", ";
    joined += texts[i];
  }
  // The format must take exactly two strings, the node name first and the comma-separated texts
  // second.
  lines.push_back(FormatString(format, node_name.GetString(), joined.GetString()));
}

}  // namespace

// ---- base ----
HRESULT CMediaSession::CConnection::_InternalQueryInterface(REFIID iid, void **out) {
  return QueryInterfaceUnknownOnly(static_cast<IUnknown *>(this), iid, out);
}

// Matters only when ShutdownBase has not run, since that releases m_pool and leaves it null.
CMediaSession::CConnection::~CConnection() {
  if (m_pool) m_pool->ReleaseItemResources();
}

// The identity reference in m_sessionHold keeps the session alive until ShutdownBase drops it,
// which is what makes the raw m_session and m_lock pointers usable. The derived Initialize methods
// call this last, after setting their own fields.
void CMediaSession::CConnection::InitializeBase(CMediaSession *session) {
  m_session = session;
  m_lock = &session->GetLock();
  m_sessionHold = session->GetIdentity();
  CComObject<CPoolT<CPushSampleOperation, CDynamicPoolStrategy>> *pool = nullptr;
  Check(CPoolT<CPushSampleOperation, CDynamicPoolStrategy>::CreateInstance(&pool));
  m_pool = pool;
  m_pool->Initialize(kInitialPushOperations);
  // A serial queue runs its items one after another, even though it sits on the multithreaded
  // queue. The push operations of one connection therefore do not overlap, and samples keep their
  // order although PushSample lets go of the lock midway.
  Check(MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_MULTITHREADED, &m_workQueue));
  m_nPushSampleCount = 0;
}

// Clearing m_session is the signal that the connection is shut down: QueuePushSample then does
// nothing, and a push that takes the lock again stops. m_lock is left set because such a push
// still has to take it.
void CMediaSession::CConnection::ShutdownBase() {
  // The handle is copied and the field zeroed first, so a second call finds 0 and does not unlock
  // the queue twice.
  const DWORD queue = m_workQueue;
  m_workQueue = 0;
  m_session = nullptr;
  m_sessionHold.Release();
  // The registry stays until the connection goes: a push still running
  // records its checkpoints outside the lock.
  if (m_pool) {
    m_pool->ReleaseItemResources();
    m_pool.Release();
  }
  // Comes last because Check can throw; by now everything else has been let go.
  if (queue != 0) Check(MFUnlockWorkQueue(queue));
}

void CMediaSession::CConnection::SetNodeNames(IMFTopologyNode *upstream, IMFTopologyNode *downstream) {
  const UINT32 up = NodeTag(upstream);
  const UINT32 down = NodeTag(downstream);
  // The short name needs both tags. If either one is zero the name stays empty instead of showing
  // half an edge.
  m_name = up != 0 && down != 0 ? FormatString(u"%s-%s", TagToText(up).GetString(), TagToText(down).GetString())
                                : CStringW();
  m_upstreamName = NodeName(upstream);
  m_downstreamName = NodeName(downstream);
}

void CMediaSession::CConnection::SetSampleFlowRegistry(IUnknown *registry, UINT32 upstream_base,
                                                      UINT32 downstream_base) {
  // m_registry is a raw pointer into this object, so the hold has to live as long as that pointer
  // is used.
  m_registryHold = registry;
  m_registry = registry != nullptr ? CSampleFlowRegistry::FromUnknown(registry) : nullptr;
  m_upstreamBase = upstream_base;
  m_downstreamBase = downstream_base;
}

// Takes an operation from the pool, fills it and puts it on the serial queue. The caller chooses
// the error code reported when no operation can be had, so the failure shows which kind of
// connection ran out. The offset is added to checkpoint numbers and tells the trigger of a push
// apart in the records.
void CMediaSession::CConnection::QueuePushSample(UINT32 offset, HRESULT unavailable) {
  if (m_session == nullptr || !m_pool) return;
  CComPtr<CComObject<CPushSampleOperation>> operation;
  try {
    m_pool->Acquire(operation);
  } catch (const CAtlException &) {
    AtlThrow(unavailable);
  } catch (const std::bad_alloc &) {
    AtlThrow(unavailable);
  }
  if (!operation) AtlThrow(unavailable);
  // The operation holds references to both the session and the connection, so neither can go away
  // while it waits in the queue or runs. ResetPoolItem gives them back.
  operation->sessionHold = m_sessionHold;
  operation->session = m_session;
  operation->connection = this;
  operation->offset = offset;
  const HRESULT hr = MFPutWorkItem(m_workQueue, m_session->GetOperationCallback(),
                                   static_cast<IQueuedOperation *>(operation.p));
  // MF_E_SHUTDOWN is ignored: once the platform is shutting down, there is no push left to
  // deliver.
  if (FAILED(hr) && hr != MF_E_SHUTDOWN) AtlThrow(hr);
}

void CMediaSession::CConnection::Checkpoint(IMFSample *sample, UINT32 checkpoint) {
  if (m_registry != nullptr && sample != nullptr) m_registry->Record(sample, checkpoint);
}

// Applies to connection mode 2 only, and returns quietly when the first buffer is not backed by a
// D3D11 texture. The wait has no time limit, so it must not run under the session lock; both
// callers invoke it after leaving their locked block.
void CMediaSession::CConnection::SynchronizeSample(IMFSample *sample) {
  if (m_mode != 2 || sample == nullptr) return;
  CComPtr<IMFMediaBuffer> buffer;
  if (FAILED(sample->GetBufferByIndex(0, &buffer)) || !buffer) return;
  CComQIPtr<IMFDXGIBuffer> dxgi(static_cast<IUnknown *>(buffer.p));
  if (!dxgi) return;
  CComPtr<ID3D11Texture2D> texture;
  if (FAILED(dxgi->GetResource(ID3D11Texture2D::iid, reinterpret_cast<void **>(&texture.p))) || !texture) return;
  // Waits until the producing device has let the texture go.
  CComPtr<IDXGIKeyedMutex> mutex;
  QueryKeyedMutex(mutex, texture);
  Check(mutex->AcquireSync(0, INFINITE));
  // Released at once with the same key: the mutex is taken only to wait for earlier work, not to
  // keep the texture during ProcessInput.
  mutex->ReleaseSync(0);
}

// The lock covers only the shutdown test and is dropped before PushSample, which takes it for
// itself. Shutdown can still happen in between, so each PushSample checks its state again.
HRESULT CMediaSession::CConnection::CPushSampleOperation::Run() {
  CConnection *owner = connection;
  if (owner == nullptr || session == nullptr) return S_OK;
  {
    MF::CLockGuard lock(session->GetLock());
    // Shut down meanwhile: nothing more to move.
    if (owner->m_session == nullptr) return S_OK;
  }
  // Interlocked because this runs outside the lock and GetPushSampleCount reads the value without
  // it.
  InterlockedIncrement(&owner->m_nPushSampleCount);
  owner->PushSample(offset);
  return S_OK;
}

// Turns a failed push into an MEError session event. A success code is replaced with E_FAIL so
// that the event always carries a failure, and an exception from queuing the event is swallowed
// because there is nowhere further to report it.
HRESULT CMediaSession::CConnection::CPushSampleOperation::OnError(HRESULT hr) {
  if (session != nullptr) {
    try {
      session->QueueSessionEvent(MEError, FAILED(hr) ? hr : E_FAIL);
    } catch (const CAtlException &) {
    }
  }
  return S_OK;
}

// Both references move into locals first, so the operation's fields are already empty when the
// releases run on return. Either release may be the last one and destroy its object.
void CMediaSession::CConnection::CPushSampleOperation::ResetPoolItem() {
  CComPtr<CConnection> owner;
  owner.Attach(connection.Detach());
  CComPtr<IUnknown> hold;
  hold.Attach(sessionHold.Detach());
  session = nullptr;
  offset = 0;
}

// ---- producer side ----
void CTransformOutput::TryGetOutput(CComPtr<IMFMediaType> &new_type, CComPtr<IMFSample> &sample) {
  new_type.Release();
  sample.Release();
  // Without an announced output there is nothing to pull; this also keeps the unsigned counter
  // from dropping below zero further down.
  if (!transform || m_nHaveOutputCount == 0) return;
  // A transform that provides samples, or can, is given a null pSample and allocates its own.
  // Otherwise the caller must supply one, kept in cached until a call fills it.
  const bool provides =
      (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
  if (!provides && !cached) {
    if (info.cbSize < kMinimumOutputBuffer) info.cbSize = kMinimumOutputBuffer;
    CComPtr<IMFMediaBuffer> buffer;
    Check(MFCreateMemoryBuffer(info.cbSize, &buffer));
    CComPtr<IMFSample> made;
    Check(MFCreateSample(&made));
    Check(made->AddBuffer(buffer));
    cached = made;
  }
  MFT_OUTPUT_DATA_BUFFER output{};
  output.dwStreamID = stream;
  output.pSample = provides ? nullptr : cached.p;
  DWORD status = 0;
  const HRESULT hr = transform->ProcessOutput(0, 1, &output, &status);
  // Each announcement pays for one ProcessOutput call whatever its result, so the count drops
  // before the result is looked at.
  --m_nHaveOutputCount;
  if (output.pEvents != nullptr) output.pEvents->Release();
  // A sample the transform made is ours to release; our cached one is not.
  CComPtr<IMFSample> produced;
  if (output.pSample != nullptr && output.pSample != cached.p) produced.Attach(output.pSample);
  if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return;
  if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
    // A stream change is accepted only when it is flagged as a format change of this output; any
    // other kind is raised as an error.
    if ((output.dwStatus & MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE) == 0) AtlThrow(MF_E_TRANSFORM_STREAM_CHANGE);
    CComPtr<IMFMediaType> type;
    // The transform's first offered type is taken and set on its output, then handed back so that
    // the caller can pass it on. No sample comes with it.
    Check(transform->GetOutputAvailableType(0, 0, &type));
    if (!type) AtlThrow(MF_E_TRANSFORM_STREAM_CHANGE);
    Check(transform->SetOutputType(0, type, 0));
    new_type = type;
    return;
  }
  if (FAILED(hr)) return;
  ++m_nProcessOutputCount;
  if (produced) {
    sample = produced;
  } else if (output.pSample != nullptr) {
    sample = cached;
    // The filled sample now belongs to the caller. Dropping it here makes the next call allocate a
    // new one instead of overwriting data still in use downstream.
    cached.Release();
  }
}

// ---- source connection ----
void CMediaSession::CSourceConnection::Initialize(CMediaSession *session, IMFTopologyNode *source_node,
                                                  IMFMediaSource *source, IMFStreamDescriptor *descriptor,
                                                  IMFTransform *downstream, DWORD input) {
  m_source = source;
  m_descriptor = descriptor;
  Check(descriptor->GetStreamIdentifier(&m_streamId));
  m_TransformInput.transform = downstream;
  m_TransformInput.stream = input;
  UINT32 mode = 0;
  // A node without the attribute gets mode 0, which turns SynchronizeSample off.
  m_mode = SUCCEEDED(source_node->GetUINT32(MF_TOPONODE_CONNECTION_MODE, &mode)) ? mode : 0;
  // One request at the start and at most one queued sample: the source is asked again only after a
  // push has taken the queued sample.
  m_initialRequests = 1;
  m_requestCredits = 0;
  m_maxQueued = 1;
  m_running = 0;
  InitializeBase(session);
}

void CMediaSession::CSourceConnection::Shutdown() {
  m_source.Release();
  m_descriptor.Release();
  m_stream.Release();
  m_SampleArray.clear();
  m_TransformInput.transform.Release();
  ShutdownBase();
}

void CMediaSession::CSourceConnection::OnNewStream(IMFMediaSource *source, DWORD id, IMFMediaStream *stream) {
  // The session tells its connections about streams in general, so both source and identifier must
  // match before the stream is adopted.
  if (source == m_source.p && id == m_streamId) m_stream = stream;
}

void CMediaSession::CSourceConnection::OnStart() {
  m_TransformInput.m_nProcessInputCount = 0;
  m_endOfStream = 0;
  m_SampleArray.clear();
}

// Spends one credit per successful request. At the end of the stream, or before the stream is
// known, it returns false and the credit stays unspent; other failures throw.
bool CMediaSession::CSourceConnection::RequestSample() {
  if (!m_stream) return false;
  const HRESULT hr = m_stream->RequestSample(nullptr);
  if (hr == MF_E_END_OF_STREAM) return false;
  Check(hr);
  --m_requestCredits;
  return true;
}

// Credits count the requests that may still be made, and the size test limits what piles up here.
// With m_maxQueued 1, nothing is requested while a sample waits.
void CMediaSession::CSourceConnection::Refill() {
  while (m_SampleArray.size() < m_maxQueued && m_requestCredits > 0) {
    if (!RequestSample()) break;
  }
}

// The nonzero drainCount makes PushSample return at once, so no input follows the drain command.
void CMediaSession::CSourceConnection::Drain() {
  ++m_TransformInput.drainCount;
  if (m_TransformInput.transform) (void)m_TransformInput.transform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
}

// With one initial request the credits go from 1 to 0, and the next credit arrives with the sample
// itself in OnMediaSample.
void CMediaSession::CSourceConnection::OnSessionStarted() {
  m_requestCredits = m_initialRequests;
  for (UINT32 i = 0; i < m_initialRequests; ++i) {
    if (!RequestSample()) break;
  }
  m_running = 1;
}

void CMediaSession::CSourceConnection::OnSessionEnded() {
  m_running = 0;
  m_SampleArray.clear();
}

void CMediaSession::CSourceConnection::OnMediaSample(IMFMediaStream *stream, IMFSample *sample) {
  // Samples that arrive after the session has ended are dropped, as are those of other streams.
  if (stream != m_stream.p || m_running == 0) return;
  Checkpoint(sample, m_upstreamBase);
  m_SampleArray.emplace_back(sample);
  // A push is needed only when the queue goes from empty to one sample while the transform is
  // waiting. If it is not waiting yet, OnNeedInput queues the push later.
  if (m_SampleArray.size() == 1 && m_TransformInput.m_nNeedInputCount > 0)
    QueuePushSample(0, kSourcePushUnavailable);
  // The delivered sample returns its credit, but Refill makes no request while that sample is
  // queued: credits 1, size 1, limit 1. Once PushSample has popped it and fed it to the transform,
  // its own Refill sends the request and credits go back to 0.
  ++m_requestCredits;
  Refill();
}

// With an empty queue the state goes straight to 2 and the drain is sent here. With samples
// waiting it stays at 1, and PushSample sends the drain after the last of them has been accepted.
void CMediaSession::CSourceConnection::OnEndOfStream(IMFMediaStream *stream) {
  if (stream != m_stream.p) return;
  ++m_endOfStream;
  if (m_SampleArray.empty()) {
    ++m_endOfStream;
    Drain();
  }
}

void CMediaSession::CSourceConnection::OnNeedInput(CTransformState *state, DWORD) {
  if (state->transform.p != m_TransformInput.transform.p) return;
  // Only the step from 0 to 1 queues a push; further requests are served by the passes of a push
  // already under way, or by OnMediaSample when the queue was empty.
  if (++m_TransformInput.m_nNeedInputCount == 1 && !m_SampleArray.empty()) {
    Checkpoint(m_SampleArray.front(), m_downstreamBase - 4);
    QueuePushSample(10, kSourcePushUnavailable);
  }
}

void CMediaSession::CSourceConnection::OnDrainComplete(CTransformState *state, DWORD) {
  if (state->transform.p != m_TransformInput.transform.p) return;
  ++m_TransformInput.drainCount;
  state->drained = 1;
}

// Moves up to three samples per operation, holding the lock only to take a sample and to settle
// the counters. Waiting on the texture and ProcessInput run without it, so session events can be
// handled meanwhile. References are copied to locals because Shutdown may clear the members during
// that time.
void CMediaSession::CSourceConnection::PushSample(UINT32 offset) {
  MF::CCriticalSection &lock = *m_lock;
  for (int pass = 0; pass < 3; ++pass) {
    CComPtr<IMFSample> sample;
    CComPtr<IMFTransform> transform;
    DWORD input = 0;
    {
      MF::CLockGuard guard(lock);
      // Conditions may have changed since the push was queued, so they are tested again; a push
      // with nothing to do simply ends.
      if (m_SampleArray.empty() || !m_TransformInput.transform || m_TransformInput.drainCount != 0 ||
          m_TransformInput.m_nNeedInputCount == 0)
        return;
      sample = m_SampleArray.front();
      m_SampleArray.pop_front();
      transform = m_TransformInput.transform;
      input = m_TransformInput.stream;
    }
    Checkpoint(sample, m_upstreamBase + offset + 1);
    SynchronizeSample(sample);
    Checkpoint(sample, m_downstreamBase + offset - 3);
    CComPtr<IMFMediaType> type;
    // A sample can carry a new media type as an attribute. It has to be set on the transform's
    // input before the sample itself goes in.
    if (SUCCEEDED(sample->GetUnknown(MFSampleExtension_MediaType, IMFMediaType::iid, reinterpret_cast<void **>(&type.p))) &&
        type)
      Check(transform->SetInputType(input, type, 0));
    const HRESULT hr = transform->ProcessInput(input, sample, 0);
    if (hr == MF_E_NOTACCEPTING) {
      // Back to the head of the queue: offered again, nothing reordered.
      MF::CLockGuard guard(lock);
      if (m_session == nullptr) return;
      m_SampleArray.push_front(sample);
      // The input request was not used up, as the counter is lowered only after acceptance, so it
      // is still there to justify another try.
      if (m_TransformInput.m_nNeedInputCount > 0) QueuePushSample(offset + kRequeueStep, kSourcePushUnavailable);
      return;
    }
    Check(hr);
    {
      MF::CLockGuard guard(lock);
      --m_TransformInput.m_nNeedInputCount;
      ++m_TransformInput.m_nProcessInputCount;
    }
    Checkpoint(sample, m_downstreamBase + offset - 2);
    {
      MF::CLockGuard guard(lock);
      if (m_session == nullptr) return;
      // State 1 means the stream ended while samples were queued. This was the last one, so the
      // drain follows it; moving to 2 keeps the drain from being sent twice.
      if (m_SampleArray.empty() && m_endOfStream == 1) {
        m_endOfStream = 2;
        Drain();
        return;
      }
      Refill();
      if (m_TransformInput.m_nNeedInputCount == 0) return;
    }
  }
  MF::CLockGuard guard(lock);
  // After three passes the rest is left to a new operation. Its offset grows by 15, so a push
  // started at 10 continues at 25 and then 40, which keeps its checkpoints apart from the earlier
  // ones.
  QueuePushSample(offset + kRequeueStep, kSourcePushUnavailable);
}

bool CMediaSession::CSourceConnection::GetCounters(UINT32 *values, UINT32 *count, CStringW &name) {
  values[0] = m_requestCredits.Get();
  // Uses the atomic copy of the size, since the deque itself may be changing under the lock that
  // this method does not take.
  values[1] = m_SampleArray.GetSharedCount();
  values[2] = m_TransformInput.m_nNeedInputCount.Get();
  *count = 3;
  name = m_name;
  return true;
}

void CMediaSession::CSourceConnection::GetDescription(std::vector<CStringW> &lines) {
  lines.push_back(FormatString(u"%s - %s", m_upstreamName.GetString(), m_downstreamName.GetString()));
  lines.push_back(FormatString(u"m_SampleArray.GetCount() %d", static_cast<int>(m_SampleArray.size())));
  lines.push_back(FormatString(u"m_TransformInput.m_nNeedInputCount %d", m_TransformInput.m_nNeedInputCount.Get()));
  lines.push_back(FormatString(u".m_nProcessInputCount %d", m_TransformInput.m_nProcessInputCount));
  if (m_TransformInput.transform) {
    DWORD flags = 0;
    Check(m_TransformInput.transform->GetInputStatus(m_TransformInput.stream, &flags));
    if (flags != 0) lines.push_back(StatusText(flags, MFT_INPUT_STATUS_ACCEPT_DATA, u"MFT_INPUT_STATUS_ACCEPT_DATA"));
  }
  // The stream is known once the source announced it.
  AppendTelemetryLine(lines, u"Source \"%s\": %s", m_upstreamName, m_stream);
  AppendTelemetryLine(lines, u"Input \"%s\": %s", m_downstreamName, m_TransformInput.transform);
  lines.push_back(FormatString(u"m_nPushSampleCount %d", static_cast<int>(GetPushSampleCount())));
}

// ---- transform connection ----
void CMediaSession::CTransformConnection::Initialize(CMediaSession *session, IMFTopologyNode *upstream_node,
                                                     IMFTransform *upstream, IMFTransform *downstream, DWORD input,
                                                     IUnknown *dynamic_handler) {
  m_TransformOutput.transform = upstream;
  m_TransformOutput.stream = 0;
  // Read once here; TryGetOutput relies on its flags and buffer size for every later pull.
  Check(upstream->GetOutputStreamInfo(0, &m_TransformOutput.info));
  m_TransformInput.transform = downstream;
  m_TransformInput.stream = input;
  UINT32 mode = 0;
  m_mode = SUCCEEDED(upstream_node->GetUINT32(MF_TOPONODE_CONNECTION_MODE, &mode)) ? mode : 0;
  m_dynamicHandler = dynamic_handler;
  InitializeBase(session);
}

// Clearing both transforms makes a push that starts later return at its first test, while one
// already running works on its own references.
void CMediaSession::CTransformConnection::Shutdown() {
  m_TransformOutput.transform.Release();
  m_TransformOutput.cached.Release();
  m_TransformInput.transform.Release();
  m_dynamicHandler.Release();
  m_SampleArray.clear();
  ShutdownBase();
}

void CMediaSession::CTransformConnection::OnSessionEnded() { m_SampleArray.clear(); }

void CMediaSession::CTransformConnection::OnNeedInput(CTransformState *state, DWORD) {
  if (state->transform.p != m_TransformInput.transform.p) return;
  // Input can come from a sample put back earlier or from an output not yet pulled; without
  // either, OnHaveOutput queues the push when one appears.
  if (++m_TransformInput.m_nNeedInputCount == 1 &&
      (!m_SampleArray.empty() || m_TransformOutput.m_nHaveOutputCount > 0))
    QueuePushSample(0, kTransformPushUnavailable);
}

void CMediaSession::CTransformConnection::OnHaveOutput(IMFTransform *transform) {
  if (transform != m_TransformOutput.transform.p) return;
  // A sample already held here goes first, so a new output does not start a push of its own; the
  // push that moves the held sample queues the next one.
  if (++m_TransformOutput.m_nHaveOutputCount == 1 && m_SampleArray.empty() &&
      m_TransformInput.m_nNeedInputCount > 0)
    QueuePushSample(10, kTransformPushUnavailable);
}

// The two tests are independent: the downstream transform has finished its drain, or the upstream
// one has and the drain must travel on.
void CMediaSession::CTransformConnection::OnDrainComplete(CTransformState *state, DWORD) {
  if (state->transform.p == m_TransformInput.transform.p) {
    ++m_TransformInput.drainCount;
    state->drained = 1;
  }
  if (state->transform.p == m_TransformOutput.transform.p) {
    // The upstream transform announced its last outputs before completing
    // its drain; the next transform is drained once they have moved on.
    m_upstreamDrained = true;
    ForwardDrain();
  }
}

// Called wherever one of its conditions may have cleared. If the upstream transform drains with
// two outputs pending, the first call returns; the drain goes out only after the second output has
// been accepted and m_inFlight is false again. Clearing m_upstreamDrained limits it to one command
// per upstream drain.
void CMediaSession::CTransformConnection::ForwardDrain() {
  if (!m_upstreamDrained || m_inFlight || !m_SampleArray.empty() || m_TransformOutput.m_nHaveOutputCount > 0)
    return;
  m_upstreamDrained = false;
  ++m_TransformInput.drainCount;
  if (m_TransformInput.transform) (void)m_TransformInput.transform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
}

// Moves one sample per operation: the one put back earlier if there is one, otherwise a fresh
// output of the upstream transform. Checkpoint 3 or 4 records which of the two it was.
void CMediaSession::CTransformConnection::PushSample(UINT32 offset) {
  MF::CCriticalSection &lock = *m_lock;
  CComPtr<IMFSample> sample;
  CComPtr<IMFTransform> downstream;
  DWORD input = 0;
  {
    MF::CLockGuard guard(lock);
    if (!m_TransformInput.transform || m_TransformInput.drainCount != 0 || m_TransformInput.m_nNeedInputCount == 0)
      return;
    downstream = m_TransformInput.transform;
    input = m_TransformInput.stream;
    if (m_SampleArray.empty()) {
      CComPtr<IMFMediaType> type;
      m_TransformOutput.TryGetOutput(type, sample);
      if (sample) {
        Checkpoint(sample, m_upstreamBase + offset + 3);
      } else {
        if (type) {
          // A format change: the next transform takes the new type, unless
          // its node wants to handle changes itself, which nothing here can.
          if (m_dynamicHandler) AtlThrow(E_NOTIMPL);
          Check(downstream->SetInputType(input, type, 0));
        }
        // The pull used up an announcement without giving a sample, which may have been the last
        // thing holding back a pending drain.
        ForwardDrain();
        return;
      }
    } else {
      sample = m_SampleArray.front();
      m_SampleArray.pop_front();
      Checkpoint(sample, m_upstreamBase + offset + 4);
    }
    // Set in the same locked block that takes the sample. From here on the sample is in neither
    // the queue nor the output count, and without the flag ForwardDrain could send the drain ahead
    // of it.
    m_inFlight = true;
  }
  bool accepted = false;
  HRESULT hr = S_OK;
  try {
    SynchronizeSample(sample);
    Checkpoint(sample, m_downstreamBase - 2);
    hr = downstream->ProcessInput(input, sample, 0);
  } catch (...) {
    MF::CLockGuard guard(lock);
    // Without this reset, a failed push would hold back the drain for good.
    m_inFlight = false;
    throw;
  }
  MF::CLockGuard guard(lock);
  // Cleared before Check can throw, for the same reason as in the handler above.
  m_inFlight = false;
  if (hr != MF_E_NOTACCEPTING) {
    Check(hr);
    accepted = true;
  }
  if (m_session == nullptr) return;
  if (accepted) {
    --m_TransformInput.m_nNeedInputCount;
    ++m_TransformInput.m_nProcessInputCount;
    Checkpoint(sample, m_downstreamBase - 1);
  } else {
    // Back at the front and before ForwardDrain below, so order is kept and the drain still sees a
    // sample waiting.
    m_SampleArray.push_front(sample);
  }
  if ((!m_SampleArray.empty() || m_TransformOutput.m_nHaveOutputCount > 0) &&
      m_TransformInput.m_nNeedInputCount > 0) {
    QueuePushSample(offset + kRequeueStep, kTransformPushUnavailable);
  }
  ForwardDrain();
}

bool CMediaSession::CTransformConnection::GetCounters(UINT32 *values, UINT32 *count, CStringW &name) {
  values[0] = m_TransformOutput.m_nHaveOutputCount.Get();
  values[1] = m_SampleArray.GetSharedCount();
  values[2] = m_TransformInput.m_nNeedInputCount.Get();
  *count = 3;
  name = m_name;
  return true;
}

void CMediaSession::CTransformConnection::GetDescription(std::vector<CStringW> &lines) {
  lines.push_back(FormatString(u"%s - %s", m_upstreamName.GetString(), m_downstreamName.GetString()));
  lines.push_back(
      FormatString(u"m_TransformOutput.m_nHaveOutputCount %d", m_TransformOutput.m_nHaveOutputCount.Get()));
  lines.push_back(FormatString(u".m_nProcessOutputCount %d", m_TransformOutput.m_nProcessOutputCount));
  if (m_TransformOutput.transform) {
    DWORD flags = 0;
    Check(m_TransformOutput.transform->GetOutputStatus(&flags));
    if (flags != 0)
      lines.push_back(StatusText(flags, MFT_OUTPUT_STATUS_SAMPLE_READY, u"MFT_OUTPUT_STATUS_SAMPLE_READY"));
  }
  lines.push_back(FormatString(u"m_SampleArray.GetCount() %d", static_cast<int>(m_SampleArray.size())));
  lines.push_back(FormatString(u"m_TransformInput.m_nNeedInputCount %d", m_TransformInput.m_nNeedInputCount.Get()));
  lines.push_back(FormatString(u".m_nProcessInputCount %d", m_TransformInput.m_nProcessInputCount));
  if (m_TransformInput.transform) {
    DWORD flags = 0;
    Check(m_TransformInput.transform->GetInputStatus(m_TransformInput.stream, &flags));
    if (flags != 0) lines.push_back(StatusText(flags, MFT_INPUT_STATUS_ACCEPT_DATA, u"MFT_INPUT_STATUS_ACCEPT_DATA"));
  }
  AppendTelemetryLine(lines, u"Output \"%s\": %s", m_upstreamName, m_TransformOutput.transform);
  AppendTelemetryLine(lines, u"Input \"%s\": %s", m_downstreamName, m_TransformInput.transform);
  lines.push_back(FormatString(u"m_nPushSampleCount %d", static_cast<int>(GetPushSampleCount())));
}

// ---- sink connection ----
void CMediaSession::CSinkConnection::Initialize(CMediaSession *session, IMFTransform *upstream,
                                                IMFStreamSink *sink) {
  m_TransformOutput.transform = upstream;
  m_TransformOutput.stream = 0;
  Check(upstream->GetOutputStreamInfo(0, &m_TransformOutput.info));
  m_sink = sink;
  m_mode = 0;
  InitializeBase(session);
}

void CMediaSession::CSinkConnection::Shutdown() {
  m_TransformOutput.transform.Release();
  m_TransformOutput.cached.Release();
  m_sink.Release();
  ShutdownBase();
}

// Outputs and requests counted before this start no longer count, so CanPushSample stays false
// until both sides announce themselves again.
void CMediaSession::CSinkConnection::OnStart() {
  m_TransformOutput.m_nHaveOutputCount = 0;
  m_TransformOutput.m_nProcessOutputCount = 0;
  m_nStreamSinkRequestSampleCount = 0;
}

void CMediaSession::CSinkConnection::OnHaveOutput(IMFTransform *transform) {
  if (transform != m_TransformOutput.transform.p) return;
  // Whichever side becomes ready second queues the push: here an output meets a waiting request,
  // and in OnStreamSinkRequestSample it is the other way round.
  if (++m_TransformOutput.m_nHaveOutputCount == 1 && m_nStreamSinkRequestSampleCount > 0)
    QueuePushSample(0, kSinkPushUnavailable);
}

void CMediaSession::CSinkConnection::OnStreamSinkRequestSample(IMFStreamSink *sink) {
  if (sink != m_sink.p) return;
  // May queue a push when no output is ready yet, or more pushes than needed; PushSample tests
  // CanPushSample first, so the extra ones end without effect.
  if (++m_nStreamSinkRequestSampleCount == 1 || m_TransformOutput.m_nHaveOutputCount > 0)
    QueuePushSample(10, kSinkPushUnavailable);
}

bool CMediaSession::CSinkConnection::CanPushSample() const {
  return m_TransformOutput.transform && m_TransformOutput.m_nHaveOutputCount > 0 &&
         m_nStreamSinkRequestSampleCount > 0;
}

void CMediaSession::CSinkConnection::PushSample(UINT32 offset) {
  MF::CCriticalSection &lock = *m_lock;
  CComPtr<IMFSample> sample;
  CComPtr<IMFMediaType> type;
  CComPtr<IMFStreamSink> sink;
  {
    MF::CLockGuard guard(lock);
    if (!CanPushSample()) return;
    // A format change reaches the transform's output only: the stream
    // sink keeps the type it was given.
    m_TransformOutput.TryGetOutput(type, sample);
    sink = m_sink;
    // Only a real sample answers the sink's request. After a format change or an empty pull the
    // request stays open for the next output.
    if (sample) --m_nStreamSinkRequestSampleCount;
  }
  if (sample) {
    Checkpoint(sample, m_downstreamBase + offset);
    // Called without the session lock, with a local reference that keeps the sink alive if
    // Shutdown releases m_sink meanwhile.
    Check(sink->ProcessSample(sample));
    MF::CLockGuard guard(lock);
    m_TransformOutput.cached.Release();
  }
  MF::CLockGuard guard(lock);
  // Continues while both counts are above zero. With two outputs and three requests, a second push
  // follows at offset 15 and then the chain stops, leaving one request for OnHaveOutput to pick
  // up.
  if (m_session != nullptr && CanPushSample()) QueuePushSample(offset + kRequeueStep, kSinkPushUnavailable);
}

bool CMediaSession::CSinkConnection::GetCounters(UINT32 *values, UINT32 *count, CStringW &name) {
  values[0] = m_TransformOutput.m_nHaveOutputCount.Get();
  values[1] = m_nStreamSinkRequestSampleCount.Get();
  *count = 2;
  name = m_name;
  return true;
}

void CMediaSession::CSinkConnection::GetDescription(std::vector<CStringW> &lines) {
  lines.push_back(FormatString(u"%s - %s", m_upstreamName.GetString(), m_downstreamName.GetString()));
  lines.push_back(
      FormatString(u"m_TransformOutput.m_nHaveOutputCount %d", m_TransformOutput.m_nHaveOutputCount.Get()));
  lines.push_back(FormatString(u".m_nProcessOutputCount %d", m_TransformOutput.m_nProcessOutputCount));
  if (m_TransformOutput.transform) {
    // A failed status call throws and abandons the description, unlike the telemetry lines below,
    // which are merely left out.
    DWORD flags = 0;
    Check(m_TransformOutput.transform->GetOutputStatus(&flags));
    if (flags != 0)
      lines.push_back(StatusText(flags, MFT_OUTPUT_STATUS_SAMPLE_READY, u"MFT_OUTPUT_STATUS_SAMPLE_READY"));
  }
  lines.push_back(FormatString(u"m_nStreamSinkRequestSampleCount %d", m_nStreamSinkRequestSampleCount.Get()));
  AppendTelemetryLine(lines, u"Output \"%s\": %s", m_upstreamName, m_TransformOutput.transform);
  AppendTelemetryLine(lines, u"Sink \"%s\": %s", m_downstreamName, m_sink);
  lines.push_back(FormatString(u"m_nPushSampleCount %d", static_cast<int>(GetPushSampleCount())));
}

}  // namespace DesktopCapture
