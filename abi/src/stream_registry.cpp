#include "stream_registry.hpp"

#include <mutex>

#include "globals.hpp"

namespace zp::abi {

namespace {

void close_and_drain(task::Receiver<RuntimeEvent> &queue) {
  queue.close();
  while (queue.try_recv()) {
  }
}

void add_stream_entry(RuntimeGlobals &g, StreamId id) {
  auto stream = g.runtime->outbound_streams()->get(id);
  if (!stream) return;
  // Moved into the map: no copy may outlive the entry, or its handler
  // records would be released late on this thread.
  StreamEntry entry{std::move(stream), std::make_shared<StreamHandlers>(id)};
  decltype(g.streams)::node_type replaced;
  {
    std::unique_lock lock(g.streams_mutex);
    replaced = g.streams.extract(id);
    g.streams.emplace(id, std::move(entry));
  }
  // Closed and released outside the map lock: releasing runs host code.
  if (!replaced.empty()) replaced.mapped().stream->close();
}

void remove_stream_entry(RuntimeGlobals &g, StreamId id) {
  decltype(g.streams)::node_type removed;
  {
    std::unique_lock lock(g.streams_mutex);
    removed = g.streams.extract(id);
  }
  if (!removed.empty()) removed.mapped().stream->close();
}

}  // namespace

boost::asio::awaitable<void> stream_registry_task(task::Receiver<RuntimeEvent> outgoing) {
  for (;;) {
    auto event = co_await outgoing.recv();
    if (!event) {
      close_and_drain(outgoing);
      co_return;
    }
    // The slot's lock is taken and released without a suspension in between.
    auto g = instance_or_log("zephanesdk::runtime");
    if (!g) {
      close_and_drain(outgoing);
      co_return;
    }
    if (event->kind == RuntimeEvent::Kind::StreamStart) {
      add_stream_entry(**g, event->stream_id);
    } else {
      remove_stream_entry(**g, event->stream_id);
    }
  }
}

}  // namespace zp::abi
