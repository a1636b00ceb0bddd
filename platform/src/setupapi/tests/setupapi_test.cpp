// The device manager and the pad bus as our installer and game pads use them.
#include "win/setupapi.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using Devices = Machine;

// A second interface class put on the first test device beside the pad bus one. Asking for one
// interface must then return a single path for that device, not a path for each interface it
// carries.
constexpr GUID kOther = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};

// Uses the ask-twice pattern: the first call offers no room and only learns the count, the second
// fills a vector of that size. The count is in GUIDs, not bytes.
std::vector<GUID> classes() {
  DWORD needed = 0;
  // With no buffer the call can succeed only when there is nothing to return, so success here
  // means an empty list and anything else must be the "buffer too small" error.
  if (SetupDiBuildClassInfoList(0, nullptr, 0, &needed)) return {};  // none at all
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<GUID> out(needed);
  EXPECT_TRUE(SetupDiBuildClassInfoList(0, out.data(), needed, &needed));
  return out;
}

// Walks the present devices that expose `guid` and collects the path of each, in enumeration
// order. When none match, the loop body never runs and the result is empty, but the closing checks
// still hold.
std::vector<std::string> interface_paths(const GUID &guid) {
  std::vector<std::string> out;
  HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  EXPECT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data{};
  // SetupAPI structures carry their own size, and the caller has to fill it in before the first
  // call that takes them.
  data.cbSize = sizeof(data);
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &data); ++i) {
    DWORD needed = 0;
    // The size query reports FALSE even when it works, because no buffer was given. What matters
    // is `needed`, the size in bytes of the detail structure with its path.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr));
    std::vector<char> buffer(needed);
    auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(buffer.data());
    // This is the size of the fixed structure, not of the buffer. The buffer's real length travels
    // separately as `needed`.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr));
    out.emplace_back(detail->DevicePath);
  }
  // The loop ends on any failure, so this tells a normal end of the list from a real error. It has
  // to be read before the set is destroyed, as a later call may change the last error.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  return out;
}

TEST_F(Devices, ClassesAndInterfacesOfPresentDevices) {
  // Vectors compare element by element, so this pins the order of the fixture's classes as well as
  // their presence.
  EXPECT_EQ(classes(), (std::vector<GUID>{sim::kSystemClass, sim::kDisplayClass, sim::kXusbClass}));
  sim::set_setup_classes({});
  EXPECT_TRUE(classes().empty());

  // The braces give instance id, class, hardware ids and interfaces. The trailing `false` on the
  // second device marks it as not present, so 0001 must be missing from the paths below while 0000
  // and 0002 stay.
  sim::add_device({"ROOT\\SYSTEM\\0000", sim::kSystemClass, {"root\\a"}, {kOther, sim::kPadBusInterface}});
  sim::add_device({"ROOT\\SYSTEM\\0001", sim::kSystemClass, {"root\\b"}, {sim::kPadBusInterface}, false});
  sim::add_device({"ROOT\\SYSTEM\\0002", sim::kSystemClass, {"root\\c"}, {sim::kPadBusInterface}});
  // A path is the instance id in lower case with its backslashes turned into '#', then the
  // interface GUID in braces: ROOT\SYSTEM\0000 becomes root#system#0000#{...}.
  EXPECT_EQ(interface_paths(sim::kPadBusInterface),
            (std::vector<std::string>{
                "\\\\?\\root#system#0000#{fa19f1df-3226-441a-ba5b-40f6eb8ab6b1}",
                "\\\\?\\root#system#0002#{fa19f1df-3226-441a-ba5b-40f6eb8ab6b1}"}));

  // The path found by enumeration is passed on unchanged, which shows that what SetupAPI returns
  // can be opened as a file.
  HANDLE bus = CreateFileA(interface_paths(sim::kPadBusInterface)[0].c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(bus, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(bus));
  // Closing a second time must fail, since the first close ended the handle.
  EXPECT_FALSE(CloseHandle(bus));
  EXPECT_EQ(CreateFileA("\\\\?\\root#system#0001#{fa19f1df-3226-441a-ba5b-40f6eb8ab6b1}",
                        GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);  // not present
}

// A root device made the way an installer makes one, with `hardware_id`
// written as `size` bytes.
bool make_root_device(const char *hardware_id, DWORD size) {
  // The set starts empty and holds only the device being made; nothing is registered with the
  // machine until the class installer call below.
  HDEVINFO set = SetupDiCreateDeviceInfoList(&sim::kSystemClass, nullptr);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  // DICD_GENERATE_ID makes "System" a stem to be numbered, not a full instance id, which gives
  // names such as ROOT\SYSTEM\0000.
  EXPECT_TRUE(SetupDiCreateDeviceInfoA(set, "System", &sim::kSystemClass, nullptr, nullptr,
                                       DICD_GENERATE_ID, &device));
  // The && matters: a refused hardware id skips registration, so a failed call leaves no half-made
  // device behind.
  const bool ok =
      SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID,
                                        reinterpret_cast<const BYTE *>(hardware_id), size) &&
      SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device);
  // Callers read GetLastError after this function returns, so they depend on this call leaving the
  // error of a failed step in place.
  SetupDiDestroyDeviceInfoList(set);
  return ok;
}

