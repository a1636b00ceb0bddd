// The fragmented-MP4 boxes byte for byte: the initialization segment, the
// configuration boxes, the fragment boxes, the AAC and interleaved
// fragments. Players read these bytes, so the expectations are golden.
#include <gtest/gtest.h>

#include "DesktopCapture/AccessUnits.h"
#include "DesktopCapture/Fmp4Boxes.h"
#include "engine_fixture.h"
#include "fmp4_test_support.h"

using namespace DesktopCapture;
using namespace fmp4_test;

namespace {

// Writes the lowest bytes of the value, most significant first, and drops higher bits: Be(24, 4)
// is 00 00 00 18, Be(0x0100, 2) is 01 00.
Bytes Be(UINT64 value, int bytes) {
  Bytes out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
  return out;
}
Bytes Zeros(std::size_t n) { return Bytes(n, 0); }
// Copies the letters without the terminating zero; where a box stores one, the expectation adds
// Zeros(1).
Bytes Text(const char *letters) { return Bytes(letters, letters + std::strlen(letters)); }
// The unity matrix in 36 bytes: the first two diagonal entries are 1.0 in 16.16 fixed point, the
// last is 1.0 in 2.30, which is why it reads 0x40000000.
Bytes Matrix() {
  return Cat({Be(0x00010000, 4), Zeros(12), Be(0x00010000, 4), Zeros(12), Be(0x40000000, 4)});
}


// The track only points at the caller's bytes, so codec_private must outlive it; a temporary would
// leave a dangling pointer. The rate 30000/1001 makes the timescale 30000 and each frame 1001
// units long.
SFmp4Track VideoTrack(const Bytes &codec_private, UINT32 id = 1) {
  SFmp4Track track;
  track.codec = EFmp4Codec::H264;
  track.track_id = id;
  track.width = 1920;
  track.height = 1080;
  track.frame_rate_numerator = 30000;
  track.frame_rate_denominator = 1001;
  track.codec_private = codec_private.data();
  track.codec_private_size = codec_private.size();
  return track;
}
// AAC-LC, 48 kHz, stereo: 12 bytes of HEAACWAVEINFO fields, then the
// AudioSpecificConfig 11 90.
SFmp4Track AudioTrack(UINT32 id = 2) {
  SFmp4Track track;
  track.codec = EFmp4Codec::Aac;
  track.track_id = id;
  track.samples_per_second = 48000;
  track.channels = 2;
  track.avg_bytes_per_second = 24000;
  // Unlike the video parameter sets, these 14 bytes are held by the track itself, so an audio
  // track can be returned and copied freely.
  track.user_data = Cat({Zeros(12), {0x11, 0x90}});
  return track;
}

struct Segment {
  Bytes ftyp;
  Bytes moov;
};
// The two boxes come back separately, and the bytes are copied out because the writers end with
// this function.
Segment Initialization(const std::vector<SFmp4Track> &tracks) {
  CFmp4BoxWriter ftyp;
  CFmp4BoxWriter moov;
  Fmp4WriteInitializationSegment(tracks.data(), tracks.size(), ftyp, moov);
  return {Bytes(ftyp.Data(), ftyp.Data() + ftyp.Size()), Bytes(moov.Data(), moov.Data() + moov.Size())};
}

using Fmp4BoxesTest = Engine;

TEST_F(Fmp4BoxesTest, InitializationSegmentOfVideoAndAudio) {
  const Bytes avc = AvcPrivate();
  // Audio first: the movie timescale is still the video numerator, track
  // IDs follow the list.
  std::vector<SFmp4Track> tracks;
  tracks.push_back(AudioTrack(1));
  tracks.push_back(VideoTrack(avc, 2));
  const Segment segment = Initialization(tracks);

  // 24 bytes: size and type take 8, the major brand 4, the minor version 4 and the two compatible
  // brands 8.
  EXPECT_EQ(segment.ftyp, Cat({Be(24, 4), Text("ftypmp42"), Zeros(4), Text("mp41isom")}));
  // The payload adds up to 100 bytes. After 12 bytes of version, flags and times come the
  // timescale and a zero duration, since the length of a fragmented file isn't known yet. The
  // final 3 is the next free track ID after 1 and 2.
  EXPECT_EQ(Find(segment.moov, "moov/mvhd"),
            Cat({Zeros(12), Be(30000, 4), Zeros(4), Be(0x00010000, 4), Be(0x0100, 2), Zeros(10), Matrix(),
                 Zeros(24), Be(3, 4)}));
  // The audio track has full volume, 0x0100, and a zero picture size. The video track below is the
  // reverse: zero volume, with width and height in 16.16 fixed point.
  EXPECT_EQ(Find(Find(segment.moov, "moov/trak", 0), "tkhd"),
            Cat({Be(1, 4), Zeros(8), Be(1, 4), Zeros(16), Be(0, 4), Be(0x0100, 2), Zeros(2), Matrix(), Zeros(8)}));
  EXPECT_EQ(Find(Find(segment.moov, "moov/trak", 1), "tkhd"),
            Cat({Be(1, 4), Zeros(8), Be(2, 4), Zeros(16), Zeros(8), Matrix(), Be(1920u << 16, 4),
                 Be(1080u << 16, 4)}));
  // The defaults for sample duration, size and flags are zero, so each fragment must state these
  // values itself.
  EXPECT_EQ(Find(segment.moov, "moov/mvex/trex", 0), Cat({Zeros(4), Be(1, 4), Be(1, 4), Zeros(12)}));
  EXPECT_EQ(Find(segment.moov, "moov/mvex/trex", 1), Cat({Zeros(4), Be(2, 4), Be(1, 4), Zeros(12)}));
  EXPECT_EQ(Find(segment.moov, "moov/mvex/mehd"), Zeros(8));
  EXPECT_EQ(Count(Find(segment.moov, "moov"), "trak"), 2u);

  // Handler names: the video one ends in the fixed text after the domain.
  const Bytes sound = Find(segment.moov, "moov/trak/mdia/hdlr", 0);
  // A handler box holds 8 bytes, the type, 12 reserved bytes and a zero-terminated name, so the
  // name starts at offset 24, which the video check below uses.
  EXPECT_EQ(sound, Cat({Zeros(8), Text("soun"), Zeros(12), Text("SoundHandler"), Zeros(1)}));
  const Bytes video = Find(Find(segment.moov, "moov/trak", 1), "mdia/hdlr");
  const std::string name(video.begin() + 24, video.end());
  EXPECT_EQ(Bytes(video.begin() + 8, video.begin() + 12), Text("vide"));
  const std::string tail = std::string(" FMP4 Video Handler") + '\0';
  // Guards the subtraction in the next line and requires some text in front of the fixed ending.
  // The tail includes the terminating zero, so the terminator is compared too.
  ASSERT_GT(name.size(), tail.size() + 1);
  EXPECT_EQ(name.substr(name.size() - tail.size()), tail);

  // The six sample tables of both tracks, in order.
  for (std::size_t t = 0; t < 2; ++t) {
    const Bytes stbl = Find(Find(segment.moov, "moov/trak", t), "mdia/minf/stbl");
    std::vector<std::string> types;
    for (auto &box : Boxes(stbl)) types.push_back(box.type);
    // The sample tables are present in both tracks although the samples are described in the
    // fragments; even the audio track carries "stss".
    EXPECT_EQ(types, (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "stco", "stss"}));
  }
}

