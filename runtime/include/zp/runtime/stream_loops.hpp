#pragma once
// The stream loops still running in the process. A loop ends on the task
// runtime after its stream or its peer went, and with it the capture it
// holds; a process that ends meanwhile tears the engine down under it.
#include <chrono>

namespace zp::stream {

// True once no stream loop runs (at once when none does); false when `limit`
// passed first.
bool wait_for_stream_loops(std::chrono::milliseconds limit);

}  // namespace zp::stream
