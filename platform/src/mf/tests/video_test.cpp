// Texture-backed buffers, the colour converter and the video resizer, and
// texture samples moved by a transform on a serial queue, driven by waiting
// items.
#include <cstring>
#include <thread>
#include <vector>

#include "mf_fixture.h"
#include "sim/pixels.h"

namespace {

using TextureBuffers = Machine;
using VideoTransforms = Machine;
using TexturePipeline = MediaMachine;

Ptr<ID3D11Device> make_device() {
  Ptr<ID3D11Device> device;
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr,
                              0, D3D11_SDK_VERSION, device.put(), nullptr, nullptr),
            S_OK);
  return device;
}

// `pitch` is the bytes from one row to the next and is needed when `pixels` is given: 16 for 4
// pixels of 4 bytes. Without pixels the contents are undefined, so the texture must be written
// before it is read. One mip level and one slice make subresource 0 the sole one.
Ptr<ID3D11Texture2D> make_texture(ID3D11Device *device, DXGI_FORMAT format, UINT width, UINT height,
                                  const std::vector<BYTE> *pixels = nullptr, UINT pitch = 0) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET;
  D3D11_SUBRESOURCE_DATA initial{pixels != nullptr ? pixels->data() : nullptr, pitch, 0};
  Ptr<ID3D11Texture2D> texture;
  EXPECT_EQ(device->CreateTexture2D(&desc, pixels != nullptr ? &initial : nullptr, texture.put()), S_OK);
  return texture;
}

// Wraps the texture without copying it, so work done through the sample lands in the texture
// itself. The buffer's current length stays at zero until something sets it.
Ptr<IMFSample> texture_sample(ID3D11Texture2D *texture) {
  Ptr<IMFMediaBuffer> buffer;
  EXPECT_EQ(MFCreateDXGISurfaceBuffer(uuid_of<ID3D11Texture2D>(), texture, 0, FALSE, buffer.put()), S_OK);
  Ptr<IMFSample> sample;
  MFCreateSample(sample.put());
  sample->AddBuffer(buffer.get());
  return sample;
}

// Copies up to the capacity, not the current length, which is zero for a fresh texture buffer. An
// output buffer in memory therefore needs exactly the expected size, such as the 12 bytes in the
// converter test.
std::vector<BYTE> bytes_of(IMFSample *sample) {
  Ptr<IMFMediaBuffer> buffer;
  sample->GetBufferByIndex(0, buffer.put());
  BYTE *data = nullptr;
  DWORD max = 0, length = 0;
  buffer->Lock(&data, &max, &length);
  std::vector<BYTE> out(data, data + max);
  buffer->Unlock();
  return out;
}

// A B8G8R8A8 picture with a different colour in every pixel.
std::vector<BYTE> picture(UINT width, UINT height, int seed = 0) {
  std::vector<BYTE> p(std::size_t{width} * height * 4);
  // 251 is prime, so a colour comes back after 251 pixels at the earliest, more than the 128 of
  // the largest picture here. The seed shifts each byte by 11, so successive frames differ
  // throughout.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<BYTE>((i * 37 + seed * 11) % 251);
  return p;
}

