#include "system/registry.hpp"

#include <vector>

#include "zp/text.hpp"

namespace zp::system {

namespace {

Error status_error(const char *what, LSTATUS status) {
  return Error(ErrorKind::Platform, what + lstatus_text(status), status);
}

}  // namespace

std::string lstatus_text(LSTATUS status) { return "LSTATUS(" + std::to_string(status) + ")"; }

void OpenRegistryKey::Close::operator()(HKEY__ *key) const { RegCloseKey(key); }

Result<OpenRegistryKey> RegistryKey::open() const {
  HKEY root = machine_wide ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  HKEY key = nullptr;
  const LSTATUS status = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                         nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status_error("Unable to open key: ", status);
  return OpenRegistryKey(key);
}

Result<std::string> RegistryKey::read_string(const std::string &name) const {
  // First pass: the size. The type starts as REG_SZ so that a query that
  // succeeds without reporting one is not mistaken for another type.
  DWORD type = REG_SZ;
  DWORD size = 0;
  {
    auto key = open();
    if (!key) return std::move(key).error();
    const LSTATUS status = RegQueryValueExA(key->get(), name.c_str(), nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS || type != REG_SZ) return status_error("Failed to get length of string: ", status);
  }
  if (size < 2) return std::string();  // no text, or its NUL alone

  // One byte more than reported, all zero: a value stored without its NUL
  // still ends in one.
  std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
  {
    auto key = open();
    if (!key) return std::move(key).error();
    const LSTATUS status = RegQueryValueExA(key->get(), name.c_str(), nullptr, &type,
                                            reinterpret_cast<BYTE *>(buffer.data()), &size);
    if (status != ERROR_SUCCESS) return status_error("Unable to read string: ", status);
  }
  std::string text(buffer.data());  // up to the first NUL
  if (auto fault = text::utf8_error(text)) {
    return Error(ErrorKind::InvalidInput, "Registry string is not valid UTF-8")
        .caused_by(Error(ErrorKind::InvalidInput, *fault));
  }
  return text;
}

Result<void> RegistryKey::write_string(const std::string &name, const std::string &value) const {
  if (value.size() > 0xFFFFFFFFu) return Error(ErrorKind::InvalidInput, "Registry string too long");
  auto key = open();
  if (!key) return std::move(key).error();
  // The text alone, without a NUL: readers add it back.
  const LSTATUS status = RegSetValueExA(key->get(), name.c_str(), 0, REG_SZ,
                                        reinterpret_cast<const BYTE *>(value.data()),
                                        static_cast<DWORD>(value.size()));
  if (status != ERROR_SUCCESS) return status_error("Unable to write string: ", status);
  return {};
}

}  // namespace zp::system
