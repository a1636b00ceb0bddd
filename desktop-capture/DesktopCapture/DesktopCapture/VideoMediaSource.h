#pragma once
// CVideoMediaSource: the live media source at the head of the multiplexer's
// video pipeline, with one video stream (CVideoMediaSource::CStream). It
// captures nothing itself: the capture thread injects each frame's sample
// (InjectSample) and the pipeline takes them with RequestSample, oldest
// sample to oldest request. When three samples wait, the injector is held
// back, outside the lock, for at most a second.
//
// Start, Stop and Pause post an operation to the source's serial work queue
// and report through the source's and the stream's event queues. One lock
// (the source's) guards the source and its stream.
//
// The stream shares the source's reference count: a reference to either
// keeps both alive, so the stream never outlives the lock it uses.
#include <deque>
#include <optional>

#include "DesktopCapture/MediaSourceOperations.h"
#include "DesktopCapture/MfMediaEventGenerator.h"
#include "DesktopCapture/MfOperationQueue.h"
#include "DesktopCapture/PrimitiveTelemetry.h"
#include "DesktopCapture/MfShutdownAware.h"
#include "win/atl/atlcom.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

namespace DesktopCapture {

class CVideoMediaSource : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                          public MF::CShutdownAwareT<MF::CRoCriticalSectionTraits>,
                          public MF::CMediaEventGeneratorT<CVideoMediaSource, IMFMediaSourceEx>,
                          public MF::COperationQueueT<CVideoMediaSource, MF::CRoCriticalSectionTraits> {
 public:
  // Failures of the start operation, reported only as the status of
  // MESourceStarted.
  static constexpr HRESULT kStreamDescriptorsFailed = static_cast<HRESULT>(0xA7650247);
  static constexpr HRESULT kNotOneSelectedStream = static_cast<HRESULT>(0xA7650249);
  static constexpr HRESULT kWrongStreamIdentifier = static_cast<HRESULT>(0xA765024F);
  static constexpr HRESULT kStreamNotSelected = static_cast<HRESULT>(0xA7650250);
  static constexpr HRESULT kNotVideo = static_cast<HRESULT>(0xA765013E);

  // Waiting samples at which an injector is held back, and for how long.
  static constexpr std::size_t kCapacity = 3;
  static constexpr DWORD kRoomWaitMilliseconds = 1000;

  enum StreamState : int { kStopped = 0, kPaused = 1, kStarted = 2 };

  class CStream;

  CVideoMediaSource();
  virtual ~CVideoMediaSource();

  static HRESULT CreateInstance(CComObject<CVideoMediaSource> **out);

  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT _InternalQueryInterface(REFIID iid, void **out);
  IUnknown *GetIdentity() { return static_cast<IMFMediaSourceEx *>(this); }

  // IMFMediaSource
  HRESULT GetCharacteristics(DWORD *characteristics) override;
  HRESULT CreatePresentationDescriptor(IMFPresentationDescriptor **descriptor) override;
  HRESULT Start(IMFPresentationDescriptor *descriptor, const GUID *time_format,
                const PROPVARIANT *start_position) override;
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Shutdown() override;
  // IMFMediaSourceEx
  HRESULT GetSourceAttributes(IMFAttributes **attributes) override;
  HRESULT GetStreamAttributes(DWORD stream_id, IMFAttributes **attributes) override;
  HRESULT SetD3DManager(IUnknown *manager) override;

  // ---- engine-internal ----
  // The stream's media type and the capture context's device manager, set
  // by the multiplexer before it asks for the presentation descriptor.
  void SetMediaType(IMFMediaType *type);
  void SetDeviceManager(IMFDXGIDeviceManager *manager, UINT token);
  // Builds the presentation descriptor once; hands out a clone. Throws.
  void CreatePresentationDescriptorCore(CComPtr<IMFPresentationDescriptor> &out);
  // One captured frame; never fails. Drops the sample while the stream is
  // stopped or the source shut down.
  void InjectSample(IMFSample *sample);
  // The multiplexer's own extended event (VT_UI4 value) on the source's
  // event queue; nothing once shut down, MF_E_SHUTDOWN from the queue
  // ignored, other failures thrown.
  void QueueExtendedEvent(REFGUID extended_type, UINT32 value);

  // The longest an injector is held back (tests lift it to INFINITE, so
  // that only the room event ends the wait).
  void SetRoomWaitLimit(DWORD milliseconds);

  CStream &GetStream() { return *m_stream; }
  // The serial work queue held (0: none).
  DWORD GetSerialWorkQueue();

 private:
  template <typename>
  friend class CSourceStartOperationT;
  template <typename>
  friend class CSourceStopOperationT;
  template <typename>
  friend class CSourcePauseOperationT;

  // The operations' work, under the lock. The queue is the one the
  // operation was posted to; every start reports the time 0, whatever
  // position it was given.
  void OnStart(IMFPresentationDescriptor *descriptor, const PROPVARIANT &position);
  void OnStop(DWORD queue);
  void OnPause();
  void QueueSourceEvent(MediaEventType type, HRESULT status, const PROPVARIANT *value);
  void ReleaseSerialWorkQueue();
  // Every operation's error entry: MEError with the failure.
  HRESULT ReportError(HRESULT hr);

  CStream *m_stream = nullptr;
  DWORD m_serialQueue = 0;
  CComPtr<IMFMediaType> m_mediaType;
  CComPtr<IMFDXGIDeviceManager> m_deviceManager;
  UINT m_resetToken = 0;
  CComPtr<IMFPresentationDescriptor> m_presentationDescriptor;
  CComPtr<IMFAttributes> m_sourceAttributes;
  DWORD m_roomWait = kRoomWaitMilliseconds;
};

class CVideoMediaSource::CStream : public MF::CMediaEventGeneratorT<CStream, IMFMediaStream>,
                                   public IMFPrimitiveTelemetry {
 public:
  using CLock = CVideoMediaSource::CLock;

  explicit CStream(CVideoMediaSource *owner);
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

  // IMFPrimitiveTelemetry
  HRESULT GetTelemetryTexts(CTelemetryTexts *texts) override;
  BOOL GetTelemetryCounters(UINT32 *values, UINT32 capacity, UINT32 *count) override;

  // For the event generator: the owner's lock and state.
  CVideoMediaSource::CriticalSection &GetCriticalSection() { return m_owner->GetCriticalSection(); }
  HRESULT ShutdownStateLocked() const { return m_owner->ShutdownStateLocked(); }

  // The rest: the caller holds the lock.
  void Activate(IMFStreamDescriptor *descriptor, bool &was_active);
  void SetState(StreamState state) { m_state = state; }
  StreamState GetState() const { return m_state; }
  bool IsActive() const { return m_active; }
  void Inject(IMFSample *sample, HANDLE &wait_for);
  void EmptyQueues();
  void SetRoomEvent();
  void DeliverSamples();
  void QueueStreamEvent(MediaEventType type, HRESULT status, const PROPVARIANT *value);
  void ShutdownStream();
  IMFAttributes *Attributes() { return m_attributes; }

 private:
  struct CRequest {
    CComPtr<IUnknown> token;
    CComPtr<IMFSample> sample;
  };
  void GiveSample(CRequest &request, IMFSample *sample);

  CVideoMediaSource *m_owner;
  CComPtr<IMFAttributes> m_attributes;
  CComPtr<IMFStreamDescriptor> m_descriptor;
  CComPtr<IMFMediaType> m_mediaType;
  bool m_active = false;
  StreamState m_state = kStopped;
  std::deque<CRequest> m_requests;
  std::deque<CComPtr<IMFSample>> m_samples;
  HANDLE m_roomEvent = nullptr;
  std::optional<UINT32> m_lastIndex;
};

}  // namespace DesktopCapture
