#pragma once
// The media session's connections: one per topology edge, moving samples
// from a source stream into a transform (source connection), from one
// transform into the next (transform connection) or from a transform into
// a stream sink (sink connection). Every transform a connection sees is
// asynchronous, so a connection never blocks: the session's event handlers
// tell it what the producer announced and what the consumer asked for
// (counters, under the session lock), and when both sides are ready it
// queues a pooled push operation on its own serial work queue, which does
// the moving.
//
// The counters the telemetry snapshot reports are written under the session
// lock and read without it: the snapshot is asked for by a stream sink that
// holds its own lock, while the session lock is taken before sink locks
// everywhere else (clock start and stop, shutdown, descriptions).
#include <atomic>
#include <deque>
#include <vector>

#include "DesktopCapture/MediaSession.h"
#include "DesktopCapture/MfUtilities.h"
#include "DesktopCapture/Pool.h"
#include "DesktopCapture/SampleFlowRegistry.h"

namespace DesktopCapture {

// A counter changed under the session lock and read without any lock.
class CSharedCounter {
 public:
  CSharedCounter() = default;
  CSharedCounter(const CSharedCounter &) = delete;
  CSharedCounter &operator=(const CSharedCounter &) = delete;

  UINT32 Get() const { return m_value.load(std::memory_order_relaxed); }
  operator UINT32() const { return Get(); }
  CSharedCounter &operator=(UINT32 value) {
    m_value.store(value, std::memory_order_relaxed);
    return *this;
  }
  UINT32 operator++() { return m_value.fetch_add(1, std::memory_order_relaxed) + 1; }
  UINT32 operator--() { return m_value.fetch_sub(1, std::memory_order_relaxed) - 1; }

 private:
  std::atomic<UINT32> m_value{0};
};

// The samples a connection holds, oldest first, under the session lock;
// their count is readable without it.
class CSampleQueue {
 public:
  bool empty() const { return m_samples.empty(); }
  std::size_t size() const { return m_samples.size(); }
  UINT32 GetSharedCount() const { return m_count.Get(); }
  IMFSample *front() const { return m_samples.front(); }
  void emplace_back(IMFSample *sample) {
    m_samples.emplace_back(sample);
    m_count = static_cast<UINT32>(m_samples.size());
  }
  void push_front(IMFSample *sample) {
    m_samples.emplace_front(sample);
    m_count = static_cast<UINT32>(m_samples.size());
  }
  void pop_front() {
    m_samples.pop_front();
    m_count = static_cast<UINT32>(m_samples.size());
  }
  void clear() {
    m_samples.clear();
    m_count = 0;
  }

 private:
  std::deque<CComPtr<IMFSample>> m_samples;
  CSharedCounter m_count;
};

class CMediaSession::CConnection : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IUnknown {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out);

  // Notifications, under the session lock; each acts only on its own nodes.
  virtual void Shutdown() = 0;
  void SetNodeNames(IMFTopologyNode *upstream, IMFTopologyNode *downstream);
  virtual void OnNewStream(IMFMediaSource *, DWORD, IMFMediaStream *) {}
  virtual void OnStart() {}
  virtual void OnSessionStarted() {}
  virtual void OnSessionEnded() {}
  virtual void OnMediaSample(IMFMediaStream *, IMFSample *) {}
  virtual void OnEndOfStream(IMFMediaStream *) {}
  virtual void OnNeedInput(CTransformState *, DWORD) {}
  virtual void OnHaveOutput(IMFTransform *) {}
  virtual void OnDrainComplete(CTransformState *, DWORD) {}
  virtual void OnStreamSinkRequestSample(IMFStreamSink *) {}
  // Up to eight counters and the connection's name; false when none. Takes
  // no lock: the counters are shared ones, the name is fixed at building.
  virtual bool GetCounters(UINT32 *values, UINT32 *count, CStringW &name) = 0;
  // Under the session lock.
  virtual void GetDescription(std::vector<CStringW> &lines) = 0;

  void SetSampleFlowRegistry(IUnknown *registry, UINT32 upstream_base, UINT32 downstream_base);
  const CStringW &GetName() const { return m_name; }
  // For tests and diagnostics: push operations run.
  LONG GetPushSampleCount() const { return InterlockedCompareExchange(const_cast<LONG *>(&m_nPushSampleCount), 0, 0); }

  // A push operation: pooled, queued on the connection's serial work queue
  // with the session's operation callback.
  class CPushSampleOperation : public CPoolItemT<CPushSampleOperation>, public IQueuedOperation {
   public:
    HRESULT _InternalQueryInterface(REFIID iid, void **out) {
      return AtlQueryInterfaces<CPushSampleOperation, IQueuedOperation>(this, iid, out);
    }
    HRESULT OnError(HRESULT hr) override;
    HRESULT Run() override;
    void ResetPoolItem();

    CComPtr<IUnknown> sessionHold;
    CMediaSession *session = nullptr;
    CComPtr<CConnection> connection;
    UINT32 offset = 0;

   protected:
    virtual ~CPushSampleOperation() = default;
  };

 protected:
  CConnection() = default;
  virtual ~CConnection();

  // Common construction: the session, the pool of 64 operations and the
  // serial work queue.
  void InitializeBase(CMediaSession *session);
  // Shuts the base down: work queue unlocked, session and pool released.
  void ShutdownBase();
  // Under the session lock. Nothing once shut down.
  void QueuePushSample(UINT32 offset, HRESULT unavailable);
  virtual void PushSample(UINT32 offset) = 0;
  void Checkpoint(IMFSample *sample, UINT32 checkpoint);
  // Waits on the keyed mutex of the sample's texture (connection mode 2).
  void SynchronizeSample(IMFSample *sample);

