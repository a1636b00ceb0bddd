// Fragments per second through the fragmented-MP4 sink's H.264 stream sink
// for pre-encoded 1920 x 1080 samples (the stand-in encoder's I_PCM IDR,
// about 3.1 MB, and a P frame with a tenth of the picture changed) into a
// byte stream that drops them, reported as bytes per second beside a
// memcpy of the same sample size (cache-warm on both sides, as the sink's
// sample and reused buffers are). The sink scans each sample once for start
// codes and copies its units once, into the 'mdat' payload, so its rate
// should stay within a few memcpy times (sink / memcpy >= 0.25).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "DesktopCapture/Fmp4MediaSink.h"
#include "DesktopCapture/Fmp4StreamSinks.h"
#include "DesktopCapture/MediaFoundationStartup.h"
#include "RecordingByteStream.h"
#include "fmp4_samples_fixture.h"

using namespace DesktopCapture;

namespace {

constexpr UINT kWidth = 1920, kHeight = 1080;

// The two pre-encoded samples, made once.
struct CSamples {
  CSamples() {
    fmp4_fixture::CH264Samples encoder(kWidth, kHeight, 60, 1);
    type = encoder.OutputType();
    idr = encoder.Encode(fmp4_fixture::FlatNv12(kWidth, kHeight, 60), 0);
    p_frame = encoder.Encode(fmp4_fixture::FlatNv12(kWidth, kHeight, 60, kHeight / 10), 166'666);
  }
  CComPtr<IMFMediaType> type;
  CComPtr<IMFSample> idr;
  CComPtr<IMFSample> p_frame;
};

CSamples &Samples() {
  static CSamples samples;
  return samples;
}

std::size_t Length(IMFSample *sample) {
  DWORD length = 0;
  sample->GetTotalLength(&length);
  return length;
}

void SinkFragments(benchmark::State &state, bool key_frame) {
  CMediaFoundationStartup media;
  media.Startup();
  IMFSample *sample = key_frame ? Samples().idr.p : Samples().p_frame.p;
  CComObject<CFmp4MediaSink> *made = nullptr;
  CComObject<test_support::CRecordingByteStream> *dropping = nullptr;
  if (FAILED(CFmp4MediaSink::CreateInstance(&made)) ||
      FAILED(CComObject<test_support::CRecordingByteStream>::CreateInstance(&dropping))) {
    state.SkipWithError("no sink");
    return;
  }
  CComPtr<CComObject<CFmp4MediaSink>> sink(made);
  CComPtr<CComObject<test_support::CRecordingByteStream>> byte_stream(dropping);
  byte_stream->record = false;
  sink->SetByteStream(byte_stream);
  CComPtr<IMFStreamSink> stream;
  if (FAILED(sink->AddStreamSink(0, Samples().type, &stream)) || FAILED(sink->OnClockStart(0, 0))) {
    state.SkipWithError("no stream");
    return;
  }
  // The first fragment brings the initialization segment and its
  // parameter sets.
  Samples().idr->SetSampleTime(0);
  stream->ProcessSample(Samples().idr);
  LONGLONG time = 166'666;
  for (auto _ : state) {
    sample->SetSampleTime(time);
    time += 166'666;
    if (FAILED(stream->ProcessSample(sample))) {
      state.SkipWithError("ProcessSample failed");
      break;
    }
    // The sample requests the media session would take.
    CComPtr<IMFMediaEvent> event;
    stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Length(sample)));
  state.counters["sample_bytes"] = static_cast<double>(Length(sample));
  sink->Shutdown();
}

void Memcpy(benchmark::State &state, bool key_frame) {
  const std::size_t length = Length(key_frame ? Samples().idr.p : Samples().p_frame.p);
  std::vector<std::uint8_t> from(length, 0x5A), to(length);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), length);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
}

void BM_Fmp4SinkIdr(benchmark::State &state) { SinkFragments(state, true); }
void BM_Fmp4SinkPFrame(benchmark::State &state) { SinkFragments(state, false); }
void BM_MemcpyIdrSize(benchmark::State &state) { Memcpy(state, true); }
void BM_MemcpyPFrameSize(benchmark::State &state) { Memcpy(state, false); }

BENCHMARK(BM_Fmp4SinkIdr);
BENCHMARK(BM_MemcpyIdrSize);
BENCHMARK(BM_Fmp4SinkPFrame);
BENCHMARK(BM_MemcpyPFrameSize);

}  // namespace
