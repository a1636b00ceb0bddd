#pragma once
// DXGI: only the texture formats and sample description that texture
// descriptions carry so far.
#include "win/types.h"

enum DXGI_FORMAT : UINT {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_R8G8B8A8_UNORM = 28,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
};

struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};
