/*
 * Two pools of reusable textures that lend through track objects. Acquire picks a free entry under
 * the pool's lock, ties it to a track and, when all are out, sleeps on an event until a texture
 * returns or the stop event is set. A track gives its texture back when its resources are
 * released, and the return wakes the waiters. The first pool pairs each texture with its view on a
 * second device and uses generation numbers to tell which ones need blanking; the second holds
 * single textures and measures time spent waiting.
 */
#include "DesktopCapture/TexturePools.h"
#include "ComResult.h"

#include <cstring>

#include "DesktopCapture/Module.h"
#include "DesktopCapture/TextureHelpers.h"
#include "DesktopCapture/TimeSource.h"
#include "win/kernel32/handles.h"

namespace DesktopCapture {

namespace {

using Guard = CComCritSecLock<CComCriticalSection>;

constexpr UINT kBindShaderRenderTarget = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
// Keyed mutexes order the access of two devices to one texture; the NT handle is what the second
// device opens it by.
constexpr UINT kSharedKeyedNtHandle = D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;

template <typename Pool>
HRESULT MakeObject(CComObject<Pool> **out) {
  GetModule();  // CComObject counts the pool in the module
  try {
    return CComObject<Pool>::CreateInstance(out);
  } catch (const CAtlException &) {
    return E_OUTOFMEMORY;  // its critical section could not be made
  }
}

// Prepares two tracks per texture, so a pool of 4 textures starts with 8.
template <typename TrackPool>
CComPtr<CComObject<TrackPool>> MakeTrackPool(std::uint32_t count) {
  CComObject<TrackPool> *raw = nullptr;
  Check(TrackPool::CreateInstance(&raw));
  CComPtr<CComObject<TrackPool>> tracks(raw);
  tracks->Initialize(static_cast<std::size_t>(count) * 2);
  return tracks;
}

// Keeps an existing event, because a thread in Acquire may be waiting on that handle outside the
// lock. The event is manual-reset: it stays set, waking every waiter, until a search finds nothing
// free or the last entry is lent.
HANDLE MakeAvailableEvent(HANDLE existing) {
  if (existing != nullptr) return existing;
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (made == nullptr) AtlThrowLastWin32();
  return made;
}

// Waits for the stop event (false) or the available event (true). A wait
// that fails counts as a stop: the caller can do nothing better.
bool WaitForEntry(HANDLE stop_event, HANDLE available) {
  // The stop event comes first because the lowest signalled index is reported, so a stop wins when
  // both are set.
  const HANDLE handles[2] = {stop_event, available};
  return WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
}

// Zeroes a mapped staging image: NV12 has half as many chroma rows again.
void ZeroImage(const D3D11_MAPPED_SUBRESOURCE &mapped, UINT width, UINT height, DXGI_FORMAT format) {
  UINT rows = height;
  UINT row_bytes = width * 4;
  if (format == DXGI_FORMAT_NV12) {
    rows = height * 3 / 2;
    row_bytes = width;
  }
  auto *bytes = static_cast<BYTE *>(mapped.pData);
  for (UINT row = 0; row < rows; ++row) std::memset(bytes + static_cast<std::size_t>(row) * mapped.RowPitch, 0, row_bytes);
}

// Lends the first free entry after the last one lent, in circular order so
// that a texture just handed back is the last to be written again: marks it
// taken, resets the available event when none is left and runs `lend` on it.
// False when every entry is out.
template <typename Entries, typename Lend>
bool LendNextFree(Entries &entries, std::uint64_t &last_index, HANDLE available, Lend &&lend) {
  const std::size_t count = entries.GetCount();
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t index = static_cast<std::size_t>((last_index + k + 1) % count);
    auto &entry = entries[index];
    if (entry.free == 0) continue;
    // Runs before the entry is marked as taken, so an exception while preparing the track leaves
    // the texture free.
    lend(entry);
    entry.free = 0;
    last_index = index;
    bool any_free = false;
    for (std::size_t i = 0; i < count && !any_free; ++i) any_free = entries[i].free != 0;
    if (!any_free) ResetEvent(available);
    return true;
  }
  return false;
}

// Both pools count their entries and the free ones the same way.
template <typename Entries>
void ReportUsage(const Entries &entries, std::uint32_t *total, std::uint32_t *free) {
  std::uint32_t available = 0;
  for (std::size_t i = 0; i < entries.GetCount(); ++i) available += entries[i].free != 0 ? 1 : 0;
  if (total != nullptr) *total = static_cast<std::uint32_t>(entries.GetCount());
  if (free != nullptr) *free = available;
}

}  // namespace

