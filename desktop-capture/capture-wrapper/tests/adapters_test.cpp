// The bridge's engine-facing adapters and the runtime-facing session site:
// the records built from what the multiplexer hands over (delivery time,
// key frames, rectangles of repeated frames), byte arrays locked only
// around a handler, failures turned into HRESULTs, the frames pulled from a
// session host, and failure texts that reach the runtime as UTF-8.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/SampleAttributes.h"
#include "capture/bridge_session_site.hpp"
#include "capture/session.hpp"
#include "emulation/failure.hpp"
#include "emulation/produce_adapters.hpp"
#include "emulation/records.hpp"
#include "emulation/site_adapters.hpp"
#include "fixture.h"
#include "sim/machine.h"
#include "win/d3d/d3d11.h"
#include "win/kernel32/synch.h"
#include "win/kernel32/time.h"
#include "win/mf/mfapi.h"

using namespace zp::capture;
namespace impl = zp::capture::emulation::implementation;

namespace {

// The result the tests expect when a handler throws SessionException, and when the data or pointer
// handler is missing.
constexpr HRESULT kUnhandledException = static_cast<HRESULT>(0x8007023E);

// A session nobody drives: the adapters only hold it.
class IdleSession : public Session {
 public:
  SessionState state() const override { return SessionState::Inactive; }
  void start(const SessionConfiguration &) override {}
  void stop() override {}
  void close() override {}
  void force_key_frame() override {}
  void restart_stream() override {}
  void update(const SessionConfigurationUpdate &) override {}
  void refresh() override {}
  std::vector<std::uint64_t> application_windows() override { return {}; }
};

// A VT_UI1 array the test owns.
struct ByteArray {
  // The access is closed again before the constructor ends, so cLocks starts at 0 and a later
  // count can be put down to the site. The copy is skipped for an empty vector, whose data() may
  // be null.
  explicit ByteArray(const std::vector<std::uint8_t> &bytes)
      : array(SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()))) {
    void *data = nullptr;
    SafeArrayAccessData(array, &data);
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(array);
  }
  ~ByteArray() { SafeArrayDestroy(array); }
  SAFEARRAY *array;
};

CComPtr<IMFSample> NewSample() {
  CComPtr<IMFSample> sample;
  EXPECT_EQ(MFCreateSample(&sample), S_OK);
  return sample;
}

// ASSERT_EQ leaves a function with a plain return, so this helper must return void, and a failed
// write ends the helper but not the test that called it.
void SetMaskRects(IMFSample *sample, const std::vector<std::uint8_t> &blob) {
  ASSERT_EQ(sample->SetBlob(DesktopCapture::MFSampleExtension_MaskRects, blob.data(), static_cast<UINT32>(blob.size())),
            S_OK);
}

// The RECT holds edges, not a size; the content rectangle expected from it has a width of right -
// left and a height of bottom - top.
void SetOutput(IMFSample *sample, RECT at) {
  DXGI_OUTPUT_DESC desc{};
  desc.DesktopCoordinates = at;
  DesktopCapture::SetOutputDescription(sample, desc);
}

class Adapters : public Machine {};

// ------------------------------------------------------------ records