TEST_F(Fmp4BoxesTest, ConfigurationBoxesFromFixtureParameterSets) {
  const Bytes avc = AvcPrivate();
  CFmp4BoxWriter avcc;
  // The size comes to 31: 8 for the header, 6 fixed bytes, 2 + 8 for the SPS, 1 for the PPS count
  // and 2 + 4 for the PPS. The fixed part ends in 0xFF, which announces 4-byte unit lengths, and
  // 0xE1, which announces one SPS.
  Fmp4WriteAvcC(avc.data(), avc.size(), avcc);
  // No High-profile extension fields follow the PPS, whatever the profile.
  EXPECT_EQ(Bytes(avcc.Data(), avcc.Data() + avcc.Size()),
            Cat({Be(8 + 6 + 2 + 8 + 1 + 2 + 4, 4), Text("avcC"), {0x01, 0x64, 0x00, 0x28, 0xFF, 0xE1},
                 Be(8, 2), H264Sps(), {0x01}, Be(4, 2), H264Pps()}));

  const Bytes hevc = HevcPrivate();
  CFmp4BoxWriter hvcc;
  Fmp4WriteHvcC(hevc.data(), hevc.size(), hvcc);
  // 23 bytes, the last one being the number of arrays, 3. Each array then has a 5-byte head: a
  // type byte, a count of 1 and a length. The type byte is 0x80 plus the unit type, so 0xA0, 0xA1
  // and 0xA2 are VPS (32), SPS (33) and PPS (34).
  const Bytes fixed = {0x01, 0x01, 0x40, 0x00, 0x00, 0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x7B, 0xF0, 0xF0, 0xFC, 0xFD, 0xF8, 0xF8, 0x3C, 0x00, 0x0B, 0x03};
  EXPECT_EQ(Bytes(hvcc.Data(), hvcc.Data() + hvcc.Size()),
            Cat({Be(8 + 23 + 3 * 5 + 6 + 6 + 5, 4), Text("hvcC"), fixed, {0xA0, 0x00, 0x01}, Be(6, 2), HevcVps(),
                 {0xA1, 0x00, 0x01}, Be(6, 2), HevcSps(), {0xA2, 0x00, 0x01}, Be(5, 2), HevcPps()}));

  // In the visual sample entry, after the compressor name.
  const SFmp4Track track = VideoTrack(avc);
  const Segment segment = Initialization({VideoTrack(avc)});
  const Bytes entry = Find(segment.moov, "moov/trak/mdia/minf/stbl/stsd/avc1");
  // A visual sample entry has 78 fixed bytes; the configuration box follows at once with its own
  // header, here 31 bytes.
  ASSERT_EQ(entry.size(), 78u + avcc.Size());
  EXPECT_EQ(Bytes(entry.begin() + 24, entry.begin() + 28), Cat({Be(track.width, 2), Be(track.height, 2)}));
  // The compressor name is stored with its length in front: the byte 10, then the ten letters.
  EXPECT_EQ(Bytes(entry.begin() + 42, entry.begin() + 53), Cat({{10}, Text("AVC Coding")}));
  // The end of the fixed part: a depth of 24 bits, then the predefined value -1.
  EXPECT_EQ(Bytes(entry.begin() + 74, entry.begin() + 78), (Bytes{0x00, 0x18, 0xFF, 0xFF}));
}

