/*
 * Supplies the time arithmetic, texture tracking and per-frame records for pacing frames to a
 * fixed rate. A counter kept in a texture's private data counts the output samples that use it:
 * TrackOutputSample raises it through a track object set on the sample, and that object's
 * ResetPoolItem lowers it. IsRepeatableTexture reads the count before it tries the keyed mutex. A
 * texture with a keyed mutex must have gone through AttachTextureReferenceCount first, or
 * TrackOutputSample throws. The two record functions store a key/value blob on the sample.
 */
#include "DesktopCapture/FrameRatePacing.h"
#include "ComResult.h"

#include <algorithm>

#include "DesktopCapture/SampleTextures.h"
#include "DesktopCapture/TextureHelpers.h"
#include "win/d3d/dxgi.h"

namespace DesktopCapture {
namespace {

// Sets only the type tag; the caller must fill the union member that belongs to it.
PROPVARIANT Value(VARTYPE type) {
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = type;
  return value;
}

// The entries both kinds of record start with.
template <std::size_t N>
void AddCommon(CKeyValueRecord<N> &record, UINT32 kind, const CFrameRecordState &state) {
  PROPVARIANT value = Value(VT_UI1);
  value.bVal = static_cast<BYTE>(kind);
  record.Add(KeyValueKey("TTRF"), value);
  value = Value(VT_UI2);
  // Only the low 16 bits are recorded, so the count wraps: 65,537 is stored as 1.
  value.uiVal = static_cast<USHORT>(state.outputFrameCount);
  record.Add(KeyValueKey("IORF"), value);
  value = Value(VT_I8);
  value.hVal = state.now;
  record.Add(KeyValueKey("TRRF"), value);
  value = Value(VT_I8);
  value.hVal = state.interval;
  record.Add(KeyValueKey("IRRF"), value);
}

// ... and end with.
template <std::size_t N>
void AddQueueState(CKeyValueRecord<N> &record, const CFrameRecordState &state) {
  PROPVARIANT value = Value(VT_I1);
  value.cVal = static_cast<CHAR>(state.inputRequests);
  record.Add(KeyValueKey("INRF"), value);
  value = Value(VT_I1);
  value.cVal = static_cast<CHAR>(state.inputEntries);
  record.Add(KeyValueKey("CIRF"), value);
  value = Value(VT_I1);
  value.cVal = static_cast<CHAR>(state.outputReady);
  record.Add(KeyValueKey("OHRF"), value);
}

void AddTime(CKeyValueRecord<10> &record, IMFSample *sample) {
  LONGLONG time = 0;
  // A sample without a time makes the whole record fail with an exception.
  Check(sample->GetSampleTime(&time));
  PROPVARIANT value = Value(VT_I8);
  value.hVal = time;
  record.Add(KeyValueKey("TORF"), value);
}

// The record serialised after what the buffer holds, set on the sample.
void SetRecord(IMFSample *sample, CKeyValueBuffer<1024> &buffer, const CKeyValueRecord<10> &record) {
  // Appends behind the bytes in use: with 200 used and a record of 90, it is written at offset 200
  // and 290 become used. Reserve has to precede Data(), so that the room exists before Serialize
  // writes.
  const std::size_t used = buffer.GetUsed();
  const std::size_t end = buffer.AddChecked(used, record.GetSerializedSize());
  buffer.Reserve(end);
  record.Serialize(buffer.Data() + used);
  buffer.SetUsed(end);
  // SetBlob takes a 32-bit size; a larger one would be cut short by the cast.
  if (end > UINT32_MAX) AtlThrow(kArithmeticOverflow);
  Check(sample->SetBlob(MFSampleExtension_KeyValueData, buffer.Data(), static_cast<UINT32>(end)));
}

}  // namespace

// In 100-ns units, rounded down: 30000/1001 gives 10,000,000 * 1001 / 30000 = 333,666.
LONGLONG FramePeriod(UINT32 numerator, UINT32 denominator) {
  return MFllMulDiv(kHundredNanosecondsPerSecond, denominator, numerator, 0);
}

// Multiplies by the index before dividing, so the rounding does not add up over the frames: at
// 30000/1001 index 3 gives 1,001,000, while three periods of 333,666 make only 1,000,998.
LONGLONG FrameGridTime(UINT64 index, UINT32 numerator, UINT32 denominator) {
  return MFllMulDiv(static_cast<LONGLONG>(index), static_cast<LONGLONG>(denominator) * kHundredNanosecondsPerSecond,
                    numerator, 0);
}

// Three quarters of a period, so the timer fires before the next frame is due: 333,666 gives
// 250,249. Short periods are raised to the minimum.
LONGLONG RepeatTimerInterval(LONGLONG period) { return std::max(period * 3 / 4, kMinimumTimerInterval); }

// A count held from before is replaced without being decremented, so ResetPoolItem must come
// between two uses.
void CSampleTrack::Track(CTextureReferenceCount *count) {
  m_count = static_cast<CComObject<CTextureReferenceCount> *>(count);
  if (m_count) m_count->Increment();
}

void CSampleTrack::ResetPoolItem() {
  // Moving the pointer out empties the member first, so a second reset cannot decrement again.
  if (CComPtr<CComObject<CTextureReferenceCount>> count = std::move(m_count)) count->Decrement();
}

// Returns null for a null texture or one without a counter. GetPrivateData adds a reference to a
// stored interface, which Attach takes over without adding another.
CComPtr<CComObject<CTextureReferenceCount>> GetTextureReferenceCount(ID3D11Texture2D *texture) {
  CComPtr<CComObject<CTextureReferenceCount>> count;
  IUnknown *unknown = nullptr;
  UINT size = sizeof(unknown);
  if (texture == nullptr || FAILED(texture->GetPrivateData(TextureReferenceCountPrivateData, &size, &unknown)) ||
      size != sizeof(unknown) || unknown == nullptr) {
    return count;
  }
  // Only this file sets that name, always to a counter.
  count.Attach(static_cast<CComObject<CTextureReferenceCount> *>(static_cast<CTextureReferenceCount *>(unknown)));
  return count;
}

void AttachTextureReferenceCount(CTextureReferenceCountPool *pool, ID3D11Texture2D *texture) {
  CComPtr<CComObject<CTextureReferenceCount>> count;
  if (pool == nullptr || !pool->Acquire(count) || !count) AtlThrow(kNoTextureReferenceCount);
  // Starts the count anew before the texture carries it. The texture then holds its own reference
  // to the counter.
  count->Reset();
  Check(texture->SetPrivateDataInterface(TextureReferenceCountPrivateData, static_cast<IUnknown *>(count.p)));
}

void TrackOutputSample(CSampleTrackPool *pool, IMFSample *sample) {
  CComPtr<ID3D11Texture2D> texture;
  // Samples without a texture or a keyed mutex need no count and pass silently.
  if (sample == nullptr || !TryGetSampleTexture(sample, texture) || !HasKeyedMutex(texture)) return;
  const CComPtr<CComObject<CTextureReferenceCount>> count = GetTextureReferenceCount(texture);
  if (!count) AtlThrow(kTextureReferenceCountMissing);
  CComPtr<CComObject<CSampleTrack>> track;
  if (pool == nullptr || !pool->Acquire(track) || !track) AtlThrow(kNoSampleTrack);
  track->Track(count);
  // The sample now holds the track object, which ties the count to the sample's use of the
  // texture.
  Check(sample->SetUnknown(MFSampleExtension_TextureTracker, static_cast<IUnknown *>(track.p)));
}

bool IsRepeatableTexture(ID3D11Texture2D *texture) {
  if (!HasKeyedMutex(texture)) return true;
  // A count above zero means an output sample still uses the texture, and the mutex is not tried
  // at all.
  if (const auto count = GetTextureReferenceCount(texture); count && count->Read() > 0) return true;
  CComPtr<IDXGIKeyedMutex> mutex;
  QueryKeyedMutex(mutex, texture);
  // A timeout of 0 probes without waiting. WAIT_TIMEOUT is a success code to FAILED, so only S_OK
  // counts as acquired.
  if (mutex->AcquireSync(0, 0) != S_OK) return false;
  // The probe must not keep the mutex, so a failed release is tried once more.
  if (FAILED(mutex->ReleaseSync(0))) (void)mutex->ReleaseSync(0);
  return true;
}

CComPtr<ID3D11Texture2D> CreateFallbackTexture(const CDeviceManagerHolder &manager, IMFMediaType *type) {
  UINT64 size = 0;
  if (type == nullptr || FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) AtlThrow(kFrameSizeMissing);
  CComPtr<ID3D11Device> device;
  GetD3D11DeviceFromManager(manager, device);
  D3D11_TEXTURE2D_DESC desc{};
  // The attribute packs the width in the high and the height in the low 32 bits:
  // 0x0000078000000438 is 1920 by 1080.
  desc.Width = static_cast<UINT>(size >> 32);
  desc.Height = static_cast<UINT>(size);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  CComPtr<ID3D11Texture2D> texture;
  Check(device->CreateTexture2D(&desc, nullptr, &texture));
  return texture;
}

void SetNewFrameRecord(IMFSample *sample, const CFrameRecordState &state) {
  CKeyValueBuffer<1024> buffer;
  UINT32 size = 0;
  if (SUCCEEDED(sample->GetBlobSize(MFSampleExtension_KeyValueData, &size)) && size != 0) {
    // What earlier stages recorded comes first, with room for ours.
    buffer.Reserve(buffer.AddChecked(buffer.AddChecked(0, size), 1024));
    UINT32 copied = 0;
    // If the read fails, nothing counts as used and the new record replaces the old blob.
    if (SUCCEEDED(sample->GetBlob(MFSampleExtension_KeyValueData, buffer.Data(), size, &copied))) {
      buffer.SetUsed(copied);
    }
  }
  CKeyValueRecord<10> record;
  AddCommon(record, 0, state);
  AddTime(record, sample);
  AddQueueState(record, state);
  SetRecord(sample, buffer, record);
}

// Starts from an empty buffer, so unlike SetNewFrameRecord it replaces any blob the sample already
// has.
void SetRepeatedFrameRecord(IMFSample *sample, UINT32 kind, IMFSample *source, const CFrameRecordState &state,
                            UINT32 timerRepeats, UINT32 externalRepeats) {
  CKeyValueBuffer<1024> buffer;
  CKeyValueRecord<10> record;
  AddCommon(record, kind, state);
  // The time is that of the repeated source, not of the sample being marked. With it the record
  // has 4 + 1 + 2 + 3 = 10 entries, its full capacity; another entry needs a larger one.
  if (kind == 1 && source != nullptr) AddTime(record, source);
  PROPVARIANT value = Value(VT_UI2);
  value.uiVal = static_cast<USHORT>(timerRepeats);
  record.Add(KeyValueKey("CTRF"), value);
  value = Value(VT_UI2);
  value.uiVal = static_cast<USHORT>(externalRepeats);
  record.Add(KeyValueKey("CNRF"), value);
  AddQueueState(record, state);
  SetRecord(sample, buffer, record);
}

}  // namespace DesktopCapture
