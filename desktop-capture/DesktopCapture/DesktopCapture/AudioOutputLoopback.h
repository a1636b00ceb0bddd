#pragma once
// CAudioOutputLoopback: what a render endpoint plays, captured through its
// shared-mode loopback and offered as a live media source with one PCM
// stream. CActivate (the audio inputs hand one out per render endpoint)
// makes a new CMediaSource on every ActivateObject.
//
// The source has no thread: start and stop run on a serial work queue of its
// own, and a waitable timer at half the device period wakes compose passes
// on the shared work queue "Capture". A pass answers the oldest requests
// with captured packets, placed on the time line by CTimestampTracker, or
// with silence of one device period once the capture has been dry for two,
// so the encoder downstream never starves. One lock (the source's) guards
// the source, its stream, the timer state and the requests; the stream
// shares the source's reference count.
#include <deque>

#include "DesktopCapture/Activate.h"
#include "DesktopCapture/LoopbackSampleTiming.h"
#include "DesktopCapture/MediaSourceOperations.h"
#include "DesktopCapture/MfAsyncCallback.h"
#include "DesktopCapture/MfMediaEventGenerator.h"
#include "DesktopCapture/MfOperationQueue.h"
#include "DesktopCapture/MfShutdownAware.h"
#include "DesktopCapture/Pool.h"
#include "win/atl/atlcom.h"
#include "win/atl/atlstr.h"
#include "win/audioclient.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"
#include "win/mmdeviceapi.h"

namespace DesktopCapture {

// A silent sample the loopback made (UINT32 1).
inline constexpr GUID MFSampleExtension_LoopbackSilence = {
    0x44F9E7CD, 0x9D59, 0x493B, {0xBC, 0xAA, 0x92, 0xAD, 0xE1, 0x19, 0xBE, 0x19}};
// On the stream descriptor: the failure of opening the endpoint (UINT32).
inline constexpr GUID MF_SD_LOOPBACK_ENDPOINT_STATUS = {
    0xD09C95AE, 0x62D6, 0x48C2, {0x8A, 0x63, 0x11, 0xBE, 0x6E, 0xFC, 0x0A, 0x39}};
// Published values the media platform's face does not carry yet.
inline constexpr GUID MFSampleExtension_Discontinuity = {
    0x9CDF01D9, 0xA0F0, 0x43BA, {0xB0, 0x77, 0xEA, 0xA0, 0x6C, 0xBD, 0x72, 0x8A}};
inline constexpr MediaEventType MEStreamTick = 214;

class CAudioOutputLoopback {
 public:
  // Failures of the start operation, reported as MESourceStarted's status.
  static constexpr HRESULT kNotAudio = static_cast<HRESULT>(0xA7650272);
  static constexpr HRESULT kNoStreamDescriptor = static_cast<HRESULT>(0xA7650453);
  static constexpr HRESULT kNotOneSelectedStream = static_cast<HRESULT>(0xA7650455);
  static constexpr HRESULT kWrongStreamIdentifier = static_cast<HRESULT>(0xA765045A);
  static constexpr HRESULT kStreamNotSelected = static_cast<HRESULT>(0xA765045B);

  static constexpr std::size_t kComposePoolSize = 32;

  using CTimestampTracker = CLoopbackTimestampTracker;

  // One render endpoint, as the audio inputs list it.
  struct CItem {
    CComPtr<IMMDevice> endpoint;
    CStringW identifier;
    CStringW name;
    BOOL is_default = FALSE;
  };

  class CMediaSource;
  class CActivate;

  // The format offered when the endpoint cannot be opened: 48 kHz 32-bit
  // float stereo.
  static WAVEFORMATEXTENSIBLE DefaultFormat();
};

class CAudioOutputLoopback::CMediaSource
    : public CComObjectRootEx<CComMultiThreadModelNoCS>,
      public MF::CShutdownAwareT<MF::CRoLightCriticalSectionTraits>,
      public MF::CMediaEventGeneratorT<CAudioOutputLoopback::CMediaSource, IMFMediaSource>,
      public MF::COperationQueueT<CAudioOutputLoopback::CMediaSource, MF::CRoLightCriticalSectionTraits> {
 public:
  enum : int { kStopped = 0, kStarted = 2 };

  class CStream;
  class CComposeSampleOperation;

  CMediaSource();
  virtual ~CMediaSource();

  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT _InternalQueryInterface(REFIID iid, void **out);
  IUnknown *GetIdentity() { return static_cast<IMFMediaSource *>(this); }

  // IMFMediaSource
  HRESULT GetCharacteristics(DWORD *characteristics) override;
  HRESULT CreatePresentationDescriptor(IMFPresentationDescriptor **descriptor) override;
  HRESULT Start(IMFPresentationDescriptor *descriptor, const GUID *time_format,
                const PROPVARIANT *start_position) override;
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Shutdown() override;

  // ---- engine-internal ----
  void SetEndpoint(IMMDevice *endpoint);
  CStream &GetStream() { return *m_stream; }
  // The serial work queue held (0: none).
  DWORD GetSerialWorkQueue();

  // The rest: the caller holds the lock.
  void CreatePresentationDescriptorCore(CComPtr<IMFPresentationDescriptor> &out);
  // A live source starts now, whatever position it is given.
  void OnStart(IMFPresentationDescriptor *descriptor, const PROPVARIANT &position);
  void OnStop(DWORD queue);
  void QueueSourceEvent(MediaEventType type, HRESULT status, const PROPVARIANT *value);
  // Puts an operation on a queue with the source's operation callback;
  // MF_E_SHUTDOWN ignored, other failures thrown.
  void PostOperation(DWORD queue, IQueuedOperation *operation);
  // Every operation's error entry: MEError with the failure.
  HRESULT ReportError(HRESULT hr);
  IMMDevice *Endpoint() { return m_endpoint; }

 private:
  void AllocateSerialWorkQueue();
  void ReleaseSerialWorkQueue();

  CStream *m_stream = nullptr;
  DWORD m_serialQueue = 0;
  CComPtr<IMMDevice> m_endpoint;
  CComPtr<IMFPresentationDescriptor> m_presentationDescriptor;
};

class CAudioOutputLoopback::CMediaSource::CComposeSampleOperation
    : public CPoolItemT<CComposeSampleOperation>,
      public IQueuedOperation {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CComposeSampleOperation, IQueuedOperation>(this, iid, out);
  }
  HRESULT Run() override;
  HRESULT OnError(HRESULT hr) override;
  void ResetPoolItem();

