// The simulated Intel media runtime through the dispatcher's C API, as the
// engine reaches it: sessions per adapter, encoding NV12 and RGB4 textures and
// VPP's RGB4-to-NV12 conversion (decoded by libavcodec, an independent
// decoder, bit for bit), the statuses a test arms, the sequence header, the
// parameter log, bad input, and where its frames live.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "graphics_fixture.h"
#include "h264_decoder.h"
#include "sim/machine.h"
#include "sim/mfx.h"
#include "sim/pixels.h"
#include "win/mfx.h"

// The largest block asked of the heap through operator new while a test
// watches (this binary's own operator new).
std::atomic<bool> g_watch_heap{false};
// High-water mark in bytes. Only operator new raises it, and a test sets it back to zero before it
// turns the watch on.
std::atomic<std::size_t> g_largest_heap_block{0};

// Replaces the global operator new for the whole binary, so allocations by the simulator, the
// standard library and gtest linked into it count too. It must not allocate through new itself, or
// it would call itself again; hence atomics and malloc only.
void *operator new(std::size_t n) {
  if (g_watch_heap.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest_heap_block.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once n is stored or another thread has
    // recorded at least as much. With seen 100 and n 300, if another thread stores 500 first, the
    // retry compares 300 with 500 and stops.
    while (n > seen && !g_largest_heap_block.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }
  // malloc(0) may return null, which would look like exhaustion here, so an empty request takes
  // one byte.
  if (void *p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Must stay paired with the malloc above: the default operator delete need not match it.
void operator delete(void *p) noexcept { std::free(p); }
// The compiler may call this sized form instead of the plain one; free needs no size.
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

// One xorshift step on the caller's state, returning bits 7 to 14 of it. A state of zero would
// stay zero forever, so the seed has to avoid it.
std::uint8_t next(std::uint32_t &x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return static_cast<std::uint8_t>(x >> 7);
}

// The same size and seed give the same bytes on every run, so a failure can be repeated. The added
// 3 keeps seed 0 away from the zero state that next() cannot leave.
std::vector<std::uint8_t> noise(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed * 2654435761u + 3;
  for (auto &b : out) b = next(x);
  return out;
}

// Tight NV12 (luma, then interleaved chroma) of decoded pictures.
std::vector<std::vector<std::uint8_t>> decode(const std::vector<std::vector<std::uint8_t>> &units) {
  const codec_test::Decoded d = codec_test::decode_h264(units);
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(d.complaints.empty()) << d.complaints.front();
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto &p : d.pictures) {
    std::vector<std::uint8_t> f = p.y;
    // Interleaves the two chroma planes as U0 V0 U1 V1, the order NV12 stores them in, so that the
    // result can be compared directly with the bytes a test uploaded.
    for (std::size_t i = 0; i < p.u.size(); ++i) {
      f.push_back(p.u[i]);
      f.push_back(p.v[i]);
    }
    out.push_back(std::move(f));
  }
  return out;
}

// The application's frame allocator as far as the runtime uses it: memory id
// n + 1 is the n-th texture.
struct TextureTable {
  mfxFrameAllocator table{};
  // Borrowed pointers: the table takes no reference, so a test keeps its own Ref alive for as long
  // as the runtime may ask for the texture.
  std::vector<ID3D11Texture2D *> textures;
  TextureTable() {
    // The callback finds its table through this address, so the object must not be copied or moved
    // once the runtime has it: a copy's pthis would still point at the original.
    table.pthis = this;
    // A lambda without captures converts to the C function pointer that the allocator struct
    // wants, which is why the state travels through pthis.
    table.GetHDL = [](mfxHDL pthis, mfxMemId mid, mfxHDL *handle) -> mfxStatus {
      auto *self = static_cast<TextureTable *>(pthis);
      const auto n = reinterpret_cast<std::uintptr_t>(mid);
      // Id 0 is the null memory id and never names a texture. With two textures, ids 1 and 2 pass
      // and 3 is refused.
      if (n == 0 || n > self->textures.size() || handle == nullptr) return MFX_ERR_UNKNOWN;
      // For Direct3D 11 the runtime passes the address of a pair, not of a single handle: the
      // texture, then the subresource index, where null means index 0.
      auto *pair = reinterpret_cast<mfxHDLPair *>(handle);
      pair->first = self->textures[n - 1];
      pair->second = nullptr;
      return MFX_ERR_NONE;
    };
  }
  mfxMemId add(ID3D11Texture2D *t) {
    textures.push_back(t);
    // The size after the push is the new id, so the first texture gets 1. Adding the same texture
    // again gives it a second id.
    return reinterpret_cast<mfxMemId>(textures.size());
  }
};

// The minor version stays 0, which asks for any 1.x runtime; tests that need a higher minimum set
// it on the returned copy.
mfxInitParam engine_init() {
  mfxInitParam p{};
  p.Implementation = MFX_IMPL_HARDWARE_ANY | MFX_IMPL_VIA_D3D11;
  p.Version.Major = 1;
  return p;
}

// The processor's conversion of `in` (RGB4) to NV12 of the same size, both in
// video memory.
mfxVideoParam to_nv12_params(const mfxFrameInfo &in) {
  mfxVideoParam vpp{};
  vpp.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY;
  vpp.vpp.In = in;
  // Output starts as a copy of the input, so size, crop and frame rate agree and only the pixel
  // format differs: the processor converts but does not scale.
  vpp.vpp.Out = in;
  vpp.vpp.Out.FourCC = MFX_FOURCC_NV12;
  vpp.vpp.Out.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  return vpp;
}

// The baseline that the tests vary: w and h are the visible size, kept in the crop, while Width
// and Height are the aligned coded size. A GOP of 30 is longer than any run of frames here, so
// only the first frame is expected to be an IDR picture.
mfxVideoParam encode_params(mfxU16 w, mfxU16 h, mfxU32 fourcc = MFX_FOURCC_NV12) {
  mfxVideoParam p{};
  p.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY;
  p.mfx.CodecId = MFX_CODEC_AVC;
  p.mfx.CodecProfile = MFX_PROFILE_AVC_HIGH;
  p.mfx.GopPicSize = 30;
  p.mfx.RateControlMethod = MFX_RATECONTROL_CQP;
  p.mfx.QPI = p.mfx.QPP = p.mfx.QPB = 24;
  auto &f = p.mfx.FrameInfo;
  f.FourCC = fourcc;
  // The chroma format has to agree with the pixel format: RGB4 has no subsampled chroma and is
  // described as 4:4:4.
  f.ChromaFormat = fourcc == MFX_FOURCC_NV12 ? MFX_CHROMAFORMAT_YUV420 : MFX_CHROMAFORMAT_YUV444;
  // Rounds up to a multiple of 16, the macroblock size: 40 becomes 55 and then 48, while 720 is 45
  // times 16 and stays. The runtime refuses unaligned sizes, as the bad-input test checks.
  f.Width = static_cast<mfxU16>((w + 15) & ~15);
  f.Height = static_cast<mfxU16>((h + 15) & ~15);
  f.CropW = w;
  f.CropH = h;
  f.FrameRateExtN = 60;
  f.FrameRateExtD = 1;
  f.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  return p;
}

// An output bitstream with its storage. bs.Data points into buffer, so whoever resizes buffer must
// set Data and MaxLength again, and a copied object would still write to the original's memory.
struct Bitstream {
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(1 << 20);
  mfxBitstream bs{};
  Bitstream() {
    bs.Data = buffer.data();
    bs.MaxLength = static_cast<mfxU32>(buffer.size());
  }
  // Copies out the bytes written and empties the stream for the next unit. Only the length is
  // cleared, so TimeStamp and FrameType of the last unit can still be read after encode() returns.
  std::vector<std::uint8_t> take() {
    std::vector<std::uint8_t> out(bs.Data + bs.DataOffset, bs.Data + bs.DataOffset + bs.DataLength);
    bs.DataLength = 0;
    return out;
  }
};

class MediaSdk : public Graphics {
 protected:
  // Also called from the middle of a test to put the two adapters back after it has replaced them.
  void SetUp() override {
    Graphics::SetUp();
    sim::Adapter intel;
    intel.description = u"Simulated Intel Adapter";
    intel.vendor_id = 0x8086;
    // These two flags decide which encoder runtime the adapter offers; the default adapter below
    // lacks media_sdk, so no session can open on it.
    intel.nvenc = false;
    intel.media_sdk = true;
    intel.luid = {0x0000D001, 0};
    sim::Adapter nvidia;
    // The order fixes the indices used everywhere below: device(0) is on the NVIDIA adapter and
    // device(1) on the Intel one.
    sim::set_adapters({nvidia, intel});
  }
  void TearDown() override {
    // Members are destroyed only after TearDown, so the device and the allocator table that the
    // session was given still exist while it closes. The pointer is null in tests that never call
    // open().
    if (session_ != nullptr) MFXClose(session_);
    Graphics::TearDown();
  }

  // A session with the Intel adapter's device and the texture table.
  void open() {
    // Index 1 is the Intel adapter. The session accepts only a device of its own adapter, so index
    // 0 would fail at SetHandle.
    dev_ = device(1);
    ASSERT_EQ(MFXInitEx(engine_init(), &session_), MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoCORE_SetHandle(session_, MFX_HANDLE_D3D11_DEVICE, dev_.device.get()), MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoCORE_SetFrameAllocator(session_, &table_.table), MFX_ERR_NONE);
  }

  // Each call registers the texture under a new memory id, and the surface carries only that id;
  // the runtime gets the texture back through table_.
  mfxFrameSurface1 surface(ID3D11Texture2D *t, const mfxFrameInfo &info, mfxU64 time = 0) {
    mfxFrameSurface1 s{};
    s.Info = info;
    s.Data.MemId = table_.add(t);
    s.Data.TimeStamp = time;
    return s;
  }

  Ref<ID3D11Texture2D> nv12_texture(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t> &tight) {
    // The pitch is one byte per pixel, and the chroma rows follow the luma rows at the same pitch.
    // A 64x48 picture is 3072 bytes of luma and 1536 of chroma, 4608 in all.
    D3D11_SUBRESOURCE_DATA data{tight.data(), w, 0};
    return texture(dev_.device.get(), desc(w, h, DXGI_FORMAT_NV12), &data);
  }
  Ref<ID3D11Texture2D> bgra_texture(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t> &bgra) {
    D3D11_SUBRESOURCE_DATA data{bgra.data(), w * 4, 0};
    return texture(dev_.device.get(), desc(w, h), &data);
  }

  // One frame in, its access unit out.
  std::vector<std::uint8_t> encode(mfxFrameSurface1 *s, mfxEncodeCtrl *ctrl = nullptr) {
    mfxSyncPoint sync = nullptr;
    // A null surface asks for a frame the encoder still holds, so the unit returned need not
    // belong to the surface passed in.
    EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session_, ctrl, s, &bits_.bs, &sync), MFX_ERR_NONE);
    // Output counts as complete only once its sync point is done, so the bytes are taken after
    // this call.
    EXPECT_EQ(MFXVideoCORE_SyncOperation(session_, sync, 0), MFX_ERR_NONE);
    return bits_.take();
  }

  DeviceAndContext dev_;
  TextureTable table_;
  // Null until open() succeeds; TearDown closes it. Tests that manage sessions of their own use a
  // local variable and leave this one alone.
  mfxSession session_ = nullptr;
  Bitstream bits_;
};

