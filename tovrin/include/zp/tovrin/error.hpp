#pragma once
// The error value of the runtime's transport wrapper.
#include <cstdint>
#include <string>

#include "zp/error.hpp"

namespace zp::tovrin {

struct Error {
  enum class Kind { Initializing, AlreadyInitialized, NotInitialized, InvalidConfig, ErrorCode, UnknownError };
  Kind kind;
  const char *field = "";  // InvalidConfig: the missing builder field
  std::int32_t code = 0;   // ErrorCode: the library's return code

  static Error initializing() { return {Kind::Initializing}; }
  static Error already_initialized() { return {Kind::AlreadyInitialized}; }
  static Error not_initialized() { return {Kind::NotInitialized}; }
  static Error invalid_config(const char *f) { return {Kind::InvalidConfig, f}; }
  static Error error_code(std::int32_t c) { return {Kind::ErrorCode, "", c}; }
  static Error unknown() { return {Kind::UnknownError}; }
};

// "ErrorCode(2)", "InvalidConfig(\"name\")", "Initializing".
std::string debug_string(const Error &e);
// "2", "name", "Initializing".
std::string display_string(const Error &e);
// The debug form, for the shared printer.
void zp_debug(std::string &out, const Error &e);
// The shared error shape: kind Transport, the display form as message, and
// the library's return code where there is one.
zp::Error to_error(const Error &e);

}  // namespace zp::tovrin
