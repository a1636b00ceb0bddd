// The imaging factory, bitmaps copied from memory and the PNG encoder, which
// libpng's simplified writer turns into 8-bit RGBA with straight alpha, as
// WIC's PNG encoder writes 32bppBGRA.
#include "wic/imaging.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "base/state.h"
#include "com/com.h"
#include "win/com/implements.h"
#include "win/wincodec.h"

namespace zp::platform {

WicState &wic_state() { return machine_state<WicState>(); }

namespace {

constexpr UINT kBytesPerPixel = 4;

// An image in memory whose size and pixels stay fixed after construction. Rows are packed without
// padding, so row y starts at y * width * 4, which CopyPixels relies on.
class Bitmap final : public implements<Bitmap, IWICBitmap> {
 public:
  Bitmap(UINT width, UINT height, std::vector<BYTE> pixels)
      : m_width(width), m_height(height), m_pixels(std::move(pixels)) {}

  // A bitmap is its own source.
  HRESULT QueryInterface(REFIID iid, void **object) override {
    if (object != nullptr && iid == IWICBitmapSource::iid) {
      *object = static_cast<IWICBitmapSource *>(this);
      // The pointer handed out carries its own reference, which the caller must release.
      AddRef();
      return S_OK;
    }
    return implements::QueryInterface(iid, object);
  }

  HRESULT GetSize(UINT *width, UINT *height) override {
    if (width == nullptr || height == nullptr) return E_INVALIDARG;
    *width = m_width;
    *height = m_height;
    return S_OK;
  }
  HRESULT GetPixelFormat(WICPixelFormatGUID *format) override {
    if (format == nullptr) return E_INVALIDARG;
    *format = GUID_WICPixelFormat32bppBGRA;
    return S_OK;
  }
  HRESULT CopyPixels(const WICRect *rect, UINT stride, UINT size, BYTE *buffer) override {
    WICRect whole{0, 0, static_cast<INT>(m_width), static_cast<INT>(m_height)};
    // A null rectangle asks for the whole bitmap.
    const WICRect r = rect != nullptr ? *rect : whole;
    // The sign tests must come before the casts: X = -1 with Width = 2 would wrap to 1 in unsigned
    // arithmetic and pass the bounds test. With non-negative values the 64-bit sums cannot
    // overflow.
    if (buffer == nullptr || r.X < 0 || r.Y < 0 || r.Width <= 0 || r.Height <= 0 ||
        static_cast<ULONGLONG>(r.X) + static_cast<ULONGLONG>(r.Width) > m_width ||
        static_cast<ULONGLONG>(r.Y) + static_cast<ULONGLONG>(r.Height) > m_height) {
      return E_INVALIDARG;
    }
    const ULONGLONG row = static_cast<ULONGLONG>(r.Width) * kBytesPerPixel;
    if (stride < row) return E_INVALIDARG;
    // The last row needs no padding after it. A 10 x 3 area with a stride of 64 needs 64 * 2 + 40
    // = 168 bytes, not 192.
    if (static_cast<ULONGLONG>(stride) * static_cast<ULONGLONG>(r.Height - 1) + row > size) {
      return WINCODEC_ERR_INSUFFICIENTBUFFER;
    }
    // The bitmap's rows and the caller's rows have different strides, so the copy goes row by row.
    // Padding in the caller's buffer is left untouched.
    const std::size_t own_stride = static_cast<std::size_t>(m_width) * kBytesPerPixel;
    for (INT y = 0; y < r.Height; ++y) {
      std::memcpy(buffer + static_cast<std::size_t>(y) * stride,
                  m_pixels.data() + static_cast<std::size_t>(r.Y + y) * own_stride +
                      static_cast<std::size_t>(r.X) * kBytesPerPixel,
                  row);
    }
    return S_OK;
  }

 private:
  UINT m_width;
  UINT m_height;
  std::vector<BYTE> m_pixels;  // rows of width x 4 bytes
};

// PNG bytes of a BGRA image with rows of width x 4 bytes; empty when libpng
// refuses it.
std::vector<BYTE> EncodePng(UINT width, UINT height, const std::vector<BYTE> &pixels) {
  // libpng requires the structure to be zeroed and its version set before use.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_BGRA;
  // libpng counts the stride in components; with 8-bit channels that equals bytes. WriteSource's
  // size limit keeps the value within png_int_32.
  const auto stride = static_cast<png_int_32>(width * kBytesPerPixel);
  png_alloc_size_t length = 0;
  // With no output buffer, this call only works out the length needed. The second call writes the
  // PNG into a buffer of that length.
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, pixels.data(), stride, nullptr)) {
    png_image_free(&image);
    return {};
  }
  std::vector<BYTE> bytes(length);
  if (!png_image_write_to_memory(&image, bytes.data(), &length, 0, pixels.data(), stride, nullptr)) {
    png_image_free(&image);
    return {};
  }
  png_image_free(&image);
  // length now holds the number of bytes actually written, so any excess is cut off.
  bytes.resize(length);
  return bytes;
}

class Encoder;

