// The Opus encoder transform driven by the asynchronous protocol as the
// media session drives it: type negotiation, packets on the running timeline
// (silence for a late first input), drain, the libopus failure of a frame
// duration libopus refuses, the protocol's refusals, packets outliving the
// run, and a tone whose packets libavcodec's own Opus decoder (not libopus)
// turns back into 1 kHz. Encoding runs on the transform's work queue while
// the test thread collects packets: ThreadSanitizer runs these too.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "DesktopCapture/OpusEncoderTransform.h"
#include "engine_fixture.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

using namespace DesktopCapture;

namespace {

constexpr double kPi = 3.14159265358979323846;

CComPtr<IMFMediaType> AudioType(WORD tag, UINT32 rate, WORD channels, WORD bits) {
  WAVEFORMATEX format{};
  format.wFormatTag = tag;
  format.nChannels = channels;
  format.nSamplesPerSec = rate;
  format.wBitsPerSample = bits;
  format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  format.nAvgBytesPerSec = format.nBlockAlign * rate;
  CComPtr<IMFMediaType> type;
  CreateAudioMediaType(format, type);
  return type;
}

CComPtr<IMFMediaType> PcmType(UINT32 rate = 48000, WORD channels = 2, WORD bits = 16) {
  return AudioType(WAVE_FORMAT_PCM, rate, channels, bits);
}

CComPtr<IMFMediaType> OpusType(UINT32 rate = 48000, WORD channels = 2, std::optional<UINT32> bytes = std::nullopt,
                               std::optional<UINT64> frame = std::nullopt) {
  WAVEFORMATEX format{};
  format.wFormatTag = 0x704F;
  format.nChannels = channels;
  format.nSamplesPerSec = rate;
  CComPtr<IMFMediaType> type;
  CreateAudioMediaType(format, type);
  if (bytes) type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, *bytes);
  if (frame) type->SetUINT64(MF_MT_AUDIO_OPUS_FRAMESIZE, *frame);
  return type;
}

// Interleaved 16-bit stereo at 48 kHz: a sine of `hz` starting at sample
// frame `first` (0 amplitude gives silence).
std::vector<std::uint8_t> Tone(std::size_t frames, double hz, std::size_t first = 0, double amplitude = 12000) {
  std::vector<std::uint8_t> bytes(frames * 4);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto value =
        static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * kPi * hz * double(first + i) / 48000.0)));
    for (int c = 0; c < 2; ++c) std::memcpy(&bytes[i * 4 + c * 2], &value, 2);
  }
  return bytes;
}

CComPtr<IMFSample> PcmSample(const std::vector<std::uint8_t> &bytes, LONGLONG time) {
  CComPtr<IMFMediaBuffer> buffer;
  EXPECT_EQ(MFCreateMemoryBuffer(static_cast<DWORD>(bytes.size()), &buffer), S_OK);
  BYTE *data = nullptr;
  buffer->Lock(&data, nullptr, nullptr);
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  buffer->Unlock();
  buffer->SetCurrentLength(static_cast<DWORD>(bytes.size()));
  CComPtr<IMFSample> sample;
  EXPECT_EQ(MFCreateSample(&sample), S_OK);
  sample->AddBuffer(buffer);
  sample->SetSampleTime(time);
  sample->SetSampleDuration(static_cast<LONGLONG>(bytes.size() / 4) * 10'000'000 / 48000);
  return sample;
}

struct Packet {
  LONGLONG time = 0;
  LONGLONG duration = 0;
  std::vector<std::uint8_t> bytes;
  IMFMediaBuffer *buffer = nullptr;  // identity only
  bool marked = false;
  DWORD status = 0;
};

