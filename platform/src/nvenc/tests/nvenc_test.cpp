// The simulated NVIDIA encoder runtime through its module and function table,
// as the engine reaches it: loading and probing, encoding from input buffers
// and from the device's textures (decoded by libavcodec, an independent
// decoder, bit for bit), completions released out of order, end of stream,
// reconfiguration, the parameter log, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphics_fixture.h"
#include "h264_decoder.h"
#include "sim/machine.h"
#include "sim/nvenc.h"
#include "sim/pixels.h"
#include "win/kernel32/handles.h"
#include "win/kernel32/synch.h"
#include "win/libloader.h"
#include "win/nvenc/nvencodeapi.h"
#include "win/version.h"


namespace {

// ---- frames ----

// A tight NV12 frame: luma rows, then Cb/Cr interleaved rows of half height.
struct Nv12 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> uv;
  // Compares both dimensions and both planes byte for byte. A decoded frame equal to its source
  // under this operator therefore proves the round trip lost nothing, and a frame of the wrong
  // size fails even if its bytes happen to match.
  bool operator==(const Nv12 &) const = default;
};

// One xorshift step that advances the caller's state in place and returns bits 7 to 14 of it. The
// state must not be zero, since shifts and exclusive ors of zero stay zero and the bytes would all
// be 0.
std::uint8_t next(std::uint32_t &x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return static_cast<std::uint8_t>(x >> 7);
}

// The same seed always gives the same frame, so a failure repeats exactly. Luma and chroma are
// drawn from one running sequence. A 64x48 frame gets 3072 luma bytes and 1536 chroma bytes; both
// dimensions must be even for the half-height chroma rows to fit. The + 1 keeps seed 0 from
// producing the zero state on which next() would stall.
Nv12 noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Nv12 f{w, h, std::vector<std::uint8_t>(std::size_t{w} * h), std::vector<std::uint8_t>(std::size_t{w} * h / 2)};
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto &b : f.y) b = next(x);
  for (auto &b : f.uv) b = next(x);
  return f;
}

// All four bytes of each pixel are random, the fourth included, so that byte must not disturb the
// converted picture. The offset of 7 instead of 1 gives a different sequence from noise() for the
// same seed.
std::vector<std::uint8_t> bgra_noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto &b : out) b = next(x);
  return out;
}

// What the adapter's converter makes of a BGRA picture.
Nv12 reference_nv12(const std::vector<std::uint8_t> &bgra, std::uint32_t w, std::uint32_t h) {
  Nv12 f{w, h, std::vector<std::uint8_t>(std::size_t{w} * h), std::vector<std::uint8_t>(std::size_t{w} * h / 2)};
  // The expected picture comes from the simulator's own converter, so a comparison against it
  // checks that the encoder codes exactly what the converter yields; it says nothing about the
  // colour arithmetic. The strides are w * 4 for the packed pixels and w for each NV12 plane,
  // because an interleaved chroma row holds w / 2 pairs of two bytes.
  EXPECT_TRUE(sim::bgra_to_nv12({bgra.data(), std::size_t{w} * 4, w, h}, {f.y.data(), w, f.uv.data(), w, w, h}));
  return f;
}

// ---- decoding ----

struct Decoded {
  std::vector<Nv12> pictures;
  // Runs parallel to pictures: types[i] is the type the decoder saw for pictures[i].
  std::vector<AVPictureType> types;
  int profile = 0;
};

// The decoded pictures in the NV12 layout the encoder was given.
Decoded decode(const std::vector<std::vector<std::uint8_t>> &access_units, bool hevc = false) {
  // Each inner vector is the output of one encode call, and they must be in submission order,
  // because a P picture can only be rebuilt after the pictures it refers to.
  const codec_test::Decoded d =
      hevc ? codec_test::decode_hevc(access_units) : codec_test::decode_h264(access_units);
  // The message is evaluated only when the expectation fails, so front() is not reached on an
  // empty list.
  EXPECT_TRUE(d.complaints.empty()) << d.complaints.front();
  Decoded result;
  for (const codec_test::DecodedPicture &p : d.pictures) {
    Nv12 f{static_cast<std::uint32_t>(p.width), static_cast<std::uint32_t>(p.height), p.y, {}};
    f.uv.reserve(p.u.size() * 2);
    // The decoder returns separate Cb and Cr planes, and NV12 wants them alternating. With u = {1,
    // 2} and v = {3, 4} the result is uv = {1, 3, 2, 4}.
    for (std::size_t i = 0; i < p.u.size(); ++i) {
      f.uv.push_back(p.u[i]);
      f.uv.push_back(p.v[i]);
    }
    result.pictures.push_back(std::move(f));
    result.types.push_back(p.type);
  }
  // libavcodec puts the constrained flag in bit 9. Constrained Baseline arrives as 578, which is
  // 512 + 66, and the mask leaves the 66 that the test table lists.
  result.profile = d.profile & 0xFF;  // without the constrained flag
  return result;
}

// ---- the runtime ----

NV_ENC_CONFIG h264_config(GUID profile, std::uint32_t gop, GUID codec = NV_ENC_CODEC_H264_GUID) {
  // Despite its name this builds the configuration for either codec. The codec-specific settings
  // share storage in a union, so exactly one of the two branches may write them; the early return
  // for HEVC keeps the H.264 assignments from overwriting its settings.
  NV_ENC_CONFIG c{};
  c.version = NV_ENC_CONFIG_VER;
  c.profileGUID = profile;
  c.gopLength = gop;
  // An interval of 1 means no B pictures. Output order then equals input order, which lets the
  // tests compare decoded picture i with submitted frame i.
  c.frameIntervalP = 1;
  c.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
  c.mvPrecision = NV_ENC_MV_PRECISION_QUARTER_PEL;
  c.rcParams.version = NV_ENC_RC_PARAMS_VER;
  c.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
  c.rcParams.averageBitRate = 10'000'000;
  if (codec == NV_ENC_CODEC_HEVC_GUID) {
    auto &h = c.encodeCodecConfig.hevcConfig;
    h.outputAUD = 1;
    h.repeatSPSPPS = 1;
    h.idrPeriod = gop;
    h.maxNumRefFramesInDPB = 1;
    h.chromaFormatIDC = 1;
    return c;
  }
  auto &h = c.encodeCodecConfig.h264Config;
  h.outputAUD = 1;
  h.repeatSPSPPS = 1;
  // Kept equal to gopLength so that every new GOP starts with an IDR. The callers that pass
  // 0xFFFFFFFF ask for an endless GOP, where only the first frame and explicit requests give one.
  h.idrPeriod = gop;
  h.maxNumRefFrames = 1;
  h.chromaFormatIDC = 1;
  return c;
}

// The result keeps the caller's config pointer and not a copy, so that configuration must stay
// alive for as long as the structure is handed to the encoder.
NV_ENC_INITIALIZE_PARAMS init_params(std::uint32_t w, std::uint32_t h, NV_ENC_CONFIG *config,
                                     GUID codec = NV_ENC_CODEC_H264_GUID) {
  NV_ENC_INITIALIZE_PARAMS p{};
  p.version = NV_ENC_INITIALIZE_PARAMS_VER;
  p.encodeGUID = codec;
  p.presetGUID = NV_ENC_PRESET_LOW_LATENCY_HP_GUID;
  // The maximum equals the current size by default. A test that later wants a larger size must
  // raise maxEncodeWidth and maxEncodeHeight before initialising, or the larger input buffers and
  // the reconfiguration are refused.
  p.encodeWidth = p.darWidth = p.maxEncodeWidth = w;
  p.encodeHeight = p.darHeight = p.maxEncodeHeight = h;
  p.frameRateNum = 60;
  p.frameRateDen = 1;
  // In asynchronous mode each submitted frame must name a completion event registered with the
  // encoder; RefusesBadInput checks that both a missing and an unregistered one are turned down.
  p.enableEncodeAsync = 1;
  // Leaves the choice of picture type to the encoder, so the tests check the type it reports and
  // steer it only through the GOP length and the force-IDR requests.
  p.enablePTD = 1;
  p.encodeConfig = config;
  return p;
}

