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
// the type and closes the encoder. Encode operations are made per frame and
// counted (at most 32 live, as the engine's pool of 32: a client holding 32
// outputs blocks the next encode) rather than reused; sample operations are
// plain work items. The key/value entries and the GPU query state are not
// written.
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <memory>
#include <vector>

#include "DesktopCapture/EncoderTransformShell.h"
#include "DesktopCapture/InmConfiguration.h"
#include "DesktopCapture/KeyedMutexLockMap.h"
#include "DesktopCapture/MfAsyncCallback.h"

namespace DesktopCapture {

inline constexpr HRESULT kInmProcessingModeWhileStreaming = EngineFailure(0x0BE9);
inline constexpr HRESULT kInmInputWhileNotStreaming = EngineFailure(0x0B2F);
inline constexpr HRESULT kInmOutputWithoutSlot = EngineFailure(0x0B60);
inline constexpr HRESULT kInmOutputNotReady = EngineFailure(0x0B62);
inline constexpr HRESULT kInmNotConfigured = static_cast<HRESULT>(0x80040227);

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

  // The bound on live encode operations (32): an operation lives as long as
  // the output sample whose buffer it is, so a client holding 32 outputs
  // makes the next encode wait until it lets one go.
  struct CEncOperationCount {
    std::mutex mutex;
    std::condition_variable freed;
    int live = 0;
  };

  // One encode operation: the runtime's bitstream, and the output sample's
  // media buffer once the frame is out.
  class CEncOperation : public CComObjectRootEx<CComMultiThreadModel>, public IMFMediaBuffer {
   public:
    void FinalRelease();
    std::shared_ptr<CEncOperationCount> count;  // held while this operation counts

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

    mfxEncodeCtrl control{};
    mfxFrameSurface1 surface{};
    bool hasSurface = false;
    mfxBitstream bitstream{};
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

  struct CSlot {
    LONGLONG sampleTime = 0;
    CComPtr<IMFMediaType> newInputType;
    CComPtr<IMFAttributes> newParameters;
    CComPtr<IMFSample> inputSample;
    CKeyedMutexLockMap::CItemPtr lock;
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

  static constexpr int kEncodeOperations = 32;
  std::shared_ptr<CEncOperationCount> m_encodeOperations = std::make_shared<CEncOperationCount>();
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
