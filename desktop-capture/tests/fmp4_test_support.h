/*
 * The readers take written bytes apart one level at a time: a flat list of boxes is cut from a
 * range, and a path lookup repeats that cut on each payload it enters. Test samples are copied
 * into Media Foundation memory buffers. The target joins the spans of every write into one record,
 * so a test can run the same readers over what was written. Its initialization segment takes that
 * same route and therefore appears among the recorded writes. Parameter sets are kept bare and get
 * start codes only when joined into codec private data.
 */
#pragma once
// Helpers of the fragmented-MP4 byte tests: a box reader over written
// bytes, samples built from bytes, and a fragment target that keeps what is
// written to it.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "DesktopCapture/AccessUnits.h"
#include "DesktopCapture/Fmp4Boxes.h"
#include "win/mf/mfapi.h"

namespace fmp4_test {

using Bytes = std::vector<BYTE>;
using namespace DesktopCapture;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
inline Bytes StartCode() { return {0, 0, 0, 1}; }
// Reads four bytes, so the caller checks the range first. The casts come before the shifts because
// a byte of 0x80 or more, promoted to int, would reach the sign bit. Bytes 00 00 01 02 give 258.
inline UINT32 BigEndian32(const BYTE *at) {
  return static_cast<UINT32>(at[0]) << 24 | static_cast<UINT32>(at[1]) << 16 | static_cast<UINT32>(at[2]) << 8 |
         at[3];
}

// The boxes of a byte range: type and payload (after the header).
struct Box {
  std::string type;
  Bytes payload;
};
inline std::vector<Box> Boxes(const BYTE *data, std::size_t size) {
  std::vector<Box> boxes;
  std::size_t at = 0;
  while (at + 8 <= size) {
    std::size_t length = BigEndian32(data + at);
    std::size_t header = 8;
    // A 32-bit size of 1 means the real size follows the type as 64 bits, which moves the payload
    // start from 8 to 16.
    if (length == 1) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = length << 8 | data[at + 8 + i];
      header = 16;
    }
    // A size that is smaller than its own header or runs past the range ends the walk. The boxes
    // read so far are still returned, so a cut-off tail shows up as a missing box, not as an
    // error. Size 0 ends here too.
    if (length < header || at + length > size) break;
    boxes.push_back({std::string(reinterpret_cast<const char *>(data + at + 4), 4),
                     Bytes(data + at + header, data + at + length)});
    at += length;
  }
  return boxes;
}
inline std::vector<Box> Boxes(const Bytes &bytes) { return Boxes(bytes.data(), bytes.size()); }

// Container payloads that start with more than child boxes.
inline std::size_t ChildrenOffset(const std::string &type) {
  // Version and flags, then the entry count: 4 + 4 bytes.
  if (type == "stsd" || type == "dref") return 8;
  // 8 bytes common to sample entries plus 70 of video fields; for mp4a below it is 8 plus 20 of
  // audio fields.
  if (type == "avc1" || type == "hvc1") return 78;
  if (type == "mp4a") return 28;
  return 0;
}
// The payload of the first box along a path such as "moov/trak/mdia/mdhd";
// `index` picks among same-named boxes at the last step.
inline Bytes Find(const Bytes &bytes, const std::string &path, std::size_t index = 0) {
  Bytes current = bytes;
  std::size_t from = 0;
  while (true) {
    const std::size_t slash = path.find('/', from);
    const std::string step = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    std::size_t seen = 0;
    bool found = false;
    for (auto &box : Boxes(current)) {
      if (box.type != step) continue;
      // The count moves only at the last step: with index 1 the first match compares 0 and is
      // passed over, the second compares 1 and is taken.
      if (slash == std::string::npos && seen++ != index) continue;
      // The last step skips nothing, so its caller also sees the fields ahead of any child boxes.
      const std::size_t skip = slash == std::string::npos ? 0 : ChildrenOffset(step);
      current = Bytes(box.payload.begin() + static_cast<std::ptrdiff_t>(skip), box.payload.end());
      found = true;
      break;
    }
    if (!found) return {};
    if (slash == std::string::npos) return current;
    from = slash + 1;
  }
}
// Counts at the top level of the range only; nested boxes are not entered.
inline std::size_t Count(const Bytes &bytes, const std::string &type) {
  std::size_t n = 0;
  for (auto &box : Boxes(bytes)) n += box.type == type;
  return n;
}

