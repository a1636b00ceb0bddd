// Real-time factor (seconds of audio encoded per second) of the Opus encoder
// transform fed 480-frame inputs (48 kHz stereo, 10-ms frames, 32 kbit/s)
// through its asynchronous protocol, beside a plain opus_encode loop on the
// same PCM and settings, at complexity 0 and 10. The transform adds a work
// item, two events and a sample per packet to the same libopus call, so it
// should keep at least half the loop's rate (transform / loop >= 0.5).
#include <benchmark/benchmark.h>
#include <opus.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "DesktopCapture/MediaFoundationStartup.h"
#include "DesktopCapture/OpusEncoderTransform.h"
#include "win/mf/mfapi.h"

using namespace DesktopCapture;

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrames = 480;  // 10 ms
constexpr int kBitrate = 32'000;
constexpr int kInputs = 100;  // one second of PCM, cycled

// A second of 1 kHz over a little noise, so the encoder has work to do.
const std::vector<opus_int16> &Pcm() {
  static const std::vector<opus_int16> pcm = [] {
    std::vector<opus_int16> samples(std::size_t{kFrames} * kInputs * kChannels);
    unsigned noise = 12345;
    for (std::size_t i = 0; i < samples.size() / kChannels; ++i) {
      noise = noise * 1103515245u + 12345u;
      const double tone = 9000 * std::sin(2 * 3.14159265358979 * 1000 * double(i) / kRate);
      for (int c = 0; c < kChannels; ++c) {
        samples[i * kChannels + c] = static_cast<opus_int16>(tone + double((noise >> 16) & 0x3FF) - 512);
      }
    }
    return samples;
  }();
  return pcm;
}

void SetRealTimeFactor(benchmark::State &state) {
  state.counters["realtime_factor"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate, benchmark::Counter::kIsRate);
}

void EncodeLoop(benchmark::State &state) {
  int error = OPUS_OK;
  OpusEncoder *encoder = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  if (encoder == nullptr) {
    state.SkipWithError("no encoder");
    return;
  }
  opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(static_cast<opus_int32>(state.range(0))));
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(kBitrate));
  std::vector<unsigned char> packet(4096);
  int input = 0;
  for (auto _ : state) {
    const opus_int16 *pcm = Pcm().data() + std::size_t(input) * kFrames * kChannels;
    input = (input + 1) % kInputs;
    const opus_int32 written = opus_encode(encoder, pcm, kFrames, packet.data(), 4096);
    if (written < 0) {
      state.SkipWithError("opus_encode failed");
      break;
    }
    benchmark::DoNotOptimize(packet.data());
  }
  opus_encoder_destroy(encoder);
  SetRealTimeFactor(state);
}

MediaEventType NextEvent(IMFMediaEventGenerator *events) {
  CComPtr<IMFMediaEvent> event;
  MediaEventType type = MEUnknown;
  if (SUCCEEDED(events->GetEvent(0, &event))) event->GetType(&type);
  return type;
}

void Transform(benchmark::State &state) {
  CMediaFoundationStartup media;
  media.Startup();
  CComPtr<IMFTransform> transform;
  CComPtr<IMFMediaEventGenerator> events;
  if (FAILED(COpusEncoderTransform::CreateInstance(&transform)) ||
      FAILED(transform->QueryInterface(uuid_of<IMFMediaEventGenerator>(), reinterpret_cast<void **>(&events)))) {
    state.SkipWithError("no transform");
    return;
  }
  WAVEFORMATEX pcm{WAVE_FORMAT_PCM, kChannels, kRate, kRate * kChannels * 2, kChannels * 2, 16, 0};
  WAVEFORMATEX opus{0x704F, kChannels, kRate, 0, 0, 0, 0};
  CComPtr<IMFMediaType> input, output;
  CreateAudioMediaType(pcm, input);
  CreateAudioMediaType(opus, output);
  output->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, kBitrate / 8);
  output->SetUINT32(MF_MT_AUDIO_OPUS_COMPLEXITY, static_cast<UINT32>(state.range(0)));
  output->SetUINT64(MF_MT_AUDIO_OPUS_FRAMESIZE, 100'000);
  if (FAILED(transform->SetInputType(0, input, 0)) || FAILED(transform->SetOutputType(0, output, 0)) ||
      FAILED(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0)) ||
      NextEvent(events) != METransformNeedInput) {
    state.SkipWithError("no stream");
    return;
  }
  // One sample per input of the cycle, each with its own buffer of PCM.
  std::vector<CComPtr<IMFSample>> samples(kInputs);
  constexpr DWORD kBytes = kFrames * kChannels * 2;
  for (int i = 0; i < kInputs; ++i) {
    CComPtr<IMFMediaBuffer> buffer;
    MFCreateMemoryBuffer(kBytes, &buffer);
    BYTE *data = nullptr;
    buffer->Lock(&data, nullptr, nullptr);
    std::memcpy(data, Pcm().data() + std::size_t(i) * kFrames * kChannels, kBytes);
    buffer->Unlock();
    buffer->SetCurrentLength(kBytes);
    MFCreateSample(&samples[i]);
    samples[i]->AddBuffer(buffer);
  }
  LONGLONG time = 0;
  int index = 0;
  for (auto _ : state) {
    IMFSample *sample = samples[index];
    index = (index + 1) % kInputs;
    sample->SetSampleTime(time);
    time += 100'000;
    if (FAILED(transform->ProcessInput(0, sample, 0))) {
      state.SkipWithError("ProcessInput failed");
      break;
    }
    // The packet is collected when announced; the run ends with the next
    // request for input.
    for (MediaEventType type = NextEvent(events); type != METransformNeedInput; type = NextEvent(events)) {
      if (type != METransformHaveOutput) {
        state.SkipWithError("unexpected event");
        return;
      }
      MFT_OUTPUT_DATA_BUFFER buffer{};
      DWORD status = 0;
      if (FAILED(transform->ProcessOutput(0, 1, &buffer, &status))) {
        state.SkipWithError("ProcessOutput failed");
        return;
      }
      buffer.pSample->Release();
    }
  }
  SetRealTimeFactor(state);
  (void)transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
  CComPtr<IMFShutdown> shutdown;
  if (SUCCEEDED(transform->QueryInterface(uuid_of<IMFShutdown>(), reinterpret_cast<void **>(&shutdown)))) {
    (void)shutdown->Shutdown();
  }
}

void BM_OpusTransform(benchmark::State &state) { Transform(state); }
void BM_OpusEncodeLoop(benchmark::State &state) { EncodeLoop(state); }

BENCHMARK(BM_OpusTransform)->Arg(0)->Arg(10)->UseRealTime();
BENCHMARK(BM_OpusEncodeLoop)->Arg(0)->Arg(10)->UseRealTime();

}  // namespace
