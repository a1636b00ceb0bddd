/*
 * Carries video frames from a texture on one Direct3D 11 device to a texture on another by way of
 * CPU-readable memory. ProcessSample takes the first queued entry through TakeInput, which pairs
 * it with an output sample, and Copy then reads the input back and uploads it. When no output
 * sample is free, the entry stays queued and the operation runs again later. The operations touch
 * the queues, the request counters and the allocator under the object's lock, while the pixel copy
 * runs outside it. StartStreaming needs both device managers and asynchronous mode.
 */
#include "DesktopCapture/CrossDeviceTextureTransform.h"
#include "ComResult.h"

#include <utility>

#include "DesktopCapture/Module.h"
#include "DesktopCapture/ResourceGuards.h"
#include "DesktopCapture/SampleTextures.h"
#include "DesktopCapture/TextureHelpers.h"

namespace DesktopCapture {
namespace {

// How long the upload waits for the encoder to give an output texture up.
constexpr DWORD kOutputMutexTimeout = 2000;

// The source-side staging texture for output textures of `desc`: CPU
// readable, unbound, unshared.
CComPtr<ID3D11Texture2D> CreateSourceStaging(IMFDXGIDeviceManager *source, D3D11_TEXTURE2D_DESC desc) {
  // The description is a copy of the output texture's, so size and format carry over; Direct3D
  // accepts no bind flags on a staging texture.
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  desc.MiscFlags = 0;
  CComPtr<ID3D11Device> device;
  GetD3D11DeviceFromManager(CDeviceManagerHolder{source, 0}, device);
  CComPtr<ID3D11Texture2D> staging;
  Check(device->CreateTexture2D(&desc, nullptr, &staging));
  return staging;
}

}  // namespace

// ---- sample context ----

CCrossDeviceTextureTransformBase::CSampleContext &CCrossDeviceTextureTransformBase::CSampleContext::operator=(
    CSampleContext &&other) noexcept {
  if (this == &other) return *this;
  // Whatever this context still holds goes first, so a keyed mutex it acquired is released before
  // its pointer is overwritten.
  Reset();
  entry = std::move(other.entry);
  hasEntry = std::exchange(other.hasEntry, false);
  output = std::move(other.output);
  inputTexture = std::move(other.inputTexture);
  inputSubresource = other.inputSubresource;
  staging = std::move(other.staging);
  inputMutex = std::move(other.inputMutex);
  // Ownership of the acquired mutex moves with the flag; left set in other, it would claim a mutex
  // that other no longer has.
  acquired = std::exchange(other.acquired, false);
  acquireKey = other.acquireKey;
  releaseKey = other.releaseKey;
  inputRequested = std::exchange(other.inputRequested, false);
  return *this;
}

void CCrossDeviceTextureTransformBase::CSampleContext::ReleaseInputMutex() {
  // Clearing the flag before the release makes a second call harmless, which Copy relies on when
  // it has already given the mutex up early.
  if (std::exchange(acquired, false) && inputMutex) (void)inputMutex->ReleaseSync(releaseKey);
  inputMutex.Release();
}

void CCrossDeviceTextureTransformBase::CSampleContext::Reset() {
  ReleaseInputMutex();
  entry = CDxgiVideoTransformBase::CSampleEntry{};
  hasEntry = false;
  output.Release();
  inputTexture.Release();
  inputSubresource = 0;
  staging.Release();
  acquireKey = releaseKey = 0;
  inputRequested = false;
}

// ---- object ----

HRESULT CCrossDeviceTextureTransform::CreateInstance(CComObject<CCrossDeviceTextureTransform> **out) {
  if (out == nullptr) return E_POINTER;
  GetModule();  // CComObject counts the transform in the module
  try {
    return CComObject<CCrossDeviceTextureTransform>::CreateInstance(out);
  } catch (const CAtlException &e) {
    *out = nullptr;
    return e.m_hr;
  }
}

HRESULT CCrossDeviceTextureTransform::FinalConstruct() {
  if (const HRESULT hr = FinalConstructBase(); FAILED(hr)) return hr;
  return GuardedTransformCall([&] {
    Check(m_attributes->SetUINT32(MFT_WAIT_FOR_OUTPUT_SAMPLE, 1));
    Check(m_outputAttributes->SetUINT32(MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT, 4));
    Check(m_outputAttributes->SetUINT32(MF_SA_D3D11_BINDFLAGS, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET));
    Check(m_outputAttributes->SetUINT32(MF_SA_D3D11_USAGE, D3D11_USAGE_DEFAULT));
    Check(m_outputAttributes->SetUINT32(MF_SA_D3D11_SHARED, 1));
    return S_OK;
  });
}

HRESULT CCrossDeviceTextureTransform::QueryOwnInterface(REFIID iid, void **out) {
  if (iid != uuid_of<ICrossDeviceTextureTransform>()) return E_NOINTERFACE;
  *out = static_cast<ICrossDeviceTextureTransform *>(this);
  // The reference is counted on the identity object, whose lifetime this interface shares.
  GetIdentity()->AddRef();
  return S_OK;
}

HRESULT CCrossDeviceTextureTransform::SetDeviceManager(IUnknown *manager) {
  if (manager == nullptr) return E_INVALIDARG;
  CComPtr<IMFDXGIDeviceManager> dxgi;
  if (FAILED(manager->QueryInterface(uuid_of<IMFDXGIDeviceManager>(), reinterpret_cast<void **>(&dxgi)))) {
    return E_INVALIDARG;
  }
  SetDeviceManager(dxgi.p);
  return S_OK;
}

void CCrossDeviceTextureTransform::SetDeviceManager(IMFDXGIDeviceManager *manager) {
  // Declared before the lock, so it is destroyed after it: the previous manager's last reference
  // is never dropped while the lock is held.
  CComPtr<IMFDXGIDeviceManager> old;
  CLock lock(GetCriticalSection());
  old = std::exchange(m_sourceDeviceManager, CComPtr<IMFDXGIDeviceManager>(manager));
}

void CCrossDeviceTextureTransform::SetCopyPath(UINT32 path) {
  CLock lock(GetCriticalSection());
  m_copyPath = path;
}

UINT32 CCrossDeviceTextureTransform::GetCopyPath() {
  CLock lock(GetCriticalSection());
  return m_copyPath;
}

// ---- streaming ----

void CCrossDeviceTextureTransform::StartStreaming() {
  // The staging texture copies the output textures' description: without
  // an allocator (synchronous mode, no target device) or a source device
  // there is nothing to copy between. Refused before any input is asked for.
  UINT32 async = 0;
  if (!m_deviceManager || !m_sourceDeviceManager || FAILED(m_attributes->GetUINT32(MF_TRANSFORM_ASYNC, &async)) ||
      async == 0) {
    AtlThrow(MF_E_NOT_INITIALIZED);
  }
  BeginStreaming();
  // The old texture goes before the allocator is tested, so a throw from here on leaves none
  // behind, and Copy refuses to run without one.
  m_stagingTexture.Release();
  if (!m_allocator) AtlThrow(MF_E_NOT_INITIALIZED);
  m_stagingTexture = CreateSourceStaging(m_sourceDeviceManager, m_allocator->GetTextureDescription());
}

void CCrossDeviceTextureTransform::EndStreaming() {
  EndStreamingBase();
  m_stagingTexture.Release();
}

void CCrossDeviceTextureTransform::ShutdownSecondStep() { m_sourceDeviceManager.Release(); }

void CCrossDeviceTextureTransform::Drain() {
  // An entry without a sample marks the drain. It is queued behind the pending inputs, so
  // ProcessSample reaches it only once they have been taken.
  AppendEntry(m_inputEntries, CSampleEntry{nullptr, 0, nullptr});
  CComPtr<CComObject<CSampleOperation>> operation;
  if (m_pool == nullptr || !m_hasWorkQueue) {
    m_inputEntries.pop_back();
    AtlThrow(kNoOperationQueue);
  }
  if (!m_pool->Acquire(operation) || !operation) AtlThrow(kNoOperation);
  operation->SetOwner(this);
  const HRESULT hr = MFPutWorkItem(m_workQueue, m_callback, static_cast<IQueuedOperation *>(operation.p));
  if (FAILED(hr) && hr != MF_E_SHUTDOWN) AtlThrow(hr);
}

// False means there is nothing to do now. True with a sample but no output means the entry is
// still first in the queue, and sample_available may hold an event to wait on.
bool CCrossDeviceTextureTransform::TakeInput(CSampleOperation &operation, HANDLE &sample_available) {
  CSampleContext &context = operation.context;
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked()) || m_inputRequests < 0 || m_inputEntries.empty() || !m_allocator) return false;
  context.entry = m_inputEntries.front();
  context.hasEntry = true;
  // Drain markers and entries with a type change leave the queue in this pass; an ordinary sample
  // leaves it only once an output sample has been allocated.
  bool remove = !context.entry.sample || context.entry.flag != 0;
  if (context.entry.sample) {
    if (context.entry.flag != 0) {
      // The output follows the input type: a new allocator for it, and a
      // source staging texture of its size (the old one no longer fits).
      RetireSampleAllocator();
      CreateSampleAllocator(context.entry.type);
      m_stagingTexture = CreateSourceStaging(m_sourceDeviceManager, m_allocator->GetTextureDescription());
      Check(m_allocator->AllocateSample(&context.output));
    } else {
      const HRESULT hr = m_allocator->AllocateSample(&context.output);
      if (hr == MF_E_SAMPLEALLOCATOR_EMPTY) {
        sample_available = m_allocator->SampleAvailableEvent();
      } else {
        Check(hr);
        remove = true;
      }
    }
    // Taken under the same lock as the output sample, so both come from the same allocator even if
    // a later type change retires it.
    if (context.output) context.staging = m_allocator->GetStagingTexture();
  }
  if (remove) m_inputEntries.pop_front();
  return true;
}