TEST_F(MediaSdk, SessionsOpenOnlyWhereAnAdapterHasTheRuntime) {
  mfxSession s = nullptr;
  // Replaces the fixture's adapters with a single one that has no media runtime, so there is
  // nothing for a session to open on.
  sim::set_adapters({sim::Adapter{}});
  EXPECT_EQ(MFXInitEx(engine_init(), &s), MFX_ERR_UNSUPPORTED);
  EXPECT_EQ(s, nullptr);
  // The count covers attempts, not successes: the refused call above is already in it.
  EXPECT_EQ(sim::mfx_init_count(), 1u);

  // Brings back the NVIDIA and Intel pair for the rest of the test.
  SetUp();
  auto nvidia = device(0);
  auto intel = device(1);
  ASSERT_EQ(MFXInitEx(engine_init(), &s), MFX_ERR_NONE);
  mfxVersion v{};
  EXPECT_EQ(MFXQueryVersion(s, &v), MFX_ERR_NONE);
  EXPECT_EQ(v.Major, 1);
  EXPECT_EQ(v.Minor, 19);
  // Another adapter's device is refused; the session's own is taken once.
  EXPECT_EQ(MFXVideoCORE_SetHandle(s, MFX_HANDLE_D3D11_DEVICE, nvidia.device.get()), MFX_ERR_INVALID_HANDLE);
  EXPECT_EQ(MFXVideoCORE_SetHandle(s, MFX_HANDLE_D3D11_DEVICE, intel.device.get()), MFX_ERR_NONE);
  EXPECT_EQ(MFXVideoCORE_SetHandle(s, MFX_HANDLE_D3D11_DEVICE, intel.device.get()), MFX_ERR_UNDEFINED_BEHAVIOR);
  ASSERT_EQ(sim::mfx_sessions().size(), 1u);
  // The session was asked for on any hardware, yet it must land on index 1, past the NVIDIA
  // adapter that comes first.
  EXPECT_EQ(sim::mfx_sessions()[0].adapter, std::optional<std::size_t>(1));
  EXPECT_EQ(sim::open_mfx_session_count(), 1u);
  EXPECT_EQ(MFXClose(s), MFX_ERR_NONE);
  EXPECT_EQ(MFXClose(s), MFX_ERR_INVALID_HANDLE);  // stale
  EXPECT_EQ(sim::open_mfx_session_count(), 0u);

  // The version a test sets, and a request above it.
  sim::set_mfx_api_version(1, 6);
  mfxInitParam newer = engine_init();
  // Asks for at least 1.10 from a runtime that is now 1.6, so it is refused; the 1.0 request below
  // is met, and the session reports the runtime's 1.6, not the version requested.
  newer.Version.Minor = 10;
  EXPECT_EQ(MFXInitEx(newer, &s), MFX_ERR_UNSUPPORTED);
  ASSERT_EQ(MFXInitEx(engine_init(), &s), MFX_ERR_NONE);
  EXPECT_EQ(MFXQueryVersion(s, &v), MFX_ERR_NONE);
  EXPECT_EQ(v.Minor, 6);
  EXPECT_EQ(MFXClose(s), MFX_ERR_NONE);
  // Direct3D 9 and software implementations do not exist here.
  mfxInitParam d3d9 = engine_init();
  d3d9.Implementation = MFX_IMPL_HARDWARE_ANY | MFX_IMPL_VIA_D3D9;
  EXPECT_EQ(MFXInitEx(d3d9, &s), MFX_ERR_UNSUPPORTED);
  mfxInitParam software = engine_init();
  software.Implementation = MFX_IMPL_SOFTWARE;
  EXPECT_EQ(MFXInitEx(software, &s), MFX_ERR_UNSUPPORTED);
}

