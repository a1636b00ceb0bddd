#pragma once
// Small routines of the encoder bodies: throwing Media Foundation accessors,
// the Annex-B NAL splitter of the AMF and Intel bodies and the trace text
// of NVENC rate-control flags. Failures are thrown as the HRESULT.
#include <cstddef>
#include <cstdint>

#include "DesktopCapture/ErrorInfo.h"
#include "win/atl/atlbase.h"
#include "win/atl/atlstr.h"
#include "win/mf/mfobjects.h"

namespace DesktopCapture {

// More NAL units in one buffer than a splitter holds.
inline constexpr HRESULT kTooManyNalUnits = EngineFailure(0x0F34);
inline constexpr std::size_t kMaxNalUnits = 32;

// The PROPVARIANT of an event (cleared again when that fails).
void GetEventValue(IMFMediaEvent *event, PROPVARIANT &value);
// Buffer 0 of a sample.
void GetSampleBuffer(IMFSample *sample, CComPtr<IMFMediaBuffer> &buffer);
// MF_MT_FRAME_SIZE (width in the high 32 bits).
UINT64 GetFrameSizeChecked(IMFMediaType *type);
UINT32 GetUINT32Checked(IMFAttributes *attributes, REFGUID key);
// Whether the type's major type is video.
bool IsVideoType(IMFMediaType *type);
// The item under `key`, when `from` has one, set on `to` (its failure thrown).
void CopyAttributeIfPresent(IMFAttributes *from, IMFAttributes *to, REFGUID key);
// PropVariantClear, then the bytes as VT_VECTOR | VT_UI1.
void SetPropVariantFromBuffer(PROPVARIANT &value, const void *bytes, UINT length);

// One NAL unit of an Annex-B buffer: where its start code begins (one byte
// earlier for a four-byte start code), where its payload begins, where it
// ends (the next unit's start, or the end of the data).
struct CNalUnit {
  std::size_t start;
  std::size_t payload;
  std::size_t end;
};
// The AMF and Intel bodies' splitter: every 00 00 01 found while at least 4
// bytes remain starts a unit; the scan goes on 4 bytes after a match.
// Fewer than 4 bytes give 0 units; more than 32 throw kTooManyNalUnits.
std::size_t FindNalUnits(const std::uint8_t *data, std::size_t length, CNalUnit (&units)[kMaxNalUnits]);

// The names of the set NV_ENC_PARAMS_RC_* flags joined by " | ", other bits
// as "0x%X"; 0 is constant QP.
CStringW FormatRateControlModes(std::uint32_t flags);

}  // namespace DesktopCapture
