// The media session's topology walk, its control methods and the handlers
// of its nodes' events. The connections live in MediaSessionConnections.cpp.
#include "DesktopCapture/MediaSession.h"
#include "ComResult.h"

#include <algorithm>

#include "DesktopCapture/AsynchronousTransform.h"
#include "DesktopCapture/ErrorInfo.h"
#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/MediaSessionConnections.h"
#include "DesktopCapture/MfUtilities.h"
#include "DesktopCapture/Module.h"
#include "DesktopCapture/Pool.h"

namespace DesktopCapture {

namespace {

// A method's boundary: raised failures become its result.
template <typename Body>
HRESULT Guard(Body &&body) {
  CErrorInfoScope scope;
  return RunShortForm(scope, [&]() -> HRESULT {
    body();
    return S_OK;
  });
}

UINT32 GetUInt32Or(IMFAttributes *attributes, REFGUID key, UINT32 fallback) {
  UINT32 value = 0;
  return SUCCEEDED(attributes->GetUINT32(key, &value)) ? value : fallback;
}

template <typename T>
CComPtr<T> GetNodeUnknown(IMFTopologyNode *node, REFGUID key, HRESULT missing) {
  CComPtr<T> object;
  const HRESULT hr = node->GetUnknown(key, T::iid, reinterpret_cast<void **>(&object.p));
  if (FAILED(hr)) AtlThrow(missing != S_OK ? missing : hr);
  return object;
}

template <typename T>
CComPtr<T> GetNodeObjectAs(IMFTopologyNode *node) {
  CComPtr<IUnknown> object;
  Check(node->GetObject(&object));
  CComPtr<T> typed;
  if (!object || FAILED(object->QueryInterface(T::iid, reinterpret_cast<void **>(&typed.p))) || !typed)
    AtlThrow(E_NOINTERFACE);
  return typed;
}

// Holds an SRW lock, shared or exclusive, for a scope.
class CSessionSrwScope {
 public:
  CSessionSrwScope(SRWLOCK &lock, bool exclusive) : m_lock(lock), m_exclusive(exclusive) {
    if (m_exclusive) {
      AcquireSRWLockExclusive(&m_lock);
    } else {
      AcquireSRWLockShared(&m_lock);
    }
  }
  ~CSessionSrwScope() {
    if (m_exclusive) {
      ReleaseSRWLockExclusive(&m_lock);
    } else {
      ReleaseSRWLockShared(&m_lock);
    }
  }
  CSessionSrwScope(const CSessionSrwScope &) = delete;
  CSessionSrwScope &operator=(const CSessionSrwScope &) = delete;

 private:
  SRWLOCK &m_lock;
  bool m_exclusive;
};

bool SameObject(IUnknown *a, IUnknown *b) {
  if (a == nullptr || b == nullptr) return a == b;
  CComPtr<IUnknown> ia;
  CComPtr<IUnknown> ib;
  a->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&ia.p));
  b->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&ib.p));
  return ia.p == ib.p;
}

MF_TOPOLOGY_TYPE NodeType(IMFTopologyNode *node) {
  MF_TOPOLOGY_TYPE type = MF_TOPOLOGY_OUTPUT_NODE;
  Check(node->GetNodeType(&type));
  return type;
}

}  // namespace

CStringW TagToText(UINT32 tag) {
  CStringW text;
  for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<WCHAR>((tag >> shift) & 0xFF);
  return text;
}

// ---- creation ----
HRESULT CMediaSession::CreateInstance(IMFMediaSession **out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  GetModule();
  CComObject<CMediaSession> *session = nullptr;
  if (const HRESULT hr = CComObject<CMediaSession>::CreateInstance(&session); FAILED(hr)) return hr;
  session->AddRef();
  *out = static_cast<IMFMediaSession *>(session);
  return S_OK;
}

HRESULT CMediaSession::FinalConstruct() {
  if (const HRESULT hr = MFCreateEventQueue(&m_eventQueue); FAILED(hr)) return hr;
  using Callback = MF::CAsyncCallbackT<CMediaSession, MF::CStrongOwner>;
  CComObject<Callback> *callback = nullptr;
  if (const HRESULT hr = Callback::CreateInstance(&callback); FAILED(hr)) return hr;
  m_operationCallback = callback;
  callback->Bind(this, &CMediaSession::RunOperation);
  return S_OK;
}

void CMediaSession::FinalRelease() {
  // Connections and event callbacks hold the session: reaching here means
  // the topology is gone (Close or Shutdown) or was never set.
  if (m_operationCallback) m_operationCallback->Unbind();
  m_operationCallback.Release();
  if (m_eventQueue) m_eventQueue->Shutdown();
  if (m_pPresentationClock) MFShutdownObject(m_pPresentationClock);
}

HRESULT CMediaSession::_InternalQueryInterface(REFIID iid, void **out) {
  if (out == nullptr) return E_POINTER;
  if (iid == IID_CMediaSession) {
    *out = static_cast<IMFMediaSession *>(this);
    GetIdentity()->AddRef();
    return S_OK;
  }
  return AtlQueryInterfaces<CMediaSession, IMFMediaSession, IMFMediaEventGenerator, IMediaSessionSnapshotKeyValue>(
      this, iid, out);
}

void CMediaSession::RunOperation(IMFAsyncCallback *, IMFAsyncResult *result) { RunQueuedOperation(result); }

