#pragma once
// The one object through which the runtime drives the capture engine for
// one outbound stream. Every failure is thrown: a SessionException for the
// bridge's own refusals, a wil::ResultException for an engine failure
// (failure_text gives the text of either).
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/session_configuration.hpp"
#include "capture/session_site.hpp"

namespace zp::capture {

class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;
  // Does not wait for a running operation.
  virtual SessionState state() const = 0;
  virtual void start(const SessionConfiguration &configuration) = 0;
  // Stops capture and releases the engine objects; nothing to do when
  // Inactive, refused in Transition or Failed.
  virtual void stop() = 0;
  // Ends capture and releases the engine objects in any state, reporting
  // nothing: the owner's last call. A start that failed keeps them for the
  // next start, and they hold this session, so without it a session dropped
  // after a failed start would never be freed.
  virtual void close() = 0;
  virtual void force_key_frame() = 0;
  // A new stream header and a key frame.
  virtual void restart_stream() = 0;
  virtual void update(const SessionConfigurationUpdate &update) = 0;
  // Refreshes the application mask.
  virtual void refresh() = 0;
  // The windows the application mask shows.
  virtual std::vector<std::uint64_t> application_windows() = 0;
};

// A new, Inactive bridge session over the engine reporting to `site`. The
// engine root's failure is thrown.
std::shared_ptr<Session> create_session(std::shared_ptr<SessionSite> site);

}  // namespace zp::capture
