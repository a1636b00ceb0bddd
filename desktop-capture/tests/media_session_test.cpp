// The engine's media session over scripted sources, transforms and sinks:
// the topology walk and its refusals, the events and their order, the
// sample flow (refused inputs, output buffers, format changes, the drain to
// the end), close and shutdown, and the nodes' telemetry in the snapshot and
// the descriptions. Samples move on work-queue threads, so the executable
// also runs under ThreadSanitizer.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DesktopCapture/AsynchronousTransform.h"
#include "DesktopCapture/EngineFunctions.h"
#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/MediaSession.h"
#include "DesktopCapture/PrimitiveTelemetry.h"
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

// ---- node telemetry ----

// What a scripted node answers through IMFPrimitiveTelemetry; set before
// the session runs. The hooks run first in each method.
class ScriptedTelemetry : public IMFPrimitiveTelemetry {
 public:
  bool answers = true;  // false: the node has no telemetry interface
  std::vector<std::u16string> texts;
  HRESULT textsResult = S_OK;
  std::vector<UINT32> counters;
  BOOL countersResult = TRUE;  // FALSE is answered with the counters written all the same
  UINT32 claimedCount = 0;     // nonzero: the count answered, whatever was written
  std::function<void()> onTexts;
  std::function<void()> onCounters;

  HRESULT GetTelemetryTexts(CTelemetryTexts *out) override {
    if (onTexts) onTexts();
    if (FAILED(textsResult)) return textsResult;
    for (const std::u16string &text : texts) out->Add(CStringW(text.c_str()));
    return S_OK;
  }
  BOOL GetTelemetryCounters(UINT32 *values, UINT32 capacity, UINT32 *count) override {
    if (onCounters) onCounters();
    const UINT32 written = std::min(capacity, static_cast<UINT32>(counters.size()));
    std::copy_n(counters.begin(), written, values);
    *count = claimedCount != 0 ? claimedCount : written;
    return countersResult;
  }

 protected:
  // Answers IMFPrimitiveTelemetry when the node does; false otherwise.
  bool QueryTelemetry(REFIID iid, void **out) {
    if (!answers || out == nullptr || iid != IID_IMFPrimitiveTelemetry) return false;
    *out = static_cast<IMFPrimitiveTelemetry *>(this);
    static_cast<IMFPrimitiveTelemetry *>(this)->AddRef();
    return true;
  }
  ~ScriptedTelemetry() = default;
};

class TelemetryTransform : public scripted::Transform, public ScriptedTelemetry {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    if (QueryTelemetry(iid, out)) return S_OK;
    return scripted::Transform::_InternalQueryInterface(iid, out);
  }
};

// A scripted stream with telemetry: forwards to the source's own stream.
class TelemetryStream : public CComObjectRootEx<CComMultiThreadModel>,
                        public IMFMediaStream,
                        public IMFShutdown,
                        public ScriptedTelemetry {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    if (QueryTelemetry(iid, out)) return S_OK;
    return AtlQueryInterfaces<TelemetryStream, IMFMediaStream, IMFMediaEventGenerator, IMFShutdown>(this, iid, out);
  }
  CComPtr<CComObject<scripted::Stream>> inner;

  HRESULT GetMediaSource(IMFMediaSource **out) override { return inner->GetMediaSource(out); }
  HRESULT GetStreamDescriptor(IMFStreamDescriptor **out) override { return inner->GetStreamDescriptor(out); }
  HRESULT RequestSample(IUnknown *token) override { return inner->RequestSample(token); }
  HRESULT GetEvent(DWORD flags, IMFMediaEvent **event) override { return inner->GetEvent(flags, event); }
  HRESULT BeginGetEvent(IMFAsyncCallback *callback, IUnknown *state) override {
    return inner->BeginGetEvent(callback, state);
  }
  HRESULT EndGetEvent(IMFAsyncResult *result, IMFMediaEvent **event) override {
    return inner->EndGetEvent(result, event);
  }
  HRESULT QueueEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT *value) override {
    return inner->QueueEvent(type, extended, status, value);
  }
  HRESULT Shutdown() override { return inner->Shutdown(); }
  HRESULT GetShutdownStatus(MFSHUTDOWN_STATUS *status) override { return inner->GetShutdownStatus(status); }

 protected:
  virtual ~TelemetryStream() = default;
};

