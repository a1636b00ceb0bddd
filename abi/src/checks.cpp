/*
 * Turns result codes into names and writes the shared error lines for failed argument checks and
 * for exceptions caught at the exported boundary.
 */
#include "checks.hpp"

namespace zp::abi {

const char *result_name(ZephaneResult r) {
  static constexpr const char *kNames[] = {
      "Success",       "Failure",         "PeerNotCapableOfAppIsolation", "InvalidParameter",
      "NoSuchStream",  "NotByofb",        "ByofbSessionNotReady",         "NoEncoderVariant",
      "InvalidTextureFormat", "InvalidCallback", "RuntimeNotInitialized", "NoSuchPeer",
      "NoSuchConnection", "BufferToSmall", "NoSuchChannel"};
  // The bound check covers codes past the table: 14 gives "NoSuchChannel", 15 gives "Unknown".
  return r < std::size(kNames) ? kNames[r] : "Unknown";
}

void log_absent(std::string_view target, std::string_view expression) {
  ZP_LOG_ERROR(target, "expected {} to be Some(), but it was None", expression);
}

void log_failed(std::string_view target, std::string_view expression, std::string_view error) {
  ZP_LOG_ERROR(target, "expected {} to be Ok, but it was {}", expression, error);
}

// Call it only from inside a catch block: elsewhere std::current_exception() can be null, and
// rethrowing null is undefined.
void log_escaped_exception(const char *function) noexcept {
  try {
    std::rethrow_exception(std::current_exception());
  } catch (const std::exception &e) {
    ZP_LOG_ERROR(kTarget, "{} failed: {}", function, e.what());
  } catch (...) {
    ZP_LOG_ERROR(kTarget, "{} failed", function);
  }
}

}  // namespace zp::abi
