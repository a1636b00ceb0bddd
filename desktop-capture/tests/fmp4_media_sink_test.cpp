// The fragmented-MP4 sink and its stream sinks: the sink protocol and its
// refusals, one fragment per sample behind the initialization segment, bad
// samples that write nothing, the interleaved mode before the clock starts,
// AAC held back until the video's first fragment, the snapshot provider and
// the key/value stream, restarts, two streams written from two threads,
// and a video and AAC file that ffprobe reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/Fmp4MediaSink.h"
#include "DesktopCapture/Fmp4StreamSinks.h"
#include "DesktopCapture/KeyValueRecord.h"
#include "DesktopCapture/KeyValueStream.h"
#include "RecordingByteStream.h"
#include "engine_fixture.h"
#include "fmp4_samples_fixture.h"
#include "win/com/oleauto.h"

using namespace DesktopCapture;
using fmp4_fixture::Bytes;

namespace {

using test_support::CRecordingByteStream;
using Written = CRecordingByteStream::SWritten;

// ---- reading boxes back ----

UINT32 U32(const Bytes &b, std::size_t at) {
  // Big-endian, as MP4 boxes store their numbers: bytes 00 00 01 08 give 264. Each byte is widened
  // before its shift, so a first byte of 0x80 or more doesn't overflow an int. The caller must
  // make sure that four bytes exist at this offset.
  return (UINT32{b[at]} << 24) | (UINT32{b[at + 1]} << 16) | (UINT32{b[at + 2]} << 8) | b[at + 3];
}

// Both offsets count from the start of the whole buffer, not from the parent box, so a child can
// be searched in turn with the same buffer.
struct Box {
  std::string type;
  std::size_t payload = 0;  // where the payload starts
  std::size_t end = 0;
};

// Walks the boxes that lie side by side in the range, without going into them. A 24-byte box at
// offset 0 gives payload 8 and end 24, and the next header is read at 24. One malformed box makes
// the whole result empty, so callers that compare types or counts fail instead of accepting a
// partial list.
std::vector<Box> Boxes(const Bytes &b, std::size_t from, std::size_t to) {
  std::vector<Box> boxes;
  // A header takes eight bytes, size and then type. A remainder shorter than that ends the walk
  // without an error.
  while (from + 8 <= to) {
    const std::size_t size = U32(b, from);
    // A size of 0 would keep the loop in place forever, and one past the range would read beyond
    // the parent. The special MP4 sizes 0 (up to the end) and 1 (64-bit size follows) are refused
    // here too.
    if (size < 8 || from + size > to) return {};
    boxes.push_back(Box{std::string(b.begin() + static_cast<long>(from) + 4, b.begin() + static_cast<long>(from) + 8),
                        from + 8, from + size});
    from += size;
  }
  return boxes;
}
std::vector<Box> Boxes(const Bytes &b) { return Boxes(b, 0, b.size()); }

// Looks at direct children only and returns the first match. A parent with malformed contents
// looks the same as one without the child.
std::optional<Box> Child(const Bytes &b, const Box &parent, const std::string &type) {
  for (const Box &box : Boxes(b, parent.payload, parent.end)) {
    if (box.type == type) return box;
  }
  return std::nullopt;
}

std::vector<std::string> Types(const std::vector<Box> &boxes) {
  std::vector<std::string> types;
  for (const Box &box : boxes) types.push_back(box.type);
  return types;
}

// What one movie fragment says: its sequence number and per 'traf' the
// track and 'tfdt'.
struct Fragment {
  UINT32 sequence = 0;
  // The two lists run in parallel: entry i of both comes from the same 'traf', in file order.
  std::vector<UINT32> tracks;
  std::vector<UINT64> decode_times;
};
// Nothing is returned unless the bytes are one complete fragment, so a test that asserts on the
// result also checks that the write was neither split nor merged with another.
std::optional<Fragment> ReadFragment(const Bytes &b) {
  const std::vector<Box> top = Boxes(b);
  if (top.size() != 2 || top[0].type != "moof" || top[1].type != "mdat") return std::nullopt;
  Fragment f;
  const std::optional<Box> mfhd = Child(b, top[0], "mfhd");
  if (!mfhd) return std::nullopt;
  // The first four payload bytes hold version and flags; the sequence number follows them.
  f.sequence = U32(b, mfhd->payload + 4);
  for (const Box &traf : Boxes(b, top[0].payload, top[0].end)) {
    if (traf.type != "traf") continue;
    const std::optional<Box> tfhd = Child(b, traf, "tfhd");
    const std::optional<Box> tfdt = Child(b, traf, "tfdt");
    if (!tfhd || !tfdt) return std::nullopt;
    // The track ID also comes right after the version and flags word.
    f.tracks.push_back(U32(b, tfhd->payload + 4));
    // Version 1 of 'tfdt' stores a 64-bit time as two words, high word first, and version 0 a
    // single 32-bit word. High word 1 and low word 0 give 4294967296.
    const bool wide = b[tfdt->payload] == 1;
    f.decode_times.push_back(wide ? (UINT64{U32(b, tfdt->payload + 4)} << 32) | U32(b, tfdt->payload + 8)
                                  : U32(b, tfdt->payload + 4));
  }
  return f;
}

// Requires both boxes in one write made of two spans. An additional box, another order or a
// malformed size fails the comparison of types.
bool IsInitializationSegment(const Written &w) {
  return w.spans == 2 && Types(Boxes(w.bytes)) == std::vector<std::string>{"ftyp", "moov"};
}

// ---- the scripted snapshot provider ----

class CScriptedSnapshots : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IMediaSessionSnapshotKeyValue {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CScriptedSnapshots, IMediaSessionSnapshotKeyValue>(this, iid, out);
  }
  void GetSnapshotKeyValue(CKeyValueBuffer4096 &buffer) override {
    // Counted before the record is built, so the first record carries 1. The tests read the
    // counter to see on which samples the provider was asked.
    ++asked;
    CKeyValueRecord<1> record;
    record.AddUInt32(KeyValueKey("SNAP"), static_cast<UINT32>(asked));
    record.AppendTo(buffer);
  }
  int asked = 0;

