#pragma once
// The bytes of the fragmented-MP4 sink around the media data: the box
// writer, the initialization segment ('ftyp' and 'moov' with a track per
// stream sink and the H.264, HEVC and AAC sample entries), the movie
// fragment boxes ('moof', 'mdat') and the AAC and interleaved fragments.
// The output is read by players and peers outside the engine, so every
// field here is an external format: change nothing without a reason.
//
// Failures are thrown as CAtlException (the HRESULT); nothing is written to
// the target when a fragment fails.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "DesktopCapture/ByteStream.h"
#include "DesktopCapture/ErrorInfo.h"
#include "win/atl/atlbase.h"
#include "win/mf/mfapi.h"
#include "win/mf/mfobjects.h"

namespace DesktopCapture {

// Track description failures.
inline constexpr HRESULT kFmp4H264NoFrameSize = EngineFailure(0x075C);
inline constexpr HRESULT kFmp4HevcNoFrameSize = EngineFailure(0x0B47);
inline constexpr HRESULT kFmp4H264NoFrameRate = EngineFailure(0x0786);
inline constexpr HRESULT kFmp4HevcNoFrameRate = EngineFailure(0x0B71);
// Parameter-set counts of the stored codec private data.
inline constexpr HRESULT kFmp4AvcParameterSetCount = EngineFailure(0x07C6);
inline constexpr HRESULT kFmp4HevcParameterSetCount = EngineFailure(0x0BA8);
inline constexpr HRESULT kFmp4HevcTooManyNalUnits = EngineFailure(0x0F8E);

// Sample flags of 'trun'.
inline constexpr UINT32 kFmp4KeySampleFlags = 0x02000000;     // normal mode, key sample
inline constexpr UINT32 kFmp4NonKeySampleFlags = 0x01010000;  // normal mode, other samples
inline constexpr UINT32 kFmp4NonSyncFlags = 0x00010000;       // AAC and interleaved, not a clean point

// 'tfhd' and 'trun' flags the sink uses.
inline constexpr UINT32 kFmp4TfhdDefaultBaseIsMoofDuration = 0x020008;
inline constexpr UINT32 kFmp4TfhdDefaultBaseIsMoof = 0x020000;
inline constexpr UINT32 kFmp4TrunVideo = 0xF01;
inline constexpr UINT32 kFmp4TrunAudio = 0x701;

constexpr UINT32 Fmp4Type(const char (&letters)[5]) {
  return static_cast<UINT32>(static_cast<BYTE>(letters[0])) << 24 |
         static_cast<UINT32>(static_cast<BYTE>(letters[1])) << 16 |
         static_cast<UINT32>(static_cast<BYTE>(letters[2])) << 8 | static_cast<UINT32>(static_cast<BYTE>(letters[3]));
}

// 100-ns time in units of 1/rate, rounded to nearest.
LONGLONG Fmp4ToTimescale(LONGLONG time, UINT32 rate);
// The 'mdhd' timescale of a video track: the numerator, or with a factor
// above 0 the numerator times the factor rounded to nearest.
UINT32 Fmp4ScaledTimescale(UINT32 numerator, double factor);
// MFSampleExtension_CleanPoint; an absent attribute counts as one.
bool Fmp4IsCleanPoint(IMFSample *sample);

// A growable byte buffer (capacity in steps of 64 KiB). E_OUTOFMEMORY when
// it cannot grow.
class CFmp4Buffer {
 public:
  CFmp4Buffer() = default;
  ~CFmp4Buffer();
  CFmp4Buffer(const CFmp4Buffer &) = delete;
  CFmp4Buffer &operator=(const CFmp4Buffer &) = delete;

  BYTE *Data() { return m_data; }
  const BYTE *Data() const { return m_data; }
  std::size_t Size() const { return m_size; }
  void Clear() { m_size = 0; }
  void Reserve(std::size_t capacity);
  // Makes room for count more bytes at the end; returns where they start.
  BYTE *Extend(std::size_t count);
  // Opens count bytes at `at`, moving what follows.
  void Insert(std::size_t at, std::size_t count);
  void Append(const void *bytes, std::size_t count);

