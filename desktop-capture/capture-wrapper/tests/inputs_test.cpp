// The input and encoder snapshots over the engine on the simulated machine:
// how audio and video inputs merge across updates (kept, added, removed,
// the primary rules), what an encoder and its variants read, and that
// engine failures reach the runtime's calls as logged false or empty
// answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "DesktopCapture/Module.h"
#include "capture/input_calls.hpp"
#include "emulation/inputs.hpp"
#include "emulation/instance.hpp"
#include "emulation/text.hpp"
#include "fixture.h"
#include "sim/graphics.h"
#include "sim/machine.h"
#include "win/com/implements.h"
#include "win/wil/result.h"
#include "zp/log.hpp"

using namespace zp::capture;
namespace impl = zp::capture::emulation::implementation;

namespace {

struct Line {
  std::string target;
  std::string message;
};

class Lines : public zp::log::Logger {
 public:
  bool enabled(zp::log::Level) const override { return true; }
  void log(zp::log::Level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({std::string(target), std::string(message)});
  }
  void flush() override {}
  std::vector<Line> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

Lines &lines() {
  static Lines *made = [] {
    auto *l = new Lines();
    zp::log::set_logger(l);
    zp::log::set_max_level(5);
    return l;
  }();
  return *made;
}

// Every engine object a test made is gone at its end, the shared root too.
class Snapshots : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    lines().take();
    start_count_ = DesktopCapture::GetModule().GetLockCount();
  }
  void TearDown() override {
    emulation::release_desktop_capture_instance();
    EXPECT_EQ(DesktopCapture::GetModule().GetLockCount(), start_count_) << "an engine object outlived its test";
    Machine::TearDown();
  }

  // The root keeps its collections: a new one sees the machine as it is now.
  static void MachineChanged() { emulation::release_desktop_capture_instance(); }

  static sim::Monitor Output(const char *name, LONG left, std::size_t adapter = 0) {
    return {.rect = {left, 0, left + 640, 480}, .primary = false, .device_name = name, .adapter = adapter};
  }

  static sim::AudioEndpoint Render(std::string id, std::string name, bool is_default = false) {
    return {std::move(id), std::move(name), sim::AudioFlow::render, DEVICE_STATE_ACTIVE, is_default, is_default,
            is_default, sim::AudioEndpointFault::none};
  }

  static std::vector<std::string> Names(const impl::VideoInputs &inputs) {
    std::vector<std::string> names;
    for (const auto &input : inputs.vector) names.push_back(input->displayName + (input->primary_ ? "*" : ""));
    return names;
  }

 private:
  LONG start_count_ = 0;
};

// ------------------------------------------------------------ audio inputs

TEST_F(Snapshots, AudioInputsMergeByIdentifierAndReplaceKeptOnesInPlace) {
  sim::set_render_endpoints({});
  auto inputs = impl::AudioInputs::create();
  // No endpoints: done, nothing listed, no primary audio input.
  ASSERT_TRUE(update_inputs(*inputs));
  EXPECT_TRUE(inputs->vector.empty());
  EXPECT_EQ(inputs->revision, 1u);

  MachineChanged();
  sim::add_audio_endpoint(Render("{a}", "Speakers", true));
  sim::add_audio_endpoint(Render("{b}", "Headphones"));
  sim::add_audio_endpoint(Render("{c}", "HDMI"));
  ASSERT_TRUE(update_inputs(*inputs));
  ASSERT_EQ(inputs->vector.size(), 3u);
  const auto first = inputs->vector[0];
  EXPECT_EQ(first->id, "{a}");
  EXPECT_EQ(first->name, "Speakers");
  EXPECT_TRUE(first->loopback);
  EXPECT_TRUE(first->primary);
  EXPECT_FALSE(first->defaultCapture);
  EXPECT_FALSE(first->defaultCommunicationsCapture);
  EXPECT_FALSE(inputs->vector[1]->primary);
  EXPECT_TRUE(first->input);

  // {b} goes, {d} comes, {a} is renamed: {a} is a new object in its place,
  // the handle kept to the old one still reads the old name.
  MachineChanged();
  ASSERT_TRUE(sim::remove_audio_endpoint("{b}"));
  sim::add_audio_endpoint(Render("{a}", "Renamed", true));
  sim::add_audio_endpoint(Render("{d}", "USB"));
  ASSERT_TRUE(update_inputs(*inputs));
  std::vector<std::string> ids;
  for (const auto &input : inputs->inputs()) ids.push_back(input->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"{a}", "{c}", "{d}"}));
  EXPECT_NE(inputs->vector[0], first);
  EXPECT_EQ(inputs->vector[0]->name, "Renamed");
  EXPECT_EQ(first->name, "Speakers");
  EXPECT_EQ(inputs->revision, 3u);
}

