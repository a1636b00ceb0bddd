#pragma once
// CMediaSession: the engine's own IMFMediaSession. The multiplexer hands it
// one fully resolved topology (every node carries its object, the builder
// negotiated the types); the session walks it once and makes a state object
// per media source, source stream, transform, media sink and stream sink,
// each listening to its node's events on a serial work queue of its own,
// and a connection per edge (MediaSessionConnections.h), which moves the
// samples. It supports what the engine's pipelines need: one topology, a
// start at time 0, stop, close and shutdown. No pause, rate or seeking.
//
// Locking: one recursive critical section (the object lock) serialises the
// public methods, the dispatch of every node event and the connections'
// counters; it is left around ProcessInput and ProcessSample. Each state
// object has an SRW lock for its event generator and work queue. The
// telemetry snapshot takes neither: see GetSnapshotKeyValue.
//
// Ownership: the event callbacks and the connections hold the session; the
// cycle ends with Close or Shutdown, which every owner calls.
#include <deque>
#include <vector>

#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/KeyValueRecord.h"
#include "DesktopCapture/MfAsyncCallback.h"
#include "DesktopCapture/MfCriticalSectionTraits.h"
#include "DesktopCapture/PrimitiveTelemetry.h"
#include "win/atl/atlcom.h"
#include "win/atl/atlstr.h"
#include "win/kernel32/synch.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {

// The session's own failure codes.
inline constexpr HRESULT kSessionTopologyAlreadySet = static_cast<HRESULT>(0xA7650A1E);
inline constexpr HRESULT kSessionNoSourceNodes = static_cast<HRESULT>(0xA7650A36);
inline constexpr HRESULT kSessionNoOutputType = static_cast<HRESULT>(0xA7650AC3);
inline constexpr HRESULT kSessionNoMediaSource = static_cast<HRESULT>(0xA7650B72);
// An MEError without a failure status, per node kind.
inline constexpr HRESULT kSourceErrorEvent = static_cast<HRESULT>(0xA765084C);
inline constexpr HRESULT kStreamErrorEvent = static_cast<HRESULT>(0xA76508BA);
inline constexpr HRESULT kTransformErrorEvent = static_cast<HRESULT>(0xA765091C);
inline constexpr HRESULT kMediaSinkErrorEvent = static_cast<HRESULT>(0xA7650977);
inline constexpr HRESULT kStreamSinkErrorEvent = static_cast<HRESULT>(0xA76509AD);
inline constexpr HRESULT kNewStreamNotObject = static_cast<HRESULT>(0xA765086A);
inline constexpr HRESULT kMediaSampleNotObject = static_cast<HRESULT>(0xA76508E2);
// No push operation could be had, per connection kind.
inline constexpr HRESULT kSourcePushUnavailable = static_cast<HRESULT>(0xA76503C4);
inline constexpr HRESULT kTransformPushUnavailable = static_cast<HRESULT>(0xA765051F);
inline constexpr HRESULT kSinkPushUnavailable = static_cast<HRESULT>(0xA765065C);

// Snapshot keys, as the record format numbers them.
inline constexpr UINT32 kSnapshotNameKey = 0x4D53534E;    // 'MSSN'
inline constexpr UINT32 kSnapshotKindKey = 0x4D535354;    // 'MSST'
inline constexpr UINT32 kSnapshotValuesKey = 0x4D535356;  // 'MSSV'

// The telemetry snapshot of a running pipeline, asked for by the stream sink
// that carries it in its key/value data.
struct IMediaSessionSnapshotKeyValue : IUnknown {
  static constexpr IID iid = IID_IMediaSessionSnapshotKeyValue;
  // Appends the snapshot records to the buffer; failures are thrown. Takes
  // no lock a pipeline object could be waiting for, so a stream sink may ask
  // under its own lock.
  virtual void GetSnapshotKeyValue(CKeyValueBuffer4096 &buffer) = 0;

 protected:
  ~IMediaSessionSnapshotKeyValue() = default;
};

// The FourCC of a node tag, most significant byte first ("VSRC").
CStringW TagToText(UINT32 tag);

