#pragma once
// CD3d12CrossDeviceTextureTransform: moves each frame from the capture
// adapter (the source device manager's) to the encoder's adapter (the
// MFT_MESSAGE_SET_D3D_MANAGER one) through Direct3D 12: the source adapter's
// COPY queue copies the frame into a cross-adapter heap, a shared fence tells
// the CPU when that is done, and the target adapter's COPY queue copies it
// out into the sample allocator's texture. No pixel passes through the CPU.
//
// A frame holds one pooled resource set (queues, transfer resources, fences,
// intermediate texture) from set-up to output, so as many frames as sets are
// copied at once; outputs leave in input order through a ring of 9 entries.
// Every wait (a free set, an output sample, a fence event, the source
// readiness poll every 1 ms) goes through Media Foundation's waiting and
// scheduled work items: no work-queue thread blocks on the GPU.
#include <array>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "DesktopCapture/CrossDeviceTextureTransform.h"
#include "DesktopCapture/KeyValueSeiMessageAware.h"
#include "DesktopCapture/Pool.h"
#include "win/d3d/d3d11on12.h"
#include "win/d3d/d3d12.h"

namespace DesktopCapture {

inline constexpr CLSID CLSID_CD3d12CrossDeviceTextureTransform = {
    0x97527827, 0xDBA8, 0x49F1, {0xB4, 0xF9, 0x70, 0x6F, 0x16, 0xD9, 0x64, 0xCC}};
// An output sample's texture opened on the target Direct3D 12 device.
inline constexpr GUID MFSampleExtension_D3D12Resource = {
    0xDB212F1B, 0xE458, 0x4723, {0x8B, 0x76, 0x4A, 0x00, 0x86, 0xD7, 0x50, 0x4A}};

// Check codes of the transform.
inline constexpr HRESULT kD3d12NoSourceManager = EngineFailure(0x039F);
inline constexpr HRESULT kD3d12NoTargetManager = EngineFailure(0x03A0);
inline constexpr HRESULT kD3d12OrderRingFull = EngineFailure(0x02B5);
inline constexpr HRESULT kD3d12NoTexture = EngineFailure(0x04B9);
inline constexpr HRESULT kD3d12SettingFrozen = EngineFailure(0x0628);

struct ID3d12CrossDeviceTextureTransform : IUnknown {
  static constexpr IID iid = {0xD4E69352, 0x672B, 0x41AD, {0x82, 0x26, 0x27, 0x45, 0x91, 0x8E, 0x2A, 0xDD}};
  // Non-zero: the buffer transfer even where a row-major texture would do.
  // Only before streaming (kD3d12SettingFrozen once the resource sets exist).
  virtual HRESULT SetForceBufferCopy(int value) = 0;
  // Non-zero: every frame through the intermediate texture. At any time.
  virtual HRESULT SetForceIntermediateCopy(int value) = 0;

 protected:
  ~ID3d12CrossDeviceTextureTransform() = default;
};

// D3D12CreateDevice out of "d3d12.dll", looked up by ordinal 101; null when
// the system has no Direct3D 12.
PFN_D3D12_CREATE_DEVICE LoadD3d12CreateDevice();

class CD3d12CrossDeviceTextureTransformBase {
 public:
  // What the sets of one stream share: a device per adapter (the source one
  // with its DIRECT queue and D3D11On12 device) and their options.
  struct CAdapterDevices {
    CComPtr<ID3D12Device> device;
    CComPtr<ID3D12CommandQueue> directQueue;  // source only
    CComPtr<ID3D11Device> on12Device;          // source only
    CComPtr<ID3D11DeviceContext> on12Context;  // source only
    D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
    D3D12_FEATURE_DATA_D3D12_OPTIONS options{};
  };

  // A COPY queue with its allocator and list (closed between uses), and for
  // the target side its own fence.
  struct CCopyQueue {
    CComPtr<ID3D12CommandQueue> queue;
    CComPtr<ID3D12CommandAllocator> allocator;
    CComPtr<ID3D12GraphicsCommandList> list;
    CComPtr<ID3D12Fence> fence;
    HANDLE event = nullptr;
    UINT64 nextValue = 1;
  };

