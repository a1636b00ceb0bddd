// The system's software H.264 encoder: types in the order it wants them, the
// parameter sets on its current output type, its own output samples, the
// forced key frame, encoding parameters, enumeration; what it writes is
// decoded by libavcodec and compared with what went in.
#include <cstring>
#include <vector>

#include "h264_decoder.h"
#include "mf_fixture.h"
#include "win/com/combase.h"
#include "win/com/oleauto.h"

namespace {

using SoftwareEncoder = Machine;

constexpr UINT32 kWidth = 64;
constexpr UINT32 kHeight = 48;

Ptr<IMFTransform> make_encoder() {
  Ptr<IMFTransform> transform;
  EXPECT_EQ(CoCreateInstance(CLSID_CMSH264EncoderMFT, nullptr, CLSCTX_ALL, uuid_of<IMFTransform>(),
                             reinterpret_cast<void **>(transform.put())),
            S_OK);
  return transform;
}

// Builds a complete video type for either side of the encoder. The bitrate is added only for
// H.264, and a profile of 0 means the attribute is left out, as for the NV12 input types.
Ptr<IMFMediaType> video_type(const GUID &subtype, UINT32 width, UINT32 height, UINT32 profile = 0) {
  Ptr<IMFMediaType> type;
  MFCreateMediaType(type.put());
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  // Media Foundation packs the pair into one 64-bit value, width in the high half: 64x48 becomes
  // 0x0000004000000030.
  type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{width} << 32) | height);
  // Numerator over denominator, 60000 / 1000 = 60 frames per second, which matches the sample
  // duration of 166666 units of 100 ns used in sample_of.
  type->SetUINT64(MF_MT_FRAME_RATE, (UINT64{60000} << 32) | 1000);
  type->SetUINT32(MF_MT_INTERLACE_MODE, 2);
  if (subtype == MFVideoFormat_H264) type->SetUINT32(MF_MT_AVG_BITRATE, 5120000);
  if (profile != 0) type->SetUINT32(MF_MT_MPEG2_PROFILE, profile);
  return type;
}

// Reads the parameter sets from the encoder's current output type. An empty vector means the type
// has no such blob yet, so callers can test for absence as well as content.
std::vector<BYTE> sequence_header(IMFTransform *transform) {
  Ptr<IMFMediaType> current;
  EXPECT_EQ(transform->GetOutputCurrentType(0, current.put()), S_OK);
  UINT32 size = 0;
  if (!current || FAILED(current->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size))) return {};
  std::vector<BYTE> bytes(size);
  current->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, bytes.data(), size, nullptr);
  return bytes;
}

// A tight NV12 image that differs from frame to frame in part of its area.
std::vector<BYTE> drawn_frame(int index) {
  // NV12 takes one luma byte per pixel plus half as much chroma: 64 * 48 = 3072 bytes of Y, then
  // 1536 of interleaved U and V, 4608 in all.
  std::vector<BYTE> image(kWidth * kHeight * 3 / 2);
  for (UINT32 y = 0; y < kHeight; ++y) {
    for (UINT32 x = 0; x < kWidth; ++x) {
      // A fixed gradient with a band on the left that changes with the frame. For index 6 the band
      // is 16 * (6 % 4 + 1) = 48 columns wide and raised by 6 * 17 = 102, so x = 10, y = 2 gives
      // 30 + 2 + 102 = 134. Sums above 255 wrap in the cast.
      image[y * kWidth + x] = static_cast<BYTE>(x * 3 + y + (x < 16u * static_cast<UINT32>(index % 4 + 1) ? index * 17 : 0));
    }
  }
  // The index is added to every chroma byte, so U and V differ between frames over the whole
  // picture, unlike the luma.
  for (std::size_t i = kWidth * kHeight; i < image.size(); ++i) image[i] = static_cast<BYTE>(i * 7 + index);
  return image;
}

// Wraps a copy of the bytes in a one-buffer sample. The sample keeps its own reference to the
// buffer, so the local Ptr may go when the function returns.
Ptr<IMFSample> sample_of(const std::vector<BYTE> &bytes, LONGLONG time) {
  Ptr<IMFMediaBuffer> buffer;
  MFCreateMemoryBuffer(static_cast<DWORD>(bytes.size()), buffer.put());
  BYTE *data = nullptr;
  buffer->Lock(&data, nullptr, nullptr);
  std::memcpy(data, bytes.data(), bytes.size());
  buffer->Unlock();
  // A new memory buffer has a current length of 0 whatever its capacity. Without this the sample
  // would seem to carry no data.
  buffer->SetCurrentLength(static_cast<DWORD>(bytes.size()));
  Ptr<IMFSample> sample;
  MFCreateSample(sample.put());
  sample->AddBuffer(buffer.get());
  sample->SetSampleTime(time);
  sample->SetSampleDuration(166666);
  return sample;
}