class Event {
 public:
  // Manual reset and initially unsignalled. Once signalled it stays so, which lets a test look at
  // it repeatedly without consuming the signal, but it must be reset before it can report another
  // frame.
  Event() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() { CloseHandle(handle_); }
  // The object owns its handle and closes it once in the destructor; a copy would close the same
  // handle a second time.
  Event(const Event &) = delete;
  Event &operator=(const Event &) = delete;
  HANDLE get() const { return handle_; }
  // A zero timeout makes this a poll: it reports the state at this moment and does not block.
  bool set() const { return WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }
  // The ten-second limit turns a completion that does not arrive into a failed expectation instead
  // of a hung test run.
  bool wait() const { return WaitForSingleObject(handle_, 10'000) == WAIT_OBJECT_0; }

 private:
  HANDLE handle_;
};

// A copy of what a bitstream lock reports. It owns its bytes, so it stays valid after the
// bitstream is unlocked and used for another frame.
struct Output {
  std::vector<std::uint8_t> bytes;
  NV_ENC_PIC_TYPE type;
  std::uint64_t timestamp;
  std::uint64_t duration;
  std::uint32_t qp;
};

// Shared ground for the tests: the function table obtained as a client would obtain it, one device
// to open encoders on, and a list of the encoders still open. The helpers fill in the versioned
// structures. Those returning NVENCSTATUS leave the verdict to the test, while the others check
// for success themselves with non-fatal expectations.
class Nvenc : public Graphics {
 protected:
  void SetUp() override {
    Graphics::SetUp();
    module_ = LoadLibraryW(u"nvEncodeAPI64.dll");
    ASSERT_NE(module_, nullptr);
    auto create = reinterpret_cast<PNVENCODEAPICREATEINSTANCE>(GetProcAddress(module_, "NvEncodeAPICreateInstance"));
    ASSERT_NE(create, nullptr);
    // The version must be set before the call, since the entry point refuses a table whose version
    // it does not accept and leaves its pointers unset.
    api.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    ASSERT_EQ(create(&api), NV_ENC_SUCCESS);
    dc = device();
  }
  void TearDown() override {
    // Cleans up encoders a test left open, including after an early return from a failed
    // assertion. This has to precede both the count check and FreeLibrary, because the destroy
    // function lives in the module.
    for (void *e : encoders_) api.nvEncDestroyEncoder(e);
    EXPECT_EQ(sim::open_nvenc_encoder_count(), 0u);
    FreeLibrary(module_);
    if (misuse_expected_) {
      // The qualified call goes past Graphics::TearDown to the base below it, so the
      // graphics-level checks are skipped for a test that provokes a violation on purpose.
      Machine::TearDown();
    } else {
      Graphics::TearDown();
    }
  }

  NVENCSTATUS open(ID3D11Device *d, void **encoder) {
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p{};
    p.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    p.deviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
    p.device = d;
    p.apiVersion = NVENCAPI_VERSION;
    *encoder = nullptr;
    const auto status = api.nvEncOpenEncodeSessionEx(&p, encoder);
    // Only successful opens are recorded, so TearDown destroys real handles. An encoder destroyed
    // by the test must go through destroy(), which takes it off the list again.
    if (status == NV_ENC_SUCCESS) encoders_.push_back(*encoder);
    return status;
  }
  void *open() {
    void *e = nullptr;
    EXPECT_EQ(open(dc.device.get(), &e), NV_ENC_SUCCESS);
    return e;
  }
  void destroy(void *e) {
    EXPECT_EQ(api.nvEncDestroyEncoder(e), NV_ENC_SUCCESS);
    // Without this TearDown would destroy the same handle a second time.
    std::erase(encoders_, e);
  }
  // An open, initialised encoder.
  void *start(std::uint32_t w, std::uint32_t h, GUID profile = NV_ENC_H264_PROFILE_HIGH_GUID,
              std::uint32_t gop = 0xFFFFFFFFu, GUID codec = NV_ENC_CODEC_H264_GUID) {
    void *e = open();
    // Both structures are locals and are gone when this returns, so the encoder has to take what
    // it needs during the initialise call itself.
    auto config = h264_config(profile, gop, codec);
    auto params = init_params(w, h, &config, codec);
    EXPECT_EQ(api.nvEncInitializeEncoder(e, &params), NV_ENC_SUCCESS);
    return e;
  }
  void *input(void *e, std::uint32_t w, std::uint32_t h, NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_NV12) {
    NV_ENC_CREATE_INPUT_BUFFER p{};
    p.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
    p.width = w;
    p.height = h;
    p.memoryHeap = NV_ENC_MEMORY_HEAP_SYSMEM_CACHED;
    p.bufferFmt = format;
    EXPECT_EQ(api.nvEncCreateInputBuffer(e, &p), NV_ENC_SUCCESS);
    return p.inputBuffer;
  }
  void *bitstream(void *e) {
    NV_ENC_CREATE_BITSTREAM_BUFFER p{};
    p.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    // A raw 64x48 NV12 frame is 64 * 48 * 3 / 2 = 4608 bytes, and noise does not compress. The
    // exact round trips therefore need the buffer to deliver more than the 2048 bytes requested
    // here.
    p.size = 2048;
    p.memoryHeap = NV_ENC_MEMORY_HEAP_SYSMEM_CACHED;
    EXPECT_EQ(api.nvEncCreateBitstreamBuffer(e, &p), NV_ENC_SUCCESS);
    return p.bitstreamBuffer;
  }
  NVENCSTATUS register_event(void *e, const Event &event) {
    NV_ENC_EVENT_PARAMS p{};
    p.version = NV_ENC_EVENT_PARAMS_VER;
    p.completionEvent = event.get();
    return api.nvEncRegisterAsyncEvent(e, &p);
  }
  // Writes a frame into an NV12 input buffer through its lock.
  void fill(void *e, void *buffer, const Nv12 &f) {
    NV_ENC_LOCK_INPUT_BUFFER lock{};
    lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
    lock.inputBuffer = buffer;
    // A fatal failure here returns from fill() only; the calling test carries on with an unfilled
    // buffer unless it checks for that.
    ASSERT_EQ(api.nvEncLockInputBuffer(e, &lock), NV_ENC_SUCCESS);
    EXPECT_EQ(lock.pitch % 256, 0u);
    auto *p = static_cast<std::uint8_t *>(lock.bufferDataPtr);
    // Rows are copied one at a time because the buffer's pitch can exceed the frame's width. At
    // width 66 the pitch is at least 256, so each row ends in padding that the tight source frame
    // does not have.
    for (std::uint32_t r = 0; r < f.height; ++r) std::memcpy(p + r * lock.pitch, &f.y[r * f.width], f.width);
    // The chroma plane starts pitch * height bytes in. The step uses the frame's height, so the
    // frame must be exactly as tall as the buffer it goes into.
    p += std::size_t{lock.pitch} * f.height;
    for (std::uint32_t r = 0; r < f.height / 2; ++r) std::memcpy(p + r * lock.pitch, &f.uv[r * f.width], f.width);
    EXPECT_EQ(api.nvEncUnlockInputBuffer(e, buffer), NV_ENC_SUCCESS);
  }
  // Success means only that the frame was accepted. The output is ready when the event is
  // signalled, and until then the input must stay untouched and the bitstream unread. The event
  // may be null so that the bad-input test can leave it out.
  NVENCSTATUS encode(void *e, void *in, void *out, const Event *event, std::uint32_t w, std::uint32_t h,
                     std::uint64_t time, std::uint32_t flags = 0,
                     NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_NV12) {
    NV_ENC_PIC_PARAMS p{};
    p.version = NV_ENC_PIC_PARAMS_VER;
    p.inputWidth = w;
    p.inputHeight = h;
    p.encodePicFlags = flags;
    p.inputTimeStamp = time;
    p.inputDuration = 166'667;
    p.inputBuffer = in;
    p.outputBitstream = out;
    p.completionEvent = event != nullptr ? event->get() : nullptr;
    p.bufferFmt = format;
    p.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    return api.nvEncEncodePicture(e, &p);
  }
  // Submits a picture structure with neither input nor output, just the end-of-stream flag and an
  // event that is signalled once the encoder has drained.
  NVENCSTATUS end_of_stream(void *e, const Event &event) {
    NV_ENC_PIC_PARAMS p{};
    p.version = NV_ENC_PIC_PARAMS_VER;
    p.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
    p.completionEvent = event.get();
    return api.nvEncEncodePicture(e, &p);
  }
  Output take(void *e, void *out) {
    NV_ENC_LOCK_BITSTREAM lock{};
    lock.version = NV_ENC_LOCK_BITSTREAM_VER;
    lock.outputBitstream = out;
    Output o{};
    EXPECT_EQ(api.nvEncLockBitstream(e, &lock), NV_ENC_SUCCESS);
    // A failed lock leaves the pointer at its initial null. Returning an empty Output avoids
    // reading through it and skips unlocking something that was not locked.
    if (lock.bitstreamBufferPtr == nullptr) return o;
    const auto *b = static_cast<const std::uint8_t *>(lock.bitstreamBufferPtr);
    // The bytes are copied while the lock is held, because the pointer belongs to the encoder and
    // is good only until the unlock below.
    o = {{b, b + lock.bitstreamSizeInBytes}, lock.pictureType, lock.outputTimeStamp, lock.outputDuration,
         lock.frameAvgQP};
    EXPECT_EQ(api.nvEncUnlockBitstream(e, out), NV_ENC_SUCCESS);
    return o;
  }
  // One frame from an input buffer, waited for.
  Output round_trip(void *e, void *in, void *out, const Event &event, const Nv12 &f, std::uint64_t time,
                    std::uint32_t flags = 0) {
    fill(e, in, f);
    // The event is manual reset and may still be signalled from the previous frame, in which case
    // the wait would return at once. The reset must also come before the submission; afterwards it
    // could wipe out the new frame's signal.
    ResetEvent(event.get());
    EXPECT_EQ(encode(e, in, out, &event, f.width, f.height, time, flags), NV_ENC_SUCCESS);
    EXPECT_TRUE(event.wait());
    return take(e, out);
  }

  NV_ENCODE_API_FUNCTION_LIST api{};
  DeviceAndContext dc;
  bool misuse_expected_ = false;  // the test itself checks the graphics violations

 private:
  HMODULE module_ = nullptr;
  // The handles opened through open() and not yet destroyed; TearDown destroys what is left.
  std::vector<void *> encoders_;
};

// ---- loading and probing ----

// What the engine's loader and its encoder probe do, on the default machine:
// load the module, fill the table, open on the device, read the H.264
// profiles, input formats and asynchronous-encoding capability, destroy.
TEST_F(Nvenc, LoadsAndProbesOnTheDefaultMachine) {
  // This is a second reference to a module the fixture already holds. The FreeLibrary below drops
  // only this one, so the functions in api stay usable for the rest of the test.
  HMODULE module = LoadLibraryW(u"nvEncodeAPI64.dll");
  ASSERT_NE(module, nullptr);
  // The version facts the transform reports: file version, description, link time.
  char16_t path[260] = {};
  ASSERT_GT(GetModuleFileNameW(module, path, 260), 0u);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<std::uint8_t> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));
  void *value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904B0\\FileDescription", &value, &length));
  // A length of 1 would be the terminating null alone, that is, an empty description.
  EXPECT_GT(length, 1u);
  const auto *image = reinterpret_cast<const std::uint8_t *>(module);
  std::uint32_t pe = 0;
  // The loaded image is read as a PE file. The four bytes at 0x3C give the offset of the PE
  // signature; the link time lies 8 bytes past it, after the 4-byte signature and the 2-byte
  // machine and section-count fields.
  std::memcpy(&pe, image + 0x3C, 4);
  std::uint32_t stamp = 0;
  std::memcpy(&stamp, image + pe + 8, 4);
  EXPECT_NE(stamp, 0u);
  FreeLibrary(module);

