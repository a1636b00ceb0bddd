// The Intel H.264 encoder transform over the simulated Media SDK runtime,
// driven by the asynchronous protocol as the media session drives it: drawn
// textures (NV12, or ARGB32 through VPP) decode exactly with libavcodec, an
// independent decoder; the runtime's busy, unfinished and held answers keep
// the order; format and size changes, drains, flushes, leftovers of an
// earlier stream, an abandoned keyed mutex, and the refusals; the key/value
// entries of the outputs, decoded by the record format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/InmH264Transform.h"
#include "DesktopCapture/MfUtilities.h"
#include "DesktopCapture/TextureHelpers.h"
#include "engine_fixture.h"
#include "gpu_query_fixture.h"
#include "h264_decoder.h"
#include "sim/graphics.h"
#include "sim/machine.h"
#include "sim/mfx.h"
#include "sim/pixels.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

using namespace DesktopCapture;

namespace {

// Identifies the simulated Intel adapter: SetUp registers it under this LUID, and the device
// managers that the transform must accept are created for it.
constexpr LUID kIntel = {0x0000D001, 0};
// Attribute key that TakeOutput reads from output samples. A missing attribute and a zero value
// both count as no discontinuity.
constexpr GUID kDiscontinuity = {0x9CDF01D9, 0xA0F0, 0x43BA, {0xB0, 0x77, 0xEA, 0xA0, 0x6C, 0xBD, 0x72, 0x8A}};

// One xorshift step over the caller's 32-bit state, returning bits 7 to 14 of the new value. A
// state of zero would stay zero for good, so the caller must seed it with something else.
std::uint8_t Next(std::uint32_t &x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return static_cast<std::uint8_t>(x >> 7);
}

// Repeatable bytes for drawing frames: the same seed gives the same bytes on each run. The
// multiplier is odd, so different seeds start from different states, and the added 11 keeps seed 0
// from producing the zero state that Next cannot leave.
std::vector<std::uint8_t> Noise(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed * 2654435761u + 11;
  for (auto &b : out) b = Next(x);
  return out;
}

// Builds a complete video type for either side of the transform. Size and rate are packed with the
// first number in the upper half, so 64x48 becomes 0x0000004000000030. The 60/1 rate set here is
// what the INMR entry is later expected to repeat.
CComPtr<IMFMediaType> StreamType(const GUID &subtype, UINT32 w, UINT32 h) {
  CComPtr<IMFMediaType> type;
  EXPECT_EQ(MFCreateMediaType(&type), S_OK);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{w} << 32) | h);
  type->SetUINT64(MF_MT_FRAME_RATE, (UINT64{60} << 32) | 1);
  type->SetUINT32(MF_MT_INTERLACE_MODE, 2);
  return type;
}

// What the tests need from one output sample, copied out so that the sample itself can be released
// at once. That matters because each live output sample holds one of the transform's encode
// operations. A field whose attribute is missing keeps the default given here.
struct Output {
  std::vector<std::uint8_t> bytes;
  UINT32 clean = 0;
  bool discontinuity = false;
  bool media_type = false;
  LONGLONG time = 0;
  std::vector<std::uint8_t> key_values;
};

// One entry of a key/value blob: key (the u32 written from its most
// significant letter down), type and value bytes (a vector's without its
// count).
struct KeyValueEntry {
  std::string key;
  VARTYPE type = 0;
  std::vector<std::uint8_t> value;
  // Reads the value as a little-endian number from its first four bytes at most. A shorter value
  // is extended with zeros, so the one-byte value 7 gives 7.
  std::uint32_t Number() const {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < value.size() && i < 4; ++i) n |= std::uint32_t{value[i]} << (8 * i);
    return n;
  }
  // Element i of a vector of `size`-byte elements.
  std::uint32_t Element(std::size_t i, std::size_t size) const {
    // Little-endian as well. For the rate entry, whose bytes are 60 0 0 0 1 0 0 0, Element(0, 4)
    // is 60 and Element(1, 4) is 1. An index past the end throws from at() instead of reading
    // stray memory.
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < size; ++k) n |= std::uint32_t{value.at(i * size + k)} << (8 * k);
    return n;
  }
};

// The blob's entries in order; only the types the encoders write.
std::vector<KeyValueEntry> DecodeKeyValues(const std::vector<std::uint8_t> &blob) {
  // Walks the blob with one cursor: a 4-byte key, a 2-byte type, a 4-byte element count for
  // vectors only, then the value. There is no padding between entries, so one wrong length would
  // shift everything after it. On a bad entry the test is marked failed and the entries read so
  // far are returned.
  std::vector<KeyValueEntry> entries;
  std::size_t at = 0;
  // Reads a little-endian number and moves the cursor past it. A blob that ends inside a key, type
  // or count makes at() throw, which fails the test.
  auto read = [&](std::size_t size) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < size; ++k) n |= std::uint32_t{blob.at(at + k)} << (8 * k);
    at += size;
    return n;
  };
  while (at < blob.size()) {
    KeyValueEntry e;
    const std::uint32_t key = read(4);
    for (int shift = 24; shift >= 0; shift -= 8) e.key.push_back(static_cast<char>(key >> shift));
    e.type = static_cast<VARTYPE>(read(2));
    std::size_t size = 0;
    // Turns the type into a length in bytes. Vector counts are in elements, so a VT_UI4 vector
    // with a count of 2 takes 8 bytes. An unknown type ends the walk, because without its length
    // the next entry cannot be found.
    switch (e.type) {
      case VT_UI1: size = 1; break;
      case VT_UI2: size = 2; break;
      case VT_UI4: size = 4; break;
      case VT_VECTOR | VT_UI1: size = read(4); break;
      case VT_VECTOR | VT_UI2: size = read(4) * 2u; break;
      case VT_VECTOR | VT_UI4: size = read(4) * 4u; break;
      default: ADD_FAILURE() << "type " << e.type; return entries;
    }
    // Must come before the iterators are formed, since moving them past the end of the vector
    // would be undefined.
    if (at + size > blob.size()) {
      ADD_FAILURE() << "entry " << e.key << " runs past the blob";
      return entries;
    }
    const auto from = blob.begin() + static_cast<std::ptrdiff_t>(at);
    e.value.assign(from, from + static_cast<std::ptrdiff_t>(size));
    at += size;
    entries.push_back(std::move(e));
  }
  return entries;
}

