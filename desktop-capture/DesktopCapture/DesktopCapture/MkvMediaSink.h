#pragma once
// CMkvMediaSink: the media sink at the end of the "Opus" audio branch. It
// writes the Opus packets of its one stream sink (COpusStreamSink) as a WebM
// stream with one audio track into the byte stream the multiplexer
// attaches. libwebm's muxer does the Matroska writing into a memory writer
// (CMkvWriter); after every sample, and once more when the segment is
// finalised, the writer's bytes go to the byte stream.
//
// Locks: the sink's lock guards the sink, its stream sinks and the segment;
// the writer's lock its buffer; the flush lock keeps the byte-stream writes
// in the order the muxer made the bytes (a sample's flush runs outside the
// sink's lock). Order: sink, flush, writer.
//
// Each stream sink holds a counted reference to the sink and the sink one to
// each stream sink until Shutdown lets go of the streams.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "DesktopCapture/Fmp4MediaSink.h"
#include "DesktopCapture/MfCriticalSectionTraits.h"
#include "DesktopCapture/MfMediaEventGenerator.h"
#include "DesktopCapture/MfShutdownAware.h"
#include "mkvmuxer/mkvmuxer.h"
#include "win/atl/atlcom.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"
#include "win/mf/mfidl.h"

namespace DesktopCapture {

inline constexpr CLSID CLSID_MkvMediaSink = {0x50812517, 0x3025, 0x418B, {0xAC, 0x86, 0x22, 0x8F, 0xF2, 0xF9, 0x33, 0xE7}};

class CFmp4MediaTypeHandler;

class CMkvMediaSink : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                      public MF::CShutdownAwareT<MF::CRoCriticalSectionTraits>,
                      public IMFMediaSink,
                      public IMFClockStateSink,
                      public IDispatchImpl<IMediaSinkByteStream, &IID_IMediaSinkByteStream> {
 public:
  // A stream sink started without a media type.
  static constexpr HRESULT kNoMediaType = static_cast<HRESULT>(0xA765025A);
  // The muxer could not take a sample's bytes as a frame.
  static constexpr HRESULT kFrameNotInitialized = static_cast<HRESULT>(0xA7650247);
  // The OpusHead of the track's codec private data.
  static constexpr std::size_t kOpusHeadSize = 20;

  class CMkvWriter;
  class COpusStreamSink;

  CMkvMediaSink();
  virtual ~CMkvMediaSink();

  static HRESULT CreateInstance(CComObject<CMkvMediaSink> **out);

  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT _InternalQueryInterface(REFIID iid, void **out);
  IUnknown *GetIdentity() { return static_cast<IMFMediaSink *>(this); }

  // IMFMediaSink
  HRESULT GetCharacteristics(DWORD *characteristics) override;
  HRESULT AddStreamSink(DWORD id, IMFMediaType *type, IMFStreamSink **sink) override;
  HRESULT RemoveStreamSink(DWORD id) override;
  HRESULT GetStreamSinkCount(DWORD *count) override;
  HRESULT GetStreamSinkByIndex(DWORD index, IMFStreamSink **sink) override;
  HRESULT GetStreamSinkById(DWORD id, IMFStreamSink **sink) override;
  HRESULT SetPresentationClock(IMFPresentationClock *clock) override;
  HRESULT GetPresentationClock(IMFPresentationClock **clock) override;
  HRESULT Shutdown() override;

  // IMFClockStateSink (the clock times are not used)
  HRESULT OnClockStart(MFTIME system_time, LONGLONG start_offset) override;
  HRESULT OnClockStop(MFTIME system_time) override;
  HRESULT OnClockPause(MFTIME system_time) override;
  HRESULT OnClockRestart(MFTIME system_time) override;
  HRESULT OnClockSetRate(MFTIME system_time, float rate) override;

  // IMediaSinkByteStream
  HRESULT AttachByteStream(IUnknown *byte_stream) override;
  // The same without the query; null detaches.
  void SetByteStream(IMFByteStream *byte_stream);

  // The OpusHead for a channel count and input sample rate (pre-skip 0).
  static std::vector<BYTE> OpusHead(UINT32 channels, UINT32 sample_rate);

 private:
  enum class ESegmentState { kIdle, kOpen, kFinalized };

  // Under the sink's lock.
  COpusStreamSink *FindStream(DWORD id, std::size_t *index = nullptr);
  void StartLocked();
  // Finalises an open segment (once) and hands the muxer's last bytes to
  // the byte stream before the writer lets go of it.
  void FinalizeLocked();
  // A sample of a stream sink into the open segment (failures thrown).
  // False when the sample was dropped: the run has ended.
  bool WriteSampleLocked(COpusStreamSink *stream, IMFSample *sample);
  // The writer's pending bytes to its byte stream.
  HRESULT FlushWriter();

  CComPtr<IMFByteStream> m_byteStream;
  std::vector<CComPtr<CComObject<COpusStreamSink>>> m_streams;
  CComPtr<IMFPresentationClock> m_clock;
  std::unique_ptr<CMkvWriter> m_writer;
  std::unique_ptr<mkvmuxer::Segment> m_segment;
  ESegmentState m_segmentState = ESegmentState::kIdle;
  MF::CRoCriticalSectionTraits::CriticalSection m_flushLock;
};

// The muxer's output: a growing memory buffer, flushed by the sink into the
// byte stream it was given at start. It cannot seek, so the muxer writes a
// live stream (sizes left unknown, nothing patched afterwards).
class CMkvMediaSink::CMkvWriter : public mkvmuxer::IMkvWriter {
 public:
  static constexpr std::size_t kInitialCapacity = 32768;
  static constexpr std::size_t kGrowthStep = 8192;

