/*
 * Tests the library's setup calls, its logging, its random helpers, its thread wrappers and its
 * replaceable clock. Much of what they touch is process-wide: the init state, the allocator pair,
 * the log level and handler, and the clock. A test that changes one of these therefore sets it
 * back before it ends, or first brings it to a known state. Log output is read through LogCapture,
 * and the thread tests order their steps with a mutex, a flag and join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "alloc.h"
#include "clock.h"
#include "test_support.h"
#include "threading.h"

TEST(Setup, InitTwiceTermInitAgain) {
  tovrinTerm();
  tovrinTerm();  // not initialised: nothing happens
  LogCapture log;
  tovrinSetLogLevel(TOVRIN_LOG_DEBUG);
  EXPECT_EQ(tovrinInit(), 0);
  EXPECT_EQ(tovrinInit(), 1);
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().first, TOVRIN_LOG_ERROR);
  // The line number between these two parts is left unchecked, so edits to tovrin.cpp do not break
  // the test.
  EXPECT_TRUE(lines.back().second.starts_with("tovrin.cpp:"));
  EXPECT_TRUE(lines.back().second.ends_with(": Called tovrinInit() more than once"));
  // One call is enough although tovrinInit ran twice: the refused call is not counted, so the next
  // tovrinInit returns 0 again.
  tovrinTerm();
  EXPECT_EQ(tovrinInit(), 0);
  tovrinTerm();
}

TEST(Setup, InitReplacesAnEarlierAllocatorPair) {
  // Counts this thread's allocations only: the library's own threads allocate too.
  static std::atomic<int> calls{0};
  // Static, like calls, because a lambda must capture nothing to convert to the plain function
  // pointer the allocator hook takes.
  static std::thread::id owner;
  owner = std::this_thread::get_id();
  auto counting_alloc = +[](size_t n) -> void * {
    if (std::this_thread::get_id() == owner) calls++;
    return std::malloc(n);
  };
  tovrinTerm();
  tovrinDebugMemory(counting_alloc, std::free);
  ASSERT_EQ(tovrinInit(), 0);
  // Read after tovrinInit, so anything counted before the heap was put back does not matter.
  int before = calls;
  tovrinConnectionState(nullptr);
  tovrin_free(tovrin_alloc(16));
  EXPECT_EQ(calls, before);  // tovrinInit put the standard heap back
  // A null free function does not stop the allocator from being installed: the next allocation
  // raises the count by one.
  tovrinDebugMemory(counting_alloc, nullptr);
  void *p = tovrin_alloc(16);
  EXPECT_EQ(calls, before + 1);
  EXPECT_EQ(*static_cast<uint8_t *>(p), 0);  // zero-filled
  tovrin_free(p);
  tovrinDebugMemory(nullptr, nullptr);
  tovrinTerm();
}

// One row: the file and line handed to tovrin_log, and the whole text expected. A line of -1
// leaves the number out, while an empty file name still keeps the colon before the number.
struct LogCase {
  const char *file;
  int line;
  const char *expected;
};

TEST(Log, PrefixTable) {
  LogCapture log;
  tovrinSetLogLevel(0);
  const LogCase cases[] = {
      {"/src/tovrin/tovrin.cpp", 12, "tovrin.cpp:12: hello"},
      {"C:\\src\\tovrin\\agent.c", 7, "agent.c:7: hello"},
      {"C:\\a/b\\c.c", 3, "b\\c.c:3: hello"},  // cut after the last forward slash
      {"plain.c", -1, "plain.c: hello"},
      {"", 5, ":5: hello"},
  };
  for (const LogCase &c : cases) {
    log.clear();
    tovrin_log(TOVRIN_LOG_INFO, c.file, c.line, "%s", "hello");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.file;
    EXPECT_EQ(lines[0].second, c.expected);
    EXPECT_EQ(lines[0].first, TOVRIN_LOG_INFO);
  }
  tovrinSetLogLevel(TOVRIN_LOG_DEBUG);
}

TEST(Log, LevelFilterHandlerAndCap) {
  LogCapture log;
  tovrinSetLogLevel(TOVRIN_LOG_DEBUG);
  TLOG(TRACE, "dropped");
  TLOG(DEBUG, "kept");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].second.ends_with(": kept"));

  // Longer than the log's limit: prefix and text are cut together to 4095 characters, which with
  // the NUL make 4096 bytes.
  std::string big(5000, 'x');
  log.clear();
  TLOG(ERROR, "%s", big.c_str());
  lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second.size(), 4095u);  // prefix included, then the NUL

  tovrinSetLogLevel(TOVRIN_LOG_NONE);
  log.clear();
  TLOG(CRITICAL, "nothing");
  EXPECT_TRUE(log.lines().empty());
  // Without this the filter would drop the ERROR below, and the missing handler would never be
  // reached.
  tovrinSetLogLevel(TOVRIN_LOG_DEBUG);

  tovrinSetLogHandler(nullptr);
  TLOG(ERROR, "nobody listens");  // no handler: nothing to call
}

TEST(Log, LevelNames) {
  EXPECT_STREQ(tovrinGetLogLevelName(-3), "TRACE");
  EXPECT_STREQ(tovrinGetLogLevelName(1), "DEBUG");
  EXPECT_STREQ(tovrinGetLogLevelName(5), "CRITICAL");
  EXPECT_STREQ(tovrinGetLogLevelName(6), "NONE");
  EXPECT_STREQ(tovrinGetLogLevelName(100), "NONE");
}

TEST(Random, StringsAndValues) {
  const char alphabet[] = "ab";
  // Room for eight characters and the terminator; the '#' fill shows which bytes were written.
  char out[9];
  std::memset(out, '#', sizeof(out));
  tovrinRandomString(alphabet, 2, out, 9);
  EXPECT_EQ(std::strlen(out), 8u);
  for (int i = 0; i < 8; i++) EXPECT_TRUE(out[i] == 'a' || out[i] == 'b');

  // A size of 1 leaves room for the terminator alone, so the second byte must stay as it was.
  char one[2] = {'#', '#'};
  tovrinRandomString(alphabet, 2, one, 1);
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(one[1], '#');
  // An empty alphabet or a zero size writes nothing, not even a terminator.
  char none[2] = {'#', '#'};
  tovrinRandomString(alphabet, 0, none, 2);
  tovrinRandomString(alphabet, 2, none, 0);
  EXPECT_EQ(none[0], '#');

  uint8_t buf[32] = {0};
  EXPECT_EQ(tovrinRand(buf, sizeof(buf)), buf);
  // Two draws of 64 random bits agree with odds of 2^-64.
  EXPECT_NE(tovrinRand64(), tovrinRand64());
}

TEST(Threads, ExitCodeReachesTheJoiner) {
  tovrin::thrd_t t;
  ASSERT_EQ(tovrin::thrd_create(&t, [](void *) { return 7; }, nullptr), tovrin::THRD_SUCCESS);
  int code = 0;
  EXPECT_EQ(tovrin::thrd_join(t, &code), tovrin::THRD_SUCCESS);
  EXPECT_EQ(code, 7);
}

TEST(Threads, TimedWaitTimesOutWithTheMutexHeldAgain) {
  tovrin::Cond c;
  tovrin::Mutex m(false);
  m.lock();
  EXPECT_EQ(tovrin::cnd_timedwait(&c, &m, 5), tovrin::THRD_TIMEDOUT);
  // Held again: another thread cannot take it until we unlock.
  std::atomic<bool> taken{false};
  std::thread other([&] {
    m.lock();
    taken = true;
    m.unlock();
  });
  // Gives the other thread time to try the lock. If it starts late, taken is still false, so a
  // slow machine cannot fail the check.
  tovrin::thrd_sleep(20);
  EXPECT_FALSE(taken.load());
  m.unlock();
  other.join();
  EXPECT_TRUE(taken.load());
}

TEST(Threads, SignalBeforeTheWaitIsNotLostWhenTheWaitTestsItsFlag) {
  tovrin::Cond c;
  tovrin::Mutex m(true);
  bool flag = false;
  std::thread signaller([&] {
    std::lock_guard g(m);
    flag = true;
    tovrin::cnd_signal(&c);  // may come before anyone waits
  });
  // Joining first makes sure the signal was sent with nobody waiting; only the flag can then end
  // the wait.
  signaller.join();
  std::lock_guard g(m);
  EXPECT_TRUE(tovrin::cnd_wait_for(&c, &m, 10000, [&] { return flag; }));
}

TEST(Threads, SignalWakesAWaiter) {
  tovrin::Cond c;
  tovrin::Mutex m(false);
  bool flag = false;
  // Locked before the thread starts, so the flag cannot be set until the wait below lets go of the
  // mutex.
  m.lock();
  std::thread signaller([&] {
    m.lock();
    flag = true;
    tovrin::cnd_signal(&c);
    m.unlock();
  });
  EXPECT_TRUE(tovrin::cnd_wait_for(&c, &m, 10000, [&] { return flag; }));
  m.unlock();
  signaller.join();
}

TEST(Clock, IsMonotonicMillisecondsAndReplaceable) {
  double a = tovrin_now_ms();
  tovrin::thrd_sleep(15);
  double b = tovrin_now_ms();
  EXPECT_GE(b - a, 14.0);  // a processor-time clock would barely move while we sleep
  tovrin_set_clock([] { return 1234.0; });
  EXPECT_EQ(tovrin_now_ms(), 1234.0);
  // Null brings the real clock back, which must not have fallen behind the earlier reading.
  tovrin_set_clock(nullptr);
  EXPECT_GE(tovrin_now_ms(), b);
}
