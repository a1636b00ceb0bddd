// A multiplexer's pipeline through BeginWrite and EndWrite: the topology
// this engine builds is accepted, captured frames come out as H.264 in
// 4-byte length form at the site, sound played into the default endpoint
// comes out as Opus, and the pipeline is released again.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <chrono>
#include <optional>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/AudioInputs.h"
#include "DesktopCapture/CpuFeatures.h"
#include "DesktopCapture/EncoderSelection.h"
#include "DesktopCapture/VideoInputEncoders.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/ExceptionWrap.h"
#include "DesktopCapture/KeyValueRecord.h"
#include "DesktopCapture/MediaFoundationStartup.h"
#include "DesktopCapture/MediaSession.h"
#include "DesktopCapture/Multiplexer.h"
#include "DesktopCapture/Session.h"
#include "DesktopCapture/VideoInputs.h"
#include "DesktopCapture/VideoSampleAllocator.h"
#include "OpusToneCheck.h"
#include "amd_fixture.h"
#include "capture_context_fixture.h"
#include "graphics_fixture.h"
#include "h264_decoder.h"
#include "sim/pixels.h"
#include "sim/machine.h"
#include "sim/mfx.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {
// The test's view of a running multiplexer.
class CMultiplexerRunAccess {
 public:
  // BeginWrite returns once the topology is ready; the source takes frames
  // only after the session reported its start.
  static void WaitUntilStarted(IMultiplexer *multiplexer) {
    auto *native = static_cast<CMultiplexer *>(multiplexer);
    HANDLE started = nullptr;
    {
      CComCritSecLock<CComCriticalSection> lock(native->m_StateLock);
      started = native->m_MediaSessionStartedEvent;
    }
    ASSERT_NE(started, nullptr);
    ASSERT_EQ(WaitForSingleObject(started, INFINITE), WAIT_OBJECT_0);
  }
};
}  // namespace DesktopCapture

using namespace DesktopCapture;
using namespace opus_tone_check;

namespace {

struct Write {
  std::vector<BYTE> bytes;
  ULONG flags = 0;
  LONGLONG time = 0;
  bool repeated = false;  // the sample carries a repeat count above 0
};

// Keeps every OnData and OnError.
class CRecordingSite : public CComObjectRootEx<CComMultiThreadModel>, public IMultiplexerSite {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CRecordingSite, IMultiplexerSite>(this, iid, out);
  }
  HRESULT OnData(IMultiplexer *, SAFEARRAY *data, MultiplexerSiteDataFlag flags, LONGLONG time, LONGLONG,
                 IUnknown *sample) override {
    Write write;
    write.flags = flags;
    write.time = time;
    if (CComQIPtr<IMFSample> frame(sample); frame) {
      UINT32 repeat = 0;
      write.repeated = SUCCEEDED(frame->GetUINT32(MFSampleExtension_RepeatedFrame, &repeat)) && repeat > 0;
    }
    LONG upper = -1;
    SafeArrayGetUBound(data, 1, &upper);
    void *bytes = nullptr;
    if (upper >= 0 && SUCCEEDED(SafeArrayAccessData(data, &bytes))) {
      write.bytes.assign(static_cast<BYTE *>(bytes), static_cast<BYTE *>(bytes) + upper + 1);
      SafeArrayUnaccessData(data);
    }
    std::lock_guard lock(mutex_);
    writes_.push_back(std::move(write));
    changed_.notify_all();
    return S_OK;
  }
  // The audio sink's writes, in order.
  HRESULT OnBytes(IMultiplexer *, SAFEARRAY *data) override {
    std::vector<BYTE> bytes;
    LONG upper = -1;
    SafeArrayGetUBound(data, 1, &upper);
    void *raw = nullptr;
    if (upper >= 0 && SUCCEEDED(SafeArrayAccessData(data, &raw))) {
      bytes.assign(static_cast<BYTE *>(raw), static_cast<BYTE *>(raw) + upper + 1);
      SafeArrayUnaccessData(data);
    }
    std::lock_guard lock(mutex_);
    byte_writes_.push_back(std::move(bytes));
    changed_.notify_all();
    return S_OK;
  }
  HRESULT OnError(IMultiplexer *, IUnknown *error) override {
    // Kept as text, so that a failing test says what the pipeline reported.
    std::string text = "error";
    if (CComQIPtr<IExceptionWrap> wrap(error); wrap) {
      HRESULT hr = S_OK;
      wrap->get_Result(&hr);
      CComBSTR description;
      wrap->get_Description(&description);
      char code[16];
      std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
      text = code;
      text += ' ';
      for (const char16_t *c = description.m_str; c && *c; ++c) text += *c < 128 ? static_cast<char>(*c) : '?';
    }
    std::lock_guard lock(mutex_);
    ++errors_;
    error_texts_ += text + "\n";
    changed_.notify_all();
    return S_OK;
  }
  std::string ErrorTexts() {
    std::lock_guard lock(mutex_);
    return error_texts_;
  }
  HRESULT OnPointer(IMultiplexer *, UINT32, UINT32, SAFEARRAY *, UINT32, UINT32, std::int32_t, std::int32_t,
                    VARIANT_BOOL, std::int32_t, std::int32_t) override {
    return S_OK;
  }

  // The writes once there are at least `count` (the wait's limit is only a
  // safety net).
  std::vector<Write> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return writes_.size() >= count || errors_ > 0; });
    return writes_;
  }
  int Errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  // The OnBytes writes once there are at least `count` (the limit only a
  // safety net).
  std::vector<std::vector<BYTE>> WaitForBytes(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return byte_writes_.size() >= count || errors_ > 0; });
    return byte_writes_;
  }

 protected:
  virtual ~CRecordingSite() = default;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Write> writes_;
  std::vector<std::vector<BYTE>> byte_writes_;
  int errors_ = 0;
  std::string error_texts_;
};

// The NAL unit types of a 4-byte length-prefixed buffer; empty when the
// lengths do not add up to the buffer.
std::vector<int> NalTypes(const std::vector<BYTE> &bytes) {
  std::vector<int> types;
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    const std::size_t length = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                               (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (length == 0 || at + 4 + length > bytes.size()) return {};
    types.push_back(bytes[at + 4] & 0x1F);
    at += 4 + length;
  }
  if (at != bytes.size()) return {};
  return types;
}

class MultiplexerRun : public GraphicsEngine {
 protected:
  void SetUp() override {
    GraphicsEngine::SetUp();
    sim::set_monitors({{.rect = {0, 0, 320, 240}, .primary = true}});
    ASSERT_EQ(media_.Startup(), S_OK);
    MakeContext();
  }
  // The primary input's cross-adapter NVENC entry, after the cross-adapter
  // probe set its mode, as the multiplexer's encoder.
  void PutProbedCrossAdapterEntry(UINT32 expected_mode) {
    CComObject<CVideoInputs> *made = nullptr;
    ASSERT_EQ(CVideoInputs::CreateInstance(&made), S_OK);
    CComPtr<IVideoInputs> inputs(made);
    CComPtr<IVideoInput> input;
    ASSERT_EQ(inputs->get_Primary(&input), S_OK);
    CComPtr<IVideoInputEncoders> encoders;
    ASSERT_EQ(input->get_Encoders(&encoders), S_OK);
    // The probe's waits for the transform's events end after 200 ms of tick
    // count; the manual clock holds the count, so that no load can end them.
    sim::set_manual_clock(true);
    const HRESULT probed = static_cast<CComObject<CVideoInputEncoders> *>(encoders.p)->ProbeCrossAdapter();
    sim::set_manual_clock(false);
    ASSERT_EQ(probed, S_OK);
    VARIANT second;
    VariantInit(&second);
    second.vt = VT_I4;
    second.lVal = 1;
    CComPtr<IVideoInputEncoder> entry;
    ASSERT_EQ(encoders->get_Item(second, &entry), S_OK);
    const VideoEncoderItem record = GetEncoderRecord(entry);
    ASSERT_TRUE(record.IsCrossAdapter());
    EXPECT_EQ(record.cross_adapter_mode, expected_mode);
    ASSERT_EQ(multiplexer_->put_VideoInputEncoder(entry), S_OK);
  }
  void MakeContext() {
    if (context_) context_->Shutdown();
    context_.Release();
    multiplexer_.Release();
    MakeCaptureContext(context_);
    if (!site_) {
      CComObject<CRecordingSite> *site = nullptr;
      ASSERT_EQ(CComObject<CRecordingSite>::CreateInstance(&site), S_OK);
      site_ = site;
    }
    ASSERT_EQ(CMultiplexer::CreateInstance(nullptr, IID_IMultiplexer, reinterpret_cast<void **>(&multiplexer_)), S_OK);
  }
  void TearDown() override {
    multiplexer_.Release();
    site_.Release();
    if (context_) context_->Shutdown();
    context_.Release();
    media_.Reset();
    SetCpuidForTesting({});
    GraphicsEngine::TearDown();
  }

