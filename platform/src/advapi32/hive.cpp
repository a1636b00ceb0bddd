#include "advapi32/hive.h"

#include "base/state.h"
#include "base/text.h"

namespace zp::platform {

namespace {

std::shared_ptr<RegKey> new_root(std::string name) {
  auto root = std::make_shared<RegKey>();
  root->name = std::move(name);
  auto software = std::make_shared<RegKey>();
  software->name = "SOFTWARE";
  root->sub_keys.emplace("software", std::move(software));
  return root;
}

}  // namespace

void Registry::restore_defaults() {
  current_user = new_root("HKEY_CURRENT_USER");
  local_machine = new_root("HKEY_LOCAL_MACHINE");
  handles.clear();
  query_hook = nullptr;
}

Registry &registry() { return machine_state<Registry>(); }

std::optional<std::vector<std::string>> split_key_path(std::string_view path) {
  std::vector<std::string> components;
  if (path.empty()) return components;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('\\', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (part.empty()) return std::nullopt;
    components.emplace_back(part);
    if (end == std::string_view::npos) return components;
    start = end + 1;
  }
}

std::optional<OpenKey> resolve_handle(Registry &reg, HKEY handle) {
  if (handle == HKEY_CURRENT_USER) return OpenKey{reg.current_user, KEY_ALL_ACCESS};
  if (handle == HKEY_LOCAL_MACHINE) return OpenKey{reg.local_machine, KEY_ALL_ACCESS};
  auto it = reg.handles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == reg.handles.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<RegKey> find_key(std::shared_ptr<RegKey> from, const std::vector<std::string> &components) {
  for (const auto &component : components) {
    auto it = from->sub_keys.find(ascii_lower(component));
    if (it == from->sub_keys.end()) return nullptr;
    from = it->second;
  }
  return from;
}

LSTATUS create_key(std::shared_ptr<RegKey> from, const std::vector<std::string> &components, CreatedKey &out) {
  out.created = false;
  for (const auto &component : components) {
    auto [it, inserted] = from->sub_keys.try_emplace(ascii_lower(component));
    if (inserted) {
      if ((from->allowed & KEY_CREATE_SUB_KEY) == 0) {
        from->sub_keys.erase(it);
        return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
      }
      it->second = std::make_shared<RegKey>();
      it->second->name = component;
      out.created = true;
    } else {
      out.created = false;
    }
    from = it->second;
  }
  out.key = std::move(from);
  return static_cast<LSTATUS>(ERROR_SUCCESS);
}

}  // namespace zp::platform
