// Pointer shape delivery: the pointer queue the capture session fills, the
// pointer thread that collapses it to the newest relevant update, the shape
// conversion and PNG encoding with their cache, and the call of the site.
#include "DesktopCapture/MultiplexerPointer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/MemoryStream.h"
#include "DesktopCapture/Multiplexer.h"
#include "win/com/combase.h"
#include "win/kernel32/synch.h"

namespace DesktopCapture {

namespace {

// Turns pointer records from the capture side into calls of the site. QueuePointer appends a
// record and wakes PointerThread, which thins the queue, takes one record per pass, converts and
// encodes its shape unless the cache holds it, and reports the result. Both sides share
// m_PointerUpdate under its own lock; conversion, encoding and the site's call run outside that
// lock, so a slow site does not hold up the capture. StartPointerThread has to set the imaging
// factory and the event before the thread runs, because the thread gives up without them.
constexpr HRESULT kPointerArithmeticOverflow = static_cast<HRESULT>(0x80070216);
constexpr std::size_t kPendingGrowth = 64;
// Converted shapes up to this size need no heap block; the buffer is a
// little larger, as the engine has always had it.
constexpr std::size_t kConvertedInline = 32768;
constexpr std::size_t kWorkingBufferSize = 32776;
// Put into last_update_id at the start of a run, so that the duplicate test in PointerThread does
// not match a record left over from the run before.
constexpr UINT32 kNoUpdate = 0xFFFFFFFF;

// Copied with memcpy because a row may start at any byte offset, where a direct UINT32 read could
// be misaligned.
UINT32 ReadPixel(const BYTE *at) {
  UINT32 value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void WritePixel(BYTE *at, UINT32 value) { std::memcpy(at, &value, sizeof value); }

bool SameDescription(const DXGI_OUTDUPL_POINTER_SHAPE_INFO &a, const DXGI_OUTDUPL_POINTER_SHAPE_INFO &b) {
  return a.Type == b.Type && a.Width == b.Width && a.Height == b.Height && a.Pitch == b.Pitch &&
         a.HotSpot.x == b.HotSpot.x && a.HotSpot.y == b.HotSpot.y;
}

// Passes 1 and 2 of the collapse, under the queue lock: only the newest
// shape change stays ahead, then only the newest of the updates carrying
// the shape already delivered. What goes is handed to `dropped`, to be
// released once the lock is let go.
void CollapsePendingPointers(std::vector<CComPtr<CSession::CPointerData>> &pending, UINT32 last_shape_id,
                             std::vector<CComPtr<CSession::CPointerData>> &dropped) {
  // Moves the references without touching their counts, so no record is released while the queue
  // lock is held.
  const auto drop_before = [&](std::size_t end) {
    for (std::size_t i = 0; i < end; ++i) {
      dropped.emplace_back();
      dropped.back().Attach(pending[i].Detach());
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(end));
  };
  // Shape counts 1,1,2,3,3 stop at index 3, where 2 turns into 3: the first three go and 3,3
  // stays. What remains after this pass carries a single shape count.
  for (std::size_t i = pending.size(); i-- > 1;) {
    if (pending[i]->shape_count != pending[i - 1]->shape_count) {
      drop_before(i);
      break;
    }
  }
  // With 3,3 left and 3 already delivered, only the last record stays. If 3 is still new, both
  // stay: the first delivers the shape, and the next pass then thins the rest.
  for (std::size_t i = pending.size(); i-- > 1;) {
    if (pending[i]->shape_count == last_shape_id) {
      drop_before(i);
      break;
    }
  }
}

}  // namespace

// ---- shapes into bitmaps and PNG bytes ----

bool CreatePointerBitmap(const CSession::CPointerData &item, IWICImagingFactory *factory, CComPtr<IWICBitmap> &bitmap,
                         UINT32 &width, UINT32 &height, POINT &hotspot) {
  bitmap.Release();
  const auto &shape = item.shape;
  if (!shape || shape->bytes.empty()) return false;
  const DXGI_OUTDUPL_POINTER_SHAPE_INFO &info = shape->info;
  // Short or malformed shape bytes (from the duplication) make no bitmap
  // instead of a read past them.
  const std::size_t length = shape->bytes.size();
  // Multiplied in 64 bits, so a huge pitch or height cannot wrap around to a small product and
  // pass the check.
  if (info.Width == 0 || info.Height == 0 || static_cast<ULONGLONG>(info.Pitch) * info.Height > length) return false;
  const ULONGLONG row_pixels_bytes = static_cast<ULONGLONG>(info.Width) * 4;
  const BYTE *bytes = shape->bytes.data();
  UINT bitmap_height = info.Height;
  switch (info.Type) {
    case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME:
      // The two masks are stacked in one shape, so 64 described rows give a 32-row bitmap. Height
      // 1 halves to 0 and is refused. A mask row needs one bit per pixel rounded up to bytes:
      // width 33 needs a pitch of at least 5.
      bitmap_height = info.Height / 2;
      if (bitmap_height == 0 || info.Pitch < (static_cast<ULONGLONG>(info.Width) + 7) / 8) return false;
      break;
    case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR:
    case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR:
      if (info.Pitch < row_pixels_bytes) return false;
      break;
    default:
      return false;
  }

  if (info.Type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR) {
    // Already 32-bit BGRA with straight alpha: taken as it is.
    CheckResult(factory->CreateBitmapFromMemory(info.Width, info.Height, GUID_WICPixelFormat32bppBGRA, info.Pitch,
                                                static_cast<UINT>(std::min<std::size_t>(length, std::numeric_limits<UINT>::max())),
                                                const_cast<BYTE *>(bytes), &bitmap));
  } else {
    // Sized for the full height even where the bitmap has half of it.
    const ULONGLONG converted = row_pixels_bytes * info.Height;
    // This check also covers the 32-bit product of stride and bitmap_height further down, which is
    // at most `converted`.
    if (converted > std::numeric_limits<UINT>::max()) AtlThrow(kPointerArithmeticOverflow);
    std::array<BYTE, kWorkingBufferSize> inline_buffer;
    std::vector<BYTE> heap_buffer;
    BYTE *out = nullptr;
    // A 64 x 128 description needs 64 * 4 * 128 = 32768 bytes and still fits inline; 96 x 96 needs
    // 36864 and goes to the heap.
    if (converted <= kConvertedInline) {
      inline_buffer.fill(0);
      out = inline_buffer.data();
    } else {
      heap_buffer.assign(static_cast<std::size_t>(converted), 0);  // bad_alloc: E_OUTOFMEMORY for the caller
      out = heap_buffer.data();
    }
    const std::size_t out_stride = static_cast<std::size_t>(row_pixels_bytes);
    if (info.Type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME) {
      // AND mask rows first, then the XOR mask's, most significant bit first.
      for (UINT y = 0; y < bitmap_height; ++y) {
        const BYTE *and_row = bytes + static_cast<std::size_t>(y) * info.Pitch;
        // The XOR mask starts bitmap_height rows after the AND mask; the pitch check against the
        // byte count keeps its last row inside the bytes.
        const BYTE *xor_row = bytes + static_cast<std::size_t>(y + bitmap_height) * info.Pitch;
        for (UINT x = 0; x < info.Width; ++x) {
          // Pixel 10 is in byte 1 under bit 0x80 >> 2 = 0x20.
          const BYTE bit = static_cast<BYTE>(0x80 >> (x % 8));
          const bool and_bit = (and_row[x / 8] & bit) != 0;
          const bool xor_bit = (xor_row[x / 8] & bit) != 0;
          // AND 0 with XOR 0 is black, 0 with 1 white, 1 with 0 transparent. 1 with 1 would invert
          // the screen, which a plain bitmap cannot express, so it keeps the black set here.
          UINT32 value = 0xFF000000u;  // black, also for "invert the screen"
          if (and_bit && !xor_bit) value = 0x00000000u;
          if (!and_bit && xor_bit) value = 0xFFFFFFFFu;
          WritePixel(out + y * out_stride + static_cast<std::size_t>(x) * 4, value);
        }
      }
    } else {
      for (UINT y = 0; y < info.Height; ++y) {
        const BYTE *row = bytes + static_cast<std::size_t>(y) * info.Pitch;
        for (UINT x = 0; x < info.Width; ++x) {
          // 0x00FF0000 becomes opaque 0xFFFF0000, 0xFF000000 becomes 0, and 0xFF00FF00 becomes
          // black 0xFF000000. Any top byte other than 0xFF takes the opaque branch.
          UINT32 value = ReadPixel(row + static_cast<std::size_t>(x) * 4);
          // Mask 0x00 means "draw this colour": opaque, else it would vanish
          // where the PNG is composed. Mask 0xFF: transparent over black,
          // and an XOR colour is shown as black.
          if ((value & 0xFF000000u) != 0xFF000000u) {
            value |= 0xFF000000u;
          } else if (value == 0xFF000000u) {
            value = 0;
          } else {
            value = 0xFF000000u;
          }
          WritePixel(out + y * out_stride + static_cast<std::size_t>(x) * 4, value);
        }
      }
    }
    const auto stride = static_cast<UINT>(out_stride);
    CheckResult(factory->CreateBitmapFromMemory(info.Width, bitmap_height, GUID_WICPixelFormat32bppBGRA, stride,
                                                stride * bitmap_height, out, &bitmap));
  }
  // Written only once a bitmap exists, so after a false return the zeros the caller passed in
  // still stand.
  width = info.Width;
  height = info.Height;
  hotspot = info.HotSpot;
  return true;
}

// Runs the encoder over a memory stream and copies the stream's content out. The frame has to be
// committed before the encoder, and both before the size is read, or the PNG would be incomplete.
std::vector<BYTE> EncodePointerPng(IWICImagingFactory *factory, IWICBitmap *bitmap) {
  CComObject<CMemoryStream> *made = nullptr;
  CheckResult(CMemoryStream::CreateInstance(&made));
  CComPtr<IStream> stream(made);
  CComPtr<IWICBitmapEncoder> encoder;
  CheckResult(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder));
  CheckResult(encoder->Initialize(stream, WICBitmapEncoderNoCache));
  CComPtr<IWICBitmapFrameEncode> frame;
  CheckResult(encoder->CreateNewFrame(&frame, nullptr));
  CheckResult(frame->Initialize(nullptr));
  // No size or pixel format is set on the frame, so it takes both from the bitmap; the null
  // rectangle means the whole of it.
  CheckResult(frame->WriteSource(bitmap, nullptr));
  CheckResult(frame->Commit());
  CheckResult(encoder->Commit());
  const ULONGLONG size = made->Size();
  if (size > std::numeric_limits<ULONG>::max()) AtlThrow(kPointerArithmeticOverflow);
  std::vector<BYTE> png(static_cast<std::size_t>(size));
  LARGE_INTEGER start{};
  // Writing left the stream position behind the data; without going back to the start the read
  // would miss it.
  CheckResult(stream->Seek(start, STREAM_SEEK_SET, nullptr));
  ULONG read = 0;
  if (!png.empty()) CheckResult(stream->Read(png.data(), static_cast<ULONG>(png.size()), &read));
  png.resize(read);
  return png;
}

// ---- the cache ----

CPointerShapeCache::~CPointerShapeCache() {
  // Entries hold plain SAFEARRAY pointers and CEntry has no destructor. That lets the vector move
  // entries as it grows without freeing an array, but it leaves the freeing to this loop.
  for (CEntry &entry : m_entries) DestroyArray(entry.png);
}

void CPointerShapeCache::DestroyArray(SAFEARRAY *&array) {
  if (array == nullptr) return;
  // SafeArrayDestroy refuses a locked array, so the lock taken in Insert has to go first.
  SafeArrayUnlock(array);
  SafeArrayDestroy(array);
  array = nullptr;
}

const CPointerShapeCache::CEntry *CPointerShapeCache::Find(
    const std::shared_ptr<CSession::CPointerData::CShape> &shape) {
  for (CEntry &entry : m_entries) {
    // Description and length are compared before the bytes, so most mismatches cost no memcmp. The
    // content decides, not the pointer: an equal shape captured again in a new object is still
    // found.
    if (!SameDescription(entry.description, shape->info) || entry.shape->bytes.size() != shape->bytes.size()) continue;
    if (!shape->bytes.empty() && std::memcmp(entry.shape->bytes.data(), shape->bytes.data(), shape->bytes.size()) != 0) {
      continue;
    }
    // The returned pointer holds until the next Insert, which may move the entries or reuse this
    // one.
    entry.stamp = m_counter++;
    return &entry;
  }
  return nullptr;
}

const CPointerShapeCache::CEntry *CPointerShapeCache::Insert(
    const std::shared_ptr<CSession::CPointerData::CShape> &shape, const std::vector<BYTE> &png, UINT32 width,
    UINT32 height, POINT hotspot) {
  SAFEARRAY *array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(png.size()));
  if (array == nullptr) AtlThrow(E_OUTOFMEMORY);
  std::memcpy(array->pvData, png.data(), png.size());
  // Locked: the site may read it but cannot destroy it.
  if (const HRESULT hr = SafeArrayLock(array); FAILED(hr)) {
    SafeArrayDestroy(array);
    AtlThrow(hr);
  }
  CEntry *entry = nullptr;
  if (m_entries.size() < kCapacity) {
    // Until an entry holds it, the array belongs to this function alone, so a failed growth has to
    // free it here.
    try {
      entry = &m_entries.emplace_back();
    } catch (...) {
      SafeArrayUnlock(array);
      SafeArrayDestroy(array);
      throw;
    }
  } else {
    // When the cache is full the lowest stamp loses: of stamps 7, 2 and 9, the entry with 2 is
    // reused. Its array is destroyed before the new one takes its place.
    entry = &m_entries.front();
    for (CEntry &candidate : m_entries) {
      if (candidate.stamp < entry->stamp) entry = &candidate;
    }
    DestroyArray(entry->png);
  }
  entry->description = shape->info;
  entry->shape = shape;
  entry->png = array;
  entry->width = width;
  entry->height = height;
  entry->hotspot = hotspot;
  entry->stamp = m_counter++;
  return entry;
}

