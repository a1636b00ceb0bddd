#pragma once
// CRawMediaSink: the container-less media sink with one stream sink
// (CRawMediaSink::CStreamSink). Every sample becomes one write request to
// the attached byte stream; H.264 from start-code form into 4-byte
// big-endian lengths, every other format byte for byte.
//
// The stream sink holds a counted reference to its sink and the sink one to
// the stream sink; Shutdown drops the stream sink's, so the pair can go.
#include <cstddef>
#include <vector>

#include "DesktopCapture/ByteStream.h"
#include "DesktopCapture/MfMediaEventGenerator.h"
#include "DesktopCapture/MfShutdownAware.h"
#include "win/atl/atlcom.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"
#include "zp/large_memory.hpp"

namespace DesktopCapture {

class CRawMediaSink : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                      public MF::CShutdownAwareT<MF::CRoCriticalSectionTraits>,
                      public IMFMediaSink,
                      public IMFClockStateSink {
 public:
  // A sample of more NAL units than the boundary table holds.
  static constexpr HRESULT kTooManyNalUnits = static_cast<HRESULT>(0xA7650F34);
  static constexpr std::size_t kMaximalNalUnits = 64;

  class CStreamSink;

  CRawMediaSink() = default;
  virtual ~CRawMediaSink() = default;

  static HRESULT CreateInstance(CComObject<CRawMediaSink> **out);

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

  // The multiplexer's attach: the output, and its internal write interface
  // when it has one (either may be null).
  void AttachByteStream(IMFByteStream *stream);

  // H.264 from start-code form into length-prefixed form: each NAL unit's
  // payload length (4 bytes, big-endian) and the payload. Bytes before the
  // first start code are dropped; none gives an empty output. More than
  // kMaximalNalUnits throws kTooManyNalUnits.
  static void RewriteStartCodes(const BYTE *data, std::size_t length, zp::LargeBytes &out);

 private:
  // Under the lock.
  void WriteSample(IMFSample *sample);
  void StartStreamSink();

  CComPtr<IMFByteStream> m_byteStream;
  CComPtr<IInternalByteStream> m_internalByteStream;
  CComPtr<CComObject<CStreamSink>> m_streamSink;
  CComPtr<IMFPresentationClock> m_clock;
};

class CRawMediaSink::CStreamSink : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                                   public MF::CShutdownAwareT<MF::CRoCriticalSectionTraits>,
                                   public MF::CMediaEventGeneratorT<CStreamSink, IMFStreamSink> {
 public:
  CStreamSink() = default;
  virtual ~CStreamSink() = default;

  HRESULT FinalConstruct();
  HRESULT _InternalQueryInterface(REFIID iid, void **out);

  // IMFStreamSink
  HRESULT GetMediaSink(IMFMediaSink **sink) override;
  HRESULT GetIdentifier(DWORD *id) override;
  HRESULT GetMediaTypeHandler(IMFMediaTypeHandler **handler) override;
  HRESULT ProcessSample(IMFSample *sample) override;
  HRESULT PlaceMarker(MFSTREAMSINK_MARKER_TYPE type, const PROPVARIANT *marker_value,
                      const PROPVARIANT *context) override;
  HRESULT Flush() override;

  void SetOwner(CRawMediaSink *owner);
  // The sink's shutdown: no owner any more, the event queue ended.
  void Detach();
  // Under the sink's lock.
  void SetSubtype(const GUID &subtype) { m_subtype = subtype; }
  const GUID &GetSubtype() const { return m_subtype; }
  IMFMediaTypeHandler *Handler() { return m_handler; }

 private:
  // The owner with a reference, or the failure every method answers.
  HRESULT TakeOwner(CComPtr<IMFMediaSink> &owner);

  CComPtr<IMFMediaSink> m_owner;
  bool m_removed = false;
  CComPtr<IMFMediaTypeHandler> m_handler;
  GUID m_subtype = GUID_NULL;
};

}  // namespace DesktopCapture
