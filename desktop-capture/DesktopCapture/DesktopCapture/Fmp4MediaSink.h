#pragma once
// CFmp4MediaSink: the engine's media sink that writes encoded H.264 or HEVC
// video and AAC audio as one fragmented MP4 stream to the byte stream the
// multiplexer attaches, one write request at a time. The stream sinks
// (Fmp4StreamSinks.h) make the bytes; the sink owns what they share: the
// stream list, the fragment counter, the write mode, the byte stream and
// the key/value stream (KeyValueStream.h).
//
// Locks: the write lock serialises whole fragments across the streams (the
// fragment counter and the byte stream are shared), the sink lock guards
// every field of the sink and of its stream sinks; the write lock is always
// taken first.
//
// Each stream sink holds a counted reference to the sink and the sink one to
// each stream sink until Shutdown lets go of the streams.
#include <cstddef>
#include <vector>

#include "DesktopCapture/ByteStream.h"
#include "DesktopCapture/Fmp4Boxes.h"
#include "DesktopCapture/MfCriticalSectionTraits.h"
#include "DesktopCapture/MfShutdownAware.h"
#include "win/atl/atlcom.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"
#include "win/mf/mfidl.h"

namespace DesktopCapture {

inline constexpr CLSID CLSID_Fmp4H264StreamSink = {0x5A47D540, 0xE792, 0x4085, {0xA5, 0xF4, 0x9E, 0x9F, 0x19, 0x88, 0x68, 0x7A}};
inline constexpr CLSID CLSID_Fmp4HevcStreamSink = {0xF0523D9E, 0xB7DC, 0x47E7, {0x81, 0x12, 0x9A, 0x2D, 0x38, 0xD8, 0xB5, 0x6F}};
inline constexpr CLSID CLSID_Fmp4AacStreamSink = {0x9B6CE7FE, 0xEFC5, 0x412B, {0x94, 0x37, 0x5A, 0x1A, 0x1C, 0x76, 0x5A, 0xE5}};

// PlaceMarker: a tick whose value is not VT_I8.
inline constexpr HRESULT kFmp4TickNotI8 = static_cast<HRESULT>(0xA7650288);

// The sink's byte-stream attach for callers that hold only its IUnknown.
struct IMediaSinkByteStream : IDispatch {
  static constexpr IID iid = {0x16C9F73D, 0x3EA7, 0x4BD1, {0xB4, 0xCC, 0x47, 0xAB, 0xC0, 0x20, 0x3F, 0xBE}};
  // E_NOINTERFACE for null or an object that is no IMFByteStream.
  virtual HRESULT AttachByteStream(IUnknown *byte_stream) = 0;

 protected:
  ~IMediaSinkByteStream() = default;
};
inline constexpr IID IID_IMediaSinkByteStream = IMediaSinkByteStream::iid;

class CFmp4MediaSink : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                       public MF::CShutdownAwareT<MF::CRoCriticalSectionTraits>,
                       public IMFMediaSink,
                       public IMFClockStateSink,
                       public IDispatchImpl<IMediaSinkByteStream, &IID_IMediaSinkByteStream>,
                       private IFmp4FragmentTarget {
 public:
  class CKeyValueStream;
  class CStreamSink;

  // The write modes: per sample from the first OnClockStart on; before it
  // the samples of all streams are collected and interleaved.
  static constexpr UINT32 kWriteModePerSample = 1;
  static constexpr UINT32 kWriteModeInterleaved = 2;

  CFmp4MediaSink();
  virtual ~CFmp4MediaSink();

  static HRESULT CreateInstance(CComObject<CFmp4MediaSink> **out);
  // The sink behind an IUnknown that answered CLSID_Fmp4MediaSink.
  static CFmp4MediaSink *FromUnknown(IUnknown *unknown) {
    return static_cast<CFmp4MediaSink *>(static_cast<IMFMediaSink *>(unknown));
  }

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

  // ---- engine-internal ----
  // Replaces the byte stream and its internal write interface (queried
  // from it; null when it has none). Null detaches both.
  void SetByteStream(IMFByteStream *byte_stream);
  // Creates the key/value stream the video streams append to, stores it
  // and returns it with a reference.
  HRESULT CreateKeyValueStream(CKeyValueStream **stream);
  // The first stream's next clean point starts a new initialization
  // segment, numbering and time base.
  HRESULT RestartVideoStream();

  // ---- for the stream sinks ----
  MF::CRoCriticalSectionTraits::CriticalSection &GetWriteLock() { return m_writeLock; }
  // Under both locks.
  bool IsInterleavedLocked() const { return m_writeMode == kWriteModeInterleaved; }
  // Under both locks: the interleaved writer's step for one sample.
  void ProcessInterleavedLocked(CStreamSink *stream, IMFSample *sample);
  IFmp4FragmentTarget &FragmentTarget() { return *this; }

 private:
  struct SStreamEntry {
    CComPtr<CStreamSink> stream;
    std::vector<CComPtr<IMFSample>> pending;
    std::size_t ready = 0;  // k of the interleaved writer
  };

  // IFmp4FragmentTarget (under both locks)
  UINT32 &FragmentCounter() override { return m_fragmentCounter; }
  bool IsInterleaved() const override { return m_writeMode == kWriteModeInterleaved; }
  std::size_t VideoStreamCount() const override;
  void WriteInitializationSegment() override;
  void Write(const SWriteRequest &request) override;
  bool HasKeyValueStream() const override;
  void AppendKeyValueBytes(const BYTE *bytes, std::size_t length) override;

  // Under the sink lock.
  SStreamEntry *FindStream(DWORD id, std::size_t *index = nullptr);

  CComPtr<IMFByteStream> m_byteStream;
  CComPtr<IInternalByteStream> m_internalByteStream;
  CComPtr<CKeyValueStream> m_keyValueStream;
  std::vector<SStreamEntry> m_streams;
  CComPtr<IMFPresentationClock> m_clock;
  UINT32 m_writeMode = kWriteModeInterleaved;
  MF::CRoCriticalSectionTraits::CriticalSection m_writeLock;
  UINT32 m_fragmentCounter = 1;
};

}  // namespace DesktopCapture