TEST_F(TextureBuffers, LockGivesAContiguousCopyWrittenBackAtUnlock) {
  auto device = make_device();
  const auto pixels = picture(4, 2);
  auto texture = make_texture(device.get(), DXGI_FORMAT_B8G8R8A8_UNORM, 4, 2, &pixels, 16);
  Ptr<IMFMediaBuffer> buffer;
  ASSERT_EQ(MFCreateDXGISurfaceBuffer(uuid_of<ID3D11Texture2D>(), texture.get(), 0, FALSE, buffer.put()), S_OK);
  // Starts at 1 so that the 0 read below is known to come from the call. The contiguous length is
  // 4 * 2 * 4 = 32 although the current length is still 0.
  DWORD length = 1;
  buffer->GetCurrentLength(&length);
  EXPECT_EQ(length, 0u);
  Ptr<IMF2DBuffer> two_d;
  ASSERT_EQ(buffer->QueryInterface(uuid_of<IMF2DBuffer>(), reinterpret_cast<void **>(two_d.put())), S_OK);
  ASSERT_EQ(two_d->GetContiguousLength(&length), S_OK);
  EXPECT_EQ(length, 32u);

  BYTE *data = nullptr;
  DWORD max = 0;
  ASSERT_EQ(buffer->Lock(&data, &max, nullptr), S_OK);
  ASSERT_EQ(max, 32u);
  EXPECT_EQ(std::vector<BYTE>(data, data + max), pixels);
  // The write goes to the locked copy; it reaches the texture when Unlock writes the copy back,
  // and `data` must not be used after that.
  data[0] = 0xAB;
  ASSERT_EQ(buffer->Unlock(), S_OK);

  // Another buffer over the same texture sees the write.
  Ptr<IMFMediaBuffer> other;
  ASSERT_EQ(MFCreateDXGISurfaceBuffer(uuid_of<ID3D11Texture2D>(), texture.get(), 0, FALSE, other.put()), S_OK);
  ASSERT_EQ(other->Lock(&data, nullptr, nullptr), S_OK);
  EXPECT_EQ(data[0], 0xAB);
  other->Unlock();

  Ptr<IMFDXGIBuffer> dxgi;
  ASSERT_EQ(buffer->QueryInterface(uuid_of<IMFDXGIBuffer>(), reinterpret_cast<void **>(dxgi.put())), S_OK);
  Ptr<ID3D11Texture2D> back;
  ASSERT_EQ(dxgi->GetResource(uuid_of<ID3D11Texture2D>(), reinterpret_cast<void **>(back.put())), S_OK);
  EXPECT_EQ(back.get(), texture.get());
  EXPECT_EQ(buffer->SetCurrentLength(33), E_INVALIDARG);

  Ptr<IMFMediaBuffer> refused;
  EXPECT_EQ(MFCreateDXGISurfaceBuffer(uuid_of<ID3D11Texture2D>(), texture.get(), 0, TRUE, refused.put()), E_INVALIDARG);
  EXPECT_EQ(MFCreateDXGISurfaceBuffer(uuid_of<ID3D11Texture2D>(), texture.get(), 1, FALSE, refused.put()),
            E_INVALIDARG);
  EXPECT_EQ(MFCreateDXGISurfaceBuffer(uuid_of<ID3D11Texture2D>(), nullptr, 0, FALSE, refused.put()), E_POINTER);
}

Ptr<IMFMediaType> video(const GUID &subtype, UINT32 width, UINT32 height) {
  Ptr<IMFMediaType> t;
  MFCreateMediaType(t.put());
  t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  t->SetGUID(MF_MT_SUBTYPE, subtype);
  // Width goes in the upper 32 bits and height in the lower, so 4 x 2 is 0x400000002. The width is
  // widened first because shifting a 32-bit value by 32 is undefined.
  t->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{width} << 32) | height);
  return t;
}

Ptr<IMFTransform> transform(const CLSID &clsid) {
  Ptr<IMFTransform> t;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, uuid_of<IMFTransform>(), reinterpret_cast<void **>(t.put())),
            S_OK);
  return t;
}

// `room` sets the capacity and `bytes` the current length, so memory_sample({}, 12) is an empty
// output buffer of 12 bytes. With no room given, the buffer fits the bytes exactly.
Ptr<IMFSample> memory_sample(const std::vector<BYTE> &bytes, DWORD room = 0) {
  Ptr<IMFMediaBuffer> buffer;
  MFCreateMemoryBuffer(room != 0 ? room : static_cast<DWORD>(bytes.size()), buffer.put());
  BYTE *data = nullptr;
  buffer->Lock(&data, nullptr, nullptr);
  // The data pointer of an empty vector may be null, which memcpy does not allow even for a size
  // of zero.
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  buffer->Unlock();
  buffer->SetCurrentLength(static_cast<DWORD>(bytes.size()));
  Ptr<IMFSample> sample;
  MFCreateSample(sample.put());
  sample->AddBuffer(buffer.get());
  return sample;
}

// Passes one frame through: one input, then one output. If the input is refused, the output is not
// asked for and `status` is left untouched; if the output fails, the input may still be held.
HRESULT run(IMFTransform *t, IMFSample *in, IMFSample *out, DWORD *status = nullptr) {
  if (const HRESULT hr = t->ProcessInput(0, in, 0); FAILED(hr)) return hr;
  MFT_OUTPUT_DATA_BUFFER buffer{0, out, 0, nullptr};
  DWORD s = 0;
  const HRESULT hr = t->ProcessOutput(0, 1, &buffer, &s);
  if (status != nullptr) *status = buffer.dwStatus;
  return hr;
}

