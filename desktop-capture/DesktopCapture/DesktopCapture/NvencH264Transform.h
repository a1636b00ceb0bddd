#pragma once
// CNvcEncoderTransform: the engine's H.264 encoder on NVIDIA adapters, an
// asynchronous Media Foundation transform over NVENC; its HEVC twin
// (NvcHevcEncoderTransform.h) is this class with another codec face. It takes Direct3D 11
// frames (NV12 or BGRA) or the same in system memory and hands out H.264
// access units. The client gives it the device manager of the encoding
// adapter, codec values, the output type (H.264 with size and rate) and the
// input type, unlocks it, starts the stream and then answers each
// METransformNeedInput with one ProcessInput and each METransformHaveOutput
// with one ProcessOutput. At most four frames are inside the encoder; their
// completions may come in any order, outputs leave in submission order.
//
// In key/value mode every output carries the encoder's entries ('NVCC' ..
// 'NVCT'), the configuration ones on the first output after each
// initialisation.
//
// Where it differs from the engine it is modelled on: a texture of a format other
// than B8G8R8A8 or NV12 is refused with MF_E_INVALIDMEDIATYPE; a second
// start of stream while streaming answers MF_E_INVALIDREQUEST and changes
// nothing; a null output type while an input type is set clears the output
// type and destroys the encoder.
#include <memory>
#include <unordered_map>
#include <vector>

#include "DesktopCapture/EncoderTransformShell.h"
#include "DesktopCapture/KeyedMutexLockMap.h"
#include "DesktopCapture/MfAsyncCallback.h"
#include "DesktopCapture/NvencConfiguration.h"

namespace DesktopCapture {

inline constexpr HRESULT kNvcNotStreaming = EngineFailure(0x07A7);
inline constexpr HRESULT kNvcInputTooLarge = EngineFailure(0x07B6);
inline constexpr HRESULT kNvcInputWithoutFrameSize = EngineFailure(0x082F);
inline constexpr HRESULT kNvcNv12StrideBelowOne = EngineFailure(0x0838);
inline constexpr HRESULT kNvcNv12StrideBelowWidth = EngineFailure(0x0839);
inline constexpr HRESULT kNvcRgbStrideBelowOne = EngineFailure(0x084D);
inline constexpr HRESULT kNvcRgbStrideBelowWidth = EngineFailure(0x084E);
inline constexpr HRESULT kNvcUnsupportedMemoryInput = EngineFailure(0x085C);
inline constexpr HRESULT kNvcOutputWithoutSlot = EngineFailure(0x08BA);
inline constexpr HRESULT kNvcUnknownCompletion = EngineFailure(0x0967);
inline constexpr HRESULT kNvcNotConfigured = static_cast<HRESULT>(0x80040227);

inline constexpr CNvcCodecFace kNvcH264Face{false,
                                            NV_ENC_CODEC_H264_GUID,
                                            MFVideoFormat_H264,
                                            kNvcOpenWhileStreaming,
                                            kNvcNoDeviceManager,
                                            kNvcRuntimeNotLoaded,
                                            kNvcOutputWithoutFrameSize,
                                            kNvcOutputWithoutFrameRate,
                                            kNvcNotStreaming,
                                            kNvcInputTooLarge,
                                            kNvcInputWithoutFrameSize,
                                            kNvcNv12StrideBelowOne,
                                            kNvcNv12StrideBelowWidth,
                                            kNvcRgbStrideBelowOne,
                                            kNvcRgbStrideBelowWidth,
                                            kNvcUnsupportedMemoryInput,
                                            kNvcOutputWithoutSlot,
                                            kNvcUnknownCompletion};

class CNvcEncoderTransform
    : public CEncoderTransformShellT<CNvcEncoderTransform, CEncoderTransformProtocolT<CNvcEncoderTransform>>,
      public IPrimitiveContextText,
      public CNvcEncoderCore {
  friend class CEncoderTransformProtocolT<CNvcEncoderTransform>;

 public:
  using CActivate = CEncoderActivateT<CNvcEncoderTransform>;
  // An activation object whose MFT_TRANSFORM_CLSID_Attribute names this class.
  static HRESULT CreateActivate(IMFActivate **out);

  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return QueryShellInterface<IPrimitiveContextText>(iid, out, CLSID_CNvcEncoderTransform);
  }