  void *e = open();
  ASSERT_NE(e, nullptr);
  std::uint32_t count = 0;
  ASSERT_EQ(api.nvEncGetEncodeProfileGUIDCount(e, NV_ENC_CODEC_H264_GUID, &count), NV_ENC_SUCCESS);
  EXPECT_EQ(count, 5u);
  ASSERT_EQ(api.nvEncGetInputFormatCount(e, NV_ENC_CODEC_H264_GUID, &count), NV_ENC_SUCCESS);
  std::vector<NV_ENC_BUFFER_FORMAT> formats(32);
  ASSERT_EQ(api.nvEncGetInputFormats(e, NV_ENC_CODEC_H264_GUID, formats.data(), 32, &count), NV_ENC_SUCCESS);
  // The call reports how many entries it wrote. Cutting the vector to that count makes the
  // comparison below cover the number and order of formats as well as their values.
  formats.resize(count);
  EXPECT_EQ(formats, (std::vector{NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_BUFFER_FORMAT_ARGB}));
  NV_ENC_CAPS_PARAM caps{};
  caps.version = NV_ENC_CAPS_PARAM_VER;
  caps.capsToQuery = NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT;
  int async = 0;
  ASSERT_EQ(api.nvEncGetEncodeCaps(e, NV_ENC_CODEC_H264_GUID, &caps, &async), NV_ENC_SUCCESS);
  EXPECT_EQ(async, 1);
  // No HEVC: its probe reports false.
  EXPECT_NE(api.nvEncGetEncodeProfileGUIDCount(e, NV_ENC_CODEC_HEVC_GUID, &count), NV_ENC_SUCCESS);
  EXPECT_EQ(sim::open_nvenc_encoder_count(), 1u);
  destroy(e);
  EXPECT_EQ(sim::open_nvenc_encoder_count(), 0u);
}

TEST_F(Nvenc, OffersWhatTheControlFaceSetsPerAdapter) {
  auto offer = sim::default_nvenc_adapter();
  offer.caps[NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT] = 0;
  offer.presets = {{NV_ENC_PRESET_LOW_LATENCY_HP_GUID, NV_ENC_PARAMS_RC_2_PASS_QUALITY}};
  // The changed offer is installed before the encoder is opened, and the default offer is checked
  // further down on a second encoder opened after it is restored.
  sim::set_nvenc_adapter(0, offer);
  void *e = open();
  NV_ENC_CAPS_PARAM caps{};
  caps.version = NV_ENC_CAPS_PARAM_VER;
  caps.capsToQuery = NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT;
  int value = -1;
  ASSERT_EQ(api.nvEncGetEncodeCaps(e, NV_ENC_CODEC_H264_GUID, &caps, &value), NV_ENC_SUCCESS);
  EXPECT_EQ(value, 0);
  NV_ENC_PRESET_CONFIG preset{};
  preset.version = NV_ENC_PRESET_CONFIG_VER;
  preset.presetCfg.version = NV_ENC_CONFIG_VER;
  ASSERT_EQ(api.nvEncGetEncodePresetConfig(e, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_LOW_LATENCY_HP_GUID, &preset),
            NV_ENC_SUCCESS);
  EXPECT_EQ(preset.presetCfg.rcParams.rateControlMode, NV_ENC_PARAMS_RC_2_PASS_QUALITY);
  // Without asynchronous encoding the encoder refuses to run asynchronously.
  auto config = h264_config(NV_ENC_H264_PROFILE_HIGH_GUID, 30);
  auto params = init_params(64, 48, &config);
  // init_params always sets enableEncodeAsync, which is what clashes with the capability just set
  // to 0.
  EXPECT_EQ(api.nvEncInitializeEncoder(e, &params), NV_ENC_ERR_UNSUPPORTED_PARAM);

  // The default preset configuration: constant bitrate.
  sim::set_nvenc_adapter(0, sim::default_nvenc_adapter());
  void *f = open();
  // The structure still holds the two-pass mode from the earlier query, so reading constant
  // bitrate afterwards shows that the call really wrote it.
  ASSERT_EQ(api.nvEncGetEncodePresetConfig(f, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_LOW_LATENCY_HP_GUID, &preset),
            NV_ENC_SUCCESS);
  EXPECT_EQ(preset.presetCfg.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CBR);
}

TEST_F(Nvenc, RefusesAnAdapterWithoutTheEncoder) {
  auto plain = sim::default_adapter();
  plain.nvenc = false;
  plain.vendor_id = 0x1414;
  plain.luid = {0x0000C3A2, 0};
  plain.instance_id = "ROOT\\BasicRender\\0000";
  // The default adapter stays at index 0 and the one without an encoder becomes index 1, which is
  // the index device(1) picks. It gets its own LUID and instance id so that the two can be told
  // apart.
  sim::set_adapters({sim::default_adapter(), plain});
  auto other = device(1);
  void *e = nullptr;
  EXPECT_EQ(open(other.device.get(), &e), NV_ENC_ERR_UNSUPPORTED_DEVICE);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(sim::open_nvenc_encoder_count(), 0u);
}

TEST_F(Nvenc, LoadingFailsAsTheControlFaceSays) {
  // A refused function-table version.
  NV_ENCODE_API_FUNCTION_LIST old{};
  old.version = 0x70010006;
  HMODULE module = LoadLibraryW(u"nvEncodeAPI64.dll");
  auto create = reinterpret_cast<PNVENCODEAPICREATEINSTANCE>(GetProcAddress(module, "NvEncodeAPICreateInstance"));
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create(&old), NV_ENC_ERR_INVALID_VERSION);
  EXPECT_EQ(old.nvEncOpenEncodeSessionEx, nullptr);
  // Any entry fails with the status armed for it.
  sim::fail_call("NvEncodeAPICreateInstance", NV_ENC_ERR_NO_ENCODE_DEVICE);
  NV_ENCODE_API_FUNCTION_LIST list{};
  list.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  EXPECT_EQ(create(&list), NV_ENC_ERR_NO_ENCODE_DEVICE);
  // An armed failure with no further arguments hits one call: the open just below fails with it,
  // and the plain open() after that succeeds with nothing reset in between.
  sim::fail_call("nvEncOpenEncodeSessionEx", NV_ENC_ERR_OUT_OF_MEMORY);
  void *e = nullptr;
  EXPECT_EQ(open(dc.device.get(), &e), NV_ENC_ERR_OUT_OF_MEMORY);
  // With the arguments 1, 1 the first query goes through and the second fails, as the two calls
  // below show.
  sim::fail_call("nvEncGetEncodeCaps", NV_ENC_ERR_GENERIC, 1, 1);
  e = open();
  NV_ENC_CAPS_PARAM caps{};
  caps.version = NV_ENC_CAPS_PARAM_VER;
  caps.capsToQuery = NV_ENC_CAPS_WIDTH_MAX;
  int value = 0;
  EXPECT_EQ(api.nvEncGetEncodeCaps(e, NV_ENC_CODEC_H264_GUID, &caps, &value), NV_ENC_SUCCESS);
  EXPECT_EQ(value, 4096);
  EXPECT_EQ(api.nvEncGetEncodeCaps(e, NV_ENC_CODEC_H264_GUID, &caps, &value), NV_ENC_ERR_GENERIC);
  FreeLibrary(module);
  // A removed export, then a removed module.
  sim::remove_export("nvEncodeAPI64", "NvEncodeAPICreateInstance");
  module = LoadLibraryW(u"nvEncodeAPI64.dll");
  ASSERT_NE(module, nullptr);
  // The module still loads; only the lookup of the export comes back null, so a loader has to
  // check both steps separately.
  EXPECT_EQ(GetProcAddress(module, "NvEncodeAPICreateInstance"), nullptr);
  FreeLibrary(module);
  // From here on the name no longer loads, although the fixture still holds its earlier handle.
  // The encoder opened above is destroyed in TearDown through the table filled before the removal.
  sim::remove_module("nvEncodeAPI64");
  EXPECT_EQ(LoadLibraryW(u"nvEncodeAPI64.dll"), nullptr);
}

