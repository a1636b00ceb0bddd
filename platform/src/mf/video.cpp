// The video system transforms over the shared picture arithmetic: the Video
// Resizer DSP (RGB32 to RGB32 of another size, bilinear) and the colour
// converter (RGB32 to NV12 of the same size). One output per input.
#include <cstring>

#include "mf/transform.h"
#include "mf/types.h"
#include "sim/pixels.h"

namespace zp::platform::mf {

namespace {

// Converts one held RGB32 sample into one output sample, either scaled or as NV12. VideoTransform
// does the work both transforms share: it checks each side's type against the other, holds the
// sample given to accept, and in produce locks both buffers, checks their sizes and carries the
// times over. The derived classes supply the output subtypes, the rule relating the two sizes and
// the pixel conversion. A type pair must have passed the checks before produce runs, since it
// reads both frame sizes without testing them again.
struct Frame {
  UINT32 width = 0;
  UINT32 height = 0;
};

// A zero width or height is treated like a missing size, so a Frame from here has nonzero sides.
std::optional<Frame> frame_of(IMFMediaType *type) {
  Frame f;
  if (!get_frame_size(type, &f.width, &f.height) || f.width == 0 || f.height == 0) return std::nullopt;
  return f;
}

bool is_rgb32(const GUID &subtype) { return subtype == MFVideoFormat_RGB32 || subtype == MFVideoFormat_ARGB32; }

class VideoTransform : public SyncTransform {
 public:
  using SyncTransform::SyncTransform;

 protected:
  GUID major_type() override { return MFMediaType_Video; }
  std::vector<GUID> input_subtypes() override { return {MFVideoFormat_RGB32, MFVideoFormat_ARGB32}; }

  // Either side may be set first. With no output type yet the input is judged alone; otherwise the
  // pair must also satisfy sizes_fit.
  HRESULT check_input(IMFMediaType *type, IMFMediaType *output) override {
    const auto frame = frame_of(type);
    if (!is_rgb32(get_guid(type, MF_MT_SUBTYPE)) || !frame) return MF_E_INVALIDMEDIATYPE;
    if (output != nullptr) return sizes_fit(*frame, *frame_of(output)) ? S_OK : MF_E_INVALIDMEDIATYPE;
    return S_OK;
  }
  HRESULT check_output(IMFMediaType *type, IMFMediaType *input) override {
    const auto frame = frame_of(type);
    if (!frame || !output_fits(get_guid(type, MF_MT_SUBTYPE), *frame)) return MF_E_INVALIDMEDIATYPE;
    // The input comes first in sizes_fit whichever side is being set.
    if (input != nullptr) return sizes_fit(*frame_of(input), *frame) ? S_OK : MF_E_INVALIDMEDIATYPE;
    return S_OK;
  }
  virtual bool output_fits(const GUID &subtype, const Frame &frame) = 0;
  virtual bool sizes_fit(const Frame &input, const Frame &output) = 0;
  virtual bool convert(const sim::BgraView &source, BYTE *target, const Frame &frame) = 0;

  DWORD input_size() override { return image_size(m_input.get()); }
  DWORD output_size() override { return image_size(m_output.get()); }

  HRESULT accept(IMFSample *sample) override {
    m_held = Ref<IMFSample>(sample);
    return S_OK;
  }
  // One input gives one output and there is no remainder, so draining makes no difference.
  bool has_output(bool) override { return static_cast<bool>(m_held); }
  void discard() override { m_held.reset(); }

