#pragma once
// The one error value of the system's own code: what kind of failure, what
// happened in words, an optional number from the layer below (a platform or
// library return code) and an optional cause. Errors travel as values; result
// codes and integers are made from them only at the C edges.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zp {

enum class ErrorKind : std::uint8_t {
  Failure,       // nothing more specific applies
  InvalidInput,  // an argument or received value was refused
  NotFound,      // a looked-up object does not exist
  Unsupported,   // the machine or the peer cannot do it
  Closed,        // the other side or the object is gone
  Platform,      // an operating-system call failed
  Transport,     // the transport library failed
};

std::string_view kind_name(ErrorKind kind);

class Error {
 public:
  explicit Error(std::string message) : Error(ErrorKind::Failure, std::move(message)) {}
  Error(ErrorKind kind, std::string message, std::optional<std::int64_t> code = std::nullopt)
      : kind_(kind), message_(std::move(message)), code_(code) {}

  ErrorKind kind() const { return kind_; }
  const std::string &message() const { return message_; }
  const std::optional<std::int64_t> &code() const { return code_; }
  const Error *cause() const { return cause_.get(); }

  // The same error, with what led to it attached.
  Error caused_by(Error cause) && {
    cause_ = std::make_shared<const Error>(std::move(cause));
    return std::move(*this);
  }

  // The message, then each cause's after ": ".
  std::string display() const;

  bool operator==(const Error &other) const;

 private:
  ErrorKind kind_;
  std::string message_;
  std::optional<std::int64_t> code_;
  std::shared_ptr<const Error> cause_;  // shared: errors are copied freely
};

// Error { kind: Platform, message: "...", code: Some(5), cause: None }
void zp_debug(std::string &out, const Error &error);
void zp_debug(std::string &out, ErrorKind kind);

}  // namespace zp
