// Object pools with test-only item types. Static acquirers are released from
// a second thread; the platform's watchdog fails a wait that never ends.
#include <atomic>
#include <thread>
#include <vector>

#include "DesktopCapture/Pool.h"
#include "engine_fixture.h"
#include "sim/machine.h"

namespace {

using namespace DesktopCapture;
using PoolTest = Engine;

std::atomic<int> g_live_items{0};
std::atomic<int> g_creations_left{-1};  // -1: creation never fails

class CTestItem : public CPoolItemT<CTestItem>, public IUnknown {
 public:
  static HRESULT CreateInstance(CComObject<CTestItem> **out) {
    if (g_creations_left.load() == 0) return E_OUTOFMEMORY;
    if (g_creations_left.load() > 0) --g_creations_left;
    return CPoolItemT<CTestItem>::CreateInstance(out);
  }
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return QueryInterfaceUnknownOnly(static_cast<IUnknown *>(this), iid, out);
  }
  void ResetPoolItem() {
    ++resets;
    value = 0;
  }

  std::atomic<int> resets{0};
  int value = 0;

 protected:
  CTestItem() { ++g_live_items; }
  ~CTestItem() { --g_live_items; }
};

template <typename Strategy>
using PoolOf = CPoolT<CTestItem, Strategy>;
template <typename Strategy>
using TestPool = CComObject<PoolOf<Strategy>>;
using DynamicPool = PoolOf<CDynamicPoolStrategy>;
using Item = CComPtr<CComObject<CTestItem>>;

template <typename Strategy>
CComPtr<TestPool<Strategy>> NewPool(std::size_t count) {
  TestPool<Strategy> *raw = nullptr;
  EXPECT_EQ(PoolOf<Strategy>::CreateInstance(&raw), S_OK);
  CComPtr<TestPool<Strategy>> pool(raw);
  pool->Initialize(count);
  return pool;
}

// Waits (yielding, a safety net of a few seconds) until `n` acquirers wait.
template <typename Pool>
bool AwaitWaiting(Pool &pool, LONG n) {
  for (int i = 0; i < 5'000'000 && pool->WaitingCount() != n; ++i) std::this_thread::yield();
  return pool->WaitingCount() == n;
}

class PoolFixture : public PoolTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(g_live_items.load(), 0);
    g_creations_left = -1;
    PoolTest::TearDown();
  }
};

TEST_F(PoolFixture, DynamicPoolHandsOutTheEarliestFreeItemAndGrowsByOne) {
  auto pool = NewPool<CDynamicPoolStrategy>(2);
  EXPECT_EQ(pool->ItemCount(), 2u);
  EXPECT_EQ(pool->GrowBy(), 2);
  CAtlArray<Item> items;
  pool->CopyItems(items);
  ASSERT_EQ(items.GetCount(), 2u);

  Item a, b, c;
  ASSERT_TRUE(pool->Acquire(a));
  EXPECT_EQ(a.p, items[0].p);
  ASSERT_TRUE(pool->Acquire(b));
  EXPECT_EQ(b.p, items[1].p);
  // None free: one new item, appended and handed out in use.
  ASSERT_TRUE(pool->Acquire(c));
  EXPECT_EQ(pool->ItemCount(), 3u);
  EXPECT_TRUE(c->InUse());

  // Releasing the last user resets the item and frees it; the next acquirer
  // gets it without anything being made.
  a->value = 7;
  a.Release();
  EXPECT_EQ(items[0]->resets.load(), 0);  // the copy still holds it
  items.RemoveAll();                       // the copies go back the same way
  EXPECT_EQ(g_live_items.load(), 3);
  Item again;
  ASSERT_TRUE(pool->Acquire(again));
  EXPECT_EQ(again->resets.load(), 1);
  EXPECT_EQ(again->value, 0);
  EXPECT_EQ(pool->ItemCount(), 3u);
  EXPECT_EQ(pool->WaitingCount(), 0);
  // A dynamic pool sets no event when nobody waits.
  again.Release();
  EXPECT_EQ(WaitForSingleObject(pool->ItemReturnedEvent(), 0), WAIT_TIMEOUT);

  b.Release();
  c.Release();
  pool->ReleaseItemResources();
}

TEST_F(PoolFixture, ConcurrentDynamicAcquirersEachMakeTheirOwnItem) {
  auto pool = NewPool<CDynamicPoolStrategy>(1);
  Item held;
  ASSERT_TRUE(pool->Acquire(held));
  constexpr int kThreads = 4;
  std::vector<Item> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { EXPECT_TRUE(pool->Acquire(got[static_cast<std::size_t>(i)])); });
  for (auto &t : threads) t.join();
  EXPECT_EQ(pool->ItemCount(), 1u + kThreads);
  for (int i = 0; i < kThreads; ++i) {
    for (int j = i + 1; j < kThreads; ++j) EXPECT_NE(got[static_cast<std::size_t>(i)].p, got[static_cast<std::size_t>(j)].p);
  }
  EXPECT_EQ(pool->WaitingCount(), 0);
  got.clear();
  held.Release();
  pool->ReleaseItemResources();
}

TEST_F(PoolFixture, ReleaseItemResourcesLeavesHeldItemsToTheirUsers) {
  auto pool = NewPool<CDynamicPoolStrategy>(3);
  Item held;
  ASSERT_TRUE(pool->Acquire(held));
  pool->ReleaseItemResources();
  EXPECT_EQ(pool->ItemCount(), 0u);
  EXPECT_EQ(g_live_items.load(), 1);
  // Detached: the last user's release destroys it without a reset.
  CComObject<CTestItem> *raw = held.p;
  EXPECT_EQ(raw->resets.load(), 0);
  held.Release();
  EXPECT_EQ(g_live_items.load(), 0);
  // Again on the empty pool: nothing to do.
  pool->ReleaseItemResources();
  // The pool keeps working: it grows from nothing.
  Item fresh;
  ASSERT_TRUE(pool->Acquire(fresh));
  fresh.Release();
  pool->ReleaseItemResources();
}

