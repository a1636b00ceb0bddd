/*
 * Lends Direct3D 11 texture samples from a fixed array of slots and takes them back when their
 * last user lets go. SetDirectXManager has to come before initialisation, which builds the full
 * set at once; TryAllocateSample then empties a slot and names this object as the sample's
 * callback, and Invoke refills the slot whose stored key matches the returning pointer. The slots,
 * the waiter flag, the notify pointer and the attribute stores share the state lock.
 * Uninitialising drops the slots and stores but keeps the device manager, notify pointer and
 * event, so the object can be initialised again.
 */
#include "DesktopCapture/VideoSampleAllocator.h"

#include <algorithm>
#include <new>
#include <utility>

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/Module.h"
#include "win/kernel32/handles.h"
#include "win/kernel32/synch.h"

namespace DesktopCapture {
namespace {

using CStateLock = CComCritSecLock<CComAutoCriticalSection>;

// A null store, a missing key and a value of another type all give the fallback.
// InitializeSampleAllocator passes no store, so its textures get dynamic usage, no bind flags and
// no sharing.
UINT32 ReadUInt32(IMFAttributes *attributes, REFGUID key, UINT32 fallback) {
  UINT32 value = 0;
  if (attributes != nullptr && SUCCEEDED(attributes->GetUINT32(key, &value))) return value;
  return fallback;
}

}  // namespace

void CreateTextureMediaBuffer(IMFSample *sample, CComPtr<IMFMediaBuffer> &buffer, ID3D11Texture2D *texture) {
  buffer.Release();
  try {
    CheckResult(MFCreateDXGISurfaceBuffer(uuid_of<ID3D11Texture2D>(), texture, 0, FALSE, &buffer));
    CComPtr<IMF2DBuffer> two_d;
    CheckResult(buffer->QueryInterface(uuid_of<IMF2DBuffer>(), reinterpret_cast<void **>(&two_d)));
    DWORD length = 0;
    CheckResult(two_d->GetContiguousLength(&length));
    // A new DXGI surface buffer reports a current length of 0, which readers would take for an
    // empty buffer, so the full length is set here.
    CheckResult(buffer->SetCurrentLength(length));
    // The sample is touched last, so a failure in the steps above leaves it without a buffer.
    CheckResult(sample->AddBuffer(buffer));
  } catch (...) {
    buffer.Release();
    throw;
  }
}

HRESULT CVideoSampleAllocator::CreateInstance(CComObject<CVideoSampleAllocator> **out) {
  if (out == nullptr) return E_POINTER;
  GetModule();  // CComObject counts the allocator in the module
  try {
    return CComObject<CVideoSampleAllocator>::CreateInstance(out);
  } catch (const CAtlException &) {
    // A critical section could not be made.
    *out = nullptr;
    return E_OUTOFMEMORY;
  }
}

CVideoSampleAllocator::CVideoSampleAllocator() = default;

CVideoSampleAllocator::~CVideoSampleAllocator() {
  // The notify pointer and the slots' pointers are raw owned references, so they are released by
  // hand. The device manager goes after the samples whose textures came from its device.
  if (m_sampleAvailable != nullptr) CloseHandle(m_sampleAvailable);
  m_sampleAttributes.RemoveAll();
  ReleaseAndClear(m_notify);
  ReleaseSlots(m_slots);
  m_deviceManager.manager.Release();
}

HRESULT CVideoSampleAllocator::_InternalQueryInterface(REFIID iid, void **out) {
  if (out == nullptr) return E_POINTER;
  // The caller gets a class pointer and not an interface pointer, so it must cast to exactly this
  // class. AddRef goes through one named base because several bases bring their own IUnknown.
  if (iid == IID_CVideoSampleAllocator) {
    // The object itself, for engine code that needs its fields.
    *out = this;
    static_cast<IMFVideoSampleAllocatorEx *>(this)->AddRef();
    return S_OK;
  }
  // Not IMFAsyncCallback: that part belongs to the tracked samples alone.
  return AtlQueryInterfaces<CVideoSampleAllocator, IMFVideoSampleAllocatorEx, IMFVideoSampleAllocator,
                            IMFVideoSampleAllocatorCallback>(this, iid, out);
}

HRESULT CVideoSampleAllocator::SetDirectXManager(IUnknown *manager) {
  if (manager == nullptr) return E_INVALIDARG;
  // Declared ahead of the lock on purpose of destruction order: locals die in reverse, so the
  // swapped-out manager is released once the state lock is free.
  CComPtr<IMFDXGIDeviceManager> dxgi;
  if (FAILED(manager->QueryInterface(uuid_of<IMFDXGIDeviceManager>(), reinterpret_cast<void **>(&dxgi)))) {
    return E_INVALIDARG;
  }
  CStateLock lock(m_stateLock);
  std::swap(m_deviceManager.manager.p, dxgi.p);  // the old one goes after the lock
  // The token is cleared with the swap so that no value paired with the previous manager stays
  // beside the new one. Existing slots keep their textures; the new manager matters at the next
  // initialisation.
  m_deviceManager.token = 0;
  return S_OK;
}

HRESULT CVideoSampleAllocator::InitializeSampleAllocator(DWORD requested_frames, IMFMediaType *type) {
  if (requested_frames == 0 || type == nullptr) return E_INVALIDARG;
  return InitializeSampleAllocatorEx(requested_frames, requested_frames, nullptr, type);
}

HRESULT CVideoSampleAllocator::InitializeSampleAllocatorEx(DWORD initial_samples, DWORD maximum_samples,
                                                           IMFAttributes *attributes, IMFMediaType *type) {
  return ResultOf([&] {
    if (type == nullptr) return E_INVALIDARG;
    const UINT32 minimum = ReadUInt32(attributes, MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT, 0);
    const UINT32 bind_flags = ReadUInt32(attributes, MF_SA_D3D11_BINDFLAGS, 0);
    const UINT32 usage = ReadUInt32(attributes, MF_SA_D3D11_USAGE, D3D11_USAGE_DYNAMIC);
    const UINT32 shared = ReadUInt32(attributes, MF_SA_D3D11_SHARED, 0);
    const UINT32 shared_without_mutex = ReadUInt32(attributes, MF_SA_D3D11_SHARED_WITHOUT_MUTEX, 0);

    UINT64 frame_size = 0;
    if (FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &frame_size))) return E_INVALIDARG;
    GUID subtype{};
    CheckResult(type->GetGUID(MF_MT_SUBTYPE, &subtype));
    DXGI_FORMAT format;
    // Both subtypes store blue, green, red and a fourth byte in that order, so one BGRA texture
    // format serves them.
    if (subtype == MFVideoFormat_RGB32 || subtype == MFVideoFormat_ARGB32) {
      format = DXGI_FORMAT_B8G8R8A8_UNORM;
    } else if (subtype == MFVideoFormat_NV12) {
      format = DXGI_FORMAT_NV12;
    } else {
      return E_INVALIDARG;
    }

    // The largest request wins and is made up front; the pool does not grow later. For example,
    // initial 4, maximum 10 and an attribute minimum of 12 give 12 samples.
    const DWORD count = std::max<DWORD>({initial_samples, maximum_samples, minimum});
    if (count == 0) AtlThrow(kAllocatorNoSamples);

    CStateLock init(m_initLock);
    CStateLock state(m_stateLock);
    // MF_MT_FRAME_SIZE packs the width into the high 32 bits and the height into the low ones:
    // 0x0000078000000438 is 1920 by 1080.
    InitializeLocked(count, usage, bind_flags, shared, shared_without_mutex, static_cast<UINT32>(frame_size >> 32),
                     static_cast<UINT32>(frame_size), format);
    return S_OK;
  });
}

