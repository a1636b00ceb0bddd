#pragma once
// COpusEncoderTransform: the engine's audio encoder, an asynchronous Media
// Foundation transform from 16-bit PCM (8, 12, 16, 24 or 48 kHz, mono or
// stereo) to Opus packets over libopus. The multiplexer creates it
// directly, sets the input type and then the output type (Opus, the input's
// rate and channels, optionally the average bytes per second and the
// MF_MT_AUDIO_OPUS_* values), starts the stream and answers each
// METransformNeedInput with one ProcessInput and each METransformHaveOutput
// with one ProcessOutput.
//
// The PCM is cut into frames of a fixed duration on a running timeline that
// starts at 0: a packet's time is the timeline's, not its input's, and a gap
// in the input's times is filled with silence first. Each input is encoded
// by one work item on the transform's serial work queue; the item takes the
// object lock per frame, so packets can be collected while it runs. Each
// packet lives in its own pooled operation until its sample is released.
//
// Choices where the behaviour is open: no packet is marked as a
// discontinuity; a start of stream before both types answers
// MF_E_TRANSFORM_TYPE_NOT_SET and one while streaming MF_E_INVALIDREQUEST;
// an end of stream without a run unlocks no work queue. An input format whose
// block alignment is 0 counts as channels x 2; any other alignment than that
// fails the start with MF_E_INVALIDMEDIATYPE (the frames are interleaved
// 16-bit samples).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "DesktopCapture/AudioFormat.h"
#include "DesktopCapture/DxgiVideoTransform.h"
#include "DesktopCapture/EncoderTransformProtocol.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/ErrorInfo.h"
#include "DesktopCapture/MfCriticalSectionTraits.h"
#include "DesktopCapture/MfMediaEventGenerator.h"
#include "DesktopCapture/MfShutdown.h"
#include "DesktopCapture/MfShutdownAware.h"
#include "DesktopCapture/MfUtilities.h"
#include "DesktopCapture/Pool.h"
#include "win/atl/atlcom.h"
#include "win/mf/mftransform.h"

struct OpusEncoder;