 protected:
  // Protected, so that the object goes away through its reference count and not through a direct
  // delete.
  virtual ~CScriptedSnapshots() = default;
};

// Each test gets a new sink and a recording byte stream that aren't connected yet, so the refusals
// before attaching can be tested as well. Samples come from a real encoder, which keeps its state
// from frame to frame within one test.
class Fmp4Sink : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    CComObject<CFmp4MediaSink> *sink = nullptr;
    ASSERT_EQ(CFmp4MediaSink::CreateInstance(&sink), S_OK);
    sink_ = sink;
    CComObject<CRecordingByteStream> *stream = nullptr;
    ASSERT_EQ(CComObject<CRecordingByteStream>::CreateInstance(&stream), S_OK);
    // CreateInstance hands out an object with a reference count of zero. This assignment takes the
    // first reference, and from then on the smart pointer owns the object.
    byte_stream_ = stream;
  }
  void TearDown() override {
    // The pointer is null when a test has released the sink itself. The result is dropped because
    // a test may already have shut the sink down, which makes a second call fail.
    if (sink_) (void)sink_->Shutdown();
    video_.Release();
    audio_.Release();
    sink_.Release();
    byte_stream_.Release();
    // Runs after the releases, because the base fixture checks for objects that are still alive.
    Engine::TearDown();
  }

  void Attach() { sink_->SetByteStream(byte_stream_); }
  // A failure is reported but doesn't end the test, and the caller then gets an empty pointer.
  CComPtr<IMFStreamSink> Add(DWORD id, IMFMediaType *type) {
    CComPtr<IMFStreamSink> stream;
    EXPECT_EQ(sink_->AddStreamSink(id, type, &stream), S_OK);
    return stream;
  }
  // An H.264 stream of the encoder's type and, when asked, an AAC stream.
  void AddStreams(bool with_audio) {
    // Must come before the first Add: without a byte stream the sink answers MF_E_NOT_INITIALIZED.
    Attach();
    // Stream identifiers start at 0 and track IDs in the file at 1, so the video shows up as track
    // 1 and the audio as track 2.
    video_ = Add(0, encoder_.OutputType());
    if (with_audio) audio_ = Add(1, fmp4_fixture::AacType());
  }
  // Asking for the class identifier yields the object itself instead of an interface, hence the
  // cast. The local reference ends on return, so the result is valid only while video_ holds the
  // stream.
  CH264StreamSink *H264() {
    CComPtr<IUnknown> native;
    EXPECT_EQ(video_->QueryInterface(CLSID_Fmp4H264StreamSink, reinterpret_cast<void **>(&native)), S_OK);
    return CH264StreamSink::FromUnknown(reinterpret_cast<CFmp4MediaSink::CStreamSink *>(native.p));
  }

  // Empties the queue without waiting, so the next call sees only newer events. Any result but
  // S_OK ends the loop, which means that a stream that was shut down also looks like one without
  // events.
  static std::vector<MediaEventType> Events(IMFStreamSink *stream) {
    std::vector<MediaEventType> out;
    for (;;) {
      CComPtr<IMFMediaEvent> event;
      if (stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event) != S_OK) return out;
      MediaEventType type = MEUnknown;
      event->GetType(&type);
      out.push_back(type);
    }
  }
  // A clock start queues four sample requests behind the started event. After that each accepted
  // sample asks for one more, which keeps the number of outstanding requests level.
  static std::vector<MediaEventType> Started() {
    return {MEStreamSinkStarted, MEStreamSinkRequestSample, MEStreamSinkRequestSample, MEStreamSinkRequestSample,
            MEStreamSinkRequestSample};
  }

  // Frame n of the test's video: an IDR first, P frames after.
  CComPtr<IMFSample> Frame(int n, bool force_idr = false) {
    // The fill value changes with n (40, 43, 46 and so on), so that neighbouring frames differ. P
    // frames build on the frames before them, so frames have to be encoded in the order in which
    // they are written.
    return encoder_.Encode(fmp4_fixture::FlatNv12(64, 64, static_cast<std::uint8_t>(40 + n * 3), n % 4 * 16),
                           n * kFrameTime, force_idr);
  }

  // 1/30 s in units of 100 ns, rounded down: frame 3 lies at 999,999 and not at 1,000,000.
  static constexpr LONGLONG kFrameTime = 333'333;
  CComPtr<CComObject<CFmp4MediaSink>> sink_;
  CComPtr<CComObject<CRecordingByteStream>> byte_stream_;
  CComPtr<IMFStreamSink> video_;
  CComPtr<IMFStreamSink> audio_;
  fmp4_fixture::CH264Samples encoder_{64, 64, 30, 1};
};