// ---- event generator ----
void CMediaSession::QueueSessionEvent(MediaEventType type, HRESULT status, const PROPVARIANT *value) {
  CComPtr<IMFMediaEventQueue> queue;
  {
    MF::CLockGuard lock(m_lock);
    queue = m_eventQueue;
  }
  if (!queue) return;
  const HRESULT hr = queue->QueueEventParamVar(type, GUID_NULL, status, value);
  if (FAILED(hr) && hr != MF_E_SHUTDOWN) AtlThrow(hr);
}

void CMediaSession::StampEvent(IMFMediaEvent *event) {
  MediaEventType type = MEUnknown;
  if (event == nullptr || FAILED(event->GetType(&type))) return;
  MF::CLockGuard lock(m_lock);
  if (type == MESessionStarted) {
    event->SetUINT64(MF_EVENT_PRESENTATION_TIME_OFFSET, 0);
  } else if (type == MESessionTopologyStatus) {
    // The status when the event is taken, not when it was queued.
    event->SetUINT32(MF_EVENT_TOPOLOGY_STATUS, m_TopologyStatus);
  }
}

HRESULT CMediaSession::GetEvent(DWORD flags, IMFMediaEvent **event) {
  if (event == nullptr) return E_POINTER;
  CComPtr<IMFMediaEventQueue> queue;
  {
    MF::CLockGuard lock(m_lock);
    if (FAILED(m_shutdownStatus)) return m_shutdownStatus;
    queue = m_eventQueue;
  }
  const HRESULT hr = queue->GetEvent(flags, event);
  if (SUCCEEDED(hr)) StampEvent(*event);
  return hr;
}

HRESULT CMediaSession::BeginGetEvent(IMFAsyncCallback *callback, IUnknown *state) {
  MF::CLockGuard lock(m_lock);
  if (FAILED(m_shutdownStatus)) return m_shutdownStatus;
  return m_eventQueue->BeginGetEvent(callback, state);
}

HRESULT CMediaSession::EndGetEvent(IMFAsyncResult *result, IMFMediaEvent **event) {
  if (event == nullptr) return E_POINTER;
  CComPtr<IMFMediaEventQueue> queue;
  {
    MF::CLockGuard lock(m_lock);
    if (FAILED(m_shutdownStatus)) return m_shutdownStatus;
    queue = m_eventQueue;
  }
  const HRESULT hr = queue->EndGetEvent(result, event);
  if (SUCCEEDED(hr)) StampEvent(*event);
  return hr;
}

HRESULT CMediaSession::QueueEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT *value) {
  MF::CLockGuard lock(m_lock);
  if (FAILED(m_shutdownStatus)) return m_shutdownStatus;
  return m_eventQueue->QueueEventParamVar(type, extended, status, value);
}

// ---- topology ----
HRESULT CMediaSession::SetTopology(DWORD, IMFTopology *topology) {
  if (topology == nullptr) return E_POINTER;
  MF::CLockGuard lock(m_lock);
  if (FAILED(m_shutdownStatus)) return m_shutdownStatus;
  const HRESULT hr = Guard([&] { BuildTopology(topology); });
  // Success or not, the listener learns it too, with the topology.
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_UNKNOWN;
  value.punkVal = topology;
  const HRESULT queued = m_eventQueue->QueueEventParamVar(MESessionTopologySet, GUID_NULL, hr, &value);
  if (FAILED(queued) && queued != MF_E_SHUTDOWN && SUCCEEDED(hr)) return queued;
  return hr;
}

