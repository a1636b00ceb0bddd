/*
 * Builds and searches the table of simulated system modules that the loader functions consult.
 * restore_defaults fills it from a fixed list and gives each module a small image with PE headers,
 * whose address serves as the module's handle. Lookups go by name, by path under SYSTEMROOT or by
 * handle, and return pointers into the table. They take no lock themselves, so the loader
 * functions hold the table's mutex around them. restore_defaults has to run before a handle is
 * asked for, since it creates the images.
 */
#include "libloader/modules.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/state.h"
#include "base/text.h"
#include "ntdll/ntdll.h"
#include "amf/amf.h"
#include "nvenc/nvenc.h"
#include "processenv/environment.h"
#include "user32/injection.h"
#include "win/d3d/d3d12.h"
#include "win/mf/mfapi.h"
#include "win/setupapi.h"

namespace zp::platform {

namespace {

template <typename Fn>
FARPROC address_of(Fn fn) {
  return reinterpret_cast<FARPROC>(fn);
}

VersionInfo system_version() {
  VersionInfo v;
  // Four 16-bit numbers, the major one on top: 0x000A is 10, 0x4A65 is 19045.
  v.file_version = 0x000A'0000'4A65'0001;  // 10.0.19045.1
  v.product_version = v.file_version;
  v.strings = {{u"CompanyName", u"Simulated Windows"},
               {u"FileVersion", u"10.0.19045.1"},
               {u"ProductVersion", u"10.0.19045.1"}};
  return v;
}

// Gives every module the system's version and link time; default_modules overwrites both for the
// encoder runtimes.
SystemModule module(std::string_view stem, std::vector<Export> exports,
                    std::map<DWORD, std::u16string> messages = {}) {
  SystemModule m;
  m.stem = stem;
  m.exports = std::move(exports);
  m.time_date_stamp = 0x5F000000;  // a fixed link time of ours
  m.version = system_version();
  m.messages = std::move(messages);
  return m;
}

// The message tables, in our own words; each text ends ".\r\n" as Windows'
// do. The system's (Win32 codes) sits in kernel32, which also carries the
// graphics-interface texts.
std::map<DWORD, std::u16string> system_messages() {
  return {
      {0, u"All went well.\r\n"},
      {2, u"No file has that name.\r\n"},
      {5, u"Access was refused.\r\n"},
      {6, u"The handle is not one the system knows.\r\n"},
      {8, u"Memory ran out for this command.\r\n"},
      {14, u"Memory ran out for this operation.\r\n"},
      {87, u"An argument is not right.\r\n"},
      {122, u"The buffer given is too small.\r\n"},
      {126, u"The module was not found.\r\n"},
      {127, u"The procedure was not found.\r\n"},
      {234, u"There is more data than the buffer holds.\r\n"},
      {1460, u"The operation timed out.\r\n"},
      {0x887A0001, u"A call into the graphics interface was not valid.\r\n"},
      {0x887A0005, u"The graphics device is gone.\r\n"},
      {0x887A0026, u"Desktop duplication lost access.\r\n"},
  };
}

// restore_defaults matches these entries to the living table by index, so the list has to come out
// in the same order and length at each call.
std::vector<SystemModule> default_modules() {
  std::vector<SystemModule> modules;
  modules.push_back(module("ntdll", {{"RtlGetNtVersionNumbers", address_of(&RtlGetNtVersionNumbers), true},
                                     {"NtQueryInformationProcess", address_of(&NtQueryInformationProcess), true}}));
  modules.push_back(module("user32",
                           {{"InjectMouseInput", address_of(&InjectMouseInput), true},
                            {"InjectKeyboardInput", address_of(&InjectKeyboardInput), true},
                            {"InitializePointerDeviceInjection", address_of(&InitializePointerDeviceInjection), true},
                            {"InjectPointerInput", address_of(&InjectPointerInput), true}}));
  // Reached by modules loaded from files (driver installers), through their
  // bound imports.
  modules.push_back(module("newdev", {{"DiInstallDriverA", address_of(&DiInstallDriverA), true}}));
  modules.push_back(module("kernel32", {}, system_messages()));
  modules.push_back(module("mferror", {},
                           {{0xC00D36B0, u"The media platform was not started.\r\n"},
                            {0xC00D36B4, u"The media type given is not valid.\r\n"}}));
  // Looked up at run time: a test removes the export to stand for a system
  // without it.
  modules.push_back(module("mfplat", {{"MFTEnum2", address_of(&MFTEnum2), true}}));
  modules.push_back(module("slc", {}, {{0xC004F012, u"No licence value has that name.\r\n"}}));
  // Direct3D 12's runtime: the engine imports its device creation by
  // ordinal; a test removes the module to stand for a system without it.
  modules.push_back(module("d3d12", {{"D3D12CreateDevice", address_of(&D3D12CreateDevice), true,
                                      D3D12_CREATE_DEVICE_ORDINAL}}));
  // The graphics driver's encoder runtime, with a driver's version and link time.
  SystemModule nvenc = module("nvEncodeAPI64", {{"NvEncodeAPICreateInstance", address_of(&nvenc_create_instance), true}});
  nvenc.time_date_stamp = 0x6512A3C0;
  nvenc.version->file_version = 0x001F'0000'000F'1430;  // 31.0.15.5168
  nvenc.version->product_version = nvenc.version->file_version;
  nvenc.version->strings = {{u"CompanyName", u"Simulated NVIDIA"},
                            {u"FileDescription", u"Simulated NVIDIA video encoder runtime"},
                            {u"FileVersion", u"31.0.15.5168"},
                            {u"ProductVersion", u"31.0.15.5168"}};
  modules.push_back(std::move(nvenc));
  // AMD's encoder runtime, installed with AMD's driver: loads while an
  // adapter has the AMD encoder.
  SystemModule amf = module("amfrt64", {{"AMFInit", address_of(&amf_init), true},
                                        {"AMFQueryVersion", address_of(&amf_query_version), true}});
  amf.time_date_stamp = 0x65A1C2B0;
  amf.version->file_version = 0x0001'0004'001D'0000;  // 1.4.29.0
  amf.version->product_version = amf.version->file_version;
  amf.version->strings = {{u"CompanyName", u"Simulated AMD"},
                          {u"FileDescription", u"Simulated AMD media framework runtime"},
                          {u"FileVersion", u"1.4.29.0"},
                          {u"ProductVersion", u"1.4.29.0"}};
  // LoadLibraryExW asks this at each load, with the table's lock held, so the answer can change
  // while the program runs.
  amf.available = &amf_runtime_available;
  modules.push_back(std::move(amf));
  return modules;
}

void put16(BYTE *at, WORD value) {
  at[0] = static_cast<BYTE>(value);
  at[1] = static_cast<BYTE>(value >> 8);
}

// Writes the low byte first whatever the host's byte order, as PE headers need; put32(at,
// 0x12345678) leaves 78 56 34 12.
void put32(BYTE *at, DWORD value) {
  put16(at, static_cast<WORD>(value));
  put16(at + 2, static_cast<WORD>(value >> 16));
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// A directory as Windows compares it: either slash, repeated or trailing
// separators folded.
std::string canonical_directory(std::string_view path) {
  // C:/Windows//System32/ comes out as C:\Windows\System32. Letter case is kept, so callers
  // compare without case or lower the result.
  std::string out;
  for (char c : path) {
    if (is_separator(c)) {
      if (out.empty() || out.back() != '\\') out.push_back('\\');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// Worked out afresh at each call, so a changed SYSTEMROOT moves the directory. There is none when
// the variable is unset or cannot be turned into UTF-8.
std::optional<std::string> system_directory() {
  const auto root = environment_value(u"SYSTEMROOT");
  if (!root) return std::nullopt;
  auto utf8 = narrow(*root);
  if (!utf8) return std::nullopt;
  return canonical_directory(*utf8 + "\\System32");
}

}  // namespace

// Writes just a few header fields, the link time among them, within the first 90 bytes. The image
// is allocated once and rewritten in place, because its address is the module's handle.
void write_image(SystemModule &module) {
  if (!module.image) module.image = std::make_unique<Image>();
  BYTE *b = module.image->bytes.data();
  constexpr DWORD k_pe = 0x40;
  put16(b, 0x5A4D);          // "MZ"
  put32(b + 0x3C, k_pe);     // e_lfanew
  put32(b + k_pe, 0x4550);   // "PE\0\0"
  // The file header starts after the 4 signature bytes and is 20 bytes long, so offset 20 below is
  // where the optional header begins.
  BYTE *file = b + k_pe + 4;
  put16(file, 0x8664);       // Machine: x64
  put16(file + 2, 0);        // no sections mapped
  put32(file + 4, module.time_date_stamp);
  put16(file + 16, 0xF0);    // SizeOfOptionalHeader
  put16(file + 18, 0x2022);  // a DLL image
  put16(file + 20, 0x20B);   // PE32+ optional header magic
}

void ModuleTable::restore_defaults() {
  auto defaults = default_modules();
  error_mode_at_last_load = 0;
  file_versions.clear();
  // The first call moves the list in and creates the images, the executable's included, without
  // which handle_of has nothing to point at.
  if (system.empty()) {
    system = std::move(defaults);
    for (auto &m : system) write_image(m);
    write_image(executable);
    return;
  }
  // Later calls refill the modules in place, so handles and SystemModule pointers given out before
  // stay valid. Load counts, dl_loads and address_modules are left as they are, and no library is
  // closed.
  for (std::size_t i = 0; i < system.size(); ++i) {
    auto &m = system[i];
    m.present = true;
    m.exports = std::move(defaults[i].exports);
    m.time_date_stamp = defaults[i].time_date_stamp;
    m.version = std::move(defaults[i].version);
    m.messages = std::move(defaults[i].messages);
    // The link time may have been changed, and the image holds its own copy of it.
    write_image(m);
  }
}

ModuleTable &module_table() { return machine_state<ModuleTable>(); }

SystemModule *system_module_named(ModuleTable &table, std::string_view file_name) {
  for (auto &module : table.system) {
    const bool without_extension = file_name.find('.') == std::string_view::npos &&
                                   iequals(file_name, module.stem);
    // The length check pins the extension to four characters and keeps both substr calls in range.
    // KERNEL32 and kernel32.dll match; kernel32 followed by a bare dot does not.
    const bool with_extension = file_name.size() == module.stem.size() + 4 &&
                                iequals(file_name.substr(0, module.stem.size()), module.stem) &&
                                iequals(file_name.substr(module.stem.size()), ".dll");
    if (without_extension || with_extension) return &module;
  }
  return nullptr;
}

SystemModule *system_module_for(ModuleTable &table, std::string_view name) {
  const auto slash = name.find_last_of("\\/");
  if (slash == std::string_view::npos) return system_module_named(table, name);
  const auto directory = system_directory();
  if (!directory || !iequals(canonical_directory(name.substr(0, slash)), *directory)) {
    return nullptr;
  }
  return system_module_named(table, name.substr(slash + 1));
}

HMODULE handle_of(SystemModule &module) { return reinterpret_cast<HMODULE>(module.image->bytes.data()); }

std::optional<std::string> system_path_of(const SystemModule &module) {
  auto directory = system_directory();
  if (!directory) return std::nullopt;
  return *directory + "\\" + std::string(module.stem) + ".dll";
}

const VersionInfo *version_of(ModuleTable &table, std::string_view path) {
  if (auto *module = system_module_for(table, path); module != nullptr && module->present) {
    // A present module without a version ends the search here; an absent one falls through to
    // file_versions.
    return module->version ? &*module->version : nullptr;
  }
  // Keys have to be stored in this form, lower case with single backslashes, or they are not
  // found. The pointer returned leads into the table and does not outlive restore_defaults.
  auto it = table.file_versions.find(ascii_lower(canonical_directory(path)));
  return it == table.file_versions.end() ? nullptr : &it->second;
}

SystemModule *system_module_at(ModuleTable &table, HMODULE handle) {
  if (handle == handle_of(table.executable)) return &table.executable;
  for (auto &module : table.system) {
    if (handle == handle_of(module)) return &module;
  }
  return nullptr;
}

}  // namespace zp::platform
