/*
 * Builds fragmented MP4 in memory: the ftyp and moov that describe the tracks, then moof and mdat
 * pairs that carry samples. Boxes go through CFmp4BoxWriter, whose Open and Close calls must nest
 * because Close fills in the size that Open left blank. Tracks are described from their media
 * types first, and the sample entries and time conversions then work from that description. A
 * fragment gathers its payload behind eight reserved bytes, takes a number from the target's
 * shared counter, and hands moof and mdat over in one request. Failures leave as ATL exceptions.
 */
#include "DesktopCapture/Fmp4Boxes.h"

#include <cstdlib>
#include <cstring>

#include "DesktopCapture/AccessUnits.h"
#include "DesktopCapture/EncoderSupport.h"

#ifndef ZEPHANE_FMP4_HANDLER_DOMAIN
#define ZEPHANE_FMP4_HANDLER_DOMAIN "zephane.invalid"
#endif

namespace DesktopCapture {

namespace {

// Capacities are rounded up to multiples of this, so that many small box writes share one
// reallocation; a request for 65537 bytes reserves 131072.
constexpr std::size_t kGrowthStep = 65536;
// Media Foundation times count units of 100 nanoseconds.
constexpr LONGLONG kUnitsPerSecond = 10000000;

void Throw(HRESULT hr) { AtlThrow(hr); }

void CheckHr(HRESULT hr) {
  if (FAILED(hr)) AtlThrow(hr);
}

LONGLONG SampleTime(IMFSample *sample) {
  LONGLONG time = 0;
  CheckHr(sample->GetSampleTime(&time));
  return time;
}

UINT32 ToU32(LONGLONG value) { return static_cast<UINT32>(value); }

// tfdt is unsigned; a time before its base counts from 0.
UINT64 DecodeTime(LONGLONG time, UINT32 rate) {
  const LONGLONG units = Fmp4ToTimescale(time, rate);
  return units < 0 ? 0 : static_cast<UINT64>(units);
}

void WriteMatrix(CFmp4BoxWriter &out) {
  // The identity matrix: 1.0 is 0x00010000 in the 16.16 entries and 0x40000000 in the last one,
  // which is 2.30.
  static constexpr UINT32 kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (UINT32 value : kMatrix) out.U32(value);
}

void WriteEmptyTable(CFmp4BoxWriter &out, UINT32 type) {
  out.OpenFull(type, 0, 0);
  // The entry count is 0 because the samples are described in the fragments and not in the moov.
  out.U32(0);
  out.Close();
}

// One descriptor: tag, two-byte size, then the body the caller writes.
void WriteDescriptorHeader(CFmp4BoxWriter &out, BYTE tag, std::size_t size) {
  out.U8(tag);
  // The size is split into 7-bit groups, and the high bit of the first byte says that another byte
  // follows: 200 becomes 0x81 0x48. Two bytes reach 16383, a limit Fmp4WriteEsds checks before it
  // writes a header.
  out.U8(0x80 | ((size >> 7) & 0x7F));
  out.U8(size & 0x7F);
}

void WriteVisualSampleEntry(const SFmp4Track &track, CFmp4BoxWriter &out) {
  const bool hevc = track.codec == EFmp4Codec::Hevc;
  out.Open(Fmp4Type(hevc ? "hvc1" : "avc1"));
  out.Zeros(6);
  // Data reference index 1 is the single 'url ' entry that Fmp4WriteTrak puts into dref.
  out.U16(1);
  out.U16(0);
  out.U16(0);
  out.Zeros(12);
  out.U16(track.width);
  out.U16(track.height);
  // Horizontal and vertical resolution, 72 dpi in 16.16 fixed point.
  out.U32(0x00480000);
  out.U32(0x00480000);
  out.U32(0);
  out.U16(1);
  const char *name = hevc ? "HEVC Coding" : "AVC Coding";
  const std::size_t length = std::strlen(name);
  // A field of fixed length whose first byte counts the characters, 10 for "AVC Coding" and 11 for
  // "HEVC Coding"; the rest stays zero.
  BYTE compressor[32] = {};
  compressor[0] = static_cast<BYTE>(length);
  std::memcpy(compressor + 1, name, length);
  out.Bytes(compressor, sizeof(compressor));
  out.U16(0x0018);
  out.U16(0xFFFF);
  if (hevc)
    Fmp4WriteHvcC(track.codec_private, track.codec_private_size, out);
  else
    Fmp4WriteAvcC(track.codec_private, track.codec_private_size, out);
  out.Close();
}

void WriteAudioSampleEntry(const SFmp4Track &track, CFmp4BoxWriter &out) {
  out.Open(Fmp4Type("mp4a"));
  out.Zeros(6);
  out.U16(1);
  out.Zeros(8);
  out.U16(track.channels);
  out.U16(16);
  out.U16(0);
  out.U16(0);
  // The rate is a 16.16 number written as its integer half and a zero fraction, so 48000 becomes
  // 0xBB80 0x0000.
  out.U16(track.samples_per_second);
  out.U16(0);
  Fmp4WriteEsds(track, out);
  out.Close();
}

void WriteTrex(UINT32 track_id, CFmp4BoxWriter &out) {
  out.OpenFull(Fmp4Type("trex"), 0, 0);
  out.U32(track_id);
  // The track's defaults are sample description 1 and zero for duration, size and flags; a
  // fragment that needs other values states them in its own tfhd or trun.
  out.U32(1);
  out.U32(0);
  out.U32(0);
  out.U32(0);
  out.Close();
}

// Writes one track's part of a moof. The flag words are written as given and also decide which
// optional fields follow, so the two cannot disagree; the order of the tests is the field order a
// reader expects and must not change.
void WriteTraf(const SFmp4TrackFragment &fragment, UINT32 data_offset, CFmp4BoxWriter &out) {
  out.Open(Fmp4Type("traf"));
  out.OpenFull(Fmp4Type("tfhd"), 0, fragment.tfhd_flags);
  out.U32(fragment.track_id);
  if (fragment.tfhd_flags & 0x000001) out.U64(0);
  if (fragment.tfhd_flags & 0x000002) out.U32(1);
  if (fragment.tfhd_flags & 0x000008) out.U32(fragment.default_sample_duration);
  if (fragment.tfhd_flags & 0x000010) out.U32(0);
  if (fragment.tfhd_flags & 0x000020) out.U32(0);
  out.Close();
  // The 64-bit form is used only when the time needs it, which at 48000 ticks a second is after
  // almost 25 hours.
  const bool wide = fragment.base_media_decode_time > 0xFFFFFFFFull;
  out.OpenFull(Fmp4Type("tfdt"), wide ? 1 : 0, 0);
  if (wide)
    out.U64(fragment.base_media_decode_time);
  else
    out.U32(static_cast<UINT32>(fragment.base_media_decode_time));
  out.Close();
  out.OpenFull(Fmp4Type("trun"), 0, fragment.trun_flags);
  out.U32(static_cast<UINT32>(fragment.sample_count));
  if (fragment.trun_flags & 0x001) out.U32(data_offset);
  if (fragment.trun_flags & 0x004) out.U32(0);
  for (std::size_t i = 0; i < fragment.sample_count; ++i) {
    const SFmp4TrunSample &sample = fragment.samples[i];
    if (fragment.trun_flags & 0x100) out.U32(sample.duration);
    if (fragment.trun_flags & 0x200) out.U32(sample.size);
    if (fragment.trun_flags & 0x400) out.U32(sample.flags);
    if (fragment.trun_flags & 0x800) out.U32(0);
  }
  out.Close();
  out.Close();
}

// The 'moof' into moof and the 'mdat' (header and payload) into mdat, as
// one write request.
void WriteFragment(IFmp4FragmentTarget &target, const CFmp4BoxWriter &moof, CFmp4Buffer &mdat, UINT32 flags,
                   LONGLONG first_time, LONGLONG second_time, IMFSample *sample) {
  // The spans borrow the caller's buffers and the request lives on this stack, so none of them can
  // be relied on once this function has returned.
  SWriteSpan spans[2] = {{moof.Data(), moof.Size()}, {mdat.Data(), mdat.Size()}};
  SWriteRequest request;
  request.spans = spans;
  request.span_count = 2;
  request.flags = flags;
  request.first_time = first_time;
  request.second_time = second_time;
  request.sample = sample;
  target.Write(request);
}

// Steps 3 to 6 of the AAC fragment for one (already rebased) sample.
void WriteAacSample(SFmp4AacStreamState &state, IMFSample *sample, IFmp4FragmentTarget &target) {
  // The adjustment goes into the decode time and the request's times; the sample object keeps its
  // own time.
  const LONGLONG time = SampleTime(sample) + state.adjustment_time;
  LONGLONG duration = 0;
  CheckHr(sample->GetSampleDuration(&duration));
  const UINT32 rate = state.track.samples_per_second;
  CFmp4LockedSample bytes(sample);
  const bool clean = Fmp4IsCleanPoint(sample);

  CFmp4Buffer mdat;
  mdat.Extend(8);
  mdat.Append(bytes.Data(), bytes.Length());
  BYTE header[8];
  Fmp4WriteMdatHeader(header, bytes.Length());
  // The header goes in last, through a fresh Data() pointer, because Append may have moved the
  // buffer since the eight bytes were reserved.
  std::memcpy(mdat.Data(), header, 8);

  SFmp4TrunSample entry{ToU32(Fmp4ToTimescale(duration, rate)), static_cast<UINT32>(bytes.Length()),
                        clean ? 0u : kFmp4NonSyncFlags};
  SFmp4TrackFragment fragment;
  fragment.track_id = state.track.track_id;
  fragment.tfhd_flags = kFmp4TfhdDefaultBaseIsMoofDuration;
  fragment.default_sample_duration = entry.duration;
  fragment.base_media_decode_time = DecodeTime(time, rate);
  fragment.trun_flags = kFmp4TrunAudio;
  fragment.samples = &entry;
  fragment.sample_count = 1;
  CFmp4BoxWriter moof;
  UINT32 &counter = target.FragmentCounter();
  // The counter is advanced through the reference before the write. Once it has left 1,
  // Fmp4WriteAacFragment no longer takes the initialization segment as due.
  const UINT32 sequence = counter++;
  Fmp4WriteMoof(sequence, &fragment, 1, moof);
  WriteFragment(target, moof, mdat, clean ? (kWriteFlagData | kWriteFlagKeyFrame) : kWriteFlagData, time, time,
                sample);
}

}  // namespace

LONGLONG Fmp4ToTimescale(LONGLONG time, UINT32 rate) {
  // Half the divisor is added to round to the nearest tick. An AAC frame of 1024 samples at 48000
  // Hz lasts 213333 units, which is 1023.998 ticks; rounding gives 1024 again where truncation
  // would lose a tick on every frame.
  return MFllMulDiv(time, rate, kUnitsPerSecond, kUnitsPerSecond / 2);
}

UINT32 Fmp4ScaledTimescale(UINT32 numerator, double factor) {
  // Written as a negation so that NaN is caught along with zero and negative factors, all of which
  // leave the numerator as it is. A numerator of 30000 with factor 1.5 gives 45000.
  if (!(factor > 0)) return numerator;
  return static_cast<UINT32>(static_cast<double>(numerator) * factor + 0.5);
}

bool Fmp4IsCleanPoint(IMFSample *sample) {
  UINT32 clean = 1;
  // A sample without the attribute counts as a clean point; only a stored 0 makes it a non-sync
  // sample.
  if (FAILED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean))) return true;
  return clean != 0;
}

