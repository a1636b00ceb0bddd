// SCTP data channels between two of our connections whose associations are
// joined by a conduit in the test: every SCTP packet one side writes is
// handed to the other side's input by a pump thread (as DTLS would carry it).
#include <gtest/gtest.h>
#include <usrsctp.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "connection.h"
#include "sctp.h"
#include "channel_recorder.h"
#include "test_support.h"
#include "tovrin.h"
#include "usrsctp_archive.h"

namespace {

using namespace std::chrono_literals;
using sctp_test::ChannelLog;
using sctp_test::ChannelRecorder;
using sctp_test::kSafety;
using sctp_test::pattern;

int channel_id(tovrin_channel_t *ch) {
  std::lock_guard g(ch->state_lock);
  return ch->id;
}

// One direction of the conduit: packets queued by the writer's output
// callback, delivered by a thread of its own (usrsctp must not be re-entered
// from its output callback). Packets the receiver is not ready for stay.
class Pipe {
 public:
  explicit Pipe(tovrin_sctp_t *to) : to_(to) {}
  ~Pipe() { stop(); }
  static int output(void *self, const uint8_t *data, size_t length) {
    auto *p = static_cast<Pipe *>(self);
    std::lock_guard g(p->lock_);
    // Only first sendings of DATA are lost by `discard`: resends, SACKs and
    // heartbeats pass, so the losses do not depend on how many packets a run
    // happens to send.
    const uint32_t tsn = first_tsn(data, length);
    const bool resend = tsn != 0 && !p->seen_.insert(tsn).second;
    if (tsn != 0 && !resend && p->passed_++ >= p->discard_from_ && p->discarded_first_ < p->discard_count_) {
      p->discarded_first_++;
      p->discarded_++;
      if (p->lost_tsn_ == 0) p->lost_tsn_ = tsn;
      return 0;  // lost on the way
    }
    // Its resends lost too, `resend_losses` times.
    if (resend && tsn == p->lost_tsn_ && p->resend_losses_ > 0) {
      p->resend_losses_--;
      p->discarded_++;
      return 0;
    }
    p->queue_.emplace_back(data, data + length);
    p->cond_.notify_all();
    return 0;
  }
  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    {
      std::lock_guard g(lock_);
      stop_ = true;
      cond_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  // Loses the first sendings of `count` DATA packets after the next `after`.
  void discard(size_t after, size_t count) {
    std::lock_guard g(lock_);
    discard_from_ = passed_ + after;
    discard_count_ = count;
    discarded_first_ = 0;
    discarded_ = 0;
  }
  // Also loses the next `n` packets that resend the first DATA chunk lost.
  void lose_resends(int n) {
    std::lock_guard g(lock_);
    resend_losses_ = n;
  }
  // The TSN of the packet's first DATA chunk (after the 12-byte common
  // header, chunks of type 0 carry the TSN at offset 4); 0 without one.
  static uint32_t first_tsn(const uint8_t *data, size_t length) {
    for (size_t at = 12; at + 8 <= length;) {
      const size_t chunk = (static_cast<size_t>(data[at + 2]) << 8) | data[at + 3];
      if (data[at] == 0)
        return (static_cast<uint32_t>(data[at + 4]) << 24) | (static_cast<uint32_t>(data[at + 5]) << 16) |
               (static_cast<uint32_t>(data[at + 6]) << 8) | data[at + 7];
      if (chunk < 4) break;
      at += (chunk + 3) & ~size_t{3};
    }
    return 0;
  }
  size_t discarded() {
    std::lock_guard g(lock_);
    return discarded_;
  }
  void pause(bool paused) {
    std::lock_guard g(lock_);
    paused_ = paused;
    cond_.notify_all();
  }

 private:
  void run() {
    std::unique_lock g(lock_);
    while (!stop_) {
      if (paused_ || queue_.empty()) {
        cond_.wait_for(g, 50ms);  // also retries a packet the receiver was not ready for
        continue;
      }
      std::vector<uint8_t> packet = std::move(queue_.front());
      queue_.pop_front();
      g.unlock();
      int rc = sctp_input(to_, packet.data(), packet.size());
      g.lock();
      if (rc != 0) queue_.push_front(std::move(packet));
    }
  }
  tovrin_sctp_t *to_;
  std::mutex lock_;
  std::condition_variable cond_;
  std::deque<std::vector<uint8_t>> queue_;
  bool paused_ = false;
  bool stop_ = false;
  size_t passed_ = 0;
  size_t discard_from_ = SIZE_MAX;
  size_t discard_count_ = 0;
  size_t discarded_ = 0;
  size_t discarded_first_ = 0;
  std::set<uint32_t> seen_;  // TSNs sent before
  uint32_t lost_tsn_ = 0;
  int resend_losses_ = 0;
  std::thread thread_;
};

// One of our WebRTC connections, its channels' events recorded.
class Side {
 public:
  Side()
      : connection(tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_WEBRTC)),
        recorder(std::make_unique<ChannelRecorder>(connection)) {}
  ~Side() { close(); }
  void close() {
    if (connection) tovrinCloseConnection(connection);
    connection = nullptr;
  }
  tovrin_sctp_t *sctp() const { return connection->sctp; }
  tovrin_channel_t *create(const char *name, uint8_t reliable = 1, uint8_t ordered = 1, uint8_t rtx = 0) {
    return recorder->create(name, reliable, ordered, rtx);
  }
  ChannelLog &log(tovrin_channel_t *ch) { return recorder->log(ch); }
  tovrin_channel_t *remote(const std::string &name) { return recorder->remote(name); }
  int remote_count() { return recorder->remote_count(); }
  bool wait_open(tovrin_channel_t *ch) { return recorder->wait_open(ch); }

