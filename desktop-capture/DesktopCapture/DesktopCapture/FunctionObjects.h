#pragma once
// Small callables other parts of the engine hand to their own functions:
// buffer fillers for the audio loopback and the texts of encoder traces
// (built and dropped unused, since traces are not kept).
#include <cstddef>
#include <cstring>

#include "DesktopCapture/FormatString.h"

namespace DesktopCapture {

// Writes `length` zero bytes (a silent packet).
struct ZeroFill {
  std::size_t length = 0;
  void operator()(BYTE *destination) const {
    if (length != 0) std::memset(destination, 0, length);
  }
};

// Copies `length` bytes from the captured source (a captured packet).
struct CopyFrom {
  const BYTE *source = nullptr;
  std::size_t length = 0;
  void operator()(BYTE *destination) const {
    if (length != 0) std::memcpy(destination, source, length);
  }
};

// "nWidth %u, nHeight %u".
struct SizeText {
  UINT width = 0;
  UINT height = 0;
  CStringW operator()() const { return FormatString(u"nWidth %u, nHeight %u", width, height); }
};

// The encoder surface format's name (or "0x%X" for one we do not know),
// then the size.
CStringW SurfaceFormatName(int format);

struct SurfaceText {
  int format = 0;
  UINT width = 0;
  UINT height = 0;
  CStringW operator()() const {
    return FormatString(u"%s, nWidth %u, nHeight %u", SurfaceFormatName(format).GetString(), width, height);
  }
};

// "m_nNeedInputCounter %d, m_nWorkQueue 0x%X": the AMD encoder's pending
// input requests and its work queue, captured when the text is made.
struct QueueText {
  int needInput = 0;
  DWORD workQueue = 0;
  CStringW operator()() const {
    return FormatString(u"m_nNeedInputCounter %d, m_nWorkQueue 0x%X", needInput, workQueue);
  }
};

}  // namespace DesktopCapture
