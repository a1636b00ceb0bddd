#pragma once
// Scripted pipeline objects for the media session's tests: a media source
// with one stream that hands out the samples a test gives it, a native
// asynchronous transform whose answers the test sets, and a stream sink
// (with its media sink) that records what reaches it. Every object keeps
// its state under its own lock; waits end on condition variables with a
// generous limit as a safety net only.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "DesktopCapture/EngineGuids.h"
#include "win/atl/atlcom.h"
#include "win/mf/mfapi.h"

namespace scripted {

inline constexpr auto kLimit = std::chrono::seconds(30);
// UINT32 on test samples: the frame's number.
inline constexpr GUID kFrameNumber = {0x5A1E0001, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
// The attribute the session reads for a new input type on a sample.
inline constexpr GUID kSampleMediaType = DesktopCapture::MFSampleExtension_MediaType;

inline CComPtr<IMFMediaType> VideoType(UINT32 width, UINT32 height) {
  CComPtr<IMFMediaType> type;
  MFCreateMediaType(&type);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  type->SetUINT64(MF_MT_FRAME_SIZE, (static_cast<UINT64>(width) << 32) | height);
  return type;
}

inline CComPtr<IMFSample> Frame(UINT32 number) {
  CComPtr<IMFSample> sample;
  MFCreateSample(&sample);
  sample->SetSampleTime(number * 1000);
  sample->SetUINT32(kFrameNumber, number);
  return sample;
}

inline UINT32 FrameOf(IMFSample *sample) {
  UINT32 number = 0xFFFFFFFF;
  sample->GetUINT32(kFrameNumber, &number);
  return number;
}

class Source;

// The source's only stream: a request takes the next given sample, or
// waits for one.
class Stream : public CComObjectRootEx<CComMultiThreadModel>, public IMFMediaStream, public IMFShutdown {
 public:
  HRESULT FinalConstruct() { return MFCreateEventQueue(&events); }
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<Stream, IMFMediaStream, IMFMediaEventGenerator, IMFShutdown>(this, iid, out);
  }

  CComPtr<IMFMediaEventQueue> events;
  CComPtr<IMFStreamDescriptor> descriptor;
  CComPtr<IMFMediaEventQueue> sourceEvents;

  // Hands a sample out now (a request is outstanding) or at the next request.
  void Give(IMFSample *sample) {
    std::lock_guard lock(m_mutex);
    m_ready.emplace_back(sample);
    Serve();
  }
  // The stream ends once the given samples are out.
  void End() {
    std::lock_guard lock(m_mutex);
    m_endPending = true;
    Serve();
  }
  int Requests() {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

  HRESULT GetMediaSource(IMFMediaSource **) override { return E_NOTIMPL; }
  HRESULT GetStreamDescriptor(IMFStreamDescriptor **out) override {
    *out = descriptor;
    (*out)->AddRef();
    return S_OK;
  }
  HRESULT RequestSample(IUnknown *) override {
    std::lock_guard lock(m_mutex);
    if (m_ended) return MF_E_END_OF_STREAM;
    ++m_requests;
    ++m_outstanding;
    Serve();
    return S_OK;
  }
  HRESULT GetEvent(DWORD flags, IMFMediaEvent **event) override { return events->GetEvent(flags, event); }
  HRESULT BeginGetEvent(IMFAsyncCallback *callback, IUnknown *state) override {
    return events->BeginGetEvent(callback, state);
  }
  HRESULT EndGetEvent(IMFAsyncResult *result, IMFMediaEvent **event) override {
    return events->EndGetEvent(result, event);
  }
  HRESULT QueueEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT *value) override {
    return events->QueueEventParamVar(type, extended, status, value);
  }
  HRESULT Shutdown() override { return events->Shutdown(); }
  HRESULT GetShutdownStatus(MFSHUTDOWN_STATUS *) override { return E_NOTIMPL; }

 protected:
  virtual ~Stream() = default;

 private:
  void Serve() {
    while (m_outstanding > 0 && !m_ready.empty()) {
      --m_outstanding;
      events->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, m_ready.front());
      m_ready.pop_front();
    }
    if (m_endPending && m_ready.empty() && !m_ended) {
      m_ended = true;
      events->QueueEventParamVar(MEEndOfStream, GUID_NULL, S_OK, nullptr);
      sourceEvents->QueueEventParamVar(MEEndOfPresentation, GUID_NULL, S_OK, nullptr);
    }
  }
  std::mutex m_mutex;
  std::deque<CComPtr<IMFSample>> m_ready;
  int m_outstanding = 0;
  int m_requests = 0;
  bool m_endPending = false;
  bool m_ended = false;
};

