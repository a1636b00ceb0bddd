// Registry and library helpers over the platform stand-in.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "sim/machine.h"
#include "system/library.hpp"
#include "system/registry.hpp"
#include "win/advapi32.h"

namespace {

using sim::RegistryRoot;
using zp::system::Library;
using zp::system::RegistryKey;

class SystemHelpers : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset(); }
  void TearDown() override { sim::reset(); }
};

constexpr char kPath[] = "SOFTWARE\\Zephane\\1\\42";

void store(const std::string &bytes, DWORD type = REG_SZ) {
  sim::set_registry_value(RegistryRoot::CurrentUser, kPath, "peer_id",
                          {type, std::vector<BYTE>(bytes.begin(), bytes.end())});
}

struct ReadCase {
  const char *what;
  std::function<void()> setup;
  std::optional<std::string> text;  // the text read, or nothing for an error
  const char *error = "";           // the error's display form
  int queries = 2;                  // RegQueryValueExA calls made
  std::function<void(int)> on_query = nullptr;  // before query n (from 1)
};

TEST_F(SystemHelpers, ReadStringCases) {
  const ReadCase cases[] = {
      {"key never existed", [] {}, std::nullopt, "Failed to get length of string: LSTATUS(2)", 1},
      {"empty without NUL", [] { store(""); }, "", "", 1},
      {"empty with NUL", [] { store(std::string(1, '\0')); }, "", "", 1},
      {"without NUL", [] { store("-42"); }, "-42"},
      {"with NUL", [] { store(std::string("-42\0", 4)); }, "-42"},
      {"NUL in the middle", [] { store(std::string("12\0" "34", 5)); }, "12"},
      {"not REG_SZ", [] { store("1234", REG_DWORD); }, std::nullopt, "Failed to get length of string: LSTATUS(0)", 1},
      {"expandable is not REG_SZ", [] { store("%X%", REG_EXPAND_SZ); }, std::nullopt,
       "Failed to get length of string: LSTATUS(0)", 1},
      {"not UTF-8", [] { store("\xC3\x28"); }, std::nullopt,
       "Registry string is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"grew between the passes", [] { store("12"); }, std::nullopt, "Unable to read string: LSTATUS(234)", 2,
       [](int n) {
         if (n == 2) store("12345");
       }},
      {"key refused", [] { sim::restrict_registry_key(RegistryRoot::CurrentUser, kPath, KEY_READ); }, std::nullopt,
       "Unable to open key: LSTATUS(5)", 0},
      {"parent refuses a new key",
       [] { sim::restrict_registry_key(RegistryRoot::CurrentUser, "SOFTWARE\\Zephane", KEY_ALL_ACCESS & ~KEY_CREATE_SUB_KEY); },
       std::nullopt, "Unable to open key: LSTATUS(5)", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    c.setup();
    int queries = 0;
    sim::set_registry_query_hook([&] {
      ++queries;
      if (c.on_query) c.on_query(queries);
    });
    auto read = RegistryKey{kPath, false}.read_string("PEER_ID");
    if (c.text) {
      ASSERT_TRUE(read.ok()) << read.error().display();
      EXPECT_EQ(*read, *c.text);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().display(), c.error);
    }
    EXPECT_EQ(queries, c.queries);
    EXPECT_EQ(sim::open_registry_key_count(), 0u);
  }
}

TEST_F(SystemHelpers, ReadingAMissingKeyLeavesItCreated) {
  const RegistryKey key{"SOFTWARE\\Zephane\\7\\-3", false};
  EXPECT_FALSE(key.read_string("peer_id").ok());
  EXPECT_TRUE(sim::registry_key_exists(RegistryRoot::CurrentUser, "SOFTWARE\\Zephane\\7\\-3"));
  EXPECT_FALSE(sim::registry_key_exists(RegistryRoot::LocalMachine, "SOFTWARE\\Zephane"));
}

TEST_F(SystemHelpers, WriteStoresTextWithoutNulAndReadsBack) {
  for (const std::string text : {"", "-9223372036854775808", "\xC3\xA9t\xC3\xA9"}) {
    for (bool machine_wide : {false, true}) {
      const RegistryKey key{kPath, machine_wide};
      ASSERT_TRUE(key.write_string("peer_id", text).ok());
      const auto root = machine_wide ? RegistryRoot::LocalMachine : RegistryRoot::CurrentUser;
      EXPECT_EQ(sim::registry_value(root, kPath, "peer_id"),
                (sim::RegistryValue{REG_SZ, std::vector<BYTE>(text.begin(), text.end())}));
      auto back = key.read_string("peer_id");
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, text);
    }
  }
  EXPECT_EQ(sim::open_registry_key_count(), 0u);
}

TEST_F(SystemHelpers, WriteFailuresCarryTheirStatus) {
  sim::fail_call("RegSetValueExA", ERROR_ACCESS_DENIED);
  auto refused = RegistryKey{kPath, false}.write_string("peer_id", "1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Unable to write string: LSTATUS(5)");
  EXPECT_EQ(refused.error().code(), 5);

  sim::restrict_registry_key(RegistryRoot::LocalMachine, "SOFTWARE", KEY_READ);
  auto denied = RegistryKey{kPath, true}.write_string("peer_id", "1");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().display(), "Unable to open key: LSTATUS(5)");
  EXPECT_EQ(sim::open_registry_key_count(), 0u);
}

TEST_F(SystemHelpers, LibraryLoadsAndLooksUp) {
  auto user32 = Library::load("user32.dll");
  ASSERT_TRUE(user32.ok());
  EXPECT_TRUE(user32->symbol("InjectMouseInput").ok());
  EXPECT_TRUE(user32->symbol(std::string_view("InjectMouseInput\0", 17)).ok());
  EXPECT_EQ(sim::error_mode_at_last_load(), SEM_FAILCRITICALERRORS);
  EXPECT_EQ(sim::module_load_count("user32.dll"), 1u);
  { Library dropped = std::move(*user32); }
  EXPECT_EQ(sim::module_load_count("user32.dll"), 0u);
}

TEST_F(SystemHelpers, LibraryFailuresCarryTheSystemError) {
  // The thread's own mode survives a failed load.
  ASSERT_TRUE(SetThreadErrorMode(SEM_NOGPFAULTERRORBOX, nullptr));
  auto missing = Library::load("no-such-library.dll");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "LoadLibraryExW failed");
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->code(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(sim::error_mode_at_last_load(), SEM_FAILCRITICALERRORS);
  EXPECT_EQ(GetThreadErrorMode(), SEM_NOGPFAULTERRORBOX);
  ASSERT_TRUE(SetThreadErrorMode(0, nullptr));

  sim::fail_call("LoadLibraryExW", ERROR_SUCCESS);
  auto silent = Library::load("user32.dll");
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().display(), "LoadLibraryExW failed, but system did not report the error");
  EXPECT_EQ(silent.error().cause(), nullptr);

  auto user32 = Library::load("user32.dll");
  ASSERT_TRUE(user32.ok());
  auto absent = user32->symbol("NoSuchExport");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "GetProcAddress failed");
  ASSERT_NE(absent.error().cause(), nullptr);
  EXPECT_EQ(absent.error().cause()->code(), ERROR_PROC_NOT_FOUND);
  sim::fail_call("GetProcAddress", ERROR_SUCCESS);
  EXPECT_EQ(user32->symbol("InjectMouseInput").error().display(),
            "GetProcAddress failed, but system did not report the error");
}

}  // namespace