TEST_F(MediaSdk, EncodesNv12AndRgb4TexturesThatDecodeExactly) {
  open();
  const std::uint32_t w = 64, h = 48;
  // Both formats run in one session, so this also covers initializing the encoder again after a
  // close.
  for (mfxU32 fourcc : {MFX_FOURCC_NV12, MFX_FOURCC_RGB4}) {
    SCOPED_TRACE(fourcc == MFX_FOURCC_NV12 ? "NV12" : "RGB4");
    mfxVideoParam p = encode_params(w, h, fourcc);
    ASSERT_EQ(MFXVideoENCODE_Init(session_, &p), MFX_ERR_NONE);
    std::vector<std::vector<std::uint8_t>> expected, units;
    for (std::uint32_t i = 0; i < 3; ++i) {
      Ref<ID3D11Texture2D> t;
      std::vector<std::uint8_t> nv12(std::size_t{w} * h * 3 / 2);
      if (fourcc == MFX_FOURCC_NV12) {
        // Equality is exact although the input is noise and a QP of 24 is asked for, so the
        // simulated encoder has to reproduce every byte; any loss fails the test.
        nv12 = noise(nv12.size(), i);
        t = nv12_texture(w, h, nv12);
      } else {
        const auto bgra = noise(std::size_t{w} * h * 4, i + 10);
        // The expected picture comes from the simulator's own converter, so the test ties the
        // encoder's internal RGB conversion to that function. The destination is given as luma,
        // its pitch, chroma starting at w * h, and the chroma pitch.
        ASSERT_TRUE(sim::bgra_to_nv12({bgra.data(), w * 4, w, h}, {nv12.data(), w, nv12.data() + w * h, w, w, h}));
        t = bgra_texture(w, h, bgra);
      }
      mfxFrameSurface1 s = surface(t.get(), p.mfx.FrameInfo, 1000 + i);
      expected.push_back(nv12);
      units.push_back(encode(&s));
      EXPECT_EQ(bits_.bs.TimeStamp, 1000 + i);
      EXPECT_EQ(bits_.bs.FrameType, i == 0 ? 0xC1 : MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF);
    }
    // The units are decoded together and in order, because the P pictures cannot be decoded
    // without the IDR picture before them.
    EXPECT_EQ(decode(units), expected);
    // Without this close the next pass would fail, since a second Init on a live encoder returns
    // MFX_ERR_UNDEFINED_BEHAVIOR.
    EXPECT_EQ(MFXVideoENCODE_Close(session_), MFX_ERR_NONE);
  }
}

