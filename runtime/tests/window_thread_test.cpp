// The notification window: display and clipboard changes become system
// events, one per change, on a thread that ends when the runtime goes.
#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "input/display.hpp"
#include "log_capture.hpp"
#include "sim/machine.h"
#include "system/window_thread.hpp"
#include "win/user32.h"

namespace zp::system {
namespace {

using testing::LogLine;
using testing::LogRecord;

// Runs the pump on a thread of its own until stop().
class Pump {
 public:
  explicit Pump(task::BroadcastSender<SystemEvent> events) {
    std::latch ready(1);
    thread_ = std::thread(message_pump_thread, std::weak_ptr<AliveToken>(alive_), std::move(events),
                          &ready);
    ready.wait();
  }
  ~Pump() { stop(); }
  void stop() {
    alive_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<AliveToken> alive_ = std::make_shared<AliveToken>();
  std::thread thread_;
};

// What a subscriber receives until the queue closes.
std::vector<SystemEvent> drain(task::Subscriber<SystemEvent> &events) {
  std::vector<SystemEvent> out;
  for (;;) {
    auto r = events.blocking_recv();
    if (auto *e = std::get_if<SystemEvent>(&r)) {
      out.push_back(*e);
    } else if (std::holds_alternative<task::Closed>(r)) {
      return out;
    }
  }
}

// The library's own way to set the clipboard: open, empty, set, close.
void set_clipboard(const char *text) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  const std::size_t size = std::strlen(text) + 1;
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
  std::memcpy(GlobalLock(memory), text, size);
  GlobalUnlock(memory);
  ASSERT_EQ(SetClipboardData(CF_TEXT, memory), memory);
  ASSERT_TRUE(CloseClipboard());
}

class NotificationWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    log.take();
  }
  void TearDown() override { sim::reset(); }
  LogRecord &log = LogRecord::install();
};

TEST_F(NotificationWindow, OneEventPerChangeUntilTheRuntimeGoes) {
  task::BroadcastSender<SystemEvent> sender(kSystemEventCapacity);
  auto events = sender.subscribe();
  Pump pump(std::move(sender));
  EXPECT_TRUE(sim::window_class_registered(kWindowClassName));
  EXPECT_EQ(sim::window_class_module(kWindowClassName), window_class_module());
  EXPECT_NE(window_class_module(), nullptr);
  EXPECT_EQ(sim::clipboard_listener_count(), 1u);

  // A real mode change, the library's own clipboard write, another
  // program's, and a mode "change" to the mode in use (no notification).
  ASSERT_TRUE(input::apply_display_setting("\\\\.\\DISPLAY1", {1280, 720, 60, 32, false}));
  set_clipboard("from a peer");
  sim::set_clipboard_text("from another program");
  ASSERT_TRUE(input::apply_display_setting("\\\\.\\DISPLAY1", {1280, 720, 60, 32, false}));
  ASSERT_TRUE(input::apply_display_setting("\\\\.\\DISPLAY1", {1920, 1080, 60, 32, false}));
  // Messages are handled in order; a change after the last one marks the end.
  set_clipboard("last");

  // Wait for the last event before stopping, so nothing is still queued.
  std::vector<SystemEvent> seen;
  while (seen.size() < 5) {
    auto r = events.blocking_recv();
    ASSERT_TRUE(std::holds_alternative<SystemEvent>(r));
    seen.push_back(std::get<SystemEvent>(r));
  }
  pump.stop();
  const auto rest = drain(events);  // closes once the thread let go of its sender
  seen.insert(seen.end(), rest.begin(), rest.end());
  EXPECT_EQ(seen, (std::vector<SystemEvent>{SystemEvent::DisplayChanged, SystemEvent::ClipboardChanged,
                                            SystemEvent::ClipboardChanged, SystemEvent::DisplayChanged,
                                            SystemEvent::ClipboardChanged}));

  // Gone with the thread: window, listener, class.
  EXPECT_EQ(sim::live_window_count(), 0u);
  EXPECT_EQ(sim::clipboard_listener_count(), 0u);
  EXPECT_FALSE(sim::window_class_registered(kWindowClassName));
  // It never waited longer than it takes to notice the runtime is gone.
  EXPECT_GT(sim::longest_message_wait(), 0u);
  EXPECT_LE(sim::longest_message_wait(), 100u);
  EXPECT_TRUE(log.take_warnings().empty());
}

TEST_F(NotificationWindow, ClassRegistersAgainAfterShutDown) {
  for (int run = 0; run < 2; ++run) {
    task::BroadcastSender<SystemEvent> sender(kSystemEventCapacity);
    auto events = sender.subscribe();
    {
      Pump pump(std::move(sender));
      EXPECT_TRUE(sim::window_class_registered(kWindowClassName)) << run;
      sim::broadcast_display_change();
      auto r = events.blocking_recv();
      ASSERT_TRUE(std::holds_alternative<SystemEvent>(r));
      EXPECT_EQ(std::get<SystemEvent>(r), SystemEvent::DisplayChanged);
    }
    EXPECT_FALSE(sim::window_class_registered(kWindowClassName)) << run;
  }
  EXPECT_TRUE(log.take_warnings().empty());
}

TEST_F(NotificationWindow, RegistrationFailureIsLoggedAndTheThreadGoesOn) {
  sim::fail_call("RegisterClassExA", ERROR_NOT_ENOUGH_MEMORY);
  task::BroadcastSender<SystemEvent> sender(kSystemEventCapacity);
  auto events = sender.subscribe();
  Pump pump(std::move(sender));
  EXPECT_EQ(log.take_warnings(),
            (std::vector<LogLine>{{log::Level::Warn, "message_pump",
                                   "Failed to register window class WIN32_ERROR(8)"}}));
  // Without its class there is no window and so no notification; the thread
  // still ends with the runtime.
  EXPECT_EQ(sim::live_window_count(), 0u);
  pump.stop();
  EXPECT_TRUE(drain(events).empty());
}

}  // namespace
}  // namespace zp::system
