/*
 * Turns an encoded H.264 or HEVC sample into one 'moof' and 'mdat' pair and hands both to the
 * target in a single write. Fmp4WriteVideoFragment drives the work: CFmp4AccessUnit::Split makes a
 * table of spans into the locked sample, later steps edit that table, and AppendLengthPrefixed
 * copies the result into state.mdat. Until that copy is made the sample must stay locked.
 * CFmp4CodecPrivateData keeps the parameter sets between samples, while base_count and base_time
 * in the stream state hold the numbering and the time origin set at a restart.
 */
#include "DesktopCapture/AccessUnits.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define DESKTOP_CAPTURE_FMP4_SSE2 1
#endif

#include "DesktopCapture/EngineGuids.h"
#include "win/com/combase.h"

namespace DesktopCapture {

namespace {

void CheckHr(HRESULT hr) {
  if (FAILED(hr)) AtlThrow(hr);
}

// Both arrays start with the NAL header: Fmp4NalType reads 9 from 0x09 and (0x46 >> 1) & 0x3F = 35
// from the HEVC one, the types Fmp4WriteVideoFragment compares the first unit with.
constexpr BYTE kH264Aud[] = {0x09, 0xF0};
constexpr BYTE kHevcAud[] = {0x46, 0x01, 0x50};
constexpr BYTE kH264SeiType = 6;
constexpr BYTE kHevcPrefixSeiType = 39;

// H.264 types 7 and 8 are SPS and PPS; HEVC 32 to 34 are VPS, SPS and PPS. Unlike IsLeading this
// leaves out the AUD, which keeps it out of the codec private data.
bool IsParameterSet(EFmp4Codec codec, BYTE type) {
  return codec == EFmp4Codec::Hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
}

// The leading run the SEI NAL unit goes behind: parameter sets and AUD.
bool IsLeading(EFmp4Codec codec, BYTE type) {
  return codec == EFmp4Codec::Hevc ? (type >= 32 && type <= 35) : (type >= 7 && type <= 9);
}

constexpr std::size_t kNoStartCode = SIZE_MAX;

// The first position p in [from, last] where 00 00 01 starts; bytes up to
// data[last + 2] are read. Samples are megabytes of payload with a handful
// of start codes, so the search skips ahead on the 01 alone and looks at
// the two zeros only where a 01 turned up.
std::size_t FindNextStartCode(const BYTE *data, std::size_t from, std::size_t last) {
  std::size_t p = from;
#if defined(DESKTOP_CAPTURE_FMP4_SSE2)
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  auto load = [](const BYTE *at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at)); };
  // A block of 16 positions reads data[p .. p + 17].
  while (p <= last && last - p >= 15) {
    // With 64 or more positions left, four loads look only for a 01 in the third place. No 01 in
    // data[p + 2 .. p + 65] means no start code begins at these positions; otherwise the exact
    // test below takes the first 16. The bound of 63 keeps the reads within data[last + 2].
    if (last - p >= 63) {
      const BYTE *third = data + p + 2;
      const __m128i ones = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(load(third), one), _mm_cmpeq_epi8(load(third + 16), one)),
          _mm_or_si128(_mm_cmpeq_epi8(load(third + 32), one), _mm_cmpeq_epi8(load(third + 48), one)));
      if (_mm_movemask_epi8(ones) == 0) {
        p += 64;
        continue;
      }
    }
    const __m128i hits = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(load(data + p), zero),
                                                     _mm_cmpeq_epi8(load(data + p + 1), zero)),
                                       _mm_cmpeq_epi8(load(data + p + 2), one));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    // Bit k of the mask stands for position p + k, so the lowest set bit is the first match: mask
    // 0x0048 gives p + 3.
    if (mask != 0) return p + static_cast<std::size_t>(std::countr_zero(mask));
    p += 16;
  }
  // Fewer than 16 positions are left, and a block load would read past data[last + 2], so they are
  // tested singly.
  for (; p <= last; ++p)
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) return p;
  return kNoStartCode;
#else
  // memchr finds the 01; the two bytes before it decide.
  while (p <= last) {
    // The search begins where the 01 of a start code at p would be, and its last - p + 1 bytes end
    // at data[last + 2]. A 01 without two zeros before it rules out positions up to at, so the
    // next try starts at at + 1.
    const void *found = std::memchr(data + p + 2, 1, last - p + 1);
    if (found == nullptr) return kNoStartCode;
    const std::size_t at = static_cast<std::size_t>(static_cast<const BYTE *>(found) - data) - 2;
    if (data[at] == 0 && data[at + 1] == 0) return at;
    p = at + 1;
  }
  return kNoStartCode;
