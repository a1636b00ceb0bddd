#include "win/wincodec.h"

#include <cstring>
#include <vector>

#include "fixture.h"
#include "png_tools.h"
#include "sim/wic.h"
#include "win/com/implements.h"

namespace {

// A stream that keeps what is written; it can be made to refuse writes.
class VectorStream final : public implements<VectorStream, IStream> {
 public:
  HRESULT Read(void *, ULONG, ULONG *) override { return E_NOTIMPL; }
  HRESULT Write(const void *data, ULONG size, ULONG *written) override {
    if (refuse != S_OK) return refuse;
    const auto *bytes = static_cast<const BYTE *>(data);
    this->bytes.insert(this->bytes.end(), bytes, bytes + size);
    if (written != nullptr) *written = size;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER *) override { return E_NOTIMPL; }
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream *, ULARGE_INTEGER, ULARGE_INTEGER *, ULARGE_INTEGER *) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG *, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream **) override { return E_NOTIMPL; }

  std::vector<BYTE> bytes;
  HRESULT refuse = S_OK;
};

template <typename T>
struct Ref {
  T *p = nullptr;
  ~Ref() {
    if (p != nullptr) p->Release();
  }
  T **operator&() { return &p; }
  T *operator->() const { return p; }
  operator T *() const { return p; }
};

class Wic : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    ASSERT_EQ(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                               reinterpret_cast<void **>(&factory_)),
              S_OK);
  }
  // The whole protocol: encoder on the stream, one frame, its source, both
  // commits.
  HRESULT Encode(IWICBitmapSource *source, IStream *stream) {
    Ref<IWICBitmapEncoder> encoder;
    Ref<IWICBitmapFrameEncode> frame;
    HRESULT hr = factory_->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder);
    if (SUCCEEDED(hr)) hr = encoder->Initialize(stream, WICBitmapEncoderNoCache);
    if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(&frame, nullptr);
    if (SUCCEEDED(hr)) hr = frame->Initialize(nullptr);
    if (SUCCEEDED(hr)) hr = frame->WriteSource(source, nullptr);
    if (SUCCEEDED(hr)) hr = frame->Commit();
    if (SUCCEEDED(hr)) hr = encoder->Commit();
    return hr;
  }
  Ref<IWICImagingFactory> factory_;
};

