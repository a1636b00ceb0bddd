// The own transport end to end across the veth of tests/netns/netns-run (run
// it as `tests/netns/netns-run -- own_transport_bench`): two of our UDP
// connections, one in each namespace, host-driven from this thread. Loss is
// nftables dropping that share of the UDP datagrams arriving in each namespace
// (udp_loss.h, the same rules serve datachannel_bench's loss runs).
//
// Goodput: 2,000-byte messages on one reliable ordered channel (fec 0, 1 or
// 2), 4 MB a round (1 MB at 20% loss), the time from the first send until the
// receiver has them all. The sender keeps at most 2,048 reliable packets
// unacknowledged, 16,384 on a Reed-Solomon channel: its packets are pieces of
// 15 bytes, and 2,048 of them (30 KB, against 1.6 MB of plain fragments) let
// the pieces that wait out the 50 ms resend interval at 5% loss fill the
// window, and the sender stood idle a third of the time. 16,384 pieces are
// 245 KB, still less than the WebRTC path's 1 MB send buffer.
// cpu_s_per_GB is this process's CPU time (both ends) per GB delivered.
// threaded 0: both ends are host-driven from the benchmark's one thread;
// threaded 1: each end runs on its own connection thread (as the WebRTC
// path's ends do) and the benchmark's thread only sends.
//
// datagrams_per_GB: UDP datagrams that arrived in either namespace per GB
// delivered (acknowledgements included). BM_UdpFloor moves bare datagrams of
// that size across the same veth, through the same loss rule, with the same
// system calls (segmented sends, recvmmsg) and no protocol at all: its
// cpu_us_per_datagram times an own row's datagrams_per_GB is what the socket
// layer alone costs that row (scripts/bench prints it beside the row).
//
// BM_WebRtcGoodput is the WebRTC path (ICE, DTLS, SCTP) with the same
// messages on the same kind of channel through the same loss, so that
// scripts/bench can give each own row as a ratio to it from one run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "channel.h"
#include "connection.h"
#include "ice_test_support.h"
#include "netns_support.h"
#include "own.h"
#include "socket.h"
#include "udp_loss.h"
#include "tovrin.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMessage = 2000;
constexpr int kMessages = 2000;  // 4 MB a round
// At 20% loss a round is 1 MB: the WebRTC path needs a minute and more for 4 MB.
int messages_for(int loss) { return loss >= 20 ? kMessages / 4 : kMessages; }
// Reliable packets unacknowledged at most.
uint32_t window_for(uint8_t fec) { return fec == 1 ? 16384 : 2048; }

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// UDP datagrams delivered to sockets of the calling thread's network
// namespace so far ("Udp: InDatagrams"), or -1.
double udp_in_datagrams() {
  std::ifstream f("/proc/thread-self/net/snmp");
  std::string line, names;
  while (std::getline(f, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream n(names), v(line);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "InDatagrams") return std::stod(value);
    break;
  }
  return -1;
}

// Datagrams that arrived in both namespaces so far.
double both_in_datagrams() {
  double b = -1;
  netns::run_in_b([&] { b = udp_in_datagrams(); });
  double a = udp_in_datagrams();
  return a < 0 || b < 0 ? -1 : a + b;
}

struct End {
  tovrin_connection_t *c = nullptr;
  std::atomic<uint64_t> messages{0};
  std::atomic<uint64_t> bytes{0};
  ~End() {
    if (c) tovrinCloseConnection(c);
  }
};

void on_message(tovrin_channel_t *ch, const void *, uint64_t length) {
  auto *end = static_cast<End *>(tovrinConnectionGetUserPointer(ch->connection));
  end->messages++;
  end->bytes += length;
}

void make_end(End *e, bool threaded) {
  e->c = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_UDP);
  if (!e->c) return;
  tovrinConnectionSetUserPointer(e->c, e);
  if (!threaded) tovrinSetSingleThreaded(e->c, 1);
  tovrinSetDataChannelCallback(e->c, [](tovrin_connection_t *, tovrin_channel_t *ch) {
    tovrinSetChannelMessageCallback(ch, on_message);
  });
}

// Host-driven ends are polled here; threaded ones run by themselves.
bool g_threaded = false;

void step(End &a, End &b) {
  if (g_threaded) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return;
  }
  for (End *e : {&a, &b}) {
    tovrin_event_t ev = tovrinPollConnection(e->c);
    tovrinFreeEvent(&ev);
  }
  pollfd fds[2] = {{a.c->socket.fd, POLLIN, 0}, {b.c->socket.fd, POLLIN, 0}};
  poll(fds, 2, 1);
}