TEST_F(MediaSdk, VppConvertsRgb4ToNv12ForAnEncoderThatRefusesRgb4) {
  open();
  sim::set_mfx_encoder_rgb4(false);
  const std::uint32_t w = 32, h = 32;
  mfxVideoParam p = encode_params(w, h, MFX_FOURCC_RGB4);
  // Query writes its answer into a separate struct, because it zeroes the field it rejects and p
  // must still say RGB4 for the Init below.
  mfxVideoParam answer = p;
  EXPECT_EQ(MFXVideoENCODE_Query(session_, &p, &answer), MFX_ERR_UNSUPPORTED);
  EXPECT_EQ(answer.mfx.FrameInfo.FourCC, 0u);
  EXPECT_EQ(MFXVideoENCODE_Init(session_, &p), MFX_ERR_INVALID_VIDEO_PARAM);

  mfxVideoParam vpp = to_nv12_params(p.mfx.FrameInfo);
  // The runtime fills two requests: index 0 for the processor's input and index 1 for its output.
  mfxFrameAllocRequest requests[2]{};
  ASSERT_EQ(MFXVideoVPP_QueryIOSurf(session_, &vpp, requests), MFX_ERR_NONE);
  EXPECT_EQ(requests[1].Info.FourCC, MFX_FOURCC_NV12);
  EXPECT_NE(requests[1].Type & MFX_MEMTYPE_FROM_VPPOUT, 0);
  ASSERT_EQ(MFXVideoVPP_Init(session_, &vpp), MFX_ERR_NONE);
  // The encoder and the processor live in the same session side by side, the encoder now taking
  // the NV12 that the processor makes.
  mfxVideoParam e = encode_params(w, h);
  ASSERT_EQ(MFXVideoENCODE_Init(session_, &e), MFX_ERR_NONE);

  const auto bgra = noise(std::size_t{w} * h * 4, 5);
  std::vector<std::uint8_t> nv12(std::size_t{w} * h * 3 / 2);
  ASSERT_TRUE(sim::bgra_to_nv12({bgra.data(), w * 4, w, h}, {nv12.data(), w, nv12.data() + w * h, w, w, h}));
  auto in = bgra_texture(w, h, bgra);
  // The processor writes into this texture, so it is created empty and bindable as a render
  // target.
  auto out = texture(dev_.device.get(), desc(w, h, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET));
  // Only the input has a time stamp; the output starts at 0, so the 77 read from it later must
  // have been carried over by the processor.
  mfxFrameSurface1 sin = surface(in.get(), vpp.vpp.In, 77);
  mfxFrameSurface1 sout = surface(out.get(), vpp.vpp.Out);
  mfxSyncPoint sync = nullptr;
  ASSERT_EQ(MFXVideoVPP_RunFrameVPPAsync(session_, &sin, &sout, nullptr, &sync), MFX_ERR_NONE);
  EXPECT_EQ(MFXVideoCORE_SyncOperation(session_, sync, 0), MFX_ERR_NONE);
  EXPECT_EQ(sout.Data.TimeStamp, 77u);
  EXPECT_EQ(read_back(dev_.device.get(), dev_.context.get(), out.get()), nv12);
  // VPP holds nothing: a drain call has nothing to give.
  EXPECT_EQ(MFXVideoVPP_RunFrameVPPAsync(session_, nullptr, &sout, nullptr, &sync), MFX_ERR_MORE_DATA);
  // The processor's output surface goes straight to the encoder under the same memory id, with no
  // copy between the two.
  EXPECT_EQ(decode({encode(&sout)}), std::vector<std::vector<std::uint8_t>>{nv12});
}

