#pragma once
// What a sink hands to the multiplexer's byte stream: the write request
// (SWriteRequest) and the byte stream's engine-internal write interface
// (IInternalByteStream). The byte stream itself comes with the multiplexer.
#include <cstddef>

#include "win/atl/atlbase.h"
#include "win/com/unknown.h"
#include "win/mf/mfobjects.h"

namespace DesktopCapture {

// Write-request flags, carried to the multiplexer's site unchanged.
inline constexpr UINT32 kWriteFlagData = 0x1;
inline constexpr UINT32 kWriteFlagKeyFrame = 0x2;

struct SWriteSpan {
  const BYTE *data = nullptr;
  std::size_t length = 0;
};

// One write: spans of bytes written back to back, flags, two times in
// 100-ns units and, optionally, the sample the bytes came from.
struct SWriteRequest {
  const SWriteSpan *spans = nullptr;
  std::size_t span_count = 0;
  UINT32 flags = 0;
  LONGLONG first_time = 0;
  LONGLONG second_time = 0;
  CComPtr<IMFSample> sample;

  std::size_t TotalLength() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < span_count; ++i) total += spans[i].length;
    return total;
  }
};

struct IInternalByteStream : IUnknown {
  static constexpr IID iid = {0x2EC4F10C, 0x7136, 0x4FE6, {0x88, 0x94, 0x78, 0xB9, 0xAD, 0x88, 0x9E, 0x66}};
  // The request's spans are only borrowed for the call.
  virtual HRESULT WriteRequest(const SWriteRequest *request) = 0;

 protected:
  ~IInternalByteStream() = default;
};
inline constexpr IID IID_IInternalByteStream = IInternalByteStream::iid;

}  // namespace DesktopCapture