  CComPtr<IUnknown> sourceHold;
  CMediaSource *source = nullptr;

 protected:
  virtual ~CComposeSampleOperation() = default;
};

class CAudioOutputLoopback::CMediaSource::CStream
    : public MF::CMediaEventGeneratorT<CAudioOutputLoopback::CMediaSource::CStream, IMFMediaStream> {
 public:
  using CLock = CMediaSource::CLock;
  using CTimerCallback = MF::CAsyncCallbackT<CStream, MF::CStrongOwner>;
  using CComposePool = CPoolT<CComposeSampleOperation, CDynamicPoolStrategy>;

  explicit CStream(CMediaSource *owner);
  virtual ~CStream();
  CStream(const CStream &) = delete;
  CStream &operator=(const CStream &) = delete;

  HRESULT Initialize();

  // IUnknown: the source's count.
  HRESULT QueryInterface(REFIID iid, void **out) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IMFMediaStream
  HRESULT GetMediaSource(IMFMediaSource **source) override;
  HRESULT GetStreamDescriptor(IMFStreamDescriptor **descriptor) override;
  HRESULT RequestSample(IUnknown *token) override;

  // For the event generator: the owner's lock and state.
  CMediaSource::CriticalSection &GetCriticalSection() { return m_owner->GetCriticalSection(); }
  HRESULT ShutdownStateLocked() const { return m_owner->ShutdownStateLocked(); }

  // The timer callback's member (takes the lock).
  void OnTimer(IMFAsyncCallback *callback, IMFAsyncResult *result);

  // The rest: the caller holds the lock.
  void StartCapture(IMFStreamDescriptor *descriptor, bool &was_started);
  void ArmTimer();
  void StopStreaming();
  void StopCapture();
  void ComposeSamples();
  bool CaptureStarted() const { return m_captureStarted; }
  HRESULT CaptureStatus() const { return m_captureStatus; }
  void QueueStreamEvent(MediaEventType type, HRESULT status, const PROPVARIANT *value);

 private:
  struct CRequest {
    CComPtr<IUnknown> token;
    CComPtr<IMFSample> sample;
  };

  void SetUpDevice();
  void QueueTimerWait();
  void DeliverSamples();
  void EmptyRequests();
  // Whether the request was filled; `dropped` tells a packet the time line
  // dropped from one that was empty or missing.
  bool ReadPacket(CRequest &request, bool &dropped);
  bool ComposeSilence(CRequest &request);
  // The next packet's frames, 0 when none or the device is gone.
  UINT32 NextPacketFrames();
  LONGLONG Now() const;

  CMediaSource *m_owner;
  CComPtr<IMFStreamDescriptor> m_descriptor;
  CComPtr<IMFMediaType> m_mediaType;
  bool m_captureStarted = false;
  UINT32 m_blockAlignment = 0;
  CTimestampTracker m_timestamps;
  DWORD m_captureQueue = 0;
  HANDLE m_timer = nullptr;
  CComPtr<CComObject<CTimerCallback>> m_timerCallback;
  CComPtr<CComObject<CComposePool>> m_pool;
  CComPtr<IAudioClient> m_audioClient;
  CComPtr<IAudioCaptureClient> m_captureClient;
  HRESULT m_captureStatus = S_OK;
  LONGLONG m_devicePeriod = 0;
  int m_streaming = 0;
  MFWORKITEM_KEY m_timerKey = 0;
  std::deque<CRequest> m_requests;
  CComPtr<CComObject<CComposeSampleOperation>> m_composeInFlight;
  bool m_silenceFill = true;
};

class CAudioOutputLoopback::CActivate
    : public CActivateT<CAudioOutputLoopback::CActivate, CAudioOutputLoopback::CMediaSource,
                        CAudioOutputLoopback::CItem> {
 public:
  // A new source over the item's endpoint.
  HRESULT CreateActivatedObject(CComPtr<IUnknown> &object);
};

}  // namespace DesktopCapture
