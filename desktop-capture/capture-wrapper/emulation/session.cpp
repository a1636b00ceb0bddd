/*
 * Runs a capture session on the engine: start takes a configuration, builds or reuses the engine
 * objects, applies the settings and starts the capture. The engine then calls back on its own
 * threads: capture_started sets up the multiplexer and begins writing, and video, audio and
 * pointer data go straight on to the site. A failure in that callback meets start through
 * start_failure_ under the state lock, so either the caller of start or a later report learns of
 * it. Operations are serialised by the operation lock, while the callbacks run without it and rely
 * on start having filled the configuration first.
 */
#include "emulation/session.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "DesktopCapture/ExceptionWrap.h"
#include "capture/input_calls.hpp"
#include "emulation/failure.hpp"
#include "emulation/inputs.hpp"
#include "emulation/produce_adapters.hpp"
#include "emulation/records.hpp"
#include "emulation/text.hpp"
#include "win/com/oleauto.h"

namespace zp::capture::emulation {
namespace {

using DesktopCapture::ISessionContext;

// Sessions whose state report runs on this thread, innermost last.
thread_local std::vector<const Session *> t_reporting;

constexpr char kDrivenFromReport[] = "A capture session cannot be driven from its own state report";
// The HRESULT form of Win32 error 122, ERROR_INSUFFICIENT_BUFFER; application_windows takes it as
// a request for a larger buffer.
constexpr HRESULT kInsufficientBuffer = static_cast<HRESULT>(0x8007007A);

// A BSTR that the caller frees; an allocation failure is thrown with `line`.
CComBSTR Text(const WCHAR *text, unsigned line) {
  CComBSTR made;
  made.Attach(SysAllocString(text));
  if (made.m_str == nullptr) Fail(E_OUTOFMEMORY, line);
  return made;
}

// A VT_I4 variant owns no memory, so callers need no VariantClear.
VARIANT Int32(std::int32_t value) {
  VARIANT made;
  VariantInit(&made);
  made.vt = VT_I4;
  made.lVal = value;
  return made;
}

HRESULT SetInt32(DesktopCapture::IMultiplexer *multiplexer, const WCHAR *name, std::int32_t value, unsigned line) {
  // The temporary name string lives until the whole expression ends, so it outlasts the
  // SetProperty call.
  return Check(multiplexer->SetProperty(Text(name, line), Int32(value)), line);
}

HRESULT SetText(DesktopCapture::IMultiplexer *multiplexer, const WCHAR *name, const WCHAR *value, unsigned line) {
  CComBSTR text = Text(value, line);
  VARIANT made;
  VariantInit(&made);
  made.vt = VT_BSTR;
  // The variant only borrows the string. `text` frees it after the call, so a VariantClear on
  // `made` would free it twice.
  made.bstrVal = text;
  return Check(multiplexer->SetProperty(Text(name, line), made), line);
}

// The engine object behind a snapshot handle; none for a handle the engine
// did not make.
template <typename Snapshot, typename Handle>
Snapshot *EngineSnapshot(const std::shared_ptr<Handle> &handle) {
  return dynamic_cast<Snapshot *>(handle.get());
}

// The text of a multiplexer's error object: its description and result.
std::string ErrorObjectText(IUnknown *error) {
  CComPtr<DesktopCapture::IExceptionWrap> wrap;
  if (error == nullptr ||
      FAILED(error->QueryInterface(DesktopCapture::IExceptionWrap::iid, reinterpret_cast<void **>(&wrap)))) {
    return "The capture pipeline failed";
  }
  HRESULT result = S_OK;
  wrap->get_Result(&result);
  BSTR description = nullptr;
  std::string text = SUCCEEDED(wrap->get_Description(&description)) ? take_text(description) : std::string();
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
  // With result 0x80004005, a description "Device lost" gives "Device lost (0x80004005)"; with
  // none the text is "The capture pipeline failed: 0x80004005".
  return text.empty() ? std::string("The capture pipeline failed: ") + code : text + " (" + code + ")";
}

}  // namespace

// The constructor is private, so make_shared cannot reach it. The object must be owned by a
// shared_ptr, because create_engine_session calls shared_from_this.
std::shared_ptr<Session> Session::create(std::shared_ptr<capture::SessionSite> site, EngineFactory factory) {
  return std::shared_ptr<Session>(new Session(std::move(site), std::move(factory)));
}

// `root_` is made by the member `factory_`, not by the parameter, which has been moved from by
// then. This needs `factory_` to stay declared before `root_`.
Session::Session(std::shared_ptr<capture::SessionSite> site, EngineFactory factory)
    : site_(std::move(site)), factory_(std::move(factory)), root_(factory_.root()) {}

// Takes just the state lock, so it can be called from inside a report and while another thread is
// in a long start or stop.
SessionState Session::state() const {
  std::lock_guard lock(state_lock_);
  return state_;
}

// Called before the operation lock is taken: in a report made by start or stop this thread already
// holds that lock, and std::mutex must not be locked twice by one thread. Reports of other
// sessions on this thread do not count.
void Session::refuse_from_report() const {
  if (std::find(t_reporting.begin(), t_reporting.end(), this) != t_reporting.end()) {
    throw SessionException(kDrivenFromReport);
  }
}

void Session::set_state(SessionState state, const std::exception *error) {
  SessionState old_state;
  {
    std::lock_guard lock(state_lock_);
    // A repeated state is dropped unless it brings an error, so going from Failed to Failed with a
    // new failure is still reported.
    if (state_ == state && error == nullptr) return;
    old_state = std::exchange(state_, state);
    // Reaching Inactive forgets the failures of the capture that ended, so they cannot spoil the
    // next start.
    if (state == SessionState::Inactive) {
      start_failure_ = nullptr;
      capture_start_failed_ = false;
    }
  }
  // The state lock is free again here, so the site may call state() from its report and sees the
  // new state.
  report(old_state, state, error);
}

void Session::report(SessionState old_state, SessionState new_state, const std::exception *error) {
  // The site sees every failure as a refusal with the failure's text.
  std::optional<SessionException> wrapped;
  if (error != nullptr && dynamic_cast<const SessionException *>(error) == nullptr) {
    wrapped.emplace(failure_text(*error));
    error = &*wrapped;
  }
  // The mark goes on a stack because reports can nest; the pop then takes off just the innermost
  // one, and an outer report of this session still bars its operations.
  t_reporting.push_back(this);
  auto done = wil::scope_exit([&] { t_reporting.pop_back(); });
  try {
    site_->state_changed(old_state, new_state, error);
  } catch (...) {
    // A report has nowhere to go back to: the state is already changed.
  }
}

// Checking for a failure and becoming Active happen under one hold of the state lock. The start
// handler takes the same lock, so its failure either is stored before and returned here, or comes
// later, finds Active and moves the session to Failed itself.
std::exception_ptr Session::activate() {
  SessionState old_state;
  {
    std::lock_guard lock(state_lock_);
    if (start_failure_) return std::exchange(start_failure_, nullptr);
    old_state = std::exchange(state_, SessionState::Active);
  }
  if (old_state != SessionState::Active) report(old_state, SessionState::Active, nullptr);
  return nullptr;
}

void Session::start(const SessionConfiguration &configuration) {
  refuse_from_report();
  // Validated before any lock or state change: a refused configuration leaves the session as it
  // was and reports nothing.
  validate(configuration);
  std::lock_guard operation(operation_lock_);
  std::exception_ptr capture_failure;
  try {
    {
      std::lock_guard lock(state_lock_);
      // A failure left from an earlier start would make activate turn down this one.
      start_failure_ = nullptr;
    }
    set_state(SessionState::Transition);
    configuration_ = configuration;
    {
      std::lock_guard lock(bitrate_lock_);
      // Kept apart from the configuration because the capture thread reads it while an update may
      // be changing it.
      video_bitrate_ = configuration.video_bitrate;
    }
    take_engine_inputs();

    bool renew = false;
    {
      std::lock_guard lock(state_lock_);
      // The flag is used up here, so one failed capture start causes one renewal.
      renew = std::exchange(capture_start_failed_, false);
    }
    if (renew && engine_session_) {
      // The capture thread of the last start runs without a multiplexer.
      engine_session_->Stop();
      release_engine_session();
    }
    // A renewal has cleared engine_ready_, so it leads here too. Objects that are still complete
    // are kept, and the settings below are applied to them afresh.
    if (!engine_ready_) create_engine_session();

    Check(engine_session_->SetResolution(configuration_.width, configuration_.height), 818);
    Check(session_properties_->put_FrameRate(
              whole_frame_rate(configuration_.frame_rate_numerator, configuration_.frame_rate_denominator)),
          819);
    if (configuration_.application_mask) apply_process_mask();
    Check(session_properties_->put_PointerMode(pointer_mode(configuration_.mode)), 858);
    if (configuration_.session_host) {
      CComPtr<implementation::SessionProduce> produce = implementation::SessionProduce::create(configuration_.session_host);
      if (!produce) Fail(E_OUTOFMEMORY, 864);
      Check(session_ex_->SetProduce(produce), 864);
    }
    // From here the start handler may run on an engine thread, before or after activate. It reads
    // the configuration and the inputs without the operation lock, so they must be complete by
    // this point.
    Check(engine_session_->Start(), 866);
    capture_failure = activate();
  } catch (const std::exception &failure) {
    // The site gets the failure as a state report and the caller gets it as the exception. Engine
    // objects made so far stay for the next start.
    set_state(SessionState::Failed, &failure);
    throw;
  }
  if (capture_failure) {
    // Nothing would flow: end the capture the failed start left running.
    engine_session_->Stop();
    release_engine_session();
    {
      std::lock_guard lock(state_lock_);
      // The engine session that the flag spoke of is gone, and the next start builds a new one
      // because engine_ready_ is false.
      capture_start_failed_ = false;
    }
    try {
      // Rethrown just to get at the exception object, which set_state needs by reference; the
      // `throw` below hands the same failure to the caller.
      std::rethrow_exception(capture_failure);
    } catch (const std::exception &failure) {
      set_state(SessionState::Failed, &failure);
      throw;
    }
  }
}

// Everything is released first, so nothing of an earlier configuration survives. The encoder is
// looked at only under an engine video input, and the variant only under an engine encoder;
// otherwise they stay null.
void Session::take_engine_inputs() {
  video_input_.Release();
  encoder_.Release();
  variant_.Release();
  if (auto *input = EngineSnapshot<implementation::VideoInput>(configuration_.video_input)) {
    video_input_ = input->input;
    if (auto *encoder = EngineSnapshot<implementation::VideoInputEncoder>(configuration_.encoder)) {
      encoder_ = encoder->encoder;
      if (auto *variant = EngineSnapshot<implementation::VideoInputEncoder::Variant>(configuration_.variant)) {
        variant_ = variant->variant;
      }
    }
  }
  audio_input_.Release();
  if (configuration_.audio_input) audio_input_ = configuration_.audio_input->input;
}

void Session::create_engine_session() {
  // False until the last line, so a failure halfway makes the next start build everything again
  // instead of using a partial set.
  engine_ready_ = false;
  // Released before its address is handed out, since the callee overwrites the pointer without
  // releasing the old object. The pointers below follow the same rule.
  engine_session_.Release();
  Check(root_->CreateSession(video_input_, &engine_session_), 1007);
  session_ex_.Release();
  Check(engine_session_->QueryInterface(DesktopCapture::ISessionEx::iid, reinterpret_cast<void **>(&session_ex_)),
        1008);
  session_properties_.Release();
  Check(engine_session_->get_Properties(&session_properties_), 1009);
  multiplexer_.Release();
  multiplexer_ = factory_.multiplexer();
  multiplexer_properties_.Release();
  Check(multiplexer_->get_Properties(&multiplexer_properties_), 1011);

  // The adapters keep this session alive until stop lets them go.
  const std::shared_ptr<capture::Session> self = shared_from_this();
  // The handlers hold a bare `this`, which stays valid because the adapter also gets `self`.
  // Session and adapters thus own each other, and release_engine_session has to break the cycle.
  session_site_ = implementation::SessionSite::create(
      self, [this](ISessionContext *context) { capture_started(context); }, [this] { capture_stopped(); });
  if (!session_site_) Fail(E_OUTOFMEMORY, 1166);
  multiplexer_site_ = implementation::MultiplexerSite::create(
      self,
      [this](const std::uint8_t *bytes, std::uint64_t length, ULONG flags, IUnknown *sample) {
        data(bytes, length, flags, sample);
      },
      [this](const PointerRecord &record) { pointer(record); },
      [this](const std::uint8_t *bytes, std::uint64_t length) { audio(bytes, length); },
      [this](IUnknown *error) { multiplexer_error(error); });
  if (!multiplexer_site_) Fail(E_OUTOFMEMORY, 1166);
  Check(engine_session_->put_Site(session_site_), 1166);

  // This second site links the two engine objects: frames pass through it from the capture session
  // to the multiplexer, while the first site carries capture start and stop.
  CComPtr<DesktopCapture::ISessionSiteEx> frames = factory_.multiplexer_session_site(multiplexer_);
  Check(engine_session_->put_SiteEx(frames), 1171);
  engine_ready_ = true;
}

void Session::apply_process_mask() {
  Check(session_ex_->EnableProcessMask(TRUE), 825);
  const auto &ids = *configuration_.application_mask;
  // An empty list gives an array of no elements, and the mask is still enabled.
  SAFEARRAY *array = SafeArrayCreateVector(VT_UI4, 0, static_cast<ULONG>(ids.size()));
  if (array == nullptr) Fail(E_OUTOFMEMORY, 833);
  // Covers the steps up to the handover, such as a failed SafeArrayAccessData.
  auto destroy = wil::scope_exit([&] { SafeArrayDestroy(array); });
  void *data = nullptr;
  Check(SafeArrayAccessData(array, &data), 833);
  auto *entries = static_cast<std::uint32_t *>(data);
  for (std::size_t i = 0; i < ids.size(); ++i) entries[i] = static_cast<std::uint32_t>(ids[i]);
  // The lock has to go before the handover, as SafeArrayDestroy refuses an array that is still
  // locked.
  SafeArrayUnaccessData(array);
  // The engine takes the array on every path, failures included: destroyed
  // here as well, it was freed twice.
  destroy.release();
  Check(session_ex_->SetProcessMaskProcesses(array), 841);
}

// The caller holds the operation lock. Releasing a null pointer does nothing, so this may run
// again after a stop or on a partly built set.
void Session::release_engine_session() {
  engine_ready_ = false;
  multiplexer_site_.Release();
  multiplexer_properties_.Release();
  multiplexer_.Release();
  session_site_.Release();
  session_properties_.Release();
  engine_session_.Release();
  session_ex_.Release();
}

void Session::stop() {
  refuse_from_report();
  std::lock_guard operation(operation_lock_);
  const SessionState current = state();
  // Stopping an Inactive session is a quiet no-op, without a report. A Failed one throws instead:
  // it is started again or closed.
  if (current == SessionState::Inactive) return;
  if (current != SessionState::Active) throw SessionException(texts::kWrongState);
  try {
    set_state(SessionState::Transition);
    // Capture ends before the release because capture_stopped still writes the end through
    // multiplexer_.
    if (engine_session_) Check(engine_session_->Stop(), 896);
    release_engine_session();
    set_state(SessionState::Inactive);
  } catch (const std::exception &failure) {
    set_state(SessionState::Failed, &failure);
    throw;
  }
}

void Session::close() {
  // From inside a report the operation that reports holds the lock: the
  // objects go when that operation's owner lets go instead.
  if (std::find(t_reporting.begin(), t_reporting.end(), this) != t_reporting.end()) return;
  std::lock_guard operation(operation_lock_);
  // Unlike stop, this works in any state, ignores the engine's result, and neither changes nor
  // reports the session's state.
  if (engine_session_) (void)engine_session_->Stop();
  release_engine_session();
}

void Session::force_key_frame() {
  refuse_from_report();
  std::lock_guard operation(operation_lock_);
  // The test is for the object, not the state: release_engine_session leaves no multiplexer
  // behind, while a failed session may still have one.
  if (!multiplexer_) throw SessionException(texts::kWrongState);
  Check(multiplexer_->ForceKeyFrame(), 920);
}

void Session::restart_stream() {
  refuse_from_report();
  std::lock_guard operation(operation_lock_);
  if (!multiplexer_) throw SessionException(texts::kWrongState);
  Check(multiplexer_->RestartStream(), 927);
}

// Only the bitrate can really change; size and frame rate are accepted when they repeat the
// running values. The refusals all come before the first change, so a refused update has no
// partial effect.
void Session::update(const SessionConfigurationUpdate &update) {
  refuse_from_report();
  if (update.application_mask) throw SessionException(texts::kMaskUpdate);
  std::lock_guard operation(operation_lock_);
  const SessionState current = state();
  if (current == SessionState::Inactive || current == SessionState::Failed) {
    throw SessionException(texts::kUpdateState);
  }
  if (update.resolution &&
      (update.resolution->width != configuration_.width || update.resolution->height != configuration_.height)) {
    throw SessionException(texts::kVideoUpdate);
  }
  // Compared part by part, not as a ratio: while 30/1 runs, 60/2 is refused.
  if (update.frame_rate && (update.frame_rate->numerator != configuration_.frame_rate_numerator ||
                            update.frame_rate->denominator != configuration_.frame_rate_denominator)) {
    throw SessionException(texts::kVideoUpdate);
  }
  if (update.bitrate) {
    std::lock_guard lock(bitrate_lock_);
    if (*update.bitrate != video_bitrate_) {
      if (!multiplexer_) Fail(E_UNEXPECTED, 949);
      SetInt32(multiplexer_, u"AVEncCommonMeanBitRate", *update.bitrate, 949);
      // Stored after the engine call, so if that throws, the old value stays and a repeated update
      // is not mistaken for no change.
      video_bitrate_ = *update.bitrate;
      configuration_.video_bitrate = *update.bitrate;
    }
  }
}

void Session::refresh() {
  refuse_from_report();
  std::lock_guard operation(operation_lock_);
  // Without engine objects or an application mask there is nothing to refresh, and the call does
  // nothing.
  if (session_ex_ && configuration_.application_mask) session_ex_->RefreshProcessMask();
}

std::vector<std::uint64_t> Session::application_windows() {
  refuse_from_report();
  std::lock_guard operation(operation_lock_);
  if (!session_ex_ || !configuration_.application_mask) return {};
  std::vector<UINT32> windows(64, 0);
  UINT32 count = static_cast<UINT32>(windows.size());
  // The set of windows can grow between two calls, so a buffer sized from the last answer may
  // again be too small; three tries bound the loop.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const HRESULT hr = session_ex_->ProcessMaskWindows(windows.data(), &count);
    if (SUCCEEDED(hr)) {
      // Keeps the range below inside the buffer even if the engine reports more windows than it
      // was given room for.
      count = std::min<UINT32>(count, static_cast<UINT32>(windows.size()));
      return {windows.begin(), windows.begin() + count};
    }
    if (hr != kInsufficientBuffer) Fail(hr, 979);
    // Leaves room for growth: a reported count of 100 gives 100 + 12 + 16 = 128 entries.
    windows.resize(std::size_t{count} + count / 8 + 16, 0);
    count = static_cast<UINT32>(windows.size());
  }
  Fail(kInsufficientBuffer, 983);
}