  tovrin_connection_t *connection;
  std::unique_ptr<ChannelRecorder> recorder;
};

// Two sides, a the DTLS client (even stream ids) and b the server (odd).
class SctpPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib.rc, 0);
    ASSERT_TRUE(a.connection && b.connection);
    to_b = std::make_unique<Pipe>(b.sctp());
    to_a = std::make_unique<Pipe>(a.sctp());
    a.sctp()->output = &Pipe::output;
    a.sctp()->output_context = to_b.get();
    b.sctp()->output = &Pipe::output;
    b.sctp()->output_context = to_a.get();
    a.sctp()->dtls_client = 1;
    b.sctp()->dtls_client = 0;
    a.sctp()->remote_max_message = TOVRIN_SCTP_MAX_MESSAGE;
    b.sctp()->remote_max_message = TOVRIN_SCTP_MAX_MESSAGE;
  }
  // The association up on both sides; the connections count as connected
  // (DTLS's part, which these tests leave out).
  void connect() {
    tovrin_set_connection_state(a.connection, TOVRIN_CONNECTION_CONNECTED);
    tovrin_set_connection_state(b.connection, TOVRIN_CONNECTION_CONNECTED);
    ASSERT_EQ(sctp_start(a.sctp()), 0);
    ASSERT_EQ(sctp_start(b.sctp()), 0);
    to_a->start();
    to_b->start();
    ASSERT_TRUE(sctp_wait_up(a.sctp(), 30000, nullptr));
    ASSERT_TRUE(sctp_wait_up(b.sctp(), 30000, nullptr));
  }
  void TearDown() override {
    // The pumps first: closing a side then reaches nothing that is gone.
    if (to_a) to_a->stop();
    if (to_b) to_b->stop();
    a.close();
    b.close();
  }
  // A channel "bulk" open at both ends, a's buffer capped at `cap` bytes and
  // the path to b paused: a's next sends fill the buffers.
  void open_paused(size_t cap, tovrin_channel_t **ours, tovrin_channel_t **theirs) {
    *ours = a.create("bulk");
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(a.wait_open(*ours));
    *theirs = b.remote("bulk");
    ASSERT_TRUE(b.wait_open(*theirs));
    ASSERT_EQ(tovrinConnectionSetBufferLimit(a.connection, cap), 0);
    to_b->pause(true);
  }
  // Raw usrsctp send from a side, as a peer that does not follow our rules would.
  static void raw_send(Side &side, uint16_t stream, uint32_t ppid, const std::vector<uint8_t> &data) {
    struct sctp_sndinfo info;
    std::memset(&info, 0, sizeof(info));
    info.snd_sid = stream;
    info.snd_flags = SCTP_EOR;
    info.snd_ppid = htonl(ppid);
    ASSERT_EQ(usrsctp_sendv(side.sctp()->socket, data.data(), data.size(), nullptr, 0, &info, sizeof(info),
                            SCTP_SENDV_SNDINFO, 0),
              static_cast<ssize_t>(data.size()));
  }
  static std::vector<uint8_t> open_message(uint8_t type, uint16_t label_length, const std::string &label) {
    std::vector<uint8_t> m(12 + label.size());
    m[0] = 3;
    m[1] = type;
    m[8] = static_cast<uint8_t>(label_length >> 8);
    m[9] = static_cast<uint8_t>(label_length);
    for (size_t i = 0; i < label.size(); i++) m[12 + i] = static_cast<uint8_t>(label[i]);
    return m;
  }
  static tovrin_channel_t *in_map(Side &side, uint16_t id) {
    std::lock_guard g(side.connection->channel_lock);
    auto *found = static_cast<tovrin_channel_t **>(hashmapFind(&side.connection->channels, &id));
    if (!found) return nullptr;
    tovrin_channel_t *ch;
    std::memcpy(&ch, found, sizeof(ch));
    return ch;
  }

  // A "bulk" channel open at both ends; after `lose` has set up the losses
  // on the path to b, 100 messages of 16 KiB (about 14 DATA packets each,
  // some 1,400 in all) must all reach b.
  void every_bulk_message_arrives_despite(const std::function<void()> &lose, size_t least_lost) {
    tovrin_channel_t *ch = a.create("bulk");
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(a.wait_open(ch));
    tovrin_channel_t *peer = b.remote("bulk");
    ASSERT_TRUE(b.wait_open(peer));
    constexpr int kMessages = 100;
    lose();
    for (int i = 0; i < kMessages; i++) {
      std::vector<uint8_t> m = pattern(16384, static_cast<uint8_t>(i + 1));
      ASSERT_EQ(tovrinSend(ch, m.data(), m.size()), 0) << i;
    }
    ChannelLog &log = b.log(peer);
    EXPECT_TRUE(log.wait([&] { return log.messages.size() >= kMessages; }))
        << log.messages.size() << " arrived, " << to_b->discarded() << " packets lost; " << sctp_debug_status(a.sctp());
    EXPECT_GE(to_b->discarded(), least_lost);
  }

  Library lib;
  Side a, b;
  std::unique_ptr<Pipe> to_a, to_b;
};

