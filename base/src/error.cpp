/*
 * Renders and compares errors that may carry a chain of causes. One form joins the messages for
 * people, another prints the fields for debugging, and equality follows the chain as well.
 */
#include "zp/error.hpp"

#include "zp/debug.hpp"

namespace zp {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Failure: return "Failure";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::Closed: return "Closed";
    case ErrorKind::Platform: return "Platform";
    case ErrorKind::Transport: return "Transport";
  }
  return "Failure";
}

// Walks from the outermost error inwards: "open failed" caused by "not found" gives "open failed:
// not found". Kinds and codes are left out.
std::string Error::display() const {
  std::string out = message_;
  for (const Error *c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

bool Error::operator==(const Error &other) const {
  if (kind_ != other.kind_ || message_ != other.message_ || code_ != other.code_) return false;
  // If either cause is missing, the errors are equal only when both are; two present causes are
  // compared by value, recursively.
  if (!cause_ || !other.cause_) return cause_ == other.cause_;
  return *cause_ == *other.cause_;
}

void zp_debug(std::string &out, ErrorKind kind) { out += kind_name(kind); }

void zp_debug(std::string &out, const Error &error) {
  // The optional makes a missing cause print as None; a present one prints through this same
  // function, down the chain.
  std::optional<Error> cause;
  if (error.cause() != nullptr) cause = *error.cause();
  debug_record(out, "Error", named("kind", error.kind()), named("message", error.message()),
               named("code", error.code()), named("cause", cause));
}

}  // namespace zp