// Fixture around one transform on the simulated Intel adapter. A test calls Configure, sends the
// start of stream and then answers events, mostly through Run. Frame records the picture expected
// for each texture it draws, and ExpectDecodesAsDrawn compares that record with the decoded
// outputs, so both must cover the same frames in the same order. Tests that loop over cases call
// TearDown and SetUp themselves to get a fresh transform for each case.
class InmTransform : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    sim::Adapter intel;
    intel.description = u"Simulated Intel Adapter";
    intel.vendor_id = 0x8086;
    intel.luid = kIntel;
    intel.nvenc = false;
    intel.media_sdk = true;
    // A second, default adapter is listed first, so the Intel device has to be found by its LUID
    // and not by its position. The refusal test also uses the default adapter as the wrong one.
    sim::set_adapters({sim::Adapter{}, intel});
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    ASSERT_TRUE(CreateDeviceManagerForLuid(kIntel, holder_));
    GetD3D11DeviceFromManager(holder_, device_);
    // Reset here because SetUp also runs between the cases of one test. The expected pictures are
    // not reset here, so looping tests clear them themselves.
    format_changes_ = 0;
    CComPtr<IMFActivate> activate;
    // The transform is created through its activation object, and the class id published there is
    // checked before the object is activated.
    ASSERT_EQ(CInmEncoderTransform::CreateActivate(&activate), S_OK);
    GUID clsid{};
    ASSERT_EQ(activate->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_CInmEncoderTransform);
    ASSERT_EQ(activate->ActivateObject(uuid_of<IMFTransform>(), reinterpret_cast<void **>(&transform_)), S_OK);
    ASSERT_EQ(transform_->QueryInterface(uuid_of<IMFMediaEventGenerator>(), reinterpret_cast<void **>(&events_)),
              S_OK);
    ASSERT_EQ(transform_->QueryInterface(uuid_of<ICodecAPI>(), reinterpret_cast<void **>(&codec_)), S_OK);
    ASSERT_EQ(transform_->QueryInterface(uuid_of<IMFShutdown>(), reinterpret_cast<void **>(&shutdown_)), S_OK);
    ASSERT_EQ(transform_->QueryInterface(uuid_of<IInmEncoderTransform>(), reinterpret_cast<void **>(&own_)), S_OK);
  }
  void TearDown() override {
    // The null test covers a SetUp that stopped at a failed assertion before this interface was
    // obtained.
    if (shutdown_) (void)shutdown_->Shutdown();
    own_.Release();
    shutdown_.Release();
    codec_.Release();
    events_.Release();
    transform_.Release();
    device_.Release();
    holder_.manager.Release();
    (void)MFShutdown();
    // Checked only after every interface held by the fixture has been released, so a runtime
    // session still open at this point was leaked by the transform.
    EXPECT_EQ(sim::open_mfx_session_count(), 0u);
    Engine::TearDown();
  }

  // Brings the transform to the point where a stream can start. The device manager goes in first,
  // then the output type, then the input type, and finally the asynchronous unlock, without which
  // the start of stream is refused. The format is also remembered, because Frame draws from these
  // fields and not from the transform's own types.
  void Configure(const GUID &input, UINT32 w, UINT32 h) {
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(holder_.manager.p)),
              S_OK);
    CComPtr<IMFMediaType> output = StreamType(MFVideoFormat_H264, w, h);
    output->SetUINT32(MF_MT_MPEG2_PROFILE, 100);
    ASSERT_EQ(transform_->SetOutputType(0, output, 0), S_OK);
    ASSERT_EQ(transform_->SetInputType(0, StreamType(input, w, h), 0), S_OK);
    CComPtr<IMFAttributes> attributes;
    ASSERT_EQ(transform_->GetAttributes(&attributes), S_OK);
    attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);
    subtype_ = input;
    width_ = w;
    height_ = h;
  }

  // Blocks until the transform queues an event, so waiting for an event that never comes hangs the
  // test instead of failing it. The status is worth asking for mainly with MEError, where it
  // carries the failure code.
  MediaEventType NextEvent(HRESULT *status = nullptr) {
    CComPtr<IMFMediaEvent> event;
    EXPECT_EQ(events_->GetEvent(0, &event), S_OK);
    MediaEventType type = MEUnknown;
    if (event) event->GetType(&type);
    if (status != nullptr && event) event->GetStatus(status);
    return type;
  }

  // A drawn frame as a texture of the manager's device; what the decoder
  // must show for it is kept.
  CComPtr<IMFSample> Frame(int index, UINT misc = 0) {
    const bool nv12 = subtype_ == MFVideoFormat_NV12;
    // NV12 size: a full luma plane and a half-height plane of interleaved chroma. For 64x48 that
    // is 3072 + 1536 = 4608 bytes.
    std::vector<std::uint8_t> expected(std::size_t{width_} * height_ * 3 / 2);
    std::vector<std::uint8_t> pixels;
    if (nv12) {
      // The seed depends on the frame index, so each index has its own picture and a swapped, lost
      // or repeated frame shows up in the comparison. NV12 input must come back byte for byte, so
      // the pixels are themselves the expectation.
      pixels = Noise(expected.size(), 100 + index);
      expected = pixels;
    } else {
      pixels = Noise(std::size_t{width_} * height_ * 4, 200 + index);
      // For RGB input the expectation is the simulation's own conversion to NV12, whether the VPP
      // or the encoder performs it. The chroma plane starts right after width times height luma
      // bytes.
      EXPECT_TRUE(sim::bgra_to_nv12({pixels.data(), std::size_t{width_} * 4, width_, height_},
                                    {expected.data(), width_, expected.data() + width_ * height_, width_, width_,
                                     height_}));
    }
    // Recorded when the frame is drawn, not when it is accepted. A test whose frame is refused or
    // flushed has to clear this list before it compares pictures.
    expected_.push_back(expected);
    D3D11_TEXTURE2D_DESC desc{width_, height_, 1, 1,
                              nv12 ? DXGI_FORMAT_NV12 : DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                              D3D11_BIND_SHADER_RESOURCE, 0, misc};
    const D3D11_SUBRESOURCE_DATA data{pixels.data(), nv12 ? width_ : width_ * 4, 0};
    CComPtr<ID3D11Texture2D> texture;
    EXPECT_EQ(device_->CreateTexture2D(&desc, &data, &texture), S_OK);
    // Kept so that a test can reach the texture behind the sample it was just given, as the keyed
    // mutex test does through the last element.
    textures_.push_back(texture);
    CComPtr<IMFMediaBuffer> buffer;
    EXPECT_EQ(MFCreateDXGISurfaceBuffer(uuid_of<ID3D11Texture2D>(), texture, 0, FALSE, &buffer), S_OK);
    CComPtr<IMFSample> sample;
    EXPECT_EQ(MFCreateSample(&sample), S_OK);
    sample->AddBuffer(buffer);
    // Times are in units of 100 ns, so 166'667 is one frame at 60 per second and frame 3 starts at
    // 500'001. The tests recognise frames in the outputs by these times.
    sample->SetSampleTime(index * 166'667LL);
    sample->SetSampleDuration(166'667);
    if (decorate_) decorate_(index, sample);
    return sample;
  }

  // One METransformHaveOutput answered; a format change is accepted as the
  // media session does.
  void TakeOutput(std::vector<Output> &outputs) {
    MFT_OUTPUT_DATA_BUFFER buffer{};
    DWORD status = 0;
    const HRESULT hr = transform_->ProcessOutput(0, 1, &buffer, &status);
    // The change of format uses up the event without giving a sample, so nothing is appended and
    // outputs.size() keeps counting encoded frames only. Accepting the offered type is what lets
    // the stream go on.
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      EXPECT_EQ(buffer.dwStatus, MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE);
      CComPtr<IMFMediaType> offered;
      ASSERT_EQ(transform_->GetOutputAvailableType(0, 0, &offered), S_OK);
      ++format_changes_;
      ASSERT_EQ(transform_->SetOutputType(0, offered, 0), S_OK);
      return;
    }
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(buffer.pSample, nullptr);
    CComPtr<IMFSample> sample;
    // ProcessOutput hands over a reference of its own. Attach takes it without adding another,
    // while a plain assignment would leave the sample alive and its encode operation occupied.
    sample.Attach(buffer.pSample);
    Output out;
    sample->GetUINT32(MFSampleExtension_CleanPoint, &out.clean);
    UINT32 flag = 0;
    out.discontinuity = SUCCEEDED(sample->GetUINT32(kDiscontinuity, &flag)) && flag != 0;
    CComPtr<IUnknown> type;
    out.media_type = SUCCEEDED(sample->GetUnknown(MFSampleExtension_MediaType, uuid_of<IUnknown>(),
                                                  reinterpret_cast<void **>(&type)));
    sample->GetSampleTime(&out.time);
    UINT32 blob = 0;
    // Without key/value mode there may be no blob, in which case key_values stays empty.
    if (SUCCEEDED(sample->GetBlobSize(MFSampleExtension_KeyValueData, &blob))) {
      out.key_values.resize(blob);
      sample->GetBlob(MFSampleExtension_KeyValueData, out.key_values.data(), blob, nullptr);
    }
    CComPtr<IMFMediaBuffer> media;
    ASSERT_EQ(sample->GetBufferByIndex(0, &media), S_OK);
    BYTE *data = nullptr;
    DWORD length = 0;
    ASSERT_EQ(media->Lock(&data, nullptr, &length), S_OK);
    // Copied before Unlock, after which the pointer may no longer be used.
    out.bytes.assign(data, data + length);
    media->Unlock();
    outputs.push_back(std::move(out));
  }

  // Feeds `frames` as inputs are asked for (before_frame runs first), then
  // drains; every output in order. An MEError fails the test.
  // Below frame `lockstep`, a frame goes in only once every earlier one came
  // out, so that what a test sets before frame k (a codec value, an armed
  // answer) reaches frame k.
  std::vector<Output> Run(int frames, const std::function<void(int)> &before_frame = {}, int first = 0,
                          int lockstep = 0) {
    // A single loop over the transform's events. Each input request is answered with one frame,
    // the first request after the last frame with the drain, and later ones with nothing. A
    // request that comes too early for the lockstep is counted in `deferred` and answered when an
    // output arrives, because the transform will not repeat it.
    std::vector<Output> outputs;
    int fed = 0;
    bool drained = false;
    int deferred = 0;
    auto feed = [&] {
      if (fed < frames) {
        // Runs before Frame draws, so a callback that changes width_ and height_ already affects
        // this very frame. It receives the index counted from `first`, the same one that selects
        // the picture and the time.
        if (before_frame) before_frame(first + fed);
        EXPECT_EQ(transform_->ProcessInput(0, Frame(first + fed), 0), S_OK);
        ++fed;
      } else if (!drained) {
        drained = true;
        EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
      }
    };
    for (;;) {
      HRESULT status = S_OK;
      const MediaEventType type = NextEvent(&status);
      if (type == METransformNeedInput) {
        // With lockstep 5, two frames fed and one output taken, 2 < 5 and 2 > 1, so the request
        // for frame 2 is put off. The next output makes the count 2, and the check after
        // TakeOutput then feeds the frame.
        if (fed < lockstep && fed > static_cast<int>(outputs.size())) {
          ++deferred;
        } else {
          feed();
        }
      } else if (type == METransformHaveOutput) {
        TakeOutput(outputs);
        // An assertion that fails inside TakeOutput only leaves that function. Without this check
        // the loop would go on and could wait for an event that never comes.
        if (HasFatalFailure()) return outputs;
        if (deferred > 0 && (fed >= lockstep || fed <= static_cast<int>(outputs.size()))) {
          --deferred;
          feed();
        }
      } else if (type == METransformDrainComplete) {
        return outputs;
      } else {
        ADD_FAILURE() << "event " << type << " status " << std::hex << status;
        return outputs;
      }
    }
  }

  // All outputs are decoded as one stream, in order, and must give exactly one picture for each
  // drawn frame. The access units therefore have to include the parameter sets they rely on, which
  // is why a test with two streams calls this once for each.
  void ExpectDecodesAsDrawn(const std::vector<Output> &outputs) {
    std::vector<std::vector<std::uint8_t>> units;
    for (const Output &o : outputs) units.push_back(o.bytes);
    const codec_test::Decoded decoded = codec_test::decode_h264(units);
    EXPECT_TRUE(decoded.complaints.empty()) << decoded.complaints.front();
    ASSERT_EQ(decoded.pictures.size(), expected_.size());
    for (std::size_t i = 0; i < expected_.size(); ++i) {
      const codec_test::DecodedPicture &p = decoded.pictures[i];
      std::vector<std::uint8_t> got = p.y;
      // The decoder returns U and V as separate planes, and NV12 wants them interleaved. At 64x48
      // there are 768 samples in each, appended in pairs after the 3072 luma bytes.
      for (std::size_t k = 0; k < p.u.size(); ++k) {
        got.push_back(p.u[k]);
        got.push_back(p.v[k]);
      }
      EXPECT_EQ(got, expected_[i]) << "frame " << i;
    }
  }

  // Counts calls to one runtime entry over all recorded sessions, whatever status they returned,
  // so retries after a busy answer count too.
  static std::size_t CountCalls(const std::string &entry) {
    std::size_t n = 0;
    for (const auto &session : sim::mfx_sessions()) {
      for (const auto &call : session.calls) n += call.entry == entry;
    }
    return n;
  }

  CDeviceManagerHolder holder_;
  CComPtr<ID3D11Device> device_;
  // The pointers from here to own_ are different interfaces of the same object. TearDown must
  // release all of them before the transform can go away.
  CComPtr<IMFTransform> transform_;
  CComPtr<IMFMediaEventGenerator> events_;
  CComPtr<ICodecAPI> codec_;
  CComPtr<IMFShutdown> shutdown_;
  CComPtr<IInmEncoderTransform> own_;
  // What Frame draws. Configure sets these, but a test that changes the input type by itself must
  // update the size here too, or the textures would not match the type.
  GUID subtype_{};
  UINT32 width_ = 0, height_ = 0;
  int format_changes_ = 0;
  // One NV12 picture for each Frame call, in call order.
  std::vector<std::vector<std::uint8_t>> expected_;
  std::vector<CComPtr<ID3D11Texture2D>> textures_;
  std::function<void(int, IMFSample *)> decorate_;  // runs on each drawn frame's sample
};