// A scripted source that announces its stream through the telemetry one.
class TelemetrySource : public scripted::Source {
 public:
  HRESULT FinalConstruct() {
    if (const HRESULT hr = scripted::Source::FinalConstruct(); FAILED(hr)) return hr;
    CComObject<TelemetryStream> *made = nullptr;
    if (const HRESULT hr = CComObject<TelemetryStream>::CreateInstance(&made); FAILED(hr)) return hr;
    announced = made;
    announced->inner = stream;
    return S_OK;
  }
  CComPtr<CComObject<TelemetryStream>> announced;

  HRESULT Start(IMFPresentationDescriptor *, const GUID *, const PROPVARIANT *) override {
    if (++starts == 1)
      events->QueueEventParamUnk(MENewStream, GUID_NULL, S_OK, static_cast<IMFMediaStream *>(announced));
    stream->events->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, nullptr);
    events->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, nullptr);
    return S_OK;
  }
};

// A scripted stream sink with telemetry: forwards to the media sink's own.
class TelemetryStreamSink : public CComObjectRootEx<CComMultiThreadModel>,
                            public IMFStreamSink,
                            public IMFShutdown,
                            public ScriptedTelemetry {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    if (QueryTelemetry(iid, out)) return S_OK;
    return AtlQueryInterfaces<TelemetryStreamSink, IMFStreamSink, IMFMediaEventGenerator, IMFShutdown>(this, iid,
                                                                                                      out);
  }
  CComPtr<CComObject<scripted::StreamSink>> inner;

  HRESULT GetMediaSink(IMFMediaSink **sink) override { return inner->GetMediaSink(sink); }
  HRESULT GetIdentifier(DWORD *id) override { return inner->GetIdentifier(id); }
  HRESULT GetMediaTypeHandler(IMFMediaTypeHandler **out) override { return inner->GetMediaTypeHandler(out); }
  HRESULT ProcessSample(IMFSample *sample) override { return inner->ProcessSample(sample); }
  HRESULT PlaceMarker(MFSTREAMSINK_MARKER_TYPE type, const PROPVARIANT *value, const PROPVARIANT *context) override {
    return inner->PlaceMarker(type, value, context);
  }
  HRESULT Flush() override { return inner->Flush(); }
  HRESULT GetEvent(DWORD flags, IMFMediaEvent **event) override { return inner->GetEvent(flags, event); }
  HRESULT BeginGetEvent(IMFAsyncCallback *callback, IUnknown *state) override {
    return inner->BeginGetEvent(callback, state);
  }
  HRESULT EndGetEvent(IMFAsyncResult *result, IMFMediaEvent **event) override {
    return inner->EndGetEvent(result, event);
  }
  HRESULT QueueEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT *value) override {
    return inner->QueueEvent(type, extended, status, value);
  }
  HRESULT Shutdown() override { return inner->Shutdown(); }
  HRESULT GetShutdownStatus(MFSHUTDOWN_STATUS *status) override { return inner->GetShutdownStatus(status); }

 protected:
  virtual ~TelemetryStreamSink() = default;
};

constexpr UINT32 kTagSink = 0x56534E4B;  // VSNK

