#pragma once
// CAudioMediaSource: the media source for audio the host application
// produces itself, with one stream of 16-bit stereo PCM at 48 kHz. The
// multiplexer gives it the outside producer (SetOwner); each start hands the
// producer the stream's sink (IMultiplexerProduceAudioSink), each stop and
// the shutdown tell it to stop. The host's bytes come in whatever PCM format
// the host declared; a format other than the stream's goes through the
// platform's audio resampler. The bytes queue, at most three seconds of
// them, and answer the media session's requests with samples of at most
// 4800 frames, stamped by a frame counter from the start position, never by
// when the bytes came. A pipeline that takes nothing for longer loses the
// oldest frames, counted, and the push that dropped them answers S_FALSE.
//
// No thread and no timer: whichever of a push and a request comes second
// delivers. Start, Stop and Pause post an operation to the source's serial
// work queue. One lock (the source's) guards the source and its stream; the
// stream shares the source's reference count.
#include <cstdint>
#include <deque>
#include <vector>

#include "DesktopCapture/IMultiplexer.h"
#include "DesktopCapture/MediaSourceOperations.h"
#include "DesktopCapture/MfMediaEventGenerator.h"
#include "DesktopCapture/MfOperationQueue.h"
#include "DesktopCapture/MfShutdownAware.h"
#include "win/atl/atlcom.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"
#include "win/mf/mftransform.h"