// Runs the same eight frames along each road into the encoder. The last row shows that mode 1
// forces the VPP even when the encoder would take RGB4 directly.
TEST_F(InmTransform, DrawnFramesDecodeExactlyWithAndWithoutVpp) {
  struct Case {
    const char *name;
    GUID input;
    bool encoder_rgb4;
    int mode;
    bool vpp;
  };
  const Case cases[] = {
      {"NV12", MFVideoFormat_NV12, true, 0, false},
      {"ARGB32, the encoder refuses RGB4: VPP", MFVideoFormat_ARGB32, false, 0, true},
      {"ARGB32 taken by the encoder", MFVideoFormat_ARGB32, true, 0, false},
      {"RGB32 with the processing mode: VPP", MFVideoFormat_RGB32, true, 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so each case first takes down what is there. The
    // framework's own TearDown then ends the last case.
    TearDown();
    SetUp();
    expected_.clear();
    sim::set_mfx_encoder_rgb4(c.encoder_rgb4);
    ASSERT_EQ(own_->SetOption(c.mode), S_OK);
    Configure(c.input, 64, 48);
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    const std::vector<Output> outputs = Run(8);
    EXPECT_EQ(format_changes_, 1) << "the start of stream's header";
    ASSERT_EQ(outputs.size(), 8u);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      EXPECT_EQ(outputs[i].time, static_cast<LONGLONG>(i) * 166'667) << i;
      // Only the first frame may be a clean point; another one would mean that the encoder had
      // been restarted or forced in mid-stream.
      EXPECT_EQ(outputs[i].clean, i == 0 ? 1u : 0u) << i;
    }
    ExpectDecodesAsDrawn(outputs);
    // The third case expects no VPP call straight after a case that made some, so this check
    // relies on the call record starting afresh with each case.
    EXPECT_EQ(CountCalls("MFXVideoVPP_RunFrameVPPAsync") != 0, c.vpp);
    EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
  }
}

// Key/value mode 1: every output carries the input's own bytes, then the
// transform's entries; the first after an initialisation also the rate, the
// runtime's version and the kept parameters. 'INMC' tells the road (NV12 0,
// RGB4 taken by the encoder 2, through VPP 1); 'INMQ' comes only with the
// frame that carried GPU queries.
TEST_F(InmTransform, KeyValueEntriesOfTheFirstAndALaterOutput) {
  struct Case {
    const char *name;
    GUID input;
    bool encoder_rgb4;
    int mode;
    BYTE conversion;  // 'INMC'
  };
  const Case cases[] = {
      {"NV12", MFVideoFormat_NV12, true, 0, 0},
      {"ARGB32 taken by the encoder as RGB4", MFVideoFormat_ARGB32, true, 0, 2},
      {"ARGB32, the encoder refuses RGB4: VPP", MFVideoFormat_ARGB32, false, 0, 1},
      {"RGB32 with the processing mode: VPP", MFVideoFormat_RGB32, true, 1, 1},
  };
  // The input's own entry, which the outputs must keep ahead of theirs.
  const std::uint8_t own[] = {'T', 'S', 'E', 'T', VT_UI1, 0, 7};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    expected_.clear();
    const bool vpp = c.conversion == 1;
    sim::set_mfx_encoder_rgb4(c.encoder_rgb4);
    ASSERT_EQ(own_->SetOption(c.mode), S_OK);
    CComPtr<IKeyValueSeiMessageAware> aware;
    ASSERT_EQ(transform_->QueryInterface(IID_IKeyValueSeiMessageAware, reinterpret_cast<void **>(&aware)), S_OK);
    // Set before the stream starts, so that the first output already carries entries.
    ASSERT_EQ(aware->SetKeyValueSeiMode(1), S_OK);
    Configure(c.input, 64, 48);
    // Frame 0 carries two GPU queries, the first done, the second not yet:
    // 2 then 1 gives the state 0b1001.
    const CComPtr<IGpuQuerySet> queries = MakeGpuQuerySet(device_, 2, 1);
    decorate_ = [&](int index, IMFSample *sample) {
      // Seven bytes in the blob's own layout: the key stored backwards so that it reads TEST, the
      // type VT_UI1 in two bytes, and the value 7. The transform has to append its entries after
      // these.
      sample->SetBlob(MFSampleExtension_KeyValueData, own, sizeof own);
      if (index == 0) sample->SetUnknown(MFSampleExtension_GpuQueries, queries);
    };
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    const std::vector<Output> outputs = Run(3);
    ASSERT_EQ(outputs.size(), 3u);
    ExpectDecodesAsDrawn(outputs);

    std::vector<std::string> first_keys = {"TEST", "INMC", "INMR", "INMV"};
    if (vpp) first_keys.push_back("INM0");
    first_keys.push_back("INM1");
    std::vector<std::string> later_keys = {"TEST", "INMC"};
    // Completes both lists in the order in which the entries must appear. A later output without
    // VPP comes to TEST, INMC, INME, INMT, INMI, INMF, INMY, INMZ. The first output adds the
    // initialisation entries after INMC, and INMQ after INMT.
    for (auto *keys : {&first_keys, &later_keys}) {
      if (vpp) keys->push_back("INMP");
      keys->push_back("INME");
      keys->push_back("INMT");
      if (keys == &first_keys) keys->push_back("INMQ");
      for (const char *k : {"INMI", "INMF", "INMY", "INMZ"}) keys->push_back(k);
    }
    for (std::size_t n = 0; n < outputs.size(); ++n) {
      SCOPED_TRACE("output " + std::to_string(n));
      const std::vector<KeyValueEntry> entries = DecodeKeyValues(outputs[n].key_values);
      std::vector<std::string> keys;
      for (const KeyValueEntry &e : entries) keys.push_back(e.key);
      ASSERT_EQ(keys, n == 0 ? first_keys : later_keys);
      // Dereferences the search result without testing it, which holds only because the key list
      // was asserted just before. Look up only keys that this output is known to have.
      auto entry = [&](const char *key) -> const KeyValueEntry & {
        return *std::find_if(entries.begin(), entries.end(), [&](const KeyValueEntry &e) { return e.key == key; });
      };
      EXPECT_EQ(entries[0].Number(), 7u);
      EXPECT_EQ(entry("INMC").type, VT_UI1);
      EXPECT_EQ(entry("INMC").Number(), c.conversion);
      const KeyValueEntry &times = entry("INMT");
      EXPECT_EQ(times.type, VT_VECTOR | VT_UI2);
      // The spans are 16-bit values, so ten bytes are five spans and four bytes are two.
      EXPECT_EQ(times.value.size(), vpp ? 10u : 4u) << "five spans from the VPP set-up, else two from the encode's";
      EXPECT_EQ(entry("INMI").Number(), MFX_PICSTRUCT_PROGRESSIVE);
      EXPECT_EQ(entry("INMF").Number(), n == 0 ? 0xC1u : static_cast<unsigned>(MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF));
      EXPECT_EQ(entry("INMF").type, VT_UI2);
      EXPECT_EQ(entry("INMY").Number(), 0u);
      EXPECT_EQ(entry("INMZ").Number(), 26u) << "the stand-in's frame QP";
      if (n != 0) continue;
      EXPECT_EQ(entry("INMQ").type, VT_UI1);
      // The state 2 sits in the upper pair of bits and 1 in the lower: 2 * 4 + 1 = 9.
      EXPECT_EQ(entry("INMQ").Number(), 0x9u);
      const KeyValueEntry &rate = entry("INMR");
      EXPECT_EQ(rate.type, VT_VECTOR | VT_UI4);
      EXPECT_EQ(rate.value.size(), 8u);
      EXPECT_EQ(rate.Element(0, 4), 60u);
      EXPECT_EQ(rate.Element(1, 4), 1u);
      const KeyValueEntry &version = entry("INMV");
      EXPECT_EQ(version.type, VT_VECTOR | VT_UI2);
      EXPECT_EQ(version.value, (std::vector<std::uint8_t>{1, 0, 19, 0})) << "Major, then Minor";
      mfxVideoParam parameters{};
      const KeyValueEntry &encoder = entry("INM1");
      EXPECT_EQ(encoder.type, VT_VECTOR | VT_UI1);
      ASSERT_EQ(encoder.value.size(), 208u);
      // The entry holds the raw bytes of the structure. They are copied into a real one because a
      // byte vector promises no suitable alignment, and the length is asserted first so that the
      // copy stays inside the value.
      std::memcpy(&parameters, encoder.value.data(), sizeof parameters);
      EXPECT_EQ(parameters.mfx.CodecId, static_cast<mfxU32>(MFX_CODEC_AVC));
      // The encoder sees RGB4 only when it takes the input itself. After the VPP, and for NV12
      // input, it is set up for NV12.
      const mfxU32 encoded = c.conversion == 2 ? MFX_FOURCC_RGB4 : MFX_FOURCC_NV12;
      EXPECT_EQ(parameters.mfx.FrameInfo.FourCC, encoded);
      EXPECT_EQ(parameters.mfx.FrameInfo.CropW, 64);
      if (vpp) {
        const KeyValueEntry &processing = entry("INM0");
        ASSERT_EQ(processing.value.size(), 208u);
        std::memcpy(&parameters, processing.value.data(), sizeof parameters);
        EXPECT_EQ(parameters.vpp.In.FourCC, static_cast<mfxU32>(MFX_FOURCC_RGB4));
        EXPECT_EQ(parameters.vpp.Out.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12));
      }
    }
    // The callback refers to locals of this loop pass, so it must not outlive them.
    decorate_ = {};
    EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
  }
}