  // One frame in flight's resources; they live as long as the pool.
  class CSampleResourceSet : public CPoolItemT<CSampleResourceSet>, public IUnknown {
   public:
    HRESULT _InternalQueryInterface(REFIID iid, void **out) {
      return QueryInterfaceUnknownOnly(static_cast<IUnknown *>(this), iid, out);
    }

    UINT index = 0;
    std::shared_ptr<CAdapterDevices> source, target;
    CCopyQueue sourceCopy;  // its fence is the shared one below
    CCopyQueue targetCopy;
    bool rowMajor = false;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    UINT planeCount = 1;
    std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> sourceFootprints, targetFootprints;
    CComPtr<ID3D12Heap> sourceHeap, targetHeap;
    CComPtr<ID3D12Resource> sourceTransfer, targetTransfer;
    // The intermediate texture on the source Direct3D 11 device, on its
    // D3D11On12 device and as a Direct3D 12 resource; the readiness query.
    CComPtr<ID3D11DeviceContext> sourceContext;
    CComPtr<ID3D11Texture2D> intermediate, intermediateOn12;
    CComPtr<ID3D12Resource> intermediateResource;
    CComPtr<ID3D11Query> query;

   protected:
    CSampleResourceSet() = default;
    virtual ~CSampleResourceSet();
  };
  using CResourceSetPool = CPoolT<CSampleResourceSet, CSetEventStaticPoolStrategy>;

