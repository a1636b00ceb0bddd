#pragma once
// CAmaEncoderTransform: the engine's H.264 encoder on AMD adapters, an
// asynchronous Media Foundation transform over AMF's "AMFVideoEncoderVCE_AVC";
// its HEVC twin (AmaHevcEncoderTransform.h) is this class with another codec
// face.
// It takes Direct3D 11 frames (NV12 or BGRA) of the device manager's device
// and hands out H.264 access units. Frames wait in a queue of entries (a
// frame, a format change or a drain request); at most two wait before the
// transform stops asking for input. Outputs are polled from the component
// every millisecond on the transform's serial work queue while frames are
// out; they reach the client without a copy.
//
// In key/value mode every output carries 'AMAC' (BGRA input or not) and the
// first one after each configuration 'AMAR' (the input frame rate).
//
// Where it differs from the engine it is modelled on: an output that is not
// a buffer fails the poll with E_UNEXPECTED (MEError); a start of stream
// without both types answers MF_E_TRANSFORM_TYPE_NOT_SET, and one while
// streaming MF_E_INVALIDREQUEST, changing nothing; a start of stream drops
// the entries a flush or an end of stream left; a null output type while not
// streaming clears the type and ends the encoder (while streaming it is
// refused with MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING).
#include <deque>

#include "DesktopCapture/AmaConfiguration.h"
#include "DesktopCapture/EncoderTransformShell.h"
#include "DesktopCapture/KeyedMutexLockMap.h"
#include "DesktopCapture/MfAsyncCallback.h"

namespace DesktopCapture {

inline constexpr HRESULT kAmaOutputWithoutEntry = EngineFailure(0x05CE);
inline constexpr HRESULT kAmaNotStreaming = EngineFailure(0x08CC);
inline constexpr HRESULT kAmaOutputQueueEmpty = EngineFailure(0x0917);
inline constexpr HRESULT kAmaOutputNotReady = EngineFailure(0x0919);
inline constexpr HRESULT kAmaNotConfigured = static_cast<HRESULT>(0x80040227);

inline constexpr CAmaCodecFace kAmaH264Face{false,
                                            AMFVideoEncoderVCE_AVC,
                                            MFVideoFormat_H264,
                                            AMF_VIDEO_ENCODER_FRAMESIZE,
                                            AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD,
                                            AMF_VIDEO_ENCODER_FORCE_PICTURE_TYPE,
                                            AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE,
                                            kAmaCreateWhileStreaming,
                                            kAmaNoDeviceManager,
                                            kAmaRuntimeUnusable,
                                            kAmaRateControlWithoutFrameRate,
                                            kAmaOutputWithoutFrameSize,
                                            kAmaOutputWithoutFrameRate,
                                            kAmaOutputWithoutEntry,
                                            kAmaNotStreaming,
                                            kAmaOutputQueueEmpty,
                                            kAmaOutputNotReady};

class CAmaEncoderTransform
    : public CEncoderTransformShellT<CAmaEncoderTransform, CEncoderTransformProtocolT<CAmaEncoderTransform>>,
      public IPrimitiveContextText,
      public CAmaEncoderCore {
  friend class CEncoderTransformProtocolT<CAmaEncoderTransform>;

 public:
  using CActivate = CEncoderActivateT<CAmaEncoderTransform>;
  // An activation object whose MFT_TRANSFORM_CLSID_Attribute names this class.
  static HRESULT CreateActivate(IMFActivate **out);

  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return QueryShellInterface<IPrimitiveContextText>(iid, out, CLSID_CAmaEncoderTransform);
  }

  // The shell's stop work at Shutdown.
  void StopWork();

  HRESULT GetContextText(BSTR *text) override;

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

  // For tests: entries in the frame queue.
  std::size_t FrameQueueLength();

 protected:
  CAmaEncoderTransform() : CAmaEncoderCore(m_codecApi, m_deviceManager, kAmaH264Face) {}
  explicit CAmaEncoderTransform(const CAmaCodecFace &face) : CAmaEncoderCore(m_codecApi, m_deviceManager, face) {}
  ~CAmaEncoderTransform() override = default;

 private:
  using CCallback = MF::CAsyncCallbackT<CAmaEncoderTransform>;

  // One accepted frame, pending format change or drain request.
  struct CEntry {
    LONGLONG time = 0;
    CComPtr<IMFSample> input;
    amf::AMFInterfacePtr_T<amf::AMFSurface> surface;
    bool drain = false;
    bool forcedKeyFrame = false;
    bool propertiesApplied = false;
    CKeyedMutexLockMap::CItemPtr lock;
    BYTE queryState = 0;  // 2 bits per GPU query of the frame, read at each submission attempt
    bool submitted = false;
    CComPtr<IMFMediaType> newType;
    bool changeReported = false;
    CComPtr<IMFSample> output;
    bool ready = false;
  };

  bool AcceptsInput() { return m_needInput >= 0; }
  bool HasOutputReady() { return m_haveOutput > 0; }
  bool Streaming() const { return m_workQueue != 0; }
  // Asks for one more frame when the queue has room and nothing is asked.
  void RequestInputIfRoom();

  void OnStartOfStream();
  void OnEndOfStream();
  void DropEntries();
  void AcceptFrame(IMFSample *sample);
  void SubmitPendingInputs();
  void ScheduleWorkItem();
  void OnWorkItem(IMFAsyncCallback *callback, IMFAsyncResult *result);
  std::size_t ProcessOutputData();
  void CompleteEntry(CEntry &entry, amf::AMFBuffer *buffer);
  void HandOut(MFT_OUTPUT_DATA_BUFFER &buffer, HRESULT &result);
  CEntry *ReportedChange();

  std::deque<CEntry> m_frames;
  CKeyedMutexLockMap m_keyedMutexLocks;
  CComPtr<CComObject<CCallback>> m_pollCallback;
  MFWORKITEM_KEY m_pollKey = 0;
  bool m_inputChanged = false;
  LONG m_needInput = -1;
  LONG m_haveOutput = 0;
};

}  // namespace DesktopCapture