TEST_F(InmTransform, BusyUnfinishedAndHeldAnswersKeepTheOrder) {
  for (const bool vpp : {false, true}) {
    SCOPED_TRACE(vpp ? "through VPP" : "direct");
    TearDown();
    SetUp();
    expected_.clear();
    // With ARGB32 input this switch alone chooses the road: an encoder that refuses RGB4 makes the
    // transform go through the VPP.
    sim::set_mfx_encoder_rgb4(!vpp);
    Configure(MFVideoFormat_ARGB32, 32, 32);
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    // Lockstep covers frames 0 to 4, so the answers armed before frames 1 and 3 meet those frames.
    // Later frames must flow freely: the two frames kept back from frame 5 on appear only after
    // further calls or the drain, and waiting for each of them before feeding the next would stall
    // the test.
    const std::vector<Output> outputs = Run(10, [&](int frame) {
      switch (frame) {
        case 1:
          sim::fail_call("MFXVideoENCODE_EncodeFrameAsync", static_cast<DWORD>(MFX_WRN_DEVICE_BUSY), 2);
          break;
        case 3:
          sim::fail_call("MFXVideoCORE_SyncOperation", static_cast<DWORD>(MFX_WRN_IN_EXECUTION), 3);
          break;
        case 5:  // the runtime keeps two frames back; later calls and the drain give them
          sim::fail_call("MFXVideoENCODE_EncodeFrameAsync", static_cast<DWORD>(MFX_ERR_MORE_DATA), 2);
          break;
        case 7:
          if (vpp) sim::fail_call("MFXVideoVPP_RunFrameVPPAsync", static_cast<DWORD>(MFX_WRN_DEVICE_BUSY), 2);
          break;
        default:
          break;
      }
    }, 0, 5);
    ASSERT_EQ(outputs.size(), 10u);
    for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i].time, static_cast<LONGLONG>(i) * 166'667);
    // Every armed answer was given.
    auto answered = [](const std::string &entry, mfxStatus status) {
      std::size_t n = 0;
      for (const auto &session : sim::mfx_sessions()) {
        for (const auto &call : session.calls) n += call.entry == entry && call.status == status;
      }
      return n;
    };
    // Exact counts show that the transform repeated the call after each busy or unfinished answer
    // until the work went through, instead of dropping the frame.
    EXPECT_EQ(answered("MFXVideoENCODE_EncodeFrameAsync", MFX_WRN_DEVICE_BUSY), 2u);
    EXPECT_EQ(answered("MFXVideoCORE_SyncOperation", MFX_WRN_IN_EXECUTION), 3u);
    EXPECT_GE(answered("MFXVideoENCODE_EncodeFrameAsync", MFX_ERR_MORE_DATA), 3u) << "two kept, one drain's end";
    EXPECT_EQ(answered("MFXVideoVPP_RunFrameVPPAsync", MFX_WRN_DEVICE_BUSY), vpp ? 2u : 0u);
    // One success for each of the ten frames: a busy answer is retried, but no frame is processed
    // twice.
    EXPECT_EQ(answered("MFXVideoVPP_RunFrameVPPAsync", MFX_ERR_NONE), vpp ? 10u : 0u);
    ExpectDecodesAsDrawn(outputs);
    // Only one drain completion: any further event would be another one.
    EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
    CComPtr<IMFMediaEvent> none;
    // Asked without waiting, because the expected result is an empty queue and a blocking call
    // would never return.
    EXPECT_EQ(events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &none), MF_E_NO_EVENTS_AVAILABLE);
  }
}