class Source : public CComObjectRootEx<CComMultiThreadModel>, public IMFMediaSource, public IMFShutdown {
 public:
  HRESULT FinalConstruct() {
    if (const HRESULT hr = MFCreateEventQueue(&events); FAILED(hr)) return hr;
    CComObject<Stream> *made = nullptr;
    if (const HRESULT hr = CComObject<Stream>::CreateInstance(&made); FAILED(hr)) return hr;
    stream = made;
    stream->sourceEvents = events;
    return S_OK;
  }
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<Source, IMFMediaSource, IMFMediaEventGenerator, IMFShutdown>(this, iid, out);
  }
  // The stream's type and descriptors.
  void Describe(IMFMediaType *type, DWORD id = 7) {
    IMFMediaType *types[] = {type};
    MFCreateStreamDescriptor(id, 1, types, &stream->descriptor);
    CComPtr<IMFMediaTypeHandler> handler;
    stream->descriptor->GetMediaTypeHandler(&handler);
    handler->SetCurrentMediaType(type);
    IMFStreamDescriptor *streams[] = {stream->descriptor};
    MFCreatePresentationDescriptor(1, streams, &presentation);
    presentation->SelectStream(0);
  }

  CComPtr<IMFMediaEventQueue> events;
  CComPtr<CComObject<Stream>> stream;
  CComPtr<IMFPresentationDescriptor> presentation;
  HRESULT startResult = S_OK;
  bool announceStart = true;  // false: the source never says it started
  std::atomic<int> starts{0};

  HRESULT GetCharacteristics(DWORD *c) override {
    *c = 0;
    return S_OK;
  }
  HRESULT CreatePresentationDescriptor(IMFPresentationDescriptor **out) override {
    return presentation->Clone(out);
  }
  HRESULT Start(IMFPresentationDescriptor *, const GUID *, const PROPVARIANT *) override {
    if (FAILED(startResult)) return startResult;
    if (++starts == 1) events->QueueEventParamUnk(MENewStream, GUID_NULL, S_OK, static_cast<IMFMediaStream *>(stream));
    if (announceStart) {
      stream->events->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, nullptr);
      events->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, nullptr);
    }
    return S_OK;
  }
  HRESULT Stop() override { return S_OK; }
  HRESULT Pause() override { return E_NOTIMPL; }
  HRESULT Shutdown() override {
    stream->Shutdown();
    return events->Shutdown();
  }
  HRESULT GetShutdownStatus(MFSHUTDOWN_STATUS *) override { return E_NOTIMPL; }
  HRESULT GetEvent(DWORD flags, IMFMediaEvent **event) override { return events->GetEvent(flags, event); }
  HRESULT BeginGetEvent(IMFAsyncCallback *callback, IUnknown *state) override {
    return events->BeginGetEvent(callback, state);
  }
  HRESULT EndGetEvent(IMFAsyncResult *result, IMFMediaEvent **event) override {
    return events->EndGetEvent(result, event);
  }
  HRESULT QueueEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT *value) override {
    return events->QueueEventParamVar(type, extended, status, value);
  }

 protected:
  virtual ~Source() = default;
};

