#pragma once
// The C interface's handlers of one outbound stream.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zp/types/runtime_event.hpp"
#include "kept_until_drained.hpp"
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

  // Set once an event task delivers this stream's events.
  std::atomic<bool> events_started{false};
  // The runtime reported the stream's end while an acceptance held its
  // events back; under the streams map's lock.
  bool ended = false;

  // The stream's end takes the set out of the map while the stream's last
  // events (the leave and close queued just before the end) may still wait
  // in its queue: the set then keeps itself until the event task has drained
  // the queue.
  void keep_until_drained(std::shared_ptr<StreamHandlers> self) { kept_.keep(std::move(self)); }
  // Called by the event task, which holds its own reference meanwhile.
  void drained() { kept_.drained(); }

 private:
  KeptUntilDrained<StreamHandlers> kept_;
};

}  // namespace zp::abi
