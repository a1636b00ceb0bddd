// Frames of a capture run: the copy of a desktop image into a pooled
// texture (whole, clamped or scaled), the composition into a composition
// texture, the Media Foundation sample with the engine's attributes, the
// pointer records and their shape textures, and the track collections that
// keep a sample's textures alive.
#include <cstring>
#include <vector>

#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/MfUtilities.h"
#include "DesktopCapture/RegistryValueCache.h"
#include "ComResult.h"
#include "DesktopCapture/ResourceGuards.h"
#include "DesktopCapture/Session.h"
#include "DesktopCapture/TextureHelpers.h"
#include "DesktopCapture/TimeSource.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {

namespace {

// The track collection pool's wait failed.
constexpr HRESULT kCollectionWaitFailed = EngineFailure(0x0BA1);

// The high part is widened before the shift, so no bits are lost: Pack(1920, 1080) gives
// 0x0000078000000438. Both halves are unsigned, so a negative coordinate cast to UINT32 stays in
// its own 32 bits.
UINT64 Pack(UINT32 high, UINT32 low) { return static_cast<UINT64>(high) << 32 | low; }

// A surface buffer over the whole texture, its length the image's.
CComPtr<IMFMediaBuffer> SurfaceBuffer(ID3D11Texture2D *texture) {
  CComPtr<IMFMediaBuffer> buffer;
  Check(MFCreateDXGISurfaceBuffer(uuid_of<ID3D11Texture2D>(), texture, 0, FALSE, &buffer));
  CComQIPtr<IMF2DBuffer> buffer2d(buffer);
  if (!buffer2d) AtlThrow(E_NOINTERFACE);
  DWORD length = 0;
  Check(buffer2d->GetContiguousLength(&length));
  // A new media buffer reports a current length of zero. Without this the image would look empty
  // to whoever reads the sample.
  Check(buffer->SetCurrentLength(length));
  return buffer;
}

// The sample holds the buffer and the buffer holds the texture, so the caller need keep only the
// sample. Time and duration are left unset.
CComPtr<IMFSample> SurfaceSample(ID3D11Texture2D *texture) {
  CComPtr<IMFSample> sample;
  Check(MFCreateSample(&sample));
  Check(sample->AddBuffer(SurfaceBuffer(texture)));
  return sample;
}

// One output pass into the caller's sample. Its result is not checked: a
// failed pass leaves the output as it was and the frame goes on.
void RunUncheckedPass(IMFTransform *transform, IMFSample *output) {
  // Zeroed so that pEvents is null unless the transform sets it; the caller of ProcessOutput owns
  // any event collection handed back.
  MFT_OUTPUT_DATA_BUFFER data{};
  data.dwStreamID = 0;
  data.pSample = output;
  DWORD status = 0;
  (void)transform->ProcessOutput(0, 1, &data, &status);
  if (data.pEvents != nullptr) data.pEvents->Release();
}

// A POINT packed as x in the low and y in the high 32 bits.
UINT64 PackPoint(POINT point) { return Pack(static_cast<UINT32>(point.y), static_cast<UINT32>(point.x)); }

// A new closed path holding `geometry` combined with `other`.
CComPtr<ID2D1PathGeometry> CombinedPath(ID2D1Factory *factory, ID2D1Geometry *geometry, ID2D1Geometry *other,
                                        D2D1_COMBINE_MODE mode) {
  // A Direct2D path geometry can be opened only once, so each combination needs a new one, and it
  // is usable only after its sink is closed. The inputs are only read, so both may be the same
  // geometry.
  CComPtr<ID2D1PathGeometry> path;
  Check(factory->CreatePathGeometry(&path));
  CComPtr<ID2D1GeometrySink> sink;
  Check(path->Open(&sink));
  Check(CombineGeometry(geometry, other, mode, sink));
  Check(sink->Close());
  return path;
}

// Black everywhere but the shown parts (desktop coordinates, mapped from
// the output's rectangle onto the frame of `frame` pixels).
void PaintProcessMask(ID2D1Factory *factory, ID2D1RenderTarget *target, const std::vector<RECT> &shown,
                      const RECT &output, SIZE frame) {
  // Must run between BeginDraw and EndDraw of the target. The shown rectangles are cut out of a
  // frame-sized shape and what remains is filled in a single call.
  CComPtr<ID2D1SolidColorBrush> black;
  Check(target->CreateSolidColorBrush(D2D1::ColorF(0, 0, 0, 1), &black));
  const auto width = static_cast<FLOAT>(frame.cx);
  const auto height = static_cast<FLOAT>(frame.cy);
  CComPtr<ID2D1RectangleGeometry> whole;
  Check(factory->CreateRectangleGeometry(D2D1::RectF(0, 0, width, height), &whole));
  const LONG output_width = output.right - output.left;
  const LONG output_height = output.bottom - output.top;
  // An output without area maps nothing: all of the frame is hidden.
  if (shown.empty() || output_width <= 0 || output_height <= 0) {
    target->FillGeometry(whole, black);
    return;
  }
  // Offset from the output's origin, scaled to the frame. With an output starting at 1920, 1920
  // wide, and a frame 1280 wide, 2880 maps to 960 * 1280 / 1920 = 640. The product is taken in
  // double, so it can't overflow a LONG.
  const auto map = [](LONG value, LONG origin, LONG extent, LONG size) {
    return static_cast<FLOAT>(static_cast<double>(value - origin) * size / extent);
  };
  // The union of the rectangle with itself is the same area as a path geometry, the type the loop
  // needs to replace `remaining` step by step.
  CComPtr<ID2D1PathGeometry> remaining = CombinedPath(factory, whole, whole, D2D1_COMBINE_MODE_UNION);
  for (const RECT &rect : shown) {
    CComPtr<ID2D1RectangleGeometry> cut;
    Check(factory->CreateRectangleGeometry(D2D1::RectF(map(rect.left, output.left, output_width, frame.cx),
                                                       map(rect.top, output.top, output_height, frame.cy),
                                                       map(rect.right, output.left, output_width, frame.cx),
                                                       map(rect.bottom, output.top, output_height, frame.cy)),
                                           &cut));
    // Overlapping rectangles do no harm, as a part already removed is simply not there to cut, and
    // one outside the frame removes nothing.
    remaining = CombinedPath(factory, remaining, cut, D2D1_COMBINE_MODE_EXCLUDE);
  }
  target->FillGeometry(remaining, black);
}

}  // namespace

