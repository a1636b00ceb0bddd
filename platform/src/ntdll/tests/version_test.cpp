#include "win/ntdll.h"

#include "fixture.h"
#include "win/libloader.h"

namespace {

// Callers reach the export as the system does: by loading ntdll from the
// system directory and looking it up.
class Ntdll : public Machine {
 protected:
  // The simulated machine's own SYSTEMROOT, not one of the host's.
  ScopedEnv no_real_root_{"SYSTEMROOT", std::nullopt};
};

TEST_F(Ntdll, VersionComesFromTheMachine) {
  HMODULE ntdll = LoadLibraryW(u"C:\\Windows\\System32\\ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  auto fn = reinterpret_cast<RtlGetNtVersionNumbersFn>(GetProcAddress(ntdll, "RtlGetNtVersionNumbers"));
  ASSERT_NE(fn, nullptr);
  DWORD major = 0, minor = 0, build = 0;
  fn(&major, &minor, &build);
  EXPECT_EQ(major, 10u);
  EXPECT_EQ(minor, 0u);
  EXPECT_EQ(build, 19045u | 0xF0000000u);

  sim::set_os_version({10, 0, 16298});
  fn(&major, &minor, &build);
  EXPECT_EQ(build, 16298u);
  EXPECT_TRUE(FreeLibrary(ntdll));
}

}  // namespace