// A sample over a copy of the bytes.
inline CComPtr<IMFSample> MakeSample(const Bytes &bytes, LONGLONG time = 0, LONGLONG duration = 0) {
  CComPtr<IMFSample> sample;
  EXPECT_EQ(MFCreateSample(&sample), S_OK);
  CComPtr<IMFMediaBuffer> buffer;
  EXPECT_EQ(MFCreateMemoryBuffer(static_cast<DWORD>(bytes.size() + 1), &buffer), S_OK);
  BYTE *data = nullptr;
  buffer->Lock(&data, nullptr, nullptr);
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  buffer->Unlock();
  buffer->SetCurrentLength(static_cast<DWORD>(bytes.size()));
  sample->AddBuffer(buffer);
  sample->SetSampleTime(time);
  if (duration != 0) sample->SetSampleDuration(duration);
  return sample;
}

// A sink stand-in: keeps every write request's bytes and fields, writes the
// initialization segment of its tracks when asked.
class CTarget final : public IFmp4FragmentTarget {
 public:
  struct Written {
    Bytes bytes;
    // Keeps the span boundaries that joining the bytes would lose.
    std::vector<std::size_t> span_sizes;
    UINT32 flags;
    LONGLONG first_time;
    LONGLONG second_time;
    bool has_sample;
  };

  // Handed out by reference, so a caller's increment changes the member the test reads.
  UINT32 &FragmentCounter() override { return counter; }
  bool IsInterleaved() const override { return interleaved; }
  std::size_t VideoStreamCount() const override { return video_streams; }
  void WriteInitializationSegment() override {
    ++initialization_segments;
    // Video tracks come first, then the others, each in list order.
    std::vector<SFmp4Track> copies;
    // A video stream's track carries its codec private data as it is now.
    for (auto *video : videos) copies.push_back(Copy(video->Track()));
    for (auto *track : tracks) copies.push_back(Copy(*track));
    CFmp4BoxWriter ftyp;
    CFmp4BoxWriter moov;
    Fmp4WriteInitializationSegment(copies.data(), copies.size(), ftyp, moov);
    // The spans point into the two writers, which must live until Write has copied the bytes.
    SWriteSpan spans[2] = {{ftyp.Data(), ftyp.Size()}, {moov.Data(), moov.Size()}};
    SWriteRequest request;
    request.spans = spans;
    request.span_count = 2;
    Write(request);
  }
  void Write(const SWriteRequest &request) override {
    Written w{{}, {}, request.flags, request.first_time, request.second_time, request.sample != nullptr};
    for (std::size_t i = 0; i < request.span_count; ++i) {
      w.bytes.insert(w.bytes.end(), request.spans[i].data, request.spans[i].data + request.spans[i].length);
      w.span_sizes.push_back(request.spans[i].length);
    }
    writes.push_back(std::move(w));
  }
  bool HasKeyValueStream() const override { return has_key_value_stream; }
  void AppendKeyValueBytes(const BYTE *bytes, std::size_t length) override {
    key_value.insert(key_value.end(), bytes, bytes + length);
  }

  // Copies field by field: a field not listed here stays as a new SFmp4Track has it and would not
  // reach the initialization segment.
  static SFmp4Track Copy(const SFmp4Track &track) {
    SFmp4Track copy;
    copy.codec = track.codec;
    copy.track_id = track.track_id;
    copy.width = track.width;
    copy.height = track.height;
    copy.frame_rate_numerator = track.frame_rate_numerator;
    copy.frame_rate_denominator = track.frame_rate_denominator;
    copy.time_scale_factor = track.time_scale_factor;
    copy.codec_private = track.codec_private;
    copy.codec_private_size = track.codec_private_size;
    copy.samples_per_second = track.samples_per_second;
    copy.channels = track.channels;
    copy.avg_bytes_per_second = track.avg_bytes_per_second;
    copy.user_data = track.user_data;
    return copy;
  }

  UINT32 counter = 1;
  bool interleaved = false;
  std::size_t video_streams = 1;
  bool has_key_value_stream = false;
  std::vector<SFmp4VideoStreamState *> videos;
  std::vector<const SFmp4Track *> tracks;
  std::size_t initialization_segments = 0;
  std::vector<Written> writes;
  Bytes key_value;
};

// Fixture parameter sets.
inline Bytes H264Sps() { return {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78}; }
inline Bytes H264Pps() { return {0x68, 0xEE, 0x3C, 0x80}; }
inline Bytes H264Idr() { return {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF}; }
inline Bytes HevcVps() { return {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF}; }
inline Bytes HevcSps() { return {0x42, 0x01, 0x01, 0x01, 0x60, 0x00}; }
inline Bytes HevcPps() { return {0x44, 0x01, 0xC1, 0x72, 0xB4}; }
// 4 + 8 + 4 + 4 = 20 bytes, SPS before PPS.
inline Bytes AvcPrivate() { return Cat({StartCode(), H264Sps(), StartCode(), H264Pps()}); }
inline Bytes HevcPrivate() { return Cat({StartCode(), HevcVps(), StartCode(), HevcSps(), StartCode(), HevcPps()}); }

}  // namespace fmp4_test