namespace DesktopCapture {

// The output type's own values (UINT32 application and complexity, UINT64
// frame duration in 100 ns).
inline constexpr GUID MF_MT_AUDIO_OPUS_APPLICATION = {0xB45E3673, 0x50AE, 0x4C15, {0xA1, 0xF2, 0x2C, 0xDC, 0x9A, 0x4F, 0x23, 0xFC}};
inline constexpr GUID MF_MT_AUDIO_OPUS_COMPLEXITY = {0x1176A4CE, 0x70E2, 0x424D, {0xA1, 0x4D, 0x9C, 0x59, 0xD7, 0xDC, 0x8A, 0x7C}};
inline constexpr GUID MF_MT_AUDIO_OPUS_FRAMESIZE = {0xC03863C2, 0x1461, 0x423C, {0x8E, 0xDD, 0x90, 0x10, 0xD1, 0x39, 0x7F, 0x39}};

inline constexpr HRESULT kOpusInputNotPcm = EngineFailure(0x0182);      // neither PCM nor extensible
inline constexpr HRESULT kOpusNotStreaming = EngineFailure(0x0410);     // input without pool or queue
inline constexpr HRESULT kOpusNoOperation = EngineFailure(0x0416);      // the pool gave none
// A libopus error code (negative) as an HRESULT: 0xB04F0000 | (code & 0xFFFF).
constexpr HRESULT OpusFailure(int code) {
  return static_cast<HRESULT>(0xB04F0000u | (static_cast<unsigned>(code) & 0xFFFFu));
}

class COpusEncoderTransform : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                              public MF::CShutdownAwareT<MF::CRoLightCriticalSectionTraits>,
                              public MF::CShutdownT<COpusEncoderTransform>,
                              public CEncoderEventGeneratorT<COpusEncoderTransform>,
                              public CEncoderTransformProtocolT<COpusEncoderTransform>,
                              public CComCoClass<COpusEncoderTransform, &CLSID_COpusEncoderTransform> {
  friend class CEncoderTransformProtocolT<COpusEncoderTransform>;

 public:
  using CLock = MF::CShutdownAwareT<MF::CRoLightCriticalSectionTraits>::CLock;

  static constexpr DWORD kPacketCapacity = 4096;  // the largest packet opus_encode may write
  static constexpr std::size_t kInitialOperations = 32;

  // One queued encoding run, and afterwards the buffer of one packet: a
  // pooled work item whose IMFMediaBuffer face is its inline data area. It
  // holds the transform while its run is queued or running.
  class CSampleOperation : public CPoolItemT<CSampleOperation>, public IQueuedOperation {
   public:
    HRESULT _InternalQueryInterface(REFIID iid, void **out);
    void SetOwner(COpusEncoderTransform *owner);
    HRESULT Run() override;
    HRESULT OnError(HRESULT hr) override;
    void ResetPoolItem();

    BYTE *Data() { return m_data; }
    void SetLength(DWORD length) { m_length = length; }
    IMFMediaBuffer *Buffer() { return &m_buffer; }

   protected:
    CSampleOperation() : m_buffer(*this) {}
    virtual ~CSampleOperation() = default;

   private:
    // The buffer face shares the operation's reference count and identity.
    class CBuffer : public IMFMediaBuffer {
     public:
      explicit CBuffer(CSampleOperation &outer) : m_outer(outer) {}
      virtual ~CBuffer() = default;
      HRESULT QueryInterface(REFIID iid, void **out) override;
      ULONG AddRef() override;
      ULONG Release() override;
      HRESULT Lock(BYTE **buffer, DWORD *max_length, DWORD *current_length) override;
      HRESULT Unlock() override { return S_OK; }
      HRESULT GetCurrentLength(DWORD *length) override;
      HRESULT SetCurrentLength(DWORD) override { return S_OK; }
      HRESULT GetMaxLength(DWORD *length) override;

     private:
      CSampleOperation &m_outer;
    };

    void DropOwner();

    CBuffer m_buffer;
    COpusEncoderTransform *m_owner = nullptr;
    CComPtr<IUnknown> m_ownerReference;
    DWORD m_length = 0;
    BYTE m_data[kPacketCapacity] = {};
  };
  using COperationPool = CPoolT<CSampleOperation, CDynamicPoolStrategy>;

  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT _InternalQueryInterface(REFIID iid, void **out);
  IUnknown *GetIdentity() { return static_cast<IMFShutdown *>(this); }

  // IMFShutdown (CShutdownT): ends streaming; the event queue stays open
  // until the object goes (QueueEvent answers MF_E_SHUTDOWN meanwhile).
  void OnShutdown();

  // IMFTransform (the rest from CEncoderTransformProtocolT)
  HRESULT GetStreamLimits(DWORD *input_min, DWORD *input_max, DWORD *output_min, DWORD *output_max) override;
  HRESULT GetInputAvailableType(DWORD stream, DWORD index, IMFMediaType **type) override;
  HRESULT GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType **type) override;
  HRESULT SetInputType(DWORD stream, IMFMediaType *type, DWORD flags) override;
  HRESULT SetOutputType(DWORD stream, IMFMediaType *type, DWORD flags) override;
  HRESULT ProcessEvent(DWORD stream, IMFMediaEvent *event) override;
  HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override;
  HRESULT ProcessInput(DWORD stream, IMFSample *sample, DWORD flags) override;
  HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER *buffers, DWORD *status) override;

  // Whether the pair may be set: PCM to Opus, a rate and channel count
  // libopus takes, 16 bits, equal rate and channels, a bitrate of 500 to
  // 512,000 bit/s when given. A missing attribute's read error is thrown.
  static bool CheckMediaTypes(IMFMediaType *input, IMFMediaType *output);

 protected:
  COpusEncoderTransform() = default;
  virtual ~COpusEncoderTransform() = default;

 private:
  // The status answers, under the lock: a free operation for one more
  // input while streaming; a packet waiting.
  bool AcceptsInput() {
    return m_pendingInputs >= 0 && m_pool && static_cast<std::size_t>(m_pendingInputs) < m_pool->ItemCount();
  }
  bool HasOutputReady() { return !m_outputQueue.empty(); }

  void StartStreaming();
  void StopStreaming();
  void ReleaseCurrentInput();
  // One encoding run (the work item of one input sample).
  void EncodeFrame(CSampleOperation &operation);
  // One turn of a run under the lock; false when the run is over.
  bool EncodeTurn(CSampleOperation &operation, bool &own_buffer_used);
  void QueuePacket(CSampleOperation &buffer, DWORD length);

  CComPtr<IMFAttributes> m_attributes;
  CComPtr<IMFMediaType> m_inputType;
  CComPtr<IMFMediaType> m_outputType;
  CComPtr<CComObject<CSampleOperationCallback>> m_callback;

  // The run.
  UINT64 m_frameDuration = 100'000;
  WAVEFORMATEXTENSIBLE m_inputFormat{};
  OpusEncoder *m_encoder = nullptr;
  WorkQueue m_workQueue;
  CComPtr<CComObject<COperationPool>> m_pool;
  LONG m_pendingInputs = -1;
  LONG m_pendingOutputs = 0;
  CComPtr<IMFSample> m_inputSample;
  CComPtr<IMFMediaBuffer> m_inputBuffer;
  DWORD m_readOffset = 0;
  LONGLONG m_inputTime = 0;
  UINT64 m_frameSize = 0;
  std::vector<BYTE> m_staging;
  bool m_hasStaging = false;  // a frame of 0 bytes is still a staging buffer
  UINT64 m_fill = 0;
  LONGLONG m_runningTime = 0;
  UINT64 m_pendingSilence = 0;
  // Marks the next packet as a clean point and discontinuity; nothing sets
  // it, so the first packet of a run stays unmarked.
  bool m_markNextPacket = false;
  std::deque<CComPtr<IMFSample>> m_outputQueue;
};

}  // namespace DesktopCapture