void CMediaSession::BuildTopology(IMFTopology *topology) {
  if (m_topology) AtlThrow(kSessionTopologyAlreadySet);
  m_topology = topology;
  m_TopologyStatus = 0;

  CComPtr<IMFPresentationClock> clock;
  Check(MFCreatePresentationClock(&clock));
  CComPtr<IMFPresentationTimeSource> time_source;
  Check(MFCreateSystemTimeSource(&time_source));
  Check(clock->SetTimeSource(time_source));
  m_pPresentationClock = clock;

  CComPtr<IMFCollection> sources;
  Check(topology->GetSourceNodeCollection(&sources));
  const DWORD source_count = GetCollectionCount(sources);
  if (source_count == 0) AtlThrow(kSessionNoSourceNodes);

  struct Pending {
    CComPtr<IMFTopologyNode> node;
    DWORD input;
  };
  std::deque<Pending> pending;

  for (DWORD i = 0; i < source_count; ++i) {
    CComPtr<IUnknown> element;
    GetCollectionElement(sources, i, element);
    CComPtr<IMFTopologyNode> node;
    if (!element || FAILED(element->QueryInterface(IMFTopologyNode::iid, reinterpret_cast<void **>(&node.p))))
      AtlThrow(E_NOINTERFACE);
    const UINT32 tag = GetUInt32Or(node, MF_TOPONODE_TAG, 0);
    CComPtr<IMFMediaSource> source = GetNodeUnknown<IMFMediaSource>(node, MF_TOPONODE_SOURCE, E_NOINTERFACE);

    auto found = std::find_if(m_sourceStates.begin(), m_sourceStates.end(),
                              [&](const CComPtr<CMediaSourceState> &s) { return SameObject(s->source, source); });
    if (found == m_sourceStates.end()) {
      CComObject<CMediaSourceState> *made = nullptr;
      Check(CComObject<CMediaSourceState>::CreateInstance(&made));
      CComPtr<CMediaSourceState> state(made);
      state->tag = tag;
      state->generator = source;
      state->node = node;
      state->source = source;
      m_sourceStates.push_back(state);
      Arm(state, &CMediaSession::OnMediaSourceEvent);
    }

    CComPtr<IMFPresentationDescriptor> presentation =
        GetNodeUnknown<IMFPresentationDescriptor>(node, MF_TOPONODE_PRESENTATION_DESCRIPTOR, S_OK);
    CComPtr<IMFStreamDescriptor> descriptor =
        GetNodeUnknown<IMFStreamDescriptor>(node, MF_TOPONODE_STREAM_DESCRIPTOR, S_OK);

    CComPtr<IMFTopologyNode> downstream;
    DWORD input = 0;
    Check(node->GetOutput(0, &downstream, &input));
    CComPtr<IMFMediaType> type;
    GetCurrentMediaType(descriptor, type);

    // Only a transform may follow a source: a sink directly after it, or a
    // tee or another source, is outside what the session runs.
    if (NodeType(downstream) != MF_TOPOLOGY_TRANSFORM_NODE) AtlThrow(E_NOTIMPL);
    CComPtr<IMFTransform> transform = GetNodeObjectAs<IMFTransform>(downstream);
    if (GetUInt32Or(downstream, MF_TOPONODE_KEEP_INPUT_TYPE, 0) == 0) Check(transform->SetInputType(input, type, 0));
    CTransformState *transform_state = PrepareTransform(downstream, transform);
    pending.push_back({downstream, input});

    CComObject<CSourceConnection> *made = nullptr;
    Check(CComObject<CSourceConnection>::CreateInstance(&made));
    CComPtr<CConnection> hold(made);
    made->Initialize(this, node, source, descriptor, transform_state->transform, input);
    const UINT32 up_order = GetUInt32Or(node, MF_TOPONODE_ORDER, 0);
    const UINT32 down_order = GetUInt32Or(downstream, MF_TOPONODE_ORDER, 0);
    CComPtr<IUnknown> registry;
    if (FAILED(node->GetUnknown(MF_TOPONODE_SAMPLE_FLOW_REGISTRY, IID_CSampleFlowRegistry,
                                reinterpret_cast<void **>(&registry.p))))
      downstream->GetUnknown(MF_TOPONODE_SAMPLE_FLOW_REGISTRY, IID_CSampleFlowRegistry,
                             reinterpret_cast<void **>(&registry.p));
    if (registry && (up_order != 0 || down_order != 0)) made->SetSampleFlowRegistry(registry, up_order, down_order);
    made->SetNodeNames(node, downstream);
    m_connections.push_back(hold);
    AddSnapshotEntry(hold);
  }

  while (!pending.empty()) {
    Pending entry = pending.front();
    pending.pop_front();
    IMFTopologyNode *node = entry.node;
    CComPtr<IMFTransform> transform = GetNodeObjectAs<IMFTransform>(node);
    CComPtr<IMFTopologyNode> downstream;
    DWORD input = 0;
    Check(node->GetOutput(0, &downstream, &input));

    CComPtr<IMFMediaType> type;
    if (FAILED(node->GetOutputPrefType(0, &type)) || !type) {
      type.Release();
      if (FAILED(transform->GetOutputCurrentType(0, &type)) || !type) {
        type.Release();
        if (FAILED(transform->GetOutputAvailableType(0, 0, &type)) || !type) AtlThrow(kSessionNoOutputType);
      }
    }
    Check(transform->SetOutputType(0, type, 0));

    const UINT32 up_order = GetUInt32Or(node, MF_TOPONODE_ORDER, 0);
    const UINT32 down_order = GetUInt32Or(downstream, MF_TOPONODE_ORDER, 0);
    CComPtr<IUnknown> registry;
    if (FAILED(node->GetUnknown(MF_TOPONODE_SAMPLE_FLOW_REGISTRY, IID_CSampleFlowRegistry,
                                reinterpret_cast<void **>(&registry.p))))
      downstream->GetUnknown(MF_TOPONODE_SAMPLE_FLOW_REGISTRY, IID_CSampleFlowRegistry,
                             reinterpret_cast<void **>(&registry.p));

    CComPtr<CConnection> connection;
    switch (NodeType(downstream)) {
      case MF_TOPOLOGY_TRANSFORM_NODE: {
        CComPtr<IMFTransform> next = GetNodeObjectAs<IMFTransform>(downstream);
        Check(next->SetInputType(input, type, 0));
        CTransformState *next_state = PrepareTransform(downstream, next);
        pending.push_back({downstream, input});
        CComPtr<IUnknown> handler;
        downstream->GetUnknown(MF_TOPONODE_DYNAMIC_MEDIA_TYPE_HANDLER, IID_ITopologyNodeDynamicMediaTypeHandler,
                               reinterpret_cast<void **>(&handler.p));
        CComObject<CTransformConnection> *made = nullptr;
        Check(CComObject<CTransformConnection>::CreateInstance(&made));
        connection = made;
        made->Initialize(this, node, transform, next_state->transform, input, handler);
        break;
      }
      case MF_TOPOLOGY_OUTPUT_NODE: {
        CComPtr<IMFStreamSink> sink = GetNodeObjectAs<IMFStreamSink>(downstream);
        CComPtr<IMFMediaTypeHandler> handler;
        Check(sink->GetMediaTypeHandler(&handler));
        Check(handler->SetCurrentMediaType(type));
        EnsureStreamSinkState(downstream, sink);
        EnsureMediaSinkState(sink);
        CComObject<CSinkConnection> *made = nullptr;
        Check(CComObject<CSinkConnection>::CreateInstance(&made));
        connection = made;
        made->Initialize(this, transform, sink);
        break;
      }
      default:
        AtlThrow(E_NOTIMPL);
    }
    if (registry && (up_order != 0 || down_order != 0))
      connection->SetSampleFlowRegistry(registry, up_order, down_order);
    connection->SetNodeNames(node, downstream);
    m_connections.push_back(connection);
    AddSnapshotEntry(connection);
  }

  for (auto &state : m_mediaSinkStates) Check(state->sink->SetPresentationClock(m_pPresentationClock));
  SetTopologyStatus(MF_TOPOSTATUS_READY);
}

