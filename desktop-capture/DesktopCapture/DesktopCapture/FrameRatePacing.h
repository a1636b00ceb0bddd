#pragma once
// The pieces of the frame-rate transform that do not depend on the
// transform's streaming state: its time grid and timer interval, the
// counters that tell whether a handed-out sample still shows a texture,
// the blank fallback frame, the probe that decides whether the last frame's
// texture can be shown again, and its key/value records.
#include <cstdint>

#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/ErrorInfo.h"
#include "DesktopCapture/KeyValueRecord.h"
#include "DesktopCapture/MfUtilities.h"
#include "DesktopCapture/Pool.h"
#include "win/d3d/d3d11.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {

// Fixed check codes of the frame-rate transform.
inline constexpr HRESULT kFrameRateMissing = EngineFailure(0x018A);         // no usable MF_MT_FRAME_RATE at start
inline constexpr HRESULT kFrameSizeMissing = EngineFailure(0x0177);         // no MF_MT_FRAME_SIZE for the fallback
inline constexpr HRESULT kNoTextureReferenceCount = EngineFailure(0x01ED);  // counter pool gave nothing
inline constexpr HRESULT kNoSampleTrack = EngineFailure(0x02B4);            // tracker pool gave nothing
inline constexpr HRESULT kTextureReferenceCountMissing = EngineFailure(0x0062);  // keyed-mutex texture uncounted

// 100-ns units per second.
inline constexpr LONGLONG kHundredNanosecondsPerSecond = 10'000'000;
// The repeat timer never ticks faster than every 10 ms.
inline constexpr LONGLONG kMinimumTimerInterval = 100'000;

// One frame at numerator/denominator frames per second, truncated.
LONGLONG FramePeriod(UINT32 numerator, UINT32 denominator);
// The time of output frame `index` on the grid, truncated (so neighbouring
// steps may differ by one unit).
LONGLONG FrameGridTime(UINT64 index, UINT32 numerator, UINT32 denominator);
// The repeat timer's interval: three quarters of a period, at least 10 ms.
LONGLONG RepeatTimerInterval(LONGLONG period);

// The number of handed-out samples that show one texture. Attached to the
// texture of every new frame as private data (the texture holds it); only
// changed with interlocked operations, because samples are released on the
// encoder's and the sink's threads.
class CTextureReferenceCount : public CPoolItemT<CTextureReferenceCount>, public IUnknown {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return QueryInterfaceUnknownOnly(static_cast<IUnknown *>(this), iid, out);
  }
  LONG Read() { return InterlockedCompareExchange(&m_count, 0, 0); }
  void Reset() { InterlockedExchange(&m_count, 0); }
  void Increment() { InterlockedIncrement(&m_count); }
  void Decrement() { InterlockedDecrement(&m_count); }

 protected:
  CTextureReferenceCount() = default;
  virtual ~CTextureReferenceCount() = default;

 private:
  LONG m_count = 0;
};
using CTextureReferenceCountPool = CPoolT<CTextureReferenceCount, CDynamicPoolStrategy>;

// Rides on a handed-out sample (MFSampleExtension_TextureTracker) and holds
// its texture's counter; when the sample lets it go, the counter drops.
class CSampleTrack : public CPoolItemT<CSampleTrack>, public IUnknown {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return QueryInterfaceUnknownOnly(static_cast<IUnknown *>(this), iid, out);
  }
  // Points the tracker at the counter (dropping a previous one without
  // counting it down) and counts one more sample on it.
  void Track(CTextureReferenceCount *count);
  void ResetPoolItem();

 protected:
  CSampleTrack() = default;
  virtual ~CSampleTrack() = default;

 private:
  CComPtr<CComObject<CTextureReferenceCount>> m_count;
};
using CSampleTrackPool = CPoolT<CSampleTrack, CDynamicPoolStrategy>;

// The counter attached to the texture, or null when it has none.
CComPtr<CComObject<CTextureReferenceCount>> GetTextureReferenceCount(ID3D11Texture2D *texture);
// Attaches a fresh counter (0) from the pool to the texture (replacing its
// previous one); kNoTextureReferenceCount when the pool gives none.
void AttachTextureReferenceCount(CTextureReferenceCountPool *pool, ID3D11Texture2D *texture);
// For a sample about to be handed out: when buffer 0 is a keyed-mutex
// texture, counts the sample on the texture's counter through a tracker set
// as MFSampleExtension_TextureTracker. Other samples pass unchanged.
void TrackOutputSample(CSampleTrackPool *pool, IMFSample *sample);

// Whether the last frame's keyed-mutex texture may be shown again: yes when
// a handed-out sample still shows it, else when its mutex can be taken at
// once (and is given back at once). A texture without keyed mutex is
// always usable. E_NOINTERFACE for a keyed-mutex texture without
// IDXGIKeyedMutex.
bool IsRepeatableTexture(ID3D11Texture2D *texture);

// The blank frame of the type's size (B8G8R8A8, shader resource and render
// target) on the manager's device. kFrameSizeMissing without a frame size.
CComPtr<ID3D11Texture2D> CreateFallbackTexture(const CDeviceManagerHolder &manager, IMFMediaType *type);

// The transform's state a key/value record reports.
struct CFrameRecordState {
  UINT64 outputFrameCount = 0;
  LONGLONG now = 0;
  LONGLONG interval = 0;  // since the last output (IRRF)
  LONG inputRequests = 0;
  std::size_t inputEntries = 0;
  LONG outputReady = 0;
};
// A new frame's record after the blob the sample already carries, set as
// the sample's MFSampleExtension_KeyValueData. Reads the sample's time
// (its failure is raised).
void SetNewFrameRecord(IMFSample *sample, const CFrameRecordState &state);
// A repeated frame's record (kind 1 or 2) alone; `source` (kind 1) gives
// TORF.
void SetRepeatedFrameRecord(IMFSample *sample, UINT32 kind, IMFSample *source, const CFrameRecordState &state,
                            UINT32 timerRepeats, UINT32 externalRepeats);

}  // namespace DesktopCapture