// Follows three frames through an encoder made to lag by one. Frame 0 is held, the call with frame
// 1 returns unit 0, the call with frame 2 returns unit 1, and the drain returns unit 2. An armed
// status applies to one call, so the next call to the same entry behaves normally.
TEST_F(MediaSdk, ArmedStatusesBusyHeldFramesAndSyncInExecution) {
  open();
  const std::uint32_t w = 32, h = 32;
  mfxVideoParam p = encode_params(w, h);
  ASSERT_EQ(MFXVideoENCODE_Init(session_, &p), MFX_ERR_NONE);
  std::vector<Ref<ID3D11Texture2D>> textures;
  std::vector<std::vector<std::uint8_t>> expected;
  for (std::uint32_t i = 0; i < 3; ++i) {
    expected.push_back(noise(std::size_t{w} * h * 3 / 2, 20 + i));
    textures.push_back(nv12_texture(w, h, expected.back()));
  }
  std::vector<mfxFrameSurface1> surfaces;
  // The index is the time stamp, which lets the checks below tell whose unit came out of each
  // call.
  for (std::uint32_t i = 0; i < 3; ++i) surfaces.push_back(surface(textures[i].get(), p.mfx.FrameInfo, i));
  std::vector<std::vector<std::uint8_t>> units;
  mfxSyncPoint sync = nullptr;

  // Busy: nothing taken; the same frame again succeeds.
  sim::fail_call("MFXVideoENCODE_EncodeFrameAsync", static_cast<DWORD>(MFX_WRN_DEVICE_BUSY));
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, &surfaces[0], &bits_.bs, &sync), MFX_WRN_DEVICE_BUSY);
  EXPECT_EQ(bits_.bs.DataLength, 0u);
  // Held: the frame is taken without output; the next call hands it out and keeps its own.
  sim::fail_call("MFXVideoENCODE_EncodeFrameAsync", static_cast<DWORD>(MFX_ERR_MORE_DATA));
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, &surfaces[0], &bits_.bs, &sync), MFX_ERR_MORE_DATA);
  ASSERT_EQ(MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, &surfaces[1], &bits_.bs, &sync), MFX_ERR_NONE);
  // In execution: the sync point stays until a later call.
  sim::fail_call("MFXVideoCORE_SyncOperation", static_cast<DWORD>(MFX_WRN_IN_EXECUTION));
  EXPECT_EQ(MFXVideoCORE_SyncOperation(session_, sync, 0), MFX_WRN_IN_EXECUTION);
  EXPECT_EQ(MFXVideoCORE_SyncOperation(session_, sync, 0), MFX_ERR_NONE);
  EXPECT_EQ(MFXVideoCORE_SyncOperation(session_, sync, 0), MFX_ERR_INVALID_HANDLE);  // spent
  EXPECT_EQ(bits_.bs.TimeStamp, 0u);
  units.push_back(bits_.take());
  // Frame 2 goes in and the unit of frame 1 comes out, hence the time stamp of 1 below.
  units.push_back(encode(&surfaces[2]));
  EXPECT_EQ(bits_.bs.TimeStamp, 1u);
  // The drain gives the frame still held, then MFX_ERR_MORE_DATA.
  ASSERT_EQ(MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, nullptr, &bits_.bs, &sync), MFX_ERR_NONE);
  EXPECT_EQ(MFXVideoCORE_SyncOperation(session_, sync, 0), MFX_ERR_NONE);
  EXPECT_EQ(bits_.bs.TimeStamp, 2u);
  units.push_back(bits_.take());
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, nullptr, &bits_.bs, &sync), MFX_ERR_MORE_DATA);
  // Three units that match in order show that the busy call took nothing and that the held frame
  // was neither lost nor repeated.
  EXPECT_EQ(decode(units), expected);
}