CMediaSession::CTransformState *CMediaSession::FindTransformState(IMFTransform *transform) {
  for (auto &state : m_transformStates) {
    if (SameObject(state->transform, transform)) return state;
  }
  return nullptr;
}

CMediaSession::CTransformState *CMediaSession::PrepareTransform(IMFTopologyNode *node, IMFTransform *transform) {
  if (CTransformState *state = FindTransformState(transform)) return state;
  const UINT32 tag = GetUInt32Or(node, MF_TOPONODE_TAG, 0);
  // EnsureAsynchronousTransform: the session drives every transform by the
  // asynchronous protocol, so a synchronous one gets the wrapper.
  CComPtr<IMFTransform> used(transform);
  CComPtr<IMFAttributes> attributes;
  UINT32 async = 0;
  if (FAILED(transform->GetAttributes(&attributes)) || !attributes ||
      FAILED(attributes->GetUINT32(MF_TRANSFORM_ASYNC, &async)) || async == 0) {
    CComPtr<IMFTransform> wrapper;
    Check(CAsynchronousTransform::CreateInstance(&wrapper.p));
    CComQIPtr<IAsynchronousTransform> attach(static_cast<IUnknown *>(wrapper.p));
    if (!attach) AtlThrow(E_NOINTERFACE);
    Check(attach->SetTransform(transform));
    Check(node->SetObject(wrapper));
    CComPtr<IMFAttributes> wrapper_attributes;
    Check(wrapper->GetAttributes(&wrapper_attributes));
    Check(wrapper_attributes->SetUINT32(MF_TOPONODE_TAG, tag));
    used = wrapper;
  }
  CComQIPtr<IMFMediaEventGenerator> generator(static_cast<IUnknown *>(used.p));
  if (!generator) AtlThrow(E_NOINTERFACE);
  CComObject<CTransformState> *made = nullptr;
  Check(CComObject<CTransformState>::CreateInstance(&made));
  CComPtr<CTransformState> state(made);
  state->tag = tag;
  state->generator = generator;
  state->node = node;
  state->transform = used;
  m_transformStates.push_back(state);
  AddSnapshotEntry(2, tag, used);
  Arm(state, &CMediaSession::OnTransformEvent);
  return state;
}

CMediaSession::CStreamSinkState *CMediaSession::EnsureStreamSinkState(IMFTopologyNode *node, IMFStreamSink *sink) {
  for (auto &state : m_streamSinkStates) {
    if (SameObject(state->sink, sink)) return state;
  }
  CComObject<CStreamSinkState> *made = nullptr;
  Check(CComObject<CStreamSinkState>::CreateInstance(&made));
  CComPtr<CStreamSinkState> state(made);
  state->tag = GetUInt32Or(node, MF_TOPONODE_TAG, 0);
  state->generator = sink;
  state->node = node;
  state->sink = sink;
  m_streamSinkStates.push_back(state);
  AddSnapshotEntry(3, state->tag, sink);
  Arm(state, &CMediaSession::OnStreamSinkEvent);
  return state;
}

void CMediaSession::EnsureMediaSinkState(IMFStreamSink *stream_sink) {
  CComPtr<IMFMediaSink> sink;
  Check(stream_sink->GetMediaSink(&sink));
  if (!sink) AtlThrow(E_NOINTERFACE);
  for (auto &state : m_mediaSinkStates) {
    if (SameObject(state->sink, sink)) return;
  }
  CComObject<CMediaSinkState> *made = nullptr;
  Check(CComObject<CMediaSinkState>::CreateInstance(&made));
  CComPtr<CMediaSinkState> state(made);
  for (auto &stream_state : m_streamSinkStates) {
    if (SameObject(stream_state->sink, stream_sink)) state->tag = stream_state->tag;
  }
  CComQIPtr<IMFMediaEventGenerator> generator(static_cast<IUnknown *>(sink.p));
  state->generator = generator;
  state->sink = sink;
  m_mediaSinkStates.push_back(state);
  // A media sink without events of its own is still given the clock.
  if (generator) Arm(state, &CMediaSession::OnMediaSinkEvent);
}

