// Data channels end to end across the veth of tests/netns/netns-run (run it as
// `tests/netns/netns-run -- datachannel_bench`): two of our WebRTC connections,
// one in each namespace, beside node-datachannel and Chromium pairs driven as
// the tests drive them (node_peer.h).
//
// Goodput: 100 MB of messages of one size (1 KiB, 16 KiB, 64 KiB) on one
// reliable channel, the time from the first send until the receiver has them
// all; cpu_s_per_GB adds the CPU time of both ends (this process for ours,
// both node processes for theirs).
// Offer to open: from the offerer's description until both ends report the
// channel open.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ice_test_support.h"
#include "netns_support.h"
#include "node_peer.h"
#include "tovrin.h"
#include "udp_loss.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBytesPerRound = 100e6;
int messages_per_round(size_t size) { return static_cast<int>(kBytesPerRound / static_cast<double>(size)); }
constexpr auto kSafety = std::chrono::seconds(60);

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool check_netns(benchmark::State &state) {
  if (netns::active()) return true;
  state.SkipWithError("run under tests/netns/netns-run");
  return false;
}

// What one end of ours sees on its channels.
struct Sink {
  std::mutex lock;
  std::condition_variable cond;
  int opens = 0;
  uint64_t messages = 0;
  uint64_t bytes = 0;
  bool low = false;  // buffered amount low since last looked at
  tovrin_channel_t *remote = nullptr;

  static Sink *of(tovrin_channel_t *ch) { return static_cast<Sink *>(tovrinChannelGetUserPointer(ch)); }
  void watch(tovrin_channel_t *ch) {
    tovrinChannelSetUserPointer(ch, this);
    tovrin_channel_callbacks_t cb{};
    cb.on_open = [](tovrin_channel_t *c) { of(c)->note([](Sink &s) { s.opens++; }); };
    cb.on_message = [](tovrin_channel_t *c, const void *, uint64_t length) {
      of(c)->note([&](Sink &s) {
        s.messages++;
        s.bytes += length;
      });
    };
    cb.on_buffered_amount_low = [](tovrin_channel_t *c) { of(c)->note([](Sink &s) { s.low = true; }); };
    tovrinChannelEventCallbacks(ch, &cb);
  }
  template <class F>
  void note(F f) {
    std::lock_guard g(lock);
    f(*this);
    cond.notify_all();
  }
  template <class P>
  bool wait(P pred) {
    std::unique_lock g(lock);
    return cond.wait_for(g, kSafety, pred);
  }
};

// Two of ours, a in A and b in B, each with its sink; b's sink gets the
// channels a opens.
struct OurPair {
  std::unique_ptr<ice_test::IcePeer> a, b;
  Sink sa, sb;
  static inline std::mutex registry_lock;
  static inline std::vector<std::pair<tovrin_connection_t *, Sink *>> registry;

  OurPair() {
    a = std::make_unique<ice_test::IcePeer>();
    netns::run_in_b([&] { b = std::make_unique<ice_test::IcePeer>(); });
    if (!a->ok() || !b || !b->ok()) return;
    {
      std::lock_guard g(registry_lock);
      registry.emplace_back(b->connection(), &sb);
    }
    tovrinSetDataChannelCallback(b->connection(), [](tovrin_connection_t *c, tovrin_channel_t *ch) {
      Sink *s = nullptr;
      {
        std::lock_guard g(registry_lock);
        for (auto &[conn, sink] : registry)
          if (conn == c) s = sink;
      }
      if (!s) return;
      s->watch(ch);
      s->note([&](Sink &x) { x.remote = ch; });
    });
  }
  ~OurPair() {
    a.reset();
    b.reset();
    std::lock_guard g(registry_lock);
    std::erase_if(registry, [&](auto &e) { return e.second == &sb; });
  }
  bool ok() const { return a && a->ok() && b && b->ok(); }
  // Offer from a, answer from b, trickled candidates; true once the channel
  // is open at both ends.
  bool connect(tovrin_channel_t *channel) {
    if (b->set_remote_description(a->local_description()) != 0) return false;
    if (a->set_remote_description(b->local_description()) != 0) return false;
    a->on_candidate([this](const std::string &line) { b->add_remote_candidate(line); });
    b->on_candidate([this](const std::string &line) { a->add_remote_candidate(line); });
    if (a->gather() != 0) return false;
    bool gathered = false;
    netns::run_in_b([&] { gathered = b->gather() == 0; });
    if (!gathered) return false;
    a->add_remote_candidate("");
    b->add_remote_candidate("");
    return sa.wait([&] { return sa.opens > 0; }) && sb.wait([&] { return sb.remote && sb.opens > 0; }) &&
           channel != nullptr;
  }
  tovrin_channel_t *create(const char *name) {
    const tovrin_channel_option_t options[] = {{"reliable", 1}, {"ordered", 1}, {"reliability_param", 0}};
    tovrin_channel_t *ch = tovrinCreateChannel(a->connection(), name, options, 3);
    if (ch) sa.watch(ch);
    return ch;
  }
};

