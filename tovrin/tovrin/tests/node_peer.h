// Independent WebRTC peers for the transport tests: headless Chromium and
// werift, each a node script in tests/netns/node that speaks JSON lines on
// stdin/stdout (see webrtc-signal.js there), our own connection wrapped to
// speak the same messages, and a relay that passes descriptions, trickled
// candidates and end-of-candidates between two of them until both report ICE
// connected. pion_peer.h adds Pion, a program that speaks the same lines.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "netns_support.h"
#include "tovrin.h"

namespace peers {

using Message = nlohmann::json;

// FNV-1a 32 of a message's bytes, 8 hex digits: what the peers report as a
// message's digest.
inline std::string digest(const std::vector<uint8_t> &bytes) {
  uint32_t h = 0x811c9dc5u;
  for (uint8_t b : bytes) h = (h ^ b) * 0x01000193u;
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", h);
  return text;
}

// Messages of both ends in the order they arrive; each names its sender in
// "from".
class Inbox {
 public:
  void push(Message m) {
    std::lock_guard g(mutex_);
    messages_.push_back(std::move(m));
    changed_.notify_all();
  }
  // The next message, or none when nothing arrives within timeout_ms (a
  // safety net only).
  std::optional<Message> pop(int timeout_ms) {
    std::unique_lock g(mutex_);
    if (!changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return !messages_.empty(); }))
      return std::nullopt;
    Message m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Message> messages_;
};

enum class Role { Offer, Answer };

// One end of a relayed exchange.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual const std::string &name() const = 0;
  // The ICE state that counts as connected for this end.
  virtual const char *connected_state() const = 0;
  virtual bool take_description(const std::string &sdp) = 0;
  virtual bool take_candidate(const std::string &line) = 0;
  // The other end has no more candidates.
  virtual bool take_end_of_candidates() = 0;
};

// A description whose fingerprint line is empty gets a well-formed dummy one,
// which both independent peers need to accept the description at all; their
// DTLS handshake then fails on it. Our descriptions carry the real fingerprint
// and pass unchanged; this is for tests that strip it on purpose.
inline std::string with_dummy_fingerprint(const std::string &sdp) {
  static const std::string key = "a=fingerprint:sha-256";
  static const std::string dummy =
      " 5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A:5A";
  std::string out;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    end = end == std::string::npos ? sdp.size() : end + 1;
    std::string line = sdp.substr(pos, end - pos);
    size_t body = line.find_last_not_of("\r\n") + 1;  // the line without its terminator
    if (line.rfind(key, 0) == 0 && line.find_first_not_of(' ', key.size()) >= body)
      line = key + dummy + line.substr(body);
    out += line;
    pos = end;
  }
  return out;
}

// NodeDatachannel (node-datachannel) is the benchmarks' comparison peer.
enum class Kind { Chromium, Werift, NodeDatachannel };

inline const char *script_of(Kind kind) {
  switch (kind) {
    case Kind::Chromium:
      return "webrtc-chromium.js";
    case Kind::Werift:
      return "webrtc-werift.js";
    case Kind::NodeDatachannel:
      break;
  }
  return "webrtc-node-datachannel.js";
}

inline const char *name_of(Kind kind) {
  switch (kind) {
    case Kind::Chromium:
      return "chromium";
    case Kind::Werift:
      return "werift";
    case Kind::NodeDatachannel:
      break;
  }
  return "node-datachannel";
}

// Empty when the peer can run here, else what is missing.
inline std::string missing(Kind kind) {
  if (access("/usr/bin/node", X_OK) != 0) return "node";
  if (kind == Kind::Chromium) {
    if (access("/usr/bin/chromium", X_OK) != 0) return "chromium";
    if (access(ZEPHANE_NODE_MODULES "/playwright-core", R_OK) != 0)
      return "playwright-core (build target netns_node_peers)";
  } else if (kind == Kind::Werift && access(ZEPHANE_NODE_MODULES "/werift", R_OK) != 0) {
    return "werift (build target netns_node_peers)";
  } else if (kind == Kind::NodeDatachannel && access(ZEPHANE_NODE_MODULES "/node-datachannel", R_OK) != 0) {
    return "node-datachannel (build target netns_node_peers)";
  }
  return "";
}

