// Worker threads: start, the started/ended race's outcomes that do not
// depend on timing, exit codes, stop and join, release from inside the body.
#include <atomic>
#include <stdexcept>

#include "DesktopCapture/ErrorInfo.h"
#include "DesktopCapture/Thread.h"
#include "engine_fixture.h"
#include "sim/machine.h"

namespace {

using namespace DesktopCapture;
using ThreadTest = Engine;

struct Owner;
using TestThread = CThreadT<Owner>;

struct Owner {
  HRESULT RunsUntilStopped(TestThread *, HANDLE &started, HANDLE &stop) {
    SetEvent(started);
    WaitForSingleObject(stop, INFINITE);
    returned = true;
    return S_OK;
  }
  HRESULT FailsBeforeStarting(TestThread *, HANDLE &, HANDLE &) { return static_cast<HRESULT>(0x80070005); }
  HRESULT ThrowsEngineError(TestThread *, HANDLE &, HANDLE &) {
    ThrowSessionError(static_cast<HRESULT>(0xA765121B), u"no duplication", nullptr);
  }
  HRESULT ThrowsAtlException(TestThread *, HANDLE &, HANDLE &) { AtlThrow(E_OUTOFMEMORY); }
  HRESULT ThrowsForeign(TestThread *, HANDLE &, HANDLE &) { throw std::runtime_error("foreign"); }
  // Takes over the starter's reference and drops it on its own thread.
  HRESULT ReleasesItself(TestThread *thread, HANDLE &started, HANDLE &) {
    SetEvent(started);
    WaitForSingleObject(go, INFINITE);
    thread->Release();
    // The object is gone; only the owner's own state is touched now.
    SetEvent(released);
    return S_OK;
  }

  std::atomic<bool> returned{false};
  HANDLE go = nullptr;
  HANDLE released = nullptr;
};

CComPtr<CComObject<TestThread>> NewThread() {
  CComObject<TestThread> *raw = nullptr;
  EXPECT_EQ(TestThread::CreateInstance(&raw), S_OK);
  return CComPtr<CComObject<TestThread>>(raw);
}

TEST_F(ThreadTest, StartsAndIsJoinedWhenDestroyed) {
  const std::size_t handles = sim::open_handle_count(sim::HandleKind::Event);
  Owner owner;
  auto thread = NewThread();
  ASSERT_TRUE(thread->Start(&owner, &Owner::RunsUntilStopped));
  EXPECT_NE(thread->ThreadHandle(), nullptr);
  EXPECT_EQ(sim::open_handle_count(sim::HandleKind::Thread), 1u);
  // Destruction sets the stop event and returns after the body did.
  thread.Release();
  EXPECT_TRUE(owner.returned.load());
  EXPECT_EQ(sim::open_handle_count(sim::HandleKind::Thread), 0u);
  EXPECT_EQ(sim::open_handle_count(sim::HandleKind::Event), handles);
}

TEST_F(ThreadTest, ABodyThatEndsBeforeStartingGivesItsCodeAsLastError) {
  struct Case {
    const char *name;
    TestThread::Body body;
    DWORD code;
  };
  const Case cases[] = {
      {"returns", &Owner::FailsBeforeStarting, 0x80070005},
      {"throws the engine's error", &Owner::ThrowsEngineError, 0xA765121B},
      {"throws a CAtlException", &Owner::ThrowsAtlException, 0x8007000E},
      {"throws anything else", &Owner::ThrowsForeign, 0x80004005},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Owner owner;
    auto thread = NewThread();
    SetLastError(0);
    EXPECT_FALSE(thread->Start(&owner, c.body));
    EXPECT_EQ(GetLastError(), c.code);
    EXPECT_EQ(thread->ThreadHandle(), nullptr);
    EXPECT_EQ(sim::open_handle_count(sim::HandleKind::Thread), 0u);
  }
}

TEST_F(ThreadTest, TheBodyMayReleaseTheLastReference) {
  Owner owner;
  owner.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  owner.released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto thread = NewThread();
  ASSERT_TRUE(thread->Start(&owner, &Owner::ReleasesItself));
  thread.Detach();  // the body holds the reference now
  SetEvent(owner.go);
  ASSERT_EQ(WaitForSingleObject(owner.released, INFINITE), WAIT_OBJECT_0);
  // Destroyed on its own thread without waiting for itself: its handles are
  // closed although the thread may still be finishing.
  EXPECT_EQ(sim::open_handle_count(sim::HandleKind::Thread), 0u);
  CloseHandle(owner.go);
  CloseHandle(owner.released);
}

TEST_F(ThreadTest, NeverStartedOnlyClosesItsEvents) {
  const std::size_t events = sim::open_handle_count(sim::HandleKind::Event);
  {
    auto thread = NewThread();
    EXPECT_EQ(sim::open_handle_count(sim::HandleKind::Event), events + 2);
    IUnknown *unknown = static_cast<IUnknown *>(thread.p);
    void *out = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IDispatch::iid, &out), E_NOINTERFACE);
  }
  EXPECT_EQ(sim::open_handle_count(sim::HandleKind::Event), events);
}

TEST_F(ThreadTest, CreationFailures) {
  EXPECT_EQ(TestThread::CreateInstance(nullptr), E_POINTER);
  const std::size_t events = sim::open_handle_count(sim::HandleKind::Event);
  // The stop event cannot be made: nothing is left behind.
  sim::fail_call("CreateEventW", ERROR_NOT_ENOUGH_MEMORY, 1, 1);
  CComObject<TestThread> *raw = reinterpret_cast<CComObject<TestThread> *>(1);
  EXPECT_EQ(TestThread::CreateInstance(&raw), E_OUTOFMEMORY);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(sim::open_handle_count(sim::HandleKind::Event), events);

  // The system cannot make the thread.
  Owner owner;
  auto thread = NewThread();
  sim::fail_call("_beginthreadex", ERROR_NOT_ENOUGH_MEMORY);
  try {
    thread->Start(&owner, &Owner::RunsUntilStopped);
    ADD_FAILURE() << "no exception";
  } catch (const CAtlException &error) {
    EXPECT_EQ(error.m_hr, HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
  }
  EXPECT_EQ(thread->ThreadHandle(), nullptr);
}

}  // namespace