// A native asynchronous transform, one sample in, one out. It asks for
// input at the start of streaming and after each output, announces each
// accepted input as output, and completes a drain at once.
class Transform : public CComObjectRootEx<CComMultiThreadModel>,
                  public IMFTransform,
                  public IMFMediaEventGenerator,
                  public IMFShutdown {
 public:
  HRESULT FinalConstruct() {
    if (const HRESULT hr = MFCreateEventQueue(&events); FAILED(hr)) return hr;
    if (const HRESULT hr = MFCreateAttributes(&attributes, 1); FAILED(hr)) return hr;
    return attributes->SetUINT32(MF_TRANSFORM_ASYNC, 1);
  }
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    if (synchronous && out != nullptr && iid == IMFMediaEventGenerator::iid) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return AtlQueryInterfaces<Transform, IMFTransform, IMFMediaEventGenerator, IMFShutdown>(this, iid, out);
  }
  // A synchronous transform (no events, not MF_TRANSFORM_ASYNC) that holds
  // each frame until the next one or a drain: the session wraps it.
  void MakeSynchronous() {
    synchronous = true;
    attributes->DeleteItem(MF_TRANSFORM_ASYNC);
  }

  // ---- what the test sets (before the session runs) ----
  bool synchronous = false;
  MFT_OUTPUT_STREAM_INFO info{0, 100, 0};
  int notAccepting = 0;                    // the next n inputs are refused
  UINT32 refuseOnce = 0xFFFFFFFF;          // this frame is refused the first time
  HRESULT inputResult = S_OK;              // a failure: every input fails with it
  int streamChangeAt = -1;                 // the output pull that reports a stream change
  bool formatChangeFlag = true;            // with MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE
  CComPtr<IMFMediaType> availableType;     // what GetOutputAvailableType gives
  CComPtr<IMFAttributes> attributes;
  CComPtr<IMFMediaEventQueue> events;

  // ---- what the test reads ----
  std::vector<CComPtr<IMFMediaType>> InputTypes() {
    std::lock_guard lock(m_mutex);
    return m_inputTypes;
  }
  std::vector<CComPtr<IMFMediaType>> OutputTypes() {
    std::lock_guard lock(m_mutex);
    return m_outputTypes;
  }
  std::vector<UINT32> Inputs() {
    std::lock_guard lock(m_mutex);
    return m_inputs;
  }
  std::vector<DWORD> BufferSizes() {
    std::lock_guard lock(m_mutex);
    return m_bufferSizes;
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(m_mutex);
    return m_messages;
  }

  HRESULT GetAttributes(IMFAttributes **out) override {
    *out = attributes;
    (*out)->AddRef();
    return S_OK;
  }
  HRESULT GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO *out) override {
    *out = info;
    return S_OK;
  }
  HRESULT SetInputType(DWORD, IMFMediaType *type, DWORD) override {
    std::lock_guard lock(m_mutex);
    m_inputTypes.emplace_back(type);
    return S_OK;
  }
  HRESULT SetOutputType(DWORD, IMFMediaType *type, DWORD) override {
    std::lock_guard lock(m_mutex);
    m_outputTypes.emplace_back(type);
    m_outputType = type;
    return S_OK;
  }
  HRESULT GetOutputCurrentType(DWORD, IMFMediaType **type) override {
    std::lock_guard lock(m_mutex);
    if (!m_outputType) return MF_E_TRANSFORM_TYPE_NOT_SET;
    *type = m_outputType;
    (*type)->AddRef();
    return S_OK;
  }
  HRESULT GetOutputAvailableType(DWORD, DWORD index, IMFMediaType **type) override {
    std::lock_guard lock(m_mutex);
    if (index != 0 || !availableType) return MF_E_NO_MORE_TYPES;
    *type = availableType;
    (*type)->AddRef();
    return S_OK;
  }
  HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override {
    std::lock_guard lock(m_mutex);
    m_messages.push_back(std::to_string(message));
    if (message == MFT_MESSAGE_NOTIFY_START_OF_STREAM) {
      m_drainSeen = false;
      Queue(METransformNeedInput);
    }
    if (message == MFT_MESSAGE_COMMAND_DRAIN && synchronous) {
      if (m_held) m_outputs.push_back(m_held);
      m_held.Release();
      return S_OK;
    }
    if (message == MFT_MESSAGE_COMMAND_DRAIN) {
      m_drainSeen = true;  // no input until the next start
      // The drain completes once every held output is out.
      m_draining = true;
      if (m_outputs.empty()) CompleteDrain();
    }
    return S_OK;
  }
  HRESULT ProcessInput(DWORD, IMFSample *sample, DWORD) override {
    std::lock_guard lock(m_mutex);
    if (FAILED(inputResult)) return inputResult;
    if (m_drainSeen) return MF_E_NOTACCEPTING;
    if (FrameOf(sample) == refuseOnce) {
      refuseOnce = 0xFFFFFFFF;
      return MF_E_NOTACCEPTING;
    }
    if (notAccepting > 0) {
      --notAccepting;
      return MF_E_NOTACCEPTING;
    }
    if (synchronous && !m_outputs.empty()) return MF_E_NOTACCEPTING;
    m_inputs.push_back(FrameOf(sample));
    if (synchronous) {
      if (m_held) m_outputs.push_back(m_held);
      m_held = sample;
      return S_OK;
    }
    m_outputs.emplace_back(sample);
    Queue(METransformHaveOutput);
    return S_OK;
  }
  HRESULT ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER *buffers, DWORD *status) override {
    std::lock_guard lock(m_mutex);
    *status = 0;
    const int pull = m_pulls++;
    if (pull == streamChangeAt) {
      if (formatChangeFlag) buffers[0].dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
      Queue(METransformHaveOutput);  // the held output is still to come
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    if (m_outputs.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    CComPtr<IMFSample> input = m_outputs.front();
    m_outputs.pop_front();
    if (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) {
      buffers[0].pSample = input.Detach();
    } else {
      CComPtr<IMFMediaBuffer> buffer;
      buffers[0].pSample->GetBufferByIndex(0, &buffer);
      DWORD size = 0;
      buffer->GetMaxLength(&size);
      m_bufferSizes.push_back(size);
      LONGLONG time = 0;
      input->GetSampleTime(&time);
      buffers[0].pSample->SetSampleTime(time);
      buffers[0].pSample->SetUINT32(kFrameNumber, FrameOf(input));
    }
    if (synchronous) {
    } else if (m_draining && m_outputs.empty()) {
      CompleteDrain();
    } else if (!m_draining) {
      Queue(METransformNeedInput);
    }
    return S_OK;
  }

  HRESULT Shutdown() override { return events->Shutdown(); }
  HRESULT GetShutdownStatus(MFSHUTDOWN_STATUS *) override { return E_NOTIMPL; }
  HRESULT GetEvent(DWORD flags, IMFMediaEvent **event) override { return events->GetEvent(flags, event); }
  HRESULT BeginGetEvent(IMFAsyncCallback *callback, IUnknown *state) override {
    return events->BeginGetEvent(callback, state);
  }
  HRESULT EndGetEvent(IMFAsyncResult *result, IMFMediaEvent **event) override {
    return events->EndGetEvent(result, event);
  }
  HRESULT QueueEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT *value) override {
    return events->QueueEventParamVar(type, extended, status, value);
  }

  HRESULT GetStreamLimits(DWORD *a, DWORD *b, DWORD *c, DWORD *d) override {
    *a = *b = *c = *d = 1;
    return S_OK;
  }
  HRESULT GetStreamCount(DWORD *inputs, DWORD *outputs) override {
    *inputs = *outputs = 1;
    return S_OK;
  }
  HRESULT GetStreamIDs(DWORD, DWORD *, DWORD, DWORD *) override { return E_NOTIMPL; }
  HRESULT GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO *) override { return E_NOTIMPL; }
  HRESULT GetInputStreamAttributes(DWORD, IMFAttributes **) override { return E_NOTIMPL; }
  HRESULT GetOutputStreamAttributes(DWORD, IMFAttributes **) override { return E_NOTIMPL; }
  HRESULT DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  HRESULT AddInputStreams(DWORD, DWORD *) override { return E_NOTIMPL; }
  HRESULT GetInputAvailableType(DWORD, DWORD, IMFMediaType **) override { return MF_E_NO_MORE_TYPES; }
  HRESULT GetInputCurrentType(DWORD, IMFMediaType **type) override {
    std::lock_guard lock(m_mutex);
    if (m_inputTypes.empty()) return MF_E_TRANSFORM_TYPE_NOT_SET;
    *type = m_inputTypes.back();
    (*type)->AddRef();
    return S_OK;
  }
  HRESULT GetInputStatus(DWORD, DWORD *flags) override {
    std::lock_guard lock(m_mutex);
    *flags = m_outputs.empty() ? MFT_INPUT_STATUS_ACCEPT_DATA : 0;
    return S_OK;
  }
  HRESULT GetOutputStatus(DWORD *flags) override {
    std::lock_guard lock(m_mutex);
    *flags = m_outputs.empty() ? 0 : MFT_OUTPUT_STATUS_SAMPLE_READY;
    return S_OK;
  }
  HRESULT SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  HRESULT ProcessEvent(DWORD, IMFMediaEvent *) override { return E_NOTIMPL; }

 protected:
  virtual ~Transform() = default;

 private:
  void Queue(MediaEventType type) {
    if (synchronous) return;
    CComPtr<IMFMediaEvent> event;
    MFCreateMediaEvent(type, GUID_NULL, S_OK, nullptr, &event);
    event->SetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, 0);
    events->QueueEvent(event);
  }
  void CompleteDrain() {
    m_draining = false;
    Queue(METransformDrainComplete);
  }
  std::mutex m_mutex;
  std::deque<CComPtr<IMFSample>> m_outputs;
  CComPtr<IMFSample> m_held;
  std::vector<CComPtr<IMFMediaType>> m_inputTypes;
  std::vector<CComPtr<IMFMediaType>> m_outputTypes;
  CComPtr<IMFMediaType> m_outputType;
  std::vector<UINT32> m_inputs;
  std::vector<DWORD> m_bufferSizes;
  std::vector<std::string> m_messages;
  int m_pulls = 0;
  bool m_draining = false;
  bool m_drainSeen = false;
};