  void Set(const char16_t *name, LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    CComBSTR text(name);
    ASSERT_EQ(multiplexer_->SetProperty(text, v), S_OK);
  }
  void Set(const char16_t *name, const char16_t *value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(value);
    CComBSTR text(name);
    ASSERT_EQ(multiplexer_->SetProperty(text, v), S_OK);
    VariantClear(&v);
  }

  // Frame `number`: coloured 16 x 16 blocks whose colours depend on the
  // number, so every frame differs everywhere.
  static std::vector<UINT32> Drawn(int number) {
    std::vector<UINT32> pixels(kWidth * kHeight);
    for (UINT y = 0; y < kHeight; ++y) {
      for (UINT x = 0; x < kWidth; ++x) {
        const UINT block = (x / 16) + (y / 16) * 20;
        const UINT32 r = (block * 7 + number * 40) & 0xFF, g = (block * 13 + number * 17) & 0xFF,
                     b = (number * 90 + y) & 0xFF;
        pixels[y * kWidth + x] = 0xFF000000u | (r << 16) | (g << 8) | b;
      }
    }
    return pixels;
  }
  // What the video hardware makes of a drawn frame: scaled (bilinear) when
  // the size differs, converted to NV12.
  static std::vector<std::uint8_t> ReferenceNv12(const std::vector<UINT32> &bgra, UINT width = kWidth,
                                                 UINT height = kHeight) {
    std::vector<UINT32> scaled = bgra;
    if (width != kWidth || height != kHeight) {
      scaled.assign(std::size_t{width} * height, 0);
      EXPECT_TRUE(sim::scale_bilinear({reinterpret_cast<const std::uint8_t *>(bgra.data()), kWidth * 4, kWidth, kHeight},
                                      {reinterpret_cast<std::uint8_t *>(scaled.data()), width * 4, width, height}));
    }
    std::vector<std::uint8_t> y(std::size_t{width} * height), uv(std::size_t{width} * height / 2);
    EXPECT_TRUE(sim::bgra_to_nv12({reinterpret_cast<const std::uint8_t *>(scaled.data()), width * 4, width, height},
                                  {y.data(), width, uv.data(), width, width, height}));
    y.insert(y.end(), uv.begin(), uv.end());
    return y;
  }

  // A captured frame: a B8G8R8A8 texture of the context's consumer device.
  CComPtr<IMFSample> Frame(int number) {
    const std::vector<UINT32> pixels = Drawn(number);
    const D3D11_TEXTURE2D_DESC desc{kWidth, kHeight, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                                    D3D11_BIND_SHADER_RESOURCE, 0, 0};
    const D3D11_SUBRESOURCE_DATA data{pixels.data(), kWidth * 4, 0};
    CComPtr<ID3D11Texture2D> texture;
    EXPECT_EQ(context_->consumer_device->CreateTexture2D(&desc, &data, &texture), S_OK);
    CComPtr<IMFSample> sample;
    EXPECT_EQ(MFCreateSample(&sample), S_OK);
    CComPtr<IMFMediaBuffer> buffer;
    CreateTextureMediaBuffer(sample, buffer, texture);
    sample->SetSampleTime(number * 333'333LL);
    sample->SetSampleDuration(333'333);
    return sample;
  }

  // The raw stream at a constant 1.5 Mbit/s with an infinite GOP, as the
  // encoder runs below take it.
  void SetRawConstantRate() {
    Set(u"VideoMode", u"Raw");
    Set(u"FrameRateTransformTimerMode", 1);
    Set(u"AVEncMPVGOPSize", -1);
    Set(u"AVEncCommonRateControlMode", u"CBR");
    Set(u"AVEncCommonMeanBitRate", 1500000);
  }
  // Begins writing and hands in `frames` drawn frames, each after the
  // previous one's write arrived (`before` runs ahead of each); the writes.
  std::vector<Write> WriteDrawnFrames(int frames, const std::function<void(int)> &before = nullptr);
  // The writes decode, by an independent decoder, to the drawn frames at
  // width x height, in order and every one (a repeated write may show the
  // frame before again); the first is a timed key frame, the site saw no error.
  void ExpectTheDrawnFrames(const std::vector<Write> &writes, int frames, UINT width = kWidth, UINT height = kHeight,
                            bool hevc = false);

  static constexpr UINT kWidth = 320;
  static constexpr UINT kHeight = 240;
  CMediaFoundationStartup media_;
  CComPtr<CComObject<CSession::CContext>> context_;
  CComPtr<CComObject<CRecordingSite>> site_;
  CComPtr<IMultiplexer> multiplexer_;
};

TEST_F(MultiplexerRun, CapturedFramesReachTheSiteAsH264) {
  ASSERT_EQ(multiplexer_->InitializeSite(static_cast<ISessionContext *>(context_.p), nullptr, site_), S_OK);
  Set(u"VideoMode", u"Raw");
  Set(u"FrameRateTransformTimerMode", 1);
  Set(u"AVEncMPVGOPSize", -1);
  ASSERT_EQ(multiplexer_->BeginWrite(), S_OK);
  CMultiplexerRunAccess::WaitUntilStarted(multiplexer_);
  auto *native = static_cast<CMultiplexer *>(multiplexer_.p);
  native->NotifyFrame(Frame(0));
  const std::vector<Write> first = site_->WaitFor(1);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].flags, 3u) << "the first write is a timed key frame";
  const std::vector<int> types = NalTypes(first[0].bytes);
  ASSERT_FALSE(types.empty()) << "4-byte lengths that add up";
  const auto at = [&](int type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  ASSERT_LT(at(5), static_cast<long>(types.size())) << "an IDR slice";
  EXPECT_LT(at(7), at(5)) << "SPS before the first IDR";
  EXPECT_LT(at(8), at(5)) << "PPS before the first IDR";
  // Each frame after the previous one's write: a frame still waiting when a
  // newer one comes is replaced by it, as the frame-rate stage does.
  native->NotifyFrame(Frame(1));
  ASSERT_GE(site_->WaitFor(2).size(), 2u);
  native->NotifyFrame(Frame(2));
  const std::vector<Write> later = site_->WaitFor(3);
  EXPECT_GE(later.size(), 3u);
  EXPECT_EQ(site_->Errors(), 0) << site_->ErrorTexts();
  EXPECT_EQ(multiplexer_->EndWrite(), S_OK);
  EXPECT_EQ(multiplexer_->Terminate(), S_OK);
}

// A run without frames: the media session starts and stops, and every
// object of the pipeline (source, sink and their streams) is gone after.
TEST_F(MultiplexerRun, StartAndStopReleasesThePipeline) {
  ASSERT_EQ(multiplexer_->InitializeSite(static_cast<ISessionContext *>(context_.p), nullptr, site_), S_OK);
  Set(u"VideoMode", u"Raw");
  Set(u"FrameRateTransformTimerMode", 1);
  ASSERT_EQ(multiplexer_->BeginWrite(), S_OK);
  EXPECT_EQ(multiplexer_->EndWrite(), S_OK);
  // The fixture checks that no engine object outlives the test.
}

// Access units in Annex B form from the site's length-prefixed writes.
std::vector<std::vector<std::uint8_t>> AnnexB(const std::vector<Write> &writes) {
  std::vector<std::vector<std::uint8_t>> units;
  for (const Write &write : writes) {
    std::vector<std::uint8_t> unit;
    std::size_t at = 0;
    while (at + 4 <= write.bytes.size()) {
      const std::size_t length = (std::size_t{write.bytes[at]} << 24) | (std::size_t{write.bytes[at + 1]} << 16) |
                                 (std::size_t{write.bytes[at + 2]} << 8) | write.bytes[at + 3];
      unit.insert(unit.end(), {0, 0, 0, 1});
      unit.insert(unit.end(), write.bytes.begin() + static_cast<long>(at + 4),
                  write.bytes.begin() + static_cast<long>(std::min(at + 4 + length, write.bytes.size())));
      at += 4 + length;
    }
    units.push_back(unit);
  }
  return units;
}

std::vector<Write> MultiplexerRun::WriteDrawnFrames(int frames, const std::function<void(int)> &before) {
  if (const HRESULT began = multiplexer_->BeginWrite(); FAILED(began)) {
    CStringW description;
    GetThreadErrorDescription(description);
    const std::u16string text(description.GetString());
    ADD_FAILURE() << std::hex << began << " " << std::string(text.begin(), text.end());
    return {};
  }
  CMultiplexerRunAccess::WaitUntilStarted(multiplexer_);
  auto *native = static_cast<CMultiplexer *>(multiplexer_.p);
  for (int i = 0; i < frames; ++i) {
    if (before) before(i);
    native->NotifyFrame(Frame(i));
    if (site_->WaitFor(static_cast<std::size_t>(i) + 1).size() < static_cast<std::size_t>(i) + 1) {
      ADD_FAILURE() << "no write for frame " << i;
      break;
    }
  }
  EXPECT_EQ(multiplexer_->EndWrite(), S_OK);
  return site_->WaitFor(static_cast<std::size_t>(frames));
}

void MultiplexerRun::ExpectTheDrawnFrames(const std::vector<Write> &writes, int frames, UINT width, UINT height,
                                          bool hevc) {
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes[0].flags, 3u) << "the first write is a timed key frame";
  EXPECT_EQ(site_->Errors(), 0) << site_->ErrorTexts();
  // The raw sink writes HEVC as it comes (Annex B), H.264 with 4-byte lengths.
  std::vector<std::vector<std::uint8_t>> units;
  for (const Write &write : writes) units.push_back(write.bytes);
  const codec_test::Decoded decoded = hevc ? codec_test::decode_hevc(units) : codec_test::decode_h264(AnnexB(writes));
  EXPECT_TRUE(decoded.complaints.empty()) << (decoded.complaints.empty() ? "" : decoded.complaints.front());
  ASSERT_EQ(decoded.pictures.size(), writes.size());
  const auto expected = [&](std::size_t frame) { return ReferenceNv12(Drawn(static_cast<int>(frame)), width, height); };
  std::size_t next = 0;  // the next drawn frame expected
  for (std::size_t i = 0; i < decoded.pictures.size(); ++i) {
    const codec_test::DecodedPicture &p = decoded.pictures[i];
    ASSERT_EQ(p.width, static_cast<int>(width));
    ASSERT_EQ(p.height, static_cast<int>(height));
    std::vector<std::uint8_t> got = p.y;
    for (std::size_t k = 0; k < p.u.size(); ++k) {
      got.push_back(p.u[k]);
      got.push_back(p.v[k]);
    }
    if (writes[i].repeated && next > 0 && got == expected(next - 1)) continue;
    ASSERT_LT(next, static_cast<std::size_t>(frames)) << "picture " << i;
    EXPECT_TRUE(got == expected(next)) << "picture " << i << " is frame " << next;
    ++next;
  }
  EXPECT_EQ(next, static_cast<std::size_t>(frames)) << "every drawn frame was decoded";
}