#endif
}

// Keeps 15 bits and sets the top one, so the high byte is never zero and a run of words never has
// two zero bytes in a row. Emulation prevention therefore adds nothing inside such a run.
WORD Word(UINT32 value) { return static_cast<WORD>(0x8000 | (value & 0x7FFF)); }

void PutWord(BYTE *&at, WORD word) {
  *at++ = static_cast<BYTE>(word >> 8);
  *at++ = static_cast<BYTE>(word);
}

// The SEI messages of one fragment and the storage they point into.
class CSeiMessages {
 public:
  explicit CSeiMessages(CFmp4AccessUnit &unit) : m_unit(unit) {}

  // Takes the access unit's own SEI NAL units apart once: their messages
  // join the list in order and the units leave the access unit. A unit
  // whose messages run past its end stays as it came.
  void TakeApartOnce() {
    // Both the telemetry and the key/value step call this. Without the flag the second call would
    // parse again the units that the first had to leave in place.
    if (m_taken) return;
    m_taken = true;
    const EFmp4Codec codec = m_unit.Codec();
    const BYTE sei = codec == EFmp4Codec::Hevc ? kHevcPrefixSeiType : kH264SeiType;
    for (std::size_t i = 0; i < m_unit.Count();) {
      if (m_unit.Type(i) != sei) {
        ++i;
        continue;
      }
      // The messages point into the inner vector's heap block. Growth of m_storage moves the inner
      // vectors but not their blocks, so messages found earlier stay valid.
      auto &rbsp = m_storage.emplace_back();
      std::vector<SFmp4SeiMessage> parsed;
      if (!Fmp4ParseSeiNalUnit(codec, m_unit.Nal(i).data, m_unit.Nal(i).size, rbsp, parsed)) {
        ++i;
        continue;
      }
      for (const auto &message : parsed) Add(message);
      // Removal shifts the next unit to index i, so i is not advanced here.
      m_unit.Remove(i);
    }
  }
  // Only the pointer to the payload is stored, so the bytes must live until Fmp4BuildSeiNalUnit
  // has read them.
  void Add(const SFmp4SeiMessage &message) {
    if (m_messages.size() >= kFmp4MaxSeiMessages) AtlThrow(kFmp4SeiOverflow);
    m_messages.push_back(message);
  }
  void AddFront(const SFmp4SeiMessage &message) {
    if (m_messages.size() >= kFmp4MaxSeiMessages) AtlThrow(kFmp4SeiOverflow);
    m_messages.insert(m_messages.begin(), message);
  }
  bool Empty() const { return m_messages.empty(); }
  const std::vector<SFmp4SeiMessage> &Messages() const { return m_messages; }

 private:
  CFmp4AccessUnit &m_unit;
  bool m_taken = false;
  std::vector<SFmp4SeiMessage> m_messages;
  std::vector<std::vector<BYTE>> m_storage;
};

}  // namespace

BYTE Fmp4NalType(EFmp4Codec codec, const BYTE *nal, std::size_t size) {
  // An empty unit has no header byte. 0xFF lies above the largest type either mask can give (31 or
  // 63), so it matches none of the type tests.
  if (size == 0) return 0xFF;
  return codec == EFmp4Codec::Hevc ? static_cast<BYTE>((nal[0] >> 1) & 0x3F) : static_cast<BYTE>(nal[0] & 0x1F);
}

// ---- access unit ----

