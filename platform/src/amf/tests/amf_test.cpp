// The simulated AMD encoder runtime through its module and interfaces, as the
// engine reaches it: the module loads only with an AMD encoder adapter,
// encoding the device's textures (decoded by libavcodec bit for bit), the
// bounded input queue, drain, the property log, trace writers called from a
// runtime thread, and bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "graphics_fixture.h"
#include "h264_decoder.h"
#include "sim/amf.h"
#include "sim/machine.h"
#include "sim/pixels.h"
#include "win/amf/factory.h"
#include "win/amf/video_encoder_avc.h"
#include "win/libloader.h"
#include "win/version.h"

namespace {

using namespace amf;

// Exercises the simulated encoder from outside, through the exported entry points and the
// interfaces they hand out. The fixture installs an AMD adapter, loads the module, gets the
// factory and makes a D3D11 device. A test then creates a context and a component on that device,
// wraps textures as surfaces, submits them and takes the outputs. Pictures are checked by decoding
// those outputs and comparing the planes with a separate NV12 conversion of the same pixels.
// Adapters and encoder behaviour are settings of the simulated machine, so they must be in place
// before the load or the call that depends on them.
sim::Adapter amd_adapter() {
  sim::Adapter a = sim::default_adapter();
  a.description = u"Simulated AMD Adapter";
  a.vendor_id = 0x1002;
  a.device_id = 0x73BF;
  a.subsys_id = 0x0E3A1002;
  a.luid = {0x0000D4B2, 0};
  a.nvenc = false;
  a.amf_encoder = true;
  a.instance_id = "PCI\\VEN_1002&DEV_73BF&SUBSYS_0E3A1002&REV_C1\\4&2B3C4D5E&0&0010";
  return a;
}

// A xorshift step that updates the caller's state in place and returns bits 7 to 14 of it. A state
// of zero would stay zero for good, so callers must start from something else.
std::uint8_t next(std::uint32_t &x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return static_cast<std::uint8_t>(x >> 7);
}

// The same size and seed give the same bytes, so a test can build the pixels again instead of
// keeping them. The added 7 makes seed 0 start from 7 and not from the stuck state zero. Alpha is
// noise too.
std::vector<std::uint8_t> bgra_noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto &b : out) b = next(x);
  return out;
}

// The decoded picture as tight NV12.
std::vector<std::uint8_t> nv12_of(const codec_test::DecodedPicture &p) {
  std::vector<std::uint8_t> out = p.y;
  // NV12 keeps one chroma plane of alternating U and V bytes, while the decoder hands them over as
  // two planes of equal length.
  for (std::size_t i = 0; i < p.u.size(); ++i) {
    out.push_back(p.u[i]);
    out.push_back(p.v[i]);
  }
  return out;
}

// The expected picture for BGRA input. For 66 by 40 it holds 2640 luma bytes followed by 1320
// chroma bytes, 3960 in all, and the chroma rows are as wide as the luma rows.
std::vector<std::uint8_t> reference_nv12(const std::vector<std::uint8_t> &bgra, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3 / 2);
  EXPECT_TRUE(sim::bgra_to_nv12({bgra.data(), std::size_t{w} * 4, w, h},
                                {out.data(), w, out.data() + std::size_t{w} * h, w, w, h}));
  return out;
}

// Copies the bytes out, so the result outlives the buffer. The check is an EXPECT because a fatal
// ASSERT can't be used in a function that returns a value; without a buffer the result is empty.
std::vector<std::uint8_t> bytes_of(AMFData *data) {
  AMFInterfacePtr_T<AMFBuffer> buffer;
  EXPECT_EQ(data->QueryInterface(IID_AMFBuffer, reinterpret_cast<void **>(&buffer)), AMF_OK);
  if (!buffer) return {};
  const auto *p = static_cast<const std::uint8_t *>(buffer->GetNative());
  return {p, p + buffer->GetSize()};
}

// Checks the variant's type before reading its union, since a value stored under another type
// would be read as the wrong member.
std::int64_t int64_property(AMFPropertyStorage *storage, const wchar_t *name) {
  AMFVariant v;
  EXPECT_EQ(storage->GetProperty(name, &v), AMF_OK);
  EXPECT_EQ(v.type, AMF_VARIANT_INT64);
  return v.int64Value;
}

class Amf : public Graphics {
 protected:
  void SetUp() override {
    Graphics::SetUp();
    // The adapter list has to be set before the load, because the module is found only while an
    // AMD encoder adapter is present.
    sim::set_adapters({amd_adapter()});
    module = LoadLibraryExW(u"amfrt64.dll", nullptr, 0x1E00);
    ASSERT_NE(module, nullptr);
    init = reinterpret_cast<AMFInit_Fn>(GetProcAddress(module, AMF_INIT_FUNCTION_NAME));
    ASSERT_NE(init, nullptr);
    ASSERT_EQ(init(AMF_FULL_VERSION, &factory), AMF_OK);
    // Made after the adapter list is replaced, so that the device belongs to the AMD adapter and a
    // component can be created on it.
    dc = device();
  }
  void TearDown() override {
    // Everything that came from the module goes before the module itself: component, context,
    // device, then the library. googletest runs TearDown even when an ASSERT in SetUp failed,
    // hence the null check on the module.
    component.Release();
    context.Release();
    dc = {};
    if (module != nullptr) {
      EXPECT_TRUE(FreeLibrary(module));
    }
    // Counted after the fixture and the test body have let go of their pointers, so a reference
    // leaked by either the runtime or a test shows up here.
    EXPECT_EQ(sim::live_amf_object_count(), 0u);
    Graphics::TearDown();
  }

