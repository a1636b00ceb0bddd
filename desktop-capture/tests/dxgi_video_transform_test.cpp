// The DXGI video transforms' common part on a pass-through transform built
// on it: attribute defaults, start of streaming, the event protocol
// (credits, stream changes, drain, flush, errors, shutdown) as one table,
// the synchronous mode, type negotiation, identity and telemetry.
#include <string>
#include <vector>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/DxgiVideoTransform.h"
#include "engine_fixture.h"
#include "sim/graphics.h"
#include "sim/machine.h"

using namespace DesktopCapture;

namespace {

// An input sample carrying this attribute fails its work item.
constexpr GUID kFailHere = {0x1E4B9D10, 0x4C1A, 0x4B44, {0x9A, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
constexpr CLSID kTestClassId = {0x1E4B9D11, 0x4C1A, 0x4B44, {0x9A, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};

struct CTestContext {
  int value = 0;
};

// Hands every input sample on as its output; a sample that arrived with a
// changed input type is preceded by a stream change to that type. In
// synchronous mode it copies the input's time onto the caller's sample.
class CTestTransform : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                       public CDxgiVideoTransformT<CTestTransform, CTestContext>,
                       public CComCoClass<CTestTransform, &kTestClassId> {
 public:
  virtual ~CTestTransform() = default;
  HRESULT FinalConstruct() { return FinalConstructBase(); }
  HRESULT _InternalQueryInterface(REFIID iid, void **out) { return QueryTransformInterface(iid, out); }

  void ProcessSample(CSampleOperation &operation) {
    if (IsSynchronous()) {
      CLock lock(GetCriticalSection());
      if (m_inputEntries.empty() || m_outputEntries.empty()) return;
      CSampleEntry input = std::move(m_inputEntries.front());
      m_inputEntries.pop_front();
      CSampleEntry output = std::move(m_outputEntries.front());
      m_outputEntries.pop_front();
      if (UINT32 fail = 0; SUCCEEDED(input.sample->GetUINT32(kFailHere, &fail))) {
        operation.status = E_FAIL;
        return;
      }
      LONGLONG time = 0;
      if (SUCCEEDED(input.sample->GetSampleTime(&time))) output.sample->SetSampleTime(time);
      operation.status = S_OK;
      return;
    }
    CSampleEntry entry;
    if (!TakeFirstInput(entry)) return;
    if (UINT32 fail = 0; SUCCEEDED(entry.sample->GetUINT32(kFailHere, &fail))) AtlThrow(E_FAIL);
    PublishResult(entry.flag != 0 ? entry.type.p : nullptr, entry.sample);
  }

  using CDxgiVideoTransformBase::m_allocator;
  using CDxgiVideoTransformBase::m_attributes;
  using CDxgiVideoTransformBase::m_deviceManager;
  using CDxgiVideoTransformBase::m_inputRequests;
  using CDxgiVideoTransformBase::m_outputAttributes;
  using CDxgiVideoTransformBase::m_outputType;
  using CDxgiVideoTransformBase::m_synchronous;
  using CDxgiVideoTransformT::m_hasWorkQueue;
  using CDxgiVideoTransformT::m_pool;
};

CComPtr<IMFMediaType> VideoType(const GUID &subtype, UINT32 width, UINT32 height) {
  CComPtr<IMFMediaType> type;
  EXPECT_EQ(MFCreateMediaType(&type), S_OK);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  type->SetUINT64(MF_MT_FRAME_SIZE, (static_cast<UINT64>(width) << 32) | height);
  return type;
}

class DxgiVideoTransform : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    ASSERT_TRUE(CreateDeviceManagerForLuid(sim::default_adapter().luid, manager_));
  }
  void TearDown() override {
    manager_.manager.Release();
    MFShutdown();
    Engine::TearDown();
  }

  CComPtr<CComObject<CTestTransform>> NewTransform(bool with_manager) {
    CComObject<CTestTransform> *made = nullptr;
    EXPECT_EQ(CComObject<CTestTransform>::CreateInstance(&made), S_OK);
    CComPtr<CComObject<CTestTransform>> transform(made);
    if (with_manager) transform->m_deviceManager = manager_.manager;
    EXPECT_EQ(transform->SetInputType(0, VideoType(MFVideoFormat_NV12, 64, 32), 0), S_OK);
    EXPECT_EQ(transform->SetOutputType(0, VideoType(MFVideoFormat_NV12, 64, 32), 0), S_OK);
    return transform;
  }

  // The events queued so far, once the work queues are idle.
  static std::vector<MediaEventType> TakeEvents(IMFMediaEventGenerator *generator) {
    sim::wait_media_queues_idle();
    std::vector<MediaEventType> types;
    for (;;) {
      CComPtr<IMFMediaEvent> event;
      if (FAILED(generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event))) return types;
      MediaEventType type = MEUnknown;
      event->GetType(&type);
      types.push_back(type);
    }
  }

  static LONG FreeSamples(CVideoSampleAllocator *allocator) {
    LONG count = -1;
    EXPECT_EQ(allocator->GetFreeSampleCount(&count), S_OK);
    return count;
  }

  CDeviceManagerHolder manager_;
};

TEST_F(DxgiVideoTransform, ConstructionSetsTheBaseDefaults) {
  auto transform = NewTransform(false);
  const struct {
    IMFAttributes *store;
    GUID key;
    UINT32 value;
  } defaults[] = {
      {transform->m_attributes, MF_TRANSFORM_ASYNC, 1},
      {transform->m_attributes, MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, 1},
      {transform->m_attributes, MF_SA_D3D11_AWARE, 1},
      {transform->m_attributes, MFT_INPUT_REQUEST_COUNT, 1},
      {transform->m_outputAttributes, MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT, 4},
      {transform->m_outputAttributes, MF_SA_INITIAL_SAMPLE_COUNT, 2},
      {transform->m_outputAttributes, MF_SA_D3D11_BINDFLAGS, 0},
      {transform->m_outputAttributes, MF_SA_D3D11_USAGE, 3},
      {transform->m_outputAttributes, MF_SA_D3D11_SHARED, 0},
  };
  for (const auto &d : defaults) {
    UINT32 value = 0;
    EXPECT_EQ(d.store->GetUINT32(d.key, &value), S_OK);
    EXPECT_EQ(value, d.value);
  }
  UINT32 value = 0;
  EXPECT_EQ(transform->m_attributes->GetUINT32(MFT_WAIT_FOR_OUTPUT_SAMPLE, &value), MF_E_ATTRIBUTENOTFOUND);
  EXPECT_EQ(transform->m_inputRequests, -1);
}

TEST_F(DxgiVideoTransform, StartOfStreamMakesWhatTheTransformNeeds) {
  const struct {
    const char *what;
    UINT32 async;
    UINT32 requests;
    bool manager;
    int wait_for_sample;  // -1: not set
    bool allocator, pool, event;
  } cases[] = {
      {"defaults", 1, 1, true, -1, true, true, false},
      {"two requests", 1, 2, true, 0, true, true, false},
      {"waiting for samples", 1, 1, true, 1, true, true, true},
      {"no device manager", 1, 3, false, 1, false, true, false},
      {"synchronous", 0, 2, true, 1, false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto transform = NewTransform(c.manager);
    transform->m_attributes->SetUINT32(MF_TRANSFORM_ASYNC, c.async);
    transform->m_attributes->SetUINT32(MFT_INPUT_REQUEST_COUNT, c.requests);
    if (c.wait_for_sample >= 0) {
      transform->m_attributes->SetUINT32(MFT_WAIT_FOR_OUTPUT_SAMPLE, static_cast<UINT32>(c.wait_for_sample));
    }
    ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    EXPECT_EQ(transform->m_synchronous, c.async == 0);
    const auto events = TakeEvents(transform);
    if (c.async == 0) {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(transform->m_inputRequests, 0);
      EXPECT_FALSE(transform->m_hasWorkQueue);
    } else {
      EXPECT_EQ(events, std::vector<MediaEventType>(c.requests, METransformNeedInput));
      EXPECT_EQ(transform->m_inputRequests, static_cast<LONG>(c.requests));
      EXPECT_TRUE(transform->m_hasWorkQueue);
    }
    ASSERT_EQ(transform->m_allocator != nullptr, c.allocator);
    if (c.allocator) {
      // Initial 2, maximum 4: four samples of the output type.
      EXPECT_EQ(FreeSamples(transform->m_allocator), 4);
      EXPECT_EQ(transform->m_allocator->SampleAvailableEvent() != nullptr, c.event);
    }
    ASSERT_EQ(transform->m_pool != nullptr, c.pool);
    if (c.pool) {
      EXPECT_EQ(transform->m_pool->ItemCount(), 64u);
    }
    // End of stream lets everything go and stops the requests.
    ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
    EXPECT_EQ(transform->m_allocator, nullptr);
    EXPECT_EQ(transform->m_pool, nullptr);
    EXPECT_FALSE(transform->m_hasWorkQueue);
    EXPECT_EQ(transform->m_inputRequests, -1);
  }
  EXPECT_EQ(sim::live_texture_count(), 0u);
}

TEST_F(DxgiVideoTransform, AFailedStartEndsTheStreamAgain) {
  // No input request count: the store's failure.
  auto transform = NewTransform(true);
  transform->m_attributes->DeleteItem(MFT_INPUT_REQUEST_COUNT);
  EXPECT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), MF_E_ATTRIBUTENOTFOUND);
  EXPECT_EQ(transform->m_allocator, nullptr);

