#include "zp/tovrin/error.hpp"

#include <fmt/format.h>

namespace zp::tovrin {

namespace {
const char *name(Error::Kind k) {
  switch (k) {
    case Error::Kind::Initializing: return "Initializing";
    case Error::Kind::AlreadyInitialized: return "AlreadyInitialized";
    case Error::Kind::NotInitialized: return "NotInitialized";
    case Error::Kind::InvalidConfig: return "InvalidConfig";
    case Error::Kind::ErrorCode: return "ErrorCode";
    case Error::Kind::UnknownError: return "UnknownError";
  }
  return "UnknownError";
}
}  // namespace

std::string debug_string(const Error &e) {
  switch (e.kind) {
    case Error::Kind::InvalidConfig: return fmt::format("InvalidConfig(\"{}\")", e.field);
    case Error::Kind::ErrorCode: return fmt::format("ErrorCode({})", e.code);
    default: return name(e.kind);
  }
}

void zp_debug(std::string &out, const Error &e) { out += debug_string(e); }

zp::Error to_error(const Error &e) {
  std::optional<std::int64_t> code;
  if (e.kind == Error::Kind::ErrorCode) code = e.code;
  return zp::Error(zp::ErrorKind::Transport, display_string(e), code);
}

std::string display_string(const Error &e) {
  switch (e.kind) {
    case Error::Kind::InvalidConfig: return e.field;
    case Error::Kind::ErrorCode: return fmt::format("{}", e.code);
    default: return name(e.kind);
  }
}

}  // namespace zp::tovrin