TEST_F(Wic, BitmapsFromMemoryTakeBgraOnlyAndAWholeBuffer) {
  // 3 x 2 pixels in rows of 16 bytes (4 bytes of padding each).
  std::vector<BYTE> memory(32);
  for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<BYTE>(i);
  const GUID other_format = {0x6FDDC324, 0x4E03, 0x4BFE, {0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9, 0x10}};
  const struct {
    const char *what;
    UINT width, height, stride, size;
    const GUID *format;
    HRESULT expected;
  } cases[] = {
      {"whole", 3, 2, 16, 32, &GUID_WICPixelFormat32bppBGRA, S_OK},
      {"a byte short", 3, 2, 16, 31, &GUID_WICPixelFormat32bppBGRA, WINCODEC_ERR_INSUFFICIENTBUFFER},
      {"last row without padding is still short", 3, 2, 16, 28, &GUID_WICPixelFormat32bppBGRA,
       WINCODEC_ERR_INSUFFICIENTBUFFER},
      {"stride below a row", 3, 2, 11, 32, &GUID_WICPixelFormat32bppBGRA, E_INVALIDARG},
      {"no width", 0, 2, 16, 32, &GUID_WICPixelFormat32bppBGRA, E_INVALIDARG},
      {"another format", 3, 2, 16, 32, &other_format, WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Ref<IWICBitmap> bitmap;
    EXPECT_EQ(factory_->CreateBitmapFromMemory(c.width, c.height, *c.format, c.stride, c.size, memory.data(), &bitmap),
              c.expected);
    EXPECT_EQ(bitmap.p != nullptr, c.expected == S_OK);
  }

  Ref<IWICBitmap> bitmap;
  ASSERT_EQ(factory_->CreateBitmapFromMemory(3, 2, GUID_WICPixelFormat32bppBGRA, 16, 32, memory.data(), &bitmap), S_OK);
  std::memset(memory.data(), 0xEE, memory.size());  // the bitmap holds a copy
  std::vector<BYTE> copy(24);
  ASSERT_EQ(bitmap->CopyPixels(nullptr, 12, 24, copy.data()), S_OK);
  for (std::size_t y = 0; y < 2; ++y) {
    for (std::size_t x = 0; x < 12; ++x) EXPECT_EQ(copy[y * 12 + x], y * 16 + x);
  }
  EXPECT_EQ(bitmap->CopyPixels(nullptr, 12, 23, copy.data()), WINCODEC_ERR_INSUFFICIENTBUFFER);
  const WICRect outside{2, 0, 2, 1};
  EXPECT_EQ(bitmap->CopyPixels(&outside, 8, 8, copy.data()), E_INVALIDARG);

  Ref<IWICBitmapEncoder> encoder;
  EXPECT_EQ(factory_->CreateEncoder(GUID_WICPixelFormat32bppBGRA, nullptr, &encoder), WINCODEC_ERR_COMPONENTNOTFOUND);
  EXPECT_EQ(encoder.p, nullptr);
}

// Straight alpha survives: transparent, half and opaque pixels of any colour
// decode (by ffmpeg, not libpng) to the bytes given.
TEST_F(Wic, PngEncoderWritesRgbaWithRealAlpha) {
  if (const std::string missing = png_tools::MissingPngTool(); !missing.empty()) {
    GTEST_SKIP() << missing << " is not installed";
  }
  const std::vector<std::uint32_t> pixels = {0x00000000, 0x00FFFFFF, 0x80FF0000, 0x4000FF00,
                                             0xFF0000FF, 0xFF123456, 0x01020304, 0xFFFFFFFF};
  std::vector<BYTE> memory(pixels.size() * 4);
  std::memcpy(memory.data(), pixels.data(), memory.size());
  Ref<IWICBitmap> bitmap;
  ASSERT_EQ(factory_->CreateBitmapFromMemory(4, 2, GUID_WICPixelFormat32bppBGRA, 16, 32, memory.data(), &bitmap), S_OK);
  Ref<VectorStream> stream;
  stream.p = zp_make<VectorStream>();
  ASSERT_EQ(Encode(bitmap, stream), S_OK);
  EXPECT_EQ(sim::png_encode_count(), 1u);

  ASSERT_GE(stream->bytes.size(), 26u);
  EXPECT_EQ(stream->bytes[24], 8) << "bit depth";
  EXPECT_EQ(stream->bytes[25], 6) << "colour type RGBA";
  const png_tools::Checked checked = png_tools::Check(stream->bytes);
  EXPECT_TRUE(checked.pngcheck_passed) << checked.pngcheck_output;
  EXPECT_EQ(checked.width, 4u);
  EXPECT_EQ(checked.height, 2u);
  EXPECT_EQ(checked.bgra, memory);
}

TEST_F(Wic, EncoderStepsOutOfOrderFailAndAFailedWriteCountsNothing) {
  std::vector<BYTE> memory(16, 0x7F);
  Ref<IWICBitmap> bitmap;
  ASSERT_EQ(factory_->CreateBitmapFromMemory(2, 2, GUID_WICPixelFormat32bppBGRA, 8, 16, memory.data(), &bitmap), S_OK);
  Ref<VectorStream> stream;
  stream.p = zp_make<VectorStream>();

  Ref<IWICBitmapEncoder> encoder;
  ASSERT_EQ(factory_->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder), S_OK);
  Ref<IWICBitmapFrameEncode> early;
  EXPECT_EQ(encoder->CreateNewFrame(&early, nullptr), WINCODEC_ERR_NOTINITIALIZED);
  EXPECT_EQ(encoder->Commit(), WINCODEC_ERR_NOTINITIALIZED);
  EXPECT_EQ(encoder->Initialize(nullptr, WICBitmapEncoderNoCache), E_INVALIDARG);
  ASSERT_EQ(encoder->Initialize(stream, WICBitmapEncoderNoCache), S_OK);
  EXPECT_EQ(encoder->Initialize(stream, WICBitmapEncoderNoCache), WINCODEC_ERR_WRONGSTATE);
  EXPECT_EQ(encoder->Commit(), WINCODEC_ERR_FRAMEMISSING);
  Ref<IWICBitmapFrameEncode> frame;
  ASSERT_EQ(encoder->CreateNewFrame(&frame, nullptr), S_OK);
  Ref<IWICBitmapFrameEncode> second;
  EXPECT_EQ(encoder->CreateNewFrame(&second, nullptr), WINCODEC_ERR_WRONGSTATE) << "a PNG holds one image";
  EXPECT_EQ(frame->WriteSource(bitmap, nullptr), WINCODEC_ERR_NOTINITIALIZED);
  ASSERT_EQ(frame->Initialize(nullptr), S_OK);
  EXPECT_EQ(frame->Commit(), WINCODEC_ERR_WRONGSTATE) << "nothing written yet";
  WICRect part{0, 0, 1, 1};
  EXPECT_EQ(frame->WriteSource(bitmap, &part), E_NOTIMPL);
  ASSERT_EQ(frame->WriteSource(bitmap, nullptr), S_OK);
  stream->refuse = static_cast<HRESULT>(0x80030070);  // STG_E_MEDIUMFULL
  EXPECT_EQ(frame->Commit(), static_cast<HRESULT>(0x80030070));
  EXPECT_EQ(encoder->Commit(), WINCODEC_ERR_FRAMEMISSING);
  EXPECT_EQ(sim::png_encode_count(), 0u);

  stream->refuse = S_OK;
  EXPECT_EQ(frame->Commit(), S_OK);
  EXPECT_EQ(encoder->Commit(), S_OK);
  EXPECT_EQ(encoder->Commit(), WINCODEC_ERR_WRONGSTATE);
  EXPECT_EQ(sim::png_encode_count(), 1u);
  sim::reset();
  EXPECT_EQ(sim::png_encode_count(), 0u);
}

}  // namespace
