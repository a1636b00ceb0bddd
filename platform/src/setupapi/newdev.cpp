// Driver packages: DiInstallDriverA reads an INF, stages its package and
// installs it on the present devices whose hardware ids it names.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "base/fault.h"
#include "base/text.h"
#include "setupapi/device_state.h"

namespace {

using namespace zp::platform;

using Lines = std::vector<std::pair<std::string, std::vector<std::string>>>;  // key, values

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Always gives at least one value, and empty ones keep their place: "a,,b" gives "a", "" and "b",
// and empty text gives one empty string.
std::vector<std::string> split_values(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    // On the last value comma is npos, and substr cuts the huge length down to the end of the
    // text.
    out.push_back(trim(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Sections by lower-case name; each line as key and comma-separated values.
std::map<std::string, Lines> parse_inf(std::istream &in) {
  std::map<std::string, Lines> sections;
  Lines *current = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    // Everything from the first semicolon is a comment, so a line holding only a comment becomes
    // empty and is skipped.
    if (const auto semicolon = line.find(';'); semicolon != std::string::npos) line.resize(semicolon);
    line = trim(line);
    if (line.empty()) continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // The pointer stays valid as sections are added, because map elements do not move. A section
      // named twice goes on filling the same list, and a missing bracket takes the rest of the
      // line as the name.
      current = &sections[ascii_lower(trim(line.substr(1, close == std::string::npos ? line.size() - 1 : close - 1)))];
      continue;
    }
    // Lines before the first section header belong nowhere and are dropped.
    if (current == nullptr) continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      // A line without an equals sign is kept under an empty key.
      current->push_back({std::string(), split_values(line)});
    } else {
      current->push_back({ascii_lower(trim(line.substr(0, equals))), split_values(line.substr(equals + 1))});
    }
  }
  return sections;
}

const Lines *section(const std::map<std::string, Lines> &inf, const std::string &name) {
  auto it = inf.find(ascii_lower(name));
  return it == inf.end() ? nullptr : &it->second;
}

// Gives the first value of the first matching key. The key must be passed in lower case, as
// parse_inf stores it; the section name may have any case.
std::optional<std::string> value(const std::map<std::string, Lines> &inf, const char *sec,
                                 const char *key) {
  if (const auto *lines = section(inf, sec)) {
    for (const auto &[k, values] : *lines) {
      if (k == key && !values.empty()) return values.front();
    }
  }
  return std::nullopt;
}

// Reads the package in two passes: the model sections give install section names and hardware ids,
// then the install sections give interface GUIDs. A file that cannot be opened, or has no readable
// class GUID, gives nullopt; missing models or interfaces only leave those lists empty.
std::optional<DriverPackage> read_package(const std::string &path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  const auto inf = parse_inf(in);
  const auto class_guid = value(inf, "Version", "classguid");
  const auto parsed_class = class_guid ? parse_guid(*class_guid) : std::nullopt;
  if (!parsed_class) return std::nullopt;
  DriverPackage package;
  const auto slash = path.find_last_of('/');
  package.inf_name = slash == std::string::npos ? path : path.substr(slash + 1);
  package.class_guid = *parsed_class;

  // [Manufacturer] names the model sections, plain and with decorations.
  std::vector<std::string> install_sections;
  if (const auto *makers = section(inf, "Manufacturer")) {
    for (const auto &[key, values] : *makers) {
      if (values.empty()) continue;
      std::vector<std::string> names{values[0]};
      // A line "Maker = Models, NTamd64" yields the names "Models" and "Models.NTamd64".
      for (std::size_t i = 1; i < values.size(); ++i) names.push_back(values[0] + "." + values[i]);
      for (const auto &name : names) {
        const auto *models = section(inf, name);
        if (models == nullptr) continue;
        for (const auto &[desc, model] : *models) {
          // A usable model line has an install section first and at least one hardware id after
          // it.
          if (model.size() < 2) continue;
          install_sections.push_back(model[0]);
          for (std::size_t i = 1; i < model.size(); ++i) {
            if (!model[i].empty()) package.hardware_ids.push_back(model[i]);
          }
        }
      }
    }
  }
  for (const auto &install : install_sections) {
    for (const char *suffix : {".Interfaces", ".NT.Interfaces", ".NTamd64.Interfaces"}) {
      const auto *lines = section(inf, install + suffix);
      if (lines == nullptr) continue;
      for (const auto &[key, values] : *lines) {
        if (key != "addinterface" || values.empty()) continue;
        // Only the first value is the interface GUID; one that does not parse is skipped without
        // failing the package.
        if (auto guid = parse_guid(values[0])) package.interfaces.push_back(*guid);
      }
    }
  }
  return package;
}

}  // namespace

BOOL DiInstallDriverA(HWND, LPCSTR inf_path, DWORD flags, BOOL *need_reboot) {
  {
    // Counted before anything can fail, so injected failures and bad arguments count as well. The
    // lock is released at the end of this block and is not held while the file is read.
    auto &state = device_state();
    std::lock_guard lock(state.mutex);
    ++state.install_calls;
  }
  if (injected_failure("DiInstallDriverA")) return FALSE;
  if (inf_path == nullptr || (flags & ~DIIRFLAG_FORCE_INF) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string path = inf_path;
  // Forward slashes let the stream open the path on hosts that do not take backslashes, and let
  // read_package cut the file name after the last one.
  std::replace(path.begin(), path.end(), '\\', '/');
  // Opened once just to tell a missing file from one whose content is unusable, which gets
  // ERROR_INVALID_DATA below.
  std::ifstream probe(path);
  if (!probe) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  auto package = read_package(path);
  if (!package) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  if (need_reboot != nullptr) *need_reboot = FALSE;
  auto &state = device_state();
  std::lock_guard lock(state.mutex);
  if (std::find(state.setup_classes.begin(), state.setup_classes.end(), package->class_guid) ==
      state.setup_classes.end()) {
    state.setup_classes.push_back(package->class_guid);  // the INF brings its class
  }
  // One shared hardware id, compared without case, is enough for a match. The package's interfaces
  // then replace the device's whole list, which is what makes the device findable by interface.
  for (auto &device : state.devices) {
    if (!device.present) continue;
    const bool matches = std::any_of(device.hardware_ids.begin(), device.hardware_ids.end(), [&](const std::string &id) {
      return std::any_of(package->hardware_ids.begin(), package->hardware_ids.end(),
                         [&](const std::string &named) { return iequals(id, named); });
    });
    if (!matches) continue;
    device.interfaces = package->interfaces;
    device.driver_inf = package->inf_name;
  }
  // Installing the same INF name again replaces the staged package instead of adding a second one.
  std::erase_if(state.packages, [&](const DriverPackage &p) { return iequals(p.inf_name, package->inf_name); });
  // The package is moved from here, so this must stay its last use.
  state.packages.push_back(std::move(*package));
  return TRUE;
}
