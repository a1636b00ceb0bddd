// The raw elementary-stream sink: the start-code rewrite, what reaches the
// byte stream per sample (bytes, flags, times, the sample), its refusals,
// and Shutdown freeing the sink and its stream sink.
#include <algorithm>
#include <optional>
#include <vector>

#include "DesktopCapture/RawMediaSink.h"
#include "RecordingByteStream.h"
#include "engine_fixture.h"
#include "win/com/oleauto.h"

using namespace DesktopCapture;

namespace {

using Bytes = std::vector<BYTE>;

using test_support::CRecordingByteStream;
using Written = CRecordingByteStream::SWritten;

// Runs the static rewrite into a fresh buffer and copies the result out for comparison; an
// exception from the rewrite passes through to the caller.
Bytes Rewrite(const Bytes &in) {
  zp::LargeBytes out;
  CRawMediaSink::RewriteStartCodes(in.data(), in.size(), out);
  return {out.begin(), out.end()};
}

Bytes Repeat(const Bytes &unit, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

TEST(RawMediaSinkRewrite, StartCodesBecomeBigEndianLengths) {
  struct Case {
    const char *what;
    Bytes in;
    Bytes out;
  };
  // In the first row each unit holds two bytes, so both start codes become 00 00 00 02. The
  // three-byte code grows by one byte, which turns 11 bytes of input into 12 of output.
  const Case cases[] = {
      {"four- and three-byte start codes",
       {0x00, 0x00, 0x00, 0x01, 0x67, 0xAA, 0x00, 0x00, 0x01, 0x68, 0xBB},
       {0x00, 0x00, 0x00, 0x02, 0x67, 0xAA, 0x00, 0x00, 0x00, 0x02, 0x68, 0xBB}},
      {"trailing zeros stay in the payload",
       {0x00, 0x00, 0x01, 0x65, 0xAB, 0x00, 0x00},
       {0x00, 0x00, 0x00, 0x04, 0x65, 0xAB, 0x00, 0x00}},
      {"bytes before the first start code dropped",
       {0x12, 0x34, 0x00, 0x00, 0x01, 0x41, 0x9A},
       {0x00, 0x00, 0x00, 0x02, 0x41, 0x9A}},
      {"fewer than four bytes", {0x00, 0x00, 0x01}, {}},
      {"no start code", {0x65, 0x88, 0x84, 0x00, 0x21}, {}},
      {"a start code in the last three bytes is not one", {0x00, 0x00, 0x01, 0x65, 0x00, 0x00, 0x01},
       {0x00, 0x00, 0x00, 0x04, 0x65, 0x00, 0x00, 0x01}},
  };
  for (const Case &c : cases) {
    // Puts the row's description into the failure message, since the rows share one expectation.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Rewrite(c.in), c.out);
  }

  const Bytes unit = {0x00, 0x00, 0x01, 0x41};
  // Each four-byte unit has a one-byte payload and becomes five bytes. 64 units in one buffer is
  // the largest count accepted.
  const Bytes sixty_four = Rewrite(Repeat(unit, 64));
  EXPECT_EQ(sixty_four, Repeat(Bytes{0x00, 0x00, 0x00, 0x01, 0x41}, 64));
  // The 65th unit makes the rewrite raise instead of returning a shortened result. The cast is
  // needed because the literal does not fit a signed HRESULT.
  EXPECT_EQ(Thrown([&] { Rewrite(Repeat(unit, 65)); }), static_cast<HRESULT>(0xA7650F34));
}

// Holds a sink, the stream sink it owns and a byte stream that records writes. SetUp leaves the
// three unconnected, so a test can check the refusals first or call Start to get a running sink.
class RawMediaSink : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    CComObject<CRawMediaSink> *sink = nullptr;
    ASSERT_EQ(CRawMediaSink::CreateInstance(&sink), S_OK);
    sink_ = sink;
    ASSERT_EQ(sink_->GetStreamSinkById(0, &stream_sink_), S_OK);
    CComObject<CRecordingByteStream> *stream = nullptr;
    ASSERT_EQ(CComObject<CRecordingByteStream>::CreateInstance(&stream), S_OK);
    // CComObject's CreateInstance returns an object with no reference counted yet; this assignment
    // takes the first one, which the reference check in the shutdown test relies on.
    byte_stream_ = stream;
  }
  void TearDown() override {
    // A test may already have shut the sink down or released it, hence the null check and the
    // ignored result. The references go before the base TearDown, which checks for engine objects
    // still alive.
    if (sink_) (void)sink_->Shutdown();
    stream_sink_.Release();
    sink_.Release();
    byte_stream_.Release();
    Engine::TearDown();
  }

