/*
 * Installs a device driver from a zip archive held in memory and looks up present devices by
 * interface GUID. install_embedded_archive checks the hash and opens the archive,
 * install_embedded_driver unpacks it into a PrivateFolder, and install_device_driver passes the
 * INF there to the setup API. The folder has to exist until the installation returns, because the
 * INF and the installer DLL are both read from it. Files go through POSIX calls and devices
 * through Win32 ones, so causes come from errno in one half and GetLastError in the other.
 */
#include "system/windows/driver/driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "system/library.hpp"
#include "win/setupapi.h"
#include "zp/log.hpp"

namespace zp::system::driver {

namespace {

constexpr char kDriverTarget[] = "driver_install";
constexpr char kDeviceTarget[] = "device_install";
// Flags for DriverPackageInstallA. That function is looked up at run time, so its flag values and
// signature are spelled out here, and nothing checks the signature against the DLL.
constexpr DWORD kDriverPackageForce = 0x4;
constexpr DWORD kDriverPackageOnlyIfDevicePresent = 0x8;

using DriverPackageInstallAFn = DWORD (*)(LPCSTR inf_path, DWORD flags, const void *installer_info,
                                          BOOL *need_reboot);

// Takes the code as an argument, so a caller can save errno before a cleanup call overwrites it.
std::string errno_text(int error) { return std::generic_category().message(error); }

// Destroys a device-information set on every path out.
struct InfoSet {
  HDEVINFO handle;
  explicit InfoSet(HDEVINFO h) : handle(h) {}
  // A copy would destroy the same set a second time.
  InfoSet(const InfoSet &) = delete;
  InfoSet &operator=(const InfoSet &) = delete;
  ~InfoSet() {
    if (handle != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(handle);
  }
};

// Shared by two steps, creating the device element and setting its hardware ID, so both failures
// read alike.
Error device_info_error() {
  ZP_LOG_WARN(kDeviceTarget, "Unable to create device info");
  return Error(ErrorKind::Platform, "Unable to create device info");
}

}  // namespace

Result<PrivateFolder> PrivateFolder::create() {
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return Error(ErrorKind::Platform, "No temporary folder: " + ec.message());
  // mkdtemp replaces the six X in place, so the string must be writable and holds the real path
  // afterwards.
  std::string pattern = (base / "zephane_driver_installer-XXXXXX").string();
  // mkdtemp makes the folder with mode 0700 under a name no one else has.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Error(ErrorKind::Platform, "Unable to create the driver folder: " + errno_text(errno));
  }
  // Takes ownership before the open below, so a failed open still removes the new folder through
  // the destructor.
  PrivateFolder folder(pattern);
  // The open fails if the path has become a link or is no folder. Later writes are relative to
  // this descriptor, so they reach this very folder even if its path is renamed.
  folder.fd_ = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder.fd_ < 0) {
    return Error(ErrorKind::Platform, "Unable to open the driver folder: " + errno_text(errno));
  }
  return folder;
}

PrivateFolder::PrivateFolder(PrivateFolder &&other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  // A moved-from path has no specified value. Cleared, together with the -1 descriptor, it leaves
  // the source's destructor nothing to close or remove.
  other.path_.clear();
}

PrivateFolder::~PrivateFolder() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) {
    std::error_code ignored;  // a folder that cannot be removed is left behind
    std::filesystem::remove_all(path_, ignored);
  }
}

Result<void> PrivateFolder::write(const std::string &name, const std::vector<std::uint8_t> &bytes) const {
  // O_EXCL also means that a second archive entry of the same name fails the extraction instead of
  // replacing the first.
  const int file = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) {
    return Error(ErrorKind::Platform, fmt::format("Unable to create {}: {}", name, errno_text(errno)));
  }
  // One write may take only part of the data: if 4096 of 10000 bytes are accepted, the next call
  // starts at offset 4096 with 5904 left. Empty input skips the loop and leaves an empty file.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, otherwise the loop could spin without progress.
    if (n <= 0) {
      const int error = errno;
      ::close(file);
      return Error(ErrorKind::Platform, fmt::format("Unable to write {}: {}", name, errno_text(error)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a write error only on close, so success is not known before this.
  if (::close(file) != 0) {
    return Error(ErrorKind::Platform, fmt::format("Unable to write {}: {}", name, errno_text(errno)));
  }
  return {};
}

// The first three fields print as numbers, while Data4 prints byte by byte in memory order, its
// first two bytes forming the fourth group.
std::string guid_string(const GUID &g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.Data1,
                     g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                     g.Data4[5], g.Data4[6], g.Data4[7]);
}

std::vector<GUID> installed_setup_classes() {
  DWORD required = 0;
  // Asked with no room just to learn the count, so its failure is expected and ignored.
  SetupDiBuildClassInfoList(0, nullptr, 0, &required);
  std::vector<GUID> classes(required, GUID{});
  if (!SetupDiBuildClassInfoList(0, classes.data(), required, &required)) return {};
  // The list may have shrunk between the two calls. If it grew, the second call fails and the
  // result is empty.
  classes.resize(std::min<std::size_t>(classes.size(), required));
  return classes;
}

Result<std::string> find_device_path(const GUID &interface_guid) {
  const InfoSet set(
      SetupDiGetClassDevsA(&interface_guid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT));
  if (set.handle == INVALID_HANDLE_VALUE) {
    return Error(ErrorKind::Platform, "Unable to get device info set", GetLastError());
  }
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    // Any failure ends the search, the normal end of the list included, and then reads as
    // NotFound.
    if (!SetupDiEnumDeviceInterfaces(set.handle, nullptr, &interface_guid, index, &data)) break;
    DWORD required = 0;
    // Size query: it fails for want of a buffer but sets required. A device whose details cannot
    // be had is skipped, not fatal.
    SetupDiGetDeviceInterfaceDetailA(set.handle, &data, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
    std::vector<char> buffer(required, 0);
    auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(buffer.data());
    // The API expects the size of the fixed structure here, not that of the larger buffer.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set.handle, &data, detail, required, nullptr, nullptr)) {
      continue;
    }
    // Bounds the path by what is left of the buffer: with an offset of 4 and 60 bytes in all, at
    // most 56 characters are scanned even without a NUL.
    const std::size_t offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    return std::string(detail->DevicePath, strnlen(detail->DevicePath, buffer.size() - offset));
  }
  return Error(ErrorKind::NotFound, "Unable to find device with GUID " + guid_string(interface_guid));
}

