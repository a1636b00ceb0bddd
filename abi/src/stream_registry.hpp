#pragma once
#include <boost/asio/awaitable.hpp>

#include <functional>

#include "zp/types/runtime_event.hpp"
#include "zp/task/bounded_queue.hpp"

namespace zp::abi {

inline constexpr char kStreamTarget[] = "zephanesdk::zephane_stream";

struct RuntimeGlobals;

// Makes the C interface's entry of a stream that the runtime has registered
// (once per stream); its events start at once unless its id is held.
void add_stream_entry(RuntimeGlobals &g, StreamId id);
// Lets go of an acceptance's hold on the id (release_hold, called under the
// streams map's lock) and starts the events of the stream's entry once no
// hold is left; an entry whose stream ended meanwhile is then retired.
void start_stream_events(RuntimeGlobals &g, StreamId id, const std::function<void()> &release_hold);

// Keeps the C interface's map of outbound streams in step with the runtime's
// announcements of streams starting and ending.
boost::asio::awaitable<void> stream_registry_task(task::Receiver<RuntimeEvent> outgoing);

}  // namespace zp::abi