// Marks a case that hands the multiplexer the probed cross-adapter entry.
constexpr const char16_t *kProbedEntry = u"probed";

// Thirty distinct frames, each drawn after the previous one's write arrived,
// decoded by an independent decoder back to exactly the frames drawn (the
// simulated encoders are lossless), in order, on every road to the encoder.
TEST_F(MultiplexerRun, DrawnFramesDecodeExactly) {
  struct Case {
    const char *what;
    bool second_adapter;
    std::vector<std::pair<const char16_t *, LONG>> properties;
    const char16_t *encoder;  // put_Encoder text; null: the first entry
    int nvenc_adapter;        // the adapter NVENC encodes on; -1: not NVENC
    UINT scaled_width = kWidth;
    UINT scaled_height = kHeight;
    bool change_bitrate = false;  // a new mean bitrate half-way through
    bool direct3d12 = true;       // false: a machine without "d3d12.dll"
  } cases[] = {
      {"NVENC takes the captured frames", false, {}, nullptr, 0},
      {"the video processor converts first", false, {{u"Nv12ConversionMode", 2}}, nullptr, 0},
      {"the software encoder", false, {{u"SoftwareEncoderMode", 4}}, nullptr, -1},
      // The cross-adapter probe finds no Direct3D 12 (mode 1): the CPU copy,
      // its path from the processor.
      {"NVENC on the second adapter, CPU copy", true, {}, u"{4E498B6F-7DCA-403E-A523-912A73943341}\n0.0x0000D001", 1,
       kWidth, kHeight, false, false},
      // The probed entry itself, given to the multiplexer: without Direct3D 12
      // it was probed to mode 1 (the CPU copy again), with it to mode 2, which
      // runs the Direct3D 12 copy (copy mode 100).
      {"the probed entry without Direct3D 12", true, {}, kProbedEntry, 1, kWidth, kHeight, false, false},
      {"the probed entry, Direct3D 12 copy", true, {{u"KeyValueSeiMessageMode", 2}}, kProbedEntry, 1},
      {"scaled by the video processor", false, {{u"ScaleWidth", 160}, {u"ScaleHeight", 120}}, nullptr, 0, 160, 120},
      {"the bitrate changes while running", false, {}, nullptr, 0, kWidth, kHeight, true},
  };
  constexpr int kFrames = 30;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.second_adapter) {
      sim::Adapter second = sim::default_adapter();
      second.description = u"Simulated Second Adapter";
      second.luid = {0x0000D001, 0};
      second.instance_id = "PCI\\VEN_10DE&DEV_2489&SUBSYS_00000000&REV_A1\\4&0&0&0010";
      sim::set_adapters({sim::default_adapter(), second});
      sim::set_monitors({{.rect = {0, 0, 320, 240}, .primary = true, .adapter = 0}});
      if (!c.direct3d12) sim::remove_module("d3d12");
      MakeContext();
      SetCpuidForTesting([](std::uint32_t leaf) {  // SSE4.1 only: copy mode 3
        return leaf == 0 ? CpuidRegisters{7, 0, 0, 0} : leaf == 1 ? CpuidRegisters{0, 0, 1u << 19, 0} : CpuidRegisters{};
      });
    }
    ASSERT_EQ(multiplexer_->InitializeSite(static_cast<ISessionContext *>(context_.p), nullptr, site_), S_OK);
    SetRawConstantRate();
    for (const auto &[name, value] : c.properties) Set(name, value);
    if (c.encoder == kProbedEntry) {
      PutProbedCrossAdapterEntry(c.direct3d12 ? 2u : 1u);
    } else if (c.encoder != nullptr) {
      CComBSTR text(c.encoder);
      ASSERT_EQ(multiplexer_->put_Encoder(text), S_OK);
    }
    const std::vector<Write> writes = WriteDrawnFrames(kFrames, [&](int i) {
      if (c.change_bitrate && i == kFrames / 2) Set(u"AVEncCommonMeanBitRate", 800000);
    });
    for (std::size_t i = 1; i < writes.size(); ++i) EXPECT_GE(writes[i].time, writes[i - 1].time) << i;
    ExpectTheDrawnFrames(writes, kFrames, c.scaled_width, c.scaled_height);

    // The encoder that ran (the discovery's probes open sessions too, but
    // only the pipeline's initialises one), with the rate settings asked.
    int initialised = -1;
    std::optional<NV_ENC_CONFIG> config;
    std::vector<std::uint32_t> reconfigured;  // the bitrates of reconfigurations
    for (const sim::NvencEncoder &encoder : sim::nvenc_encoders()) {
      for (const sim::NvencCall &call : encoder.calls) {
        if (call.entry == "nvEncInitializeEncoder" && call.config) {
          initialised = static_cast<int>(encoder.adapter);
          config = call.config;
        }
        if (call.entry == "nvEncReconfigureEncoder" && call.config) {
          reconfigured.push_back(call.config->rcParams.averageBitRate);
        }
      }
    }
    if (c.change_bitrate) {
      EXPECT_EQ(reconfigured, std::vector<std::uint32_t>{800000u});
    } else {
      EXPECT_TRUE(reconfigured.empty());
    }
    EXPECT_EQ(initialised, c.nvenc_adapter);
    // Every frame's source copy signals a shared fence (the probe's frame one
    // more); the CPU copy none.
    std::size_t shared_signals = 0;
    for (const sim::D3d12Signal &signal : sim::d3d12_signals()) shared_signals += signal.shared_fence ? 1 : 0;
    if (c.second_adapter && c.direct3d12) {
      EXPECT_GE(shared_signals, static_cast<std::size_t>(kFrames));
    } else {
      EXPECT_EQ(shared_signals, 0u);
    }
    if (config) {
      EXPECT_EQ(config->rcParams.rateControlMode, NV_ENC_PARAMS_RC_CBR);
      EXPECT_EQ(config->rcParams.averageBitRate, 1500000u);
      EXPECT_EQ(config->gopLength, 0xFFFFFFFFu) << "infinite GOP";
    }
    multiplexer_->Terminate();
  }
}