void CFmp4AccessUnit::Split(EFmp4Codec codec, const BYTE *data, std::size_t length) {
  m_codec = codec;
  Clear();
  m_nals.reserve(kFmp4MaxNalUnits);
  const bool hevc = codec == EFmp4Codec::Hevc;
  // A start code is looked for while 5 bytes remain from it.
  if (data == nullptr || length < 5) return;
  const std::size_t last = length - 5;
  for (std::size_t from = 0; from <= last;) {
    const std::size_t at = FindNextStartCode(data, from, last);
    if (at == kNoStartCode) break;
    if (m_nals.size() == kFmp4MaxNalUnits) AtlThrow(hevc ? kFmp4HevcTooManyNalUnits : kFmp4H264TooManyNalUnits);
    // A zero in front belongs to the start code, not to the unit before.
    const std::size_t start = (at > 0 && data[at - 1] == 0) ? at - 1 : at;
    // A unit is entered as reaching to the end of the data and cut back when the next start code
    // turns up. In 00 00 00 01 09 F0 00 00 00 01 65 88 the codes are found at 1 and 7; the first
    // unit's data begins at 4 and the next code's extra zero is at 6, so its size becomes 2.
    if (!m_nals.empty()) m_nals.back().size = start - static_cast<std::size_t>(m_nals.back().data - data);
    m_nals.push_back({data + at + 3, length - (at + 3)});
    // The scan resumes at least one byte into the payload, so the next start cannot lie before
    // this unit's data and the size computed above cannot wrap below zero.
    from = at + (hevc ? 5 : 4);
  }
}

void CFmp4AccessUnit::Insert(std::size_t at, const BYTE *nal, std::size_t size) {
  if (m_nals.size() >= kFmp4MaxNalUnits) AtlThrow(kFmp4SeiOverflow);
  // Each copy has a vector of its own whose bytes stay put when m_inserted grows, so spans to
  // earlier copies remain valid. Clear releases the copies; Remove takes out only the span.
  auto &copy = m_inserted.emplace_back(nal, nal + size);
  m_nals.insert(m_nals.begin() + static_cast<std::ptrdiff_t>(at), SNal{copy.data(), copy.size()});
}

void CFmp4AccessUnit::Remove(std::size_t i) { m_nals.erase(m_nals.begin() + static_cast<std::ptrdiff_t>(i)); }

std::size_t CFmp4AccessUnit::MdatPayloadSize() const {
  std::size_t total = 0;
  for (const auto &nal : m_nals) total += 4 + nal.size;
  return total;
}

void CFmp4AccessUnit::AppendLengthPrefixed(CFmp4Buffer &out) const {
  // Reserves the whole total up front, so the buffer need not grow unit by unit.
  out.Reserve(out.Size() + MdatPayloadSize());
  for (const auto &nal : m_nals) {
    BYTE *at = out.Extend(4 + nal.size);
    at[0] = static_cast<BYTE>(nal.size >> 24);
    at[1] = static_cast<BYTE>(nal.size >> 16);
    at[2] = static_cast<BYTE>(nal.size >> 8);
    at[3] = static_cast<BYTE>(nal.size);
    if (nal.size != 0) std::memcpy(at + 4, nal.data, nal.size);
  }
}

// ---- SEI ----

void Fmp4AppendSeiValue(std::vector<BYTE> &out, std::size_t value) {
  // 600 becomes FF FF 5A (2 * 255 + 90) and 255 becomes FF 00. The last byte is always below 0xFF,
  // which tells the reader where the value ends.
  out.insert(out.end(), value / 255, 0xFF);
  out.push_back(static_cast<BYTE>(value % 255));
}

void Fmp4AddEmulationPrevention(const BYTE *rbsp, std::size_t size, std::vector<BYTE> &out) {
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // 00 00 01 becomes 00 00 03 01. The count restarts after the 03, but the byte that follows is
    // counted again if it is zero, so five zeros become 00 00 03 00 00 03 00.
    if (zeros >= 2 && rbsp[i] <= 3) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(rbsp[i]);
    zeros = rbsp[i] == 0 ? zeros + 1 : 0;
  }
}

void Fmp4RemoveEmulationPrevention(const BYTE *nal, std::size_t size, std::vector<BYTE> &out) {
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (zeros >= 2 && nal[i] == 0x03) {
      zeros = 0;
      continue;
    }
    out.push_back(nal[i]);
    zeros = nal[i] == 0 ? zeros + 1 : 0;
  }
}

