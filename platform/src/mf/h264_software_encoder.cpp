// The system's software H.264 encoder {6CA50344-...} over the stand-in's
// lossless encoder: synchronous, NV12 in, H.264 out (profiles 66, 77, 100),
// the output type set before the input type, the parameter sets published on
// the current output type once both types are set, output samples it makes
// itself, ICodecAPI values (the forced key frame among them) and
// MEEncodingParameters taken as new codec values.
#include <cstring>

#include "codec/h264_encoder.h"
#include "mf/transform.h"
#include "mf/types.h"
#include "win/com/oleauto.h"

namespace zp::platform::mf {

namespace {

// ICodecAPI::GetValue of a property that holds no value.
constexpr HRESULT kNoCurrentValue = static_cast<HRESULT>(0x80040314);

// Its output type without MF_MT_MPEG2_PROFILE is Baseline, as the system's.
constexpr UINT32 kDefaultProfile = 66;

bool known_profile(UINT32 profile) { return profile == 66 || profile == 77 || profile == 100; }

// The encoder configuration an output type describes; nullopt when it does
// not describe one the encoder takes.
std::optional<codec::H264Config> config_of(IMFMediaType *output) {
  // Serves both as the validity test in check_output and as the source of the settings in accept
  // and publish_header, so a type that was accepted yields the same configuration later.
  codec::H264Config config;
  if (!get_frame_size(output, &config.width, &config.height)) return std::nullopt;
  config.profile_idc = get_u32(output, MF_MT_MPEG2_PROFILE, kDefaultProfile);
  if (!known_profile(config.profile_idc)) return std::nullopt;
  UINT64 rate = 0;
  if (FAILED(output->GetUINT64(MF_MT_FRAME_RATE, &rate))) return std::nullopt;
  // The attribute packs the ratio into 64 bits, numerator in the upper half: 30/1 is stored as
  // 0x0000001E00000001 and gives 30 and 1 here.
  config.frame_rate_num = static_cast<std::uint32_t>(rate >> 32);
  config.frame_rate_den = static_cast<std::uint32_t>(rate);
  config.gop_length = codec::kInfiniteGop;
  // A throwaway encoder tries the configuration, so the codec's own limits decide what is valid
  // and m_encoder is not disturbed by a type that is merely being tested.
  codec::H264Encoder probe;
  if (probe.configure(config) != codec::H264Status::ok) return std::nullopt;
  return config;
}

// SyncTransform supplies the streaming calls; this class fills in its hooks for type checks, one
// frame in (accept) and one frame out (produce). accept encodes at once and parks the result in
// m_pending, which produce copies into a sample. The codec values live beside this under a lock of
// their own.
class SoftwareH264Encoder final : public SyncTransform, public ICodecAPI {
 public:
  SoftwareH264Encoder() : SyncTransform(CLSID_CMSH264EncoderMFT) {}
  ~SoftwareH264Encoder() override {
    // A VARIANT has no destructor, so strings or interfaces held by the stored values would leak
    // without this.
    for (auto &[key, value] : m_values) VariantClear(&value);
  }

  // IUnknown for both faces.
  HRESULT QueryInterface(REFIID iid, void **object) override {
    if (object == nullptr) return E_POINTER;
    // Only ICodecAPI is answered here. IUnknown goes to the base, so both faces return the same
    // identity pointer, as COM requires.
    if (iid == uuid_of<ICodecAPI>()) {
      *object = static_cast<ICodecAPI *>(this);
      AddRef();
      return S_OK;
    }
    return SyncTransform::QueryInterface(iid, object);
  }
  // One override serves both base interfaces, so a reference taken through either face lands in
  // the same count.
  ULONG AddRef() override { return SyncTransform::AddRef(); }
  ULONG Release() override { return SyncTransform::Release(); }

  // ---- IMFTransform: what differs from the shared protocol ----

  HRESULT GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO *info) override {
    const HRESULT hr = SyncTransform::GetOutputStreamInfo(stream, info);
    if (SUCCEEDED(hr)) {
      // Tells the caller to pass no sample, which ProcessOutput below insists on; the size is zero
      // because there is no caller's buffer to measure.
      info->dwFlags |= MFT_OUTPUT_STREAM_PROVIDES_SAMPLES;
      info->cbSize = 0;
    }
    return hr;
  }