class CMediaSession : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                      public IMFMediaSession,
                      public IMediaSessionSnapshotKeyValue {
 public:
  class CConnection;
  class CSourceConnection;
  class CTransformConnection;
  class CSinkConnection;
  class CState;
  class CMediaSourceState;
  class CMediaStreamState;
  class CTransformState;
  class CMediaSinkState;
  class CStreamSinkState;
  class CEventCallback;

  static HRESULT CreateInstance(IMFMediaSession **out);
  // The object behind an IUnknown that answered IID_CMediaSession.
  static CMediaSession *FromUnknown(IUnknown *unknown) {
    return static_cast<CMediaSession *>(static_cast<IMFMediaSession *>(unknown));
  }

  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT _InternalQueryInterface(REFIID iid, void **out);
  IUnknown *GetIdentity() { return static_cast<IMFMediaSession *>(this); }

  // IMFMediaEventGenerator
  HRESULT GetEvent(DWORD flags, IMFMediaEvent **event) override;
  HRESULT BeginGetEvent(IMFAsyncCallback *callback, IUnknown *state) override;
  HRESULT EndGetEvent(IMFAsyncResult *result, IMFMediaEvent **event) override;
  HRESULT QueueEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT *value) override;
  // IMFMediaSession
  HRESULT SetTopology(DWORD flags, IMFTopology *topology) override;
  HRESULT ClearTopologies() override { return E_NOTIMPL; }
  HRESULT Start(const GUID *time_format, const PROPVARIANT *start_position) override;
  HRESULT Pause() override { return E_NOTIMPL; }
  HRESULT Stop() override;
  HRESULT Close() override;
  HRESULT Shutdown() override;
  HRESULT GetClock(IMFClock **clock) override;
  HRESULT GetSessionCapabilities(DWORD *capabilities) override;
  HRESULT GetFullTopology(DWORD flags, TOPOID id, IMFTopology **topology) override;
  // IMediaSessionSnapshotKeyValue
  void GetSnapshotKeyValue(CKeyValueBuffer4096 &buffer) override;

  // Diagnostic lines for the multiplexer's pipeline report.
  void GetDescription(std::vector<CStringW> &lines);

  // ---- for the connections ----
  MF::CCriticalSection &GetLock() { return m_lock; }
  IMFAsyncCallback *GetOperationCallback() const { return m_operationCallback; }
  // Queues an event without value; a queue already shut down is no error,
  // other failures are thrown.
  void QueueSessionEvent(MediaEventType type, HRESULT status, const PROPVARIANT *value = nullptr);

 protected:
  CMediaSession() = default;
  virtual ~CMediaSession() = default;

 private:
  using Handler = void (CMediaSession::*)(CState *state, IMFMediaEvent *event, MediaEventType type);

  // Under the lock.
  HRESULT CheckShutdown() const { return m_shutdownStatus; }
  void BuildTopology(IMFTopology *topology);
  CTransformState *PrepareTransform(IMFTopologyNode *node, IMFTransform *transform);
  CTransformState *FindTransformState(IMFTransform *transform);
  CStreamSinkState *EnsureStreamSinkState(IMFTopologyNode *node, IMFStreamSink *sink);
  void EnsureMediaSinkState(IMFStreamSink *stream_sink);
  void Arm(CState *state, Handler handler);
  void SetTopologyStatus(UINT32 status);
  void CheckStarted();
  void CheckEnded();
  void ReleaseTopology();
  // Under the lock, as the states and connections are made.
  void AddSnapshotEntry(BYTE kind, UINT32 tag, IUnknown *object);
  void AddSnapshotEntry(CConnection *connection);
  void StampEvent(IMFMediaEvent *event);

  // The event handlers' shared frame, on the state's work queue.
  void OnStateEvent(IMFAsyncCallback *callback, IMFAsyncResult *result, Handler handler);
  void OnMediaSourceEvent(CState *state, IMFMediaEvent *event, MediaEventType type);
  void OnMediaStreamEvent(CState *state, IMFMediaEvent *event, MediaEventType type);
  void OnTransformEvent(CState *state, IMFMediaEvent *event, MediaEventType type);
  void OnMediaSinkEvent(CState *state, IMFMediaEvent *event, MediaEventType type);
  void OnStreamSinkEvent(CState *state, IMFMediaEvent *event, MediaEventType type);
  void RunOperation(IMFAsyncCallback *callback, IMFAsyncResult *result);

  CComPtr<IMFMediaEventQueue> m_eventQueue;
  HRESULT m_shutdownStatus = S_OK;
  CComPtr<CComObject<MF::CAsyncCallbackT<CMediaSession, MF::CStrongOwner>>> m_operationCallback;
  MF::CCriticalSection m_lock{0};
  CComPtr<IMFTopology> m_topology;
  UINT32 m_TopologyStatus = 0;
  CComPtr<IMFPresentationClock> m_pPresentationClock;
  std::vector<CComPtr<CMediaSourceState>> m_sourceStates;
  std::vector<CComPtr<CMediaStreamState>> m_streamStates;
  std::vector<CComPtr<CTransformState>> m_transformStates;
  std::vector<CComPtr<CMediaSinkState>> m_mediaSinkStates;
  std::vector<CComPtr<CStreamSinkState>> m_streamSinkStates;
  std::vector<CComPtr<CConnection>> m_connections;

  // What the telemetry snapshot visits, in creation order: the node objects
  // that answer telemetry (kind 1 source stream, 2 transform, 3 stream sink)
  // and the connections (kind 4). Changed under the object lock and this
  // SRW lock, read under this lock alone.
  struct CSnapshotEntry {
    BYTE kind = 0;
    UINT32 tag = 0;
    CComPtr<IMFPrimitiveTelemetry> telemetry;
    CComPtr<CConnection> connection;
  };
  SRWLOCK m_snapshotLock = SRWLOCK_INIT;
  std::vector<CSnapshotEntry> m_snapshotEntries;

  friend class CEventCallback;
};