// ---- track collections ----

CSampleTrackCollection::~CSampleTrackCollection() { ResetPoolItem(); }

void CSampleTrackCollection::ResetPoolItem() {
  // The pointers move to this local array under the lock, leaving the collection empty before the
  // first release. A second or concurrent reset then finds a count of zero and can't release the
  // same track twice.
  IUnknown *tracks[kCapacity] = {};
  AcquireSRWLockExclusive(&m_lock);
  const std::size_t count = m_count;
  std::memcpy(tracks, m_tracks, sizeof(tracks));
  std::memset(m_tracks, 0, sizeof(m_tracks));
  m_count = 0;
  ReleaseSRWLockExclusive(&m_lock);
  // Outside the lock: a track's return takes its pool's lock.
  for (std::size_t i = 0; i < count; ++i) tracks[i]->Release();
}

void CSampleTrackCollection::Append(IUnknown *track) {
  AcquireSRWLockExclusive(&m_lock);
  if (m_count >= kCapacity) {
    // An SRW lock has no owner object here to free it during unwinding, so it is released by hand
    // before the throw.
    ReleaseSRWLockExclusive(&m_lock);
    AtlThrow(kFull);
  }
  // The collection takes its own reference, which ResetPoolItem gives back. `track` must not be
  // null.
  track->AddRef();
  m_tracks[m_count++] = track;
  ReleaseSRWLockExclusive(&m_lock);
}

// The count is a snapshot; another thread may append or reset as soon as the lock is gone.
std::size_t CSampleTrackCollection::GetCount() {
  AcquireSRWLockShared(&m_lock);
  const std::size_t count = m_count;
  ReleaseSRWLockShared(&m_lock);
  return count;
}

// ---- pointer records ----

void CSession::CPointerData::ResetPoolItem() {
  image_size = {};
  position = {};
  visible = false;
  update_count = 0;
  shape_count = 0;
  // Drops only this record's share. Records that took over the same shape keep it and its texture
  // alive.
  shape.reset();
}

void CSession::CPointerData::Update(SIZE size, IDXGIOutputDuplication *duplication, const DXGI_OUTDUPL_FRAME_INFO &info,
                                    CPointerData *previous) {
  image_size = size;
  // The counters run on from record to record, so a consumer comparing two records can tell
  // whether the pointer was updated or its shape replaced in between.
  if (previous != nullptr) {
    update_count = previous->update_count;
    shape_count = previous->shape_count;
  }
  // Desktop duplication reports a zero time when the mouse has not changed since the last frame;
  // position and visibility in `info` are then not meaningful.
  if (info.LastMouseUpdateTime.QuadPart != 0) {
    position = info.PointerPosition.Position;
    visible = info.PointerPosition.Visible != FALSE;
    // The size is nonzero only when the duplication has a new shape to hand over, so most moves
    // skip the fetch.
    if (info.PointerShapeBufferSize != 0) {
      auto fresh = std::make_shared<CShape>();
      fresh->bytes.resize(info.PointerShapeBufferSize);
      UINT required = 0;
      const HRESULT hr = duplication->GetFramePointerShape(static_cast<UINT>(fresh->bytes.size()), fresh->bytes.data(),
                                                           &required, &fresh->info);
      // Lost access is not thrown here: no new shape is taken and the fallback below uses the
      // previous one. Other failures throw.
      if (hr != DXGI_ERROR_ACCESS_LOST) {
        Check(hr);
        // Trimmed to the bytes actually delivered, so that the comparison with the old shape sees
        // no unused tail.
        fresh->bytes.resize(required);
        const CShape *old = previous != nullptr ? previous->shape.get() : nullptr;
        // The same image may be reported again. Both bytes and description, including the hot
        // spot, must match before the old shape is kept; shape_count then stays as it is.
        if (old != nullptr && old->bytes == fresh->bytes &&
            std::memcmp(&old->info, &fresh->info, sizeof(fresh->info)) == 0) {
          shape = previous->shape;  // unchanged: its texture is shared too
        } else {
          shape = std::move(fresh);
          ++shape_count;
        }
      }
    }
    ++update_count;
  }
  // Reached with no shape after a plain move, an unchanged pointer or lost access. The previous
  // record's shape is carried over; with no previous record there is nothing to draw, so the
  // pointer counts as hidden.
  if (!shape) {
    if (previous != nullptr) {
      shape = previous->shape;
    } else {
      visible = false;
    }
  }
}

