#pragma once
// What happens to an encoded H.264 or HEVC sample on its way into a movie
// fragment: splitting into NAL units, the stream's parameter sets (codec
// private data), restarts, the engine's telemetry SEI message, the
// key/value SEI message and the key/value stream, access unit delimiters,
// one merged SEI NAL unit, and the 4-byte length prefixes of 'mdat'.
//
// Failures are thrown as CAtlException (the HRESULT). A failed sample
// writes nothing and leaves the stream's state as it was before the
// failing step.
#include <cstddef>
#include <vector>

#include "DesktopCapture/DataFlowHistory.h"
#include "DesktopCapture/Fmp4Boxes.h"
#include "DesktopCapture/KeyValueRecord.h"
#include "DesktopCapture/MediaSession.h"
#include "win/atl/atlbase.h"
#include "win/mf/mfobjects.h"

namespace DesktopCapture {

inline constexpr HRESULT kFmp4H264TooManyNalUnits = EngineFailure(0x0F34);
// kFmp4HevcTooManyNalUnits (Fmp4Boxes.h) for HEVC samples too.
inline constexpr HRESULT kFmp4H264NoCodecPrivateData = EngineFailure(0x05A5);
inline constexpr HRESULT kFmp4HevcNoCodecPrivateData = EngineFailure(0x0A53);
inline constexpr HRESULT kFmp4H264InterleavedNoParameterSets = EngineFailure(0x074A);
inline constexpr HRESULT kFmp4HevcInterleavedNoParameterSets = EngineFailure(0x0B35);
// Too many SEI messages or NAL units after insertion, SEI buffer too small
// (HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW)).
inline constexpr HRESULT kFmp4SeiOverflow = static_cast<HRESULT>(0x8007006F);

inline constexpr std::size_t kFmp4MaxNalUnits = 256;
inline constexpr std::size_t kFmp4MaxSeiMessages = 32;
// Key/value SEI payloads and the telemetry message: payload type 5.
inline constexpr UINT32 kFmp4UserDataUnregistered = 5;
inline constexpr BYTE kFmp4TelemetryUuid[16] = {0x08, 0x24, 0x60, 0x84, 0x39, 0xB3, 0x8F, 0x4D,
                                                0x83, 0x17, 0x0A, 0x9D, 0x65, 0xD0, 0xC2, 0xBF};
inline constexpr BYTE kFmp4KeyValueUuid[16] = {0x1F, 0x7C, 0x64, 0x89, 0x98, 0xA6, 0x10, 0x43,
                                               0x9F, 0xEC, 0x6B, 0x78, 0xED, 0x67, 0x4B, 0x0A};
// 15 s of 100-ns units between two snapshot records.
inline constexpr LONGLONG kFmp4SnapshotInterval = 150000000;

// The NAL unit type of a payload (header first): H.264 low five bits of
// byte 0, HEVC bits 1-6 of byte 0.
BYTE Fmp4NalType(EFmp4Codec codec, const BYTE *nal, std::size_t size);

// The locked bytes of a sample's contiguous buffer, unlocked when it goes
// (failures throw as the writers do).
class CFmp4LockedSample {
 public:
  explicit CFmp4LockedSample(IMFSample *sample) {
    HRESULT hr = sample->ConvertToContiguousBuffer(&m_buffer);
    if (SUCCEEDED(hr)) hr = m_buffer->Lock(&m_data, nullptr, &m_length);
    if (FAILED(hr)) AtlThrow(hr);
  }
  ~CFmp4LockedSample() { m_buffer->Unlock(); }
  CFmp4LockedSample(const CFmp4LockedSample &) = delete;
  CFmp4LockedSample &operator=(const CFmp4LockedSample &) = delete;
  const BYTE *Data() const { return m_data; }
  std::size_t Length() const { return m_length; }

 private:
  CComPtr<IMFMediaBuffer> m_buffer;
  BYTE *m_data = nullptr;
  DWORD m_length = 0;
};

// The NAL units of one access unit as a table of spans. Split only points
// into the caller's bytes (which must stay valid while the unit is read);
// inserted units (AUD, SEI) are copies owned by the object; the payload is
// copied once, by AppendLengthPrefixed into the 'mdat'.
class CFmp4AccessUnit {
 public:
  struct SNal {
    const BYTE *data;  // the payload, NAL header first
    std::size_t size;
  };

  // H.264: 00 00 01 at every position while 5 bytes remain, a zero in front
  // belongs to it, the scan resumes one byte past it; fewer than 4 bytes:
  // none; over 256: kFmp4H264TooManyNalUnits. HEVC: FindNalUnits' rules
  // with up to 256 (kFmp4HevcTooManyNalUnits); fewer than 5 bytes: none.
  // The bytes are borrowed, not copied.
  void Split(EFmp4Codec codec, const BYTE *data, std::size_t length);
  // No units (and no spans into borrowed bytes).
  void Clear() {
    m_nals.clear();
    m_inserted.clear();
  }
  std::size_t Count() const { return m_nals.size(); }
  const SNal &Nal(std::size_t i) const { return m_nals[i]; }
  BYTE Type(std::size_t i) const { return Fmp4NalType(m_codec, m_nals[i].data, m_nals[i].size); }
  EFmp4Codec Codec() const { return m_codec; }
  // Inserts a copy of the bytes at position `at` (over 256 units:
  // kFmp4SeiOverflow).
  void Insert(std::size_t at, const BYTE *nal, std::size_t size);
  void Remove(std::size_t i);
  // The payload length AppendLengthPrefixed writes.
  std::size_t MdatPayloadSize() const;
  // Appends every unit behind its 4-byte big-endian length, in order.
  void AppendLengthPrefixed(CFmp4Buffer &out) const;