  HRESULT SetInputType(DWORD stream, IMFMediaType *type, DWORD flags) override {
    const HRESULT hr = SyncTransform::SetInputType(stream, type, flags);
    // A test-only call sets no type, so there is nothing to publish. Both setters do this because
    // either may be the one that completes the pair.
    if (SUCCEEDED(hr) && (flags & MFT_SET_TYPE_TEST_ONLY) == 0) publish_header();
    return hr;
  }

  HRESULT SetOutputType(DWORD stream, IMFMediaType *type, DWORD flags) override {
    const HRESULT hr = SyncTransform::SetOutputType(stream, type, flags);
    if (SUCCEEDED(hr) && (flags & MFT_SET_TYPE_TEST_ONLY) == 0) publish_header();
    return hr;
  }

  HRESULT ProcessEvent(DWORD stream, IMFMediaEvent *event) override {
    if (event == nullptr) return E_INVALIDARG;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    MediaEventType type = 0;
    if (const HRESULT hr = event->GetType(&type); FAILED(hr)) return hr;
    if (type != MEEncodingParameters) return E_NOTIMPL;
    PROPVARIANT value;
    PropVariantInit(&value);
    if (const HRESULT hr = event->GetValue(&value); FAILED(hr)) return hr;
    Ref<IMFAttributes> parameters;
    // The event must carry an object; an empty value or another variant type becomes E_INVALIDARG,
    // held in hr so that the value is still cleared below.
    HRESULT hr = value.vt == VT_UNKNOWN && value.punkVal != nullptr ? S_OK : E_INVALIDARG;
    if (SUCCEEDED(hr)) hr = value.punkVal->QueryInterface(uuid_of<IMFAttributes>(), reinterpret_cast<void **>(parameters.put()));
    // Clearing drops the event value's reference to the object; parameters holds its own by now,
    // so the order matters.
    PropVariantClear(&value);
    if (FAILED(hr)) return hr;
    // Bitrate and quality become codec values; the lossless stream has no
    // rate control to change, so nothing restarts.
    for (const GUID &key : {CODECAPI_AVEncCommonMeanBitRate, CODECAPI_AVEncCommonQuality}) {
      UINT32 number = 0;
      // A parameter set may name just one of the two keys; the missing one keeps its earlier
      // value.
      if (FAILED(parameters->GetUINT32(key, &number))) continue;
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_UI4;
      v.ulVal = number;
      store(key, &v);
    }
    return S_OK;
  }

  HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER *buffers, DWORD *status) override {
    // Malformed calls go to the shared code for their error, before buffers[0] is touched.
    if (buffers == nullptr || status == nullptr || count != 1) {
      return SyncTransform::ProcessOutput(flags, count, buffers, status);
    }
    // The encoder makes its output samples: the caller passes none.
    if (buffers[0].pSample != nullptr) return E_INVALIDARG;
    Ref<IMFSample> sample;
    if (const HRESULT hr = MFCreateSample(sample.put()); FAILED(hr)) return hr;
    // Lent without a reference while the base fills it through produce. On success detach gives
    // the caller the reference; on failure the pointer is nulled, because sample releases the
    // object on return.
    buffers[0].pSample = sample.get();
    const HRESULT hr = SyncTransform::ProcessOutput(flags, count, buffers, status);
    buffers[0].pSample = SUCCEEDED(hr) ? sample.detach() : nullptr;
    return hr;
  }

  // ---- ICodecAPI ----