// Turns the three duplication formats into tightly packed BGRA pixels, width * height of them. A
// zero width or height tells GetShapeTexture that there is no image.
std::vector<UINT32> CSession::CPointerData::ConvertShape(const CShape &shape, UINT &width, UINT &height) {
  const DXGI_OUTDUPL_POINTER_SHAPE_INFO &info = shape.info;
  std::vector<UINT32> pixels;
  width = info.Width;
  height = 0;
  // Reads beyond the delivered bytes yield 0, so a description larger than its data can't run off
  // the buffer.
  auto byte_at = [&](std::size_t offset) -> BYTE { return offset < shape.bytes.size() ? shape.bytes[offset] : 0; };
  switch (info.Type) {
    case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME: {
      // A monochrome shape stacks its AND mask on its XOR mask and reports the height of both: a
      // 32 x 64 description is a 32 x 32 pointer, with the XOR row for y found at y + 32.
      height = info.Height / 2;
      pixels.resize(static_cast<std::size_t>(width) * height);
      for (UINT y = 0; y < height; ++y) {
        for (UINT x = 0; x < width; ++x) {
          // The leftmost pixel is the highest bit of a byte. For x = 10 this reads byte 1 with
          // mask 0x20.
          const BYTE mask = static_cast<BYTE>(0x80 >> (x % 8));
          const bool and_bit = (byte_at(static_cast<std::size_t>(y) * info.Pitch + x / 8) & mask) != 0;
          const bool xor_bit = (byte_at(static_cast<std::size_t>(y + height) * info.Pitch + x / 8) & mask) != 0;
          // Opaque black covers two cases: both bits clear, which means black, and both set, which
          // means invert the screen. A plain texture can't express inversion, so it is drawn
          // black.
          UINT32 value = 0xFF000000;
          if (and_bit && !xor_bit) value = 0x00000000;
          if (!and_bit && xor_bit) value = 0xFFFFFFFF;
          pixels[static_cast<std::size_t>(y) * width + x] = value;
        }
      }
      break;
    }
    case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR:
    case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR: {
      height = info.Height;
      pixels.resize(static_cast<std::size_t>(width) * height);
      for (UINT y = 0; y < height; ++y) {
        for (UINT x = 0; x < width; ++x) {
          // Rows are stepped by the pitch, which may be larger than width * 4.
          const std::size_t at = static_cast<std::size_t>(y) * info.Pitch + static_cast<std::size_t>(x) * 4;
          UINT32 value = static_cast<UINT32>(byte_at(at)) | static_cast<UINT32>(byte_at(at + 1)) << 8 |
                         static_cast<UINT32>(byte_at(at + 2)) << 16 | static_cast<UINT32>(byte_at(at + 3)) << 24;
          if (info.Type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR) {
            // Mask 0x00: draw the colour, opaque (kept at alpha 0 it would
            // vanish when composed); 0xFF000000: transparent; any other
            // XOR pixel: black.
            if (value < 0xFF000000u) {
              // For example 0x00336699 becomes 0xFF336699, while 0xFF123456 ends in the last
              // branch as black.
              value |= 0xFF000000u;
            } else if (value == 0xFF000000u) {
              value = 0;
            } else {
              value = 0xFF000000u;
            }
          }
          pixels[static_cast<std::size_t>(y) * width + x] = value;
        }
      }
      break;
    }
    default:
      // An unknown type leaves no size and no pixels, and GetShapeTexture returns false for it.
      width = 0;
      break;
  }
  return pixels;
}

// Hands out the pointer image with its position and hot spot. On false the texture is null and the
// caller must not draw, though `at` and `hot_spot` may already have been written.
bool CSession::CPointerData::GetShapeTexture(ID3D11Device *device, CComPtr<ID3D11Texture2D> &texture, POINT &at,
                                             POINT &hot_spot) {
  texture.Release();
  if (!visible || !shape || shape->bytes.empty()) return false;
  at = position;
  hot_spot = shape->info.HotSpot;
  // The texture is made on first use and kept in the shape, so records sharing a shape share one
  // upload. It belongs to the device of that first call, so later calls must pass the same device.
  if (!shape->texture) {
    UINT width = 0, height = 0;
    const std::vector<UINT32> pixels = ConvertShape(*shape, width, height);
    if (width == 0 || height == 0) return false;
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET;
    D3D11_SUBRESOURCE_DATA data{};
    data.pSysMem = pixels.data();
    // ConvertShape leaves no padding between rows, so the pitch is exactly four bytes per pixel.
    data.SysMemPitch = width * 4;
    Check(device->CreateTexture2D(&desc, &data, &shape->texture));
  }
  texture = shape->texture;
  return true;
}