void BM_OursGoodput(benchmark::State &state) {
  if (!check_netns(state)) return;
  tovrinInit();
  {
    OurPair p;
    tovrin_channel_t *ch = p.ok() ? p.create("goodput") : nullptr;
    bool up = ch && p.connect(ch);
    // The loss starts once the channel is open (as in own_transport_bench).
    UdpLoss loss(static_cast<int>(state.range(0)));
    const auto size = static_cast<size_t>(state.range(1));
    const int count = messages_per_round(size);
    if (!up || !loss.ok) {
      state.SkipWithError(up ? "nft could not set up the loss" : "could not connect");
    } else {
      std::vector<uint8_t> message(size, 0x5a);
      double cpu = 0, bytes = 0;
      for (auto _ : state) {
        uint64_t start_count = p.sb.messages;
        double cpu0 = process_cpu_seconds();
        auto t0 = Clock::now();
        for (int i = 0; i < count;) {
          int rc = tovrinSend(ch, message.data(), message.size());
          if (rc == 0) {
            i++;
            continue;
          }
          if (rc != 1) {
            state.SkipWithError("send failed");
            break;
          }
          // The send buffer is full: wait for it to drain, looking again
          // every millisecond (usrsctp takes more before it is dry).
          std::unique_lock g(p.sa.lock);
          p.sa.cond.wait_for(g, std::chrono::milliseconds(1), [&] { return p.sa.low; });
          p.sa.low = false;
        }
        bool done = p.sb.wait([&] { return p.sb.messages >= start_count + static_cast<uint64_t>(count); });
        auto t1 = Clock::now();
        if (!done) {
          state.SkipWithError("messages did not arrive");
          break;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        cpu += process_cpu_seconds() - cpu0;
        bytes += static_cast<double>(count) * static_cast<double>(size);
      }
      state.SetBytesProcessed(static_cast<int64_t>(bytes));
      if (bytes > 0) state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
    }
  }
  tovrinTerm();
}
// Arguments: the share of UDP datagrams lost, in percent (udp_loss.h), and
// the message size.
BENCHMARK(BM_OursGoodput)
    ->ArgNames({"loss_pct", "size"})
    ->Args({0, 1024})
    ->Args({0, 16384})
    ->Args({0, 65536})
    ->Args({1, 16384})
    ->Args({5, 16384})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// Reads the inbox until every (from, type, label) wanted has come; false on
// an error, an exit or nothing for a while.
bool await_all(peers::Inbox &inbox, std::set<std::string> wanted, std::vector<peers::Message> *seen = nullptr,
               const std::vector<peers::Message> &before = {}) {
  // What the relay already took off the inbox counts too.
  for (const peers::Message &m : before) {
    if (wanted.erase(m.value("from", "") + " " + m.value("type", "") + " " + m.value("label", "")) && seen)
      seen->push_back(m);
  }
  while (!wanted.empty()) {
    std::optional<peers::Message> m = inbox.pop(60000);
    if (!m) return false;
    std::string type = m->value("type", "");
    if (type == "exit" || (type == "error" && m->value("step", "") != "candidate")) return false;
    std::string key = m->value("from", "") + " " + type + " " + m->value("label", "");
    if (wanted.erase(key) && seen) seen->push_back(*m);
  }
  return true;
}

double cpu_of(peers::Inbox &inbox, peers::NodePeer &one, peers::NodePeer &two) {
  one.command({{"type", "cpu"}});
  two.command({{"type", "cpu"}});
  std::vector<peers::Message> seen;
  if (!await_all(inbox, {one.name() + " cpu ", two.name() + " cpu "}, &seen)) return -1;
  double micros = 0;
  for (auto &m : seen) micros += m.value("micros", 0.0);
  return micros / 1e6;
}

void BM_NodeDatachannelGoodput(benchmark::State &state) {
  if (!check_netns(state)) return;
  if (!peers::missing(peers::Kind::NodeDatachannel).empty()) {
    state.SkipWithError(("missing: " + peers::missing(peers::Kind::NodeDatachannel)).c_str());
    return;
  }
  peers::Inbox inbox;
  peers::NodePeer sender(peers::Kind::NodeDatachannel, peers::Role::Offer, inbox, peers::NodePeer::Where::A, "a");
  peers::NodePeer receiver(peers::Kind::NodeDatachannel, peers::Role::Answer, inbox, peers::NodePeer::Where::B, "b");
  peers::Outcome out = peers::relay(inbox, sender, receiver);
  if (!out.connected ||
      !await_all(inbox, {"a channel-open zephane", "b channel-open zephane"}, nullptr, out.others)) {
    state.SkipWithError(("could not connect: " + out.summary()).c_str());
    return;
  }
  const auto size = static_cast<size_t>(state.range(0));
  const int count = messages_per_round(size);
  double cpu = 0, bytes = 0;
  for (auto _ : state) {
    double cpu0 = cpu_of(inbox, sender, receiver);
    receiver.command({{"type", "count"}, {"label", "zephane"}, {"count", count}});
    // The count is in place once the receiver answers a later command.
    cpu_of(inbox, sender, receiver);
    auto t0 = Clock::now();
    sender.command({{"type", "flood"}, {"label", "zephane"}, {"size", size}, {"count", count}});
    bool done = await_all(inbox, {"b counted zephane"});
    auto t1 = Clock::now();
    double cpu1 = cpu_of(inbox, sender, receiver);
    if (!done || cpu0 < 0 || cpu1 < 0) {
      state.SkipWithError("flood failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    cpu += cpu1 - cpu0;
    bytes += static_cast<double>(count) * static_cast<double>(size);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (bytes > 0) state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
}
// Argument: the message size.
BENCHMARK(BM_NodeDatachannelGoodput)
    ->ArgName("size")
    ->Arg(1024)
    ->Arg(16384)
    ->Arg(65536)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

void BM_OursOfferToOpen(benchmark::State &state) {
  if (!check_netns(state)) return;
  tovrinInit();
  for (auto _ : state) {
    OurPair p;
    tovrin_channel_t *ch = p.ok() ? p.create("open") : nullptr;
    auto t0 = Clock::now();
    bool open = ch && p.connect(ch);
    auto t1 = Clock::now();
    if (!open) {
      state.SkipWithError("could not connect");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  tovrinTerm();
}
BENCHMARK(BM_OursOfferToOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Chromium lists no address in a namespace without a default route: one each
// way between A and B, neither of which forwards further.
bool default_routes() {
  netns::Process a({"ip", "route", "replace", "default", "via", netns::b_ipv4()});
  return a.wait() == 0 && peers::give_b_a_default_route();
}

void BM_ChromiumOfferToOpen(benchmark::State &state) {
  if (!check_netns(state)) return;
  if (!peers::missing(peers::Kind::Chromium).empty() || !default_routes()) {
    state.SkipWithError("chromium is missing");
    return;
  }
  for (auto _ : state) {
    peers::Inbox inbox;
    peers::NodePeer a(peers::Kind::Chromium, peers::Role::Offer, inbox, peers::NodePeer::Where::A, "a");
    peers::NodePeer b(peers::Kind::Chromium, peers::Role::Answer, inbox, peers::NodePeer::Where::B, "b");
    std::optional<Clock::time_point> t0;
    // Timed from the offer, as ours: the browsers' start-up is left out.
    auto stamp = [&](const std::string &, const std::string &sdp) {
      if (!t0) t0 = Clock::now();
      return sdp;
    };
    peers::Outcome out = peers::relay(inbox, a, b, 60000, nullptr, stamp);
    bool open =
        out.connected && await_all(inbox, {"a channel-open zephane", "b channel-open zephane"}, nullptr, out.others);
    auto t1 = Clock::now();
    if (!open || !t0) {
      state.SkipWithError(("could not connect: " + out.summary()).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - *t0).count());
  }
}
BENCHMARK(BM_ChromiumOfferToOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