TEST_F(SctpPair, StreamIdsFollowTheDtlsRoleAndChannelsOpenFromEitherSide) {
  // Made before the association: provisional ids 0, 1 on a and 0 on b.
  tovrin_channel_t *a1 = a.create("a1");
  tovrin_channel_t *a2 = a.create("a2", 0, 0, 3);
  tovrin_channel_t *b1 = b.create("b1");
  EXPECT_EQ(channel_id(a2), 1);
  EXPECT_EQ(channel_id(b1), 0);
  connect();
  ASSERT_TRUE(a.wait_open(a1) && a.wait_open(a2) && b.wait_open(b1));
  // Client even, server odd; the maps re-keyed to match.
  EXPECT_EQ(channel_id(a1), 0);
  EXPECT_EQ(channel_id(a2), 2);
  EXPECT_EQ(channel_id(b1), 1);
  EXPECT_EQ(in_map(a, 0), a1);
  EXPECT_EQ(in_map(a, 2), a2);
  EXPECT_EQ(in_map(b, 1), b1);
  // Made after: our parity at once, and opened at once.
  tovrin_channel_t *a3 = a.create("a3");
  tovrin_channel_t *b2 = b.create("b2");
  ASSERT_TRUE(a.wait_open(a3) && b.wait_open(b2));
  EXPECT_EQ(channel_id(a3), 4);
  EXPECT_EQ(channel_id(b2), 3);

  // Each side sees the other's channels under the same ids, open, with the
  // delivery the OPEN announced: "ordered" 0 goes out as the unordered bit.
  for (auto [side, name, id] : {std::tuple{&b, "a1", 0}, {&b, "a2", 2}, {&b, "a3", 4}, {&a, "b1", 1}, {&a, "b2", 3}}) {
    tovrin_channel_t *ch = side->remote(name);
    ASSERT_NE(ch, nullptr) << name;
    EXPECT_TRUE(side->wait_open(ch)) << name;
    EXPECT_EQ(channel_id(ch), id) << name;
  }
  tovrin_channel_t *b_a2 = b.remote("a2");
  EXPECT_EQ(tovrinChannelIsOrdered(b_a2), 0);
  EXPECT_EQ(tovrinChannelIsReliable(b_a2), 0);
  EXPECT_EQ(*tovrin_channel_setting(b_a2, "reliability_param"), 3);
  EXPECT_EQ(tovrinChannelIsOrdered(b.remote("a1")), 1);
  EXPECT_EQ(tovrinChannelIsReliable(b.remote("a1")), 1);
}

