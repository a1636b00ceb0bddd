/*
 * Checks the walk from a process to its parent through the query looked up in the simulated ntdll.
 * Each test fills the process table, opens handles with chosen rights and passes them to
 * parent_of, which returns the status together with the parent id. The fixture loads the module
 * before each test and frees it afterwards, so the function pointer is valid only in between.
 */
#include <unistd.h>

#include "fixture.h"
#include "sim/windows.h"
#include "win/kernel32/handles.h"
#include "win/libloader.h"
#include "win/ntdll.h"
#include "win/process.h"

namespace {

// The parent walk as callers make it: OpenProcess, then the basic
// information through ntdll's export.
class ProcessTree : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    ntdll_ = LoadLibraryW(u"ntdll.dll");
    ASSERT_NE(ntdll_, nullptr);
    query_ = reinterpret_cast<NtQueryInformationProcessFn>(GetProcAddress(ntdll_, "NtQueryInformationProcess"));
    ASSERT_NE(query_, nullptr);
  }

  // The parent id, or the failing status.
  std::pair<NTSTATUS, ULONG_PTR> parent_of(HANDLE process, ULONG length = sizeof(PROCESS_BASIC_INFORMATION)) {
    // Zeroed, so a query that fails without writing yields parent id 0.
    PROCESS_BASIC_INFORMATION info{};
    ULONG returned = 0;
    const NTSTATUS status = query_(process, ProcessBasicInformation, &info, length, &returned);
    if (NT_SUCCESS(status)) {
      EXPECT_EQ(returned, sizeof(info));
    }
    return {status, info.InheritedFromUniqueProcessId};
  }

  void TearDown() override {
    // SetUp may have stopped before the module was loaded.
    if (ntdll_ != nullptr) FreeLibrary(ntdll_);
    Machine::TearDown();
  }

  HMODULE ntdll_ = nullptr;
  NtQueryInformationProcessFn query_ = nullptr;
};

TEST_F(ProcessTree, ParentsComeFromTheProcessTable) {
  sim::add_process({100, 4});
  sim::add_process({200, 100});
  HANDLE child = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 200);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(parent_of(child), std::make_pair(STATUS_SUCCESS, ULONG_PTR{100}));
  // This process is known without being added, with its real parent.
  HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(getpid()));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(parent_of(self).second, static_cast<ULONG_PTR>(getppid()));
  EXPECT_EQ(parent_of(GetCurrentProcess()).second, static_cast<ULONG_PTR>(getppid()));

  // Two handles for three queries: the one from GetCurrentProcess is not counted.
  EXPECT_EQ(sim::open_handle_count(sim::HandleKind::Process), 2u);
  EXPECT_TRUE(CloseHandle(child));
  EXPECT_TRUE(CloseHandle(self));
  EXPECT_EQ(sim::open_handle_count(sim::HandleKind::Process), 0u);
  EXPECT_EQ(parent_of(child).first, STATUS_INVALID_HANDLE);
  // The list of opened processes keeps its order and outlasts the closing of the handles.
  EXPECT_EQ(sim::opened_processes(), (std::vector<DWORD>{200, static_cast<DWORD>(getpid())}));
}

TEST_F(ProcessTree, ProcessesThatCannotBeOpenedOrRead) {
  sim::add_process({300, 4, sim::ProcessAccess::Denied});
  sim::add_process({400, 4, sim::ProcessAccess::Ended});
  sim::add_process({500, 400});
  struct Case {
    DWORD id;
    DWORD error;
  };
  for (const Case c : {Case{300, ERROR_ACCESS_DENIED}, Case{400, ERROR_INVALID_PARAMETER},
                       Case{0, ERROR_INVALID_PARAMETER}, Case{999, ERROR_INVALID_PARAMETER}}) {
    // Cleared before each case, so an error left by the previous one cannot pass for this one's.
    SetLastError(0);
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, c.id), nullptr) << c.id;
    EXPECT_EQ(GetLastError(), c.error) << c.id;
  }
  // An ended parent's id stays the child's parent id.
  HANDLE child = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 500);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(parent_of(child).second, 400u);
  // 40 is not the structure's size, so the length check answers before the handle is looked at.
  EXPECT_EQ(parent_of(child, 40).first, STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(parent_of(nullptr).first, STATUS_INVALID_HANDLE);
  // Without a query right the information is refused.
  HANDLE bare = OpenProcess(0x0001, FALSE, 500);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(parent_of(bare).first, STATUS_ACCESS_DENIED);
  // The child handle has the query right, so this refusal can come only from the armed failure.
  sim::fail_call("NtQueryInformationProcess", static_cast<DWORD>(STATUS_ACCESS_DENIED));
  EXPECT_EQ(parent_of(child).first, STATUS_ACCESS_DENIED);
  CloseHandle(child);
  CloseHandle(bare);
}

}  // namespace
