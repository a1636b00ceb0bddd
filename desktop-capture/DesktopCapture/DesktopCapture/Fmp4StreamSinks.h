#pragma once
// The stream sinks of the fragmented-MP4 sink: H.264 and HEVC video, and
// AAC audio. Each is an IMFStreamSink with a one-type media type handler,
// an event queue and the engine's telemetry; the sink calls the operations
// of CFmp4MediaSink::CStreamSink under its lock, the media session calls
// IMFStreamSink. Every field is guarded by the parent sink's lock; the
// event queue has its own.
//
// The engine reaches a stream sink's own operations by QueryInterface with
// its class identifier (CLSID_Fmp4H264StreamSink, CLSID_Fmp4HevcStreamSink,
// CLSID_Fmp4AacStreamSink), which answers the CFmp4MediaSink::CStreamSink
// of the object: FromUnknown turns that into the class.
#include <cstddef>
#include <optional>
#include <vector>

#include "DesktopCapture/AccessUnits.h"
#include "DesktopCapture/DataFlowHistory.h"
#include "DesktopCapture/Fmp4Boxes.h"
#include "DesktopCapture/Fmp4MediaSink.h"
#include "DesktopCapture/KeyValueSeiMessageAware.h"
#include "DesktopCapture/MediaSession.h"
#include "DesktopCapture/MfMediaEventGenerator.h"
#include "DesktopCapture/PrimitiveTelemetry.h"

namespace DesktopCapture {

// The last key sample an H.264 stream sink wrote.
struct IH264Fmp4StreamSink : IUnknown {
  static constexpr IID iid = {0x3B0F6E52, 0x6C1D, 0x4A4B, {0x9E, 0x21, 0x57, 0x0D, 0x8A, 0x41, 0xC6, 0x93}};
  // S_FALSE when no key sample was written since the clock started.
  virtual HRESULT GetLastKeyFrameTime(LONGLONG *time) = 0;

 protected:
  ~IH264Fmp4StreamSink() = default;
};

// The operations the sink calls, under its lock; failures are thrown.
class CFmp4MediaSink::CStreamSink : public IUnknown {
 public:
  virtual void Initialize(CFmp4MediaSink *sink, DWORD id, IMFMediaType *type) = 0;
  virtual void Shutdown() = 0;
  virtual DWORD GetIdentifier() = 0;
  virtual GUID GetMajorType() = 0;
  virtual void MarkRemoved() = 0;
  virtual void ValidateMediaType() = 0;
  virtual void OnClockStart() = 0;
  virtual void OnClockRestart() = 0;
  virtual void OnClockPause() = 0;
  virtual void OnClockStop() = 0;
  virtual void PrepareCodecPrivateData(const std::vector<CComPtr<IMFSample>> &pending) = 0;
  virtual void OnInitializationSegmentWritten() = 0;
  // The track's description for the initialization segment (and for the
  // interleaved fragments after it).
  virtual const SFmp4Track &WriteTrack(UINT32 track_id) = 0;
  // One fragment of the per-sample mode.
  virtual void WriteSample(IMFSample *sample) = 0;
  // The interleaved writer's view of the track described last.
  virtual const SFmp4Track &Track() = 0;

  // The sink's restart request (video streams only).
  virtual void RequestRestart() {}

 protected:
  ~CStreamSink() = default;
};

// The media type handler of every stream sink of the fragmented-MP4 and WebM
// sinks: one type, compared with IMFMediaType::IsEqual.
class CFmp4MediaTypeHandler : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IMFMediaTypeHandler {
 public:
  static HRESULT CreateInstance(IMFMediaType *type, CComObject<CFmp4MediaTypeHandler> **out);
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CFmp4MediaTypeHandler, IMFMediaTypeHandler>(this, iid, out);
  }

  HRESULT IsMediaTypeSupported(IMFMediaType *type, IMFMediaType **closest) override;
  HRESULT GetMediaTypeCount(DWORD *count) override;
  HRESULT GetMediaTypeByIndex(DWORD index, IMFMediaType **type) override;
  HRESULT SetCurrentMediaType(IMFMediaType *type) override;
  HRESULT GetCurrentMediaType(IMFMediaType **type) override;
  HRESULT GetMajorType(GUID *major) override;