// The same road on an AMD adapter: the discovery picks the engine's AMD
// transform, which takes the captured textures; the drawn frames decode
// exactly, and the encoder ran with the rate settings asked.
TEST_F(MultiplexerRun, DrawnFramesDecodeExactlyOnAnAmdAdapter) {
  sim::Adapter amd = AmdAdapter();
  amd.luid = sim::default_adapter().luid;  // where the capture context looks
  sim::set_adapters({amd});
  sim::set_monitors({{.rect = {0, 0, 320, 240}, .primary = true, .adapter = 0}});
  MakeContext();
  ASSERT_EQ(multiplexer_->InitializeSite(static_cast<ISessionContext *>(context_.p), nullptr, site_), S_OK);
  SetRawConstantRate();
  constexpr int kFrames = 30;
  ExpectTheDrawnFrames(WriteDrawnFrames(kFrames), kFrames);
  // The pipeline's components (every new output type starts over on a new
  // one; the probe's is never initialised).
  std::size_t initialised = 0;
  for (const sim::AmfComponentRecord &record : sim::amf_components()) {
    for (const sim::AmfCall &call : record.calls) {
      if (call.call == "Init" && call.result == amf::AMF_OK) ++initialised;
    }
  }
  EXPECT_GE(initialised, 1u);
  EXPECT_EQ(LastComponentCalls("Init").size(), 1u);
  EXPECT_EQ(LastSetting("TargetBitrate"), 1500000);
  EXPECT_EQ(LastSetting("IDRPeriod"), 0);
  EXPECT_EQ(LastSetting("RateControlMethod"), 3);
  EXPECT_TRUE(sim::nvenc_encoders().empty());
  multiplexer_->Terminate();
}

// An engine HEVC encoder asked for by its class identifier, where the
// adapter's runtime offers HEVC: the raw stream (Annex B, VPS, SPS and PPS
// before the first IDR) decodes exactly to the drawn frames, and the
// encoder ran with the rate settings asked (group size 0 on AMD: its
// latency-constrained method 1).
TEST_F(MultiplexerRun, DrawnFramesDecodeExactlyWithAnHevcEncoder) {
  const struct {
    const char *what;
    bool amd;
    const char16_t *class_identifier;
  } cases[] = {
      {"NVIDIA HEVC", false, u"{0F81CAE9-76E1-489C-B3FA-8EEE6B569B91}"},
      {"AMD HEVC", true, u"{FF6ADD25-9F92-40F0-A6B8-F48D5E427D25}"},
  };
  constexpr int kFrames = 20;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.amd) {
      sim::Adapter amd = AmdAdapter();
      amd.luid = sim::default_adapter().luid;  // where the capture context looks
      sim::set_adapters({amd});
      sim::set_monitors({{.rect = {0, 0, 320, 240}, .primary = true, .adapter = 0}});
      sim::AmfEncoderBehaviour behaviour;
      behaviour.hevc = true;
      sim::set_amf_encoder_behaviour(behaviour);
      MakeContext();
    } else {
      sim::set_nvenc_adapter(0, sim::hevc_nvenc_adapter());
    }
    ASSERT_EQ(multiplexer_->InitializeSite(static_cast<ISessionContext *>(context_.p), nullptr, site_), S_OK);
    SetRawConstantRate();
    const CStringW encoder =
        CStringW(c.class_identifier) + CStringW(u"\n") + FormatAdapterLuid(sim::default_adapter().luid);
    CComBSTR text(encoder.GetString());
    ASSERT_EQ(multiplexer_->put_Encoder(text), S_OK);
    ExpectTheDrawnFrames(WriteDrawnFrames(kFrames), kFrames, kWidth, kHeight, true);
    if (c.amd) {
      ASSERT_FALSE(sim::amf_components().empty());
      EXPECT_EQ(sim::amf_components().back().id, "AMFVideoEncoderHW_HEVC");
      EXPECT_EQ(LastComponentCalls("Init").size(), 1u);
      EXPECT_EQ(LastSetting("HevcTargetBitrate"), 1500000);
      EXPECT_EQ(LastSetting("HevcGOPSize"), 0);
      EXPECT_EQ(LastSetting("HevcRateControlMethod"), 1);
    } else {
      std::optional<NV_ENC_INITIALIZE_PARAMS> init;
      std::optional<NV_ENC_CONFIG> config;
      for (const sim::NvencEncoder &e : sim::nvenc_encoders()) {
        for (const sim::NvencCall &call : e.calls) {
          if (call.entry == "nvEncInitializeEncoder" && call.config) {
            init = call.as<NV_ENC_INITIALIZE_PARAMS>();
            config = call.config;
          }
        }
      }
      ASSERT_TRUE(init.has_value());
      EXPECT_TRUE(init->encodeGUID == NV_ENC_CODEC_HEVC_GUID);
      EXPECT_EQ(config->rcParams.rateControlMode, NV_ENC_PARAMS_RC_VBR);
      EXPECT_EQ(config->rcParams.averageBitRate, 1500000u);
      EXPECT_EQ(config->gopLength, 0xFFFFFFFFu) << "infinite GOP";
    }
    multiplexer_->Terminate();
  }
}

// The same run on an Intel adapter: the discovery's Intel probe gives the
// engine's Intel transform, whose encoder refuses RGB4 here, so the captured
// ARGB32 frames go through the runtime's VPP.
TEST_F(MultiplexerRun, DrawnFramesDecodeExactlyOnAnIntelAdapter) {
  sim::Adapter intel = sim::default_adapter();
  intel.description = u"Simulated Intel Adapter";
  intel.vendor_id = 0x8086;
  intel.nvenc = false;
  intel.media_sdk = true;
  intel.instance_id = "PCI\\VEN_8086&DEV_4680&SUBSYS_00000000&REV_0C\\3&0&0&0010";
  sim::set_adapters({intel});
  sim::set_mfx_encoder_rgb4(false);
  MakeContext();
  ASSERT_EQ(multiplexer_->InitializeSite(static_cast<ISessionContext *>(context_.p), nullptr, site_), S_OK);
  SetRawConstantRate();
  constexpr int kFrames = 20;
  ExpectTheDrawnFrames(WriteDrawnFrames(kFrames), kFrames);
  // The pipeline's encoder ran on the runtime: VPP converted, ENCODE took NV12
  // at the asked rate.
  bool converted = false;
  std::optional<mfxVideoParam> init;
  for (const sim::MfxSession &session : sim::mfx_sessions()) {
    for (const sim::MfxCall &call : session.calls) {
      converted = converted || (call.entry == "MFXVideoVPP_RunFrameVPPAsync" && call.status == MFX_ERR_NONE);
      if (call.entry == "MFXVideoENCODE_Init" && call.status == MFX_ERR_NONE) init = call.as<mfxVideoParam>();
    }
  }
  EXPECT_TRUE(converted);
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->mfx.FrameInfo.FourCC, MFX_FOURCC_NV12);
  EXPECT_EQ(init->mfx.RateControlMethod, MFX_RATECONTROL_VBR);
  EXPECT_EQ(init->mfx.TargetKbps, 1500);
  EXPECT_EQ(init->mfx.GopPicSize, 0xFFFF);
  multiplexer_->Terminate();
}

