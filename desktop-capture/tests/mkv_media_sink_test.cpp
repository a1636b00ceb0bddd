// The WebM sink: its refusals and states, the Opus track it describes, the
// frames its samples become, the end of the segment (Cues, once), and a
// 1 kHz tone encoded with libopus that mkvinfo, mediainfo and ffmpeg read
// back from what reached the byte stream.
#include <gtest/gtest.h>

#include <opus.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "DesktopCapture/MkvMediaSink.h"
#include "RecordingByteStream.h"
#include "engine_fixture.h"
#include "fmp4_samples_fixture.h"

using namespace DesktopCapture;
using fmp4_fixture::Bytes;
using test_support::CRecordingByteStream;

namespace {

// Takes the sink through its life as a topology would: attach a byte stream, add an Opus stream
// sink, start the clock, send samples, then stop or shut down. The order counts, as the sink
// refuses streams and a start without a byte stream, and samples outside a run. What it writes
// collects in a recording byte stream, and CWebmReader turns those bytes back into frames and
// track data to compare with the samples sent. The last test encodes a tone, gives the result to
// whichever outside tools are installed and measures the frequency that comes back.
CComPtr<IMFMediaType> AudioType(const GUID &subtype, UINT32 channels = 2, UINT32 rate = 48000) {
  CComPtr<IMFMediaType> type;
  EXPECT_EQ(MFCreateMediaType(&type), S_OK);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
  type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
  return type;
}

// ---- reading the WebM stream back ----

constexpr std::uint32_t kEbml = 0x1A45DFA3;
// Ids are written as they stand in the stream, with their length marker: 0xAE takes one byte,
// 0x63A2 two and this one four. Header therefore reads ids without stripping the marker.
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTimecodeScale = 0x2AD7B1;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kCodecId = 0x86;
constexpr std::uint32_t kCodecPrivate = 0x63A2;
constexpr std::uint32_t kAudio = 0xE1;
constexpr std::uint32_t kSamplingFrequency = 0xB5;
constexpr std::uint32_t kChannels = 0x9F;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kTimecode = 0xE7;
constexpr std::uint32_t kSimpleBlock = 0xA3;
constexpr std::uint32_t kBlockGroup = 0xA0;
constexpr std::uint32_t kBlock = 0xA1;
constexpr std::uint32_t kBlockDuration = 0x9B;
constexpr std::uint32_t kReferenceBlock = 0xFB;
constexpr std::uint32_t kCues = 0x1C53BB6B;

struct SFrame {
  std::uint64_t track = 0;
  std::int64_t time_ns = 0;
  bool key = false;
  // Empty when the stream gives no duration, which is not the same as a duration of 0. A
  // SimpleBlock has no place for one.
  std::optional<std::uint64_t> duration_ns;
  // The payload alone, without the block's own four header bytes.
  std::size_t size = 0;
};

struct SWebm {
  // Counted rather than flagged, so that a second header in the same bytes would show.
  int ebml_headers = 0;
  int tracks = 0;
  std::string codec_id;
  Bytes codec_private;
  double sampling_frequency = 0;
  std::uint64_t channels = 0;
  int clusters = 0;
  std::vector<SFrame> frames;
  bool cues = false;
  bool cues_after_frames = false;  // and no frame after them
};

// The elements of a live stream (the segment's and the clusters' sizes
// unknown), read flat: the masters are entered, everything else skipped;
// nullopt when the bytes do not parse.
class CWebmReader {
 public:
  // Keeps a reference, so the bytes must outlive the reader.
  explicit CWebmReader(const Bytes &bytes) : b_(bytes) {}