TEST_F(MediaSdk, SequenceHeaderFrameInfoAndTheParameterLog) {
  open();
  mfxVideoParam p = encode_params(64, 48);
  mfxExtCodingOption option{};
  option.Header = {MFX_EXTBUFF_CODING_OPTION, sizeof option};
  option.NalHrdConformance = MFX_CODINGOPTION_OFF;
  // The runtime receives pointers to these locals, so the buffer and the array must stay alive for
  // as long as p is passed to calls.
  mfxExtBuffer *attached[] = {&option.Header};
  p.ExtParam = attached;
  p.NumExtParam = 1;
  mfxFrameAllocRequest request{};
  ASSERT_EQ(MFXVideoENCODE_QueryIOSurf(session_, &p, &request), MFX_ERR_NONE);
  EXPECT_EQ(request.NumFrameSuggested, 4);
  ASSERT_EQ(MFXVideoENCODE_Init(session_, &p), MFX_ERR_NONE);

  // The engine's frame-info probe: only the codec and the buffer.
  mfxVideoParam probe{};
  probe.mfx.CodecId = MFX_CODEC_AVC;
  mfxExtAVCEncodedFrameInfo info{};
  info.Header = {MFX_EXTBUFF_ENCODED_FRAME_INFO, sizeof info};
  mfxExtBuffer *probe_ext[] = {&info.Header};
  probe.ExtParam = probe_ext;
  probe.NumExtParam = 1;
  // Warnings are positive and errors negative, so this accepts success with a warning. The same
  // struct is both input and output.
  EXPECT_GE(MFXVideoENCODE_Query(session_, &probe, &probe), MFX_ERR_NONE);

  mfxVideoParam got{};
  std::vector<std::uint8_t> sps(1024), pps(1024);
  mfxExtCodingOptionSPSPPS spspps{};
  spspps.Header = {MFX_EXTBUFF_CODING_OPTION_SPSPPS, sizeof spspps};
  spspps.SPSBuffer = sps.data();
  spspps.PPSBuffer = pps.data();
  // The sizes work both ways: capacity going in, bytes written coming out. That is why they are
  // checked below and why the SPS size has to be set again for the failing call.
  spspps.SPSBufSize = spspps.PPSBufSize = 1024;
  mfxExtBuffer *got_ext[] = {&spspps.Header};
  got.ExtParam = got_ext;
  got.NumExtParam = 1;
  ASSERT_EQ(MFXVideoENCODE_GetVideoParam(session_, &got), MFX_ERR_NONE);
  EXPECT_EQ(got.mfx.FrameInfo.CropW, 64);
  EXPECT_GT(got.mfx.BufferSizeInKB, 0);
  // More than five bytes means a four-byte start code, the NAL header at index 4 and some payload,
  // so the indexing below stays within what was written.
  ASSERT_GT(spspps.SPSBufSize, 5);
  ASSERT_GT(spspps.PPSBufSize, 5);
  // The low five bits of the NAL header are the unit type, 7 for an SPS and 8 for a PPS: 0x67 &
  // 0x1F is 7.
  EXPECT_EQ(sps[4] & 0x1F, 7);  // after the start code: an SPS
  EXPECT_EQ(pps[4] & 0x1F, 8);
  // Only the SPS capacity is made too small; the PPS size still holds the length written before,
  // which fits.
  spspps.SPSBufSize = 2;
  EXPECT_EQ(MFXVideoENCODE_GetVideoParam(session_, &got), MFX_ERR_NOT_ENOUGH_BUFFER);

  // An attached frame-info buffer on the bitstream is filled per frame.
  auto t = nv12_texture(64, 48, noise(64 * 48 * 3 / 2, 1));
  mfxFrameSurface1 s = surface(t.get(), p.mfx.FrameInfo);
  bits_.bs.ExtParam = probe_ext;
  bits_.bs.NumExtParam = 1;
  encode(&s);
  // The report is 26 although encode_params asks for 24, so this field does not echo the requested
  // QP.
  EXPECT_EQ(info.QP, 26);

  // A local copy of the log. The init pointer found below points into it, so the copy must live
  // until the last check.
  const auto sessions = sim::mfx_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const sim::MfxCall *init = nullptr;
  for (const auto &c : sessions[0].calls) {
    if (c.entry == "MFXVideoENCODE_Init") init = &c;
  }
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->as<mfxVideoParam>().mfx.FrameInfo.FrameRateExtN, 60u);
  // The log keeps the attached buffers as well as the parameter struct, so a test can look one up
  // by its id after the call.
  auto kept = init->extension<mfxExtCodingOption>(MFX_EXTBUFF_CODING_OPTION);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->NalHrdConformance, MFX_CODINGOPTION_OFF);
}

