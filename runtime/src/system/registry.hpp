#pragma once
// Text values under a key of the product's, through the registry's "A"
// calls. Every operation opens and closes its own handle: nothing is cached,
// so a value written by one call is what the next one sees.
#include <memory>
#include <string>

#include "win/advapi32.h"
#include "zp/result.hpp"

namespace zp::system {

// "LSTATUS(2)": how a registry status appears in error messages.
std::string lstatus_text(LSTATUS status);

// An open key; closes its handle when dropped.
class OpenRegistryKey {
 public:
  HKEY get() const { return key_.get(); }

 private:
  friend struct RegistryKey;
  struct Close {
    void operator()(HKEY__ *key) const;
  };
  explicit OpenRegistryKey(HKEY key) : key_(key) {}
  std::unique_ptr<HKEY__, Close> key_;
};

// A key below HKEY_CURRENT_USER (or HKEY_LOCAL_MACHINE when machine_wide),
// "\"-separated. A description only, not an open handle.
struct RegistryKey {
  std::string path;
  bool machine_wide = false;

  // Opens the key with every right, creating it and missing parents.
  Result<OpenRegistryKey> open() const;
  // The REG_SZ value's text up to its first NUL; a value stored with or
  // without its terminating NUL reads the same.
  Result<std::string> read_string(const std::string &name) const;
  // Stores the text as REG_SZ without a terminating NUL.
  Result<void> write_string(const std::string &name, const std::string &value) const;
};

}  // namespace zp::system
