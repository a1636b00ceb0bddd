// Video access units on their way into a fragment: SEI coding and
// emulation prevention, the telemetry and key/value messages, the merged
// SEI NAL unit, access unit delimiters, restarts and the failures.
#include <gtest/gtest.h>

#include "DesktopCapture/AccessUnits.h"
#include "DesktopCapture/EngineGuids.h"
#include "engine_fixture.h"
#include "fmp4_test_support.h"

using namespace DesktopCapture;
using namespace fmp4_test;

namespace {

using AccessUnits = Engine;


// The NAL units of a fragment's 'mdat' payload.
std::vector<Bytes> MdatUnits(const Bytes &fragment) {
  const Bytes mdat = Find(fragment, "mdat");
  std::vector<Bytes> units;
  for (std::size_t at = 0; at + 4 <= mdat.size();) {
    const std::size_t size = BigEndian32(mdat.data() + at);
    units.emplace_back(mdat.begin() + static_cast<std::ptrdiff_t>(at + 4),
                       mdat.begin() + static_cast<std::ptrdiff_t>(at + 4 + size));
    at += 4 + size;
  }
  return units;
}

struct Stream {
  explicit Stream(EFmp4Codec codec = EFmp4Codec::H264) {
    state.track.codec = codec;
    state.track.width = 64;
    state.track.height = 64;
    state.track.frame_rate_numerator = 30000;
    state.track.frame_rate_denominator = 1001;
    target.videos.push_back(&state);
    // Past the first fragment: no initialization segment in the way.
    target.counter = 5;
  }
  // The last write's NAL units.
  std::vector<Bytes> Write(IMFSample *sample) {
    Fmp4WriteVideoFragment(state, sample, target);
    return MdatUnits(target.writes.back().bytes);
  }
  SFmp4VideoStreamState state;
  CTarget target;
};

void SetBlob(IMFSample *sample, const Bytes &blob) {
  sample->SetBlob(MFSampleExtension_KeyValueData, blob.data(), static_cast<UINT32>(blob.size()));
}

// 'ITAS' = VT_I8 time, serialised.
Bytes ItasRecord(LONGLONG time) {
  Bytes out = {0x49, 0x54, 0x41, 0x53, 0x14, 0x00};
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<BYTE>(static_cast<UINT64>(time) >> (8 * i)));
  return out;
}

std::vector<SFmp4SeiMessage> Messages(const Bytes &nal, std::vector<BYTE> &rbsp) {
  std::vector<SFmp4SeiMessage> messages;
  EXPECT_TRUE(Fmp4ParseSeiNalUnit(EFmp4Codec::H264, nal.data(), nal.size(), rbsp, messages));
  return messages;
}
Bytes PayloadOf(const SFmp4SeiMessage &m) { return Bytes(m.payload, m.payload + m.size); }

TEST_F(AccessUnits, SeiValueCodingAndEmulationPrevention) {
  const std::pair<std::size_t, Bytes> values[] = {
      {0, {0x00}}, {254, {0xFE}}, {255, {0xFF, 0x00}}, {300, {0xFF, 0x2D}}, {510, {0xFF, 0xFF, 0x00}}};
  for (const auto &[value, coded] : values) {
    Bytes out;
    Fmp4AppendSeiValue(out, value);
    EXPECT_EQ(out, coded) << value;
  }
  const std::pair<Bytes, Bytes> escapes[] = {
      {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00}},
      {{0x00, 0x00, 0x01, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x03}},
      {{0x00, 0x00, 0x04, 0x00, 0x00}, {0x00, 0x00, 0x04, 0x00, 0x00}},
      {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00}},
  };
  for (const auto &[raw, escaped] : escapes) {
    Bytes out;
    Fmp4AddEmulationPrevention(raw.data(), raw.size(), out);
    EXPECT_EQ(out, escaped);
    Bytes back;
    Fmp4RemoveEmulationPrevention(out.data(), out.size(), back);
    EXPECT_EQ(back, raw);
  }
  // A 300-byte payload of zeros: size FF 2D, escapes over the whole unit.
  const Bytes zeros(300, 0);
  const SFmp4SeiMessage message{5, zeros.data(), zeros.size()};
  Bytes nal;
  Fmp4BuildSeiNalUnit(EFmp4Codec::H264, &message, 1, nal);
  EXPECT_EQ(Bytes(nal.begin(), nal.begin() + 5), (Bytes{0x06, 0x05, 0xFF, 0x2D, 0x00}));
  EXPECT_EQ(nal.back(), 0x80);
  std::vector<BYTE> rbsp;
  const auto parsed = Messages(nal, rbsp);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(PayloadOf(parsed[0]), zeros);
}