// ---- the queue and the thread ----

void CMultiplexer::StartPointerThread() {
  // The state lock and the queue lock are taken one after the other, never nested, so no lock
  // order arises between them here.
  auto &queue = m_PointerUpdate;
  LONG pointer_mode = 0;
  {
    Guard state_lock(m_StateLock);
    if (m_pContext) pointer_mode = m_pContext->pointer_mode;
  }
  {
    Guard lock(queue.lock);
    // The first update of every run is delivered.
    queue.last_update_id = kNoUpdate;
    if (pointer_mode != 2) return;
    CComPtr<IWICImagingFactory> factory;
    CheckResult(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                 reinterpret_cast<void **>(&factory)));
    queue.imaging_factory = factory;
    queue.pending.clear();
    queue.pending.reserve(kPendingGrowth);
    if (queue.pointer_event == nullptr) {
      // A manual-reset event, kept for later runs: it stays set while records remain, so the
      // thread can take one per pass without a new signal.
      queue.pointer_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (queue.pointer_event == nullptr) AtlThrowLastWin32();
    }
    ResetEvent(queue.pointer_event);
  }
  // A previous thread ends first: only one takes from the queue.
  CComPtr<ThreadObject> previous;
  {
    Guard lock(queue.lock);
    // Taken out under the lock but released after it: the pointer thread takes this same lock in
    // its loop, so ending it from inside the lock could deadlock.
    previous.Attach(queue.pointer_thread.Detach());
  }
  previous.Release();
  ThreadObject *made = nullptr;
  CComPtr<ThreadObject> thread;
  try {
    CheckResult(CThreadT<CMultiplexer>::CreateInstance(&made));
    thread = made;
    // A thread that ended before it started leaves its result as the last
    // error (the test encoder's failure, say).
    if (!thread->Start(this, &CMultiplexer::PointerThread)) AtlThrowLastWin32();
  } catch (...) {
    Guard lock(queue.lock);
    queue.imaging_factory.Release();
    throw;
  }
  Guard lock(queue.lock);
  queue.pointer_thread = thread;
}

