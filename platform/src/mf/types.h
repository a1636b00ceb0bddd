#pragma once
// Media types, and the WAVEFORMATEX a type describes.
#include "mf/object.h"

namespace zp::platform::mf {

// The format an audio type describes: WAVEFORMATEXTENSIBLE (cbSize 22) when
// the plain form cannot say it (more than two channels, more than 16 bits, a
// channel mask or valid-bit count, a subtype that is no tag); else the plain
// form with cbSize 0. False when the type is not audio.
bool audio_format_of(IMFAttributes *type, WAVEFORMATEXTENSIBLE *format);

// Sets the audio attributes of a WAVEFORMATEX(TENSIBLE) on a type.
HRESULT init_audio_type(IMFAttributes *type, const WAVEFORMATEX *format);

// Shorthands for reading a type, defaulting when absent.
UINT32 get_u32(IMFAttributes *type, REFGUID key, UINT32 fallback = 0);
GUID get_guid(IMFAttributes *type, REFGUID key);
// MF_MT_FRAME_SIZE: width in the high half, height in the low half.
bool get_frame_size(IMFAttributes *type, UINT32 *width, UINT32 *height);

}  // namespace zp::platform::mf