TEST_F(AccessUnits, TelemetryPayload) {
  struct Case {
    UINT64 rate;
    bool extras;
    Bytes words;  // after UUID and version
  };
  const Case cases[] = {
      {30000ull << 32 | 1001, false, {0x80, 0x80, 0x02, 0xA3, 0x45, 0xF5, 0x30, 0x83, 0xE9}},
      {60000ull << 32 | 1001, false, {0x80, 0x80, 0x02, 0xA3, 0x45, 0xF5, 0x30, 0x81, 0xF4}},
      {120000ull << 32 | 1001, false, {0x80, 0x80, 0x02, 0xA3, 0x45, 0xF5, 0x30, 0x80, 0xFA}},
      // Source 1920 x 1080, pointer (100, 200): height, width, y, x.
      {30000ull << 32 | 1001, true,
       {0xE0, 0x80, 0x02, 0xA3, 0x45, 0xF5, 0x30, 0x83, 0xE9, 0x84, 0x38, 0x87, 0x80, 0x80, 0xC8, 0x80, 0x64}},
  };
  for (const auto &c : cases) {
    auto sample = MakeSample({});
    sample->SetUINT32(MFSampleExtension_SampleIndex, 0x12345);
    sample->SetUINT64(MFSampleExtension_FrameRate, c.rate);
    if (c.extras) {
      sample->SetUINT64(MFSampleExtension_SourceSize, 1920ull << 32 | 1080);
      sample->SetUINT64(MFSampleExtension_PointerPosition, 100ull << 32 | 200);
    }
    BYTE payload[34];
    const std::size_t size = Fmp4BuildTelemetryPayload(sample, payload);
    ASSERT_EQ(size, c.extras ? 34u : 26u);
    EXPECT_EQ(Bytes(payload, payload + 16), Bytes(kFmp4TelemetryUuid, kFmp4TelemetryUuid + 16));
    EXPECT_EQ(payload[16], 1);
    EXPECT_EQ(Bytes(payload + 17, payload + size), c.words);
  }
  BYTE payload[34];
  auto no_rate = MakeSample({});
  no_rate->SetUINT32(MFSampleExtension_SampleIndex, 1);
  EXPECT_EQ(Fmp4BuildTelemetryPayload(no_rate, payload), 0u);
}