// Appends one record and signals only when the queue was empty. That is enough because
// PointerThread resets the event under the same lock, and only once the queue is empty. Null is
// ignored.
void CMultiplexer::QueuePointer(CSession::CPointerData *pointer) {
  if (pointer == nullptr) return;
  auto &queue = m_PointerUpdate;
  bool was_empty = false;
  HANDLE event = nullptr;
  {
    Guard lock(queue.lock);
    if (queue.pending.size() >= std::numeric_limits<UINT32>::max()) AtlThrow(kPointerArithmeticOverflow);
    if (queue.pending.size() == queue.pending.capacity()) queue.pending.reserve(queue.pending.size() + kPendingGrowth);
    was_empty = queue.pending.empty();
    queue.pending.emplace_back(pointer);
    event = queue.pointer_event;
  }
  // Set outside the lock, so the thread may already have taken the record; the late signal then
  // causes one pass with an empty queue, which resets the event and waits again.
  if (was_empty && event != nullptr) SetEvent(event);
}

// Runs until the stop event is set or a step fails, and returns that failure as the thread's
// result. The site is read once at the start, so a site set later is not seen by this run.
HRESULT CMultiplexer::PointerThread(CThreadT<CMultiplexer> *, HANDLE &started_event, HANDLE &stop_event) {
  auto &queue = m_PointerUpdate;
  CWorkerThreadScope thread_scope;
  if (const HRESULT hr = thread_scope.Enter(); FAILED(hr)) return hr;
  CComPtr<IMultiplexerSite> site = GetSite();
  CComPtr<IWICImagingFactory> factory;
  HANDLE pointer_event = nullptr;
  {
    Guard lock(queue.lock);
    factory = queue.imaging_factory;
    pointer_event = queue.pointer_event;
  }
  HRESULT result = S_OK;
  try {
    if (!factory || pointer_event == nullptr) AtlThrow(E_UNEXPECTED);
    // One encoder made up front proves the factory before the run counts on it.
    CComPtr<IWICBitmapEncoder> test_encoder;
    CheckResult(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &test_encoder));
    CPointerShapeCache cache;
    // Signalled only after the test encoder was made, so a broken factory ends the thread before
    // it counts as started.
    SetEvent(started_event);
    // The stop event comes first because the wait reports the lowest signalled index: a stop wins
    // even while records are pending. Any other wait result, a failed wait included, also ends the
    // loop.
    const HANDLE handles[2] = {stop_event, pointer_event};
    std::vector<CComPtr<CSession::CPointerData>> dropped;
    while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      CComPtr<CSession::CPointerData> item;
      UINT32 last_shape_id = 0;
      {
        Guard lock(queue.lock);
        CollapsePendingPointers(queue.pending, queue.last_shape_id, dropped);
        if (!queue.pending.empty()) {
          item.Attach(queue.pending.front().Detach());
          queue.pending.erase(queue.pending.begin());
        }
        if (queue.pending.empty()) ResetEvent(pointer_event);
        if (item && item->update_count == queue.last_update_id) {
          // Already delivered: nothing to say.
          dropped.emplace_back();
          dropped.back().Attach(item.Detach());
        }
        if (item) last_shape_id = queue.last_shape_id;
      }
      // Records go back to the capture's pool outside the queue lock.
      dropped.clear();
      if (!item) continue;

      const bool shape_changed = item->shape_count != last_shape_id;
      const auto &shape = item->shape;
      SAFEARRAY *png = nullptr;
      UINT32 width = 0;
      UINT32 height = 0;
      POINT hotspot = shape ? shape->info.HotSpot : POINT{};
      // A shape that makes no bitmap leaves png null and the size 0. Its id is still recorded
      // below, so later updates with the same shape do not try the conversion again.
      if (shape_changed && shape) {
        if (const CPointerShapeCache::CEntry *entry = cache.Find(shape)) {
          png = entry->png;
          width = entry->width;
          height = entry->height;
        } else {
          CComPtr<IWICBitmap> bitmap;
          POINT converted_hotspot{};
          if (CreatePointerBitmap(*item, factory, bitmap, width, height, converted_hotspot)) {
            const std::vector<BYTE> bytes = EncodePointerPng(factory, bitmap);
            if (!bytes.empty()) {
              png = cache.Insert(shape, bytes, width, height, converted_hotspot)->png;
            } else {
              width = height = 0;
            }
          }
        }
      }

      VARIANT_BOOL visible = VARIANT_FALSE;
      LONG x = 0;
      LONG y = 0;
      UINT32 reported_width = 0;
      UINT32 reported_height = 0;
      POINT reported_hotspot{};
      {
        Guard lock(queue.lock);
        queue.last_update_id = item->update_count;
        if (shape_changed) {
          queue.last_shape_id = item->shape_count;
          queue.last_shape_size = {static_cast<LONG>(width), static_cast<LONG>(height)};
          queue.last_hotspot = hotspot;
        }
        // A record without shape bytes is reported as not visible at 0,0. Otherwise position
        // 100,50 with hot spot 4,6 gives 104,56.
        if (item->visible && shape && !shape->bytes.empty()) {
          visible = VARIANT_TRUE;
          x = item->position.x + queue.last_hotspot.x;
          y = item->position.y + queue.last_hotspot.y;
        }
        // Read from the queue's stored values, so a mere move, which sends no PNG, still reports
        // the size and hot spot of the shape delivered last.
        reported_width = static_cast<UINT32>(queue.last_shape_size.cx);
        reported_height = static_cast<UINT32>(queue.last_shape_size.cy);
        reported_hotspot = queue.last_hotspot;
      }
      // The site's result is ignored, so a failing site does not end pointer delivery.
      if (site) {
        (void)site->OnPointer(static_cast<IMultiplexer *>(this), static_cast<UINT32>(item->image_size.cx),
                              static_cast<UINT32>(item->image_size.cy), shape_changed ? png : nullptr, reported_width,
                              reported_height, reported_hotspot.x, reported_hotspot.y, visible, x, y);
      }
    }
  } catch (const CAtlException &error) {
    result = error.m_hr;
  } catch (const std::bad_alloc &) {
    result = E_OUTOFMEMORY;
  }
  // Released by hand because as locals they would outlive the Leave call below.
  site.Release();
  factory.Release();
  return thread_scope.Leave(result);
}

}  // namespace DesktopCapture