TEST_F(VideoTransforms, ColourConverterGivesTheSharedNv12) {
  auto t = transform(CLSID_CColorConvertDMO);
  ASSERT_EQ(t->SetInputType(0, video(MFVideoFormat_RGB32, 4, 2).get(), 0), S_OK);
  EXPECT_EQ(t->SetOutputType(0, video(MFVideoFormat_NV12, 4, 4).get(), 0), MF_E_INVALIDMEDIATYPE);  // no scaling
  ASSERT_EQ(t->SetOutputType(0, video(MFVideoFormat_NV12, 4, 2).get(), 0), S_OK);
  MFT_OUTPUT_STREAM_INFO info{};
  t->GetOutputStreamInfo(0, &info);
  EXPECT_EQ(info.cbSize, 12u);

  const auto pixels = picture(4, 2, 3);
  auto in = memory_sample(pixels);
  in->SetSampleTime(333);
  in->SetSampleDuration(166);
  auto out = memory_sample({}, 12);
  ASSERT_EQ(run(t.get(), in.get(), out.get()), S_OK);
  std::vector<BYTE> expected(12);
  // The strides are 4 * 4 = 16 for the picture and 4 for both planes; chroma starts right behind
  // the 8 luma bytes.
  ASSERT_TRUE(sim::bgra_to_nv12({pixels.data(), 16, 4, 2}, {expected.data(), 4, expected.data() + 8, 4, 4, 2}));
  EXPECT_EQ(bytes_of(out.get()), expected);
  EXPECT_EQ(expected[0], sim::luma709(pixels[2], pixels[1], pixels[0]));
  LONGLONG time = 0;
  out->GetSampleTime(&time);
  EXPECT_EQ(time, 333);
  out->GetSampleDuration(&time);
  EXPECT_EQ(time, 166);

  // Odd sizes cannot be NV12; a negative stride is refused.
  auto odd = transform(CLSID_CColorConvertDMO);
  // This instance has no input type yet, so the refusal is due to the width of 3 and not to a
  // mismatch with the input.
  EXPECT_EQ(odd->SetOutputType(0, video(MFVideoFormat_NV12, 3, 2).get(), 0), MF_E_INVALIDMEDIATYPE);
  auto flipped = video(MFVideoFormat_RGB32, 4, 2);
  flipped->SetUINT32(MF_MT_DEFAULT_STRIDE, static_cast<UINT32>(-16));
  EXPECT_EQ(odd->SetInputType(0, flipped.get(), 0), MF_E_INVALIDMEDIATYPE);
}

TEST_F(VideoTransforms, ResizerScalesIntoATextureSample) {
  auto device = make_device();
  auto t = transform(CLSID_VideoResizerDSP);
  ASSERT_EQ(t->SetInputType(0, video(MFVideoFormat_RGB32, 8, 4).get(), 0), S_OK);
  ASSERT_EQ(t->SetOutputType(0, video(MFVideoFormat_RGB32, 6, 2).get(), 0), S_OK);
  const auto pixels = picture(8, 4, 5);
  auto source = make_texture(device.get(), DXGI_FORMAT_B8G8R8A8_UNORM, 8, 4, &pixels, 32);
  auto target = make_texture(device.get(), DXGI_FORMAT_B8G8R8A8_UNORM, 6, 2);
  auto in = texture_sample(source.get());
  auto out = texture_sample(target.get());

  // One byte short of the 6 * 2 * 4 = 48 that the output needs.
  auto small = memory_sample({}, 47);
  ASSERT_EQ(t->ProcessInput(0, in.get(), 0), S_OK);
  EXPECT_EQ(t->ProcessInput(0, in.get(), 0), MF_E_NOTACCEPTING);
  MFT_OUTPUT_DATA_BUFFER buffer{0, small.get(), 0, nullptr};
  DWORD status = 0;
  EXPECT_EQ(t->ProcessOutput(0, 1, &buffer, &status), MF_E_BUFFERTOOSMALL);
  // Flush drops the input left over from the refused output; with it still held, run() would be
  // turned away with MF_E_NOTACCEPTING.
  t->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);

  ASSERT_EQ(run(t.get(), in.get(), out.get()), S_OK);
  std::vector<BYTE> expected(6 * 2 * 4);
  ASSERT_TRUE(sim::scale_bilinear({pixels.data(), 32, 8, 4}, {expected.data(), 24, 6, 2}));
  EXPECT_EQ(bytes_of(out.get()), expected);
  Ptr<IMFMediaBuffer> written;
  out->GetBufferByIndex(0, written.put());
  DWORD length = 0;
  written->GetCurrentLength(&length);
  EXPECT_EQ(length, 48u);
  buffer.pSample = out.get();
  EXPECT_EQ(t->ProcessOutput(0, 1, &buffer, &status), MF_E_TRANSFORM_NEED_MORE_INPUT);
}

