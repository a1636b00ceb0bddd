#pragma once
// The simulated registry: two hives of keys in memory. Keys are shared
// objects so that an open handle keeps its key; names are stored as first
// written and looked up by their lower-case form. Nothing here touches the
// file system: key names are never paths of files.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/advapi32.h"

namespace zp::platform {

struct RegValue {
  std::string name;  // as written
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct RegKey {
  std::string name;  // as created
  std::map<std::string, std::shared_ptr<RegKey>> sub_keys;  // by lower-case name
  std::map<std::string, RegValue> values;                   // by lower-case name
  REGSAM allowed = KEY_ALL_ACCESS;  // what an open may ask for (sim::restrict_registry_key)
};

struct OpenKey {
  std::shared_ptr<RegKey> key;
  REGSAM access;
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<RegKey> current_user;
  std::shared_ptr<RegKey> local_machine;
  std::map<std::uintptr_t, OpenKey> handles;
  std::uintptr_t next_handle = 0x1000;  // never reset: a stale handle never names a new key
  std::function<void()> query_hook;     // run before each RegQueryValueExA
  void restore_defaults();
};

Registry &registry();

// The components of a key path split at "\"; nullopt when one is empty
// (a leading, doubled or trailing separator). The empty path has none.
std::optional<std::vector<std::string>> split_key_path(std::string_view path);

// The open key a handle names (a root or a handle from RegCreateKeyExA),
// nullopt for anything else. Roots carry every right. Lock held.
std::optional<OpenKey> resolve_handle(Registry &registry, HKEY handle);

// Walks `components` below `from`; nullptr when a key is missing. Lock held.
std::shared_ptr<RegKey> find_key(std::shared_ptr<RegKey> from, const std::vector<std::string> &components);

// Walks and creates what is missing. Creating below a key needs
// KEY_CREATE_SUB_KEY in that key's allowed rights: ERROR_ACCESS_DENIED
// otherwise, keeping the keys made so far (as Windows does). Lock held.
struct CreatedKey {
  std::shared_ptr<RegKey> key;
  bool created = false;
};
LSTATUS create_key(std::shared_ptr<RegKey> from, const std::vector<std::string> &components, CreatedKey &out);

}  // namespace zp::platform