TEST_F(InmTransform, AStreamStartedAgainAfterADrainTakesNewTypes) {
  for (const bool vpp : {false, true}) {
    SCOPED_TRACE(vpp ? "through VPP" : "direct");
    TearDown();
    SetUp();
    expected_.clear();
    sim::set_mfx_encoder_rgb4(!vpp);
    Configure(MFVideoFormat_ARGB32, 64, 48);
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    const std::vector<Output> first = Run(3);
    // Draining does not end the stream. Until the end-of-stream message arrives, another start is
    // refused.
    EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), MF_E_INVALIDREQUEST);
    // The drain's slot is still at the head; the next stream must not see it.
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
    ASSERT_EQ(transform_->SetInputType(0, nullptr, 0), S_OK);  // clears both types
    CComPtr<IMFMediaType> output = StreamType(MFVideoFormat_H264, 32, 32);
    ASSERT_EQ(transform_->SetOutputType(0, output, 0), S_OK);
    ASSERT_EQ(transform_->SetInputType(0, StreamType(MFVideoFormat_ARGB32, 32, 32), 0), S_OK);
    width_ = height_ = 32;
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    // Frame indices continue at 3, so the pictures and times differ from those of the first stream
    // and a leftover could not pass for a new frame.
    const std::vector<Output> second = Run(3, {}, 3);
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0].clean, 1u);
    // Decoded apart: each stream starts with its own parameter sets.
    const std::vector<std::vector<std::uint8_t>> all = expected_;
    // The expectations of both streams were collected in one list: the first three belong to the
    // 64x48 stream, the rest to the 32x32 one.
    expected_.assign(all.begin(), all.begin() + 3);
    ExpectDecodesAsDrawn(first);
    expected_.assign(all.begin() + 3, all.end());
    ExpectDecodesAsDrawn(second);
  }
}