TEST_F(Fmp4BoxesTest, BadParameterSetsAndMediaTypesFailWithTheirCodes) {
  struct Case {
    const char *name;
    EFmp4Codec codec;
    Bytes data;
    HRESULT expected;
  };
  Bytes many;
  // Units of the right kind but too many of them, so the writer must stop with the count error and
  // not with a complaint about the content.
  for (int i = 0; i < 33; ++i) many = Cat({many, StartCode(), HevcPps()});
  // Parameter sets are split only at four-byte start codes. That makes the case with three-byte
  // codes fail on the number of units, although both sets are there.
  const Case cases[] = {
      {"avcC one unit", EFmp4Codec::H264, Cat({StartCode(), H264Sps()}), kFmp4AvcParameterSetCount},
      {"avcC three units", EFmp4Codec::H264, Cat({AvcPrivate(), StartCode(), H264Pps()}), kFmp4AvcParameterSetCount},
      {"avcC three-byte start codes", EFmp4Codec::H264,
       Cat({{0, 0, 1}, H264Sps(), {0, 0, 1}, H264Pps()}), kFmp4AvcParameterSetCount},
      {"avcC empty", EFmp4Codec::H264, {}, kFmp4AvcParameterSetCount},
      {"hvcC two units", EFmp4Codec::Hevc, Cat({StartCode(), HevcVps(), StartCode(), HevcSps()}),
       kFmp4HevcParameterSetCount},
      {"hvcC 33 units", EFmp4Codec::Hevc, many, kFmp4HevcTooManyNalUnits},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CFmp4BoxWriter out;
    // Stays S_OK when nothing is thrown, so a case that wrongly succeeds fails the comparison
    // below.
    HRESULT hr = S_OK;
    try {
      if (c.codec == EFmp4Codec::H264)
        Fmp4WriteAvcC(c.data.data(), c.data.size(), out);
      else
        Fmp4WriteHvcC(c.data.data(), c.data.size(), out);
    } catch (const CAtlException &e) {
      hr = e.m_hr;
    }
    EXPECT_EQ(hr, c.expected);
  }
  // The loop compares constants with themselves, so a changed constant would go unnoticed there;
  // these literals pin the values callers see.
  EXPECT_EQ(kFmp4AvcParameterSetCount, static_cast<HRESULT>(0xA76507C6));
  EXPECT_EQ(kFmp4HevcParameterSetCount, static_cast<HRESULT>(0xA7650BA8));
  EXPECT_EQ(kFmp4HevcTooManyNalUnits, static_cast<HRESULT>(0xA7650F8E));

  // Media types without size or rate, and AAC user data under 12 bytes.
  EXPECT_EQ(Thrown([] {
              CComPtr<IMFMediaType> type;
              MFCreateMediaType(&type);
              SFmp4Track track;
              Fmp4DescribeVideoTrack(type, EFmp4Codec::H264, 1, track);
            }),
            static_cast<HRESULT>(0xA765075C));
  EXPECT_EQ(Thrown([] {
              CComPtr<IMFMediaType> type;
              MFCreateMediaType(&type);
              // The width sits in the upper 32 bits and the height in the lower. With the size
              // present, the missing frame rate is what fails.
              type->SetUINT64(MF_MT_FRAME_SIZE, 1920ull << 32 | 1080);
              SFmp4Track track;
              Fmp4DescribeVideoTrack(type, EFmp4Codec::Hevc, 1, track);
            }),
            static_cast<HRESULT>(0xA7650B71));
  EXPECT_EQ(Thrown([] {
              CComPtr<IMFMediaType> type;
              MFCreateMediaType(&type);
              type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000);
              type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2);
              type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 24000);
              // All other audio attributes are set, so the short blob is the only cause: 10 bytes
              // can't hold the 12 bytes of fields that precede the AudioSpecificConfig.
              const BYTE user_data[10] = {};
              type->SetBlob(MF_MT_USER_DATA, user_data, sizeof(user_data));
              SFmp4Track track;
              Fmp4DescribeAudioTrack(type, 1, track);
            }),
            E_OUTOFMEMORY);
}