  // The shell's stop work at Shutdown.
  void StopWork();
  // Stores VT_UI4 0 under the forced key frame once the frame is submitted.
  void ClearForceKeyFrame();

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

 protected:
  CNvcEncoderTransform() : CNvcEncoderCore(m_codecApi, m_deviceManager, kNvcH264Face) {}
  explicit CNvcEncoderTransform(const CNvcCodecFace &face) : CNvcEncoderCore(m_codecApi, m_deviceManager, face) {}
  ~CNvcEncoderTransform() override = default;

 private:
  using CCallback = MF::CAsyncCallbackT<CNvcEncoderTransform>;

  struct CSlot {
    CComPtr<IMFAttributes> attributes;
    NV_ENC_INPUT_PTR inputBuffer = nullptr;  // system-memory input, made on first use
    CKeyedMutexLockMap::CItemPtr lock;
    NV_ENC_INPUT_PTR mapped = nullptr;
    NV_ENC_OUTPUT_PTR bitstream = nullptr;
    HANDLE event = nullptr;
    bool registered = false;
    CComPtr<CComObject<CCallback>> callback;
    MFWORKITEM_KEY key = 0;
    bool done = false;
    CComPtr<IMFMediaType> newType;
    int typeState = 0;  // 0 new, 1 reported, 2 accepted
    LONGLONG arrival = 0;     // system time, key/value mode only
    LONGLONG submission = 0;  // system time, key/value mode only
    ~CSlot();
  };
  struct CRegistration {
    CComPtr<ID3D11Texture2D> texture;
    UINT32 pitch = 0;
    NV_ENC_REGISTERED_PTR registered = nullptr;
  };

  // The status answers, under the lock: a free slot while streaming; all
  // slots in use.
  bool AcceptsInput() { return m_needInput >= 0 && m_inUse < m_slots.size(); }
  bool HasOutputReady() { return !m_slots.empty() && m_inUse >= m_slots.size(); }

  void StartStreaming();
  void StopStreaming();
  void AcceptFrame(IMFSample *sample);
  void HandOut(MFT_OUTPUT_DATA_BUFFER &buffer, HRESULT &result);
  void OnSlotCompleted(IMFAsyncCallback *callback, IMFAsyncResult *result);
  void OnDrainCompleted(IMFAsyncCallback *callback, IMFAsyncResult *result);
  void PutWaitingItem(HANDLE event, IMFAsyncCallback *callback, MFWORKITEM_KEY &key, bool &shutting_down);
  bool TextureOfThisDevice(IMFSample *sample, CComPtr<ID3D11Texture2D> &texture);
  void SubmitTexture(CSlot &slot, ID3D11Texture2D *texture, NV_ENC_PIC_PARAMS &params);
  void SubmitMemory(CSlot &slot, IMFSample *sample, NV_ENC_PIC_PARAMS &params);
  bool PendingSlotType(CSlot *&slot);
  void AppendKeyValueEntries(IMFSample *sample, const CSlot &slot, const NV_ENC_LOCK_BITSTREAM &locked);

  std::vector<std::unique_ptr<CSlot>> m_slots;
  UINT64 m_inUse = 0;
  UINT64 m_writeIndex = 0;
  UINT64 m_readIndex = 0;
  HANDLE m_drainEvent = nullptr;
  bool m_drainRegistered = false;
  CComPtr<CComObject<CCallback>> m_drainCallback;
  MFWORKITEM_KEY m_drainKey = 0;
  std::unordered_map<ID3D11Texture2D *, CRegistration> m_registered;
  CKeyedMutexLockMap m_keyedMutexLocks;
  CComPtr<IMFMediaType> m_headerType;
  bool m_inputChanged = false;
  LONG m_needInput = -1;
  LONG m_haveOutput = 0;
};

}  // namespace DesktopCapture