TEST_F(InmTransform, SizeChangeWhileStreamingResetsBeforeTheFrame) {
  Configure(MFVideoFormat_NV12, 64, 48);
  CComPtr<IKeyValueSeiMessageAware> aware;
  ASSERT_EQ(transform_->QueryInterface(IID_IKeyValueSeiMessageAware, reinterpret_cast<void **>(&aware)), S_OK);
  ASSERT_EQ(aware->SetKeyValueSeiMode(1), S_OK);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  // Frame 2 goes in once 0 and 1 are out: the parameter entries go with the
  // first output collected after an initialisation, which would otherwise
  // be whichever earlier frame the runtime finished after the reset.
  const std::vector<Output> outputs = Run(
      4,
      [&](int frame) {
        // The new type is set between two frames without ending the stream. The size fields follow
        // at once, because Frame draws frame 2 right after this callback returns.
        if (frame == 2) {
          ASSERT_EQ(transform_->SetInputType(0, StreamType(MFVideoFormat_NV12, 32, 32), 0), S_OK);
          width_ = height_ = 32;
        }
      },
      0, 3);
  ASSERT_EQ(outputs.size(), 4u);
  EXPECT_EQ(format_changes_, 2) << "the header, then the new size";
  EXPECT_TRUE(outputs[2].discontinuity);
  EXPECT_TRUE(outputs[2].media_type);
  EXPECT_EQ(outputs[2].clean, 1u);
  EXPECT_FALSE(outputs[3].discontinuity);
  // The new size is applied by a single reset of the running encoder.
  EXPECT_EQ(CountCalls("MFXVideoENCODE_Reset"), 1u);
  // The reset is an initialisation: its first output carries the encoder's
  // parameters again, with the new size.
  for (std::size_t n = 0; n < outputs.size(); ++n) {
    const std::vector<KeyValueEntry> entries = DecodeKeyValues(outputs[n].key_values);
    const auto parameters =
        std::find_if(entries.begin(), entries.end(), [](const KeyValueEntry &e) { return e.key == "INM1"; });
    // Only outputs 0 and 2 may carry INM1. For the others the search must come back empty, and the
    // loop goes on before the iterator is used.
    ASSERT_EQ(parameters != entries.end(), n == 0 || n == 2) << n;
    if (n != 2) continue;
    mfxVideoParam kept{};
    ASSERT_EQ(parameters->value.size(), sizeof kept);
    std::memcpy(&kept, parameters->value.data(), sizeof kept);
    EXPECT_EQ(kept.mfx.FrameInfo.CropW, 32);
  }
  ExpectDecodesAsDrawn(outputs);
}