TEST_F(Adapters, DeliveryTimeFromAnyCounterFrequency) {
  struct Case {
    std::uint64_t counter;
    std::uint64_t frequency;
    std::uint64_t expected;  // 100-ns units
  };
  const std::uint64_t fast = std::uint64_t{1} << 40;  // the remainder's product needs 128 bits
  // Each expected value is counter * 10'000'000 / frequency, rounded down: 4'500'000 / 3'000'000
  // is 1.5 s, so 15'000'000 units. In the 2^40 case the whole counter times 10'000'000 is about
  // 3.8e19, which does not fit in 64 bits, so multiplying first in 64-bit arithmetic would give a
  // wrong time.
  const Case cases[] = {
      {123'456'789, 10'000'000, 123'456'789},
      {4'500'000, 3'000'000, 15'000'000},
      {2'500'000'050, 1'000'000'000, 25'000'000},  // 50 ns more are not a whole unit
      {7, 3, 23'333'333},
      {fast * 3 + fast / 2, fast, 35'000'000},
      {0, 10'000'000, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(emulation::DeliveryTime(c.counter, c.frequency), c.expected) << c.counter << " / " << c.frequency;
  }
}

TEST_F(Adapters, StampedDataCarriesTheCounterAndTheKeyFrameFlag) {
  // The counter read here must equal the one stamped into the records later, so the clock may not
  // run on between the calls.
  sim::set_manual_clock(true);
  sim::advance_counter(12'345);
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  const std::uint8_t bytes[] = {1, 2, 3};

  // Flags 0b11 set both bits: bit 0 asks for the stamp and bit 1 marks a key frame. The two
  // records after this one drop one bit each.
  const VideoRecord key = emulation::MakeVideoRecord(bytes, 3, 0b11, nullptr);
  EXPECT_EQ(key.data, bytes);
  EXPECT_EQ(key.length, 3u);
  EXPECT_EQ(key.delivery_time, static_cast<std::uint64_t>(counter.QuadPart));
  // The raw counter and the converted time can be the same number because at 10'000'000 ticks a
  // second one tick is one 100-ns unit, as in the first case of the conversion test.
  EXPECT_EQ(key.time, static_cast<std::uint64_t>(counter.QuadPart));
  EXPECT_NE(key.time, 0u);
  EXPECT_TRUE(key.key_frame);

  const VideoRecord delta = emulation::MakeVideoRecord(bytes, 3, 0b01, nullptr);
  EXPECT_EQ(delta.time, key.time);
  EXPECT_FALSE(delta.key_frame);

  // Without bit 0 nothing is stamped, and bit 1 means nothing.
  const VideoRecord plain = emulation::MakeVideoRecord(bytes, 3, 0b10, nullptr);
  EXPECT_FALSE(plain.delivery_time);
  EXPECT_EQ(plain.time, 0u);
  EXPECT_FALSE(plain.key_frame);
  EXPECT_EQ(plain.content, VideoRect{});
  EXPECT_TRUE(plain.masks.empty());
}

TEST_F(Adapters, RectanglesComeFromTheSampleOrTheFrameItRepeats) {
  CComPtr<IMFSample> frame = NewSample();
  // 20 bytes: two whole entries and a tail. The second entry is x -1, y 2,
  // width 0xFFFF, height 1.
  SetMaskRects(frame, {10, 0, 20, 0, 30, 0, 40, 0, 0xFF, 0xFF, 2, 0, 0xFF, 0xFF, 1, 0, 9, 9, 9, 9});
  SetOutput(frame, {1920, -100, 3200, 620});

  const VideoRecord own = emulation::MakeVideoRecord(nullptr, 0, 0, frame);
  // An entry is four little-endian 16-bit values, 8 bytes in all, so 20 bytes hold two entries and
  // the last four bytes are ignored. FF FF reads as -1 for x but as 65535 for the width: positions
  // are signed and sizes are not.
  EXPECT_EQ(own.masks, (std::vector<VideoRect>{{10, 20, 30, 40}, {-1, 2, 65535, 1}}));
  // The width is 3200 - 1920 = 1280 and the height 620 - (-100) = 720; the origin may be negative,
  // as it is for an output above the primary one.
  EXPECT_EQ(own.content, (VideoRect{1920, -100, 1280, 720}));

  // A repeat made by the frame-rate transform carries rectangles of its own
  // time, but describes the frame it repeats.
  CComPtr<IMFSample> repeat = NewSample();
  SetMaskRects(repeat, {1, 0, 1, 0, 1, 0, 1, 0});
  SetOutput(repeat, {0, 0, 1, 1});
  // The source sample takes precedence over both attributes set just above. Their values differ
  // from the frame's, so reading either from the repeat itself would fail the comparisons below.
  ASSERT_EQ(repeat->SetUnknown(DesktopCapture::MFSampleExtension_SourceSample, frame), S_OK);
  const VideoRecord repeated = emulation::MakeVideoRecord(nullptr, 0, 0, repeat);
  EXPECT_EQ(repeated.masks, own.masks);
  EXPECT_EQ(repeated.content, own.content);

  // Neither attribute: no rectangles, a zero content rectangle; an empty
  // mask blob is no mask.
  CComPtr<IMFSample> bare = NewSample();
  SetMaskRects(bare, {});
  const VideoRecord nothing = emulation::MakeVideoRecord(nullptr, 0, 0, bare);
  EXPECT_TRUE(nothing.masks.empty());
  EXPECT_EQ(nothing.content, VideoRect{});
}

// ------------------------------------------------------------ multiplexer site

TEST_F(Adapters, MultiplexerSiteHandsBytesOverWithTheArrayLockedOnlyDuringTheCall) {
  ByteArray data({5, 6, 7, 8});
  ByteArray png({0x89, 'P', 'N', 'G'});
  std::vector<std::uint8_t> seen;
  ULONG seen_flags = 0;
  IUnknown *seen_sample = nullptr;
  ULONG locks_during = 0;
  std::vector<std::uint8_t> audio;
  std::vector<PointerRecord> pointers;
  std::vector<std::uint8_t> shape;
  int errors = 0;
  CComPtr<IMFSample> sample = NewSample();

  auto site = impl::MultiplexerSite::create(
      std::make_shared<IdleSession>(),
      [&](const std::uint8_t *bytes, std::uint64_t length, ULONG flags, IUnknown *given) {
        seen.assign(bytes, bytes + length);
        seen_flags = flags;
        seen_sample = given;
        // The lock count has to be sampled inside the handler; by the time OnData returns it is
        // back at 0.
        locks_during = data.array->cLocks;
      },
      [&](const PointerRecord &record) {
        pointers.push_back(record);
        // The stored record keeps only a pointer to the shape, so the bytes are copied while the
        // array is still locked.
        if (record.shape != nullptr) shape.assign(record.shape, record.shape + record.shape_length);
      },
      [&](const std::uint8_t *bytes, std::uint64_t length) { audio.assign(bytes, bytes + length); },
      [&](IUnknown *) { ++errors; });
  ASSERT_TRUE(site);

  // Flags and sample must arrive unchanged. The handler's signature has no place for the two
  // times, 111 and 222, so they go no further than the site.
  EXPECT_EQ(site->OnData(nullptr, data.array, 0b11, 111, 222, sample), S_OK);
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{5, 6, 7, 8}));
  EXPECT_EQ(seen_flags, 0b11u);
  EXPECT_EQ(seen_sample, static_cast<IUnknown *>(sample.p));
  EXPECT_GT(locks_during, 0u);
  EXPECT_EQ(data.array->cLocks, 0u);

  EXPECT_EQ(site->OnBytes(nullptr, data.array), S_OK);
  // Both calls were given the same array, so the audio handler must have seen the bytes the data
  // handler saw.
  EXPECT_EQ(audio, seen);
  EXPECT_EQ(site->OnError(nullptr, nullptr), S_OK);
  EXPECT_EQ(errors, 1);

  EXPECT_EQ(site->OnPointer(nullptr, 1920, 1080, png.array, 32, 48, 3, 4, VARIANT_TRUE, -5, 600), S_OK);
  // The value 2 is neither VARIANT_TRUE, which is -1, nor VARIANT_FALSE; a comparison with
  // VARIANT_TRUE would read this pointer as hidden.
  EXPECT_EQ(site->OnPointer(nullptr, 1920, 1080, nullptr, 0, 0, 0, 0, 2, 7, 8), S_OK);
  ASSERT_EQ(pointers.size(), 2u);
  const PointerRecord &first = pointers[0];
  EXPECT_EQ(std::tie(first.output_width, first.output_height, first.shape_length, first.shape_width,
                     first.shape_height, first.hot_x, first.hot_y, first.visible, first.x, first.y),
            std::make_tuple(1920, 1080, std::uint64_t{4}, 32, 48, 3, 4, true, -5, 600));
  EXPECT_EQ(shape, (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));
  // No array: no shape; any non-zero VARIANT_BOOL is visible.
  EXPECT_EQ(pointers[1].shape, nullptr);
  EXPECT_EQ(pointers[1].shape_length, 0u);
  EXPECT_TRUE(pointers[1].visible);
  EXPECT_EQ(png.array->cLocks, 0u);
}

