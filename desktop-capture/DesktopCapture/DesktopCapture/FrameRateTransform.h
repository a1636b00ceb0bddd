#pragma once
// CFrameRateTransform: the video transform between the capture side and the
// encoder that paces frames. Every input sample goes on with its own
// texture, re-stamped on a regular grid from the input type's frame rate;
// a new frame that arrives while the previous output still waits replaces
// it. When no new frame comes in time, a waitable timer (or, with the timer
// disabled, the multiplexer) makes the transform repeat the last frame, or
// a blank fallback frame when the last frame's texture can no longer be
// shown, so the encoder keeps receiving frames.
#include "DesktopCapture/DxgiVideoTransform.h"
#include "DesktopCapture/FrameRatePacing.h"
#include "DesktopCapture/KeyValueSeiMessageAware.h"
#include "DesktopCapture/MfAsyncCallback.h"

namespace DesktopCapture {

// Told after each new frame is queued.
struct IFrameRateTransformCallback : IUnknown {
  virtual HRESULT OnFrame() = 0;

 protected:
  ~IFrameRateTransformCallback() = default;
};

struct IFrameRateTransform : IUnknown {
  static constexpr IID iid = IID_IFrameRateTransform;
  // Non-zero: no timer (from the next start of stream), no external
  // repeats, and every new frame is queued (none replaces a waiting one).
  virtual HRESULT SetPassThrough(int on) = 0;
  // Replaces the callback told of each new frame; null clears it.
  virtual HRESULT SetFrameCallback(IFrameRateTransformCallback *callback) = 0;
  // Repeats the last frame now, one period after the last output, without
  // the timer's limits.
  virtual HRESULT RepeatLastFrame() = 0;

 protected:
  ~IFrameRateTransform() = default;
};

// The timer's work-queue callback. The transform owns it and is its owner
// without a reference; the transform unbinds itself before it goes, and an
// Invoke in flight finishes first. Binding and the queue never take the
// transform's lock, so a tick waiting for that lock cannot block a start.
template <typename Owner>
class CFrameRateTimerCallback : public CComObjectRootEx<CComMultiThreadModel>, public IMFAsyncCallback {
 public:
  virtual ~CFrameRateTimerCallback() = default;
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CFrameRateTimerCallback, IMFAsyncCallback>(this, iid, out);
  }
  void Bind(Owner *owner) {
    AcquireSRWLockExclusive(&m_ownerLock);
    m_owner = owner;
    ReleaseSRWLockExclusive(&m_ownerLock);
  }
  void SetQueue(DWORD queue) { InterlockedExchange(&m_queue, static_cast<LONG>(queue)); }
  HRESULT GetParameters(DWORD *flags, DWORD *queue) override {
    if (flags == nullptr || queue == nullptr) return E_POINTER;
    *flags = 0;
    *queue = static_cast<DWORD>(InterlockedCompareExchange(&m_queue, 0, 0));
    return S_OK;
  }
  HRESULT Invoke(IMFAsyncResult *result) override {
    if (result == nullptr) return E_INVALIDARG;
    AcquireSRWLockShared(&m_ownerLock);
    HRESULT hr = S_FALSE;
    if (m_owner != nullptr) {
      try {
        m_owner->OnTimer(result);
        hr = S_OK;
      } catch (const CAtlException &e) {
        hr = e.m_hr;
      } catch (...) {
        hr = E_FAIL;
      }
      // A failed tick ends the timer; the result carries why.
      if (FAILED(hr)) result->SetStatus(hr);
    }
    ReleaseSRWLockShared(&m_ownerLock);
    return hr;
  }

 private:
  SRWLOCK m_ownerLock = SRWLOCK_INIT;
  Owner *m_owner = nullptr;
  LONG m_queue = 0;
};

