#pragma once
// The base of the DXGI video transforms (video processor, cross-device
// texture, frame rate): one input and one output stream of Direct3D 11
// texture samples, media-type negotiation, the asynchronous event protocol
// (METransformNeedInput / METransformHaveOutput / METransformDrainComplete)
// and a synchronous mode for in-process callers, a private serial work queue
// on which each input sample is processed by a pooled CSampleOperation,
// flush, drain, end of stream, shutdown and the telemetry texts and counters.
//
// Credits: every METransformNeedInput queued adds one to the input requests
// and every accepted ProcessInput takes one away; every METransformHaveOutput
// adds one to output ready and every ProcessOutput takes one away. Input
// requests -1 means not requesting (idle, flushed, drained), -2 a drain that
// completes when the last output is collected.
//
// A transform class Transform derives from CComObjectRootEx, from
// CDxgiVideoTransformT<Transform, ...> and from CComCoClass, calls
// FinalConstructBase() from its FinalConstruct and
// QueryTransformInterface() from its _InternalQueryInterface, and supplies
//   void ProcessSample(CSampleOperation &operation);   // the work item
// It may hide these hooks (the defaults are the video processor's):
//   void StartStreaming();        // START_OF_STREAM; calls BeginStreaming first
//   void EndStreaming();          // END_OF_STREAM, failed start, Shutdown;
//                                 // calls EndStreamingBase
//   void Drain();                 // MFT_MESSAGE_COMMAND_DRAIN
//   bool IsCompatibleInputType(IMFMediaType *input, IMFMediaType *output);
//   bool IsCompatibleOutputType(IMFMediaType *input, IMFMediaType *output);
//   HRESULT AcceptDeviceManager(IMFDXGIDeviceManager *manager);  // non-null
//   void ShutdownSecondStep();
//   void AppendOwnTelemetryTexts(CTelemetryTexts &texts);
//   HRESULT QueryOwnInterface(REFIID iid, void **out);  // E_NOINTERFACE: none
//   void HandOutSample(IMFSample *sample);  // each sample ProcessOutput hands out
// Hooks run under the transform lock and raise their failures.
//
// An asynchronous ProcessSample takes its input with TakeFirstInput,
// publishes with PublishResult and asks for the next input there; a
// synchronous one (IsSynchronous()) writes into the sample of the first
// output entry and sets the operation's status.
//
// Lock: one recursive critical section per transform guards every member;
// the event queue's GetEvent and the GPU work of an asynchronous
// ProcessSample run outside it. Work items run on the transform's serial
// queue, so at most one ProcessSample runs at a time.
#include <cstddef>
#include <deque>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/EngineFunctions.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/ErrorInfo.h"
#include "DesktopCapture/MfCriticalSectionTraits.h"
#include "DesktopCapture/MfMediaEventGenerator.h"
#include "DesktopCapture/MfShutdown.h"
#include "DesktopCapture/MfShutdownAware.h"
#include "DesktopCapture/MfUtilities.h"
#include "DesktopCapture/Pool.h"
#include "DesktopCapture/PrimitiveTelemetry.h"
#include "DesktopCapture/VideoSampleAllocator.h"
#include "win/atl/atlcom.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"
#include "win/mf/mftransform.h"

namespace DesktopCapture {

// Own failure codes of the transforms.
inline constexpr HRESULT kNoInputRequests = EngineFailure(0x0181);   // MFT_INPUT_REQUEST_COUNT 0 at start
inline constexpr HRESULT kNoOperationQueue = EngineFailure(0x03AF);  // input before pool and queue exist
inline constexpr HRESULT kNoOperation = EngineFailure(0x00EC);       // no operation from the pool
inline constexpr HRESULT kEntryArrayFull = static_cast<HRESULT>(0x80070216);

// What a method returns: its own result, or what it raised.
template <typename Body>
HRESULT GuardedTransformCall(Body &&body) {
  return ResultOf(static_cast<Body &&>(body));
}

// The work-queue callback of a transform: Invoke runs the operation the
// work item carries (RunQueuedOperation); GetParameters names flags 0 and
// the transform's queue. It holds no reference to the transform: the
// operation does.
class CSampleOperationCallback : public CComObjectRootEx<CComMultiThreadModel>, public IMFAsyncCallback {
 public:
  virtual ~CSampleOperationCallback() = default;
  static HRESULT CreateInstance(CComObject<CSampleOperationCallback> **out);
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CSampleOperationCallback, IMFAsyncCallback>(this, iid, out);
  }
  void SetQueue(DWORD queue);
  HRESULT GetParameters(DWORD *flags, DWORD *queue) override;
  HRESULT Invoke(IMFAsyncResult *result) override;