// ---- state objects: IUnknown only ----
class CMediaSession::CState : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IUnknown {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out);
  // The generator and queue, read under the state's SRW lock.
  CComPtr<IMFMediaEventGenerator> GetEventGenerator();

  UINT32 tag = 0;
  SRWLOCK lock = SRWLOCK_INIT;
  CComPtr<IMFMediaEventGenerator> generator;
  DWORD workQueue = 0;
  // Set under the session lock once the topology let go of the state: a
  // handler still in flight then neither acts nor listens again.
  bool released = false;
  CComPtr<CComObject<CEventCallback>> callback;

 protected:
  virtual ~CState() = default;
};

class CMediaSession::CMediaSourceState : public CState {
 public:
  CComPtr<IMFTopologyNode> node;
  CComPtr<IMFMediaSource> source;
  LONG state = 1;  // 1 created, 3 started
  LONG ended = 0;
};

class CMediaSession::CMediaStreamState : public CState {
 public:
  CComPtr<IMFMediaStream> stream;
  CComPtr<CMediaSourceState> sourceState;
  LONG state = 0;  // 0 created, 3 started
};

class CMediaSession::CTransformState : public CState {
 public:
  CComPtr<IMFTopologyNode> node;
  CComPtr<IMFTransform> transform;  // the asynchronous one actually used
  LONG drained = 0;
};

class CMediaSession::CMediaSinkState : public CState {
 public:
  CComPtr<IMFMediaSink> sink;
  LONG state = 1;
};

class CMediaSession::CStreamSinkState : public CState {
 public:
  CComPtr<IMFTopologyNode> node;
  CComPtr<IMFStreamSink> sink;
  LONG state = 1;  // 1 created or stopped, 3 started
};

// The callback of one state's events: holds the session strongly while
// bound, reports the state's serial queue, runs the bound handler.
class CMediaSession::CEventCallback : public CComObjectRootEx<CComMultiThreadModel>, public IMFAsyncCallback {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CEventCallback, IMFAsyncCallback>(this, iid, out);
  }
  void Bind(CMediaSession *session, Handler handler);
  void BindQueue(DWORD queue);
  void Unbind();
  HRESULT GetParameters(DWORD *flags, DWORD *queue) override;
  HRESULT Invoke(IMFAsyncResult *result) override;

 protected:
  virtual ~CEventCallback() = default;

 private:
  CComPtr<IUnknown> m_hold;
  CMediaSession *m_session = nullptr;
  Handler m_handler = nullptr;
  DWORD m_queue = 0;
  bool m_hasQueue = false;
};

}  // namespace DesktopCapture