// The records of a snapshot buffer from `from` on, one text each: "VENC 2
// [5 6]" for a node, "VSRC-VENC 4 x3" (the number of counters) for a
// connection, whose counters move while samples flow. A malformed record
// fails the test.
std::vector<std::string> ReadSnapshot(const CKeyValueBuffer4096 &buffer, std::size_t from) {
  std::vector<std::string> records;
  const BYTE *p = buffer.Data() + from;
  const BYTE *const end = buffer.Data() + buffer.GetUsed();
  auto entry = [&](UINT32 key, VARTYPE type) {
    if (end - p < 6) return false;
    UINT32 found_key = 0;
    VARTYPE found_type = 0;
    std::memcpy(&found_key, p, 4);
    std::memcpy(&found_type, p + 4, 2);
    p += 6;
    return found_key == key && found_type == type;
  };
  auto record = [&](std::string &text) {
    if (!entry(kSnapshotNameKey, VT_LPWSTR)) return false;
    for (;;) {
      if (end - p < 2) return false;
      char16_t unit = 0;
      std::memcpy(&unit, p, 2);
      p += 2;
      if (unit == 0) break;
      text += static_cast<char>(unit);
    }
    if (!entry(kSnapshotKindKey, VT_UI1) || p >= end) return false;
    const int kind = *p++;
    if (!entry(kSnapshotValuesKey, VT_VECTOR | VT_UI4) || end - p < 4) return false;
    UINT32 count = 0;
    std::memcpy(&count, p, 4);
    p += 4;
    if (static_cast<std::size_t>(end - p) < std::size_t{4} * count) return false;
    text += " " + std::to_string(kind);
    if (kind == 4) {
      text += " x" + std::to_string(count);
    } else {
      text += " [";
      for (UINT32 i = 0; i < count; ++i) {
        UINT32 value = 0;
        std::memcpy(&value, p + 4 * i, 4);
        text += (i == 0 ? "" : " ") + std::to_string(value);
      }
      text += "]";
    }
    p += std::size_t{4} * count;
    return true;
  };
  while (p < end) {
    std::string text;
    if (!record(text)) {
      ADD_FAILURE() << "malformed snapshot record after " << records.size() << " records";
      break;
    }
    records.push_back(text);
  }
  return records;
}

// The pipeline: the stream "camera" (VSRC), four transforms "t0" to "t3"
// (VENC to VENF) and the stream sink "muxer" (VSNK), each answering its
// telemetry in its own way:
//   camera: texts, and twelve counters claimed where eight fit;
//   t0: texts and two counters;  t1: no telemetry at all;
//   t2: its texts fail and its counters are refused;
//   t3: no texts and no counters;  muxer: texts and one counter.
class MediaSessionTelemetryTest : public MediaSessionTest {
 public:
  void SetUp() override {
    MediaSessionTest::SetUp();
    telemetrySource_ = Make<TelemetrySource>();
    telemetrySource_->Describe(scripted::VideoType(64, 48));
    CComPtr<CComObject<TelemetryStream>> &camera = telemetrySource_->announced;
    camera->texts = {u"InjectSampleIndex 7"};
    camera->counters = {1, 2, 3, 4, 5, 6, 7, 8};
    camera->claimedCount = 12;
    for (int i = 0; i < 4; ++i) telemetryTransforms_.push_back(Make<TelemetryTransform>());
    telemetryTransforms_[0]->texts = {u"a", u"b"};
    telemetryTransforms_[0]->counters = {5, 6};
    telemetryTransforms_[1]->answers = false;
    telemetryTransforms_[2]->textsResult = E_FAIL;
    telemetryTransforms_[2]->counters = {77};
    telemetryTransforms_[2]->countersResult = FALSE;
    telemetrySink_ = Make<TelemetryStreamSink>();
    telemetrySink_->inner = sink_->stream;
    telemetrySink_->texts = {u"SampleIndex 9"};
    telemetrySink_->counters = {9};
  }
  void TearDown() override {
    if (session_) session_->Shutdown();
    telemetrySource_->Shutdown();
    telemetrySource_.Release();
    telemetryTransforms_.clear();
    telemetrySink_.Release();
    MediaSessionTest::TearDown();
  }