TEST_F(Fmp4BoxesTest, EsdsOfFourteenBytesOfUserData) {
  CFmp4BoxWriter out;
  Fmp4WriteEsds(AudioTrack(), out);
  // The box states bits per second: 8 * 24000 = 192000, for both the maximum and the average rate.
  const Bytes bitrate = Be(8 * 24000, 4);
  // Each length takes two bytes, 0x80 and then the value. The decoder configuration is 5 + 8 + 5 =
  // 18 bytes, 0x12. The outer descriptor is 3 + (3 + 18) + (3 + 1) = 28, 0x1C. Of the 14 bytes of
  // user data only the last two, 11 90, are written.
  EXPECT_EQ(Find(Bytes(out.Data(), out.Data() + out.Size()), "esds"),
            Cat({Zeros(4), {0x03, 0x80, 0x1C, 0x00, 0x00, 0x00}, {0x04, 0x80, 0x12, 0x40, 0x15, 0x00, 0x06, 0x00},
                 bitrate, bitrate, {0x05, 0x80, 0x02, 0x11, 0x90}, {0x06, 0x80, 0x01, 0x02}}));
  // In 'mp4a': channels, 16-bit samples, 16.16 rate.
  const Segment segment = Initialization({AudioTrack(1)});
  const Bytes entry = Find(segment.moov, "moov/trak/mdia/minf/stbl/stsd/mp4a");
  EXPECT_EQ(Bytes(entry.begin(), entry.begin() + 28),
            Cat({Zeros(6), Be(1, 2), Zeros(8), Be(2, 2), Be(16, 2), Zeros(4), Be(48000, 2), Zeros(2)}));
}