// ---- encoding ----

struct Case {
  GUID profile;
  int profile_idc;  // HEVC: general_profile_idc
  // The table uses two sizes. 64x48 is exactly 4 by 3 macroblocks of 16 pixels. 66x40 is not a
  // multiple of 16 in either direction, so the coded H.264 picture is 80x48 and the stream must
  // carry cropping for the decoder to return 66x40.
  std::uint32_t width;
  std::uint32_t height;
  GUID codec = NV_ENC_CODEC_H264_GUID;
};

class EndToEnd : public Nvenc, public ::testing::WithParamInterface<Case> {};

// IDR, a changed macroblock, a repeat, a full change, a forced IDR, and an
// IDR at the GOP boundary, through input buffers: every picture decodes to
// exactly what went in, with the picture types and times the lock reports.
TEST_P(EndToEnd, DecodesBitExact) {
  const auto c = GetParam();
  const bool hevc = c.codec == NV_ENC_CODEC_HEVC_GUID;
  // Must happen before start() opens the encoder, since the default offer has no HEVC.
  if (hevc) sim::set_nvenc_adapter(0, sim::hevc_nvenc_adapter());
  // A GOP length of 4 puts IDRs at frames 0, 4 and 8 of the nine submitted below, and the types
  // table lists the same positions.
  void *e = start(c.width, c.height, c.profile, 4, c.codec);
  void *in = input(e, c.width, c.height);
  void *out = bitstream(e);
  Event done;
  ASSERT_EQ(register_event(e, done), NV_ENC_SUCCESS);

  std::vector<Nv12> frames;
  frames.push_back(noise(c.width, c.height, 1));
  frames.push_back(frames.back());
  // Sample 17 lies in row 0 at column 17, inside the second 16-pixel macroblock, so the rest of
  // the picture equals the previous frame. The exclusive or with a non-zero value guarantees that
  // the sample does change.
  frames.back().y[17] ^= 0x55;  // one macroblock changes
  frames.push_back(frames.back());
  frames.push_back(noise(c.width, c.height, 2));
  frames.push_back(noise(c.width, c.height, 3));  // forced IDR
  frames.push_back(noise(c.width, c.height, 4));
  frames.push_back(frames.back());
  frames.push_back(noise(c.width, c.height, 5));
  frames.push_back(noise(c.width, c.height, 6));  // the GOP's end: an IDR
  const std::vector<NV_ENC_PIC_TYPE> types = {NV_ENC_PIC_TYPE_IDR, NV_ENC_PIC_TYPE_P, NV_ENC_PIC_TYPE_P,
                                              NV_ENC_PIC_TYPE_P,   NV_ENC_PIC_TYPE_IDR, NV_ENC_PIC_TYPE_P,
                                              NV_ENC_PIC_TYPE_P,   NV_ENC_PIC_TYPE_P, NV_ENC_PIC_TYPE_IDR};
  std::vector<std::vector<std::uint8_t>> stream;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // One input buffer and one bitstream serve all the frames, which works because round_trip
    // waits for each frame and copies its output before the next is written.
    const auto o = round_trip(e, in, out, done, frames[i], 1000 * i, i == 4 ? NV_ENC_PIC_FLAG_FORCEIDR : 0);
    EXPECT_EQ(o.type, types[i]) << "frame " << i;
    EXPECT_EQ(o.timestamp, 1000 * i);
    EXPECT_EQ(o.duration, 166'667u);
    EXPECT_EQ(o.qp, 26u);
    stream.push_back(o.bytes);
  }
  const auto decoded = decode(stream, hevc);
  EXPECT_EQ(decoded.profile, c.profile_idc);
  ASSERT_EQ(decoded.pictures.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(decoded.pictures[i] == frames[i]) << "frame " << i;
    EXPECT_EQ(decoded.types[i], types[i] == NV_ENC_PIC_TYPE_IDR ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_P) << i;
  }
}

// The number in each row is the profile_idc expected in the decoded stream. The High 4:4:4 row
// still carries 4:2:0 pictures, since h264_config sets chromaFormatIDC to 1 for every profile.
INSTANTIATE_TEST_SUITE_P(
    ProfilesAndSizes, EndToEnd,
    ::testing::Values(Case{NV_ENC_H264_PROFILE_BASELINE_GUID, 66, 64, 48},
                      Case{NV_ENC_H264_PROFILE_MAIN_GUID, 77, 66, 40},
                      Case{NV_ENC_H264_PROFILE_HIGH_GUID, 100, 64, 48},
                      Case{NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID, 100, 66, 40},  // autoselect writes High
                      Case{NV_ENC_H264_PROFILE_HIGH_444_GUID, 244, 66, 40},
                      Case{NV_ENC_HEVC_PROFILE_MAIN_GUID, 1, 64, 48, NV_ENC_CODEC_HEVC_GUID},
                      Case{NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID, 1, 66, 40, NV_ENC_CODEC_HEVC_GUID}));

// HEVC only where the control face offers it: Main as its one profile, the
// shared formats and caps, the preset's HEVC configuration, VPS, SPS and
// PPS as its sequence parameters; an H.264 profile or a change of codec at
// reconfiguration is refused.
TEST_F(Nvenc, OffersHevcWhereTheControlFaceTurnsItOn) {
  sim::set_nvenc_adapter(0, sim::hevc_nvenc_adapter());
  void *e = open();
  std::uint32_t count = 0;
  ASSERT_EQ(api.nvEncGetEncodeGUIDCount(e, &count), NV_ENC_SUCCESS);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(api.nvEncGetEncodeProfileGUIDCount(e, NV_ENC_CODEC_HEVC_GUID, &count), NV_ENC_SUCCESS);
  EXPECT_EQ(count, 1u);
  GUID profile{};
  ASSERT_EQ(api.nvEncGetEncodeProfileGUIDs(e, NV_ENC_CODEC_HEVC_GUID, &profile, 1, &count), NV_ENC_SUCCESS);
  EXPECT_TRUE(profile == NV_ENC_HEVC_PROFILE_MAIN_GUID);
  std::vector<NV_ENC_BUFFER_FORMAT> formats(32);
  ASSERT_EQ(api.nvEncGetInputFormats(e, NV_ENC_CODEC_HEVC_GUID, formats.data(), 32, &count), NV_ENC_SUCCESS);
  formats.resize(count);
  EXPECT_EQ(formats, (std::vector{NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_BUFFER_FORMAT_ARGB}));
  NV_ENC_CAPS_PARAM caps{};
  caps.version = NV_ENC_CAPS_PARAM_VER;
  caps.capsToQuery = NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT;
  int value = 0;
  ASSERT_EQ(api.nvEncGetEncodeCaps(e, NV_ENC_CODEC_HEVC_GUID, &caps, &value), NV_ENC_SUCCESS);
  EXPECT_EQ(value, 1);
  NV_ENC_PRESET_CONFIG preset{};
  preset.version = NV_ENC_PRESET_CONFIG_VER;
  ASSERT_EQ(api.nvEncGetEncodePresetConfig(e, NV_ENC_CODEC_HEVC_GUID, NV_ENC_PRESET_LOW_LATENCY_HP_GUID, &preset),
            NV_ENC_SUCCESS);
  EXPECT_EQ(preset.presetCfg.encodeCodecConfig.hevcConfig.maxNumRefFramesInDPB, 1u);
  EXPECT_EQ(preset.presetCfg.encodeCodecConfig.hevcConfig.chromaFormatIDC, 1u);

  // An HEVC encoder configured with an H.264 profile. The refusal must leave the encoder
  // uninitialised but usable, because the same handle is initialised properly a few lines down.
  auto wrong = h264_config(NV_ENC_H264_PROFILE_HIGH_GUID, 30, NV_ENC_CODEC_HEVC_GUID);
  auto refused = init_params(64, 48, &wrong, NV_ENC_CODEC_HEVC_GUID);
  EXPECT_EQ(api.nvEncInitializeEncoder(e, &refused), NV_ENC_ERR_INVALID_PARAM);
  auto config = h264_config(NV_ENC_HEVC_PROFILE_MAIN_GUID, 30, NV_ENC_CODEC_HEVC_GUID);
  auto params = init_params(64, 48, &config, NV_ENC_CODEC_HEVC_GUID);
  ASSERT_EQ(api.nvEncInitializeEncoder(e, &params), NV_ENC_SUCCESS);

  std::vector<std::uint8_t> buffer(1024);
  std::uint32_t size = 0;
  NV_ENC_SEQUENCE_PARAM_PAYLOAD payload{};
  payload.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
  payload.inBufferSize = static_cast<std::uint32_t>(buffer.size());
  payload.spsppsBuffer = buffer.data();
  payload.outSPSPPSPayloadSize = &size;
  ASSERT_EQ(api.nvEncGetSequenceParams(e, &payload), NV_ENC_SUCCESS);
  std::vector<int> types;
  // Looks for the start code 00 00 01 and takes the NAL unit type from bits 1 to 6 of the byte
  // after it, so 0x40 gives 32 (VPS), 0x42 gives 33 (SPS) and 0x44 gives 34 (PPS). Writing the
  // bound as i + 4 < size avoids an unsigned wrap when size is small.
  for (std::uint32_t i = 0; i + 4 < size; ++i) {
    if (buffer[i] == 0 && buffer[i + 1] == 0 && buffer[i + 2] == 1) types.push_back((buffer[i + 3] >> 1) & 0x3F);
  }
  EXPECT_EQ(types, (std::vector{32, 33, 34}));

  // A configuration that is valid in itself, at the size already in use, so the change of codec is
  // what gets refused.
  auto h264 = h264_config(NV_ENC_H264_PROFILE_HIGH_GUID, 30);
  NV_ENC_RECONFIGURE_PARAMS again{};
  again.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  again.reInitEncodeParams = init_params(64, 48, &h264);
  EXPECT_EQ(api.nvEncReconfigureEncoder(e, &again), NV_ENC_ERR_INVALID_PARAM);
}