TEST_F(Fmp4Sink, ProtocolRefusals) {
  CComPtr<IMFStreamSink> stream;
  CComPtr<IMFMediaType> h264 = encoder_.OutputType();
  EXPECT_EQ(sink_->AddStreamSink(0, h264, &stream), MF_E_NOT_INITIALIZED) << "no byte stream yet";
  // A null pointer gets the same answer as an object that lacks the byte stream interface.
  EXPECT_EQ(sink_->AttachByteStream(nullptr), E_NOINTERFACE);
  EXPECT_EQ(sink_->AttachByteStream(h264), E_NOINTERFACE) << "not a byte stream";
  EXPECT_EQ(sink_->AttachByteStream(static_cast<IMFByteStream *>(byte_stream_)), S_OK);
  // A valid AAC type with only its subtype replaced, so the refusal can come from nothing else.
  CComPtr<IMFMediaType> opus = fmp4_fixture::AacType();
  opus->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Opus);
  EXPECT_EQ(sink_->AddStreamSink(0, opus, &stream), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(sink_->AddStreamSink(0, nullptr, &stream), E_NOTIMPL);
  EXPECT_EQ(sink_->AddStreamSink(0, h264, nullptr), E_POINTER);
  video_ = Add(0, h264);
  // The identifier alone decides: 0 is taken, although the new stream would be audio and not
  // video.
  EXPECT_EQ(sink_->AddStreamSink(0, fmp4_fixture::AacType(), &stream), MF_E_STREAMSINK_EXISTS);

  DWORD value = 0;
  EXPECT_EQ(sink_->GetCharacteristics(&value), S_OK);
  EXPECT_EQ(value, MEDIASINK_RATELESS);
  EXPECT_EQ(sink_->GetStreamSinkCount(&value), S_OK);
  EXPECT_EQ(value, 1u);
  // With one stream, index 1 is the first one past the end.
  for (DWORD index : {1u, 6u}) EXPECT_EQ(sink_->GetStreamSinkByIndex(index, &stream), MF_E_INVALIDINDEX) << index;
  EXPECT_EQ(sink_->GetStreamSinkById(7, &stream), MF_E_INVALIDSTREAMNUMBER);
  EXPECT_EQ(sink_->RemoveStreamSink(7), MF_E_INVALIDSTREAMNUMBER);
  CComPtr<IMFStreamSink> by_id;
  EXPECT_EQ(sink_->GetStreamSinkById(0, &by_id), S_OK);
  EXPECT_EQ(by_id.p, video_.p);

  CComPtr<IMFMediaTypeHandler> handler;
  ASSERT_EQ(video_->GetMediaTypeHandler(&handler), S_OK);
  CComPtr<IMFMediaType> type;
  EXPECT_EQ(handler->GetMediaTypeByIndex(1, &type), E_INVALIDARG);
  EXPECT_EQ(handler->GetMediaTypeByIndex(0, &type), S_OK);
  DWORD count = 0;
  EXPECT_EQ(handler->GetMediaTypeCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  CComPtr<IMFMediaType> closest;
  EXPECT_EQ(handler->IsMediaTypeSupported(opus, &closest), MF_E_INVALIDMEDIATYPE);
  EXPECT_TRUE(closest) << "the held type offered instead";
  // The type is fixed when the stream is added. The refusal here is "invalid request", while the
  // support query above names the media type as the problem.
  EXPECT_EQ(handler->SetCurrentMediaType(opus), MF_E_INVALIDREQUEST);
  EXPECT_EQ(handler->IsMediaTypeSupported(type, nullptr), S_OK);

  PROPVARIANT tick;
  PropVariantInit(&tick);
  // A tick marker has to carry its time as VT_I8; the clock test below places a valid one.
  tick.vt = VT_UI4;
  EXPECT_EQ(video_->PlaceMarker(MFSTREAMSINK_MARKER_TICK, &tick, nullptr), static_cast<HRESULT>(0xA7650288));
  LONGLONG time = 0;
  // No key frame has been written yet, which is reported as S_FALSE and not as an error.
  EXPECT_EQ(H264()->GetLastKeyFrameTime(&time), S_FALSE);

  CComPtr<IMFPresentationClock> clock;
  ASSERT_EQ(MFCreatePresentationClock(&clock), S_OK);
  EXPECT_EQ(sink_->SetPresentationClock(clock), S_OK);
  // Setting the clock that is already set changes nothing and says so with S_FALSE. Null is
  // allowed and detaches the clock, after which asking for it fails.
  EXPECT_EQ(sink_->SetPresentationClock(clock), S_FALSE);
  EXPECT_EQ(sink_->SetPresentationClock(nullptr), S_OK);
  CComPtr<IMFPresentationClock> got;
  EXPECT_EQ(sink_->GetPresentationClock(&got), MF_E_NO_CLOCK);
  (void)MFShutdownObject(clock);

  // The class identifiers answer the objects themselves.
  CComPtr<IUnknown> native;
  EXPECT_EQ(sink_->QueryInterface(CLSID_Fmp4MediaSink, reinterpret_cast<void **>(&native)), S_OK);
  EXPECT_EQ(CFmp4MediaSink::FromUnknown(native), static_cast<CFmp4MediaSink *>(sink_));
  // Emptied before its address is passed again, since CComPtr expects to be null when it is used
  // as an output argument.
  native.Release();
  EXPECT_EQ(video_->QueryInterface(CLSID_Fmp4HevcStreamSink, reinterpret_cast<void **>(&native)), E_NOINTERFACE);
}

TEST_F(Fmp4Sink, ClockStatesBecomeStreamEvents) {
  AddStreams(true);
  ASSERT_EQ(sink_->OnClockStart(0, 0), S_OK);
  // Reading the start events here also clears them away, so the comparison further down sees only
  // what pause, restart, stop and the marker add.
  EXPECT_EQ(Events(video_), Started());
  EXPECT_EQ(Events(audio_), Started());
  EXPECT_EQ(sink_->OnClockPause(0), S_OK);
  EXPECT_EQ(sink_->OnClockRestart(0), S_OK);
  EXPECT_EQ(sink_->OnClockStop(0), S_OK);
  PROPVARIANT tick;
  PropVariantInit(&tick);
  tick.vt = VT_I8;
  tick.hVal = 5;
  EXPECT_EQ(audio_->PlaceMarker(MFSTREAMSINK_MARKER_TICK, &tick, nullptr), S_OK);
  // A restart after a pause reports the start but queues no new sample requests, unlike a first
  // start.
  const std::vector<MediaEventType> states = {MEStreamSinkPaused, MEStreamSinkStarted, MEStreamSinkStopped};
  EXPECT_EQ(Events(video_), states);
  std::vector<MediaEventType> audio_states = states;
  // The marker reaches only the stream it was placed on; the video's events stay at the three
  // states.
  audio_states.push_back(MEStreamSinkMarker);
  EXPECT_EQ(Events(audio_), audio_states);
  EXPECT_TRUE(byte_stream_->Take().empty());
}

TEST_F(Fmp4Sink, AfterShutdownAndRemovalEverythingIsRefused) {
  AddStreams(true);
  CComPtr<IMFSample> frame = Frame(0);
  // A removed stream refuses its IMFStreamSink methods; the others go on.
  ASSERT_EQ(sink_->RemoveStreamSink(1), S_OK);
  CComPtr<IMFMediaSink> owner;
  // The test's own reference keeps the removed stream alive, so the calls reach a real object that
  // knows it was removed.
  EXPECT_EQ(audio_->ProcessSample(fmp4_fixture::AacSample(0)), MF_E_STREAMSINK_REMOVED);
  EXPECT_EQ(audio_->GetMediaSink(&owner), MF_E_STREAMSINK_REMOVED);
  EXPECT_EQ(audio_->Flush(), MF_E_STREAMSINK_REMOVED);
  DWORD count = 0;
  EXPECT_EQ(sink_->GetStreamSinkCount(&count), S_OK);
  EXPECT_EQ(count, 1u);

  ASSERT_EQ(sink_->Shutdown(), S_OK);
  CComPtr<IMFStreamSink> stream;
  CComPtr<IMFPresentationClock> clock;
  DWORD value = 0;
  // Elements of a braced list are evaluated from first to last, all of them after the successful
  // shutdown above. The index printed on a failure names the call: 0 is the second Shutdown, 7
  // SetPresentationClock, 12 GetMediaSink.
  const HRESULT results[] = {
      sink_->Shutdown(),
      sink_->GetCharacteristics(&value),
      sink_->AddStreamSink(2, fmp4_fixture::AacType(), &stream),
      sink_->RemoveStreamSink(0),
      sink_->GetStreamSinkCount(&value),
      sink_->GetStreamSinkByIndex(0, &stream),
      sink_->GetStreamSinkById(0, &stream),
      sink_->SetPresentationClock(nullptr),
      sink_->GetPresentationClock(&clock),
      sink_->OnClockStart(0, 0),
      sink_->RestartVideoStream(),
      video_->ProcessSample(frame),
      video_->GetMediaSink(&owner),
  };
  for (std::size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], MF_E_SHUTDOWN) << i;
  CComPtr<IMFMediaEvent> event;
  EXPECT_EQ(video_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_SHUTDOWN);
  EXPECT_TRUE(byte_stream_->Take().empty());
  // Released in any order, all objects go (the fixture checks).
  sink_.Release();
}