// ---- frames ----

void CSession::CFrame::ResetPoolItem() {
  context.Release();
  stop_event = nullptr;
  acquired_texture.Release();
  pointer.Release();
  // Releasing the tracks gives up the frame's hold on its textures. A delivered sample still holds
  // the track it shows through its own collection.
  frame_track.Release();
  memory_buffer.Release();
  new_media_type.Release();
  composition_track.Release();
  mask_rects.clear();
  // Only the used length goes back to zero; ProduceFrame takes a nonzero length to mean that there
  // is a blob to attach.
  key_values.SetUsed(0);
  index = 0;
  time = 0;
  delivery_count = 0;
}

HRESULT CSession::CFrame::GetTime(LONGLONG *out) {
  if (out == nullptr) return E_POINTER;
  *out = time;
  return S_OK;
}

void CSession::CFrame::Initialize(CContext *bound, HANDLE stop, LONGLONG capture_origin, LONGLONG present_time,
                                  LONGLONG acquire_time) {
  // A downcast without a check: `bound` must have been created as a CComObject<CContext>. The
  // frame's smart pointer keeps the context alive from here until the reset.
  context = static_cast<CComObject<CContext> *>(bound);
  stop_event = stop;
  origin = capture_origin;
  // Both times are stored relative to the capture origin, while `origin` itself stays absolute and
  // goes out with the sample. The frame's index and time are not set here.
  present_offset = present_time - capture_origin;
  acquire_offset = acquire_time - capture_origin;
  delivery_count = 0;
}

bool CSession::CFrame::EnsureCopied() {
  // Repeated calls are cheap and copy once. False means that the pool gave no texture, which
  // leaves the frame without a track.
  if (frame_track) return true;
  CComPtr<CDualTexturePool::TrackObject> track;
  if (!context->frame_pool->Acquire(stop_event, track)) return false;
  context->CopyFrame(*this, *track);
  // Set only after the copy has succeeded. If CopyFrame throws, the frame does not claim a texture
  // that was never filled.
  frame_track = track;
  // The flag is used up by the first frame copied after a type change, so just that frame carries
  // the new type to its sample.
  if (context->type_changed) {
    context->type_changed = false;
    new_media_type = context->output_type;
  }
  return true;
}

// ---- the context's frame work ----