// ---- buffer and box writer ----

CFmp4Buffer::~CFmp4Buffer() { std::free(m_data); }

void CFmp4Buffer::Reserve(std::size_t capacity) {
  if (capacity <= m_capacity) return;
  // Keeps the rounding on the next line from wrapping around.
  if (capacity > SIZE_MAX - kGrowthStep) Throw(E_OUTOFMEMORY);
  const std::size_t rounded = (capacity + kGrowthStep - 1) / kGrowthStep * kGrowthStep;
  // The result is held apart from m_data, so that after a failure the old block is still owned and
  // the destructor frees it.
  auto *block = static_cast<BYTE *>(std::realloc(m_data, rounded));
  if (block == nullptr) Throw(E_OUTOFMEMORY);
  m_data = block;
  m_capacity = rounded;
}

// The new bytes are not initialized, so the caller must fill all of them. The pointer is good only
// until the next growth, which may move the block.
BYTE *CFmp4Buffer::Extend(std::size_t count) {
  if (count > SIZE_MAX - m_size) Throw(E_OUTOFMEMORY);
  Reserve(m_size + count);
  BYTE *at = m_data + m_size;
  m_size += count;
  return at;
}

void CFmp4Buffer::Insert(std::size_t at, std::size_t count) {
  // The tail is measured before Extend raises m_size, so at must not lie beyond the old end. Old
  // and new places of the tail can overlap, hence memmove; the gap keeps stale bytes for the
  // caller to overwrite.
  const std::size_t tail = m_size - at;
  Extend(count);
  std::memmove(m_data + at + count, m_data + at, tail);
}