void Fmp4BuildSeiNalUnit(EFmp4Codec codec, const SFmp4SeiMessage *messages, std::size_t count,
                         std::vector<BYTE> &out) {
  std::size_t payloads = 0;
  for (std::size_t i = 0; i < count; ++i) payloads += messages[i].size;
  // Four thirds in integer steps: 2000 payload bytes give 666 * 4 + 2 * 4 / 3 = 2666. The finished
  // unit is held against this, so the header, the coded types and sizes and the inserted 03 bytes
  // count too.
  std::size_t capacity = payloads / 3 * 4 + (payloads % 3) * 4 / 3;
  if (capacity < 1024) capacity = 1024;
  std::vector<BYTE> rbsp;
  rbsp.reserve(payloads + 16 + 4 * count);
  if (codec == EFmp4Codec::Hevc) {
    rbsp.push_back(0x4E);
    rbsp.push_back(0x01);
  } else {
    rbsp.push_back(0x06);
  }
  for (std::size_t i = 0; i < count; ++i) {
    Fmp4AppendSeiValue(rbsp, messages[i].type);
    Fmp4AppendSeiValue(rbsp, messages[i].size);
    rbsp.insert(rbsp.end(), messages[i].payload, messages[i].payload + messages[i].size);
  }
  rbsp.push_back(0x80);
  out.clear();
  out.reserve(rbsp.size() + rbsp.size() / 2);
  Fmp4AddEmulationPrevention(rbsp.data(), rbsp.size(), out);
  if (out.size() > capacity) AtlThrow(kFmp4SeiOverflow);
}

bool Fmp4ParseSeiNalUnit(EFmp4Codec codec, const BYTE *nal, std::size_t size, std::vector<BYTE> &rbsp,
                         std::vector<SFmp4SeiMessage> &messages) {
  rbsp.clear();
  Fmp4RemoveEmulationPrevention(nal, size, rbsp);
  const std::size_t header = codec == EFmp4Codec::Hevc ? 2 : 1;
  if (rbsp.size() < header) return false;
  // The messages will point into rbsp, so it must be complete before this line and must not change
  // while they are in use.
  const BYTE *bytes = rbsp.data();
  const std::size_t end = rbsp.size();
  std::vector<SFmp4SeiMessage> found;
  std::size_t at = header;
  auto read_value = [&](std::size_t &value) {
    value = 0;
    while (at < end && bytes[at] == 0xFF) {
      value += 255;
      ++at;
    }
    // A run of 0xFF that reaches the end has no closing byte, so the value is incomplete.
    if (at >= end) return false;
    value += bytes[at++];
    return true;
  };
  while (at < end) {
    // The trailing bits (0x80, perhaps zero bytes after) end the messages.
    if (bytes[at] == 0x80) {
      // 0x80 could also be the coded payload type 128. It ends the list only if nothing but zeros
      // follows; otherwise it is read as a message.
      bool rest_zero = true;
      for (std::size_t i = at + 1; i < end; ++i) rest_zero = rest_zero && bytes[i] == 0;
      if (rest_zero) break;
    }
    std::size_t type = 0;
    std::size_t length = 0;
    if (!read_value(type) || !read_value(length)) return false;
    // A size running past the unit is never read past.
    if (length > end - at) return false;
    found.push_back({static_cast<UINT32>(type), bytes + at, length});
    at += length;
  }
  messages.insert(messages.end(), found.begin(), found.end());
  return true;
}

std::size_t Fmp4BuildTelemetryPayload(IMFSample *sample, BYTE (&payload)[34]) {
  UINT32 index = 0;
  UINT64 rate = 0;
  if (FAILED(sample->GetUINT32(MFSampleExtension_SampleIndex, &index)) ||
      FAILED(sample->GetUINT64(MFSampleExtension_FrameRate, &rate)))
    return 0;
  UINT64 source = 0;
  UINT64 pointer = 0;
  const bool has_source = SUCCEEDED(sample->GetUINT64(MFSampleExtension_SourceSize, &source));
  const bool has_pointer = SUCCEEDED(sample->GetUINT64(MFSampleExtension_PointerPosition, &pointer));
  UINT32 numerator = static_cast<UINT32>(rate >> 32);
  UINT32 denominator = static_cast<UINT32>(rate);
  // Both halves must fit the 15 bits Word keeps, so they are shifted together: 60000/1001 becomes
  // 30000/500. The bits shifted out can change the ratio slightly.
  while (numerator >= 0x8000 || denominator >= 0x8000) {
    numerator >>= 1;
    denominator >>= 1;
  }
  BYTE *at = payload;
  std::memcpy(at, kFmp4TelemetryUuid, 16);
  at += 16;
  *at++ = 1;
  *at++ = static_cast<BYTE>(0x80 | (has_source ? 0x40 : 0) | (has_pointer ? 0x20 : 0));
  // The index goes out as two 15-bit parts, high part first: 100000 gives 3 and 1696, written as
  // 0x8003 and 0x86A0. Bits 30 and 31 are dropped.
  PutWord(at, Word(index >> 15));
  PutWord(at, Word(index));
  PutWord(at, Word(numerator));
  PutWord(at, Word(denominator));
  // The low half of each 64-bit value is written before the high half, each cut to 15 bits. With
  // both values present the payload fills the 34 bytes exactly.
  if (has_source) {
    PutWord(at, Word(static_cast<UINT32>(source)));
    PutWord(at, Word(static_cast<UINT32>(source >> 32)));
  }
  if (has_pointer) {
    PutWord(at, Word(static_cast<UINT32>(pointer)));
    PutWord(at, Word(static_cast<UINT32>(pointer >> 32)));
  }
  return static_cast<std::size_t>(at - payload);
}