// Pictures and encoded frames are the runtime's own memory: taken from the
// heap, frame-sized blocks freed on the engine's short-lived threads would
// stay behind in those threads' arenas.
TEST_F(MediaSdk, FramesAreNotCopiedOntoTheHeap) {
  open();
  // At this size the RGB4 picture is 3686400 bytes and its NV12 form 1382400, both far above the
  // 128 KiB limit checked at the end, so a single copy on the heap would show.
  const std::uint32_t w = 1280, h = 720;
  mfxVideoParam p = encode_params(w, h, MFX_FOURCC_RGB4);
  ASSERT_EQ(MFXVideoENCODE_Init(session_, &p), MFX_ERR_NONE);
  mfxVideoParam vpp = to_nv12_params(p.mfx.FrameInfo);
  ASSERT_EQ(MFXVideoVPP_Init(session_, &vpp), MFX_ERR_NONE);
  auto in = bgra_texture(w, h, noise(std::size_t{w} * h * 4, 3));
  auto out = texture(dev_.device.get(), desc(w, h, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET));
  mfxFrameSurface1 sin = surface(in.get(), p.mfx.FrameInfo);
  mfxFrameSurface1 sout = surface(out.get(), vpp.vpp.Out);
  Bitstream big;
  // The default buffer of 1 MiB is smaller than one NV12 picture of this size. Resizing may move
  // the storage, so Data and MaxLength are set again.
  big.buffer.resize(8 << 20);
  big.bs.Data = big.buffer.data();
  big.bs.MaxLength = static_cast<mfxU32>(big.buffer.size());

  // Reset first and watch second: the textures, noise and output buffer made above are large heap
  // blocks that must not count.
  g_largest_heap_block = 0;
  g_watch_heap = true;
  mfxSyncPoint sync = nullptr;
  // The statuses are stored and checked only after the watch is off, so that nothing but the two
  // runtime calls runs while it is on.
  const mfxStatus encoded = MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, &sin, &big.bs, &sync);
  const mfxStatus converted = MFXVideoVPP_RunFrameVPPAsync(session_, &sin, &sout, nullptr, &sync);
  g_watch_heap = false;
  ASSERT_EQ(encoded, MFX_ERR_NONE);
  ASSERT_EQ(converted, MFX_ERR_NONE);
  // Guards against an empty success: a small unit would pass the heap check without proving
  // anything. It is read with no SyncOperation before it, so it relies on the encoder filling the
  // bitstream during the call.
  EXPECT_GT(big.bs.DataLength, 128u * 1024);  // the frame was large
  EXPECT_LT(g_largest_heap_block.load(), 128u * 1024);
}