void CFmp4Buffer::Append(const void *bytes, std::size_t count) {
  // An empty append may come with a null pointer, which memcpy must not be given.
  if (count == 0) return;
  std::memcpy(Extend(count), bytes, count);
}

void CFmp4BoxWriter::Open(UINT32 type) {
  // The start is kept as an offset and not as a pointer, because later writes may move the buffer.
  m_open.push_back(m_buffer.Size());
  Zeros(4);
  U32(type);
}

void CFmp4BoxWriter::OpenFull(UINT32 type, BYTE version, UINT32 flags) {
  Open(type);
  U8(version);
  U24(flags);
}

// Closes the innermost open box. Its size runs from its start to the end of the buffer and so
// includes the children, which must be closed first; a call with no open box throws E_UNEXPECTED.
void CFmp4BoxWriter::Close() {
  if (m_open.empty()) Throw(E_UNEXPECTED);
  const std::size_t start = m_open.back();
  m_open.pop_back();
  const UINT64 size = m_buffer.Size() - start;
  BYTE *at = m_buffer.Data() + start;
  // Boxes of up to 0xFFFFFFF7 bytes keep the 32-bit size. The insertion below moves only this
  // box's content, so the offsets remembered for enclosing boxes, which lie before it, stay valid.
  if (size + 8 > 0xFFFFFFFFull) {
    // Large form: size 1, the type, then the 64-bit size.
    m_buffer.Insert(start + 8, 8);
    at = m_buffer.Data() + start;
    const UINT64 large = size + 8;
    at[0] = 0;
    at[1] = 0;
    at[2] = 0;
    at[3] = 1;
    for (int i = 0; i < 8; ++i) at[8 + i] = static_cast<BYTE>(large >> (56 - 8 * i));
    return;
  }
  at[0] = static_cast<BYTE>(size >> 24);
  at[1] = static_cast<BYTE>(size >> 16);
  at[2] = static_cast<BYTE>(size >> 8);
  at[3] = static_cast<BYTE>(size);
}

