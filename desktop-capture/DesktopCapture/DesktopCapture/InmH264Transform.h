#pragma once
// CInmEncoderTransform: the engine's H.264 encoder on Intel adapters, an
// asynchronous Media Foundation transform over Intel's media runtime. It
// takes Direct3D 11 frames (NV12, or BGRA as ARGB32/RGB32, converted by the
// runtime's VPP when the encoder does not take them) and hands out H.264
// access units. The client gives it the device manager of an Intel adapter,
// codec values, the output type and the input type, unlocks it, starts the
// stream and answers each METransformNeedInput with one ProcessInput and each
// METransformHaveOutput with one ProcessOutput.
//
// Every accepted frame, drain request and format change is a frame slot, in
// input order. The pump (on the transform's serial work queue, after every
// frame and every 1 ms while slots exist) submits to VPP and the encoder and
// synchronises with a wait of 0; a busy or unfinished runtime ends the stage
// until the next run. An output goes to the oldest slot waiting for one, so
// frames leave in input order.
//
// Where it differs from the engine it is modelled on: a start of stream drops
// the slots an earlier stream left (a drain's slot at the head, frames a
// flush or end of stream left inside); a positive warning from a submission
// other than MFX_WRN_DEVICE_BUSY counts as a frame inside the runtime (its
// result is passed on when synchronised); a drain completes only once every
// output was announced, format changes included; a null output type clears
// the type and closes the encoder.
//
// Operations come from pools made at each start of stream: 64 sample
// operations (one per queued run of the pump; with all 64 out a frame queues
// no run, as those runs and the timer pump it anyway) and 32 encode
// operations. An encode operation is its output sample's media buffer, so a
// client holding 32 outputs makes the next encode wait until it lets one go.
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "DesktopCapture/EncoderTransformShell.h"
#include "DesktopCapture/InmConfiguration.h"
#include "DesktopCapture/KeyedMutexLockMap.h"
#include "DesktopCapture/MfAsyncCallback.h"
#include "DesktopCapture/Pool.h"

namespace DesktopCapture {

inline constexpr HRESULT kInmProcessingModeWhileStreaming = EngineFailure(0x0BE9);
inline constexpr HRESULT kInmInputWhileNotStreaming = EngineFailure(0x0B2F);
inline constexpr HRESULT kInmOutputWithoutSlot = EngineFailure(0x0B60);
inline constexpr HRESULT kInmOutputNotReady = EngineFailure(0x0B62);
inline constexpr HRESULT kInmNotConfigured = static_cast<HRESULT>(0x80040227);
inline constexpr HRESULT kInmNoOperation = EngineFailure(0x0880);

class CInmEncoderTransform
    : public CEncoderTransformShellT<CInmEncoderTransform, CEncoderTransformProtocolT<CInmEncoderTransform>>,
      public IInmEncoderTransform,
      public CInmEncoderCore {
  friend class CEncoderTransformProtocolT<CInmEncoderTransform>;

 public:
  using CActivate = CEncoderActivateT<CInmEncoderTransform>;
  // An activation object whose MFT_TRANSFORM_CLSID_Attribute names this class.
  static HRESULT CreateActivate(IMFActivate **out);

  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return QueryShellInterface<IInmEncoderTransform>(iid, out, CLSID_CInmEncoderTransform);
  }

  // The shell's stop work at Shutdown.
  void StopWork();

  // IInmEncoderTransform: the video processing mode (non-zero: input that
  // is not NV12 always goes through VPP).
  HRESULT SetOption(int mode) override;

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

  // One pooled encode operation: the runtime's bitstream, and the output
  // sample's media buffer once the frame is out. It goes back to its pool
  // when the last holder but the pool lets go.
  class CEncOperation : public CPoolItemT<CEncOperation>, public IMFMediaBuffer {
   public:
    HRESULT _InternalQueryInterface(REFIID iid, void **out) {
      return AtlQueryInterfaces<CEncOperation, IMFMediaBuffer>(this, iid, out);
    }
    HRESULT Lock(BYTE **data, DWORD *max_length, DWORD *current_length) override;
    HRESULT Unlock() override { return S_OK; }
    HRESULT GetCurrentLength(DWORD *length) override;
    HRESULT SetCurrentLength(DWORD length) override;
    HRESULT GetMaxLength(DWORD *length) override;

    // Capacity 5/4 of size when that exceeds 64 KiB, else 64 KiB; a new
    // capacity reallocates (32-byte aligned data) and empties the stream.
    void EnsureCapacity(std::uint32_t size);
    // Back in the pool: no data, no sync point, nothing of the last frame.
    void ResetPoolItem();

    mfxEncodeCtrl control{};
    mfxFrameSurface1 surface{};
    bool hasSurface = false;
    mfxBitstream bitstream{};
    // Attached to the bitstream in key/value mode when the runtime has it.
    mfxExtAVCEncodedFrameInfo frameInfo{};
    mfxExtBuffer *extensions[1] = {};
    mfxSyncPoint sync = nullptr;
    mfxStatus status = MFX_WRN_IN_EXECUTION;

   protected:
    CEncOperation() = default;
    virtual ~CEncOperation() = default;

   private:
    std::vector<std::uint8_t> m_storage;
  };