// Messages of 0 bytes, 64 KiB and 1 MiB (beyond usrsctp's partial-delivery
// point, so they arrive in pieces and are put back together), on reliable
// ordered and unreliable unordered channels, both ways.
TEST_F(SctpPair, MessagesArriveIntactBothWays) {
  LogCapture capture;
  tovrin_channel_t *reliable = a.create("reliable");
  // Unreliable with a retransmission limit: nothing is lost on the conduit,
  // and a slow (sanitised) run may still need a retransmission.
  tovrin_channel_t *unreliable = a.create("unreliable", 0, 0, 20);
  connect();
  ASSERT_TRUE(a.wait_open(reliable) && a.wait_open(unreliable));
  const size_t sizes[] = {0, 65536, 1048576};
  struct Way {
    Side *from, *to;
    tovrin_channel_t *ch_from, *ch_to;
  };
  std::vector<Way> ways;
  for (tovrin_channel_t *ch : {reliable, unreliable}) {
    tovrin_channel_t *peer = b.remote(tovrinChannelName(ch));
    ASSERT_TRUE(b.wait_open(peer));
    ways.push_back({&a, &b, ch, peer});
    ways.push_back({&b, &a, peer, ch});
  }
  for (const Way &w : ways) {
    uint8_t seed = 1;
    for (size_t size : sizes) {
      std::vector<uint8_t> m = pattern(size, seed++);
      ASSERT_EQ(tovrinSend(w.ch_from, m.empty() ? reinterpret_cast<const uint8_t *>("") : m.data(), m.size()), 0)
          << tovrinChannelName(w.ch_from) << " " << size;
    }
    ChannelLog &log = w.to->log(w.ch_to);
    ASSERT_TRUE(log.wait([&] { return log.messages.size() >= 3; })) << tovrinChannelName(w.ch_from);
    std::lock_guard g(log.lock);
    // Unordered channels may deliver out of order: compare as a set of sizes.
    std::map<size_t, std::vector<uint8_t>> got;
    for (auto &m : log.messages) got[m.size()] = m;
    seed = 1;
    for (size_t size : sizes) {
      ASSERT_TRUE(got.count(size)) << size;
      EXPECT_TRUE(got[size] == pattern(size, seed)) << tovrinChannelName(w.ch_from) << " " << size;
      seed++;
    }
    EXPECT_TRUE(log.errors.empty());
    log.messages.clear();
  }
  // The 1 MiB messages did come in pieces.
  EXPECT_TRUE(capture.contains("receives a message in pieces"));
}

// The last packets of a burst lost on the way: nothing comes after them to
// report the gap, so only the retransmission timer brings them.
TEST_F(SctpPair, TheLostTailOfABurstIsResent) {
  every_bulk_message_arrives_despite([&] { to_b->discard(1300, 100); }, 1);
}

// One packet lost mid-burst, and its first resends too: the packets after it
// report the gap (a fast retransmission), and the timer must bring the rest.
TEST_F(SctpPair, ALostPacketWhoseResendsAreLostTooStillArrives) {
  every_bulk_message_arrives_despite([&] {
    to_b->discard(700, 1);
    to_b->lose_resends(2);
  }, 2);
}

TEST_F(SctpPair, SendsBeyondTheRemoteMaximumAreRefused) {
  tovrin_channel_t *ch = a.create("limited");
  connect();
  ASSERT_TRUE(a.wait_open(ch));
  a.sctp()->remote_max_message = 65536;  // as a=max-message-size:65536 would set it
  std::vector<uint8_t> m = pattern(65537, 7);
  EXPECT_EQ(tovrinSend(ch, m.data(), m.size()), 1);
  EXPECT_EQ(tovrinSend(ch, m.data(), 65536), 0);
  tovrin_channel_t *peer = b.remote("limited");
  ChannelLog &log = b.log(peer);
  ASSERT_TRUE(log.wait([&] { return !log.messages.empty(); }));
  std::lock_guard g(log.lock);
  EXPECT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].size(), 65536u);
}

