// Virtual game pads and the installation of their bus driver, over the
// simulated device manager.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "input/gamepad_manager.hpp"
#include "input/injector.hpp"
#include "log_capture.hpp"
#include "sim/machine.h"
#include "system/windows/driver/driver.hpp"
#include "win/setupapi.h"

namespace zp::input {
namespace {

namespace fs = std::filesystem;
using system::driver::DriverParams;
using system::driver::EmbeddedAssets;
using testing::LogLine;
using testing::LogRecord;

// The tests spell the control codes out as literals and compare them with what the simulated bus
// received, so a changed code on the production side fails here.
constexpr DWORD kPlug = 0x2AA004;
constexpr DWORD kUnplug = 0x2AA008;
constexpr DWORD kReport = 0x2AE010;
const char kBusId[] = "ROOT\\SYSTEM\\0000";
constexpr GUID kSystemClass = {0x4d36e97d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
// Class name, class GUID, hardware id and .inf name for the installation. The .inf name has to
// equal an archive entry name, and the failure test copies this value and changes that one field.
const DriverParams kParams{"System", kSystemClass, "root\\TamsuBus", "TamsuBus.inf"};

// Takes ints so that a list can mix constants above 127 with computed values such as slot + 1
// without a narrowing error. The cast keeps the low eight bits.
std::vector<BYTE> bytes(std::initializer_list<int> values) {
  std::vector<BYTE> out;
  for (int v : values) out.push_back(static_cast<BYTE>(v));
  return out;
}

// A fresh machine, a private temporary folder (to see what extraction
// leaves behind) and the log.
class Pads : public ::testing::Test {
 protected:
  // The machine is reset before a test adds devices, TMPDIR is redirected before extraction can
  // choose a folder, and the log is emptied last so that a test sees only its own lines.
  void SetUp() override {
    sim::reset();
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/zp-pads-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    temp_ = pattern;
    // Copied into a string because the setenv below may invalidate what getenv returned. The
    // optional keeps an unset variable apart from an empty one, so TearDown can unset it again.
    if (const char *old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    setenv("TMPDIR", temp_.c_str(), 1);
    log.take();
  }
  void TearDown() override {
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    fs::remove_all(temp_);
    sim::reset();
  }

  // Carries the interface class that the bus lookup searches for. A test that calls this before
  // making a manager skips the installation; one that does not call it goes through it.
  static void add_bus() {
    sim::add_device({kBusId, sim::kSystemClass, {"root\\TamsuBus"}, {sim::kPadBusInterface}});
  }
  bool temp_is_empty() const { return fs::is_empty(temp_); }

  LogRecord &log = LogRecord::install();
  fs::path temp_;
  std::optional<std::string> old_tmpdir_;
};

// A failure is recorded without ending the test and comes back as null, so callers have to check
// the pointer before using it. The error is read only when the expectation fails, because the
// streamed message is not evaluated otherwise.
std::unique_ptr<GamepadManager> manager() {
  auto m = GamepadManager::create();
  EXPECT_TRUE(m) << m.error().display();
  return m ? std::move(m).value() : nullptr;
}

// Checks the whole exchange in order: making the manager sends one unplug, the default slots send
// three plugs, and the report is the fifth request.
TEST_F(Pads, RequestsCarryTheirExactBytes) {
  add_bus();
  auto pads = manager();
  ASSERT_NE(pads, nullptr);
  pads->plug_default_slots();
  // Slots count from 0 and the bus numbers pads from 1, so slots 0, 1 and 2 appear as pads 1, 2
  // and 3.
  EXPECT_EQ(sim::plugged_pads(), (std::vector<DWORD>{1, 2, 3}));

  // Values whose bytes differ, so that swapped fields or a wrong byte order show up. As
  // little-endian pairs, -2 is FE FF, -32768 is 00 80 and 32767 is FF 7F.
  GamepadState state;
  state.buttons = 0x1234;
  state.left_trigger = 0x56;
  state.right_trigger = 0x78;
  state.left_thumb_x = -2;
  state.left_thumb_y = 0x0102;
  state.right_thumb_x = -32768;
  state.right_thumb_y = 32767;
  // Slot 2 travels as pad number 3. The answer is ten bytes long, so index 9 below is its last
  // byte.
  auto answer = pads->bus().report(2, state);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ((*answer)[9], 1);

  const auto requests = sim::pad_requests();
  ASSERT_EQ(requests.size(), 5u);
  // Nothing was plugged in: the first unplug is answered 433 and is fine.
  EXPECT_EQ(requests[0].code, kUnplug);
  // The first four bytes are the request's own length, 16, little-endian. Bytes 4 to 7 stay 0
  // here, where a plug request carries slot + 1.
  EXPECT_EQ(requests[0].input, bytes({16, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  for (int slot = 0; slot < 3; ++slot) {
    EXPECT_EQ(requests[1 + slot].code, kPlug);
    EXPECT_EQ(requests[1 + slot].input, bytes({16, 0, 0, 0, slot + 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(requests[1 + slot].output_size, 0u);
  }
  EXPECT_EQ(requests[4].code, kReport);
  // 28 is again the full length and 3 the pad number. The state starts at byte 10 with the buttons
  // as 34 12, then both triggers and the four thumb axes, and six zero bytes fill up the length.
  EXPECT_EQ(requests[4].input, bytes({28, 0, 0, 0, 3, 0, 0, 0, 0, 0x14, 0x34, 0x12, 0x56, 0x78, 0xFE, 0xFF,
                                      0x02, 0x01, 0x00, 0x80, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(requests[4].output_size, 10u);
  EXPECT_TRUE(log.take_warnings().empty());

  pads.reset();  // unplugs on the way out
  EXPECT_TRUE(sim::plugged_pads().empty());
}

TEST_F(Pads, AnswersOfTheBus) {
  add_bus();
  auto pads = manager();
  ASSERT_NE(pads, nullptr);
  // Slot 0 is plugged in beforehand so that the report cases below fail or succeed by their
  // scripted answer and not for want of a pad.
  ASSERT_TRUE(pads->bus().plug_in(0));

  enum class Call { Plug, Unplug, Report };
  // One call against one scripted reply. An answer of nullopt leaves the simulated bus to reply by
  // itself, which the readiness and slot range cases rely on.
  struct Case {
    const char *name;
    Call call;
    std::uint32_t slot;
    std::optional<sim::PadAnswer> answer;
    BYTE readiness;
    std::optional<std::string> error;  // nullopt: success
    std::optional<std::string> warning;
  };
  const std::string short_answer = "DeviceIoControl returned less bytes than expected. (expected 10; got 8)";
  // A PadAnswer holds whether the call fails, its last error and the returned byte count. A
  // failing call whose last error is 0 counts as completed. A report that succeeds with 8 of 10
  // bytes is an error, and it is the one case that also logs a warning.
  const std::vector<Case> cases = {
      {"unplug answered 433 is success", Call::Unplug, 0, sim::PadAnswer{true, ERROR_NO_SUCH_DEVICE}, 1,
       std::nullopt, std::nullopt},
      {"unplug with another error", Call::Unplug, 0, sim::PadAnswer{true, ERROR_ACCESS_DENIED}, 1,
       "DeviceIOControl Failed WIN32_ERROR(5)", std::nullopt},
      {"plug error", Call::Plug, 1, sim::PadAnswer{true, ERROR_ACCESS_DENIED}, 1, "WIN32_ERROR(5)",
       std::nullopt},
      {"plug failure with last error 0 completed", Call::Plug, 1, sim::PadAnswer{true, 0, 0}, 1,
       std::nullopt, std::nullopt},
      {"report failure with last error 0 completed", Call::Report, 0, sim::PadAnswer{true, 0, 10}, 1,
       std::nullopt, std::nullopt},
      {"report error", Call::Report, 0, sim::PadAnswer{true, ERROR_NO_SUCH_DEVICE}, 1, "WIN32_ERROR(433)",
       std::nullopt},
      {"short report answer", Call::Report, 0, sim::PadAnswer{false, 0, 8}, 1, "WIN32_ERROR(0)", short_answer},
      {"report while not ready", Call::Report, 0, std::nullopt, 0, "Device is not ready", std::nullopt},
      {"report for slot 4", Call::Report, 4, std::nullopt, 1, "Slot is out of range", std::nullopt},
      {"plug for slot 4", Call::Plug, 4, std::nullopt, 1, "Slot is out of range", std::nullopt},
  };
  for (const auto &c : cases) {
    const DWORD code = c.call == Call::Plug ? kPlug : c.call == Call::Unplug ? kUnplug : kReport;
    sim::set_pad_answer(code, c.answer);
    sim::set_pad_readiness(c.readiness);
    const std::size_t before = sim::pad_requests().size();
    SetLastError(0);  // what the thread has when the bus leaves no error
    Result<void> result;
    // The report call returns data where the others return nothing, so only its error is carried
    // over. A successful report leaves the result as constructed, which counts as success.
    if (c.call == Call::Plug) {
      result = pads->bus().plug_in(c.slot);
    } else if (c.call == Call::Unplug) {
      result = pads->bus().unplug_all(1);
    } else if (auto r = pads->bus().report(c.slot, {}); !r) {
      result = r.error();
    }
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << result.error().display();
    }
    auto warnings = log.take_warnings();
    if (c.warning) {
      EXPECT_EQ(warnings, (std::vector<LogLine>{{log::Level::Warn, "zephane_gamepad", *c.warning}})) << c.name;
    } else {
      EXPECT_TRUE(warnings.empty()) << c.name;
    }
    // A slot out of range never reaches the bus.
    EXPECT_EQ(sim::pad_requests().size(), before + (c.slot > 3 ? 0 : 1)) << c.name;
    // The next case sets an answer only for its own code, so one left here would persist. A
    // refused unplug, for instance, would also hit the unplug sent when the manager is dropped.
    sim::set_pad_answer(code, std::nullopt);
  }
}

TEST_F(Pads, UnplugFailuresAreLoggedAndPlugFailuresSkipped) {
  add_bus();
  auto pads = manager();
  ASSERT_NE(pads, nullptr);
  // Set after the manager exists. The four requests expected below are its opening unplug and
  // three refused plugs, so one refusal does not stop the remaining slots.
  sim::set_pad_answer(kPlug, sim::PadAnswer{true, ERROR_ACCESS_DENIED});
  pads->plug_default_slots();
  EXPECT_EQ(sim::pad_requests().size(), 4u);  // all three slots tried
  EXPECT_TRUE(log.take_warnings().empty());

  // Now both ways of unplugging fail: the explicit call and the drop. Their messages differ, so
  // the list below shows that each ran once and in this order.
  sim::set_pad_answer(kUnplug, sim::PadAnswer{true, ERROR_ACCESS_DENIED});
  pads->unplug_all();
  pads.reset();
  EXPECT_EQ(log.take_warnings(),
            (std::vector<LogLine>{
                {log::Level::Warn, "runtime::input::gamepad::windows",
                 "Unable to unplug all gamepads: DeviceIOControl Failed WIN32_ERROR(5)"},
                {log::Level::Warn, "runtime::input::gamepad::windows",
                 "Unable to unplug gamepads on manager drop: DeviceIOControl Failed WIN32_ERROR(5)"}}));
}

TEST_F(Pads, WithoutTheXusbClassThereAreNoPadsButTheInjectorWorks) {
  // Leaves only the system class registered. No bus has been added either, so the count of 0
  // installer calls below shows that the class check comes before an installation is attempted.
  sim::set_setup_classes({sim::kSystemClass});
  auto pads = GamepadManager::create();
  ASSERT_FALSE(pads);
  EXPECT_EQ(pads.error().message(), "xusb21 driver MUST be installed to use gamepads");
  EXPECT_EQ(log.take_warnings(),
            (std::vector<LogLine>{{log::Level::Warn, "runtime::input::gamepad::xoutput",
                                   "xusb21 driver MUST be installed to use gamepads"}}));
  EXPECT_EQ(sim::driver_install_calls(), 0u);

  auto injector = Injector::create();
  EXPECT_TRUE(injector);
}

TEST_F(Pads, FindingTheBusTakesTheFirstInterfacePath) {
  auto none = system::driver::find_device_path(kBusInterfaceGuid);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Unable to find device with GUID FA19F1DF-3226-441A-BA5B-40F6EB8AB6B1");
  // Added before the usual bus although its instance number is higher, and with an unrelated
  // hardware id. The lookup therefore goes by interface class and enumeration order, not by lowest
  // id or by hardware id.
  sim::add_device({"ROOT\\SYSTEM\\0007", sim::kSystemClass, {"x"}, {sim::kPadBusInterface}});
  add_bus();
  auto path = system::driver::find_device_path(kBusInterfaceGuid);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, sim::device_interface_path("ROOT\\SYSTEM\\0007", sim::kPadBusInterface));
  EXPECT_FALSE(XOutputBus::open("\\\\?\\nothing#here"));
  EXPECT_EQ(XOutputBus::open("\\\\?\\nothing#here").error().message(), "Unable to open driver path");
}

// ---------------------------------------------------------------- installing

TEST_F(Pads, InstallingMakesTheBusAndLeavesNothingBehind) {
  auto pads = manager();  // no bus yet: installs it
  ASSERT_NE(pads, nullptr);
  const auto devices = sim::devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].instance_id, "ROOT\\SYSTEM\\0000");
  // The whole multi-string arrived: one id, nothing cut off.
  EXPECT_EQ(devices[0].hardware_ids, std::vector<std::string>{"root\\TamsuBus"});
  EXPECT_EQ(devices[0].interfaces, std::vector<GUID>{sim::kPadBusInterface});
  EXPECT_EQ(devices[0].driver_inf, "TamsuBus.inf");
  EXPECT_EQ(sim::driver_packages(), std::vector<std::string>{"TamsuBus.inf"});
  // Staged, then installed by the archive's own installer library.
  EXPECT_EQ(sim::driver_install_calls(), 2u);
  EXPECT_TRUE(temp_is_empty());
  EXPECT_TRUE(log.take_warnings().empty());

  pads->plug_default_slots();
  EXPECT_EQ(sim::plugged_pads(), (std::vector<DWORD>{1, 2, 3}));

  // The next start finds the bus and extracts nothing.
  pads.reset();
  // The device outlives the manager that installed it. Both counts are totals for the whole test,
  // so an unchanged 2 and a single device show that this start reused it.
  ASSERT_NE(manager(), nullptr);
  EXPECT_EQ(sim::driver_install_calls(), 2u);
  EXPECT_EQ(sim::devices().size(), 1u);
}

TEST_F(Pads, AnExistingBusIsNeverExtractedAgain) {
  add_bus();
  ASSERT_NE(manager(), nullptr);
  EXPECT_EQ(sim::driver_install_calls(), 0u);
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(Pads, InstallationFailuresSayWhichStepFailed) {
  auto file = EmbeddedAssets::get("zephane_gamepad.zip");
  ASSERT_TRUE(file);
  auto archive = system::driver::ZipArchive::open(file->data);
  ASSERT_TRUE(archive);

  // No archive entry has this name, so the run stops in pre-installation, before a device is made.
  DriverParams missing_inf = kParams;
  missing_inf.inf_name = "Missing.inf";
  auto r = system::driver::install_embedded_driver(*archive, missing_inf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unable to complete pre-installation");
  EXPECT_TRUE(temp_is_empty());
  EXPECT_TRUE(sim::devices().empty());

  // The armed failure is used up by this one run: the next run gets past this step and fails at
  // the class installer instead.
  sim::fail_call("SetupDiCreateDeviceInfoA", ERROR_ACCESS_DENIED);
  r = system::driver::install_embedded_driver(*archive, kParams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unable to create device info");
  // The list is compared whole, so it also shows that the missing .inf above logged no warning.
  EXPECT_EQ(log.take_warnings(),
            (std::vector<LogLine>{{log::Level::Warn, "device_install", "Unable to create device info"}}));
  EXPECT_TRUE(temp_is_empty());

  sim::fail_call("SetupDiCallClassInstaller", ERROR_ACCESS_DENIED);
  r = system::driver::install_embedded_driver(*archive, kParams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unable to register device class");
  // Drops the lines of this attempt so that the last comparison holds only what the manager's own
  // attempt logs.
  log.take();

  // The installer library cannot reach newdev: its failure is logged, and
  // the bus is still missing afterwards.
  sim::remove_export("newdev.dll", "DiInstallDriverA");
  // Goes through the manager instead of the installer function. The caller gets one general
  // message, and the cause, 127 for a procedure that was not found, appears only in the log.
  auto pads = GamepadManager::create();
  ASSERT_FALSE(pads);
  EXPECT_EQ(pads.error().message(), "Failed to install Zephane Gamepad driver");
  EXPECT_EQ(log.take_warnings(), (std::vector<LogLine>{{log::Level::Warn, "driver_install",
                                                        "DIFX package install failed WIN32_ERROR(127)"}}));
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(Pads, TheArchiveIsCheckedBeforeAnythingIsWritten) {
  auto file = EmbeddedAssets::get("zephane_gamepad.zip");
  ASSERT_TRUE(file);
  EXPECT_TRUE(system::driver::verify(*file));
  EXPECT_FALSE(EmbeddedAssets::get("zephane_gamepad.tar"));

  // Its entries are the package, deflated and bzip2-compressed.
  auto archive = system::driver::ZipArchive::open(file->data);
  ASSERT_TRUE(archive);
  std::vector<std::string> names;
  std::set<std::uint16_t> methods;
  for (const auto &entry : archive->entries()) {
    names.push_back(entry.name);
    methods.insert(entry.method);
    EXPECT_TRUE(archive->read(entry)) << entry.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"DIFxAPI.dll", "tamsubus.cat", "TamsuBus.inf", "TamsuBus.sys",
                                             "WdfCoinstaller01009.dll"}));
  // 8 is deflate and 12 is bzip2 in the zip format. Both have to occur, or the reads above would
  // leave one decompressor untried.
  EXPECT_EQ(methods, (std::set<std::uint16_t>{8, 12}));

  // One byte changed: refused before extraction or loading.
  std::vector<std::uint8_t> tampered(file->data.begin(), file->data.end());
  // Flips a single bit and keeps the length, so the hash is what gives the change away.
  tampered[tampered.size() / 2] ^= 0x01;
  const system::driver::EmbeddedFile bad{tampered, file->sha256, file->modified};
  // This entry point takes the embedded file with its hash. install_embedded_driver takes an
  // archive that is already open, which is why other tests can hand it archives they built
  // themselves.
  auto r = system::driver::install_embedded_archive(bad, kParams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Embedded gamepad driver archive does not match its build-time hash");
  EXPECT_TRUE(temp_is_empty());
  EXPECT_EQ(sim::driver_install_calls(), 0u);

  // Cut short anywhere, the archive is refused or its entries fail to read,
  // never read past its end.
  for (std::size_t size = 0; size < file->data.size(); size += 97) {
    auto cut = system::driver::ZipArchive::open(file->data.first(size));
    if (!cut) continue;
    for (const auto &entry : cut->entries()) (void)cut->read(entry);
  }
}

// A zip of stored entries with the given names, for names no build makes.
std::vector<std::uint8_t> stored_zip(const std::vector<std::string> &names) {
  // Local entries go straight to the output while their directory records collect separately,
  // because the zip directory has to follow the last entry.
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> directory;
  // Zip numbers are little-endian: 0x1234 is appended as 34 12. Higher bits are dropped.
  auto u16 = [](std::vector<std::uint8_t> &v, std::uint32_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
  };
  auto u32 = [&](std::vector<std::uint8_t> &v, std::uint32_t x) {
    u16(v, x & 0xFFFF);
    u16(v, x >> 16);
  };
  const std::string content = "x";
  const auto crc = static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef *>(content.data()), 1));
  for (const auto &name : names) {
    // Taken before the local header is written, because the directory has to point at its first
    // byte. With the 12-letter name TamsuBus.inf the header takes 30 bytes and the content 1, so a
    // second entry starts at 43.
    const auto offset = static_cast<std::uint32_t>(out.size());
    u32(out, 0x04034b50);
    // Version needed, flags, method, time and date. Method 0 means stored, which is why the
    // compressed and plain sizes below are both 1.
    for (std::uint32_t v : {20u, 0u, 0u, 0u, 0u}) u16(out, v);
    u32(out, crc);
    u32(out, 1);
    u32(out, 1);
    u16(out, static_cast<std::uint32_t>(name.size()));
    u16(out, 0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), content.begin(), content.end());

    u32(directory, 0x02014b50);
    for (std::uint32_t v : {20u, 20u, 0u, 0u, 0u, 0u}) u16(directory, v);
    u32(directory, crc);
    u32(directory, 1);
    u32(directory, 1);
    u16(directory, static_cast<std::uint32_t>(name.size()));
    for (std::uint32_t v : {0u, 0u, 0u, 0u}) u16(directory, v);
    u32(directory, 0);
    u32(directory, offset);
    directory.insert(directory.end(), name.begin(), name.end());
  }
  // The end record needs the directory's start, so it is noted before the directory is appended.
  const auto directory_at = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), directory.begin(), directory.end());
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint32_t>(names.size()));
  u16(out, static_cast<std::uint32_t>(names.size()));
  u32(out, static_cast<std::uint32_t>(directory.size()));
  u32(out, directory_at);
  u16(out, 0);
  return out;
}

TEST_F(Pads, EntryNamesThatCouldLeaveTheFolderAreRefused) {
  for (const std::string bad : {"../TamsuBus.inf", "/etc/TamsuBus.inf", "sub/TamsuBus.inf", "sub\\TamsuBus.inf",
                                "..", ".", "C:TamsuBus.inf", ""}) {
    const auto zip = stored_zip({"TamsuBus.inf", bad});
    auto archive = system::driver::ZipArchive::open(zip);
    // Opening accepts the name; the refusal has to come from the installation step.
    ASSERT_TRUE(archive) << bad;
    auto r = system::driver::install_embedded_driver(*archive, kParams);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Refusing archive entry name \"" + bad + "\"");
    EXPECT_TRUE(temp_is_empty()) << bad;  // not even the good entry was written
  }
  EXPECT_EQ(sim::driver_install_calls(), 0u);

  // A name twice: the second is not written over the first.
  const auto twice = stored_zip({"TamsuBus.inf", "TamsuBus.inf"});
  auto archive = system::driver::ZipArchive::open(twice);
  ASSERT_TRUE(archive);
  auto r = system::driver::install_embedded_driver(*archive, kParams);
  ASSERT_FALSE(r);
  // Searching backwards from position 0 tests for a prefix, as the rest of the message is not
  // fixed here.
  EXPECT_EQ(r.error().message().rfind("Unable to create TamsuBus.inf", 0), 0u) << r.error().message();
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(Pads, TheWorkingFolderIsPrivateAndFollowsNoLinks) {
  // Declared outside the block so that the path can still be checked after the folder object is
  // gone.
  fs::path where;
  {
    auto folder = system::driver::PrivateFolder::create();
    ASSERT_TRUE(folder) << folder.error().display();
    where = folder->path();
    EXPECT_EQ(where.parent_path(), temp_);
    EXPECT_EQ(fs::status(where).permissions() & fs::perms::all, fs::perms::owner_all);
    // A second one never shares the name.
    auto other = system::driver::PrivateFolder::create();
    ASSERT_TRUE(other);
    EXPECT_NE(other->path(), where);

    ASSERT_TRUE(folder->write("TamsuBus.inf", {'a'}));
    EXPECT_EQ(fs::status(where / "TamsuBus.inf").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(folder->write("TamsuBus.inf", {'b'}));  // never over a file

    // A link planted under a name the archive uses is not written through.
    const fs::path outside = temp_ / "outside";
    { std::ofstream(outside) << "untouched"; }
    // The link's target exists and is writable, so a write that followed the link would succeed
    // and change the text read back below.
    fs::create_symlink(outside, where / "TamsuBus.sys");
    EXPECT_FALSE(folder->write("TamsuBus.sys", {'x'}));
    std::ifstream in(outside);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "untouched");
  }
  // Leaving the block destroyed the folder object, which removes the directory along with the file
  // and the link still in it.
  EXPECT_FALSE(fs::exists(where));
}

}  // namespace
}  // namespace zp::input