  HRESULT IsSupported(const GUID *api) override {
    if (api == nullptr) return E_POINTER;
    return supported(*api) ? S_OK : E_NOTIMPL;
  }
  HRESULT IsModifiable(const GUID *api) override { return IsSupported(api); }
  HRESULT GetParameterRange(const GUID *, VARIANT *, VARIANT *, VARIANT *) override { return E_NOTIMPL; }
  HRESULT GetParameterValues(const GUID *, VARIANT **, ULONG *) override { return E_NOTIMPL; }
  HRESULT GetDefaultValue(const GUID *, VARIANT *) override { return E_NOTIMPL; }
  HRESULT GetValue(const GUID *api, VARIANT *value) override {
    if (api == nullptr || value == nullptr) return E_POINTER;
    // The caller's VARIANT may be uninitialised, and VariantCopy clears its destination first, so
    // it has to be made empty before the copy.
    VariantInit(value);
    std::lock_guard lock(m_values_mutex);
    for (auto &[key, stored] : m_values) {
      if (key == *api) return VariantCopy(value, &stored);
    }
    return kNoCurrentValue;
  }
  HRESULT SetValue(const GUID *api, VARIANT *value) override {
    if (api == nullptr || value == nullptr) return E_POINTER;
    if (!supported(*api)) return E_NOTIMPL;
    // Storing has no immediate effect on the encoder. Of the stored values, encoding reads just
    // the forced key frame, through take_forced_key_frame; the others are kept for GetValue.
    return store(*api, value);
  }
  HRESULT RegisterForEvent(const GUID *, LONG_PTR) override { return E_NOTIMPL; }
  HRESULT UnregisterForEvent(const GUID *) override { return E_NOTIMPL; }
  HRESULT SetAllDefaults() override { return E_NOTIMPL; }
  HRESULT SetValueWithNotify(const GUID *, VARIANT *, GUID **, ULONG *) override { return E_NOTIMPL; }
  HRESULT SetAllDefaultsWithNotify(GUID **, ULONG *) override { return E_NOTIMPL; }
  HRESULT GetAllSettings(IStream *) override { return E_NOTIMPL; }
  HRESULT SetAllSettings(IStream *) override { return E_NOTIMPL; }
  HRESULT SetAllSettingsWithNotify(IStream *, GUID **, ULONG *) override { return E_NOTIMPL; }

 protected:
  GUID major_type() override { return MFMediaType_Video; }
  std::vector<GUID> input_subtypes() override { return {MFVideoFormat_NV12}; }
  std::vector<GUID> output_subtypes() override { return {MFVideoFormat_H264}; }

  // The output type comes first; the input must match its size and rate.
  HRESULT check_input(IMFMediaType *type, IMFMediaType *output) override {
    if (output == nullptr) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (get_guid(type, MF_MT_SUBTYPE) != MFVideoFormat_NV12) return MF_E_INVALIDMEDIATYPE;
    return matches(type, output) ? S_OK : MF_E_INVALIDMEDIATYPE;
  }
  HRESULT check_output(IMFMediaType *type, IMFMediaType *input) override {
    if (get_guid(type, MF_MT_SUBTYPE) != MFVideoFormat_H264 || !config_of(type)) return MF_E_INVALIDMEDIATYPE;
    // Once an input type is set, an output type with another size or rate is refused.
    if (input != nullptr && !matches(input, type)) return MF_E_INVALIDMEDIATYPE;
    return S_OK;
  }
  DWORD input_size() override {
    UINT32 width = 0, height = 0;
    get_frame_size(m_input.get(), &width, &height);
    // NV12 takes a full-size luma plane and a half-height plane of interleaved chroma, 1.5 bytes
    // per pixel: 1920x1080 gives 3,110,400 bytes.
    return width * height * 3 / 2;
  }
  DWORD output_size() override { return 0; }