// Telemetry first, the sample's own messages next, key/value last, in one
// SEI NAL unit after the leading AUD, SPS and PPS; the key/value bytes also
// reach the key/value stream.
TEST_F(AccessUnits, MergedSeiNalUnitInOrder) {
  Stream stream;
  stream.state.key_value_sei_mode = 1;
  stream.target.has_key_value_stream = true;
  const Bytes own_payload = {0x00, 0x00, 0x01, 0x42};  // escaped in the sample
  Bytes own_rbsp = Cat({{0x06, 0x04, 0x04}, own_payload, {0x80}});
  Bytes own_nal;
  Fmp4AddEmulationPrevention(own_rbsp.data(), own_rbsp.size(), own_nal);
  auto sample = MakeSample(Cat({StartCode(), H264Sps(), StartCode(), H264Pps(), StartCode(), own_nal,
                                StartCode(), H264Idr()}),
                           20000000);
  sample->SetUINT32(MFSampleExtension_SampleIndex, 0x12345);
  sample->SetUINT64(MFSampleExtension_FrameRate, 60000ull << 32 | 1001);
  const Bytes blob = {0x41, 0x42, 0x43, 0x44, 0x00, 0x00};  // one VT_EMPTY entry
  SetBlob(sample, blob);

  const auto units = stream.Write(sample);
  ASSERT_EQ(units.size(), 5u);
  EXPECT_EQ(units[0], (Bytes{0x09, 0xF0}));
  EXPECT_EQ(units[1], H264Sps());
  EXPECT_EQ(units[2], H264Pps());
  EXPECT_EQ(units[4], H264Idr());
  std::vector<BYTE> rbsp;
  const auto messages = Messages(units[3], rbsp);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].type, 5u);
  EXPECT_EQ(messages[0].size, 26u);
  EXPECT_EQ(Bytes(messages[0].payload, messages[0].payload + 16),
            Bytes(kFmp4TelemetryUuid, kFmp4TelemetryUuid + 16));
  EXPECT_EQ(messages[1].type, 4u);
  EXPECT_EQ(PayloadOf(messages[1]), own_payload);
  const Bytes key_value = Cat({blob, ItasRecord(20000000)});
  EXPECT_EQ(messages[2].type, 5u);
  EXPECT_EQ(PayloadOf(messages[2]), Cat({Bytes(kFmp4KeyValueUuid, kFmp4KeyValueUuid + 16), key_value}));
  EXPECT_EQ(stream.target.key_value, key_value);
  // No three-byte start-code pattern survives in the written unit.
  for (std::size_t i = 0; i + 2 < units[3].size(); ++i)
    EXPECT_FALSE(units[3][i] == 0 && units[3][i + 1] == 0 && units[3][i + 2] <= 3 && units[3][i + 2] != 3);
  EXPECT_EQ(stream.target.writes.back().flags, kWriteFlagData | kWriteFlagKeyFrame);
}

TEST_F(AccessUnits, DelimitersAndUnchangedUnits) {
  struct Case {
    const char *name;
    EFmp4Codec codec;
    int key_value_mode;
    bool blob;
    Bytes sample;
    std::vector<Bytes> expected;
  };
  const Bytes idr = H264Idr();
  const Bytes hevc_idr = {0x26, 0x01, 0xAF, 0x09};
  const Case cases[] = {
      {"SPS first gets 09 F0", EFmp4Codec::H264, 0, false,
       Cat({StartCode(), H264Sps(), StartCode(), H264Pps(), StartCode(), idr}),
       {{0x09, 0xF0}, H264Sps(), H264Pps(), idr}},
      {"AUD first stays alone", EFmp4Codec::H264, 0, false,
       Cat({StartCode(), {0x09, 0xF0}, {0, 0, 1}, idr}), {{0x09, 0xF0}, idr}},
      {"no blob: no key/value message", EFmp4Codec::H264, 1, false, Cat({StartCode(), idr}), {{0x09, 0xF0}, idr}},
      {"HEVC with the mode off: unchanged", EFmp4Codec::Hevc, 0, true,
       Cat({StartCode(), HevcVps(), StartCode(), HevcSps(), StartCode(), HevcPps(), StartCode(), hevc_idr}),
       {HevcVps(), HevcSps(), HevcPps(), hevc_idr}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream(c.codec);
    stream.state.key_value_sei_mode = c.key_value_mode;
    stream.target.has_key_value_stream = true;
    auto sample = MakeSample(c.sample, 1000);
    if (c.blob) SetBlob(sample, {0x41, 0x42, 0x43, 0x44, 0x00, 0x00});
    EXPECT_EQ(stream.Write(sample), c.expected);
    if (!c.blob) {
      EXPECT_TRUE(stream.target.key_value.empty());
    }
  }

  // HEVC with the mode on: AUD 46 01 50, then the SEI after the parameter sets.
  Stream hevc(EFmp4Codec::Hevc);
  hevc.state.key_value_sei_mode = 1;
  auto sample = MakeSample(Cat({StartCode(), HevcVps(), StartCode(), hevc_idr}), 1000);
  SetBlob(sample, {0x41, 0x42, 0x43, 0x44, 0x00, 0x00});
  const auto units = hevc.Write(sample);
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[0], (Bytes{0x46, 0x01, 0x50}));
  EXPECT_EQ(units[1], HevcVps());
  EXPECT_EQ(Bytes(units[2].begin(), units[2].begin() + 3), (Bytes{0x4E, 0x01, 0x05}));
  EXPECT_EQ(units[3], hevc_idr);
}