// ---- the frame texture pool's track ----

CDualTexturePool::CTrack::~CTrack() { GiveBack(); }

// The track's reference keeps the pool alive while the texture is out. Both generation numbers are
// copied now, so a later raise in the pool does not touch textures already lent.
void CDualTexturePool::CTrack::Lend(CDualTexturePool *pool, ID3D11Texture2D *capture, ID3D11Texture2D *consumer,
                                    std::uint32_t acquisition_generation, std::uint32_t cleared_generation) {
  Guard lock(m_lock);
  m_pool = pool;
  m_capture = capture;
  m_consumer = consumer;
  m_acquisition_generation = acquisition_generation;
  m_cleared_generation = cleared_generation;
}

// The members are moved out under the lock, so a second call, such as the destructor's after an
// earlier release, finds no pool and does nothing.
void CDualTexturePool::CTrack::GiveBack() {
  CComPtr<CDualTexturePool> pool;
  CComPtr<ID3D11Texture2D> capture;
  CComPtr<ID3D11Texture2D> consumer;
  std::uint32_t cleared = 0;
  {
    Guard lock(m_lock);
    pool.Attach(m_pool.Detach());
    capture.Attach(m_capture.Detach());
    consumer.Attach(m_consumer.Detach());
    cleared = m_cleared_generation;
  }
  // The texture goes back with no track lock held: the pool takes its own.
  if (pool) pool->ReturnTexture(consumer, cleared);
}

// Returns a reference of the caller's own, or an empty pointer once the texture has been given
// back.
CComPtr<ID3D11Texture2D> CDualTexturePool::CTrack::CaptureTexture() {
  Guard lock(m_lock);
  return m_capture;
}

CComPtr<ID3D11Texture2D> CDualTexturePool::CTrack::ConsumerTexture() {
  Guard lock(m_lock);
  return m_consumer;
}

std::uint32_t CDualTexturePool::CTrack::AcquisitionGeneration() {
  Guard lock(m_lock);
  return m_acquisition_generation;
}

std::uint32_t CDualTexturePool::CTrack::ClearedGeneration() {
  Guard lock(m_lock);
  return m_cleared_generation;
}

void CDualTexturePool::CTrack::SetClearedGeneration(std::uint32_t generation) {
  Guard lock(m_lock);
  m_cleared_generation = generation;
}

// ---- the frame texture pool ----

HRESULT CDualTexturePool::CreateInstance(CComObject<CDualTexturePool> **out) { return MakeObject(out); }

CDualTexturePool::~CDualTexturePool() {
  ReleaseTracks(m_tracks);
  if (m_available != nullptr) CloseHandle(m_available);
}

// Releasing the items' resources first breaks the references that tracks and their pool hold on
// each other.
void CDualTexturePool::ReleaseTracks(CComPtr<CComObject<TrackPool>> &tracks) {
  if (tracks) {
    tracks->ReleaseItemResources();
    tracks.Release();
  }
}