  CStringW m_name;
  CStringW m_upstreamName;
  CStringW m_downstreamName;
  CComPtr<IUnknown> m_registryHold;
  CSampleFlowRegistry *m_registry = nullptr;
  UINT32 m_upstreamBase = 0;
  UINT32 m_downstreamBase = 0;
  UINT32 m_mode = 0;
  CComPtr<IUnknown> m_sessionHold;
  CMediaSession *m_session = nullptr;
  // The session's lock; kept after shutdown for a push still running (its
  // operation holds the session).
  MF::CCriticalSection *m_lock = nullptr;
  CComPtr<CComObject<CPoolT<CPushSampleOperation, CDynamicPoolStrategy>>> m_pool;
  DWORD m_workQueue = 0;
  LONG m_nPushSampleCount = 0;
};

// The producer side of transform and sink connections.
struct CTransformOutput {
  CComPtr<IMFTransform> transform;
  DWORD stream = 0;
  MFT_OUTPUT_STREAM_INFO info{};
  CSharedCounter m_nHaveOutputCount;
  UINT32 m_nProcessOutputCount = 0;
  CComPtr<IMFSample> cached;

  // Under the session lock: pulls one output. A sample, or a new output
  // type (a format change the transform announced), or neither.
  void TryGetOutput(CComPtr<IMFMediaType> &new_type, CComPtr<IMFSample> &sample);
};

// The consumer side of source and transform connections.
struct CTransformInput {
  CComPtr<IMFTransform> transform;
  DWORD stream = 0;
  UINT32 drainCount = 0;
  CSharedCounter m_nNeedInputCount;
  UINT32 m_nProcessInputCount = 0;
};

class CMediaSession::CSourceConnection : public CConnection {
 public:
  void Initialize(CMediaSession *session, IMFTopologyNode *source_node, IMFMediaSource *source,
                  IMFStreamDescriptor *descriptor, IMFTransform *downstream, DWORD input);
  void Shutdown() override;
  void OnNewStream(IMFMediaSource *source, DWORD id, IMFMediaStream *stream) override;
  void OnStart() override;
  void OnSessionStarted() override;
  void OnSessionEnded() override;
  void OnMediaSample(IMFMediaStream *stream, IMFSample *sample) override;
  void OnEndOfStream(IMFMediaStream *stream) override;
  void OnNeedInput(CTransformState *state, DWORD id) override;
  void OnDrainComplete(CTransformState *state, DWORD id) override;
  bool GetCounters(UINT32 *values, UINT32 *count, CStringW &name) override;
  void GetDescription(std::vector<CStringW> &lines) override;

 protected:
  void PushSample(UINT32 offset) override;

 private:
  // Under the lock: one RequestSample; false at the end of the stream.
  bool RequestSample();
  void Refill();
  void Drain();

  CComPtr<IMFMediaSource> m_source;
  CComPtr<IMFStreamDescriptor> m_descriptor;
  DWORD m_streamId = 0;
  CComPtr<IMFMediaStream> m_stream;
  CTransformInput m_TransformInput;
  UINT32 m_endOfStream = 0;  // 0 none, 1 seen with samples queued, 2 drain sent
  UINT32 m_initialRequests = 1;
  CSharedCounter m_requestCredits;
  CSampleQueue m_SampleArray;
  std::size_t m_maxQueued = 1;
  UINT32 m_running = 0;
};

class CMediaSession::CTransformConnection : public CConnection {
 public:
  void Initialize(CMediaSession *session, IMFTopologyNode *upstream_node, IMFTransform *upstream,
                  IMFTransform *downstream, DWORD input, IUnknown *dynamic_handler);
  void Shutdown() override;
  void OnSessionEnded() override;
  void OnNeedInput(CTransformState *state, DWORD id) override;
  void OnHaveOutput(IMFTransform *transform) override;
  void OnDrainComplete(CTransformState *state, DWORD id) override;
  bool GetCounters(UINT32 *values, UINT32 *count, CStringW &name) override;
  void GetDescription(std::vector<CStringW> &lines) override;

 protected:
  void PushSample(UINT32 offset) override;

 private:
  // Under the lock: passes an upstream drain on once everything the
  // upstream transform produced has been moved.
  void ForwardDrain();

  CTransformOutput m_TransformOutput;
  CTransformInput m_TransformInput;
  CComPtr<IUnknown> m_dynamicHandler;
  CSampleQueue m_SampleArray;
  bool m_upstreamDrained = false;
  bool m_inFlight = false;  // a push holds a sample outside the lock
};

class CMediaSession::CSinkConnection : public CConnection {
 public:
  void Initialize(CMediaSession *session, IMFTransform *upstream, IMFStreamSink *sink);
  void Shutdown() override;
  void OnStart() override;
  void OnHaveOutput(IMFTransform *transform) override;
  void OnStreamSinkRequestSample(IMFStreamSink *sink) override;
  bool GetCounters(UINT32 *values, UINT32 *count, CStringW &name) override;
  void GetDescription(std::vector<CStringW> &lines) override;

 protected:
  void PushSample(UINT32 offset) override;

 private:
  bool CanPushSample() const;

  CTransformOutput m_TransformOutput;
  CComPtr<IMFStreamSink> m_sink;
  CSharedCounter m_nStreamSinkRequestSampleCount;
};

}  // namespace DesktopCapture
