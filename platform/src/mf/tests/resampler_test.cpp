// The audio resampler: the synchronous transform protocol, pitch, mixing.
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "mf_fixture.h"

namespace {

using Resampler = Machine;

// Block alignment is the bytes of one frame over all channels: 2 channels of 16 bits give 4.
// Failures are recorded with EXPECT because a gtest ASSERT needs a function that returns void.
Ptr<IMFMediaType> audio(const GUID &subtype, UINT32 rate, UINT32 channels, UINT32 bits, UINT32 mask = 0) {
  Ptr<IMFMediaType> t;
  EXPECT_EQ(MFCreateMediaType(t.put()), S_OK);
  t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  t->SetGUID(MF_MT_SUBTYPE, subtype);
  t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
  t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
  t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, bits);
  t->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, channels * bits / 8);
  if (mask != 0) t->SetUINT32(MF_MT_AUDIO_CHANNEL_MASK, mask);
  return t;
}

Ptr<IMFTransform> resampler() {
  Ptr<IMFTransform> t;
  EXPECT_EQ(CoCreateInstance(CLSID_CResamplerMediaObject, nullptr, CLSCTX_ALL, uuid_of<IMFTransform>(),
                             reinterpret_cast<void **>(t.put())),
            S_OK);
  return t;
}

template <typename T>
Ptr<IMFSample> sample_of(const std::vector<T> &values, LONGLONG time) {
  const auto bytes = static_cast<DWORD>(values.size() * sizeof(T));
  Ptr<IMFMediaBuffer> buffer;
  EXPECT_EQ(MFCreateMemoryBuffer(bytes, buffer.put()), S_OK);
  BYTE *data = nullptr;
  buffer->Lock(&data, nullptr, nullptr);
  std::memcpy(data, values.data(), bytes);
  buffer->Unlock();
  // Writing through the locked pointer does not move the current length, which starts at zero;
  // without this call the sample would count as holding no data.
  buffer->SetCurrentLength(bytes);
  Ptr<IMFSample> sample;
  MFCreateSample(sample.put());
  sample->AddBuffer(buffer.get());
  sample->SetSampleTime(time);
  return sample;
}

// `bytes` is room, not content: the current length stays zero until the transform writes, so
// samples_in can later tell how much came out.
Ptr<IMFSample> empty_sample(DWORD bytes) {
  Ptr<IMFMediaBuffer> buffer;
  MFCreateMemoryBuffer(bytes, buffer.put());
  Ptr<IMFSample> sample;
  MFCreateSample(sample.put());
  sample->AddBuffer(buffer.get());
  return sample;
}

// Reads up to the current length, not the capacity, so a partly filled output buffer yields just
// what was written. Two bytes make one sample; channels stay interleaved.
std::vector<std::int16_t> samples_in(IMFSample *sample) {
  Ptr<IMFMediaBuffer> buffer;
  sample->GetBufferByIndex(0, buffer.put());
  BYTE *data = nullptr;
  DWORD length = 0;
  buffer->Lock(&data, nullptr, &length);
  std::vector<std::int16_t> out(length / 2);
  std::memcpy(out.data(), data, length);
  buffer->Unlock();
  return out;
}

// Runs ProcessOutput until the transform needs more input, collecting the
// output; `room` bytes per output buffer.
std::vector<std::int16_t> drain_output(IMFTransform *t, DWORD room, int *incomplete_count = nullptr) {
  std::vector<std::int16_t> all;
  for (;;) {
    auto out = empty_sample(room);
    MFT_OUTPUT_DATA_BUFFER buffer{0, out.get(), 0, nullptr};
    DWORD status = 0;
    const HRESULT hr = t->ProcessOutput(0, 1, &buffer, &status);
    // Running out of input is the normal end. Another failure is reported and also ends the loop,
    // so a transform that keeps failing cannot hold the test here.
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) break;
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr)) break;
    if (incomplete_count != nullptr && (buffer.dwStatus & MFT_OUTPUT_DATA_BUFFER_INCOMPLETE) != 0) ++*incomplete_count;
    const auto got = samples_in(out.get());
    all.insert(all.end(), got.begin(), got.end());
  }
  return all;
}