  CMkvWriter() = default;
  ~CMkvWriter() override = default;

  // mkvmuxer::IMkvWriter
  mkvmuxer::int32 Write(const void *buffer, mkvmuxer::uint32 length) override;
  mkvmuxer::int32 Position(mkvmuxer::int64 position) override;
  mkvmuxer::int64 Position() const override;
  bool Seekable() const override;
  void ElementStartNotify(mkvmuxer::uint64 element_id, mkvmuxer::int64 position) override;

  // Takes the byte stream and a fresh buffer; nothing pending, position 0
  // (failures thrown).
  void Start(IMFByteStream *byte_stream);
  void DropByteStream();
  // The pending bytes to the byte stream; the write itself runs outside the
  // writer's lock. S_OK when nothing is pending or no byte stream is held.
  HRESULT Flush();
  // E_OUTOFMEMORY once a write could not grow the buffer (then cleared).
  HRESULT TakeFailure();

 private:
  mutable MF::CRoLightCriticalSectionTraits::CriticalSection m_lock;
  CComPtr<IMFByteStream> m_byteStream;
  std::size_t m_capacity = 0;
  std::unique_ptr<BYTE[]> m_buffer;
  std::size_t m_pending = 0;
  std::uint64_t m_position = 0;
  HRESULT m_failure = S_OK;
};

class CMkvMediaSink::COpusStreamSink : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                                       public MF::CShutdownAwareT<MF::CRoLightCriticalSectionTraits>,
                                       public MF::CMediaEventGeneratorT<COpusStreamSink, IMFStreamSink> {
 public:
  COpusStreamSink() = default;
  virtual ~COpusStreamSink() = default;

  HRESULT FinalConstruct() { return CreateEventQueue(); }
  HRESULT _InternalQueryInterface(REFIID iid, void **out);

  // IMFStreamSink
  HRESULT GetMediaSink(IMFMediaSink **sink) override;
  HRESULT GetIdentifier(DWORD *id) override;
  HRESULT GetMediaTypeHandler(IMFMediaTypeHandler **handler) override;
  HRESULT ProcessSample(IMFSample *sample) override;
  HRESULT PlaceMarker(MFSTREAMSINK_MARKER_TYPE type, const PROPVARIANT *marker_value,
                      const PROPVARIANT *context) override;
  HRESULT Flush() override;

  // ---- for the sink, under its lock (failures thrown) ----
  void Initialize(CMkvMediaSink *owner, DWORD id, IMFMediaType *type);
  DWORD Identifier() const { return m_id; }
  GUID MajorType() const;
  // RemoveStreamSink: every method answers MF_E_STREAMSINK_REMOVED.
  void MarkRemoved();
  // The sink's Shutdown: every method answers MF_E_SHUTDOWN, the event
  // queue ends.
  void Shutdown();
  void CheckMediaType();
  // Adds the Opus track to the segment and asks for the first samples.
  void Start(mkvmuxer::Segment &segment);
  void Restart() { QueueEventOfType(MEStreamSinkStarted, S_OK); }
  void Pause() { QueueEventOfType(MEStreamSinkPaused, S_OK); }
  void Stop() { QueueEventOfType(MEStreamSinkStopped, S_OK); }
  std::uint64_t TrackNumber() const { return m_trackNumber; }

 private:
  // The state checks every IMFStreamSink method makes first, under the
  // sink's lock: the sink shut down, then this stream sink removed.
  HRESULT CheckOwnerLocked() const;

  CComPtr<IMFMediaSink> m_owner;
  CMkvMediaSink *m_sink = nullptr;
  DWORD m_id = 0;
  CComPtr<IMFMediaType> m_type;
  CComPtr<IMFMediaTypeHandler> m_handler;
  bool m_removed = false;
  std::uint64_t m_trackNumber = 0;
  mkvmuxer::AudioTrack *m_track = nullptr;
};

}  // namespace DesktopCapture