// The multiplexer's NVENC profile and preset identifiers (GUID texts) reach
// the encoder's initialisation; a text that is no GUID fails the start, and
// no encoder is initialised.
TEST_F(MultiplexerRun, NvencIdentifiersReachTheEncoderAndNonGuidsFailTheStart) {
  // NVENC's low-latency high-quality preset, offered beside the default one.
  constexpr GUID kLowLatencyHq = {0xC5F733B9, 0xEA97, 0x4CF9, {0xBE, 0xC2, 0xBF, 0x78, 0xA7, 0x4F, 0xD1, 0x05}};
  struct Case {
    const char *what;
    const char16_t *profile;  // null: not set
    const char16_t *preset;
    HRESULT begin;
  } cases[] = {
      {"both identifiers", u"{E7CBC309-4F7A-4B89-AF2A-D537C92BE310}", u"{C5F733B9-EA97-4CF9-BEC2-BF78A74FD105}", S_OK},
      {"a profile by name", u"High", nullptr, E_INVALIDARG},
      {"a preset without braces", u"{E7CBC309-4F7A-4B89-AF2A-D537C92BE310}", u"C5F733B9-EA97-4CF9-BEC2-BF78A74FD105",
       E_INVALIDARG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    sim::NvencAdapter offer = sim::default_nvenc_adapter();
    offer.presets.push_back({kLowLatencyHq, NV_ENC_PARAMS_RC_CBR});
    sim::set_nvenc_adapter(0, offer);
    ASSERT_EQ(multiplexer_->InitializeSite(static_cast<ISessionContext *>(context_.p), nullptr, site_), S_OK);
    Set(u"VideoMode", u"Raw");
    Set(u"FrameRateTransformTimerMode", 1);
    if (c.profile != nullptr) Set(u"MF_MT_NV_ProfileIdentifier", c.profile);
    if (c.preset != nullptr) Set(u"MF_MT_NV_PresetIdentifier", c.preset);
    ASSERT_EQ(multiplexer_->BeginWrite(), c.begin);
    if (SUCCEEDED(c.begin)) {
      CMultiplexerRunAccess::WaitUntilStarted(multiplexer_);
      static_cast<CMultiplexer *>(multiplexer_.p)->NotifyFrame(Frame(0));
      EXPECT_FALSE(site_->WaitFor(1).empty());
      EXPECT_EQ(site_->Errors(), 0) << site_->ErrorTexts();
    }
    EXPECT_EQ(multiplexer_->EndWrite(), SUCCEEDED(c.begin) ? S_OK : S_FALSE);

    std::vector<std::pair<GUID, GUID>> initialised;  // preset, profile
    for (const sim::NvencEncoder &encoder : sim::nvenc_encoders()) {
      for (const sim::NvencCall &call : encoder.calls) {
        if (call.entry != "nvEncInitializeEncoder" || !call.config) continue;
        initialised.emplace_back(call.as<NV_ENC_INITIALIZE_PARAMS>().presetGUID, call.config->profileGUID);
      }
    }
    if (SUCCEEDED(c.begin)) {
      // The pipeline may initialise its encoder again when the types settle:
      // every initialisation has them.
      ASSERT_FALSE(initialised.empty());
      for (const auto &[preset, profile] : initialised) {
        EXPECT_TRUE(preset == kLowLatencyHq) << "the preset asked for";
        EXPECT_TRUE(profile == NV_ENC_H264_PROFILE_HIGH_GUID) << "the profile asked for";
      }
    } else {
      EXPECT_TRUE(initialised.empty()) << "no encoder was configured for the refused start";
      EXPECT_EQ(sim::open_nvenc_encoder_count(), 0u);
    }
    multiplexer_->Terminate();
  }
}

// What the capture bridge does when a capture session starts and stops: the
// multiplexer is bound to the run's context and started, and stopped again.
class CStartingSite : public CComObjectRootEx<CComMultiThreadModelNoCS>, public ISessionSite {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CStartingSite, ISessionSite>(this, iid, out);
  }
  HRESULT OnCaptureStarted(ISession *, ISessionContext *context) override {
    HRESULT hr = multiplexer->InitializeSite(context, nullptr, output);
    for (const auto &[name, value] : properties) {
      if (SUCCEEDED(hr)) {
        CComBSTR text(name);
        hr = multiplexer->SetProperty(text, value);
      }
    }
    if (SUCCEEDED(hr)) hr = multiplexer->BeginWrite();
    // The first frame follows at once: it must find the source started.
    if (SUCCEEDED(hr)) CMultiplexerRunAccess::WaitUntilStarted(multiplexer);
    begin_result = hr;
    return hr;
  }
  HRESULT OnCaptureStopped(ISession *, ISessionContext *, LONG) override { return multiplexer->EndWrite(); }
  HRESULT OnDuplicationRestarted(ISession *, ISessionContext *, HRESULT result) override {
    restarted = result;
    return S_OK;
  }

  CComPtr<IMultiplexer> multiplexer;
  CComPtr<IMultiplexerSite> output;
  std::vector<std::pair<const char16_t *, CComVariant>> properties;
  std::atomic<HRESULT> begin_result{E_PENDING};
  std::atomic<HRESULT> restarted{S_OK};

 protected:
  virtual ~CStartingSite() = default;
};

// Desktop frames in, encoded bytes out: a capture session on the 320 x 240
// display feeds the multiplexer through its session site; every frame drawn
// comes out of an independent decoder exactly as drawn. With `lose_at` above
// 0 the duplication is lost before that frame is drawn: the session makes a
// new one and the stream goes on.
class MultiplexerDesktopRun : public MultiplexerRun {
 protected:
  void Run(int lose_at);
};

TEST_F(MultiplexerDesktopRun, DesktopFramesThroughTheCaptureSession) { Run(0); }
TEST_F(MultiplexerDesktopRun, ALostDuplicationMidRunAndTheStreamGoesOn) { Run(6); }

void MultiplexerDesktopRun::Run(int lose_at) {
  constexpr LONGLONG kSlot = 10'000'000 / 30 + 1;
  constexpr int kFrames = 12;
  sim::set_manual_clock(true);
  CComPtr<CComObject<CSession>> session;
  ASSERT_NO_FATAL_FAILURE(MakePrimarySession(session));
  {
    CComBSTR name(u"MF_MT_FRAME_RATE");
    ASSERT_EQ(session->SetProperty(name, CComVariant(30L)), S_OK);
  }

  CComObject<CStartingSite> *starter = nullptr;
  ASSERT_EQ(CComObject<CStartingSite>::CreateInstance(&starter), S_OK);
  CComPtr<CComObject<CStartingSite>> start_site(starter);
  start_site->multiplexer = multiplexer_;
  start_site->output = site_;
  start_site->properties = {{u"VideoMode", CComVariant(u"Raw")},
                            {u"FrameRateTransformTimerMode", CComVariant(1L)},
                            {u"AVEncMPVGOPSize", CComVariant(-1L)},
                            {u"MF_MT_VIDEO_PROFILE", CComVariant(66L)}};
  CComPtr<IMultiplexerSessionSiteEx> feed_site;
  ASSERT_NO_FATAL_FAILURE(FeedMultiplexer(session, start_site, multiplexer_, feed_site));

  std::vector<std::vector<UINT32>> drawn;
  drawn.emplace_back(kWidth * kHeight, 0xFF000000u);  // the desktop before any drawing: black
  ASSERT_EQ(session->Start(), S_OK);
  ASSERT_GE(site_->WaitFor(1).size(), 1u);
  EXPECT_EQ(start_site->begin_result.load(), S_OK);
  std::size_t expected = 1;  // writes so far
  for (int i = 1; i < kFrames; ++i) {
    if (i == lose_at) sim::lose_duplications("\\\\.\\DISPLAY1");
    drawn.push_back(Drawn(i));
    sim::draw_desktop("\\\\.\\DISPLAY1", [&](const sim::BgraTarget &target) {
      for (UINT y = 0; y < kHeight; ++y) {
        std::memcpy(target.data + y * target.pitch, drawn.back().data() + y * kWidth, kWidth * 4);
      }
    });
    sim::advance_counter(kSlot);
    sim::present_desktop("\\\\.\\DISPLAY1");
    ++expected;
    ASSERT_GE(site_->WaitFor(expected).size(), expected) << i;
    if (i != lose_at) continue;
    // The new duplication's first image may be the one before the loss, in
    // a write of its own, and may hold the drawn one back to a later round:
    // each round moves to a new slot and the pointer until the drawn frame
    // is the last one decoded.
    for (LONG round = 1;; ++round) {
      const codec_test::Decoded so_far = codec_test::decode_h264(AnnexB(site_->WaitFor(expected)));
      ASSERT_FALSE(so_far.pictures.empty());
      const codec_test::DecodedPicture &last = so_far.pictures.back();
      std::vector<std::uint8_t> got = last.y;
      for (std::size_t k = 0; k < last.u.size(); ++k) {
        got.push_back(last.u[k]);
        got.push_back(last.v[k]);
      }
      if (got == ReferenceNv12(drawn.back())) break;
      ASSERT_LT(round, 8) << "the drawn frame never came after the loss";
      sim::advance_counter(kSlot);
      sim::set_pointer("\\\\.\\DISPLAY1", {round, 1}, true);
      ++expected;
      ASSERT_GE(site_->WaitFor(expected).size(), expected) << i;
    }
  }
  EXPECT_EQ(session->Stop(), S_OK);
  const std::vector<Write> writes = site_->WaitFor(kFrames);
  EXPECT_EQ(site_->Errors(), 0) << site_->ErrorTexts();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes[0].flags, 3u);

  const codec_test::Decoded decoded = codec_test::decode_h264(AnnexB(writes));
  EXPECT_TRUE(decoded.complaints.empty());
  EXPECT_EQ(decoded.profile & 0xFF, 66);
  EXPECT_NE(decoded.profile & (1 << 9), 0) << "Constrained Baseline";
  std::size_t next = 0;
  for (std::size_t i = 0; i < decoded.pictures.size() && i < writes.size(); ++i) {
    const codec_test::DecodedPicture &p = decoded.pictures[i];
    std::vector<std::uint8_t> got = p.y;
    for (std::size_t k = 0; k < p.u.size(); ++k) {
      got.push_back(p.u[k]);
      got.push_back(p.v[k]);
    }
    // A repeat, or after a loss the new duplication's first image, is the
    // frame before again.
    if ((writes[i].repeated || lose_at > 0) && next > 0 && got == ReferenceNv12(drawn[next - 1])) continue;
    ASSERT_LT(next, drawn.size()) << "picture " << i;
    EXPECT_TRUE(got == ReferenceNv12(drawn[next])) << "picture " << i << " is frame " << next;
    ++next;
  }
  EXPECT_EQ(next, drawn.size()) << "every drawn frame was decoded";
  if (lose_at > 0) {
    EXPECT_EQ(static_cast<DWORD>(start_site->restarted.load()), 0x887A0026u);
  }
  feed_site->put_Multiplexer(nullptr);
  multiplexer_->Terminate();
}