// Builds or rebuilds the pool. With one device, capture and consumer are the same texture; with
// two, the consumer device creates it and the capture device opens it.
void CDualTexturePool::Initialize(ID3D11Device *capture_device, ID3D11Device *consumer_device, SIZE size,
                                  DXGI_FORMAT format, std::uint32_t count) {
  if (capture_device == nullptr || consumer_device == nullptr) AtlThrow(E_POINTER);
  CComPtr<CComObject<TrackPool>> old_tracks;
  {
    Guard lock(m_lock);
    // Clears the lowest bit, so 1081 becomes 1080. NV12 stores chroma at half size and needs even
    // dimensions.
    m_width = size.cx & ~1L;
    m_height = size.cy & ~1L;
    m_format = format;
    const bool same_device = capture_device == consumer_device;

    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = static_cast<UINT>(m_width);
    desc.Height = static_cast<UINT>(m_height);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = format;
    desc.SampleDesc = {1, 0};
    // A zeroed staging image on the consumer device, kept as the copy source for ClearIfStale.
    // Staging usage is what lets the CPU write it.
    desc.Usage = D3D11_USAGE_STAGING;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
    CComPtr<ID3D11Texture2D> blank;
    Check(consumer_device->CreateTexture2D(&desc, nullptr, &blank));
    {
      CComPtr<ID3D11DeviceContext> context = GetImmediateContext(consumer_device);
      D3D11_MAPPED_SUBRESOURCE mapped{};
      Check(context->Map(blank, 0, D3D11_MAP_WRITE, 0, &mapped));
      ZeroImage(mapped, desc.Width, desc.Height, format);
      context->Unmap(blank, 0);
    }
    m_blank = blank;

    m_entries.RemoveAll();
    // New entries start with cleared generation 0 as well, so they do not count as stale until the
    // generation is raised.
    m_generation = 0;

    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.CPUAccessFlags = 0;
    desc.BindFlags = kBindShaderRenderTarget;
    // Sharing and its keyed mutex are needed just when a second device opens the texture.
    desc.MiscFlags = same_device ? 0 : kSharedKeyedNtHandle;
    for (std::uint32_t i = 0; i < count; ++i) {
      CComPtr<ID3D11Texture2D> consumer;
      Check(consumer_device->CreateTexture2D(&desc, nullptr, &consumer));
      CComPtr<ID3D11Texture2D> capture = same_device ? consumer : OpenSharedTexture(consumer, capture_device);
      Entry entry;
      entry.capture = capture;
      entry.consumer = consumer;
      entry.index = i;
      entry.free = 1;
      entry.cleared_generation = m_generation;
      m_entries.Add(entry);
    }

    m_available = MakeAvailableEvent(m_available);
    // Wakes threads that waited on the previous build, so they search the new entries.
    SetEvent(m_available);
    old_tracks.Attach(m_tracks.Detach());
    m_tracks = MakeTrackPool<TrackPool>(count);
    m_last_index = 0;
  }
  // Tracks of the old build still lent keep working: they find no entry when
  // they come back.
  ReleaseTracks(old_tracks);
}

// Blocks until a texture is free. False means the stop event was set, the wait failed or the pool
// was never initialised. A track passed in is released first, which may itself free a texture.
bool CDualTexturePool::Acquire(HANDLE stop_event, CComPtr<TrackObject> &track) {
  track.Release();
  for (;;) {
    HANDLE available = nullptr;
    {
      Guard lock(m_lock);
      if (LendNextFree(m_entries, m_last_index, m_available, [&](Entry &entry) {
            CComPtr<TrackObject> taken;
            m_tracks->Acquire(taken);
            taken->Lend(this, entry.capture, entry.consumer, m_generation, entry.cleared_generation);
            track = taken;
          })) {
        return true;
      }
      if (m_available == nullptr) return false;  // never initialised
      // Reset under the lock that covered the failed search. A return marks its entry under the
      // same lock and sets the event afterwards, so it is either found by the search or signals
      // after this reset, and no wake-up is lost.
      ResetEvent(m_available);
      available = m_available;
    }
    // Waits with the lock released, or no texture could come back. Another thread may take the
    // entry first; the loop then searches and waits again.
    if (!WaitForEntry(stop_event, available)) return false;
  }
}

// Finds the entry by its consumer texture and stores how far it was cleared for the next borrower.
// A texture from an earlier build matches no entry, so nothing is signalled.
void CDualTexturePool::ReturnTexture(ID3D11Texture2D *consumer_texture, std::uint32_t cleared_generation) {
  HANDLE available = nullptr;
  {
    Guard lock(m_lock);
    for (std::size_t i = 0; i < m_entries.GetCount(); ++i) {
      Entry &entry = m_entries[i];
      if (entry.consumer != consumer_texture) continue;
      entry.free = 1;
      entry.cleared_generation = cleared_generation;
      available = m_available;
      break;
    }
  }
  if (available != nullptr) SetEvent(available);
}

