#pragma once
// Ownership of the host's records: a handler or completion record is released
// (its `release` called with its user data) exactly once, when the library no
// longer needs it.
#include <boost/asio/post.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "checks.hpp"
#include "zp/task/executor.hpp"

namespace zp::abi {

template <typename CRecord>
class OwnedRecord {
 public:
  explicit OwnedRecord(const CRecord &record) : record_(record), owned_(true) {}
  OwnedRecord(OwnedRecord &&o) noexcept : record_(o.record_), owned_(std::exchange(o.owned_, false)) {}
  OwnedRecord &operator=(OwnedRecord &&o) noexcept {
    if (this != &o) {
      release();
      record_ = o.record_;
      owned_ = std::exchange(o.owned_, false);
    }
    return *this;
  }
  OwnedRecord(const OwnedRecord &) = delete;
  OwnedRecord &operator=(const OwnedRecord &) = delete;
  ~OwnedRecord() { release(); }

  const CRecord &get() const { return record_; }

  void release() {
    if (owned_ && record_.release != nullptr) record_.release(record_.user_data);
    owned_ = false;
  }

 private:
  CRecord record_;
  bool owned_;
};

// The C function `release` of a record that a call refuses.
template <typename CRecord>
void release_record(const CRecord &record) {
  if (record.release != nullptr) record.release(record.user_data);
}

// A handler slot: a reader-writer lock around an optional record. A call
// pins the record and runs with no lock held, so the handler may call any
// export, its own slot's setter included; a record replaced meanwhile is
// released once the running call has returned.
template <typename CRecord>
class HandlerSlot {
 public:
  using Pinned = std::shared_ptr<const OwnedRecord<CRecord>>;

  void set(const CRecord &record) {
    Pinned fresh = std::make_shared<OwnedRecord<CRecord>>(record);
    {
      std::unique_lock lock(mutex_);
      std::swap(record_, fresh);
    }
    // `fresh` now holds the replaced record: released here, outside the
    // lock, unless a running call still pins it.
  }

  Pinned pinned() const {
    std::shared_lock lock(mutex_);
    return record_;
  }

  // Runs `call` with the stored record, if any, holding no lock.
  template <typename F>
  void with(F &&call) const {
    if (auto pin = pinned()) call(pin->get());
  }

 private:
  mutable std::shared_mutex mutex_;
  Pinned record_;
};

// An asynchronous call's completion, shared by the task that completes it:
// exactly one of on_success / on_error, then release once the last holder
// lets go.
template <typename Completion, typename Value>
class CompletionHolder {
 public:
  explicit CompletionHolder(const Completion &c) : record_(c) {}
  void succeed(Value v) const {
    if (record_.get().on_success) record_.get().on_success(record_.get().user_data, v);
  }
  void fail(std::uint32_t code) const {
    if (record_.get().on_error) record_.get().on_error(record_.get().user_data, code);
  }

 private:
  OwnedRecord<Completion> record_;
};

// Completes at most once; a task dropped before it completed (shut-down, a
// runtime that could not take it, a cancelled task) reports Failure.
template <typename Holder>
class Once {
 public:
  explicit Once(std::shared_ptr<Holder> h) : holder_(std::move(h)) {}
  Once(Once &&o) noexcept : holder_(std::move(o.holder_)) {}
  Once(const Once &) = delete;
  ~Once() {
    if (holder_) holder_->fail(code(Result::Failure));
  }
  template <typename V>
  void succeed(V v) {
    if (auto h = std::exchange(holder_, nullptr)) h->succeed(v);
  }
  void fail(Result r) {
    if (auto h = std::exchange(holder_, nullptr)) h->fail(code(r));
  }

 private:
  std::shared_ptr<Holder> holder_;
};

// Completes an asynchronous call whose outcome is a failure code, on a worker
// thread: `decide` looks the objects up under the slot's read lock and has
// released it when it returns, so the host's callback may call any export
// (shutdown included). False when the runtime could not run it.
template <typename Holder, typename Decide>
bool post_failure(std::shared_ptr<Holder> completion, Decide decide) {
  task::Runtime *rt = task::Runtime::get();
  if (rt == nullptr) return false;
  boost::asio::post(rt->executor(), [completion = std::move(completion), decide = std::move(decide)] {
    completion->fail(static_cast<std::uint32_t>(decide()));
  });
  return true;
}

}  // namespace zp::abi
