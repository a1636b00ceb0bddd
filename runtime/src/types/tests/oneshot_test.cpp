// The one-shot queue that carries answers between tasks.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "types/oneshot.hpp"

using namespace zp;

TEST(OneShot, ValueArrivesAcrossThreads) {
  auto [tx, rx] = oneshot::channel<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("accepted")); });
  // Holds whether the send comes before or after the wait, because wait() tests the settled flag
  // under the lock.
  EXPECT_EQ(rx.wait(), "accepted");
  sender.join();
}

TEST(OneShot, DroppedSenderMeansNoAnswer) {
  auto [tx, rx] = oneshot::channel<int>();
  // An unsettled queue also reads as nothing here; only wait() tells that the sender has gone.
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.wait(), std::nullopt);
}

TEST(OneShot, SendingToAGoneReceiverFails) {
  auto [tx, rx] = oneshot::channel<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, ASenderIsUsedOnce) {
  auto [tx, rx] = oneshot::channel<int>();
  EXPECT_TRUE(tx.send(1));
  // The first send took the sender's state pointer, so this one is refused without touching the
  // stored 1.
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.wait(), 1);
}

TEST(OneShot, CallbackRunsOnceWhenSettled) {
  auto [tx, rx] = oneshot::channel<int>();
  int calls = 0;
  std::optional<int> got;
  rx.on_ready([&](std::optional<int> v) {
    ++calls;
    got = v;
  });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(tx.send(7));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, 7);

  auto [tx2, rx2] = oneshot::channel<int>();
  { auto gone = std::move(tx2); }
  // Already settled, so the callback runs inside on_ready on this thread and calls goes from 1 to
  // 2.
  rx2.on_ready([&](std::optional<int> v) {
    ++calls;
    got = v;
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(got, std::nullopt);
}