  HRESULT accept(IMFSample *sample) override {
    // Read from the current output type for each frame, so a changed type takes effect with the
    // next sample, where the comparison below notices it.
    const auto config = config_of(m_output.get());
    if (!config) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (!m_encoder.configured() || !same_config(m_encoder.config(), *config)) {
      const auto status = m_encoder.configured() ? m_encoder.reconfigure(*config, false, false)
                                                 : m_encoder.configure(*config);
      if (status != codec::H264Status::ok) return MF_E_INVALIDMEDIATYPE;
    }
    Ref<IMFMediaBuffer> buffer;
    if (const HRESULT hr = sample->ConvertToContiguousBuffer(buffer.put()); FAILED(hr)) return hr;
    BYTE *data = nullptr;
    DWORD length = 0;
    if (const HRESULT hr = buffer->Lock(&data, nullptr, &length); FAILED(hr)) return hr;
    const std::size_t pitch = stride(config->width);
    // The chroma plane follows the luma plane directly and shares its pitch. For 1280x720 without
    // padding that is 921,600 plus 460,800 bytes, so the buffer must hold 1,382,400.
    const std::size_t luma = pitch * config->height;
    const std::size_t chroma = pitch * (config->height / 2);
    MappedBytes out;
    codec::EncodedFrame info;
    // Starts as a failure so that a short buffer skips encoding and still passes through Unlock
    // before the error return. A forced key frame is not used up in that case.
    codec::H264Status status = codec::H264Status::invalid_frame;
    if (length >= luma + chroma) {
      const codec::Nv12Frame frame{config->width, config->height, {data, luma}, pitch, {data + luma, chroma}, pitch};
      status = m_encoder.encode(frame, take_forced_key_frame(), out, &info);
    }
    buffer->Unlock();
    // A buffer shorter than the image is the caller's fault.
    if (status != codec::H264Status::ok) return E_INVALIDARG;
    m_pending = std::move(out);
    m_pending_idr = info.idr;
    m_have_output = true;
    // -1 stands for a time the input sample did not carry; resetting both first keeps the previous
    // frame's values from leaking into this one.
    m_time = -1;
    m_duration = -1;
    LONGLONG value = 0;
    if (SUCCEEDED(sample->GetSampleTime(&value))) m_time = value;
    if (SUCCEEDED(sample->GetSampleDuration(&value))) m_duration = value;
    return S_OK;
  }

  bool has_output(bool) override { return m_have_output; }

  HRESULT produce(IMFSample *output, bool, bool *incomplete) override {
    *incomplete = false;
    Ref<IMFMediaBuffer> buffer;
    if (const HRESULT hr = MFCreateMemoryBuffer(static_cast<DWORD>(m_pending.size()), buffer.put()); FAILED(hr)) {
      return hr;
    }
    BYTE *data = nullptr;
    if (const HRESULT hr = buffer->Lock(&data, nullptr, nullptr); FAILED(hr)) return hr;
    if (!m_pending.empty()) std::memcpy(data, m_pending.data(), m_pending.size());
    buffer->Unlock();
    // A new memory buffer reports a current length of zero, so without this the sample would look
    // empty.
    buffer->SetCurrentLength(static_cast<DWORD>(m_pending.size()));
    if (const HRESULT hr = output->AddBuffer(buffer.get()); FAILED(hr)) return hr;
    if (m_time >= 0) output->SetSampleTime(m_time);
    if (m_duration >= 0) output->SetSampleDuration(m_duration);
    // Marks IDR frames as points where decoding can start; other frames get an explicit 0.
    output->SetUINT32(MFSampleExtension_CleanPoint, m_pending_idr ? 1 : 0);
    // Reached only once the sample is filled, so an earlier failure leaves the frame waiting for
    // another call.
    discard();
    return S_OK;
  }

  void discard() override {
    // Drops the waiting frame only; the encoder's configuration and the codec values stay.
    m_pending.clear();
    m_have_output = false;
  }

 private:
  static bool supported(const GUID &key) {
    for (const GUID &k : {CODECAPI_AVEncVideoForceKeyFrame, CODECAPI_AVEncCommonRateControlMode,
                          CODECAPI_AVEncCommonMeanBitRate, CODECAPI_AVEncCommonMaxBitRate, CODECAPI_AVEncCommonQuality,
                          CODECAPI_AVEncCommonQualityVsSpeed, CODECAPI_AVEncMPVGOPSize,
                          CODECAPI_AVEncMPVDefaultBPictureCount, CODECAPI_AVEncH264CABACEnable,
                          CODECAPI_AVLowLatencyMode}) {
      if (k == key) return true;
    }
    return false;
  }

  static bool same_config(const codec::H264Config &a, const codec::H264Config &b) {
    // gop_length is not compared because config_of gives it one fixed value. The rate is compared
    // term by term, so going from 30/1 to 60/2 counts as a change.
    return a.width == b.width && a.height == b.height && a.profile_idc == b.profile_idc &&
           a.frame_rate_num == b.frame_rate_num && a.frame_rate_den == b.frame_rate_den;
  }