void CMediaSession::Arm(CState *state, Handler handler) {
  CComObject<CEventCallback> *made = nullptr;
  Check(CComObject<CEventCallback>::CreateInstance(&made));
  CComPtr<CComObject<CEventCallback>> callback(made);
  callback->Bind(this, handler);
  state->callback = callback;
  DWORD queue = 0;
  AcquireSRWLockExclusive(&state->lock);
  const HRESULT allocated = MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_MULTITHREADED, &queue);
  if (SUCCEEDED(allocated)) state->workQueue = queue;
  CComPtr<IMFMediaEventGenerator> generator = state->generator;
  ReleaseSRWLockExclusive(&state->lock);
  Check(allocated);
  callback->BindQueue(queue);
  const HRESULT hr = generator->BeginGetEvent(callback, static_cast<IUnknown *>(state));
  if (FAILED(hr) && hr != MF_E_SHUTDOWN) AtlThrow(hr);
}

void CMediaSession::SetTopologyStatus(UINT32 status) {
  if (status == m_TopologyStatus) return;
  m_TopologyStatus = status;
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_UNKNOWN;
  value.punkVal = m_topology;
  QueueSessionEvent(MESessionTopologyStatus, S_OK, &value);
}

// ---- control ----
HRESULT CMediaSession::Start(const GUID *time_format, const PROPVARIANT *start_position) {
  if (time_format != nullptr && *time_format != GUID_NULL) return E_INVALIDARG;
  if (start_position == nullptr) return E_INVALIDARG;
  if (start_position->vt != VT_EMPTY && !(start_position->vt == VT_I8 && start_position->hVal == 0))
    return E_INVALIDARG;
  MF::CLockGuard lock(m_lock);
  if (FAILED(m_shutdownStatus)) return m_shutdownStatus;
  return Guard([&] {
    if (!m_topology || m_TopologyStatus != MF_TOPOSTATUS_READY) AtlThrow(MF_E_INVALIDREQUEST);
    if (m_sourceStates.empty()) AtlThrow(kSessionNoMediaSource);
    for (auto &connection : m_connections) connection->OnStart();
    for (auto &state : m_transformStates) {
      state->drained = 0;
      Check(state->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0));
      Check(state->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
    }
    for (auto &state : m_sourceStates) {
      CComPtr<IMFPresentationDescriptor> presentation =
          GetNodeUnknown<IMFPresentationDescriptor>(state->node, MF_TOPONODE_PRESENTATION_DESCRIPTOR, S_OK);
      state->ended = 0;
      Check(state->source->Start(presentation, time_format, start_position));
    }
    CheckStarted();
  });
}

void CMediaSession::CheckStarted() {
  if (m_TopologyStatus != MF_TOPOSTATUS_READY) return;
  for (auto &state : m_sourceStates) {
    if (state->state != 3) return;
  }
  for (auto &state : m_streamStates) {
    if (state->state != 3) return;
  }
  for (auto &connection : m_connections) connection->OnSessionStarted();
  SetTopologyStatus(MF_TOPOSTATUS_STARTED_SOURCE);
  Check(m_pPresentationClock->Start(0));
  QueueSessionEvent(MESessionStarted, S_OK);
}

void CMediaSession::CheckEnded() {
  if (m_TopologyStatus != MF_TOPOSTATUS_STARTED_SOURCE) return;
  for (auto &state : m_sourceStates) {
    if (state->state != 3 || state->ended == 0) return;
  }
  for (auto &state : m_transformStates) {
    if (state->drained == 0) return;
  }
  for (auto &connection : m_connections) connection->OnSessionEnded();
  SetTopologyStatus(MF_TOPOSTATUS_ENDED);
  QueueSessionEvent(MESessionEnded, S_OK);
}

HRESULT CMediaSession::Stop() {
  MF::CLockGuard lock(m_lock);
  if (FAILED(m_shutdownStatus)) return m_shutdownStatus;
  return Guard([&] {
    if (!m_topology ||
        (m_TopologyStatus != MF_TOPOSTATUS_STARTED_SOURCE && m_TopologyStatus != MF_TOPOSTATUS_ENDED))
      AtlThrow(MF_E_INVALIDREQUEST);
    Check(m_pPresentationClock->Stop());
    if (m_TopologyStatus == MF_TOPOSTATUS_STARTED_SOURCE) SetTopologyStatus(MF_TOPOSTATUS_READY);
    QueueSessionEvent(MESessionStopped, S_OK);
  });
}

HRESULT CMediaSession::Close() {
  MF::CLockGuard lock(m_lock);
  if (FAILED(m_shutdownStatus)) return m_shutdownStatus;
  return Guard([&] {
    ReleaseTopology();
    QueueSessionEvent(MESessionClosed, S_OK);
  });
}

HRESULT CMediaSession::Shutdown() {
  MF::CLockGuard lock(m_lock);
  if (FAILED(m_shutdownStatus)) return m_shutdownStatus;
  m_shutdownStatus = MF_E_SHUTDOWN;
  return Guard([&] {
    m_eventQueue->Shutdown();
    if (m_pPresentationClock) {
      MFShutdownObject(m_pPresentationClock);
      m_pPresentationClock.Release();
    }
    ReleaseTopology();
  });
}