  std::optional<SWebm> Read() {
    SWebm out;
    // A tick is 1,000,000 ns, or 1 ms, unless the stream has a TimecodeScale element. Block times
    // are converted as they are read, so that element has to come before the clusters.
    std::uint64_t scale = 1'000'000;
    std::uint64_t cluster_time = 0;
    std::size_t frames_before_cues = 0;
    std::size_t at = 0;
    // Header moves `at` to the payload. A master is entered by simply going on from there, while
    // any other element is handled and then jumped over to its end. No stack of open elements is
    // needed, so the unknown sizes of a live stream do no harm.
    while (at < b_.size()) {
      std::uint32_t id = 0;
      std::optional<std::uint64_t> size;
      if (!Header(at, id, size)) return std::nullopt;
      const bool master = id == kEbml || id == kSegment || id == kInfo || id == kTracks || id == kTrackEntry ||
                          id == kAudio || id == kCluster;
      if (id == kEbml) ++out.ebml_headers;
      if (master) {
        if (id == kTrackEntry) ++out.tracks;
        if (id == kCluster) ++out.clusters;
        // The EBML header's children are of no interest.
        if (id == kEbml && size) at += *size;
        continue;
      }
      // An unknown size is acceptable for the masters entered above; anything else needs a size to
      // be skipped, and it must fit in the bytes that are left.
      if (!size || at + *size > b_.size()) return std::nullopt;
      const std::size_t end = at + *size;
      switch (id) {
        case kTimecodeScale: scale = Unsigned(at, end); break;
        case kCodecId: out.codec_id.assign(b_.begin() + static_cast<long>(at), b_.begin() + static_cast<long>(end)); break;
        case kCodecPrivate: out.codec_private.assign(b_.begin() + static_cast<long>(at), b_.begin() + static_cast<long>(end)); break;
        case kSamplingFrequency: out.sampling_frequency = Float(at, end); break;
        case kChannels: out.channels = Unsigned(at, end); break;
        case kTimecode: cluster_time = Unsigned(at, end); break;
        case kSimpleBlock: {
          std::optional<SFrame> frame = Block(at, end, cluster_time, scale);
          if (!frame) return std::nullopt;
          // The flags are the fourth byte of the payload, after the track number and the two time
          // bytes, and the top bit marks a key frame. Block has already checked that four bytes
          // are there.
          frame->key = (b_[at + 3] & 0x80) != 0;
          out.frames.push_back(*frame);
          break;
        }
        case kBlockGroup: {
          std::optional<SFrame> frame;
          bool referenced = false;
          std::optional<std::uint64_t> duration;
          // The children may come in any order, so they are gathered first and the frame is
          // completed after the loop.
          for (std::size_t child = at; child < end;) {
            std::uint32_t child_id = 0;
            std::optional<std::uint64_t> child_size;
            if (!Header(child, child_id, child_size) || !child_size || child + *child_size > end) return std::nullopt;
            if (child_id == kBlock) frame = Block(child, child + *child_size, cluster_time, scale);
            // Stored in ticks like the times: 20 ticks at the default scale are 20,000,000 ns.
            if (child_id == kBlockDuration) duration = Unsigned(child, child + *child_size) * scale;
            if (child_id == kReferenceBlock) referenced = true;
            child += *child_size;
          }
          if (!frame) return std::nullopt;
          // A block inside a group has no key flag of its own; it counts as a key frame when it
          // refers to no other block.
          frame->key = !referenced;
          frame->duration_ns = duration;
          out.frames.push_back(*frame);
          break;
        }
        case kCues:
          out.cues = true;
          // Remembers how many frames came before the Cues. A frame after them makes the final
          // count larger, and the comparison at the end of Read then fails.
          frames_before_cues = out.frames.size();
          break;
        default: break;
      }
      at = end;
    }
    out.cues_after_frames = out.cues && !out.frames.empty() && frames_before_cues == out.frames.size();
    return out;
  }

 private:
  // An element's id and size (nullopt: unknown); `at` moves to its payload.
  bool Header(std::size_t &at, std::uint32_t &id, std::optional<std::uint64_t> &size) {
    int length = 0;
    std::uint64_t value = 0;
    // The marker stays in, so the value can be compared with the constants above. Ids longer than
    // four bytes are taken as a parse error.
    if (!Vint(at, length, value, false) || length > 4) return false;
    id = static_cast<std::uint32_t>(value);
    if (!Vint(at, length, value, true)) return false;
    // A size with all its value bits set means unknown. In one byte that is 0xFF, which is 0x7F
    // without the marker and equals (1 << 7) - 1.
    const bool unknown = value == (std::uint64_t{1} << (7 * length)) - 1;
    size = unknown ? std::nullopt : std::optional<std::uint64_t>(value);
    return true;
  }
  // Reads a number whose first byte tells its length by the position of the highest set bit. For
  // 0x42 0x86 that bit is 0x40, so the length is 2; the value is 0x4286 with the marker and 0x0286
  // without. `at` moves only on success.
  bool Vint(std::size_t &at, int &length, std::uint64_t &value, bool strip_marker) {
    // A zero byte has no marker bit, and the loop that looks for one would not end.
    if (at >= b_.size() || b_[at] == 0) return false;
    length = 1;
    while ((b_[at] & (0x80 >> (length - 1))) == 0) ++length;
    // The whole number must be present before its remaining bytes are read.
    if (at + static_cast<std::size_t>(length) > b_.size()) return false;
    value = strip_marker ? b_[at] & (0xFF >> length) : b_[at];
    for (int i = 1; i < length; ++i) value = (value << 8) | b_[at + static_cast<std::size_t>(i)];
    at += static_cast<std::size_t>(length);
    return true;
  }
  std::uint64_t Unsigned(std::size_t at, std::size_t end) const {
    std::uint64_t value = 0;
    // Big-endian; an empty element gives 0.
    for (; at < end; ++at) value = (value << 8) | b_[at];
    return value;
  }
  double Float(std::size_t at, std::size_t end) const {
    const std::uint64_t bits = Unsigned(at, end);
    // A float comes in 4 or 8 bytes. The short form is narrowed to 32 bits first, so that the copy
    // takes the right half of the value whatever the byte order of the machine.
    if (end - at == 4) {
      float f = 0;
      const auto narrow = static_cast<std::uint32_t>(bits);
      std::memcpy(&f, &narrow, 4);
      return f;
    }
    double d = 0;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  std::optional<SFrame> Block(std::size_t at, std::size_t end, std::uint64_t cluster_time, std::uint64_t scale) {
    // Accepts a track number of one byte from 1 up: 0x81 is track 1. Smaller values are track 0 or
    // the start of a longer number, and both are refused.
    if (end - at < 4 || b_[at] < 0x81) return std::nullopt;
    SFrame frame;
    frame.track = b_[at] & 0x7F;
    // The time is signed and relative to the cluster's, so a block may lie before its cluster's
    // time: 0xFF 0xFE is -2 ticks.
    const auto relative = static_cast<std::int16_t>((b_[at + 1] << 8) | b_[at + 2]);
    // Wrapping, not overflowing, for a stream whose times went wrong.
    frame.time_ns = static_cast<std::int64_t>((cluster_time + static_cast<std::uint64_t>(relative)) * scale);
    frame.size = end - at - 4;
    return frame;
  }

  const Bytes &b_;
};

SWebm ReadWebm(const Bytes &bytes) {
  std::optional<SWebm> webm = CWebmReader(bytes).Read();
  EXPECT_TRUE(webm) << "the stream does not parse (" << bytes.size() << " bytes)";
  // After a parse failure the caller gets an empty result, so its own expectations fail in the
  // ordinary way instead of reading a missing value.
  return webm.value_or(SWebm{});
}

// ---- the fixture ----

class MkvSink : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    Renew();
  }
  void TearDown() override {
    Release();
    Engine::TearDown();
  }
  void Release() {
    // The result is ignored because a test may have shut the sink down already. On the first Renew
    // there is no sink yet.
    if (sink_) (void)sink_->Shutdown();
    stream_.Release();
    sink_.Release();
    byte_stream_.Release();
  }
  // A new sink and byte stream, for a table's next row.
  void Renew() {
    Release();
    CComObject<CMkvMediaSink> *sink = nullptr;
    ASSERT_EQ(CMkvMediaSink::CreateInstance(&sink), S_OK);
    // A new object starts without references, and this assignment takes the first.
    sink_ = sink;
    CComObject<CRecordingByteStream> *stream = nullptr;
    ASSERT_EQ(CComObject<CRecordingByteStream>::CreateInstance(&stream), S_OK);
    byte_stream_ = stream;
  }

