// A test peer for a Zephane host, on the transport wrapper and the message
// models. It takes a peer id from the local cloud's REST API, joins the
// gateway with its PeerHello, then either asks the host for a connection
// (--request HOST_ID) or waits for the host to ask it (--accept). As the
// offering side it creates the four built-in channels and its user channels
// before the offer; as the answering side it takes the host's channels.
// Either way it sends its candidates and the end mark without waiting for the
// host's, speaks DeviceInfo, Capabilities and ping on ZP_Logic once the
// channels are open, and answers the first message on each user channel with
// its own (--message). With --stream it then asks for a stream (after the
// host's first user message): it answers
// the host's offer with its first codec, joins the announced stream, rejoins
// the video frames that come in chunk parts, and once the first frame is
// whole sends mouse, keyboard, game-pad and clipboard input (what the host's
// permissions and filter let through shows in its injection record).
// With --stream-cycles N it does that N times in a row without input: once
// a video frame of the joined stream arrives it leaves the stream
// ("left-stream 0") and asks for the next, and ends with
// "stream-cycles-done N".
// With --video-dump PATH every whole video frame is also written to PATH,
// each as its four-byte big-endian length and its bytes, so a test can
// decode what the host encoded. With --decode SECONDS (and --stream) the
// peer watches the desktop: it decodes every whole frame with libavcodec
// (desktop_watch.hpp) and, SECONDS after the first (with --expect-tones,
// once what it waits for has come too), prints the report lines
// (the stream's mode, codec and profile; frames received and decoded; how
// many pictures equal the test desktop's pattern; the last picture, written
// as a PNG to --last-frame PATH; and "video: ok" or "video: failed: ...").
// While it watches, it also decodes every audio frame (audio_watch.hpp) and
// follows the pointer updates (pointer_watch.hpp); their report lines come
// before the video's verdict: "latency: ...", "audio: ...", "sound: ok" (or
// "sound: failed: ..."; with --expect-tones F1,F2 --cycle SECONDS, the host's
// scripted machine, the sound must hold both tones as audio_watch.hpp says,
// and the watch goes on until it has, or has heard a cycle and a half, and
// until the pointer has shown every kind of shape, kScriptMoves moves, a hide
// and the change the a/v offset needs; at most kScriptSafetyCycles cycles,
// a safety net), "pointer: ...", "pointer shape:
// ..." (the last shape that decoded, written to --last-pointer PATH),
// "pointer check: ok" (or "pointer check: failed: ...") and "a/v offset:
// ..." (with --expect-tones: the host's scripted machine changes the tone
// and the pointer's shape at one moment, and the line says how much later
// the one arrived than the other). With --paint-log PATH (the host's
// ZP_TEST_DESKTOP_PAINT_LOG) the report also says how long after its painting
// each pattern was first decoded, "paint latency: ...".
// With --audio-dump PATH every audio frame's Opus packet is written to PATH
// in the video dump's records. With --pointer-png PATH the first pointer
// update that carries a shape has its PNG written to PATH before its line.
// With --judge-sound PATH --expect-tones F1,F2 --cycle SECONDS it connects to
// nothing: PATH holds decoded sound (32-bit floats, one channel at 48 kHz;
// the web peer's, through the demo) and the two lines "audio: ..." and
// "sound: ..." judge it as a watch would; exit code 0 for "sound: ok", 1 else.
//
//   test-peer --rest ORIGIN --gateway URL [--ca-file PATH] [--key KEY]
//             [--external-id ID] [--stun HOST:PORT] [--ports MIN-MAX]
//             (--request HOST_ID | --accept) [--reject-incoming REASON]
//             [--channel NAME]... [--message TEXT] [--expect-reject]
//             [--exit-after offer] [--stream] [--stream-cycles N]
//             [--video-dump PATH] [--decode SECONDS [--last-frame PATH]]
//             [--expect-tones F1,F2 --cycle SECONDS] [--last-pointer PATH]
//             [--paint-log PATH] [--audio-dump PATH] [--pointer-png PATH]
//             [--log-level N]
//   test-peer --judge-sound PATH --expect-tones F1,F2 --cycle SECONDS
//
// Every step is one line on standard output ("peer-id 1000", "accepted
// CRID(...)", "channels-open 4", "message chat 0 hello", ...), for the
// scenario tests and scripts/start; with --stream also "offer 1 H264 High",
// "stream-rejected REASON", "announcement 0 48", "joined-stream 0",
// "chunk-part 1 0/2" (the first few), "video-frame 0 20000 Key chunk 1
// intact" and "audio-frame 0 160" (the first few of each), "input-sent",
// "audio-frames 100" (each hundredth), "pointer 0 32x32 hot 5,9 at 205,159
// visible 1 png 1234" (the first few; "png 0" for an update without a shape),
// "pointer-shape ..." (the same, once, for the first update with a shape),
// "pointer-png-written PATH";
// with --decode "key-frame-asked" (after a loss) and the report's lines,
// each behind "report " ("report frames: 150 received, 150 decoded, 0
// skipped in 5 s (30.0 frames/s)"). Exit codes: 0 on SIGTERM/SIGINT or an
// expected rejection, 1 for an unexpected answer, 2 for usage, 3 for a
// failure to reach the cloud, 4 when the gateway reports the host gone, 5
// when the transport fails, 6 for --exit-after. Log records of the transport
// up to --log-level (1 errors ... 5 trace; 2, warnings, by default) are lines
// too ("log WARN tovrin::context: ..."), so a failed test shows why.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "audio_watch.hpp"
#include "cloud.hpp"
#include "desktop_watch.hpp"
#include "pointer_watch.hpp"
#include "models/gateway/peer_hello.hpp"
#include "models/zephane/chunking.hpp"
#include "models/zephane/input.hpp"
#include "models/zephane/logic.hpp"
#include "models/zephane/media.hpp"
#include "zp/debug.hpp"
#include "zp/log.hpp"
#include "zp/tovrin/channel.hpp"
#include "zp/tovrin/connection.hpp"
#include "zp/tovrin/context.hpp"