void CSession::CContext::CopyFrame(CFrame &frame, CDualTexturePool::CTrack &track) {
  // The two views differ when capture and consumer run on separate devices sharing the texture,
  // and then each access needs the keyed mutex. With one device they are the same object and no
  // locking is done.
  CComPtr<ID3D11Texture2D> capture_view = track.CaptureTexture();
  CComPtr<ID3D11Texture2D> consumer_view = track.ConsumerTexture();
  const bool shared = capture_view != consumer_view;

  // A stale entry is cleared on the consumer device before the capture
  // device takes the texture: the clear must hold the mutex on the device
  // that touches it.
  if (!pool_matches && !scaler && track.ClearedGeneration() < track.AcquisitionGeneration()) {
    // Only the clamped copy needs this, since it can leave part of the texture unwritten: a 1280 x
    // 720 image in a 1920 x 1080 texture would show an older frame at the right and bottom. The
    // lock's scope ends before the capture device asks for the same key; held any longer, the
    // infinite wait below would never end.
    CKeyedMutexLock consumer_lock;
    if (shared) {
      CComPtr<IDXGIKeyedMutex> mutex;
      QueryKeyedMutex(mutex, consumer_view);
      Check(consumer_lock.Acquire(mutex, 0, INFINITE));
    }
    frame_pool->ClearIfStale(track);
  }

  CKeyedMutexLock lock;
  if (shared) {
    CComPtr<IDXGIKeyedMutex> mutex;
    QueryKeyedMutex(mutex, capture_view);  // E_NOINTERFACE without one
    Check(lock.Acquire(mutex, 0, INFINITE));
  }

  if (pool_matches) {
    // The whole texture is about to be overwritten, so the entry counts as cleared for this
    // acquisition.
    track.SetClearedGeneration(track.AcquisitionGeneration());
    // CopyResource needs both textures to have the same size and compatible formats, which is what
    // pool_matches has to guarantee.
    capture_context->CopyResource(capture_view, frame.acquired_texture);
  } else if (!scaler) {
    D3D11_TEXTURE2D_DESC image{}, target{};
    frame.acquired_texture->GetDesc(&image);
    capture_view->GetDesc(&target);
    // The copy must stay inside both textures. A 2560 x 1440 image going into 1920 x 1080 gives
    // its top-left 1920 x 1080 pixels, without scaling.
    const D3D11_BOX box = {0, 0, 0, std::min(image.Width, target.Width), std::min(image.Height, target.Height), 1};
    capture_context->CopySubresourceRegion(capture_view, 0, 0, 0, 0, frame.acquired_texture, 0, &box);
  } else if (scaler_is_video_processor) {
    // Straight from the image into the frame texture on the capture device;
    // the frame texture's mutex is held above.
    CComPtr<IMFSample> input_sample = SurfaceSample(frame.acquired_texture);
    Check(input_sample->SetUINT32(MFSampleExtension_CleanPoint, 1));
    Check(scaler->ProcessInput(0, input_sample, 0));
    CComPtr<IMFSample> output_sample = SurfaceSample(capture_view);
    RunUncheckedPass(scaler, output_sample);
    track.SetClearedGeneration(track.AcquisitionGeneration());
  } else {
    // Any other scaler gets its input through the staging texture and writes to system memory. The
    // result stays in frame.memory_buffer, which ProduceFrame then attaches in place of a texture.
    CComPtr<IMFSample> input_sample;
    Check(MFCreateSample(&input_sample));
    Check(input_sample->SetUINT32(MFSampleExtension_CleanPoint, 1));
    capture_context->CopyResource(scaler_staging, frame.acquired_texture);
    CComPtr<IMFMediaBuffer> input_buffer;
    Check(MFCreateDXGISurfaceBuffer(uuid_of<ID3D11Texture2D>(), scaler_staging, 0, FALSE, &input_buffer));
    // Here a buffer without the 2D interface is accepted with its length untouched, whereas
    // SurfaceBuffer throws.
    if (CComQIPtr<IMF2DBuffer> buffer2d(input_buffer); buffer2d) {
      DWORD length = 0;
      Check(buffer2d->GetContiguousLength(&length));
      Check(input_buffer->SetCurrentLength(length));
    }
    Check(input_sample->AddBuffer(input_buffer));
    const LONGLONG period = static_cast<LONGLONG>(frame_rate_denominator) * 10'000'000;
    // Times are in 100 ns units and each is computed from the running count, so rounding never
    // adds up. At 30000/1001 the first sample runs from 0 to 333666 and the second to 667333, so
    // their durations are 333666 and 333667.
    const LONGLONG start = MFllMulDiv(scaler_sample_count, period, frame_rate_numerator, 0);
    const LONGLONG end = MFllMulDiv(scaler_sample_count + 1, period, frame_rate_numerator, 0);
    ++scaler_sample_count;
    Check(input_sample->SetSampleTime(start));
    Check(input_sample->SetSampleDuration(end - start));
    Check(scaler->ProcessInput(0, input_sample, 0));

    CComPtr<IMFMediaType> scaled_type;
    Check(scaler->GetOutputCurrentType(0, &scaled_type));
    // The caller has to supply the output buffer, and the current output type says how many bytes
    // one image takes.
    UINT32 size = 0;
    Check(scaled_type->GetUINT32(MF_MT_SAMPLE_SIZE, &size));
    CComPtr<IMFSample> output_sample;
    Check(MFCreateSample(&output_sample));
    CComPtr<IMFMediaBuffer> output_buffer;
    Check(MFCreateMemoryBuffer(size, &output_buffer));
    Check(output_sample->AddBuffer(output_buffer));
    RunUncheckedPass(scaler, output_sample);
    CComPtr<IMFMediaBuffer> contiguous;
    Check(output_sample->ConvertToContiguousBuffer(&contiguous));
    frame.memory_buffer = contiguous;
    track.SetClearedGeneration(track.AcquisitionGeneration());
  }

  if (shared) {
    static CRegistryValueCache::Record flush_record(kFlushModeValue, kFlushModeDefault);
    // Submits the copy while the keyed mutex is still held, so that the commands are on their way
    // before the consumer device can take the texture. Bit 0 of the registry value turns this on.
    if ((CRegistryValueCache::Get(flush_record) & 1) != 0) capture_context->Flush();
  }
}