TEST_F(Devices, PackagesInstallOnRootDevicesTheyName) {
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char directory[] = "/tmp/zp-setupapi-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string inf = std::string(directory) + "/Bus.inf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before anything reads it. The sections chain: Manufacturer names Models with NTamd64,
  // [Models.NTamd64] ties the hardware id to Bus_Device, and [Bus_Device.NT.Interfaces] names the
  // interface the device gains.
  std::ofstream(inf) << "[Version]\nClass=System\nClassGuid={4D36E97D-E325-11CE-BFC1-08002BE10318}\n"
                        "[Manufacturer]\n%Maker%=Models,NTamd64 ; comment\n"
                        "[Models.NTamd64]\n%Desc%=Bus_Device, Root\\TamsuBus\n"
                        "[Bus_Device.NT.Interfaces]\nAddInterface={FA19F1DF-3226-441A-BA5B-40F6EB8AB6B1}\n";

  // A hardware id without its multi-string's closing NULs is refused.
  EXPECT_FALSE(make_root_device("root\\TamsuBus", 13));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  EXPECT_TRUE(sim::devices().empty());
  // The id has 13 characters; the written \0 and the literal's own NUL bring it to 15, the two
  // NULs that end a multi-string.
  ASSERT_TRUE(make_root_device("root\\TamsuBus\0", 15));
  ASSERT_EQ(sim::devices().size(), 1u);
  EXPECT_EQ(sim::devices()[0].instance_id, "ROOT\\SYSTEM\\0000");
  EXPECT_EQ(sim::devices()[0].hardware_ids, std::vector<std::string>{"root\\TamsuBus"});
  EXPECT_TRUE(sim::devices()[0].interfaces.empty());  // no driver yet

  // Starts as TRUE so that the later check for FALSE proves an install call wrote it.
  BOOL reboot = TRUE;
  EXPECT_FALSE(DiInstallDriverA(nullptr, (std::string(directory) + "/None.inf").c_str(),
                                DIIRFLAG_FORCE_INF, &reboot));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Either slash; the INF's "Root\TamsuBus" names the device's "root\TamsuBus".
  std::string windows_path = inf;
  std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
  ASSERT_TRUE(DiInstallDriverA(nullptr, windows_path.c_str(), DIIRFLAG_FORCE_INF, &reboot));
  EXPECT_FALSE(reboot);
  EXPECT_EQ(sim::driver_packages(), std::vector<std::string>{"Bus.inf"});
  EXPECT_EQ(sim::devices()[0].interfaces, std::vector<GUID>{sim::kPadBusInterface});
  EXPECT_EQ(sim::devices()[0].driver_inf, "Bus.inf");
  // The failed attempt with None.inf counts too, hence 2.
  EXPECT_EQ(sim::driver_install_calls(), 2u);

  // The next generated id is the next number.
  ASSERT_TRUE(make_root_device("other\0", 7));
  EXPECT_EQ(sim::devices()[1].instance_id, "ROOT\\SYSTEM\\0001");
  // The file goes first because rmdir only removes an empty directory.
  std::remove(inf.c_str());
  rmdir(directory);
}