namespace {

namespace asio = boost::asio;
namespace gw = models::gateway;
namespace zm = models::zephane;
using namespace zp::test_peer;
using zp::tovrin::Channel;
using zp::tovrin::ConnectionState;
using zp::tovrin::IceState;

constexpr const char *kBuiltin[] = {"ZP_Logic", "ZP_Video", "ZP_Audio", "ZP_Input"};
constexpr std::uint32_t kPingSyncKey = 77;

struct Options {
  std::string rest, gateway, ca_file, stun;
  std::string key = "pk_test_peer";
  std::string external_id = "test-peer";
  std::optional<std::uint64_t> request;
  bool accept = false;
  std::optional<std::string> reject_incoming;
  std::vector<std::string> channels;
  std::string message = "hello from the test peer";
  bool expect_reject = false;
  std::string exit_after;
  std::uint16_t min_port = 0, max_port = 0;
  bool stream = false;
  int stream_cycles = 0;  // 0: one stream, with input
  std::string video_dump;
  double decode_seconds = 0;  // 0: no watch
  std::string last_frame;
  std::string audio_dump;
  std::string pointer_png;
  std::vector<double> expect_tones;
  double cycle = 0;  // the scripted machine's, with the tones
  std::string judge_sound;
  std::string last_pointer;
  std::string paint_log;
  std::uint32_t log_level = 2;
};

// Input the peer asks for: mouse and keyboard, the game pads and clipboard.
constexpr std::uint32_t kRequestedInput = 0x7F;
// Lines for the first few media frames of each kind only: they come 30 a second.
constexpr int kReportedFrames = 3;
// The scripted machine's pointer moves on every painting: the watch waits for
// as many moves as a starved machine paints in a cycle or so.
constexpr std::uint64_t kScriptMoves = 20;
// The longest watch of the scripted machine, in its cycles: a safety net.
constexpr double kScriptSafetyCycles = 10;
// The rate of a file of decoded sound for --judge-sound.
constexpr std::uint32_t kJudgedRate = 48000;

int usage() {
  std::cerr << "usage: test-peer --rest ORIGIN --gateway URL [--ca-file PATH] [--key KEY] [--external-id ID]\n"
               "                 [--stun HOST:PORT] [--ports MIN-MAX] (--request HOST_ID | --accept)\n"
               "                 [--reject-incoming REASON] [--channel NAME]... [--message TEXT]\n"
               "                 [--expect-reject] [--exit-after offer] [--stream] [--stream-cycles N]\n"
               "                 [--video-dump PATH] [--decode SECONDS [--last-frame PATH]]\n"
               "                 [--expect-tones F1,F2 --cycle SECONDS] [--last-pointer PATH]\n"
               "                 [--paint-log PATH] [--audio-dump PATH] [--pointer-png PATH] [--log-level N]\n"
               "       test-peer --judge-sound PATH --expect-tones F1,F2 --cycle SECONDS\n";
  return 2;
}

void say(const std::string &line) {
  // One write a line (log records come from the transport's threads), and
  // flushed: a test reads it at once.
  std::cout << (line + '\n') << std::flush;
}

// The transport's records as lines of the transcript.
class SayLogger final : public zp::log::Logger {
 public:
  bool enabled(zp::log::Level) const override { return true; }
  void log(zp::log::Level level, std::string_view target, std::string_view message) override {
    static constexpr const char *kNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    const auto index = static_cast<std::size_t>(level);
    say(std::string("log ") + (index < 6 ? kNames[index] : "?") + " " + std::string(target) + ": " +
        std::string(message));
  }
  void flush() override {}
};

[[noreturn]] void leave(int code) {
  std::cout.flush();
  std::fflush(nullptr);
  // No orderly teardown: the process simply stops, as a killed peer would.
  ::_exit(code);
}

// The pieces of one message or video frame that arrived so far. User
// messages come on reliable channels; a video frame's group that never
// completes is forgotten once it is far behind the newest (while the desktop
// watch decodes, it refuses the late pieces of groups it gave up).
struct Assembly {
  std::uint8_t count = 0;
  std::map<std::uint8_t, std::vector<std::uint8_t>> parts;
};

class Peer {
 public:
  Peer(asio::io_context &io, Options options)
      : io_(io), o_(std::move(options)), watch_timer_(io), safety_timer_(io) {
    if (o_.decode_seconds > 0) {
      watch_ = std::make_unique<DesktopWatch>(o_.last_frame, [this] { ask_for_key_frame(); });
      if (!o_.paint_log.empty()) watch_->paint_log(o_.paint_log);
      audio_watch_ = std::make_unique<AudioWatch>(o_.expect_tones, o_.cycle);
      pointer_watch_ = std::make_unique<PointerWatch>(o_.last_pointer);
    }
  }

