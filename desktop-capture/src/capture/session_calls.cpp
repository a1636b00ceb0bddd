/*
 * Runs session operations for callers that take a Result instead of an exception. Each function
 * hands its session call to one shared template, which returns the call's value or turns whatever
 * was thrown into an Error.
 */
#include "capture/session_calls.hpp"

#include <type_traits>

#include "capture/input_calls.hpp"
#include "win/wil/result.h"

namespace zp::capture {
namespace {

// An engine failure keeps its result code beside the text, so callers can test the number; any
// other exception leaves only its text.
Error ErrorOf(const std::exception &failure) {
  if (const auto *engine = dynamic_cast<const wil::ResultException *>(&failure)) {
    return Error(ErrorKind::Failure, failure_text(failure), static_cast<std::uint32_t>(engine->GetErrorCode()));
  }
  return Error(failure_text(failure));
}

// Runs `call`; whatever it throws becomes the error.
template <typename Value, typename Call>
Result<Value> Answered(Call call) noexcept {
  try {
    // A void call has no value to build the Result from, so it is run first and an empty success
    // is returned.
    if constexpr (std::is_void_v<Value>) {
      call();
      return {};
    } else {
      return call();
    }
  } catch (const std::exception &failure) {
    // Building the error allocates and can itself throw, which would end the process in a noexcept
    // function. The inner catch drops that second failure and falls through to the fixed text.
    try {
      return ErrorOf(failure);
    } catch (...) {
    }
  } catch (...) {
  }
  // Reached when something other than a std::exception was thrown, or when ErrorOf failed.
  return Error("The capture bridge failed without a text");
}

}  // namespace

Result<void> start_session(Session &session, const SessionConfiguration &configuration) noexcept {
  return Answered<void>([&] { session.start(configuration); });
}

Result<void> stop_session(Session &session) noexcept {
  return Answered<void>([&] { session.stop(); });
}

Result<void> force_key_frame(Session &session) noexcept {
  return Answered<void>([&] { session.force_key_frame(); });
}

Result<void> restart_stream(Session &session) noexcept {
  return Answered<void>([&] { session.restart_stream(); });
}

Result<void> update_session(Session &session, const SessionConfigurationUpdate &update) noexcept {
  return Answered<void>([&] { session.update(update); });
}

Result<void> refresh_session(Session &session) noexcept {
  return Answered<void>([&] { session.refresh(); });
}

Result<std::vector<std::uint64_t>> application_windows(Session &session) noexcept {
  return Answered<std::vector<std::uint64_t>>([&] { return session.application_windows(); });
}

}  // namespace zp::capture