 private:
  EFmp4Codec m_codec = EFmp4Codec::H264;
  std::vector<SNal> m_nals;
  std::vector<std::vector<BYTE>> m_inserted;
};

// One SEI message; the payload is borrowed.
struct SFmp4SeiMessage {
  UINT32 type = 0;
  const BYTE *payload = nullptr;
  std::size_t size = 0;
};

// 0xFF-run coding of an SEI payload type or size: value / 255 bytes 0xFF,
// then value % 255.
void Fmp4AppendSeiValue(std::vector<BYTE> &out, std::size_t value);
// Inserts 0x03 after every two zero bytes followed by 0-3.
void Fmp4AddEmulationPrevention(const BYTE *rbsp, std::size_t size, std::vector<BYTE> &out);
void Fmp4RemoveEmulationPrevention(const BYTE *nal, std::size_t size, std::vector<BYTE> &out);
// One SEI NAL unit (header 06, or 4E 01 for HEVC) of the messages in order,
// the trailing 0x80, emulation prevention over the whole unit. The unit
// may take four thirds of the summed payload sizes (at least 1,024 bytes);
// more: kFmp4SeiOverflow.
void Fmp4BuildSeiNalUnit(EFmp4Codec codec, const SFmp4SeiMessage *messages, std::size_t count,
                         std::vector<BYTE> &out);
// Reads the messages of an SEI NAL unit. rbsp receives the unescaped bytes
// and the messages point into it. False when a message's coded type or
// size runs past the unit: nothing is appended to messages then.
bool Fmp4ParseSeiNalUnit(EFmp4Codec codec, const BYTE *nal, std::size_t size, std::vector<BYTE> &rbsp,
                         std::vector<SFmp4SeiMessage> &messages);
// The telemetry payload of a sample (UUID, version, flags, sample index,
// halved frame rate, optional source size and pointer position): 26, 30 or
// 34 bytes; 0 when the sample lacks the sample index or the frame rate.
std::size_t Fmp4BuildTelemetryPayload(IMFSample *sample, BYTE (&payload)[34]);

// A stream's parameter sets behind 00 00 00 01, in sample order, in one
// CoTaskMem block.
class CFmp4CodecPrivateData {
 public:
  CFmp4CodecPrivateData() = default;
  ~CFmp4CodecPrivateData() { Reset(); }
  CFmp4CodecPrivateData(const CFmp4CodecPrivateData &) = delete;
  CFmp4CodecPrivateData &operator=(const CFmp4CodecPrivateData &) = delete;

  const BYTE *Data() const { return m_data; }
  std::size_t Size() const { return m_size; }
  bool Empty() const { return m_data == nullptr; }
  void Reset();
  // Takes the parameter-set units (H.264 7, 8; HEVC 32, 33, 34) of the
  // access unit; false (and nothing changed) when it has none.
  bool TakeFrom(const CFmp4AccessUnit &unit);
  // The same from a sample's buffer; a sample without parameter sets
  // fails with `code_without` (kFmp4H264InterleavedNoParameterSets ... for
  // the interleaved mode's PrepareCodecPrivateData).
  void TakeFromSample(EFmp4Codec codec, IMFSample *sample, HRESULT code_without);
  // Takes a copy of the bytes as they are (tests, media types).
  void Assign(const BYTE *bytes, std::size_t size);

 private:
  BYTE *m_data = nullptr;
  std::size_t m_size = 0;
};

// State of an H.264 or HEVC stream sink used by the fragment writer. The
// stream sink owns it; the sink lock guards it.
struct SFmp4VideoStreamState {
  SFmp4Track track;  // Fmp4DescribeVideoTrack at creation; its codec_private is refreshed from codec_private
  CFmp4CodecPrivateData codec_private;
  bool restart = false;
  UINT32 base_count = 0;
  LONGLONG base_time = 0;
  int key_value_sei_mode = 0;
  double time_scale_factor = 0;  // SetTimeScaleFactor (also copied into track)
  CComPtr<IMediaSessionSnapshotKeyValue> snapshot_provider;  // H.264 only
  LONGLONG next_snapshot_time = 0;
  CComPtr<ICommonDataFlowSink> data_flow_history;  // the sink holds the object's reference
  bool has_last_key_frame_time = false;  // H.264 only
  LONGLONG last_key_frame_time = 0;
  CFmp4AccessUnit access_unit;  // working storage, reused
  CFmp4Buffer mdat;             // working storage, reused

  // OnClockStart: bases 0, restart flag clear, no last key frame.
  void OnClockStart();
  // The track with the current codec private data and factor, for the
  // sink's WriteTrack.
  const SFmp4Track &Track();
};

// One sample of the normal mode as one movie fragment: restart detection
// (H.264: MFSampleExtension_MediaType), the initialization segment through
// the target when the counter is at base count + 1, telemetry (H.264),
// key/value bytes (blob, snapshot records every 15 s of sample time, the
// stream's 'ITAS'/'STAS' record) into the key/value stream and the
// key/value SEI message, AUD, merged SEI, 'moof' and 'mdat' as one write
// request, then the data-flow history. HEVC changes nothing of its units
// while the key/value SEI mode is off.
void Fmp4WriteVideoFragment(SFmp4VideoStreamState &state, IMFSample *sample, IFmp4FragmentTarget &target);

}  // namespace DesktopCapture