// Takes ints so the tables below can be written without casts; a value above 255 would keep only
// its low eight bits.
std::vector<BYTE> bytes(std::initializer_list<int> values) {
  std::vector<BYTE> out;
  for (int v : values) out.push_back(static_cast<BYTE>(v));
  return out;
}

TEST_F(Devices, PadBusChecksRequestsAndRecordsPads) {
  sim::add_device({"ROOT\\SYSTEM\\0000", sim::kSystemClass, {"root\\TamsuBus"}, {sim::kPadBusInterface}});
  HANDLE bus = CreateFileA(sim::device_interface_path("ROOT\\SYSTEM\\0000", sim::kPadBusInterface).c_str(),
                           GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(bus, INVALID_HANDLE_VALUE);
  DWORD returned = 99;
  // The requests are little-endian. The first four bytes equal the request's own length, 16, and
  // the next four hold 2, the pad number seen in plugged_pads() afterwards.
  auto plug = bytes({16, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  auto unplug_all = bytes({16, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  // 28 bytes: length, pad number 2, two further bytes, then at offsets 10 to 21 the twelve state
  // bytes that pad_state(2) must return.
  auto report = bytes({28, 0, 0, 0, 2, 0, 0, 0, 0, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0, 0, 0});
  BYTE answer[10];

  // Before a pad is plugged in, both unplugging and reporting must fail with the same error. The
  // order of these calls is therefore part of the test.
  EXPECT_FALSE(DeviceIoControl(bus, 0x2AA008, unplug_all.data(), 16, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVICE);
  EXPECT_FALSE(DeviceIoControl(bus, 0x2AE010, report.data(), 28, answer, 10, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVICE);
  EXPECT_TRUE(DeviceIoControl(bus, 0x2AA004, plug.data(), 16, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(sim::plugged_pads(), std::vector<DWORD>{2});
  ASSERT_TRUE(DeviceIoControl(bus, 0x2AE010, report.data(), 28, answer, 10, &returned, nullptr));
  EXPECT_EQ(returned, 10u);
  EXPECT_EQ(answer[9], 1);
  EXPECT_EQ(sim::pad_state(2), bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

  // One byte off anywhere is refused.
  for (std::size_t i = 0; i < report.size(); ++i) {
    if (i >= 10 && i < 22) continue;  // the state itself is free
    auto bad = report;
    // Flipping a bit guarantees a different value whatever the byte was: 28 becomes 92 and 0
    // becomes 64.
    bad[i] ^= 0x40;
    EXPECT_FALSE(DeviceIoControl(bus, 0x2AE010, bad.data(), 28, answer, 10, &returned, nullptr)) << i;
  }
  EXPECT_FALSE(DeviceIoControl(bus, 0x2AA004, plug.data(), 15, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Switches: a short answer, an error code, readiness 0.
  sim::set_pad_answer(0x2AE010, sim::PadAnswer{false, 0, 8});
  EXPECT_TRUE(DeviceIoControl(bus, 0x2AE010, report.data(), 28, answer, 10, &returned, nullptr));
  EXPECT_EQ(returned, 8u);
  sim::set_pad_answer(0x2AE010, sim::PadAnswer{true, 0, std::nullopt});
  // A non-zero error is planted first, so the 0 read below can only have come from the failing
  // call.
  SetLastError(5);
  EXPECT_FALSE(DeviceIoControl(bus, 0x2AE010, report.data(), 28, answer, 10, &returned, nullptr));
  EXPECT_EQ(GetLastError(), 0u);
  // Removes the forced answer; otherwise the readiness test would still see the failure set above.
  sim::set_pad_answer(0x2AE010, std::nullopt);
  sim::set_pad_readiness(0);
  ASSERT_TRUE(DeviceIoControl(bus, 0x2AE010, report.data(), 28, answer, 10, &returned, nullptr));
  EXPECT_EQ(answer[9], 0);

  EXPECT_TRUE(DeviceIoControl(bus, 0x2AA008, unplug_all.data(), 16, nullptr, 0, &returned, nullptr));
  EXPECT_TRUE(sim::plugged_pads().empty());
  EXPECT_EQ(sim::pad_requests().front().input, unplug_all);
  EXPECT_TRUE(CloseHandle(bus));
}

}  // namespace