  asio::awaitable<void> run() {
    const Endpoint rest = parse_endpoint(o_.rest);
    const Endpoint gateway = parse_endpoint(o_.gateway);
    auto tls = client_tls(o_.ca_file);
    try {
      const auto valid = co_await http_get(rest, "/v1/keys/validate", o_.key, *tls);
      if (valid.body.find("\"is_valid\":true") == std::string::npos) {
        say("key-refused " + std::to_string(valid.status));
        leave(3);
      }
      const auto next = co_await http_get(rest, "/v1/brenk/next", "", *tls);
      me_ = static_cast<std::uint64_t>(std::stoll(next.body));
    } catch (const std::exception &e) {
      say(std::string("rest-failed ") + e.what());
      leave(3);
    }
    say("peer-id " + std::to_string(me_));

    const gw::PeerHello hello{o_.key, me_, o_.external_id};
    auto header = gw::handshake_protocol(hello);
    if (!header.ok()) leave(3);
    link_ = std::make_shared<GatewayLink>(io_, tls);
    try {
      co_await link_->join(gateway, *header, "zephane-test-peer/0.1");
    } catch (const std::exception &e) {
      say(std::string("gateway-failed ") + e.what());
      leave(3);
    }
    say("joined");
    link_->start([this](const gw::GatewayDatagram &d) { on_datagram(d); },
                  [](const std::string &why) {
                    say("gateway-closed " + why);
                    leave(3);
                  },
                  [this](std::uint32_t key) { on_written(key); });
    if (o_.request) {
      host_ = *o_.request;
      link_->send(gw::GatewayBody{gw::GatewayRequest{{gw::InitConnectionRequest{host_, gw::Transport::Sctp}}}});
      say("requested " + std::to_string(host_));
    }
  }

 private:
  void on_datagram(const gw::GatewayDatagram &d) {
    if (const auto *alert = std::get_if<gw::GatewayAlert>(&d.body.value)) {
      if (alert->description == gw::AlertDescription::PeerGoneAway) {
        say("gone-away");
        leave(4);
      }
      say("alert " + zp::debug_string(*alert));
      return;
    }
    const auto *f = std::get_if<gw::GatewayForwardable>(&d.body.value);
    if (f == nullptr) return;
    std::visit([this](const auto &body) { on_forwardable(body); }, f->body.value);
  }

  void on_forwardable(const jorvo::Unknown &) {}

  void on_forwardable(const gw::ConnectionRequest &r) {
    host_ = r.source_peer_id;
    crid_ = r.id;
    say("request-from " + std::to_string(host_) + " " + std::string(r.source_external_id));
    if (o_.reject_incoming) {
      link_->send(gw::GatewayBody{gw::GatewayForwardable{
          host_, {gw::RejectedConnectionRequest{me_, o_.external_id, r.id, *o_.reject_incoming}}}});
      say("rejected-incoming");
      return;
    }
    if (!build(false)) return;
    link_->send(gw::GatewayBody{gw::GatewayForwardable{host_, {gw::AcceptedConnectionRequest{me_, o_.external_id, r.id}}}});
    say("accepted-incoming");
  }

  void on_forwardable(const gw::AcceptedConnectionRequest &a) {
    if (a.source_peer_id != host_) return;
    crid_ = a.id;
    say("accepted " + jorvo::to_string(a.id) + " " + std::string(a.source_external_id));
    if (o_.expect_reject) leave(1);
    if (!build(true)) return;
    auto offer = connection_->local_description();
    if (!offer) {
      say("no-offer " + zp::tovrin::debug_string(offer.error()));
      leave(5);
    }
    offer_key_ = signal(gw::SignalingType::Offer, *offer);
    say("offer-sent");
    if (o_.exit_after == "offer") return;  // leaves once the offer is written
    gather();
  }

  void on_forwardable(const gw::RejectedConnectionRequest &r) {
    say("rejected " + std::string(r.reason));
    leave(o_.expect_reject ? 0 : 1);
  }

  void on_forwardable(const gw::PeerSignalingInformation &s) {
    if (!connection_ || s.id != crid_) {
      say("stray-signal " + zp::debug_string(s._type));
      return;
    }
    const std::string data(s.data);
    switch (s._type) {
      case gw::SignalingType::Offer: {
        if (auto r = connection_->set_remote_description(data); !r) {
          say("bad-offer " + zp::tovrin::debug_string(r.error()));
          return;
        }
        auto answer = connection_->local_description();
        if (!answer) {
          say("no-answer " + zp::tovrin::debug_string(answer.error()));
          return;
        }
        signal(gw::SignalingType::Answer, *answer);
        say("answer-sent");
        gather();
        break;
      }
      case gw::SignalingType::Answer:
        if (auto r = connection_->set_remote_description(data); !r) {
          say("bad-answer " + zp::tovrin::debug_string(r.error()));
          return;
        }
        say("answer-received");
        break;
      case gw::SignalingType::Candidate:
        say("candidate-in " + data);
        if (auto r = connection_->add_remote_candidate(data); !r) say("bad-candidate " + data);
        break;
      default:
        break;
    }
  }

  void on_written(std::uint32_t key) {
    if (offer_key_ && key == *offer_key_ && o_.exit_after == "offer") {
      say("exiting");
      leave(6);
    }
  }

  std::uint32_t signal(gw::SignalingType type, const std::string &text) {
    return link_->send(gw::GatewayBody{gw::GatewayForwardable{host_, {gw::PeerSignalingInformation{crid_, type, text}}}});
  }

  void gather() {
    if (auto r = connection_->gather_candidates(); !r) {
      say("gather-failed " + zp::tovrin::debug_string(r.error()));
      leave(5);
    }
  }

  // Callables of the transport run on its threads: each hands its work to
  // the io thread and returns.
  template <typename F>
  void post(F f) {
    asio::post(io_, std::move(f));
  }