bool safe_entry_name(std::string_view name) {
  // Both dot names would pass the character test below. That test gives its length, 4, explicitly
  // because the set contains a NUL, where a plain literal would end.
  if (name.empty() || name == "." || name == "..") return false;
  // No separator of either system, no drive ("C:x"), no NUL: one plain name.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Result<void> install_embedded_archive(const EmbeddedFile &file, const DriverParams &params) {
  if (!verify(file)) {
    return Error(ErrorKind::InvalidInput, "Embedded gamepad driver archive does not match its build-time hash");
  }
  auto archive = ZipArchive::open(file.data);
  if (!archive) return std::move(archive).error();
  return install_embedded_driver(*archive, params);
}

Result<void> install_embedded_driver(const ZipArchive &archive, const DriverParams &params) {
  // Every name is checked before anything is written.
  for (const auto &entry : archive.entries()) {
    if (!safe_entry_name(entry.name)) {
      return Error(ErrorKind::InvalidInput, fmt::format("Refusing archive entry name \"{}\"", entry.name));
    }
  }
  auto folder = PrivateFolder::create();
  if (!folder) return std::move(folder).error();
  // Each entry is unpacked whole in memory and checked by read before its file is created. Folder
  // entries, whose names end in "/", were already refused above.
  for (const auto &entry : archive.entries()) {
    auto bytes = archive.read(entry);
    if (!bytes) return std::move(bytes).error();
    auto written = folder->write(entry.name, *bytes);
    if (!written) return written;
  }
  // The folder is removed on the way out, whatever the outcome.
  return install_device_driver(params.class_name, params.class_guid, params.hardware_id,
                               folder->path() / std::string(params.inf_name));
}

Result<void> install_device_driver(std::string_view class_name, const GUID &class_guid,
                                   std::string_view hardware_id,
                                   const std::filesystem::path &inf_path) {
  const std::string inf = inf_path.string();
  BOOL reboot = FALSE;
  // Staged before the device exists, so that its driver is in the store by the time the device is
  // registered.
  if (!DiInstallDriverA(nullptr, inf.c_str(), DIIRFLAG_FORCE_INF, &reboot)) {
    return Error(ErrorKind::Platform, "Unable to complete pre-installation", GetLastError());
  }
  if (reboot) ZP_LOG_WARN(kDriverTarget, "Reboot required after initial inf install");

  const InfoSet set(SetupDiCreateDeviceInfoList(&class_guid, nullptr));
  if (set.handle == INVALID_HANDLE_VALUE) {
    return Error(ErrorKind::Platform, "Failed to create device info set", GetLastError());
  }
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  const std::string name(class_name);
  // DICD_GENERATE_ID makes a new instance under this name, so running the installation again adds
  // another device instead of reusing the first.
  if (!SetupDiCreateDeviceInfoA(set.handle, name.c_str(), &class_guid, nullptr, nullptr,
                                DICD_GENERATE_ID, &device)) {
    return device_info_error();
  }
  // SPDRP_HARDWAREID is a multi-string: the id, its NUL, and the NUL that
  // ends the list.
  std::string ids(hardware_id);
  // For a 3-character id the property is 5 bytes long, and the size passed below counts both NULs.
  ids.push_back('\0');
  ids.push_back('\0');
  if (!SetupDiSetDeviceRegistryPropertyA(set.handle, &device, SPDRP_HARDWAREID,
                                         reinterpret_cast<const BYTE *>(ids.data()),
                                         static_cast<DWORD>(ids.size()))) {
    return device_info_error();
  }
  // Until this call the device is only an element of the set. It has to be registered before the
  // package install, which is told to act only if a matching device is present.
  if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set.handle, &device)) {
    ZP_LOG_WARN(kDeviceTarget, "Unable to register device class");
    return Error(ErrorKind::Platform, "Unable to register device class", GetLastError());
  }

  // Loaded by its path beside the INF, so the loader takes that copy. The Library is released when
  // this function returns, before the caller's folder is removed.
  auto library = Library::load((inf_path.parent_path() / "difxapi.dll").string());
  if (!library) return std::move(library).error();
  auto install = library->function<DriverPackageInstallAFn>("DriverPackageInstallA");
  if (!install) return std::move(install).error();
  // Reset so that a reboot asked for by the first install is not reported again for this one.
  reboot = FALSE;
  const DWORD result =
      (*install)(inf.c_str(), kDriverPackageForce | kDriverPackageOnlyIfDevicePresent, nullptr, &reboot);
  // Not fatal: the device may still come up with the staged package, which
  // the caller checks by looking for it.
  if (result != ERROR_SUCCESS) {
    ZP_LOG_WARN(kDriverTarget, "DIFX package install failed WIN32_ERROR({})", result);
  }
  if (reboot) ZP_LOG_WARN(kDriverTarget, "DIFX package install requires reboot");
  return {};
}

}  // namespace zp::system::driver
