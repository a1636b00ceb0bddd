#pragma once
// GDI regions: rectangles combined exactly and read back as rectangle lists.
#include "win/types.h"

struct HRGN__;
using HRGN = HRGN__ *;
using HGDIOBJ = void *;

// CombineRgn modes.
inline constexpr int RGN_AND = 1;
inline constexpr int RGN_OR = 2;
inline constexpr int RGN_XOR = 3;
inline constexpr int RGN_DIFF = 4;
inline constexpr int RGN_COPY = 5;

// Region complexity, as CombineRgn answers.
inline constexpr int ERROR = 0;
inline constexpr int NULLREGION = 1;
inline constexpr int SIMPLEREGION = 2;
inline constexpr int COMPLEXREGION = 3;

inline constexpr DWORD RDH_RECTANGLES = 1;

struct RGNDATAHEADER {
  DWORD dwSize;  // sizeof(RGNDATAHEADER)
  DWORD iType;   // RDH_RECTANGLES
  DWORD nCount;  // rectangles after the header
  DWORD nRgnSize;
  RECT rcBound;
};
static_assert(sizeof(RGNDATAHEADER) == 32);

struct RGNDATA {
  RGNDATAHEADER rdh;
  char Buffer[1];  // nCount RECTs
};

// A region of the one rectangle (corners in any order); null when the
// region table cannot grow.
HRGN CreateRectRgn(int x1, int y1, int x2, int y2);
// destination := source1 op source2 (source2 unused for RGN_COPY); the
// destination may be either source. ERROR for an unknown handle or mode.
int CombineRgn(HRGN destination, HRGN source1, HRGN source2, int mode);
// The region's rectangles, y-x banded (bands top to bottom, left to right
// within a band). With no buffer: the size needed. Otherwise `count` when the
// buffer holds it, else 0; 0 for an unknown handle.
DWORD GetRegionData(HRGN region, DWORD count, RGNDATA *data);
// Frees a region; FALSE for a handle that is not one (a second delete).
BOOL DeleteObject(HGDIOBJ object);