  static bool matches(IMFMediaType *input, IMFMediaType *output) {
    UINT32 iw = 0, ih = 0, ow = 0, oh = 0;
    if (!get_frame_size(input, &iw, &ih) || !get_frame_size(output, &ow, &oh)) return false;
    UINT64 irate = 0, orate = 0;
    const bool input_rate = SUCCEEDED(input->GetUINT64(MF_MT_FRAME_RATE, &irate));
    output->GetUINT64(MF_MT_FRAME_RATE, &orate);
    // An input type without a frame rate is accepted on size alone. Otherwise the packed ratios
    // must be identical: 30/1 and 60/2 do not match.
    return iw == ow && ih == oh && (!input_rate || irate == orate);
  }

  // Rows of the input type's stride when it names a wider one.
  std::size_t stride(std::uint32_t width) {
    // A missing stride falls back to the width, and so does one smaller than a row: for a width of
    // 1900, 1920 is used as given while 1000 yields 1900.
    const UINT32 value = get_u32(m_input.get(), MF_MT_DEFAULT_STRIDE, width);
    return value >= width ? value : width;
  }

  HRESULT store(const GUID &key, const VARIANT *value) {
    std::lock_guard lock(m_values_mutex);
    for (auto &[k, stored] : m_values) {
      // Replaces in place, so a key occurs at most once and the loops that stop at the first match
      // are right. VariantCopy frees the old content.
      if (k == key) return VariantCopy(&stored, value);
    }
    VARIANT copy;
    VariantInit(&copy);
    if (const HRESULT hr = VariantCopy(&copy, value); FAILED(hr)) return hr;
    // The vector takes over the copy's content bit by bit, so copy must not be cleared here; the
    // destructor does that.
    m_values.emplace_back(key, copy);
    return S_OK;
  }

  // A non-zero forced key frame applies to this frame only.
  bool take_forced_key_frame() {
    // Held across the read and the reset, so a request set by another thread is either taken now
    // or kept for the next frame.
    std::lock_guard lock(m_values_mutex);
    for (auto &[key, stored] : m_values) {
      if (!(key == CODECAPI_AVEncVideoForceKeyFrame)) continue;
      VARIANT number;
      VariantInit(&number);
      // The caller may have stored another variant type, hence the conversion; a value that cannot
      // be converted counts as no request.
      const bool forced = SUCCEEDED(VariantChangeType(&number, &stored, 0, VT_UI4)) && number.ulVal != 0;
      // Frees whatever the old value owned before its type is overwritten. The entry stays, so
      // GetValue reports 0 afterwards.
      VariantClear(&stored);
      stored.vt = VT_UI4;
      stored.ulVal = 0;
      return forced;
    }
    return false;
  }

  // With both types set, the current output type carries SPS and PPS (Annex
  // B, start codes) of the configuration it describes.
  void publish_header() {
    std::lock_guard lock(m_mutex);
    if (!m_input || !m_output) return;
    const auto config = config_of(m_output.get());
    if (!config) return;
    // A separate encoder makes the parameter sets, so they are available before the first frame
    // and m_encoder keeps its state.
    codec::H264Encoder header;
    if (header.configure(*config) != codec::H264Status::ok) return;
    const auto bytes = header.sequence_header();
    m_output->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, bytes.data(), static_cast<UINT32>(bytes.size()));
  }

  // Left unconfigured until the first accepted sample.
  codec::H264Encoder m_encoder;
  MappedBytes m_pending;  // frame-sized: the encoder's own memory, not the heap
  bool m_pending_idr = false;
  bool m_have_output = false;
  LONGLONG m_time = -1;
  LONGLONG m_duration = -1;
  // Guards m_values only. No code here takes m_mutex while holding it; keep it so, or the two
  // locks could deadlock.
  std::mutex m_values_mutex;
  std::vector<std::pair<GUID, VARIANT>> m_values;
};

}  // namespace

HRESULT create_software_h264_encoder(REFIID iid, void **object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  auto *made = new (std::nothrow) SoftwareH264Encoder;
  if (made == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = made->QueryInterface(iid, object);
  // Gives up the creation reference: after a successful query the caller's is the one left, and
  // after a failed one this destroys the object.
  made->Release();
  return hr;
}

}  // namespace zp::platform::mf