void CCrossDeviceTextureTransform::ProcessSample(CSampleOperation &operation) {
  CSampleContext &context = operation.context;
  // An input texture already in the context means the entry was taken in an earlier run, so this
  // run goes straight to the copy.
  if (!context.inputTexture) {
    HANDLE sample_available = nullptr;
    if (!TakeInput(operation, sample_available)) return;

    if (!context.entry.sample) {
      // The drain marker: everything queued before it is published.
      CLock lock(GetCriticalSection());
      if (FAILED(ShutdownStateLocked())) return;
      // A negative count closes the input side: TakeInput then answers false and Copy asks for no
      // more frames.
      m_inputRequests = -1;
      QueueTransformEvent(METransformDrainComplete, S_OK);
      return;
    }
    if (!context.output) {
      // Every output sample is out: run again when one comes back, on the
      // same entry (it stayed first in line).
      context.entry = CSampleEntry{};
      context.hasEntry = false;
      // With an event the operation sleeps until a sample returns; without one it goes back on the
      // queue and tries again.
      if (sample_available != nullptr) {
        ParkOperation(operation, sample_available);
      } else {
        RequeueOperation(operation);
      }
      return;
    }
  }
  Copy(context);
}

void CCrossDeviceTextureTransform::Copy(CSampleContext &context) {
  IMFSample *input = context.entry.sample;
  CComPtr<ID3D11Texture2D> output;
  UINT output_subresource = 0;
  if (!TryGetSampleTexture(input, context.inputTexture, &context.inputSubresource) || !context.inputTexture ||
      !TryGetSampleTexture(context.output, output, &output_subresource) || !output) {
    AtlThrow(kCrossDeviceNoTexture);
  }
  CComPtr<ID3D11Texture2D> source_staging;
  {
    CLock lock(GetCriticalSection());
    // A reference of its own keeps the texture alive through the copy, since TakeInput can replace
    // the member on a type change once the lock is released.
    source_staging = m_stagingTexture;
  }
  if (!source_staging || !context.staging) AtlThrow(MF_E_NOT_INITIALIZED);

  // The capture side gives the input up with key 0.
  D3D11_TEXTURE2D_DESC input_desc{};
  context.inputTexture->GetDesc(&input_desc);
  if ((input_desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) != 0) {
    QueryKeyedMutex(context.inputMutex, context.inputTexture);
    context.acquireKey = 0;
    context.releaseKey = 0;
    // The wait has no time limit, so it must stay outside the object's lock. An abandoned mutex
    // returns a success code that passes Check, hence the separate comparison with S_OK.
    const HRESULT hr = context.inputMutex->AcquireSync(context.acquireKey, INFINITE);
    Check(hr);
    context.acquired = hr == S_OK;  // abandoned: go on without it
  }

  CComPtr<ID3D11Device> source_device = GetResourceDevice(context.inputTexture);
  CComPtr<ID3D11DeviceContext> source = GetImmediateContext(source_device);
  CComPtr<ID3D11Texture2D> readable = context.inputTexture;
  UINT readable_subresource = context.inputSubresource;
  // A CPU-readable input is mapped directly and keeps its mutex until the upload is done; any
  // other goes through the staging texture and gives the mutex up early.
  if ((input_desc.CPUAccessFlags & D3D11_CPU_ACCESS_READ) == 0) {
    // CopyResource needs textures of the same size and compatible formats, which is why a type
    // change also rebuilds the staging texture.
    source->CopyResource(source_staging, context.inputTexture);
    context.ReleaseInputMutex();
    readable = source_staging;
    readable_subresource = 0;
    // The capture frame is free again as soon as it is copied.
    (void)input->DeleteItem(MFSampleExtension_FrameReference);
  }

  D3D11_TEXTURE2D_DESC output_desc{};
  output->GetDesc(&output_desc);
  CKeyedMutexLock output_lock;
  if ((output_desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) != 0) {
    CComPtr<IDXGIKeyedMutex> mutex;
    QueryKeyedMutex(mutex, output);
    Check(output_lock.Acquire(mutex, 0, kOutputMutexTimeout));  // a time-out goes on without it
  }

  {
    CMappedSubresource mapped;
    // Mapping for read waits until the GPU has finished the copy above, so the pointer shows the
    // complete frame.
    mapped.Map(source, readable, readable_subresource, D3D11_MAP_READ);
    // Every copy path runs this same upload on the target device.
    CComPtr<ID3D11DeviceContext> target = GetImmediateContext(GetResourceDevice(context.staging));
    const D3D11_BOX box{0, 0, 0, output_desc.Width, output_desc.Height, 1};
    // The row pitch comes from the mapping because rows can be padded: 1366 pixels of 4 bytes fill
    // 5,464 bytes, yet the next row may start further on.
    target->UpdateSubresource(output, 0, &box, mapped.GetMapping().pData, mapped.GetMapping().RowPitch,
                              mapped.GetMapping().DepthPitch);
  }
  context.ReleaseInputMutex();
  // The output's mutex is given back before the sample is published, so the consumer does not find
  // it still held here.
  output_lock.Release();
  (void)input->DeleteItem(MFSampleExtension_FrameReference);

  // The next frame is asked for before this one is published.
  if (!std::exchange(context.inputRequested, true)) {
    CLock lock(GetCriticalSection());
    if (m_inputRequests >= 0) {
      ++m_inputRequests;
      QueueTransformEvent(METransformNeedInput, S_OK);
    }
  }

  // The frame reference was deleted from the input above, so it does not travel to the output.
  // Time and duration are not attributes and need the separate calls below.
  Check(input->CopyAllItems(context.output));
  LONGLONG time = 0, duration = 0;
  Check(input->GetSampleTime(&time));
  Check(context.output->SetSampleTime(time));
  Check(input->GetSampleDuration(&duration));
  Check(context.output->SetSampleDuration(duration));

  CLock lock(GetCriticalSection());
  // The lock was free during the copy, so a shutdown may have come in between; the finished frame
  // is then dropped without an event.
  if (FAILED(ShutdownStateLocked())) return;
  // The new type goes out ahead of the first frame that uses it, as an entry of its own: such an
  // input adds two outputs and raises two METransformHaveOutput events.
  if (context.entry.flag != 0) {
    AppendEntry(m_outputEntries, CSampleEntry{context.entry.type, 0, nullptr});
    ++m_outputReady;
    QueueTransformEvent(METransformHaveOutput, S_OK);
  }
  AppendEntry(m_outputEntries, CSampleEntry{nullptr, 0, context.output});
  ++m_outputReady;
  QueueTransformEvent(METransformHaveOutput, S_OK);
}

}  // namespace DesktopCapture
