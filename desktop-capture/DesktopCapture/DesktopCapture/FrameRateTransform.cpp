/*
 * Restamps incoming frames onto an even time grid and fills gaps with repeats. ProcessSample takes
 * new frames from the input queue, while RepeatLastFrame wraps the last texture, or the fallback,
 * in a fresh sample when a timer tick or a caller asks for it. Both paths end in QueueOutput,
 * where m_outputFrameCount is the index of the next grid slot. StartStreaming must have set the
 * rate and time source first, and the paths check for that or for a counted frame. The transform
 * lock guards this shared state.
 */
#include "DesktopCapture/FrameRateTransform.h"
#include "ComResult.h"

#include <utility>

#include "DesktopCapture/Module.h"
#include "DesktopCapture/SampleTextures.h"
#include "DesktopCapture/VideoSampleAllocator.h"
#include "win/kernel32/handles.h"
#include "win/kernel32/synch.h"

namespace DesktopCapture {
namespace {

// Timer repeats between two new frames, outputs waiting that stop the
// timer, and repeats the multiplexer may ask for between two new frames.
constexpr UINT32 kMaximumTimerRepeats = 60;
constexpr LONG kMaximumWaitingOutputs = 4;
constexpr UINT32 kMaximumExternalRepeats = 30;

// The member is nulled before the release, so a second call finds nothing to drop.
template <typename Pool>
void ReleaseOwnPool(CComObject<Pool> *&pool) {
  if (CComObject<Pool> *held = std::exchange(pool, nullptr)) {
    held->ReleaseItemResources();
    held->Release();
  }
}

}  // namespace

HRESULT CFrameRateTransform::CreateInstance(CComObject<CFrameRateTransform> **out) {
  if (out == nullptr) return E_POINTER;
  GetModule();  // CComObject counts the transform in the module
  try {
    return CComObject<CFrameRateTransform>::CreateInstance(out);
  } catch (const CAtlException &e) {
    *out = nullptr;
    return e.m_hr;
  }
}

HRESULT CFrameRateTransform::FinalConstruct() {
  if (const HRESULT hr = FinalConstructBase(); FAILED(hr)) return hr;
  return GuardedTransformCall([&] {
    Check(m_outputAttributes->SetUINT32(MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT, 1));
    Check(m_outputAttributes->SetUINT32(MF_SA_INITIAL_SAMPLE_COUNT, 1));
    CComObject<CTextureReferenceCountPool> *counts = nullptr;
    Check(CTextureReferenceCountPool::CreateInstance(&counts));
    // The pools are kept as raw pointers, so this reference is the one ReleaseOwnPool gives back.
    counts->AddRef();
    m_counts = counts;
    m_counts->Initialize(1);
    CComObject<CSampleTrackPool> *tracks = nullptr;
    Check(CSampleTrackPool::CreateInstance(&tracks));
    tracks->AddRef();
    m_tracks = tracks;
    m_tracks->Initialize(1);
    CComObject<CTimerCallback> *callback = nullptr;
    Check(CComObject<CTimerCallback>::CreateInstance(&callback));
    m_timerCallback = callback;
    // The callback gets a plain pointer, because a counted one would form a cycle with
    // m_timerCallback and keep both alive.
    m_timerCallback->Bind(this);
    m_timerKey = 0;
    return S_OK;
  });
}

void CFrameRateTransform::FinalRelease() {
  // A tick in flight finishes before the transform goes.
  if (m_timerCallback) m_timerCallback->Bind(nullptr);
}

CFrameRateTransform::~CFrameRateTransform() {
  if (m_timerCallback) m_timerCallback->Bind(nullptr);
  if (const MFWORKITEM_KEY key = std::exchange(m_timerKey, 0); key != 0) (void)MFCancelWorkItem(key);
  m_lastOutputSample.Release();
  CloseTimer();
  m_timerResult = nullptr;
  m_timeSource.Release();
  m_fallbackTexture.Release();
  ReleaseOwnPool(m_counts);
  ReleaseOwnPool(m_tracks);
  m_frameCallback.Release();
}

HRESULT CFrameRateTransform::QueryOwnInterface(REFIID iid, void **out) {
  if (iid == uuid_of<IKeyValueSeiMessageAware>()) {
    *out = static_cast<IKeyValueSeiMessageAware *>(this);
  } else if (iid == uuid_of<IFrameRateTransform>()) {
    *out = static_cast<IFrameRateTransform *>(this);
  } else {
    return E_NOINTERFACE;
  }
  GetIdentity()->AddRef();
  return S_OK;
}

// ---- settings ----

HRESULT CFrameRateTransform::SetKeyValueSeiMode(int mode) {
  CLock lock(GetCriticalSection());
  m_keyValueMode = mode;
  return S_OK;
}

void CFrameRateTransform::SetKeyValueMode(int on) {
  CLock lock(GetCriticalSection());
  m_keyValueMode = on;
}

// A timer that is already running keeps ticking, since OnTimer does not look at this flag.
void CFrameRateTransform::DisableTimer() {
  CLock lock(GetCriticalSection());
  m_timerDisabled = 1;
}

HRESULT CFrameRateTransform::SetPassThrough(int on) {
  CLock lock(GetCriticalSection());
  m_passThrough = on;
  return S_OK;
}

HRESULT CFrameRateTransform::SetFrameCallback(IFrameRateTransformCallback *callback) {
  // Declared outside the locked block so that the old callback's last release runs after the lock
  // is dropped.
  CComPtr<IFrameRateTransformCallback> old;
  {
    CLock lock(GetCriticalSection());
    old = std::exchange(m_frameCallback, CComPtr<IFrameRateTransformCallback>(callback));
  }
  return S_OK;
}

HRESULT CFrameRateTransform::RepeatLastFrame() {
  return GuardedTransformCall([&] {
    CLock lock(GetCriticalSection());
    // Nothing to repeat before a start of stream: no grid, no time source.
    if (!m_timeSource || m_numerator == 0) return S_OK;
    RepeatLastFrame(GetCurrentTime(), m_lastOutputTime + m_framePeriod);
    return S_OK;
  });
}

void CFrameRateTransform::RepeatLastFrameOnRequest() {
  CLock lock(GetCriticalSection());
  if (FAILED(ShutdownStateLocked()) || m_passThrough != 0 || m_timerDisabled == 0 || m_outputFrameCount == 0 ||
      m_externalRepeats >= kMaximumExternalRepeats) {
    return;
  }
  // The last output time does not move: the repeat takes the next grid time.
  RepeatLastFrame(GetCurrentTime(), m_lastOutputTime);
  // Counts requests, including those for which RepeatLastFrame returned without queuing a frame.
  ++m_externalRepeats;
}

// An attribute missing on either side makes the types incompatible. The frame rate is not
// compared.
bool CFrameRateTransform::IsCompatibleType(IMFMediaType *a, IMFMediaType *b) {
  GUID subtype_a{}, subtype_b{};
  UINT64 size_a = 0, size_b = 0;
  return SUCCEEDED(a->GetGUID(MF_MT_SUBTYPE, &subtype_a)) && SUCCEEDED(b->GetGUID(MF_MT_SUBTYPE, &subtype_b)) &&
         subtype_a == subtype_b && SUCCEEDED(a->GetUINT64(MF_MT_FRAME_SIZE, &size_a)) &&
         SUCCEEDED(b->GetUINT64(MF_MT_FRAME_SIZE, &size_b)) && size_a == size_b;
}

// ---- streaming ----

LONGLONG CFrameRateTransform::GetCurrentTime() {
  LONGLONG clock = 0;
  MFTIME system = 0;
  Check(m_timeSource->GetCorrelatedTime(0, &clock, &system));
  // Gives 100-ns units since the first frame. While m_startTime is 0 this is the raw system time,
  // which ProcessSample relies on to set the origin.
  return system - m_startTime;
}

void CFrameRateTransform::StartStreaming() {
  BeginStreaming();
  if (m_deviceManager) m_fallbackTexture = CreateFallbackTexture(DeviceManager(), m_inputType);
  UINT64 rate = 0;
  if (!m_inputType || FAILED(m_inputType->GetUINT64(MF_MT_FRAME_RATE, &rate))) AtlThrow(kFrameRateMissing);
  // A zero term gives no grid (and a period that overflows the interval).
  if (static_cast<UINT32>(rate >> 32) == 0 || static_cast<UINT32>(rate) == 0) AtlThrow(kFrameRateMissing);
  // The attribute packs the numerator in the high 32 bits and the denominator in the low 32. For
  // 30/1 the period is 333333 units.
  m_numerator = static_cast<UINT32>(rate >> 32);
  m_denominator = static_cast<UINT32>(rate);
  m_framePeriod = FramePeriod(m_numerator, m_denominator);
  m_timeSource.Release();
  Check(MFCreateSystemTimeSource(&m_timeSource));
  m_startTime = 0;
  m_outputFrameCount = 0;
  m_lastOutputTime = 0;
  m_timerRepeats = 0;
  m_externalRepeats = 0;
  if (m_passThrough != 0 || m_timerDisabled != 0) return;

  CloseTimer();
  // FALSE makes the timer auto-reset, so one satisfied wait consumes one tick.
  m_timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  if (m_timer == nullptr) AtlThrowLastWin32();
  // Set before arming, because Media Foundation asks the callback's GetParameters which queue to
  // run on.
  m_timerCallback->SetQueue(m_workQueue);
  const LONGLONG interval = RepeatTimerInterval(m_framePeriod);
  LARGE_INTEGER due{};
  // A negative due time is relative to now. The due time is in 100-ns units but the period is in
  // milliseconds: at 60 fps the first tick comes after about 12.5 ms and later ones every 12 ms.
  due.QuadPart = -interval;
  if (!SetWaitableTimer(m_timer, &due, static_cast<LONG>(interval / 10'000), nullptr, nullptr, FALSE)) {
    AtlThrowLastWin32();
  }
  CComPtr<IMFAsyncResult> result;
  Check(MFCreateAsyncResult(static_cast<IMFTransform *>(this), m_timerCallback, nullptr, &result));
  // Each start makes a new result, which lets OnTimer tell its own ticks from those of an earlier
  // stream.
  m_timerResult = result;
  ArmTimer(result);
}

// A waiting work item fires once, so each tick has to arm the next. During platform shutdown the
// timer just stops, without an error.
void CFrameRateTransform::ArmTimer(IMFAsyncResult *result) {
  MFWORKITEM_KEY key = 0;
  const HRESULT hr = MFPutWaitingWorkItem(m_timer, 0, result, &key);
  if (hr == MF_E_SHUTDOWN) return;
  Check(hr);
  m_timerKey = key;
}

void CFrameRateTransform::CloseTimer() {
  if (m_timer == nullptr) return;
  CancelWaitableTimer(m_timer);
  CloseHandle(std::exchange(m_timer, nullptr));
}

void CFrameRateTransform::EndStreaming() {
  // The waiting item is cancelled before CloseTimer closes the handle it waits on. A tick already
  // waiting for the lock then sees the zero key and leaves.
  if (const MFWORKITEM_KEY key = std::exchange(m_timerKey, 0); key != 0) (void)MFCancelWorkItem(key);
  EndStreamingBase();
  CloseTimer();
  m_timerResult = nullptr;
  m_lastOutputSample.Release();
  m_timeSource.Release();
  m_fallbackTexture.Release();
}

void CFrameRateTransform::ShutdownSecondStep() {
  EndStreaming();
  m_frameCallback.Release();
}

// Callers take this snapshot before QueueOutput, so the count does not yet include a newly
// appended frame.
CFrameRecordState CFrameRateTransform::RecordState(LONGLONG now, LONGLONG interval) const {
  CFrameRecordState state;
  state.outputFrameCount = m_outputFrameCount;
  state.now = now;
  state.interval = interval;
  state.inputRequests = m_inputRequests;
  state.inputEntries = m_inputEntries.size();
  state.outputReady = m_outputReady;
  return state;
}

void CFrameRateTransform::ProcessSample(CSampleOperation &) {
  CLock lock(GetCriticalSection());
  try {
    if (FAILED(ShutdownStateLocked()) || m_inputEntries.empty()) return;
    CSampleEntry entry = std::move(m_inputEntries.front());
    m_inputEntries.pop_front();
    // A start of stream that did not finish leaves no grid to queue on.
    if (!m_timeSource || m_numerator == 0) return;
    // The entry brings a new type, so the blank frame is rebuilt to match its size.
    if (entry.flag != 0 && m_deviceManager) m_fallbackTexture = CreateFallbackTexture(DeviceManager(), entry.type);
    if (m_outputFrameCount == 0) {
      // The origin is cleared first so that the next call returns raw time. That reading becomes
      // the origin, and the first frame lands close to 0.
      m_startTime = 0;
      m_startTime = GetCurrentTime();
    }
    const LONGLONG now = GetCurrentTime();
    IMFSample *sample = entry.sample;
    Check(sample->SetUINT32(MFSampleExtension_RepeatedFrame, 0));
    CComPtr<ID3D11Texture2D> texture;
    if (TryGetSampleTexture(sample, texture)) {
      if (!texture) AtlThrow(E_NOINTERFACE);
      // Each new frame starts with a counter at 0, so handed-out samples of an earlier frame in
      // the same texture no longer count for it.
      AttachTextureReferenceCount(m_counts, texture);
    }
    m_lastOutputSample = sample;
    // Must come before m_lastOutputTime moves, which the interval needs, and before QueueOutput
    // overwrites the sample time that the record reads.
    if (m_keyValueMode != 0) SetNewFrameRecord(sample, RecordState(now, now - m_lastOutputTime));
    m_lastOutputTime = now;
    m_timerRepeats = 0;
    m_externalRepeats = 0;
    if (entry.flag != 0) {
      // A frame with a new type never replaces a waiting one, so older frames still leave under
      // the old type.
      QueueOutput(entry.type, sample, false);
    } else {
      QueueOutput(nullptr, sample, m_passThrough == 0);
    }
    RequestInput();
    // Runs with the transform lock held, so a slow callback holds up ticks and other callers.
    if (m_frameCallback) m_frameCallback->OnFrame();
  } catch (const CAtlException &e) {
    QueueTransformEvent(MEError, e.m_hr);
  } catch (const std::bad_alloc &) {
    QueueTransformEvent(MEError, E_OUTOFMEMORY);
  }
}

void CFrameRateTransform::QueueOutput(IMFMediaType *type, IMFSample *sample, bool replace) {
  // A waiting type entry has no sample and is never overwritten. The replaced frame was already
  // counted and announced, so neither the counters nor the events change.
  if (replace && !m_outputEntries.empty() && m_outputEntries.back().sample && m_outputFrameCount != 0) {
    // The waiting frame is dropped; the new one takes its place and time.
    const LONGLONG time = FrameGridTime(m_outputFrameCount - 1, m_numerator, m_denominator);
    Check(sample->SetSampleTime(time));
    Check(sample->SetSampleDuration(FrameGridTime(m_outputFrameCount, m_numerator, m_denominator) - time));
    m_outputEntries.back().sample = sample;
    return;
  }
  if (type != nullptr) {
    // The type change takes its own queue entry and its own event, ahead of the first sample that
    // uses it.
    AppendEntry(m_outputEntries, CSampleEntry{type, 0, nullptr});
    ++m_outputReady;
    QueueTransformEvent(METransformHaveOutput, S_OK);
  }
  const UINT64 index = m_outputFrameCount;
  const LONGLONG time = FrameGridTime(index, m_numerator, m_denominator);
  Check(sample->SetSampleTime(time));
  // Durations are differences of grid times, so truncation never adds up. At 30 fps, slots 1, 2
  // and 3 start at 333333, 666666 and 1000000, giving slot 2 a duration of 333334.
  Check(sample->SetSampleDuration(FrameGridTime(index + 1, m_numerator, m_denominator) - time));
  AppendEntry(m_outputEntries, CSampleEntry{nullptr, 0, sample});
  ++m_outputFrameCount;
  ++m_outputReady;
  QueueTransformEvent(METransformHaveOutput, S_OK);
}

void CFrameRateTransform::RequestInput() {
  // Asks for more only once the input queue is empty and the outstanding requests are below the
  // limit.
  if (m_inputRequests >= 0 && static_cast<UINT32>(m_inputRequests) < m_inputRequestCount && m_inputEntries.empty()) {
    ++m_inputRequests;
    QueueTransformEvent(METransformNeedInput, S_OK);
  }
}

void CFrameRateTransform::OnTimer(IMFAsyncResult *result) {
  CLock lock(GetCriticalSection());
  // A tick of an earlier stream that waited for the lock ends here too.
  if (FAILED(ShutdownStateLocked()) || m_timerKey == 0 || !m_hasWorkQueue || m_workQueue == 0 ||
      result != m_timerResult) {
    return;
  }
  // Every repeat covers one period, so 60 of them bridge about two seconds at 30 fps.
  if (m_outputReady < kMaximumWaitingOutputs && m_outputFrameCount != 0 && m_timerRepeats < kMaximumTimerRepeats) {
    const LONGLONG now = GetCurrentTime();
    const LONGLONG repeat_time = m_lastOutputTime + m_framePeriod;
    // 1.5 periods after the last output.
    if (now >= repeat_time + m_framePeriod / 2) {
      RepeatLastFrame(now, repeat_time);
      ++m_timerRepeats;
    }
  }
  // Re-arms even when the limits held the repeat back, so repeats can resume after a new frame. An
  // exception above skips this and ends the timer.
  ArmTimer(result);
}

void CFrameRateTransform::RepeatLastFrame(LONGLONG now, LONGLONG repeat_time) {
  CComPtr<ID3D11Texture2D> texture;
  CComPtr<IMFSample> source;
  UINT32 kind = 2;
  if (m_lastOutputSample) {
    // A last frame without a texture is not repeated, and the fallback is not used for it either.
    if (!TryGetSampleTexture(m_lastOutputSample, texture)) return;
    if (texture && IsRepeatableTexture(texture)) {
      kind = 1;
      source = m_lastOutputSample;
    } else {
      // Its texture went back to the capture side: the frame is gone.
      texture.Release();
      // Later repeats show the fallback until a new frame arrives.
      m_lastOutputSample.Release();
    }
  }
  if (!texture) {
    if (!m_fallbackTexture) return;
    texture = m_fallbackTexture;
    kind = 2;
  }
  CComPtr<IMFSample> sample;
  // A new sample is needed because the source may still be in use downstream with its own time
  // stamps.
  Check(MFCreateSample(&sample));
  Check(sample->SetUINT32(MFSampleExtension_CleanPoint, 1));
  Check(sample->SetUINT32(MFSampleExtension_RepeatedFrame, kind));
  // The attribute holds a reference, keeping the source sample alive as long as the repeat.
  if (kind == 1) Check(sample->SetUnknown(MFSampleExtension_SourceSample, source));
  CComPtr<IMFMediaBuffer> buffer;
  CreateTextureMediaBuffer(sample, buffer, texture);
  if (m_keyValueMode != 0) {
    // The interval is one period for a timer repeat and 0 for a multiplexer request, which passes
    // the last output time unchanged.
    SetRepeatedFrameRecord(sample, kind, source, RecordState(now, repeat_time - m_lastOutputTime), m_timerRepeats,
                           m_externalRepeats);
  }
  m_lastOutputTime = repeat_time;
  QueueOutput(nullptr, sample, false);
}

// Counting happens at hand-out rather than on queuing, so a waiting frame that gets replaced never
// raises its texture's counter.
void CFrameRateTransform::HandOutSample(IMFSample *sample) { TrackOutputSample(m_tracks, sample); }

}  // namespace DesktopCapture
