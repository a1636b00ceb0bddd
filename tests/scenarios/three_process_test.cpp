// Three processes under netns-run: the local cloud (with coturn as the STUN
// server) and the test peer in namespace B, the sample host in namespace A
// with its settings pointing at B's address. Each scenario starts a fresh
// host and peer; the cloud serves the whole run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "OpusToneCheck.h"
#include "h264_decoder.h"
#include "OpusToneCheck.h"  // HaveTool, RunTool
#include "netns_support.h"
#include "node_peer.h"
#include "sim/desktop_pattern.h"
#include "sim/pixels.h"
#include "zephane.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

constexpr int kSafetyMs = 90'000;  // a safety net only

std::string sample_host_bin() {
  const char *bin = std::getenv("SAMPLE_HOST");
  return bin != nullptr && *bin != '\0' ? bin : SAMPLE_HOST_BIN;
}

// Every line a process printed so far, and waits for the next one wanted.
// A thread reads the output as it comes: a process whose pipe fills while the
// test waits on another one would block in its next print, on whatever thread
// prints (a host's log sink, its input filter on the transport's thread).
class Transcript {
 public:
  // The process's stderr stays the test's: a sanitizer's report at its exit
  // is the only word of why it ended with 1.
  explicit Transcript(const std::vector<std::string> &argv)
      : process_(std::make_unique<netns::Process>(argv, netns::Process::CaptureStdoutShowStderr)) {
    reader_ = std::thread([this] {
      std::string line;
      while (process_->next_line(&line, -1)) {
        std::lock_guard g(lock_);
        lines_.push_back(line);
        changed_.notify_all();
      }
      std::lock_guard g(lock_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  // The output ends once the process (its whole group) has gone.
  ~Transcript() {
    process_->terminate(SIGTERM);
    reader_.join();
  }

  bool started() const { return process_->started(); }

  // The first line holding `text` after the one the last wait found. A wait
  // that finds nothing moves nothing: the waits after it still see the lines
  // that came meanwhile.
  std::optional<std::string> wait(const std::string &text, int timeout_ms = kSafetyMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock g(lock_);
    for (std::size_t at = checked_;;) {
      for (; at < lines_.size(); ++at) {
        if (lines_[at].find(text) != std::string::npos) {
          checked_ = at + 1;
          return lines_[at];
        }
      }
      if (ended_) return std::nullopt;
      if (changed_.wait_until(g, deadline) == std::cv_status::timeout && at == lines_.size()) return std::nullopt;
    }
  }
  // Whether a line holds `text`, among all seen or still to come: for lines
  // whose order against the ones waited for before is not fixed.
  bool had(const std::string &text, int timeout_ms = kSafetyMs) {
    return !seen(text).empty() || wait(text, timeout_ms).has_value();
  }
  // Lines seen so far that hold `text`.
  std::vector<std::string> seen(const std::string &text) const {
    std::lock_guard g(lock_);
    std::vector<std::string> out;
    for (const auto &l : lines_)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  std::string dump() const {
    std::lock_guard g(lock_);
    std::string out;
    for (const auto &l : lines_) out += "  | " + l + "\n";
    return out;
  }
  // Waits until the output has ended (after a signal).
  void drain() {
    std::unique_lock g(lock_);
    changed_.wait_for(g, std::chrono::milliseconds(kSafetyMs), [this] { return ended_; });
  }
  netns::Process &process() { return *process_; }

 private:
  std::unique_ptr<netns::Process> process_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::size_t checked_ = 0;
  bool ended_ = false;
  std::thread reader_;
};

std::string word(const std::string &line, std::size_t n) {
  std::istringstream in(line);
  std::string w;
  for (std::size_t i = 0; i <= n && (in >> w); ++i) {
  }
  return w;
}

// The port of an ICE candidate line: the word before "typ".
std::optional<unsigned> candidate_port(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  auto typ = std::find(words.begin(), words.end(), "typ");
  if (typ == words.begin() || typ == words.end()) return std::nullopt;
  return static_cast<unsigned>(std::stoul(*(typ - 1)));
}

// Colour k (from 1) the host's desktop painter shows (ZP_TEST_DESKTOP_PAINT=1).
using sim::painted_colour;

// The pointer shape the host's desktop painter sets: 32 x 32 colour, pixel
// (x, y) B = 8x, G = 8y, R = 0xC0, opaque; hot spot (5, 9).
constexpr int kPaintedShapeSide = 32;
constexpr int kPaintedHotSpotX = 5, kPaintedHotSpotY = 9;

std::uint32_t big_endian32(const std::uint8_t *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The frames of the test peer's video dump: each behind its four-byte
// big-endian length. A record cut short fails the test.
std::vector<std::vector<std::uint8_t>> read_video_dump(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= 4) {
    const std::size_t size = big_endian32(&bytes[at]);
    at += 4;
    if (size > bytes.size() - at) break;
    frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  EXPECT_EQ(at, bytes.size()) << "the dump ends inside a frame";
  return frames;
}

// A PNG file as tight RGB rows (libavcodec's PNG decoder); empty when it
// does not decode to RGB.
struct RgbPicture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  const std::uint8_t *at(int x, int y) const { return &rgb[static_cast<std::size_t>(y * width + x) * 3]; }
};
RgbPicture read_png(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  RgbPicture out;
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext *)> ctx(
      avcodec_alloc_context3(codec), [](AVCodecContext *c) { avcodec_free_context(&c); });
  std::unique_ptr<AVPacket, void (*)(AVPacket *)> packet(av_packet_alloc(), [](AVPacket *p) { av_packet_free(&p); });
  std::unique_ptr<AVFrame, void (*)(AVFrame *)> frame(av_frame_alloc(), [](AVFrame *f) { av_frame_free(&f); });
  if (bytes.empty() || avcodec_open2(ctx.get(), codec, nullptr) != 0 ||
      av_new_packet(packet.get(), static_cast<int>(bytes.size())) != 0) {
    return out;
  }
  std::copy(bytes.begin(), bytes.end(), packet->data);
  if (avcodec_send_packet(ctx.get(), packet.get()) != 0 || avcodec_receive_frame(ctx.get(), frame.get()) != 0 ||
      (frame->format != AV_PIX_FMT_RGB24 && frame->format != AV_PIX_FMT_RGBA)) {
    return out;
  }
  out.width = frame->width;
  out.height = frame->height;
  // A browser's screenshot comes with alpha: left out.
  const int step = frame->format == AV_PIX_FMT_RGBA ? 4 : 3;
  for (int row = 0; row < frame->height; ++row) {
    const std::uint8_t *src = frame->data[0] + row * frame->linesize[0];
    for (int x = 0; x < frame->width; ++x) out.rgb.insert(out.rgb.end(), src + x * step, src + x * step + 3);
  }
  return out;
}

class ThreeProcesses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!netns::active()) return;
    const std::string b = netns::b_ipv4();
    ca_file_ = "/tmp/zephane-scenarios-ca-" + std::to_string(getpid()) + ".pem";
    turn_pid_ = "/tmp/zephane-scenarios-turn-" + std::to_string(getpid()) + ".pid";
    coturn_ = std::make_unique<netns::Process>(std::vector<std::string>{
        "ip", "netns", "exec", netns::env("NETNS_B"), "turnserver", "-n", "--stun-only", "--listening-ip", b,
        "--listening-port", "3478", "--no-cli", "--no-tls", "--no-dtls", "--no-rfc5780", "--simple-log",
        "--log-file", "stdout", "--pidfile", turn_pid_});
    cloud_ = std::make_unique<Transcript>(std::vector<std::string>{
        "ip", "netns", "exec", netns::env("NETNS_B"), LOCAL_CLOUD_BIN, "--address", b, "--ca-file", ca_file_,
        "--key", "pk_scenario_host=1:42", "--key", "pk_scenario_peer=1:43", "--web-root", WEB_PEER_DIR});
    auto rest = cloud_->wait("rest ", 30'000);
    auto gateway = cloud_->wait("gateway ", 30'000);
    auto spki = cloud_->wait("spki ", 30'000);
    if (rest && gateway && spki) {
      rest_ = word(*rest, 1);
      gateway_ = word(*gateway, 1);
      spki_ = word(*spki, 1);
    }
  }
  static void TearDownTestSuite() {
    cloud_.reset();
    coturn_.reset();
    unlink(ca_file_.c_str());
    unlink(turn_pid_.c_str());
  }

  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "needs the namespaces of netns-run";
    if (access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
    ASSERT_FALSE(rest_.empty()) << "the local cloud did not start";
  }

  void TearDown() override {
    if (HasFailure()) {
      if (host_) std::cerr << "sample host:\n" << host_->dump();
      if (peer_) std::cerr << "test peer:\n" << peer_->dump();
    }
    peer_.reset();
    host_.reset();
  }

  // Starts the sample host and returns its connection id (the host's peer id).
  std::string start_host(const std::vector<std::string> &args = {}) {
    std::vector<std::string> argv{"env",
                                  "ZP_SYNTHETIC_CAPTURE=" + std::string(synthetic_capture_ ? "1" : "0"),
                                  "ZP_REST_ORIGIN=" + rest_,
                                  "ZP_GATEWAY_URL=" + gateway_,
                                  "ZP_STUN_HOST=" + netns::b_ipv4(),
                                  "ZP_EXTRA_CA_FILE=" + ca_file_};
    argv.insert(argv.end(), host_env_.begin(), host_env_.end());
    argv.insert(argv.end(), {host_bin_, "--key", "pk_scenario_host"});
    argv.insert(argv.end(), args.begin(), args.end());
    host_ = std::make_unique<Transcript>(argv);
    auto line = host_->wait("connection-");
    if (line && line->rfind("connection-failed", 0) == 0) {
      // Nothing else of the scenario can run: one failure, not a cascade.
      ADD_FAILURE() << "the sample host made no gateway connection: " << *line;
      host_failed_ = true;
      return {};
    }
    if (!line) return {};
    // The connection id comes once the service gave the host its identity;
    // the gateway link comes up after that, in the background. A peer's
    // request reaches only a host the gateway knows: wait for the host's
    // hello there, however slowly the host starts.
    const std::string id = word(*line, 1);
    EXPECT_TRUE(cloud_->had("hello from peer " + id + " (")) << "the host never joined the gateway";
    return id;
  }

  void start_peer(const std::vector<std::string> &args) {
    std::vector<std::string> argv{"ip",        "netns",       "exec",     netns::env("NETNS_B"),
                                  TEST_PEER_BIN, "--rest",    rest_,      "--gateway",
                                  gateway_,    "--ca-file",   ca_file_,   "--key",
                                  "pk_scenario_peer", "--stun", netns::b_ipv4() + ":3478"};
    argv.insert(argv.end(), args.begin(), args.end());
    peer_ = std::make_unique<Transcript>(argv);
  }

  std::string peer_id() {
    auto line = peer_->wait("peer-id ");
    return line ? word(*line, 1) : std::string();
  }

  // The peer asks, the host accepts: the request reaches the host's handler,
  // NewPeer completes the accept, the four built-in channels open and one
  // user message goes each way. Returns the peer's id.
  std::string connect_by_request(const std::vector<std::string> &host_args,
                                 const std::vector<std::string> &peer_args = {}) {
    const std::string host = start_host(host_args);
    if (host_failed_) return {};
    EXPECT_FALSE(host.empty()) << "no gateway connection";
    if (host.empty()) return {};
    std::vector<std::string> args{"--request", host, "--channel", "chat"};
    args.insert(args.end(), peer_args.begin(), peer_args.end());
    start_peer(args);
    const std::string peer = peer_id();
    EXPECT_TRUE(host_->wait("request " + peer + " test-peer")) << "the request did not reach the handler";
    EXPECT_TRUE(peer_->wait("accepted ")) << "the acceptance did not reach the peer";
    EXPECT_TRUE(host_->wait("new-peer " + peer)) << "no NewPeer for the accepted peer";
    EXPECT_TRUE(peer_->wait("channels-open 4")) << "the built-in channels did not all open";
    EXPECT_TRUE(peer_->wait("message chat 1 hello from the sample host")) << "host -> peer message lost";
    EXPECT_TRUE(host_->wait("message " + peer + " chat 1 hello from the test peer")) << "peer -> host message lost";
    return peer;
  }

  static inline std::string rest_, gateway_, ca_file_, turn_pid_, spki_;
  static inline std::unique_ptr<netns::Process> coturn_;
  static inline std::unique_ptr<Transcript> cloud_;
  std::unique_ptr<Transcript> host_, peer_;
  bool host_failed_ = false;
  // The host runs the synthetic capture engine (test builds only).
  bool synthetic_capture_ = false;
  // More NAME=VALUE settings for the host's environment.
  std::vector<std::string> host_env_;
  // The sample host the scenario runs: the tree's, or SAMPLE_HOST's (one
  // built against an installed SDK).
  std::string host_bin_ = sample_host_bin();
};

#define START_HOST_OR_SKIP(host, ...)                                                   \
  const std::string host = start_host(__VA_ARGS__);                                    \
  if (host_failed_) GTEST_SKIP() << "the runtime made no gateway connection in this build"; \
  ASSERT_FALSE(host.empty()) << "the sample host printed no connection id"

// Accepting with no port range (both ports 0) and with one: the connection
// comes up either way, and with a range every candidate the host offers uses
// a port inside it.
TEST_F(ThreeProcesses, AcceptedRequestOpensChannelsAndCarriesMessagesBothWays) {
  struct Case {
    std::vector<std::string> host_args;
    unsigned min_port, max_port;
  };
  const Case cases[] = {{{}, 0, 0}, {{"--ports", "41000-41015"}, 41000, 41015}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.min_port == 0 ? "no port range" : "ports 41000-41015");
    const std::string peer = connect_by_request(c.host_args);
    if (host_failed_) GTEST_SKIP() << "the runtime made no gateway connection in this build";
    ASSERT_FALSE(peer.empty());
    EXPECT_TRUE(host_->seen("accepting " + peer + " " + std::to_string(c.min_port) + "-" + std::to_string(c.max_port))
                    .size() == 1);
    // The host's candidates as the peer received them (its own go out as
    // "candidate-out" and use any port).
    std::vector<std::string> candidates;
    for (const auto &line : peer_->seen("candidate-in ")) {
      if (line.find(" typ host") != std::string::npos) candidates.push_back(line);
    }
    EXPECT_FALSE(candidates.empty()) << "the host sent no candidates";
    if (c.min_port != 0) {
      for (const auto &line : candidates) {
        const auto port = candidate_port(line);
        ASSERT_TRUE(port) << line;
        EXPECT_GE(*port, c.min_port) << line;
        EXPECT_LE(*port, c.max_port) << line;
      }
    }
    // The host never sends an end mark of its own; the peer always does.
    EXPECT_TRUE(peer_->seen("end-of-candidates-sent").size() == 1);
    TearDown();
  }
}

TEST_F(ThreeProcesses, RejectionReachesThePeer) {
  START_HOST_OR_SKIP(host, {"--reject", "not today"});
  start_peer({"--request", host, "--expect-reject"});
  const std::string peer = peer_id();
  EXPECT_TRUE(host_->wait("rejected " + peer + " 0"));
  EXPECT_TRUE(peer_->wait("rejected not today"));
  EXPECT_EQ(peer_->process().wait(), 0);
  EXPECT_TRUE(host_->seen("new-peer").empty());
}

// The host asks a waiting peer: the connect completes with the peer made by
// the host (which creates the channels and the user channel), and no NewPeer
// is raised for it.
TEST_F(ThreeProcesses, HostConnectsToAWaitingPeer) {
  start_peer({"--accept"});
  const std::string peer = peer_id();
  ASSERT_TRUE(peer_->wait("joined"));
  START_HOST_OR_SKIP(host, {"--connect", peer});
  EXPECT_TRUE(peer_->wait("request-from " + host + " sample-host"));
  EXPECT_TRUE(host_->wait("connected " + peer)) << "the connect did not complete";
  EXPECT_TRUE(peer_->wait("channels-open 4"));
  EXPECT_TRUE(host_->wait("channel-created " + peer + " chat"));
  EXPECT_TRUE(peer_->wait("message chat 1 hello from the sample host"));
  EXPECT_TRUE(host_->wait("message " + peer + " chat 1 hello from the test peer"));
  EXPECT_TRUE(host_->seen("new-peer").empty());
}

// A peer that dies right after its offer never connects: the host's
// transport fails, the accept completes with Failure and the peer is removed.
TEST_F(ThreeProcesses, PeerKilledBeforeConnectingFailsAndLeaves) {
  START_HOST_OR_SKIP(host);
  start_peer({"--request", host, "--channel", "chat", "--exit-after", "offer"});
  const std::string peer = peer_id();
  EXPECT_TRUE(peer_->wait("offer-sent"));
  EXPECT_EQ(peer_->process().wait(), 6);
  EXPECT_TRUE(host_->had("Tovrin connection state changed to Failed"));
  EXPECT_TRUE(host_->had("Peer PeerId(" + peer + ") connection has failed")) << "no PeerLeft removed the peer";
  EXPECT_TRUE(host_->had("accept-failed " + peer + " 1"));
  EXPECT_TRUE(host_->seen("new-peer").empty());
}

// A connected peer that vanishes without a word: once no datagram has come
// for the no-traffic deadline the host's transport fails, the host hears
// StateChange(Failed) and the peer is removed.
TEST_F(ThreeProcesses, ConnectedPeerThatVanishesFailsAfterTheDeadline) {
  const std::string peer = connect_by_request({});
  if (host_failed_) GTEST_SKIP() << "the runtime made no gateway connection in this build";
  ASSERT_FALSE(peer.empty());
  peer_->process().terminate(SIGKILL);
  EXPECT_TRUE(host_->had("state " + peer + " 4")) << "no StateChange(Failed)";
  EXPECT_TRUE(host_->had("Peer PeerId(" + peer + ") connection has failed")) << "no PeerLeft removed the peer";
  EXPECT_TRUE(host_->seen("Tried to remove failed peer").empty());
}

// A watching peer that vanishes without a word while its stream's video is
// still queued for it: the host fails the peer at the no-traffic deadline,
// the stream loses its member and closes, and the host then shuts down
// cleanly, with nothing of the peer or its stream left behind.
TEST_F(ThreeProcesses, WatchingPeerThatVanishesEndsItsStreamAndTheHostStillShutsDownCleanly) {
#ifndef ZEPHANE_SYNTHETIC_CAPTURE
  GTEST_SKIP() << "this build has no synthetic capture engine (a Release tree)";
#endif
  synthetic_capture_ = true;
  const std::string peer = connect_by_request({}, {"--stream"});
  if (host_failed_) GTEST_SKIP() << "the runtime made no gateway connection in this build";
  ASSERT_FALSE(peer.empty());
  const auto announcement = peer_->wait("announcement ");
  ASSERT_TRUE(announcement) << "no announcement";
  const std::string id = word(*announcement, 1);
  ASSERT_TRUE(host_->wait("stream-join " + id + " " + peer));
  ASSERT_TRUE(peer_->wait("video-frame " + id + " "));

  peer_->process().terminate(SIGKILL);
  // The peer's state and its stream's events reach the host on queues of
  // their own: their lines come in either order.
  EXPECT_TRUE(host_->had("state " + peer + " 4")) << "no StateChange(Failed)";
  EXPECT_TRUE(host_->had("stream-leave " + id + " " + peer));
  EXPECT_TRUE(host_->had("stream-close " + id + " 0"));

  host_->process().terminate(SIGTERM);
  host_->drain();
  EXPECT_TRUE(host_->had("zephane shut down", 0));
  EXPECT_EQ(host_->process().wait(), 0) << "the host did not end cleanly";
}

// A stream end to end on the synthetic capture engine. The peer asks with
// every input kind, the host accepts mouse and keyboard and filters out the
// key Q: the offer, the announcement (input level 0x30) and the join go over
// the logic channel; the 20,000-byte video frames come as two chunk parts
// (the first of chunk id 1) and are rejoined byte for byte; audio comes; the
// mouse move and click and the key A reach the host's injection record, the
// blocked Q does not, and the pad report and clipboard text never pass the
// permissions (the filter does not see them).
TEST_F(ThreeProcesses, AcceptedStreamCarriesChunkedVideoAudioAndPermittedInput) {
#ifndef ZEPHANE_SYNTHETIC_CAPTURE
  GTEST_SKIP() << "this build has no synthetic capture engine (a Release tree)";
#endif
  synthetic_capture_ = true;
  const std::string q_key = "60";  // the peer's code for Q
  const std::string peer = connect_by_request({"--block-key", q_key}, {"--stream"});
  if (host_failed_) GTEST_SKIP() << "the runtime made no gateway connection in this build";
  ASSERT_FALSE(peer.empty());

  ASSERT_TRUE(peer_->wait("stream-requested"));
  EXPECT_TRUE(host_->wait("stream-request " + peer + " 127 0")) << "the request did not reach the handler";
  EXPECT_TRUE(host_->wait("stream-accepting " + peer + " 48 0"));
  EXPECT_TRUE(peer_->wait("offer 1 H264 High")) << "no offer";
  const auto announcement = peer_->wait("announcement ");
  ASSERT_TRUE(announcement) << "no announcement";
  const std::string id = word(*announcement, 1);
  EXPECT_EQ(word(*announcement, 2), "48") << "the announced input level is the host's";
  EXPECT_EQ(word(*announcement, 3), "1920x1080");
  // The success call runs on the runtime's thread and may print before the
  // host's own thread prints what its accept call returned.
  EXPECT_TRUE(host_->had("stream-accepted " + peer + " " + id)) << "the accept call did not complete";
  EXPECT_TRUE(peer_->wait("joined-stream " + id));

  // The capture starts at the acceptance and the peer joins after it: frames
  // made before the join reach no one, so the first chunk the peer sees may
  // be a later one. Whichever it is arrives whole.
  const auto first_part = peer_->wait("chunk-part ");
  ASSERT_TRUE(first_part) << "no video arrived";
  const std::string chunk = word(*first_part, 1);
  EXPECT_EQ(word(*first_part, 2), "0/2") << *first_part;
  const auto frame = peer_->wait("video-frame ");
  ASSERT_TRUE(frame);
  EXPECT_EQ(word(*frame, 1), id);
  EXPECT_EQ(word(*frame, 2), "20000");
  EXPECT_NE(frame->find(" chunk " + chunk + " intact"), std::string::npos) << *frame;
  EXPECT_TRUE(peer_->wait("audio-frame " + id + " 160")) << "no audio arrived";

  // The peer sends its input once the first frame is whole, so the line may
  // come before the audio the test waited for.
  ASSERT_TRUE(!peer_->seen("input-sent").empty() || peer_->wait("input-sent"));
  // Z comes last: once it is injected, everything before it has been handled.
  ASSERT_TRUE(host_->wait("injected key vk=0x5a")) << "the input did not reach the injection record";
  EXPECT_FALSE(host_->seen("injected key vk=0x41").empty()) << "the key A was not injected";
  EXPECT_TRUE(host_->seen("injected key vk=0x51").empty()) << "the filter's blocked key was injected";
  EXPECT_EQ(host_->seen("filtered " + peer + " key " + q_key).size(), 2u) << "Q down and up both blocked";
  EXPECT_GE(host_->seen("injected mouse").size(), 3u) << "the move and the click were not injected";
  EXPECT_TRUE(host_->seen("filter " + peer + " " + id + " kind 1").empty()) << "a pad report passed the gate";
  EXPECT_TRUE(host_->seen("filter " + peer + " " + id + " kind 12").empty()) << "clipboard text passed the gate";
}

// A stream end to end on the machine's real engine (capture session,
// multiplexer and NVENC of the stand-in) while the host's desktop painter
// fills the display with known flat colours: the video frames the peer
// rejoins decode, in order and without a complaint, to full-size pictures
// that are each one painted colour, luma and chroma alike. The pointer comes
// through the site: its first update with a shape reports the painter's
// shape size and hot spot and carries a PNG that pngcheck accepts and that
// decodes to the shape's pixels; the audio packets keep coming. Once the
// peer has gone the host still shuts down cleanly, painter and all.
TEST_F(ThreeProcesses, AcceptedStreamOverTheRealEngineDecodesToThePaintedDesktop) {
#ifndef ZEPHANE_SYNTHETIC_CAPTURE
  GTEST_SKIP() << "this build has no desktop painter (a Release tree)";
#endif
  host_env_ = {"ZP_TEST_DESKTOP_PAINT=1"};
  const std::string dump = "/tmp/zephane-scenarios-video-" + std::to_string(getpid()) + ".bin";
  const std::string audio_dump = "/tmp/zephane-scenarios-audio-" + std::to_string(getpid()) + ".bin";
  const std::string pointer_png = "/tmp/zephane-scenarios-pointer-" + std::to_string(getpid()) + ".png";
  unlink(dump.c_str());
  unlink(audio_dump.c_str());
  unlink(pointer_png.c_str());
  // Warnings of both sides in their transcripts: a failure shows its cause.
  const std::string peer = connect_by_request({"--log-level", "2"}, {"--stream", "--video-dump", dump, "--audio-dump",
                                                                     audio_dump, "--pointer-png", pointer_png});
  if (host_failed_) GTEST_SKIP() << "the runtime made no gateway connection in this build";
  ASSERT_FALSE(peer.empty());

  ASSERT_TRUE(peer_->wait("stream-requested"));
  // The stand-in's NVENC lists its variants, the High profile first.
  const auto offer = peer_->wait("offer ");
  ASSERT_TRUE(offer) << "no offer";
  EXPECT_EQ(word(*offer, 2) + " " + word(*offer, 3), "H.264 High") << *offer;
  const auto announcement = peer_->wait("announcement ");
  ASSERT_TRUE(announcement) << "no announcement";
  const std::string id = word(*announcement, 1);
  EXPECT_EQ(word(*announcement, 3), "1920x1080");
  EXPECT_TRUE(host_->wait("stream-accepted " + peer + " " + id)) << "the accept call did not complete";
  EXPECT_TRUE(peer_->wait("joined-stream " + id));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer_->wait("video-frame " + id + " ")) << "video frame " << i;
  // The painter plays its tone and sets its shape all along: two seconds of
  // sound (10-ms packets) and a pointer update with the shape's PNG
  // come while the stream runs, in no fixed order against the video.
  EXPECT_TRUE(peer_->had("audio-frames 200")) << "less than two seconds of audio arrived";
  EXPECT_TRUE(peer_->had("pointer-shape " + id + " ")) << "no pointer update carried a shape";
  const auto shape_lines = peer_->seen("pointer-shape ");

  peer_->process().terminate(SIGTERM);
  EXPECT_EQ(peer_->process().wait(), 0);
  const auto frames = read_video_dump(dump);
  const auto audio = read_video_dump(audio_dump);
  unlink(dump.c_str());
  unlink(audio_dump.c_str());

  // The pointer: the shape's size and hot spot, and a PNG pngcheck accepts
  // whose pixels (ffmpeg's decoder) are the shape's.
  if (!shape_lines.empty()) {
    const std::string &line = shape_lines.front();
    SCOPED_TRACE(line);
    EXPECT_EQ(word(line, 2), std::to_string(kPaintedShapeSide) + "x" + std::to_string(kPaintedShapeSide));
    EXPECT_EQ(word(line, 4), std::to_string(kPaintedHotSpotX) + "," + std::to_string(kPaintedHotSpotY));
    EXPECT_EQ(word(line, 8), "1") << "the pointer is not visible";
    EXPECT_TRUE(peer_->had("pointer-png-written " + pointer_png, 0));
    if (!opus_tone_check::HaveTool("pngcheck")) {
      std::cerr << "pngcheck missing (package pngcheck): the pointer PNG is not checked\n";
    } else {
      const std::string verdict = opus_tone_check::RunTool("pngcheck " + pointer_png + " 2>&1; echo status=$?");
      EXPECT_NE(verdict.find("status=0"), std::string::npos) << verdict;
      EXPECT_NE(verdict.find(std::to_string(kPaintedShapeSide) + "x" + std::to_string(kPaintedShapeSide)),
                std::string::npos)
          << verdict;
    }
    const RgbPicture shape = read_png(pointer_png);
    ASSERT_EQ(shape.width, kPaintedShapeSide);
    ASSERT_EQ(shape.height, kPaintedShapeSide);
    int wrong = 0;
    for (int y = 0; y < kPaintedShapeSide; ++y) {
      for (int x = 0; x < kPaintedShapeSide; ++x) {
        const std::uint8_t *p = shape.at(x, y);
        if (p[0] != 0xC0 || p[1] != 8 * y || p[2] != 8 * x) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << "pixels of the pointer PNG that are not the shape's";
  }
  unlink(pointer_png.c_str());

  // The sound: two seconds of packets came, each a non-empty Opus packet,
  // and an independent decoder hears the painter's tone in the first second
  // after its first tenth and in the last second alike (a loopback that fell
  // behind and went over to its silence fill gives the tone only at first).
  EXPECT_GE(audio.size(), 200u) << "audio packets";
  EXPECT_EQ(std::count_if(audio.begin(), audio.end(), [](const auto &packet) { return packet.empty(); }), 0)
      << "empty audio packets";
  if (!opus_tone_check::HaveTool("ffmpeg")) {
    std::cerr << "ffmpeg missing (package ffmpeg): the tone is not checked\n";
  } else if (audio.size() >= 200) {
    const std::string ogg = opus_tone_check::WriteFile(
        "zephane-scenarios-tone-" + std::to_string(getpid()) + ".ogg", opus_tone_check::OggOpus(audio));
    const std::vector<std::int16_t> samples = opus_tone_check::DecodedByFfmpegOpus(ogg);
    std::remove(ogg.c_str());
    ASSERT_GE(samples.size(), std::size_t{2 * 48000}) << "decoded samples";
    const std::vector<std::int16_t> first(samples.begin() + 4800, samples.begin() + 4800 + 48000);
    const std::vector<std::int16_t> last(samples.end() - 48000, samples.end());
    EXPECT_NEAR(opus_tone_check::DominantFrequency(first), 1000.0, 5.0) << "the first second";
    EXPECT_NEAR(opus_tone_check::DominantFrequency(last), 1000.0, 5.0) << "the last second";
  }
  ASSERT_GE(frames.size(), 3u);

  std::vector<std::vector<std::uint8_t>> units;
  for (const auto &frame : frames) units.push_back(codec_test::annex_b(frame));
  const auto decoded = codec_test::decode_h264(units);
  EXPECT_TRUE(decoded.complaints.empty()) << decoded.complaints.front();
  ASSERT_EQ(decoded.pictures.size(), frames.size());
  // The painter shows 25 colours a second: these cover far longer than the test.
  std::set<std::tuple<int, int, int>> painted;
  for (std::uint32_t k = 1; k <= 20'000; ++k) {
    const std::uint32_t c = painted_colour(k);
    const int r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
    painted.emplace(sim::luma709(r, g, b), sim::cb709(r, g, b), sim::cr709(r, g, b));
  }
  for (std::size_t i = 0; i < decoded.pictures.size(); ++i) {
    const auto &p = decoded.pictures[i];
    SCOPED_TRACE("picture " + std::to_string(i));
    ASSERT_EQ(p.width, 1920);
    ASSERT_EQ(p.height, 1080);
    ASSERT_EQ(p.y.size(), 1920u * 1080u);
    ASSERT_EQ(p.u.size(), 960u * 540u);
    ASSERT_EQ(p.v.size(), 960u * 540u);
    const std::tuple<int, int, int> colour{p.y[0], p.u[0], p.v[0]};
    EXPECT_EQ(std::count(p.y.begin(), p.y.end(), p.y[0]), 1920 * 1080) << "luma is not flat";
    EXPECT_EQ(std::count(p.u.begin(), p.u.end(), p.u[0]), 960 * 540) << "Cb is not flat";
    EXPECT_EQ(std::count(p.v.begin(), p.v.end(), p.v[0]), 960 * 540) << "Cr is not flat";
    EXPECT_TRUE(painted.count(colour)) << "Y/Cb/Cr " << int(p.y[0]) << "/" << int(p.u[0]) << "/" << int(p.v[0])
                                       << " was never painted";
  }

  host_->process().terminate(SIGTERM);
  host_->drain();
  EXPECT_TRUE(host_->had("zephane shut down", 0));
  EXPECT_EQ(host_->process().wait(), 0) << "the host did not end cleanly";
}

// The sample host accepts the peer's stream as host-fed at a constant
// 320x240 and feeds it through the C interface, with textures of its own
// device on the platform library it shares with libzephane.so: pattern 0
// until the peer joined and a second more, then patterns 1 to 59, keeping
// the last, and a 1 kHz tone from the start. Every picture the peer decodes
// is exactly the adapter's conversion of one submitted frame, in the order
// submitted, the first and the last among them; the peer's audio is the
// tone. A texture-less submission and one of another size between them are
// refused and change nothing the peer sees.
TEST_F(ThreeProcesses, HostFedStreamCarriesTheHostsFramesAndTone) {
  constexpr std::uint32_t kFrames = 60, kWidth = 320, kHeight = 240;
  const std::string base = "/tmp/zephane-scenarios-host-fed-" + std::to_string(getpid());
  const std::string video = base + "-video.bin", audio = base + "-audio.bin";
  unlink(video.c_str());
  unlink(audio.c_str());
  const std::string peer = connect_by_request({"--host-fed", "320x240", "--log-level", "2"},
                                              {"--stream", "--video-dump", video, "--audio-dump", audio});
  if (host_failed_) GTEST_SKIP() << "the runtime made no gateway connection in this build";
  ASSERT_FALSE(peer.empty());
  const auto announcement = peer_->wait("announcement ");
  ASSERT_TRUE(announcement) << "no announcement";
  const std::string id = word(*announcement, 1);
  EXPECT_EQ(word(*announcement, 3), "320x240");
  ASSERT_TRUE(peer_->wait("joined-stream " + id));
  // No texture, and one of another size: refused with the documented codes.
  // (Its line may come before or after the join's.)
  ASSERT_TRUE(host_->had("host-feed-refused " + id + " "));
  const std::string refused = host_->seen("host-feed-refused " + id + " ").front();
  EXPECT_EQ(word(refused, 2), std::to_string(ZEPHANE_INVALID_PARAMETER));
  EXPECT_EQ(word(refused, 3), std::to_string(ZEPHANE_INVALID_TEXTURE_FORMAT));
  ASSERT_TRUE(host_->wait("host-feed-done " + id + " " + std::to_string(kFrames), 120'000));

  // What the adapter makes of each submitted frame.
  std::vector<std::vector<std::uint8_t>> lumas, chromas;
  for (std::uint32_t k = 0; k < kFrames; ++k) {
    std::vector<std::uint8_t> bgra(kWidth * kHeight * 4), y(kWidth * kHeight), uv(kWidth * kHeight / 2);
    sim::draw_desktop_pattern({bgra.data(), kWidth * 4, kWidth, kHeight}, k);
    ASSERT_TRUE(sim::bgra_to_nv12({bgra.data(), kWidth * 4, kWidth, kHeight},
                                  {y.data(), kWidth, uv.data(), kWidth, kWidth, kHeight}));
    lumas.push_back(std::move(y));
    chromas.push_back(std::move(uv));
  }
  // The frame each decoded picture is, or -1.
  auto frames_of = [&](const codec_test::Decoded &decoded) {
    std::vector<int> out;
    for (const auto &p : decoded.pictures) {
      int found = -1;
      for (std::uint32_t k = 0; k < kFrames && found < 0; ++k) {
        if (p.y != lumas[k]) continue;
        bool same = p.u.size() * 2 == chromas[k].size() && p.v.size() == p.u.size();
        for (std::size_t i = 0; same && i < p.u.size(); ++i) {
          same = p.u[i] == chromas[k][2 * i] && p.v[i] == chromas[k][2 * i + 1];
        }
        if (same) found = static_cast<int>(k);
      }
      out.push_back(found);
    }
    return out;
  };
  auto decode = [&](const std::vector<std::vector<std::uint8_t>> &frames) {
    std::vector<std::vector<std::uint8_t>> units;
    for (const auto &frame : frames) units.push_back(codec_test::annex_b(frame));
    return codec_test::decode_h264(units);
  };
  // The last frame was submitted; the peer has it once its picture is in the
  // dump (read again as it grows; the wait is the safety net).
  std::vector<int> seen;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafetyMs);
  std::uintmax_t size = 0;
  while (std::chrono::steady_clock::now() < limit) {
    std::error_code ec;
    const auto now = std::filesystem::file_size(video, ec);
    if (ec || now == size) {
      std::this_thread::yield();
      continue;
    }
    size = now;
    seen = frames_of(decode(read_video_dump(video)));
    if (std::find(seen.begin(), seen.end(), static_cast<int>(kFrames - 1)) != seen.end()) break;
  }
  peer_->process().terminate(SIGTERM);
  EXPECT_EQ(peer_->process().wait(), 0);

  const auto frames = read_video_dump(video);
  unlink(video.c_str());
  const auto decoded = decode(frames);
  EXPECT_TRUE(decoded.complaints.empty()) << decoded.complaints.front();
  ASSERT_EQ(decoded.pictures.size(), frames.size());
  seen = frames_of(decoded);
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    ASSERT_GE(seen[i], 0) << "picture " << i << " is none of the submitted frames";
    if (i > 0) {
      EXPECT_GE(seen[i], seen[i - 1]) << "picture " << i << " out of order";
    }
  }
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), static_cast<int>(kFrames - 1));

  // The audio: raw Opus packets, 10 ms each; at least a second of the tone.
  const auto packets = read_video_dump(audio);
  unlink(audio.c_str());
  ASSERT_GE(packets.size(), 110u) << "audio packets";
  if (!opus_tone_check::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing (package ffmpeg)";
  const std::string ogg = opus_tone_check::WriteFile("host_fed_scenario.ogg", opus_tone_check::OggOpus(packets));
  const std::vector<std::int16_t> samples = opus_tone_check::DecodedByFfmpegOpus(ogg);
  std::remove(ogg.c_str());
  ASSERT_GE(samples.size(), std::size_t{48000 + 4800});
  const std::vector<std::int16_t> second(samples.begin() + 4800, samples.begin() + 4800 + 48000);
  EXPECT_NEAR(opus_tone_check::DominantFrequency(second), 1000.0, 5.0);

  host_->process().terminate(SIGTERM);
  host_->drain();
  EXPECT_TRUE(host_->had("zephane shut down", 0));
  EXPECT_EQ(host_->process().wait(), 0) << "the host did not end cleanly";
}

// The sample host learns each stream's id in the success call of its
// acceptance and sets the stream's join, leave and close handlers right
// there. The peer takes 200 streams in a row, each joined and, once its
// video runs, left again: every stream's join, leave and close reaches the
// host's handlers, each once, and no handler setting misses its stream.
TEST_F(ThreeProcesses, StreamCyclesReachHandlersSetInTheAcceptanceCall) {
#ifndef ZEPHANE_SYNTHETIC_CAPTURE
  GTEST_SKIP() << "this build has no synthetic capture engine (a Release tree)";
#endif
  constexpr std::size_t kCycles = 200;
  synthetic_capture_ = true;
  const std::string peer = connect_by_request({}, {"--stream-cycles", std::to_string(kCycles)});
  if (host_failed_) GTEST_SKIP() << "the runtime made no gateway connection in this build";
  ASSERT_FALSE(peer.empty());

  // Safety nets per stream, not for the whole run: each cycle only has to
  // make progress.
  for (std::size_t i = 0; i < kCycles; ++i) {
    ASSERT_TRUE(peer_->wait("left-stream ")) << "cycle " << i << " never got its video";
  }
  ASSERT_TRUE(peer_->wait("stream-cycles-done " + std::to_string(kCycles)));
  for (std::size_t i = 0; i < kCycles; ++i) {
    ASSERT_TRUE(host_->wait("stream-close ")) << "only " << i << " streams reported their close";
  }
  EXPECT_EQ(host_->seen("stream-accepted " + peer + " ").size(), kCycles);
  EXPECT_EQ(host_->seen("stream-join ").size(), kCycles);
  EXPECT_EQ(host_->seen("stream-leave ").size(), kCycles);
  EXPECT_EQ(host_->seen("stream-close ").size(), kCycles);
  EXPECT_TRUE(host_->seen("runtime.outbound_stream(stream_id) to be Some()").empty())
      << "a handler was set before the stream was known";
  EXPECT_TRUE(host_->seen("weak_inner.upgrade()").empty()) << "a stream's events outlived its handlers";
}

// The demo's stream (scripts/start): the host switches its display to
// 1280x720 for the stream while its painter shows the numbered pattern, and
// the peer decodes five seconds of it. The report lines are the ones the
// demo prints: every frame that came decoded, the pictures equal the
// pattern, and the PNG of the last one shows it.
TEST_F(ThreeProcesses, PatternedDesktopOverTheRealEngineGivesTheDemoReport) {
#ifndef ZEPHANE_SYNTHETIC_CAPTURE
  GTEST_SKIP() << "this build has no desktop painter (a Release tree)";
#endif
  host_env_ = {"ZP_TEST_DESKTOP_PAINT=pattern"};
  const std::string png = "/tmp/zephane-scenarios-last-frame-" + std::to_string(getpid()) + ".png";
  unlink(png.c_str());
  const std::string peer = connect_by_request({"--resolution", "1280x720", "--log-level", "2"},
                                              {"--stream", "--decode", "5", "--last-frame", png});
  if (host_failed_) GTEST_SKIP() << "the runtime made no gateway connection in this build";
  ASSERT_FALSE(peer.empty());

  ASSERT_TRUE(peer_->wait("stream-requested"));
  const auto stream = peer_->wait("report stream: ");
  ASSERT_TRUE(stream) << "no report";
  EXPECT_EQ(*stream, "report stream: 1280x720 at 60 Hz, H.264, profile High");
  const auto frames = peer_->wait("report frames: ");
  ASSERT_TRUE(frames);
  // Frames lost on the unreliable video channel (a loaded machine's socket
  // buffers overflow) make the peer skip what follows until a key frame it
  // asks for: every frame is decoded or skipped, and every decoded one is
  // right.
  const unsigned long received = std::stoul(word(*frames, 2)), decoded = std::stoul(word(*frames, 4)),
                      skipped = std::stoul(word(*frames, 6));
  EXPECT_GT(decoded, 0u) << *frames;
  EXPECT_EQ(decoded + skipped, received) << *frames;
  EXPECT_NE(frames->find(" skipped in 5 s ("), std::string::npos) << *frames;
  const auto losses = peer_->wait("report losses: ");
  ASSERT_TRUE(losses);
  if (skipped > 0) std::cout << *losses << "\n";
  const auto pattern = peer_->wait("report pattern: ");
  ASSERT_TRUE(pattern);
  const unsigned long matched = std::stoul(word(*pattern, 2));
  EXPECT_EQ(word(*pattern, 4), std::to_string(decoded)) << *pattern;
  // All but perhaps the first: a fresh duplication's first frame is the
  // display as it is, and the display is black from its switch to 1280x720
  // until the painter's next picture.
  EXPECT_GE(matched + 1, decoded) << *pattern;
  EXPECT_GE(matched, 1u) << *pattern;
  const auto last = peer_->wait("report last frame: ");
  ASSERT_TRUE(last);
  const std::string prefix = "report last frame: " + png + " (1280x720, pattern ";
  ASSERT_EQ(last->rfind(prefix, 0), 0u) << *last;
  const std::uint32_t k = static_cast<std::uint32_t>(std::stoul(last->substr(prefix.size())));
  EXPECT_EQ(peer_->wait("report video: ").value_or("none"), "report video: ok");

  // The PNG in full-range RGB is pattern k: every sample of a grid that is
  // away from the pattern's edges (where the chroma was shared) has the
  // colour painted, within the conversion's rounding.
  const RgbPicture picture = read_png(png);
  unlink(png.c_str());
  ASSERT_EQ(picture.width, 1280);
  ASSERT_EQ(picture.height, 720);
  std::vector<std::uint8_t> bgra(1280 * 720 * 4);
  sim::draw_desktop_pattern({bgra.data(), 1280 * 4, 1280, 720}, k);
  auto painted = [&](int x, int y) {
    const std::uint8_t *p = &bgra[static_cast<std::size_t>(y * 1280 + x) * 4];
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
  };
  int compared = 0, wrong = 0;
  std::string first_wrong;
  for (int y = 8; y < 720 - 4; y += 8) {
    for (int x = 8; x < 1280 - 4; x += 8) {
      const std::uint32_t c = painted(x, y);
      bool inside = true;
      for (int dy = -4; dy <= 4 && inside; ++dy)
        for (int dx = -4; dx <= 4 && inside; ++dx) inside = painted(x + dx, y + dy) == c;
      if (!inside) continue;
      ++compared;
      const std::uint8_t *got = picture.at(x, y);
      const int want[3] = {int(c >> 16) & 0xFF, int(c >> 8) & 0xFF, int(c) & 0xFF};
      bool near = true;
      for (int i = 0; i < 3; ++i) near = near && std::abs(got[i] - want[i]) <= 3;
      if (near) continue;
      if (wrong++ == 0) {
        first_wrong = "at " + std::to_string(x) + "," + std::to_string(y) + ": RGB " + std::to_string(got[0]) + "," +
                      std::to_string(got[1]) + "," + std::to_string(got[2]) + ", painted " +
                      std::to_string(want[0]) + "," + std::to_string(want[1]) + "," + std::to_string(want[2]);
      }
    }
  }
  EXPECT_GT(compared, 10'000);
  EXPECT_EQ(wrong, 0) << "first " << first_wrong;
}

// The demo's scripted machine (ZP_TEST_DESKTOP_SCRIPT): wherever in its
// cycle the peer's watch begins, the peer hears a run of 1 kHz and one of
// 2 kHz and the change between them, sees the pointer's colour, monochrome
// and masked colour shapes, its moves and its hide, and saves the last
// shape; the peer watches until all of them came, however slowly the machine
// paints. Each decoded frame's latency and the sound's offset from the
// picture are measured, and the host's log gives its own part.
TEST_F(ThreeProcesses, ScriptedMachineOverTheRealEngineGivesSoundPointerAndLatency) {
#ifndef ZEPHANE_SYNTHETIC_CAPTURE
  GTEST_SKIP() << "this build has no desktop painter (a Release tree)";
#endif
  const std::string png = "/tmp/zephane-scenarios-last-pointer-" + std::to_string(getpid()) + ".png";
  const std::string paints = "/tmp/zephane-scenarios-paints-" + std::to_string(getpid()) + ".log";
  unlink(png.c_str());
  unlink(paints.c_str());
  host_env_ = {"ZP_TEST_DESKTOP_PAINT=pattern", "ZP_TEST_DESKTOP_SCRIPT=4", "ZP_TEST_DESKTOP_PAINT_LOG=" + paints};
  const std::string peer = connect_by_request({"--resolution", "1280x720", "--log-level", "4"},
                                              {"--stream", "--decode", "4", "--expect-tones", "1000,2000", "--cycle", "4",
                                               "--last-pointer", png, "--paint-log", paints});
  if (host_failed_) GTEST_SKIP() << "the runtime made no gateway connection in this build";
  ASSERT_FALSE(peer.empty());
  ASSERT_TRUE(peer_->wait("report video: ")) << "no report";
  // The verdict comes last: every other line is in.
  const auto report = [&](const std::string &label) -> std::optional<std::string> {
    const auto lines = peer_->seen("report " + label + ": ");
    if (lines.empty()) return std::nullopt;
    return lines.front();
  };

  // The sound: both tones' runs and the change, each tone within 2 %.
  const auto audio = report("audio");
  ASSERT_TRUE(audio);
  EXPECT_EQ(report("sound").value_or("none"), "report sound: ok") << *audio;

  // The pointer: every kind of shape, moves along the path, one hide.
  const auto pointer = report("pointer");
  ASSERT_TRUE(pointer);
  const auto count_before = [&](const std::string &what) {
    const auto at = pointer->find(" " + what);
    if (at == std::string::npos) return -1L;
    const auto from = pointer->find_last_not_of("0123456789", at - 1);
    return std::stol(pointer->substr(from + 1, at - from - 1));
  };
  for (const char *kind : {"colour,", "monochrome,", "masked colour)"}) {
    EXPECT_GE(count_before(kind), 1) << kind << ": " << *pointer;
  }
  EXPECT_EQ(count_before("not PNG"), 0) << *pointer;
  EXPECT_GE(count_before("moves"), 20) << *pointer;
  EXPECT_GE(count_before("hide"), 1) << *pointer;
  EXPECT_EQ(report("pointer check").value_or("none"), "report pointer check: ok");
  const RgbPicture shape = read_png(png);
  unlink(png.c_str());
  EXPECT_EQ(shape.width, 32);
  EXPECT_EQ(shape.height, 32);

  // The latency: every decoded frame, a p50 of a plausible size.
  const auto latency = report("latency");
  ASSERT_TRUE(latency);
  const auto p50 = latency->find(" p50 ");
  ASSERT_NE(p50, std::string::npos) << *latency;
  const double ms = std::stod(latency->substr(p50 + 5));
  EXPECT_GE(ms, 0.0) << *latency;
  EXPECT_LT(ms, 1000.0) << *latency;
  const auto painted = report("paint latency");
  unlink(paints.c_str());
  ASSERT_TRUE(painted);
  EXPECT_NE(painted->find(" p50 "), std::string::npos) << *painted;
  const auto offset = report("a/v offset");
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->find("not measured"), std::string::npos) << *offset;
  EXPECT_TRUE(host_->had("Capture to send over ", 0)) << "the host logged no timing";
}

// The web peer (tools/web-peer) in headless Chromium in namespace B, served
// by the local cloud and trusting its certificate by the SPKI hash, watches
// a host whose painter shows the numbered pattern at the mode closest to the
// page's request. The page reaches "watching" from a key frame; 30 decoded
// pictures, read back with VideoFrame.copyTo, are byte for byte the
// conversion of pattern k for the k their cells show, k rising (a capture
// without a new paint repeats one); the screenshot's bars are the painted
// colours within the canvas read-back's error (R, G 1, B 12); the shown over
// painted figure is printed. The page's click and keys A and Q pass the host's permissions, and
// its filter blocks Q. The real engine keeps no injection record of its own,
// so two hosts of the synthetic engine (whose video the page cannot decode;
// it stays waiting for a key frame, with the stream joined) show where the
// input lands: with mouse and keyboard the click and vk 0x41 are injected
// and Q only filtered; with keyboard only (input level 0x20) the page holds
// the click back and none reaches the host.
TEST_F(ThreeProcesses, BrowserWatchesTheRealEngineAndItsInputLandsWithinTheInputLevel) {
#ifndef ZEPHANE_SYNTHETIC_CAPTURE
  GTEST_SKIP() << "this build has no desktop painter (a Release tree)";
#endif
  REQUIRE_NODE_PEER(peers::Kind::Chromium);
  ASSERT_FALSE(spki_.empty()) << "the local cloud printed no spki line";
  // Chromium lists no host candidate without a default route; the route
  // leads to A, which forwards nothing, and goes again at the end.
  ASSERT_TRUE(peers::give_b_a_default_route());
  struct RouteGone {
    ~RouteGone() {
      netns::Process({"ip", "netns", "exec", netns::env("NETNS_B"), "ip", "route", "del", "default"}).wait();
    }
  } route_gone;
  const std::string q_key = "60";  // VirtualKey Q
  const std::string dir = "/tmp/zephane-scenarios-browser-" + std::to_string(getpid());
  const std::string pictures = dir + "/pictures", png = dir + "/screen.png";
  std::unique_ptr<Transcript> driver;
  auto dump_driver = [&] {
    if (HasFailure() && driver) std::cerr << "driver:\n" << driver->dump();
  };

  // The page against the host just started, until `until`; `extra` goes to
  // the driver. Returns the page's peer id and the stream's id (host side).
  auto watch = [&](const std::string &host, const std::string &until, std::vector<std::string> extra) {
    const std::string url = rest_ + "/watch/?host=" + host + "&key=pk_scenario_peer&gateway=" + gateway_ +
                            "&stun=" + netns::b_ipv4() + ":3478&bench=10";
    std::vector<std::string> argv{"ip", "netns", "exec", netns::env("NETNS_B"), "node", WEB_PEER_DIR "/driver.js"};
    argv.insert(argv.end(), {"--node-modules", ZEPHANE_NODE_MODULES, "--url", url, "--spki", spki_, "--until", until,
                             "--timeout", "240"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    driver = std::make_unique<Transcript>(argv);
    std::pair<std::string, std::string> out;
    // The handler's line, not a log line that mentions a request.
    auto request = host_->wait("request ");
    while (request && request->rfind("request ", 0) != 0) request = host_->wait("request ");
    if (!request) return out;
    out.first = word(*request, 1);
    EXPECT_EQ(word(*request, 2), "web-peer") << *request;
    const auto accepted = host_->wait("stream-accepted " + out.first + " ");
    if (accepted) out.second = word(*accepted, 2);
    return out;
  };
  // The page's last word: the driver's final line.
  auto final_status = [&]() -> nlohmann::json {
    const auto line = driver->wait("\"type\":\"final\"", 300'000);
    if (!line) return {};
    return nlohmann::json::parse(*line, nullptr, false);
  };

  // --- the real engine: pictures, screenshot, the benchmark figure ---
  host_env_ = {"ZP_TEST_DESKTOP_PAINT=pattern"};
  START_HOST_OR_SKIP(host, {"--resolution", "closest", "--block-key", q_key, "--log-level", "2"});
  const auto [peer, id] = watch(host, "watching",
                                {"--pictures", "30", "--pictures-dir", pictures, "--click", "640,600", "--keys",
                                 "KeyA,KeyQ", "--bench", "--screenshot", png});
  ASSERT_FALSE(peer.empty()) << "the page's request did not reach the host";
  ASSERT_FALSE(id.empty()) << "the host did not accept the page's stream request";
  const nlohmann::json final = final_status();
  ASSERT_TRUE(final.is_object()) << "the driver gave no final line";
  dump_driver();
  ASSERT_EQ(final.value("ok", false), true) << final.dump();
  const nlohmann::json &st = final["status"];
  EXPECT_EQ(st["stream"]["width"], 1280);
  EXPECT_EQ(st["stream"]["height"], 720);
  EXPECT_EQ(st["video"]["firstPicture"]["key"], true) << "decoding did not start at a key frame";
  EXPECT_EQ(st["video"]["decoderErrors"], 0) << st["video"].dump();
  if (st["bench"].is_object()) {
    std::cout << "browser benchmark: " << st["bench"].dump() << "\n";
    RecordProperty("shown_per_painted", st["bench"]["ratio"].dump());
  }
  EXPECT_TRUE(st["bench"].is_object() && st["bench"]["ratio"].is_number()) << "no benchmark figure";

  // The pictures: I420 (or NV12) planes within the visible rectangle, as
  // VideoFrame.copyTo lays them out.
  std::ifstream index_file(pictures + "/pictures.json");
  const nlohmann::json index = nlohmann::json::parse(index_file, nullptr, false);
  ASSERT_TRUE(index.is_array()) << "no pictures.json";
  ASSERT_GE(index.size(), 30u);
  std::vector<std::uint8_t> bgra(1280 * 720 * 4), y(1280 * 720), uv(1280 * 360);
  long previous_k = -1, first_k = -1;
  for (std::size_t i = 0; i < index.size(); ++i) {
    const nlohmann::json &p = index[i];
    SCOPED_TRACE("picture " + std::to_string(i) + ": " + p.dump());
    ASSERT_TRUE(p.contains("file"));
    ASSERT_EQ(p["width"], 1280);
    ASSERT_EQ(p["height"], 720);
    const std::string format = p["format"];
    ASSERT_TRUE(format == "I420" || format == "NV12");
    std::ifstream in(pictures + "/" + p["file"].get<std::string>(), std::ios::binary);
    const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto &layout = p["layout"];
    ASSERT_EQ(layout.size(), format == "I420" ? 3u : 2u);
    auto plane = [&](std::size_t n) {
      return std::pair{layout[n]["offset"].get<std::size_t>(), layout[n]["stride"].get<std::size_t>()};
    };
    const auto [y_offset, y_stride] = plane(0);
    ASSERT_GE(data.size(), y_offset + y_stride * 719 + 1280);
    const auto k = sim::read_desktop_pattern(data.data() + y_offset, y_stride, 1280, 720);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(p["k"], *k) << "the page read another number from the cells";
    // A capture without a new paint encodes the same k again.
    EXPECT_GE(long{*k}, previous_k) << "k falls";
    if (i == 0) first_k = *k;
    previous_k = *k;
    sim::draw_desktop_pattern({bgra.data(), 1280 * 4, 1280, 720}, *k);
    ASSERT_TRUE(sim::bgra_to_nv12({bgra.data(), 1280 * 4, 1280, 720}, {y.data(), 1280, uv.data(), 1280, 1280, 720}));
    std::size_t differing = 0;
    for (std::size_t row = 0; row < 720; ++row) {
      differing += !std::equal(y.begin() + row * 1280, y.begin() + row * 1280 + 1280,
                               data.begin() + static_cast<std::ptrdiff_t>(y_offset + row * y_stride));
    }
    for (std::size_t row = 0; row < 360; ++row) {
      for (std::size_t x = 0; x < 640; ++x) {
        std::uint8_t cb, cr;
        if (format == "I420") {
          cb = data.at(plane(1).first + row * plane(1).second + x);
          cr = data.at(plane(2).first + row * plane(2).second + x);
        } else {
          cb = data.at(plane(1).first + row * plane(1).second + 2 * x);
          cr = data.at(plane(1).first + row * plane(1).second + 2 * x + 1);
        }
        differing += cb != uv[row * 1280 + 2 * x] || cr != uv[row * 1280 + 2 * x + 1];
      }
    }
    EXPECT_EQ(differing, 0u) << "rows of luma and chroma samples differ from pattern " << *k;
  }

  EXPECT_GT(previous_k, first_k + 10) << "the pictures do not follow the painter";

  // The screenshot: each bar's centre, below the block, against its colour.
  const RgbPicture screen = read_png(png);
  ASSERT_EQ(screen.width, 1280);
  ASSERT_EQ(screen.height, 720);
  int worst[3] = {0, 0, 0};
  for (int bar = 0; bar < 8; ++bar) {
    const std::uint32_t c = painted_colour(static_cast<std::uint32_t>(bar + 1));
    const int want[3] = {int(c >> 16) & 0xFF, int(c >> 8) & 0xFF, int(c) & 0xFF};
    const std::uint8_t *got = screen.at((2 * bar + 1) * 1280 / 16, 560);
    for (int i = 0; i < 3; ++i) worst[i] = std::max(worst[i], std::abs(got[i] - want[i]));
  }
  std::cout << "screenshot colour error at the bar centres: R " << worst[0] << ", G " << worst[1] << ", B " << worst[2]
            << "\n";
  EXPECT_LE(worst[0], 1);
  EXPECT_LE(worst[1], 1);
  EXPECT_LE(worst[2], 12);
  // This host is replaced by the next one below: what it logged goes out now.
  if (HasFailure()) {
    std::cerr << "page's video counters: " << st["video"].dump() << "\nreal-engine host:\n" << host_->dump();
  }

  // The input passed the host's permissions: the move and the click (kinds
  // 3 and 5), A and Q down and up (kind 7), Q then blocked by the filter.
  // The channel is unordered: lines are counted, not taken in turn.
  auto reaches = [](Transcript &t, const std::string &text, std::size_t n) {
    while (t.seen(text).size() < n) {
      if (!t.wait(text)) return false;
    }
    return true;
  };
  const std::string filter = "filter " + peer + " " + id + " kind ";
  EXPECT_TRUE(reaches(*host_, filter + "3", 1)) << "no pointer move reached the host";
  EXPECT_TRUE(reaches(*host_, filter + "5", 2)) << "the click did not reach the host";
  EXPECT_TRUE(reaches(*host_, filter + "7", 4)) << "A and Q, each down and up, did not reach the host";
  EXPECT_TRUE(reaches(*host_, "filtered " + peer + " key " + q_key, 2)) << "Q down and up were not blocked";
  EXPECT_EQ(host_->seen(filter + "7").size(), 4u);
  driver.reset();

  // --- the injection record: mouse and keyboard, then keyboard only ---
  host_env_.clear();
  synthetic_capture_ = true;
  for (const std::string level : {"48", "32"}) {
    SCOPED_TRACE("input level " + level);
    START_HOST_OR_SKIP(record_host, {"--input-level", level, "--block-key", q_key});
    const auto [record_peer, record_id] =
        watch(record_host, "waiting-for-key-frame", {"--click", "640,600", "--keys", "KeyA,KeyQ", "--then", "240"});
    ASSERT_FALSE(record_id.empty()) << "no stream for the page";
    // Both A events injected and both Q events blocked: the page's keys have
    // been handled.
    ASSERT_TRUE(reaches(*host_, "injected key vk=0x41 ", 2)) << "A down and up were not injected";
    ASSERT_TRUE(reaches(*host_, "filtered " + record_peer + " key " + q_key, 2)) << "Q was not blocked";
    EXPECT_TRUE(host_->seen("injected key vk=0x51").empty()) << "the filter's blocked key was injected";
    const std::string clicks = "filter " + record_peer + " " + record_id + " kind 5";
    if (level == "48") {
      EXPECT_TRUE(reaches(*host_, "injected mouse options=0x2 ", 1)) << "the left button's down was not injected";
      EXPECT_TRUE(reaches(*host_, "injected mouse options=0x4 ", 1)) << "the left button's up was not injected";
      EXPECT_EQ(host_->seen(clicks).size(), 2u);
    } else {
      // The page sends only what the announced level grants: the keys went
      // after the click, and they have all arrived.
      EXPECT_TRUE(host_->seen("injected mouse").empty()) << "mouse input was injected at input level 0x20";
      EXPECT_TRUE(host_->seen(clicks).empty()) << "the click reached the host at input level 0x20";
      EXPECT_TRUE(host_->seen("filter " + record_peer + " " + record_id + " kind 3").empty());
    }
    dump_driver();
    driver.reset();
  }
  // Kept when something failed: the pictures and the screenshot are what
  // tells a wrong picture from a wrong check.
  if (HasFailure()) {
    std::cerr << "pictures kept in " << dir << "\n";
  } else {
    std::filesystem::remove_all(dir);
  }
}

TEST_F(ThreeProcesses, RejectedStreamRequestReachesThePeer) {
  const std::string peer = connect_by_request({"--reject-stream", "not now"}, {"--stream"});
  if (host_failed_) GTEST_SKIP() << "the runtime made no gateway connection in this build";
  ASSERT_FALSE(peer.empty());
  EXPECT_TRUE(host_->wait("stream-rejecting " + peer + " 0"));
  EXPECT_TRUE(peer_->wait("stream-rejected not now"));
  EXPECT_TRUE(peer_->seen("announcement ").empty());
}

// What scripts/start relies on to end at once on a bad option: the sample
// host names it, prints its usage and exits with 2 before it starts anything.
TEST(SampleHostOptions, UnknownOptionsAndBadValuesEndWithTheUsage) {
  const std::vector<std::string> cases[] = {{"--bogus", "1"}, {"--resolution", "wide"}, {"--resolution"}};
  for (const auto &args : cases) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args.back() : std::string()));
    std::vector<std::string> argv{sample_host_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    netns::Process host(argv, netns::Process::CaptureStderr);
    std::string text, line;
    while (host.next_line(&line, kSafetyMs)) text += line + "\n";
    EXPECT_EQ(host.wait(), 2);
    EXPECT_NE(text.find("sample-host: "), std::string::npos) << text;
    EXPECT_NE(text.find(args.front()), std::string::npos) << text;
    EXPECT_NE(text.find("usage: sample-host"), std::string::npos) << text;
    EXPECT_NE(text.find("[--resolution closest|WxH]"), std::string::npos) << text;
  }
}

}  // namespace