// The size is rounded like in Initialize, so 1921 x 1081 matches a pool of 1920 x 1080. The format
// is held against the composable one, so a pool of another format does not match at any size.
bool CDualTexturePool::Matches(SIZE size) {
  Guard lock(m_lock);
  return m_width == (size.cx & ~1L) && m_height == (size.cy & ~1L) && m_format == kComposableFormat;
}

void CDualTexturePool::GetUsage(std::uint32_t *total, std::uint32_t *free) {
  Guard lock(m_lock);
  ReportUsage(m_entries, total, free);
}

// Makes every texture lent from now on stale until it is blanked. After a raise from 0 to 1, an
// entry cleared at 0 is lent with acquisition generation 1, and since 0 is below 1 it gets cleared
// once.
void CDualTexturePool::RaiseGeneration() {
  Guard lock(m_lock);
  ++m_generation;
}

// Returns true just when it blanked the texture. A cleared pool or a track already given back has
// nothing to copy, which yields false.
bool CDualTexturePool::ClearIfStale(CTrack &track) {
  if (track.ClearedGeneration() >= track.AcquisitionGeneration()) return false;
  CComPtr<ID3D11Texture2D> blank;
  {
    Guard lock(m_lock);
    blank = m_blank;
  }
  CComPtr<ID3D11Texture2D> consumer = track.ConsumerTexture();
  if (!blank || !consumer) return false;
  CComPtr<ID3D11Device> device = GetResourceDevice(consumer);
  // The blank image has the same device, size and format as the consumer texture, as CopyResource
  // demands.
  GetImmediateContext(device)->CopyResource(consumer, blank);
  // Stores the generation from the time of lending, not the pool's present one, so a raise made
  // meanwhile still makes the texture stale at its next lending.
  track.SetClearedGeneration(track.AcquisitionGeneration());
  return true;
}

// Empties the pool but keeps its event. An Acquire after this finds no entry and waits until
// Initialize sets the event again or the run stops.
void CDualTexturePool::Clear() {
  CComPtr<CComObject<TrackPool>> tracks;
  CAtlArray<Entry> entries;
  CComPtr<ID3D11Texture2D> blank;
  {
    Guard lock(m_lock);
    tracks.Attach(m_tracks.Detach());
    std::swap(entries, m_entries);
    m_entries.RemoveAll();
    blank.Attach(m_blank.Detach());
  }
  // Released outside the lock: a track's return takes it.
  ReleaseTracks(tracks);
}

SIZE CDualTexturePool::Size() {
  Guard lock(m_lock);
  return SIZE{m_width, m_height};
}

DXGI_FORMAT CDualTexturePool::Format() {
  Guard lock(m_lock);
  return m_format;
}

std::uint32_t CDualTexturePool::Generation() {
  Guard lock(m_lock);
  return m_generation;
}

// ---- the composition pool's track ----

CTexturePool::CTrack::~CTrack() { GiveBack(); }

// As in the other pool, the track holds the pool while the texture is lent.
void CTexturePool::CTrack::Lend(CTexturePool *pool, ID3D11Texture2D *texture) {
  Guard lock(m_lock);
  m_pool = pool;
  m_texture = texture;
}

// Takes the members out under the track's lock and returns the texture after leaving it, so the
// two locks are not nested and a repeated call does nothing.
void CTexturePool::CTrack::GiveBack() {
  CComPtr<CTexturePool> pool;
  CComPtr<ID3D11Texture2D> texture;
  {
    Guard lock(m_lock);
    pool.Attach(m_pool.Detach());
    texture.Attach(m_texture.Detach());
  }
  if (pool) pool->ReturnTexture(texture);
}

CComPtr<ID3D11Texture2D> CTexturePool::CTrack::Texture() {
  Guard lock(m_lock);
  return m_texture;
}

// ---- the composition pool ----

HRESULT CTexturePool::CreateInstance(CComObject<CTexturePool> **out) { return MakeObject(out); }