 private:
  BYTE *m_data = nullptr;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
};

// Writes boxes into its buffer, big-endian. Open a box, write its payload,
// close it: the header (size and type; size 1 and a 64-bit size when it
// does not fit 32 bits) lands in front of the payload.
class CFmp4BoxWriter {
 public:
  void Open(UINT32 type);
  void OpenFull(UINT32 type, BYTE version, UINT32 flags);
  void Close();

  void U8(UINT32 value);
  void U16(UINT32 value);
  void U24(UINT32 value);
  void U32(UINT32 value);
  void U64(UINT64 value);
  void Bytes(const void *bytes, std::size_t count);
  void Zeros(std::size_t count);

  const BYTE *Data() const { return m_buffer.Data(); }
  std::size_t Size() const { return m_buffer.Size(); }
  // Drops everything (open boxes included).
  void Reset();
  CFmp4Buffer &Buffer() { return m_buffer; }

 private:
  CFmp4Buffer m_buffer;
  std::vector<std::size_t> m_open;
};

enum class EFmp4Codec { H264, Hevc, Aac };

// What the initialization segment says of one track. Video: frame size and
// rate from the media type, the stored codec private data (Annex-B
// parameter sets behind 00 00 00 01, borrowed for the call). Audio: rate,
// channels, average bytes per second and MF_MT_USER_DATA (owned).
struct SFmp4Track {
  EFmp4Codec codec = EFmp4Codec::H264;
  UINT32 track_id = 1;
  UINT32 width = 0;
  UINT32 height = 0;
  UINT32 frame_rate_numerator = 0;
  UINT32 frame_rate_denominator = 1;
  double time_scale_factor = 0;
  const BYTE *codec_private = nullptr;
  std::size_t codec_private_size = 0;
  UINT32 samples_per_second = 0;
  UINT32 channels = 0;
  UINT32 avg_bytes_per_second = 0;
  std::vector<BYTE> user_data;