void CFmp4BoxWriter::U8(UINT32 value) { *m_buffer.Extend(1) = static_cast<BYTE>(value); }

// MP4 numbers are big-endian, so the most significant byte goes first here and in the wider
// writers: 0x1234 is stored as 12 34.
void CFmp4BoxWriter::U16(UINT32 value) {
  BYTE *at = m_buffer.Extend(2);
  at[0] = static_cast<BYTE>(value >> 8);
  at[1] = static_cast<BYTE>(value);
}

void CFmp4BoxWriter::U24(UINT32 value) {
  BYTE *at = m_buffer.Extend(3);
  at[0] = static_cast<BYTE>(value >> 16);
  at[1] = static_cast<BYTE>(value >> 8);
  at[2] = static_cast<BYTE>(value);
}

void CFmp4BoxWriter::U32(UINT32 value) {
  BYTE *at = m_buffer.Extend(4);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(value >> (24 - 8 * i));
}

void CFmp4BoxWriter::U64(UINT64 value) {
  BYTE *at = m_buffer.Extend(8);
  for (int i = 0; i < 8; ++i) at[i] = static_cast<BYTE>(value >> (56 - 8 * i));
}

void CFmp4BoxWriter::Bytes(const void *bytes, std::size_t count) { m_buffer.Append(bytes, count); }

void CFmp4BoxWriter::Zeros(std::size_t count) {
  if (count != 0) std::memset(m_buffer.Extend(count), 0, count);
}

void CFmp4BoxWriter::Reset() {
  m_buffer.Clear();
  // Boxes left open are forgotten too; otherwise a later Close would patch a size at an offset
  // from the old content.
  m_open.clear();
}

// ---- tracks ----

UINT32 SFmp4Track::MediaTimescale() const {
  // Video counts in units of its frame rate numerator, so that frame times stay whole numbers: at
  // 30000/1001 and factor 1, a frame lasts 1001 ticks.
  return IsVideo() ? Fmp4ScaledTimescale(frame_rate_numerator, time_scale_factor) : samples_per_second;
}

void Fmp4DescribeVideoTrack(IMFMediaType *type, EFmp4Codec codec, UINT32 track_id, SFmp4Track &track) {
  if (type == nullptr) Throw(E_POINTER);
  const bool hevc = codec == EFmp4Codec::Hevc;
  UINT64 size = 0;
  if (FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) Throw(hevc ? kFmp4HevcNoFrameSize : kFmp4H264NoFrameSize);
  UINT64 rate = 0;
  if (FAILED(type->GetUINT64(MF_MT_FRAME_RATE, &rate))) Throw(hevc ? kFmp4HevcNoFrameRate : kFmp4H264NoFrameRate);
  // The track is changed only after both attributes have been read, so a failure leaves it as it
  // was.
  track.codec = codec;
  track.track_id = track_id;
  // Both attributes pack two 32-bit values, with width or numerator in the high half: 1920 x 1080
  // arrives as 0x0000078000000438.
  track.width = static_cast<UINT32>(size >> 32);
  track.height = static_cast<UINT32>(size);
  track.frame_rate_numerator = static_cast<UINT32>(rate >> 32);
  track.frame_rate_denominator = static_cast<UINT32>(rate);
}

void Fmp4DescribeAudioTrack(IMFMediaType *type, UINT32 track_id, SFmp4Track &track) {
  if (type == nullptr) Throw(E_POINTER);
  UINT32 rate = 0;
  UINT32 channels = 0;
  UINT32 bytes_per_second = 0;
  CheckHr(type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate));
  CheckHr(type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels));
  UINT32 blob_size = 0;
  CheckHr(type->GetBlobSize(MF_MT_USER_DATA, &blob_size));
  std::vector<BYTE> user_data(blob_size);
  CheckHr(type->GetBlob(MF_MT_USER_DATA, user_data.data(), blob_size, &blob_size));
  // GetBlob reports the number of bytes it copied, and the length check below must go by that.
  user_data.resize(blob_size);
  CheckHr(type->GetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, &bytes_per_second));
  // The AudioSpecificConfig follows the 12 bytes of HEAACWAVEINFO fields.
  if (user_data.size() < 12) Throw(E_OUTOFMEMORY);
  track.codec = EFmp4Codec::Aac;
  track.track_id = track_id;
  track.samples_per_second = rate;
  track.channels = channels;
  track.avg_bytes_per_second = bytes_per_second;
  track.user_data = std::move(user_data);
}