  // Sets the type through the stream sink's own handler. A failed ASSERT in here ends only this
  // helper, and the calling test carries on.
  void SetSubtype(const GUID &subtype) {
    CComPtr<IMFMediaType> type;
    ASSERT_EQ(MFCreateMediaType(&type), S_OK);
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, subtype);
    CComPtr<IMFMediaTypeHandler> handler;
    ASSERT_EQ(stream_sink_->GetMediaTypeHandler(&handler), S_OK);
    ASSERT_EQ(handler->SetCurrentMediaType(type), S_OK);
  }

  // Attached, typed and started; the start's events taken.
  void Start(const GUID &subtype) {
    // OnClockStart needs both the byte stream and a media type, so it comes last; without either
    // one it returns an error.
    sink_->AttachByteStream(byte_stream_);
    SetSubtype(subtype);
    ASSERT_EQ(sink_->OnClockStart(0, 0), S_OK);
    // Starting asks for two samples up front. Reading the events here empties the queue, so later
    // checks see only what the test itself caused.
    EXPECT_EQ(Events(), (std::vector<MediaEventType>{MEStreamSinkStarted, MEStreamSinkRequestSample,
                                                     MEStreamSinkRequestSample}));
  }

  // The events waiting on the stream sink.
  std::vector<MediaEventType> Events() {
    // Reads without waiting until GetEvent returns anything but S_OK. An empty queue and a stream
    // sink that has been shut down therefore look the same: the list just ends.
    std::vector<MediaEventType> out;
    for (;;) {
      CComPtr<IMFMediaEvent> event;
      if (stream_sink_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event) != S_OK) return out;
      MediaEventType type = MEUnknown;
      event->GetType(&type);
      out.push_back(type);
    }
  }

  static CComPtr<IMFSample> MakeSample(const Bytes &bytes, LONGLONG time, std::optional<UINT32> clean_point) {
    CComPtr<IMFSample> sample;
    EXPECT_EQ(MFCreateSample(&sample), S_OK);
    CComPtr<IMFMediaBuffer> buffer;
    // The buffer is one byte larger than the payload, so code that read the capacity instead of
    // the current length would produce an extra byte.
    EXPECT_EQ(MFCreateMemoryBuffer(static_cast<DWORD>(bytes.size() + 1), &buffer), S_OK);
    BYTE *data = nullptr;
    buffer->Lock(&data, nullptr, nullptr);
    std::copy(bytes.begin(), bytes.end(), data);
    buffer->Unlock();
    buffer->SetCurrentLength(static_cast<DWORD>(bytes.size()));
    sample->AddBuffer(buffer);
    sample->SetSampleTime(time);
    // An empty optional leaves the attribute off the sample altogether, which is a different input
    // from an attribute set to 0.
    if (clean_point) sample->SetUINT32(MFSampleExtension_CleanPoint, *clean_point);
    return sample;
  }

  CComPtr<CComObject<CRawMediaSink>> sink_;
  CComPtr<IMFStreamSink> stream_sink_;
  CComPtr<CComObject<CRecordingByteStream>> byte_stream_;
};

TEST_F(RawMediaSink, EachSampleIsOneWriteWithItsFlagsTimesAndSample) {
  Start(MFVideoFormat_H264);
  const Bytes annex_b = {0x00, 0x00, 0x00, 0x01, 0x67, 0xAA, 0x00, 0x00, 0x01, 0x68, 0xBB};
  struct Case {
    std::optional<UINT32> clean_point;
    UINT32 flags;
  };
  // Bit 0 is set in all three rows, and bit 1 only for a clean point that is present and nonzero:
  // 1 gives 3, while 0 and a missing attribute both give 1.
  const Case cases[] = {{1, 3}, {0, 1}, {std::nullopt, 1}};
  LONGLONG time = 1000;
  for (const Case &c : cases) {
    CComPtr<IMFSample> sample = MakeSample(annex_b, time, c.clean_point);
    ASSERT_EQ(stream_sink_->ProcessSample(sample), S_OK);
    ASSERT_FALSE(byte_stream_->writes.empty());
    const Written &w = byte_stream_->writes.back();
    EXPECT_EQ(w.bytes, (Bytes{0x00, 0x00, 0x00, 0x02, 0x67, 0xAA, 0x00, 0x00, 0x00, 0x02, 0x68, 0xBB}));
    EXPECT_EQ(w.flags, c.flags);
    // The samples carry a time but no duration, and both recorded times must equal the sample
    // time.
    EXPECT_EQ(w.first_time, time);
    EXPECT_EQ(w.second_time, time);
    // Compares pointers: the byte stream must receive the very sample that was passed in, not a
    // copy.
    EXPECT_EQ(w.sample.p, sample.p);
    // One request follows each sample taken, so the two requests made at the start stay
    // outstanding.
    EXPECT_EQ(Events(), std::vector<MediaEventType>{MEStreamSinkRequestSample});
    time += 333'333;
  }
  // Without a start code the request is still handed on, empty.
  ASSERT_EQ(stream_sink_->ProcessSample(MakeSample({0x65, 0x88}, 7, std::nullopt)), S_OK);
  // Two bytes are too short to hold a start code, so the rewritten payload is empty, yet the write
  // still happens and is the fourth.
  EXPECT_TRUE(byte_stream_->writes.back().bytes.empty());
  EXPECT_EQ(byte_stream_->writes.size(), 4u);
  // A sample without buffers is skipped, and the next one still asked for.
  CComPtr<IMFSample> empty;
  ASSERT_EQ(MFCreateSample(&empty), S_OK);
  ASSERT_EQ(stream_sink_->ProcessSample(empty), S_OK);
  EXPECT_EQ(byte_stream_->writes.size(), 4u);
  // One request comes from the sample with the empty payload and one from the sample without
  // buffers; neither may stall the stream.
  EXPECT_EQ(Events(), (std::vector<MediaEventType>{MEStreamSinkRequestSample, MEStreamSinkRequestSample}));
}