// Frames drawn into the device's textures (B8G8R8A8 behind a keyed mutex the
// device holds while the encoder reads, and NV12) decode to exactly what the
// adapter's converter makes of them.
TEST_F(Nvenc, EncodesTheDevicesTextures) {
  constexpr std::uint32_t w = 66, h = 40;
  void *e = start(w, h, NV_ENC_H264_PROFILE_HIGH_GUID);
  void *out = bitstream(e);
  Event done;
  ASSERT_EQ(register_event(e, done), NV_ENC_SUCCESS);
  auto bgra = texture(dc.device.get(), desc(w, h, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0, 0,
                                            D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX));
  auto mutex = bgra.as<IDXGIKeyedMutex>();
  ASSERT_TRUE(mutex);

  auto register_texture = [&](ID3D11Texture2D *t, NV_ENC_BUFFER_FORMAT format) {
    NV_ENC_REGISTER_RESOURCE r{};
    r.version = NV_ENC_REGISTER_RESOURCE_VER;
    r.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
    r.width = w;
    r.height = h;
    // The pitch is in bytes: 4 * 66 = 264 for the packed four-byte pixels, and 66 for NV12, whose
    // luma samples take one byte each.
    r.pitch = format == NV_ENC_BUFFER_FORMAT_ARGB ? 4 * w : w;
    r.resourceToRegister = t;
    r.bufferFormat = format;
    EXPECT_EQ(api.nvEncRegisterResource(e, &r), NV_ENC_SUCCESS);
    return r.registeredResource;
  };
  // Runs one registered texture through the whole sequence of map, encode, wait, read and unmap.
  // The unmap must come last, because the encoder may still be reading the texture until the event
  // is signalled.
  auto encode_mapped = [&](void *registered, NV_ENC_BUFFER_FORMAT format, std::uint64_t time) {
    NV_ENC_MAP_INPUT_RESOURCE map{};
    map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    map.registeredResource = registered;
    EXPECT_EQ(api.nvEncMapInputResource(e, &map), NV_ENC_SUCCESS);
    EXPECT_EQ(map.mappedBufferFmt, format);
    ResetEvent(done.get());
    EXPECT_EQ(encode(e, map.mappedResource, out, &done, w, h, time, 0, format), NV_ENC_SUCCESS);
    EXPECT_TRUE(done.wait());
    auto o = take(e, out);
    EXPECT_EQ(api.nvEncUnmapInputResource(e, map.mappedResource), NV_ENC_SUCCESS);
    return o.bytes;
  };

  void *registered = register_texture(bgra.get(), NV_ENC_BUFFER_FORMAT_ARGB);
  std::vector<Nv12> expected;
  std::vector<std::vector<std::uint8_t>> stream;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto pixels = bgra_noise(w, h, 10 + i);
    // The mutex is held from before the upload until the encoder has finished, since encode_mapped
    // returns only after completion. Acquiring and releasing with the same key 0 lets the next
    // round take it again.
    ASSERT_EQ(mutex->AcquireSync(0, 10'000), S_OK);
    dc.context->UpdateSubresource(bgra.get(), 0, nullptr, pixels.data(), w * 4, 0);
    stream.push_back(encode_mapped(registered, NV_ENC_BUFFER_FORMAT_ARGB, i));
    ASSERT_EQ(mutex->ReleaseSync(0), S_OK);
    expected.push_back(reference_nv12(pixels, w, h));
  }
  EXPECT_EQ(api.nvEncUnregisterResource(e, registered), NV_ENC_SUCCESS);

  // An NV12 texture with its picture as initial data.
  const auto picture = noise(w, h, 20);
  // The initial data is a single block with one row pitch, w, for both planes: the chroma rows
  // follow directly after the h luma rows.
  std::vector<std::uint8_t> planes = picture.y;
  planes.insert(planes.end(), picture.uv.begin(), picture.uv.end());
  const D3D11_SUBRESOURCE_DATA data{planes.data(), w, 0};
  auto nv12 = texture(dc.device.get(), desc(w, h, DXGI_FORMAT_NV12), &data);
  registered = register_texture(nv12.get(), NV_ENC_BUFFER_FORMAT_NV12);
  stream.push_back(encode_mapped(registered, NV_ENC_BUFFER_FORMAT_NV12, 3));
  expected.push_back(picture);

  // The three BGRA frames and the NV12 frame came from one encoder, so they form one stream and
  // later pictures may refer to earlier ones across the change of input format.
  const auto decoded = decode(stream);
  ASSERT_EQ(decoded.pictures.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(decoded.pictures[i] == expected[i]) << "frame " << i;
}

// The encoder reads a keyed-mutex texture as its device: a frame submitted
// without the device holding the mutex is misuse the adapter records.
TEST_F(Nvenc, ReadingATextureWhoseMutexTheDeviceDoesNotHoldIsMisuse) {
  // Set before anything can fail, so that TearDown already takes the right path if an assertion
  // ends the test early.
  misuse_expected_ = true;
  void *e = start(64, 48);
  void *out = bitstream(e);
  Event done;
  ASSERT_EQ(register_event(e, done), NV_ENC_SUCCESS);
  auto t = texture(dc.device.get(), desc(64, 48, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0, 0,
                                         D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX));
  NV_ENC_REGISTER_RESOURCE r{};
  r.version = NV_ENC_REGISTER_RESOURCE_VER;
  r.width = 64;
  r.height = 48;
  r.pitch = 256;
  r.resourceToRegister = t.get();
  r.bufferFormat = NV_ENC_BUFFER_FORMAT_ARGB;
  ASSERT_EQ(api.nvEncRegisterResource(e, &r), NV_ENC_SUCCESS);
  NV_ENC_MAP_INPUT_RESOURCE map{};
  map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
  map.registeredResource = r.registeredResource;
  ASSERT_EQ(api.nvEncMapInputResource(e, &map), NV_ENC_SUCCESS);
  // No AcquireSync comes before this. The submission still succeeds and the event is still
  // signalled; the misuse shows up only in the recorded violations, so a caller cannot learn of it
  // from the status.
  ASSERT_EQ(encode(e, map.mappedResource, out, &done, 64, 48, 0, 0, NV_ENC_BUFFER_FORMAT_ARGB), NV_ENC_SUCCESS);
  ASSERT_TRUE(done.wait());
  const auto violations = sim::graphics_violations();
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].find("nvEncEncodePicture"), std::string::npos) << violations[0];
}

// A held worker: completions come in the order the test releases them, and
// a bitstream is not lockable before its completion.
TEST_F(Nvenc, CompletesOutOfOrderWhenReleasedSo) {
  constexpr std::uint32_t w = 64, h = 48;
  void *e = start(w, h);
  // Paused before the first submission so that no frame can complete on its own; otherwise the
  // checks that nothing has been signalled would race with the worker.
  ASSERT_TRUE(sim::pause_nvenc_worker(0));
  Event events[3];
  void *outs[3];
  std::vector<Nv12> frames;
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Frames in flight together cannot share resources, so each gets its own event, bitstream and
    // input buffer.
    ASSERT_EQ(register_event(e, events[i]), NV_ENC_SUCCESS);
    outs[i] = bitstream(e);
    void *in = input(e, w, h);
    frames.push_back(noise(w, h, 30 + i));
    fill(e, in, frames.back());
    ASSERT_EQ(encode(e, in, outs[i], &events[i], w, h, 100 + i), NV_ENC_SUCCESS);
  }
  EXPECT_EQ(sim::nvenc_submission_count(0), 3u);
  for (const auto &event : events) EXPECT_FALSE(event.set());
  NV_ENC_LOCK_BITSTREAM busy{};
  busy.version = NV_ENC_LOCK_BITSTREAM_VER;
  // Asks for an immediate answer. Without it the lock would wait for a completion that the paused
  // worker is not going to deliver.
  busy.doNotWait = 1;
  busy.outputBitstream = outs[0];
  EXPECT_EQ(api.nvEncLockBitstream(e, &busy), NV_ENC_ERR_LOCK_BUSY);

  ASSERT_TRUE(sim::complete_nvenc_submission(0, 2));
  // Polled without waiting, so the release call must have signalled the event by the time it
  // returns.
  EXPECT_TRUE(events[2].set());
  EXPECT_FALSE(events[0].set());
  EXPECT_FALSE(events[1].set());
  const auto third = take(e, outs[2]);
  EXPECT_EQ(third.timestamp, 102u);
  // The picture type follows the order of submission. The third frame is a P picture even though
  // its output was released first.
  EXPECT_EQ(third.type, NV_ENC_PIC_TYPE_P);
  ASSERT_TRUE(sim::complete_nvenc_submission(0, 0));
  EXPECT_TRUE(events[0].set());
  EXPECT_FALSE(events[1].set());
  EXPECT_FALSE(sim::complete_nvenc_submission(0, 3));  // not submitted
  ASSERT_TRUE(sim::resume_nvenc_worker(0));
  // Here a wait is needed: after the resume the worker completes the remaining frame in its own
  // time.
  EXPECT_TRUE(events[1].wait());

  // The outputs are put back into submission order before decoding, because the third picture
  // depends on the ones before it.
  const auto decoded = decode({take(e, outs[0]).bytes, take(e, outs[1]).bytes, third.bytes});
  ASSERT_EQ(decoded.pictures.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(decoded.pictures[i] == frames[i]) << "frame " << i;
}