  // The byte stream attached through the interface the topology uses.
  void Attach() {
    CComPtr<IMediaSinkByteStream> attach;
    ASSERT_EQ(sink_->QueryInterface(IID_IMediaSinkByteStream, reinterpret_cast<void **>(&attach)), S_OK);
    ASSERT_EQ(attach->AttachByteStream(static_cast<IMFByteStream *>(byte_stream_)), S_OK);
  }
  // Adds the stream under id 0 with the byte stream attached first, since the sink refuses streams
  // without one.
  void AddOpus(UINT32 channels = 2, UINT32 rate = 48000) {
    Attach();
    ASSERT_EQ(sink_->AddStreamSink(0, AudioType(MFAudioFormat_Opus, channels, rate), &stream_), S_OK);
  }
  // Discards the events of the start itself, so that a later call of Events shows what the test's
  // own steps have caused.
  void Start() {
    ASSERT_EQ(sink_->OnClockStart(0, 0), S_OK);
    (void)Events(stream_);
  }

  static std::vector<MediaEventType> Events(IMFStreamSink *stream) {
    std::vector<MediaEventType> out;
    for (;;) {
      CComPtr<IMFMediaEvent> event;
      // Does not wait: the first answer other than S_OK, normally that no event is available, ends
      // the list. Reading removes the events, so a second call starts empty.
      if (stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event) != S_OK) return out;
      MediaEventType type = MEUnknown;
      event->GetType(&type);
      out.push_back(type);
    }
  }

  CComPtr<CComObject<CMkvMediaSink>> sink_;
  CComPtr<CComObject<CRecordingByteStream>> byte_stream_;
  CComPtr<IMFStreamSink> stream_;
};

const Bytes kPacket = {0xFC, 0xFF, 0xFE};  // a short Opus packet