// Takes one image and hands it to its encoder as a PNG. The order is Initialize, WriteSource,
// Commit; a step out of order, or repeated after it succeeded, is refused. Pixels are copied in
// WriteSource, so the source is not needed afterwards, and encoding waits until Commit.
class FrameEncode final : public implements<FrameEncode, IWICBitmapFrameEncode> {
 public:
  explicit FrameEncode(Encoder *encoder);
  ~FrameEncode() override;

  HRESULT Initialize(IPropertyBag2 *) override {
    if (m_initialized) return WINCODEC_ERR_WRONGSTATE;
    m_initialized = true;
    return S_OK;
  }
  HRESULT WriteSource(IWICBitmapSource *source, WICRect *rect) override {
    if (!m_initialized) return WINCODEC_ERR_NOTINITIALIZED;
    if (source == nullptr) return E_INVALIDARG;
    if (m_written || m_committed) return WINCODEC_ERR_WRONGSTATE;
    WICPixelFormatGUID format{};
    if (const HRESULT hr = source->GetPixelFormat(&format); FAILED(hr)) return hr;
    // No conversion is done, since EncodePng reads the pixels as BGRA.
    if (format != GUID_WICPixelFormat32bppBGRA) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    UINT width = 0, height = 0;
    if (const HRESULT hr = source->GetSize(&width, &height); FAILED(hr)) return hr;
    // A rectangle is accepted only if it spells out the whole source, which is the same as passing
    // null.
    if (rect != nullptr && (rect->X != 0 || rect->Y != 0 || rect->Width != static_cast<INT>(width) ||
                            rect->Height != static_cast<INT>(height))) {
      return E_NOTIMPL;  // part of a source is not simulated
    }
    const ULONGLONG size = static_cast<ULONGLONG>(width) * height * kBytesPerPixel;
    // The limit keeps the size within UINT for CopyPixels and the stride within libpng's signed
    // type. For example, 20000 x 30000 needs 2,400,000,000 bytes and is refused.
    if (width == 0 || height == 0 || size > 0x7FFFFFFF) return E_INVALIDARG;
    try {
      m_pixels.assign(static_cast<std::size_t>(size), 0);
    } catch (const std::bad_alloc &) {
      return E_OUTOFMEMORY;
    }
    if (const HRESULT hr = source->CopyPixels(nullptr, width * kBytesPerPixel, static_cast<UINT>(size), m_pixels.data());
        FAILED(hr)) {
      return hr;
    }
    // Recorded only after the copy succeeded, so a failed WriteSource can be tried again, even
    // with a source of another size.
    m_width = width;
    m_height = height;
    m_written = true;
    return S_OK;
  }
  HRESULT Commit() override;

 private:
  Encoder *m_encoder;  // held
  bool m_initialized = false;
  bool m_written = false;
  bool m_committed = false;
  UINT m_width = 0;
  UINT m_height = 0;
  std::vector<BYTE> m_pixels;
};

// Owns a reference to the output stream and tracks the progress of a single frame. The frame holds
// the encoder but the encoder keeps no pointer to the frame, so there is no reference cycle, and
// the encoder outlives a frame the caller still holds.
class Encoder final : public implements<Encoder, IWICBitmapEncoder> {
 public:
  ~Encoder() override {
    if (m_stream != nullptr) m_stream->Release();
  }

  HRESULT Initialize(IStream *stream, WICBitmapEncoderCacheOption cache) override {
    if (stream == nullptr || cache > WICBitmapEncoderNoCache) return E_INVALIDARG;
    // The stream doubles as the initialized flag, so it can be set once and stays until
    // destruction.
    if (m_stream != nullptr) return WINCODEC_ERR_WRONGSTATE;
    m_stream = stream;
    m_stream->AddRef();
    return S_OK;
  }
  HRESULT CreateNewFrame(IWICBitmapFrameEncode **frame, IPropertyBag2 **options) override {
    if (frame == nullptr) return E_INVALIDARG;
    *frame = nullptr;
    if (options != nullptr) *options = nullptr;  // no encoder options are offered
    if (m_stream == nullptr) return WINCODEC_ERR_NOTINITIALIZED;
    // A PNG holds one image.
    if (m_frame_made || m_committed) return WINCODEC_ERR_WRONGSTATE;
    auto *made = zp_make<FrameEncode>(this);
    if (made == nullptr) return E_OUTOFMEMORY;
    // Set only once the frame exists, so running out of memory does not use up the single frame.
    m_frame_made = true;
    *frame = made;
    return S_OK;
  }
  HRESULT Commit() override {
    if (m_stream == nullptr) return WINCODEC_ERR_NOTINITIALIZED;
    if (m_committed) return WINCODEC_ERR_WRONGSTATE;
    // The PNG reached the stream when the frame was committed; this call only checks that and
    // closes the encoder.
    if (!m_frame_committed) return WINCODEC_ERR_FRAMEMISSING;
    m_committed = true;
    return S_OK;
  }