// End of stream completes after every frame submitted before it.
TEST_F(Nvenc, EndOfStreamCompletesAfterEarlierFrames) {
  constexpr std::uint32_t w = 64, h = 48;
  void *e = start(w, h);
  Event frames[3];
  Event drained;
  ASSERT_EQ(register_event(e, drained), NV_ENC_SUCCESS);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(register_event(e, frames[i]), NV_ENC_SUCCESS);
    void *in = input(e, w, h);
    fill(e, in, noise(w, h, 40 + i));
    ASSERT_EQ(encode(e, in, bitstream(e), &frames[i], w, h, i), NV_ENC_SUCCESS);
  }
  ASSERT_EQ(end_of_stream(e, drained), NV_ENC_SUCCESS);
  ASSERT_TRUE(drained.wait());
  // Polled and not waited for: if a frame were still pending when the end-of-stream event fired,
  // this would fail instead of hiding the wrong order behind a delay.
  for (const auto &frame : frames) EXPECT_TRUE(frame.set());
}

// Reconfiguration: a forced IDR, then a new size with a reset; the sequence
// header follows the size, and the stream decodes across the change.
TEST_F(Nvenc, ReconfigureForcesAnIdrAndChangesSize) {
  void *e = open();
  auto config = h264_config(NV_ENC_H264_PROFILE_MAIN_GUID, 0xFFFFFFFFu);
  auto params = init_params(64, 48, &config);
  // Leaves room for the later change to 96x64, and also for creating the 96x64 input buffer while
  // the encoder still runs at 64x48. The width of 160 tried at the end exceeds the 128 set here.
  params.maxEncodeWidth = 128;
  params.maxEncodeHeight = 96;
  ASSERT_EQ(api.nvEncInitializeEncoder(e, &params), NV_ENC_SUCCESS);
  void *small = input(e, 64, 48);
  void *large = input(e, 96, 64);
  void *out = bitstream(e);
  Event done;
  ASSERT_EQ(register_event(e, done), NV_ENC_SUCCESS);
  // Fetches the current sequence header, trimmed to the size the encoder reports, so that headers
  // from before and after the size change can be compared directly.
  auto header = [&] {
    std::vector<std::uint8_t> bytes(4096);
    std::uint32_t size = 0;
    NV_ENC_SEQUENCE_PARAM_PAYLOAD p{};
    p.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
    p.inBufferSize = 4096;
    p.spsppsBuffer = bytes.data();
    p.outSPSPPSPayloadSize = &size;
    EXPECT_EQ(api.nvEncGetSequenceParams(e, &p), NV_ENC_SUCCESS);
    bytes.resize(size);
    return bytes;
  };
  const auto first_header = header();
  ASSERT_GT(first_header.size(), 8u);

  std::vector<Nv12> frames = {noise(64, 48, 50), noise(64, 48, 51), noise(64, 48, 52), noise(96, 64, 53),
                              noise(96, 64, 54)};
  std::vector<std::vector<std::uint8_t>> stream;
  auto o = round_trip(e, small, out, done, frames[0], 0);
  EXPECT_EQ(o.type, NV_ENC_PIC_TYPE_IDR);
  stream.push_back(o.bytes);
  o = round_trip(e, small, out, done, frames[1], 1);
  EXPECT_EQ(o.type, NV_ENC_PIC_TYPE_P);
  stream.push_back(o.bytes);

  NV_ENC_RECONFIGURE_PARAMS re{};
  re.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  re.reInitEncodeParams = params;
  // With an endless GOP the next frame would be a P picture, so the IDR that follows can only come
  // from this request.
  re.forceIDR = 1;
  ASSERT_EQ(api.nvEncReconfigureEncoder(e, &re), NV_ENC_SUCCESS);
  o = round_trip(e, small, out, done, frames[2], 2);
  EXPECT_EQ(o.type, NV_ENC_PIC_TYPE_IDR);
  stream.push_back(o.bytes);

  // Only the current size and display size change; the maximum from the first initialisation stays
  // in the structure.
  re.reInitEncodeParams.encodeWidth = re.reInitEncodeParams.darWidth = 96;
  re.reInitEncodeParams.encodeHeight = re.reInitEncodeParams.darHeight = 64;
  re.forceIDR = 1;
  re.resetEncoder = 1;
  ASSERT_EQ(api.nvEncReconfigureEncoder(e, &re), NV_ENC_SUCCESS);
  EXPECT_NE(header(), first_header);
  ResetEvent(done.get());
  EXPECT_EQ(encode(e, small, out, &done, 64, 48, 3), NV_ENC_ERR_INVALID_PARAM);  // the old size
  o = round_trip(e, large, out, done, frames[3], 3);
  // Still an IDR, so the frame refused for its old size just above did not use up the forced IDR.
  EXPECT_EQ(o.type, NV_ENC_PIC_TYPE_IDR);
  stream.push_back(o.bytes);
  o = round_trip(e, large, out, done, frames[4], 4);
  EXPECT_EQ(o.type, NV_ENC_PIC_TYPE_P);
  stream.push_back(o.bytes);
  // Beyond the maximum the encoder was set up for.
  re.reInitEncodeParams.encodeWidth = 160;
  EXPECT_EQ(api.nvEncReconfigureEncoder(e, &re), NV_ENC_ERR_INVALID_PARAM);

  // One decoder reads the stream across both sizes. The comparison includes the dimensions, so
  // frames 0 to 2 must come out as 64x48 and frames 3 and 4 as 96x64.
  const auto decoded = decode(stream);
  ASSERT_EQ(decoded.pictures.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(decoded.pictures[i] == frames[i]) << "frame " << i;
}

// The log keeps each structure as it was at the call, and the configuration
// behind encodeConfig, however the caller changes them afterwards.
TEST_F(Nvenc, LogsParametersAsTheyWereAtTheCall) {
  void *e = open();
  auto config = h264_config(NV_ENC_H264_PROFILE_HIGH_GUID, 60);
  auto params = init_params(64, 48, &config);
  ASSERT_EQ(api.nvEncInitializeEncoder(e, &params), NV_ENC_SUCCESS);
  // Changed after the call on purpose. The log must still show a GOP length of 60 and a width of
  // 64, which fails if it keeps pointers to the caller's structures instead of copies.
  config.gopLength = 1;
  params.encodeWidth = 2;
  void *in = input(e, 64, 48);
  void *out = bitstream(e);
  Event done;
  ASSERT_EQ(register_event(e, done), NV_ENC_SUCCESS);
  round_trip(e, in, out, done, noise(64, 48, 60), 777, NV_ENC_PIC_FLAG_FORCEIDR);
  destroy(e);

  const auto encoders = sim::nvenc_encoders();
  ASSERT_EQ(encoders.size(), 1u);
  EXPECT_EQ(encoders[0].handle, e);
  EXPECT_EQ(encoders[0].adapter, 0u);
  EXPECT_FALSE(encoders[0].open);
  std::vector<std::string> entries;
  for (const auto &call : encoders[0].calls) entries.push_back(call.entry);
  // The checks below pick calls by their position in this list: 1 is the initialisation, 7 the
  // encode and 9 the bitstream unlock. A helper that makes an extra call would shift them.
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "nvEncOpenEncodeSessionEx", "nvEncInitializeEncoder", "nvEncCreateInputBuffer",
                         "nvEncCreateBitstreamBuffer", "nvEncRegisterAsyncEvent", "nvEncLockInputBuffer",
                         "nvEncUnlockInputBuffer", "nvEncEncodePicture", "nvEncLockBitstream", "nvEncUnlockBitstream",
                         "nvEncDestroyEncoder"}));
  const auto &init = encoders[0].calls[1];
  EXPECT_EQ(init.as<NV_ENC_INITIALIZE_PARAMS>().encodeWidth, 64u);
  ASSERT_TRUE(init.config.has_value());
  EXPECT_EQ(init.config->gopLength, 60u);
  EXPECT_EQ(init.config->encodeCodecConfig.h264Config.outputAUD, 1u);
  const auto pic = encoders[0].calls[7].as<NV_ENC_PIC_PARAMS>();
  EXPECT_EQ(pic.inputTimeStamp, 777u);
  EXPECT_EQ(pic.encodePicFlags, NV_ENC_PIC_FLAG_FORCEIDR);
  EXPECT_EQ(encoders[0].calls[9].handle, out);
}