// libavcodec's native Opus decoder: channel 0 of everything the packets hold.
std::vector<float> DecodeWithLibavcodec(const std::vector<Packet> &packets) {
  const AVCodec *codec = avcodec_find_decoder_by_name("opus");
  EXPECT_NE(codec, nullptr) << "libavcodec without its Opus decoder";
  if (codec == nullptr) return {};
  AVCodecContext *context = avcodec_alloc_context3(codec);
  context->sample_rate = 48000;
  av_channel_layout_default(&context->ch_layout, 2);
  EXPECT_EQ(avcodec_open2(context, codec, nullptr), 0);
  AVPacket *packet = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  std::vector<float> out;
  for (const Packet &p : packets) {
    EXPECT_EQ(av_new_packet(packet, static_cast<int>(p.bytes.size())), 0);
    std::memcpy(packet->data, p.bytes.data(), p.bytes.size());
    EXPECT_EQ(avcodec_send_packet(context, packet), 0);
    av_packet_unref(packet);
    while (avcodec_receive_frame(context, frame) == 0) {
      EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
      const auto *channel = reinterpret_cast<const float *>(frame->data[0]);
      out.insert(out.end(), channel, channel + frame->nb_samples);
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return out;
}

double Power(const std::vector<float> &signal, std::size_t from, std::size_t count, double hz) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double phase = 2 * kPi * hz * double(i) / 48000.0;
    re += signal[from + i] * std::cos(phase);
    im += signal[from + i] * std::sin(phase);
  }
  return re * re + im * im;
}

double Energy(const std::vector<float> &signal, std::size_t from, std::size_t count) {
  double sum = 0;
  for (std::size_t i = from; i < from + count && i < signal.size(); ++i) sum += double(signal[i]) * signal[i];
  return sum;
}

class OpusTransform : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    ASSERT_EQ(COpusEncoderTransform::CreateInstance(&transform_), S_OK);
    ASSERT_EQ(transform_->QueryInterface(uuid_of<IMFMediaEventGenerator>(), reinterpret_cast<void **>(&events_)),
              S_OK);
    ASSERT_EQ(transform_->QueryInterface(uuid_of<IMFShutdown>(), reinterpret_cast<void **>(&shutdown_)), S_OK);
  }
  void TearDown() override {
    if (shutdown_) (void)shutdown_->Shutdown();
    shutdown_.Release();
    events_.Release();
    transform_.Release();
    (void)MFShutdown();
    Engine::TearDown();
  }

  void Configure(CComPtr<IMFMediaType> output = OpusType()) {
    ASSERT_EQ(transform_->SetInputType(0, PcmType(), 0), S_OK);
    ASSERT_EQ(transform_->SetOutputType(0, output, 0), S_OK);
  }
  void Start() {
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    ASSERT_EQ(NextEvent(), METransformNeedInput);
  }

  MediaEventType NextEvent(HRESULT *status = nullptr) {
    CComPtr<IMFMediaEvent> event;
    EXPECT_EQ(events_->GetEvent(0, &event), S_OK);
    MediaEventType type = MEUnknown;
    if (event) {
      event->GetType(&type);
      if (status != nullptr) event->GetStatus(status);
    }
    return type;
  }
  bool NoEventWaiting() {
    CComPtr<IMFMediaEvent> event;
    return events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event) == MF_E_NO_EVENTS_AVAILABLE;
  }

  Packet Collect() {
    MFT_OUTPUT_DATA_BUFFER buffer{};
    DWORD status = 0;
    EXPECT_EQ(transform_->ProcessOutput(0, 1, &buffer, &status), S_OK);
    Packet packet;
    packet.status = buffer.dwStatus;
    if (buffer.pSample == nullptr) return packet;
    CComPtr<IMFSample> sample;
    sample.Attach(buffer.pSample);
    sample->GetSampleTime(&packet.time);
    sample->GetSampleDuration(&packet.duration);
    UINT32 clean = 0;
    packet.marked = SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean));
    CComPtr<IMFMediaBuffer> media;
    EXPECT_EQ(sample->GetBufferByIndex(0, &media), S_OK);
    packet.buffer = media;
    BYTE *data = nullptr;
    DWORD max = 0, length = 0;
    EXPECT_EQ(media->Lock(&data, &max, &length), S_OK);
    EXPECT_EQ(max, 4096u);
    packet.bytes.assign(data, data + length);
    media->Unlock();
    return packet;
  }

  // One input, answered as the session answers: every packet announced is
  // collected at once, while the run goes on, until the next request for
  // input (or an error, whose status lands in `error`).
  std::vector<Packet> Feed(const std::vector<std::uint8_t> &bytes, LONGLONG time, HRESULT *error = nullptr,
                           std::vector<CComPtr<IMFSample>> *held = nullptr) {
    std::vector<Packet> packets;
    EXPECT_EQ(transform_->ProcessInput(0, PcmSample(bytes, time), 0), S_OK);
    for (;;) {
      HRESULT status = S_OK;
      const MediaEventType type = NextEvent(&status);
      if (type == METransformHaveOutput) {
        if (held != nullptr) {
          MFT_OUTPUT_DATA_BUFFER buffer{};
          DWORD s = 0;
          EXPECT_EQ(transform_->ProcessOutput(0, 1, &buffer, &s), S_OK);
          held->emplace_back().Attach(buffer.pSample);
        } else {
          packets.push_back(Collect());
        }
        continue;
      }
      if (type == MEError && error != nullptr) {
        *error = status;
        return packets;
      }
      EXPECT_EQ(type, METransformNeedInput);
      return packets;
    }
  }
  // The same, leaving the packets queued: how many were announced.
  int FeedWithoutCollecting(const std::vector<std::uint8_t> &bytes, LONGLONG time) {
    EXPECT_EQ(transform_->ProcessInput(0, PcmSample(bytes, time), 0), S_OK);
    int announced = 0;
    for (MediaEventType type = NextEvent(); type != METransformNeedInput; type = NextEvent()) {
      EXPECT_EQ(type, METransformHaveOutput);
      if (type != METransformHaveOutput) break;
      ++announced;
    }
    return announced;
  }

  CComPtr<IMFTransform> transform_;
  CComPtr<IMFMediaEventGenerator> events_;
  CComPtr<IMFShutdown> shutdown_;
};