 protected:
  CFmp4MediaTypeHandler() = default;
  virtual ~CFmp4MediaTypeHandler() = default;

 private:
  MF::CRoCriticalSectionTraits::CriticalSection m_lock;
  CComPtr<IMFMediaType> m_type;
};

// What tells the three stream sinks apart at the common level.
struct CFmp4StreamSinkTraits {
  static constexpr bool kVideo = false;
};
struct CFmp4VideoStreamSinkTraits {
  static constexpr bool kVideo = true;
};

// The common part: IMFStreamSink, the telemetry and the CStreamSink
// operations every stream sink shares.
template <typename Traits>
class CFmp4StreamSinkT : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                         public CFmp4MediaSink::CStreamSink,
                         public MF::CShutdownAwareT<MF::CRoLightCriticalSectionTraits>,
                         public MF::CMediaEventGeneratorT<CFmp4StreamSinkT<Traits>, IMFStreamSink>,
                         public IMFPrimitiveTelemetry {
 public:
  using CLock = typename MF::CShutdownAwareT<MF::CRoLightCriticalSectionTraits>::CLock;
  using CSinkLock = CFmp4MediaSink::CLock;
  using CMediaTypeHandler = CFmp4MediaTypeHandler;

  HRESULT FinalConstruct() { return this->CreateEventQueue(); }

  // IMFStreamSink
  HRESULT GetMediaSink(IMFMediaSink **sink) override;
  HRESULT GetIdentifier(DWORD *id) override;
  HRESULT GetMediaTypeHandler(IMFMediaTypeHandler **handler) override;
  HRESULT ProcessSample(IMFSample *sample) override;
  HRESULT PlaceMarker(MFSTREAMSINK_MARKER_TYPE type, const PROPVARIANT *marker_value,
                      const PROPVARIANT *context) override;
  HRESULT Flush() override;

  // IMFPrimitiveTelemetry
  HRESULT GetTelemetryTexts(CTelemetryTexts *texts) override;
  BOOL GetTelemetryCounters(UINT32 *values, UINT32 capacity, UINT32 *count) override;

  // CStreamSink
  void Initialize(CFmp4MediaSink *sink, DWORD id, IMFMediaType *type) override;
  void Shutdown() override;
  DWORD GetIdentifier() override { return m_id; }
  GUID GetMajorType() override;
  void MarkRemoved() override;
  void ValidateMediaType() override;
  void OnClockStart() override;
  void OnClockRestart() override { QueueStreamEvent(MEStreamSinkStarted); }
  void OnClockPause() override { QueueStreamEvent(MEStreamSinkPaused); }
  void OnClockStop() override { QueueStreamEvent(MEStreamSinkStopped); }
  void PrepareCodecPrivateData(const std::vector<CComPtr<IMFSample>> &) override {}
  void OnInitializationSegmentWritten() override {}
  const SFmp4Track &WriteTrack(UINT32 track_id) override {
    DescribeTrack(track_id);
    return Track();
  }

  // Queues an event without value under the sink lock (MF_E_SHUTDOWN from
  // the queue is no failure).
  void QueueStreamEvent(MediaEventType type) { this->QueueEventOfType(type, S_OK); }

 protected:
  CFmp4StreamSinkT() = default;
  ~CFmp4StreamSinkT() = default;

  // The parent's lock and state with a reference to it, or the failure of
  // every method: MF_E_SHUTDOWN after Shutdown, MF_E_STREAMSINK_REMOVED
  // once removed (unless `removed_too` is false).
  CFmp4MediaSink *Sink() const { return m_sinkObject; }
  // Per-class state that starts again with the clock.
  virtual void ResetForClockStart() {}
  // Reads the track's description from the creation type (failures thrown;
  // at creation they are left for the initialization segment to report).
  virtual void DescribeTrack(UINT32 track_id) = 0;

  CComPtr<IMFMediaSink> m_sink;
  CFmp4MediaSink *m_sinkObject = nullptr;
  DWORD m_id = 0;
  bool m_removed = false;
  CComPtr<IMFMediaType> m_type;
  CComPtr<CComObject<CFmp4MediaTypeHandler>> m_handler;
  LONGLONG m_tickTime = 0;
  UINT32 m_lastSampleIndex = 0;
  bool m_hasLastSampleIndex = false;

 private:
  // The state check of the IMFStreamSink methods, under the sink lock.
  HRESULT CheckLocked() const;
};