// An encoder that streams for hours keeps its opening calls, its
// reconfigurations and its latest calls, in order, and counts the rest.
TEST_F(Nvenc, ALongRunningEncoderKeepsTheCallsThatTell) {
  void *e = open();
  auto config = h264_config(NV_ENC_H264_PROFILE_MAIN_GUID, 0xFFFFFFFFu);
  auto params = init_params(64, 48, &config);
  ASSERT_EQ(api.nvEncInitializeEncoder(e, &params), NV_ENC_SUCCESS);
  void *in = input(e, 64, 48);
  void *out = bitstream(e);
  Event done;
  ASSERT_EQ(register_event(e, done), NV_ENC_SUCCESS);
  NV_ENC_RECONFIGURE_PARAMS re{};
  re.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  re.reInitEncodeParams = params;
  constexpr std::uint64_t kFrames = 120;
  const Nv12 picture = noise(64, 48, 70);
  for (std::uint64_t i = 0; i < kFrames; ++i) {
    // By this point 5 + 5 * 40 = 205 calls have been logged, so the reconfiguration falls outside
    // both the opening 32 and the last 96 and survives only if it is kept for its own sake.
    if (i == 40) {
      ASSERT_EQ(api.nvEncReconfigureEncoder(e, &re), NV_ENC_SUCCESS);
    }
    round_trip(e, in, out, done, picture, i);
  }
  // open, initialise, two buffers, the event, five calls a frame, one reconfiguration
  constexpr std::size_t kCalls = 5 + 5 * kFrames + 1;

  const auto encoder = sim::nvenc_encoders().at(0);
  EXPECT_EQ(encoder.calls.size() + encoder.calls_dropped, kCalls);
  // Of the 5 + 600 + 1 = 606 calls, 129 are kept: the first 32, the reconfiguration and the latest
  // 96. The other 477 must appear in calls_dropped.
  ASSERT_EQ(encoder.calls.size(), 32u + 1u + 96u);
  EXPECT_EQ(encoder.calls[0].entry, "nvEncOpenEncodeSessionEx");
  EXPECT_EQ(encoder.calls[1].entry, "nvEncInitializeEncoder");
  EXPECT_EQ(encoder.calls[32].entry, "nvEncReconfigureEncoder");
  // The pictures' timestamps still rise through the log.
  std::vector<std::uint64_t> stamps;
  for (const auto &call : encoder.calls) {
    if (call.entry != "nvEncEncodePicture") continue;
    EXPECT_EQ(call.params.size(), sizeof(NV_ENC_PIC_PARAMS));  // whole, as passed
    stamps.push_back(call.as<NV_ENC_PIC_PARAMS>().inputTimeStamp);
  }
  ASSERT_FALSE(stamps.empty());
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
  // Frame 0 was submitted within the opening 32 calls, so its timestamp is still present beside
  // those of the most recent frames.
  EXPECT_EQ(stamps.front(), 0u);
  EXPECT_EQ(stamps.back(), kFrames - 1);
  EXPECT_EQ(encoder.calls.back().entry, "nvEncUnlockBitstream");
  destroy(e);
}

// A process opening encoders for days keeps the logs of the last sixteen
// opened and of those still open; older closed ones give theirs back.
TEST_F(Nvenc, KeepsOnlyRecentLogsOfClosedEncoders) {
  void *held = open();  // open throughout: its log stays
  std::vector<void *> made;
  for (int i = 0; i < 24; ++i) {
    void *e = open();
    made.push_back(e);
    destroy(e);
  }
  const auto encoders = sim::nvenc_encoders();
  // The held encoder and the 24 closed ones are all still listed; giving a log back empties its
  // calls but keeps the entry.
  ASSERT_EQ(encoders.size(), 25u);
  EXPECT_EQ(encoders[0].handle, held);
  EXPECT_TRUE(encoders[0].open);
  EXPECT_EQ(encoders[0].calls.size(), 1u);
  for (std::size_t i = 1; i < encoders.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(encoders[i].open);
    // Opened and destroyed: two calls while among the last sixteen.
    EXPECT_EQ(encoders[i].calls.size(), i + 16 < encoders.size() ? 0u : 2u);
  }
  destroy(held);
  // Once closed, the held encoder has no claim beyond its age, and as the oldest of 26 it is far
  // outside the last sixteen, so its log must be gone after this further open.
  void *next = open();
  destroy(next);
  EXPECT_TRUE(sim::nvenc_encoders()[0].calls.empty());
}

// ---- bad input: a status, never a crash ----

