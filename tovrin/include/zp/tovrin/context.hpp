#pragma once
// The transport library's process-wide set-up. The library can be initialised
// once per process: after the first success every later attempt, also after
// the context was dropped, answers AlreadyInitialized.
#include <memory>

#include "zp/result.hpp"
#include "zp/tovrin/error.hpp"

namespace zp::tovrin {

class Context {
 public:
  static Result<std::shared_ptr<Context>, Error> init();
  ~Context();
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;

 private:
  Context() = default;
};

}  // namespace zp::tovrin