  void StartPipeline() {
    ASSERT_EQ(MFCreateTopology(&topology_), S_OK);
    CComPtr<IMFTopologyNode> source = Node(MF_TOPOLOGY_SOURCESTREAM_NODE);
    source->SetUnknown(MF_TOPONODE_SOURCE, static_cast<IMFMediaSource *>(telemetrySource_));
    source->SetUnknown(MF_TOPONODE_PRESENTATION_DESCRIPTOR, telemetrySource_->presentation);
    source->SetUnknown(MF_TOPONODE_STREAM_DESCRIPTOR, telemetrySource_->stream->descriptor);
    source->SetUINT32(MF_TOPONODE_TAG, kTagSource);
    source->SetString(MF_TOPONODE_NAME, u"camera");
    topology_->AddNode(source);
    CComPtr<IMFTopologyNode> last = source;
    for (std::size_t i = 0; i < telemetryTransforms_.size(); ++i) {
      CComPtr<IMFTopologyNode> node =
          Node(MF_TOPOLOGY_TRANSFORM_NODE, static_cast<IMFTransform *>(telemetryTransforms_[i]));
      node->SetUINT32(MF_TOPONODE_TAG, kTagTransform + static_cast<UINT32>(i));
      node->SetString(MF_TOPONODE_NAME, CStringW(FormatString(u"t%d", static_cast<int>(i))).GetString());
      node->SetOutputPrefType(0, scripted::VideoType(64, 48));
      topology_->AddNode(node);
      last->ConnectOutput(0, node, 0);
      last = node;
    }
    CComPtr<IMFTopologyNode> output = Node(MF_TOPOLOGY_OUTPUT_NODE, static_cast<IMFStreamSink *>(telemetrySink_));
    output->SetUINT32(MF_TOPONODE_TAG, kTagSink);
    output->SetString(MF_TOPONODE_NAME, u"muxer");
    topology_->AddNode(output);
    last->ConnectOutput(0, output, 0);
    log_->Listen(session_);
    ASSERT_EQ(session_->SetTopology(0, topology_), S_OK);
    ASSERT_EQ(log_->WaitFor(MESessionTopologySet).status, S_OK);
    Started();
  }

  CComPtr<CComObject<TelemetrySource>> telemetrySource_;
  std::vector<CComPtr<CComObject<TelemetryTransform>>> telemetryTransforms_;
  CComPtr<CComObject<TelemetryStreamSink>> telemetrySink_;
};

TEST_F(MediaSessionTelemetryTest, TheSnapshotListsTheNodesThatHaveCountersThenTheConnections) {
  StartPipeline();
  // Samples flow meanwhile: the connections' counters move.
  for (UINT32 frame : {1u, 2u}) telemetrySource_->stream->Give(scripted::Frame(frame));
  CComQIPtr<IMediaSessionSnapshotKeyValue> snapshot(session_);
  ASSERT_TRUE(snapshot);
  CKeyValueBuffer4096 buffer;
  const BYTE before[] = {'k', 'e', 'p', 't', '!'};
  buffer.Append(before, sizeof before);
  snapshot->GetSnapshotKeyValue(buffer);
  EXPECT_EQ(std::memcmp(buffer.Data(), before, sizeof before), 0);
  const std::vector<std::string> expected = {
      "VSRC 1 [1 2 3 4 5 6 7 8]",  // only the eight there was room for
      "VENC 2 [5 6]",           "VSNK 3 [9]",     "VSRC-VENC 4 x3", "VENC-VEND 4 x3",
      "VEND-VENE 4 x3",         "VENE-VENF 4 x3", "VENF-VSNK 4 x2",
  };
  EXPECT_EQ(ReadSnapshot(buffer, sizeof before), expected);
  EXPECT_EQ(telemetrySink_->inner->WaitFor(2), (std::vector<UINT32>{1, 2}));

  // Closed: nothing is left to visit.
  ASSERT_EQ(session_->Close(), S_OK);
  ASSERT_EQ(log_->WaitFor(MESessionClosed).type, MESessionClosed);
  const std::size_t used = buffer.GetUsed();
  snapshot->GetSnapshotKeyValue(buffer);
  EXPECT_EQ(buffer.GetUsed(), used);
}