// Fails in CI, where every peer must be there; skips elsewhere. `missing`
// is what is missing, empty when nothing is.
#define REQUIRE_PEER_PROGRAM(missing)                                               \
  do {                                                                              \
    std::string what = (missing);                                                   \
    if (!what.empty()) {                                                            \
      if (std::string(netns::env("CI")) == "true") FAIL() << what << " is missing"; \
      GTEST_SKIP() << what << " is missing";                                        \
    }                                                                               \
  } while (0)
#define REQUIRE_NODE_PEER(kind) REQUIRE_PEER_PROGRAM(peers::missing(kind))

// Chromium lists no address in a namespace without a default route. One via
// namespace A, which forwards nothing, keeps every packet on this machine.
inline bool give_b_a_default_route() {
  netns::Process route(
      {"ip", "netns", "exec", netns::env("NETNS_B"), "ip", "route", "replace", "default", "via", netns::a_ipv4()});
  return route.wait() == 0;
}

// A peer program started by the test (argv, often "ip netns exec B ...")
// that speaks the JSON lines of webrtc-signal.js on stdin/stdout. Its
// messages reach the inbox from a reader thread, tagged with its name; its
// own log lines ({"type":"log"}) are kept apart, for a failure's report.
class ProgramPeer : public Endpoint {
 public:
  ProgramPeer(std::string name, const std::vector<std::string> &argv, Inbox &inbox)
      : name_(std::move(name)),
        process_(argv, netns::Process::CaptureStdoutShowStderr, netns::Process::StdinPipe),
        inbox_(inbox) {
    if (process_.started()) reader_ = std::thread([this] { read(); });
  }
  ~ProgramPeer() override {
    process_.terminate();
    if (reader_.joinable()) {
      // A peer that ignores SIGTERM is killed after a while (a safety net).
      std::unique_lock g(mutex_);
      if (!ended_.wait_for(g, std::chrono::seconds(30), [&] { return output_ended_; })) process_.terminate(SIGKILL);
      g.unlock();
      reader_.join();
    }
    process_.stop();
  }
  bool started() const { return process_.started(); }
  const std::string &name() const override { return name_; }
  const char *connected_state() const override { return "connected"; }
  bool take_description(const std::string &sdp) override {
    return send({{"type", "description"}, {"sdp", with_dummy_fingerprint(sdp)}});
  }
  bool take_candidate(const std::string &line) override { return send({{"type", "candidate"}, {"candidate", line}}); }
  bool take_end_of_candidates() override { return send({{"type", "end-of-candidates"}}); }
  // A command of webrtc-signal.js (open, send, echo, close); false when the
  // peer is gone.
  bool command(const Message &m) { return send(m); }
  // The program's own log lines so far.
  std::vector<std::string> log_lines() {
    std::lock_guard g(mutex_);
    return log_;
  }

 protected:
  static std::vector<std::string> in_b(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", netns::env("NETNS_B")});
    return argv;
  }

 private:
  bool send(const Message &m) { return process_.write(m.dump() + "\n"); }
  void read() {
    std::string line;
    while (process_.next_line(&line, -1)) {
      Message m = Message::parse(line, nullptr, false);
      if (m.is_discarded() || !m.is_object()) m = {{"type", "output"}, {"text", line}};
      if (m.value("type", "") == "log") {
        std::lock_guard g(mutex_);
        log_.push_back(m.value("text", ""));
        continue;
      }
      m["from"] = name_;
      inbox_.push(std::move(m));
    }
    inbox_.push({{"from", name_}, {"type", "exit"}});
    std::lock_guard g(mutex_);
    output_ended_ = true;
    ended_.notify_all();
  }