// A sample SEI message whose size runs past its NAL unit is never read
// past: that unit stays as it came, the fragment is still written.
TEST_F(AccessUnits, TruncatedSeiStaysAsItCame) {
  Stream stream;
  const Bytes truncated = {0x06, 0x05, 0x40, 0xAA, 0xBB, 0x80};
  auto sample = MakeSample(Cat({StartCode(), truncated, StartCode(), H264Idr()}), 1000);
  sample->SetUINT32(MFSampleExtension_SampleIndex, 7);
  sample->SetUINT64(MFSampleExtension_FrameRate, 30ull << 32 | 1);
  const auto units = stream.Write(sample);
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[0], (Bytes{0x09, 0xF0}));
  std::vector<BYTE> rbsp;
  const auto messages = Messages(units[1], rbsp);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].size, 26u);
  EXPECT_EQ(units[2], truncated);
  EXPECT_EQ(units[3], H264Idr());
}

// The start-code search runs over wide blocks with a byte-wise tail: a
// code at any position (block edges and the last five bytes included) is
// found exactly as the byte-wise rule finds it, over filler that never
// looks like a 01 (the fast skip), all 01 (the slow path) and all zero
// (the zero in front belongs to the code).
TEST_F(AccessUnits, StartCodesAtEveryPosition) {
  constexpr std::size_t kLength = 150;
  for (const BYTE fill : {BYTE{0xAB}, BYTE{0x01}, BYTE{0x00}}) {
    for (std::size_t p = 0; p + 3 <= kLength; ++p) {
      SCOPED_TRACE(testing::Message() << "fill " << int{fill} << ", code at " << p);
      Bytes bytes(kLength, fill);
      bytes[p] = 0;
      bytes[p + 1] = 0;
      bytes[p + 2] = 1;
      CFmp4AccessUnit unit;
      unit.Split(EFmp4Codec::H264, bytes.data(), bytes.size());
      if (p + 5 > kLength) {
        EXPECT_EQ(unit.Count(), 0u) << "fewer than five bytes from the code";
        continue;
      }
      ASSERT_EQ(unit.Count(), 1u);
      EXPECT_EQ(unit.Nal(0).data, bytes.data() + p + 3) << "the sample's bytes, not a copy";
      EXPECT_EQ(unit.Nal(0).size, kLength - p - 3);
    }
  }

  // Two codes: the search resumes one byte past the first code (H.264) or
  // two (HEVC), and a zero in front of the second ends the first unit early.
  struct Case {
    EFmp4Codec codec;
    BYTE fill;
    std::size_t second;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {EFmp4Codec::H264, 0xAB, 73, {kLength - 73}},  // inside the resume distance
      {EFmp4Codec::H264, 0xAB, 74, {1, kLength - 77}},
      {EFmp4Codec::H264, 0x00, 74, {0, kLength - 77}},
      {EFmp4Codec::Hevc, 0xAB, 74, {kLength - 73}},
      {EFmp4Codec::Hevc, 0xAB, 75, {2, kLength - 78}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "second code at " << c.second << ", fill " << int{c.fill});
    Bytes bytes(kLength, c.fill);
    for (const std::size_t at : {std::size_t{70}, c.second}) {
      bytes[at] = 0;
      bytes[at + 1] = 0;
      bytes[at + 2] = 1;
    }
    CFmp4AccessUnit unit;
    unit.Split(c.codec, bytes.data(), bytes.size());
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < unit.Count(); ++i) sizes.push_back(unit.Nal(i).size);
    EXPECT_EQ(sizes, c.sizes);
  }
}