// Turns Annex B codec data into an avcC box. The data must hold exactly one SPS and one PPS, in
// either order; anything else throws the parameter set error before a byte is written to out.
void Fmp4WriteAvcC(const BYTE *data, std::size_t size, CFmp4BoxWriter &out) {
  // Only the four-byte start code; positions 0 .. size - 6.
  std::size_t starts[2] = {};
  std::size_t found = 0;
  if (data != nullptr && size >= 6) {
    for (std::size_t at = 0; at + 6 <= size;) {
      if (data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 0 && data[at + 3] == 1) {
        if (found == 2) Throw(kFmp4AvcParameterSetCount);
        starts[found++] = at;
        // Steps over the start code and the NAL header byte behind it.
        at += 5;
      } else {
        ++at;
      }
    }
  }
  if (found != 2) Throw(kFmp4AvcParameterSetCount);
  // Each unit runs from behind its start code to the next one or to the end of the data. With
  // start codes at 0 and 20 in 28 bytes, the units have 16 and 4 bytes.
  const BYTE *units[2] = {data + starts[0] + 4, data + starts[1] + 4};
  const std::size_t sizes[2] = {starts[1] - starts[0] - 4, size - starts[1] - 4};
  const BYTE *sps = nullptr;
  const BYTE *pps = nullptr;
  std::size_t sps_size = 0;
  std::size_t pps_size = 0;
  for (int i = 0; i < 2; ++i) {
    // The low five bits of the first byte are the unit type, so 0x67 is an SPS (7) and 0x68 a PPS
    // (8). An empty unit gets type 0 and is ignored, which then fails the check below.
    const BYTE type = sizes[i] > 0 ? units[i][0] & 0x1F : 0;
    if (type == 7) {
      sps = units[i];
      sps_size = sizes[i];
    } else if (type == 8) {
      pps = units[i];
      pps_size = sizes[i];
    }
  }
  // Without both, or an SPS too short for its profile bytes, there is no
  // configuration to write.
  if (sps == nullptr || pps == nullptr || sps_size < 4 || sps_size > 0xFFFF || pps_size > 0xFFFF)
    Throw(kFmp4AvcParameterSetCount);
  out.Open(Fmp4Type("avcC"));
  out.U8(1);
  // Profile, compatibility flags and level, copied from the three bytes behind the SPS header
  // byte.
  out.U8(sps[1]);
  out.U8(sps[2]);
  out.U8(sps[3]);
  // The low two bits hold the length size minus one, so samples need four-byte length prefixes. In
  // the next byte the low five bits count one SPS.
  out.U8(0xFF);
  out.U8(0xE1);
  out.U16(static_cast<UINT32>(sps_size));
  out.Bytes(sps, sps_size);
  out.U8(1);
  out.U16(static_cast<UINT32>(pps_size));
  out.Bytes(pps, pps_size);
  out.Close();
}

void Fmp4WriteHvcC(const BYTE *data, std::size_t size, CFmp4BoxWriter &out) {
  CNalUnit units[kMaxNalUnits];
  std::size_t count = 0;
  if (data != nullptr) {
    try {
      count = FindNalUnits(data, size, units);
    } catch (const CAtlException &) {
      // Any ATL exception from the search is reported under this one code.
      Throw(kFmp4HevcTooManyNalUnits);
    }
  }
  if (count != 3) Throw(kFmp4HevcParameterSetCount);
  const BYTE *sets[3] = {};
  std::size_t sizes[3] = {};
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t length = units[i].end - units[i].payload;
    if (length == 0) continue;
    // HEVC keeps the type in the six bits above the lowest one: 0x40, 0x42 and 0x44 give 32, 33
    // and 34, for VPS, SPS and PPS. Less 32, that is the slot, so the units may come in any order
    // and are written in this one.
    const BYTE type = (data[units[i].payload] >> 1) & 0x3F;
    if (type >= 32 && type <= 34) {
      sets[type - 32] = data + units[i].payload;
      sizes[type - 32] = length;
    }
  }
  // With three units and three slots, a repeated, empty or foreign unit leaves a slot null and is
  // caught here.
  for (int i = 0; i < 3; ++i)
    if (sets[i] == nullptr || sizes[i] > 0xFFFF) Throw(kFmp4HevcParameterSetCount);
  // Fixed values: players and stored files rely on them as they are.
  static constexpr BYTE kFixed[] = {0x01, 0x01, 0x40, 0x00, 0x00, 0x00, 0xB0, 0x00, 0x00, 0x00, 0x00,
                                    0x00, 0x7B, 0xF0, 0xF0, 0xFC, 0xFD, 0xF8, 0xF8, 0x3C, 0x00, 0x0B,
                                    0x03};
  out.Open(Fmp4Type("hvcC"));
  out.Bytes(kFixed, sizeof(kFixed));
  for (int i = 0; i < 3; ++i) {
    // The array header is 0x80 for a complete array plus the unit type, which gives 0xA0, 0xA1 and
    // 0xA2; one unit follows in each.
    out.U8(0xA0 + i);
    out.U16(1);
    out.U16(static_cast<UINT32>(sizes[i]));
    out.Bytes(sets[i], sizes[i]);
  }
  out.Close();
}