// ---- the fragmented-MP4 output, read by independent tools ----

std::size_t Count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The top-level boxes of a stream: type and where each starts.
std::vector<std::pair<std::string, std::size_t>> TopBoxes(const std::vector<BYTE> &b) {
  std::vector<std::pair<std::string, std::size_t>> boxes;
  std::size_t at = 0;
  while (at + 8 <= b.size()) {
    const std::size_t size = (std::size_t{b[at]} << 24) | (std::size_t{b[at + 1]} << 16) |
                             (std::size_t{b[at + 2]} << 8) | b[at + 3];
    if (size < 8 || at + size > b.size()) return {};
    boxes.emplace_back(std::string(b.begin() + static_cast<long>(at) + 4, b.begin() + static_cast<long>(at) + 8), at);
    at += size;
  }
  return boxes;
}

class MultiplexerFmp4Run : public MultiplexerRun {
 protected:
  // Starts the fragmented-MP4 pipeline with key/value telemetry in the SEI
  // messages and in the key/value stream.
  // An encoder text picks the encoder (else the first entry).
  void Begin(const CStringW &encoder = CStringW()) {
    context_->key_value_mode = 2;
    ASSERT_EQ(multiplexer_->InitializeSite(static_cast<ISessionContext *>(context_.p), nullptr, site_), S_OK);
    Set(u"FrameRateTransformTimerMode", 1);
    Set(u"AVEncMPVGOPSize", -1);
    Set(u"KeyValueSeiMessageMode", 2);
    Set(u"KeyValueStreamMode", 2);
    if (!encoder.IsEmpty()) {
      CComBSTR text(encoder.GetString());
      ASSERT_EQ(multiplexer_->put_Encoder(text), S_OK);
    }
    ASSERT_EQ(multiplexer_->BeginWrite(), S_OK);
    CMultiplexerRunAccess::WaitUntilStarted(multiplexer_);
  }
  // A drawn frame as the capture stage hands it on with its key/value mode
  // 2: sample index, frame rate, source size and a key/value blob.
  CComPtr<IMFSample> TaggedFrame(int number) {
    CComPtr<IMFSample> sample = Frame(number);
    sample->SetUINT32(MFSampleExtension_SampleIndex, static_cast<UINT32>(number));
    sample->SetUINT64(MFSampleExtension_FrameRate, (UINT64{30} << 32) | 1);
    sample->SetUINT64(MFSampleExtension_SourceSize, (UINT64{kWidth} << 32) | kHeight);
    CKeyValueRecord<1> record;
    record.AddUInt32(KeyValueKey("FRAM"), static_cast<UINT32>(number));
    std::vector<BYTE> blob(record.GetSerializedSize());
    record.Serialize(blob.data());
    sample->SetBlob(MFSampleExtension_KeyValueData, blob.data(), static_cast<UINT32>(blob.size()));
    return sample;
  }
  // Draws `frames` frames from `first` on, each after the previous write.
  void Draw(int first, int frames, std::size_t &expected) {
    auto *native = static_cast<CMultiplexer *>(multiplexer_.p);
    for (int i = first; i < first + frames; ++i) {
      native->NotifyFrame(TaggedFrame(i));
      ++expected;
      ASSERT_GE(site_->WaitFor(expected).size(), expected) << i;
    }
  }
  // The bytes of a drained key/value array (none when it was empty).
  std::vector<BYTE> DrainedBytes() {
    SAFEARRAY *data = nullptr;
    EXPECT_EQ(multiplexer_->GetKeyValueData(&data), S_OK);
    if (data == nullptr) return {};
    LONG upper = -1;
    SafeArrayGetUBound(data, 1, &upper);
    BYTE *bytes = nullptr;
    SafeArrayAccessData(data, reinterpret_cast<void **>(&bytes));
    std::vector<BYTE> copy(bytes, bytes + upper + 1);
    SafeArrayUnaccessData(data);
    SafeArrayDestroy(data);
    return copy;
  }
  // The 'ITAS' records of a drained key/value array.
  std::size_t DrainedRecords() {
    const std::vector<BYTE> bytes = DrainedBytes();
    const UINT32 key = KeyValueKey("ITAS");
    std::size_t n = 0;
    for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) n += std::memcmp(bytes.data() + i, &key, 4) == 0 ? 1 : 0;
    return n;
  }
  // The counters of every session snapshot record of the node tagged `tag`
  // in key/value bytes: name (VT_LPWSTR), kind 3 (VT_UI1), counters
  // (VT_VECTOR | VT_UI4). A record that does not read so fails the test.
  static std::vector<std::vector<UINT32>> SinkSnapshots(const std::vector<BYTE> &bytes, const char (&tag)[5]) {
    std::vector<BYTE> name(6);
    std::memcpy(name.data(), &kSnapshotNameKey, 4);
    const VARTYPE text = VT_LPWSTR;
    std::memcpy(name.data() + 4, &text, 2);
    for (int i = 0; i < 5; ++i) name.insert(name.end(), {static_cast<BYTE>(tag[i]), 0});
    auto entry = [&](std::size_t &at, UINT32 key, VARTYPE type) {
      UINT32 found_key = 0;
      VARTYPE found_type = 0;
      if (bytes.size() - at < 6) return false;
      std::memcpy(&found_key, bytes.data() + at, 4);
      std::memcpy(&found_type, bytes.data() + at + 4, 2);
      at += 6;
      return found_key == key && found_type == type;
    };
    std::vector<std::vector<UINT32>> records;
    for (auto it = std::search(bytes.begin(), bytes.end(), name.begin(), name.end()); it != bytes.end();
         it = std::search(it + 1, bytes.end(), name.begin(), name.end())) {
      std::size_t at = static_cast<std::size_t>(it - bytes.begin()) + name.size();
      bool read = entry(at, kSnapshotKindKey, VT_UI1) && at < bytes.size() && bytes[at++] == 3 &&
                  entry(at, kSnapshotValuesKey, VT_VECTOR | VT_UI4) && bytes.size() - at >= 4;
      UINT32 count = 0;
      if (read) {
        std::memcpy(&count, bytes.data() + at, 4);
        at += 4;
        read = bytes.size() - at >= std::size_t{4} * count;
      }
      if (!read) {
        ADD_FAILURE() << "a malformed snapshot record of " << tag;
        break;
      }
      std::vector<UINT32> values(count);
      if (count != 0) std::memcpy(values.data(), bytes.data() + at, std::size_t{4} * count);
      records.push_back(values);
    }
    return records;
  }
  static std::vector<BYTE> Concatenated(const std::vector<Write> &writes, std::size_t from = 0,
                                        std::size_t to = SIZE_MAX) {
    std::vector<BYTE> bytes;
    for (std::size_t i = from; i < writes.size() && i < to; ++i) {
      bytes.insert(bytes.end(), writes[i].bytes.begin(), writes[i].bytes.end());
    }
    return bytes;
  }
  // The pictures ffmpeg decodes from a file, as NV12 frames.
  static std::vector<std::vector<std::uint8_t>> DecodedNv12(const std::string &path) {
    const std::string raw =
        RunTool("ffmpeg -v error -i " + path + " -fps_mode passthrough -f rawvideo -pix_fmt nv12 - 2>/dev/null");
    const std::size_t frame = std::size_t{kWidth} * kHeight * 3 / 2;
    std::vector<std::vector<std::uint8_t>> pictures;
    for (std::size_t at = 0; at + frame <= raw.size(); at += frame) {
      pictures.emplace_back(raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + frame));
    }
    EXPECT_EQ(raw.size() % frame, 0u);
    return pictures;
  }
  // Each drawn frame from `first` on appears at least once, in order, and
  // nothing else does.
  static void ExpectDrawnInOrder(const std::vector<std::vector<std::uint8_t>> &pictures, int first, int frames) {
    int next = first;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      if (next > first && pictures[i] == ReferenceNv12(Drawn(next - 1))) continue;  // a repeat
      ASSERT_LT(next, first + frames) << "picture " << i;
      EXPECT_TRUE(pictures[i] == ReferenceNv12(Drawn(next))) << "picture " << i << " is frame " << next;
      ++next;
    }
    EXPECT_EQ(next, first + frames) << "every drawn frame was decoded";
  }
};