  std::string name_;
  netns::Process process_;
  Inbox &inbox_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool output_ended_ = false;
  std::vector<std::string> log_;
  std::thread reader_;
};

// A node peer started by the test, in namespace B or (for tests of the
// harness) in A beside the test.
class NodePeer : public ProgramPeer {
 public:
  enum class Where { A, B };
  // A second peer of the same kind needs a name of its own.
  NodePeer(Kind kind, Role role, Inbox &inbox, Where where = Where::B, std::string name = "")
      : ProgramPeer(name.empty() ? name_of(kind) : std::move(name), argv(kind, role, where), inbox) {}

 private:
  static std::vector<std::string> argv(Kind kind, Role role, Where where) {
    std::vector<std::string> a = {"env", "NODE_PATH=" ZEPHANE_NODE_MODULES, "node",
                                  std::string(ZEPHANE_NODE_PEERS "/") + script_of(kind),
                                  role == Role::Offer ? "offer" : "answer"};
    return where == Where::B ? in_b(std::move(a)) : a;
  }
};

// Our connection (WebRTC, in namespace A) as an end of the exchange: its
// callbacks put its candidates and its ICE and connection states into the
// inbox as "ours". An offerer writes its description at once, an answerer
// when the remote one arrives. Both gather only once the remote description
// is in: the agent fails a connection that has no candidate pair 5 s after
// gathering starts, and a peer's start-up (Chromium's above all) must not
// count against that. Every candidate of ours trickles; the library signals
// no end of them (it raises no event when gathering ends).
class OurPeer : public Endpoint {
 public:
  OurPeer(Role role, Inbox &inbox, int family = TOVRIN_FAMILY_DEFAULT) : role_(role), inbox_(inbox) {
    connection_ = tovrinCreateConnection(0, 0, family, TOVRIN_TRANSPORT_WEBRTC);
    if (!connection_) return;
    tovrinConnectionSetUserPointer(connection_, this);
    tovrin_connection_callbacks_t callbacks{};
    callbacks.on_connection_change = [](tovrin_connection_t *c, uint32_t state) {
      static const char *names[] = {"new", "connecting", "connected", "disconnected", "failed"};
      self(c)->push({{"type", "connection-state"}, {"state", state < 5 ? names[state] : "unknown"}});
    };
    callbacks.on_ice_state_change = [](tovrin_connection_t *c, uint32_t state) {
      static const char *names[] = {"new", "gathering", "complete"};
      self(c)->push({{"type", "ice-state"}, {"state", state < 3 ? names[state] : "unknown"}});
    };
    callbacks.on_ice_candidate = [](tovrin_connection_t *c, const char *line) {
      self(c)->push({{"type", "candidate"}, {"candidate", line}});
    };
    tovrinConnectionEventCallbacks(connection_, &callbacks);
  }
  ~OurPeer() override { close(); }
  tovrin_connection_t *connection() const { return connection_; }
  // Closes the connection; its threads have ended, so every event it raises
  // is in the inbox by then.
  void close() {
    if (connection_) tovrinCloseConnection(connection_);
    connection_ = nullptr;
  }
  // The offerer's first step; false when it fails.
  bool start() { return role_ == Role::Answer || describe(); }
  // Gathers at once (for tests without a remote end).
  bool gather() { return tovrinGatherCandidates(connection_) == 0; }
  const std::string &name() const override { return name_; }
  const char *connected_state() const override { return "complete"; }
  bool take_description(const std::string &sdp) override {
    if (tovrinSetRemoteDescription(connection_, sdp.c_str()) != 0) return false;
    return (role_ == Role::Offer || describe()) && gather();
  }
  bool take_candidate(const std::string &line) override {
    return tovrinAddRemoteCandidate(connection_, line.c_str()) == 0;
  }
  bool take_end_of_candidates() override { return tovrinAddRemoteCandidate(connection_, "") == 0; }