TEST_F(Fmp4BoxesTest, TfdtSwitchesToVersionOneAboveThirtyTwoBits) {
  struct Case {
    UINT64 time;
    Bytes payload;
  };
  // The last time that fits into 32 bits and the next one. Past the limit the version byte becomes
  // 1 and the time takes 8 bytes.
  const Case cases[] = {
      {0xFFFFFFFFull, Cat({Zeros(4), Be(0xFFFFFFFF, 4)})},
      {0x100000000ull, Cat({{0x01}, Zeros(3), Be(0x100000000ull, 8)})},
  };
  for (const auto &c : cases) {
    SFmp4TrunSample sample{1001, 10, kFmp4KeySampleFlags};
    SFmp4TrackFragment fragment;
    fragment.default_sample_duration = 1001;
    fragment.base_media_decode_time = c.time;
    // The fragment refers to the sample by address, so the sample must live until the 'moof' is
    // written.
    fragment.samples = &sample;
    fragment.sample_count = 1;
    CFmp4BoxWriter moof;
    Fmp4WriteMoof(7, &fragment, 1, moof);
    const Bytes bytes(moof.Data(), moof.Data() + moof.Size());
    EXPECT_EQ(Find(bytes, "moof/traf/tfdt"), c.payload);
    EXPECT_EQ(Find(bytes, "moof/mfhd"), Cat({Zeros(4), Be(7, 4)}));
    // The flags say that offsets count from the start of the 'moof' and that a default sample
    // duration follows. The track ID is 1 without being set here, so that is the fragment's
    // default.
    EXPECT_EQ(Find(bytes, "moof/traf/tfhd"), Cat({{0x00, 0x02, 0x00, 0x08}, Be(1, 4), Be(1001, 4)}));
    // data_offset: the 'moof' and the 'mdat' header.
    EXPECT_EQ(Find(bytes, "moof/traf/trun"),
              Cat({{0x00, 0x00, 0x0F, 0x01}, Be(1, 4), Be(moof.Size() + 8, 4), Be(1001, 4), Be(10, 4),
                   Be(kFmp4KeySampleFlags, 4), Zeros(4)}));
  }
}

// 'mdhd' scales with the factor; the fragments keep counting in
// 1/numerator with the denominator as duration.
TEST_F(Fmp4BoxesTest, VideoTimescaleWithAndWithoutFactor) {
  // A factor of 0 leaves the timescale at 30000, a factor of 2 doubles it to 60000. The checks on
  // the fragment below don't depend on the factor.
  for (double factor : {0.0, 2.0}) {
    SCOPED_TRACE(factor);
    SFmp4VideoStreamState state;
    const Bytes avc = AvcPrivate();
    state.track = VideoTrack(avc);
    state.time_scale_factor = factor;
    state.codec_private.Assign(avc.data(), avc.size());
    CTarget target;
    target.tracks.push_back(&state.Track());
    // Sample times count in units of 100 ns, so 10000000 is one second, which becomes 30000 in the
    // 'tfdt'.
    auto sample = MakeSample(Cat({StartCode(), H264Idr()}), 10000000);
    Fmp4WriteVideoFragment(state, sample, target);
    // The first video sample causes two writes: the initialization segment, then the fragment
    // itself.
    ASSERT_EQ(target.writes.size(), 2u);
    // 0x55C4 is the packed language code "und", five bits per letter.
    EXPECT_EQ(Find(target.writes[0].bytes, "moov/trak/mdia/mdhd"),
              Cat({Zeros(12), Be(factor > 0 ? 60000 : 30000, 4), Zeros(4), Be(0x55C4, 2), Zeros(2)}));
    const Bytes &fragment = target.writes[1].bytes;
    EXPECT_EQ(Find(fragment, "moof/traf/tfdt"), Cat({Zeros(4), Be(30000, 4)}));
    EXPECT_EQ(Find(fragment, "moof/traf/tfhd"), Cat({{0x00, 0x02, 0x00, 0x08}, Be(1, 4), Be(1001, 4)}));
    const Bytes trun = Find(fragment, "moof/traf/trun");
    // 12 bytes of flags, count and data offset plus 16 for the single sample; its duration
    // therefore starts at offset 12.
    ASSERT_EQ(trun.size(), 28u);
    EXPECT_EQ(Bytes(trun.begin() + 12, trun.begin() + 16), Be(1001, 4));
  }
}