void CMediaSession::ReleaseTopology() {
  // Let go of the snapshot's references after its lock: a last release may
  // run a node's own shutdown.
  std::vector<CSnapshotEntry> snapshot_entries;
  {
    CSessionSrwScope scope(m_snapshotLock, true);
    snapshot_entries.swap(m_snapshotEntries);
  }
  HRESULT first = S_OK;
  auto keep = [&](HRESULT hr) {
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  };
  for (auto &connection : m_connections) {
    try {
      connection->Shutdown();
    } catch (const CAtlException &e) {
      keep(e.m_hr);
    }
  }
  m_connections.clear();

  // Every state: unlock its queue, shut its generator down, let it go. A
  // failure is kept and raised once everything is released.
  auto release = [&](CState *state, auto &&before_shutdown) {
    state->released = true;
    if (state->callback) state->callback->Unbind();
    AcquireSRWLockExclusive(&state->lock);
    const DWORD queue = state->workQueue;
    state->workQueue = 0;
    CComPtr<IMFMediaEventGenerator> generator;
    generator.Attach(state->generator.Detach());
    ReleaseSRWLockExclusive(&state->lock);
    if (queue != 0) keep(MFUnlockWorkQueue(queue));
    before_shutdown();
    if (generator) {
      CComQIPtr<IMFShutdown> shutdown(static_cast<IUnknown *>(generator.p));
      if (shutdown) shutdown->Shutdown();
    }
  };
  auto nothing = [] {};
  for (auto &state : m_streamStates) release(state, nothing);
  for (auto &state : m_sourceStates) release(state, nothing);
  for (auto &state : m_transformStates)
    release(state, [&] { state->transform->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0); });
  for (auto &state : m_streamSinkStates) release(state, nothing);
  for (auto &state : m_mediaSinkStates) release(state, [&] { state->sink->Shutdown(); });

  m_streamStates.clear();
  m_sourceStates.clear();
  m_transformStates.clear();
  m_streamSinkStates.clear();
  m_mediaSinkStates.clear();
  m_topology.Release();
  m_TopologyStatus = 0;
  m_pPresentationClock.Release();
  Check(first);
}

HRESULT CMediaSession::GetClock(IMFClock **clock) {
  if (clock == nullptr) return E_POINTER;
  MF::CLockGuard lock(m_lock);
  *clock = nullptr;
  if (FAILED(m_shutdownStatus)) return m_shutdownStatus;
  if (m_pPresentationClock) {
    *clock = m_pPresentationClock;
    (*clock)->AddRef();
  }
  return S_OK;
}

HRESULT CMediaSession::GetSessionCapabilities(DWORD *capabilities) {
  if (capabilities == nullptr) return E_POINTER;
  MF::CLockGuard lock(m_lock);
  if (FAILED(m_shutdownStatus)) return m_shutdownStatus;
  *capabilities = m_topology ? MFSESSIONCAP_START : 0;
  return S_OK;
}

HRESULT CMediaSession::GetFullTopology(DWORD, TOPOID, IMFTopology **topology) {
  if (topology == nullptr) return E_POINTER;
  MF::CLockGuard lock(m_lock);
  if (FAILED(m_shutdownStatus)) return m_shutdownStatus;
  return E_NOTIMPL;
}

// ---- diagnostics ----
void CMediaSession::GetDescription(std::vector<CStringW> &lines) {
  MF::CLockGuard lock(m_lock);
  lines.push_back(FormatString(u"m_TopologyStatus %s, m_pPresentationClock 0x%p",
                               TopologyStatusToText(m_TopologyStatus).GetString(),
                               static_cast<void *>(m_pPresentationClock.p)));
  for (auto &connection : m_connections) {
    std::vector<CStringW> items;
    connection->GetDescription(items);
    CStringW line;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) line += u", ";
      line += items[i];
    }
    lines.push_back(line);
  }
}

void CMediaSession::AddSnapshotEntry(BYTE kind, UINT32 tag, IUnknown *object) {
  CComQIPtr<IMFPrimitiveTelemetry> telemetry(object);
  if (!telemetry) return;
  CSessionSrwScope scope(m_snapshotLock, true);
  m_snapshotEntries.push_back({kind, tag, telemetry, nullptr});
}

void CMediaSession::AddSnapshotEntry(CConnection *connection) {
  CSessionSrwScope scope(m_snapshotLock, true);
  m_snapshotEntries.push_back({4, 0, nullptr, connection});
}

// Not under the object lock: the fMP4 stream sink asks for the snapshot
// while it writes a fragment under its own lock, and the session takes sink
// locks under the object lock (clock start and stop, shutdown, the
// descriptions). So the entries are copied under their own lock, the nodes
// asked with no session lock held, and the connections' counters read as
// the shared counters they are.
void CMediaSession::GetSnapshotKeyValue(CKeyValueBuffer4096 &buffer) {
  buffer.Reserve(CKeyValueBuffer4096::AddChecked(buffer.GetUsed(), 1024));
  std::vector<CSnapshotEntry> entries;
  try {
    CSessionSrwScope scope(m_snapshotLock, false);
    entries = m_snapshotEntries;
  } catch (const std::bad_alloc &) {
    AtlThrow(E_OUTOFMEMORY);
  }

  auto append = [&](const CStringW &name, BYTE kind, const UINT32 *values, UINT32 count) {
    CKeyValueRecord<3> record;
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_LPWSTR;
    value.pwszVal = const_cast<LPWSTR>(name.GetString());
    record.Add(kSnapshotNameKey, value);
    PropVariantInit(&value);
    value.vt = VT_UI1;
    value.bVal = kind;
    record.Add(kSnapshotKindKey, value);
    PropVariantInit(&value);
    value.vt = VT_VECTOR | VT_UI4;
    value.caul.cElems = count;
    value.caul.pElems = const_cast<ULONG *>(reinterpret_cast<const ULONG *>(values));
    record.Add(kSnapshotValuesKey, value);
    record.AppendTo(buffer);
  };
  constexpr UINT32 kCapacity = 8;
  // Streams, transforms, stream sinks, then connections; each in creation
  // order.
  for (BYTE kind = 1; kind <= 4; ++kind) {
    for (const CSnapshotEntry &entry : entries) {
      if (entry.kind != kind) continue;
      UINT32 values[kCapacity] = {};
      UINT32 count = 0;
      if (entry.connection) {
        CStringW name;
        if (entry.connection->GetCounters(values, &count, name) && count > 0)
          append(name, kind, values, std::min(count, kCapacity));
      } else if (entry.telemetry->GetTelemetryCounters(values, kCapacity, &count) && count > 0) {
        // A node that claims more than it was given room for gets its first
        // eight.
        append(TagToText(entry.tag), kind, values, std::min(count, kCapacity));
      }
    }
  }
}