class MediaSink;

// Records every sample; asks for one more after each.
class StreamSink : public CComObjectRootEx<CComMultiThreadModel>, public IMFStreamSink, public IMFShutdown {
 public:
  HRESULT FinalConstruct() {
    if (const HRESULT hr = MFCreateEventQueue(&events); FAILED(hr)) return hr;
    return MFCreateSimpleTypeHandler(&handler);
  }
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<StreamSink, IMFStreamSink, IMFMediaEventGenerator, IMFShutdown>(this, iid, out);
  }

  CComPtr<IMFMediaEventQueue> events;
  CComPtr<IMFMediaTypeHandler> handler;
  IMFMediaSink *owner = nullptr;  // the media sink holds this stream sink
  HRESULT processResult = S_OK;

  void OnStart() {
    events->QueueEventParamVar(MEStreamSinkStarted, GUID_NULL, S_OK, nullptr);
    events->QueueEventParamVar(MEStreamSinkRequestSample, GUID_NULL, S_OK, nullptr);
  }
  // Waits until n samples arrived; their frame numbers.
  std::vector<UINT32> WaitFor(std::size_t n) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, kLimit, [&] { return m_frames.size() >= n; });
    return m_frames;
  }
  std::vector<UINT32> Frames() {
    std::lock_guard lock(m_mutex);
    return m_frames;
  }

  HRESULT GetMediaSink(IMFMediaSink **sink) override {
    *sink = owner;
    if (owner == nullptr) return MF_E_NOT_INITIALIZED;
    owner->AddRef();
    return S_OK;
  }
  HRESULT GetIdentifier(DWORD *id) override {
    *id = 0;
    return S_OK;
  }
  HRESULT GetMediaTypeHandler(IMFMediaTypeHandler **out) override {
    *out = handler;
    (*out)->AddRef();
    return S_OK;
  }
  HRESULT ProcessSample(IMFSample *sample) override {
    if (FAILED(processResult)) return processResult;
    {
      std::lock_guard lock(m_mutex);
      m_frames.push_back(FrameOf(sample));
    }
    m_changed.notify_all();
    events->QueueEventParamVar(MEStreamSinkRequestSample, GUID_NULL, S_OK, nullptr);
    return S_OK;
  }
  HRESULT PlaceMarker(MFSTREAMSINK_MARKER_TYPE, const PROPVARIANT *, const PROPVARIANT *) override {
    return E_NOTIMPL;
  }
  HRESULT Flush() override { return S_OK; }
  HRESULT Shutdown() override {
    owner = nullptr;
    return events->Shutdown();
  }
  HRESULT GetShutdownStatus(MFSHUTDOWN_STATUS *) override { return E_NOTIMPL; }
  HRESULT GetEvent(DWORD flags, IMFMediaEvent **event) override { return events->GetEvent(flags, event); }
  HRESULT BeginGetEvent(IMFAsyncCallback *callback, IUnknown *state) override {
    return events->BeginGetEvent(callback, state);
  }
  HRESULT EndGetEvent(IMFAsyncResult *result, IMFMediaEvent **event) override {
    return events->EndGetEvent(result, event);
  }
  HRESULT QueueEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT *value) override {
    return events->QueueEventParamVar(type, extended, status, value);
  }

 protected:
  virtual ~StreamSink() = default;

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<UINT32> m_frames;
};