TEST_F(RawMediaSink, OtherFormatsPassUnchangedAndPlainByteStreamsGetWrite) {
  // The recorder now acts as a plain byte stream. Its Write takes only a buffer and a length, so
  // the checks below compare bytes and leave out flags, times and sample.
  byte_stream_->internal = false;
  // Both passes use the same sink: the second attaches the byte stream again, changes the subtype
  // and starts once more without a Shutdown between.
  for (const GUID &subtype : {MFVideoFormat_HEVC, MFAudioFormat_Opus}) {
    Start(subtype);
    // The payload opens with a start code on purpose. As H.264 it would become 00 00 00 03 40 01
    // 0C, so unchanged bytes show that the rewrite depends on the subtype.
    const Bytes payload = {0x00, 0x00, 0x01, 0x40, 0x01, 0x0C};
    byte_stream_->writes.clear();
    ASSERT_EQ(stream_sink_->ProcessSample(MakeSample(payload, 5, 1u)), S_OK);
    ASSERT_EQ(byte_stream_->writes.size(), 1u);
    EXPECT_EQ(byte_stream_->writes[0].bytes, payload);
    EXPECT_EQ(Events(), std::vector<MediaEventType>{MEStreamSinkRequestSample});
  }
}

TEST_F(RawMediaSink, FailedSamplesAskForNoMore) {
  Start(MFVideoFormat_H264);
  const Bytes unit = {0x00, 0x00, 0x01, 0x41};
  // The code that the rewrite raises must come back from ProcessSample as a return value, and
  // nothing may have been written by then.
  EXPECT_EQ(stream_sink_->ProcessSample(MakeSample(Repeat(unit, 65), 0, std::nullopt)),
            static_cast<HRESULT>(0xA7650F34));
  EXPECT_TRUE(byte_stream_->writes.empty());
  byte_stream_->fail_with = E_OUTOFMEMORY;
  EXPECT_EQ(stream_sink_->ProcessSample(MakeSample(unit, 0, std::nullopt)), E_OUTOFMEMORY);
  EXPECT_EQ(stream_sink_->ProcessSample(nullptr), E_INVALIDARG);
  // Start already took its own events, so an empty queue means none of the three failures asked
  // for another sample.
  EXPECT_TRUE(Events().empty());
}