TEST_F(InmTransform, ForcedKeyFrameParametersAndRefusals) {
  // Before configuration: no parameters.
  CComPtr<IMFAttributes> parameters;
  ASSERT_EQ(MFCreateAttributes(&parameters, 1), S_OK);
  parameters->SetUINT32(CODECAPI_AVEncCommonQuality, 100);
  PROPVARIANT value;
  PropVariantInit(&value);
  // The variant only borrows the pointer, which is still owned by `parameters`. It must not be
  // cleared with PropVariantClear, which would release a reference it never took.
  value.vt = VT_UNKNOWN;
  value.punkVal = parameters;
  CComPtr<IMFMediaEvent> event;
  ASSERT_EQ(MFCreateMediaEvent(MEEncodingParameters, GUID_NULL, S_OK, &value, &event), S_OK);
  EXPECT_EQ(transform_->ProcessEvent(0, event), static_cast<HRESULT>(0x80040227));
  // A non-Intel manager is refused and not kept.
  CDeviceManagerHolder nvidia;
  ASSERT_TRUE(CreateDeviceManagerForLuid(sim::default_adapter().luid, nvidia));
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(nvidia.manager.p)),
            E_INVALIDARG);
  CComPtr<IMFMediaType> available;
  // Had the refused manager been kept, input types could be offered. An empty list shows that the
  // transform still has no device.
  EXPECT_EQ(transform_->GetInputAvailableType(0, 0, &available), MF_E_NO_MORE_TYPES);

  Configure(MFVideoFormat_NV12, 32, 32);
  CComPtr<IMFAttributes> attributes;
  ASSERT_EQ(transform_->GetAttributes(&attributes), S_OK);
  // Locking the transform again after Configure shows that the start of stream checks this
  // attribute each time and not only once.
  attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 0);
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), MF_E_TRANSFORM_ASYNC_LOCKED);
  attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);
  EXPECT_EQ(transform_->ProcessInput(0, Frame(0), 0), MF_E_NOTACCEPTING) << "not asked for";
  // The refused frame was drawn all the same, so its picture must be dropped before the real frame
  // 0 is recorded.
  expected_.clear();
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  EXPECT_EQ(own_->SetOption(1), static_cast<HRESULT>(0xA7650BE9));
  EXPECT_EQ(transform_->SetInputType(0, nullptr, 0), MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING);
  // All five frames run in lockstep, so the forced key frame meets exactly frame 2 and the new
  // quality exactly frame 3.
  const std::vector<Output> outputs = Run(5, [&](int frame) {
    if (frame == 2) {
      VARIANT force;
      VariantInit(&force);
      force.vt = VT_UI4;
      force.ulVal = 1;
      ASSERT_EQ(codec_->SetValue(&CODECAPI_AVEncVideoForceKeyFrame, &force), S_OK);
    }
    if (frame == 3) {
      ASSERT_EQ(transform_->ProcessEvent(0, event), S_OK);
    }
  }, 0, 5);
  ASSERT_EQ(outputs.size(), 5u);
  std::vector<UINT32> clean;
  for (const Output &o : outputs) clean.push_back(o.clean);
  // Frame 2 is the forced key frame. Frame 3 stays an ordinary frame, so the reset for the new
  // quality must not start a new key frame.
  EXPECT_EQ(clean, (std::vector<UINT32>{1, 0, 1, 0, 0}));

  VARIANT after;
  VariantInit(&after);
  ASSERT_EQ(codec_->GetValue(&CODECAPI_AVEncVideoForceKeyFrame, &after), S_OK);
  EXPECT_EQ(after.vt, VT_UI4);
  // The request is used up by the frame it forces: the value reads 0 again afterwards, and frame 3
  // is not forced as well.
  EXPECT_EQ(after.ulVal, 0u);
  // The new quality reset the encoder before frame 3, after a drain.
  ASSERT_EQ(CountCalls("MFXVideoENCODE_Reset"), 1u);
  const auto sessions = sim::mfx_sessions();
  for (const auto &call : sessions.back().calls) {
    if (call.entry == "MFXVideoENCODE_Reset") {
      // The quality of 100 sent in the event has to reach the runtime as this QP.
      EXPECT_EQ(call.as<mfxVideoParam>().mfx.QPI, 16);
    }
  }
  ExpectDecodesAsDrawn(outputs);

  // A drain with nothing in flight completes at once; a flush stops requests.
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  std::vector<Output> header;
  while (NextEvent() == METransformHaveOutput) TakeOutput(header);  // ends at the input request
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
  EXPECT_EQ(NextEvent(), METransformDrainComplete);
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
  // Starts at 1 so that the 0 expected below must have been written by the call.
  DWORD status = 1;
  EXPECT_EQ(transform_->GetInputStatus(0, &status), S_OK);
  EXPECT_EQ(status, 0u);
  MFT_OUTPUT_DATA_BUFFER buffer{};
  EXPECT_EQ(transform_->ProcessOutput(0, 1, &buffer, &status), E_UNEXPECTED);
}

TEST_F(InmTransform, ARuntimeFailureInThePumpIsAnMEErrorAndTheSlotsStay) {
  Configure(MFVideoFormat_NV12, 32, 32);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  sim::fail_call("MFXVideoENCODE_EncodeFrameAsync", static_cast<DWORD>(MFX_ERR_DEVICE_FAILED));
  std::vector<Output> outputs;
  bool fed = false;
  // Takes the header's format change, feeds one frame and then waits for the error. Further input
  // requests are passed over, so that the failed frame is the only one in the transform.
  for (;;) {
    HRESULT status = S_OK;
    const MediaEventType type = NextEvent(&status);
    if (type == METransformHaveOutput) {
      TakeOutput(outputs);  // the header
    } else if (type == METransformNeedInput && !fed) {
      ASSERT_EQ(transform_->ProcessInput(0, Frame(0), 0), S_OK);
      fed = true;
    } else if (type == MEError) {
      // The runtime's status is carried in the low bits with its sign removed: -17 becomes 0x0011.
      EXPECT_EQ(status, static_cast<HRESULT>(0xC94E0011));  // MFX_ERR_DEVICE_FAILED is -17
      break;
    }
  }
  // The frame is still there: a later run of the pump encodes it, and a
  // drain hands it out.
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
  std::vector<Output> rest;
  for (;;) {
    const MediaEventType type = NextEvent();
    if (type == METransformHaveOutput) {
      TakeOutput(rest);
    } else {
      // Anything but an output must be the end of the drain, so an input request or a second error
      // here fails the test.
      EXPECT_EQ(type, METransformDrainComplete);
      break;
    }
  }
  ASSERT_EQ(rest.size(), 1u);
  ExpectDecodesAsDrawn(rest);
}