// ------------------------------------------------------------ video inputs

// Each step sets the machine's outputs and updates the same collection; the
// names in collection order, "*" marking the primary flag, and the name
// `primary()` answers.
struct MergeStep {
  std::vector<const char *> outputs;
  std::vector<std::string> expected;
  std::string primary;  // empty: none
};

struct MergeCase {
  const char *name;
  std::vector<MergeStep> steps;
};

class VideoMerge : public Snapshots, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(VideoMerge, KeepsAddsRemovesAndFlagsPrimary) {
  auto inputs = impl::VideoInputs::create();
  std::uint32_t revision = 0;
  for (const auto &step : GetParam().steps) {
    std::vector<sim::Monitor> monitors;
    LONG left = 0;
    for (const char *output : step.outputs) {
      monitors.push_back(Output(output, left));
      left += 640;
    }
    monitors.front().primary = true;
    sim::set_monitors(monitors);
    MachineChanged();
    ASSERT_TRUE(update_inputs(*inputs));
    EXPECT_EQ(inputs->revision, ++revision);
    EXPECT_EQ(Names(*inputs), step.expected);
    const auto primary = inputs->primary();
    EXPECT_EQ(primary ? primary->name() : std::string(), step.primary);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, VideoMerge,
    ::testing::Values(
        MergeCase{"SameOutputsTwice", {{{"A", "B"}, {"A*", "B"}, "A"}, {{"A", "B"}, {"A*", "B"}, "A"}}},
        // The new first output is primary too; the earlier one stands first.
        MergeCase{"NewFirstOutput", {{{"A", "B"}, {"A*", "B"}, "A"}, {{"C", "A", "B"}, {"A*", "B", "C*"}, "A"}}},
        // The old first output keeps its flag when it moves back.
        MergeCase{"FirstOutputChanges", {{{"A", "B"}, {"A*", "B"}, "A"}, {{"B", "A"}, {"A*", "B"}, "A"}}},
        MergeCase{"OutputGoesAndComes", {{{"A", "B", "C"}, {"A*", "B", "C"}, "A"}, {{"A", "C", "D"}, {"A*", "C", "D"}, "A"}}},
        // B was already kept without the flag when A left: no primary.
        MergeCase{"PrimaryGoes", {{{"A", "B"}, {"A*", "B"}, "A"}, {{"B"}, {"B"}, ""}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Snapshots, AKeptVideoInputStaysTheSameObjectWithItsEncoders) {
  auto inputs = impl::VideoInputs::create();
  ASSERT_TRUE(update_inputs(*inputs));
  ASSERT_EQ(inputs->vector.size(), 1u);
  const auto input = inputs->vector[0];
  const CComPtr<DesktopCapture::IVideoInput> engine_before = input->input;
  EXPECT_EQ(input->vendorId, 0x10DE);
  EXPECT_FALSE(input->adapterDescription.empty());
  EXPECT_FALSE(input->adapterLuid.empty());
  EXPECT_NE(monitor_of(*input), nullptr);
  ASSERT_TRUE(update_encoders(*input));
  const auto encoders = input->encoderVector;
  ASSERT_FALSE(encoders.empty());

  MachineChanged();
  ASSERT_TRUE(update_inputs(*inputs));
  ASSERT_EQ(inputs->vector.size(), 1u);
  EXPECT_EQ(inputs->vector[0], input);
  EXPECT_EQ(input->encoderVector, encoders);
  EXPECT_NE(input->input, engine_before);  // the fresh engine object
  EXPECT_TRUE(input->primary());
}

TEST_F(Snapshots, MonitorIsNotOffered) {
  auto inputs = impl::VideoInputs::create();
  bool called = false;
  EXPECT_FALSE(inputs->start_monitor([&] { called = true; }));
  inputs->stop_monitor();
  EXPECT_FALSE(called);
}

// --------------------------------------------------------------- encoders

TEST_F(Snapshots, EncodersOfTheDefaultMachineAndTheSoftwareEncodersVariants) {
  auto inputs = impl::VideoInputs::create();
  ASSERT_TRUE(update_inputs(*inputs));
  const auto input = inputs->vector.at(0);
  ASSERT_TRUE(update_encoders(*input));
  // NVENC on the display's adapter, then the software encoder bound to none.
  ASSERT_EQ(input->encoderVector.size(), 2u);
  const auto &nvenc = input->encoderVector[0];
  const auto &software = input->encoderVector[1];
  EXPECT_EQ(nvenc->subtype, 0);
  EXPECT_FALSE(nvenc->no_adapter());
  EXPECT_FALSE(nvenc->crossAdapter);
  EXPECT_TRUE(nvenc->encoderAdapterId.empty());
  EXPECT_TRUE(software->no_adapter());
  EXPECT_EQ(software->friendly_name(), "Microsoft Software H.264 Video Encoder MFT");

  const auto variants = variants_of(*software, {640, 480, 60000, 1000});
  ASSERT_FALSE(variants.empty());
  for (const auto &variant : variants) {
    const auto data = variant->codec_data();
    ASSERT_GE(data.size(), 8u) << variant->name();
    EXPECT_EQ(variant->h264_profile_level(), static_cast<std::uint16_t>(data[5] | data[7] << 8)) << variant->name();
    EXPECT_FALSE(variant->extra_profile());
  }
  EXPECT_EQ(variants[0]->name(), "H.264 High");
  EXPECT_EQ(variants[0]->codec_data().at(5), 100);
}

TEST_F(Snapshots, EngineFailuresBecomeLoggedEmptyAnswers) {
  auto inputs = impl::VideoInputs::create();
  ASSERT_TRUE(update_inputs(*inputs));
  const auto input = inputs->vector.at(0);
  ASSERT_TRUE(update_encoders(*input));
  auto &software = *input->encoderVector.at(1);

  // Thrown as the engine's E_INVALIDARG when called directly...
  HRESULT thrown = S_OK;
  try {
    software.variants({0, 480, 60000, 1000});
  } catch (const wil::ResultException &failure) {
    thrown = failure.GetErrorCode();
  }
  EXPECT_EQ(thrown, E_INVALIDARG);

  // ...and an empty list with a logged line through the runtime's call.
  lines().take();
  EXPECT_TRUE(variants_of(software, {640, 0, 60000, 1000}).empty());
  const auto logged = lines().take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "runtime::capture");
  EXPECT_NE(logged[0].message.find("0x80070057"), std::string::npos) << logged[0].message;
  EXPECT_NE(logged[0].message.find("capture-wrapper\\emulation("), std::string::npos) << logged[0].message;
}

// A failure inside an update, wherever the enumeration stands, leaves the
// collection as it was.
TEST_F(Snapshots, AFailedUpdateLeavesTheCollectionAsItWas) {
  sim::set_render_endpoints({});
  sim::add_audio_endpoint(Render("{a}", "Speakers", true));
  sim::add_audio_endpoint(Render("{b}", "HDMI"));
  sim::set_monitors({Output("A", 0), Output("B", 640)});
  auto audio = impl::AudioInputs::create();
  auto video = impl::VideoInputs::create();
  ASSERT_TRUE(update_inputs(*audio));
  ASSERT_TRUE(update_inputs(*video));
  const auto audio_before = audio->vector;
  const auto video_before = video->vector;

  for (int after : {0, 1, 3}) {
    SCOPED_TRACE(after);
    sim::add_audio_endpoint(Render("{c}", "USB"));
    sim::set_monitors({Output("C", 0), Output("B", 640)});
    MachineChanged();
    emulation::desktop_capture_instance();  // the root is made before the failures start
    lines().take();
    sim::fail_call("SysAllocStringLen", ERROR_NOT_ENOUGH_MEMORY, 1000, after);
    EXPECT_FALSE(update_inputs(*audio));
    EXPECT_FALSE(update_inputs(*video));
    sim::fail_call("SysAllocStringLen", 0, 0);
    EXPECT_EQ(audio->vector, audio_before);
    EXPECT_EQ(video->vector, video_before);
    EXPECT_EQ(audio->revision, 1u);
    EXPECT_EQ(video->revision, 1u);
    const auto logged = lines().take();
    EXPECT_EQ(logged.size(), 2u);
    for (const auto &line : logged) EXPECT_EQ(line.target, "runtime::capture");
  }
}

// An engine encoder that answers only its output subtype (or fails it).
class FakeEncoder : public implements<FakeEncoder, DesktopCapture::IVideoInputEncoder> {
 public:
  FakeEncoder(const char16_t *subtype, HRESULT result) : subtype_(subtype), result_(result) {}
  HRESULT get_OutputSubtype(BSTR *text) override {
    *text = FAILED(result_) ? nullptr : SysAllocString(subtype_);
    return result_;
  }
  HRESULT get_FriendlyName(BSTR *text) override {
    *text = SysAllocString(u"Fake");
    return S_OK;
  }
  HRESULT GetTypeInfoCount(UINT *) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override {
    return E_NOTIMPL;
  }
  HRESULT get_VideoInput(DesktopCapture::IVideoInput **) override { return E_NOTIMPL; }
  HRESULT get_IsSoftware(VARIANT_BOOL *) override { return E_NOTIMPL; }
  HRESULT get_IsEngineEncoder(VARIANT_BOOL *) override { return E_NOTIMPL; }
  HRESULT get_IsCrossAdapter(VARIANT_BOOL *) override { return E_NOTIMPL; }
  HRESULT get_DisplayName(BSTR *) override { return E_NOTIMPL; }
  HRESULT get_VendorId(ULONG *) override { return E_NOTIMPL; }
  HRESULT get_ClassIdentifier(BSTR *) override { return E_NOTIMPL; }
  HRESULT get_EncoderAdapterIdentifier(BSTR *) override { return E_NOTIMPL; }
  HRESULT get_EncoderInstanceIdentifier(BSTR *) override { return E_NOTIMPL; }
  HRESULT get_EncoderAdapterDescription(BSTR *) override { return E_NOTIMPL; }
  HRESULT ProbeCrossAdapter() override { return E_NOTIMPL; }
  HRESULT get_CrossAdapterMode(ULONG *) override { return E_NOTIMPL; }
  HRESULT get_IsEnumeratedTransform(VARIANT_BOOL *) override { return E_NOTIMPL; }
  HRESULT get_ProbeIdentifier(ULONG *) override { return E_NOTIMPL; }
  HRESULT CreateMode(DesktopCapture::IVideoInputEncoderMode **) override { return E_NOTIMPL; }
  HRESULT GetCodecDataVariants(IUnknown *, VARIANT *) override { return E_NOTIMPL; }

 private:
  const char16_t *subtype_;
  HRESULT result_;
};

// What reading an encoder raises: the bridge's refusal for a subtype it
// cannot stream, the engine's result for a failed read.
TEST(EncoderSnapshot, UnreadableEncodersRaiseClearFailures) {
  struct Case {
    const char16_t *subtype;
    HRESULT result;
    std::string text;
  };
  const std::vector<Case> cases = {
      {u"{3147504D-0000-0010-8000-00AA00389B71}", S_OK, "Unsupported OutputFormat"},  // MPEG-1
      {u"", S_OK, "Unsupported OutputFormat"},
      {u"", E_UNEXPECTED, "0x8000FFFF"},
      // Known subtypes, compared without regard to case, pass to the next read.
      {u"{34363248-0000-0010-8000-00aa00389b71}", S_OK, "0x80004001"},
      {u"{43564548-0000-0010-8000-00AA00389B71}", S_OK, "0x80004001"},
  };
  for (const auto &c : cases) {
    CComPtr<DesktopCapture::IVideoInputEncoder> engine;
    engine.Attach(new FakeEncoder(c.subtype, c.result));
    std::string text;
    try {
      impl::VideoInputEncoder::create(engine);
    } catch (const std::exception &failure) {
      text = failure_text(failure);
    }
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text == "Unsupported OutputFormat", c.text == "Unsupported OutputFormat") << text;
  }
}

TEST_F(Snapshots, FailureTexts) {
  EXPECT_EQ(failure_text(SessionException("Unsupported OutputFormat")), "Unsupported OutputFormat");
  EXPECT_EQ(failure_text(wil::ResultException({E_FAIL, "x.cpp", 12})), "capture-wrapper\\emulation(12): 0x80004005");
}

// ----------------------------------------------------------- plain values

TEST(VariantProfileLevel, FromTheSequenceHeader) {
  struct Case {
    std::int32_t subtype;
    std::vector<std::uint8_t> data;
    std::optional<std::uint16_t> expected;
  };
  const std::vector<Case> cases = {
      {0, {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC}, 0x2864},  // High, level 4.0
      {0, {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F}, 0x1F42},        // Baseline, level 3.1, exactly 8 bytes
      {0, {0, 0, 0, 1, 0x67, 0x64, 0x00}, std::nullopt},        // too short for the level
      {0, {}, std::nullopt},
      {1, {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01}, std::nullopt},  // HEVC
  };
  for (const auto &c : cases) {
    auto variant = impl::VideoInputEncoder::Variant::create(nullptr, c.subtype);
    variant->codecData = c.data;
    EXPECT_EQ(variant->h264_profile_level(), c.expected) << c.data.size() << " bytes, subtype " << c.subtype;
  }
}

TEST(EngineText, Utf16ToUtf8) {
  const std::u16string mixed = u"A\u00e9\u20ac\U0001F600";
  EXPECT_EQ(emulation::to_utf8(mixed.data(), mixed.size()), "A\u00e9\u20ac\U0001F600");
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
  EXPECT_EQ(emulation::to_utf8(lone, 4), "a\uFFFDb\uFFFD");
  EXPECT_EQ(emulation::take_text(nullptr), "");
}

}  // namespace