TEST_F(RawMediaSink, RefusalsAndTheFixedStreamSink) {
  DWORD characteristics = 0;
  EXPECT_EQ(sink_->GetCharacteristics(&characteristics), S_OK);
  EXPECT_EQ(characteristics, 5u);
  CComPtr<IMFStreamSink> other;
  // The order of the checks shows here: a null result pointer is reported before the missing byte
  // stream, and E_NOTIMPL appears only once a byte stream is attached.
  EXPECT_EQ(sink_->AddStreamSink(1, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(sink_->AddStreamSink(1, nullptr, &other), MF_E_NOT_INITIALIZED);
  EXPECT_EQ(sink_->OnClockStart(0, 0), MF_E_NOT_INITIALIZED) << "no byte stream";
  sink_->AttachByteStream(byte_stream_);
  EXPECT_EQ(sink_->AddStreamSink(1, nullptr, &other), E_NOTIMPL);
  EXPECT_EQ(sink_->OnClockStart(0, 0), MF_E_INVALIDMEDIATYPE) << "no media type";
  EXPECT_EQ(sink_->RemoveStreamSink(0), E_NOTIMPL);
  DWORD count = 0;
  EXPECT_EQ(sink_->GetStreamSinkCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(sink_->GetStreamSinkByIndex(1, &other), MF_E_INVALIDINDEX);
  EXPECT_EQ(sink_->GetStreamSinkById(0, &other), S_OK);
  // The sink hands out the same stream sink each time, so this pointer equals the one SetUp
  // obtained.
  EXPECT_EQ(other.p, stream_sink_.p);
  CComPtr<IMFMediaSink> owner;
  EXPECT_EQ(stream_sink_->GetMediaSink(&owner), S_OK);
  EXPECT_EQ(owner.p, static_cast<IMFMediaSink *>(sink_));
  // Starts at a value other than the expected 0, so a call that wrote nothing would be noticed.
  DWORD id = 9;
  EXPECT_EQ(stream_sink_->GetIdentifier(&id), S_OK);
  EXPECT_EQ(id, 0u);

  // The clock's state changes become stream sink events.
  EXPECT_EQ(sink_->OnClockPause(0), S_OK);
  EXPECT_EQ(sink_->OnClockRestart(0), S_OK);
  EXPECT_EQ(sink_->OnClockStop(0), S_OK);
  PROPVARIANT context;
  PropVariantInit(&context);
  EXPECT_EQ(stream_sink_->PlaceMarker(MFSTREAMSINK_MARKER_DEFAULT, nullptr, &context), S_OK);
  EXPECT_EQ(Events(), (std::vector<MediaEventType>{MEStreamSinkPaused, MEStreamSinkStarted, MEStreamSinkStopped,
                                                   MEStreamSinkMarker}));
}

TEST_F(RawMediaSink, TheClockIsJoinedAndLeft) {
  CComPtr<IMFPresentationClock> clock;
  ASSERT_EQ(MFCreatePresentationClock(&clock), S_OK);
  CComPtr<IMFPresentationTimeSource> time_source;
  ASSERT_EQ(MFCreateSystemTimeSource(&time_source), S_OK);
  ASSERT_EQ(clock->SetTimeSource(time_source), S_OK);
  CComPtr<IMFPresentationClock> got;
  EXPECT_EQ(sink_->GetPresentationClock(&got), MF_E_NO_CLOCK);
  EXPECT_EQ(sink_->SetPresentationClock(clock), S_OK);
  // Setting the clock the sink already has is not an error; S_FALSE reports that nothing changed.
  EXPECT_EQ(sink_->SetPresentationClock(clock), S_FALSE);
  EXPECT_EQ(sink_->GetPresentationClock(&got), S_OK);
  EXPECT_EQ(got.p, clock.p);

  sink_->AttachByteStream(byte_stream_);
  SetSubtype(MFVideoFormat_H264);
  ASSERT_EQ(clock->Start(0), S_OK);
  // Events does not wait, so the sink must have been told of the start before the clock's Start
  // returned.
  EXPECT_EQ(Events(), (std::vector<MediaEventType>{MEStreamSinkStarted, MEStreamSinkRequestSample,
                                                   MEStreamSinkRequestSample}));
  // After Shutdown the clock no longer calls the sink (nor holds it).
  ASSERT_EQ(sink_->Shutdown(), S_OK);
  ASSERT_EQ(clock->Stop(), S_OK);
  (void)MFShutdownObject(clock);
}

TEST_F(RawMediaSink, ShutdownEndsBothAndLetsThePairGo) {
  Start(MFVideoFormat_H264);
  ASSERT_EQ(sink_->Shutdown(), S_OK);
  EXPECT_EQ(sink_->Shutdown(), MF_E_SHUTDOWN);
  DWORD count = 0;
  EXPECT_EQ(sink_->GetStreamSinkCount(&count), MF_E_SHUTDOWN);
  EXPECT_EQ(sink_->OnClockStart(0, 0), MF_E_SHUTDOWN);
  CComPtr<IMFMediaEvent> event;
  // Calls GetEvent directly because Events would turn the error into an empty list.
  EXPECT_EQ(stream_sink_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_SHUTDOWN);
  EXPECT_EQ(stream_sink_->ProcessSample(MakeSample({0x00, 0x00, 0x01, 0x41}, 0, std::nullopt)), MF_E_SHUTDOWN);
  CComPtr<IMFMediaSink> owner;
  EXPECT_EQ(stream_sink_->GetMediaSink(&owner), MF_E_SHUTDOWN);
  EXPECT_EQ(stream_sink_->Flush(), MF_E_SHUTDOWN);
  EXPECT_TRUE(byte_stream_->writes.empty());
  // The byte stream was let go: only the test holds it now.
  EXPECT_EQ(byte_stream_.p->AddRef(), 2u);
  byte_stream_.p->Release();
  // Released in either order, both objects go (the fixture checks that
  // no engine object outlives the test).
  sink_.Release();
  stream_sink_.Release();
}

}  // namespace
