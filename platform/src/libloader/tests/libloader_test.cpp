/*
 * Exercises loading, export lookup and freeing against the simulated system modules and against a
 * real shared object opened by path. The sim calls change the machine under test by moving its
 * system root or removing modules and exports, and the loader's answers are then compared with
 * that state. Failures are judged by the last error as well as the result, so it is read before
 * another loader call can replace it. Successful loads are paired with frees, because load counts
 * outlive a reset of the tables.
 */
#include "win/libloader.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "fixture.h"

namespace {

class Libloader : public Machine {
 protected:
  // The simulated machine's own SYSTEMROOT, not one of the host's.
  ScopedEnv no_real_root_{"SYSTEMROOT", std::nullopt};
};

struct NameCase {
  const char *name;
  const char *module;  // the system module it designates; nullptr: none
};

// Separators may be mixed or doubled and case is ignored, but the directory must be System32 under
// the right root. A plain load of kernel32.dll is expected to fail.
TEST_F(Libloader, FindsSystemModulesByNameAndSystemPath) {
  const NameCase cases[] = {
      {"ntdll.dll", "ntdll"},
      {"NTDLL.DLL", "ntdll"},
      {"ntdll", "ntdll"},
      {"User32.dll", "user32"},
      {"C:\\Windows\\System32\\ntdll.dll", "ntdll"},
      {"c:/windows/system32/NTDLL.dll", "ntdll"},
      {"C:\\Windows\\System32/user32", "user32"},
      {"C:\\Windows\\\\System32\\\\ntdll.dll", "ntdll"},
      {"C:\\Windows\\ntdll.dll", nullptr},
      {"D:\\Windows\\System32\\ntdll.dll", nullptr},
      {"ntdll.", nullptr},
      {"ntdll.exe", nullptr},
      {"kernel32.dll", nullptr},
      {"", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroed so that an error left by an earlier row cannot pass for this row's.
    SetLastError(0);
    HMODULE module = LoadLibraryA(c.name);
    if (c.module == nullptr) {
      EXPECT_EQ(module, nullptr);
      EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
      continue;
    }
    ASSERT_NE(module, nullptr);
    // GetModuleHandleA adds no reference, so the single FreeLibrary below balances the load.
    EXPECT_EQ(module, GetModuleHandleA((std::string(c.module) + ".dll").c_str()));
    EXPECT_TRUE(FreeLibrary(module));
  }
}

TEST_F(Libloader, SystemPathFollowsSystemRoot) {
  // Frees at once, so only whether the load worked is kept. After a failure no other call is made,
  // which leaves the last error for the caller to check.
  auto loads = [](const char16_t *name) {
    HMODULE module = LoadLibraryW(name);
    if (module != nullptr) FreeLibrary(module);
    return module != nullptr;
  };
  // The root ends in a backslash here, yet a path with a single separator still has to match.
  sim::set_default_env("SYSTEMROOT", "D:\\Win\\");
  EXPECT_TRUE(loads(u"d:\\win\\system32\\ntdll.dll"));
  EXPECT_FALSE(loads(u"C:\\Windows\\System32\\ntdll.dll"));
  {
    // A variable in the real environment wins over the simulated default while this scope lasts.
    ScopedEnv real("SYSTEMROOT", "E:\\Real");
    EXPECT_TRUE(loads(u"E:\\Real\\System32\\ntdll.dll"));
    EXPECT_FALSE(loads(u"D:\\Win\\System32\\ntdll.dll"));
  }
  // With no root at all a full path designates nothing, while a bare name needs no root and still
  // loads.
  sim::set_default_env("SYSTEMROOT", std::nullopt);
  EXPECT_FALSE(loads(u"C:\\Windows\\System32\\ntdll.dll"));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_TRUE(loads(u"ntdll.dll"));
}

TEST_F(Libloader, HandlesAreReferenceCounted) {
  // Counted from the starting value, since other code may already hold user32.
  const auto before = sim::module_load_count("user32");
  HMODULE first = LoadLibraryA("user32.dll");
  HMODULE second = LoadLibraryExW(u"USER32", nullptr, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(sim::module_load_count("user32"), before + 2);
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_TRUE(FreeLibrary(second));
  EXPECT_EQ(sim::module_load_count("user32"), before);
  // Only when nobody else held the module is a further free sure to fail; otherwise it would take
  // away someone else's reference.
  if (before == 0) {
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  }
}

TEST_F(Libloader, MissingExportsAndRemovedModules) {
  HMODULE ntdll = LoadLibraryA("ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  EXPECT_EQ(GetProcAddress(ntdll, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(ntdll, "rtlgetntversionnumbers"), nullptr);  // exports keep their case

  // The handle was taken before the removal, so this shows that lookups follow the current export
  // list.
  sim::remove_export("ntdll.dll", "RtlGetNtVersionNumbers");
  EXPECT_EQ(GetProcAddress(ntdll, "RtlGetNtVersionNumbers"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  // Removal hides the module from new loads by name and by path, but a handle already held can
  // still be freed.
  sim::remove_module("ntdll");
  for (const char *name : {"ntdll.dll", "C:\\Windows\\System32\\ntdll.dll"}) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  }
  EXPECT_TRUE(FreeLibrary(ntdll));

  sim::reset();
  HMODULE again = LoadLibraryA("ntdll.dll");
  EXPECT_NE(GetProcAddress(again, "RtlGetNtVersionNumbers"), nullptr);
  EXPECT_TRUE(FreeLibrary(again));

  // Removing something that cannot be removed throws, so a misspelt name in a test does not pass
  // unnoticed.
  EXPECT_THROW(sim::remove_module("kernel32.dll"), std::invalid_argument);
  EXPECT_THROW(sim::remove_export("user32", "NoSuchExport"), std::invalid_argument);
}

TEST_F(Libloader, OtherNamesGoToDlopen) {
  std::string path = ZP_TEST_MODULE_PATH;
  HMODULE module = LoadLibraryA(path.c_str());
  ASSERT_NE(module, nullptr);
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "zp_test_module_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(GetProcAddress(module, "zp_test_module_missing"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  // Backslashes name the same file.
  std::string windows_path = path;
  std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
  HMODULE again = LoadLibraryA(windows_path.c_str());
  EXPECT_EQ(again, module);
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_TRUE(FreeLibrary(module));
  // Two loads have been matched by two frees, so the handle is no longer known. From here even a
  // good export name reports a missing module, not a missing procedure.
  EXPECT_FALSE(FreeLibrary(module));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(module, "zp_test_module_answer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  EXPECT_EQ(LoadLibraryA("/nonexistent/zp_no_such_module.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(Libloader, FileNamesIgnoreCaseAndImportsAreBound) {
  // A Windows-named copy of the module, asked for in other cases.
  char directory[] = "/tmp/zp-libloader-XXXXXX";
  // mkdtemp writes the final name over the X characters, which is why directory is a writable
  // array.
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string copy = std::string(directory) + "/Test_Module.DLL";
  {
    std::ifstream in(ZP_TEST_MODULE_PATH, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  // The file on disk is Test_Module.DLL, so on a case-sensitive file system this works only if the
  // loader searches the directory without regard to case.
  HMODULE module = LoadLibraryA((std::string(directory) + "\\test_module.dll").c_str());
  ASSERT_NE(module, nullptr);
  // The module asked the loader for an export of a simulated system module.
  auto bound = reinterpret_cast<int (*)()>(GetProcAddress(module, "zp_test_module_bound"));
  ASSERT_NE(bound, nullptr);
  // A result of 1 means the resolver was called during the load and returned a non-null address
  // for the ntdll export.
  EXPECT_EQ(bound(), 1);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(LoadLibraryA((std::string(directory) + "/other.dll").c_str()), nullptr);
  // The copy has to go first, because rmdir removes only an empty directory.
  std::remove(copy.c_str());
  rmdir(directory);

  HMODULE self = nullptr;
  // With FROM_ADDRESS the name argument is an address inside the wanted module. UNCHANGED_REFCOUNT
  // means no reference is taken, so self is not freed.
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                     GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCSTR>(&GetModuleHandleExA), &self));
  EXPECT_NE(self, nullptr);
  EXPECT_FALSE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, "", &self));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