// The site's bytes concatenated are one fragmented MP4 stream that ffprobe,
// ffmpeg and mediainfo read as the engine wrote it.
TEST_F(MultiplexerFmp4Run, TheOutputReadsAsFragmentedMp4) {
  for (const char *tool : {"ffprobe", "ffmpeg", "mediainfo"}) {
    const char *package = tool[0] == 'm' ? "mediainfo" : "ffmpeg";
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing (package " << package << ")";
  }
  constexpr int kFrames = 12;
  Begin();
  std::size_t expected = 1;  // the initialization segment comes with the first fragment
  Draw(0, kFrames / 2, expected);
  const std::size_t first_records = DrainedRecords();
  EXPECT_GE(first_records, static_cast<std::size_t>(kFrames / 2)) << "one 'ITAS' per fragment";
  EXPECT_EQ(DrainedRecords(), 0u) << "handed out once";
  Draw(kFrames / 2, kFrames / 2, expected);
  EXPECT_EQ(multiplexer_->EndWrite(), S_OK);
  const std::vector<Write> writes = site_->WaitFor(expected);
  EXPECT_EQ(site_->Errors(), 0) << site_->ErrorTexts();
  EXPECT_EQ(first_records + DrainedRecords(), writes.size() - 1) << "only the newer records";
  ASSERT_GE(writes.size(), expected);
  EXPECT_EQ(writes[0].flags, 0u) << "the initialization segment";
  EXPECT_EQ(writes[1].flags, 3u) << "the first fragment is a timed key frame";
  const std::string path = WriteFile("multiplexer_fmp4.mp4", Concatenated(writes));

  // ffprobe: one packet per fragment at the frame rate, keys exactly where
  // the fragments were key frames, times from 'tfdt'.
  const std::string streams = RunTool("ffprobe -v error -count_frames -show_streams -of flat " + path);
  EXPECT_NE(streams.find("codec_name=\"h264\""), std::string::npos) << streams;
  const LONGLONG numerator = context_->frame_rate_numerator, denominator = context_->frame_rate_denominator;
  EXPECT_NE(streams.find("time_base=\"1/" + std::to_string(numerator) + "\""), std::string::npos) << streams;
  EXPECT_NE(streams.find("nb_read_frames=\"" + std::to_string(writes.size() - 1) + "\""), std::string::npos)
      << streams;
  const std::string packets =
      RunTool("ffprobe -v error -show_packets -show_entries packet=pts,duration,flags -of csv=p=0 " + path);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < packets.size();) {
    const std::size_t end = packets.find('\n', at);
    lines.push_back(packets.substr(at, end - at));
    at = end == std::string::npos ? packets.size() : end + 1;
  }
  // (ffmpeg reports the last sample of a fragment with a duration of its
  // own making, not the 'trun' one: the times are checked instead, one
  // denominator apart.)
  ASSERT_EQ(lines.size(), writes.size() - 1) << packets;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Write &w = writes[i + 1];
    const LONGLONG pts = (w.time * numerator + 5'000'000) / 10'000'000;
    EXPECT_EQ(pts % denominator, 0) << "packet " << i;
    const bool key = (w.flags & 2) != 0;
    EXPECT_EQ(lines[i].substr(0, lines[i].find(',')), std::to_string(pts)) << "packet " << i;
    EXPECT_EQ(lines[i].substr(lines[i].rfind(',') + 1, 1), key ? "K" : "_") << "packet " << i;
  }

  // Every access unit starts with an AUD and carries both user-data SEI
  // messages.
  const std::string trace = RunTool("ffmpeg -v error -i " + path +
                                " -c:v copy -bsf:v trace_headers -f null - 2>&1 -loglevel trace");
  const std::size_t units = writes.size() - 1;
  EXPECT_EQ(Count(trace, "Access Unit Delimiter"), units);
  EXPECT_EQ(Count(trace, "User Data Unregistered"), 2 * units) << "telemetry and key/value";
  EXPECT_NE(trace.find("uuid_iso_iec_11578[0]"), std::string::npos);
  // mediainfo: an MPEG-4 file with an AVC track of the drawn size.
  const std::string media = RunTool("mediainfo --Output=JSON " + path);
  EXPECT_NE(media.find("\"Format\": \"MPEG-4\""), std::string::npos) << media;
  EXPECT_NE(media.find("\"Format\": \"AVC\""), std::string::npos) << media;
  EXPECT_NE(media.find("\"Width\": \"320\""), std::string::npos) << media;
  EXPECT_NE(media.find("\"Height\": \"240\""), std::string::npos) << media;

  ExpectDrawnInOrder(DecodedNv12(path), 0, kFrames);
  multiplexer_->Terminate();
  if (!HasFailure()) std::remove(path.c_str());  // kept for a look otherwise
}

// With an engine HEVC encoder (NVIDIA, AMD) the fragmented MP4 carries an
// 'hvcC' track that ffprobe reads as HEVC Main of the drawn size, and
// ffmpeg decodes every drawn frame exactly from it.
TEST_F(MultiplexerFmp4Run, AnHevcEncodersOutputReadsAsFragmentedMp4) {
  for (const char *tool : {"ffprobe", "ffmpeg"}) {
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing (package ffmpeg)";
  }
  const struct {
    const char *what;
    bool amd;
    const char16_t *class_identifier;
  } cases[] = {
      {"NVIDIA HEVC", false, u"{0F81CAE9-76E1-489C-B3FA-8EEE6B569B91}"},
      {"AMD HEVC", true, u"{FF6ADD25-9F92-40F0-A6B8-F48D5E427D25}"},
  };
  constexpr int kFrames = 8;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.amd) {
      sim::Adapter amd = AmdAdapter();
      amd.luid = sim::default_adapter().luid;  // where the capture context looks
      sim::set_adapters({amd});
      sim::set_monitors({{.rect = {0, 0, 320, 240}, .primary = true, .adapter = 0}});
      sim::AmfEncoderBehaviour behaviour;
      behaviour.hevc = true;
      sim::set_amf_encoder_behaviour(behaviour);
      MakeContext();
    } else {
      sim::set_nvenc_adapter(0, sim::hevc_nvenc_adapter());
    }
    Begin(CStringW(c.class_identifier) + CStringW(u"\n") + FormatAdapterLuid(sim::default_adapter().luid));
    std::size_t expected = 1;  // the initialization segment comes with the first fragment
    Draw(0, kFrames, expected);
    EXPECT_EQ(multiplexer_->EndWrite(), S_OK);
    const std::vector<Write> writes = site_->WaitFor(expected);
    EXPECT_EQ(site_->Errors(), 0) << site_->ErrorTexts();
    ASSERT_GE(writes.size(), expected);
    const std::string init(writes[0].bytes.begin(), writes[0].bytes.end());
    EXPECT_NE(init.find("hvcC"), std::string::npos) << "the sample entry's configuration box";
    const std::string path = WriteFile("multiplexer_fmp4_hevc.mp4", Concatenated(writes));
    const std::string streams = RunTool("ffprobe -v error -show_streams -of flat " + path);
    EXPECT_NE(streams.find("codec_name=\"hevc\""), std::string::npos) << streams;
    EXPECT_NE(streams.find("profile=\"Main\""), std::string::npos) << streams;
    EXPECT_NE(streams.find("width=320"), std::string::npos) << streams;
    EXPECT_NE(streams.find("height=240"), std::string::npos) << streams;
    ExpectDrawnInOrder(DecodedNv12(path), 0, kFrames);
    multiplexer_->Terminate();
    if (!HasFailure()) std::remove(path.c_str());  // kept for a look otherwise
  }
}

// The stream sink asks the session for its snapshot with the first
// key/value fragment: the record of the output node 'VSNK', read through the
// sink's telemetry, carries the index of the sample being written (drawn
// from 3 on, so not a counter's zero).
TEST_F(MultiplexerFmp4Run, TheSessionSnapshotListsTheSinkWithItsLastSampleIndex) {
  Begin();
  std::size_t expected = 1;
  Draw(3, 3, expected);
  const std::vector<BYTE> bytes = DrainedBytes();
  const std::vector<std::vector<UINT32>> snapshots = SinkSnapshots(bytes, "VSNK");
  ASSERT_EQ(snapshots.size(), 1u) << "one snapshot within the first 15 s";
  EXPECT_EQ(snapshots[0], (std::vector<UINT32>{3}));
  EXPECT_EQ(multiplexer_->EndWrite(), S_OK);
  EXPECT_EQ(site_->Errors(), 0) << site_->ErrorTexts();
  multiplexer_->Terminate();
}