// A media sink without events of its own: it starts its stream sink when
// the presentation clock starts.
class MediaSink : public CComObjectRootEx<CComMultiThreadModel>, public IMFMediaSink, public IMFClockStateSink {
 public:
  HRESULT FinalConstruct() {
    CComObject<StreamSink> *made = nullptr;
    if (const HRESULT hr = CComObject<StreamSink>::CreateInstance(&made); FAILED(hr)) return hr;
    stream = made;
    stream->owner = this;
    return S_OK;
  }
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<MediaSink, IMFMediaSink, IMFClockStateSink>(this, iid, out);
  }
  CComPtr<CComObject<StreamSink>> stream;
  std::atomic<int> clocks{0};
  std::atomic<int> shutdowns{0};

  HRESULT GetCharacteristics(DWORD *c) override {
    *c = 0;
    return S_OK;
  }
  HRESULT AddStreamSink(DWORD, IMFMediaType *, IMFStreamSink **) override { return E_NOTIMPL; }
  HRESULT RemoveStreamSink(DWORD) override { return E_NOTIMPL; }
  HRESULT GetStreamSinkCount(DWORD *count) override {
    *count = 1;
    return S_OK;
  }
  HRESULT GetStreamSinkByIndex(DWORD, IMFStreamSink **) override { return E_NOTIMPL; }
  HRESULT GetStreamSinkById(DWORD, IMFStreamSink **) override { return E_NOTIMPL; }
  HRESULT SetPresentationClock(IMFPresentationClock *clock) override {
    ++clocks;
    std::lock_guard lock(m_mutex);
    if (m_clock) m_clock->RemoveClockStateSink(this);
    m_clock = clock;
    if (m_clock) m_clock->AddClockStateSink(this);
    return S_OK;
  }
  HRESULT GetPresentationClock(IMFPresentationClock **) override { return E_NOTIMPL; }
  HRESULT Shutdown() override {
    ++shutdowns;
    CComPtr<IMFPresentationClock> clock;
    {
      std::lock_guard lock(m_mutex);
      clock.Attach(m_clock.Detach());
    }
    if (clock) clock->RemoveClockStateSink(this);
    return S_OK;
  }
  HRESULT OnClockStart(MFTIME, LONGLONG) override {
    stream->OnStart();
    {
      std::lock_guard lock(m_mutex);
      ++m_clockStarts;
    }
    m_started.notify_all();
    return S_OK;
  }
  // Waits until the presentation clock started.
  bool WaitClockStarted() {
    std::unique_lock lock(m_mutex);
    return m_started.wait_for(lock, kLimit, [&] { return m_clockStarts > 0; });
  }
  HRESULT OnClockStop(MFTIME) override { return S_OK; }
  HRESULT OnClockPause(MFTIME) override { return S_OK; }
  HRESULT OnClockRestart(MFTIME) override { return S_OK; }
  HRESULT OnClockSetRate(MFTIME, float) override { return S_OK; }

 protected:
  virtual ~MediaSink() = default;

 private:
  std::mutex m_mutex;
  std::condition_variable m_started;
  int m_clockStarts = 0;
  CComPtr<IMFPresentationClock> m_clock;
};

}  // namespace scripted
