#pragma once
// Dynamic libraries through the platform's loader.
#include <memory>
#include <string>
#include <string_view>

#include "win/types.h"
#include "zp/result.hpp"

namespace zp::system {

class Library {
 public:
  // A DLL name or path. No error box is shown while it loads: the thread's
  // error mode is set for the call and restored after it.
  static Result<Library> load(const std::string &name);

  Library(Library &&) noexcept = default;
  Library &operator=(Library &&) noexcept = default;
  ~Library();

  // The exported function's address, or an error when the name is missing.
  // A name may carry its terminating NUL already.
  Result<FARPROC> symbol(std::string_view name) const;

  template <typename Fn>
  Result<Fn> function(std::string_view name) const {
    auto s = symbol(name);
    if (!s) return std::move(s).error();
    // Through void*: the exported address has the shape its name promises.
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(*s));
  }

 private:
  struct Free {
    void operator()(HINSTANCE__ *module) const;
  };
  explicit Library(HMODULE module) : module_(module) {}
  std::unique_ptr<HINSTANCE__, Free> module_;
};

// Loads a library, looks up one function and lets the library go again. Only
// for system modules that stay loaded for the process's life (user32), whose
// addresses outlive the Library.
template <typename Fn>
Result<Fn> lookup_function(const std::string &library, std::string_view name) {
  auto loaded = Library::load(library);
  if (!loaded) return std::move(loaded).error();
  return loaded->function<Fn>(name);
}

}  // namespace zp::system