TEST_F(MediaSessionTelemetryTest, ConnectionDescriptionsCarryTheTextsOfTheirNodes) {
  StartPipeline();
  CComPtr<IUnknown> self;
  ASSERT_EQ(session_->QueryInterface(IID_CMediaSession, reinterpret_cast<void **>(&self.p)), S_OK);
  std::vector<CStringW> lines;
  CMediaSession::FromUnknown(self)->GetDescription(lines);
  ASSERT_EQ(lines.size(), 6u);
  struct Case {
    std::size_t line;
    const char16_t *starts;
    const char16_t *contains;  // right before the last item
    std::vector<const char16_t *> absent;
  };
  const Case cases[] = {
      {1, u"camera - t0, ", u", Source \"camera\": InjectSampleIndex 7, Input \"t0\": a, b, m_nPushSampleCount ", {}},
      {2, u"t0 - t1, ", u", Output \"t0\": a, b, m_nPushSampleCount ", {u"Input \""}},
      // t1 has no telemetry, t2's texts fail: no line for either.
      {3, u"t1 - t2, ", u", m_nPushSampleCount ", {u"Output \"", u"Input \""}},
      {4, u"t2 - t3, ", u", Input \"t3\": , m_nPushSampleCount ", {u"Output \""}},
      {5, u"t3 - muxer, ", u", Output \"t3\": , Sink \"muxer\": SampleIndex 9, m_nPushSampleCount ", {}},
  };
  for (const Case &c : cases) {
    const std::u16string line(lines[c.line].GetString());
    SCOPED_TRACE(std::string(line.begin(), line.end()));
    EXPECT_EQ(line.rfind(c.starts, 0), 0u);
    const std::size_t at = line.find(c.contains);
    ASSERT_NE(at, std::u16string::npos);
    // Nothing but the push count after it.
    EXPECT_EQ(line.find(u", ", at + std::u16string(c.contains).size()), std::u16string::npos);
    for (const char16_t *absent : c.absent) EXPECT_EQ(line.find(absent), std::u16string::npos);
  }
}

// A sink's lock: re-entrant, as a critical section is, and taken with a
// time limit, so a deadlock shows as the limit running out.
class SinkLock {
 public:
  bool Lock() {
    std::unique_lock lock(m_mutex);
    const std::thread::id me = std::this_thread::get_id();
    if (!m_free.wait_for(lock, scripted::kLimit, [&] { return m_depth == 0 || m_owner == me; })) return false;
    m_owner = me;
    ++m_depth;
    return true;
  }
  void Unlock() {
    {
      std::lock_guard lock(m_mutex);
      if (--m_depth == 0) m_owner = std::thread::id();
    }
    m_free.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_free;
  std::thread::id m_owner;
  int m_depth = 0;
};

// The fMP4 stream sink asks for the snapshot while writing under its own
// lock, and its telemetry takes that lock. The session takes sink locks
// under its object lock (here: a description), so the snapshot must not
// wait for the object lock.
TEST_F(MediaSessionTelemetryTest, ASinkMayAskForTheSnapshotUnderTheLockTheSessionWaitsFor) {
  StartPipeline();
  SinkLock sink_lock;
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool describing = false;
  bool timed_out = false;
  bool counters_locked = false;
  telemetrySink_->onCounters = [&] {
    counters_locked = sink_lock.Lock();
    if (counters_locked) sink_lock.Unlock();
  };
  telemetrySink_->onTexts = [&] {
    {
      std::lock_guard lock(mutex);
      describing = true;
    }
    changed.notify_all();
    if (!sink_lock.Lock()) {
      timed_out = true;
      return;
    }
    sink_lock.Unlock();
  };
  CComQIPtr<IMediaSessionSnapshotKeyValue> snapshot(session_);
  ASSERT_TRUE(snapshot);
  CComPtr<IUnknown> self;
  ASSERT_EQ(session_->QueryInterface(IID_CMediaSession, reinterpret_cast<void **>(&self.p)), S_OK);
  CKeyValueBuffer4096 buffer;
  HRESULT snapshot_result = S_OK;
  // The sink writing a fragment: it holds its lock when it asks.
  std::thread writer([&] {
    EXPECT_TRUE(sink_lock.Lock());
    {
      std::unique_lock lock(mutex);
      holding = true;
      changed.notify_all();
      changed.wait_for(lock, scripted::kLimit, [&] { return describing; });
    }
    try {
      snapshot->GetSnapshotKeyValue(buffer);
    } catch (const CAtlException &e) {
      snapshot_result = e.m_hr;
    }
    sink_lock.Unlock();
  });
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, scripted::kLimit, [&] { return holding; });
  }
  std::vector<CStringW> lines;
  CMediaSession::FromUnknown(self)->GetDescription(lines);
  writer.join();
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(snapshot_result, S_OK);
  EXPECT_TRUE(counters_locked);  // on the writer's thread, which held the lock
  const std::vector<std::string> records = ReadSnapshot(buffer, 0);
  EXPECT_NE(std::find(records.begin(), records.end(), "VSNK 3 [9]"), records.end());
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