// One instance is taken through its states in order: no types, types set, input held, input used
// up. The order matters, since the same call gets a different answer in each state.
TEST_F(Resampler, ProtocolHoldsOneInputAndRefusesWhatItCannotDo) {
  auto t = resampler();
  auto in = audio(MFAudioFormat_PCM, 44100, 2, 16);
  auto out = audio(MFAudioFormat_PCM, 48000, 2, 16);
  auto some = sample_of(std::vector<std::int16_t>(200, 0), 0);
  EXPECT_EQ(t->ProcessInput(0, some.get(), 0), MF_E_TRANSFORM_TYPE_NOT_SET);
  EXPECT_EQ(t->SetInputType(0, audio(MFAudioFormat_PCM, 44100, 2, 24).get(), 0), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(t->SetOutputType(0, audio(MFAudioFormat_Float, 48000, 2, 32).get(), 0), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(t->SetInputType(1, in.get(), 0), MF_E_INVALIDSTREAMNUMBER);
  // A test-only set checks the type without storing it, so the current type is still unset
  // afterwards.
  ASSERT_EQ(t->SetInputType(0, in.get(), MFT_SET_TYPE_TEST_ONLY), S_OK);
  Ptr<IMFMediaType> current;
  EXPECT_EQ(t->GetInputCurrentType(0, current.put()), MF_E_TRANSFORM_TYPE_NOT_SET);
  ASSERT_EQ(t->SetInputType(0, in.get(), 0), S_OK);
  ASSERT_EQ(t->SetOutputType(0, out.get(), 0), S_OK);
  MFT_OUTPUT_STREAM_INFO info{};
  ASSERT_EQ(t->GetOutputStreamInfo(0, &info), S_OK);
  EXPECT_EQ(info.cbSize, 4u);

  auto spare = empty_sample(4096);
  MFT_OUTPUT_DATA_BUFFER buffer{0, spare.get(), 0, nullptr};
  DWORD status = 0;
  EXPECT_EQ(t->ProcessOutput(0, 1, &buffer, &status), MF_E_TRANSFORM_NEED_MORE_INPUT);
  ASSERT_EQ(t->ProcessInput(0, some.get(), 0), S_OK);
  EXPECT_EQ(t->ProcessInput(0, some.get(), 0), MF_E_NOTACCEPTING);
  EXPECT_EQ(t->SetInputType(0, in.get(), 0), MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING);
  EXPECT_EQ(t->ProcessOutput(0, 1, nullptr, &status), E_POINTER);
  EXPECT_EQ(t->ProcessOutput(0, 2, &buffer, &status), E_INVALIDARG);
  drain_output(t.get(), 4096);
  EXPECT_EQ(t->ProcessInput(0, some.get(), 0), S_OK);

  // A refused input type and the types recorded.
  sim::refuse_transform_input(CLSID_CResamplerMediaObject, MFAudioFormat_Float);
  auto other = resampler();
  EXPECT_EQ(other->SetInputType(0, audio(MFAudioFormat_Float, 48000, 2, 32).get(), 0), MF_E_INVALIDMEDIATYPE);
  // The list leaves out the refused types and the test-only set, so the two successful calls
  // remain: input first, then output.
  const auto recorded = sim::transform_types_set();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_TRUE(recorded[0].input);
  EXPECT_EQ(recorded[0].samples_per_second, 44100u);
  EXPECT_FALSE(recorded[1].input);
  EXPECT_EQ(recorded[1].subtype, MFAudioFormat_PCM);
}

// 32-bit integer PCM, as a host submits it: full scale maps onto 16 bits
// as floats do (the top half of each sample), at the same rate sample for
// sample.
TEST_F(Resampler, ThirtyTwoBitIntegerPcmIsTakenAsFullScale) {
  auto t = resampler();
  ASSERT_EQ(t->SetInputType(0, audio(MFAudioFormat_PCM, 48000, 2, 32).get(), 0), S_OK);
  ASSERT_EQ(t->SetOutputType(0, audio(MFAudioFormat_PCM, 48000, 2, 16).get(), 0), S_OK);
  // Three stereo frames. 1 << 30 is half of full scale and gives 16384; 65536 * 7 has 7 in its top
  // half and gives 7. INT32_MIN gives -32767, not -32768, as the output range is symmetric.
  const std::vector<std::int32_t> in = {1 << 30, -(1 << 30), INT32_MIN, INT32_MAX, 0, 65536 * 7};
  ASSERT_EQ(t->ProcessInput(0, sample_of(in, 0).get(), 0), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
  const auto out = drain_output(t.get(), 4096);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out, (std::vector<std::int16_t>{16384, -16384, -32767, 32767, 0, 7}));
}

// Feeds the tone block by block and judges the joined output by its length, sign changes and peak,
// so samples lost or repeated at block or buffer edges would show.
TEST_F(Resampler, ToneKeepsItsPitchFrom44100To48000) {
  auto t = resampler();
  ASSERT_EQ(t->SetInputType(0, audio(MFAudioFormat_Float, 44100, 1, 32).get(), 0), S_OK);
  ASSERT_EQ(t->SetOutputType(0, audio(MFAudioFormat_PCM, 48000, 1, 16).get(), 0), S_OK);
  // One second of a 1 kHz tone in ten blocks; small output buffers.
  std::vector<std::int16_t> output;
  int incomplete = 0;
  LONGLONG first_time = -1;
  for (int block = 0; block < 10; ++block) {
    std::vector<float> tone(4410);
    for (int i = 0; i < 4410; ++i) {
      // n runs on across blocks, making one unbroken wave; a block of 4410 samples holds 100 whole
      // cycles.
      const double n = block * 4410 + i;
      tone[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * n / 44100));
    }
    // 4410 samples at 44100 Hz last 100 ms, which is 1'000'000 units of 100 ns.
    auto in = sample_of(tone, block * 1'000'000LL);
    ASSERT_EQ(t->ProcessInput(0, in.get(), 0), S_OK);
    // The first output is fetched by hand because drain_output drops sample times. Its 2000 bytes
    // hold 1000 mono samples of the roughly 4800 this block makes, so the incomplete flag must be
    // set.
    if (block == 0) {
      auto out = empty_sample(2000);
      MFT_OUTPUT_DATA_BUFFER buffer{0, out.get(), 0, nullptr};
      DWORD status = 0;
      ASSERT_EQ(t->ProcessOutput(0, 1, &buffer, &status), S_OK);
      out->GetSampleTime(&first_time);
      const auto got = samples_in(out.get());
      output.insert(output.end(), got.begin(), got.end());
      EXPECT_NE(buffer.dwStatus & MFT_OUTPUT_DATA_BUFFER_INCOMPLETE, 0u);
    }
    const auto got = drain_output(t.get(), 2000, &incomplete);
    output.insert(output.end(), got.begin(), got.end());
  }
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
  const auto tail = drain_output(t.get(), 2000);
  output.insert(output.end(), tail.begin(), tail.end());
  EXPECT_EQ(first_time, 0);
  EXPECT_GT(incomplete, 0);
  // 44100 input frames make 48000 output frames.
  EXPECT_NEAR(static_cast<double>(output.size()), 48000.0, 2.0);
  // 1000 cycles: 2000 sign changes in one second at the output rate.
  int crossings = 0;
  for (std::size_t i = 1; i < output.size(); ++i) {
    if ((output[i - 1] < 0) != (output[i] < 0)) ++crossings;
  }
  EXPECT_NEAR(crossings, 2000, 2);
  // Amplitude kept: linear interpolation of a 1 kHz tone loses little.
  std::int16_t peak = 0;
  for (auto v : output) peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(v)));
  // Half of full scale, 0.5 * 32767, is about 16384. Halfway between two input samples,
  // interpolation lowers the crest by about 0.25 percent, or 42, well inside the 200.
  EXPECT_NEAR(peak, 16384, 200);
}