TEST_F(AccessUnits, BadSamplesFailAndWriteNothing) {
  struct Case {
    const char *name;
    EFmp4Codec codec;
    Bytes bytes;
    bool telemetry;
    bool stored_parameter_sets;
    HRESULT expected;
  };
  Bytes many_h264;
  Bytes many_hevc;
  for (int i = 0; i < 257; ++i) {
    many_h264 = Cat({many_h264, StartCode(), H264Idr()});
    many_hevc = Cat({many_hevc, StartCode(), {0x26, 0x01, 0xAF}});
  }
  // 32 own messages plus the telemetry message.
  Bytes sei = {0x06};
  for (int i = 0; i < 32; ++i) sei = Cat({sei, {0x04, 0x01, 0x11}});
  sei.push_back(0x80);
  const Case cases[] = {
      {"257 H.264 units", EFmp4Codec::H264, many_h264, false, true, static_cast<HRESULT>(0xA7650F34)},
      {"257 HEVC units", EFmp4Codec::Hevc, many_hevc, false, true, static_cast<HRESULT>(0xA7650F8E)},
      {"33 SEI messages", EFmp4Codec::H264, Cat({StartCode(), sei, StartCode(), H264Idr()}), true, true,
       static_cast<HRESULT>(0x8007006F)},
      {"no parameter sets anywhere", EFmp4Codec::H264, Cat({StartCode(), H264Idr()}), false, false,
       static_cast<HRESULT>(0xA76505A5)},
      {"no HEVC parameter sets", EFmp4Codec::Hevc, Cat({StartCode(), {0x26, 0x01, 0xAF}}), false, false,
       static_cast<HRESULT>(0xA7650A53)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream(c.codec);
    if (!c.stored_parameter_sets) stream.target.counter = 1;  // the first fragment needs them
    auto sample = MakeSample(c.bytes, 1000);
    if (c.telemetry) {
      sample->SetUINT32(MFSampleExtension_SampleIndex, 1);
      sample->SetUINT64(MFSampleExtension_FrameRate, 30ull << 32 | 1);
    }
    const UINT32 counter = stream.target.counter;
    EXPECT_EQ(Thrown([&] { Fmp4WriteVideoFragment(stream.state, sample, stream.target); }), c.expected);
    EXPECT_TRUE(stream.target.writes.empty());
    EXPECT_EQ(stream.target.counter, counter);
    // The next good sample is written.
    stream.state.codec_private.Assign(AvcPrivate().data(), AvcPrivate().size());
    stream.target.counter = 5;
    EXPECT_NO_THROW(stream.Write(MakeSample(Cat({StartCode(), H264Idr()}), 2000)));
  }
}

// After a restart request non-key samples keep the numbering; the first
// clean point starts over: initialization segment with its own parameter
// sets, sequence number 1, 'tfdt' 0, second time 0.
TEST_F(AccessUnits, RestartAtTheNextCleanPoint) {
  Stream stream;
  stream.target.counter = 1;
  const Bytes idr = Cat({StartCode(), H264Sps(), StartCode(), H264Pps(), StartCode(), H264Idr()});
  stream.Write(MakeSample(idr, 0));
  auto p = MakeSample(Cat({StartCode(), {0x41, 0x9A}}), 333667);
  p->SetUINT32(MFSampleExtension_CleanPoint, 0);
  stream.Write(p);
  ASSERT_EQ(stream.target.writes.size(), 3u);  // init, key, non-key
  EXPECT_EQ(Find(stream.target.writes[2].bytes, "moof/mfhd"), Cat({Bytes(4, 0), {0, 0, 0, 2}}));
  EXPECT_EQ(stream.target.writes[2].flags, kWriteFlagData);
  const Bytes trun = Find(stream.target.writes[2].bytes, "moof/traf/trun");
  ASSERT_EQ(trun.size(), 28u);
  EXPECT_EQ(Bytes(trun.begin() + 20, trun.begin() + 24), (Bytes{0x01, 0x01, 0x00, 0x00}));
  ASSERT_TRUE(stream.state.has_last_key_frame_time);
  EXPECT_EQ(stream.state.last_key_frame_time, 0);

  stream.state.restart = true;
  auto later_p = MakeSample(Cat({StartCode(), {0x41, 0x9B}}), 667333);
  later_p->SetUINT32(MFSampleExtension_CleanPoint, 0);
  stream.Write(later_p);
  ASSERT_EQ(stream.target.writes.size(), 4u);
  EXPECT_EQ(Find(stream.target.writes[3].bytes, "moof/mfhd"), Cat({Bytes(4, 0), {0, 0, 0, 3}}));

  const Bytes new_sps = {0x67, 0x4D, 0x00, 0x1F, 0x11};
  auto key = MakeSample(Cat({StartCode(), new_sps, StartCode(), H264Pps(), StartCode(), H264Idr()}), 1001000);
  stream.Write(key);
  ASSERT_EQ(stream.target.writes.size(), 6u);
  EXPECT_EQ(stream.target.initialization_segments, 2u);
  const Bytes avcc = Find(stream.target.writes[4].bytes, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
  ASSERT_GE(avcc.size(), 4u);
  EXPECT_EQ(Bytes(avcc.begin() + 1, avcc.begin() + 4), (Bytes{0x4D, 0x00, 0x1F}));
  const auto &w = stream.target.writes[5];
  EXPECT_EQ(Find(w.bytes, "moof/mfhd"), Cat({Bytes(4, 0), {0, 0, 0, 1}}));
  EXPECT_EQ(Find(w.bytes, "moof/traf/tfdt"), Bytes(8, 0));
  EXPECT_EQ(w.first_time, 1001000);
  EXPECT_EQ(w.second_time, 0);
  EXPECT_FALSE(stream.state.restart);

  // A new media type on a sample asks for the same.
  auto typed = MakeSample(Cat({StartCode(), H264Sps(), StartCode(), H264Pps(), StartCode(), H264Idr()}), 2002000);
  CComPtr<IMFMediaType> type;
  MFCreateMediaType(&type);
  typed->SetUnknown(MFSampleExtension_MediaType, type);
  stream.Write(typed);
  ASSERT_EQ(stream.target.writes.size(), 8u);
  EXPECT_EQ(Find(stream.target.writes[7].bytes, "moof/mfhd"), Cat({Bytes(4, 0), {0, 0, 0, 1}}));
}

// Snapshot records join the key/value bytes at 0 s and 15 s of sample time.
class CSnapshots : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IMediaSessionSnapshotKeyValue {
 public:
  virtual ~CSnapshots() = default;
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    if (iid != IID_IUnknown && iid != IMediaSessionSnapshotKeyValue::iid) return E_NOINTERFACE;
    *out = static_cast<IMediaSessionSnapshotKeyValue *>(this);
    AddRef();
    return S_OK;
  }
  void GetSnapshotKeyValue(CKeyValueBuffer4096 &buffer) override {
    const BYTE entry[6] = {0x53, 0x4E, 0x41, 0x50, 0x00, 0x00};
    buffer.Append(entry, sizeof(entry));
    ++calls;
  }
  int calls = 0;
};

TEST_F(AccessUnits, SnapshotEveryFifteenSeconds) {
  Stream stream;
  stream.target.has_key_value_stream = true;
  CComObject<CSnapshots> *snapshots = nullptr;
  ASSERT_EQ(CComObject<CSnapshots>::CreateInstance(&snapshots), S_OK);
  stream.state.snapshot_provider = snapshots;
  const LONGLONG times[] = {0, 10 * 10000000LL, 15 * 10000000LL, 20 * 10000000LL};
  std::vector<int> calls;
  for (LONGLONG time : times) {
    auto sample = MakeSample(Cat({StartCode(), H264Idr()}), time);
    SetBlob(sample, {0x41, 0x42, 0x43, 0x44, 0x00, 0x00});
    stream.Write(sample);
    calls.push_back(snapshots->calls);
  }
  EXPECT_EQ(calls, (std::vector<int>{1, 1, 2, 2}));
  stream.state.snapshot_provider.Release();
}

}  // namespace