TEST_F(OpusTransform, NegotiatesPcmToOpusPairsLibopusTakes) {
  CComPtr<IMFMediaType> offered;
  ASSERT_EQ(transform_->GetOutputAvailableType(0, 0, &offered), MF_E_NO_MORE_TYPES);
  EXPECT_EQ(transform_->SetOutputType(0, OpusType(), 0), MF_E_TRANSFORM_TYPE_NOT_SET);
  ASSERT_EQ(transform_->GetInputAvailableType(0, 9, &offered), S_OK);
  UINT32 rate = 0, channels = 0;
  offered->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate);
  offered->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels);
  EXPECT_EQ(rate, 8000u);
  EXPECT_EQ(channels, 1u);
  offered.Release();
  EXPECT_EQ(transform_->GetInputAvailableType(0, 10, &offered), MF_E_NO_MORE_TYPES);

  struct Case {
    const char *name;
    CComPtr<IMFMediaType> input;
    CComPtr<IMFMediaType> output;
    HRESULT expected;
  } cases[] = {
      {"44.1 kHz", PcmType(44100), OpusType(44100), MF_E_INVALIDMEDIATYPE},
      {"24 bits", PcmType(48000, 2, 24), OpusType(), MF_E_INVALIDMEDIATYPE},
      {"3 channels", PcmType(48000, 3), OpusType(48000, 3), MF_E_INVALIDMEDIATYPE},
      {"float input", AudioType(WAVE_FORMAT_IEEE_FLOAT, 48000, 2, 32), OpusType(), MF_E_INVALIDMEDIATYPE},
      {"other output rate", PcmType(48000), OpusType(24000), MF_E_INVALIDMEDIATYPE},
      {"mono into stereo", PcmType(48000, 1), OpusType(48000, 2), MF_E_INVALIDMEDIATYPE},
      {"62 bytes/s", PcmType(), OpusType(48000, 2, 62), MF_E_INVALIDMEDIATYPE},
      {"63 bytes/s", PcmType(), OpusType(48000, 2, 63), S_OK},
      {"64,000 bytes/s", PcmType(), OpusType(48000, 2, 64000), S_OK},
      {"64,001 bytes/s", PcmType(), OpusType(48000, 2, 64001), MF_E_INVALIDMEDIATYPE},
      {"no bitrate", PcmType(), OpusType(), S_OK},
      {"8 kHz mono", PcmType(8000, 1), OpusType(8000, 1), S_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(transform_->SetInputType(0, nullptr, 0), S_OK);
    ASSERT_EQ(transform_->SetInputType(0, c.input, 0), S_OK);
    EXPECT_EQ(transform_->SetOutputType(0, c.output, MFT_SET_TYPE_TEST_ONLY), c.expected);
    EXPECT_EQ(transform_->SetOutputType(0, c.output, 0), c.expected);
    // The same pair from the other side: the output first, then the input.
    if (c.expected == S_OK) {
      EXPECT_EQ(transform_->SetInputType(0, c.input, 0), S_OK);
      CComPtr<IMFMediaType> current;
      EXPECT_EQ(transform_->GetOutputCurrentType(0, &current), S_OK);
    }
  }

  // The offered output follows the input; a PCM type without its sample
  // size fails with the read error.
  ASSERT_EQ(transform_->SetInputType(0, nullptr, 0), S_OK);
  ASSERT_EQ(transform_->SetInputType(0, PcmType(16000, 1), 0), S_OK);
  offered.Release();
  ASSERT_EQ(transform_->GetOutputAvailableType(0, 0, &offered), S_OK);
  offered->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate);
  EXPECT_EQ(rate, 16000u);
  EXPECT_EQ(transform_->SetOutputType(0, offered, 0), S_OK);
  CComPtr<IMFMediaType> bare = PcmType(16000, 1);
  bare->DeleteItem(MF_MT_AUDIO_BITS_PER_SAMPLE);
  EXPECT_EQ(transform_->SetInputType(0, bare, 0), MF_E_ATTRIBUTENOTFOUND);
  // A null input type clears both.
  EXPECT_EQ(transform_->SetInputType(0, nullptr, MFT_SET_TYPE_TEST_ONLY), E_INVALIDARG);
  EXPECT_EQ(transform_->SetInputType(0, nullptr, 0), S_OK);
  CComPtr<IMFMediaType> current;
  EXPECT_EQ(transform_->GetOutputCurrentType(0, &current), MF_E_TRANSFORM_TYPE_NOT_SET);
}

