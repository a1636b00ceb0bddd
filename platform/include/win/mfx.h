#pragma once
// The Intel Media SDK dispatcher's C API (API 1.x), from Debian's libmfx-dev
// headers. Every name is taken with the dispatcher's exposed prefix, so the
// calls are disp_MFXInitEx and so on: only the stand-in (zp_platform_mfx)
// defines those, while Debian's libmfx.so.1, which libavcodec loads into the
// same process, exports the plain MFX names and stays out of our way. The
// targets that include this also get the definition from CMake; this guard
// covers a file that includes an SDK header first by mistake.
#ifndef MFX_DISPATCHER_EXPOSED_PREFIX
#define MFX_DISPATCHER_EXPOSED_PREFIX
#endif
#include <mfx/mfxvideo.h>

static_assert(sizeof(mfxVideoParam) == 208, "the engine logs mfxVideoParam as 208 bytes");
static_assert(sizeof(mfxExtAVCEncodedFrameInfo) == 1056);
static_assert(sizeof(mfxExtCodingOption) == 64 && sizeof(mfxExtCodingOption2) == 68 &&
              sizeof(mfxExtCodingOption3) == 512);
