#pragma once
// Encoded samples for the fragmented-MP4 sink's tests and benchmark: H.264
// access units from the stand-in's software encoder (lossless, so a picture
// can be compared with what went in), media types of the kind the topology
// gives the sink, and one silent AAC-LC frame with the user data an AAC
// encoder's output type carries (no AAC encoder is registered here).
// Failures end the process's use of the fixture with an exception.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "DesktopCapture/EngineGuids.h"
#include "win/atl/atlbase.h"
#include "win/com/combase.h"
#include "win/mf/mfapi.h"
#include "win/mf/mftransform.h"

namespace fmp4_fixture {

using Bytes = std::vector<std::uint8_t>;

inline void Ok(HRESULT hr, const char *what) {
  if (FAILED(hr)) throw std::runtime_error(what);
}

inline CComPtr<IMFMediaType> VideoType(const GUID &subtype, UINT32 width, UINT32 height, UINT32 numerator,
                                       UINT32 denominator) {
  CComPtr<IMFMediaType> type;
  Ok(MFCreateMediaType(&type), "MFCreateMediaType");
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{width} << 32) | height);
  type->SetUINT64(MF_MT_FRAME_RATE, (UINT64{numerator} << 32) | denominator);
  type->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, (UINT64{1} << 32) | 1);
  type->SetUINT32(MF_MT_INTERLACE_MODE, 2);
  return type;
}

// AudioSpecificConfig of AAC-LC at 48,000 Hz, two channels.
inline constexpr std::uint8_t kAacLcConfig[2] = {0x11, 0x90};
// One raw AAC-LC frame of 1,024 silent samples per channel (two channels).
inline const Bytes kSilentAacFrame = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};

// MF_MT_USER_DATA of an AAC type: the 12 HEAACWAVEINFO bytes after
// WAVEFORMATEX (payload type 0: raw, profile level 0xFE: unknown), then the
// AudioSpecificConfig.
inline Bytes AacUserData() {
  Bytes data = {0x00, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  data.insert(data.end(), std::begin(kAacLcConfig), std::end(kAacLcConfig));
  return data;
}

inline CComPtr<IMFMediaType> AacType() {
  CComPtr<IMFMediaType> type;
  Ok(MFCreateMediaType(&type), "MFCreateMediaType");
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC);
  type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000);
  type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2);
  type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
  type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 16000);
  const Bytes user_data = AacUserData();
  type->SetBlob(MF_MT_USER_DATA, user_data.data(), static_cast<UINT32>(user_data.size()));
  return type;
}

// A sample of one memory buffer holding `bytes`.
inline CComPtr<IMFSample> Sample(const Bytes &bytes, LONGLONG time, LONGLONG duration) {
  CComPtr<IMFSample> sample;
  Ok(MFCreateSample(&sample), "MFCreateSample");
  CComPtr<IMFMediaBuffer> buffer;
  Ok(MFCreateMemoryBuffer(static_cast<DWORD>(bytes.size() + 1), &buffer), "MFCreateMemoryBuffer");
  BYTE *data = nullptr;
  buffer->Lock(&data, nullptr, nullptr);
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  buffer->Unlock();
  buffer->SetCurrentLength(static_cast<DWORD>(bytes.size()));
  sample->AddBuffer(buffer);
  sample->SetSampleTime(time);
  if (duration > 0) sample->SetSampleDuration(duration);
  return sample;
}

inline CComPtr<IMFSample> AacSample(LONGLONG time) {
  // 1,024 samples at 48,000 Hz.
  return Sample(kSilentAacFrame, time, 213333);
}

inline Bytes SampleBytes(IMFSample *sample) {
  CComPtr<IMFMediaBuffer> buffer;
  Ok(sample->ConvertToContiguousBuffer(&buffer), "ConvertToContiguousBuffer");
  BYTE *data = nullptr;
  DWORD length = 0;
  Ok(buffer->Lock(&data, nullptr, &length), "Lock");
  Bytes bytes(data, data + length);
  buffer->Unlock();
  return bytes;
}

// NV12 of one flat colour, with `changed` luma rows from the top set apart.
inline Bytes FlatNv12(UINT32 width, UINT32 height, std::uint8_t luma, UINT32 changed_rows = 0) {
  Bytes frame(std::size_t{width} * height * 3 / 2, 128);
  std::memset(frame.data(), luma, std::size_t{width} * height);
  for (UINT32 y = 0; y < changed_rows && y < height; ++y) {
    std::memset(frame.data() + std::size_t{y} * width, static_cast<std::uint8_t>(luma + 64), width);
  }
  return frame;
}

// The stand-in's software H.264 encoder: NV12 in, one Annex-B access unit
// out per frame (SPS and PPS before the first IDR), clean point 1 on IDRs
// and 0 on the others.
class CH264Samples {
 public:
  CH264Samples(UINT32 width, UINT32 height, UINT32 numerator, UINT32 denominator)
      : width_(width), height_(height), numerator_(numerator), denominator_(denominator) {
    Ok(encoder_.CoCreateInstance(CLSID_CMSH264EncoderMFT), "CLSID_CMSH264EncoderMFT");
    output_type_ = VideoType(MFVideoFormat_H264, width, height, numerator, denominator);
    output_type_->SetUINT32(MF_MT_MPEG2_PROFILE, 66);
    output_type_->SetUINT32(MF_MT_AVG_BITRATE, 5120000);
    Ok(encoder_->SetOutputType(0, output_type_, 0), "SetOutputType");
    CComPtr<IMFMediaType> input = VideoType(MFVideoFormat_NV12, width, height, numerator, denominator);
    Ok(encoder_->SetInputType(0, input, 0), "SetInputType");
  }

  // The sink's stream type: the encoder's current output type.
  CComPtr<IMFMediaType> OutputType() {
    CComPtr<IMFMediaType> type;
    Ok(encoder_->GetOutputCurrentType(0, &type), "GetOutputCurrentType");
    return type;
  }

  CComPtr<IMFSample> Encode(const Bytes &nv12, LONGLONG time, bool force_idr = false) {
    if (force_idr) {
      CComQIPtr<ICodecAPI> codec_api(encoder_);
      VARIANT value;
      VariantInit(&value);
      value.vt = VT_UI4;
      value.ulVal = 1;
      if (codec_api) codec_api->SetValue(&CODECAPI_AVEncVideoForceKeyFrame, &value);
    }
    const LONGLONG duration = 10'000'000LL * denominator_ / numerator_;
    Ok(encoder_->ProcessInput(0, Sample(nv12, time, duration), 0), "ProcessInput");
    MFT_OUTPUT_DATA_BUFFER output{0, nullptr, 0, nullptr};
    DWORD status = 0;
    Ok(encoder_->ProcessOutput(0, 1, &output, &status), "ProcessOutput");
    CComPtr<IMFSample> sample;
    sample.Attach(output.pSample);
    if (output.pEvents != nullptr) output.pEvents->Release();
    if (!sample) throw std::runtime_error("no output sample");
    UINT32 clean = 0;
    if (FAILED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean))) {
      sample->SetUINT32(MFSampleExtension_CleanPoint, 0);
    }
    return sample;
  }

  UINT32 Width() const { return width_; }
  UINT32 Height() const { return height_; }

 private:
  UINT32 width_, height_, numerator_, denominator_;
  CComPtr<IMFTransform> encoder_;
  CComPtr<IMFMediaType> output_type_;
};

}  // namespace fmp4_fixture