TEST_F(Nvenc, RefusesBadInput) {
  // The rows below share these objects. fresh stays uninitialised throughout, e is a working 64x48
  // encoder, and other exists only to own a bitstream that e must not accept.
  void *fresh = open();  // not initialised
  void *e = start(64, 48);
  void *other = start(64, 48);
  void *in = input(e, 64, 48);
  void *out = bitstream(e);
  void *foreign_out = bitstream(other);
  Event registered;
  Event unregistered;
  ASSERT_EQ(register_event(e, registered), NV_ENC_SUCCESS);
  // A second device separate from the one the encoders were opened on, so its texture is a real
  // one that merely belongs elsewhere.
  auto other_device = device();
  auto other_texture = texture(other_device.device.get(), desc(64, 48));

  struct Row {
    const char *what;
    std::function<NVENCSTATUS()> call;
  };
  // The rows run in order on shared state, captured by reference, so each must leave e as it found
  // it. A new row that changes state would affect the rows after it and the final frame.
  const std::vector<Row> rows = {
      {"open: wrong version",
       [&] {
         NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p{};
         p.version = 0x70010005;
         p.device = dc.device.get();
         p.apiVersion = NVENCAPI_VERSION;
         // The handle is not recorded anywhere. If such an open wrongly succeeded, the encoder
         // count checked in TearDown would expose it as well.
         void *x = nullptr;
         return api.nvEncOpenEncodeSessionEx(&p, &x);
       }},
      {"open: wrong API version",
       [&] {
         NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p{};
         p.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
         p.device = dc.device.get();
         p.apiVersion = 5;
         void *x = nullptr;
         return api.nvEncOpenEncodeSessionEx(&p, &x);
       }},
      {"open: no device",
       [&] {
         NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p{};
         p.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
         p.apiVersion = NVENCAPI_VERSION;
         void *x = nullptr;
         return api.nvEncOpenEncodeSessionEx(&p, &x);
       }},
      {"open: null out", [&] { return api.nvEncOpenEncodeSessionEx(nullptr, nullptr); }},
      {"null encoder", [&] { return api.nvEncDestroyEncoder(nullptr); }},
      {"foreign encoder handle", [&] { return api.nvEncDestroyEncoder(in); }},
      {"caps: wrong version",
       [&] {
         NV_ENC_CAPS_PARAM p{};
         p.version = NV_ENC_CAPS_PARAM_VER + 1;
         int v = 0;
         return api.nvEncGetEncodeCaps(e, NV_ENC_CODEC_H264_GUID, &p, &v);
       }},
      {"caps: null value",
       [&] {
         NV_ENC_CAPS_PARAM p{};
         p.version = NV_ENC_CAPS_PARAM_VER;
         return api.nvEncGetEncodeCaps(e, NV_ENC_CODEC_H264_GUID, &p, nullptr);
       }},
      {"preset config: wrong version",
       [&] {
         NV_ENC_PRESET_CONFIG p{};
         p.version = NV_ENC_CONFIG_VER;
         return api.nvEncGetEncodePresetConfig(e, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_LOW_LATENCY_HP_GUID, &p);
       }},
      {"preset config: unknown preset",
       [&] {
         NV_ENC_PRESET_CONFIG p{};
         p.version = NV_ENC_PRESET_CONFIG_VER;
         // A codec GUID in the place of the preset: a well-formed GUID that names no preset.
         return api.nvEncGetEncodePresetConfig(e, NV_ENC_CODEC_H264_GUID, NV_ENC_CODEC_H264_GUID, &p);
       }},
      {"initialise: null", [&] { return api.nvEncInitializeEncoder(fresh, nullptr); }},
      {"initialise: twice",
       [&] {
         auto c = h264_config(NV_ENC_H264_PROFILE_HIGH_GUID, 30);
         auto p = init_params(64, 48, &c);
         return api.nvEncInitializeEncoder(e, &p);
       }},
      {"initialise: wrong version",
       [&] {
         auto c = h264_config(NV_ENC_H264_PROFILE_HIGH_GUID, 30);
         auto p = init_params(64, 48, &c);
         // The structure's own revision starts at bit 16 of the version word, so this is the same
         // structure one revision back.
         p.version = NV_ENC_INITIALIZE_PARAMS_VER - 0x10000;
         return api.nvEncInitializeEncoder(fresh, &p);
       }},
      {"initialise: wrong config version",
       [&] {
         auto c = h264_config(NV_ENC_H264_PROFILE_HIGH_GUID, 30);
         // The outer structure is valid here, so the encoder has to follow encodeConfig and check
         // that version separately.
         c.version = 0;
         auto p = init_params(64, 48, &c);
         return api.nvEncInitializeEncoder(fresh, &p);
       }},
      {"initialise: over the maximum size",
       [&] {
         auto c = h264_config(NV_ENC_H264_PROFILE_HIGH_GUID, 30);
         // Just past the maximum width of 4096 that the capability query reports, and even, so the
         // limit is what refuses it and not the rule against odd sizes.
         auto p = init_params(4098, 48, &c);
         return api.nvEncInitializeEncoder(fresh, &p);
       }},
      {"initialise: odd size",
       [&] {
         auto c = h264_config(NV_ENC_H264_PROFILE_HIGH_GUID, 30);
         // NV12 halves the chroma in both directions, so an odd width has no whole number of
         // chroma pairs.
         auto p = init_params(65, 48, &c);
         return api.nvEncInitializeEncoder(fresh, &p);
       }},
      {"initialise: HEVC",
       [&] {
         auto c = h264_config(NV_ENC_HEVC_PROFILE_MAIN_GUID, 30);
         auto p = init_params(64, 48, &c);
         p.encodeGUID = NV_ENC_CODEC_HEVC_GUID;
         return api.nvEncInitializeEncoder(fresh, &p);
       }},
      {"reconfigure: before initialise",
       [&] {
         NV_ENC_RECONFIGURE_PARAMS p{};
         p.version = NV_ENC_RECONFIGURE_PARAMS_VER;
         auto c = h264_config(NV_ENC_H264_PROFILE_HIGH_GUID, 30);
         p.reInitEncodeParams = init_params(64, 48, &c);
         return api.nvEncReconfigureEncoder(fresh, &p);
       }},
      {"input buffer: before initialise",
       [&] {
         NV_ENC_CREATE_INPUT_BUFFER p{};
         p.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
         p.width = 64;
         p.height = 48;
         p.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
         return api.nvEncCreateInputBuffer(fresh, &p);
       }},
      {"input buffer: over the encoder's size",
       [&] {
         NV_ENC_CREATE_INPUT_BUFFER p{};
         p.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
         p.width = 128;
         p.height = 48;
         p.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
         return api.nvEncCreateInputBuffer(e, &p);
       }},
      {"input buffer: unknown format",
       [&] {
         NV_ENC_CREATE_INPUT_BUFFER p{};
         p.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
         p.width = 64;
         p.height = 48;
         p.bufferFmt = static_cast<NV_ENC_BUFFER_FORMAT>(0x10);
         return api.nvEncCreateInputBuffer(e, &p);
       }},
      {"input buffer: locked twice",
       [&] {
         NV_ENC_LOCK_INPUT_BUFFER p{};
         p.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
         p.inputBuffer = in;
         // The loop counts success as a failure, so returning it here makes the row fail when even
         // the first lock does not work.
         if (api.nvEncLockInputBuffer(e, &p) != NV_ENC_SUCCESS) return NV_ENC_SUCCESS;
         const auto second = api.nvEncLockInputBuffer(e, &p);
         // Undoes the first lock. The next row needs the buffer unlocked, and so does the frame
         // encoded at the end.
         api.nvEncUnlockInputBuffer(e, in);
         return second;
       }},
      {"input buffer: unlocked when not locked", [&] { return api.nvEncUnlockInputBuffer(e, in); }},
      {"input buffer: foreign", [&] { return api.nvEncDestroyInputBuffer(e, out); }},
      {"bitstream: before initialise",
       [&] {
         NV_ENC_CREATE_BITSTREAM_BUFFER p{};
         p.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
         return api.nvEncCreateBitstreamBuffer(fresh, &p);
       }},
      {"bitstream: locked, never submitted",
       [&] {
         NV_ENC_LOCK_BITSTREAM p{};
         p.version = NV_ENC_LOCK_BITSTREAM_VER;
         // No row manages to submit a frame into this bitstream, so there is no output to lock. A
         // row that did would have to come after this one.
         p.outputBitstream = out;
         return api.nvEncLockBitstream(e, &p);
       }},
      {"bitstream: another encoder's",
       [&] {
         NV_ENC_LOCK_BITSTREAM p{};
         p.version = NV_ENC_LOCK_BITSTREAM_VER;
         p.outputBitstream = foreign_out;
         return api.nvEncLockBitstream(e, &p);
       }},
      {"bitstream: unlocked when not locked", [&] { return api.nvEncUnlockBitstream(e, out); }},
      {"event: not an event",
       [&] {
         NV_ENC_EVENT_PARAMS p{};
         p.version = NV_ENC_EVENT_PARAMS_VER;
         p.completionEvent = reinterpret_cast<void *>(0x1234);
         return api.nvEncRegisterAsyncEvent(e, &p);
       }},
      {"event: unregistered twice",
       [&] {
         NV_ENC_EVENT_PARAMS p{};
         p.version = NV_ENC_EVENT_PARAMS_VER;
         // This event was not registered with e at any point, so the call has no registration to
         // undo.
         p.completionEvent = unregistered.get();
         return api.nvEncUnregisterAsyncEvent(e, &p);
       }},
      {"encode: before initialise", [&] { return encode(fresh, in, out, &registered, 64, 48, 0); }},
      {"encode: wrong version",
       [&] {
         NV_ENC_PIC_PARAMS p{};
         p.version = NV_ENC_PIC_PARAMS_VER - 0x10000;
         return api.nvEncEncodePicture(e, &p);
       }},
      {"encode: unregistered completion event", [&] { return encode(e, in, out, &unregistered, 64, 48, 0); }},
      {"encode: no completion event when asynchronous", [&] { return encode(e, in, out, nullptr, 64, 48, 0); }},
      {"encode: wrong size", [&] { return encode(e, in, out, &registered, 32, 48, 0); }},
      {"encode: wrong format", [&] { return encode(e, in, out, &registered, 64, 48, 0, 0, NV_ENC_BUFFER_FORMAT_ARGB); }},
      {"encode: foreign input", [&] { return encode(e, out, out, &registered, 64, 48, 0); }},
      {"encode: another encoder's bitstream", [&] { return encode(e, in, foreign_out, &registered, 64, 48, 0); }},
      {"sequence params: buffer too small",
       [&] {
         std::uint8_t bytes[4];
         std::uint32_t size = 0;
         NV_ENC_SEQUENCE_PARAM_PAYLOAD p{};
         p.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
         p.inBufferSize = sizeof bytes;
         p.spsppsBuffer = bytes;
         p.outSPSPPSPayloadSize = &size;
         return api.nvEncGetSequenceParams(e, &p);
       }},
      {"sequence params: before initialise",
       [&] {
         std::vector<std::uint8_t> bytes(4096);
         std::uint32_t size = 0;
         NV_ENC_SEQUENCE_PARAM_PAYLOAD p{};
         p.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
         p.inBufferSize = 4096;
         // The buffer is as large as the one that suffices elsewhere, so only the missing
         // initialisation can be the reason for the refusal.
         p.spsppsBuffer = bytes.data();
         p.outSPSPPSPayloadSize = &size;
         return api.nvEncGetSequenceParams(fresh, &p);
       }},
      {"register: another device's texture",
       [&] {
         NV_ENC_REGISTER_RESOURCE p{};
         p.version = NV_ENC_REGISTER_RESOURCE_VER;
         p.width = 64;
         p.height = 48;
         p.pitch = 256;
         p.resourceToRegister = other_texture.get();
         p.bufferFormat = NV_ENC_BUFFER_FORMAT_ARGB;
         return api.nvEncRegisterResource(e, &p);
       }},
      {"register: wrong version",
       [&] {
         NV_ENC_REGISTER_RESOURCE p{};
         // The version of a different structure, which must not pass for this one.
         p.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
         return api.nvEncRegisterResource(e, &p);
       }},
      {"map: not registered",
       [&] {
         NV_ENC_MAP_INPUT_RESOURCE p{};
         p.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
         p.registeredResource = in;
         return api.nvEncMapInputResource(e, &p);
       }},
      {"unmap: not mapped", [&] { return api.nvEncUnmapInputResource(e, in); }},
      {"unregister: not registered", [&] { return api.nvEncUnregisterResource(e, out); }},
  };
  // Any status other than success passes, so the rows do not pin down which error comes back; the
  // label tells which one failed.
  for (const auto &row : rows) EXPECT_NE(row.call(), NV_ENC_SUCCESS) << row.what;
  // None of them disturbed the encoder: a frame still goes through.
  const auto o = round_trip(e, in, out, registered, noise(64, 48, 70), 5);
  // An IDR shows that this is the first frame the encoder accepted; a refused submission counted
  // as a frame would have made it a P picture.
  EXPECT_EQ(o.type, NV_ENC_PIC_TYPE_IDR);
  EXPECT_EQ(decode({o.bytes}).pictures.size(), 1u);
}

}  // namespace