TEST_F(Fmp4Sink, OneFragmentPerSampleBehindTheInitializationSegment) {
  AddStreams(false);
  ASSERT_EQ(sink_->OnClockStart(0, 0), S_OK);
  EXPECT_EQ(Events(video_), Started());
  // The samples are kept because their pointers are compared below with the one recorded for each
  // write.
  std::vector<CComPtr<IMFSample>> frames;
  for (int i = 0; i < 3; ++i) {
    frames.push_back(Frame(i));
    frames.back()->SetUINT32(MFSampleExtension_SampleIndex, 100 + i);
    ASSERT_EQ(video_->ProcessSample(frames.back()), S_OK) << i;
    EXPECT_EQ(Events(video_), std::vector<MediaEventType>{MEStreamSinkRequestSample});
  }
  const std::vector<Written> writes = byte_stream_->Take();
  // One initialization segment and three fragments. Take also empties the recording, so later
  // calls return only newer writes.
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_TRUE(IsInitializationSegment(writes[0]));
  EXPECT_EQ(writes[0].flags, 0u);
  EXPECT_FALSE(writes[0].sample);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Written &w = writes[static_cast<std::size_t>(i) + 1];
    const std::optional<Fragment> f = ReadFragment(w.bytes);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->sequence, static_cast<UINT32>(i + 1));
    EXPECT_EQ(f->tracks, std::vector<UINT32>{1});
    // Frame 2 lies at 666,666, which is 1.999998 units of 1/30 s, yet 2 is expected. A conversion
    // that simply cuts off the fraction would fail here.
    EXPECT_EQ(f->decode_times, std::vector<UINT64>{static_cast<UINT64>(i)}) << "in units of 1/30 s";
    EXPECT_EQ(w.flags, i == 0 ? 3u : 1u) << "key frame only on the IDR";
    EXPECT_EQ(w.first_time, i * kFrameTime);
    // Both times agree as long as the video hasn't been restarted; the restart test shows where
    // they part.
    EXPECT_EQ(w.second_time, i * kFrameTime);
    EXPECT_EQ(w.sample.p, frames[static_cast<std::size_t>(i)].p);
  }
  LONGLONG key_time = -1;
  EXPECT_EQ(H264()->GetLastKeyFrameTime(&key_time), S_OK);
  EXPECT_EQ(key_time, 0);

  // The telemetry names the last sample index.
  CComQIPtr<IMFPrimitiveTelemetry> telemetry(video_);
  ASSERT_TRUE(telemetry);
  CTelemetryTexts texts;
  ASSERT_EQ(telemetry->GetTelemetryTexts(&texts), S_OK);
  ASSERT_EQ(texts.GetCount(), 1u);
  EXPECT_TRUE(texts[0] == CStringW(u"SampleIndex 102"));
  UINT32 counters[2] = {};
  // Starts at a value that no right answer has, so the 1 checked below must come from the call.
  // With room for zero counters the call returns false.
  UINT32 count = 9;
  EXPECT_FALSE(telemetry->GetTelemetryCounters(counters, 0, &count));
  EXPECT_TRUE(telemetry->GetTelemetryCounters(counters, 2, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(counters[0], 102u);

  // A second clock start starts the numbering and the segment over.
  ASSERT_EQ(sink_->OnClockStart(0, 0), S_OK);
  Events(video_);
  // The new segment needs parameter sets, so the first frame after the start has to be a forced
  // IDR; a P frame would be refused.
  ASSERT_EQ(video_->ProcessSample(Frame(3, true)), S_OK);
  const std::vector<Written> again = byte_stream_->Take();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(IsInitializationSegment(again[0]));
  ASSERT_TRUE(ReadFragment(again[1].bytes));
  EXPECT_EQ(ReadFragment(again[1].bytes)->sequence, 1u);
}

// Bad input: the sample fails with its code, writes nothing and asks for no
// next sample; the next good sample is written.
TEST_F(Fmp4Sink, BadSamplesWriteNothingAndTheNextIsWritten) {
  AddStreams(true);
  ASSERT_EQ(sink_->OnClockStart(0, 0), S_OK);
  Events(video_);
  Events(audio_);
  Bytes many;
  // 257 units of a start code and two bytes each, one more than the 256 allowed.
  for (int i = 0; i < 257; ++i) many.insert(many.end(), {0x00, 0x00, 0x01, 0x41, 0x9A});
  CComPtr<IMFSample> no_duration = fmp4_fixture::Sample(fmp4_fixture::kSilentAacFrame, 0, 0);
  struct Case {
    const char *what;
    IMFStreamSink *stream;
    CComPtr<IMFSample> sample;
    HRESULT expected;
  } cases[] = {
      {"no parameter sets for the first segment", video_,
       fmp4_fixture::Sample({0x00, 0x00, 0x00, 0x01, 0x41, 0x9A, 0x02}, 0, 1), static_cast<HRESULT>(0xA76505A5)},
      {"more than 256 NAL units", video_, fmp4_fixture::Sample(many, 0, 1), static_cast<HRESULT>(0xA7650F34)},
      {"no sample", video_, nullptr, E_INVALIDARG},
  };
  // These have to run before any good sample. The first case holds a single NAL unit whose header
  // 0x41 has type 1 (0x41 & 0x1F), a non-IDR slice, and it fails only because the segment is still
  // to be written.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.stream->ProcessSample(c.sample), c.expected);
    EXPECT_TRUE(byte_stream_->Take().empty());
    EXPECT_TRUE(Events(c.stream).empty());
  }
  // An AAC sample without duration fails once the video has written.
  ASSERT_EQ(video_->ProcessSample(Frame(0)), S_OK);
  EXPECT_EQ(byte_stream_->Take().size(), 2u);
  Events(video_);
  // Before the video's first fragment an AAC sample would be held back and not written, so this
  // check has to come after it.
  EXPECT_EQ(audio_->ProcessSample(no_duration), MF_E_NO_SAMPLE_DURATION);
  EXPECT_TRUE(byte_stream_->Take().empty());
  EXPECT_TRUE(Events(audio_).empty());
  ASSERT_EQ(audio_->ProcessSample(fmp4_fixture::AacSample(0)), S_OK);
  // Just the good sample's fragment: the refused one wasn't kept for later.
  EXPECT_EQ(byte_stream_->Take().size(), 1u);
  EXPECT_EQ(Events(audio_), std::vector<MediaEventType>{MEStreamSinkRequestSample});
}

