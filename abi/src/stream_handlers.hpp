#pragma once
// The C interface's handlers of one outbound stream.
#include <cstdint>

#include "zp/types/runtime_event.hpp"
#include "records.hpp"
#include "zephane.h"

namespace zp::abi {

class StreamHandlers {
 public:
  explicit StreamHandlers(StreamId id) : stream_id(id) {}

  const StreamId stream_id;
  HandlerSlot<ZephanePeerHandler> join;
  HandlerSlot<ZephanePeerHandler> leave;
  HandlerSlot<ZephaneInputHandler> input;
  HandlerSlot<ZephaneCloseHandler> close;
  HandlerSlot<ZephaneCloseHandler> error;  // set by no exported function
};

}  // namespace zp::abi