TEST_F(MkvSink, ProtocolRefusals) {
  CComPtr<IMFStreamSink> stream;
  const CComPtr<IMFMediaType> opus = AudioType(MFAudioFormat_Opus);
  EXPECT_EQ(sink_->AddStreamSink(0, opus, &stream), MF_E_NOT_INITIALIZED) << "no byte stream yet";
  EXPECT_EQ(sink_->OnClockStart(0, 0), MF_E_NOT_INITIALIZED);
  EXPECT_EQ(sink_->AttachByteStream(nullptr), E_NOINTERFACE);
  EXPECT_EQ(sink_->AttachByteStream(opus), E_NOINTERFACE) << "not a byte stream";
  Attach();

  CComPtr<IMFMediaType> no_subtype;
  ASSERT_EQ(MFCreateMediaType(&no_subtype), S_OK);
  const std::vector<CComPtr<IMFMediaType>> refused = {AudioType(MFAudioFormat_AAC), AudioType(MFAudioFormat_PCM),
                                                      no_subtype};
  // Two other audio formats and a type without a subtype all get the same refusal.
  for (const CComPtr<IMFMediaType> &type : refused) {
    EXPECT_EQ(sink_->AddStreamSink(0, type, &stream), MF_E_INVALIDMEDIATYPE);
  }
  EXPECT_EQ(sink_->AddStreamSink(0, nullptr, &stream), E_NOTIMPL);
  EXPECT_EQ(sink_->AddStreamSink(0, opus, nullptr), E_POINTER);
  // The id 3 differs from the index 0, so a lookup that confused the two would succeed below where
  // it has to fail.
  ASSERT_EQ(sink_->AddStreamSink(3, opus, &stream_), S_OK);
  EXPECT_EQ(sink_->AddStreamSink(3, opus, &stream), MF_E_STREAMSINK_EXISTS);

  DWORD value = 0;
  EXPECT_EQ(sink_->GetCharacteristics(&value), S_OK);
  EXPECT_EQ(value, MEDIASINK_RATELESS);
  EXPECT_EQ(sink_->GetStreamSinkCount(&value), S_OK);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(sink_->GetStreamSinkByIndex(1, &stream), MF_E_INVALIDINDEX);
  EXPECT_EQ(sink_->GetStreamSinkById(0, &stream), MF_E_INVALIDSTREAMNUMBER);
  EXPECT_EQ(sink_->RemoveStreamSink(0), MF_E_INVALIDSTREAMNUMBER);
  CComPtr<IMFStreamSink> by_id;
  EXPECT_EQ(sink_->GetStreamSinkById(3, &by_id), S_OK);
  EXPECT_EQ(by_id.p, stream_.p);
  EXPECT_EQ(stream_->GetIdentifier(&value), S_OK);
  EXPECT_EQ(value, 3u);
  CComPtr<IMFMediaSink> owner;
  EXPECT_EQ(stream_->GetMediaSink(&owner), S_OK);
  // Compared as IMFMediaSink pointers, since the address of an interface inside an object may
  // differ from that of the object.
  EXPECT_EQ(owner.p, static_cast<IMFMediaSink *>(sink_));
  CComPtr<IMFMediaTypeHandler> handler;
  ASSERT_EQ(stream_->GetMediaTypeHandler(&handler), S_OK);
  // The handler accepts the type the stream was added with and nothing looser: mono Opus is
  // refused on a stereo stream.
  EXPECT_EQ(handler->IsMediaTypeSupported(AudioType(MFAudioFormat_Opus, 1), nullptr), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(handler->IsMediaTypeSupported(opus, nullptr), S_OK);

  CComPtr<IMFPresentationClock> clock;
  ASSERT_EQ(MFCreatePresentationClock(&clock), S_OK);
  EXPECT_EQ(sink_->SetPresentationClock(clock), S_OK);
  // Setting the same clock again changes nothing and says so with S_FALSE.
  EXPECT_EQ(sink_->SetPresentationClock(clock), S_FALSE);
  CComPtr<IMFPresentationClock> got;
  EXPECT_EQ(sink_->GetPresentationClock(&got), S_OK);
  EXPECT_EQ(got.p, clock.p);
  // CComPtr expects to be empty when its address is taken for the next call.
  got.Release();
  EXPECT_EQ(sink_->SetPresentationClock(nullptr), S_OK);
  EXPECT_EQ(sink_->GetPresentationClock(&got), MF_E_NO_CLOCK);
  (void)MFShutdownObject(clock);

  // Samples: none, and none outside a run (nothing to add them to).
  EXPECT_EQ(stream_->ProcessSample(nullptr), E_INVALIDARG);
  EXPECT_EQ(stream_->ProcessSample(fmp4_fixture::Sample(kPacket, 0, 200'000)), MF_E_INVALIDREQUEST);
  // Up to here there has been no run, so neither the setup nor the refused samples may have
  // written a byte.
  EXPECT_EQ(byte_stream_->Count(), 0u);

  // The class identifier answers the sink itself.
  CComPtr<IUnknown> native;
  // Asking for the class identifier as if it were an interface returns the object's IMFMediaSink
  // pointer.
  EXPECT_EQ(sink_->QueryInterface(CLSID_MkvMediaSink, reinterpret_cast<void **>(&native)), S_OK);
  EXPECT_EQ(native.p, static_cast<IMFMediaSink *>(sink_));
}

TEST_F(MkvSink, RemovedAndShutDownStreamSinksAnswerTheirState) {
  AddOpus();
  CComPtr<IMFStreamSink> second;
  ASSERT_EQ(sink_->AddStreamSink(1, AudioType(MFAudioFormat_Opus), &second), S_OK);
  ASSERT_EQ(sink_->RemoveStreamSink(0), S_OK);
  DWORD count = 0;
  EXPECT_EQ(sink_->GetStreamSinkCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  CComPtr<IMFStreamSink> first;
  EXPECT_EQ(sink_->GetStreamSinkByIndex(0, &first), S_OK);
  EXPECT_EQ(first.p, second.p) << "later entries close up";

  PROPVARIANT context;
  PropVariantInit(&context);
  // One table for two states: the calls go first to the removed stream sink, then to the one that
  // was still in place when the sink shut down, and the two states must give different errors.
  const std::vector<std::pair<const char *, std::function<HRESULT(IMFStreamSink *)>>> stream_calls = {
      {"GetIdentifier", [](IMFStreamSink *s) { DWORD id = 0; return s->GetIdentifier(&id); }},
      {"GetMediaSink", [](IMFStreamSink *s) { CComPtr<IMFMediaSink> m; return s->GetMediaSink(&m); }},
      {"GetMediaTypeHandler", [](IMFStreamSink *s) { CComPtr<IMFMediaTypeHandler> h; return s->GetMediaTypeHandler(&h); }},
      {"ProcessSample", [](IMFStreamSink *s) { return s->ProcessSample(fmp4_fixture::Sample(kPacket, 0, 0)); }},
      {"PlaceMarker", [&](IMFStreamSink *s) { return s->PlaceMarker(MFSTREAMSINK_MARKER_DEFAULT, nullptr, &context); }},
      {"Flush", [](IMFStreamSink *s) { return s->Flush(); }},
      {"GetEvent", [](IMFStreamSink *s) { CComPtr<IMFMediaEvent> e; return s->GetEvent(MF_EVENT_FLAG_NO_WAIT, &e); }},
  };
  for (const auto &[name, call] : stream_calls) EXPECT_EQ(call(stream_), MF_E_STREAMSINK_REMOVED) << name;

  ASSERT_EQ(sink_->Shutdown(), S_OK);
  for (const auto &[name, call] : stream_calls) EXPECT_EQ(call(second), MF_E_SHUTDOWN) << name;
  CComPtr<IMFStreamSink> stream;
  CComPtr<IMFPresentationClock> clock;
  // Shutdown is in the list as well: a second one is an error like any other call.
  const std::vector<std::pair<const char *, std::function<HRESULT()>>> sink_calls = {
      {"GetCharacteristics", [&] { DWORD c = 0; return sink_->GetCharacteristics(&c); }},
      {"AddStreamSink", [&] { return sink_->AddStreamSink(2, AudioType(MFAudioFormat_Opus), &stream); }},
      {"RemoveStreamSink", [&] { return sink_->RemoveStreamSink(1); }},
      {"GetStreamSinkCount", [&] { DWORD c = 0; return sink_->GetStreamSinkCount(&c); }},
      {"GetStreamSinkByIndex", [&] { return sink_->GetStreamSinkByIndex(0, &stream); }},
      {"GetStreamSinkById", [&] { return sink_->GetStreamSinkById(1, &stream); }},
      {"SetPresentationClock", [&] { return sink_->SetPresentationClock(nullptr); }},
      {"GetPresentationClock", [&] { return sink_->GetPresentationClock(&clock); }},
      {"OnClockStart", [&] { return sink_->OnClockStart(0, 0); }},
      {"OnClockStop", [&] { return sink_->OnClockStop(0); }},
      {"OnClockPause", [&] { return sink_->OnClockPause(0); }},
      {"OnClockRestart", [&] { return sink_->OnClockRestart(0); }},
      {"OnClockSetRate", [&] { return sink_->OnClockSetRate(0, 1.0f); }},
      {"Shutdown", [&] { return sink_->Shutdown(); }},
  };
  for (const auto &[name, call] : sink_calls) EXPECT_EQ(call(), MF_E_SHUTDOWN) << name;
}

TEST_F(MkvSink, ClockStatesBecomeStreamEvents) {
  AddOpus();
  ASSERT_EQ(sink_->OnClockStart(0, 0), S_OK);
  // Two samples are requested at the start and one more for a sample processed, so two requests
  // stay open while samples flow.
  EXPECT_EQ(Events(stream_),
            (std::vector<MediaEventType>{MEStreamSinkStarted, MEStreamSinkRequestSample, MEStreamSinkRequestSample}));
  EXPECT_EQ(stream_->ProcessSample(fmp4_fixture::Sample(kPacket, 0, 200'000)), S_OK);
  PROPVARIANT context;
  PropVariantInit(&context);
  EXPECT_EQ(stream_->PlaceMarker(MFSTREAMSINK_MARKER_ENDOFSEGMENT, nullptr, &context), S_OK);
  EXPECT_EQ(stream_->Flush(), S_OK);
  EXPECT_EQ(sink_->OnClockPause(0), S_OK);
  EXPECT_EQ(sink_->OnClockRestart(0), S_OK);
  EXPECT_EQ(sink_->OnClockSetRate(0, 2.0f), S_OK);
  EXPECT_EQ(sink_->OnClockStop(0), S_OK);
  // In order: a request for the processed sample, the marker, the pause, the restart and the stop.
  // Flush and the rate change cause no event, and the restart asks for no new samples.
  EXPECT_EQ(Events(stream_), (std::vector<MediaEventType>{MEStreamSinkRequestSample, MEStreamSinkMarker,
                                                           MEStreamSinkPaused, MEStreamSinkStarted,
                                                           MEStreamSinkStopped}));
}

// The track: A_OPUS with the OpusHead of the stream's type, in the bytes
// that reached the byte stream.
TEST_F(MkvSink, OpusTrackAndCodecPrivate) {
  struct SCase {
    UINT32 channels;
    UINT32 rate;
    Bytes head;
  };
  // Rows with different channel counts and rates, so a codec header with fixed contents would fail
  // one of them.
  const SCase cases[] = {
      {2, 48000, {0x4F, 0x70, 0x75, 0x73, 0x48, 0x65, 0x61, 0x64, 0x01, 0x02, 0x00, 0x00, 0x80, 0xBB, 0x00, 0x00,
                  0x00, 0x00, 0x00, 0x00}},
      {1, 16000, {0x4F, 0x70, 0x75, 0x73, 0x48, 0x65, 0x61, 0x64, 0x01, 0x01, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00,
                  0x00, 0x00, 0x00, 0x00}},
  };
  for (const SCase &c : cases) {
    SCOPED_TRACE(c.channels);
    // A new sink and an empty byte stream per row; otherwise the second row would read the first
    // one's header as well.
    Renew();
    AddOpus(c.channels, c.rate);
    Start();
    ASSERT_EQ(stream_->ProcessSample(fmp4_fixture::Sample(kPacket, 0, 200'000)), S_OK);
    // Read while the segment is still open: the header and the track must have arrived by the
    // first sample, not at the end.
    const SWebm webm = ReadWebm(byte_stream_->Joined());
    EXPECT_EQ(webm.ebml_headers, 1);
    EXPECT_EQ(webm.tracks, 1);
    EXPECT_EQ(webm.codec_id, "A_OPUS");
    EXPECT_EQ(webm.codec_private, c.head);
    EXPECT_EQ(webm.sampling_frequency, c.rate);
    EXPECT_EQ(webm.channels, c.channels);
  }
}

// Sample times and durations (100 ns) become frame times and durations
// (ns); every frame is a key frame of the track, written with its sample.
TEST_F(MkvSink, SamplesBecomeKeyFrames) {
  AddOpus();
  Start();
  struct SCase {
    LONGLONG time;
    LONGLONG duration;  // 0: none
    std::optional<std::uint64_t> duration_ns;
  };
  // Media Foundation counts in units of 100 ns, so 200,000 is 20 ms, or 20,000,000 ns. The middle
  // row has no duration, and its frame must have none either, not one of 0.
  const SCase cases[] = {
      {200'000, 200'000, 20'000'000},
      {400'000, 0, std::nullopt},
      {600'000, 100'000, 10'000'000},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(stream_->ProcessSample(fmp4_fixture::Sample(kPacket, cases[i].time, cases[i].duration)), S_OK);
    // Parses the whole stream again after each sample, so a frame held back until the next one
    // would be caught.
    EXPECT_EQ(ReadWebm(byte_stream_->Joined()).frames.size(), i + 1) << "the frame is out with its sample";
  }
  const SWebm webm = ReadWebm(byte_stream_->Joined());
  ASSERT_EQ(webm.frames.size(), std::size(cases));
  for (std::size_t i = 0; i < webm.frames.size(); ++i) {
    SCOPED_TRACE(i);
    // The track number in the stream is 1, although the stream sink's id is 0.
    EXPECT_EQ(webm.frames[i].track, 1u);
    EXPECT_EQ(webm.frames[i].time_ns, cases[i].time * 100);
    EXPECT_TRUE(webm.frames[i].key);
    EXPECT_EQ(webm.frames[i].duration_ns, cases[i].duration_ns);
    EXPECT_EQ(webm.frames[i].size, kPacket.size());
  }
}

// Samples that cannot be written fail alone: the stream goes on with the
// next. A time the muxer would take for a huge one (it then refuses every
// later frame) is refused before it gets there.
TEST_F(MkvSink, BadSamplesFailAlone) {
  AddOpus();
  Start();
  CComPtr<IMFSample> no_buffer;
  ASSERT_EQ(MFCreateSample(&no_buffer), S_OK);
  // With a time set, the missing buffer is what makes this sample fail.
  no_buffer->SetSampleTime(0);
  struct SCase {
    const char *what;
    CComPtr<IMFSample> sample;
    HRESULT expected;
  };
  // INT64_MAX / 50 is a valid sample time, but multiplying it by 100 to get nanoseconds gives
  // about twice what 64 bits can hold.
  const SCase cases[] = {
      {"negative time", fmp4_fixture::Sample(kPacket, -200'000, 200'000), E_INVALIDARG},
      {"time beyond nanoseconds", fmp4_fixture::Sample(kPacket, INT64_MAX / 50, 200'000), E_INVALIDARG},
      {"negative duration", fmp4_fixture::Sample(kPacket, 0, 0), E_INVALIDARG},
      {"no buffer", no_buffer, E_UNEXPECTED},
  };
  // Set on the finished sample, since the row was built with a duration of 0.
  cases[2].sample->SetSampleDuration(-1);
  LONGLONG time = 0;
  for (const SCase &c : cases) {
    EXPECT_EQ(stream_->ProcessSample(c.sample), c.expected) << c.what;
    // A good sample follows each bad one, and the time advances for the good ones alone, which are
    // sent at 0, 200,000, 400,000 and 600,000.
    EXPECT_EQ(stream_->ProcessSample(fmp4_fixture::Sample(kPacket, time, 200'000)), S_OK) << "after " << c.what;
    time += 200'000;
  }
  byte_stream_->fail_with = E_FAIL;
  EXPECT_EQ(stream_->ProcessSample(fmp4_fixture::Sample(kPacket, time, 200'000)), E_FAIL) << "the write failed";
  byte_stream_->fail_with = S_OK;
  // Nine samples have been sent by now, four refused, four good and one whose write failed, and
  // five requests are expected.
  EXPECT_EQ(Events(stream_), std::vector<MediaEventType>(std::size(cases) + 1, MEStreamSinkRequestSample))
      << "a failed sample asks for no next one";
  const SWebm webm = ReadWebm(byte_stream_->Joined());
  // Five frames: the four good ones and the one at 800,000, whose bytes the recording stream has
  // kept even though it answered E_FAIL.
  ASSERT_EQ(webm.frames.size(), std::size(cases) + 1);
  EXPECT_EQ(webm.frames.back().time_ns, time * 100);
}

// The end of the segment: the Cues come after the frames, from a stop or a
// Shutdown, and only once.
TEST_F(MkvSink, FinalizedOnceWithCuesAfterTheFrames) {
  // With a stop first, OnClockStop ends the segment and Shutdown has nothing left to write.
  // Without one, Shutdown has to do it.
  for (const bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first);
    Renew();
    AddOpus();
    Start();
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(stream_->ProcessSample(fmp4_fixture::Sample(kPacket, i * 200'000LL, 200'000)), S_OK);
    }
    // Cues found here would mean that the segment was closed while samples were still coming.
    EXPECT_FALSE(ReadWebm(byte_stream_->Joined()).cues);
    if (stop_first) {
      ASSERT_EQ(sink_->OnClockStop(0), S_OK);
      // A sample still on its way at the stop is dropped: no failure and
      // no bytes.
      const std::size_t at_stop = byte_stream_->Count();
      EXPECT_EQ(stream_->ProcessSample(fmp4_fixture::Sample(kPacket, 1'000'000, 200'000)), S_OK)
          << "nothing after the end";
      EXPECT_EQ(byte_stream_->Count(), at_stop);
    }
    const std::size_t before_shutdown = byte_stream_->Count();
    ASSERT_EQ(sink_->Shutdown(), S_OK);
    if (stop_first) {
      EXPECT_EQ(byte_stream_->Count(), before_shutdown) << "finalised once";
    }
    const SWebm webm = ReadWebm(byte_stream_->Joined());
    EXPECT_EQ(webm.frames.size(), 5u);
    // How the frames are divided into clusters is left open; there has to be at least one.
    EXPECT_GE(webm.clusters, 1);
    EXPECT_TRUE(webm.cues);
    EXPECT_TRUE(webm.cues_after_frames);
  }
}

// A start after a stop writes a new stream of its own.
TEST_F(MkvSink, SecondStartWritesANewStream) {
  AddOpus();
  Start();
  ASSERT_EQ(stream_->ProcessSample(fmp4_fixture::Sample(kPacket, 0, 200'000)), S_OK);
  ASSERT_EQ(sink_->OnClockStop(0), S_OK);
  // The recording keeps the writes of both runs in one list, so this count is the index at which
  // the second run begins.
  const std::size_t first_writes = byte_stream_->Count();
  // The same stream sink is used again; a new run needs no new AddStreamSink.
  Start();
  ASSERT_EQ(stream_->ProcessSample(fmp4_fixture::Sample(kPacket, 400'000, 200'000)), S_OK);
  ASSERT_EQ(sink_->OnClockStop(0), S_OK);
  std::vector<CRecordingByteStream::SWritten> writes = byte_stream_->Take();
  Bytes second;
  for (std::size_t i = first_writes; i < writes.size(); ++i) {
    second.insert(second.end(), writes[i].bytes.begin(), writes[i].bytes.end());
  }
  const SWebm webm = ReadWebm(second);
  // Parsed without the first run's bytes, so the second run must have brought its own header and
  // track.
  EXPECT_EQ(webm.ebml_headers, 1);
  EXPECT_EQ(webm.tracks, 1);
  ASSERT_EQ(webm.frames.size(), 1u);
  // 400,000 units of 100 ns are 40,000,000 ns: the time is written as given and not moved to start
  // from 0 in the new stream.
  EXPECT_EQ(webm.frames[0].time_ns, 40'000'000);
  EXPECT_TRUE(webm.cues);
}

// ---- the tools read a tone ----

std::string Output(const std::string &command) {
  // Collects what the command prints to its standard output; the commands below redirect their
  // error output themselves. The result is empty if the command cannot be started, and the exit
  // status is not looked at.
  std::string output;
  if (FILE *pipe = popen(command.c_str(), "r"); pipe != nullptr) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  return output;
}

bool Have(const char *program) { return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0; }

// The strongest frequency of the mono signal, over a power-of-two window
// (Hann), interpolated between bins.
double DominantFrequency(const std::vector<double> &signal, double rate) {
  // Takes the largest power of two that fits, as the transform below needs: 86,400 samples give
  // 65,536, and the rest is left out. The signal must not be empty.
  std::size_t n = 1;
  while (n * 2 <= signal.size()) n *= 2;
  std::vector<std::complex<double>> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Fades both ends to zero, so that a tone that does not fit the window a whole number of times
    // spreads less into distant bins.
    const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    x[i] = signal[i] * window;
  }
  // Puts the input in bit-reversed order, with j counting along as the mirror image of i. For n =
  // 8, i = 1 gives j = 4 and i = 3 gives j = 6. The test i < j swaps a pair once and not back
  // again.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  // Joins transforms of half the length into longer ones in place, from pairs up to n. It relies
  // on the reordering above.
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2 * std::numbers::pi / static_cast<double>(length));
    for (std::size_t i = 0; i < n; i += length) {
      std::complex<double> w = 1;
      for (std::size_t k = 0; k < length / 2; ++k) {
        const std::complex<double> u = x[i + k];
        const std::complex<double> v = x[i + k + length / 2] * w;
        x[i + k] = u + v;
        x[i + k + length / 2] = u - v;
        w *= step;
      }
    }
  }
  // Leaves out bin 0, the constant part, and stops below n / 2, so both neighbours of the peak
  // exist for the interpolation.
  std::size_t peak = 1;
  for (std::size_t k = 1; k < n / 2; ++k) {
    if (std::abs(x[k]) > std::abs(x[peak])) peak = k;
  }
  const double a = std::abs(x[peak - 1]), b = std::abs(x[peak]), c = std::abs(x[peak + 1]);
  // The top of a parabola through the three magnitudes, in bins from the middle one. Equal
  // neighbours give 0; 1, 4, 2 gives 0.5 * -1 / -5 = 0.1, towards the larger side.
  const double offset = 0.5 * (a - c) / (a - 2 * b + c);
  // A bin is rate / n wide: at 48,000 Hz and 65,536 points about 0.73 Hz, which puts 1 kHz near
  // bin 1365.3.
  return (static_cast<double>(peak) + offset) * rate / static_cast<double>(n);
}

// Two seconds of a 1 kHz stereo tone in 20-ms Opus packets (libopus),
// through the sink into the byte stream, then read by the tools.
TEST_F(MkvSink, ToolsReadTheOpusTone) {
  AddOpus();
  Start();
  constexpr int kRate = 48000;
  // Samples per channel in a packet: 960 at 48,000 Hz are 20 ms, the same as the 200,000 units
  // given as duration below.
  constexpr int kFrames = 960;
  int error = 0;
  OpusEncoder *encoder = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &error);
  ASSERT_EQ(error, OPUS_OK);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(64000));
  std::vector<opus_int16> pcm(2 * kFrames);
  std::vector<unsigned char> packet(4000);
  for (int p = 0; p < 100; ++p) {
    for (int i = 0; i < kFrames; ++i) {
      // Time runs on across the packets, so the sine has no jump where one packet ends and the
      // next begins.
      const double t = static_cast<double>(p * kFrames + i) / kRate;
      pcm[2 * i] = pcm[2 * i + 1] = static_cast<opus_int16>(12000 * std::sin(2 * std::numbers::pi * 1000 * t));
    }
    // The frame size counts samples per channel, so it is 960 although pcm holds 1920 values. A
    // negative length is an encoder error.
    const int length = opus_encode(encoder, pcm.data(), kFrames, packet.data(), static_cast<opus_int32>(packet.size()));
    ASSERT_GT(length, 0);
    ASSERT_EQ(stream_->ProcessSample(fmp4_fixture::Sample(Bytes(packet.begin(), packet.begin() + length),
                                                          p * 200'000LL, 200'000)),
              S_OK);
  }
  opus_encoder_destroy(encoder);
  // The stop writes the end of the segment, so the bytes taken below form a complete file.
  ASSERT_EQ(sink_->OnClockStop(0), S_OK);
  ASSERT_EQ(sink_->Shutdown(), S_OK);

  // The process id keeps test runs at the same time from writing to each other's file.
  const std::string path = ::testing::TempDir() + "mkv_sink_opus_tone-" + std::to_string(::getpid()) + ".webm";
  {
    const Bytes bytes = byte_stream_->Joined();
    // The file closes with this block, so its contents are on disk before a tool opens it.
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // A tool that is not installed is noted here and its checks are passed over, while the others
  // still run.
  std::vector<std::string> missing;
  if (Have("mkvinfo")) {
    const std::string info = Output("mkvinfo --all " + path + " 2>&1");
    EXPECT_NE(info.find("Codec ID: A_OPUS"), std::string::npos) << info;
    EXPECT_NE(info.find("Sampling frequency: 48000"), std::string::npos) << info;
    EXPECT_NE(info.find("Channels: 2"), std::string::npos) << info;
    // The 20 bytes are the length of the codec header that the track test compares byte by byte.
    EXPECT_NE(info.find("Codec's private data: size 20"), std::string::npos) << info;
    // Compares the last of each, so a cluster written after the Cues would fail.
    const std::size_t cluster = info.rfind("+ Cluster");
    const std::size_t cues = info.rfind("+ Cues");
    EXPECT_NE(cluster, std::string::npos) << info;
    EXPECT_NE(cues, std::string::npos) << info;
    EXPECT_GT(cues, cluster) << "the Cues come after the clusters\n" << info;
  } else {
    missing.push_back("mkvinfo (package mkvtoolnix)");
  }
  if (Have("mediainfo")) {
    const std::string info = Output("mediainfo " + path + " 2>&1");
    EXPECT_NE(info.find("WebM"), std::string::npos) << info;
    EXPECT_NE(info.find("Opus"), std::string::npos) << info;
  } else {
    missing.push_back("mediainfo (package mediainfo)");
  }
  if (Have("ffmpeg")) {
    // ffmpeg's own Opus decoder, not libopus.
    const std::string raw = Output("ffmpeg -v error -c:a opus -i " + path + " -f s16le - 2>/dev/null");
    // Four bytes per frame: two channels of 16 bits.
    const std::size_t frames = raw.size() / 4;
    // Asks for 1.5 of the 2 seconds, 72,000 frames, which leaves room for what a decoder drops at
    // the edges.
    ASSERT_GE(frames, static_cast<std::size_t>(kRate * 3 / 2)) << "decoded " << raw.size() << " bytes";
    // One second and more from 0.2 s on, both channels mixed.
    std::vector<double> mono;
    // Starts at frame 9,600, which leaves the codec's start-up out of the measurement.
    for (std::size_t i = kRate / 5; i < frames; ++i) {
      std::int16_t left = 0, right = 0;
      std::memcpy(&left, raw.data() + 4 * i, 2);
      std::memcpy(&right, raw.data() + 4 * i + 2, 2);
      mono.push_back((left + right) / 2.0);
    }
    // With at least 48,000 samples the transform has 32,768 points or more, so a bin is at most
    // about 1.5 Hz wide, well within the 5 Hz allowed below.
    ASSERT_GE(mono.size(), static_cast<std::size_t>(kRate));
    const double frequency = DominantFrequency(mono, kRate);
    RecordProperty("dominant_frequency", std::to_string(frequency));
    EXPECT_NEAR(frequency, 1000.0, 5.0);
  } else {
    missing.push_back("ffmpeg (package ffmpeg)");
  }
  std::remove(path.c_str());
  if (!missing.empty()) {
    std::string names;
    for (const std::string &m : missing) names += (names.empty() ? "" : ", ") + m;
    // Reported last, so the checks of the installed tools have run and the temporary file is gone
    // before the test is marked as skipped.
    GTEST_SKIP() << "missing: " << names;
  }
}

}  // namespace
