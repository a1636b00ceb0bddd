#pragma once
// The runtime object that a successful start-up builds, and the task that
// forwards its events to the C interface.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "zp/result.hpp"
#include "zp/runtime/connection_config.hpp"
#include "zp/runtime/outbound_streams.hpp"
#include "zp/task/bounded_queue.hpp"
#include "zp/task/broadcast.hpp"
#include "zp/types/peer_id.hpp"
#include "zp/types/runtime_event.hpp"

// The services the runtime owns stay inside it.
namespace zp::capture {
class Capture;
}
namespace zp::input {
class Injector;
}
namespace zp::system {
struct AliveToken;
}
namespace zp::tovrin {
class Context;
}
namespace zp::network {
class ZephaneConnection;
}

namespace zp {

class KeepAwake;
class MemoryRelease;

struct InitConfig {
  std::string user_agent;
};

// A started gateway connection and the host's own peer id on it, which is
// the connection's id.
struct StartedConnection {
  PeerId id;
  std::shared_ptr<network::ZephaneConnection> connection;
};

class ZephaneRuntime : public std::enable_shared_from_this<ZephaneRuntime> {
 public:
  ~ZephaneRuntime();
  ZephaneRuntime(const ZephaneRuntime &) = delete;
  ZephaneRuntime &operator=(const ZephaneRuntime &) = delete;

  // Checks the system, applies the process settings, builds every service and
  // starts the event forwarding task. Nothing when any step failed (the cause
  // is logged as start-up requires).
  static std::shared_ptr<ZephaneRuntime> init(InitConfig config);

  // The receiving end of the outgoing event queue; present once.
  std::optional<task::Receiver<RuntimeEvent>> take_outgoing_events();

  const std::shared_ptr<stream::OutboundStreams> &outbound_streams() const { return outbound_streams_; }
  // The runtime's own capture object (the offer's display modes and
  // encoders) and the injector that desktop streams hand input to.
  const std::shared_ptr<capture::Capture> &capture() const { return capture_; }
  const std::shared_ptr<input::Injector> &injector() const { return injector_; }
  const std::string &user_agent() const { return user_agent_; }
  task::Sender<RuntimeEvent> events() const { return events_; }
  task::Subscriber<SystemEvent> subscribe_system_events() const { return system_events_->subscribe(); }
  // After a peer or a stream has gone: what its threads freed goes back to
  // the system a little later, once for every end in that time.
  void release_freed_memory_soon() const;

  // Checks that the gateway address is a URI (before any request), validates
  // the key with the service, obtains the host's peer id and starts the
  // gateway link and the connection's tasks. A gateway that cannot be reached
  // is no failure: the link keeps trying. The connection's own peer id is its
  // id.
  boost::asio::awaitable<Result<StartedConnection>> create_connection(
      std::string gateway_url, ConnectionConfig config);

 private:
  ZephaneRuntime() = default;

  // Released in this order by the destructor.
  std::shared_ptr<capture::Capture> capture_;
  std::shared_ptr<tovrin::Context> context_;
  std::mutex outgoing_mutex_;
  std::optional<task::Receiver<RuntimeEvent>> outgoing_events_;
  task::Sender<RuntimeEvent> events_;
  std::shared_ptr<input::Injector> injector_;
  std::shared_ptr<stream::OutboundStreams> outbound_streams_;
  std::string user_agent_;
  std::optional<task::BroadcastSender<SystemEvent>> system_events_;
  std::shared_ptr<system::AliveToken> alive_;
  std::unique_ptr<KeepAwake> keep_awake_;
  std::shared_ptr<MemoryRelease> memory_release_;
};

// Forwards runtime events from the internal to the outgoing queue, dropping
// the registry entry of every stream that ended.
boost::asio::awaitable<void> process_outgoing_events(std::weak_ptr<ZephaneRuntime> runtime,
                                                     task::Receiver<RuntimeEvent> internal,
                                                     task::Sender<RuntimeEvent> outgoing);

}  // namespace zp
