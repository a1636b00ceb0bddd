#pragma once
#include <boost/asio/awaitable.hpp>

#include "zp/types/runtime_event.hpp"
#include "zp/task/bounded_queue.hpp"

namespace zp::abi {

// Keeps the C interface's map of outbound streams in step with the runtime's
// announcements of streams starting and ending.
boost::asio::awaitable<void> stream_registry_task(task::Receiver<RuntimeEvent> outgoing);

}  // namespace zp::abi