// Closing sends the DCEP close and resets our stream: the peer's channel
// closes, ours closes at once, and closing the connection does not wait.
TEST_F(SctpPair, CloseReachesThePeerAsClose) {
  tovrin_channel_t *one = a.create("one");
  tovrin_channel_t *two = b.create("two");
  connect();
  ASSERT_TRUE(a.wait_open(one) && b.wait_open(two));
  tovrin_channel_t *peer_one = b.remote("one");
  tovrin_channel_t *peer_two = a.remote("two");
  ASSERT_TRUE(b.wait_open(peer_one) && a.wait_open(peer_two));

  EXPECT_EQ(tovrinCloseChannel(one), 0);
  EXPECT_EQ(tovrinChannelState(one), TOVRIN_CHANNEL_CLOSED);
  ChannelLog &log = b.log(peer_one);
  ASSERT_TRUE(log.wait([&] { return log.closes > 0; }));
  EXPECT_EQ(tovrinChannelState(peer_one), TOVRIN_CHANNEL_CLOSED);
  EXPECT_EQ(tovrinCloseChannel(peer_one), 1);
  // Our close event may come from the peer's answering reset, on the
  // conduit's thread, as our own close is on its way: once, either way.
  ChannelLog &ours = a.log(one);
  ASSERT_TRUE(ours.wait([&] { return ours.closes > 0; }));
  {
    std::lock_guard g(ours.lock);
    EXPECT_EQ(ours.closes, 1);
  }

  // The remaining channel is open on both sides: closing a's connection ends
  // without the 15 s channel time-out, and b sees the channel close.
  to_a->stop();  // the conduit would deliver into a's freed record
  auto closing = std::async(std::launch::async, [&] { tovrinCloseConnection(a.connection); });
  ASSERT_EQ(closing.wait_for(kSafety), std::future_status::ready);
  a.connection = nullptr;
  ChannelLog &log_two = b.log(two);
  ASSERT_TRUE(log_two.wait([&] { return log_two.closes > 0; }));
  EXPECT_EQ(log_two.closes, 1);
}