// ---- event handlers ----
void CMediaSession::OnStateEvent(IMFAsyncCallback *callback, IMFAsyncResult *result, Handler handler) {
  CComPtr<IUnknown> state_hold(result->GetStateNoAddRef());
  if (!state_hold) return;
  auto *state = static_cast<CState *>(state_hold.p);
  CComPtr<IMFMediaEventGenerator> generator = state->GetEventGenerator();
  if (!generator) return;
  try {
    CComPtr<IMFMediaEvent> event;
    HRESULT hr = generator->EndGetEvent(result, &event);
    if (hr == MF_E_SHUTDOWN) return;
    Check(hr);
    MediaEventType type = MEUnknown;
    Check(event->GetType(&type));
    {
      MF::CLockGuard lock(m_lock);
      // Closed meanwhile: the node is no longer the session's.
      if (state->released) return;
      (this->*handler)(state, event, type);
    }
    hr = generator->BeginGetEvent(callback, state_hold);
    if (hr == MF_E_SHUTDOWN) return;
    Check(hr);
    result->SetStatus(S_OK);
  } catch (const CAtlException &e) {
    result->SetStatus(e.m_hr);
    try {
      QueueSessionEvent(MEError, e.m_hr);
    } catch (const CAtlException &) {
    }
  } catch (const std::bad_alloc &) {
    result->SetStatus(E_OUTOFMEMORY);
    try {
      QueueSessionEvent(MEError, E_OUTOFMEMORY);
    } catch (const CAtlException &) {
    }
  }
}

namespace {

// Shared by every kind: MEError raises, MEExtendedType is forwarded; true
// when the event was one of them.
bool HandleCommonEvent(CMediaSession *session, IMFMediaEvent *event, MediaEventType type, HRESULT kind_error) {
  HRESULT status = S_OK;
  Check(event->GetStatus(&status));
  if (type == MEError) AtlThrow(FAILED(status) ? status : kind_error);
  if (type == MEExtendedType) {
    GUID extended = GUID_NULL;
    Check(event->GetExtendedType(&extended));
    PROPVARIANT value;
    PropVariantInit(&value);
    Check(event->GetValue(&value));
    const HRESULT hr = session->QueueEvent(MEExtendedType, extended, status, &value);
    PropVariantClear(&value);
    if (FAILED(hr) && hr != MF_E_SHUTDOWN) AtlThrow(hr);
    return true;
  }
  return false;
}

void RaiseFailedStatus(IMFMediaEvent *event) {
  HRESULT status = S_OK;
  Check(event->GetStatus(&status));
  Check(status);
}

CComPtr<IUnknown> GetEventObject(IMFMediaEvent *event, HRESULT not_object) {
  PROPVARIANT value;
  PropVariantInit(&value);
  Check(event->GetValue(&value));
  CComPtr<IUnknown> object;
  if (value.vt == VT_UNKNOWN) object = value.punkVal;
  PropVariantClear(&value);
  if (!object) AtlThrow(not_object);
  return object;
}

}  // namespace

void CMediaSession::OnMediaSourceEvent(CState *base, IMFMediaEvent *event, MediaEventType type) {
  auto *state = static_cast<CMediaSourceState *>(base);
  if (HandleCommonEvent(this, event, type, kSourceErrorEvent)) return;
  switch (type) {
    case MESourceStarted:
      RaiseFailedStatus(event);
      state->state = 3;
      CheckStarted();
      break;
    case MENewStream: {
      RaiseFailedStatus(event);
      CComPtr<IUnknown> object = GetEventObject(event, kNewStreamNotObject);
      CComQIPtr<IMFMediaStream> stream(object);
      if (!stream) AtlThrow(E_NOINTERFACE);
      CComPtr<IMFStreamDescriptor> descriptor;
      Check(stream->GetStreamDescriptor(&descriptor));
      DWORD id = 0;
      Check(descriptor->GetStreamIdentifier(&id));
      for (auto &connection : m_connections) connection->OnNewStream(state->source, id, stream);
      CComObject<CMediaStreamState> *made = nullptr;
      Check(CComObject<CMediaStreamState>::CreateInstance(&made));
      CComPtr<CMediaStreamState> stream_state(made);
      stream_state->tag = state->tag;
      stream_state->generator = stream;
      stream_state->stream = stream;
      stream_state->sourceState = state;
      m_streamStates.push_back(stream_state);
      AddSnapshotEntry(1, stream_state->tag, stream);
      Arm(stream_state, &CMediaSession::OnMediaStreamEvent);
      CheckStarted();
      break;
    }
    case MEEndOfPresentation:
      RaiseFailedStatus(event);
      QueueSessionEvent(MEEndOfPresentation, S_OK);
      state->ended = 1;
      CheckEnded();
      break;
    default:
      break;
  }
}