void Fmp4WriteEsds(const SFmp4Track &track, CFmp4BoxWriter &out) {
  const std::size_t info = track.user_data.size() > 12 ? track.user_data.size() - 12 : 0;
  // Sizes are worked out from the inside outwards, because every header is written before its
  // body. With 2 bytes of info, decoder_config is 13 + 3 + 2 = 18 and es is 3 + 21 + 4 = 28.
  // Fields added below must be counted here as well.
  const std::size_t decoder_config = 13 + 3 + info;
  const std::size_t es = 3 + (3 + decoder_config) + 4;
  if (es >= (1u << 14)) Throw(E_INVALIDARG);
  // Bytes become bits, and the one value serves as both maximum and average bitrate.
  const UINT32 bitrate = 8 * track.avg_bytes_per_second;
  out.OpenFull(Fmp4Type("esds"), 0, 0);
  WriteDescriptorHeader(out, 0x03, es);
  out.U16(0);
  out.U8(0);
  WriteDescriptorHeader(out, 0x04, decoder_config);
  out.U8(0x40);
  out.U8(0x15);
  out.U24(0x000600);
  out.U32(bitrate);
  out.U32(bitrate);
  WriteDescriptorHeader(out, 0x05, info);
  if (info != 0) out.Bytes(track.user_data.data() + 12, info);
  WriteDescriptorHeader(out, 0x06, 1);
  out.U8(2);
  out.Close();
}

void Fmp4WriteTrak(const SFmp4Track &track, CFmp4BoxWriter &out) {
  const bool video = track.IsVideo();
  out.Open(Fmp4Type("trak"));

  out.OpenFull(Fmp4Type("tkhd"), 0, 0x000001);
  out.U32(0);
  out.U32(0);
  out.U32(track.track_id);
  out.U32(0);
  out.U32(0);
  out.Zeros(8);
  out.U16(0);
  out.U16(0);
  // Volume in 8.8 fixed point, 1.0 for audio and 0 for video.
  out.U16(video ? 0 : 0x0100);
  out.U16(0);
  WriteMatrix(out);
  // Track width and height are 16.16 fixed point, so 1920 is written as 0x07800000.
  out.U32(video ? track.width << 16 : 0);
  out.U32(video ? track.height << 16 : 0);
  out.Close();

  out.Open(Fmp4Type("mdia"));
  out.OpenFull(Fmp4Type("mdhd"), 0, 0);
  out.U32(0);
  out.U32(0);
  out.U32(track.MediaTimescale());
  out.U32(0);
  // The language code "und", three letters of five bits each.
  out.U16(0x55C4);
  out.U16(0);
  out.Close();

  out.OpenFull(Fmp4Type("hdlr"), 0, 0);
  out.U32(0);
  out.U32(Fmp4Type(video ? "vide" : "soun"));
  out.Zeros(12);
  const char *name = video ? ZEPHANE_FMP4_HANDLER_DOMAIN " FMP4 Video Handler" : "SoundHandler";
  // One more byte than strlen, because the name is stored with its terminating zero.
  out.Bytes(name, std::strlen(name) + 1);
  out.Close();

  out.Open(Fmp4Type("minf"));
  if (video) {
    out.OpenFull(Fmp4Type("vmhd"), 0, 1);
    out.U16(0);
    out.U16(0);
    out.U16(0);
    out.U16(0);
  } else {
    out.OpenFull(Fmp4Type("smhd"), 0, 0);
    out.U16(0);
    out.U16(0);
  }
  out.Close();
  out.Open(Fmp4Type("dinf"));
  out.OpenFull(Fmp4Type("dref"), 0, 0);
  out.U32(1);
  // Flag 1 says that the media lies in this same file, so the entry has no location string.
  out.OpenFull(Fmp4Type("url "), 0, 1);
  out.Close();
  out.Close();
  out.Close();

  out.Open(Fmp4Type("stbl"));
  out.OpenFull(Fmp4Type("stsd"), 0, 0);
  out.U32(1);
  if (video)
    WriteVisualSampleEntry(track, out);
  else
    WriteAudioSampleEntry(track, out);
  out.Close();
  WriteEmptyTable(out, Fmp4Type("stts"));
  WriteEmptyTable(out, Fmp4Type("stsc"));
  out.OpenFull(Fmp4Type("stsz"), 0, 0);
  out.U32(0);
  out.U32(0);
  out.Close();
  WriteEmptyTable(out, Fmp4Type("stco"));
  WriteEmptyTable(out, Fmp4Type("stss"));
  out.Close();  // stbl
  out.Close();  // minf
  out.Close();  // mdia
  out.Close();  // trak
}