 private:
  DWORD m_queue = 0;
};

class CDxgiVideoTransformBase {
 public:
  // An input entry: the input type current when the sample came, the
  // input-type-changed bit, the sample (none: a drain marker). An output
  // entry: with a type, a stream change (flag: already reported); without,
  // an output sample.
  struct CSampleEntry {
    CComPtr<IMFMediaType> type;
    UINT32 flag = 0;
    CComPtr<IMFSample> sample;
  };
  struct CFakeSampleContext {};

  CDxgiVideoTransformBase(const CDxgiVideoTransformBase &) = delete;
  CDxgiVideoTransformBase &operator=(const CDxgiVideoTransformBase &) = delete;

 protected:
  CDxgiVideoTransformBase() = default;
  ~CDxgiVideoTransformBase() = default;

  // The attribute stores with the base's defaults (transform:
  // MF_TRANSFORM_ASYNC 1, MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE 1,
  // MF_SA_D3D11_AWARE 1, MFT_INPUT_REQUEST_COUNT 1; output stream:
  // MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT 4, MF_SA_INITIAL_SAMPLE_COUNT 2,
  // MF_SA_D3D11_BINDFLAGS 0, MF_SA_D3D11_USAGE 3, MF_SA_D3D11_SHARED 0).
  // Failures are raised.
  void ConstructBase();

  // A new output sample allocator on the device manager, initialised with
  // the output stream attributes and the type (initial MF_SA_INITIAL_SAMPLE_COUNT,
  // maximum MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT); made ready for waiting when
  // MFT_WAIT_FOR_OUTPUT_SAMPLE is non-zero. Failures raised.
  void CreateSampleAllocator(IMFMediaType *output_type);
  // The current allocator joins the retired ones (kept until end of stream).
  void RetireSampleAllocator();

  static void AppendEntry(std::deque<CSampleEntry> &entries, CSampleEntry entry);
  bool HasReportedStreamChange() const {
    return !m_outputEntries.empty() && m_outputEntries.front().type && m_outputEntries.front().flag != 0;
  }

  void AppendBaseTelemetryTexts(CTelemetryTexts &texts) const;
  BOOL WriteTelemetryCounters(UINT32 *values, UINT32 capacity, UINT32 *count) const;

  CComPtr<IMFAttributes> m_attributes;        // the transform's
  CComPtr<IMFAttributes> m_outputAttributes;  // the output stream's
  CComPtr<IMFDXGIDeviceManager> m_deviceManager;
  CComPtr<IMFMediaType> m_inputType;
  CComPtr<IMFMediaType> m_outputType;
  UINT32 m_inputTypeChanged = 0;
  bool m_synchronous = false;
  UINT32 m_inputRequestCount = 0;
  CComPtr<CComObject<CVideoSampleAllocator>> m_allocator;  // while streaming, asynchronous
  std::vector<CComPtr<IUnknown>> m_retiredAllocators;
  LONG m_inputRequests = -1;
  LONG m_outputReady = 0;
  std::optional<UINT32> m_inputSampleIndex;
  std::optional<UINT32> m_outputSampleIndex;
  std::deque<CSampleEntry> m_inputEntries;
  std::deque<CSampleEntry> m_outputEntries;
  // A work item parked on the allocator's sample-available event.
  MFWORKITEM_KEY m_waitingKey = 0;
  bool m_hasWaitingItem = false;
};

template <typename Transform, typename SampleContext = CDxgiVideoTransformBase::CFakeSampleContext,
          typename LockTraits = MF::CRoLightCriticalSectionTraits>