  // A count of 0 fails after allocator, pool and work queue were made; the
  // end-of-stream step releases them.
  transform = NewTransform(true);
  transform->m_attributes->SetUINT32(MFT_INPUT_REQUEST_COUNT, 0);
  EXPECT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), static_cast<HRESULT>(0xA7650181));
  EXPECT_EQ(transform->m_allocator, nullptr);
  EXPECT_EQ(transform->m_pool, nullptr);
  EXPECT_FALSE(transform->m_hasWorkQueue);
  EXPECT_TRUE(TakeEvents(transform).empty());

  // The allocator's failure is the start's.
  transform = NewTransform(true);
  transform->m_outputType->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
  EXPECT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), E_INVALIDARG);
  EXPECT_EQ(transform->m_pool, nullptr);
  EXPECT_EQ(sim::live_texture_count(), 0u);
}

enum class Do {
  Start,          // START_OF_STREAM with `count` requests
  Input,          // ProcessInput of a new sample
  FailingInput,   // ProcessInput of a sample whose work item fails
  Output,         // ProcessOutput; `count` is the expected dwStatus
  Drain,
  Flush,
  ChangeInput,    // SetInputType with a new frame size while streaming
  SetOutputOther, // SetOutputType with a type the change did not announce
  SetOutputNew,   // SetOutputType with the announced type
  End,            // END_OF_STREAM
  Shutdown,
  ShutdownStatus, // GetShutdownStatus; `count` the status when it succeeds
};
struct Step {
  Do action;
  HRESULT hr;
  std::vector<MediaEventType> events;  // queued by the step
  DWORD count = 0;
};

