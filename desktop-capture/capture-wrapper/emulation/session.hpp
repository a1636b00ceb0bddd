#pragma once
// The bridge session over the engine: it owns the engine's capture session,
// the multiplexer that encodes what it captures and the adapters that carry
// the engine's callbacks back, and keeps the four-state machine the runtime
// sees.
//
// Locks: the operation lock (every operation but state) before the state
// lock. State changes are reported outside the state lock; for start and
// stop inside the operation lock, so a report must not drive the session
// again (the session refuses that on the reporting thread).
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "DesktopCapture/AudioInputs.h"
#include "DesktopCapture/IDesktopCapture.h"
#include "DesktopCapture/IMultiplexer.h"
#include "DesktopCapture/Session.h"
#include "DesktopCapture/VideoInputEncoders.h"
#include "DesktopCapture/VideoInputs.h"
#include "capture/session.hpp"
#include "emulation/site_adapters.hpp"
#include "win/atl/atlbase.h"

namespace zp::capture::emulation {

// How a session makes its engine objects; tests put their own in.
struct EngineFactory {
  std::function<CComPtr<DesktopCapture::IDesktopCapture>()> root;
  std::function<CComPtr<DesktopCapture::IMultiplexer>()> multiplexer;
  // The capture session's extended site that hands frames to `multiplexer`.
  std::function<CComPtr<DesktopCapture::ISessionSiteEx>(DesktopCapture::IMultiplexer *multiplexer)>
      multiplexer_session_site;

  // The engine's own: the process-wide root, a CMultiplexer and a
  // CMultiplexerSessionSiteEx.
  static EngineFactory engine();
};

class Session final : public capture::Session {
 public:
  // Takes the engine root at once; its failure is thrown.
  static std::shared_ptr<Session> create(std::shared_ptr<capture::SessionSite> site,
                                         EngineFactory factory = EngineFactory::engine());
  ~Session() override = default;

  SessionState state() const override;
  void start(const SessionConfiguration &configuration) override;
  void stop() override;
  void close() override;
  void force_key_frame() override;
  void restart_stream() override;
  void update(const SessionConfigurationUpdate &update) override;
  void refresh() override;
  std::vector<std::uint64_t> application_windows() override;

 private:
  Session(std::shared_ptr<capture::SessionSite> site, EngineFactory factory);

  // Refuses an operation asked for from inside this session's own report.
  void refuse_from_report() const;
  void set_state(SessionState state, const std::exception *error = nullptr);
  void report(SessionState old_state, SessionState new_state, const std::exception *error);
  // Active, or, when the start handler failed while start ran, that failure.
  std::exception_ptr activate();

  void take_engine_inputs();
  void create_engine_session();
  void apply_process_mask();
  // Stop's release, in its order; the inputs and the root stay.
  void release_engine_session();

  // Handlers of the adapters, on engine threads.
  void capture_started(DesktopCapture::ISessionContext *context);
  void start_multiplexer(DesktopCapture::ISessionContext *context);
  void capture_stopped();
  void data(const std::uint8_t *bytes, std::uint64_t length, ULONG flags, IUnknown *sample);
  void pointer(const PointerRecord &record);
  void audio(const std::uint8_t *bytes, std::uint64_t length);
  void multiplexer_error(IUnknown *error);

  const std::shared_ptr<capture::SessionSite> site_;
  const EngineFactory factory_;

  mutable std::mutex state_lock_;
  SessionState state_ = SessionState::Inactive;
  // Under the state lock: the start handler's failure while start runs, and
  // whether the engine session's capture start failed (its capture thread
  // runs on without a multiplexer, so the next start makes it anew).
  std::exception_ptr start_failure_;
  bool capture_start_failed_ = false;

  CComPtr<DesktopCapture::IDesktopCapture> root_;

  std::mutex operation_lock_;
  SessionConfiguration configuration_;
  // The video bitrate as updates leave it. The capture thread's start may
  // set it on the multiplexer while an update changes it: each sets and
  // stores under this lock, so the later one wins.
  std::mutex bitrate_lock_;
  std::int32_t video_bitrate_ = 0;
  CComPtr<DesktopCapture::IVideoInput> video_input_;
  CComPtr<DesktopCapture::IVideoInputEncoder> encoder_;
  CComPtr<DesktopCapture::IVideoInputEncoderCodecDataVariant> variant_;
  CComPtr<DesktopCapture::IAudioInput> audio_input_;
  CComPtr<DesktopCapture::ISession> engine_session_;
  CComPtr<DesktopCapture::ISessionEx> session_ex_;
  CComPtr<DesktopCapture::ISessionProperties1> session_properties_;
  CComPtr<implementation::SessionSite> session_site_;
  CComPtr<DesktopCapture::IMultiplexer> multiplexer_;
  CComPtr<DesktopCapture::IMultiplexerProperties> multiplexer_properties_;
  CComPtr<implementation::MultiplexerSite> multiplexer_site_;
  // All of the engine objects above were made: a start may reuse them.
  bool engine_ready_ = false;
};

}  // namespace zp::capture::emulation
