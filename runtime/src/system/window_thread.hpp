#pragma once
// The hidden notification window and the thread that pumps its messages.
// It turns display and clipboard changes into system events and ends once the
// runtime's `alive` token is gone.
#include <latch>
#include <memory>
#include <thread>

#include "win/types.h"
#include "zp/types/runtime_event.hpp"
#include "zp/task/broadcast.hpp"

namespace zp::system {

struct AliveToken {};

inline constexpr char kWindowClassName[] = "zephane-sdk.broadcast-window";

// Started detached once its window exists: the runtime keeps no join on it,
// the thread notices the token is gone within one 100 ms wait.
void start_message_pump_thread(std::weak_ptr<AliveToken> alive,
                               task::BroadcastSender<SystemEvent> events);

// The module the window class is registered in: the one holding this code.
HINSTANCE window_class_module();

// `ready` (may be null) is counted down once the window is set up.
void message_pump_thread(std::weak_ptr<AliveToken> alive,
                         task::BroadcastSender<SystemEvent> events, std::latch *ready);

}  // namespace zp::system