TEST_F(Fmp4Sink, BeforeTheClockStartsSamplesAreInterleaved) {
  AddStreams(true);
  // The clock isn't started in this test, which is what selects the interleaved mode.
  ASSERT_EQ(video_->ProcessSample(Frame(0)), S_OK);
  ASSERT_EQ(video_->ProcessSample(Frame(1)), S_OK);
  EXPECT_TRUE(byte_stream_->Take().empty()) << "the audio stream has nothing yet";
  // Audio up to 0.427 s: both video frames (0 and 0.033 s) start before the
  // end of the last video sample, both audio frames before it too.
  ASSERT_EQ(audio_->ProcessSample(fmp4_fixture::AacSample(0)), S_OK);
  const std::vector<Written> writes = byte_stream_->Take();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(IsInitializationSegment(writes[0]));
  const std::optional<Fragment> f = ReadFragment(writes[1].bytes);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->sequence, 1u);
  EXPECT_EQ(f->tracks, (std::vector<UINT32>{1, 2}));
  // The key frame bit is missing although frame 0 is an IDR, and no sample is attached below: an
  // interleaved fragment holds several samples of both tracks.
  EXPECT_EQ(writes[1].flags, 1u);
  EXPECT_EQ(writes[1].first_time, 0);
  EXPECT_FALSE(writes[1].sample);
  // One request for each of the two video samples, and no started event.
  EXPECT_EQ(Events(video_), (std::vector<MediaEventType>{MEStreamSinkRequestSample, MEStreamSinkRequestSample}));
}

