// The loopback's time line: packets placed by device position, marked gaps,
// drift that resynchronises behind silence, and when silence is due.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "DesktopCapture/LoopbackSampleTiming.h"

using DesktopCapture::CLoopbackTimestampTracker;
using Decision = CLoopbackTimestampTracker::Decision;

namespace {

struct Packet {
  bool mark;
  UINT64 position;
  LONGLONG capture;
  UINT32 frames;
  LONGLONG now;
  ULONGLONG tick;
};
struct Outcome {
  Decision decision;
  LONGLONG time;  // checked for accepted packets
  LONGLONG duration;
  bool mark;
};

CLoopbackTimestampTracker Tracker(UINT32 rate = 48000, LONGLONG now = 0) {
  CLoopbackTimestampTracker t;
  t.Reset(rate, 10'000'000);
  t.SetPeriod(100'000, now);
  return t;
}

void Expect(CLoopbackTimestampTracker &t, const Packet &p, const Outcome &o, int line) {
  bool mark = p.mark;
  const Decision d = t.UpdateTimestamps(mark, p.position, p.capture, p.frames, p.now, p.tick);
  EXPECT_EQ(d, o.decision) << "line " << line;
  if (d == Decision::kAccept) {
    EXPECT_EQ(t.LastSampleTime(), o.time) << "line " << line;
    EXPECT_EQ(t.LastDuration(), o.duration) << "line " << line;
    EXPECT_EQ(mark, o.mark) << "line " << line;
  }
}

TEST(LoopbackTimeLine, PacketsFollowTheDevicePositionWhateverTheirArrival) {
  struct Case {
    UINT32 rate;
    std::vector<std::pair<Packet, Outcome>> packets;
    int line;
  };
  const Case cases[] = {
      {48000,
       {{{true, 0, 1'000, 480, 6'000, 10}, {Decision::kAccept, 0, 100'000, true}},
        {{false, 480, 101'500, 480, 130'000, 20}, {Decision::kAccept, 100'000, 100'000, false}},
        {{false, 960, 199'000, 480, 204'000, 30}, {Decision::kAccept, 200'000, 100'000, false}}},
       __LINE__},
      // The time line starts wherever the device position stands.
      {48000,
       {{{true, 96'000, 0, 480, 0, 0}, {Decision::kAccept, 0, 100'000, true}},
        {{false, 96'480, 100'000, 1, 100'000, 0}, {Decision::kAccept, 100'000, 208, false}}},
       __LINE__},
      {44100, {{{true, 0, 0, 441, 0, 0}, {Decision::kAccept, 0, 100'000, true}}}, __LINE__},
      // A first packet without the mark starts the time line all the same.
      {48000,
       {{{false, 4'800, 0, 480, 0, 0}, {Decision::kAccept, 0, 100'000, false}},
        {{false, 5'280, 100'000, 480, 100'000, 0}, {Decision::kAccept, 100'000, 100'000, false}}},
       __LINE__},
  };
  for (const Case &c : cases) {
    CLoopbackTimestampTracker t = Tracker(c.rate);
    for (const auto &[packet, outcome] : c.packets) Expect(t, packet, outcome, c.line);
  }
}

TEST(LoopbackTimeLine, AMarkedPacketKeepsItsGapOnlyFrom4MsPastTheDuration) {
  struct Case {
    LONGLONG capture;
    LONGLONG time;
  };
  // The previous packet: time 0, duration 100,000, captured at 0.
  const Case cases[] = {{140'000, 140'000}, {139'999, 100'000}, {100'000, 100'000}};
  for (const Case &c : cases) {
    CLoopbackTimestampTracker t = Tracker();
    Expect(t, {true, 0, 0, 480, 0, 0}, {Decision::kAccept, 0, 100'000, true}, __LINE__);
    // The device position jumped far: the capture time decides.
    Expect(t, {true, 50'000, c.capture, 480, c.capture, 0}, {Decision::kAccept, c.time, 100'000, true},
           static_cast<int>(c.capture));
  }
}

TEST(LoopbackTimeLine, ASecondOfDriftResynchronisesBehindSilence) {
  CLoopbackTimestampTracker t = Tracker();
  Expect(t, {true, 0, 0, 480, 0, 1'000}, {Decision::kAccept, 0, 100'000, true}, __LINE__);
  Expect(t, {false, 480, 100'000, 480, 10'099'999, 1'000}, {Decision::kAccept, 100'000, 100'000, false}, __LINE__);
  // The counter ran a full second ahead of the capture times: dropped, and
  // the time line restarts from the elapsed wall time (1,010 ms) plus 25 ms.
  const LONGLONG now = 10'200'000;
  Expect(t, {false, 960, 200'000, 480, now, 2'010}, {Decision::kDrop, 0, 0, false}, __LINE__);
  EXPECT_EQ(t.LastDuration(), 0);

  EXPECT_FALSE(t.ComposeSilence(now + 199'999));
  const auto silence = t.ComposeSilence(now + 200'000);
  ASSERT_TRUE(silence);
  EXPECT_EQ(silence->time, 10'350'000);
  EXPECT_EQ(silence->duration, 100'000);
  EXPECT_FALSE(silence->discontinuity);

  // Late packets (before the end of the silence sent) are dropped; the first
  // that fits carries the mark. Time: capture - last now + resync.
  Expect(t, {false, 1'440, 10'200'000, 480, 10'205'000, 2'020}, {Decision::kDrop, 0, 0, false}, __LINE__);
  Expect(t, {false, 1'920, 10'300'000, 480, 10'305'000, 2'030}, {Decision::kAccept, 10'450'000, 100'000, true},
         __LINE__);
  Expect(t, {false, 2'400, 10'400'000, 480, 10'405'000, 2'040}, {Decision::kAccept, 10'550'000, 100'000, false},
         __LINE__);
}

TEST(LoopbackTimeLine, SilenceOnlyAfterTwoDryPeriods) {
  CLoopbackTimestampTracker t = Tracker(48000, 1'000);
  EXPECT_FALSE(t.ComposeSilence(200'999));
  auto first = t.ComposeSilence(201'000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->time, 0);
  EXPECT_EQ(first->duration, 100'000);
  EXPECT_TRUE(first->discontinuity);
  // Each silent sample moves the dry count on by one period.
  EXPECT_FALSE(t.ComposeSilence(201'000));
  auto second = t.ComposeSilence(301'000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->time, 100'000);
  EXPECT_FALSE(second->discontinuity);

  // After a packet, silence continues the time line after it.
  CLoopbackTimestampTracker u = Tracker();
  Expect(u, {true, 0, 0, 480, 50'000, 0}, {Decision::kAccept, 0, 100'000, true}, __LINE__);
  EXPECT_FALSE(u.ComposeSilence(249'999));
  const auto after = u.ComposeSilence(250'000);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->time, 100'000);
  EXPECT_FALSE(after->discontinuity);
}

TEST(LoopbackTimeLine, APeriodNeverReadCountsAsTheUsualOne) {
  CLoopbackTimestampTracker t;
  t.Reset(48000, 10'000'000);
  t.SetPeriod(0, 0);
  EXPECT_EQ(t.Period(), 100'000);
  EXPECT_FALSE(t.ComposeSilence(199'999));
  EXPECT_TRUE(t.ComposeSilence(200'000));
  EXPECT_EQ(CLoopbackTimestampTracker::SilenceBytes(100'000, 48000, 8), 3840u);
  EXPECT_EQ(CLoopbackTimestampTracker::SilenceBytes(100'000, 44100, 4), 1764u);
  // A counter at another frequency is read in 100-ns units.
  CLoopbackTimestampTracker slow;
  slow.Reset(48000, 3'000'000);
  EXPECT_EQ(slow.Now(3'000'000), 10'000'000);
}

}  // namespace