  bool build(bool offering) {
    using namespace zp::tovrin;
    auto built = ConnectionBuilder()
                     .min_port(o_.min_port)
                     .max_port(o_.max_port)
                     .transport(3)
                     .stun_server(o_.stun)
                     .on_ice_candidate([this](ConnectionInner &, std::optional<std::string_view> line) {
                       if (!line) return;
                       post([this, text = std::string(*line)] {
                         signal(gw::SignalingType::Candidate, text);
                         say("candidate-out " + text);
                       });
                     })
                     .on_ice_state_change([this](ConnectionInner &, IceState s) {
                       if (s != IceState::Completed) return;
                       post([this] {
                         // The end mark: an empty candidate line.
                         signal(gw::SignalingType::Candidate, "");
                         say("end-of-candidates-sent");
                       });
                     })
                     .on_connection_change([this](ConnectionInner &, ConnectionState s) {
                       post([this, s] { on_state(s); });
                     })
                     .on_data_channel([this](ConnectionInner &, Channel channel) {
                       // Its opening follows at once: the callables go in before this returns.
                       auto name = channel.name();
                       if (!name) return;
                       hook(channel, *name);
                       post([this, channel, name = *name] {
                         say("remote-channel " + name);
                         channels_.emplace(name, channel);
                       });
                     })
                     .build();
    if (!built) {
      say("build-failed " + zp::tovrin::debug_string(built.error()));
      leave(5);
    }
    connection_ = *built;
    if (!offering) return true;
    for (const char *name : kBuiltin) {
      if (!make_channel(name, std::string(name) == "ZP_Logic")) return false;
    }
    for (const auto &name : o_.channels) {
      if (!make_channel(name, true)) return false;
    }
    return true;
  }

  bool make_channel(const std::string &name, bool reliable) {
    auto built = zp::tovrin::ChannelBuilder(*connection_).name(name).reliable(reliable).build();
    if (!built) {
      say("channel-failed " + name);
      leave(5);
    }
    attach(*built, name);
    return true;
  }

  void attach(Channel channel, const std::string &name) {
    hook(channel, name);
    channels_.emplace(name, std::move(channel));
  }

  // Sets the callables of a channel; safe on any thread.
  void hook(const Channel &channel, const std::string &name) {
    using zp::tovrin::ChannelInner;
    channel.on_open([this, name](ChannelInner &) { post([this, name] { on_open(name); }); });
    channel.on_close([this, name](ChannelInner &) { post([name] { say("channel-closed " + name); }); });
    channel.on_message([this, name](ChannelInner &, std::span<const std::uint8_t> bytes) {
      post([this, name, data = std::vector<std::uint8_t>(bytes.begin(), bytes.end())] { on_message(name, data); });
    });
  }

  void on_state(ConnectionState s) {
    say(std::string("state ") + std::string(zp::tovrin::debug_name(s)));
    if (s == ConnectionState::Failed) leave(5);
  }

  static bool builtin(const std::string &name) {
    for (const char *b : kBuiltin)
      if (name == b) return true;
    return false;
  }

  void on_open(const std::string &name) {
    say("channel-open " + name);
    if (!builtin(name)) return;
    open_builtin_.insert(name);
    if (open_builtin_.size() != 4) return;
    say("channels-open 4");
    const std::string device_id = "test-peer-" + std::to_string(me_);
    zm::DeviceInfo info{zm::DeviceType::Computer, "test peer", zm::Platform::Linux, "12", "netns", "zephane-test-peer/0.1",
                        device_id, false};
    send_logic(0, zm::LogicBody{info});
    zm::Capabilities caps;
    caps.stream_kind = zm::StreamKind::Desktop;
    send_logic(0, zm::LogicBody{caps});
    send_logic(kPingSyncKey, zm::LogicBody{zm::PingRequest{}});
    say("logic-sent DeviceInfo Capabilities PingRequest");
  }

  // After the host's first user message: the host has set its handlers for
  // this peer by then, its stream request handler among them.
  void request_stream() {
    if (!o_.stream || stream_requested_) return;
    stream_requested_ = true;
    send_logic(0, zm::LogicBody{zm::StreamRequest{zm::InputPermission{kRequestedInput}, 1920, 1080, 60}});
    say("stream-requested");
  }

  void on_logic(const zm::LogicDatagram &d) {
    const std::uint32_t key = d.header.sync_key;
    if (const auto *offer = std::get_if<zm::StreamOffer>(&d.body.value)) {
      say("offer " + std::to_string(offer->codecs.size()) +
          (offer->codecs.empty() ? std::string() : " " + std::string(offer->codecs.front().friendly_name)));
      if (offer->codecs.empty()) return;
      // Owned copies: the received bytes go when this returns.
      std::vector<zm::OwnedVideoCodec> owned;
      for (const auto &c : offer->codecs) owned.push_back(c.to_owned());
      zm::StreamResponse response;
      response.codec = owned.front().view();
      for (const auto &c : owned) response.codecs.push_back(c.view());
      send_logic(key, zm::LogicBody{response});
      say("response-sent");
    } else if (const auto *rejected = std::get_if<zm::StreamRequestRejected>(&d.body.value)) {
      say("stream-rejected " + std::string(rejected->reason));
    } else if (const auto *a = std::get_if<zm::StreamAnnouncement>(&d.body.value)) {
      say("announcement " + std::to_string(a->stream_id) + " " + std::to_string(a->input_level.bits) + " " +
          std::to_string(a->chosen_video_config.codec.width) + "x" +
          std::to_string(a->chosen_video_config.codec.height));
      if (stream_id_) return;  // joined already
      stream_id_ = a->stream_id;
      if (watch_) watch_->announce(a->chosen_video_config.codec);
      send_logic(key, zm::LogicBody{zm::JoinStream{a->stream_id}});
      say("joined-stream " + std::to_string(a->stream_id));
    } else if (const auto *e = std::get_if<zm::ErrorResponse>(&d.body.value)) {
      say("error-response " + zp::debug_string(e->error));
    } else {
      say("logic " + std::to_string(d.body.value.index()));
    }
  }