namespace DesktopCapture {

// Published values the media platform's face does not carry yet.
inline constexpr DWORD MFMEDIASOURCE_CAN_SEEK = 0x2;
inline constexpr DWORD MFMEDIASOURCE_CAN_PAUSE = 0x4;
inline constexpr MediaEventType MESourceSeeked = 203;
inline constexpr MediaEventType MEStreamSeeked = 204;

class CAudioMediaSource : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                          public MF::CShutdownAwareT<MF::CRoCriticalSectionTraits>,
                          public MF::CMediaEventGeneratorT<CAudioMediaSource, IMFMediaSource>,
                          public MF::COperationQueueT<CAudioMediaSource, MF::CRoCriticalSectionTraits> {
 public:
  // Failures of the start operation, reported as the status of its
  // completion event.
  static constexpr HRESULT kNotAudio = static_cast<HRESULT>(0xA76500F0);
  static constexpr HRESULT kNoStreamDescriptor = static_cast<HRESULT>(0xA765031C);
  static constexpr HRESULT kNotOneSelectedStream = static_cast<HRESULT>(0xA765031E);
  static constexpr HRESULT kWrongStreamIdentifier = static_cast<HRESULT>(0xA7650323);
  static constexpr HRESULT kStreamNotSelected = static_cast<HRESULT>(0xA7650324);

  // The stream's format (OutputFormat): PCM, 48,000 Hz, 2 channels, 16 bits.
  static constexpr UINT32 kOutputRate = 48000;
  static constexpr WORD kOutputChannels = 2;
  static constexpr WORD kOutputBits = 16;
  static constexpr WORD kOutputFrameBytes = kOutputChannels * kOutputBits / 8;
  static constexpr DWORD kOutputBytesPerSecond = kOutputRate * kOutputFrameBytes;
  // The most frames in one sample: 100 ms.
  static constexpr UINT32 kMaxSampleFrames = kOutputRate / 10;
  // The most bytes queued for requests: three seconds of the stream's
  // format.
  static constexpr std::size_t kMaxQueuedBytes = 3 * std::size_t{kOutputBytesPerSecond};
  // A WAVEFORMATEXTENSIBLE's extra bytes: the most a format may carry.
  static constexpr WORD kMaxExtraFormatBytes = 22;

  enum : int { kStopped = 0, kStreaming = 2 };

  class CStream;

  CAudioMediaSource();
  virtual ~CAudioMediaSource();

  static HRESULT CreateInstance(CComObject<CAudioMediaSource> **out);
  // The stream's format, as a WAVEFORMATEX.
  static WAVEFORMATEX OutputFormat();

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
  // The producer started with each start; the one held before is released
  // (the same one again changes nothing).
  void SetOwner(IMultiplexerProduce *producer);
  CStream &GetStream() { return *m_stream; }
  // The serial work queue held (0: none).
  DWORD GetSerialWorkQueue();
  // Builds the presentation descriptor once; hands out a clone. Throws.
  void CreatePresentationDescriptorCore(CComPtr<IMFPresentationDescriptor> &out);

 private:
  template <typename>
  friend class CSourceStartOperationT;
  template <typename>
  friend class CSourceStopOperationT;
  template <typename>
  friend class CSourcePauseOperationT;

  // The operations' steps, under the lock.
  void OnStart(IMFPresentationDescriptor *descriptor, const PROPVARIANT &position);
  void StartCore(IMFPresentationDescriptor *descriptor, const PROPVARIANT &value, MediaEventType stream_event);
  void OnStop(DWORD queue);
  void OnPause();
  void QueueSourceEvent(MediaEventType type, HRESULT status, const PROPVARIANT *value);
  HRESULT ReportError(HRESULT hr);
  // The serial queue for an operation: the one held, or a new one when no
  // start made one yet.
  DWORD OperationQueue();
  void ReleaseSerialWorkQueue();

  CStream *m_stream = nullptr;
  CComPtr<IMultiplexerProduce> m_producer;
  CComPtr<IMFPresentationDescriptor> m_presentationDescriptor;
  LONGLONG m_startPosition = 0;
  DWORD m_serialQueue = 0;
};

class CAudioMediaSource::CStream : public MF::CMediaEventGeneratorT<CAudioMediaSource::CStream, IMFMediaStream>,
                                   public IMultiplexerProduceAudioSink {
 public:
  using CLock = CAudioMediaSource::CLock;

  explicit CStream(CAudioMediaSource *owner);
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

  // IMultiplexerProduceAudioSink: the host's format (a WAVEFORMATEX with up
  // to 22 extra bytes) and its bytes in that format. PushData answers
  // S_FALSE when the queue was full and its oldest frames made room.
  HRESULT SetFormat(const void *format) override;
  HRESULT PushData(ULONG flags, const BYTE *data, ULONG length) override;

  // For the event generator: the owner's lock and state.
  CAudioMediaSource::CriticalSection &GetCriticalSection() { return m_owner->GetCriticalSection(); }
  HRESULT ShutdownStateLocked() const { return m_owner->ShutdownStateLocked(); }

  IMultiplexerProduceAudioSink *Sink() { return this; }

  // The rest: the caller holds the lock.
  void StartStream(IMFStreamDescriptor *descriptor);
  bool IsPrepared() const { return m_prepared; }
  void SetStreaming(int state) { m_streaming = state; }
  // The frame counter at a start position (100 ns), rounded up to a whole
  // frame.
  void SetPosition(LONGLONG start_position);
  void EmptyQueues();
  void DeliverSamples();
  void QueueStreamEvent(MediaEventType type, HRESULT status, const PROPVARIANT *value);
  void ShutdownStream();
  void SetAudioFormat(const WAVEFORMATEX &format);
  // Whether older frames were dropped to make room.
  bool PushAudioData(BYTE flags, const BYTE *data, ULONG length);
  std::size_t QueuedBytes() const { return m_queuedBytes; }
  // Frames dropped from a full queue since the stream was made.
  std::uint64_t DroppedFrames() const { return m_droppedFrames; }

 private:
  struct CBlock {
    BYTE flags = 0;
    std::vector<BYTE> bytes;
    std::size_t offset = 0;  // bytes before it were delivered
    std::size_t Size() const { return bytes.size() - offset; }
  };

  const WAVEFORMATEX &InputFormat() const { return *reinterpret_cast<const WAVEFORMATEX *>(m_inputFormat); }
  void SetInputFormat(const WAVEFORMATEX &format);
  void CreateConverter(const WAVEFORMATEX &input, CComPtr<IMFTransform> &out) const;
  // Each answers whether older frames were dropped to make room.
  bool DrainConverter();
  bool QueueBlock(CBlock block);

  CAudioMediaSource *m_owner;
  CComPtr<IMFStreamDescriptor> m_descriptor;
  CComPtr<IMFMediaType> m_mediaType;
  alignas(8) BYTE m_inputFormat[sizeof(WAVEFORMATEXTENSIBLE)] = {};
  CComPtr<IMFTransform> m_converter;
  LONGLONG m_converterTime = 0;
  bool m_prepared = false;
  int m_streaming = kStopped;
  // Frames from time 0 to the next sample; 64 bits, so a long run never
  // wraps the time line.
  std::uint64_t m_position = 0;
  std::deque<CComPtr<IUnknown>> m_requests;
  std::deque<CBlock> m_blocks;
  std::size_t m_queuedBytes = 0;  // what the blocks still hold
  std::uint64_t m_droppedFrames = 0;
};

}  // namespace DesktopCapture