  // Takes the held sample out before anything can fail, so has_output is false afterwards whatever
  // the result. *incomplete stays false because a second output is never ready.
  HRESULT produce(IMFSample *output, bool, bool *incomplete) override {
    *incomplete = false;
    Ref<IMFSample> input = std::move(m_held);
    const Frame in = *frame_of(m_input.get());
    const Frame out = *frame_of(m_output.get());
    Ref<IMFMediaBuffer> source;
    if (const HRESULT hr = input->ConvertToContiguousBuffer(source.put()); FAILED(hr)) return hr;
    Ref<IMFMediaBuffer> target;
    if (const HRESULT hr = output->ConvertToContiguousBuffer(target.put()); FAILED(hr)) return hr;
    BYTE *src = nullptr;
    DWORD src_length = 0;
    if (const HRESULT hr = source->Lock(&src, nullptr, &src_length); FAILED(hr)) return hr;
    BYTE *dst = nullptr;
    DWORD dst_max = 0;
    // The source is already locked at this point and must be unlocked before leaving.
    if (const HRESULT hr = target->Lock(&dst, &dst_max, nullptr); FAILED(hr)) {
      source->Unlock();
      return hr;
    }
    // From here errors are collected in hr instead of returned, so that both buffers pass through
    // the unlocks below.
    HRESULT hr = S_OK;
    const DWORD needed = output_size();
    // A texture sample's current length may be unset; its size is the image's.
    DWORD max_source = 0;
    source->GetMaxLength(&max_source);
    // The larger of the two lengths is compared, so a buffer with current length 0 but room for
    // the whole image is accepted. For 1280x720 RGB32 that is 3686400 bytes.
    if (std::max(src_length, max_source) < input_size()) {
      hr = E_INVALIDARG;
    } else if (dst_max < needed) {
      hr = MF_E_BUFFERTOOSMALL;
    } else if (!convert({src, std::size_t{in.width} * 4, in.width, in.height}, dst, out)) {
      hr = E_FAIL;
    }
    target->Unlock();
    source->Unlock();
    if (FAILED(hr)) return hr;
    // The length is set only after a successful conversion, to the exact image size even when the
    // buffer is larger.
    target->SetCurrentLength(needed);
    LONGLONG value = 0;
    // A time or duration the input lacks is not written to the output.
    if (SUCCEEDED(input->GetSampleTime(&value))) output->SetSampleTime(value);
    if (SUCCEEDED(input->GetSampleDuration(&value))) output->SetSampleDuration(value);
    return S_OK;
  }

 private:
  // Gives 0 when the type has no usable frame size or a subtype MFCalculateImageSize does not
  // know.
  static DWORD image_size(IMFMediaType *type) {
    const auto frame = frame_of(type);
    UINT32 size = 0;
    if (frame) MFCalculateImageSize(get_guid(type, MF_MT_SUBTYPE), frame->width, frame->height, &size);
    return size;
  }

  Ref<IMFSample> m_held;
};

class VideoResizer final : public VideoTransform {
 public:
  VideoResizer() : VideoTransform(CLSID_VideoResizerDSP) {}

 protected:
  std::vector<GUID> output_subtypes() override { return {MFVideoFormat_RGB32, MFVideoFormat_ARGB32}; }
  bool output_fits(const GUID &subtype, const Frame &) override { return is_rgb32(subtype); }
  // The resizer accepts any pair of sizes, since scaling is its job.
  bool sizes_fit(const Frame &, const Frame &) override { return true; }
  bool convert(const sim::BgraView &source, BYTE *target, const Frame &frame) override {
    // Rows are written without padding, at 4 bytes per pixel.
    return sim::scale_bilinear(source, {target, std::size_t{frame.width} * 4, frame.width, frame.height});
  }
};

class ColorConverter final : public VideoTransform {
 public:
  ColorConverter() : VideoTransform(CLSID_CColorConvertDMO) {}

 protected:
  std::vector<GUID> output_subtypes() override { return {MFVideoFormat_NV12}; }
  // NV12 needs even sizes; the converter does not scale.
  bool output_fits(const GUID &subtype, const Frame &frame) override {
    return subtype == MFVideoFormat_NV12 && frame.width % 2 == 0 && frame.height % 2 == 0;
  }
  bool sizes_fit(const Frame &input, const Frame &output) override {
    return input.width == output.width && input.height == output.height;
  }
  bool convert(const sim::BgraView &source, BYTE *target, const Frame &frame) override {
    // Chroma follows the luma rows directly and shares their stride: at 1280x720 it starts at byte
    // 921600 of 1382400.
    BYTE *uv = target + std::size_t{frame.width} * frame.height;
    return sim::bgra_to_nv12(source, {target, frame.width, uv, frame.width, frame.width, frame.height});
  }
};

// QueryInterface gives the caller its own reference, so the one from construction is released
// either way. If the interface is refused, that release ends the object and *object does not
// receive it.
template <typename T>
HRESULT create(REFIID iid, void **object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  auto *made = new (std::nothrow) T;
  if (made == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = made->QueryInterface(iid, object);
  made->Release();
  return hr;
}

}  // namespace

HRESULT create_video_resizer(REFIID iid, void **object) { return create<VideoResizer>(iid, object); }
HRESULT create_color_converter(REFIID iid, void **object) { return create<ColorConverter>(iid, object); }

}  // namespace zp::platform::mf