 protected:
  CInmEncoderTransform() : CInmEncoderCore(m_codecApi, m_deviceManager) {}
  ~CInmEncoderTransform() override = default;

 private:
  using CCallback = MF::CAsyncCallbackT<CInmEncoderTransform>;

  // One VPP operation over one output surface of VPP's allocation.
  struct CProOperation {
    mfxFrameSurface1 input{};
    mfxFrameSurface1 output{};
    mfxSyncPoint sync = nullptr;
    mfxStatus status = MFX_WRN_IN_EXECUTION;
    bool inUse = false;
  };
  using CProOperationPtr = std::shared_ptr<CProOperation>;
  using CEncOperationPtr = CComPtr<CComObject<CEncOperation>>;
  using CEncOperationPool = CPoolT<CEncOperation, CStaticPoolStrategy>;

  // One queued run of the pump; it holds the transform while it is out.
  class CSampleOperation : public CPoolItemT<CSampleOperation>, public IUnknown {
   public:
    HRESULT _InternalQueryInterface(REFIID iid, void **out) {
      return QueryInterfaceUnknownOnly(static_cast<IUnknown *>(this), iid, out);
    }
    void ResetPoolItem() { owner.Release(); }
    CComPtr<IUnknown> owner;

   protected:
    CSampleOperation() = default;
    virtual ~CSampleOperation() = default;
  };
  using CSampleOperationPool = CPoolT<CSampleOperation, CStaticPoolStrategy>;

  struct CSlot {
    LONGLONG sampleTime = 0;
    CComPtr<IMFMediaType> newInputType;
    CComPtr<IMFAttributes> newParameters;
    CComPtr<IMFSample> inputSample;
    CKeyedMutexLockMap::CItemPtr lock;
    BYTE queryState = 0;  // 2 bits per GPU query of the frame, key/value mode only
    // Trace times, key/value mode only: processing set up, submitted,
    // synchronised; encode set up, submitted, synchronised. taken: a bit each.
    LONGLONG times[6] = {};
    BYTE taken = 0;
    mfxStatus processingDrain = MFX_WRN_DEVICE_BUSY;  // 2 while a drain before a reset is pending
    mfxStatus encodeDrain = MFX_WRN_DEVICE_BUSY;
    bool processingReset = false;  // VPP already reset for this slot's type
    bool encoderReset = false;     // the encoder already reset for this slot
    CProOperationPtr processing;
    mfxStatus processingStatus = MFX_WRN_DEVICE_BUSY;  // 2: not yet submitted
    CEncOperationPtr encode;
    mfxStatus encodeStatus = MFX_WRN_DEVICE_BUSY;
    CComPtr<IMFMediaType> newOutputType;
    bool changeReported = false;
    CComPtr<IMFSample> outputSample;
    bool ready = false;
  };
  using CSlots = std::list<CSlot>;

  bool AcceptsInput() { return m_needInput > 0; }
  bool HasOutputReady() { return m_haveOutput > 0; }
  bool IsStreaming() const { return m_workQueue != 0; }

  void OnStartOfStream();
  void OnEndOfStream();
  void CloseTransformEncoder();
  void RefreshProcessingPool();
  void AcceptFrame(IMFSample *sample);
  void QueueSampleOperation();
  void ScheduleTimer();
  void RequestInputIfRoom();
  void OnWork(IMFAsyncCallback *callback, IMFAsyncResult *result);
  void OnTimer(IMFAsyncCallback *callback, IMFAsyncResult *result);
  void ReportFailure(HRESULT failure);
  // The drain's completion once every output is announced.
  void CompleteDrainWhenDone();

  void Pump();
  bool RunProcessing();
  bool SyncProcessing();
  bool RunEncoding();
  bool CollectOutputs();
  void ResetProcessing(CSlot &slot);
  CProOperationPtr AcquireProcessingOperation();
  static void ReleaseProcessingOperation(CProOperationPtr &operation);
  // The input texture of a slot as a surface of `info`, its keyed mutex held.
  void InputSurface(CSlot &slot, const mfxFrameInfo &info, mfxFrameSurface1 &surface);
  CEncOperationPtr NewEncodeOperation();
  void ReadGpuQueryState(CSlot &slot);
  void TakeTime(CSlot &slot, int which);
  // The input's key/value bytes and this transform's entries for the output
  // of `slot`, encoded by `operation`.
  void AppendKeyValueEntries(CSlot &slot, const CEncOperation &operation);

  static constexpr std::size_t kEncodeOperations = 32;
  static constexpr std::size_t kSampleOperations = 64;
  void ReleasePools();
  CComPtr<CComObject<CEncOperationPool>> m_encodePool;
  CComPtr<CComObject<CSampleOperationPool>> m_samplePool;
  CSlots m_slots;
  std::vector<CProOperationPtr> m_processingPool;
  std::uint64_t m_poolGeneration = 0;
  CKeyedMutexLockMap m_keyedMutexLocks;
  CComPtr<CComObject<CCallback>> m_workCallback;
  CComPtr<CComObject<CCallback>> m_timerCallback;
  MFWORKITEM_KEY m_timerKey = 0;
  bool m_inputChanged = false;
  CComPtr<IMFAttributes> m_pendingParameters;
  LONG m_needInput = -1;
  LONG m_haveOutput = 0;
};

}  // namespace DesktopCapture
