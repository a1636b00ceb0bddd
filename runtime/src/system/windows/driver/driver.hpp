#pragma once
// Installing the game-pad bus driver from the archive embedded in the
// library, and finding devices by their interface.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "system/windows/driver/embedded_assets.hpp"
#include "system/windows/driver/zip.hpp"
#include "win/types.h"
#include "zp/result.hpp"

namespace zp::system::driver {

// A new folder under the temporary folder that only this user can enter
// (mode 0700, a name no one else has), removed with its contents when it goes
// out of scope. Files are written into it by name, each created afresh:
// never over an existing file and never through a link.
class PrivateFolder {
 public:
  static Result<PrivateFolder> create();
  PrivateFolder(PrivateFolder &&other) noexcept;
  PrivateFolder &operator=(PrivateFolder &&) = delete;
  ~PrivateFolder();

  const std::filesystem::path &path() const { return path_; }
  // `name` is one plain file name (see safe_entry_name).
  Result<void> write(const std::string &name, const std::vector<std::uint8_t> &bytes) const;

 private:
  explicit PrivateFolder(std::string path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// "FA19F1DF-3226-441A-BA5B-40F6EB8AB6B1"
std::string guid_string(const GUID &guid);

// The installed setup classes; empty when they cannot be listed.
std::vector<GUID> installed_setup_classes();

// The path of the first present device exposing the interface.
Result<std::string> find_device_path(const GUID &interface_guid);

struct DriverParams {
  std::string_view class_name;
  GUID class_guid;
  std::string_view hardware_id;
  std::string_view inf_name;
};

// Checks the embedded file against its build-time hash, opens it as a zip
// archive and installs from it; nothing is written or loaded before the
// hash matched.
Result<void> install_embedded_archive(const EmbeddedFile &file, const DriverParams &params);

// Extracts the archive into a new private folder (mode 0700, files created
// exclusively, links never followed, entry names that could leave the folder
// refused), installs from there and removes the folder whatever happened.
Result<void> install_embedded_driver(const ZipArchive &archive, const DriverParams &params);

// Stages the INF's package, creates and registers the root-enumerated
// device, and installs the package on it with the installer library that
// sits beside the INF.
Result<void> install_device_driver(std::string_view class_name, const GUID &class_guid,
                                   std::string_view hardware_id,
                                   const std::filesystem::path &inf_path);

// Whether an archive entry name is a plain file name that stays inside the
// folder it is extracted to.
bool safe_entry_name(std::string_view name);

}  // namespace zp::system::driver