// Needs frame.frame_track to be set already, as ProduceFrame ensures. The image is copied or run
// through the pointer processor into `track`, and mask and text are then drawn over it.
void CSession::CContext::ComposeFrame(CFrame &frame, CTexturePool::CTrack &track) {
  const LONGLONG t0 = GetTraceTime();
  CComPtr<ID3D11Texture2D> source = frame.frame_track->ConsumerTexture();
  CComPtr<ID3D11Texture2D> destination = track.Texture();
  // A mutex not had within a second does not stop the composition.
  auto take = [](CKeyedMutexLock &lock, ID3D11Texture2D *texture) {
    // Textures used on one device only may have no keyed mutex, and they need none.
    if (!HasKeyedMutex(texture)) return;
    CComPtr<IDXGIKeyedMutex> mutex;
    QueryKeyedMutex(mutex, texture);
    Check(lock.Acquire(mutex, 0, 1000));
  };
  CKeyedMutexLock source_lock;
  take(source_lock, source);
  CKeyedMutexLock destination_lock;  // released first
  take(destination_lock, destination);
  const LONGLONG t1 = GetTraceTime();

  CPointerData *pointer = frame.pointer;
  // The pointer is drawn only in mode 3 and when there is a visible, non-empty shape. In the other
  // cases a plain copy does, which spares the processor pass.
  const bool draw_pointer = pointer_mode == 3 && pointer_processor && pointer != nullptr && pointer->visible &&
                            pointer->shape && !pointer->shape->bytes.empty();
  if (!draw_pointer) {
    consumer_context->CopyResource(destination, source);
  } else {
    CComPtr<IMFSample> input_sample = SurfaceSample(source);
    Check(input_sample->SetUINT32(MFSampleExtension_CleanPoint, 1));
    CComPtr<ID3D11Texture2D> pointer_texture;
    POINT position{}, hot_spot{};
    // This can still fail, for example for an unknown shape type. The pass then runs without
    // pointer attributes, because it is also what carries the image into the destination.
    if (pointer->GetShapeTexture(consumer_device, pointer_texture, position, hot_spot)) {
      // A scaled frame keeps the pointer in desktop coordinates: the
      // processor maps them from the desktop size onto the frame.
      if (scaler) {
        Check(input_sample->SetUINT64(MFSampleExtension_PointerSpaceSize,
                                      Pack(duplication_desc.ModeDesc.Width, duplication_desc.ModeDesc.Height)));
      }
      // PackPoint puts x in the low half, while the size above has its width in the high half. The
      // two layouts must not be mixed up.
      Check(input_sample->SetUINT64(MFSampleExtension_PointerLocation, PackPoint(position)));
      Check(input_sample->SetUnknown(MFSampleExtension_PointerTexture, pointer_texture));
      Check(input_sample->SetUINT64(MFSampleExtension_PointerHotSpot, PackPoint(hot_spot)));
      // The position is the shape's top-left already.
      Check(input_sample->SetUINT32(MFSampleExtension_PointerHotSpotMode, 0));
    }
    Check(pointer_processor->ProcessInput(0, input_sample, 0));
    CComPtr<IMFSample> output_sample = SurfaceSample(destination);
    RunUncheckedPass(pointer_processor, output_sample);
  }

  if (key_value_mode == 2) {
    const LONGLONG t2 = GetTraceTime();
    CKeyValueRecord<5> record;
    AddKeyValue(record, FourLetterKey("OVPV"), VT_UI1, pointer_mode & 0xFF);
    AddKeyValue(record, FourLetterKey("OVVI"), VT_UI1, draw_pointer ? 1 : 0);
    // t1 - t0 is the time spent getting the two mutexes, and t2 - t1 the time to issue the copy or
    // pass. Neither waits for the GPU to finish.
    AddKeyValue(record, FourLetterKey("OVTI"), VT_UI4, t1 - t0);
    AddKeyValue(record, FourLetterKey("OVT2"), VT_UI4, t2 - t1);
    AddKeyValue(record, FourLetterKey("OVWT"), VT_UI4, composition_pool->TakeAccumulatedWaitTime());
    const std::size_t end = CKeyValueBuffer1024::AddChecked(frame.key_values.GetUsed(), record.GetSerializedSize());
    // The space is reserved before Data() is read, so the write address belongs to the grown
    // buffer. The used length moves last, so a failure on the way leaves the earlier entries
    // intact.
    frame.key_values.Reserve(end);
    record.Serialize(frame.key_values.Data() + frame.key_values.GetUsed());
    frame.key_values.SetUsed(end);
  }

  // Drawing goes on whether or not the destination's mutex was had, as the
  // copy did.
  if (d2d_factory && (statistics_provider || configuration.process_mask_enabled)) {
    CComPtr<IDXGISurface> surface;
    Check(destination->QueryInterface(uuid_of<IDXGISurface>(), reinterpret_cast<void **>(&surface)));
    CComPtr<ID2D1RenderTarget> target;
    CreateDxgiSurfaceRenderTarget(
        d2d_factory, target, surface,
        D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                     D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_IGNORE), 0, 0,
                                     D2D1_RENDER_TARGET_USAGE_NONE, D2D1_FEATURE_LEVEL_DEFAULT));
    target->BeginDraw();
    // The mask's black goes under the text block.
    if (configuration.process_mask_enabled) {
      const RECT &output = output_desc.DesktopCoordinates;
      // The mask is mapped onto the requested size if one is configured, otherwise onto the
      // output's own desktop size.
      const SIZE frame_size = configuration.requested_size.value_or(
          SIZE{output.right - output.left, output.bottom - output.top});
      std::vector<RECT> shown = process_mask.GetMaskRects();
      PaintProcessMask(d2d_factory, target, shown, output, frame_size);
      // The frame keeps the very rectangles that were painted, so the list ProduceFrame attaches
      // agrees with the picture even if the windows move meanwhile.
      frame.mask_rects = std::move(shown);
    }
    if (statistics_provider) DrawOverlayText(target);
    // Direct2D drawing calls return no result themselves; their errors come out here.
    Check(target->EndDraw());
  }
}

