#pragma once
// Failures armed through sim::fail_call, consumed by the stand-in's functions.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "win/types.h"

namespace zp::platform {

struct ArmedFailure {
  DWORD error;
  int remaining;
};

struct FailureTable {
  std::mutex mutex;
  std::map<std::string, ArmedFailure, std::less<>> armed;
  void restore_defaults() { armed.clear(); }
};

FailureTable &failure_table();

// Whether `function` is a stand-in function that fail_call can make fail.
bool can_fail(std::string_view function);

// True when a failure is armed for `function`: consumes it and sets the
// thread's last error. Every failable function asks this first.
bool injected_failure(std::string_view function);

// For functions that return their status instead of setting the last error
// (the registry): the armed error, consumed; the last error stays as it was.
std::optional<DWORD> injected_status(std::string_view function);

}  // namespace zp::platform