  // An initialised context and encoder on the device, BGRA input.
  void start(amf_int32 w, amf_int32 h, AMF_SURFACE_FORMAT format = AMF_SURFACE_BGRA) {
    // A failing ASSERT returns from this helper alone, and the test body that called it continues.
    ASSERT_EQ(factory->CreateContext(&context), AMF_OK);
    ASSERT_EQ(context->InitDX11(dc.device.get(), AMF_DX11_0), AMF_OK);
    ASSERT_EQ(factory->CreateComponent(context, AMFVideoEncoderVCE_AVC, &component), AMF_OK);
    ASSERT_EQ(component->SetProperty(AMF_VIDEO_ENCODER_PROFILE, AMFVariantFromInt64(100)), AMF_OK);
    ASSERT_EQ(component->SetProperty(AMF_VIDEO_ENCODER_FRAMERATE, AMFVariantFromRate({60, 1})), AMF_OK);
    // Period 0 asks for no regular IDR pictures, so the ones a test sees are the first picture and
    // those it forces.
    ASSERT_EQ(component->SetProperty(AMF_VIDEO_ENCODER_IDR_PERIOD, AMFVariantFromInt64(0)), AMF_OK);
    ASSERT_EQ(component->Init(format, w, h), AMF_OK);
  }

  Ref<ID3D11Texture2D> bgra_texture(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t> &pixels,
                                    UINT misc = 0) {
    const D3D11_SUBRESOURCE_DATA data{pixels.data(), w * 4, 0};
    // Rows are tightly packed, w * 4 bytes each, so the pixel vector must hold w * h * 4 bytes. A
    // caller passes misc flags to get a keyed mutex on the texture.
    return texture(dc.device.get(), desc(w, h, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0, 0, misc), &data);
  }

