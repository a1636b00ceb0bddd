#pragma once
// Touch and pen injection through the synthetic pointer device of user32.
#include <memory>

#include "system/library.hpp"
#include "zp/result.hpp"

namespace zp::input {

class PointerInjector {
 public:
  static Result<std::unique_ptr<PointerInjector>> create(const system::Library &user32);

 private:
  PointerInjector() = default;
  FARPROC inject_pointer_input_ = nullptr;
  void *device_ = nullptr;
};

}  // namespace zp::input
