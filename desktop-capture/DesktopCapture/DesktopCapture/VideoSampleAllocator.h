#pragma once
// CVideoSampleAllocator: the engine's video sample allocator. It owns a
// fixed set of tracked samples, each over one Direct3D 11 texture, and hands
// them out round-robin. A sample its last user releases calls the
// allocator's callback part back (on the releasing thread) and goes back to
// its slot; a user waiting for a free sample learns of it through the
// sample-available event (after EnsureReady) and the notify callback.
//
// Locks: the initialisation lock (initialise, uninitialise) before the state
// lock (everything else). The notify callback and SetEvent run after the
// state lock is released.
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/ErrorInfo.h"
#include "DesktopCapture/MfUtilities.h"
#include "win/atl/atlcoll.h"
#include "win/atl/atlcom.h"
#include "win/d3d/d3d11.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {

// A DXGI surface buffer over subresource 0 of the texture, its current
// length set to its contiguous length, added to the sample; `buffer`
// receives it. A failing call is raised (the buffer is then released).
void CreateTextureMediaBuffer(IMFSample *sample, CComPtr<IMFMediaBuffer> &buffer, ID3D11Texture2D *texture);

// Fixed check codes.
inline constexpr HRESULT kAllocatorSampleOut = EngineFailure(0x085A);         // EnsureReady with a sample out
inline constexpr HRESULT kAllocatorNoSamples = EngineFailure(0x08FC);         // a sample count of 0
inline constexpr HRESULT kAllocatorInitialised = EngineFailure(0x08FF);       // initialised again
inline constexpr HRESULT kAllocatorNoDeviceManager = EngineFailure(0x0900);   // no device manager set

class CVideoSampleAllocator : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                              public IMFVideoSampleAllocatorEx,
                              public IMFVideoSampleAllocatorCallback,
                              public IMFAsyncCallback {
 public:
  struct CSlot {
    IMFSample *sample = nullptr;          // null while the sample is out
    IMFTrackedSample *tracked = nullptr;  // null while out
    UINT64 key = 0;                       // the sample's IMFSample pointer, kept while out
    UINT32 sequence = 0;                  // of the slot's last allocation
  };

  // E_POINTER for a null out pointer; otherwise a new allocator with
  // reference count 0 (the creator takes the first), or E_OUTOFMEMORY.
  static HRESULT CreateInstance(CComObject<CVideoSampleAllocator> **out);

  HRESULT _InternalQueryInterface(REFIID iid, void **out);

  // IMFVideoSampleAllocator(Ex)
  HRESULT SetDirectXManager(IUnknown *manager) override;
  HRESULT UninitializeSampleAllocator() override;
  HRESULT InitializeSampleAllocator(DWORD requested_frames, IMFMediaType *type) override;
  HRESULT AllocateSample(IMFSample **sample) override;
  HRESULT InitializeSampleAllocatorEx(DWORD initial_samples, DWORD maximum_samples, IMFAttributes *attributes,
                                      IMFMediaType *type) override;
  // IMFVideoSampleAllocatorCallback
  HRESULT SetCallback(IMFVideoSampleAllocatorNotify *notify) override;
  HRESULT GetFreeSampleCount(LONG *count) override;
  // IMFAsyncCallback: handed only to the allocator's own tracked samples.
  HRESULT GetParameters(DWORD *flags, DWORD *queue) override;
  HRESULT Invoke(IMFAsyncResult *result) override;

  // Engine calls; they raise their failures.
  // False when every sample is out; MF_E_NOT_INITIALIZED without slots.
  bool TryAllocateSample(CComPtr<IMFSample> &sample, UINT32 &sequence);
  // Every slot's sample in slot order (null for one that is out), each
  // with a reference; returns the slot count.
  std::size_t GetSamples(CInterfaceArray<IMFSample> &samples);
  // The attribute store kept for a sample (by its IMFSample pointer), made
  // on first request; its items are copied onto the sample at every
  // allocation.
  void FindSample(CComPtr<IMFAttributes> &store, UINT64 key);
  // Every sample must be present; makes the sample-available event.
  void EnsureReady();
  // The description of the samples' textures (zeroed before the first
  // initialisation), read under the state lock.
  D3D11_TEXTURE2D_DESC GetTextureDescription();
  // The staging texture (CPU read and write, no binding) of the samples'
  // size and format on the allocator's device, kept when the samples use
  // the default usage; null otherwise and while uninitialised. Read under
  // the state lock; a consumer reaches the allocator's device through it.
  CComPtr<ID3D11Texture2D> GetStagingTexture();

  // The manual-reset event set by the first return after an allocation
  // found no sample; null before EnsureReady.
  HANDLE SampleAvailableEvent() const { return m_sampleAvailable; }

 protected:
  CVideoSampleAllocator();
  virtual ~CVideoSampleAllocator();

 private:
  void InitializeLocked(DWORD count, UINT32 usage, UINT32 bind_flags, UINT32 shared, UINT32 shared_without_mutex,
                        UINT32 width, UINT32 height, DXGI_FORMAT format);
  static void ReleaseSlots(CAtlArray<CSlot> &slots);

  const bool m_roundRobin = true;
  CComAutoCriticalSection m_initLock;
  CComAutoCriticalSection m_stateLock;
  CDeviceManagerHolder m_deviceManager;
  D3D11_TEXTURE2D_DESC m_textureDesc{};
  CComPtr<ID3D11Texture2D> m_stagingTexture;
  CAtlArray<CSlot> m_slots;
  LONG m_lastIndex = -1;
  IMFVideoSampleAllocatorNotify *m_notify = nullptr;
  CAtlMap<UINT64, CComPtr<IMFAttributes>> m_sampleAttributes;
  HANDLE m_sampleAvailable = nullptr;
  bool m_waiter = false;
  UINT32 m_allocations = 0;
};

}  // namespace DesktopCapture