  // One frame's state, kept between the runs of its work item.
  struct CSampleContext {
    bool setUp = false;
    CComPtr<IMFSample> input, output;
    CComPtr<IMFMediaType> newType;  // the frame brought a new input type
    CComPtr<CComObject<CSampleResourceSet>> set;
    CComPtr<ID3D11Texture2D> inputTexture;
    UINT inputSubresource = 0;
    D3D11_TEXTURE2D_DESC inputDesc{};
    CComPtr<ID3D11Texture2D> outputTexture;
    CComPtr<ID3D12Resource> sourceResource;
    int state = 0;
    UINT queryIssued = 0;
    bool sourceCopied = false, sourceWaitPending = false;
    bool targetCopied = false, targetWaitPending = false;
    bool inputRequested = false;
    bool waitItem = false;  // a waiting or scheduled item is out for it
    MFWORKITEM_KEY pendingKey = 0;
    std::array<LONGLONG, 7> times{};
    std::array<LONG, 7> counters{};
  };
};

class CD3d12CrossDeviceTextureTransform
    : public CComObjectRootEx<CComMultiThreadModelNoCS>,
      public CDxgiVideoTransformT<CD3d12CrossDeviceTextureTransform,
                                  CD3d12CrossDeviceTextureTransformBase::CSampleContext>,
      public ICrossDeviceTextureTransform,
      public ID3d12CrossDeviceTextureTransform,
      public IKeyValueSeiMessageAware,
      public CComCoClass<CD3d12CrossDeviceTextureTransform, &CLSID_CD3d12CrossDeviceTextureTransform>,
      public CD3d12CrossDeviceTextureTransformBase {
 public:
  using CSampleContext = CD3d12CrossDeviceTextureTransformBase::CSampleContext;
  static constexpr std::size_t kRingSize = 9;

  // E_POINTER for a null out pointer; otherwise a new transform without a
  // reference, or the failure of its construction.
  static HRESULT CreateInstance(CComObject<CD3d12CrossDeviceTextureTransform> **out);

  HRESULT FinalConstruct();
  HRESULT _InternalQueryInterface(REFIID iid, void **out) { return QueryTransformInterface(iid, out); }

  // ICrossDeviceTextureTransform
  HRESULT SetDeviceManager(IUnknown *manager) override;
  void SetDeviceManager(IMFDXGIDeviceManager *manager);
  // ID3d12CrossDeviceTextureTransform
  HRESULT SetForceBufferCopy(int value) override;
  HRESULT SetForceIntermediateCopy(int value) override;
  // IKeyValueSeiMessageAware
  HRESULT SetKeyValueSeiMode(int mode) override;
  void SetKeyValueMode(bool on);

  // Hooks of the transform template (under the transform lock).
  HRESULT QueryOwnInterface(REFIID iid, void **out);
  bool IsCompatibleInputType(IMFMediaType *input, IMFMediaType *output) { return AreTypesCompatible(input, output); }
  bool IsCompatibleOutputType(IMFMediaType *input, IMFMediaType *output) { return AreTypesCompatible(input, output); }
  void StartStreaming();
  void EndStreaming();
  void Drain();
  void ShutdownSecondStep();
  void ProcessSample(CSampleOperation &operation);

  // Same subtype (ARGB32, RGB32 or NV12) and frame size.
  static bool AreTypesCompatible(IMFMediaType *input, IMFMediaType *output);

  // For tests: the resource sets (none outside streaming).
  std::size_t ResourceSetCount();

  // FLUSH also empties the order ring: frames still in flight are dropped.
  HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override;

 protected:
  CD3d12CrossDeviceTextureTransform() = default;
  virtual ~CD3d12CrossDeviceTextureTransform();

 private:
  struct CRingEntry {
    LONGLONG time = 0;
    CComPtr<IMFMediaType> newType;
    CComPtr<IMFSample> output;
    bool used = false;
  };
  enum class CSetUp { nothing, drain, waitEvent, requeue, ready };

  void InitializeResourceSets(IMFMediaType *type);
  void ReleaseResourceSets();
  void CreateResourceSet(CSampleResourceSet &set, CSampleResourceSet *first, IMFMediaType *type,
                         ID3D11Device *source_device, bool force_buffer);
  void RegisterOutputTextures(ID3D12Device *target);
  CSetUp PrepareSample(CSampleContext &context, HANDLE &event);
  void CopyToIntermediate(CSampleContext &context);
  CComPtr<ID3D12Resource> OpenInputTexture(ID3D11Texture2D *texture, ID3D12Device *device);
  void RequestInputFor(CSampleContext &context);
  void CheckDrainComplete();
  void Publish(CSampleContext &context);
  void WriteKeyValues(CSampleContext &context);
  void Mark(CSampleContext &context, std::size_t step, LONG counter);
  // The operation back on the queue once `event` is set, or after `delay`
  // milliseconds (event null). False when no longer streaming.
  bool WaitOn(CSampleOperation &operation, HANDLE event);
  bool ScheduleRetry(CSampleOperation &operation, INT64 delay);
  void Defer(CSampleOperation &operation, HANDLE event);
  void ResumeDeferred();
  void CancelPendingItems();

  CComPtr<IMFDXGIDeviceManager> m_sourceDeviceManager;
  int m_forceBufferCopy = 0;
  int m_forceIntermediateCopy = 0;
  UINT32 m_keyValueMode = 0;
  CComObject<CResourceSetPool> *m_sets = nullptr;  // one reference, while streaming
  bool m_drainPending = false;
  LONG m_workCounter = 0;
  std::array<CRingEntry, kRingSize> m_ring{};
  std::size_t m_head = 0, m_tail = 0;
  UINT32 m_missedSets = 0, m_missedSamples = 0;
  // Waiting and scheduled items out, by key (cancelled at end of stream).
  std::set<MFWORKITEM_KEY> m_pendingKeys;
  // The one operation waiting for a set or an output sample, and those
  // behind it for the same reason: each set-up takes the oldest input, so
  // one waiter is enough; the others follow it one by one.
  bool m_hasParked = false;
  std::vector<CComPtr<IQueuedOperation>> m_deferred;

  SRWLOCK m_cacheLock = SRWLOCK_INIT;
  struct CCachedInput {
    CComPtr<ID3D11Texture2D> texture;
    CComPtr<ID3D12Resource> resource;
  };
  std::map<ID3D11Texture2D *, CCachedInput> m_inputCache;
};

// A new transform with one reference for the caller; a failure is raised.
void CreateD3d12CrossDeviceTextureTransform(CComPtr<CComObject<CD3d12CrossDeviceTextureTransform>> &out);

}  // namespace DesktopCapture