  void on_video(const std::vector<std::uint8_t> &bytes) {
    auto d = zm::MediaDatagram::deserialize_checked(bytes, host_, me_);
    if (!d.ok()) {
      say("bad-video " + zm::to_string(d.error()));
      return;
    }
    if (const auto *part = std::get_if<zm::ChunkPart>(&d->body.value)) {
      if (reported_parts_ < kReportedFrames) {
        ++reported_parts_;
        say("chunk-part " + std::to_string(part->chunk_id) + " " + std::to_string(part->index) + "/" +
            std::to_string(part->count));
      }
      if (watching() && !watch_->piece(part->chunk_id)) return;  // a late piece of a group given up
      forget_stale_chunks(part->chunk_id);
      auto &group = video_chunks_[part->chunk_id];
      if (group.count != part->count) group = Assembly{part->count, {}};
      if (part->index >= part->count) return;
      group.parts.emplace(part->index, std::vector<std::uint8_t>(part->data.begin(), part->data.end()));
      if (group.parts.size() != group.count) return;
      std::vector<std::uint8_t> whole;
      for (const auto &[_, p] : group.parts) whole.insert(whole.end(), p.begin(), p.end());
      const std::uint16_t chunk_id = part->chunk_id;
      video_chunks_.erase(chunk_id);
      auto joined = zm::MediaDatagram::deserialize_checked(whole, host_, me_);
      if (!joined.ok()) {
        say("bad-rejoined-video " + zm::to_string(joined.error()));
        return;
      }
      on_frame(*joined, chunk_id);
      return;
    }
    on_frame(*d, std::nullopt);
  }

  bool watching() const { return watch_ && !watch_reported_; }

  // Groups far behind the newest chunk id never complete; left alone, one
  // would meet the pieces of a new frame when the 16-bit id comes round.
  void forget_stale_chunks(std::uint16_t newest) {
    constexpr int kKept = 32;
    std::erase_if(video_chunks_, [newest](const auto &entry) {
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(newest - entry.first)) > kKept;
    });
  }

  void ask_for_key_frame() {
    if (!stream_id_) return;
    send_logic(0, zm::LogicBody{zm::ForceSegmentRequest{*stream_id_}});
    say("key-frame-asked");
  }

  // `chunk_id`: the group the frame was rejoined from; nullopt: it came whole.
  void on_frame(const zm::MediaDatagram &d, std::optional<std::uint16_t> chunk_id) {
    const std::string how = chunk_id ? " chunk " + std::to_string(*chunk_id) : std::string(" whole");
    if (const auto *pointer = std::get_if<zm::PointerFrame>(&d.body.value)) return on_pointer(*pointer);
    const auto *frame = std::get_if<zm::VideoFrame>(&d.body.value);
    if (frame == nullptr) return;
    if (!stream_id_) say("video-before-join");
    if (o_.stream_cycles > 0) {
      // The frame shows that the host has let the joined loop run: leaving
      // now cannot overtake the join.
      if (stream_id_ && frame->stream_id == *stream_id_) next_stream_cycle();
      return;
    }
    // Before the line: a reader that saw it finds the frame in the file.
    dump_video(frame->data);
    watch(*frame, chunk_id);
    if (reported_video_ < kReportedFrames) {
      ++reported_video_;
      // The synthetic engine's frames carry byte i = i % 251.
      bool intact = true;
      std::size_t i = 0;
      for (const std::uint8_t b : frame->data) intact = intact && b == i++ % 251;
      say("video-frame " + std::to_string(frame->stream_id) + " " + std::to_string(frame->data.size()) + " " +
          zp::debug_string(frame->frame_kind) + how + (intact ? " intact" : " corrupt"));
    }
    if (!input_sent_) {
      input_sent_ = true;
      send_input();
    }
  }

  void next_stream_cycle() {
    const std::uint8_t id = *stream_id_;
    stream_id_.reset();
    send_logic(0, zm::LogicBody{zm::LeaveStream{id}});
    say("left-stream " + std::to_string(id));
    if (++cycles_done_ >= o_.stream_cycles) {
      say("stream-cycles-done " + std::to_string(cycles_done_));
      return;
    }
    send_logic(0, zm::LogicBody{zm::StreamRequest{zm::InputPermission{kRequestedInput}, 1920, 1080, 60}});
  }

  // The watch starts at the first frame and takes at least --decode seconds;
  // with the scripted machine it goes on until the sound and the pointer
  // have shown what is asked of them (a safety net ends it anyway).
  void watch(const zm::VideoFrame &frame, std::optional<std::uint16_t> chunk_id) {
    if (!watching()) return;
    if (!watch_started_) {
      watch_started_ = true;
      watch_start_ = std::chrono::steady_clock::now();
      const auto after = [](double seconds) {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
      };
      watch_timer_.expires_after(after(o_.decode_seconds));
      watch_timer_.async_wait([this](const boost::system::error_code &ec) {
        if (ec) return;
        least_watched_ = true;
        maybe_report();
      });
      if (scripted()) {
        safety_timer_.expires_after(after(std::max(o_.decode_seconds, kScriptSafetyCycles * o_.cycle)));
        safety_timer_.async_wait([this](const boost::system::error_code &ec) {
          if (!ec && watching()) report_watch();
        });
      }
    }
    watch_->frame(frame.data, frame.frame_kind, frame.timestamp, chunk_id);
  }