// ---- handlers (engine threads) ----

void Session::capture_started(ISessionContext *context) {
  try {
    start_multiplexer(context);
  } catch (const std::exception &failure) {
    // Nothing would flow while the session said Active: it fails, and a
    // start that is still running reports the failure to its caller.
    std::optional<SessionState> old_state;
    {
      std::lock_guard lock(state_lock_);
      capture_start_failed_ = true;
      // In Transition, start has not yet reached activate, which will pick the failure up and
      // report it. In any other state nobody is waiting, so the state changes here and the report
      // follows.
      if (state_ == SessionState::Transition) {
        start_failure_ = std::current_exception();
      } else {
        old_state = std::exchange(state_, SessionState::Failed);
      }
    }
    if (old_state) report(*old_state, SessionState::Failed, &failure);
    // Goes on to the adapter, which turns it into the HRESULT that the engine receives.
    throw;
  }
}

// Runs on the engine's capture thread. Audio mode and producer are set before InitializeSite,
// encoder and rate settings after it, and BeginWrite comes last, once everything is in place.
void Session::start_multiplexer(ISessionContext *context) {
  if (configuration_.audio_input || configuration_.session_host) {
    // Chooses just the line that a failure is known by; the mode itself comes from audio_mode.
    const bool opus = configuration_.audio_format == 0 && configuration_.audio_codec == 1;
    const unsigned line = opus ? 1019 : 1024;
    const std::u16string mode = audio_mode(configuration_.audio_format, configuration_.audio_codec);
    Check(multiplexer_properties_->put_AudioMode(Text(mode.c_str(), line)), line);
    SetInt32(multiplexer_, u"MF_MT_AUDIO_AVG_BYTES_PER_SECOND", audio_bytes_per_second(configuration_.audio_bitrate),
             1027);
    if (configuration_.session_host) {
      CComPtr<implementation::MultiplexerProduce> produce =
          implementation::MultiplexerProduce::create(configuration_.session_host);
      if (!produce) Fail(E_OUTOFMEMORY, 1031);
      CComPtr<DesktopCapture::IMultiplexerEx> extended;
      Check(multiplexer_->QueryInterface(DesktopCapture::IMultiplexerEx::iid, reinterpret_cast<void **>(&extended)),
            1031);
      Check(extended->SetProduce(produce), 1031);
    }
  }
  // `audio_input_` is null when the configuration names none, as when the audio comes from a
  // session host.
  Check(multiplexer_->InitializeSite(context, audio_input_, multiplexer_site_), 1034);
  Check(multiplexer_->put_VideoInputEncoder(encoder_), 1035);
  Check(multiplexer_->put_VideoInputEncoderCodecDataVariant(variant_), 1036);
  Check(multiplexer_properties_->put_FrameRateTransformTimerMode(1), 1037);
  SetInt32(multiplexer_, u"AVEncMPVGOPSize", -1, 1038);
  SetText(multiplexer_, u"AVEncCommonRateControlMode", u"CBR", 1039);
  {
    // Reads video_bitrate_, not the configuration, because an update may already have replaced the
    // value. Holding the lock over the engine call keeps an older value from landing after a newer
    // one.
    std::lock_guard lock(bitrate_lock_);
    SetInt32(multiplexer_, u"AVEncCommonMeanBitRate", video_bitrate_, 1040);
  }
  Check(multiplexer_properties_->put_KeyValueSeiMessageMode(1), 1041);
  // When no factor is given, the property is not touched at all.
  if (configuration_.time_scale_factor) {
    VARIANT factor;
    VariantInit(&factor);
    factor.vt = VT_R4;
    factor.fltVal = *configuration_.time_scale_factor;
    Check(engine_session_->SetProperty(Text(u"VideoTimeScaleFactor", 1043), factor), 1043);
  }
  if (configuration_.video_container == 0) {
    SetText(multiplexer_, u"VideoMode", u"Raw", 1046);
    SetInt32(multiplexer_, u"MF_MT_VIDEO_PROFILE", 66, 1047);
  }
  Check(multiplexer_->BeginWrite(), 1049);
}

// The counterpart of BeginWrite; it needs multiplexer_ to be held until the capture has stopped.
void Session::capture_stopped() { Check(multiplexer_->EndWrite(), 1052); }

// Runs while the adapter has the byte array locked, so the site may use the record's data only
// during this call.
void Session::data(const std::uint8_t *bytes, std::uint64_t length, ULONG flags, IUnknown *sample) {
  site_->video(MakeVideoRecord(bytes, length, flags, sample));
}

void Session::pointer(const PointerRecord &record) { site_->pointer(record); }

void Session::audio(const std::uint8_t *bytes, std::uint64_t length) { site_->audio({bytes, length, 0}); }

// Old and new state are the same in this report, for example Active and Active: the error is
// passed on without failing the session. It skips set_state, which would store a state.
void Session::multiplexer_error(IUnknown *error) {
  const SessionException failure(ErrorObjectText(error));
  const SessionState current = state();
  report(current, current, &failure);
}

}  // namespace zp::capture::emulation
