// Two wrapper connections in one process under netns-run: a in namespace A,
// b in namespace B, their descriptions and candidates passed in memory.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "netns_support.h"
#include "zp/tovrin/connection.hpp"
#include "zp/tovrin/context.hpp"

namespace wrapper_test {

using namespace std::chrono_literals;
constexpr auto kSafety = 60s;  // a safety net only

// The library initialised once for the test process (the wrapper allows one
// initialisation per process).
inline void init_library_once() {
  static std::shared_ptr<zp::tovrin::Context> context = [] {
    auto r = zp::tovrin::Context::init();
    return r ? *r : nullptr;
  }();
}

// What one side saw, with waits on it.
struct Side {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<zp::tovrin::ConnectionState> states;
  std::vector<zp::tovrin::Channel> remote_channels;
  // The connection; guarded by lock so the other side's candidate callable
  // never races a reset.
  std::optional<zp::tovrin::Connection> connection;
  std::function<void(zp::tovrin::Channel &)> on_remote_channel;  // set before connecting

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock g(lock);
    return changed.wait_for(g, kSafety, pred);
  }
  bool wait_state(zp::tovrin::ConnectionState s) {
    return wait([&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }
  // Takes the connection out (dropped by the caller outside the lock).
  std::optional<zp::tovrin::Connection> take() {
    std::lock_guard g(lock);
    return std::exchange(connection, std::nullopt);
  }
};

inline zp::tovrin::ConnectionBuilder builder_for(Side &self, Side &other) {
  using namespace zp::tovrin;
  return ConnectionBuilder()
      .min_port(0)
      .max_port(0)
      .transport(3)
      .on_ice_candidate([&other](ConnectionInner &, std::optional<std::string_view> line) {
        if (!line) return;
        std::lock_guard g(other.lock);
        if (other.connection) (void)other.connection->add_remote_candidate(*line);
      })
      .on_connection_change([&self](ConnectionInner &, ConnectionState s) {
        std::lock_guard g(self.lock);
        self.states.push_back(s);
        self.changed.notify_all();
      })
      .on_data_channel([&self](ConnectionInner &, Channel channel) {
        std::function<void(Channel &)> hook;
        {
          std::lock_guard g(self.lock);
          hook = self.on_remote_channel;
        }
        if (hook) hook(channel);
        std::lock_guard g(self.lock);
        self.remote_channels.push_back(std::move(channel));
        self.changed.notify_all();
      });
}

// a and b built (b inside namespace B) and, with connect(), connected.
struct Pair {
  Side a, b;
  bool built = false;

  Pair() {
    init_library_once();
    auto made_a = builder_for(a, b).build();
    if (!made_a) return;
    a.connection = *made_a;
    bool made_b = false;
    if (!netns::run_in_b([&] {
          auto r = builder_for(b, a).build();
          if (!r) return;
          b.connection = *r;
          made_b = true;
        }))
      return;
    built = made_b;
  }
  // The connections first, each dropped outside its side's lock.
  ~Pair() { drop(); }
  void drop() {
    { auto gone = a.take(); }
    { auto gone = b.take(); }
  }

  // a offers; true once both report Connected.
  bool connect() {
    auto offer = a.connection->local_description();
    if (!offer || !b.connection->set_remote_description(*offer)) return false;
    auto answer = b.connection->local_description();
    if (!answer || !a.connection->set_remote_description(*answer)) return false;
    if (!a.connection->gather_candidates()) return false;
    bool gathered = false;
    netns::run_in_b([&] { gathered = b.connection->gather_candidates().ok(); });
    if (!gathered) return false;
    (void)a.connection->add_remote_candidate("");
    (void)b.connection->add_remote_candidate("");
    return a.wait_state(zp::tovrin::ConnectionState::Connected) &&
           b.wait_state(zp::tovrin::ConnectionState::Connected);
  }
};

}  // namespace wrapper_test