// Video takes precedence: the last video track decides, or the last audio track if there is no
// video. For audio, video, audio the result is the middle track's base timescale; without tracks
// it is 0.
UINT32 Fmp4MovieTimescale(const SFmp4Track *tracks, std::size_t count) {
  UINT32 timescale = 0;
  bool taken = false;
  bool taken_video = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!taken || tracks[i].IsVideo() || !taken_video) {
      timescale = tracks[i].BaseTimescale();
      taken = true;
      taken_video = tracks[i].IsVideo();
    }
  }
  return timescale;
}

void Fmp4WriteInitializationSegment(const SFmp4Track *tracks, std::size_t count, CFmp4BoxWriter &ftyp,
                                    CFmp4BoxWriter &moov) {
  ftyp.Reset();
  ftyp.Open(Fmp4Type("ftyp"));
  ftyp.U32(Fmp4Type("mp42"));
  ftyp.U32(0);
  ftyp.U32(Fmp4Type("mp41"));
  ftyp.U32(Fmp4Type("isom"));
  ftyp.Close();

  moov.Reset();
  moov.Open(Fmp4Type("moov"));
  moov.OpenFull(Fmp4Type("mvhd"), 0, 0);
  moov.U32(0);
  moov.U32(0);
  moov.U32(Fmp4MovieTimescale(tracks, count));
  moov.U32(0);
  moov.U32(0x00010000);
  moov.U16(0x0100);
  moov.Zeros(10);
  WriteMatrix(moov);
  moov.Zeros(24);
  // The next free track id, which holds as long as the tracks are numbered from 1 without gaps.
  moov.U32(static_cast<UINT32>(count + 1));
  moov.Close();
  for (std::size_t i = 0; i < count; ++i) Fmp4WriteTrak(tracks[i], moov);
  moov.Open(Fmp4Type("mvex"));
  moov.OpenFull(Fmp4Type("mehd"), 0, 0);
  moov.U32(0);
  moov.Close();
  for (std::size_t i = 0; i < count; ++i) WriteTrex(tracks[i].track_id, moov);
  moov.Close();
  moov.Close();
}

// ---- fragments ----

void Fmp4WriteMoof(UINT32 sequence_number, const SFmp4TrackFragment *fragments, std::size_t count,
                   CFmp4BoxWriter &out) {
  // The first pass learns the 'moof' size the data offsets count from.
  std::size_t moof_size = 0;
  // Both passes give the same size, because the offset takes four bytes whatever its value. If the
  // moof has 100 bytes, a track with mdat_offset 0 gets 108 in the second pass, past the moof and
  // the 8-byte mdat header.
  for (int pass = 0; pass < 2; ++pass) {
    out.Reset();
    out.Open(Fmp4Type("moof"));
    out.OpenFull(Fmp4Type("mfhd"), 0, 0);
    out.U32(sequence_number);
    out.Close();
    for (std::size_t i = 0; i < count; ++i) {
      const UINT64 offset = moof_size + 8 + fragments[i].mdat_offset;
      WriteTraf(fragments[i], static_cast<UINT32>(pass == 0 ? 0 : offset), out);
    }
    out.Close();
    moof_size = out.Size();
  }
}

void Fmp4WriteMdatHeader(BYTE (&header)[8], std::size_t payload) {
  // This header has only the 32-bit size, and the size includes the header itself.
  if (payload > 0xFFFFFFFFull - 8) Throw(E_INVALIDARG);
  const UINT32 size = static_cast<UINT32>(payload + 8);
  header[0] = static_cast<BYTE>(size >> 24);
  header[1] = static_cast<BYTE>(size >> 16);
  header[2] = static_cast<BYTE>(size >> 8);
  header[3] = static_cast<BYTE>(size);
  header[4] = 'm';
  header[5] = 'd';
  header[6] = 'a';
  header[7] = 't';
}