// The caller holds both locks. New slots gather in a local array and move to m_slots once the
// whole set exists, so a failure leaves the allocator empty and open to another attempt.
void CVideoSampleAllocator::InitializeLocked(DWORD count, UINT32 usage, UINT32 bind_flags, UINT32 shared,
                                             UINT32 shared_without_mutex, UINT32 width, UINT32 height,
                                             DXGI_FORMAT format) {
  if (!m_slots.IsEmpty()) AtlThrow(kAllocatorInitialised);  // uninitialise first
  if (!m_deviceManager.manager) AtlThrow(kAllocatorNoDeviceManager);

  CComPtr<ID3D11Device> device;
  GetD3D11DeviceFromManager(m_deviceManager, device);

  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = format;
  desc.SampleDesc = {1, 0};
  desc.Usage = static_cast<D3D11_USAGE>(usage);
  desc.BindFlags = bind_flags;
  // Direct3D refuses CPU access flags on a default-usage texture, so CPU work on those goes
  // through the staging texture made below.
  desc.CPUAccessFlags = usage == D3D11_USAGE_DEFAULT ? 0 : D3D11_CPU_ACCESS_WRITE;
  // Sharing without a mutex takes precedence: with both attributes set to 1 the texture gets the
  // plain shared flag.
  desc.MiscFlags = shared_without_mutex != 0 ? D3D11_RESOURCE_MISC_SHARED
                   : shared != 0 ? D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE
                                 : 0;

  CComPtr<ID3D11Texture2D> staging;
  if (desc.Usage == D3D11_USAGE_DEFAULT) {
    D3D11_TEXTURE2D_DESC staging_desc = desc;
    staging_desc.Usage = D3D11_USAGE_STAGING;
    // Staging textures may have no bind flags, and the copy is not shared, so both settings taken
    // over from `desc` are cleared.
    staging_desc.BindFlags = 0;
    staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE;
    staging_desc.MiscFlags = 0;
    CheckResult(device->CreateTexture2D(&staging_desc, nullptr, &staging));
  }

  CAtlArray<CSlot> made;
  try {
    for (DWORD i = 0; i < count; ++i) {
      CComPtr<ID3D11Texture2D> texture;
      CheckResult(device->CreateTexture2D(&desc, nullptr, &texture));
      CComPtr<IMFTrackedSample> tracked;
      CheckResult(MFCreateTrackedSample(&tracked));
      CComPtr<IMFSample> sample;
      // Both pointers lead to the same object, and the slot keeps one reference through each.
      CheckResult(tracked->QueryInterface(uuid_of<IMFSample>(), reinterpret_cast<void **>(&sample)));
      CComPtr<IMFMediaBuffer> buffer;
      CreateTextureMediaBuffer(sample, buffer, texture);
      CheckResult(sample->SetUINT32(MFSampleExtension_AllocatorSlot, i));
      CSlot slot;
      // The pointer's numeric value outlives the hand-out: Invoke finds the slot by it, and
      // FindSample's stores are filed under it.
      slot.key = reinterpret_cast<UINT64>(sample.p);
      made.Add(slot);  // may raise E_OUTOFMEMORY before the array owns anything
      made[made.GetCount() - 1].sample = sample.Detach();
      made[made.GetCount() - 1].tracked = tracked.Detach();
    }
    if (m_slots.GetCount() + made.GetCount() < m_slots.GetCount()) {
      AtlThrow(HRESULT_FROM_WIN32(534));  // ERROR_ARITHMETIC_OVERFLOW
    }
    // This copies raw pointers without AddRef, so both arrays briefly name the same references. On
    // success `made` must go without ReleaseSlots; on failure m_slots is cleared unreleased and
    // `made` releases them once.
    for (std::size_t i = 0; i < made.GetCount(); ++i) m_slots.Add(made[i]);
  } catch (...) {
    // Whatever reached m_slots came from `made`: nothing was there before.
    m_slots.RemoveAll();
    ReleaseSlots(made);
    throw;
  }
  // Stored after the slots are in place. Uninitialising does not reset the description, so it then
  // still shows the last set.
  m_textureDesc = desc;
  m_stagingTexture = staging;
  // The first allocation hands out slot 1 (slot 0 only with one sample).
  m_lastIndex = 0;
  m_waiter = false;
}