// H.264: Annex-B samples, each written as one fragment with the engine's
// telemetry and key/value SEI messages.
class CH264StreamSink : public CFmp4StreamSinkT<CFmp4VideoStreamSinkTraits>,
                        public IKeyValueSeiMessageAware,
                        public IH264Fmp4StreamSink {
 public:
  static CH264StreamSink *FromUnknown(CFmp4MediaSink::CStreamSink *stream) {
    return static_cast<CH264StreamSink *>(stream);
  }
  HRESULT _InternalQueryInterface(REFIID iid, void **out);

  // IKeyValueSeiMessageAware
  HRESULT SetKeyValueSeiMode(int mode) override;
  // IH264Fmp4StreamSink
  HRESULT GetLastKeyFrameTime(LONGLONG *time) override;

  // Engine-internal setters (under the sink lock; each replaces the last).
  void SetSnapshotProvider(IMediaSessionSnapshotKeyValue *provider);
  void SetDataFlowHistory(ICommonDataFlowSink *history);
  void SetTimeScaleFactor(double factor);
  int KeyValueSeiMode();

  void OnClockStop() override;
  void PrepareCodecPrivateData(const std::vector<CComPtr<IMFSample>> &pending) override;
  void WriteSample(IMFSample *sample) override;
  void RequestRestart() override;
  const SFmp4Track &Track() override { return m_state.Track(); }

 protected:
  CH264StreamSink() = default;
  virtual ~CH264StreamSink() = default;
  void ResetForClockStart() override;
  void DescribeTrack(UINT32 track_id) override;

 private:
  SFmp4VideoStreamState m_state;
};

// HEVC: as H.264 without the telemetry message.
class CHevcStreamSink : public CFmp4StreamSinkT<CFmp4VideoStreamSinkTraits>, public IKeyValueSeiMessageAware {
 public:
  static CHevcStreamSink *FromUnknown(CFmp4MediaSink::CStreamSink *stream) {
    return static_cast<CHevcStreamSink *>(stream);
  }
  HRESULT _InternalQueryInterface(REFIID iid, void **out);

  // IKeyValueSeiMessageAware
  HRESULT SetKeyValueSeiMode(int mode) override;

  void SetDataFlowHistory(ICommonDataFlowSink *history);
  void SetTimeScaleFactor(double factor);

  void OnClockStop() override;
  void PrepareCodecPrivateData(const std::vector<CComPtr<IMFSample>> &pending) override;
  void WriteSample(IMFSample *sample) override;
  void RequestRestart() override;
  const SFmp4Track &Track() override { return m_state.Track(); }

 protected:
  CHevcStreamSink() = default;
  virtual ~CHevcStreamSink() = default;
  void ResetForClockStart() override;
  void DescribeTrack(UINT32 track_id) override;

 private:
  SFmp4VideoStreamState m_state;
};

// AAC: raw AAC frames, one fragment each, held back until the video stream
// wrote the initialization segment.
class CAacStreamSink : public CFmp4StreamSinkT<CFmp4StreamSinkTraits> {
 public:
  static CAacStreamSink *FromUnknown(CFmp4MediaSink::CStreamSink *stream) {
    return static_cast<CAacStreamSink *>(stream);
  }
  HRESULT _InternalQueryInterface(REFIID iid, void **out);

  // "AudioSinkAdjustmentTime" in 100-ns units.
  void SetAdjustmentTime(LONGLONG time);

  void WriteSample(IMFSample *sample) override;
  const SFmp4Track &Track() override { return m_state.track; }
  void Shutdown() override;

 protected:
  CAacStreamSink() = default;
  virtual ~CAacStreamSink() = default;
  void DescribeTrack(UINT32 track_id) override;

 private:
  SFmp4AacStreamState m_state;
};

// Makes the stream sink for a media type's subtype (MF_E_INVALIDMEDIATYPE
// for any other than H.264, HEVC and AAC), initialised; the reference is
// handed over.
CFmp4MediaSink::CStreamSink *CreateFmp4StreamSink(CFmp4MediaSink *sink, DWORD id, IMFMediaType *type);

}  // namespace DesktopCapture