TEST_F(MediaSdk, BadInputGetsAStatusAndAFrameStillEncodes) {
  open();
  mfxVideoParam good = encode_params(32, 32);
  mfxSyncPoint sync = nullptr;
  auto t = nv12_texture(32, 32, noise(32 * 32 * 3 / 2, 9));
  mfxFrameSurface1 s = surface(t.get(), good.mfx.FrameInfo);
  auto foreign = device(0);  // the NVIDIA adapter's
  auto other = texture(foreign.device.get(), desc(32, 32, DXGI_FORMAT_NV12));
  // The foreign texture gets a valid id from table_, so the lookup succeeds and the refusal has to
  // come from the runtime's own check of the texture's device.
  mfxFrameSurface1 foreign_surface = surface(other.get(), good.mfx.FrameInfo);
  mfxFrameSurface1 unknown_surface = s;
  // Far beyond the few textures registered, so GetHDL itself fails for this id.
  unknown_surface.Data.MemId = reinterpret_cast<mfxMemId>(std::uintptr_t{999});
  mfxExtBuffer strange{MFX_MAKEFOURCC('?', '?', '?', '?'), sizeof(mfxExtBuffer)};
  mfxExtBuffer *strange_list[] = {&strange};
  // Copies the good parameters and changes them in one respect, so each rejected case has a single
  // cause.
  auto with = [&](auto change) {
    mfxVideoParam p = good;
    change(p);
    return p;
  };
  mfxVideoParam odd = with([](mfxVideoParam &p) { p.mfx.FrameInfo.Width = 40; });
  mfxVideoParam odd_crop = with([](mfxVideoParam &p) { p.mfx.FrameInfo.CropW = 31; });
  mfxVideoParam zero = with([](mfxVideoParam &p) { p.mfx.FrameInfo.Width = p.mfx.FrameInfo.Height = 0; });
  mfxVideoParam profile = with([](mfxVideoParam &p) { p.mfx.CodecProfile = 88; });
  mfxVideoParam hevc = with([](mfxVideoParam &p) { p.mfx.CodecId = MFX_CODEC_HEVC; });
  mfxVideoParam system_memory = with([](mfxVideoParam &p) { p.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY; });
  mfxVideoParam unknown_ext = with([&](mfxVideoParam &p) {
    p.ExtParam = strange_list;
    p.NumExtParam = 1;
  });
  // Claims one attached buffer while ExtParam is still null.
  mfxVideoParam null_ext = with([](mfxVideoParam &p) { p.NumExtParam = 1; });
  int dummy = 0;
  // A non-null pointer that no MFXInitEx returned; the call must answer with a status for it.
  auto *bogus = reinterpret_cast<mfxSession>(&dummy);

  struct Case {
    const char *what;
    mfxStatus got;
    mfxStatus expected;
  };
  // The calls run while the array is being built, in the order written. The cases named before
  // init depend on no earlier entry having initialized the encoder, so a case whose Init succeeds
  // belongs after this array.
  const Case cases[] = {
      {"null session out", MFXInitEx(engine_init(), nullptr), MFX_ERR_NULL_PTR},
      {"foreign session", MFXQueryVersion(bogus, nullptr), MFX_ERR_INVALID_HANDLE},
      {"null version", MFXQueryVersion(session_, nullptr), MFX_ERR_NULL_PTR},
      {"null device", MFXVideoCORE_SetHandle(session_, MFX_HANDLE_D3D11_DEVICE, nullptr), MFX_ERR_NULL_PTR},
      {"other handle type", MFXVideoCORE_SetHandle(session_, MFX_HANDLE_VA_DISPLAY, dev_.device.get()),
       MFX_ERR_UNSUPPORTED},
      {"encode before init", MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, &s, &bits_.bs, &sync),
       MFX_ERR_NOT_INITIALIZED},
      {"reset before init", MFXVideoENCODE_Reset(session_, &good), MFX_ERR_NOT_INITIALIZED},
      {"close before init", MFXVideoENCODE_Close(session_), MFX_ERR_NOT_INITIALIZED},
      {"params before init", MFXVideoENCODE_GetVideoParam(session_, &good), MFX_ERR_NOT_INITIALIZED},
      {"vpp before init", MFXVideoVPP_RunFrameVPPAsync(session_, &s, &s, nullptr, &sync), MFX_ERR_NOT_INITIALIZED},
      {"null init", MFXVideoENCODE_Init(session_, nullptr), MFX_ERR_NULL_PTR},
      {"query without out", MFXVideoENCODE_Query(session_, &good, nullptr), MFX_ERR_NULL_PTR},
      {"width not of 16", MFXVideoENCODE_Init(session_, &odd), MFX_ERR_INVALID_VIDEO_PARAM},
      {"odd crop", MFXVideoENCODE_Init(session_, &odd_crop), MFX_ERR_INVALID_VIDEO_PARAM},
      {"no size", MFXVideoENCODE_Init(session_, &zero), MFX_ERR_INVALID_VIDEO_PARAM},
      {"profile 88", MFXVideoENCODE_Init(session_, &profile), MFX_ERR_INVALID_VIDEO_PARAM},
      {"HEVC", MFXVideoENCODE_Init(session_, &hevc), MFX_ERR_INVALID_VIDEO_PARAM},
      {"system memory", MFXVideoENCODE_Init(session_, &system_memory), MFX_ERR_INVALID_VIDEO_PARAM},
      {"unknown buffer query", MFXVideoENCODE_Query(session_, &unknown_ext, &unknown_ext), MFX_ERR_UNSUPPORTED},
      {"unknown buffer init", MFXVideoENCODE_Init(session_, &unknown_ext), MFX_ERR_INVALID_VIDEO_PARAM},
      {"null buffer list", MFXVideoENCODE_Init(session_, &null_ext), MFX_ERR_NULL_PTR},
      {"null sync point", MFXVideoCORE_SyncOperation(session_, nullptr, 0), MFX_ERR_NULL_PTR},
      {"unknown sync point", MFXVideoCORE_SyncOperation(session_, reinterpret_cast<mfxSyncPoint>(&dummy), 0),
       MFX_ERR_INVALID_HANDLE},
  };
  for (const auto &c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

  ASSERT_EQ(MFXVideoENCODE_Init(session_, &good), MFX_ERR_NONE);
  EXPECT_EQ(MFXVideoENCODE_Init(session_, &good), MFX_ERR_UNDEFINED_BEHAVIOR) << "second init";
  // Once the encoder is initialized the allocator can no longer be replaced, as frames are looked
  // up through it.
  EXPECT_EQ(MFXVideoCORE_SetFrameAllocator(session_, nullptr), MFX_ERR_UNDEFINED_BEHAVIOR) << "allocator in use";
  // A reset may not grow past the size the encoder was initialized with, here 32x32 against 64x64.
  mfxVideoParam larger = encode_params(64, 64);
  EXPECT_EQ(MFXVideoENCODE_Reset(session_, &larger), MFX_ERR_INCOMPATIBLE_VIDEO_PARAM) << "reset beyond the size";
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, &s, nullptr, &sync), MFX_ERR_NULL_PTR);
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, &s, &bits_.bs, nullptr), MFX_ERR_NULL_PTR);
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, &foreign_surface, &bits_.bs, &sync),
            MFX_ERR_INVALID_HANDLE)
      << "another device's texture";
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, &unknown_surface, &bits_.bs, &sync),
            MFX_ERR_INVALID_HANDLE)
      << "a memory id the allocator does not know";
  Bitstream small;
  // Lowers only the declared room; the storage behind it is still 1 MiB.
  small.bs.MaxLength = 16;
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, &s, &small.bs, &sync), MFX_ERR_NOT_ENOUGH_BUFFER);
  // That frame is kept for a call with room, and then a new one.
  EXPECT_EQ(decode({encode(nullptr), encode(&s)}).size(), 2u);
}

}  // namespace