void Fmp4WriteAacFragment(SFmp4AacStreamState &state, IMFSample *sample, IFmp4FragmentTarget &target) {
  if (sample == nullptr) Throw(E_INVALIDARG);
  // Rebased once, here: a held-back sample keeps its rebased time.
  if (state.tick_time != 0) CheckHr(sample->SetSampleTime(SampleTime(sample) - state.tick_time));
  // At 1 no fragment has been numbered yet, so the initialization segment is still due. With one
  // video stream the sample waits for it; otherwise this stream writes the segment itself.
  if (target.FragmentCounter() == 1) {
    if (target.VideoStreamCount() == 1) {
      // The video stream writes the initialization segment with its first
      // fragment; this sample follows it.
      state.held_back.emplace_back(sample);
      return;
    }
    target.WriteInitializationSegment();
  }
  if (!state.held_back.empty()) {
    std::vector<CComPtr<IMFSample>> pending;
    // The list is emptied before writing, so a write that throws cannot cause held samples to be
    // written again later. The current sample goes in last to keep the time order.
    pending.swap(state.held_back);
    pending.emplace_back(sample);
    for (auto &held : pending) WriteAacSample(state, held, target);
    return;
  }
  WriteAacSample(state, sample, target);
}

// Writes one moof with a traf for each track over a single mdat, in which the tracks' payloads lie
// one after another. All samples are gathered first, since the moof needs their final sizes and
// offsets.
void Fmp4WriteInterleavedFragment(const SFmp4InterleavedTrack *tracks, std::size_t count, LONGLONG trigger_time,
                                  IFmp4FragmentTarget &target) {
  std::vector<std::vector<SFmp4TrunSample>> entries(count);
  std::vector<SFmp4TrackFragment> fragments(count);
  CFmp4Buffer mdat;
  mdat.Extend(8);
  CFmp4AccessUnit unit;
  for (std::size_t t = 0; t < count; ++t) {
    const SFmp4Track &track = *tracks[t].track;
    SFmp4TrackFragment &fragment = fragments[t];
    fragment.track_id = track.track_id;
    // Counted from the start of the payload, without the reserved header: if the first track adds
    // 5000 bytes, the second starts at 5000.
    fragment.mdat_offset = mdat.Size() - 8;
    // Sized once, before filling; fragment.samples later points into this vector, so it must not
    // grow after that.
    entries[t].resize(tracks[t].count);
    for (std::size_t i = 0; i < tracks[t].count; ++i) {
      IMFSample *sample = tracks[t].samples[i];
      SFmp4TrunSample &entry = entries[t][i];
      entry.flags = Fmp4IsCleanPoint(sample) ? 0 : kFmp4NonSyncFlags;
      const std::size_t before = mdat.Size();
      {
        CFmp4LockedSample bytes(sample);
        if (track.IsVideo()) {
          unit.Split(track.codec, bytes.Data(), bytes.Length());
          unit.AppendLengthPrefixed(mdat);
        } else {
          mdat.Append(bytes.Data(), bytes.Length());
        }
      }
      // Measured in mdat and not taken from the sample, because rewriting the video units with
      // length prefixes can change their size.
      entry.size = static_cast<UINT32>(mdat.Size() - before);
      if (track.IsVideo()) {
        // Video durations come from the frame rate and not from the sample, so each frame at
        // 30000/1001 counts 1001 ticks.
        entry.duration = track.frame_rate_denominator;
      } else {
        LONGLONG duration = 0;
        CheckHr(sample->GetSampleDuration(&duration));
        entry.duration = ToU32(Fmp4ToTimescale(duration, track.samples_per_second));
      }
      // Only the first sample's time is stored; a reader gets the later ones by adding up the
      // durations.
      if (i == 0) fragment.base_media_decode_time = DecodeTime(SampleTime(sample), track.BaseTimescale());
    }
    if (track.IsVideo()) {
      fragment.tfhd_flags = kFmp4TfhdDefaultBaseIsMoofDuration;
      fragment.default_sample_duration = track.frame_rate_denominator;
      fragment.trun_flags = kFmp4TrunVideo;
    } else {
      fragment.tfhd_flags = kFmp4TfhdDefaultBaseIsMoof;
      fragment.trun_flags = kFmp4TrunAudio;
    }
    fragment.samples = entries[t].data();
    fragment.sample_count = entries[t].size();
  }
  BYTE header[8];
  Fmp4WriteMdatHeader(header, mdat.Size() - 8);
  std::memcpy(mdat.Data(), header, 8);
  CFmp4BoxWriter moof;
  UINT32 &counter = target.FragmentCounter();
  const UINT32 sequence = counter++;
  Fmp4WriteMoof(sequence, fragments.data(), count, moof);
  // The request covers many samples, so it names none and carries the trigger time in both time
  // fields.
  WriteFragment(target, moof, mdat, kWriteFlagData, trigger_time, trigger_time, nullptr);
}

}  // namespace DesktopCapture
