#pragma once
// Dynamic libraries through the platform's loader.
#include <memory>
#include <string>
#include <variant>

#include "win/types.h"

namespace zp::system {

struct LibraryError {
  std::string message;
};

class Library {
 public:
  // A DLL name or path.
  static std::variant<Library, LibraryError> load(const std::string &name);

  Library(Library &&) noexcept = default;
  Library &operator=(Library &&) noexcept = default;
  ~Library();

  // The exported function's address, or an error when the name is missing.
  std::variant<FARPROC, LibraryError> symbol(const char *name) const;

  template <typename Fn>
  std::variant<Fn, LibraryError> function(const char *name) const {
    auto s = symbol(name);
    if (auto *e = std::get_if<LibraryError>(&s)) return *e;
    // Through void*: the exported address has the shape its name promises.
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(std::get<FARPROC>(s)));
  }

 private:
  struct Free {
    void operator()(HINSTANCE__ *module) const;
  };
  explicit Library(HMODULE module) : module_(module) {}
  std::unique_ptr<HINSTANCE__, Free> module_;
};

}  // namespace zp::system
