// Ama::CApi over the simulated AMF runtime: one load per process shared by
// every object, a failed load that leaves nothing behind, the answer an
// object keeps, and the trace writer's ring of the runtime's lines.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DesktopCapture/AmaApi.h"
#include "amd_fixture.h"
#include "engine_fixture.h"
#include "sim/machine.h"
#include "win/kernel32/time.h"

using namespace DesktopCapture;

// Named: the unity build puts this file beside other encoders' tests.
namespace ama_api_test {

CComPtr<CComObject<Ama::CApi>> NewApi() {
  CComObject<Ama::CApi> *made = nullptr;
  EXPECT_EQ(Ama::CApi::CreateInstance(&made), S_OK);
  return CComPtr<CComObject<Ama::CApi>>(made);
}

class AmaApi : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    sim::set_adapters({AmdAdapter()});
  }
  void TearDown() override {
    EXPECT_FALSE(Ama::RuntimeLoaded());
    EXPECT_EQ(Ama::LiveApiCount(), 0u);
    Engine::TearDown();
  }
};

TEST_F(AmaApi, ObjectsShareOneLoadUntilTheLastGoes) {
  EXPECT_EQ(Ama::CApi::CreateInstance(nullptr), E_POINTER);
  auto first = NewApi();
  auto second = NewApi();
  EXPECT_EQ(Ama::LiveApiCount(), 2u);
  EXPECT_FALSE(first->IsInitialized());
  EXPECT_EQ(Ama::GetFactory(), nullptr);
  ASSERT_TRUE(first->Initialize());
  ASSERT_TRUE(second->Initialize());
  EXPECT_TRUE(second->Initialize());
  EXPECT_EQ(sim::amf_init_count(), 1u);
  EXPECT_NE(Ama::GetFactory(), nullptr);
  EXPECT_EQ(sim::amf_trace_writer_count(), 2u);
  EXPECT_EQ(sim::amf_trace_level(), amf::AMF_TRACE_WARNING);
  EXPECT_EQ(first->WriterId().rfind(L"CTraceWriter-0x", 0), 0u);
  EXPECT_NE(first->WriterId(), second->WriterId());
  first.Release();
  EXPECT_TRUE(Ama::RuntimeLoaded());
  second.Release();
  EXPECT_FALSE(Ama::RuntimeLoaded());
  EXPECT_EQ(Ama::GetFactory(), nullptr);
  EXPECT_EQ(sim::amf_trace_writer_count(), 0u);
  // A later object loads it again.
  auto third = NewApi();
  EXPECT_TRUE(third->Initialize());
  EXPECT_EQ(sim::amf_init_count(), 2u);
}

// A failed load is remembered by its object, leaves no half-loaded runtime,
// and a new object tries again. Each way the load can fail: no module (no
// AMD encoder adapter), a missing export, a failing AMFInit or AMFQueryVersion.
TEST_F(AmaApi, AFailedLoadLeavesNothingAndTheNextObjectRetries) {
  struct Case {
    const char *what;
    std::function<void()> arm;
    amf::AMF_RESULT result;
  };
  const Case cases[] = {
      {"no module", [] { sim::set_adapters({sim::default_adapter()}); }, amf::AMF_FAIL},
      {"no AMFInit", [] { sim::remove_export("amfrt64", "AMFInit"); }, amf::AMF_FAIL},
      {"AMFInit fails", [] { sim::fail_call("AMFInit", amf::AMF_NOT_SUPPORTED); }, amf::AMF_NOT_SUPPORTED},
      {"AMFQueryVersion fails", [] { sim::fail_call("AMFQueryVersion", amf::AMF_UNEXPECTED); }, amf::AMF_UNEXPECTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    sim::set_adapters({AmdAdapter()});
    c.arm();
    auto failed = NewApi();
    EXPECT_FALSE(failed->Initialize());
    EXPECT_TRUE(failed->IsInitialized());
    EXPECT_EQ(failed->LoadResult(), c.result);
    EXPECT_FALSE(Ama::RuntimeLoaded());
    EXPECT_EQ(Ama::GetFactory(), nullptr);
    EXPECT_FALSE(failed->HasTraceWriter());
    sim::reset();
    sim::set_adapters({AmdAdapter()});
    EXPECT_FALSE(failed->Initialize());  // remembered, not retried
    auto next = NewApi();
    EXPECT_TRUE(next->Initialize());
    // Destroying the failed object takes nothing from the loaded runtime.
    failed.Release();
    EXPECT_TRUE(Ama::RuntimeLoaded());
    next.Release();
  }
}

TEST_F(AmaApi, NoTraceMeansNoWriterButAUsableRuntime) {
  // Both the load and the writer's registration ask for it.
  sim::fail_call("AMFFactory::GetTrace", amf::AMF_NOT_IMPLEMENTED, 2);
  auto api = NewApi();
  EXPECT_TRUE(api->Initialize());
  EXPECT_FALSE(api->HasTraceWriter());
  EXPECT_EQ(sim::amf_trace_writer_count(), 0u);
}

TEST_F(AmaApi, InitialisingAtOnceOnTwoThreadsLoadsOnce) {
  auto a = NewApi();
  auto b = NewApi();
  bool ok_a = false, ok_b = false;
  std::thread t([&] { ok_a = a->Initialize(); });
  ok_b = b->Initialize();
  t.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
  EXPECT_EQ(sim::amf_init_count(), 1u);
}

// The runtime writes on its own thread; after 10 lines the ring holds lines
// 3 to 10, the next index is 2 and the count 8. A null line is kept empty.
TEST_F(AmaApi, TraceWriterKeepsTheLastEightLines) {
  sim::set_manual_clock(true);
  auto api = NewApi();
  ASSERT_TRUE(api->Initialize());
  ASSERT_TRUE(api->HasTraceWriter());
  sim::write_amf_trace("", true);
  auto entries = api->TraceWriter().Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, L"");
  EXPECT_EQ(entries[0].tick, GetTickCount());  // the manual clock does not move
  for (int i = 2; i <= 10; ++i) sim::write_amf_trace("line " + std::to_string(i));
  entries = api->TraceWriter().Entries();
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries.front().message, L"line 3");
  EXPECT_EQ(entries.back().message, L"line 10");
  EXPECT_EQ(api->TraceWriter().NextIndex(), 2u);
  EXPECT_EQ(api->TraceWriter().Count(), 8u);
}

}  // namespace ama_api_test