  bool scripted() const { return o_.expect_tones.size() == 2; }

  // Called whenever the watch learnt something.
  void maybe_report() {
    if (!watching() || !least_watched_) return;
    if (scripted() && !(audio_watch_->decided() && pointer_watch_->saw_script(kScriptMoves))) return;
    report_watch();
  }

  void report_watch() {
    watch_reported_ = true;
    watch_timer_.cancel();
    safety_timer_.cancel();
    // A watch of the scripted machine lasts as long as it takes; another
    // lasts its --decode seconds, however late its timer fired.
    const double seconds =
        scripted()
            ? std::round(std::chrono::duration<double>(std::chrono::steady_clock::now() - watch_start_).count() * 10) / 10
            : o_.decode_seconds;
    // The video's verdict last: a reader that saw it has every line.
    auto lines = watch_->report(seconds);
    const std::string verdict = lines.back();
    lines.pop_back();
    for (const auto &line : audio_watch_->report()) lines.push_back(line);
    for (const auto &line : pointer_watch_->report()) lines.push_back(line);
    lines.push_back("a/v offset: " + av_offset());
    lines.push_back(verdict);
    for (const auto &line : lines) say("report " + line);
  }

  // The stream's audio frames carry no capture time. With the expected
  // tones, the host's machine changes the tone and the pointer's shape (to
  // masked colour) at one moment: the two arrivals of that change tell how
  // far the sound runs behind the picture.
  std::string av_offset() const {
    if (!scripted()) return "not measured (no tones expected)";
    const auto audio = audio_watch_->change_arrival();
    const auto picture = pointer_watch_->first_change_to(PointerWatch::Kind::masked_colour);
    if (!audio || !picture) {
      return std::string("not measured (") + (audio ? "" : "no tone change heard") + (audio || picture ? "" : ", ") +
             (picture ? "" : "no change to a masked colour pointer seen") + ")";
    }
    const double ms = std::chrono::duration<double, std::milli>(*audio - *picture).count();
    char text[240];
    std::snprintf(text, sizeof text,
                  "sound %.0f ms %s the picture (its change of tone arrived %.0f ms %s the pointer's change of shape, "
                  "made at the same moment; the audio frames carry no time stamp)",
                  std::abs(ms), ms >= 0 ? "behind" : "ahead of", std::abs(ms), ms >= 0 ? "after" : "before");
    return text;
  }

