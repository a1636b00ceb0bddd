// Records what the channels of one of our connections see: the channels the
// peer opened (data-channel events) and each channel's open, close, error and
// message events, with waits on them (time-outs only as safety nets).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tovrin.h"

namespace sctp_test {

constexpr auto kSafety = std::chrono::seconds(60);

// What one channel saw.
struct ChannelLog {
  std::mutex lock;
  std::condition_variable cond;
  int opens = 0;
  int closes = 0;
  std::vector<std::string> errors;
  std::vector<std::vector<uint8_t>> messages;

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock g(lock);
    return cond.wait_for(g, kSafety, pred);
  }
};

// Attached to a connection (its data-channel callback; the connection's user
// pointer stays free for others). Channels made through create() and those
// the peer opens are watched; channel user pointers point here.
class ChannelRecorder {
 public:
  explicit ChannelRecorder(tovrin_connection_t *connection) : connection_(connection) {
    {
      std::lock_guard g(registry_lock());
      registry()[connection] = this;
    }
    tovrinSetDataChannelCallback(connection, &ChannelRecorder::on_data_channel);
  }
  // The connection may be gone and its address taken by another's recorder
  // already (connections made at once on other threads): only our own entry goes.
  ~ChannelRecorder() {
    std::lock_guard g(registry_lock());
    auto it = registry().find(connection_);
    if (it != registry().end() && it->second == this) registry().erase(it);
  }
  ChannelRecorder(const ChannelRecorder &) = delete;
  ChannelRecorder &operator=(const ChannelRecorder &) = delete;

  tovrin_channel_t *create(const char *name, uint8_t reliable = 1, uint8_t ordered = 1, uint8_t rtx = 0) {
    const tovrin_channel_option_t options[] = {
        {"reliable", reliable}, {"ordered", ordered}, {"reliability_param", rtx}};
    tovrin_channel_t *ch = tovrinCreateChannel(connection_, name, options, 3);
    watch(ch);
    return ch;
  }
  ChannelLog &log(tovrin_channel_t *ch) {
    std::lock_guard g(lock_);
    return logs_[ch];
  }
  // The channel the peer opened with this name (waits for it).
  tovrin_channel_t *remote(const std::string &name) {
    std::unique_lock g(lock_);
    tovrin_channel_t *found = nullptr;
    cond_.wait_for(g, kSafety, [&] {
      for (auto *ch : remote_)
        if (name == tovrinChannelName(ch)) found = ch;
      return found != nullptr;
    });
    return found;
  }
  int remote_count() {
    std::lock_guard g(lock_);
    return static_cast<int>(remote_.size());
  }
  bool wait_open(tovrin_channel_t *ch) {
    return ch && log(ch).wait([&] { return log(ch).opens > 0; });
  }

 private:
  static std::mutex &registry_lock() {
    static std::mutex m;
    return m;
  }
  static std::map<tovrin_connection_t *, ChannelRecorder *> &registry() {
    static std::map<tovrin_connection_t *, ChannelRecorder *> m;
    return m;
  }
  void watch(tovrin_channel_t *ch) {
    if (!ch) return;
    log(ch);
    tovrinChannelSetUserPointer(ch, this);
    tovrin_channel_callbacks_t cb{};
    cb.on_open = [](tovrin_channel_t *c) { record(c, [](ChannelLog &l) { l.opens++; }); };
    cb.on_close = [](tovrin_channel_t *c) { record(c, [](ChannelLog &l) { l.closes++; }); };
    cb.on_error = [](tovrin_channel_t *c, const char *text) {
      std::string t = text;
      record(c, [&](ChannelLog &l) { l.errors.push_back(t); });
    };
    cb.on_message = [](tovrin_channel_t *c, const void *data, uint64_t length) {
      const auto *b = static_cast<const uint8_t *>(data);
      record(c, [&](ChannelLog &l) { l.messages.emplace_back(b, b + length); });
    };
    tovrinChannelEventCallbacks(ch, &cb);
  }
  static void record(tovrin_channel_t *ch, const std::function<void(ChannelLog &)> &fn) {
    auto *self = static_cast<ChannelRecorder *>(tovrinChannelGetUserPointer(ch));
    ChannelLog &l = self->log(ch);
    std::lock_guard g(l.lock);
    fn(l);
    l.cond.notify_all();
  }
  static void on_data_channel(tovrin_connection_t *c, tovrin_channel_t *ch) {
    ChannelRecorder *self;
    {
      std::lock_guard g(registry_lock());
      auto it = registry().find(c);
      if (it == registry().end()) return;
      self = it->second;
    }
    self->watch(ch);  // before the open event, which follows this one
    std::lock_guard g(self->lock_);
    self->remote_.push_back(ch);
    self->cond_.notify_all();
  }
  tovrin_connection_t *connection_;
  std::mutex lock_;
  std::condition_variable cond_;
  std::map<tovrin_channel_t *, ChannelLog> logs_;
  std::vector<tovrin_channel_t *> remote_;
};

// Bytes that differ by position and seed.
inline std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> v(length);
  for (size_t i = 0; i < length; i++) v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 11));
  return v;
}

}  // namespace sctp_test
