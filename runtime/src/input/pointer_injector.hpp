#pragma once
// Touch and pen injection through the synthetic pointer device of user32.
#include <memory>
#include <string>
#include <variant>

#include "system/library.hpp"

namespace zp::input {

struct PointerError {
  std::string message;
};

class PointerInjector {
 public:
  static std::variant<std::unique_ptr<PointerInjector>, PointerError> create(
      const system::Library &user32);

 private:
  PointerInjector() = default;
  FARPROC inject_pointer_input_ = nullptr;
  void *device_ = nullptr;
};

}  // namespace zp::input