  bool IsVideo() const { return codec != EFmp4Codec::Aac; }
  // The track's own timescale: the unscaled numerator, or the sample rate.
  UINT32 BaseTimescale() const { return IsVideo() ? frame_rate_numerator : samples_per_second; }
  // 'mdhd' timescale.
  UINT32 MediaTimescale() const;
};

// Reads a video track from its media type (H.264 or HEVC): frame size
// (kFmp4H264NoFrameSize / kFmp4HevcNoFrameSize) and rate
// (kFmp4H264NoFrameRate / kFmp4HevcNoFrameRate). Codec private data and
// factor are the caller's to fill.
void Fmp4DescribeVideoTrack(IMFMediaType *type, EFmp4Codec codec, UINT32 track_id, SFmp4Track &track);
// Reads an AAC track: sample rate, channels, MF_MT_USER_DATA and average
// bytes per second (each missing one fails with its read's HRESULT; user
// data under 12 bytes: E_OUTOFMEMORY).
void Fmp4DescribeAudioTrack(IMFMediaType *type, UINT32 track_id, SFmp4Track &track);

// The configuration boxes from the stored codec private data.
// 'avcC': start codes 00 00 00 01 only, exactly two NAL units
// (kFmp4AvcParameterSetCount). 'hvcC': FindNalUnits, exactly three
// (kFmp4HevcParameterSetCount; over 32: kFmp4HevcTooManyNalUnits).
void Fmp4WriteAvcC(const BYTE *codec_private, std::size_t size, CFmp4BoxWriter &out);
void Fmp4WriteHvcC(const BYTE *codec_private, std::size_t size, CFmp4BoxWriter &out);
// 'esds' of an AAC track.
void Fmp4WriteEsds(const SFmp4Track &track, CFmp4BoxWriter &out);
// One 'trak' box.
void Fmp4WriteTrak(const SFmp4Track &track, CFmp4BoxWriter &out);

// Movie timescale: the first video track's base timescale, else the first
// track's; 0 without tracks.
UINT32 Fmp4MovieTimescale(const SFmp4Track *tracks, std::size_t count);
// 'ftyp' into ftyp and 'moov' (mvhd, the tracks in order, mvex) into moov.
void Fmp4WriteInitializationSegment(const SFmp4Track *tracks, std::size_t count, CFmp4BoxWriter &ftyp,
                                    CFmp4BoxWriter &moov);

// One sample of a 'trun'.
struct SFmp4TrunSample {
  UINT32 duration = 0;
  UINT32 size = 0;
  UINT32 flags = 0;
};
// One 'traf': tfhd (flags, track, default duration when flag 0x8), tfdt
// (version 1 above 0xFFFFFFFF), trun with the samples; data_offset is
// computed from mdat_offset (where the track's first sample stands in the
// 'mdat' payload).
struct SFmp4TrackFragment {
  UINT32 track_id = 1;
  UINT32 tfhd_flags = kFmp4TfhdDefaultBaseIsMoofDuration;
  UINT32 default_sample_duration = 0;
  UINT64 base_media_decode_time = 0;
  UINT32 trun_flags = kFmp4TrunVideo;
  const SFmp4TrunSample *samples = nullptr;
  std::size_t sample_count = 0;
  UINT64 mdat_offset = 0;
};
// 'moof' (mfhd, the 'traf' boxes in order), serialised twice so that each
// data_offset = 'moof' size + 8 + the track's mdat_offset.
void Fmp4WriteMoof(UINT32 sequence_number, const SFmp4TrackFragment *fragments, std::size_t count,
                   CFmp4BoxWriter &out);
// The 8-byte 'mdat' header of a payload of `payload` bytes (E_INVALIDARG
// when the box would not fit 32 bits).
void Fmp4WriteMdatHeader(BYTE (&header)[8], std::size_t payload);

// What the fragment writers need of the sink they write for. The sink
// implements it; every call happens under its write lock and sink lock.
class IFmp4FragmentTarget {
 public:
  // The sink's fragment counter: 1 at clock start, grows by one per 'moof'.
  virtual UINT32 &FragmentCounter() = 0;
  // Write mode 2 (before the first OnClockStart).
  virtual bool IsInterleaved() const = 0;
  // Number of H.264 and HEVC stream sinks.
  virtual std::size_t VideoStreamCount() const = 0;
  // Writes the initialization segment of all streams (failures thrown).
  virtual void WriteInitializationSegment() = 0;
  // Delivers one write request (failures thrown).
  virtual void Write(const SWriteRequest &request) = 0;
  // Whether the sink has a key/value stream, and appending to it (failures
  // thrown).
  virtual bool HasKeyValueStream() const = 0;
  virtual void AppendKeyValueBytes(const BYTE *bytes, std::size_t length) = 0;

 protected:
  ~IFmp4FragmentTarget() = default;
};

// State of an AAC stream sink (guarded by the sink lock).
struct SFmp4AacStreamState {
  SFmp4Track track;                         // Fmp4DescribeAudioTrack at creation
  LONGLONG tick_time = 0;                   // PlaceMarker's tick, 0 = none
  LONGLONG adjustment_time = 0;             // SetAdjustmentTime
  std::vector<CComPtr<IMFSample>> held_back;  // before the first fragment
};
// The AAC fragment of the normal mode, with its initialization gate: rebase
// on the tick time, hold the sample back while nothing was written and the
// sink has exactly one video stream (else write the initialization
// segment), then write the held-back samples and this one, one fragment
// each.
void Fmp4WriteAacFragment(SFmp4AacStreamState &state, IMFSample *sample, IFmp4FragmentTarget &target);

// One stream of an interleaved fragment: its track and its k ready samples.
struct SFmp4InterleavedTrack {
  const SFmp4Track *track = nullptr;
  IMFSample *const *samples = nullptr;
  std::size_t count = 0;
};
// One 'moof' with a 'traf' per stream and one 'mdat' (video samples in
// length-prefixed form, no AUD or SEI added), as one write request: flags
// 1, both times trigger_time, no sample. Sequence number = the counter,
// which then grows by one.
void Fmp4WriteInterleavedFragment(const SFmp4InterleavedTrack *tracks, std::size_t count, LONGLONG trigger_time,
                                  IFmp4FragmentTarget &target);

}  // namespace DesktopCapture