class CFrameRateTransform
    : public CComObjectRootEx<CComMultiThreadModelNoCS>,
      public CDxgiVideoTransformT<CFrameRateTransform>,
      public IKeyValueSeiMessageAware,
      public IFrameRateTransform,
      public CComCoClass<CFrameRateTransform, &CLSID_CFrameRateTransform> {
 public:
  using CTimerCallback = CFrameRateTimerCallback<CFrameRateTransform>;

  // E_POINTER for a null out pointer; otherwise a new transform without a
  // reference, or the failure of its construction.
  static HRESULT CreateInstance(CComObject<CFrameRateTransform> **out);

  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT _InternalQueryInterface(REFIID iid, void **out) { return QueryTransformInterface(iid, out); }

  // IKeyValueSeiMessageAware
  HRESULT SetKeyValueSeiMode(int mode) override;
  // IFrameRateTransform
  HRESULT SetPassThrough(int on) override;
  HRESULT SetFrameCallback(IFrameRateTransformCallback *callback) override;
  HRESULT RepeatLastFrame() override;

  // The multiplexer's calls on the class, each under the transform lock.
  void SetKeyValueMode(int on);
  // No timer from the next start of stream: repeats come from the
  // multiplexer only.
  void DisableTimer();
  // The multiplexer's repeat: only with the timer disabled and not passing
  // through, after a first frame, at most 30 between two new frames.
  // Failures are raised.
  void RepeatLastFrameOnRequest();

  // Hooks of the transform template (under the transform lock).
  HRESULT QueryOwnInterface(REFIID iid, void **out);
  static bool IsCompatibleType(IMFMediaType *a, IMFMediaType *b);
  bool IsCompatibleInputType(IMFMediaType *input, IMFMediaType *output) { return IsCompatibleType(input, output); }
  bool IsCompatibleOutputType(IMFMediaType *input, IMFMediaType *output) { return IsCompatibleType(input, output); }
  void StartStreaming();
  void EndStreaming();
  void ShutdownSecondStep();
  void ProcessSample(CSampleOperation &operation);
  void HandOutSample(IMFSample *sample);

  // The timer's tick, on the work queue (from the timer callback).
  void OnTimer(IMFAsyncResult *result);

 protected:
  CFrameRateTransform() = default;
  virtual ~CFrameRateTransform();

 private:
  LONGLONG GetCurrentTime();
  void QueueOutput(IMFMediaType *type, IMFSample *sample, bool replace);
  void RequestInput();
  void RepeatLastFrame(LONGLONG now, LONGLONG repeat_time);
  void ArmTimer(IMFAsyncResult *result);
  void CloseTimer();
  CDeviceManagerHolder DeviceManager() const { return CDeviceManagerHolder{m_deviceManager, 0}; }
  CFrameRecordState RecordState(LONGLONG now, LONGLONG interval) const;

  int m_passThrough = 0;
  int m_timerDisabled = 0;
  CComPtr<IFrameRateTransformCallback> m_frameCallback;
  int m_keyValueMode = 0;
  CComObject<CTextureReferenceCountPool> *m_counts = nullptr;  // one reference each
  CComObject<CSampleTrackPool> *m_tracks = nullptr;
  CComPtr<ID3D11Texture2D> m_fallbackTexture;
  UINT32 m_numerator = 0;
  UINT32 m_denominator = 0;
  LONGLONG m_framePeriod = 0;
  CComPtr<IMFPresentationTimeSource> m_timeSource;
  LONGLONG m_startTime = 0;
  HANDLE m_timer = nullptr;
  CComPtr<CComObject<CTimerCallback>> m_timerCallback;
  MFWORKITEM_KEY m_timerKey = 0;
  // The armed timer's result, for identity only: the waiting item holds it.
  IMFAsyncResult *m_timerResult = nullptr;
  CComPtr<IMFSample> m_lastOutputSample;
  UINT64 m_outputFrameCount = 0;
  LONGLONG m_lastOutputTime = 0;
  UINT32 m_timerRepeats = 0;
  UINT32 m_externalRepeats = 0;
};

}  // namespace DesktopCapture
