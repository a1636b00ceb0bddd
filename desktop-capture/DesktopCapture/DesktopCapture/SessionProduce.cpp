// Produce mode: the session paces an outside producer at the configured
// frame rate instead of duplicating a display. The producer submits its
// textures through the produce site, which copies each into a pooled
// texture; the produce loop turns the latest one of each frame slot into a
// sample and hands it to the extended site's internal interface.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "DesktopCapture/ResourceGuards.h"
#include "ComResult.h"
#include "DesktopCapture/Session.h"
#include "win/com/combase.h"
#include "win/kernel32/synch.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"
#include "win/schedule/avrt.h"
#include "win/schedule/timeapi.h"
#include "win/wil/result.h"

namespace DesktopCapture {

namespace {

// Media time here counts in 100-nanosecond units, so one second is 10,000,000.
constexpr LONGLONG kUnitsPerSecond = 10'000'000;
// The loop tests the stop event without waiting in round 1, then in rounds 33, 65 and so on,
// because the counter starts at 1 and is reloaded with 32.
constexpr LONG kStopPollRounds = 32;
constexpr std::size_t kProduceFrames = 12;

}  // namespace

// ---- the produce site ----

HRESULT CSession::CProduceSite::CreateInstance(HANDLE stop_event, CComObject<CProduceSite> **out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  GetModule();  // CComObject counts the site in the module
  CComObject<CProduceSite> *made = nullptr;
  // ATL hands the object back with a reference count of zero, so the caller must put it in a smart
  // pointer before using it, as ProduceThread does.
  const HRESULT hr = CComObject<CProduceSite>::CreateInstance(&made);
  if (FAILED(hr)) return hr;
  // The handle is stored as it is, neither duplicated nor closed here, so it must stay open for as
  // long as a submit can reach the site.
  made->m_stop_event = stop_event;
  *out = made;
  return S_OK;
}

// Takes no lock itself: each caller already holds m_lock. Both members are null before anything is
// released, and the latest track is let go before the pool is cleared.
void CSession::CProduceSite::DropPool() {
  CComPtr<CTexturePool::TrackObject> latest;
  CComPtr<CComObject<CTexturePool>> pool;
  latest.Attach(m_latest.Detach());
  pool.Attach(m_pool.Detach());
  // The track's return takes the pool's lock, never the site's.
  latest.Release();
  if (pool) pool->Clear();
}

// After this a late SubmitTexture or SetTextureFormat finds no device and is refused with its own
// error code, even if the producer still holds a reference to the site.
void CSession::CProduceSite::Close() {
  CComCritSecLock<CComCriticalSection> lock(m_lock);
  DropPool();
  m_device.Release();
}

// The interface query comes before the lock and the drop, so a wrong object leaves the current
// device and pool untouched. A successful call always discards the pool, since its textures belong
// to the old device; the producer must announce the format again before submitting.
HRESULT CSession::CProduceSite::AttachDevice(IUnknown *device) {
  if (device == nullptr) return E_INVALIDARG;
  CComPtr<ID3D11Device> d3d;
  if (FAILED(device->QueryInterface(ZP_IID_PPV_ARGS(&d3d)))) return E_NOINTERFACE;
  CComCritSecLock<CComCriticalSection> lock(m_lock);
  DropPool();
  m_device = d3d;
  return S_OK;
}

HRESULT CSession::CProduceSite::SetTextureFormat(const D3D11_TEXTURE2D_DESC *desc) {
  if (desc == nullptr) return E_INVALIDARG;
  // Callers get result codes: ATL errors and failed allocations thrown inside are turned into
  // return values at the bottom.
  try {
    CComCritSecLock<CComCriticalSection> lock(m_lock);
    if (!m_device) return kFormatWithoutDevice;
    // The old pool goes before the new one exists. If building the new one fails, the site is left
    // without a pool and submits return MF_E_NOT_INITIALIZED until a format is accepted.
    DropPool();
    m_desc = *desc;
    // Only width, height and format follow the producer's description; mip levels, array size and
    // sample count are fixed at one.
    D3D11_TEXTURE2D_DESC pooled{};
    pooled.Width = desc->Width;
    pooled.Height = desc->Height;
    pooled.MipLevels = 1;
    pooled.ArraySize = 1;
    pooled.Format = desc->Format;
    pooled.SampleDesc = {1, 0};
    pooled.Usage = D3D11_USAGE_DEFAULT;
    CComObject<CTexturePool> *made = nullptr;
    Check(CTexturePool::CreateInstance(&made));
    CComPtr<CComObject<CTexturePool>> pool(made);
    pool->Initialize(m_device, pooled, kPoolSize);
    // Published only once Initialize has succeeded, so SubmitTexture never meets a half-built
    // pool.
    m_pool = pool;
    return S_OK;
  } catch (const CAtlException &error) {
    return error.m_hr;
  } catch (const std::bad_alloc &) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CSession::CProduceSite::SubmitTexture(IUnknown *texture) {
  if (texture == nullptr) return E_INVALIDARG;
  try {
    CComCritSecLock<CComCriticalSection> lock(m_lock);
    if (!m_device) return kSubmitWithoutDevice;
    // No format announced yet: there is nothing to copy into.
    if (!m_pool) return MF_E_NOT_INITIALIZED;
    CComPtr<ID3D11Texture2D> source;
    if (FAILED(texture->QueryInterface(ZP_IID_PPV_ARGS(&source)))) return E_NOINTERFACE;
    // A copy between textures of different shape would leave stale pixels
    // in the pooled texture: refuse it.
    D3D11_TEXTURE2D_DESC desc{};
    source->GetDesc(&desc);
    const D3D11_TEXTURE2D_DESC pooled = m_pool->Description();
    if (desc.Width != pooled.Width || desc.Height != pooled.Height || desc.Format != pooled.Format) {
      return E_INVALIDARG;
    }

    CComPtr<CTexturePool::TrackObject> track;
    // S_FALSE passes a SUCCEEDED test, so a producer that needs to know whether its texture was
    // taken must compare with S_OK.
    if (!m_pool->Acquire(m_stop_event, track)) return S_FALSE;  // the run is stopping

    CComQIPtr<IDXGIKeyedMutex> mutex(source);
    bool held = false;
    if (mutex) {
      // An abandoned mutex comes back as a success code other than S_OK, so it passes the FAILED
      // test but leaves held false. On a real failure the borrowed track is dropped on return and
      // m_latest keeps its earlier texture.
      const HRESULT acquired = mutex->AcquireSync(0, INFINITE);
      if (FAILED(acquired)) return acquired;
      held = acquired == S_OK;  // an abandoned mutex: copy without it
    }
    CComPtr<ID3D11DeviceContext> context;
    m_device->GetImmediateContext(&context);
    context->CopyResource(track->Texture(), source);
    // The previous latest track goes back to the pool unused.
    CComPtr<CTexturePool::TrackObject> previous;
    previous.Attach(m_latest.Detach());
    m_latest = track;
    // Key 0 is given back only after the copy has been issued, and only if this call owns the
    // mutex.
    if (held) mutex->ReleaseSync(0);
    return S_OK;
  } catch (const CAtlException &error) {
    return error.m_hr;
  } catch (const std::bad_alloc &) {
    return E_OUTOFMEMORY;
  }
}

// Moves the reference out and leaves m_latest null, so a submitted texture is served at most once.
// The result is null if nothing has arrived since the last call.
CComPtr<CTexturePool::TrackObject> CSession::CProduceSite::TakeLatest() {
  CComPtr<CTexturePool::TrackObject> latest;
  CComCritSecLock<CComCriticalSection> lock(m_lock);
  latest.Attach(m_latest.Detach());
  return latest;
}

// ---- the produce frame ----

void CSession::CProduceFrame::ResetPoolItem() {
  stop_event = nullptr;
  // Without this an idle frame would keep its pooled texture from being reused.
  track.Release();
  time_source.Release();
  origin = 0;
  index = 0;
  time = 0;
}

HRESULT CSession::CProduceFrame::GetTime(LONGLONG *out) {
  if (out == nullptr) return E_POINTER;
  *out = time;
  return S_OK;
}

// Needs track and time_source to be set. Failures are thrown, not returned.
CComPtr<IMFSample> CSession::CProduceFrame::CreateSample() {
  CComPtr<IMFSample> sample;
  Check(MFCreateSample(&sample));
  Check(sample->SetSampleTime(time));
  Check(sample->SetSampleDuration(0));
  CComPtr<IMFMediaBuffer> buffer;
  Check(MFCreateDXGISurfaceBuffer(uuid_of<ID3D11Texture2D>(), track->Texture(), 0, FALSE, &buffer));
  CComQIPtr<IMF2DBuffer> buffer2d(buffer);
  if (!buffer2d) AtlThrow(E_NOINTERFACE);
  DWORD length = 0;
  // A new surface buffer reports a current length of zero, so the length is set by hand; otherwise
  // consumers would see an empty buffer.
  Check(buffer2d->GetContiguousLength(&length));
  Check(buffer->SetCurrentLength(length));
  Check(sample->AddBuffer(buffer));
  Check(sample->SetUnknown(MFSampleExtension_TimeSource, time_source));
  // The origin is the clock reading at the start of the loop and is the same for every sample of a
  // run. The sample time counts from it, so their sum is the slot's clock time.
  Check(sample->SetUINT64(MFSampleExtension_CaptureTime, static_cast<UINT64>(origin)));
  Check(sample->SetUINT32(MFSampleExtension_SampleIndex, index));
  // The sample holds a reference to the track, so the texture cannot return to the pool and be
  // overwritten while a consumer still has the sample.
  Check(sample->SetUnknown(MFSampleExtension_FrameReference, static_cast<IUnknown *>(track)));
  return sample;
}

// ---- the produce loop ----

void CSession::ProduceThread(HANDLE started_event, HANDLE stop_event) {
  DWORD task_index = 0;
  HANDLE task = AvSetMmThreadCharacteristicsW(u"Capture", &task_index);
  auto leave_task = wil::scope_exit([&] {
    if (task != nullptr) AvRevertMmThreadCharacteristics(task);
  });
  if (task != nullptr && !AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH)) AtlThrowLastWin32();
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Declared before the interface pointers, so when an exception unwinds the thread they are
  // released before COM is shut down.
  auto uninitialize = wil::scope_exit([&] {
    if (SUCCEEDED(com)) CoUninitialize();
  });

  CComPtr<ISessionSite> site;
  CComPtr<ISessionSiteEx> site_ex;
  CComPtr<IInternalSessionSite> internal;
  CComPtr<ISessionProduce> producer;
  CComPtr<CComObject<CContext>> context;
  CComPtr<CComObject<CProduceSite>> produce_site;
  // The site lets go of the producer's device and its pool on every path.
  auto close_site = wil::scope_exit([&] {
    if (produce_site) produce_site->Close();
  });
  {
    // The session lock covers the whole setup, including the producer's Start.
    Guard lock(m_lock);
    if (!m_site && !m_site_ex) AtlThrow(E_NOINTERFACE);
    site = m_site;
    site_ex = m_site_ex;
    // The result is ignored on purpose of the flow: without the internal interface the pointer
    // stays null and the loop runs without handing samples on.
    if (site_ex) site_ex->QueryInterface(ZP_IID_PPV_ARGS(&internal));
    producer = m_producer;
    if (!producer) AtlThrow(E_NOINTERFACE);
    // A run that fails before it started leaves the session as it was.
    auto forget_context = wil::scope_exit([&] {
      if (m_pContext == context) m_pContext.Release();
      m_capture_thread_id = 0;
    });

    CSourceReference source("DesktopCapture\\Session", "CSession::ProduceThread");
    LONG nFrameRate = 0;
    const bool has_rate = m_properties.GetInt32(u"MF_MT_FRAME_RATE", &nFrameRate);
    // A missing rate and a rate below 1 fail with different codes. An accepted integer becomes a
    // fraction over 1, so 60 is stored as 60/1.
    ZP_CHECK_AT(Fail, source, has_rate, 0x1035);
    ZP_CHECK_AT(Fail, source, nFrameRate >= 1, 0x1036);
    m_configuration.frame_rate = std::make_pair(static_cast<UINT32>(nFrameRate), 1u);

    m_capture_thread_id = GetCurrentThreadId();
    m_end_count.exchange(0);

    CComObject<CContext> *made = nullptr;
    Check(CContext::CreateInstance(&made));
    context = made;
    context->InitializeProduce(m_input_description, m_configuration);
    m_pContext = context;

    CComObject<CProduceSite> *made_site = nullptr;
    Check(CProduceSite::CreateInstance(stop_event, &made_site));
    produce_site = made_site;
    Check(producer->Start(static_cast<ID3D11Device *>(context->consumer_device),
                          static_cast<ISessionProduceSite *>(produce_site)));
    forget_context.release();
  }
  // Signalled only after the producer has started; a setup failure throws before reaching this.
  SetEvent(started_event);

  ISession *self = static_cast<ISession *>(this);
  if (site_ex) site_ex->OnCaptureStarted(self, context);
  if (site) site->OnCaptureStarted(self, context);

  using FramePool = CPoolT<CProduceFrame, CDynamicPoolStrategy>;
  CComPtr<CComObject<FramePool>> frame_pool;
  auto release_pool = wil::scope_exit([&] {
    if (frame_pool) frame_pool->ReleaseItemResources();
    frame_pool.Release();
  });
  {
    CComObject<FramePool> *frames = nullptr;
    Check(FramePool::CreateInstance(&frames));
    frame_pool = frames;
    frame_pool->Initialize(kProduceFrames);
  }
  const UINT32 numerator = context->frame_rate_numerator;
  const UINT32 denominator = context->frame_rate_denominator;
  const UINT period = TimerPeriod(numerator, denominator);
  const bool period_begun = timeBeginPeriod(period) == TIMERR_NOERROR;
  // The period must be ended with the same value it was begun with, and only if the begin
  // succeeded.
  auto end_period = wil::scope_exit([&] {
    if (period_begun) timeEndPeriod(period);
  });

  const LONGLONG start = context->GetSampleTime();
  LONGLONG next_index = 0;
  LONG poll = 1;
  for (;;) {
    if (--poll == 0) {
      if (WaitForSingleObject(stop_event, 0) != WAIT_TIMEOUT) break;
      poll = kStopPollRounds;
    }
    // Slot times count from start. With start 1000, a slot time of 500 and a clock of 1200, due is
    // 300; at a clock of 2000 it is -500, meaning the slot is late.
    const LONGLONG slot_time = FrameTime(next_index, numerator, denominator);
    // The time left travels as a signed 32-bit value: a loop minutes behind
    // its slot (a producer that handed nothing for that long) must not wrap
    // round to a slot far ahead.
    const LONGLONG due = std::clamp<LONGLONG>(start + slot_time - context->GetSampleTime(),
                                              std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max());
    Check(producer->Next(stop_event, static_cast<ULONG>(static_cast<LONG>(due))));

    CComPtr<CComObject<CProduceFrame>> frame;
    frame_pool->Acquire(frame);
    frame->stop_event = stop_event;
    CComPtr<CTexturePool::TrackObject> track = produce_site->TakeLatest();
    if (!track) continue;  // the frame goes back to the pool
    frame->track = track;
    const LONGLONG index = FrameIndex(context->GetSampleTime(), start, numerator, denominator);
    // The index comes from the clock, not from counting. After slot 5 is served next_index is 6,
    // so another texture still inside slot 5 is dropped. If the clock has reached slot 9, index 9
    // is used, next_index becomes 10 and slots 6 to 8 get no sample.
    if (index < next_index) continue;  // this slot was served already
    frame->time_source = context->time_source;
    frame->origin = start;
    frame->index = static_cast<UINT32>(index);
    frame->time = FrameTime(index, numerator, denominator);
    next_index = index + 1;
    CComPtr<IMFSample> sample = frame->CreateSample();
    if (internal) {
      // The callee may keep the sample by setting the pointer to null; whatever is left there is
      // released here, so the reference is neither leaked nor released twice.
      IMFSample *handed = sample.Detach();
      internal->OnFrame(&handed);
      if (handed != nullptr) handed->Release();
    }
  }

  // Normal end.
  release_pool.reset();
  end_period.reset();
  ++m_end_count;
  if (site_ex) site_ex->OnCaptureStopped(self, context, 0);
  if (site) site->OnCaptureStopped(self, context, 0);
  producer->Stop();
  {
    Guard lock(m_lock);
    // Cleared only if the session still points at this run's context.
    if (m_pContext == context) m_pContext.Release();
    m_capture_thread_id = 0;
  }
  // These references are released by hand because COM is shut down further down, before the locals
  // go out of scope.
  site.Release();
  site_ex.Release();
  internal.Release();
  close_site.reset();
  produce_site.Release();
  producer.Release();
  context->Shutdown();
  context.Release();
  uninitialize.reset();
  // Disarms the guard so the revert happens once, in the open, where its failure can be thrown.
  leave_task.release();
  if (task != nullptr && !AvRevertMmThreadCharacteristics(task)) AtlThrowLastWin32();
}

}  // namespace DesktopCapture