void CVideoSampleAllocator::ReleaseSlots(CAtlArray<CSlot> &slots) {
  for (std::size_t i = 0; i < slots.GetCount(); ++i) {
    ReleaseAndClear(slots[i].sample);
    ReleaseAndClear(slots[i].tracked);
  }
  slots.RemoveAll();
}

HRESULT CVideoSampleAllocator::UninitializeSampleAllocator() {
  CStateLock init(m_initLock);
  // The slots and the staging texture move into locals under the state lock and are released after
  // it, so whatever a final release sets off does not meet that lock held.
  CAtlArray<CSlot> slots;
  CComPtr<ID3D11Texture2D> staging;
  {
    CStateLock state(m_stateLock);
    std::swap(slots, m_slots);
    m_sampleAttributes.RemoveAll();
    staging.Attach(m_stagingTexture.Detach());
  }
  // Samples that are out come back to no slot.
  ReleaseSlots(slots);
  return S_OK;
}

bool CVideoSampleAllocator::TryAllocateSample(CComPtr<IMFSample> &sample, UINT32 &sequence) {
  CStateLock lock(m_stateLock);
  const std::size_t n = m_slots.GetCount();
  if (n == 0) AtlThrow(MF_E_NOT_INITIALIZED);
  std::size_t index = n;
  for (std::size_t k = 1; k <= n; ++k) {
    // The search starts after the last slot handed out and wraps. With 4 slots and m_lastIndex 2
    // it tries 3, 0, 1 and then 2, so the latest one is reused last.
    const std::size_t candidate = (static_cast<std::size_t>(m_lastIndex) + k) % n;
    if (m_slots[candidate].sample != nullptr) {
      index = candidate;
      break;
    }
  }
  if (index == n) {
    if (m_sampleAvailable != nullptr) {
      // Reset and flag happen under the lock that Invoke needs to refill a slot, so a return
      // cannot slip between the failed search and the reset. A wake is a cue to try again, as
      // another thread may take the sample first.
      ResetEvent(m_sampleAvailable);
      m_waiter = true;
    }
    return false;
  }
  CSlot &slot = m_slots[index];
  sample.Attach(std::exchange(slot.sample, nullptr));
  CComPtr<IMFTrackedSample> tracked;
  tracked.Attach(std::exchange(slot.tracked, nullptr));
  // The number is taken before the increment, so the first allocation is 0. It runs on across
  // reinitialisation and wraps after 2^32 allocations.
  sequence = m_allocations;
  slot.sequence = m_allocations;
  ++m_allocations;

  // A sample carries nothing from its last use but what its store holds.
  CheckResult(sample->DeleteAllItems());
  CComPtr<IMFAttributes> store;
  if (m_sampleAttributes.Lookup(slot.key, store) && store) CheckResult(store->CopyAllItems(sample));
  // Has to follow the copy: CopyAllItems replaces the target's items, and DeleteAllItems has
  // already removed the number set at initialisation.
  CheckResult(sample->SetUINT32(MFSampleExtension_AllocatorSlot, static_cast<UINT32>(index)));
  m_lastIndex = static_cast<LONG>(index);
  // Set anew for each hand-out. The slot has given up its references and `tracked` ends here, so
  // the user's release can be the last one and trigger Invoke.
  CheckResult(tracked->SetAllocator(static_cast<IMFAsyncCallback *>(this), nullptr));
  return true;
}