// A stop ends the connection thread's wait for the association at once.
TEST_F(SctpPair, StopEndsTheWaitForTheAssociation) {
  tovrin_set_connection_state(a.connection, TOVRIN_CONNECTION_CONNECTED);
  ASSERT_EQ(sctp_start(a.sctp()), 0);  // b never answers
  std::atomic<uint8_t> stop{0};
  auto waiting = std::async(std::launch::async, [&] { return sctp_wait_up(a.sctp(), 600000, &stop); });
  stop = 1;
  sctp_wake(a.sctp());
  ASSERT_EQ(waiting.wait_for(kSafety), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

TEST_F(SctpPair, RemoteOpensAreCheckedAgainstOurStreamsAndTheMessage) {
  LogCapture capture;
  tovrin_channel_t *ours = a.create("ours");
  connect();
  ASSERT_TRUE(a.wait_open(ours));
  ASSERT_EQ(channel_id(ours), 0);
  ASSERT_TRUE(b.wait_open(b.remote("ours")));

  // b (odd ids) opens on our stream 0, then opens properly on 7 with a label
  // length past the message, on 9 with a 200-byte label, and sends an OPEN too
  // short to read on 11.
  raw_send(b, 0, TOVRIN_PPID_CONTROL, open_message(0, 5, "thief"));
  raw_send(b, 7, TOVRIN_PPID_CONTROL, open_message(0x80, 500, "abc"));
  raw_send(b, 9, TOVRIN_PPID_CONTROL, open_message(0x01, 200, std::string(200, 'x')));
  raw_send(b, 11, TOVRIN_PPID_CONTROL, {3, 0, 0});
  raw_send(b, 13, TOVRIN_PPID_CONTROL, open_message(0, 4, "last"));  // arrives after the others
  ASSERT_NE(a.remote("last"), nullptr);

  EXPECT_STREQ(tovrinChannelName(ours), "ours");
  EXPECT_EQ(tovrinChannelState(ours), TOVRIN_CHANNEL_OPEN);
  EXPECT_EQ(in_map(a, 0), ours);
  EXPECT_TRUE(capture.contains("remote OPEN on stream 0 refused"));
  tovrin_channel_t *cut = a.remote("abc");
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(channel_id(cut), 7);
  EXPECT_EQ(tovrinChannelIsOrdered(cut), 0);
  EXPECT_EQ(tovrinChannelIsReliable(cut), 1);
  tovrin_channel_t *long_label = a.remote(std::string(127, 'x'));
  ASSERT_NE(long_label, nullptr);
  EXPECT_EQ(channel_id(long_label), 9);
  EXPECT_TRUE(capture.contains("message too size for rtc_open_message structure"));
  tovrin_channel_t *temp = in_map(a, 11);
  ASSERT_NE(temp, nullptr);
  EXPECT_STREQ(tovrinChannelName(temp), "_temp_11");
  EXPECT_NE(tovrinChannelState(temp), TOVRIN_CHANNEL_OPEN);
  EXPECT_EQ(a.remote_count(), 3);  // abc, the long label, last
}

constexpr size_t kBulk = 65536;
constexpr char kRefusedReport[] = "SCTP send buffer full";

// Sends kBulk-byte messages, message i with seed i, until one is refused or
// 200 went (usrsctp holds at most its 1 MiB buffer plus what is in flight, so
// the refusal comes within a bounded number of sends). The last result; the
// messages taken are counted in *accepted.
int send_until_refused(tovrin_channel_t *ch, std::atomic<int> *accepted) {
  int rc = 0;
  for (int i = 0; i < 200 && rc == 0; i++) {
    std::vector<uint8_t> m = pattern(kBulk, static_cast<uint8_t>(i));
    rc = tovrinSend(ch, m.data(), m.size());
    if (rc == 0) ++*accepted;
  }
  return rc;
}

int refusal_reports(LogCapture &capture) {
  int n = 0;
  for (const auto &line : capture.lines()) n += line.second.find(kRefusedReport) != std::string::npos;
  return n;
}

// With the peer not reading, usrsctp's buffer fills, then ours up to its cap;
// a send over the cap is refused with 1, and everything accepted arrives in
// order once the peer reads again. The refusals of one full spell are
// reported once, not once a message.
TEST_F(SctpPair, SendBufferIsCappedAndDrainsInOrder) {
  LogCapture capture;
  tovrin_channel_t *ch, *peer;
  ASSERT_NO_FATAL_FAILURE(open_paused(4 * kBulk, &ch, &peer));
  std::atomic<int> accepted{0};
  EXPECT_EQ(send_until_refused(ch, &accepted), 1);
  EXPECT_GT(sctp_buffered_amount(a.sctp()), 0u);
  EXPECT_LE(sctp_buffered_amount(a.sctp()), 4u * kBulk);
  // What a sender sees of it through the channel.
  EXPECT_EQ(tovrinChannelBufferedAmount(ch), sctp_buffered_amount(a.sctp()));
  EXPECT_EQ(tovrinChannelBufferLimit(ch), 4u * kBulk);
  const std::vector<uint8_t> more = pattern(kBulk, 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(tovrinSend(ch, more.data(), more.size()), 1);
  EXPECT_EQ(refusal_reports(capture), 1);
  to_b->pause(false);
  ChannelLog &log = b.log(peer);
  ASSERT_TRUE(log.wait([&] { return static_cast<int>(log.messages.size()) >= accepted; }));
  {
    std::lock_guard g(log.lock);
    ASSERT_EQ(static_cast<int>(log.messages.size()), accepted.load());
    for (int i = 0; i < accepted; i++) ASSERT_TRUE(log.messages[i] == pattern(kBulk, static_cast<uint8_t>(i))) << i;
  }
  // Taken again, then full again: a new spell, reported again.
  to_b->pause(true);
  EXPECT_EQ(send_until_refused(ch, &accepted), 1);
  EXPECT_EQ(refusal_reports(capture), 2);
}

// Holds the first log line holding `text` in the handler until released, as a
// host's handler writing to a pipe nobody reads would; other lines pass.
class HeldLog {
 public:
  explicit HeldLog(const char *text) {
    State &s = state();
    {
      std::lock_guard g(s.lock);
      s.text = text;
      s.held = s.released = false;
    }
    tovrinSetLogHandler(&HeldLog::handler);
  }
  ~HeldLog() {
    release();
    tovrinSetLogHandler(nullptr);
  }
  bool wait_held() {
    State &s = state();
    std::unique_lock g(s.lock);
    return s.cond.wait_for(g, sctp_test::kSafety, [&] { return s.held; });
  }
  void release() {
    State &s = state();
    std::lock_guard g(s.lock);
    s.released = true;
    s.cond.notify_all();
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable cond;
    std::string text;
    bool held = false, released = false;
  };
  static State &state() {
    static State s;
    return s;
  }
  static void handler(int, const char *line) {
    State &s = state();
    std::unique_lock g(s.lock);
    if (s.held || s.released || !std::strstr(line, s.text.c_str())) return;
    s.held = true;
    s.cond.notify_all();
    s.cond.wait_for(g, sctp_test::kSafety, [&] { return s.released; });
  }
};

// The refusal is reported through the host's log handler, which may block:
// meanwhile the packets both ways go on and what we buffered drains to the
// peer. The receiving thread's send-ready callback takes the send lock, so the
// report must not be made under it.
TEST_F(SctpPair, ARefusalReportHeldInTheLogHandlerHoldsUpNoPackets) {
  tovrin_channel_t *ch, *peer;
  ASSERT_NO_FATAL_FAILURE(open_paused(4 * kBulk, &ch, &peer));
  HeldLog held(kRefusedReport);
  std::atomic<int> accepted{0};
  auto sender = std::async(std::launch::async, [&] { return send_until_refused(ch, &accepted); });
  ASSERT_TRUE(held.wait_held());
  to_b->pause(false);
  ChannelLog &log = b.log(peer);
  const bool drained = log.wait([&] { return static_cast<int>(log.messages.size()) >= accepted; });
  held.release();
  EXPECT_EQ(sender.get(), 1);
  EXPECT_TRUE(drained) << "the buffered messages waited for the log handler";
}

// Channels made and closed 200 times while another channel carries traffic
// both ways (for the sanitisers: callbacks, re-keyed maps, buffers).
TEST_F(SctpPair, CreateCloseCyclesUnderTraffic) {
  tovrin_channel_t *busy = a.create("busy", 0, 0, 5);
  connect();
  ASSERT_TRUE(a.wait_open(busy));
  tovrin_channel_t *peer_busy = b.remote("busy");
  ASSERT_TRUE(b.wait_open(peer_busy));
  std::atomic<bool> done{false};
  auto traffic = [&](tovrin_channel_t *ch, ChannelLog &arrived) {
    std::vector<uint8_t> m = pattern(16000, 3);
    size_t sent = 0;
    while (!done.load()) {
      // At most a few messages in flight, however slow the machine: what the
      // association has sent but the peer not yet read sits in the conduit
      // too (the send buffer's level does not count it), and the cycles'
      // messages and closes would wait behind a whole congestion window.
      size_t in_flight;
      {
        std::lock_guard g(arrived.lock);
        in_flight = sent - arrived.messages.size();
      }
      if (in_flight < 2 && tovrinSend(ch, m.data(), m.size()) == 0) sent++;
      std::this_thread::sleep_for(1ms);
    }
  };
  std::thread t1(traffic, busy, std::ref(b.log(peer_busy))), t2(traffic, peer_busy, std::ref(a.log(busy)));
  for (int i = 0; i < 200; i++) {
    Side &maker = i % 2 ? b : a;
    Side &other = i % 2 ? a : b;
    std::string name = "cycle" + std::to_string(i);
    tovrin_channel_t *ch = maker.create(name.c_str());
    ASSERT_TRUE(maker.wait_open(ch)) << i;
    tovrin_channel_t *peer = other.remote(name);
    ASSERT_TRUE(other.wait_open(peer)) << i;
    uint8_t byte = static_cast<uint8_t>(i);
    ASSERT_EQ(tovrinSend(ch, &byte, 1), 0);
    ChannelLog &log = other.log(peer);
    ASSERT_TRUE(log.wait([&] { return !log.messages.empty(); })) << i;
    ASSERT_EQ(tovrinCloseChannel(i % 3 ? ch : peer), 0);
    ChannelLog &closing = i % 3 ? other.log(peer) : maker.log(ch);
    ASSERT_TRUE(closing.wait([&] { return closing.closes > 0; })) << i;
  }
  done = true;
  t1.join();
  t2.join();
  for (ChannelLog *carried : {&a.log(busy), &b.log(peer_busy)}) {
    std::lock_guard g(carried->lock);
    EXPECT_FALSE(carried->messages.empty()) << "no traffic beside the cycles";
  }
}

// Whole connections made, used and closed again: no usrsctp callback may
// reach a record after its connection is gone.
TEST(SctpConnections, PairsComeAndGo) {
  Library lib;
  ASSERT_EQ(lib.rc, 0);
  for (int i = 0; i < 20; i++) {
    Side a, b;
    Pipe to_b(b.sctp()), to_a(a.sctp());
    a.sctp()->output = &Pipe::output;
    a.sctp()->output_context = &to_b;
    b.sctp()->output = &Pipe::output;
    b.sctp()->output_context = &to_a;
    a.sctp()->dtls_client = 1;
    tovrin_channel_t *ch = a.create("c");
    tovrin_set_connection_state(a.connection, TOVRIN_CONNECTION_CONNECTED);
    tovrin_set_connection_state(b.connection, TOVRIN_CONNECTION_CONNECTED);
    ASSERT_EQ(sctp_start(a.sctp()), 0);
    ASSERT_EQ(sctp_start(b.sctp()), 0);
    to_a.start();
    to_b.start();
    ASSERT_TRUE(a.wait_open(ch));
    std::vector<uint8_t> m(30000, 1);
    for (int k = 0; k < 20; k++) ASSERT_EQ(tovrinSend(ch, m.data(), m.size()), 0);
    // a goes while its association still has data in flight.
    to_a.stop();
    a.close();
    to_b.stop();
    b.close();  // its ABORT goes into to_a, which must still exist
  }
}

// Data channels go inside DTLS: a process that only carries them opens no raw
// SCTP socket (which a process allowed raw sockets would otherwise get, with
// threads reading them). Only SCTP straight over IP needs those.
TEST(SctpConnections, DataChannelsAloneOpenNoRawSockets) {
  Library lib;
  ASSERT_EQ(lib.rc, 0);
  if (sctp_ip_transport_up()) GTEST_SKIP() << "SCTP over IP was used earlier in this process";
  Side a;
  tovrin_set_connection_state(a.connection, TOVRIN_CONNECTION_CONNECTED);
  ASSERT_EQ(sctp_start(a.sctp()), 0);
  std::set<std::string> ours;
  for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) ours.insert(target.substr(8, target.size() - 9));
  }
  for (const char *table : {"/proc/self/net/raw", "/proc/self/net/raw6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, field, inode;
      row >> slot >> local >> remote;
      for (int i = 0; i < 6; i++) row >> field;  // st ... timeout
      row >> inode;
      const std::string protocol = local.substr(local.rfind(':') + 1);
      EXPECT_FALSE(ours.count(inode) && std::stoul(protocol, nullptr, 16) == IPPROTO_SCTP) << table << ": " << line;
    }
  }
  a.close();
}

// What usrsctp's renamed heap calls get: blocks either side of the size that
// is mapped, aligned as malloc's, zeroed by calloc, and no wrapped size.
TEST(UsrsctpHeap, BlocksEitherSideOfTheMappedSizeAreUsableAndOverflowIsRefused) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{128 * 1024 - 33},
                                 std::size_t{128 * 1024}, std::size_t{4200 * 1024}}) {
    SCOPED_TRACE(size);
    auto *block = static_cast<unsigned char *>(tovrin_usrsctp_malloc(size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    std::memset(block, 0xA5, size);
    tovrin_usrsctp_free(block);

    auto *zeroed = static_cast<unsigned char *>(tovrin_usrsctp_calloc(size, 1));
    ASSERT_NE(zeroed, nullptr);
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < size; ++i) nonzero += zeroed[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    tovrin_usrsctp_free(zeroed);
  }
  EXPECT_EQ(tovrin_usrsctp_calloc(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(tovrin_usrsctp_malloc(SIZE_MAX - 8), nullptr);
  tovrin_usrsctp_free(nullptr);
}

}  // namespace
