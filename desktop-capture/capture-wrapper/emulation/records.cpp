/*
 * Turns one buffer of video and the sample that came with it into the VideoRecord that goes to the
 * session's site. MakeVideoRecord stamps the record from the performance counter through
 * DeliveryTime, then reads the rectangles out of the sample's attributes. The record borrows the
 * caller's data pointer, so it must not outlive that buffer. No state is kept between calls.
 */
#include "emulation/records.hpp"

#include <vector>

#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/SampleAttributes.h"
#include "win/atl/atlbase.h"
#include "win/kernel32/time.h"
#include "win/mf/mfobjects.h"
#include "win/wil/result.h"

namespace zp::capture::emulation {
namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr std::size_t kMaskEntrySize = 8;

// Little-endian, whatever the host's order. The bytes FE FF give 0xFFFE, which MaskRects casts to
// -2 for a coordinate but keeps as 65534 for a size.
std::uint16_t U16(const std::uint8_t *bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// Whole 8-byte entries {i16 x, i16 y, u16 width, u16 height}; a shorter
// tail is not an entry.
std::vector<VideoRect> MaskRects(IMFAttributes *sample) {
  UINT32 size = 0;
  if (FAILED(sample->GetBlobSize(DesktopCapture::MFSampleExtension_MaskRects, &size)) || size == 0) return {};
  std::vector<std::uint8_t> blob(size);
  UINT32 read = 0;
  THROW_IF_FAILED(sample->GetBlob(DesktopCapture::MFSampleExtension_MaskRects, blob.data(), size, &read));
  std::vector<VideoRect> rects;
  rects.reserve(read / kMaskEntrySize);
  // Testing the end of the entry keeps the reads inside the blob: with 20 bytes, entries are read
  // at 0 and 8, and the 4 bytes at 16 are dropped.
  for (std::size_t at = 0; at + kMaskEntrySize <= read; at += kMaskEntrySize) {
    const std::uint8_t *entry = blob.data() + at;
    rects.push_back({static_cast<std::int16_t>(U16(entry)), static_cast<std::int16_t>(U16(entry + 2)),
                     U16(entry + 4), U16(entry + 6)});
  }
  return rects;
}

// The output's rectangle in desktop coordinates, edges turned into a size: left 1920 and right
// 3840 give x 1920 and width 1920. Without an output description the rectangle is a default one.
VideoRect ContentRect(IMFAttributes *sample) {
  DXGI_OUTPUT_DESC desc{};
  if (!DesktopCapture::GetOutputDescription(sample, desc)) return {};
  const RECT &at = desc.DesktopCoordinates;
  return {at.left, at.top, at.right - at.left, at.bottom - at.top};
}

}  // namespace

std::uint64_t DeliveryTime(std::uint64_t counter, std::uint64_t frequency) {
  std::uint64_t nanos = 0;
  // At 10 MHz a tick is already 100 ns, so the counter comes back unchanged.
  if (frequency == 10'000'000) {
    nanos = counter * 100;
  } else {
    // The remainder's product needs more than 64 bits for a fast counter.
    __extension__ using Wide = unsigned __int128;
    // Whole seconds and remainder are scaled apart. Counter 7,500,000 at 3,000,000 Hz: the
    // remainder 1,500,000 gives 500,000,000 ns, the 2 whole seconds add 2,000,000,000, and the
    // result is 25,000,000 units.
    const auto part = static_cast<Wide>(counter % frequency) * kNanosPerSecond / frequency;
    nanos = static_cast<std::uint64_t>(part) + counter / frequency * kNanosPerSecond;
  }
  return nanos / 100;
}

VideoRecord MakeVideoRecord(const std::uint8_t *data, std::uint64_t length, ULONG flags, IUnknown *sample) {
  VideoRecord record;
  record.data = data;
  record.length = length;
  // Bit 1 counts only together with bit 0: flags 3 mark a key frame, flags 2 leave time and key
  // flag at their defaults.
  if ((flags & 1) != 0) {
    LARGE_INTEGER counter{};
    LARGE_INTEGER frequency{};
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    const std::uint64_t now =
        frequency.QuadPart > 0
            ? DeliveryTime(static_cast<std::uint64_t>(counter.QuadPart), static_cast<std::uint64_t>(frequency.QuadPart))
            : 0;
    record.delivery_time = now;
    record.time = now;
    record.key_frame = (flags & 2) != 0;
  }
  if (sample == nullptr) return record;
  CComPtr<IMFSample> frame;
  THROW_IF_FAILED(sample->QueryInterface(IMFSample::iid, reinterpret_cast<void **>(&frame)));
  // A repeated frame describes the frame it repeats.
  CComPtr<IMFSample> source;
  if (SUCCEEDED(frame->GetUnknown(DesktopCapture::MFSampleExtension_SourceSample, IMFSample::iid,
                                  reinterpret_cast<void **>(&source))) &&
      source) {
    frame = source;
  }
  record.masks = MaskRects(frame);
  record.content = ContentRect(frame);
  return record;
}

}  // namespace zp::capture::emulation