constexpr MediaEventType kNeed = METransformNeedInput;
constexpr MediaEventType kHave = METransformHaveOutput;
constexpr MediaEventType kDrained = METransformDrainComplete;

TEST_F(DxgiVideoTransform, EventProtocol) {
  const struct {
    const char *what;
    std::vector<Step> steps;
  } cases[] = {
      {"nothing before start of stream",
       {{Do::Input, MF_E_NOTACCEPTING, {}}, {Do::Output, E_UNEXPECTED, {}}, {Do::Start, S_OK, {kNeed}, 1}}},
      {"one request at a time: an output renews it",
       {{Do::Start, S_OK, {kNeed}, 1},
        {Do::Input, S_OK, {kHave, kNeed}},
        {Do::Input, S_OK, {kHave, kNeed}},
        {Do::Output, S_OK, {}, MFT_OUTPUT_DATA_BUFFER_INCOMPLETE},
        {Do::Output, S_OK, {}, 0},
        {Do::Output, E_UNEXPECTED, {}}}},
      {"several requests at start",
       {{Do::Start, S_OK, {kNeed, kNeed, kNeed}, 3}, {Do::Input, S_OK, {kHave, kNeed}}, {Do::Output, S_OK, {}, 0}}},
      {"a stream change is reported, again when asked again, and goes with its type",
       {{Do::Start, S_OK, {kNeed}, 1},
        {Do::ChangeInput, S_OK, {}},
        {Do::Input, S_OK, {kHave, kHave, kNeed}},
        {Do::Output, MF_E_TRANSFORM_STREAM_CHANGE, {}, MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE},
        {Do::Output, MF_E_TRANSFORM_STREAM_CHANGE, {kHave}, MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE},
        {Do::SetOutputOther, MF_E_INVALIDMEDIATYPE, {}},
        {Do::SetOutputNew, S_OK, {}},
        {Do::Output, S_OK, {}, 0},
        {Do::Output, E_UNEXPECTED, {}}}},
      {"drain with an output pending completes when it is collected",
       {{Do::Start, S_OK, {kNeed}, 1},
        {Do::Input, S_OK, {kHave, kNeed}},
        {Do::Input, S_OK, {kHave, kNeed}},
        {Do::Drain, S_OK, {}},
        {Do::Input, MF_E_NOTACCEPTING, {}},
        {Do::Output, S_OK, {}, MFT_OUTPUT_DATA_BUFFER_INCOMPLETE},
        {Do::Output, S_OK, {kDrained}, 0},
        {Do::Input, MF_E_NOTACCEPTING, {}}}},
      {"drain with nothing pending completes at once",
       {{Do::Start, S_OK, {kNeed}, 1}, {Do::Drain, S_OK, {kDrained}}, {Do::Input, MF_E_NOTACCEPTING, {}}}},
      {"flush drops the outputs and stops the requests",
       {{Do::Start, S_OK, {kNeed}, 1},
        {Do::Input, S_OK, {kHave, kNeed}},
        {Do::Flush, S_OK, {}},
        {Do::Output, E_UNEXPECTED, {}},
        {Do::Input, MF_E_NOTACCEPTING, {}},
        {Do::Start, S_OK, {kNeed}, 1},
        {Do::Input, S_OK, {kHave, kNeed}}}},
      {"a failing work item becomes MEError",
       {{Do::Start, S_OK, {kNeed}, 1}, {Do::FailingInput, S_OK, {MEError}}, {Do::Output, E_UNEXPECTED, {}}}},
      {"end of stream drops what is pending",
       {{Do::Start, S_OK, {kNeed}, 1},
        {Do::Input, S_OK, {kHave, kNeed}},
        {Do::End, S_OK, {}},
        {Do::Input, MF_E_NOTACCEPTING, {}}}},
      {"shutdown",
       {{Do::ShutdownStatus, MF_E_INVALIDREQUEST, {}},
        {Do::Start, S_OK, {kNeed}, 1},
        {Do::Shutdown, S_OK, {}},
        {Do::ShutdownStatus, S_OK, {}, MFSHUTDOWN_COMPLETED},
        {Do::Shutdown, MF_E_SHUTDOWN, {}},
        {Do::Input, MF_E_SHUTDOWN, {}},
        {Do::Output, MF_E_SHUTDOWN, {}},
        {Do::Drain, MF_E_SHUTDOWN, {}},
        {Do::ChangeInput, MF_E_SHUTDOWN, {}}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto transform = NewTransform(false);
    CComPtr<IMFMediaType> announced;
    int index = 0;
    for (const Step &step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(index++));
      HRESULT hr = E_FAIL;
      DWORD count = 0;
      switch (step.action) {
        case Do::Start:
          transform->m_attributes->SetUINT32(MFT_INPUT_REQUEST_COUNT, step.count);
          hr = transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
          count = step.count;
          break;
        case Do::Input:
        case Do::FailingInput: {
          CComPtr<IMFSample> sample;
          ASSERT_EQ(MFCreateSample(&sample), S_OK);
          if (step.action == Do::FailingInput) sample->SetUINT32(kFailHere, 1);
          hr = transform->ProcessInput(0, sample, 0);
          break;
        }
        case Do::Output: {
          MFT_OUTPUT_DATA_BUFFER buffer{};
          DWORD status = 0;
          hr = transform->ProcessOutput(0, 1, &buffer, &status);
          count = buffer.dwStatus;
          EXPECT_EQ(buffer.pSample != nullptr, hr == S_OK);
          if (buffer.pSample != nullptr) buffer.pSample->Release();
          if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
            announced.Release();
            EXPECT_EQ(transform->GetOutputAvailableType(0, 0, &announced), S_OK);
            CComPtr<IMFMediaType> none;
            EXPECT_EQ(transform->GetOutputAvailableType(0, 1, &none), MF_E_NO_MORE_TYPES);
          }
          break;
        }
        case Do::Drain: hr = transform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0); break;
        case Do::Flush: hr = transform->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0); break;
        case Do::ChangeInput: hr = transform->SetInputType(0, VideoType(MFVideoFormat_NV12, 128, 64), 0); break;
        case Do::SetOutputOther: hr = transform->SetOutputType(0, VideoType(MFVideoFormat_NV12, 64, 32), 0); break;
        case Do::SetOutputNew:
          ASSERT_TRUE(announced);
          hr = transform->SetOutputType(0, announced, 0);
          break;
        case Do::End: hr = transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0); break;
        case Do::Shutdown: hr = transform->Shutdown(); break;
        case Do::ShutdownStatus: {
          MFSHUTDOWN_STATUS status{};
          hr = transform->GetShutdownStatus(&status);
          if (hr == S_OK) count = static_cast<DWORD>(status);
          break;
        }
      }
      EXPECT_EQ(hr, step.hr);
      if (step.action == Do::Output || step.action == Do::ShutdownStatus) {
        EXPECT_EQ(count, step.count);
      }
      if (step.action == Do::Shutdown || step.hr == MF_E_SHUTDOWN) {
        CComPtr<IMFMediaEvent> event;
        EXPECT_EQ(transform->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_SHUTDOWN);
      } else {
        EXPECT_EQ(TakeEvents(transform), step.events);
      }
    }
  }
}