// One table covers all four callbacks, because each handler throws the same exception. A failure
// raised with Fail keeps its own HRESULT, a SessionException becomes the general code and
// bad_alloc becomes E_OUTOFMEMORY. The lock count is read after every round, since the unlock must
// also happen when the handler is left by an exception.
TEST_F(Adapters, HandlerFailuresBecomeResultsAndLeaveTheArrayUnlocked) {
  ByteArray data({1});
  struct Case {
    const char *what;
    std::function<void()> fail;
    HRESULT expected;
  };
  const Case cases[] = {
      {"engine failure", [] { emulation::Fail(static_cast<HRESULT>(0x887A0005), 1040); },
       static_cast<HRESULT>(0x887A0005)},
      {"refusal", [] { throw SessionException("no"); }, kUnhandledException},
      {"allocation", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The handlers refer to the loop's current case, so a new site is made for each round and
    // released with it.
    auto site = impl::MultiplexerSite::create(
        std::make_shared<IdleSession>(), [&](const std::uint8_t *, std::uint64_t, ULONG, IUnknown *) { c.fail(); },
        [&](const PointerRecord &) { c.fail(); }, [&](const std::uint8_t *, std::uint64_t) { c.fail(); },
        [&](IUnknown *) { c.fail(); });
    EXPECT_EQ(site->OnData(nullptr, data.array, 1, 0, 0, nullptr), c.expected);
    EXPECT_EQ(site->OnBytes(nullptr, data.array), c.expected);
    EXPECT_EQ(site->OnPointer(nullptr, 1, 1, data.array, 1, 1, 0, 0, VARIANT_TRUE, 0, 0), c.expected);
    EXPECT_EQ(site->OnError(nullptr, nullptr), c.expected);
    EXPECT_EQ(data.array->cLocks, 0u);
  }

  // A missing handler is a failed call, not a crash; so is data without an
  // array.
  auto bare = impl::MultiplexerSite::create(std::make_shared<IdleSession>(), nullptr, nullptr, nullptr, nullptr);
  // Calling an empty std::function throws std::bad_function_call, which carries no HRESULT, and
  // the expected code is the one a SessionException gives. The error callback differs: without a
  // handler OnError still succeeds.
  EXPECT_EQ(bare->OnData(nullptr, data.array, 0, 0, 0, nullptr), kUnhandledException);
  EXPECT_EQ(bare->OnPointer(nullptr, 1, 1, nullptr, 0, 0, 0, 0, 0, 0, 0), kUnhandledException);
  EXPECT_EQ(bare->OnError(nullptr, nullptr), S_OK);
  // The array and the audio handler are both missing here, so the test asks only for a failure and
  // not for a particular code.
  EXPECT_TRUE(FAILED(bare->OnBytes(nullptr, nullptr)));
  EXPECT_EQ(data.array->cLocks, 0u);
}

// ------------------------------------------------------------ session site

TEST_F(Adapters, SessionSiteRunsTheSameHandlersOnBothInterfaces) {
  std::vector<std::string> calls;
  bool fail = false;
  auto site = impl::SessionSite::create(
      std::make_shared<IdleSession>(),
      [&](DesktopCapture::ISessionContext *context) {
        // The text tells a null context from a real one, so a site that made up a context of its
        // own would show in the list.
        calls.push_back(context == nullptr ? "start" : "start with context");
        if (fail) emulation::Fail(E_ACCESSDENIED, 1034);
      },
      [&] { calls.push_back("stop"); });
  ASSERT_TRUE(site);
  CComPtr<DesktopCapture::ISessionSite> plain;
  CComPtr<DesktopCapture::ISessionSiteEx> extended;
  // Both pointers are obtained through QueryInterface, so the calls go the way a COM caller's
  // would. The out parameter receives a counted reference, which the CComPtr releases.
  ASSERT_EQ(site->QueryInterface(DesktopCapture::ISessionSite::iid, reinterpret_cast<void **>(&plain)), S_OK);
  ASSERT_EQ(site->QueryInterface(DesktopCapture::ISessionSiteEx::iid, reinterpret_cast<void **>(&extended)), S_OK);
  void *other = nullptr;
  EXPECT_EQ(site->QueryInterface(DesktopCapture::IMultiplexerSite::iid, &other), E_NOINTERFACE);

  EXPECT_EQ(plain->OnCaptureStarted(nullptr, nullptr), S_OK);
  EXPECT_EQ(extended->OnCaptureStarted(nullptr, nullptr), S_OK);
  // The restart callback ignores its arguments, even a failure code, and runs no handler. The six
  // calls here therefore leave four entries in the list.
  EXPECT_EQ(plain->OnDuplicationRestarted(nullptr, nullptr, E_FAIL), S_OK);
  EXPECT_EQ(extended->OnDuplicationRestarted(nullptr, nullptr, E_FAIL), S_OK);
  EXPECT_EQ(extended->OnCaptureStopped(nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(plain->OnCaptureStopped(nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "start", "stop", "stop"}));

  // The handler reads this flag by reference, so the site made above now fails without being
  // rebuilt.
  fail = true;
  EXPECT_EQ(plain->OnCaptureStarted(nullptr, nullptr), E_ACCESSDENIED);
}

// ------------------------------------------------------------ runtime-facing site

struct Received {
  // States are kept as the numbers the runtime is given. A missing error is nullopt, which is
  // different from an empty text.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::optional<std::string>>> states;
  std::vector<bridge::RuntimeVideoRecord> videos;
  // Entry i holds the bytes of videos[i]. They are copied during the callback because the record
  // itself only points at them.
  std::vector<std::vector<std::uint8_t>> video_bytes;
  int pointers = 0;
  int audios = 0;
};

// The lambdas capture nothing and find their target through user_data, so `received` must outlive
// every site made from these callbacks.
bridge::RuntimeCallbacks CallbacksInto(Received &received) {
  bridge::RuntimeCallbacks callbacks;
  callbacks.user_data = &received;
  callbacks.state_changed = [](void *user, std::uint32_t old_state, std::uint32_t new_state,
                               const std::optional<std::string> &error) {
    static_cast<Received *>(user)->states.emplace_back(old_state, new_state, error);
  };
  callbacks.video = [](void *user, const bridge::RuntimeVideoRecord &record) {
    auto *into = static_cast<Received *>(user);
    into->videos.push_back(record);
    into->video_bytes.emplace_back(record.data, record.data + record.length);
  };
  callbacks.pointer = [](void *user, const PointerRecord &) { ++static_cast<Received *>(user)->pointers; };
  callbacks.audio = [](void *user, const AudioRecord &) { ++static_cast<Received *>(user)->audios; };
  return callbacks;
}

TEST_F(Adapters, RuntimeReceivesFailureTextsAsUtf8) {
  Received received;
  auto site = bridge::SessionSite::create(CallbacksInto(received));
  const SessionException refusal(texts::kWrongState);
  // C3 opens a two-byte sequence but 28 is no continuation byte, and FF never occurs in UTF-8. The
  // runtime gets a fixed text in place of the whole message, not a repaired copy with the readable
  // part kept.
  const SessionException garbled("capture failed: \xC3\x28 \xFF");
  // E2 80 94 is a well-formed three-byte sequence, so this text must pass through byte for byte.
  // The letter ä is written directly, which gives valid UTF-8 only if the compiler's source and
  // execution character sets are both UTF-8.
  const SessionException unicode("Gerät \xE2\x80\x94 entfernt");
  site->state_changed(SessionState::Transition, SessionState::Failed, &refusal);
  site->state_changed(SessionState::Transition, SessionState::Failed, &garbled);
  // The error text is handed on even though the old and the new state are the same.
  site->state_changed(SessionState::Active, SessionState::Active, &unicode);
  site->state_changed(SessionState::Active, SessionState::Transition, nullptr);
  try {
    emulation::Fail(E_FAIL, 818);
  } catch (const wil::ResultException &engine) {
    // The pointer refers to the exception being handled, so the call has to be made inside the
    // catch block; the site must take the text before it returns.
    site->state_changed(SessionState::Transition, SessionState::Failed, &engine);
  }
  using State = std::tuple<std::uint32_t, std::uint32_t, std::optional<std::string>>;
  // The numbers follow from the calls above: Transition is 1, Active is 2 and Failed is 3. The
  // last text shows how an engine failure reads: the number given to Fail stands in brackets,
  // followed by the HRESULT, here E_FAIL as 0x80004005.
  EXPECT_EQ(received.states, (std::vector<State>{
                                 {1, 3, std::string(texts::kWrongState)},
                                 {1, 3, std::string(bridge::kUndecodableErrorText)},
                                 {2, 2, std::string("Gerät \xE2\x80\x94 entfernt")},
                                 {2, 1, std::nullopt},
                                 {1, 3, std::string("capture-wrapper\\emulation(818): 0x80004005")},
                             }));
}

TEST_F(Adapters, RuntimeVideoRecordsOwnTheirRectangles) {
  Received received;
  auto site = bridge::SessionSite::create(CallbacksInto(received));
  const std::uint8_t bytes[] = {0, 0, 0, 1, 0x65};
  VideoRecord record;
  record.data = bytes;
  record.length = sizeof bytes;
  record.content = {0, 0, 640, 480};
  record.masks = {{1, 2, 3, 4}};
  // This record goes out with neither a stamp nor the key frame flag set, and the runtime's form
  // must show 0 for both. The same object is then changed and sent again, so the first entry also
  // shows that the later changes do not reach a record already handed over.
  site->video(record);
  record.delivery_time = 777;
  record.time = 777;
  record.key_frame = true;
  site->video(record);
  site->pointer({});
  site->audio({});

  ASSERT_EQ(received.videos.size(), 2u);
  EXPECT_EQ(received.videos[0].delivery_time, 0u);
  EXPECT_EQ(received.videos[0].key_frame, 0);
  EXPECT_EQ(received.videos[1].delivery_time, 777u);
  EXPECT_EQ(received.videos[1].time, 777u);
  EXPECT_EQ(received.videos[1].key_frame, 1);
  EXPECT_EQ(received.videos[1].content, (VideoRect{0, 0, 640, 480}));
  // The record is read after its callback has returned, which works because it holds its
  // rectangles by value. Its data pointer is only borrowed, so the bytes are checked through the
  // copy in video_bytes.
  EXPECT_EQ(received.videos[1].masks, (std::vector<VideoRect>{{1, 2, 3, 4}}));
  EXPECT_EQ(received.video_bytes[1], (std::vector<std::uint8_t>{0, 0, 0, 1, 0x65}));
  EXPECT_EQ(received.pointers, 1);
  EXPECT_EQ(received.audios, 1);

  // A runtime that gave no functions gets nothing, and nothing breaks.
  auto silent = bridge::SessionSite::create({});
  // All callbacks are left at their defaults here, so the site has to test each one before calling
  // it.
  silent->video(record);
  silent->state_changed(SessionState::Inactive, SessionState::Transition, nullptr);
}

// ------------------------------------------------------------ session produce

// Records what the engine asked of the host.
class RecordingHost : public host::SessionHost {
 public:
  void start(std::shared_ptr<host::windows::Device> device, FormatCallback format) override {
    calls.push_back("start");
    // The call is recorded before the failure, and no format is announced on this path.
    if (fail_start) emulation::Fail(E_OUTOFMEMORY, 135);
    started_device = device->device;
    host::windows::BufferFormat made;
    made.desc.Width = 320;
    made.desc.Height = 240;
    made.desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    // The format is announced from inside start, so the produce site has it by the time
    // SessionProduce::Start returns.
    format(made);
  }
  void stop() override { calls.push_back("stop"); }
  void next(std::uint32_t, std::uint32_t, BufferCallback buffer) override {
    calls.push_back("next");
    // Without a texture the callback is not run at all; this is how the host says that it has no
    // frame yet.
    if (texture) buffer({texture});
  }
  void audio_start(AudioFormatCallback format, AudioBufferCallback buffer) override {
    calls.push_back("audio_start");
    // The callbacks are kept so that the test can play the part of the host's audio thread.
    // audio_stop clears them, which lets the test see that Stop reached the host.
    audio_format = std::move(format);
    audio_buffer = std::move(buffer);
  }
  void audio_stop() override {
    calls.push_back("audio_stop");
    audio_format = nullptr;
    audio_buffer = nullptr;
  }

  std::vector<std::string> calls;
  bool fail_start = false;
  CComPtr<ID3D11Device> started_device;
  CComPtr<ID3D11Texture2D> texture;
  AudioFormatCallback audio_format;
  AudioBufferCallback audio_buffer;
};

class RecordingProduceSite : public implements<RecordingProduceSite, DesktopCapture::ISessionProduceSite> {
 public:
  HRESULT AttachDevice(IUnknown *device) override {
    calls.push_back("attach");
    attached = device;
    return S_OK;
  }
  HRESULT SetTextureFormat(const D3D11_TEXTURE2D_DESC *desc) override {
    calls.push_back("format " + std::to_string(desc->Width) + "x" + std::to_string(desc->Height));
    return S_OK;
  }
  HRESULT SubmitTexture(IUnknown *texture) override {
    calls.push_back("submit");
    submitted = texture;
    return submit_result;
  }
  std::vector<std::string> calls;
  // No reference is taken on these two pointers: they are only compared with objects that the test
  // itself keeps alive.
  IUnknown *attached = nullptr;
  IUnknown *submitted = nullptr;
  // The answer to the next submits. A submit is recorded before this is returned, so refused
  // textures are in the list too.
  HRESULT submit_result = S_OK;
};

TEST_F(Adapters, SessionProducePullsFramesFromTheHostBetweenStartAndStop) {
  CComPtr<ID3D11Device> device;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
                              nullptr, nullptr),
            S_OK);
  // Size and format match what RecordingHost announces in start.
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = 320;
  desc.Height = 240;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET;
  CComPtr<ID3D11Texture2D> texture;
  ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &texture), S_OK);

  auto host = std::make_shared<RecordingHost>();
  auto produce = impl::SessionProduce::create(host);
  CComPtr<RecordingProduceSite> site;
  // Attach takes the pointer over without an AddRef, so the object's first reference belongs to
  // `site`.
  site.Attach(new RecordingProduceSite());

  // Before Start there is nowhere to submit to.
  EXPECT_EQ(produce->Next(nullptr, 0), E_UNEXPECTED);

  ASSERT_EQ(produce->Start(device, site), S_OK);
  EXPECT_EQ(host->started_device, device);
  EXPECT_EQ(site->attached, static_cast<IUnknown *>(device.p));
  // No frame yet: nothing submitted.
  EXPECT_EQ(produce->Next(nullptr, 0), S_OK);
  host->texture = texture;
  EXPECT_EQ(produce->Next(nullptr, 0), S_OK);
  EXPECT_EQ(site->submitted, static_cast<IUnknown *>(texture.p));
  // The site's refusal has to come back as the result of Next, so the produce loop learns of it.
  site->submit_result = E_INVALIDARG;
  EXPECT_EQ(produce->Next(nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(produce->Stop(), S_OK);
  EXPECT_EQ(produce->Next(nullptr, 0), E_UNEXPECTED);

  // Next was called five times but the host saw three: the calls before Start and after Stop are
  // refused without asking it. The first of the three found no texture, which leaves two submits,
  // the refused one included.
  EXPECT_EQ(host->calls, (std::vector<std::string>{"start", "next", "next", "next", "stop"}));
  EXPECT_EQ(site->calls, (std::vector<std::string>{"attach", "format 320x240", "submit", "submit"}));

  // A host that cannot start: its failure goes back to the engine.
  host->fail_start = true;
  EXPECT_EQ(produce->Start(device, site), E_OUTOFMEMORY);
  // The host is still set to fail with E_OUTOFMEMORY, so E_INVALIDARG shows that the null device
  // is refused before the host is asked.
  EXPECT_EQ(produce->Start(nullptr, site), E_INVALIDARG);
}

// The produce loop hands Next the time left until its next slot: the frame
// is handed once the slot has come (one taken earlier would be dropped by
// the loop after its copy), nothing when the run stops first.
TEST_F(Adapters, SessionProduceHandsTheFrameWhenTheSlotComesOrNothingOnStop) {
  CComPtr<ID3D11Device> device;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
                              nullptr, nullptr),
            S_OK);
  auto host = std::make_shared<RecordingHost>();
  auto produce = impl::SessionProduce::create(host);
  CComPtr<RecordingProduceSite> site;
  site.Attach(new RecordingProduceSite());
  ASSERT_EQ(produce->Start(device, site), S_OK);
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = desc.Height = 16;
  desc.MipLevels = desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &host->texture), S_OK);

  // The loop's stop event is manual-reset.
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(stop, nullptr);
  // The time left is a signed count of 100-ns units carried in an unsigned parameter. It goes
  // through LONG to keep its sign bits: -1 becomes 0xFFFFFFFF, which Next must read as a slot just
  // passed and not as a wait of about 429 s. Values must fit in a LONG, which is about 214 s
  // either way.
  const auto due = [](LONGLONG units) { return static_cast<ULONG>(static_cast<LONG>(units)); };
  const auto submits = [&] { return std::count(site->calls.begin(), site->calls.end(), "submit"); };

  // A slot due now or passed: at once.
  for (const LONGLONG left : {0LL, -1LL, -2'000'000'000LL}) {
    const auto before = submits();
    EXPECT_EQ(produce->Next(stop, due(left)), S_OK);
    EXPECT_EQ(submits(), before + 1) << left;
  }
  // A slot 30 ms away: handed when it has come, not before.
  {
    const auto began = std::chrono::steady_clock::now();
    // 300'000 units of 100 ns are 30 ms. Only the lower bound is checked, because a busy machine
    // may return later.
    EXPECT_EQ(produce->Next(stop, due(300'000)), S_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(30));
    // Three submits came from the slots already due, and this is the fourth.
    EXPECT_EQ(submits(), 4);
  }
  // A wait that fails still waits the slot out: answered at once, the loop
  // would spin.
  {
    // With the event wait failing, Next has to let the time pass in some other way; the same lower
    // bound applies and the frame is still handed over.
    sim::fail_call("WaitForSingleObject", ERROR_INVALID_HANDLE);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(produce->Next(stop, due(300'000)), S_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(30));
    EXPECT_EQ(submits(), 5);
  }
  // The run stops while Next waits for a slot 100 s away: it returns at
  // once, the host asked for nothing.
  const std::size_t host_calls = host->calls.size();
  std::future<HRESULT> waiting =
      std::async(std::launch::async, [&] { return produce->Next(stop, due(1'000'000'000)); });
  // The event may be set before or after the other thread begins to wait, and Next must return
  // promptly in both orders.
  SetEvent(stop);
  // The limit of 30 s lies well below the 100 s slot, so a Next that ignored the event cannot pass
  // by waiting the slot out. Should the limit run out, the destructor of a future from std::async
  // still waits for the thread, so the locals it refers to stay valid.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "Next ignored the stop";
  EXPECT_EQ(waiting.get(), S_OK);
  // And with the stop already signalled.
  EXPECT_EQ(produce->Next(stop, due(1'000'000'000)), S_OK);
  // The host's count was taken before both stopped calls, so neither may ask it for a frame that
  // would then be thrown away.
  EXPECT_EQ(host->calls.size(), host_calls);
  EXPECT_EQ(submits(), 5);

  EXPECT_EQ(produce->Stop(), S_OK);
  CloseHandle(stop);
}

class RecordingAudioSink : public implements<RecordingAudioSink, DesktopCapture::IMultiplexerProduceAudioSink> {
 public:
  HRESULT SetFormat(const void *format) override {
    // The untyped pointer must lead to a WAVEFORMATEX or to a structure that begins with one, such
    // as WAVEFORMATEXTENSIBLE.
    const auto *wave = static_cast<const WAVEFORMATEX *>(format);
    formats.push_back(std::to_string(wave->nSamplesPerSec) + "/" + std::to_string(wave->nChannels));
    return S_OK;
  }
  HRESULT PushData(ULONG flags, const BYTE *data, ULONG length) override {
    // The bytes are copied because the pointer belongs to the caller, and recorded before the
    // answer is given, so refused data is kept as well.
    pushed.emplace_back(flags, std::vector<std::uint8_t>(data, data + length));
    return push_result;
  }
  std::vector<std::string> formats;
  std::vector<std::pair<ULONG, std::vector<std::uint8_t>>> pushed;
  HRESULT push_result = S_OK;
};

TEST_F(Adapters, MultiplexerProduceHandsTheHostsAudioToTheSinkUntilStop) {
  auto host = std::make_shared<RecordingHost>();
  auto produce = impl::MultiplexerProduce::create(host);
  CComPtr<RecordingAudioSink> sink;
  sink.Attach(new RecordingAudioSink());

  ASSERT_EQ(produce->Start(sink), S_OK);
  // Start only hands the host its two callbacks. Nothing reaches the sink until the host calls
  // them, which the test does itself below.
  ASSERT_TRUE(host->audio_format && host->audio_buffer);
  host::windows::AudioBufferFormat format;
  format.format.Format.nSamplesPerSec = 48'000;
  format.format.Format.nChannels = 2;
  EXPECT_EQ(host->audio_format(format), S_OK);
  EXPECT_EQ(host->audio_buffer({{1, 2, 3, 4}}), S_OK);
  EXPECT_EQ(sink->formats, std::vector<std::string>{"48000/2"});
  ASSERT_EQ(sink->pushed.size(), 1u);
  // The host's buffer has no flags of its own here, and the sink is given 0 for them.
  EXPECT_EQ(sink->pushed[0], (std::pair<ULONG, std::vector<std::uint8_t>>{0, {1, 2, 3, 4}}));

  // The sink's refusal goes back to whoever submitted the audio, as an
  // answer: no exception reaches the host's thread.
  sink->push_result = E_FAIL;
  EXPECT_EQ(host->audio_buffer({{5}}), E_FAIL);

  EXPECT_EQ(produce->Stop(), S_OK);
  // The host has dropped its callbacks by the time Stop returns, so it has no way left to push
  // audio into the sink.
  EXPECT_FALSE(host->audio_buffer);
  EXPECT_EQ(host->calls, (std::vector<std::string>{"audio_start", "audio_stop"}));
  EXPECT_EQ(produce->Start(nullptr), E_INVALIDARG);
}

}  // namespace