// Copies the payload out between Lock and Unlock, because the data pointer is valid only while the
// buffer is locked. The result stays usable after the sample is released.
std::vector<BYTE> bytes_of(IMFSample *sample) {
  Ptr<IMFMediaBuffer> buffer;
  sample->ConvertToContiguousBuffer(buffer.put());
  BYTE *data = nullptr;
  DWORD length = 0;
  buffer->Lock(&data, nullptr, &length);
  std::vector<BYTE> out(data, data + length);
  buffer->Unlock();
  return out;
}

TEST_F(SoftwareEncoder, OutputTypeFirstAndTheParameterSetsOfEachProfile) {
  auto encoder = make_encoder();
  ASSERT_TRUE(encoder);
  const auto input = video_type(MFVideoFormat_NV12, kWidth, kHeight);
  // The input type is refused until an output type is set, even though the same type is accepted
  // later in the loop.
  EXPECT_EQ(encoder->SetInputType(0, input.get(), 0), MF_E_TRANSFORM_TYPE_NOT_SET);
  EXPECT_EQ(encoder->SetOutputType(0, video_type(MFVideoFormat_H264, kWidth, kHeight, 244).get(), 0),
            MF_E_INVALIDMEDIATYPE);
  // One encoder serves all three rounds, so each round must end with both types cleared; otherwise
  // the next would not start from the state without parameter sets that is checked below.
  for (const UINT32 profile : {100u, 77u, 66u}) {
    SCOPED_TRACE(profile);
    ASSERT_EQ(encoder->SetOutputType(0, video_type(MFVideoFormat_H264, kWidth, kHeight, profile).get(), 0), S_OK);
    // Only the output type: no parameter sets yet.
    EXPECT_TRUE(sequence_header(encoder.get()).empty());
    // The input size must equal the output size: 64x50 is refused against 64x48, and the correct
    // type is still accepted afterwards.
    EXPECT_EQ(encoder->SetInputType(0, video_type(MFVideoFormat_NV12, kWidth, kHeight + 2).get(), 0),
              MF_E_INVALIDMEDIATYPE);
    ASSERT_EQ(encoder->SetInputType(0, input.get(), 0), S_OK);
    EXPECT_EQ(encoder->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    const auto header = sequence_header(encoder.get());
    // Annex B: a 4-byte start code, the SPS (type 7) with the profile, then
    // the PPS (type 8) behind its own start code.
    ASSERT_GE(header.size(), 8u);
    // The NAL unit type is the low five bits of the byte after the start code: 0x67 & 0x1F = 7.
    EXPECT_EQ(std::vector<BYTE>(header.begin(), header.begin() + 5), (std::vector<BYTE>{0, 0, 0, 1, 0x67}));
    EXPECT_EQ(header[5], profile);
    bool pps = false;
    // Starts behind the first start code and the SPS header byte. Looking for the three bytes 0 0
    // 1 also finds a four-byte start code, by its last three bytes. The bound keeps i + 3 inside
    // the header and asks for at least one byte after the PPS header.
    for (std::size_t i = 5; i + 4 < header.size(); ++i) {
      if (header[i] == 0 && header[i + 1] == 0 && header[i + 2] == 1 && (header[i + 3] & 0x1F) == 8) pps = true;
    }
    EXPECT_TRUE(pps);
    EXPECT_EQ(encoder->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
    // A null type clears the setting. The input goes first, the reverse of the order in which the
    // types were set.
    EXPECT_EQ(encoder->SetInputType(0, nullptr, 0), S_OK);
    EXPECT_EQ(encoder->SetOutputType(0, nullptr, 0), S_OK);
  }
  MFT_OUTPUT_STREAM_INFO info{};
  ASSERT_EQ(encoder->GetOutputStreamInfo(0, &info), S_OK);
  // This flag is why the encoding test can pass a null pSample to ProcessOutput and get a sample
  // back.
  EXPECT_NE(info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES, 0u);
}

TEST_F(SoftwareEncoder, TenFramesDecodeToWhatWentInWithOneForcedKeyFrame) {
  for (const UINT32 profile : {100u, 77u, 66u}) {
    SCOPED_TRACE(profile);
    auto encoder = make_encoder();
    ASSERT_TRUE(encoder);
    Ptr<ICodecAPI> codec;
    ASSERT_EQ(encoder->QueryInterface(uuid_of<ICodecAPI>(), reinterpret_cast<void **>(codec.put())), S_OK);
    ASSERT_EQ(encoder->SetOutputType(0, video_type(MFVideoFormat_H264, kWidth, kHeight, profile).get(), 0), S_OK);
    ASSERT_EQ(encoder->SetInputType(0, video_type(MFVideoFormat_NV12, kWidth, kHeight).get(), 0), S_OK);
    ASSERT_EQ(encoder->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);

    std::vector<std::vector<BYTE>> frames;
    std::vector<std::vector<std::uint8_t>> units;
    std::vector<UINT32> clean;
    for (int i = 0; i < 10; ++i) {
      // The request is made before frame 6 goes in, so it is that frame's output, entry 6 of
      // clean, that must be a key frame.
      if (i == 6) {
        VARIANT force;
        VariantInit(&force);
        force.vt = VT_UI4;
        force.ulVal = 1;
        ASSERT_EQ(codec->SetValue(&CODECAPI_AVEncVideoForceKeyFrame, &force), S_OK);
      }
      frames.push_back(drawn_frame(i));
      ASSERT_EQ(encoder->ProcessInput(0, sample_of(frames.back(), i * 166666).get(), 0), S_OK);
      // One frame held at a time.
      EXPECT_EQ(encoder->ProcessInput(0, sample_of(frames.back(), 0).get(), 0), MF_E_NOTACCEPTING);
      MFT_OUTPUT_DATA_BUFFER out{0, nullptr, 0, nullptr};
      DWORD status = 0;
      ASSERT_EQ(encoder->ProcessOutput(0, 1, &out, &status), S_OK);
      ASSERT_NE(out.pSample, nullptr);
      LONGLONG time = -1;
      EXPECT_EQ(out.pSample->GetSampleTime(&time), S_OK);
      EXPECT_EQ(time, i * 166666);
      // 9 is neither of the attribute's expected values, so a sample without the attribute fails
      // the comparison instead of passing as 0.
      UINT32 point = 9;
      out.pSample->GetUINT32(MFSampleExtension_CleanPoint, &point);
      clean.push_back(point);
      units.push_back(bytes_of(out.pSample));
      // The output structure holds a raw pointer, so the reference handed over by ProcessOutput
      // must be released by hand, after the last use of the sample.
      out.pSample->Release();
    }
    // The first frame and the forced one are key frames; the request is spent.
    EXPECT_EQ(clean, (std::vector<UINT32>{1, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
    VARIANT spent;
    ASSERT_EQ(codec->GetValue(&CODECAPI_AVEncVideoForceKeyFrame, &spent), S_OK);
    EXPECT_EQ(spent.vt, VT_UI4);
    EXPECT_EQ(spent.ulVal, 0u);

    // Every input has already produced its output in the loop, so the drain has nothing to deliver
    // and ProcessOutput must ask for more input without setting a sample.
    ASSERT_EQ(encoder->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
    MFT_OUTPUT_DATA_BUFFER out{0, nullptr, 0, nullptr};
    DWORD status = 0;
    EXPECT_EQ(encoder->ProcessOutput(0, 1, &out, &status), MF_E_TRANSFORM_NEED_MORE_INPUT);
    EXPECT_EQ(out.pSample, nullptr);

    const auto decoded = codec_test::decode_h264(units);
    EXPECT_TRUE(decoded.complaints.empty());
    // libavcodec can put flags above the low byte: constrained baseline is 66 + 512 = 578, and 578
    // & 0xFF = 66.
    EXPECT_EQ(decoded.profile & 0xFF, static_cast<int>(profile));
    // Must be an ASSERT, since the loop below indexes pictures by frame number.
    ASSERT_EQ(decoded.pictures.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto &picture = decoded.pictures[i];
      // The decoder returns separate planes, so the NV12 source is split to match: 3072 bytes of
      // Y, then 768 U and 768 V taken from alternate bytes. The planes are compared for exact
      // equality, so any loss in encoding fails the test.
      std::vector<BYTE> y(frames[i].begin(), frames[i].begin() + kWidth * kHeight);
      std::vector<BYTE> u, v;
      for (std::size_t c = kWidth * kHeight; c < frames[i].size(); c += 2) {
        u.push_back(frames[i][c]);
        v.push_back(frames[i][c + 1]);
      }
      EXPECT_EQ(picture.y, y) << "frame " << i;
      EXPECT_EQ(picture.u, u) << "frame " << i;
      EXPECT_EQ(picture.v, v) << "frame " << i;
    }
  }
}

TEST_F(SoftwareEncoder, CodecValuesAndEncodingParameters) {
  auto encoder = make_encoder();
  ASSERT_TRUE(encoder);
  Ptr<ICodecAPI> codec;
  ASSERT_EQ(encoder->QueryInterface(uuid_of<ICodecAPI>(), reinterpret_cast<void **>(codec.put())), S_OK);
  VARIANT value;
  VariantInit(&value);
  // The mean bit rate cannot be read until something has set it; the event further down does so,
  // and the same query then succeeds.
  EXPECT_EQ(codec->GetValue(&CODECAPI_AVEncCommonMeanBitRate, &value), static_cast<HRESULT>(0x80040314));
  EXPECT_EQ(codec->IsSupported(&CODECAPI_AVEncVideoForceKeyFrame), S_OK);

  Ptr<IMFAttributes> parameters;
  MFCreateAttributes(parameters.put(), 1);
  parameters->SetUINT32(CODECAPI_AVEncCommonMeanBitRate, 2000000);
  PROPVARIANT carried;
  PropVariantInit(&carried);
  carried.vt = VT_UNKNOWN;
  // The pointer is borrowed without AddRef while parameters keeps ownership. Calling
  // PropVariantClear on carried would release a reference it does not own.
  carried.punkVal = parameters.get();
  Ptr<IMFMediaEvent> event;
  ASSERT_EQ(MFCreateMediaEvent(MEEncodingParameters, GUID_NULL, S_OK, &carried, event.put()), S_OK);
  EXPECT_EQ(encoder->ProcessEvent(0, event.get()), S_OK);
  ASSERT_EQ(codec->GetValue(&CODECAPI_AVEncCommonMeanBitRate, &value), S_OK);
  EXPECT_EQ(value.vt, VT_UI4);
  EXPECT_EQ(value.ulVal, 2000000u);

  Ptr<IMFMediaEvent> other;
  ASSERT_EQ(MFCreateMediaEvent(METransformNeedInput, GUID_NULL, S_OK, nullptr, other.put()), S_OK);
  // Only the encoding parameters event is expected to be handled; an unrelated event type must be
  // reported as not implemented.
  EXPECT_EQ(encoder->ProcessEvent(0, other.get()), E_NOTIMPL);
}

TEST_F(SoftwareEncoder, SoftwareEnumerationListsItAndHardwareOnlyDoesNot) {
  const MFT_REGISTER_TYPE_INFO h264{MFMediaType_Video, MFVideoFormat_H264};
  const MFT_REGISTER_TYPE_INFO hevc{MFMediaType_Video, MFVideoFormat_HEVC};
  // A null output type means no filter on the output format. The encoder is therefore listed for
  // H.264 and for no filter, but not for HEVC, nor when only hardware transforms are asked for.
  struct Case {
    UINT32 flags;
    const MFT_REGISTER_TYPE_INFO *output;
    UINT32 expected;
  } cases[] = {{0, &h264, 1}, {MFT_ENUM_FLAG_SYNCMFT, nullptr, 1}, {MFT_ENUM_FLAG_SYNCMFT, &hevc, 0},
               {MFT_ENUM_FLAG_HARDWARE, &h264, 0}};
  for (const auto &c : cases) {
    IMFActivate **activates = nullptr;
    UINT32 count = 0;
    ASSERT_EQ(MFTEnum2(MFT_CATEGORY_VIDEO_ENCODER, c.flags, nullptr, c.output, nullptr, &activates, &count), S_OK);
    EXPECT_EQ(count, c.expected) << c.flags;
    for (UINT32 i = 0; i < count; ++i) {
      GUID clsid{};
      EXPECT_EQ(activates[i]->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid), S_OK);
      EXPECT_TRUE(clsid == CLSID_CMSH264EncoderMFT);
      Ptr<IMFTransform> transform;
      EXPECT_EQ(activates[i]->ActivateObject(uuid_of<IMFTransform>(), reinterpret_cast<void **>(transform.put())),
                S_OK);
      activates[i]->ShutdownObject();
      activates[i]->Release();
    }
    // The array is a separate allocation from the activation objects, so each element is released
    // in the loop and the array is freed here, also when the count is 0.
    CoTaskMemFree(activates);
  }
}

}  // namespace