// ---- codec private data ----

void CFmp4CodecPrivateData::Reset() {
  CoTaskMemFree(m_data);
  m_data = nullptr;
  m_size = 0;
}

void CFmp4CodecPrivateData::Assign(const BYTE *bytes, std::size_t size) {
  // Empty() tests the pointer, so zero bytes still get a block and count as assigned. The old
  // block goes only after the copy, so a failed allocation changes nothing.
  auto *block = static_cast<BYTE *>(CoTaskMemAlloc(size == 0 ? 1 : size));
  if (block == nullptr) AtlThrow(E_OUTOFMEMORY);
  if (size != 0) std::memcpy(block, bytes, size);
  Reset();
  m_data = block;
  m_size = size;
}

bool CFmp4CodecPrivateData::TakeFrom(const CFmp4AccessUnit &unit) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < unit.Count(); ++i)
    if (IsParameterSet(unit.Codec(), unit.Type(i))) size += 4 + unit.Nal(i).size;
  // Every parameter set adds at least the 4 bytes of its start code, so zero means that none was
  // found.
  if (size == 0) return false;
  auto *block = static_cast<BYTE *>(CoTaskMemAlloc(size));
  if (block == nullptr) AtlThrow(E_OUTOFMEMORY);
  BYTE *at = block;
  for (std::size_t i = 0; i < unit.Count(); ++i) {
    if (!IsParameterSet(unit.Codec(), unit.Type(i))) continue;
    static constexpr BYTE kStartCode[4] = {0, 0, 0, 1};
    std::memcpy(at, kStartCode, 4);
    std::memcpy(at + 4, unit.Nal(i).data, unit.Nal(i).size);
    at += 4 + unit.Nal(i).size;
  }
  // The second pass used the same test as the first, so the block is exactly full. The old
  // parameter sets are given up only now, after nothing can fail any more.
  Reset();
  m_data = block;
  m_size = size;
  return true;
}

void CFmp4CodecPrivateData::TakeFromSample(EFmp4Codec codec, IMFSample *sample, HRESULT code_without) {
  if (sample == nullptr) AtlThrow(E_POINTER);
  CFmp4LockedSample bytes(sample);
  // Declared after the lock and so destroyed before it: the spans are gone when the buffer is
  // unlocked.
  CFmp4AccessUnit unit;
  unit.Split(codec, bytes.Data(), bytes.Length());
  if (!TakeFrom(unit)) AtlThrow(code_without);
}

// ---- the video fragment ----

void SFmp4VideoStreamState::OnClockStart() {
  // With base_count at 0, the fragment for which the counter is 1 gets the initialization segment.
  // The codec private data is kept.
  base_count = 0;
  base_time = 0;
  restart = false;
  has_last_key_frame_time = false;
  last_key_frame_time = 0;
}

const SFmp4Track &SFmp4VideoStreamState::Track() {
  // These fields do not follow codec_private by themselves, so call this again after the parameter
  // sets change.
  track.codec_private = codec_private.Data();
  track.codec_private_size = codec_private.Size();
  track.time_scale_factor = time_scale_factor;
  return track;
}

