/*
 * Lets a test seed, read back and restrict the simulated registry directly. The functions share
 * one Registry and touch it only inside with_lock. Those that take a key path split it into
 * components and walk down from the chosen root. Writers create missing keys on the way, while
 * readers only look keys up and report absence.
 */
#include <stdexcept>

#include "advapi32/hive.h"
#include "base/state.h"
#include "base/text.h"
#include "sim/machine.h"

namespace {

using namespace zp::platform;

std::shared_ptr<RegKey> root_key(Registry &reg, sim::RegistryRoot root) {
  return root == sim::RegistryRoot::CurrentUser ? reg.current_user : reg.local_machine;
}

// Turns a malformed path into std::invalid_argument, so callers can use the components without
// checking for an empty optional.
std::vector<std::string> components_of(const std::string &path) {
  auto components = split_key_path(path);
  if (!components) throw std::invalid_argument("malformed registry key path " + path);
  return std::move(*components);
}

std::shared_ptr<RegKey> make_key(Registry &reg, sim::RegistryRoot root, const std::string &path) {
  const auto components = components_of(path);
  std::shared_ptr<RegKey> key = root_key(reg, root);
  for (const auto &component : components) {
    // The map index is lowercased while the node keeps the spelling it was first created with, so
    // "Software" and then "SOFTWARE" reach one key named "Software".
    auto &slot = key->sub_keys[ascii_lower(component)];
    if (!slot) {
      slot = std::make_shared<RegKey>();
      slot->name = component;
    }
    key = slot;
  }
  return key;
}

}  // namespace

namespace sim {

void set_registry_value(RegistryRoot root, const std::string &key_path, const std::string &name,
                        RegistryValue value) {
  with_lock(registry(), [&](Registry &reg) {
    auto key = make_key(reg, root, key_path);
    // Replaces the whole entry: setting "Foo" after "foo" leaves one value, now spelled "Foo".
    key->values[ascii_lower(name)] = RegValue{name, value.type, std::move(value.data)};
  });
}

std::optional<RegistryValue> registry_value(RegistryRoot root, const std::string &key_path,
                                            const std::string &name) {
  const auto components = components_of(key_path);
  return with_lock(registry(), [&](Registry &reg) -> std::optional<RegistryValue> {
    auto key = find_key(root_key(reg, root), components);
    if (!key) return std::nullopt;
    auto it = key->values.find(ascii_lower(name));
    if (it == key->values.end()) return std::nullopt;
    return RegistryValue{it->second.type, it->second.data};
  });
}

bool registry_key_exists(RegistryRoot root, const std::string &key_path) {
  const auto components = components_of(key_path);
  return with_lock(registry(), [&](Registry &reg) { return find_key(root_key(reg, root), components) != nullptr; });
}

// Creates the key if it is missing, so access can be limited before any value is stored there.
void restrict_registry_key(RegistryRoot root, const std::string &key_path, DWORD allowed) {
  with_lock(registry(), [&](Registry &reg) { make_key(reg, root, key_path)->allowed = allowed; });
}

void set_registry_query_hook(std::function<void()> hook) {
  with_lock(registry(), [&](Registry &reg) { reg.query_hook = std::move(hook); });
}

std::size_t open_registry_key_count() {
  return with_lock(registry(), [](Registry &reg) { return reg.handles.size(); });
}

}  // namespace sim