TEST_F(Fmp4Sink, AacWaitsForTheVideosFirstFragment) {
  AddStreams(true);
  ASSERT_EQ(sink_->OnClockStart(0, 0), S_OK);
  ASSERT_EQ(audio_->ProcessSample(fmp4_fixture::AacSample(0)), S_OK);
  // One AAC frame has 1024 samples, at 48 kHz 213,333 units of 100 ns.
  ASSERT_EQ(audio_->ProcessSample(fmp4_fixture::AacSample(213333)), S_OK);
  EXPECT_TRUE(byte_stream_->Take().empty()) << "held back";
  ASSERT_EQ(video_->ProcessSample(Frame(0)), S_OK);
  // The video's write doesn't release the waiting audio; the next AAC sample does.
  EXPECT_TRUE(byte_stream_->Take().size() == 2u) << "segment and video";
  ASSERT_EQ(audio_->ProcessSample(fmp4_fixture::AacSample(426666)), S_OK);
  const std::vector<Written> audio = byte_stream_->Take();
  ASSERT_EQ(audio.size(), 3u) << "the two held back, then this one";
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const std::optional<Fragment> f = ReadFragment(audio[i].bytes);
    ASSERT_TRUE(f) << i;
    // The video's fragment took number 1, so the audio gets 2, 3 and 4.
    EXPECT_EQ(f->sequence, static_cast<UINT32>(i + 2));
    EXPECT_EQ(f->tracks, std::vector<UINT32>{2});
    // The third sample at 426,666 is 2047.997 samples in, and 2048 is expected, so the time is not
    // simply cut off.
    EXPECT_EQ(f->decode_times, std::vector<UINT64>{i * 1024}) << "in samples at 48 kHz";
  }

  // An audio-only sink writes its segment with the first AAC sample.
  TearDown();
  // Builds a new sink and byte stream within the same test. The framework's own teardown later
  // cleans up this second pair.
  SetUp();
  Attach();
  audio_ = Add(0, fmp4_fixture::AacType());
  ASSERT_EQ(sink_->OnClockStart(0, 0), S_OK);
  ASSERT_EQ(audio_->ProcessSample(fmp4_fixture::AacSample(0)), S_OK);
  const std::vector<Written> alone = byte_stream_->Take();
  ASSERT_EQ(alone.size(), 2u);
  EXPECT_TRUE(IsInitializationSegment(alone[0]));
}