HRESULT CVideoSampleAllocator::AllocateSample(IMFSample **sample) {
  if (sample == nullptr) return E_POINTER;
  *sample = nullptr;
  return ResultOf([&] {
    CComPtr<IMFSample> taken;
    UINT32 sequence = 0;
    // An empty pool is an ordinary result code, while an allocator without slots raises
    // MF_E_NOT_INITIALIZED.
    if (!TryAllocateSample(taken, sequence)) return MF_E_SAMPLEALLOCATOR_EMPTY;
    *sample = taken.Detach();
    return S_OK;
  });
}

HRESULT CVideoSampleAllocator::SetCallback(IMFVideoSampleAllocatorNotify *notify) {
  // The new callback is referenced before it becomes visible, and the old one is released outside
  // the lock because its release may run foreign code. Null removes the callback.
  if (notify != nullptr) notify->AddRef();
  IMFVideoSampleAllocatorNotify *old = nullptr;
  {
    CStateLock lock(m_stateLock);
    old = std::exchange(m_notify, notify);
  }
  if (old != nullptr) old->Release();
  return S_OK;
}

HRESULT CVideoSampleAllocator::GetFreeSampleCount(LONG *count) {
  if (count == nullptr) return E_POINTER;
  CStateLock lock(m_stateLock);
  LONG present = 0;
  for (std::size_t i = 0; i < m_slots.GetCount(); ++i) {
    if (m_slots[i].sample != nullptr) ++present;
  }
  *count = present;
  return S_OK;
}

// Media Foundation reads E_NOTIMPL here as the default callback behaviour.
HRESULT CVideoSampleAllocator::GetParameters(DWORD *, DWORD *) { return E_NOTIMPL; }

