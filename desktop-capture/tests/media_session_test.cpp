// The engine's media session over scripted sources, transforms and sinks:
// the topology walk and its refusals, the events and their order, the
// sample flow (refused inputs, output buffers, format changes, the drain to
// the end), close and shutdown. Samples move on work-queue threads, so the
// executable also runs under ThreadSanitizer.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "DesktopCapture/AsynchronousTransform.h"
#include "DesktopCapture/EngineFunctions.h"
#include "DesktopCapture/MediaSession.h"
#include "engine_fixture.h"
#include "scripted_pipeline.h"
#include "sim/machine.h"

using namespace DesktopCapture;

namespace {

struct Taken {
  MediaEventType type;
  HRESULT status;
  UINT32 topologyStatus;  // MF_EVENT_TOPOLOGY_STATUS, or 0xFFFFFFFF
};

// Takes the session's events as they come, through BeginGetEvent.
class EventLog : public CComObjectRootEx<CComMultiThreadModel>, public IMFAsyncCallback {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<EventLog, IMFAsyncCallback>(this, iid, out);
  }
  void Listen(IMFMediaSession *session) {
    {
      std::lock_guard lock(m_mutex);
      m_listening = true;
    }
    m_session = session;
    ASSERT_EQ(session->BeginGetEvent(this, nullptr), S_OK);
  }
  HRESULT GetParameters(DWORD *, DWORD *) override { return E_NOTIMPL; }
  HRESULT Invoke(IMFAsyncResult *result) override {
    CComPtr<IMFMediaEvent> event;
    if (FAILED(m_session->EndGetEvent(result, &event))) {
      std::lock_guard lock(m_mutex);
      m_session.Release();
      m_stopped = true;
      m_changed.notify_all();
      return S_OK;
    }
    Taken taken{MEUnknown, S_OK, 0xFFFFFFFF};
    event->GetType(&taken.type);
    event->GetStatus(&taken.status);
    event->GetUINT32(MF_EVENT_TOPOLOGY_STATUS, &taken.topologyStatus);
    CComPtr<IMFMediaSession> session;
    {
      std::lock_guard lock(m_mutex);
      m_events.push_back(taken);
      session = m_session;
      m_changed.notify_all();
    }
    if (session && FAILED(session->BeginGetEvent(this, nullptr))) {
      std::lock_guard lock(m_mutex);
      m_session.Release();
      m_stopped = true;
      m_changed.notify_all();
    }
    return S_OK;
  }
  // Waits for the n-th event of the type; the event, or a MEUnknown one.
  Taken WaitFor(MediaEventType type, int n = 1) {
    std::unique_lock lock(m_mutex);
    Taken found{MEUnknown, S_OK, 0};
    m_changed.wait_for(lock, scripted::kLimit, [&] {
      int seen = 0;
      for (auto &e : m_events) {
        if (e.type == type && ++seen == n) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void WaitStopped() {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, scripted::kLimit, [&] { return m_stopped || !m_listening; });
  }
  std::vector<Taken> Events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  std::vector<MediaEventType> Types() {
    std::vector<MediaEventType> types;
    for (auto &e : Events()) types.push_back(e.type);
    return types;
  }

 protected:
  virtual ~EventLog() = default;

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  CComPtr<IMFMediaSession> m_session;
  std::vector<Taken> m_events;
  bool m_stopped = false;
  bool m_listening = false;
};

constexpr UINT32 kTagSource = 0x56535243;     // VSRC
constexpr UINT32 kTagTransform = 0x56454E43;  // VENC

template <typename T>
CComPtr<CComObject<T>> Make() {
  CComObject<T> *made = nullptr;
  EXPECT_EQ(CComObject<T>::CreateInstance(&made), S_OK);
  return CComPtr<CComObject<T>>(made);
}

CComPtr<IMFTopologyNode> Node(MF_TOPOLOGY_TYPE type, IUnknown *object = nullptr) {
  CComPtr<IMFTopologyNode> node;
  EXPECT_EQ(MFCreateTopologyNode(type, &node), S_OK);
  if (object != nullptr) node->SetObject(object);
  return node;
}

class MediaSessionTest : public Engine {
 public:
  void SetUp() override {
    Engine::SetUp();
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    ASSERT_EQ(CMediaSession::CreateInstance(&session_), S_OK);
    source_ = Make<scripted::Source>();
    source_->Describe(scripted::VideoType(64, 48));
    sink_ = Make<scripted::MediaSink>();
    log_ = Make<EventLog>();
  }
  void TearDown() override {
    if (session_) session_->Shutdown();
    if (source_) source_->Shutdown();
    sink_->Shutdown();
    sink_->stream->Shutdown();
    if (log_) log_->WaitStopped();
    session_.Release();
    topology_.Release();
    nodes_.clear();
    transforms_.clear();
    source_.Release();
    sink_.Release();
    log_.Release();
    sim::wait_media_queues_idle();  // work items still holding callbacks
    MFShutdown();
    Engine::TearDown();
  }

  // source -> transforms... -> stream sink; each transform gets the output
  // type of the stream as its preferred one.
  CComPtr<IMFTopology> Chain(std::size_t transforms) {
    while (transforms_.size() < transforms) transforms_.push_back(Make<scripted::Transform>());
    CComPtr<IMFTopology> topology;
    EXPECT_EQ(MFCreateTopology(&topology), S_OK);
    CComPtr<IMFTopologyNode> source = SourceNode();
    topology->AddNode(source);
    nodes_.push_back(source);
    CComPtr<IMFTopologyNode> last = source;
    for (std::size_t i = 0; i < transforms; ++i) {
      CComPtr<IMFTopologyNode> node = Node(MF_TOPOLOGY_TRANSFORM_NODE, static_cast<IMFTransform *>(transforms_[i]));
      node->SetUINT32(MF_TOPONODE_TAG, kTagTransform + static_cast<UINT32>(i));
      node->SetOutputPrefType(0, scripted::VideoType(64, 48));
      topology->AddNode(node);
      last->ConnectOutput(0, node, 0);
      last = node;
      nodes_.push_back(node);
    }
    CComPtr<IMFTopologyNode> output = Node(MF_TOPOLOGY_OUTPUT_NODE, static_cast<IMFStreamSink *>(sink_->stream));
    topology->AddNode(output);
    last->ConnectOutput(0, output, 0);
    nodes_.push_back(output);
    return topology;
  }
  CComPtr<IMFTopologyNode> SourceNode() {
    CComPtr<IMFTopologyNode> node = Node(MF_TOPOLOGY_SOURCESTREAM_NODE);
    node->SetUnknown(MF_TOPONODE_SOURCE, static_cast<IMFMediaSource *>(source_));
    node->SetUnknown(MF_TOPONODE_PRESENTATION_DESCRIPTOR, source_->presentation);
    node->SetUnknown(MF_TOPONODE_STREAM_DESCRIPTOR, source_->stream->descriptor);
    node->SetUINT32(MF_TOPONODE_TAG, kTagSource);
    return node;
  }

  // Sets the topology and waits until it is set.
  void Ready(std::size_t transforms) {
    log_->Listen(session_);
    topology_ = Chain(transforms);
    ASSERT_EQ(session_->SetTopology(0, topology_), S_OK);
    ASSERT_EQ(log_->WaitFor(MESessionTopologySet).status, S_OK);
  }
  void Started() {
    PROPVARIANT start;
    PropVariantInit(&start);
    ASSERT_EQ(session_->Start(nullptr, &start), S_OK);
    ASSERT_EQ(log_->WaitFor(MESessionStarted).type, MESessionStarted);
  }
  void Give(std::initializer_list<UINT32> frames) {
    for (UINT32 f : frames) source_->stream->Give(scripted::Frame(f));
  }

  CComPtr<IMFMediaSession> session_;
  CComPtr<CComObject<scripted::Source>> source_;
  CComPtr<CComObject<scripted::MediaSink>> sink_;
  std::vector<CComPtr<CComObject<scripted::Transform>>> transforms_;
  std::vector<CComPtr<IMFTopologyNode>> nodes_;
  CComPtr<IMFTopology> topology_;
  CComPtr<CComObject<EventLog>> log_;
};

// ---- topology ----

TEST_F(MediaSessionTest, RefusedTopologiesQueueTopologySetWithTheFailure) {
  struct Case {
    const char *name;
    std::function<CComPtr<IMFTopology>(MediaSessionTest &)> build;
    HRESULT expected;
  };
  const Case cases[] = {
      {"no source nodes",
       [](MediaSessionTest &) {
         CComPtr<IMFTopology> t;
         MFCreateTopology(&t);
         return t;
       },
       kSessionNoSourceNodes},
      {"source straight into a sink",
       [](MediaSessionTest &test) {
         CComPtr<IMFTopology> t;
         MFCreateTopology(&t);
         CComPtr<IMFTopologyNode> s = test.SourceNode();
         CComPtr<IMFTopologyNode> o = Node(MF_TOPOLOGY_OUTPUT_NODE, static_cast<IMFStreamSink *>(test.sink_->stream));
         t->AddNode(s);
         t->AddNode(o);
         s->ConnectOutput(0, o, 0);
         return t;
       },
       E_NOTIMPL},
      {"source into a tee",
       [](MediaSessionTest &test) {
         CComPtr<IMFTopology> t;
         MFCreateTopology(&t);
         CComPtr<IMFTopologyNode> s = test.SourceNode();
         CComPtr<IMFTopologyNode> tee = Node(MF_TOPOLOGY_TEE_NODE);
         t->AddNode(s);
         t->AddNode(tee);
         s->ConnectOutput(0, tee, 0);
         return t;
       },
       E_NOTIMPL},
      {"source node without its source",
       [](MediaSessionTest &test) {
         CComPtr<IMFTopology> t = test.Chain(1);
         CComPtr<IMFCollection> sources;
         t->GetSourceNodeCollection(&sources);
         CComPtr<IUnknown> element;
         sources->GetElement(0, &element);
         CComQIPtr<IMFTopologyNode>(element)->DeleteItem(MF_TOPONODE_SOURCE);
         return t;
       },
       E_NOINTERFACE},
      {"transform with no output type to be found",
       [](MediaSessionTest &test) {
         CComPtr<IMFTopology> t = test.Chain(1);
         test.nodes_[1]->SetOutputPrefType(0, nullptr);
         return t;
       },
       kSessionNoOutputType},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CComPtr<IMFMediaSession> session;
    ASSERT_EQ(CMediaSession::CreateInstance(&session), S_OK);
    CComPtr<IMFTopology> topology = c.build(*this);
    EXPECT_EQ(session->SetTopology(0, topology), c.expected);
    CComPtr<IMFMediaEvent> event;
    ASSERT_EQ(session->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), S_OK);
    MediaEventType type = MEUnknown;
    HRESULT status = S_OK;
    event->GetType(&type);
    event->GetStatus(&status);
    EXPECT_EQ(type, MESessionTopologySet);
    EXPECT_EQ(status, c.expected);
    // The topology stays set until Close: a second one is refused.
    EXPECT_EQ(session->SetTopology(0, topology), kSessionTopologyAlreadySet);
    EXPECT_EQ(session->Shutdown(), S_OK);
    nodes_.clear();
    transforms_.clear();
  }
}

TEST_F(MediaSessionTest, ASetTopologyIsReadyWithWrappedSynchronousTransformsAndTheClockGiven) {
  transforms_.push_back(Make<scripted::Transform>());
  transforms_[0]->MakeSynchronous();
  transforms_.push_back(Make<scripted::Transform>());
  Ready(2);
  // The synchronous transform's node now carries the wrapper with its tag.
  CComPtr<IUnknown> object;
  ASSERT_EQ(nodes_[1]->GetObject(&object), S_OK);
  CComQIPtr<IAsynchronousTransform> wrapper(object);
  ASSERT_TRUE(wrapper);
  CComPtr<IMFAttributes> attributes;
  CComQIPtr<IMFTransform>(object)->GetAttributes(&attributes);
  UINT32 tag = 0;
  EXPECT_EQ(attributes->GetUINT32(MF_TOPONODE_TAG, &tag), S_OK);
  EXPECT_EQ(tag, kTagTransform);
  // The asynchronous one is used as it is.
  object.Release();
  nodes_[2]->GetObject(&object);
  EXPECT_TRUE(object.IsEqualObject(static_cast<IMFTransform *>(transforms_[1])));
  EXPECT_EQ(transforms_[1]->InputTypes().size(), 1u);
  EXPECT_EQ(sink_->clocks.load(), 1);
  DWORD caps = 0;
  EXPECT_EQ(session_->GetSessionCapabilities(&caps), S_OK);
  EXPECT_EQ(caps, MFSESSIONCAP_START);
  CComPtr<IMFClock> clock;
  EXPECT_EQ(session_->GetClock(&clock), S_OK);
  EXPECT_TRUE(clock);
  const std::vector<Taken> events = log_->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, MESessionTopologyStatus);
  EXPECT_EQ(events[0].topologyStatus, 100u);
  EXPECT_EQ(events[1].type, MESessionTopologySet);
  EXPECT_EQ(session_->SetTopology(0, topology_), kSessionTopologyAlreadySet);
  EXPECT_EQ(log_->WaitFor(MESessionTopologySet, 2).status, kSessionTopologyAlreadySet);
}

TEST_F(MediaSessionTest, StartAndStopRefuseWhatTheSessionCannotDo) {
  PROPVARIANT empty;
  PropVariantInit(&empty);
  PROPVARIANT one;
  PropVariantInit(&one);
  one.vt = VT_I8;
  one.hVal = 1;
  const GUID other_format = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(session_->Start(nullptr, &empty), MF_E_INVALIDREQUEST);  // no topology
  EXPECT_EQ(session_->Stop(), MF_E_INVALIDREQUEST);
  Ready(1);
  struct Case {
    const GUID *format;
    const PROPVARIANT *position;
    HRESULT expected;
  };
  const Case cases[] = {{nullptr, &one, E_INVALIDARG}, {&other_format, &empty, E_INVALIDARG},
                        {nullptr, nullptr, E_INVALIDARG}};
  for (const Case &c : cases) EXPECT_EQ(session_->Start(c.format, c.position), c.expected);
  EXPECT_EQ(session_->Stop(), MF_E_INVALIDREQUEST);  // not started
  EXPECT_EQ(session_->ClearTopologies(), E_NOTIMPL);
  EXPECT_EQ(session_->Pause(), E_NOTIMPL);
  Started();
  EXPECT_EQ(session_->Start(nullptr, &empty), MF_E_INVALIDREQUEST);  // already started
  CComPtr<IMFTopology> full;
  EXPECT_EQ(session_->GetFullTopology(0, 0, &full), E_NOTIMPL);
}

// ---- the road of the samples ----

TEST_F(MediaSessionTest, SamplesRunThroughToTheEndThenStopAndCloseQueueOneEventEach) {
  transforms_.push_back(Make<scripted::Transform>());
  transforms_[0]->MakeSynchronous();  // holds each frame until the next or the drain
  transforms_.push_back(Make<scripted::Transform>());
  // The last frame, released by the drain, is refused once: the first
  // transform's drain completes meanwhile, and the second may be drained
  // only after that frame went in (it takes no input after a drain).
  transforms_[1]->refuseOnce = 5;
  Ready(2);
  Started();
  Give({1, 2, 3, 4, 5});
  source_->stream->End();
  ASSERT_EQ(log_->WaitFor(MESessionEnded).type, MESessionEnded);
  // The frame the drain released reached the sink too, before the second
  // transform was drained.
  EXPECT_EQ(sink_->stream->WaitFor(5), (std::vector<UINT32>{1, 2, 3, 4, 5}));
  EXPECT_EQ(session_->Stop(), S_OK);
  ASSERT_EQ(log_->WaitFor(MESessionStopped).type, MESessionStopped);
  EXPECT_EQ(session_->Close(), S_OK);
  ASSERT_EQ(log_->WaitFor(MESessionClosed).type, MESessionClosed);
  EXPECT_EQ(sink_->shutdowns.load(), 1);
  const std::vector<Taken> events = log_->Events();
  const std::vector<MediaEventType> expected = {
      MESessionTopologyStatus, MESessionTopologySet, MESessionTopologyStatus, MESessionStarted,
      MEEndOfPresentation,     MESessionTopologyStatus, MESessionEnded, MESessionStopped, MESessionClosed};
  EXPECT_EQ(log_->Types(), expected);
  ASSERT_EQ(events.size(), expected.size());
  EXPECT_EQ(events[2].topologyStatus, 200u);
  EXPECT_EQ(events[5].topologyStatus, 400u);
  // Stopped after the end: still ended; closed: no topology.
  DWORD caps = 1;
  session_->GetSessionCapabilities(&caps);
  EXPECT_EQ(caps, 0u);
  CComPtr<IMFClock> clock;
  EXPECT_EQ(session_->GetClock(&clock), S_OK);
  EXPECT_FALSE(clock);
}

TEST_F(MediaSessionTest, ARefusedInputStaysAtTheHeadAndIsOfferedAgain) {
  transforms_.push_back(Make<scripted::Transform>());
  transforms_[0]->notAccepting = 3;
  Ready(1);
  Started();
  Give({1, 2, 3, 4});
  EXPECT_EQ(sink_->stream->WaitFor(4), (std::vector<UINT32>{1, 2, 3, 4}));
  EXPECT_EQ(transforms_[0]->Inputs(), (std::vector<UINT32>{1, 2, 3, 4}));
  // At most one request outstanding: one per frame, plus the next one once
  // the last frame went in (which may not have happened yet).
  EXPECT_GE(source_->stream->Requests(), 4);
  EXPECT_LE(source_->stream->Requests(), 5);
}

TEST_F(MediaSessionTest, OutputBuffersAreAtLeast16KiBUnlessTheTransformProvidesSamples) {
  struct Case {
    DWORD flags;
    DWORD size;
    std::vector<DWORD> expected;
  };
  const Case cases[] = {
      {0, 100, {16384, 16384}},
      {0, 20000, {20000, 20000}},
      {MFT_OUTPUT_STREAM_PROVIDES_SAMPLES, 100, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    TearDown();
    SetUp();
    transforms_.push_back(Make<scripted::Transform>());
    transforms_[0]->info = {c.flags, c.size, 0};
    Ready(1);
    Started();
    Give({1, 2});
    EXPECT_EQ(sink_->stream->WaitFor(2), (std::vector<UINT32>{1, 2}));
    EXPECT_EQ(transforms_[0]->BufferSizes(), c.expected);
  }
}

TEST_F(MediaSessionTest, AMediaTypeOnASampleBecomesTheTransformsInputTypeFirst) {
  Ready(1);
  Started();
  CComPtr<IMFMediaType> changed = scripted::VideoType(32, 24);
  CComPtr<IMFSample> frame = scripted::Frame(1);
  frame->SetUnknown(scripted::kSampleMediaType, changed);
  source_->stream->Give(frame);
  EXPECT_EQ(sink_->stream->WaitFor(1), (std::vector<UINT32>{1}));
  const auto types = transforms_[0]->InputTypes();
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[1].p, changed.p);
}

TEST_F(MediaSessionTest, FormatChangesRenegotiateTheNextTransformNeverTheSink) {
  struct Case {
    const char *name;
    std::size_t transforms;
    bool flag;
    bool dynamicHandler;
    HRESULT error;  // S_OK: the frame arrives
  };
  const Case cases[] = {
      {"between transforms", 2, true, false, S_OK},
      {"between transforms, no format-change flag", 2, false, false, MF_E_TRANSFORM_STREAM_CHANGE},
      {"next node handles changes itself", 2, true, true, E_NOTIMPL},
      {"at the sink", 1, true, false, S_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    CComPtr<IMFMediaType> changed = scripted::VideoType(32, 24);
    transforms_.push_back(Make<scripted::Transform>());
    transforms_[0]->streamChangeAt = 0;
    transforms_[0]->formatChangeFlag = c.flag;
    transforms_[0]->availableType = changed;
    log_->Listen(session_);
    topology_ = Chain(c.transforms);
    if (c.dynamicHandler) {
      CComObject<CTopologyNodeDynamicMediaTypeHandler> *handler = nullptr;
      ASSERT_EQ(CTopologyNodeDynamicMediaTypeHandler::CreateInstance(&handler), S_OK);
      CComPtr<IUnknown> hold(static_cast<ITopologyNodeDynamicMediaTypeHandler *>(handler));
      nodes_[2]->SetUnknown(MF_TOPONODE_DYNAMIC_MEDIA_TYPE_HANDLER, hold);
    }
    CComPtr<IMFMediaType> sink_type;
    ASSERT_EQ(session_->SetTopology(0, topology_), S_OK);
    sink_->stream->handler->GetCurrentMediaType(&sink_type);
    Started();
    Give({1});
    if (FAILED(c.error)) {
      EXPECT_EQ(log_->WaitFor(MEError).status, c.error);
      continue;
    }
    EXPECT_EQ(sink_->stream->WaitFor(1), (std::vector<UINT32>{1}));
    EXPECT_EQ(transforms_[0]->OutputTypes().back().p, changed.p);
    if (c.transforms == 2) {
      EXPECT_EQ(transforms_[1]->InputTypes().back().p, changed.p);
    }
    CComPtr<IMFMediaType> now;
    sink_->stream->handler->GetCurrentMediaType(&now);
    EXPECT_EQ(now.p, sink_type.p);
  }
}

TEST_F(MediaSessionTest, NodeErrorsBecomeSessionErrorsWithTheKindsCode) {
  struct Case {
    const char *name;
    std::function<void(MediaSessionTest &)> raise;
    HRESULT expected;
  };
  const Case cases[] = {
      {"source", [](MediaSessionTest &t) { t.source_->QueueEvent(MEError, GUID_NULL, S_OK, nullptr); },
       kSourceErrorEvent},
      {"stream", [](MediaSessionTest &t) { t.source_->stream->QueueEvent(MEError, GUID_NULL, S_OK, nullptr); },
       kStreamErrorEvent},
      {"transform", [](MediaSessionTest &t) { t.transforms_[0]->QueueEvent(MEError, GUID_NULL, S_OK, nullptr); },
       kTransformErrorEvent},
      {"stream sink",
       [](MediaSessionTest &t) { t.sink_->stream->QueueEvent(MEError, GUID_NULL, S_OK, nullptr); },
       kStreamSinkErrorEvent},
      {"failure status kept",
       [](MediaSessionTest &t) { t.transforms_[0]->QueueEvent(MEError, GUID_NULL, E_ABORT, nullptr); }, E_ABORT},
      {"sample that is no object",
       [](MediaSessionTest &t) { t.source_->stream->QueueEvent(MEMediaSample, GUID_NULL, S_OK, nullptr); },
       kMediaSampleNotObject},
      {"sink refuses a sample",
       [](MediaSessionTest &t) {
         t.sink_->stream->processResult = E_ACCESSDENIED;
         t.Give({1});
       },
       E_ACCESSDENIED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Ready(1);
    Started();
    c.raise(*this);
    EXPECT_EQ(log_->WaitFor(MEError).status, c.expected);
  }
}

TEST_F(MediaSessionTest, DescriptionAndSnapshotReportTheConnections) {
  Ready(1);
  Started();
  CComPtr<IUnknown> self;
  ASSERT_EQ(session_->QueryInterface(IID_CMediaSession, reinterpret_cast<void **>(&self.p)), S_OK);
  std::vector<CStringW> lines;
  CMediaSession::FromUnknown(self)->GetDescription(lines);
  ASSERT_EQ(lines.size(), 3u);  // the session, then one line per connection
  const CStringW head(u"m_TopologyStatus MF_TOPOSTATUS_STARTED_SOURCE, m_pPresentationClock 0x");
  EXPECT_EQ(CStringW(lines[0].GetString(), head.GetLength()), head);

  CComQIPtr<IMediaSessionSnapshotKeyValue> snapshot(session_);
  ASSERT_TRUE(snapshot);
  CKeyValueBuffer4096 buffer;
  snapshot->GetSnapshotKeyValue(buffer);
  // First record: the source connection "VSRC-VENC", kind 4, three counters.
  const BYTE *data = buffer.Data();
  ASSERT_GE(buffer.GetUsed(), 6u + 20u);
  UINT32 key = 0;
  std::memcpy(&key, data, 4);
  EXPECT_EQ(key, kSnapshotNameKey);
  EXPECT_EQ(data[4] | data[5] << 8, VT_LPWSTR);
  const std::u16string name(reinterpret_cast<const char16_t *>(data + 6), 9);
  EXPECT_EQ(name, u"VSRC-VENC");
  const BYTE *kind = data + 6 + 20;
  std::memcpy(&key, kind, 4);
  EXPECT_EQ(key, kSnapshotKindKey);
  EXPECT_EQ(kind[6], 4);
  const BYTE *values = kind + 7;
  std::memcpy(&key, values, 4);
  EXPECT_EQ(key, kSnapshotValuesKey);
  UINT32 count = 0;
  std::memcpy(&count, values + 6, 4);
  EXPECT_EQ(count, 3u);
}

// ---- status and shutdown ----

TEST_F(MediaSessionTest, ATopologyStatusEventTakenAfterTheStartCarriesTheStatusThen) {
  topology_ = Chain(1);
  ASSERT_EQ(session_->SetTopology(0, topology_), S_OK);
  PROPVARIANT start;
  PropVariantInit(&start);
  ASSERT_EQ(session_->Start(nullptr, &start), S_OK);
  ASSERT_TRUE(sink_->WaitClockStarted());
  std::vector<std::pair<MediaEventType, UINT32>> taken;
  while (taken.empty() || taken.back().first != MESessionStarted) {
    CComPtr<IMFMediaEvent> event;
    ASSERT_EQ(session_->GetEvent(0, &event), S_OK);
    MediaEventType type = MEUnknown;
    event->GetType(&type);
    UINT32 status = 0xFFFFFFFF;
    event->GetUINT32(MF_EVENT_TOPOLOGY_STATUS, &status);
    if (type == MESessionStarted) {
      UINT64 offset = 1;
      EXPECT_EQ(event->GetUINT64(MF_EVENT_PRESENTATION_TIME_OFFSET, &offset), S_OK);
      EXPECT_EQ(offset, 0u);
    }
    taken.emplace_back(type, status);
  }
  // Queued at 100 (ready), taken once the session had started.
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[0], std::make_pair(MESessionTopologyStatus, 200u));
  EXPECT_EQ(taken[1].first, MESessionTopologySet);
  EXPECT_EQ(taken[2], std::make_pair(MESessionTopologyStatus, 200u));
}

TEST_F(MediaSessionTest, AfterShutdownEveryCallAnswersShutdown) {
  Ready(1);
  ASSERT_EQ(session_->Shutdown(), S_OK);
  log_->WaitStopped();
  PROPVARIANT empty;
  PropVariantInit(&empty);
  CComPtr<IMFMediaEvent> event;
  CComPtr<IMFClock> clock;
  DWORD caps = 0;
  CComPtr<IMFTopology> full;
  const std::vector<std::pair<const char *, std::function<HRESULT()>>> calls = {
      {"GetEvent", [&] { return session_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event); }},
      {"QueueEvent", [&] { return session_->QueueEvent(MEExtendedType, GUID_NULL, S_OK, nullptr); }},
      {"SetTopology", [&] { return session_->SetTopology(0, topology_); }},
      {"Start", [&] { return session_->Start(nullptr, &empty); }},
      {"Stop", [&] { return session_->Stop(); }},
      {"Close", [&] { return session_->Close(); }},
      {"Shutdown", [&] { return session_->Shutdown(); }},
      {"GetClock", [&] { return session_->GetClock(&clock); }},
      {"GetSessionCapabilities", [&] { return session_->GetSessionCapabilities(&caps); }},
      {"GetFullTopology", [&] { return session_->GetFullTopology(0, 0, &full); }},
  };
  for (auto &[name, call] : calls) EXPECT_EQ(call(), MF_E_SHUTDOWN) << name;
  EXPECT_EQ(session_->ClearTopologies(), E_NOTIMPL);
  EXPECT_EQ(session_->Pause(), E_NOTIMPL);
  // Nothing was queued by the shutdown.
  EXPECT_EQ(log_->Types(), (std::vector<MediaEventType>{MESessionTopologyStatus, MESessionTopologySet}));
  EXPECT_EQ(sink_->shutdowns.load(), 1);
}

}  // namespace