TEST_F(PoolFixture, StaticAcquirerWaitsForAReturn) {
  auto pool = NewPool<CStaticPoolStrategy>(1);
  Item held;
  ASSERT_TRUE(pool->Acquire(held));
  Item none;
  EXPECT_FALSE(pool->TryAcquire(none));
  CComObject<CTestItem> *expected = held.p;
  Item got;
  std::thread waiter([&] { EXPECT_TRUE(pool->Acquire(got)); });
  ASSERT_TRUE(AwaitWaiting(pool, 1));
  held.Release();
  waiter.join();
  EXPECT_EQ(got.p, expected);
  EXPECT_EQ(pool->ItemCount(), 1u);
  EXPECT_EQ(pool->WaitingCount(), 0);
  got.Release();
  pool->ReleaseItemResources();
}

TEST_F(PoolFixture, EveryReturnReleasesAWaiterOfAStaticPool) {
  // Two waiters, two returns in a row: the auto-reset event coalesces the
  // two sets, so the first waiter woken passes the wake on.
  auto pool = NewPool<CStaticPoolStrategy>(2);
  Item first, second;
  ASSERT_TRUE(pool->Acquire(first));
  ASSERT_TRUE(pool->Acquire(second));
  std::vector<Item> got(2);
  std::thread a([&] { EXPECT_TRUE(pool->Acquire(got[0])); });
  std::thread b([&] { EXPECT_TRUE(pool->Acquire(got[1])); });
  ASSERT_TRUE(AwaitWaiting(pool, 2));
  first.Release();
  second.Release();
  a.join();
  b.join();
  EXPECT_NE(got[0].p, got[1].p);
  EXPECT_EQ(pool->WaitingCount(), 0);
  got.clear();
  pool->ReleaseItemResources();
}

TEST_F(PoolFixture, FailedStaticWaitGivesFalse) {
  auto pool = NewPool<CStaticPoolStrategy>(1);
  Item held, out;
  ASSERT_TRUE(pool->Acquire(held));
  sim::fail_call("WaitForSingleObject", ERROR_INVALID_HANDLE);
  EXPECT_FALSE(pool->Acquire(out));
  EXPECT_EQ(out.p, nullptr);
  EXPECT_EQ(pool->WaitingCount(), 0);
  held.Release();
  pool->ReleaseItemResources();
}

TEST_F(PoolFixture, SetEventPoolSignalsEveryReturn) {
  auto pool = NewPool<CSetEventStaticPoolStrategy>(1);
  Item held, none;
  ASSERT_TRUE(pool->TryAcquire(held));
  EXPECT_FALSE(pool->TryAcquire(none));
  EXPECT_EQ(WaitForSingleObject(pool->ItemReturnedEvent(), 0), WAIT_TIMEOUT);
  held.Release();
  // Nobody waits, yet the event is set for the owner to wait on.
  EXPECT_EQ(WaitForSingleObject(pool->ItemReturnedEvent(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(pool->TryAcquire(held));
  held.Release();
  pool->ReleaseItemResources();
}

TEST_F(PoolFixture, InitializeFailures) {
  {
    sim::fail_call("CreateEventW", ERROR_NOT_ENOUGH_MEMORY);
    TestPool<CDynamicPoolStrategy> *raw = nullptr;
    ASSERT_EQ(DynamicPool::CreateInstance(&raw), S_OK);
    CComPtr<TestPool<CDynamicPoolStrategy>> pool(raw);
    try {
      pool->Initialize(4);
      ADD_FAILURE() << "no exception";
    } catch (const CAtlException &error) {
      EXPECT_EQ(error.m_hr, HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
    }
    EXPECT_EQ(pool->ItemCount(), 0u);
  }
  {
    // The third item cannot be made: the two made so far stay.
    g_creations_left = 2;
    TestPool<CDynamicPoolStrategy> *raw = nullptr;
    ASSERT_EQ(DynamicPool::CreateInstance(&raw), S_OK);
    CComPtr<TestPool<CDynamicPoolStrategy>> pool(raw);
    try {
      pool->Initialize(4);
      ADD_FAILURE() << "no exception";
    } catch (const CAtlException &error) {
      EXPECT_EQ(error.m_hr, E_OUTOFMEMORY);
    }
    EXPECT_EQ(pool->ItemCount(), 2u);
    // A dynamic acquirer that cannot make an item throws; none joins.
    Item a, b, c;
    ASSERT_TRUE(pool->Acquire(a));
    ASSERT_TRUE(pool->Acquire(b));
    EXPECT_THROW(pool->Acquire(c), CAtlException);
    EXPECT_EQ(pool->ItemCount(), 2u);
    a.Release();
    b.Release();
    pool->ReleaseItemResources();
  }
  EXPECT_EQ(DynamicPool::CreateInstance(nullptr), E_POINTER);
}

TEST_F(PoolFixture, QueryInterfaceUnknownOnly) {
  auto pool = NewPool<CDynamicPoolStrategy>(0);
  IUnknown *unknown = static_cast<IUnknown *>(static_cast<IPool *>(pool.p));
  void *out = reinterpret_cast<void *>(1);
  EXPECT_EQ(QueryInterfaceUnknownOnly(nullptr, IID_IUnknown, &out), E_INVALIDARG);
  EXPECT_EQ(QueryInterfaceUnknownOnly(unknown, IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(unknown->QueryInterface(IDispatch::iid, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(unknown->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, unknown);
  unknown->Release();
  pool->ReleaseItemResources();
}

}  // namespace