 private:
  static OurPeer *self(tovrin_connection_t *c) { return static_cast<OurPeer *>(tovrinConnectionGetUserPointer(c)); }
  void push(Message m) {
    m["from"] = name_;
    inbox_.push(std::move(m));
  }
  bool describe() {
    std::vector<char> text(8192);
    int n = tovrinGetLocalDescription(connection_, text.data(), static_cast<int>(text.size()));
    if (n <= 0 || n >= static_cast<int>(text.size())) return false;
    push({{"type", "description"}, {"sdp", std::string(text.data(), static_cast<size_t>(n))}});
    return true;
  }

  Role role_;
  Inbox &inbox_;
  std::string name_ = "ours";
  tovrin_connection_t *connection_ = nullptr;
};

// What a relayed exchange saw.
struct Outcome {
  bool connected = false;           // both ends reached their connected state
  std::vector<std::string> states;  // every ICE state change, "name: state"
  // every connection-state ("name: state") and DTLS-state ("name: dtls state") change seen
  std::vector<std::string> connection_states;
  std::vector<std::string> errors;  // refused steps, stray output, early exits
  // Everything else that came before both ends connected (a channel's open,
  // a reply), in order: what a caller waits for next may be among them.
  std::vector<Message> others;
  std::string summary() const {
    std::string s = "states:";
    for (auto &x : states) s += " [" + x + "]";
    for (auto &x : errors) s += "\n  " + x;
    return s;
  }
};

// True when a message ends the exchange: the peer exited, or refused a step
// other than one candidate (or the end of them), which leaves the others.
inline bool ends_exchange(const Message &m) {
  std::string type = m.value("type", ""), step = m.value("step", "");
  return type == "exit" || (type == "error" && step != "candidate" && step != "end-of-candidates");
}

// Rewrite what one end sends before the other end gets it; a candidate
// edited to nothing is withheld.
using EditCandidate = std::function<std::optional<std::string>(const std::string &from, const std::string &line)>;
using EditDescription = std::function<std::string(const std::string &from, const std::string &sdp)>;