  // Wraps the texture without copying it through the CPU. On failure the expectation is recorded
  // and a null pointer comes back, which the caller would then submit.
  AMFInterfacePtr_T<AMFSurface> surface_of(ID3D11Texture2D *t, amf_pts pts) {
    AMFInterfacePtr_T<AMFSurface> s;
    EXPECT_EQ(context->CreateSurfaceFromDX11Native(t, &s, nullptr), AMF_OK);
    if (s) {
      s->SetPts(pts);
      // Times count units of 100 nanoseconds, so one frame at 60 per second lasts 10,000,000 / 60,
      // rounded to 166,667.
      s->SetDuration(166'667);
    }
    return s;
  }

  // Polls once and does not wait. When nothing comes out, the result is empty and pts and type
  // keep the values the caller gave them. The type is read under its H.264 name, so the HEVC test
  // polls for itself.
  std::vector<std::uint8_t> take_output(amf_pts *pts = nullptr, std::int64_t *type = nullptr) {
    AMFInterfacePtr_T<AMFData> out;
    EXPECT_EQ(component->QueryOutput(&out), AMF_OK);
    if (!out) return {};
    if (pts != nullptr) *pts = out->GetPts();
    if (type != nullptr) *type = int64_property(out, AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE);
    return bytes_of(out);
  }

  HMODULE module = nullptr;
  AMFInit_Fn init = nullptr;
  AMFFactory *factory = nullptr;
  DeviceAndContext dc;
  AMFInterfacePtr_T<AMFContext> context;
  AMFInterfacePtr_T<AMFComponent> component;
};

// The module is part of AMD's driver: it loads while an adapter has the AMD
// encoder, carries a version block, and answers the version it was built as.
TEST_F(Amf, LoadsOnlyWithAnAmdEncoderAdapter) {
  auto query = reinterpret_cast<AMFQueryVersion_Fn>(GetProcAddress(module, AMF_QUERY_VERSION_FUNCTION_NAME));
  ASSERT_NE(query, nullptr);
  amf_uint64 version = 0;
  EXPECT_EQ(query(&version), AMF_OK);
  EXPECT_EQ(version, AMF_MAKE_FULL_VERSION(1, 4, 29, 0));
  EXPECT_EQ(query(nullptr), AMF_INVALID_POINTER);
  EXPECT_GT(GetFileVersionInfoSizeW(u"amfrt64.dll", nullptr), 0u);

  struct Case {
    amf_uint64 asked;
    AMF_RESULT result;
  };
  // The runtime accepts callers built for its own version or an older one: 1.4.29 passes, while
  // 1.4.30 and 2.0.0 are refused and leave the factory pointer null.
  for (const Case c : {Case{AMF_FULL_VERSION, AMF_OK}, Case{AMF_MAKE_FULL_VERSION(1, 4, 29, 0), AMF_OK},
                       Case{AMF_MAKE_FULL_VERSION(1, 4, 30, 0), AMF_NOT_SUPPORTED},
                       Case{AMF_MAKE_FULL_VERSION(2, 0, 0, 0), AMF_NOT_SUPPORTED}}) {
    AMFFactory *f = nullptr;
    EXPECT_EQ(init(c.asked, &f), c.result) << std::hex << c.asked;
    EXPECT_EQ(f != nullptr, c.result == AMF_OK);
  }
  EXPECT_EQ(init(AMF_FULL_VERSION, nullptr), AMF_INVALID_POINTER);

  // The module is still loaded from SetUp at this point, yet a new load must fail once no adapter
  // has the AMD encoder.
  sim::set_adapters({sim::default_adapter()});
  EXPECT_EQ(LoadLibraryExW(u"amfrt64.dll", nullptr, 0x1E00), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  sim::set_adapters({sim::default_adapter(), amd_adapter()});
  // The name without its extension finds the same module, and the AMD adapter counts even as the
  // second in the list. This load adds a reference, which the FreeLibrary below gives back so that
  // TearDown's own call still balances.
  HMODULE again = LoadLibraryW(u"amfrt64");
  EXPECT_EQ(again, module);
  EXPECT_TRUE(FreeLibrary(again));
}

// BGRA textures (one with a keyed mutex the device holds) and an NV12 one
// decode to exactly what went in; outputs carry the surfaces' times, the
// first is an IDR, a forced IDR is one, and "ExtraData" holds SPS and PPS.
TEST_F(Amf, EncodesTheDevicesTexturesLosslessly) {
  // Neither side is a multiple of 16, the H.264 macroblock size. The picture is coded as 80 by 48
  // and must be cropped back to 66 by 40 by the decoder.
  constexpr std::uint32_t w = 66, h = 40;
  start(w, h);
  AMFVariant extra;
  ASSERT_EQ(component->GetProperty(AMF_VIDEO_ENCODER_EXTRADATA, &extra), AMF_OK);
  ASSERT_EQ(extra.type, AMF_VARIANT_INTERFACE);
  const auto header = bytes_of(static_cast<AMFBuffer *>(extra.pInterface));
  ASSERT_GE(header.size(), 10u);
  // A four-byte start code and then the NAL header of the SPS: the low five bits of 0x67 are 7.
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.begin() + 5),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 0x67}));

  std::vector<std::vector<std::uint8_t>> stream;
  std::vector<std::vector<std::uint8_t>> expected;
  std::vector<std::int64_t> types;
  // Starts with noise from seed 0, which none of the submitted frames uses, so an encoder that
  // missed the later update would give a picture that doesn't match.
  auto keyed = bgra_texture(w, h, bgra_noise(w, h, 0), D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
  auto mutex = keyed.as<IDXGIKeyedMutex>();
  for (std::uint32_t i = 0; i < 4; ++i) {
    const auto pixels = bgra_noise(w, h, 1 + i);
    auto surface = [&] {
      // The Ref to this texture ends with the statement, so from here on the surface alone must
      // keep the texture alive until it has been encoded.
      if (i != 1) return surface_of(bgra_texture(w, h, pixels).get(), i * 166'667);
      // The device has to own the mutex while it writes the texture and while the component takes
      // it as input. It is released straight after SubmitInput, before the output is fetched.
      EXPECT_EQ(mutex->AcquireSync(0, 10'000), S_OK);
      dc.context->UpdateSubresource(keyed.get(), 0, nullptr, pixels.data(), w * 4, 0);
      return surface_of(keyed.get(), i * 166'667);
    }();
    if (i == 3) {
      ASSERT_EQ(surface->SetProperty(AMF_VIDEO_ENCODER_FORCE_PICTURE_TYPE,
                                     AMFVariantFromInt64(AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR)),
                AMF_OK);
    }
    ASSERT_EQ(component->SubmitInput(surface), AMF_OK);
    if (i == 1) {
      EXPECT_EQ(mutex->ReleaseSync(0), S_OK);
    }
    // Both start at -1, which no frame expects, so an output that left them unset would fail the
    // checks.
    amf_pts pts = -1;
    std::int64_t type = -1;
    stream.push_back(take_output(&pts, &type));
    EXPECT_EQ(pts, i * 166'667);
    types.push_back(type);
    expected.push_back(reference_nv12(pixels, w, h));
  }
  // Type 0 is the IDR: frame 0 because the stream starts there, frame 3 because it was forced. The
  // two between are type 2.
  EXPECT_EQ(types, (std::vector<std::int64_t>{0, 2, 2, 0}));

  // The four outputs are decoded together and in order, since frames 1 and 2 may refer to pictures
  // before them.
  const auto decoded = codec_test::decode_h264(stream);
  // The streamed message is evaluated when the check fails, which is when complaints has a front
  // element to show.
  EXPECT_TRUE(decoded.complaints.empty()) << decoded.complaints.front();
  // libavcodec may set flag bits above the low byte of the profile, so they are masked off before
  // comparing with the 100 that start() asked for.
  EXPECT_EQ(decoded.profile & 0xFF, 100);
  ASSERT_EQ(decoded.pictures.size(), expected.size());
  // Comparing inside EXPECT_TRUE makes a mismatch print the frame index and not thousands of
  // bytes.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(nv12_of(decoded.pictures[i]) == expected[i]) << i;
}

// With NV12 input no colour conversion takes place, so the decoded planes are compared with the
// submitted bytes themselves. At 32 by 18 these are 576 luma and 288 chroma bytes in one block,
// both with a pitch of 32. The height again needs cropping.
TEST_F(Amf, EncodesNv12Textures) {
  constexpr std::uint32_t w = 32, h = 18;
  start(w, h, AMF_SURFACE_NV12);
  std::vector<std::uint8_t> planes(std::size_t{w} * h * 3 / 2);
  std::uint32_t x = 99;
  for (auto &b : planes) b = next(x);
  const D3D11_SUBRESOURCE_DATA data{planes.data(), w, 0};
  auto t = texture(dc.device.get(), desc(w, h, DXGI_FORMAT_NV12), &data);
  ASSERT_EQ(component->SubmitInput(surface_of(t.get(), 0)), AMF_OK);
  const auto decoded = codec_test::decode_h264({take_output()});
  ASSERT_EQ(decoded.pictures.size(), 1u);
  EXPECT_TRUE(nv12_of(decoded.pictures[0]) == planes);
}

// "AMFVideoEncoderHW_HEVC" exists only where the control face turns HEVC
// on. There it takes its own "Hevc" names (the H.264 ones are unknown to
// it), publishes VPS, SPS and PPS in "HevcExtraData", and its BGRA frames
// (a forced IDR, then a repeat) decode to exactly what went in.
TEST_F(Amf, HevcComponentOnlyWhereTurnedOn) {
  // The steps of start() are written out here, because creation must first be refused on a ready
  // context and the property names differ.
  ASSERT_EQ(factory->CreateContext(&context), AMF_OK);
  ASSERT_EQ(context->InitDX11(dc.device.get(), AMF_DX11_0), AMF_OK);
  EXPECT_EQ(factory->CreateComponent(context, AMFVideoEncoder_HEVC, &component), AMF_NOT_SUPPORTED);
  EXPECT_FALSE(component);
  sim::AmfEncoderBehaviour b;
  b.hevc = true;
  // The behaviour is consulted when a component is created: the same context that was refused
  // above now gets one.
  sim::set_amf_encoder_behaviour(b);
  ASSERT_EQ(factory->CreateComponent(context, AMFVideoEncoder_HEVC, &component), AMF_OK);
  EXPECT_EQ(component->SetProperty(AMF_VIDEO_ENCODER_PROFILE, AMFVariantFromInt64(100)), AMF_NOT_FOUND);
  // The H.264 component takes a bool for its low latency mode; the HEVC property has another type
  // and refuses one.
  EXPECT_EQ(component->SetProperty(AMF_VIDEO_ENCODER_HEVC_LOWLATENCY_MODE, AMFVariantFromBool(true)),
            AMF_INVALID_DATA_TYPE);
  EXPECT_EQ(component->SetProperty(AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD, AMFVariantFromInt64(4)),
            AMF_NOT_SUPPORTED);
  ASSERT_EQ(component->SetProperty(AMF_VIDEO_ENCODER_HEVC_FRAMERATE, AMFVariantFromRate({60, 1})), AMF_OK);
  ASSERT_EQ(component->SetProperty(AMF_VIDEO_ENCODER_HEVC_GOP_SIZE, AMFVariantFromInt64(0)), AMF_OK);
  constexpr std::uint32_t w = 66, h = 40;
  ASSERT_EQ(component->Init(AMF_SURFACE_BGRA, w, h), AMF_OK);
  AMFVariant extra;
  ASSERT_EQ(component->GetProperty(AMF_VIDEO_ENCODER_HEVC_EXTRADATA, &extra), AMF_OK);
  ASSERT_EQ(extra.type, AMF_VARIANT_INTERFACE);
  const auto header = bytes_of(static_cast<AMFBuffer *>(extra.pInterface));
  std::vector<int> units;
  // Looks for 00 00 01 and takes the type from bits 1 to 6 of the byte after it, so 0x40 gives 32
  // (VPS), 0x42 gives 33 (SPS) and 0x44 gives 34 (PPS). A four-byte start code matches once, at
  // its second zero. The loop bound keeps i + 3 inside the buffer.
  for (std::size_t i = 0; i + 4 < header.size(); ++i) {
    if (header[i] == 0 && header[i + 1] == 0 && header[i + 2] == 1) units.push_back((header[i + 3] >> 1) & 0x3F);
  }
  EXPECT_EQ(units, (std::vector{32, 33, 34}));
  EXPECT_EQ(component->GetProperty(AMF_VIDEO_ENCODER_EXTRADATA, &extra), AMF_NOT_FOUND);

  struct Frame {
    std::uint32_t w, h;
    bool force_idr;
    std::int64_t type;
  };
  const Frame frames[] = {{w, h, false, 0}, {w, h, false, 2}, {w, h, true, 0}, {w, h, false, 2}};
  std::vector<std::vector<std::uint8_t>> stream;
  std::vector<std::vector<std::uint8_t>> expected;
  for (std::uint32_t i = 0; i < std::size(frames); ++i) {
    const auto &f = frames[i];
    // Frame 2 is built from seed 1 + 2 = 3, so seed 3 here makes frame 3 an exact repeat of the
    // picture before it.
    const auto pixels = i == 3 ? bgra_noise(f.w, f.h, 3) : bgra_noise(f.w, f.h, 1 + i);
    auto surface = surface_of(bgra_texture(f.w, f.h, pixels).get(), i);
    if (f.force_idr) {
      ASSERT_EQ(surface->SetProperty(AMF_VIDEO_ENCODER_HEVC_FORCE_PICTURE_TYPE,
                                     AMFVariantFromInt64(AMF_VIDEO_ENCODER_HEVC_PICTURE_TYPE_IDR)),
                AMF_OK);
    }
    ASSERT_EQ(component->SubmitInput(surface), AMF_OK);
    AMFInterfacePtr_T<AMFData> out;
    ASSERT_EQ(component->QueryOutput(&out), AMF_OK);
    EXPECT_EQ(int64_property(out, AMF_VIDEO_ENCODER_HEVC_OUTPUT_DATA_TYPE), f.type) << i;
    stream.push_back(bytes_of(out));
    expected.push_back(reference_nv12(pixels, f.w, f.h));
  }
  const auto decoded = codec_test::decode_hevc(stream);
  EXPECT_TRUE(decoded.complaints.empty()) << decoded.complaints.front();
  ASSERT_EQ(decoded.pictures.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(nv12_of(decoded.pictures[i]) == expected[i]) << i;
  const auto records = sim::amf_components();
  // One record, although creation was tried twice: the refused attempt left none.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, "AMFVideoEncoderHW_HEVC");
}

// Outputs wait in the component: a full queue refuses input until one is
// taken, an empty one answers AMF_REPEAT, and after a drain the remaining
// outputs come out followed by one AMF_EOF; then input is taken again.
TEST_F(Amf, BoundedQueueRepeatAndDrain) {
  constexpr std::uint32_t w = 16, h = 16;
  sim::AmfEncoderBehaviour b;
  b.input_capacity = 2;
  sim::set_amf_encoder_behaviour(b);
  start(w, h);
  // One texture serves all submissions, so the outputs are told apart by their times alone.
  auto t = bgra_texture(w, h, bgra_noise(w, h, 3));
  AMFInterfacePtr_T<AMFData> out;
  EXPECT_EQ(component->QueryOutput(&out), AMF_REPEAT);
  EXPECT_EQ(component->SubmitInput(surface_of(t.get(), 1)), AMF_OK);
  EXPECT_EQ(component->SubmitInput(surface_of(t.get(), 2)), AMF_OK);
  // The refused surface is not kept. Time 3 is submitted again below, once an output has been
  // taken and a place is free.
  EXPECT_EQ(component->SubmitInput(surface_of(t.get(), 3)), AMF_INPUT_FULL);

  // Changing the behaviour reaches the component that already exists. While outputs are held, the
  // poll answers AMF_REPEAT even though two are waiting.
  b.hold_outputs = true;
  sim::set_amf_encoder_behaviour(b);
  EXPECT_EQ(component->QueryOutput(&out), AMF_REPEAT);
  b.hold_outputs = false;
  sim::set_amf_encoder_behaviour(b);

  amf_pts pts = 0;
  take_output(&pts);
  EXPECT_EQ(pts, 1);
  EXPECT_EQ(component->SubmitInput(surface_of(t.get(), 3)), AMF_OK);
  EXPECT_EQ(component->Drain(), AMF_OK);
  // Between Drain and the final AMF_EOF new input is turned away, so time 4 must not appear among
  // the outputs; 2 and 3 are the last.
  EXPECT_EQ(component->SubmitInput(surface_of(t.get(), 4)), AMF_EOF);
  take_output(&pts);
  EXPECT_EQ(pts, 2);
  take_output(&pts);
  EXPECT_EQ(pts, 3);
  // The end is reported once. The next poll says AMF_REPEAT, as on a fresh component, and input is
  // accepted again.
  EXPECT_EQ(component->QueryOutput(&out), AMF_EOF);
  EXPECT_EQ(component->QueryOutput(&out), AMF_REPEAT);
  EXPECT_EQ(component->SubmitInput(surface_of(t.get(), 5)), AMF_OK);
}

// The log keeps every property set, with its value and result, Init with
// its arguments, submissions, drains and the polls that answered something.
TEST_F(Amf, LogsWhatTheComponentWasAsked) {
  sim::AmfEncoderBehaviour b;
  b.refused_rate_control_methods = {3};
  b.refuse_low_latency = true;
  sim::set_amf_encoder_behaviour(b);
  ASSERT_EQ(factory->CreateContext(&context), AMF_OK);
  ASSERT_EQ(context->InitDX11(dc.device.get(), AMF_DX11_0), AMF_OK);
  ASSERT_EQ(factory->CreateComponent(context, AMFVideoEncoderVCE_AVC, &component), AMF_OK);
  EXPECT_EQ(component->SetProperty(AMF_VIDEO_ENCODER_FRAMESIZE, AMFVariantFromSize({16, 16})), AMF_OK);
  // A refused value must not replace the stored one. Method 3 fails and method 1 is accepted,
  // which is what GetProperty reads back further down.
  EXPECT_EQ(component->SetProperty(AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD, AMFVariantFromInt64(3)), AMF_NOT_SUPPORTED);
  EXPECT_EQ(component->SetProperty(AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD, AMFVariantFromInt64(1)), AMF_OK);
  // Low latency is accepted as a property and makes Init fail instead. The component stays usable:
  // turning the mode off lets a second Init succeed.
  EXPECT_EQ(component->SetProperty(AMF_VIDEO_ENCODER_LOWLATENCY_MODE, AMFVariantFromBool(true)), AMF_OK);
  EXPECT_EQ(component->Init(AMF_SURFACE_BGRA, 16, 16), AMF_ENCODER_NOT_PRESENT);
  EXPECT_EQ(component->SetProperty(AMF_VIDEO_ENCODER_LOWLATENCY_MODE, AMFVariantFromBool(false)), AMF_OK);
  EXPECT_EQ(component->Init(AMF_SURFACE_BGRA, 16, 16), AMF_OK);
  EXPECT_EQ(int64_property(component, AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD), 1);

  const auto records = sim::amf_components();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].adapter, 0u);
  EXPECT_TRUE(records[0].alive);
  const auto &calls = records[0].calls;
  // Five property calls and two Inits, refused ones included, in the order they were made. The
  // GetProperty just before adds no entry.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].name, "FrameSize");
  EXPECT_EQ(calls[0].value.type, AMF_VARIANT_SIZE);
  EXPECT_EQ(calls[0].value.size.width, 16);
  EXPECT_EQ(calls[1].name, "RateControlMethod");
  EXPECT_EQ(calls[1].value.i, 3);
  EXPECT_EQ(calls[1].result, AMF_NOT_SUPPORTED);
  EXPECT_EQ(calls[3].value.type, AMF_VARIANT_BOOL);
  EXPECT_TRUE(calls[3].value.b);
  EXPECT_EQ(calls[4].call, "Init");
  EXPECT_EQ(calls[4].result, AMF_ENCODER_NOT_PRESENT);
  EXPECT_EQ(calls[6].call, "Init");
  EXPECT_EQ(calls[6].a, AMF_SURFACE_BGRA);
  EXPECT_EQ(calls[6].result, AMF_OK);
  component.Release();
  // Asked for again because records is a copy from before the release. The log entry outlives its
  // component and is marked as no longer alive.
  EXPECT_FALSE(sim::amf_components()[0].alive);
}

// The component exists only on an adapter with the AMD encoder.
TEST_F(Amf, NoEncoderOnAnAdapterWithoutIt) {
  // The AMD adapter stays first, so the fixture's module and device remain valid, while device(1)
  // is made on the second adapter. InitDX11 still succeeds there; the missing encoder is reported
  // when the component is created, and nothing is logged for it.
  sim::set_adapters({amd_adapter(), sim::default_adapter()});
  auto nvidia = device(1);
  ASSERT_EQ(factory->CreateContext(&context), AMF_OK);
  ASSERT_EQ(context->InitDX11(nvidia.device.get(), AMF_DX11_0), AMF_OK);
  EXPECT_EQ(factory->CreateComponent(context, AMFVideoEncoderVCE_AVC, &component), AMF_ENCODER_NOT_PRESENT);
  EXPECT_FALSE(component);
  EXPECT_TRUE(sim::amf_components().empty());
}

// Records the calling thread with each line. The vectors have no lock, so the test reads them
// after the writer has been unregistered.
class Writer final : public AMFTraceWriter {
 public:
  void Write(const wchar_t *scope, const wchar_t *message) override {
    threads.push_back(std::this_thread::get_id());
    scopes.emplace_back(scope != nullptr ? scope : L"");
    // A null message is stored as a marker text, which keeps it distinct from an empty one.
    messages.push_back(message != nullptr ? std::wstring(message) : std::wstring(L"(null)"));
  }
  void Flush() override {}
  std::vector<std::thread::id> threads;
  std::vector<std::wstring> scopes;
  std::vector<std::wstring> messages;
};

TEST_F(Amf, TraceLinesReachRegisteredWritersOnARuntimeThread) {
  AMFTrace *trace = nullptr;
  ASSERT_EQ(factory->GetTrace(&trace), AMF_OK);
  EXPECT_EQ(trace->SetGlobalLevel(AMF_TRACE_ERROR), AMF_TRACE_WARNING);
  EXPECT_EQ(sim::amf_trace_level(), AMF_TRACE_ERROR);
  Writer writer;
  EXPECT_FALSE(trace->RegisterWriter(L"test-writer", &writer, true));
  EXPECT_EQ(sim::amf_trace_writer_count(), 1u);
  sim::write_amf_trace("first");
  // The second argument makes the runtime pass a null message, which the writer must survive.
  sim::write_amf_trace("", true);
  // The writer is a local object, so it has to be unregistered before the test ends. The line
  // written after this must not reach it.
  trace->UnregisterWriter(L"test-writer");
  sim::write_amf_trace("after");
  EXPECT_EQ(writer.messages, (std::vector<std::wstring>{L"first", L"(null)"}));
  ASSERT_EQ(writer.threads.size(), 2u);
  EXPECT_NE(writer.threads[0], std::this_thread::get_id());
  EXPECT_EQ(sim::amf_trace_writer_count(), 0u);
}

// Bad input gets a result and changes nothing; a frame still encodes after.
TEST_F(Amf, RefusesBadInput) {
  constexpr std::uint32_t w = 16, h = 16;
  auto other = device();  // a second device on the same adapter
  // Made on the fixture's own device, so in the call that uses it the null output pointer is the
  // one bad argument.
  auto foreign = bgra_texture(w, h, bgra_noise(w, h, 1));
  {
    auto t = bgra_texture(w, h, bgra_noise(w, h, 1));
    ASSERT_EQ(factory->CreateContext(&context), AMF_OK);
    AMFInterfacePtr_T<AMFSurface> s;
    EXPECT_EQ(context->CreateSurfaceFromDX11Native(t.get(), &s, nullptr), AMF_NOT_INITIALIZED);
    // A failed InitDX11 leaves the context uninitialised: the creation below is still refused, and
    // a correct InitDX11 then succeeds.
    EXPECT_EQ(context->InitDX11(nullptr, AMF_DX11_0), AMF_INVALID_ARG);
    EXPECT_EQ(context->InitDX11(dc.device.get(), AMF_DX9), AMF_NOT_SUPPORTED);
    EXPECT_EQ(factory->CreateComponent(context, AMFVideoEncoderVCE_AVC, &component), AMF_NOT_INITIALIZED);
    ASSERT_EQ(context->InitDX11(dc.device.get(), AMF_DX11_0), AMF_OK);
    EXPECT_EQ(context->InitDX11(dc.device.get(), AMF_DX11_0), AMF_ALREADY_INITIALIZED);
  }
  EXPECT_EQ(factory->CreateContext(nullptr), AMF_INVALID_POINTER);
  EXPECT_EQ(factory->CreateComponent(context, L"AMFVideoEncoderHW_HEVC", &component), AMF_NOT_SUPPORTED);
  EXPECT_EQ(factory->CreateComponent(nullptr, AMFVideoEncoderVCE_AVC, &component), AMF_INVALID_POINTER);
  ASSERT_EQ(factory->CreateComponent(context, AMFVideoEncoderVCE_AVC, &component), AMF_OK);

  auto other_texture = texture(other.device.get(), desc(w, h));
  AMFInterfacePtr_T<AMFSurface> s;
  EXPECT_EQ(context->CreateSurfaceFromDX11Native(other_texture.get(), &s, nullptr), AMF_INVALID_ARG);
  EXPECT_EQ(context->CreateSurfaceFromDX11Native(nullptr, &s, nullptr), AMF_INVALID_ARG);
  EXPECT_EQ(context->CreateSurfaceFromDX11Native(foreign.get(), nullptr, nullptr), AMF_INVALID_POINTER);

  struct Property {
    const wchar_t *name;
    AMFVariantStruct value;
    AMF_RESULT result;
  };
  // Each row breaks a single rule: unknown name, wrong type, odd width, value out of range, a
  // property that can't be written, no name.
  for (const Property &p : {
           Property{L"NoSuchProperty", AMFVariantFromInt64(1), AMF_NOT_FOUND},
           Property{AMF_VIDEO_ENCODER_FRAMESIZE, AMFVariantFromInt64(1), AMF_INVALID_DATA_TYPE},
           Property{AMF_VIDEO_ENCODER_FRAMESIZE, AMFVariantFromSize({15, 16}), AMF_INVALID_RESOLUTION},
           Property{AMF_VIDEO_ENCODER_PROFILE, AMFVariantFromInt64(88), AMF_INVALID_ARG},
           Property{AMF_VIDEO_ENCODER_FRAMERATE, AMFVariantFromRate({0, 1}), AMF_INVALID_ARG},
           Property{AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD, AMFVariantFromInt64(7), AMF_NOT_SUPPORTED},
           Property{AMF_VIDEO_ENCODER_EXTRADATA, AMFVariantFromInt64(0), AMF_ACCESS_DENIED},
           Property{nullptr, AMFVariantFromInt64(0), AMF_INVALID_POINTER},
       }) {
    EXPECT_EQ(component->SetProperty(p.name, p.value), p.result);
  }
  AMFVariant v;
  EXPECT_EQ(component->GetProperty(L"NoSuchProperty", &v), AMF_NOT_FOUND);
  // ExtraData has no value until Init succeeds; the same call is expected to work further down.
  EXPECT_EQ(component->GetProperty(AMF_VIDEO_ENCODER_EXTRADATA, &v), AMF_NOT_FOUND);  // before Init
  EXPECT_EQ(component->GetProperty(AMF_VIDEO_ENCODER_PROFILE, nullptr), AMF_INVALID_POINTER);

  auto good = bgra_texture(w, h, bgra_noise(w, h, 2));
  AMFInterfacePtr_T<AMFData> out;
  EXPECT_EQ(component->SubmitInput(surface_of(good.get(), 0)), AMF_NOT_INITIALIZED);
  EXPECT_EQ(component->QueryOutput(&out), AMF_NOT_INITIALIZED);
  EXPECT_EQ(component->Drain(), AMF_NOT_INITIALIZED);
  // Refused Inits don't count as initialisation, so the valid one after them returns AMF_OK and
  // not AMF_ALREADY_INITIALIZED.
  EXPECT_EQ(component->Init(AMF_SURFACE_YUY2, w, h), AMF_SURFACE_FORMAT_NOT_SUPPORTED);
  EXPECT_EQ(component->Init(AMF_SURFACE_BGRA, 15, h), AMF_INVALID_RESOLUTION);
  EXPECT_EQ(component->Init(AMF_SURFACE_BGRA, 0, h), AMF_INVALID_RESOLUTION);
  ASSERT_EQ(component->Init(AMF_SURFACE_BGRA, w, h), AMF_OK);
  EXPECT_EQ(component->Init(AMF_SURFACE_BGRA, w, h), AMF_ALREADY_INITIALIZED);
  EXPECT_EQ(component->SubmitInput(nullptr), AMF_INVALID_POINTER);
  EXPECT_EQ(component->QueryOutput(nullptr), AMF_INVALID_POINTER);
  {
    // A surface of another context, a picture of another size, a buffer.
    AMFInterfacePtr_T<AMFContext> second;
    ASSERT_EQ(factory->CreateContext(&second), AMF_OK);
    ASSERT_EQ(second->InitDX11(other.device.get(), AMF_DX11_0), AMF_OK);
    AMFInterfacePtr_T<AMFSurface> theirs;
    // The surface is valid in its own context, so the refusal that follows is about the component
    // belonging to another one.
    ASSERT_EQ(second->CreateSurfaceFromDX11Native(other_texture.get(), &theirs, nullptr), AMF_OK);
    EXPECT_EQ(component->SubmitInput(theirs), AMF_INVALID_ARG);
    auto big = bgra_texture(2 * w, h, bgra_noise(2 * w, h, 3));
    EXPECT_EQ(component->SubmitInput(surface_of(big.get(), 0)), AMF_INVALID_RESOLUTION);
    AMFVariant extra;
    ASSERT_EQ(component->GetProperty(AMF_VIDEO_ENCODER_EXTRADATA, &extra), AMF_OK);
    AMFInterfacePtr_T<AMFData> buffer;
    // The header buffer is proper AMFData but not a surface, which SubmitInput has to find out for
    // itself.
    ASSERT_EQ(extra.pInterface->QueryInterface(IID_AMFData, reinterpret_cast<void **>(&buffer)), AMF_OK);
    EXPECT_EQ(component->SubmitInput(buffer), AMF_INVALID_ARG);
    AMFInterfacePtr_T<AMFSurface> wrong;
    EXPECT_EQ(buffer->QueryInterface(IID_AMFSurface, reinterpret_cast<void **>(&wrong)), AMF_NO_INTERFACE);
  }
  // An empty queue shows that none of the refused submissions was kept.
  EXPECT_EQ(component->QueryOutput(&out), AMF_REPEAT);

  const auto pixels = bgra_noise(w, h, 2);
  // This is the first picture the component encodes, so its output can be decoded alone. The
  // pixels are rebuilt from seed 2, the same as the texture's.
  ASSERT_EQ(component->SubmitInput(surface_of(good.get(), 7)), AMF_OK);
  const auto decoded = codec_test::decode_h264({take_output()});
  ASSERT_EQ(decoded.pictures.size(), 1u);
  EXPECT_TRUE(nv12_of(decoded.pictures[0]) == reference_nv12(pixels, w, h));
}

// sim::fail_call makes a call answer the armed result, once.
TEST_F(Amf, ArmedResults) {
  start(16, 16);
  auto t = bgra_texture(16, 16, bgra_noise(16, 16, 1));
  struct Case {
    const char *call;
    AMF_RESULT result;
    std::function<AMF_RESULT()> run;
  };
  AMFInterfacePtr_T<AMFData> out;
  AMFInterfacePtr_T<AMFContext> c;
  AMFInterfacePtr_T<AMFSurface> s;
  // The order matters. The second SubmitInput leaves a frame queued for the second QueryOutput to
  // return, and Drain follows because input is refused after it.
  const Case cases[] = {
      {"AMFComponent::SubmitInput", AMF_INPUT_FULL, [&] { return component->SubmitInput(surface_of(t.get(), 0)); }},
      {"AMFComponent::QueryOutput", AMF_REPEAT, [&] { return component->QueryOutput(&out); }},
      {"AMFComponent::Drain", AMF_FAIL, [&] { return component->Drain(); }},
      {"AMFFactory::CreateContext", AMF_OUT_OF_MEMORY, [&] { return factory->CreateContext(&c); }},
      {"AMFContext::CreateSurfaceFromDX11Native", AMF_DIRECTX_FAILED,
       [&] { return context->CreateSurfaceFromDX11Native(t.get(), &s, nullptr); }},
      {"AMFComponent::SetProperty", AMF_FAIL,
       [&] { return component->SetProperty(AMF_VIDEO_ENCODER_QP_I, AMFVariantFromInt64(20)); }},
  };
  for (const Case &k : cases) {
    // Armed anew for each row. The first run must use the result up, so the second run of the same
    // call reaches the real code and succeeds.
    sim::fail_call(k.call, static_cast<DWORD>(k.result));
    EXPECT_EQ(k.run(), k.result) << k.call;
    EXPECT_EQ(k.run(), AMF_OK) << k.call;
    // Both pointers are passed as output arguments, so they are emptied after each row.
    s.Release();
    c.Release();
  }
  EXPECT_EQ(component->Drain(), AMF_OK);
}

}  // namespace