CTexturePool::~CTexturePool() {
  if (m_tracks) m_tracks->ReleaseItemResources();
  if (m_available != nullptr) CloseHandle(m_available);
}

// Creates the textures exactly as described, without rounding the size. Textures still lent from
// an earlier build live on through their tracks and match no entry when they return.
void CTexturePool::Initialize(ID3D11Device *device, const D3D11_TEXTURE2D_DESC &desc, std::uint32_t count) {
  if (device == nullptr) AtlThrow(E_POINTER);
  CComPtr<CComObject<TrackPool>> old_tracks;
  {
    Guard lock(m_lock);
    m_desc = desc;
    m_entries.RemoveAll();
    for (std::uint32_t i = 0; i < count; ++i) {
      Entry entry;
      Check(device->CreateTexture2D(&m_desc, nullptr, &entry.texture));
      entry.index = i;
      m_entries.Add(entry);
    }
    m_available = MakeAvailableEvent(m_available);
    SetEvent(m_available);
    old_tracks.Attach(m_tracks.Detach());
    m_tracks = MakeTrackPool<TrackPool>(count);
    m_last_index = 0;
  }
  // Done after the lock is left, since a track going back calls into the pool, which takes it.
  if (old_tracks) old_tracks->ReleaseItemResources();
}

// Works like the other pool's Acquire and also measures the wait.
bool CTexturePool::Acquire(HANDLE stop_event, CComPtr<TrackObject> &track) {
  track.Release();
  LONGLONG wait_started = 0;
  bool waited = false;
  for (;;) {
    HANDLE available = nullptr;
    {
      Guard lock(m_lock);
      if (LendNextFree(m_entries, m_last_index, m_available, [&](Entry &entry) {
            CComPtr<TrackObject> taken;
            m_tracks->Acquire(taken);
            taken->Lend(this, entry.texture);
            track = taken;
          })) {
        // Added under the lock, because TakeAccumulatedWaitTime reads and resets the sum. A wait
        // ended by the stop event is not counted.
        if (waited) m_waited += GetTraceTime() - wait_started;
        return true;
      }
      if (m_available == nullptr) return false;
      ResetEvent(m_available);
      available = m_available;
    }
    // The clock starts at the first failed search and is not restarted on later rounds, so several
    // wake-ups in one call count as a single wait.
    if (!waited) {
      waited = true;
      wait_started = GetTraceTime();
    }
    if (!WaitForEntry(stop_event, available)) return false;
  }
}

void CTexturePool::ReturnTexture(ID3D11Texture2D *texture) {
  HANDLE available = nullptr;
  {
    Guard lock(m_lock);
    for (std::size_t i = 0; i < m_entries.GetCount(); ++i) {
      if (m_entries[i].texture != texture) continue;
      m_entries[i].free = 1;
      available = m_available;
      break;
    }
  }
  // Stays null when no entry matched, so an unknown texture wakes nobody.
  if (available != nullptr) SetEvent(available);
}

void CTexturePool::GetUsage(std::uint32_t *total, std::uint32_t *free) {
  Guard lock(m_lock);
  ReportUsage(m_entries, total, free);
}

// Reading and zeroing happen in one locked step, so each call reports the time added since the
// previous one and no wait is counted twice.
LONGLONG CTexturePool::TakeAccumulatedWaitTime() {
  Guard lock(m_lock);
  const LONGLONG waited = m_waited;
  m_waited = 0;
  return waited;
}

void CTexturePool::Clear() {
  CComPtr<CComObject<TrackPool>> tracks;
  CAtlArray<Entry> entries;
  {
    Guard lock(m_lock);
    tracks.Attach(m_tracks.Detach());
    // The entries move to a local array declared outside the locked block, so their texture
    // references are dropped after the lock is released.
    std::swap(entries, m_entries);
    m_entries.RemoveAll();
  }
  if (tracks) tracks->ReleaseItemResources();
}

D3D11_TEXTURE2D_DESC CTexturePool::Description() {
  Guard lock(m_lock);
  return m_desc;
}

}  // namespace DesktopCapture