TEST_F(OpusTransform, CutsPacketsOnTheRunningTimelineEachInItsOwnBuffer) {
  Configure();
  Start();
  // 2.5 frames: two packets in one run, the half frame waits for more.
  std::vector<Packet> packets = Feed(Tone(1200, 1000), 0);
  ASSERT_EQ(packets.size(), 2u);
  // The next input's time does not matter while it continues the timeline
  // (an early one is appended untrimmed): 1.5 frames more complete two.
  const std::vector<Packet> more = Feed(Tone(720, 1000, 1200), 200'000 - 50'000);
  ASSERT_EQ(more.size(), 2u);
  packets.insert(packets.end(), more.begin(), more.end());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i].time, LONGLONG(i) * 100'000);
    EXPECT_EQ(packets[i].duration, 100'000);
    EXPECT_FALSE(packets[i].marked) << "no packet is marked";
    EXPECT_FALSE(packets[i].bytes.empty());
  }
  EXPECT_NE(packets[0].buffer, packets[1].buffer) << "two packets of one run share a buffer";
  EXPECT_NE(packets[2].buffer, packets[3].buffer);
}

TEST_F(OpusTransform, FillsTheGapBeforeALateFirstInputWithSilence) {
  Configure();
  Start();
  // Stamped 25 ms: 1200 silent sample frames, two silent packets, then a
  // third frame half silence and half the input, and one more of the input.
  const std::vector<Packet> packets = Feed(Tone(960, 1000, 1200), 250'000);
  ASSERT_EQ(packets.size(), 4u);
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].time, LONGLONG(i) * 100'000);
  const std::vector<float> decoded = DecodeWithLibavcodec(packets);
  ASSERT_EQ(decoded.size(), 4u * 480);
  // The decoder's output lags by the encoder's look-ahead (2.5 ms): the
  // first 25 ms are silent, what follows carries the tone.
  EXPECT_LT(Energy(decoded, 0, 1200), 1e-3);
  EXPECT_GT(Energy(decoded, 1200 + 240, 480), 10.0);
}

