#pragma once
// Conventions shared by every exported function: result codes, the log lines
// of failed argument checks, and the guard that keeps exceptions inside.
#include <cstdint>
#include <exception>
#include <string_view>

#include "zp/log.hpp"
#include "zephane.h"

namespace zp::abi {

inline constexpr char kTarget[] = "zephanesdk";

enum class Result : ZephaneResult {
  Success = 0,
  Failure = 1,
  PeerNotCapableOfAppIsolation = 2,
  InvalidParameter = 3,
  NoSuchStream = 4,
  NotByofb = 5,
  ByofbSessionNotReady = 6,
  NoEncoderVariant = 7,
  InvalidTextureFormat = 8,
  InvalidCallback = 9,
  RuntimeNotInitialized = 10,
  NoSuchPeer = 11,
  NoSuchConnection = 12,
  BufferToSmall = 13,
  NoSuchChannel = 14,
};

constexpr ZephaneResult code(Result r) { return static_cast<ZephaneResult>(r); }
const char *result_name(ZephaneResult r);

// "expected <expr> to be Some(), but it was None"
void log_absent(std::string_view target, std::string_view expression);
// "expected <expr> to be Ok, but it was <error>"
void log_failed(std::string_view target, std::string_view expression, std::string_view error);

void log_escaped_exception(const char *function) noexcept;

// Runs the body of an exported function; nothing thrown ever crosses into the
// host, it becomes Failure.
template <typename F>
ZephaneResult guarded(const char *function, F &&body) noexcept {
  try {
    return code(body());
  } catch (...) {
    log_escaped_exception(function);
    return code(Result::Failure);
  }
}

template <typename F>
void guarded_void(const char *function, F &&body) noexcept {
  try {
    body();
  } catch (...) {
    log_escaped_exception(function);
  }
}

}  // namespace zp::abi