// Frames arrive in a texture, announced by an auto-reset event; a waiting
// item on a serial queue converts each into an NV12 texture and puts itself
// back for the next; then the platform shuts down with the item pending.
TEST_F(TexturePipeline, ConverterOnASerialQueueMovesTextureSamples) {
  auto device = make_device();
  constexpr UINT kWidth = 16, kHeight = 8;
  auto source = make_texture(device.get(), DXGI_FORMAT_B8G8R8A8_UNORM, kWidth, kHeight);
  auto target = make_texture(device.get(), DXGI_FORMAT_NV12, kWidth, kHeight);
  auto converter = transform(CLSID_CColorConvertDMO);
  ASSERT_EQ(converter->SetInputType(0, video(MFVideoFormat_RGB32, kWidth, kHeight).get(), 0), S_OK);
  ASSERT_EQ(converter->SetOutputType(0, video(MFVideoFormat_NV12, kWidth, kHeight).get(), 0), S_OK);
  DWORD queue = 0;
  ASSERT_EQ(MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_MULTITHREADED, &queue), S_OK);
  // Both events reset as one wait ends, so a signal stands for one frame and is kept if it is set
  // before the other side waits.
  HANDLE frame_ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE frame_done = CreateEventW(nullptr, FALSE, FALSE, nullptr);

  // `converted` has no lock: the serial queue runs one call at a time, and the test thread reads
  // it after waiting for frame_done or after the shutdown.
  std::vector<std::vector<BYTE>> converted;
  std::atomic<bool> failed{false};
  Ptr<IMFAsyncCallback> step = Callback::make(
      [&](IMFAsyncResult *result) {
        auto in = texture_sample(source.get());
        auto out = texture_sample(target.get());
        if (FAILED(run(converter.get(), in.get(), out.get()))) failed = true;
        converted.push_back(bytes_of(out.get()));
        MFWORKITEM_KEY key = 0;
        // The item is put back before frame_done is signalled. In the other order the test could
        // shut the platform down after the last frame with no item pending, and the put could then
        // fail.
        if (FAILED(MFPutWaitingWorkItem(frame_ready, 0, result, &key))) failed = true;
        SetEvent(frame_done);
      },
      queue);
  Ptr<IMFAsyncResult> result;
  ASSERT_EQ(MFCreateAsyncResult(nullptr, step.get(), nullptr, result.put()), S_OK);
  MFWORKITEM_KEY key = 0;
  ASSERT_EQ(MFPutWaitingWorkItem(frame_ready, 0, result.get(), &key), S_OK);
  // The test lets go of the result; from here the pending item keeps it alive, and the callback
  // gets it back as its argument.
  result.reset();

  std::vector<std::vector<BYTE>> expected;
  for (int frame = 0; frame < 4; ++frame) {
    const auto pixels = picture(kWidth, kHeight, frame);
    Ptr<IMFMediaBuffer> writer;
    ASSERT_EQ(MFCreateDXGISurfaceBuffer(uuid_of<ID3D11Texture2D>(), source.get(), 0, FALSE, writer.put()), S_OK);
    Ptr<IMF2DBuffer> two_d;
    writer->QueryInterface(uuid_of<IMF2DBuffer>(), reinterpret_cast<void **>(two_d.put()));
    ASSERT_EQ(two_d->ContiguousCopyFrom(pixels.data(), static_cast<DWORD>(pixels.size())), S_OK);
    std::vector<BYTE> nv12(kWidth * kHeight * 3 / 2);
    sim::bgra_to_nv12({pixels.data(), kWidth * 4, kWidth, kHeight},
                      {nv12.data(), kWidth, nv12.data() + kWidth * kHeight, kWidth, kWidth, kHeight});
    expected.push_back(nv12);
    // Signalled once the texture is fully written. The wait after it keeps the next frame from
    // overwriting the source while the queue still reads it, and its limit of 20 seconds turns a
    // lost item into a failure instead of a hang.
    SetEvent(frame_ready);
    ASSERT_EQ(WaitForSingleObject(frame_done, 20000), WAIT_OBJECT_0);
  }
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(converted, expected);
  // The item put back by the last frame is still waiting: shutting down ends
  // it without a call.
  ASSERT_EQ(MFShutdown(), S_OK);
  EXPECT_EQ(converted.size(), 4u);
  // The platform runs again at the end as it did at the start. The handles are closed after the
  // shutdown because the pending item was waiting on frame_ready.
  ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
  CloseHandle(frame_ready);
  CloseHandle(frame_done);
}

}  // namespace