TEST_F(OpusTransform, DrainCompletesOnceTheQueuedPacketsAreCollected) {
  struct Case {
    const char *name;
    std::size_t frames;  // sample frames fed before the drain
    int packets;
  } cases[] = {
      {"nothing queued", 0, 0},
      {"half a frame, not encoded", 240, 0},
      {"two packets queued", 960, 2},
      {"a frame and a half", 720, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Configure();
    Start();
    if (c.frames != 0) {
      ASSERT_EQ(FeedWithoutCollecting(Tone(c.frames, 1000), 0), c.packets);
    }
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
    for (int i = 0; i < c.packets; ++i) {
      EXPECT_TRUE(NoEventWaiting()) << "drain completed before packet " << i << " was collected";
      const Packet packet = Collect();
      EXPECT_EQ(packet.status, i + 1 < c.packets ? MFT_OUTPUT_DATA_BUFFER_INCOMPLETE : 0u);
    }
    EXPECT_EQ(NextEvent(), METransformDrainComplete);
    EXPECT_TRUE(NoEventWaiting());
    EXPECT_EQ(transform_->ProcessInput(0, PcmSample(Tone(480, 1000), 0), 0), MF_E_NOTACCEPTING);
    MFT_OUTPUT_DATA_BUFFER buffer{};
    DWORD status = 0;
    EXPECT_EQ(transform_->ProcessOutput(0, 1, &buffer, &status), E_UNEXPECTED);
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
  }
}

TEST_F(OpusTransform, AFrameDurationLibopusRefusesFailsTheFirstEncode) {
  Configure(OpusType(48000, 2, std::nullopt, 150'000));
  Start();
  HRESULT error = S_OK;
  const std::vector<Packet> packets = Feed(Tone(720, 1000), 0, &error);
  EXPECT_TRUE(packets.empty());
  EXPECT_EQ(static_cast<DWORD>(error), 0xB04FFFFFu);
  // The run stopped: no more requests for input.
  EXPECT_TRUE(NoEventWaiting());
}

TEST_F(OpusTransform, RefusesRequestsOutsideTheProtocol) {
  const auto sample = PcmSample(Tone(480, 1000), 0);
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), MF_E_TRANSFORM_TYPE_NOT_SET);
  EXPECT_EQ(transform_->ProcessInput(0, sample, 0), MF_E_NOTACCEPTING);
  // An end without a run, and a drain without one, change nothing.
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
  Configure();
  Start();
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), MF_E_INVALIDREQUEST);
  EXPECT_EQ(transform_->SetInputType(0, PcmType(), 0), MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING);
  EXPECT_EQ(transform_->SetOutputType(0, OpusType(), 0), MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING);
  EXPECT_EQ(transform_->SetOutputType(0, OpusType(), MFT_SET_TYPE_TEST_ONLY), S_OK);
  DWORD flags = 0;
  EXPECT_EQ(transform_->GetInputStatus(0, &flags), S_OK);
  EXPECT_EQ(flags, MFT_INPUT_STATUS_ACCEPT_DATA);
  // A second input before the next request is refused. The encoder thread
  // may make that request between the two calls (then the second is due and
  // taken), so the pair is tried until the refusal is seen; every accepted
  // input is answered by its packet and a request.
  bool refused = false;
  for (int attempt = 0; attempt < 50 && !refused; attempt++) {
    ASSERT_EQ(transform_->ProcessInput(0, sample, 0), S_OK);
    const HRESULT second = transform_->ProcessInput(0, sample, 0);
    refused = second == MF_E_NOTACCEPTING;
    if (!refused) {
      ASSERT_EQ(second, S_OK);
      EXPECT_EQ(NextEvent(), METransformHaveOutput);
      EXPECT_EQ(NextEvent(), METransformNeedInput);
    }
    EXPECT_EQ(NextEvent(), METransformHaveOutput);
    EXPECT_EQ(NextEvent(), METransformNeedInput);
  }
  EXPECT_TRUE(refused) << "a second input before the request";

  MFT_OUTPUT_DATA_BUFFER buffer{};
  DWORD status = 0;
  EXPECT_EQ(transform_->ProcessOutput(2, 1, &buffer, &status), E_NOTIMPL);
  EXPECT_EQ(transform_->ProcessOutput(0, 2, &buffer, &status), E_INVALIDARG);
  buffer.dwStreamID = 1;
  EXPECT_EQ(transform_->ProcessOutput(0, 1, &buffer, &status), MF_E_INVALIDSTREAMNUMBER);
  buffer.dwStreamID = 0;
  EXPECT_EQ(transform_->ProcessOutput(0, 1, &buffer, nullptr), E_POINTER);
  EXPECT_EQ(transform_->GetOutputStatus(&flags), S_OK);
  EXPECT_EQ(flags, MFT_OUTPUT_STATUS_SAMPLE_READY);

  // The shell: only its three interfaces and the class; shut down, the
  // transform refuses work and a second shutdown.
  CComPtr<IUnknown> codec;
  EXPECT_EQ(transform_->QueryInterface(uuid_of<ICodecAPI>(), reinterpret_cast<void **>(&codec)), E_NOINTERFACE);
  MFSHUTDOWN_STATUS shutdown_status{};
  EXPECT_EQ(shutdown_->GetShutdownStatus(&shutdown_status), MF_E_INVALIDREQUEST);
  EXPECT_EQ(shutdown_->Shutdown(), S_OK);
  EXPECT_EQ(shutdown_->GetShutdownStatus(&shutdown_status), S_OK);
  EXPECT_EQ(shutdown_status, MFSHUTDOWN_COMPLETED);
  EXPECT_EQ(shutdown_->Shutdown(), MF_E_SHUTDOWN);
  EXPECT_EQ(transform_->ProcessInput(0, sample, 0), MF_E_SHUTDOWN);
  EXPECT_EQ(transform_->ProcessOutput(0, 1, &buffer, &status), MF_E_SHUTDOWN);
  EXPECT_EQ(events_->QueueEvent(MEError, GUID_NULL, S_OK, nullptr), MF_E_SHUTDOWN);
}

