#include "stream_registry.hpp"

#include <functional>
#include <mutex>

#include "globals.hpp"
#include "input_record.hpp"
#include "zp/task/spawn.hpp"

namespace zp::abi {

namespace {


Result stream_error_code(StreamError error) {
  switch (error) {
    case StreamError::NoAvailableEncoder:
      return Result::NoEncoderVariant;
    case StreamError::NoSuchStream:
      return Result::NoSuchStream;
    default:
      return Result::Failure;
  }
}

// Calls the host's handlers for one event; they run under their slot's read
// lock, which a setter of the same slot would wait for.
void dispatch(const StreamHandlers &h, const OutboundStreamEvent &event) {
  std::visit(
      [&](const auto &e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, OutboundStreamEvent::Join>) {
          h.join.with([&](const ZephanePeerHandler &r) {
            if (r.handler) r.handler(r.user_data, e.peer_id.value);
          });
        } else if constexpr (std::is_same_v<E, OutboundStreamEvent::Leave>) {
          h.leave.with([&](const ZephanePeerHandler &r) {
            if (r.handler) r.handler(r.user_data, e.peer_id.value);
          });
        } else if constexpr (std::is_same_v<E, OutboundStreamEvent::ByofbInput>) {
          auto converted = input_to_c(e.input);
          if (!converted) {
            log_failed(kStreamTarget, "input_to_c(&input)", converted.error());
            return;
          }
          const ZephaneStreamInput input{e.peer_id.value, (*converted)->record()};
          h.input.with([&](const ZephaneInputHandler &r) {
            if (r.handler) r.handler(r.user_data, &input);
          });
        } else if constexpr (std::is_same_v<E, OutboundStreamEvent::Close>) {
          h.close.with([&](const ZephaneCloseHandler &r) {
            if (r.handler) r.handler(r.user_data, 0);
          });
        } else if constexpr (std::is_same_v<E, OutboundStreamEvent::Error>) {
          h.error.with([&](const ZephaneCloseHandler &r) {
            if (r.handler) r.handler(r.user_data, code(stream_error_code(e.error)));
          });
        }
      },
      event.value);
}

// Turns one stream's events into calls of the host's handlers, as long as the
// handler set is in the global map.
boost::asio::awaitable<void> stream_event_task(task::Receiver<OutboundStreamEvent> events,
                                               std::weak_ptr<StreamHandlers> weak_handlers) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      // The stream is gone and its queue drained: a set kept for that goes.
      if (auto handlers = weak_handlers.lock()) handlers->drained();
      co_return;
    }
    auto handlers = weak_handlers.lock();
    if (!handlers) {
      log_absent(kStreamTarget, "weak_inner.upgrade()");
      co_return;
    }
    dispatch(*handlers, *event);
  }
}

void close_and_drain(task::Receiver<RuntimeEvent> &queue) {
  queue.close();
  while (queue.try_recv()) {
  }
}

// Hands the stream's events to a new event task, unless a task has them.
void start_events(stream::OutboundStream &stream, const std::shared_ptr<StreamHandlers> &handlers) {
  if (auto events = stream.take_event_receiver()) {
    handlers->events_started = true;
    task::spawn(stream_event_task(std::move(*events), handlers), "stream_event_task");
  }
}

// Closes the stream of an entry taken out of the map at the stream's end or
// when a newer stream took its id. The leave and close that the stream queued
// before are still to reach the host. A set whose events never started (the
// host has not yet returned from the acceptance's success call) goes with the
// entry: its setters answer that the stream is gone.
void retire(StreamEntry &entry) {
  entry.stream->close();
  if (entry.handlers->events_started) entry.handlers->keep_until_drained(entry.handlers);
}

void remove_stream_entry(RuntimeGlobals &g, StreamId id) {
  // A stream registered under this id now is a newer one (the runtime takes
  // an ended stream out of its registry before the end reaches us), whose
  // entry its acceptance may already have made: the end is not about it.
  auto registered = g.runtime->outbound_streams()->get(id);
  decltype(g.streams)::node_type removed;
  {
    std::unique_lock lock(g.streams_mutex);
    auto it = g.streams.find(id);
    if (it == g.streams.end() || (registered && it->second.stream == registered)) return;
    // Its acceptance's success call may still be setting its handlers (the
    // stream ended at once, or the host is slow to return): the entry stays
    // for those setters, and goes once its events start (start_stream_events).
    if (!it->second.handlers->events_started && g.stream_holds->held(id)) {
      it->second.handlers->ended = true;
      return;
    }
    removed = g.streams.extract(it);
  }
  registered.reset();
  retire(removed.mapped());
}

}  // namespace

void add_stream_entry(RuntimeGlobals &g, StreamId id) {
  auto stream = g.runtime->outbound_streams()->get(id);
  if (!stream) return;
  decltype(g.streams)::node_type replaced;
  {
    std::unique_lock lock(g.streams_mutex);
    // Made by the announcement or by the acceptance, whichever comes first,
    // and never again: a stream the host closed stays closed.
    if (g.adopted[id].lock() == stream) return;
    g.adopted[id] = stream;
    // Moved into the map: no copy may outlive the entry, or its handler
    // records would be released late on this thread.
    auto handlers = std::make_shared<StreamHandlers>(id);
    if (!g.stream_holds->held(id)) start_events(*stream, handlers);
    replaced = g.streams.extract(id);
    g.streams.emplace(id, StreamEntry{std::move(stream), std::move(handlers)});
  }
  // Closed and released outside the map lock: releasing runs host code.
  if (!replaced.empty()) retire(replaced.mapped());
}

void start_stream_events(RuntimeGlobals &g, StreamId id, const std::function<void()> &release_hold) {
  decltype(g.streams)::node_type ended;
  {
    // One lock for the release and the start: a stream's end handled in
    // between would find it neither held nor started, and drop its events.
    std::unique_lock lock(g.streams_mutex);
    release_hold();
    if (g.stream_holds->held(id)) return;
    auto it = g.streams.find(id);
    if (it == g.streams.end()) return;
    start_events(*it->second.stream, it->second.handlers);
    if (it->second.handlers->ended) ended = g.streams.extract(it);
  }
  // Ended while held: its queued join, leave and close now reach the
  // handlers that the success call set, then the set goes.
  if (!ended.empty()) retire(ended.mapped());
}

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