template <class P>
bool pump(End &a, End &b, P pred, int seconds = 300) {
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    step(a, b);
  }
  return true;
}

void BM_OwnGoodput(benchmark::State &state) {
  if (!netns::active()) {
    state.SkipWithError("run under tests/netns/netns-run");
    return;
  }
  const int loss = static_cast<int>(state.range(0));
  const uint8_t fec = static_cast<uint8_t>(state.range(1));
  g_threaded = state.range(2) != 0;
  tovrinSetLogLevel(6);
  tovrinInit();
  tovrinSetLogLevel(6);
  {
    End a, b;
    make_end(&a, g_threaded);
    netns::run_in_b([&] { make_end(&b, g_threaded); });
    std::string target = netns::b_ipv4() + ":" + std::to_string(b.c ? b.c->socket.local.port : 0);
    tovrin_channel_t *ch = nullptr;
    bool up = a.c && b.c && tovrinListen(b.c) == 0 && tovrinDirectConnect(a.c, target.c_str()) == 0 &&
              pump(a, b, [&] { return tovrinConnectionState(a.c) == TOVRIN_CONNECTION_CONNECTED; });
    if (up) {
      const tovrin_channel_option_t options[] = {{"reliable", 1}, {"ordered", 1}, {"fec", fec}};
      ch = tovrinCreateChannel(a.c, "goodput", options, 3);
      up = pump(a, b, [&] { return tovrinChannelState(ch) == TOVRIN_CHANNEL_OPEN; });
    }
    UdpLoss lossy(loss);
    if (!up || !lossy.ok) {
      state.SkipWithError(up ? "nft could not set up the loss" : "could not connect");
    } else {
      std::vector<uint8_t> message(kMessage, 0x5a);
      const int count = messages_for(loss);
      const uint32_t window = window_for(fec);
      double cpu = 0, bytes = 0, datagrams = 0;
      for (auto _ : state) {
        uint64_t start = b.messages.load();
        double in0 = both_in_datagrams();
        double cpu0 = process_cpu_seconds();
        auto t0 = Clock::now();
        int sent = 0;
        bool done = pump(a, b, [&] {
          while (sent < count && tovrinReliablesInTransit(a.c) < window) {
            if (tovrinSend(ch, message.data(), message.size()) != 0) return true;  // reported below
            sent++;
          }
          return b.messages >= start + count;
        });
        auto t1 = Clock::now();
        if (!done || b.messages < start + count) {
          state.SkipWithError(("messages did not arrive: " + std::to_string(b.messages.load() - start) + " of " +
                               std::to_string(sent) + " sent, in transit " +
                               std::to_string(tovrinReliablesInTransit(a.c)) + ", state " +
                               std::to_string(tovrinConnectionState(a.c)))
                                  .c_str());
          break;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        cpu += process_cpu_seconds() - cpu0;
        double in1 = both_in_datagrams();
        datagrams = in0 < 0 || in1 < 0 || datagrams < 0 ? -1 : datagrams + (in1 - in0);
        bytes += static_cast<double>(count) * kMessage;
      }
      state.SetBytesProcessed(static_cast<int64_t>(bytes));
      if (bytes > 0) state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
      if (bytes > 0 && datagrams >= 0) state.counters["datagrams_per_GB"] = datagrams / (bytes / 1e9);
    }
  }
  tovrinTerm();
}
BENCHMARK(BM_OwnGoodput)
    ->ArgNames({"loss_pct", "fec", "threaded"})
    ->ArgsProduct({{0, 5, 20}, {0, 1, 2}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

// A bare UDP socket on an ephemeral port of `ip`, or -1.
int bound_socket(const std::string &ip, uint16_t *port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof(sa);
  if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

// One side of the floor: sends runs of equal datagrams to the other side as
// one segmented send each, with the transport's own call, and reads what
// arrives 32 at a time.
struct FloorSide {
  int fd = -1;
  sockaddr_in to{};
  uint64_t sent = 0, received = 0;
  ~FloorSide() {
    if (fd >= 0) close(fd);
  }
  void send_run(const std::vector<uint8_t> &bytes, uint16_t segment) {
    if (tovrin_udp_send_segmented(fd, reinterpret_cast<const sockaddr *>(&to), sizeof(to), bytes.data(), bytes.size(),
                                  segment) == 0)
      sent += bytes.size() / segment;
  }
  void drain(uint8_t *buffers, size_t slot) {
    constexpr unsigned kBatch = 32;
    mmsghdr messages[kBatch];
    iovec slices[kBatch];
    for (;;) {
      for (unsigned i = 0; i < kBatch; i++) {
        slices[i] = {buffers + i * slot, slot};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &slices[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;
      received += static_cast<uint64_t>(n);
    }
  }
};

void BM_UdpFloor(benchmark::State &state) {
  if (!netns::active()) {
    state.SkipWithError("run under tests/netns/netns-run");
    return;
  }
  const int loss = static_cast<int>(state.range(0));
  const auto size = static_cast<uint16_t>(state.range(1));
  constexpr size_t kRun = 8;          // datagrams a segmented send
  constexpr uint64_t kWindow = 256;   // datagrams a side has in flight at most
  constexpr uint64_t kRound = 100000; // datagrams a side sends a round
  FloorSide a, b;
  uint16_t pa = 0, pb = 0;
  a.fd = bound_socket(netns::a_ipv4(), &pa);
  netns::run_in_b([&] { b.fd = bound_socket(netns::b_ipv4(), &pb); });
  a.to.sin_family = b.to.sin_family = AF_INET;
  a.to.sin_port = htons(pb);
  b.to.sin_port = htons(pa);
  UdpLoss lossy(loss);
  if (a.fd < 0 || b.fd < 0 || inet_pton(AF_INET, netns::b_ipv4().c_str(), &a.to.sin_addr) != 1 ||
      inet_pton(AF_INET, netns::a_ipv4().c_str(), &b.to.sin_addr) != 1 || !lossy.ok) {
    state.SkipWithError("could not set up the sockets or the loss");
    return;
  }
  std::vector<uint8_t> run(size * kRun, 0x5a);
  std::vector<uint8_t> buffers(32 * size_t{2048});
  double cpu = 0, datagrams = 0;
  for (auto _ : state) {
    // What a side counts as in flight: sent, less what arrived and what the
    // loss took on the way; reset when nothing arrives for a millisecond.
    uint64_t a_base = a.sent, b_base = b.sent, a_got = b.received, b_got = a.received;
    uint64_t a_goal = a.sent + kRound, b_goal = b.sent + kRound;
    const uint64_t received0 = a.received + b.received;
    double cpu0 = process_cpu_seconds();
    auto t0 = Clock::now();
    auto in_flight = [&](const FloorSide &from, const FloorSide &at, uint64_t base, uint64_t got) {
      uint64_t out = from.sent - base, in = at.received - got;
      uint64_t lost = out * static_cast<uint64_t>(loss) / 100;
      return out > in + lost ? out - in - lost : 0;
    };
    while (a.sent < a_goal || b.sent < b_goal) {
      if (a.sent < a_goal && in_flight(a, b, a_base, a_got) + kRun <= kWindow) a.send_run(run, size);
      if (b.sent < b_goal && in_flight(b, a, b_base, b_got) + kRun <= kWindow) b.send_run(run, size);
      pollfd fds[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
      if (poll(fds, 2, 1) == 0) {
        a_base = a.sent, b_base = b.sent, a_got = b.received, b_got = a.received;
      }
      a.drain(buffers.data(), 2048);
      b.drain(buffers.data(), 2048);
      if (Clock::now() - t0 > std::chrono::seconds(60)) break;
    }
    // The last ones in flight.
    pollfd fds[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
    while (poll(fds, 2, 2) > 0) {
      a.drain(buffers.data(), 2048);
      b.drain(buffers.data(), 2048);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    cpu += process_cpu_seconds() - cpu0;
    datagrams += static_cast<double>(a.received + b.received - received0);
  }
  if (datagrams > 0) state.counters["cpu_us_per_datagram"] = cpu * 1e6 / datagrams;
  state.counters["arrived_share"] = datagrams / static_cast<double>(a.sent + b.sent);
}
BENCHMARK(BM_UdpFloor)
    ->ArgNames({"loss_pct", "size"})
    ->ArgsProduct({{0, 5, 20}, {800}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

// One end of the WebRTC path and what it saw on its channel.
struct WebRtcEnd {
  std::unique_ptr<ice_test::IcePeer> peer;
  std::mutex lock;
  std::condition_variable cond;
  bool open = false;
  bool low = false;  // the send buffer drained since last looked at
  uint64_t messages = 0;

  static WebRtcEnd *of(tovrin_channel_t *ch) { return static_cast<WebRtcEnd *>(tovrinChannelGetUserPointer(ch)); }
  void watch(tovrin_channel_t *ch) {
    tovrinChannelSetUserPointer(ch, this);
    tovrin_channel_callbacks_t cb{};
    cb.on_open = [](tovrin_channel_t *c) { of(c)->note([](WebRtcEnd &e) { e.open = true; }); };
    cb.on_message = [](tovrin_channel_t *c, const void *, uint64_t) {
      of(c)->note([](WebRtcEnd &e) { e.messages++; });
    };
    cb.on_buffered_amount_low = [](tovrin_channel_t *c) { of(c)->note([](WebRtcEnd &e) { e.low = true; }); };
    tovrinChannelEventCallbacks(ch, &cb);
  }
  template <class F>
  void note(F f) {
    std::lock_guard g(lock);
    f(*this);
    cond.notify_all();
  }
  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit = std::chrono::seconds(300)) {
    std::unique_lock g(lock);
    return cond.wait_for(g, limit, pred);
  }
};

WebRtcEnd *g_answerer = nullptr;  // the end in B, which gets the channel

void BM_WebRtcGoodput(benchmark::State &state) {
  if (!netns::active()) {
    state.SkipWithError("run under tests/netns/netns-run");
    return;
  }
  tovrinSetLogLevel(6);
  tovrinInit();
  tovrinSetLogLevel(6);
  {
    WebRtcEnd a, b;
    a.peer = std::make_unique<ice_test::IcePeer>();
    netns::run_in_b([&] { b.peer = std::make_unique<ice_test::IcePeer>(); });
    tovrin_channel_t *ch = nullptr;
    bool up = a.peer->ok() && b.peer && b.peer->ok();
    if (up) {
      g_answerer = &b;
      tovrinSetDataChannelCallback(b.peer->connection(), [](tovrin_connection_t *, tovrin_channel_t *c) {
        g_answerer->watch(c);
        g_answerer->note([](WebRtcEnd &e) { e.open = true; });
      });
      const tovrin_channel_option_t options[] = {{"reliable", 1}, {"ordered", 1}, {"reliability_param", 0}};
      ch = tovrinCreateChannel(a.peer->connection(), "goodput", options, 3);
      if (ch) a.watch(ch);
      up = ch && b.peer->set_remote_description(a.peer->local_description()) == 0 &&
           a.peer->set_remote_description(b.peer->local_description()) == 0;
    }
    if (up) {
      a.peer->on_candidate([&](const std::string &line) { b.peer->add_remote_candidate(line); });
      b.peer->on_candidate([&](const std::string &line) { a.peer->add_remote_candidate(line); });
      bool gathered = false;
      netns::run_in_b([&] { gathered = b.peer->gather() == 0; });
      up = gathered && a.peer->gather() == 0;
      a.peer->add_remote_candidate("");
      b.peer->add_remote_candidate("");
      up = up && a.wait([&] { return a.open; }) && b.wait([&] { return b.open; });
    }
    UdpLoss lossy(static_cast<int>(state.range(0)));
    if (!up || !lossy.ok) {
      state.SkipWithError(up ? "nft could not set up the loss" : "could not connect");
    } else {
      std::vector<uint8_t> message(kMessage, 0x5a);
      const int count = messages_for(static_cast<int>(state.range(0)));
      double cpu = 0, bytes = 0;
      for (auto _ : state) {
        uint64_t start;
        {
          std::lock_guard g(b.lock);
          start = b.messages;
        }
        double cpu0 = process_cpu_seconds();
        auto t0 = Clock::now();
        bool failed = false;
        for (int i = 0; i < count && !failed;) {
          int rc = tovrinSend(ch, message.data(), message.size());
          if (rc == 0) {
            i++;
          } else if (rc != 1) {
            failed = true;
          } else {
            // The send buffer is full: wait for it to drain (looked at again
            // every millisecond).
            a.wait([&] { return a.low; }, std::chrono::milliseconds(1));
            std::lock_guard g(a.lock);
            a.low = false;
          }
        }
        bool done = !failed && b.wait([&] { return b.messages >= start + count; });
        auto t1 = Clock::now();
        if (!done) {
          state.SkipWithError(failed ? "send failed" : "messages did not arrive");
          break;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        cpu += process_cpu_seconds() - cpu0;
        bytes += static_cast<double>(count) * kMessage;
      }
      state.SetBytesProcessed(static_cast<int64_t>(bytes));
      if (bytes > 0) state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
    }
    a.peer.reset();
    b.peer.reset();
    g_answerer = nullptr;
  }
  tovrinTerm();
}
BENCHMARK(BM_WebRtcGoodput)
    ->ArgName("loss_pct")
    ->Arg(0)
    ->Arg(5)
    ->Arg(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

}  // namespace