TEST_F(OpusTransform, PacketsOutliveTheRunAndTheTransform) {
  Configure();
  Start();
  std::vector<CComPtr<IMFSample>> held;
  // Past the 32 operations the pool starts with: it grows.
  for (int i = 0; i < 4; ++i) Feed(Tone(4800, 1000, std::size_t(i) * 4800), LONGLONG(i) * 1'000'000, nullptr, &held);
  ASSERT_EQ(held.size(), 40u);
  std::vector<std::vector<std::uint8_t>> before;
  for (auto &sample : held) {
    CComPtr<IMFMediaBuffer> buffer;
    ASSERT_EQ(sample->ConvertToContiguousBuffer(&buffer), S_OK);
    BYTE *data = nullptr;
    DWORD length = 0;
    buffer->Lock(&data, nullptr, &length);
    before.emplace_back(data, data + length);
    buffer->Unlock();
  }
  // The run ends and the transform goes; the held packets stay intact.
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
  shutdown_.Release();
  events_.Release();
  transform_.Release();
  for (std::size_t i = 0; i < held.size(); ++i) {
    CComPtr<IMFMediaBuffer> buffer;
    ASSERT_EQ(held[i]->GetBufferByIndex(0, &buffer), S_OK);
    BYTE *data = nullptr;
    DWORD length = 0;
    buffer->Lock(&data, nullptr, &length);
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + length), before[i]);
    buffer->Unlock();
  }
  held.clear();  // the fixture then finds no engine object left
}

TEST_F(OpusTransform, ATonesPacketsDecodeBackToTheTone) {
  Configure(OpusType(48000, 2, 16000));
  Start();
  // 1.2 s of 1 kHz in 100-ms inputs: ten packets a run, collected as the
  // run produces them.
  std::vector<Packet> packets;
  for (int i = 0; i < 12; ++i) {
    const auto got = Feed(Tone(4800, 1000, std::size_t(i) * 4800), LONGLONG(i) * 1'000'000);
    packets.insert(packets.end(), got.begin(), got.end());
  }
  ASSERT_EQ(packets.size(), 120u);
  const std::vector<float> decoded = DecodeWithLibavcodec(packets);
  ASSERT_GE(decoded.size(), 57'600u);
  // Over 1 s (from 100 ms in): the strongest frequency near 1 kHz is within
  // 5 Hz of it, and it dwarfs frequencies away from it.
  const std::size_t from = 4800, count = 48000;
  double best = 0, best_hz = 0;
  for (double hz = 950; hz <= 1050; hz += 1) {
    const double p = Power(decoded, from, count, hz);
    if (p > best) best = p, best_hz = hz;
  }
  EXPECT_NEAR(best_hz, 1000, 5);
  for (double hz : {250.0, 500.0, 2000.0, 3000.0}) EXPECT_GT(best, 100 * Power(decoded, from, count, hz)) << hz;
}

}  // namespace