// Passes each end's description, candidates and end-of-candidates to the
// other one (an end's candidates and their end only after its description,
// and candidates through the edits when given) until both ends report their
// connected state, one fails, or timeout_ms pass (a safety net).
// hold_until_connected: the name of an end whose description reaches the
// other end only once its own ICE is connected (its checks found the path
// through early checks alone, which the other end answers before it has
// that description).
inline Outcome relay(Inbox &inbox, Endpoint &one, Endpoint &two, int timeout_ms = 60000,
                     const EditCandidate &edit_candidate = nullptr, const EditDescription &edit_description = nullptr,
                     const std::string &hold_until_connected = {}) {
  Outcome out;
  struct Side {
    Endpoint *self;
    Endpoint *other;
    bool described = false;  // its description reached the other end
    bool connected = false;
    std::vector<std::string> early;
    bool ended_early = false;  // its end-of-candidates came before its description
    std::optional<std::string> held;  // its description, held back
  };
  Side sides[2] = {{&one, &two}, {&two, &one}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!(sides[0].connected && sides[1].connected)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::optional<Message> m = left.count() > 0 ? inbox.pop(static_cast<int>(left.count())) : std::nullopt;
    if (!m) {
      out.errors.push_back("time-out");
      return out;
    }
    std::string from = m->value("from", "");
    std::string type = m->value("type", "");
    Side *side = from == one.name() ? &sides[0] : from == two.name() ? &sides[1] : nullptr;
    if (!side) continue;
    if (type == "connection-state") out.connection_states.push_back(from + ": " + m->value("state", ""));
    if (type == "dtls-state") out.connection_states.push_back(from + ": dtls " + m->value("state", ""));
    auto forward = [&](const std::string &line) {
      std::optional<std::string> edited = edit_candidate ? edit_candidate(from, line) : line;
      if (edited && !side->other->take_candidate(*edited))
        out.errors.push_back(side->other->name() + " refused candidate " + *edited);
    };
    auto end = [&] {
      if (!side->other->take_end_of_candidates())
        out.errors.push_back(side->other->name() + " refused the end of " + from + "'s candidates");
    };
    auto describe = [&](const std::string &sdp) {
      if (!side->other->take_description(sdp))
        out.errors.push_back(side->other->name() + " refused the description of " + from);
      side->described = true;
      for (const std::string &line : side->early) forward(line);
      side->early.clear();
      if (side->ended_early) end();
    };
    if (type == "description") {
      std::string sdp = m->value("sdp", "");
      if (edit_description) sdp = edit_description(from, sdp);
      if (from == hold_until_connected && !side->connected)
        side->held = sdp;
      else
        describe(sdp);
    } else if (type == "end-of-candidates") {
      if (side->described)
        end();
      else
        side->ended_early = true;
    } else if (type == "candidate") {
      std::string line = m->value("candidate", "");
      if (side->described)
        forward(line);
      else
        side->early.push_back(line);
    } else if (type == "ice-state") {
      std::string state = m->value("state", "");
      out.states.push_back(from + ": " + state);
      if (state == side->self->connected_state()) side->connected = true;
      if (side->connected && side->held) describe(*std::exchange(side->held, std::nullopt));
    } else if (type == "connection-state" && m->value("state", "") == "failed" && !side->connected) {
      // ICE cannot connect any more.
      out.errors.push_back(from + " failed before ICE connected");
      return out;
    } else if (type == "error" || type == "output" || type == "exit") {
      out.errors.push_back(from + ": " + m->dump());
      // A refused description, a failed offer or answer and an ended peer
      // leave nothing to wait for.
      if (ends_exchange(*m)) return out;
    } else if (type != "connection-state" && type != "dtls-state") {
      out.others.push_back(*m);
    }
  }
  out.connected = true;
  return out;
}

// Reads the inbox on after ICE until our connection (DTLS and SCTP included)
// is connected and the peer's DTLS transport is; the reason when one fails or
// nothing comes.
inline std::string wait_connected(Inbox &inbox, const Outcome &relayed, const std::string &peer) {
  bool ours = false, theirs = false;
  std::string seen;
  auto note = [&](const std::string &s) {
    if (s == "ours: connected") ours = true;
    if (s == peer + ": dtls connected") theirs = true;
    seen += " [" + s + "]";
    return s == "ours: failed" || s == peer + ": failed" || s == peer + ": dtls failed";
  };
  // The relay may have taken some of them already.
  for (const std::string &s : relayed.connection_states)
    if (note(s)) return s + " after" + seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a safety net
  while (!(ours && theirs)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::optional<Message> m = left.count() > 0 ? inbox.pop(static_cast<int>(left.count())) : std::nullopt;
    if (!m) return "time-out after" + seen;
    std::string from = m->value("from", ""), type = m->value("type", ""), state = m->value("state", "");
    if (type == "connection-state" && note(from + ": " + state)) return from + " failed after" + seen;
    if (type == "dtls-state" && note(from + ": dtls " + state)) return from + " DTLS failed after" + seen;
    if (ends_exchange(*m)) return from + ": " + m->dump();
  }
  return "";
}

// Reads the inbox on until `done` returns true for a message of `from`;
// state changes and candidates in between pass. The reason when an error,
// an exit or nothing (within timeout_ms, a safety net) comes first.
inline std::string wait_for(Inbox &inbox, const std::string &from, const std::function<bool(const Message &)> &done,
                            int timeout_ms = 30000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::optional<Message> m = left.count() > 0 ? inbox.pop(static_cast<int>(left.count())) : std::nullopt;
    if (!m) return "time-out";
    std::string type = m->value("type", "");
    if (ends_exchange(*m)) return m->dump();
    if (m->value("from", "") == from && done(*m)) return "";
  }
}

}  // namespace peers