// At most 32 encode operations live (each is an output sample's buffer): with
// 32 outputs held the next frame is not encoded, and letting one go lets it
// through. (Whether the pump already waits when the count is read is not
// observed: the count holds either way.)
TEST_F(InmTransform, ThirtyTwoHeldOutputsAndOneFrameMore) {
  Configure(MFVideoFormat_NV12, 32, 32);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  // Holding the samples keeps their buffers alive, and with them the encode operations. TakeOutput
  // cannot be used here because it copies the bytes and lets the sample go.
  std::vector<CComPtr<IMFSample>> held;
  int fed = 0;
  auto successes = [] {
    std::size_t n = 0;
    for (const auto &session : sim::mfx_sessions()) {
      for (const auto &call : session.calls) n += call.entry == "MFXVideoENCODE_EncodeFrameAsync" && call.status == 0;
    }
    return n;
  };
  int requests = 0;  // input requests not yet answered
  auto take = [&]() -> CComPtr<IMFSample> {
    {
      MFT_OUTPUT_DATA_BUFFER buffer{};
      DWORD status = 0;
      const HRESULT hr = transform_->ProcessOutput(0, 1, &buffer, &status);
      if (hr != MF_E_TRANSFORM_STREAM_CHANGE) {
        EXPECT_EQ(hr, S_OK);
        CComPtr<IMFSample> sample;
        sample.Attach(buffer.pSample);
        return sample;
      }
      CComPtr<IMFMediaType> offered;
      EXPECT_EQ(transform_->GetOutputAvailableType(0, 0, &offered), S_OK);
      EXPECT_EQ(transform_->SetOutputType(0, offered, 0), S_OK);
      return nullptr;  // the header's change: no sample behind it
    }
  };
  // 32 outputs taken and kept.
  while (held.size() < 32) {
    const MediaEventType type = NextEvent();
    if (type == METransformNeedInput) {
      // Feeding stops at 32 so that the count of live operations reaches the limit exactly.
      // Surplus requests are remembered, because one of them permits the 33rd frame later and
      // would not be sent again.
      if (fed < 32) {
        ASSERT_EQ(transform_->ProcessInput(0, Frame(fed++), 0), S_OK);
      } else {
        ++requests;
      }
      continue;
    }
    ASSERT_EQ(type, METransformHaveOutput);
    CComPtr<IMFSample> sample = take();
    if (sample) held.push_back(sample);  // the header's change gives none
  }
  // ProcessInput is accepted only against an outstanding request, so one has to be seen before the
  // 33rd frame goes in.
  while (requests == 0) {
    ASSERT_EQ(NextEvent(), METransformNeedInput);
    ++requests;
  }
  // The 33rd frame waits for an operation: none comes free while all 32
  // outputs are held; letting one go lets it through.
  ASSERT_EQ(transform_->ProcessInput(0, Frame(fed++), 0), S_OK);
  // The 33rd frame has been accepted but not yet encoded; only the first 32 have gone through the
  // runtime.
  EXPECT_EQ(successes(), 32u);
  // Drops the last reference to the oldest sample, which gives its encode operation back and has
  // to wake the pump without any further call from the test.
  held.erase(held.begin());
  for (;;) {
    const MediaEventType type = NextEvent();
    if (type == METransformNeedInput) continue;
    ASSERT_EQ(type, METransformHaveOutput);
    CComPtr<IMFSample> sample = take();
    ASSERT_TRUE(sample);
    held.push_back(sample);
    break;
  }
  EXPECT_EQ(successes(), 33u);
  held.clear();
}

TEST_F(InmTransform, LeftoversOfAnEarlierStreamAndAnAbandonedMutex) {
  Configure(MFVideoFormat_ARGB32, 32, 32);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  // The runtime keeps the frames it is given; a flush leaves them there.
  sim::fail_call("MFXVideoENCODE_EncodeFrameAsync", static_cast<DWORD>(MFX_ERR_MORE_DATA), 2);
  // Only the header's format change is expected here: both frames are kept by the runtime and
  // yield no output before the flush.
  std::vector<Output> ignored;
  int fed = 0;
  while (fed < 2) {
    const MediaEventType type = NextEvent();
    if (type == METransformHaveOutput) {
      TakeOutput(ignored);
      continue;
    }
    ASSERT_EQ(type, METransformNeedInput);
    ASSERT_EQ(transform_->ProcessInput(0, Frame(fed), 0), S_OK);
    ++fed;
  }
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);

  // The next stream starts clean: none of those frames comes out.
  expected_.clear();
  format_changes_ = 0;
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  // Uses the same indices, and so the same pictures, as the two flushed frames. A leftover would
  // look right by itself, and it is the count of exactly three that gives it away.
  const std::vector<Output> outputs = Run(3);
  ASSERT_EQ(outputs.size(), 3u);
  ExpectDecodesAsDrawn(outputs);

  // A keyed-mutex texture whose other user went away holding it.
  expected_.clear();
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  std::vector<Output> abandoned;
  bool drained = false;
  int frames = 0;
  // Written out instead of calling Run, which has no way to ask Frame for a shared keyed-mutex
  // texture.
  for (;;) {
    const MediaEventType type = NextEvent();
    if (type == METransformHaveOutput) {
      TakeOutput(abandoned);
    } else if (type == METransformNeedInput && frames < 1) {
      CComPtr<IMFSample> sample = Frame(10, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
      {
        CDeviceManagerHolder second;
        // The second user needs a device of its own on the same adapter, so that destroying it
        // leaves the mutex held while the transform's device and texture live on.
        ASSERT_TRUE(CreateDeviceManagerForLuid(kIntel, second));
        CComPtr<ID3D11Device> user;
        GetD3D11DeviceFromManager(second, user);
        CComPtr<ID3D11Texture2D> view = OpenSharedTexture(textures_.back(), user);
        CComPtr<IDXGIKeyedMutex> mutex;
        QueryKeyedMutex(mutex, view);
        // Acquired with key 0 and never released. In DXGI the next acquirer is then told
        // WAIT_ABANDONED, which is not S_OK but not a failed HRESULT either, so a comparison with
        // S_OK would wrongly lose the frame.
        ASSERT_EQ(mutex->AcquireSync(0, 0), S_OK);
      }  // that device goes away holding the mutex
      // Fed only after the block above has closed, since the mutex counts as abandoned only once
      // its holder's device is gone.
      ASSERT_EQ(transform_->ProcessInput(0, sample, 0), S_OK);
      ++frames;
    } else if (type == METransformNeedInput && !drained) {
      drained = true;
      ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
    } else {
      ASSERT_EQ(type, METransformDrainComplete);
      break;
    }
  }
  ASSERT_EQ(abandoned.size(), 1u) << "the frame is encoded; no refused lock";
  ExpectDecodesAsDrawn(abandoned);
}

}  // namespace