  void on_pointer(const zm::PointerFrame &p) {
    const bool has_shape = !p.shape.empty();
    if (watching()) {
      const auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(std::max(v, 0)); };
      pointer_watch_->update({p.shape, p.x, p.y, p.visible, u(p.pair_2.first), u(p.pair_2.second),
                              u(p.pair_3.first), u(p.pair_3.second)});
      maybe_report();
    }
    // The file before the line: a reader that saw the line finds the PNG.
    if (has_shape && !o_.pointer_png.empty() && !pointer_png_written_) {
      pointer_png_written_ = true;
      bool ok = false;
      if (std::FILE *f = std::fopen(o_.pointer_png.c_str(), "wb")) {
        ok = std::fwrite(p.shape.data(), 1, p.shape.size(), f) == p.shape.size();
        ok = std::fclose(f) == 0 && ok;
      }
      say((ok ? "pointer-png-written " : "pointer-png-failed ") + o_.pointer_png);
    }
    const std::string what = std::to_string(p.stream_id) + " " + std::to_string(p.pair_2.first) + "x" +
                             std::to_string(p.pair_2.second) + " hot " + std::to_string(p.pair_3.first) + "," +
                             std::to_string(p.pair_3.second) + " at " + std::to_string(p.x) + "," +
                             std::to_string(p.y) + " visible " + (p.visible ? "1" : "0") + " png " +
                             std::to_string(p.shape.size());
    if (has_shape && !reported_shape_) {
      reported_shape_ = true;
      say("pointer-shape " + what);
    }
    if (reported_pointers_ >= kReportedFrames) return;
    ++reported_pointers_;
    say("pointer " + what);
  }

  void dump_video(std::span<const std::uint8_t> data) { dump_records(o_.video_dump, dump_, "video", data); }

  // Each record its four-byte big-endian length and its bytes, flushed.
  template <class File>
  void dump_records(std::string &path, File &file, const char *what, std::span<const std::uint8_t> data) {
    if (path.empty()) return;
    if (!file) {
      file.reset(std::fopen(path.c_str(), "wb"));
      if (!file) {
        say(std::string(what) + "-dump-failed " + path);
        path.clear();
        return;
      }
    }
    const auto n = static_cast<std::uint32_t>(data.size());
    const std::uint8_t size[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    if (std::fwrite(size, 1, 4, file.get()) != 4 || std::fwrite(data.data(), 1, data.size(), file.get()) != data.size() ||
        std::fflush(file.get()) != 0) {
      say(std::string(what) + "-dump-failed " + path);
      path.clear();
    }
  }

  void on_audio(const std::vector<std::uint8_t> &bytes) {
    auto d = zm::MediaDatagram::deserialize_checked(bytes, host_, me_);
    if (!d.ok()) return;
    const auto *frame = std::get_if<zm::AudioFrame>(&d->body.value);
    if (frame == nullptr) return;
    dump_records(o_.audio_dump, audio_dump_, "audio", frame->data);
    if (watching()) {
      audio_watch_->packet(frame->data);
      maybe_report();
    }
    // A count now and then: a test waits for as much sound as it needs.
    if (++audio_frames_ % 100 == 0) say("audio-frames " + std::to_string(audio_frames_));
    if (reported_audio_ >= kReportedFrames) return;
    ++reported_audio_;
    say("audio-frame " + std::to_string(frame->stream_id) + " " + std::to_string(frame->data.size()));
  }

  // In order: what the host must inject (a mouse move and click, the key A),
  // what its filter blocks (Q), what the permissions keep out (a pad report,
  // clipboard text), then Z as the end mark.
  void send_input() {
    using zm::KeyAction;
    using zm::VirtualKey;
    const std::uint8_t id = *stream_id_;
    const zm::InputEvent events[] = {
        {zm::MouseAbsolute{100, 200}},
        {zm::MouseClick{zm::MouseButtonAction::ButtonDown, zm::MouseButton::Left}},
        {zm::MouseClick{zm::MouseButtonAction::ButtonUp, zm::MouseButton::Left}},
        {zm::KeyboardInput{KeyAction::KeyDown, VirtualKey::A}},
        {zm::KeyboardInput{KeyAction::KeyUp, VirtualKey::A}},
        {zm::KeyboardInput{KeyAction::KeyDown, VirtualKey::Q}},
        {zm::KeyboardInput{KeyAction::KeyUp, VirtualKey::Q}},
        {zm::GamepadReport{{}, 255, 0, 0, 0, 0, 0, 0}},
        {zm::SetClipboardText{"from the test peer"}},
        {zm::KeyboardInput{KeyAction::KeyDown, VirtualKey::Z}},
        {zm::KeyboardInput{KeyAction::KeyUp, VirtualKey::Z}},
    };
    for (const auto &event : events) {
      zm::InputDatagram d{{zm::DATAGRAM_MAGIC, 0, me_, host_}, id, event};
      jorvo::Buffer out;
      if (!d.serialize_into(out).ok()) return;
      send_on("ZP_Input", out);
    }
    say("input-sent");
  }

  void send_logic(std::uint32_t sync_key, zm::LogicBody body) {
    zm::LogicDatagram d{{zm::DATAGRAM_MAGIC, sync_key, me_, host_}, std::move(body)};
    jorvo::Buffer out;
    if (!d.serialize_into(out).ok()) return;
    send_on("ZP_Logic", out);
  }

  void send_on(const std::string &name, std::span<const std::uint8_t> bytes) {
    auto it = channels_.find(name);
    if (it == channels_.end()) return;
    if (auto r = it->second.send(bytes); !r) say("send-failed " + name + " " + zp::tovrin::debug_string(r.error()));
  }

  void on_message(const std::string &name, const std::vector<std::uint8_t> &bytes) {
    if (name == "ZP_Logic") {
      auto d = zm::LogicDatagram::deserialize_checked(bytes, host_, me_);
      if (!d.ok()) {
        say("bad-logic " + zm::to_string(d.error()));
        return;
      }
      if (std::holds_alternative<zm::PingResponse>(d->body.value)) {
        say("pong " + std::to_string(d->header.sync_key));
      } else {
        on_logic(*d);
      }
      return;
    }
    if (name == "ZP_Video") return on_video(bytes);
    if (name == "ZP_Audio") return on_audio(bytes);
    if (builtin(name)) return;  // media and input: nothing to answer
    auto d = zm::ArbitraryDatagram::deserialize_checked(bytes, host_, me_);
    if (!d.ok()) {
      say("bad-user-message " + name + " " + zm::to_string(d.error()));
      return;
    }
    const auto &part = d->part;
    auto &group = assembly_[{name, part.chunk_id}];
    if (group.count != part.count) group = Assembly{part.count, {}};
    if (part.index >= part.count) return;
    group.parts.emplace(part.index, std::vector<std::uint8_t>(part.data.begin(), part.data.end()));
    if (group.parts.size() != group.count) return;
    std::string text;
    for (const auto &[_, p] : group.parts) text.append(p.begin(), p.end());
    assembly_.erase({name, part.chunk_id});
    say("message " + name + " " + std::to_string(static_cast<std::uint32_t>(d->context)) + " " + text);
    if (replied_.insert(name).second) reply(name);
    request_stream();
  }

  void reply(const std::string &name) {
    const std::vector<std::uint8_t> body(o_.message.begin(), o_.message.end());
    auto pieces = zm::arbitrary_datagrams({zm::DATAGRAM_MAGIC, 0, me_, host_}, next_chunk_++,
                                          zm::ArbitraryContext::Standalone, body);
    if (!pieces.ok()) return;
    for (const auto &piece : *pieces) {
      jorvo::Buffer out;
      if (!piece.serialize_into(out).ok()) return;
      send_on(name, out);
    }
    say("sent " + name + " " + o_.message);
  }

  asio::io_context &io_;
  Options o_;
  std::uint64_t me_ = 0;
  std::uint64_t host_ = 0;
  jorvo::Guid crid_;
  std::shared_ptr<GatewayLink> link_;
  std::optional<zp::tovrin::Connection> connection_;
  std::map<std::string, Channel> channels_;
  std::set<std::string> open_builtin_;
  std::map<std::pair<std::string, std::uint16_t>, Assembly> assembly_;
  std::set<std::string> replied_;
  std::optional<std::uint32_t> offer_key_;
  std::uint16_t next_chunk_ = 0;
  std::optional<std::uint8_t> stream_id_;
  std::map<std::uint16_t, Assembly> video_chunks_;
  int reported_parts_ = 0;
  int reported_video_ = 0;
  int reported_audio_ = 0;
  std::uint64_t audio_frames_ = 0;
  int reported_pointers_ = 0;
  bool reported_shape_ = false;
  bool pointer_png_written_ = false;
  bool input_sent_ = false;
  bool stream_requested_ = false;
  int cycles_done_ = 0;
  struct CloseFile {
    void operator()(std::FILE *f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, CloseFile> dump_;
  std::unique_ptr<std::FILE, CloseFile> audio_dump_;
  std::unique_ptr<DesktopWatch> watch_;
  std::unique_ptr<AudioWatch> audio_watch_;
  std::unique_ptr<PointerWatch> pointer_watch_;
  asio::steady_timer watch_timer_, safety_timer_;
  std::chrono::steady_clock::time_point watch_start_;
  bool least_watched_ = false;
  bool watch_started_ = false;
  bool watch_reported_ = false;
};

// --judge-sound: the file's samples through a watch's judge.
int judge_sound(const Options &o) {
  std::ifstream in(o.judge_sound, std::ios::binary);
  if (!in) {
    std::cerr << "test-peer: cannot read " << o.judge_sound << "\n";
    return 2;
  }
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  AudioWatch watch(o.expect_tones, o.cycle);
  if (!samples.empty()) watch.samples(samples, kJudgedRate);
  const auto lines = watch.report();
  for (const auto &line : lines) say(line);
  return lines.back() == "sound: ok" ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const bool has_value = i + 1 < argc;
      if (arg == "--accept") o.accept = true;
      else if (arg == "--expect-reject") o.expect_reject = true;
      else if (arg == "--stream") o.stream = true;
      else if (arg == "--stream-cycles") {
        o.stream = true;
        o.stream_cycles = std::stoi(argv[++i]);
      }
      else if (!has_value) return usage();
      else if (arg == "--rest") o.rest = argv[++i];
      else if (arg == "--gateway") o.gateway = argv[++i];
      else if (arg == "--ca-file") o.ca_file = argv[++i];
      else if (arg == "--key") o.key = argv[++i];
      else if (arg == "--external-id") o.external_id = argv[++i];
      else if (arg == "--stun") o.stun = argv[++i];
      else if (arg == "--request") o.request = static_cast<std::uint64_t>(std::stoll(argv[++i]));
      else if (arg == "--reject-incoming") o.reject_incoming = argv[++i];
      else if (arg == "--channel") o.channels.emplace_back(argv[++i]);
      else if (arg == "--message") o.message = argv[++i];
      else if (arg == "--exit-after") o.exit_after = argv[++i];
      else if (arg == "--video-dump") o.video_dump = argv[++i];
      else if (arg == "--decode") o.decode_seconds = std::stod(argv[++i]);
      else if (arg == "--last-frame") o.last_frame = argv[++i];
      else if (arg == "--audio-dump") o.audio_dump = argv[++i];
      else if (arg == "--pointer-png") o.pointer_png = argv[++i];
      else if (arg == "--last-pointer") o.last_pointer = argv[++i];
      else if (arg == "--paint-log") o.paint_log = argv[++i];
      else if (arg == "--cycle") o.cycle = std::stod(argv[++i]);
      else if (arg == "--judge-sound") o.judge_sound = argv[++i];
      else if (arg == "--expect-tones") {
        const std::string list = argv[++i];
        for (std::size_t at = 0; at <= list.size();) {
          const auto comma = std::min(list.find(',', at), list.size());
          o.expect_tones.push_back(std::stod(list.substr(at, comma - at)));
          at = comma + 1;
        }
        if (o.expect_tones.size() != 2) return usage();
      }
      else if (arg == "--log-level") o.log_level = static_cast<std::uint32_t>(std::stoul(argv[++i]));
      else if (arg == "--ports") {
        const std::string range = argv[++i];
        const auto dash = range.find('-');
        if (dash == std::string::npos) return usage();
        o.min_port = static_cast<std::uint16_t>(std::stoul(range.substr(0, dash)));
        o.max_port = static_cast<std::uint16_t>(std::stoul(range.substr(dash + 1)));
      } else return usage();
    }
  } catch (const std::exception &) {
    return usage();
  }
  // Tones come with the cycle they take, of at most an hour.
  if (o.expect_tones.empty() != (o.cycle == 0) || !(o.cycle >= 0 && o.cycle <= 3600)) return usage();
  if (!o.judge_sound.empty()) return o.expect_tones.empty() ? usage() : judge_sound(o);
  if (o.rest.empty() || o.gateway.empty() || o.request.has_value() == o.accept) return usage();
  if (!o.exit_after.empty() && o.exit_after != "offer") return usage();
  // At most an hour: a watch is seconds long, and NaN is no length at all.
  if (!(o.decode_seconds >= 0 && o.decode_seconds <= 3600) || (o.decode_seconds > 0 && !o.stream) || (!o.last_frame.empty() && o.decode_seconds == 0) ||
      ((!o.last_pointer.empty() || !o.expect_tones.empty() || !o.paint_log.empty()) && o.decode_seconds == 0)) {
    return usage();
  }
  if (o.ca_file.empty()) {
    if (const char *ca = std::getenv("ZP_EXTRA_CA_FILE")) o.ca_file = ca;
  }

  static SayLogger logger;
  zp::log::set_logger(&logger);
  zp::log::set_max_level(o.log_level);
  auto context = zp::tovrin::Context::init();
  if (!context) {
    std::cerr << "test-peer: the transport library did not start\n";
    return 3;
  }
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code &ec, int) {
    if (ec) return;
    say("bye");
    leave(0);
  });
  Peer peer(io, std::move(o));
  asio::co_spawn(io, peer.run(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception &x) {
      say(std::string("error ") + x.what());
    }
    leave(3);
  });
  io.run();
  return 0;
}