HRESULT CVideoSampleAllocator::Invoke(IMFAsyncResult *result) {
  if (result == nullptr) return E_INVALIDARG;
  return ResultOf([&] {
    CComPtr<IUnknown> object;
    CheckResult(result->GetObject(&object));
    CComPtr<IMFSample> sample;
    CComPtr<IMFTrackedSample> tracked;
    CheckResult(object->QueryInterface(uuid_of<IMFSample>(), reinterpret_cast<void **>(&sample)));
    CheckResult(object->QueryInterface(uuid_of<IMFTrackedSample>(), reinterpret_cast<void **>(&tracked)));

    IMFVideoSampleAllocatorNotify *notify = nullptr;
    bool waiter = false;
    HANDLE event = nullptr;
    {
      CStateLock lock(m_stateLock);
      const UINT64 key = reinterpret_cast<UINT64>(sample.p);
      for (std::size_t i = 0; i < m_slots.GetCount(); ++i) {
        CSlot &slot = m_slots[i];
        // A slot qualifies when it is empty and remembers this pointer. The detached references
        // become the slot's own.
        if (slot.sample == nullptr && slot.key == key) {
          slot.sample = sample.Detach();
          slot.tracked = tracked.Detach();
          notify = m_notify;
          // Referenced under the lock, so a SetCallback on another thread cannot destroy the
          // callback before NotifyRelease below.
          if (notify != nullptr) notify->AddRef();
          break;
        }
      }
      // Taken whether or not a slot matched, so a caller waiting across an uninitialise is woken
      // too and gets the not-initialised failure on its next try.
      waiter = std::exchange(m_waiter, false);
      event = m_sampleAvailable;
    }
    // A sample that matched no slot (uninitialised meanwhile) is just
    // released with `sample` and `tracked`.
    if (waiter && event != nullptr) SetEvent(event);
    // The sample is back in its slot by now, so a callback that allocates at once can find it.
    if (notify != nullptr) {
      notify->NotifyRelease();
      notify->Release();
    }
    return S_OK;
  });
}

std::size_t CVideoSampleAllocator::GetSamples(CInterfaceArray<IMFSample> &samples) {
  ReleaseInterfaceArray(samples);
  CStateLock lock(m_stateLock);
  const std::size_t n = m_slots.GetCount();
  for (std::size_t i = 0; i < n; ++i) {
    samples.Add(nullptr);  // may raise before the array owns the reference
    IMFSample *sample = m_slots[i].sample;
    // An extra reference; the slot keeps its own and still counts as free.
    if (sample != nullptr) sample->AddRef();
    samples[i] = sample;
  }
  return n;
}

void CVideoSampleAllocator::FindSample(CComPtr<IMFAttributes> &store, UINT64 key) {
  store.Release();
  CStateLock lock(m_stateLock);
  // The key is not checked against the slots. A store lives until uninitialising, and changes to
  // it reach the sample at its next allocation.
  if (m_sampleAttributes.Lookup(key, store) && store) return;
  CComPtr<IMFAttributes> made;
  CheckResult(MFCreateAttributes(&made, 8));
  m_sampleAttributes.SetAt(key, made);
  store = made;
}

D3D11_TEXTURE2D_DESC CVideoSampleAllocator::GetTextureDescription() {
  CStateLock lock(m_stateLock);
  return m_textureDesc;
}

CComPtr<ID3D11Texture2D> CVideoSampleAllocator::GetStagingTexture() {
  CStateLock lock(m_stateLock);
  // The returned pointer takes its reference under the lock, so a parallel uninitialise cannot
  // free the texture in between.
  return m_stagingTexture;
}

void CVideoSampleAllocator::EnsureReady() {
  CStateLock lock(m_stateLock);
  std::size_t present = 0;
  for (std::size_t i = 0; i < m_slots.GetCount(); ++i) {
    if (m_slots[i].sample != nullptr) ++present;
  }
  // An allocator without slots passes, as 0 equals 0.
  if (present != m_slots.GetCount()) AtlThrow(kAllocatorSampleOut);
  if (m_sampleAvailable == nullptr) {
    // Made once and kept until destruction. As a manual-reset event it stays signalled until
    // TryAllocateSample finds the pool empty again.
    m_sampleAvailable = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_sampleAvailable == nullptr) AtlThrowLastWin32();
  }
}

}  // namespace DesktopCapture
