#pragma once
#include <boost/asio/awaitable.hpp>

#include "zp/types/runtime_event.hpp"
#include "zp/task/bounded_queue.hpp"

namespace zp::abi {

inline constexpr char kStreamTarget[] = "zephanesdk::zephane_stream";

struct RuntimeGlobals;

// Makes the C interface's entry of a stream that the runtime has registered
// (once per stream); its events start at once unless its id is held.
void add_stream_entry(RuntimeGlobals &g, StreamId id);
// Starts the events of the stream's entry, once its id is no longer held.
void start_stream_events(RuntimeGlobals &g, StreamId id);

// Keeps the C interface's map of outbound streams in step with the runtime's
// announcements of streams starting and ending.
boost::asio::awaitable<void> stream_registry_task(task::Receiver<RuntimeEvent> outgoing);

}  // namespace zp::abi
