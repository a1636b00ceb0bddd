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
  std::optional<StreamEntry> replaced;
  {
    std::unique_lock lock(g.streams_mutex);
    auto [it, inserted] = g.streams.try_emplace(id, std::move(entry));
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = std::move(entry);
    }
  }
  // Closed and released outside the map lock: releasing runs host code.
  if (replaced) replaced->stream->close();
}

void remove_stream_entry(RuntimeGlobals &g, StreamId id) {
  std::optional<StreamEntry> removed;
  {
    std::unique_lock lock(g.streams_mutex);
    auto it = g.streams.find(id);
    if (it == g.streams.end()) return;
    removed = std::move(it->second);
    g.streams.erase(it);
  }
  removed->stream->close();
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