  // The frame's image into the stream, all of it or a failure.
  HRESULT WriteImage(const std::vector<BYTE> &png) {
    if (m_committed) return WINCODEC_ERR_WRONGSTATE;
    std::size_t at = 0;
    while (at < png.size()) {
      ULONG written = 0;
      // Write takes a 32-bit count, so the data goes out in pieces of at most 1 GiB. A short write
      // is fine: the loop goes on from the bytes reported as written.
      const auto piece = static_cast<ULONG>(std::min<std::size_t>(png.size() - at, 0x40000000));
      if (const HRESULT hr = m_stream->Write(png.data() + at, piece, &written); FAILED(hr)) return hr;
      // A write that succeeds with no progress would otherwise loop forever.
      if (written == 0) return E_FAIL;
      at += written;
    }
    // Reached only when every byte is out. After a failure the flag stays false and the encoder's
    // Commit reports a missing frame.
    m_frame_committed = true;
    with_lock(wic_state(), [](WicState &s) { ++s.png_encodes; });
    return S_OK;
  }

 private:
  IStream *m_stream = nullptr;
  bool m_frame_made = false;
  bool m_frame_committed = false;
  bool m_committed = false;
};

// These members are defined here because they need the complete Encoder type. The reference taken
// lets a frame be committed even after the caller released the encoder.
FrameEncode::FrameEncode(Encoder *encoder) : m_encoder(encoder) { m_encoder->AddRef(); }
FrameEncode::~FrameEncode() { m_encoder->Release(); }

HRESULT FrameEncode::Commit() {
  if (!m_initialized) return WINCODEC_ERR_NOTINITIALIZED;
  if (!m_written || m_committed) return WINCODEC_ERR_WRONGSTATE;
  std::vector<BYTE> png;
  // Allocation failures inside EncodePng are turned into a result code, so no exception leaves the
  // COM method.
  try {
    png = EncodePng(m_width, m_height, m_pixels);
  } catch (const std::bad_alloc &) {
    return E_OUTOFMEMORY;
  }
  // EncodePng reports refusal by libpng as an empty vector.
  if (png.empty()) return E_FAIL;
  if (const HRESULT hr = m_encoder->WriteImage(png); FAILED(hr)) return hr;
  // Set last, so a failed encode or write does not mark the frame as committed.
  m_committed = true;
  return S_OK;
}

class ImagingFactory final : public implements<ImagingFactory, IWICImagingFactory> {
 public:
  HRESULT CreateEncoder(REFGUID container, const GUID *, IWICBitmapEncoder **encoder) override {
    if (encoder == nullptr) return E_INVALIDARG;
    *encoder = nullptr;
    // PNG is the one container offered.
    if (container != GUID_ContainerFormatPng) return WINCODEC_ERR_COMPONENTNOTFOUND;
    auto *made = zp_make<Encoder>();
    if (made == nullptr) return E_OUTOFMEMORY;
    *encoder = made;
    return S_OK;
  }
  HRESULT CreateBitmapFromMemory(UINT width, UINT height, REFWICPixelFormatGUID format, UINT stride, UINT size,
                                 BYTE *buffer, IWICBitmap **bitmap) override {
    if (bitmap == nullptr) return E_INVALIDARG;
    *bitmap = nullptr;
    if (format != GUID_WICPixelFormat32bppBGRA) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    const ULONGLONG row = static_cast<ULONGLONG>(width) * kBytesPerPixel;
    if (buffer == nullptr || width == 0 || height == 0 || stride < row) return E_INVALIDARG;
    // Here the last row must span the full stride too, unlike in Bitmap's CopyPixels.
    if (static_cast<ULONGLONG>(stride) * height > size) return WINCODEC_ERR_INSUFFICIENTBUFFER;
    std::vector<BYTE> pixels;
    try {
      pixels.resize(static_cast<std::size_t>(row * height));
    } catch (const std::bad_alloc &) {
      return E_OUTOFMEMORY;
    }
    // Drops the caller's row padding: with width 2 and stride 12, row 1 is read at offset 12 and
    // stored at offset 8. The bitmap then has its own copy, so the caller may reuse the buffer.
    for (UINT y = 0; y < height; ++y) {
      std::memcpy(pixels.data() + static_cast<std::size_t>(y) * row, buffer + static_cast<std::size_t>(y) * stride,
                  static_cast<std::size_t>(row));
    }
    auto *made = zp_make<Bitmap>(width, height, std::move(pixels));
    if (made == nullptr) return E_OUTOFMEMORY;
    *bitmap = made;
    return S_OK;
  }
};

HRESULT CreateImagingFactory(void *, const GUID &iid, void **object) {
  auto *made = zp_make<ImagingFactory>();
  if (made == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = made->QueryInterface(iid, object);
  // Drops the reference from creation. On success the caller's reference from QueryInterface keeps
  // the factory alive; if the interface is refused, this frees it.
  made->Release();
  return hr;
}

}  // namespace

std::vector<ComClass> imaging_com_classes() { return {{CLSID_WICImagingFactory2, &CreateImagingFactory, false}}; }

}  // namespace zp::platform