void CMediaSession::OnMediaStreamEvent(CState *base, IMFMediaEvent *event, MediaEventType type) {
  auto *state = static_cast<CMediaStreamState *>(base);
  if (HandleCommonEvent(this, event, type, kStreamErrorEvent)) return;
  switch (type) {
    case MEStreamStarted:
      RaiseFailedStatus(event);
      state->state = 3;
      CheckStarted();
      break;
    case MEEndOfStream:
      RaiseFailedStatus(event);
      for (auto &connection : m_connections) connection->OnEndOfStream(state->stream);
      break;
    case MEMediaSample: {
      RaiseFailedStatus(event);
      CComPtr<IUnknown> object = GetEventObject(event, kMediaSampleNotObject);
      CComQIPtr<IMFSample> sample(object);
      if (!sample) AtlThrow(E_NOINTERFACE);
      for (auto &connection : m_connections) connection->OnMediaSample(state->stream, sample);
      break;
    }
    default:
      break;
  }
}

void CMediaSession::OnTransformEvent(CState *base, IMFMediaEvent *event, MediaEventType type) {
  auto *state = static_cast<CTransformState *>(base);
  if (HandleCommonEvent(this, event, type, kTransformErrorEvent)) return;
  switch (type) {
    case METransformNeedInput: {
      RaiseFailedStatus(event);
      const DWORD id = GetUInt32Or(event, MF_EVENT_MFT_INPUT_STREAM_ID, 0);
      for (auto &connection : m_connections) connection->OnNeedInput(state, id);
      break;
    }
    case METransformHaveOutput:
      RaiseFailedStatus(event);
      for (auto &connection : m_connections) connection->OnHaveOutput(state->transform);
      break;
    case METransformDrainComplete: {
      RaiseFailedStatus(event);
      const DWORD id = GetUInt32Or(event, MF_EVENT_MFT_INPUT_STREAM_ID, 0);
      for (auto &connection : m_connections) connection->OnDrainComplete(state, id);
      if (state->drained != 0) CheckEnded();
      break;
    }
    default:
      break;
  }
}

void CMediaSession::OnMediaSinkEvent(CState *, IMFMediaEvent *event, MediaEventType type) {
  HandleCommonEvent(this, event, type, kMediaSinkErrorEvent);
}

void CMediaSession::OnStreamSinkEvent(CState *base, IMFMediaEvent *event, MediaEventType type) {
  auto *state = static_cast<CStreamSinkState *>(base);
  if (HandleCommonEvent(this, event, type, kStreamSinkErrorEvent)) return;
  switch (type) {
    case MEStreamSinkStarted:
      RaiseFailedStatus(event);
      state->state = 3;
      break;
    case MEStreamSinkStopped:
      RaiseFailedStatus(event);
      state->state = 1;
      break;
    case MEStreamSinkRequestSample:
      RaiseFailedStatus(event);
      for (auto &connection : m_connections) connection->OnStreamSinkRequestSample(state->sink);
      break;
    default:
      break;
  }
}

// ---- state objects and their callbacks ----
HRESULT CMediaSession::CState::_InternalQueryInterface(REFIID iid, void **out) {
  return QueryInterfaceUnknownOnly(static_cast<IUnknown *>(this), iid, out);
}

CComPtr<IMFMediaEventGenerator> CMediaSession::CState::GetEventGenerator() {
  AcquireSRWLockShared(&lock);
  CComPtr<IMFMediaEventGenerator> held = generator;
  ReleaseSRWLockShared(&lock);
  return held;
}

void CMediaSession::CEventCallback::Bind(CMediaSession *session, Handler handler) {
  Lock();
  m_session = session;
  m_hold = session->GetIdentity();
  m_handler = handler;
  Unlock();
}

void CMediaSession::CEventCallback::BindQueue(DWORD queue) {
  Lock();
  m_queue = queue;
  m_hasQueue = true;
  Unlock();
}

void CMediaSession::CEventCallback::Unbind() {
  CComPtr<IUnknown> hold;
  Lock();
  m_session = nullptr;
  m_handler = nullptr;
  hold.Attach(m_hold.Detach());
  Unlock();
}

HRESULT CMediaSession::CEventCallback::GetParameters(DWORD *flags, DWORD *queue) {
  if (flags == nullptr || queue == nullptr) return E_POINTER;
  Lock();
  *flags = 0;
  *queue = m_queue;
  const bool has_queue = m_hasQueue;
  Unlock();
  return has_queue ? S_OK : E_NOTIMPL;
}

HRESULT CMediaSession::CEventCallback::Invoke(IMFAsyncResult *result) {
  if (result == nullptr) return E_INVALIDARG;
  Lock();
  CComPtr<IUnknown> hold = m_hold;
  CMediaSession *session = m_session;
  const Handler handler = m_handler;
  Unlock();
  if (session == nullptr) return S_FALSE;
  session->OnStateEvent(this, result, handler);
  return S_OK;
}

}  // namespace DesktopCapture
