// One of our WebRTC connections driven by a test: its ICE events recorded,
// waits on them, and the selected pair read back. For tests that connect our
// agent with another one (ours or a third party's) through the test itself.
//
//   IcePeer peer;                       // tovrinCreateConnection + callbacks
//   std::string offer = peer.local_description();
//   peer.set_remote_description(answer);
//   peer.on_candidate([&](const std::string &line) { ...to the other side... });
//   peer.gather();                      // host candidates, thread starts
//   peer.add_remote_candidate(line);    // trickled from the other side; "" ends them
//   ASSERT_TRUE(peer.wait_ice_complete());
//   ASSERT_TRUE(peer.wait_nominated());
//   IcePeer::Pair p = peer.selected_pair();  // p.remote_text == "198.51.100.2:40000"
//
// Make (and gather) a peer inside netns::run_in_b for one that lives in
// namespace B. The library must be initialised (Library of test_support.h)
// for the peer's whole life.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "address.h"
#include "agent.h"
#include "connection.h"
#include "tovrin.h"

namespace ice_test {

class IcePeer {
 public:
  explicit IcePeer(int family = TOVRIN_FAMILY_IPV6, uint16_t min_port = 0, uint16_t max_port = 0) {
    connection_ = tovrinCreateConnection(min_port, max_port, family, TOVRIN_TRANSPORT_WEBRTC);
    if (!connection_) return;
    tovrinConnectionSetUserPointer(connection_, this);
    tovrinSetIceCandidateCallback(connection_, &IcePeer::candidate_cb);
    tovrinSetIceStateChangeCallback(connection_, &IcePeer::ice_state_cb);
    tovrinSetConnectionChangeCallback(connection_, &IcePeer::connection_state_cb);
  }
  ~IcePeer() { close(); }
  IcePeer(const IcePeer &) = delete;
  IcePeer &operator=(const IcePeer &) = delete;

  // Closes the connection now (also done by the destructor).
  void close() {
    if (connection_) tovrinCloseConnection(connection_);
    connection_ = nullptr;
  }

  tovrin_connection_t *connection() const { return connection_; }
  bool ok() const { return connection_ != nullptr; }

  // Our description (the first call before a remote one makes us controlling).
  std::string local_description() {
    std::vector<char> buf(16384);
    int n = tovrinGetLocalDescription(connection_, buf.data(), static_cast<int>(buf.size()));
    return n > 0 ? std::string(buf.data()) : std::string();
  }
  int set_remote_description(const std::string &sdp) { return tovrinSetRemoteDescription(connection_, sdp.c_str()); }
  int add_remote_candidate(const std::string &line) { return tovrinAddRemoteCandidate(connection_, line.c_str()); }
  int gather() { return tovrinGatherCandidates(connection_); }

  // Called with each candidate line we raise (host ones inside gather(),
  // server-reflexive ones later on the agent thread). Set before gather().
  void on_candidate(std::function<void(const std::string &)> fn) {
    std::lock_guard g(mutex_);
    forward_ = std::move(fn);
  }

  // Called with each ICE-state (ice true) and connection-state event, on the
  // thread that raised it. Set before gather().
  void on_state(std::function<void(bool ice, uint32_t state)> fn) {
    std::lock_guard g(mutex_);
    state_hook_ = std::move(fn);
  }

  std::vector<std::string> candidates() {
    std::lock_guard g(mutex_);
    return candidates_;
  }
  std::vector<uint32_t> ice_states() {
    std::lock_guard g(mutex_);
    return ice_states_;
  }
  std::vector<uint32_t> connection_states() {
    std::lock_guard g(mutex_);
    return connection_states_;
  }

  // Waits for the ICE-state event "complete" (the first pair selected).
  bool wait_ice_complete(int timeout_ms = 60000) {
    std::unique_lock g(mutex_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
      for (uint32_t s : ice_states_)
        if (s == TOVRIN_ICE_COMPLETE) return true;
      return false;
    });
  }
  // Waits for the n-th connection-state event with this state.
  bool wait_connection_state(uint32_t state, int n = 1, int timeout_ms = 60000) {
    std::unique_lock g(mutex_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
      int seen = 0;
      for (uint32_t s : connection_states_)
        if (s == state) seen++;
      return seen >= n;
    });
  }
  // Waits until the selected pair is nominated.
  bool wait_nominated(int timeout_ms = 60000) {
    tovrin_agent_t &a = connection_->agent;
    std::lock_guard g(a.lock);
    return tovrin::cnd_wait_for(&a.progress, &a.lock, static_cast<unsigned>(timeout_ms),
                                [&] { return a.selected >= 0 && a.pairs[a.selected].nominated; });
  }

  struct Pair {
    bool valid = false;
    bool nominated = false;
    int role = TOVRIN_ROLE_UNKNOWN;  // ours, at the time of reading
    tovrin_address_t local{};        // family 0 while the pair has no local candidate
    tovrin_address_t remote{};
    std::string local_text, remote_text;  // "198.51.100.1:40000", "[2001:db8::1]:40000"
  };
  Pair selected_pair() {
    Pair p;
    tovrin_agent_t &a = connection_->agent;
    std::lock_guard g(a.lock);
    p.role = a.role;
    if (a.selected < 0) return p;
    const tovrin_candidate_pair_t &s = a.pairs[a.selected];
    p.valid = true;
    p.nominated = s.nominated != 0;
    p.remote = a.remote.candidates[s.remote].resolved;
    if (s.local >= 0) p.local = a.local.candidates[s.local].resolved;
    char text[64];
    p.remote_text = tovrin_address_to_string(&p.remote, text, sizeof(text), 0);
    if (s.local >= 0) p.local_text = tovrin_address_to_string(&p.local, text, sizeof(text), 0);
    return p;
  }

 private:
  static IcePeer *self(tovrin_connection_t *c) { return static_cast<IcePeer *>(tovrinConnectionGetUserPointer(c)); }
  static void candidate_cb(tovrin_connection_t *c, const char *line) {
    IcePeer *p = self(c);
    std::function<void(const std::string &)> forward;
    {
      std::lock_guard g(p->mutex_);
      p->candidates_.emplace_back(line);
      forward = p->forward_;
    }
    if (forward) forward(line);
    p->cv_.notify_all();
  }
  static void ice_state_cb(tovrin_connection_t *c, uint32_t state) { self(c)->record(true, state); }
  static void connection_state_cb(tovrin_connection_t *c, uint32_t state) { self(c)->record(false, state); }
  void record(bool ice, uint32_t state) {
    std::function<void(bool, uint32_t)> hook;
    {
      std::lock_guard g(mutex_);
      (ice ? ice_states_ : connection_states_).push_back(state);
      hook = state_hook_;
    }
    if (hook) hook(ice, state);
    cv_.notify_all();
  }

  tovrin_connection_t *connection_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void(const std::string &)> forward_;
  std::function<void(bool, uint32_t)> state_hook_;
  std::vector<std::string> candidates_;
  std::vector<uint32_t> ice_states_;
  std::vector<uint32_t> connection_states_;
};

}  // namespace ice_test