// Mono goes to both sides in full: 0.25 * 32767 rounds to 8192. In the clamped case the left sum
// is 0.9 + 0.7071 * 0.9, about 1.54, which must stop at full scale instead of wrapping round.
TEST_F(Resampler, MixesDownToStereo) {
  struct Case {
    const char *name;
    UINT32 channels;
    UINT32 mask;
    std::vector<float> frame;
    std::int16_t left, right;
  };
  // Centre and back channels come in at k, about the square root of one half. The 5.1 case expects
  // 0.1 + 0.0707 + 0.0707 = 0.2414 on the left, or 7911; the 0.9 of LFE is left out, and would
  // show plainly if it were mixed in.
  constexpr float k = 0.7071f;
  // 5.1: FL FR FC LFE BL BR
  const std::vector<Case> cases = {
      {"mono doubled", 1, 0, {0.25f}, 8192, 8192},
      {"5.1", 6, 0x3F, {0.1f, 0.2f, 0.1f, 0.9f, 0.1f, 0.2f},
       static_cast<std::int16_t>(std::lrint((0.1f + k * 0.1f + k * 0.1f) * 32767)),
       static_cast<std::int16_t>(std::lrint((0.2f + k * 0.1f + k * 0.2f) * 32767))},
      {"clamped", 6, 0x3F, {0.9f, -0.9f, 0.0f, 0.0f, 0.9f, -0.9f}, 32767, -32767},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto t = resampler();
    ASSERT_EQ(t->SetInputType(0, audio(MFAudioFormat_Float, 48000, c.channels, 32, c.mask).get(), 0), S_OK);
    ASSERT_EQ(t->SetOutputType(0, audio(MFAudioFormat_PCM, 48000, 2, 16).get(), 0), S_OK);
    std::vector<float> frames;
    // Four equal frames at an unchanged rate: blending neighbours cannot alter the values, and 4
    // stereo frames make the 8 samples expected below.
    for (int i = 0; i < 4; ++i) frames.insert(frames.end(), c.frame.begin(), c.frame.end());
    auto in = sample_of(frames, 0);
    ASSERT_EQ(t->ProcessInput(0, in.get(), 0), S_OK);
    t->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
    const auto out = drain_output(t.get(), 64);
    ASSERT_EQ(out.size(), 8u);
    for (std::size_t i = 0; i < out.size(); i += 2) {
      EXPECT_NEAR(out[i], c.left, 1);
      EXPECT_NEAR(out[i + 1], c.right, 1);
    }
  }
}

}  // namespace