// With the key/value SEI mode on and a key/value stream, every sample with a
// key/value blob adds its record to the stream; the provider is asked at 0 s
// and again once 15 s of sample time have passed.
TEST_F(Fmp4Sink, SnapshotsEveryFifteenSecondsIntoTheKeyValueStream) {
  AddStreams(false);
  CComObject<CScriptedSnapshots> *made = nullptr;
  ASSERT_EQ(CComObject<CScriptedSnapshots>::CreateInstance(&made), S_OK);
  CComPtr<CComObject<CScriptedSnapshots>> snapshots(made);
  CComPtr<CFmp4MediaSink::CKeyValueStream> key_values;
  ASSERT_EQ(sink_->CreateKeyValueStream(&key_values), S_OK);
  CComQIPtr<IKeyValueSeiMessageAware> aware(video_);
  ASSERT_TRUE(aware);
  EXPECT_EQ(aware->SetKeyValueSeiMode(1), S_OK);
  H264()->SetSnapshotProvider(snapshots);
  ASSERT_EQ(sink_->OnClockStart(0, 0), S_OK);

  CKeyValueRecord<1> blob_record;
  blob_record.AddUInt32(KeyValueKey("TEST"), 7);
  Bytes blob(blob_record.GetSerializedSize());
  blob_record.Serialize(blob.data());
  const struct {
    LONGLONG time;
    bool blob;
    // The count expected after this step. 149,999,999 is one unit short of 15 s. At 150,000,000
    // the time is up, but without a blob the provider isn't asked, so the question falls to the
    // next sample with one. 225,000,000 is only about 7.5 s after that.
    int asked;
  } steps[] = {{0, true, 1}, {75'000'000, true, 1}, {149'999'999, true, 1}, {150'000'000, false, 1},
               {150'000'001, true, 2}, {225'000'000, true, 2}};
  int with_blob = 0;
  for (const auto &step : steps) {
    SCOPED_TRACE(step.time);
    CComPtr<IMFSample> sample = Frame(with_blob);
    // Replaces the time set by the encoder, so 22.5 s of sample time need only six frames.
    sample->SetSampleTime(step.time);
    if (step.blob) sample->SetBlob(MFSampleExtension_KeyValueData, blob.data(), static_cast<UINT32>(blob.size()));
    ASSERT_EQ(video_->ProcessSample(sample), S_OK);
    EXPECT_EQ(snapshots->asked, step.asked);
    with_blob += step.blob ? 1 : 0;
  }
  SAFEARRAY *drained = nullptr;
  ASSERT_EQ(key_values->Drain(&drained), S_OK);
  ASSERT_NE(drained, nullptr);
  LONG upper = -1;
  SafeArrayGetUBound(drained, 1, &upper);
  BYTE *data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(drained, reinterpret_cast<void **>(&data)), S_OK);
  // The upper bound of a SAFEARRAY is inclusive: a bound of 9 means ten bytes. Should reading the
  // bound fail, the initial -1 gives an empty copy.
  const Bytes stored(data, data + upper + 1);
  SafeArrayUnaccessData(drained);
  SafeArrayDestroy(drained);
  // Per sample with a blob: the blob, the snapshot records when asked, and
  // 'ITAS' with the sample time.
  const auto count = [&](const char (&key)[5]) {
    const UINT32 k = KeyValueKey(key);
    int n = 0;
    // Compares at each byte offset, since records needn't start on a multiple of four. Adding 4 on
    // the left keeps the unsigned comparison right for data shorter than a key.
    for (std::size_t i = 0; i + 4 <= stored.size(); ++i) n += std::memcmp(stored.data() + i, &k, 4) == 0 ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count("TEST"), with_blob);
  EXPECT_EQ(count("ITAS"), with_blob);
  EXPECT_EQ(count("SNAP"), 2);
  drained = nullptr;
  EXPECT_EQ(key_values->Drain(&drained), S_OK);
  EXPECT_EQ(drained, nullptr) << "handed out once";

  // The clock's stop drops the provider.
  ASSERT_EQ(sink_->OnClockStop(0), S_OK);
  CComPtr<IMFSample> later = Frame(9);
  // 90 s is far beyond the next 15 s interval, so an unchanged count can only mean that the
  // provider is gone. The sample itself is still accepted after the stop.
  later->SetSampleTime(900'000'000);
  later->SetBlob(MFSampleExtension_KeyValueData, blob.data(), static_cast<UINT32>(blob.size()));
  ASSERT_EQ(video_->ProcessSample(later), S_OK);
  EXPECT_EQ(snapshots->asked, 2);
}