// Event sink for BeginGetEvent: hands the event over through EndGetEvent.
class CEventTaker : public CComObjectRootEx<CComMultiThreadModel>, public IMFAsyncCallback {
 public:
  virtual ~CEventTaker() = default;
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CEventTaker, IMFAsyncCallback>(this, iid, out);
  }
  HRESULT GetParameters(DWORD *, DWORD *) override { return E_NOTIMPL; }
  HRESULT Invoke(IMFAsyncResult *result) override {
    CComPtr<IMFMediaEvent> event;
    const HRESULT hr = generator->EndGetEvent(result, &event);
    UINT32 stream = 99;
    if (SUCCEEDED(hr)) event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &stream);
    Lock();
    this->stream = stream;
    done = true;
    Unlock();
    SetEvent(signal);
    return S_OK;
  }
  IMFMediaEventGenerator *generator = nullptr;
  HANDLE signal = nullptr;
  UINT32 stream = 99;
  bool done = false;
};

TEST_F(DxgiVideoTransform, RequestsTakenThroughEndGetEventNameInputStreamZero) {
  auto transform = NewTransform(false);
  CComObject<CEventTaker> *made = nullptr;
  ASSERT_EQ(CComObject<CEventTaker>::CreateInstance(&made), S_OK);
  CComPtr<CComObject<CEventTaker>> taker(made);
  taker->generator = transform;
  taker->signal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  ASSERT_EQ(transform->BeginGetEvent(taker, nullptr), S_OK);
  ASSERT_EQ(WaitForSingleObject(taker->signal, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(taker->stream, 0u);
  CloseHandle(taker->signal);
}

TEST_F(DxgiVideoTransform, SynchronousModeFillsTheCallersSampleFromTheOldestInput) {
  auto transform = NewTransform(false);
  transform->m_attributes->SetUINT32(MF_TRANSFORM_ASYNC, 0);
  ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  EXPECT_TRUE(TakeEvents(transform).empty());
  DWORD flags = 0;
  ASSERT_EQ(transform->GetInputStatus(0, &flags), S_OK);
  EXPECT_EQ(flags, MFT_INPUT_STATUS_ACCEPT_DATA);

  auto output = [&](IMFSample *sample, DWORD &status) {
    MFT_OUTPUT_DATA_BUFFER buffer{};
    buffer.pSample = sample;
    DWORD unused = 0;
    const HRESULT hr = transform->ProcessOutput(0, 1, &buffer, &unused);
    status = buffer.dwStatus;
    return hr;
  };
  CComPtr<IMFSample> out;
  ASSERT_EQ(MFCreateSample(&out), S_OK);
  DWORD status = 0;
  // Without an input the caller's sample is not kept for later.
  EXPECT_EQ(output(out, status), MF_E_TRANSFORM_NEED_MORE_INPUT);
  MFT_OUTPUT_DATA_BUFFER none{};
  DWORD unused = 0;
  EXPECT_EQ(transform->ProcessOutput(0, 1, &none, &unused), E_INVALIDARG) << "the caller brings the sample";

  for (LONGLONG time : {100, 200}) {
    CComPtr<IMFSample> in;
    ASSERT_EQ(MFCreateSample(&in), S_OK);
    in->SetSampleTime(time);
    ASSERT_EQ(transform->ProcessInput(0, in, 0), S_OK);
  }
  ASSERT_EQ(transform->GetOutputStatus(&flags), S_OK);
  EXPECT_EQ(flags, MFT_OUTPUT_STATUS_SAMPLE_READY);
  EXPECT_EQ(output(out, status), S_OK);
  EXPECT_EQ(status, MFT_OUTPUT_DATA_BUFFER_INCOMPLETE) << "one input left";
  LONGLONG time = 0;
  EXPECT_EQ(out->GetSampleTime(&time), S_OK);
  EXPECT_EQ(time, 100);
  EXPECT_EQ(output(out, status), S_OK);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(out->GetSampleTime(&time), S_OK);
  EXPECT_EQ(time, 200);

  // A failing work gives its status.
  CComPtr<IMFSample> failing;
  ASSERT_EQ(MFCreateSample(&failing), S_OK);
  failing->SetUINT32(kFailHere, 1);
  ASSERT_EQ(transform->ProcessInput(0, failing, 0), S_OK);
  EXPECT_EQ(output(out, status), E_FAIL);
  EXPECT_TRUE(TakeEvents(transform).empty());
}

TEST_F(DxgiVideoTransform, TypeNegotiation) {
  CComObject<CTestTransform> *made = nullptr;
  ASSERT_EQ(CComObject<CTestTransform>::CreateInstance(&made), S_OK);
  CComPtr<CComObject<CTestTransform>> transform(made);
  CComPtr<IMFMediaType> type;
  // Before any input type the output cannot be offered.
  EXPECT_EQ(transform->GetOutputAvailableType(0, 0, &type), MF_E_TRANSFORM_TYPE_NOT_SET);
  EXPECT_EQ(transform->GetOutputAvailableType(0, 1, &type), MF_E_NO_MORE_TYPES);
  EXPECT_EQ(transform->GetInputAvailableType(0, 0, &type), MF_E_NO_MORE_TYPES);
  EXPECT_EQ(transform->GetOutputAvailableType(1, 0, &type), MF_E_INVALIDSTREAMNUMBER);
  EXPECT_EQ(transform->SetOutputType(0, VideoType(MFVideoFormat_NV12, 64, 32), 0), MF_E_TRANSFORM_TYPE_NOT_SET);

  CComPtr<IMFMediaType> audio;
  ASSERT_EQ(MFCreateMediaType(&audio), S_OK);
  audio->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  EXPECT_EQ(transform->SetInputType(0, audio, 0), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(transform->SetInputType(0, nullptr, MFT_SET_TYPE_TEST_ONLY), E_INVALIDARG);
  EXPECT_EQ(transform->SetInputType(0, VideoType(MFVideoFormat_ARGB32, 64, 32), MFT_SET_TYPE_TEST_ONLY), S_OK);
  EXPECT_EQ(transform->GetInputCurrentType(0, &type), MF_E_TRANSFORM_TYPE_NOT_SET) << "TEST_ONLY stores nothing";
  ASSERT_EQ(transform->SetInputType(0, VideoType(MFVideoFormat_ARGB32, 64, 32), 0), S_OK);
  EXPECT_EQ(transform->GetOutputAvailableType(0, 0, &type), MF_E_NO_MORE_TYPES);
  EXPECT_EQ(transform->SetOutputType(0, audio, 0), MF_E_INVALIDMEDIATYPE);
  ASSERT_EQ(transform->SetOutputType(0, VideoType(MFVideoFormat_NV12, 64, 32), 0), S_OK);
  ASSERT_EQ(transform->GetOutputCurrentType(0, &type), S_OK);

  // Types cannot be cleared while the allocator exists.
  transform->m_deviceManager = manager_.manager;
  ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  EXPECT_EQ(transform->SetInputType(0, nullptr, 0), MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING);
  EXPECT_EQ(transform->SetOutputType(0, nullptr, 0), MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING);
  ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
  EXPECT_EQ(transform->SetInputType(0, nullptr, 0), S_OK);
}

TEST_F(DxgiVideoTransform, IdentityStreamsAndTelemetry) {
  auto transform = NewTransform(false);
  const IID answered[] = {IID_IUnknown, uuid_of<IMFShutdown>(), uuid_of<IMFTransform>(),
                          uuid_of<IMFMediaEventGenerator>(), IID_IMFPrimitiveTelemetry};
  for (const IID &iid : answered) {
    CComPtr<IUnknown> unknown;
    EXPECT_EQ(transform->QueryInterface(iid, reinterpret_cast<void **>(&unknown)), S_OK);
  }
  CComPtr<IUnknown> self;
  ASSERT_EQ(transform->QueryInterface(kTestClassId, reinterpret_cast<void **>(&self)), S_OK);
  EXPECT_EQ(self.p, transform->GetIdentity());
  CComPtr<IUnknown> none;
  EXPECT_EQ(transform->QueryInterface(uuid_of<IMFAttributes>(), reinterpret_cast<void **>(&none)), E_NOINTERFACE);

  MFT_OUTPUT_STREAM_INFO info{};
  ASSERT_EQ(transform->GetOutputStreamInfo(0, &info), S_OK);
  EXPECT_EQ(info.dwFlags, 0x103u);
  MFT_INPUT_STREAM_INFO input_info{};
  ASSERT_EQ(transform->GetInputStreamInfo(0, &input_info), S_OK);
  EXPECT_EQ(input_info.dwFlags, 3u);
  EXPECT_EQ(transform->GetInputStreamInfo(1, &input_info), MF_E_INVALIDSTREAMNUMBER);
  EXPECT_EQ(transform->GetStreamIDs(0, nullptr, 0, nullptr), E_NOTIMPL);

  UINT32 values[8] = {};
  UINT32 count = 99;
  EXPECT_FALSE(transform->GetTelemetryCounters(values, 1, &count));
  EXPECT_TRUE(transform->GetTelemetryCounters(values, 8, &count));
  EXPECT_EQ(count, 0u);

  ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  CComPtr<IMFSample> sample;
  ASSERT_EQ(MFCreateSample(&sample), S_OK);
  sample->SetUINT32(MFSampleExtension_SampleIndex, 41);
  ASSERT_EQ(transform->ProcessInput(0, sample, 0), S_OK);
  TakeEvents(transform);
  EXPECT_TRUE(transform->GetTelemetryCounters(values, 8, &count));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(values[0], 41u);
  CTelemetryTexts texts;
  ASSERT_EQ(transform->GetTelemetryTexts(&texts), S_OK);
  ASSERT_EQ(texts.GetCount(), 2u);
  EXPECT_EQ(texts[0], CStringW(u"InputSampleIndex 41"));
  EXPECT_EQ(texts[1], CStringW(u"OutputSampleArray.Count 1"));
}

}  // namespace
