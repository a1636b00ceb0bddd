/*
 * Helpers that encoder code shares for reading Media Foundation objects, splitting H.264-style
 * byte streams and naming rate-control flags. They keep no state and don't depend on each other.
 * Most accessors turn a failed HRESULT into an exception, while IsVideoType and
 * CopyAttributeIfPresent treat an unreadable attribute as an ordinary answer.
 */
#include "DesktopCapture/EncoderSupport.h"
#include "ComResult.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DesktopCapture/FormatString.h"
#include "win/com/combase.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {


// On success the caller owns the value and must clear it.
void GetEventValue(IMFMediaEvent *event, PROPVARIANT &value) {
  if (const HRESULT hr = event->GetValue(&value); FAILED(hr)) {
    (void)PropVariantClear(&value);
    AtlThrow(hr);
  }
}

void GetSampleBuffer(IMFSample *sample, CComPtr<IMFMediaBuffer> &buffer) {
  // The old reference goes first, since the raw address of the pointer is about to be overwritten;
  // after a failure the buffer is null.
  buffer.Release();
  Check(sample->GetBufferByIndex(0, &buffer));
}

UINT64 GetFrameSizeChecked(IMFMediaType *type) {
  UINT64 size = 0;
  Check(type->GetUINT64(MF_MT_FRAME_SIZE, &size));
  return size;
}

UINT32 GetUINT32Checked(IMFAttributes *attributes, REFGUID key) {
  UINT32 value = 0;
  Check(attributes->GetUINT32(key, &value));
  return value;
}

bool IsVideoType(IMFMediaType *type) {
  GUID major{};
  return SUCCEEDED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) && major == MFMediaType_Video;
}

void CopyAttributeIfPresent(IMFAttributes *from, IMFAttributes *to, REFGUID key) {
  PROPVARIANT value;
  PropVariantInit(&value);
  const HRESULT got = from->GetItem(key, &value);
  const HRESULT set = SUCCEEDED(got) ? to->SetItem(key, value) : S_OK;
  (void)PropVariantClear(&value);
  // Thrown only after the clear, so the copied value isn't leaked. A failed read counts as absent
  // and leaves the target untouched.
  CheckResult(set);
}

// The value must be initialised beforehand, and bytes must not point into its old contents, which
// are freed first.
void SetPropVariantFromBuffer(PROPVARIANT &value, const void *bytes, UINT length) {
  (void)PropVariantClear(&value);
  // PropVariantClear later frees the block with the COM task allocator, so it must come from
  // there. Asking for at least 1 byte keeps null meaning out of memory.
  void *block = CoTaskMemAlloc(length == 0 ? 1 : length);
  if (block == nullptr) AtlThrow(E_OUTOFMEMORY);
  if (length != 0) std::memcpy(block, bytes, length);
  value.vt = VT_VECTOR | VT_UI1;
  value.caub.cElems = length;
  value.caub.pElems = static_cast<BYTE *>(block);
}

std::size_t FindNalUnits(const std::uint8_t *data, std::size_t length, CNalUnit (&units)[kMaxNalUnits]) {
  if (length < 4) return 0;
  std::size_t count = 0;
  std::size_t at = 0;
  // Each match needs 4 bytes left, so at never passes length and the subtraction can't wrap. For
  // 00 00 00 01 67 42 00 00 01 68 CE the units {start, payload, end} are {0, 4, 6} and {6, 9, 11}.
  while (length - at >= 4) {
    if (data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1) {
      if (count == kMaxNalUnits) AtlThrow(kTooManyNalUnits);
      const std::size_t start = (at > 0 && data[at - 1] == 0) ? at - 1 : at;
      if (count > 0) units[count - 1].end = start;
      // The end is provisional: the next match pulls it back to its own start.
      units[count++] = {start, at + 3, length};
      at += 4;
    } else {
      ++at;
    }
  }
  return count;
}

CStringW FormatRateControlModes(std::uint32_t flags) {
  if (flags == 0) return CStringW(u"NV_ENC_PARAMS_RC_CONSTQP");
  static constexpr struct {
    std::uint32_t bit;
    const char *name;
  } kNames[] = {
      {0x1, "NV_ENC_PARAMS_RC_VBR"},
      {0x2, "NV_ENC_PARAMS_RC_CBR"},
      {0x4, "NV_ENC_PARAMS_RC_VBR_MINQP"},
      {0x8, "NV_ENC_PARAMS_RC_2_PASS_QUALITY"},
      {0x10, "NV_ENC_PARAMS_RC_2_PASS_FRAMESIZE_CAP"},
      {0x20, "NV_ENC_PARAMS_RC_2_PASS_VBR"},
  };
  std::vector<std::string> parts;
  for (const auto &name : kNames) {
    if ((flags & name.bit) != 0) {
      parts.emplace_back(name.name);
      // Clearing named bits leaves the unknown ones for the hex part: 0x42 gives
      // "NV_ENC_PARAMS_RC_CBR | 0x40".
      flags &= ~name.bit;
    }
  }
  if (flags != 0) {
    char rest[16];
    std::snprintf(rest, sizeof rest, "0x%X", flags);
    parts.emplace_back(rest);
  }
  return Widen(JoinStrings(parts));
}

}  // namespace DesktopCapture