TEST_F(Fmp4Sink, ARestartStartsOverAtTheNextCleanPoint) {
  AddStreams(false);
  ASSERT_EQ(sink_->OnClockStart(0, 0), S_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(video_->ProcessSample(Frame(i)), S_OK);
  byte_stream_->Take();
  ASSERT_EQ(sink_->RestartVideoStream(), S_OK);
  // The restart is only pending at this point: a P frame can't begin a new segment, so it goes out
  // as fragment 4 of the old one.
  ASSERT_EQ(video_->ProcessSample(Frame(3)), S_OK);
  std::vector<Written> writes = byte_stream_->Take();
  ASSERT_EQ(writes.size(), 1u) << "a P frame keeps the old numbering";
  EXPECT_EQ(ReadFragment(writes[0].bytes)->sequence, 4u);
  ASSERT_EQ(video_->ProcessSample(Frame(4, true)), S_OK);
  writes = byte_stream_->Take();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(IsInitializationSegment(writes[0]));
  const std::optional<Fragment> f = ReadFragment(writes[1].bytes);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->sequence, 1u);
  EXPECT_EQ(f->decode_times, std::vector<UINT64>{0});
  // The first time stays the sample's own, 1,333,332, while the second counts from the restart.
  // Frame 5 therefore has 1,666,665 - 1,333,332 = 333,333 as its second time.
  EXPECT_EQ(writes[1].first_time, 4 * kFrameTime);
  EXPECT_EQ(writes[1].second_time, 0);
  ASSERT_EQ(video_->ProcessSample(Frame(5)), S_OK);
  writes = byte_stream_->Take();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(ReadFragment(writes[0].bytes)->sequence, 2u);
  EXPECT_EQ(writes[0].second_time, kFrameTime);
}

// The media session calls the video and the audio stream on two threads:
// fragments stay whole and numbered one after the other in write order.
TEST_F(Fmp4Sink, TwoStreamsWrittenFromTwoThreads) {
  AddStreams(true);
  ASSERT_EQ(sink_->OnClockStart(0, 0), S_OK);
  constexpr int kSamples = 40;
  std::vector<CComPtr<IMFSample>> frames;
  // Encoded up front on this thread, so that the video thread does nothing but call the sink.
  for (int i = 0; i < kSamples; ++i) frames.push_back(Frame(i));
  // The video's first fragment comes first: AAC samples before it wait for
  // a later AAC sample, which an audio thread that ran ahead never sends.
  ASSERT_EQ(video_->ProcessSample(frames[0]), S_OK);
  // Each result is written by one thread and read here only after the join, so they need no lock.
  // A failure ends that thread's loop and is reported below.
  HRESULT video_result = S_OK, audio_result = S_OK;
  std::thread video([&] {
    for (int i = 1; i < kSamples && SUCCEEDED(video_result); ++i) video_result = video_->ProcessSample(frames[i]);
  });
  std::thread audio([&] {
    for (int i = 0; i < kSamples && SUCCEEDED(audio_result); ++i) {
      audio_result = audio_->ProcessSample(fmp4_fixture::AacSample(i * 213333LL));
    }
  });
  video.join();
  audio.join();
  EXPECT_EQ(video_result, S_OK);
  EXPECT_EQ(audio_result, S_OK);
  const std::vector<Written> writes = byte_stream_->Take();
  // One segment, 40 video and 40 audio fragments make 81 writes.
  ASSERT_EQ(writes.size(), 1u + 2 * kSamples);
  EXPECT_TRUE(IsInitializationSegment(writes[0]));
  for (std::size_t i = 1; i < writes.size(); ++i) {
    const std::optional<Fragment> f = ReadFragment(writes[i].bytes);
    ASSERT_TRUE(f) << i;
    // The segment sits at index 0, so a fragment's index equals its number. The track isn't
    // checked, because the order of the two threads differs from run to run.
    EXPECT_EQ(f->sequence, static_cast<UINT32>(i)) << i;
  }
}

// ffprobe reads a video and AAC file written by the sink.
TEST_F(Fmp4Sink, FfprobeReadsTheVideoAndAacFile) {
  if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe missing (package ffmpeg)";
  AddStreams(true);
  ASSERT_EQ(sink_->OnClockStart(0, 0), S_OK);
  for (int i = 0; i < 10; ++i) {
    // Video goes first in each round, so no AAC sample is left waiting when the file is written.
    ASSERT_EQ(video_->ProcessSample(Frame(i)), S_OK);
    ASSERT_EQ(audio_->ProcessSample(fmp4_fixture::AacSample(i * 213333LL)), S_OK);
  }
  // The process ID keeps test runs at the same time from overwriting each other's file.
  const std::string path = ::testing::TempDir() + "fmp4_sink_video_aac-" + std::to_string(::getpid()) + ".mp4";
  {
    // The inner block closes the file, so everything is on disk before ffprobe opens it.
    std::ofstream file(path, std::ios::binary);
    for (const Written &w : byte_stream_->Take()) {
      file.write(reinterpret_cast<const char *>(w.bytes.data()), static_cast<std::streamsize>(w.bytes.size()));
    }
  }
  // Error text is sent to the same pipe and so appears in the message of a failed check.
  const std::string command = "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,width,height "
                              "-of default=noprint_wrappers=1 " + path + " 2>&1";
  std::string output;
  // If the command can't be started, the output stays empty and the checks below fail.
  if (FILE *pipe = popen(command.c_str(), "r"); pipe != nullptr) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
  }
  EXPECT_NE(output.find("codec_name=h264"), std::string::npos) << output;
  EXPECT_NE(output.find("width=64"), std::string::npos) << output;
  EXPECT_NE(output.find("codec_name=aac"), std::string::npos) << output;
  EXPECT_NE(output.find("sample_rate=48000"), std::string::npos) << output;
  EXPECT_NE(output.find("channels=2"), std::string::npos) << output;
  // Reached after failed checks too, since EXPECT doesn't leave the test.
  std::remove(path.c_str());
}

}  // namespace