TEST_F(Fmp4BoxesTest, InterleavedFragmentOfVideoAndAac) {
  const Bytes avc = AvcPrivate();
  const SFmp4Track video = VideoTrack(avc, 1);
  const SFmp4Track audio = AudioTrack(2);
  const Bytes frame = Cat({StartCode(), {0x09, 0xF0}, StartCode(), H264Idr()});
  auto v0 = MakeSample(frame, 0);
  // One byte longer than the first frame, so sizes and offsets that mix up the two samples show
  // up.
  auto v1 = MakeSample(Cat({frame, {0x11}}), 333667);
  // Clearing the clean point marks the frame as not a key frame, which appears as the sample flags
  // 0x00010000.
  v1->SetUINT32(MFSampleExtension_CleanPoint, 0);
  const Bytes aac(20, 0x21);
  // 213333 units of 100 ns are 1024 samples at 48 kHz, the length of one AAC frame.
  auto a0 = MakeSample(aac, 0, 213333);
  auto a1 = MakeSample(aac, 213333, 213333);
  IMFSample *video_samples[] = {v0, v1};
  IMFSample *audio_samples[] = {a0, a1};
  // The order of this list is the order of the 'traf' boxes and of the data in the 'mdat'.
  const SFmp4InterleavedTrack tracks[] = {{&video, video_samples, 2}, {&audio, audio_samples, 2}};
  CTarget target;
  Fmp4WriteInterleavedFragment(tracks, 2, 426666, target);

  ASSERT_EQ(target.writes.size(), 1u);
  const auto &w = target.writes[0];
  EXPECT_EQ(w.flags, kWriteFlagData);
  EXPECT_EQ(w.first_time, 426666);
  EXPECT_EQ(w.second_time, 426666);
  EXPECT_FALSE(w.has_sample);
  EXPECT_EQ(target.counter, 2u);
  ASSERT_EQ(w.span_sizes.size(), 2u);
  // The single write consists of two spans, the 'moof' first; its size is also the base of the
  // data offsets below.
  const Bytes moof(w.bytes.begin(), w.bytes.begin() + static_cast<std::ptrdiff_t>(w.span_sizes[0]));
  EXPECT_EQ(Count(Find(moof, "moof"), "traf"), 2u);

  // Video: length-prefixed units, nothing added; flags 0 / 0x00010000.
  const std::size_t v0_size = 4 + 2 + 4 + H264Idr().size();
  const Bytes video_trun = Find(Find(moof, "moof/traf", 0), "trun");
  EXPECT_EQ(video_trun, Cat({{0x00, 0x00, 0x0F, 0x01}, Be(2, 4), Be(w.span_sizes[0] + 8, 4), Be(1001, 4),
                             Be(v0_size, 4), Zeros(8), Be(1001, 4), Be(v0_size + 1, 4), Be(0x00010000, 4),
                             Zeros(4)}));
  // Audio: no default duration, per-sample durations in 1/48000, and the
  // data offset larger by the video bytes.
  const Bytes audio_traf = Find(moof, "moof/traf", 1);
  EXPECT_EQ(Find(audio_traf, "tfhd"), Cat({{0x00, 0x02, 0x00, 0x00}, Be(2, 4)}));
  EXPECT_EQ(Find(audio_traf, "tfdt"), Zeros(8));
  // These flags lack the bit for composition offsets, so an audio sample takes 12 bytes where a
  // video sample takes 16. The offset skips the 'moof', the 8-byte 'mdat' header and both video
  // frames, v0_size and v0_size + 1.
  EXPECT_EQ(Find(audio_traf, "trun"), Cat({{0x00, 0x00, 0x07, 0x01}, Be(2, 4),
                                            Be(w.span_sizes[0] + 8 + 2 * v0_size + 1, 4), Be(1024, 4), Be(20, 4),
                                            Zeros(4), Be(1024, 4), Be(20, 4), Zeros(4)}));
  const Bytes mdat(w.bytes.begin() + static_cast<std::ptrdiff_t>(w.span_sizes[0]), w.bytes.end());
  // The total is the header, both video frames and 2 * 20 = 40 bytes of audio. AAC frames are
  // stored as they are, without a length prefix.
  EXPECT_EQ(mdat, Cat({Be(8 + 2 * v0_size + 1 + 40, 4), Text("mdat"), Be(2, 4), {0x09, 0xF0},
                       Be(H264Idr().size(), 4), H264Idr(), Be(2, 4), {0x09, 0xF0},
                       Be(H264Idr().size() + 1, 4), H264Idr(), {0x11}, aac, aac}));
}