// RestartStream while running: the output splits at its second 'ftyp' into
// two streams that each read alone; the second starts over with a key frame,
// sequence number 1 and 'tfdt' 0.
TEST_F(MultiplexerFmp4Run, RestartStreamStartsASecondStream) {
  if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing (package ffmpeg)";
  Begin();
  std::size_t expected = 1;
  Draw(0, 4, expected);
  ASSERT_EQ(multiplexer_->RestartStream(), S_OK);
  expected += 1;  // the new initialization segment
  Draw(4, 4, expected);
  EXPECT_EQ(multiplexer_->EndWrite(), S_OK);
  const std::vector<Write> writes = site_->WaitFor(expected);
  EXPECT_EQ(site_->Errors(), 0) << site_->ErrorTexts();
  std::vector<std::size_t> segments;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto boxes = TopBoxes(writes[i].bytes);
    if (!boxes.empty() && boxes[0].first == "ftyp") segments.push_back(i);
  }
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0], 0u);
  const Write &restarted = writes[segments[1] + 1];
  EXPECT_EQ(restarted.flags, 3u) << "a key frame";
  // moof(mfhd(seq)...): the sequence number 16 bytes in, the 'tfdt' value at
  // the end of its box.
  const std::vector<BYTE> &b = restarted.bytes;
  EXPECT_EQ(b[20] << 24 | b[21] << 16 | b[22] << 8 | b[23], 1);
  bool found_tfdt = false;
  for (std::size_t at = 0; at + 16 <= b.size(); ++at) {
    if (std::memcmp(b.data() + at + 4, "tfdt", 4) != 0) continue;
    found_tfdt = true;
    EXPECT_EQ(b[at + 12] | b[at + 13] | b[at + 14] | b[at + 15], 0) << "'tfdt' 0";
    break;
  }
  EXPECT_TRUE(found_tfdt);
  const std::string first = WriteFile("restart_first.mp4", Concatenated(writes, 0, segments[1]));
  const std::string second = WriteFile("restart_second.mp4", Concatenated(writes, segments[1]));
  const std::vector<std::vector<std::uint8_t>> before = DecodedNv12(first);
  const std::vector<std::vector<std::uint8_t>> after = DecodedNv12(second);
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(before.front() == ReferenceNv12(Drawn(0)));
  EXPECT_TRUE(after.back() == ReferenceNv12(Drawn(7)));
  EXPECT_EQ(before.size() + after.size(), writes.size() - 2);
  multiplexer_->Terminate();
  if (!HasFailure()) {
    std::remove(first.c_str());
    std::remove(second.c_str());
  }
}

// ---- the audio branch ----

class MultiplexerAudioRun : public MultiplexerRun {
 protected:
  void SetUp() override {
    MultiplexerRun::SetUp();
    // The endpoint plays one device period per period of counter time.
    sim::set_manual_clock(true);
    endpoint_ = sim::default_render_endpoint_id();
    ASSERT_FALSE(endpoint_.empty());
    CComObject<CAudioInputs> *made = nullptr;
    ASSERT_EQ(CAudioInputs::CreateInstance(&made), S_OK);
    CComPtr<IAudioInputs> inputs(made);
    VARIANT first;
    VariantInit(&first);
    first.vt = VT_I4;
    first.lVal = 0;
    ASSERT_EQ(inputs->get_Item(first, &audio_input_), S_OK);
  }
  void TearDown() override {
    audio_input_.Release();
    sim::wait_media_queues_idle();
    MultiplexerRun::TearDown();
  }

  void Begin(const char16_t *audio_mode) {
    ASSERT_EQ(multiplexer_->InitializeSite(static_cast<ISessionContext *>(context_.p), audio_input_, site_), S_OK);
    Set(u"VideoMode", u"Raw");
    Set(u"FrameRateTransformTimerMode", 1);
    Set(u"AudioMode", audio_mode);
    Set(u"MF_MT_AUDIO_AVG_BYTES_PER_SECOND", 8000);
    ASSERT_EQ(multiplexer_->BeginWrite(), S_OK);
    CMultiplexerRunAccess::WaitUntilStarted(multiplexer_);
  }

  // Plays `periods` device periods of the tone, one period of counter time
  // after another, each once the pipeline has written about as many times
  // (a period yields one packet; the stages on the way hold back at most a
  // frame or two), then ends the run.
  std::vector<std::vector<BYTE>> PlayTone(int periods) {
    sim::play_audio(endpoint_, Tone(periods / 100.0));
    for (int i = 1; i <= periods; ++i) {
      sim::advance_counter(sim::kAudioDevicePeriod);
      const std::size_t due = i > 3 ? static_cast<std::size_t>(i - 3) : 0;
      if (site_->WaitForBytes(due).size() < due) {
        ADD_FAILURE() << "no audio written after period " << i;
        break;
      }
    }
    EXPECT_EQ(multiplexer_->EndWrite(), S_OK);
    EXPECT_EQ(site_->Errors(), 0) << site_->ErrorTexts();
    return site_->WaitForBytes(0);
  }

  std::string endpoint_;
  CComPtr<IAudioInput> audio_input_;
};

// A 1 kHz tone played into the default endpoint comes out as Opus that an
// independent decoder turns back into a 1 kHz tone: raw packets, one per
// write, and (with the WebM sink) one WebM stream.
TEST_F(MultiplexerAudioRun, APlayedToneDecodesToItsFrequency) {
  if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing (package ffmpeg)";
  struct Case {
    const char *what;
    const char16_t *audio_mode;
    bool raw;
  } cases[] = {
      {"raw packets", u"Raw Opus", true},
      {"WebM", u"Opus", false},
  };
  constexpr int kPeriods = 130;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Begin(c.audio_mode);
    const std::vector<std::vector<BYTE>> writes = PlayTone(kPeriods);
    ASSERT_GE(writes.size(), static_cast<std::size_t>(kPeriods - 3));
    std::vector<BYTE> file;
    if (c.raw) {
      for (const auto &packet : writes) {
        ASSERT_FALSE(packet.empty());
        // A 10-ms frame of a stereo Opus stream: configuration 16 to 31
        // (CELT) or 12 to 15 (hybrid) at 10 ms, the stereo flag set.
        EXPECT_NE(packet[0] & 0x04, 0) << "stereo";
      }
      file = OggOpus(writes);
    } else {
      for (const auto &bytes : writes) file.insert(file.end(), bytes.begin(), bytes.end());
      // The segment's end reached the site too: its Cues element.
      const BYTE cues[] = {0x1C, 0x53, 0xBB, 0x6B};
      EXPECT_NE(std::search(file.begin(), file.end(), std::begin(cues), std::end(cues)), file.end()) << "Cues";
    }
    const std::string path = WriteFile(c.raw ? "tone.ogg" : "tone.webm", file);
    const std::vector<std::int16_t> samples = DecodedByFfmpegOpus(path);
    std::remove(path.c_str());
    // A second of the tone after its first tenth.
    ASSERT_GE(samples.size(), std::size_t{48000 + 4800}) << "decoded samples";
    const std::vector<std::int16_t> second(samples.begin() + 4800, samples.begin() + 4800 + 48000);
    EXPECT_NEAR(DominantFrequency(second), 1000.0, 5.0);
    multiplexer_->Terminate();
  }
}

// Audio pipelines this machine cannot build fail BeginWrite and leave
// nothing behind (the fixture counts the engine's objects).
TEST_F(MultiplexerAudioRun, AudioModesWithoutAnEncoderOrSinkFailTheStart) {
  const struct {
    const char16_t *audio_mode;
    HRESULT expected;
  } cases[] = {
      {u"", E_INVALIDARG},  // the raw video sink has no second stream
      {u"AAC", REGDB_E_CLASSNOTREG},
      {u"AAC MP4", REGDB_E_CLASSNOTREG},
      {u"MP3", REGDB_E_CLASSNOTREG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.audio_mode, c.audio_mode + std::char_traits<char16_t>::length(c.audio_mode)));
    TearDown();
    SetUp();
    ASSERT_EQ(multiplexer_->InitializeSite(static_cast<ISessionContext *>(context_.p), audio_input_, site_), S_OK);
    Set(u"VideoMode", u"Raw");
    Set(u"AudioMode", c.audio_mode);
    EXPECT_EQ(multiplexer_->BeginWrite(), c.expected);
    EXPECT_EQ(multiplexer_->EndWrite(), S_FALSE);
    multiplexer_->Terminate();
  }
}

}  // namespace
