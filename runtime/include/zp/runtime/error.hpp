#pragma once
// The runtime's error value for transport work: a transport error, or the
// object it was meant for is closed.
#include <string>
#include <variant>

#include "zp/error.hpp"
#include "zp/tovrin/error.hpp"

namespace zp {

class RuntimeError {
 public:
  struct Closed {
    bool operator==(const Closed &) const = default;
  };

  RuntimeError(tovrin::Error transport) : value_(transport) {}
  RuntimeError(Closed closed) : value_(closed) {}
  static RuntimeError closed() { return RuntimeError(Closed{}); }

  // The transport error, or null for Closed.
  const tovrin::Error *transport() const { return std::get_if<tovrin::Error>(&value_); }

  // The transport error's display form, or "Closed".
  std::string display() const;
  // In the shared shape: kind Transport or Closed, the display form as message.
  Error to_error() const;

 private:
  std::variant<tovrin::Error, Closed> value_;
};

// "Tovrin(ErrorCode(2))", "Closed".
void zp_debug(std::string &out, const RuntimeError &e);

}  // namespace zp
