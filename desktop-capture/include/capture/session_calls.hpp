#pragma once
// The runtime's way into a bridge session: every call answers. A failure is
// an error carrying the failure's text (a refusal's message; an engine
// failure's source line and result, with the result as the error's code).
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/session.hpp"
#include "zp/result.hpp"

namespace zp::capture {

Result<void> start_session(Session &session, const SessionConfiguration &configuration) noexcept;
Result<void> stop_session(Session &session) noexcept;
Result<void> force_key_frame(Session &session) noexcept;
Result<void> restart_stream(Session &session) noexcept;
Result<void> update_session(Session &session, const SessionConfigurationUpdate &update) noexcept;
Result<void> refresh_session(Session &session) noexcept;
Result<std::vector<std::uint64_t>> application_windows(Session &session) noexcept;

}  // namespace zp::capture