class CDxgiVideoTransformT : public MF::CShutdownAwareT<LockTraits>,
                             public MF::CShutdownT<Transform>,
                             public MF::CMediaEventGeneratorT<Transform, IMFMediaEventGenerator>,
                             public IMFTransform,
                             public IMFPrimitiveTelemetry,
                             public CDxgiVideoTransformBase {
  using CShutdownAware = MF::CShutdownAwareT<LockTraits>;
  using CGenerator = MF::CMediaEventGeneratorT<Transform, IMFMediaEventGenerator>;

 public:
  using CLock = typename CShutdownAware::CLock;
  using CShutdownAware::GetCriticalSection;
  using CShutdownAware::ShutdownStateLocked;

  // One input sample's work: a pooled operation put on the transform's
  // work queue. It holds a reference to its transform while it is out.
  class CSampleOperation : public CPoolItemT<CSampleOperation>, public IQueuedOperation {
   public:
    HRESULT _InternalQueryInterface(REFIID iid, void **out) {
      return AtlQueryInterfaces<CSampleOperation, IQueuedOperation>(this, iid, out);
    }
    void SetOwner(Transform *owner) {
      m_owner = owner;
      m_ownerReference = owner != nullptr ? owner->GetIdentity() : nullptr;
    }
    Transform *GetOwner() const { return m_owner; }
    // A failure is raised; RunQueuedOperation hands it to OnError.
    HRESULT Run() override {
      if (m_owner == nullptr) return S_OK;
      CComPtr<IUnknown> hold(m_ownerReference);
      m_owner->ProcessSample(*this);
      return S_OK;
    }
    // The failure reaches the client as MEError.
    HRESULT OnError(HRESULT hr) override {
      if (m_owner != nullptr) m_owner->QueueTransformEvent(MEError, hr);
      return S_OK;
    }
    void ResetPoolItem() {
      m_owner = nullptr;
      m_ownerReference.Release();
      context = SampleContext{};
      status = S_OK;
    }

    HRESULT status = S_OK;
    SampleContext context{};

   protected:
    CSampleOperation() = default;
    virtual ~CSampleOperation() = default;

   private:
    Transform *m_owner = nullptr;
    CComPtr<IUnknown> m_ownerReference;
  };
  using COperationPool = CPoolT<CSampleOperation, CStaticPoolStrategy>;

  static constexpr std::size_t kOperationCount = 64;

  IUnknown *GetIdentity() { return static_cast<IMFShutdown *>(this); }

  // ---- IMFShutdown (through CShutdownT) ----
  void OnShutdown() {
    {
      CLock lock(GetCriticalSection());
      Self()->EndStreaming();
      if (this->m_eventQueue) (void)this->m_eventQueue->Shutdown();
      m_deviceManager.Release();
    }
    CLock lock(GetCriticalSection());
    Self()->ShutdownSecondStep();
  }

  // ---- IMFMediaEventGenerator: requests and drain completions name input stream 0 ----
  HRESULT EndGetEvent(IMFAsyncResult *result, IMFMediaEvent **event) override {
    if (event == nullptr) return E_POINTER;
    if (const HRESULT hr = CGenerator::EndGetEvent(result, event); FAILED(hr)) return hr;
    MediaEventType type = MEUnknown;
    if (const HRESULT hr = (*event)->GetType(&type); FAILED(hr)) return hr;
    if (type == METransformNeedInput || type == METransformDrainComplete) {
      if (const HRESULT hr = (*event)->SetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, 0); FAILED(hr)) return hr;
    }
    return S_OK;
  }

  // Queues an event of the transform (no value); nothing without a queue,
  // MF_E_SHUTDOWN ignored, other failures raised.
  void QueueTransformEvent(MediaEventType type, HRESULT status) { this->QueueEventOfType(type, status); }

  // ---- IMFTransform ----
  HRESULT GetStreamLimits(DWORD *input_min, DWORD *input_max, DWORD *output_min, DWORD *output_max) override {
    if (input_min == nullptr || input_max == nullptr || output_min == nullptr || output_max == nullptr) {
      return E_POINTER;
    }
    *input_min = *input_max = *output_min = *output_max = 1;
    return S_OK;
  }
  HRESULT GetStreamCount(DWORD *inputs, DWORD *outputs) override {
    if (inputs == nullptr || outputs == nullptr) return E_POINTER;
    *inputs = *outputs = 1;
    return S_OK;
  }
  HRESULT GetStreamIDs(DWORD, DWORD *, DWORD, DWORD *) override { return E_NOTIMPL; }
  HRESULT GetInputStreamInfo(DWORD stream, MFT_INPUT_STREAM_INFO *info) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (info == nullptr) return E_POINTER;
    *info = MFT_INPUT_STREAM_INFO{};
    info->dwFlags = MFT_INPUT_STREAM_WHOLE_SAMPLES | MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER;
    return S_OK;
  }
  HRESULT GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO *info) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (info == nullptr) return E_POINTER;
    *info = MFT_OUTPUT_STREAM_INFO{};
    info->dwFlags = MFT_OUTPUT_STREAM_WHOLE_SAMPLES | MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER |
                    MFT_OUTPUT_STREAM_PROVIDES_SAMPLES;
    return S_OK;
  }
  HRESULT GetAttributes(IMFAttributes **attributes) override {
    if (attributes == nullptr) return E_POINTER;
    CLock lock(GetCriticalSection());
    return m_attributes.CopyTo(attributes);
  }
  HRESULT GetInputStreamAttributes(DWORD, IMFAttributes **attributes) override {
    return attributes == nullptr ? E_POINTER : E_NOTIMPL;
  }
  HRESULT GetOutputStreamAttributes(DWORD stream, IMFAttributes **attributes) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (attributes == nullptr) return E_POINTER;
    CLock lock(GetCriticalSection());
    return m_outputAttributes.CopyTo(attributes);
  }
  HRESULT DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  HRESULT AddInputStreams(DWORD, DWORD *) override { return E_NOTIMPL; }
  HRESULT GetInputAvailableType(DWORD stream, DWORD, IMFMediaType **type) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (type == nullptr) return E_POINTER;
    return MF_E_NO_MORE_TYPES;
  }
  // Only a reported stream change offers a type. Before any input type,
  // index 0 answers MF_E_TRANSFORM_TYPE_NOT_SET: the input decides.
  HRESULT GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType **type) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (type == nullptr) return E_POINTER;
    *type = nullptr;
    CLock lock(GetCriticalSection());
    if (const HRESULT state = ShutdownStateLocked(); FAILED(state)) return state;
    if (HasReportedStreamChange()) {
      if (index != 0) return MF_E_NO_MORE_TYPES;
      return m_outputEntries.front().type.CopyTo(type);
    }
    if (index == 0 && !m_inputType) return MF_E_TRANSFORM_TYPE_NOT_SET;
    return MF_E_NO_MORE_TYPES;
  }
  HRESULT SetInputType(DWORD stream, IMFMediaType *type, DWORD flags) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    const bool test_only = (flags & MFT_SET_TYPE_TEST_ONLY) != 0;
    if (type == nullptr && test_only) return E_INVALIDARG;
    return GuardedTransformCall([&]() -> HRESULT {
      CLock lock(GetCriticalSection());
      if (const HRESULT state = ShutdownStateLocked(); FAILED(state)) return state;
      if (type != nullptr) {
        if (!IsVideo(type)) return MF_E_INVALIDMEDIATYPE;
        if (!m_hasWorkQueue && m_outputType && !Self()->IsCompatibleInputType(type, m_outputType)) {
          return MF_E_INVALIDMEDIATYPE;
        }
      }
      if (test_only) return S_OK;
      if (type == nullptr && m_allocator) return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
      m_inputType = type;
      if (m_hasWorkQueue) m_inputTypeChanged = 1;
      return S_OK;
    });
  }
  HRESULT SetOutputType(DWORD stream, IMFMediaType *type, DWORD flags) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    const bool test_only = (flags & MFT_SET_TYPE_TEST_ONLY) != 0;
    if (type == nullptr && test_only) return E_INVALIDARG;
    return GuardedTransformCall([&]() -> HRESULT {
      CLock lock(GetCriticalSection());
      if (const HRESULT state = ShutdownStateLocked(); FAILED(state)) return state;
      const bool change_pending = HasReportedStreamChange();
      if (type != nullptr) {
        if (!m_inputType) return MF_E_TRANSFORM_TYPE_NOT_SET;
        if (!IsVideo(type)) return MF_E_INVALIDMEDIATYPE;
        if (change_pending) {
          BOOL same = FALSE;
          if (FAILED(m_outputEntries.front().type->Compare(type, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same)) || !same) {
            return MF_E_INVALIDMEDIATYPE;
          }
        } else if (!Self()->IsCompatibleOutputType(m_inputType, type)) {
          return MF_E_INVALIDMEDIATYPE;
        }
      }
      if (test_only) return S_OK;
      if (type == nullptr && m_allocator) return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
      m_outputType = type;
      if (change_pending) m_outputEntries.pop_front();
      return S_OK;
    });
  }
  HRESULT GetInputCurrentType(DWORD stream, IMFMediaType **type) override {
    return GetCurrentType(stream, type, m_inputType);
  }
  HRESULT GetOutputCurrentType(DWORD stream, IMFMediaType **type) override {
    return GetCurrentType(stream, type, m_outputType);
  }
  HRESULT GetInputStatus(DWORD stream, DWORD *flags) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (flags == nullptr) return E_POINTER;
    CLock lock(GetCriticalSection());
    if (const HRESULT state = ShutdownStateLocked(); FAILED(state)) return state;
    if (m_synchronous) {
      *flags = MFT_INPUT_STATUS_ACCEPT_DATA;
    } else {
      *flags = m_inputRequests >= 0 && m_pool != nullptr &&
                       static_cast<std::size_t>(m_inputRequests) < m_pool->ItemCount()
                   ? MFT_INPUT_STATUS_ACCEPT_DATA
                   : 0;
    }
    return S_OK;
  }
  HRESULT GetOutputStatus(DWORD *flags) override {
    if (flags == nullptr) return E_POINTER;
    CLock lock(GetCriticalSection());
    if (const HRESULT state = ShutdownStateLocked(); FAILED(state)) return state;
    bool ready = false;
    if (HasReportedStreamChange()) {
      ready = true;
    } else if (!m_hasWorkQueue) {
      ready = !m_inputEntries.empty();
    } else {
      ready = !m_outputEntries.empty();
    }
    *flags = ready ? MFT_OUTPUT_STATUS_SAMPLE_READY : 0;
    return S_OK;
  }
  HRESULT SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  HRESULT ProcessEvent(DWORD, IMFMediaEvent *event) override { return event == nullptr ? E_INVALIDARG : E_NOTIMPL; }

  HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override {
    return GuardedTransformCall([&]() -> HRESULT {
      CLock lock(GetCriticalSection());
      if (const HRESULT state = ShutdownStateLocked(); FAILED(state)) return state;
      switch (message) {
        case MFT_MESSAGE_COMMAND_FLUSH:
          m_inputTypeChanged = 0;
          m_inputRequests = -1;
          m_outputEntries.clear();
          m_outputReady = 0;
          return S_OK;
        case MFT_MESSAGE_COMMAND_DRAIN:
          Self()->Drain();
          return S_OK;
        case MFT_MESSAGE_SET_D3D_MANAGER: {
          auto *unknown = reinterpret_cast<IUnknown *>(param);
          if (unknown == nullptr) {
            m_deviceManager.Release();
            return S_OK;
          }
          CComPtr<IMFDXGIDeviceManager> manager;
          if (FAILED(unknown->QueryInterface(uuid_of<IMFDXGIDeviceManager>(), reinterpret_cast<void **>(&manager)))) {
            return E_NOINTERFACE;
          }
          if (const HRESULT hr = Self()->AcceptDeviceManager(manager); FAILED(hr)) return hr;
          m_deviceManager = manager;
          return S_OK;
        }
        case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
          Self()->EndStreaming();
          return S_OK;
        case MFT_MESSAGE_NOTIFY_START_OF_STREAM: {
          const HRESULT hr = GuardedTransformCall([&] {
            Self()->StartStreaming();
            return S_OK;
          });
          if (FAILED(hr)) {
            (void)GuardedTransformCall([&] {
              Self()->EndStreaming();
              return S_OK;
            });
          }
          return hr;
        }
        default:
          return S_OK;
      }
    });
  }

  HRESULT ProcessInput(DWORD stream, IMFSample *sample, DWORD) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (sample == nullptr) return E_INVALIDARG;
    return GuardedTransformCall([&]() -> HRESULT {
      CLock lock(GetCriticalSection());
      if (const HRESULT state = ShutdownStateLocked(); FAILED(state)) return state;
      if (!m_synchronous) {
        if (m_inputRequests < 1) return MF_E_NOTACCEPTING;
        --m_inputRequests;
        if (m_pool == nullptr || !m_hasWorkQueue) return kNoOperationQueue;
      }
      m_inputSampleIndex = GetSampleIndex(sample);
      AppendEntry(m_inputEntries, CSampleEntry{m_inputType, m_inputTypeChanged, sample});
      m_inputTypeChanged = 0;
      if (!m_synchronous) return QueueSampleOperation();
      return S_OK;
    });
  }

  HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER *buffers, DWORD *status) override {
    if ((flags & MFT_PROCESS_OUTPUT_REGENERATE_LAST_OUTPUT) != 0) return E_NOTIMPL;
    if (count != 1 || buffers == nullptr) return E_INVALIDARG;
    if (buffers[0].dwStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (status == nullptr) return E_POINTER;
    *status = 0;
    return GuardedTransformCall([&]() -> HRESULT {
      CLock lock(GetCriticalSection());
      if (const HRESULT state = ShutdownStateLocked(); FAILED(state)) return state;
      MFT_OUTPUT_DATA_BUFFER &buffer = buffers[0];
      return m_synchronous ? ProcessOutputSynchronous(buffer) : ProcessOutputAsynchronous(buffer);
    });
  }

  // ---- IMFPrimitiveTelemetry ----
  HRESULT GetTelemetryTexts(CTelemetryTexts *texts) override {
    if (texts == nullptr) return E_POINTER;
    return GuardedTransformCall([&] {
      CLock lock(GetCriticalSection());
      AppendBaseTelemetryTexts(*texts);
      Self()->AppendOwnTelemetryTexts(*texts);
      return S_OK;
    });
  }
  BOOL GetTelemetryCounters(UINT32 *values, UINT32 capacity, UINT32 *count) override {
    CLock lock(GetCriticalSection());
    return WriteTelemetryCounters(values, capacity, count);
  }

  // ---- default hooks ----
  void StartStreaming() { BeginStreaming(); }
  void EndStreaming() { EndStreamingBase(); }
  void Drain() {
    if (m_outputReady > 0) {
      m_inputRequests = -2;
    } else {
      m_inputRequests = -1;
      QueueTransformEvent(METransformDrainComplete, S_OK);
    }
  }
  bool IsCompatibleInputType(IMFMediaType *, IMFMediaType *) { return true; }
  bool IsCompatibleOutputType(IMFMediaType *, IMFMediaType *) { return true; }
  HRESULT AcceptDeviceManager(IMFDXGIDeviceManager *) { return S_OK; }
  void ShutdownSecondStep() {}
  void AppendOwnTelemetryTexts(CTelemetryTexts &) {}
  HRESULT QueryOwnInterface(REFIID, void **) { return E_NOINTERFACE; }
  // Every sample ProcessOutput hands out passes here first.
  void HandOutSample(IMFSample *) {}

  bool IsSynchronous() {
    CLock lock(GetCriticalSection());
    return m_synchronous;
  }

 protected:
  CDxgiVideoTransformT() = default;
  ~CDxgiVideoTransformT() {
    CancelWaitingItem();
    ReleasePool();
    if (std::exchange(m_hasWorkQueue, false)) (void)MFUnlockWorkQueue(m_workQueue);
    if (this->m_eventQueue) (void)this->m_eventQueue->Shutdown();
  }

  // The transform's FinalConstruct calls this first: attribute defaults,
  // the event queue, the work-queue callback.
  HRESULT FinalConstructBase() {
    return GuardedTransformCall([&] {
      ConstructBase();
      if (const HRESULT hr = this->CreateEventQueue(); FAILED(hr)) return hr;
      CComObject<CSampleOperationCallback> *callback = nullptr;
      if (const HRESULT hr = CSampleOperationCallback::CreateInstance(&callback); FAILED(hr)) return hr;
      m_callback = callback;
      m_synchronous = false;
      m_inputRequests = -1;
      return S_OK;
    });
  }

  // QueryInterface in the transforms' order: IMFShutdown, IMFTransform,
  // IMFMediaEventGenerator, the class's own, IMFPrimitiveTelemetry, and the
  // class's CLSID for the object itself.
  HRESULT QueryTransformInterface(REFIID iid, void **out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == uuid_of<IMFShutdown>()) {
      *out = static_cast<IMFShutdown *>(this);
    } else if (iid == uuid_of<IMFTransform>()) {
      *out = static_cast<IMFTransform *>(this);
    } else if (iid == uuid_of<IMFMediaEventGenerator>()) {
      *out = static_cast<IMFMediaEventGenerator *>(this);
    } else if (SUCCEEDED(Self()->QueryOwnInterface(iid, out)) && *out != nullptr) {
      return S_OK;
    } else if (iid == IID_IMFPrimitiveTelemetry) {
      *out = static_cast<IMFPrimitiveTelemetry *>(this);
    } else if (iid == Transform::GetObjectCLSID()) {
      *out = GetIdentity();
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    GetIdentity()->AddRef();
    return S_OK;
  }

  // The first step of every StartStreaming (under the lock). Failures are
  // raised; what was made before stays for EndStreaming to release.
  void BeginStreaming() {
    UINT32 async = 0;
    m_synchronous = FAILED(m_attributes->GetUINT32(MF_TRANSFORM_ASYNC, &async)) || async == 0;
    m_inputRequests = 0;
    m_outputReady = 0;
    UINT32 requests = 0;
    if (const HRESULT hr = m_attributes->GetUINT32(MFT_INPUT_REQUEST_COUNT, &requests); FAILED(hr)) AtlThrow(hr);
    m_inputRequestCount = requests;
    m_inputTypeChanged = 0;
    if (m_synchronous) return;

    if (m_deviceManager) CreateSampleAllocator(m_outputType);
    CComObject<COperationPool> *pool = nullptr;
    if (const HRESULT hr = COperationPool::CreateInstance(&pool); FAILED(hr)) AtlThrow(hr);
    pool->AddRef();
    ReleasePool();
    m_pool = pool;
    m_pool->Initialize(kOperationCount);

    DWORD queue = 0;
    if (const HRESULT hr = MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_MULTITHREADED, &queue); FAILED(hr)) {
      AtlThrow(hr);
    }
    if (std::exchange(m_hasWorkQueue, false)) (void)MFUnlockWorkQueue(m_workQueue);
    m_workQueue = queue;
    m_hasWorkQueue = true;
    m_callback->SetQueue(queue);

    if (m_inputRequestCount == 0) AtlThrow(kNoInputRequests);
    for (UINT32 i = 0; i < m_inputRequestCount; ++i) {
      ++m_inputRequests;
      QueueTransformEvent(METransformNeedInput, S_OK);
    }
  }

  // The base steps of every EndStreaming (under the lock): no more
  // requests, the work queue unlocked, the pool detached, both entry arrays
  // cleared, the allocators let go. A parked work item is cancelled first,
  // so nothing waits on an allocator that is gone.
  void EndStreamingBase() {
    m_inputRequests = -1;
    CancelWaitingItem();
    if (std::exchange(m_hasWorkQueue, false)) {
      const DWORD queue = std::exchange(m_workQueue, 0);
      if (const HRESULT hr = MFUnlockWorkQueue(queue); FAILED(hr)) AtlThrow(hr);
    }
    ReleasePool();
    m_inputEntries.clear();
    m_outputEntries.clear();
    RetireSampleAllocator();
    m_retiredAllocators.clear();
  }

  // ---- for ProcessSample ----
  // The oldest input entry, removed (under the lock); false when there is
  // none or the transform is shut down.
  bool TakeFirstInput(CSampleEntry &entry) {
    CLock lock(GetCriticalSection());
    if (FAILED(ShutdownStateLocked()) || m_inputEntries.empty()) return false;
    entry = std::move(m_inputEntries.front());
    m_inputEntries.pop_front();
    return true;
  }
  void PutInputBack(CSampleEntry entry) {
    CLock lock(GetCriticalSection());
    m_inputEntries.push_front(std::move(entry));
  }
  // A result (under the lock; nothing once shut down): a stream change
  // entry first when the output type changed, the output entry, each
  // announced; then the next input is asked for.
  void PublishResult(IMFMediaType *stream_change, IMFSample *sample) {
    CLock lock(GetCriticalSection());
    if (FAILED(ShutdownStateLocked())) return;
    if (stream_change != nullptr) {
      AppendEntry(m_outputEntries, CSampleEntry{stream_change, 0, nullptr});
      ++m_outputReady;
      QueueTransformEvent(METransformHaveOutput, S_OK);
    }
    if (sample != nullptr) {
      AppendEntry(m_outputEntries, CSampleEntry{nullptr, 0, sample});
      ++m_outputReady;
      QueueTransformEvent(METransformHaveOutput, S_OK);
    }
    RequestNextInput();
  }
  // One more METransformNeedInput while requests are not stopped (under
  // the lock).
  void RequestNextInput() {
    CLock lock(GetCriticalSection());
    if (m_inputRequests < 0) return;
    ++m_inputRequests;
    QueueTransformEvent(METransformNeedInput, S_OK);
  }
  // The operation again on the work queue, when it still runs.
  void RequeueOperation(CSampleOperation &operation) {
    CLock lock(GetCriticalSection());
    if (!m_hasWorkQueue) return;
    const HRESULT hr = MFPutWorkItem(m_workQueue, m_callback, static_cast<IQueuedOperation *>(&operation));
    if (FAILED(hr) && hr != MF_E_SHUTDOWN) AtlThrow(hr);
  }
  // The operation runs again once the event is set (the allocator's
  // sample-available event). One parked item at a time: the queue is serial.
  void ParkOperation(CSampleOperation &operation, HANDLE event) {
    CLock lock(GetCriticalSection());
    if (!m_hasWorkQueue) return;
    CComPtr<IMFAsyncResult> result;
    if (const HRESULT hr = MFCreateAsyncResult(nullptr, m_callback, static_cast<IQueuedOperation *>(&operation),
                                               &result);
        FAILED(hr)) {
      AtlThrow(hr);
    }
    MFWORKITEM_KEY key = 0;
    if (PutWaitingWorkItem(event, result, &key)) {
      m_waitingKey = key;
      m_hasWaitingItem = true;
    }
  }

  CComObject<COperationPool> *m_pool = nullptr;  // one reference
  DWORD m_workQueue = 0;
  bool m_hasWorkQueue = false;
  CComPtr<CComObject<CSampleOperationCallback>> m_callback;

 private:
  Transform *Self() { return static_cast<Transform *>(this); }

  static bool IsVideo(IMFMediaType *type) {
    GUID major{};
    return SUCCEEDED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) && major == MFMediaType_Video;
  }
  HRESULT GetCurrentType(DWORD stream, IMFMediaType **out, const CComPtr<IMFMediaType> &type) {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (out == nullptr) return E_POINTER;
    CLock lock(GetCriticalSection());
    if (const HRESULT state = ShutdownStateLocked(); FAILED(state)) return state;
    if (!type) return MF_E_TRANSFORM_TYPE_NOT_SET;
    return type.CopyTo(out);
  }

  HRESULT QueueSampleOperation() {
    CComPtr<CComObject<CSampleOperation>> operation;
    if (!m_pool->Acquire(operation) || !operation) AtlThrow(kNoOperation);
    operation->SetOwner(Self());
    const HRESULT hr = MFPutWorkItem(m_workQueue, m_callback, static_cast<IQueuedOperation *>(operation.p));
    if (FAILED(hr) && hr != MF_E_SHUTDOWN) return hr;
    return S_OK;
  }

  HRESULT ProcessOutputAsynchronous(MFT_OUTPUT_DATA_BUFFER &buffer) {
    if (m_outputReady < 1) return E_UNEXPECTED;
    --m_outputReady;
    buffer.dwStatus = 0;
    if (m_outputEntries.empty()) return E_INVALIDARG;
    CSampleEntry &first = m_outputEntries.front();
    if (first.type) {
      if (first.flag != 0) {
        ++m_outputReady;
        QueueTransformEvent(METransformHaveOutput, S_OK);
      }
      first.flag = 1;
      buffer.dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    try {
      Self()->HandOutSample(first.sample);
    } catch (...) {
      ++m_outputReady;  // the sample stays for a later call
      throw;
    }
    buffer.pSample = first.sample.Detach();
    m_outputEntries.pop_front();
    m_outputSampleIndex = GetSampleIndex(buffer.pSample);
    if (m_outputReady > 0) {
      buffer.dwStatus |= MFT_OUTPUT_DATA_BUFFER_INCOMPLETE;
    } else if (m_inputRequests == -2) {
      m_inputRequests = -1;
      QueueTransformEvent(METransformDrainComplete, S_OK);
    }
    return S_OK;
  }

  // The caller's sample is filled from the oldest input entry at once.
  // Without an input entry the call answers MF_E_TRANSFORM_NEED_MORE_INPUT
  // and keeps nothing: a sample left behind would be filled by a later call
  // that brings its own sample.
  HRESULT ProcessOutputSynchronous(MFT_OUTPUT_DATA_BUFFER &buffer) {
    buffer.dwStatus = 0;
    if (buffer.pSample == nullptr) return E_INVALIDARG;
    if (m_inputEntries.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    m_outputSampleIndex = GetSampleIndex(buffer.pSample);
    AppendEntry(m_outputEntries, CSampleEntry{nullptr, 0, buffer.pSample});
    CComObject<CSampleOperation> *made = nullptr;
    if (const HRESULT hr = CSampleOperation::CreateInstance(&made); FAILED(hr)) {
      m_outputEntries.pop_back();
      return hr;
    }
    CComPtr<CComObject<CSampleOperation>> operation(made);
    operation->status = S_FALSE;
    HRESULT hr = GuardedTransformCall([&] {
      Self()->ProcessSample(*operation);
      return S_OK;
    });
    // An output entry the work did not take (it failed first, or its
    // resources are missing) goes: the caller keeps its sample.
    for (auto it = m_outputEntries.begin(); it != m_outputEntries.end(); ++it) {
      if (it->sample.p == buffer.pSample && !it->type) {
        m_outputEntries.erase(it);
        if (SUCCEEDED(hr) && operation->status == S_FALSE) hr = MF_E_NOT_INITIALIZED;
        break;
      }
    }
    if (FAILED(hr)) return hr;
    if (FAILED(operation->status)) return operation->status;
    Self()->HandOutSample(buffer.pSample);
    if (!m_inputEntries.empty()) buffer.dwStatus |= MFT_OUTPUT_DATA_BUFFER_INCOMPLETE;
    return S_OK;
  }

  void ReleasePool() {
    if (CComObject<COperationPool> *pool = std::exchange(m_pool, nullptr)) {
      pool->ReleaseItemResources();
      pool->Release();
    }
  }
  void CancelWaitingItem() {
    if (std::exchange(m_hasWaitingItem, false)) (void)MFCancelWorkItem(m_waitingKey);
  }
};

}  // namespace DesktopCapture
