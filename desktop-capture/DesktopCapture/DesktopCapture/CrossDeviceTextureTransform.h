#pragma once
// CCrossDeviceTextureTransform: moves each frame from the Direct3D 11 device
// that captured it (the source device) to the encoder's device (the target
// device, the one of MFT_MESSAGE_SET_D3D_MANAGER) through system memory:
// the source texture is copied into a CPU-readable staging texture on the
// source device, mapped, and uploaded into an output texture of the sample
// allocator on the target device. Asynchronous mode only; its start of
// stream needs the sample allocator (a target device manager).
#include "DesktopCapture/DxgiVideoTransform.h"

namespace DesktopCapture {

// Fixed check code: the input or output sample has no texture.
inline constexpr HRESULT kCrossDeviceNoTexture = EngineFailure(0x036F);

struct ICrossDeviceTextureTransform : IUnknown {
  static constexpr IID iid = IID_ICrossDeviceTextureTransform;
  // The source device's manager (queried for IMFDXGIDeviceManager);
  // E_INVALIDARG for null or another object, which keeps the previous one.
  virtual HRESULT SetDeviceManager(IUnknown *manager) = 0;

 protected:
  ~ICrossDeviceTextureTransform() = default;
};

class CCrossDeviceTextureTransformBase {
 public:
  // One pooled operation's state: kept between runs while the operation
  // waits for an output sample. Giving it up (the operation back in its
  // pool) releases a held input keyed mutex and every reference.
  struct CSampleContext {
    CDxgiVideoTransformBase::CSampleEntry entry;
    bool hasEntry = false;
    CComPtr<IMFSample> output;
    CComPtr<ID3D11Texture2D> inputTexture;
    UINT inputSubresource = 0;
    CComPtr<ID3D11Texture2D> staging;  // the allocator's: reaches the target device
    CComPtr<IDXGIKeyedMutex> inputMutex;
    bool acquired = false;
    UINT64 acquireKey = 0;
    UINT64 releaseKey = 0;
    bool inputRequested = false;

    CSampleContext() = default;
    CSampleContext(const CSampleContext &) = delete;
    CSampleContext &operator=(const CSampleContext &) = delete;
    CSampleContext &operator=(CSampleContext &&other) noexcept;
    ~CSampleContext() { Reset(); }
    void Reset();
    void ReleaseInputMutex();
  };
};

class CCrossDeviceTextureTransform
    : public CComObjectRootEx<CComMultiThreadModelNoCS>,
      public CDxgiVideoTransformT<CCrossDeviceTextureTransform, CCrossDeviceTextureTransformBase::CSampleContext>,
      public ICrossDeviceTextureTransform,
      public CComCoClass<CCrossDeviceTextureTransform, &CLSID_CCrossDeviceTextureTransform> {
 public:
  using CSampleContext = CCrossDeviceTextureTransformBase::CSampleContext;

  // E_POINTER for a null out pointer; otherwise a new transform without a
  // reference, or the failure of its construction.
  static HRESULT CreateInstance(CComObject<CCrossDeviceTextureTransform> **out);

  HRESULT FinalConstruct();
  HRESULT _InternalQueryInterface(REFIID iid, void **out) { return QueryTransformInterface(iid, out); }

  // ICrossDeviceTextureTransform
  HRESULT SetDeviceManager(IUnknown *manager) override;
  // The same store without the query, for in-process callers.
  void SetDeviceManager(IMFDXGIDeviceManager *manager);
  // 0 by default; the topology builder sets 1 to 3 by instruction set.
  // Every value runs the same upload.
  void SetCopyPath(UINT32 path);
  UINT32 GetCopyPath();

  // Hooks of the transform template (under the transform lock).
  HRESULT QueryOwnInterface(REFIID iid, void **out);
  void StartStreaming();
  void EndStreaming();
  void Drain();
  void ShutdownSecondStep();
  void ProcessSample(CSampleOperation &operation);

 protected:
  CCrossDeviceTextureTransform() = default;
  virtual ~CCrossDeviceTextureTransform() = default;

 private:
  // Takes the first input entry into the context; false when there is
  // nothing to do.
  bool TakeInput(CSampleOperation &operation, HANDLE &sample_available);
  void Copy(CSampleContext &context);

  CComPtr<IMFDXGIDeviceManager> m_sourceDeviceManager;
  UINT32 m_copyPath = 0;
  CComPtr<ID3D11Texture2D> m_stagingTexture;  // on the source device, while streaming
};

}  // namespace DesktopCapture