void Fmp4WriteVideoFragment(SFmp4VideoStreamState &state, IMFSample *sample, IFmp4FragmentTarget &target) {
  if (sample == nullptr) AtlThrow(E_INVALIDARG);
  const EFmp4Codec codec = state.track.codec;
  const bool hevc = codec == EFmp4Codec::Hevc;
  LONGLONG time = 0;
  CheckHr(sample->GetSampleTime(&time));
  const bool clean = Fmp4IsCleanPoint(sample);

  // The units stay in the sample's buffer, locked until 'mdat' has its copy.
  CFmp4AccessUnit &unit = state.access_unit;
  // An optional lets the lock end before the write, at the reset() below; if a step throws
  // earlier, its destructor unlocks.
  std::optional<CFmp4LockedSample> bytes;
  bytes.emplace(sample);
  unit.Split(codec, bytes->Data(), bytes->Length());

  // 1-3: restarts and the initialization segment.
  if (!hevc) {
    CComPtr<IMFMediaType> new_type;
    if (SUCCEEDED(sample->GetUnknown(MFSampleExtension_MediaType, IMFMediaType::iid,
                                     reinterpret_cast<void **>(&new_type))) &&
        new_type != nullptr) {
      // The old parameter sets go at once, but the restart waits for a clean point, which may be a
      // later sample.
      state.codec_private.Reset();
      state.restart = true;
    }
  }
  UINT32 &counter = target.FragmentCounter();
  if (state.restart && clean) {
    // Makes this fragment number 1: with the counter at 41, base_count becomes 40 and the sequence
    // 41 - 40 = 1. The stored parameter sets are dropped only if this sample brings its own;
    // otherwise they stay in use.
    state.base_count = counter - 1;
    state.base_time = time;
    for (std::size_t i = 0; i < unit.Count(); ++i) {
      if (IsParameterSet(codec, unit.Type(i))) {
        state.codec_private.Reset();
        break;
      }
    }
  }
  if (!target.IsInterleaved() && counter == state.base_count + 1) {
    state.restart = false;
    if (state.codec_private.Empty() && !state.codec_private.TakeFrom(unit))
      AtlThrow(hevc ? kFmp4HevcNoCodecPrivateData : kFmp4H264NoCodecPrivateData);
    target.WriteInitializationSegment();
  }

  // 5: telemetry, in front of every other message.
  CSeiMessages messages(unit);
  BYTE telemetry[34];
  std::size_t telemetry_size = 0;
  if (!hevc) telemetry_size = Fmp4BuildTelemetryPayload(sample, telemetry);
  if (telemetry_size != 0) {
    messages.TakeApartOnce();
    messages.AddFront({kFmp4UserDataUnregistered, telemetry, telemetry_size});
  }

  // 6: key/value bytes.
  const bool sei_mode = state.key_value_sei_mode != 0;
  // Lives outside the block below because the SEI message only points at it and is read later,
  // when the merged unit is built.
  std::vector<BYTE> key_value_payload;
  if (sei_mode || target.HasKeyValueStream()) {
    // Hides the locked sample of the same name until the block ends. If the sample's blob gives no
    // bytes, neither a snapshot nor the 'ITAS' record is written.
    CKeyValueBuffer<32768> bytes;
    UINT8 *blob = nullptr;
    UINT32 blob_size = 0;
    if (SUCCEEDED(sample->GetAllocatedBlob(MFSampleExtension_KeyValueData, &blob, &blob_size))) {
      if (blob_size != 0) bytes.Append(blob, blob_size);
      CoTaskMemFree(blob);
    }
    if (bytes.GetUsed() != 0) {
      if (!hevc && state.snapshot_provider != nullptr && time >= state.next_snapshot_time) {
        // The due time advances in fixed steps from its old value, not from the sample's time. If
        // it is 0 and a sample comes at 40 s, it becomes 15 s, and the following samples with
        // key/value data each take a snapshot until it passes their time.
        state.next_snapshot_time += kFmp4SnapshotInterval;
        CKeyValueBuffer4096 snapshot;
        state.snapshot_provider->GetSnapshotKeyValue(snapshot);
        bytes.Append(snapshot.Data(), snapshot.GetUsed());
      }
      CKeyValueRecord<2> record;
      PROPVARIANT value;
      PropVariantInit(&value);
      value.vt = VT_I8;
      value.hVal = time;
      record.Add(KeyValueKey("ITAS"), value);
      if (state.time_scale_factor > 0 && clean) {
        value.vt = VT_R8;
        value.dblVal = state.time_scale_factor;
        record.Add(KeyValueKey("STAS"), value);
      }
      record.AppendTo(bytes);
      if (target.HasKeyValueStream()) target.AppendKeyValueBytes(bytes.Data(), bytes.GetUsed());
      if (sei_mode) {
        // Taking the sample's own messages out first puts them ahead of the key/value message.
        messages.TakeApartOnce();
        key_value_payload.reserve(16 + bytes.GetUsed());
        key_value_payload.insert(key_value_payload.end(), kFmp4KeyValueUuid, kFmp4KeyValueUuid + 16);
        key_value_payload.insert(key_value_payload.end(), bytes.Data(), bytes.Data() + bytes.GetUsed());
        messages.Add({kFmp4UserDataUnregistered, key_value_payload.data(), key_value_payload.size()});
      }
    }
  }

  // 7-8: AUD and the merged SEI NAL unit (HEVC only with the mode on).
  if (!hevc || sei_mode) {
    const BYTE aud_type = hevc ? 35 : 9;
    if (unit.Count() == 0 || unit.Type(0) != aud_type) {
      if (hevc)
        unit.Insert(0, kHevcAud, sizeof(kHevcAud));
      else
        unit.Insert(0, kH264Aud, sizeof(kH264Aud));
    }
    if (!messages.Empty()) {
      std::vector<BYTE> sei;
      Fmp4BuildSeiNalUnit(codec, messages.Messages().data(), messages.Messages().size(), sei);
      // H.264 units of types 9, 7, 8, 5 give at = 3, so the SEI unit lands between the PPS and the
      // first slice.
      std::size_t at = 0;
      while (at < unit.Count() && IsLeading(codec, unit.Type(at))) ++at;
      unit.Insert(at, sei.data(), sei.size());
    }
  }

  // 9: 'mdat'.
  CFmp4Buffer &mdat = state.mdat;
  mdat.Clear();
  // Holds eight bytes open for the box header, which is filled in once the payload has been
  // appended and its length is known.
  mdat.Extend(8);
  unit.AppendLengthPrefixed(mdat);
  unit.Clear();  // no spans into the buffer once it is unlocked
  bytes.reset();
  BYTE header[8];
  Fmp4WriteMdatHeader(header, mdat.Size() - 8);
  std::memcpy(mdat.Data(), header, 8);

  // 11: 'moof' and the write.
  SFmp4TrunSample entry{state.track.frame_rate_denominator, static_cast<UINT32>(mdat.Size() - 8),
                        clean ? kFmp4KeySampleFlags : kFmp4NonKeySampleFlags};
  SFmp4TrackFragment fragment;
  fragment.track_id = state.track.track_id;
  fragment.tfhd_flags = kFmp4TfhdDefaultBaseIsMoofDuration;
  fragment.default_sample_duration = state.track.frame_rate_denominator;
  const LONGLONG decode = Fmp4ToTimescale(time - state.base_time, state.track.frame_rate_numerator);
  // A sample earlier than base_time gives a negative value, which would turn into a huge unsigned
  // time; it is written as 0 instead.
  fragment.base_media_decode_time = decode < 0 ? 0 : static_cast<UINT64>(decode);
  fragment.trun_flags = kFmp4TrunVideo;
  fragment.samples = &entry;
  fragment.sample_count = 1;
  CFmp4BoxWriter moof;
  const UINT32 sequence = counter - state.base_count;
  ++counter;
  Fmp4WriteMoof(sequence, &fragment, 1, moof);
  // The spans borrow a local writer and a buffer that the next sample clears, so they are good
  // only for the duration of the Write call.
  SWriteSpan spans[2] = {{moof.Data(), moof.Size()}, {mdat.Data(), mdat.Size()}};
  SWriteRequest request;
  request.spans = spans;
  request.span_count = 2;
  request.flags = clean ? (kWriteFlagData | kWriteFlagKeyFrame) : kWriteFlagData;
  request.first_time = time;
  request.second_time = time - state.base_time;
  request.sample = sample;
  target.Write(request);

  // 10: the last key frame (H.264), after the write succeeded.
  if (clean && !hevc) {
    state.has_last_key_frame_time = true;
    state.last_key_frame_time = time;
  }
  // 12.
  if (state.data_flow_history != nullptr) state.data_flow_history->OnSample(sample);
}

}  // namespace DesktopCapture