// AAC samples wait for the video's first fragment and then go out in
// arrival order; an audio-only sink writes the initialization segment with
// its first sample.
TEST_F(Fmp4BoxesTest, AacFragmentsHeldBackUntilTheVideoWrote) {
  SFmp4AacStreamState state;
  state.track = AudioTrack(2);
  state.tick_time = 1000;
  state.adjustment_time = 500;
  CTarget target;
  // Announces a video stream that hasn't written yet, which is what makes the first audio sample
  // wait.
  target.video_streams = 1;
  auto first = MakeSample(Bytes(8, 0x21), 11000, 213333);
  auto second = MakeSample(Bytes(9, 0x22), 224333, 213333);
  Fmp4WriteAacFragment(state, first, target);
  EXPECT_TRUE(target.writes.empty());
  target.counter = 2;  // the video stream wrote the initialization segment and a fragment
  Fmp4WriteAacFragment(state, second, target);
  // The second call writes the held-back sample and then its own, one fragment each, and empties
  // the queue.
  ASSERT_EQ(target.writes.size(), 2u);
  EXPECT_TRUE(state.held_back.empty());
  // Rebased on the tick once, then adjusted: 11000 - 1000 + 500.
  EXPECT_EQ(target.writes[0].first_time, 10500);
  // The same shift applies to the later sample: 224333 - 1000 + 500 = 223833.
  EXPECT_EQ(target.writes[1].first_time, 223833);
  // The sequence number is the counter at the time of the write: 2 as set above, then 3.
  EXPECT_EQ(Find(target.writes[0].bytes, "moof/mfhd"), Cat({Zeros(4), Be(2, 4)}));
  EXPECT_EQ(Find(target.writes[1].bytes, "moof/mfhd"), Cat({Zeros(4), Be(3, 4)}));
  EXPECT_EQ(Find(target.writes[0].bytes, "moof/traf/tfhd"), Cat({{0x00, 0x02, 0x00, 0x08}, Be(2, 4), Be(1024, 4)}));
  // 223833 units of 100 ns are 1074.4 ticks at 48 kHz, written as 1074. The duration of 213333 is
  // 1023.998 ticks and is written as 1024, so plain truncation wouldn't meet both expectations.
  EXPECT_EQ(Find(target.writes[1].bytes, "moof/traf/tfdt"), Cat({Zeros(4), Be(1074, 4)}));
  EXPECT_EQ(Find(target.writes[1].bytes, "mdat"), Bytes(9, 0x22));
  EXPECT_EQ(target.writes[0].flags, kWriteFlagData | kWriteFlagKeyFrame);

  SFmp4AacStreamState alone;
  alone.track = AudioTrack(1);
  CTarget audio_only;
  // With no video stream to wait for, nothing is held back, and this stream has to write the
  // initialization segment itself.
  audio_only.video_streams = 0;
  audio_only.tracks.push_back(&alone.track);
  Fmp4WriteAacFragment(alone, MakeSample(Bytes(8, 0x21), 0, 213333), audio_only);
  ASSERT_EQ(audio_only.writes.size(), 2u);
  EXPECT_EQ(Boxes(audio_only.writes[0].bytes)[0].type, "ftyp");
  EXPECT_EQ(Find(audio_only.writes[0].bytes, "moov/mvhd").size(), 100u);

  // A sample without a duration fails and writes nothing.
  const std::size_t before = audio_only.writes.size();
  // MakeSample gets no duration here. The segment is already out, so a write of any kind would
  // change the count compared below.
  EXPECT_TRUE(FAILED(Thrown([&] { Fmp4WriteAacFragment(alone, MakeSample(Bytes(8, 0x21), 0), audio_only); })));
  EXPECT_EQ(audio_only.writes.size(), before);
}

}  // namespace