CStringW CSession::CContext::FormatOverlayText() {
  const SIZE size = frame_pool->Size();
  // A zero denominator shows as a rate of 0.00 instead of dividing by zero.
  const double rate = frame_rate_denominator != 0
                          ? static_cast<double>(frame_rate_numerator) / frame_rate_denominator
                          : 0.0;
  CStringW text = FormatString(u"Format: %dx%d@%.2f\r\n", static_cast<int>(size.cx), static_cast<int>(size.cy), rate);
  LONGLONG average = 0;
  Check(statistics_provider->GetAverage(&average));
  // The average is in 100 ns units, so 25000 prints as 2.5 ms.
  text += FormatString(u"Processing Time: %.1f ms\r\n", static_cast<double>(average) / 10'000.0);
  UINT32 true_count = 0, count = 0;
  Check(statistics_provider->GetCounts(&true_count, &count));
  float samples_per_second = 0;
  Check(statistics_provider->GetRate(&samples_per_second));
  // The line appears only if there is a rate or a count, and a comma joins the two: "59.94, 98%
  // true". The count is tested before it is used as divisor.
  if (samples_per_second > 0 || count != 0) {
    CStringW parts;
    if (samples_per_second > 0) parts = FormatString(u"%.2f", static_cast<double>(samples_per_second));
    if (count != 0) {
      if (!parts.IsEmpty()) parts += u", ";
      parts += FormatString(u"%.0f%% true", static_cast<double>(true_count) * 100.0 / count);
    }
    text += FormatString(u"Frame Rate: %s\r\n", parts.GetString());
  }
  std::uint32_t total = 0, free = 0;
  frame_pool->GetUsage(&total, &free);
  // Shows entries in use against the total: 4 entries with 1 free print as 3/4. The composition
  // pool, if there is one, follows on the same line.
  text += FormatString(u"Pool Usage: %d/%d", static_cast<int>(total - free), static_cast<int>(total));
  if (composition_pool) {
    composition_pool->GetUsage(&total, &free);
    text += FormatString(u" %d/%d", static_cast<int>(total - free), static_cast<int>(total));
  }
  text += u"\r\n\r\n";
  if (!pipeline_text.IsEmpty()) {
    text += pipeline_text;
    text += u"\r\n";
  }
  // The trailing line breaks would otherwise count in the measured height and stretch the
  // background box.
  text.TrimRight(u"\t\n\r");
  return text;
}

void CSession::CContext::DrawOverlayText(ID2D1RenderTarget *target) {
  const CStringW text = FormatOverlayText();
  const SIZE size = frame_pool->Size();
  const float width = static_cast<float>(size.cx);
  const float height = static_cast<float>(size.cy);
  // Margins scale with the frame: 1920 x 1080 gives about 14.4 across and 21.2 down.
  const float mx = width / 133;
  const float my = height / 51;
  CComPtr<IDWriteTextLayout> layout;
  Check(dwrite_factory->CreateTextLayout(text.GetString(), static_cast<UINT32>(text.GetLength()), text_format,
                                         width - 2 * mx, height - 2 * my, &layout));
  // The text is measured first, so that the background fits the lines as laid out and not the
  // whole layout box. It reaches half a margin beyond them sideways and a quarter up and down.
  DWRITE_TEXT_METRICS metrics{};
  Check(layout->GetMetrics(&metrics));
  CComPtr<ID2D1SolidColorBrush> background;
  Check(target->CreateSolidColorBrush(D2D1::ColorF(0, 0, 0, 0.6f), &background));
  target->FillRectangle(D2D1::RectF(mx - 0.5f * mx, my - 0.25f * my, mx + metrics.width + 0.5f * mx,
                                    my + metrics.height + 0.25f * my),
                        background);
  CComPtr<ID2D1SolidColorBrush> colour;
  Check(target->CreateSolidColorBrush(D2D1::ColorF(1.0f, 215.0f / 255.0f, 0.0f, 1.0f), &colour));
  target->DrawTextLayout(D2D1::Point2F(mx, my), layout, colour, D2D1_DRAW_TEXT_OPTIONS_NONE);
}

// Returns null when a pool gives no texture and throws on other failures. Tracks already set are
// reused, so a repeated call for the same frame builds a new sample without copying or composing
// again.
CComPtr<IMFSample> CSession::CContext::ProduceFrame(CFrame &frame) {
  if (!frame.frame_track && !frame.EnsureCopied()) return nullptr;
  if (composition_pool && !frame.composition_track) {
    CComPtr<CTexturePool::TrackObject> track;
    if (!composition_pool->Acquire(frame.stop_event, track)) return nullptr;
    ComposeFrame(frame, *track);
    // Stored only after composing, so a failure there does not leave a half-made picture to be
    // reused.
    frame.composition_track = track;
  }

  CComPtr<IMFSample> sample;
  Check(MFCreateSample(&sample));
  Check(sample->SetSampleTime(frame.time));
  Check(sample->SetSampleDuration(0));

  CComPtr<CComObject<CSampleTrackCollection>> collection;
  if (!collection_pool->Acquire(collection)) AtlThrow(kCollectionWaitFailed);

  if (frame.memory_buffer) {
    Check(sample->AddBuffer(frame.memory_buffer));
  } else {
    // The composed texture takes precedence over the plain copy. The track chosen here must be the
    // owner of the texture chosen below.
    IUnknown *track = frame.composition_track ? static_cast<IUnknown *>(frame.composition_track)
                                              : static_cast<IUnknown *>(frame.frame_track);
    CComPtr<ID3D11Texture2D> texture =
        frame.composition_track ? frame.composition_track->Texture() : frame.frame_track->ConsumerTexture();
    Check(sample->AddBuffer(SurfaceBuffer(texture)));
    // The collection's reference keeps the texture out of its pool while the sample is in use.
    // Without it the next frame could overwrite a picture still being read.
    collection->Append(track);
  }

  Check(sample->SetUnknown(MFSampleExtension_TimeSource, time_source));
  Check(sample->SetUINT64(MFSampleExtension_CaptureTime, static_cast<UINT64>(frame.origin)));
  if (frame.key_values.GetUsed() != 0) {
    Check(sample->SetBlob(MFSampleExtension_KeyValueData, frame.key_values.Data(),
                          static_cast<UINT32>(frame.key_values.GetUsed())));
  }
  // Ties the collection's life to the sample: when the sample lets go of its attributes, the
  // collection can be reset and its tracks released.
  Check(sample->SetUnknown(MFSampleExtension_FrameReference, static_cast<IUnknown *>(collection)));
  Check(sample->SetUINT32(MFSampleExtension_SampleIndex, frame.index));
  Check(sample->SetUINT64(MFSampleExtension_FrameRate, Pack(frame_rate_numerator, frame_rate_denominator)));
  if (frame.new_media_type) Check(sample->SetUnknown(MFSampleExtension_MediaType, frame.new_media_type));
  bool source_size = false;
  if (!pool_matches) {
    // 2 stands for a scaled frame and 1 for a clamped one; the attribute is absent when the frame
    // has the image's own size.
    Check(sample->SetUINT32(MFSampleExtension_ScalingMode, scaler ? 2 : 1));
    source_size = true;
  }
  if (configuration.process_mask_enabled) {
    // Set even when no rectangles follow, which tells a wholly black frame apart from one without
    // a mask.
    Check(sample->SetUINT32(MFSampleExtension_ProcessMask, 1));
    if (!frame.mask_rects.empty()) {
      std::vector<BYTE> blob;
      // Each rectangle takes eight bytes: left, top, width and height as little-endian 16-bit
      // values. (100, 50)-(740, 530) becomes 64 00 32 00 80 02 E0 01.
      for (const RECT &rect : frame.mask_rects) {
        const std::int16_t values[4] = {static_cast<std::int16_t>(rect.left), static_cast<std::int16_t>(rect.top),
                                 static_cast<std::int16_t>(rect.right - rect.left),
                                 static_cast<std::int16_t>(rect.bottom - rect.top)};
        for (const std::int16_t value : values) {
          blob.push_back(static_cast<BYTE>(value & 0xFF));
          blob.push_back(static_cast<BYTE>((value >> 8) & 0xFF));
        }
      }
      Check(sample->SetBlob(MFSampleExtension_MaskRects, blob.data(), static_cast<UINT32>(blob.size())));
    }
  }
  if (CPointerData *pointer = frame.pointer; pointer != nullptr) {
    Check(sample->SetUnknown(MFSampleExtension_PointerRecord, static_cast<IUnknown *>(pointer)));
    if (pointer->visible && pointer->shape && !pointer->shape->bytes.empty()) {
      // The recorded position is the shape's top-left, so the hot spot is added to get the point
      // the user aims with: (100, 200) with hot spot (5, 3) gives (105, 203). Here x goes into the
      // high half, unlike in PackPoint.
      const POINT hot = pointer->shape->info.HotSpot;
      Check(sample->SetUINT64(MFSampleExtension_PointerPosition,
                              Pack(static_cast<UINT32>(pointer->position.x + hot.x),
                                   static_cast<UINT32>(pointer->position.y + hot.y))));
      source_size = true;
    }
  }
  // The desktop size goes along when the frame may differ from it or when a pointer position is
  // given, since that position is in desktop coordinates.
  if (source_size) {
    Check(sample->SetUINT64(MFSampleExtension_SourceSize,
                            Pack(duplication_desc.ModeDesc.Width, duplication_desc.ModeDesc.Height)));
  }
  // The structure goes out as raw bytes, so its size is part of the format. 96 is the 64-bit
  // layout, with an eight-byte monitor handle at the end.
  static_assert(sizeof(DXGI_OUTPUT_DESC) == 96);
  Check(sample->SetBlob(MFSampleExtension_OutputDescription, reinterpret_cast<const BYTE *>(&output_desc),
                        sizeof(output_desc)));
  return sample;
}

}  // namespace DesktopCapture
