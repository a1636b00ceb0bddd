// Our connection in namespace A, through the flat C interface, against Pion in
// B (pion_peer.h), in both offer directions: Pion's host candidates named by
// mDNS, or numeric with its loopback candidate listed first, each trickled or
// all in its description; end-of-candidates passed on. Each case connects,
// carries three texts and 100 messages of 16 KiB each way on one channel with
// their contents checked, and closes the channel. The table runs 20 times
// over: a connection that fails one run in a few is the fault looked for.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "channel_recorder.h"
#include "connection.h"
#include "netns_support.h"
#include "node_peer.h"
#include "pion_peer.h"
#include "sctp.h"
#include "test_support.h"

namespace {

using peers::Message;
using peers::Role;
using sctp_test::ChannelRecorder;
using sctp_test::pattern;

constexpr int kRuns = 20;
constexpr int kMessages = 100;
constexpr size_t kMessageSize = 16384;

struct Case {
  const char *id;  // the test name's part
  const char *name;
  peers::PionOptions pion;
};
const Case kCases[] = {
    {"MdnsTrickled", "mDNS names, trickled", {.mdns = true}},
    {"LoopbackFirstTrickled", "loopback first, trickled", {.loopback = true}},
    {"MdnsInDescription", "mDNS names, in the description", {.mdns = true, .trickle = false}},
    {"LoopbackFirstInDescription", "loopback first, in the description", {.loopback = true, .trickle = false}},
};

std::vector<uint8_t> bytes_of(const std::string &text) { return {text.begin(), text.end()}; }

// The host field of a candidate line: candidate:<foundation> <component>
// <transport> <priority> <host> <port> ...
std::string host_of(const std::string &line) {
  std::istringstream fields(line);
  std::string field;
  for (int i = 0; i < 5; i++)
    if (!(fields >> field)) return "";
  return field;
}

// What Pion signalled: its candidates in order, from the description and
// trickled.
struct Signalled {
  std::vector<std::string> candidates;
  int trickled = 0;
};

// What is wrong with what Pion signalled for this case; empty when nothing.
std::string check_signalled(const Case &c, const Signalled &s) {
  if (s.candidates.empty()) return "no candidate";
  if (c.pion.trickle != (s.trickled > 0)) return c.pion.trickle ? "nothing trickled" : "candidates trickled";
  if (c.pion.loopback && host_of(s.candidates.front()) != "127.0.0.1")
    return "first candidate not the loopback one: " + s.candidates.front();
  for (const std::string &line : s.candidates) {
    std::string host = host_of(line);
    bool named = host.size() > 6 && host.compare(host.size() - 6, 6, ".local") == 0;
    if (named != c.pion.mdns) return "candidate " + line;
  }
  return "";
}

struct PionPeers : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
  }

  // One case from start to close; empty, or the step that failed and why.
  // Pion's log lines go to *pion_log.
  std::string run_case(Role ours_role, const Case &c, std::vector<std::string> *pion_log) {
    peers::Inbox inbox;
    // Outlives our connection, whose close raises channel events.
    std::optional<ChannelRecorder> recorder;
    peers::OurPeer ours(ours_role, inbox);
    if (!ours.connection()) return "our connection not made";
    ChannelRecorder &rec = recorder.emplace(ours.connection());
    tovrin_channel_t *ch = rec.create("data");
    if (!ch) return "our channel not made";
    peers::PionPeer pion(ours_role == Role::Offer ? Role::Answer : Role::Offer, c.pion, inbox);
    if (!pion.started()) return "pion not started";
    std::string why = [&]() -> std::string {
      if (!ours.start()) return "our offer not made";
      Signalled signalled;
      auto on_candidate = [&](const std::string &from, const std::string &line) -> std::optional<std::string> {
        if (from == pion.name()) {
          signalled.candidates.push_back(line);
          signalled.trickled++;
        }
        return line;
      };
      auto on_description = [&](const std::string &from, const std::string &sdp) {
        if (from != pion.name()) return sdp;
        for (size_t at = sdp.find("a=candidate:"); at != std::string::npos; at = sdp.find("a=candidate:", at + 1))
          signalled.candidates.push_back(sdp.substr(at, sdp.find_first_of("\r\n", at) - at));
        return sdp;
      };
      peers::Outcome out = peers::relay(inbox, ours, pion, 60000, on_candidate, on_description);
      if (!out.connected) return "ICE: " + out.summary();
      if (std::string wrong = check_signalled(c, signalled); !wrong.empty()) return "pion signalled: " + wrong;
      if (std::string w = peers::wait_connected(inbox, out, pion.name()); !w.empty()) return "connecting: " + w;
      if (!rec.wait_open(ch)) return "our channel not open";
      if (std::string w = peers::wait_for(inbox, pion.name(), [](const Message &m) {
            return m.value("type", "") == "channel-open" && m.value("label", "") == "data";
          });
          !w.empty())
        return "our channel not open at pion: " + w;

      // Ours to Pion: three texts, then the 16 KiB messages, in order.
      std::vector<std::vector<uint8_t>> ours_sent;
      for (const char *text : {"first text", "second text", "third, the last text"})
        ours_sent.push_back(bytes_of(text));
      for (int i = 0; i < kMessages; i++) ours_sent.push_back(pattern(kMessageSize, static_cast<uint8_t>(i + 1)));
      std::vector<std::string> expected, got;
      for (const auto &m : ours_sent) {
        expected.push_back(std::to_string(m.size()) + " " + peers::digest(m));
        if (tovrinSend(ch, m.data(), m.size()) != 0) return "our send " + std::to_string(expected.size()) + " refused";
      }
      // What our SCTP said once everything was handed over: a stall's report
      // then shows which of its counters moved during the wait.
      const std::string sent_status =
          ours.connection()->sctp ? sctp_debug_status(ours.connection()->sctp) : std::string("none");
      if (std::string w = peers::wait_for(inbox, pion.name(), [&](const Message &m) {
            if (m.value("type", "") == "message" && m.value("label", "") == "data")
              got.push_back(std::to_string(m.value("size", size_t{0})) + " " + m.value("digest", ""));
            return got.size() >= expected.size();
          });
          !w.empty())
        return "messages to pion (" + std::to_string(got.size()) + " arrived): " + w + "; our SCTP: " +
               (ours.connection()->sctp ? sctp_debug_status(ours.connection()->sctp) : std::string("none")) +
               "; when all was sent: " + sent_status;
      if (got != expected) return "messages to pion differ";

      // Pion to ours: three texts (as text messages), then the 16 KiB ones.
      std::vector<std::vector<uint8_t>> pion_sent;
      for (const char *text : {"un texte", "deux textes", "trois textes, le dernier"}) {
        pion_sent.push_back(bytes_of(text));
        if (!pion.command({{"type", "send"}, {"label", "data"}, {"text", text}})) return "pion gone";
      }
      for (int i = 0; i < kMessages; i++) {
        auto seed = static_cast<uint8_t>(100 + i);
        pion_sent.push_back(pattern(kMessageSize, seed));
        if (!pion.command({{"type", "send"}, {"label", "data"}, {"size", kMessageSize}, {"seed", seed}}))
          return "pion gone";
      }
      sctp_test::ChannelLog &arrived = rec.log(ch);
      if (!arrived.wait([&] { return arrived.messages.size() >= pion_sent.size() || !arrived.errors.empty(); })) {
        std::lock_guard g(arrived.lock);
        return "messages from pion: " + std::to_string(arrived.messages.size()) + " arrived";
      }
      {
        std::lock_guard g(arrived.lock);
        if (!arrived.errors.empty()) return "our channel: " + arrived.errors.front();
        if (arrived.messages != pion_sent) return "messages from pion differ";
      }

      if (tovrinCloseChannel(ch) != 0) return "our close refused";
      if (std::string w = peers::wait_for(inbox, pion.name(), [](const Message &m) {
            return m.value("type", "") == "channel-close" && m.value("label", "") == "data";
          });
          !w.empty())
        return "close not seen at pion: " + w;
      return "";
    }();
    ours.close();
    *pion_log = pion.log_lines();
    return why;
  }

  // One case kRuns times over. Every run goes to the end: the first failure
  // shows in full, the count of failed runs at the end.
  void run_repeated(Role ours_role, const Case &c) {
    const char *role = ours_role == Role::Offer ? "we offer" : "we answer";
    std::vector<int> failed_runs;
    for (int run = 1; run <= kRuns; run++) {
      log.clear();
      std::vector<std::string> pion_log;
      std::string why = run_case(ours_role, c, &pion_log);
      if (why.empty()) continue;
      failed_runs.push_back(run);
      std::string head = std::string(c.name) + ", " + role + ", run " + std::to_string(run) + ": " + why;
      if (failed_runs.size() == 1)
        ADD_FAILURE() << head << "\nour log:\n" << log_text() << "pion's log:\n" << lines_of(pion_log);
      else
        ADD_FAILURE() << head;
    }
    std::string runs;
    for (int r : failed_runs) runs += " " + std::to_string(r);
    EXPECT_TRUE(failed_runs.empty()) << c.name << ", " << role << ": failed in " << failed_runs.size() << " of "
                                     << kRuns << " runs:" << runs;
  }

  static std::string lines_of(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &l : lines) text += "  " + l + "\n";
    return text;
  }
  std::string log_text() {
    std::string text;
    for (auto &[level, line] : log.lines()) text += "  " + std::to_string(level) + " " + line + "\n";
    return text;
  }

  // Declared first, destroyed last: the library's threads are gone by then.
  LogCapture log;
  Library lib;
};

}  // namespace

// One ctest entry per offer direction and case, so that the eight run side
// by side rather than two long tables finishing last.
struct PionTable : PionPeers, ::testing::WithParamInterface<std::tuple<Role, size_t>> {};

TEST_P(PionTable, EveryRunConnectsAndCarriesTheMessages) {
  REQUIRE_PEER_PROGRAM(peers::pion_missing());
  run_repeated(std::get<0>(GetParam()), kCases[std::get<1>(GetParam())]);
}

std::string case_name(const ::testing::TestParamInfo<PionTable::ParamType> &info) {
  Role role = std::get<0>(info.param);
  return std::string(role == Role::Offer ? "WeOffer_" : "WeAnswer_") + kCases[std::get<1>(info.param)].id;
}

INSTANTIATE_TEST_SUITE_P(Cases, PionTable,
                         ::testing::Combine(::testing::Values(Role::Offer, Role::Answer),
                                            ::testing::Range(size_t{0}, std::size(kCases))),
                         case_name);
