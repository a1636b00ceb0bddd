#pragma once
// Failure reporting in wil's shape: a failed HRESULT becomes a
// wil::ResultException carrying where it was thrown, after the process's
// failure callback (if set) has seen it. And scope guards.
#include <exception>
#include <utility>

#include "win/com/unknown.h"

namespace wil {

struct FailureInfo {
  HRESULT hr;
  const char *file;
  unsigned line;
};

class ResultException : public std::exception {
 public:
  explicit ResultException(const FailureInfo &info) : m_info(info) {}
  HRESULT GetErrorCode() const noexcept { return m_info.hr; }
  const FailureInfo &GetFailureInfo() const noexcept { return m_info; }
  const char *what() const noexcept override { return "wil::ResultException"; }

 private:
  FailureInfo m_info;
};

using FailureCallback = void (*)(const FailureInfo &info);
// One callback for the process, called on the failing thread before the
// throw; nullptr removes it. Returns the previous one.
FailureCallback SetResultFailureCallback(FailureCallback callback);

namespace details {
[[noreturn]] void ThrowFailure(HRESULT hr, const char *file, unsigned line);
}  // namespace details

// Runs a function when the scope ends, unless released.
template <typename Fn>
class scope_exit_t {
 public:
  explicit scope_exit_t(Fn fn) : m_fn(std::move(fn)) {}
  scope_exit_t(scope_exit_t &&other) noexcept : m_fn(std::move(other.m_fn)), m_armed(std::exchange(other.m_armed, false)) {}
  scope_exit_t(const scope_exit_t &) = delete;
  scope_exit_t &operator=(const scope_exit_t &) = delete;
  ~scope_exit_t() { reset(); }
  void reset() {
    if (std::exchange(m_armed, false)) m_fn();
  }
  void release() { m_armed = false; }

 private:
  Fn m_fn;
  bool m_armed = true;
};
template <typename Fn>
[[nodiscard]] scope_exit_t<Fn> scope_exit(Fn fn) {
  return scope_exit_t<Fn>(std::move(fn));
}

}  // namespace wil

#define THROW_HR(hr) ::wil::details::ThrowFailure((hr), __FILE__, __LINE__)
#define THROW_IF_FAILED(expression)                                                     \
  do {                                                                                  \
    const HRESULT zp_wil_hr_ = (expression);                                            \
    if (FAILED(zp_wil_hr_)) ::wil::details::ThrowFailure(zp_wil_hr_, __FILE__, __LINE__); \
  } while (0)
