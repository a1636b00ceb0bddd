#pragma once
// Waiting on several receivers at once, taking an item only from the one
// picked. `rx.recv() || other.recv()` cannot do that: both branches may take
// an item before either is reported, and the loser's is lost. Here one loop
// looks at the sources one after the other, each under its own lock, and
// stops at the first that has something; the others keep what they hold.
//
// The source looked at first is chosen at random anew on every call, then
// the rest in turn, so that a busy source cannot starve the others.
//
// Like every receive (wait.hpp), a cancelled select throws operation_aborted
// and has taken nothing. It relies on the task and the branches of its `||`
// running on one strand (spawn.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "zp/task/bounded_queue.hpp"
#include "zp/task/broadcast.hpp"
#include "zp/task/doorbell.hpp"
#include "zp/task/oneshot.hpp"
#include "zp/task/wait.hpp"

namespace zp::task {

// A number in [0, bound) from a per-thread generator; bound must not be 0.
std::size_t random_below(std::size_t bound);

namespace detail {

// Each specialisation answers, under the source's lock: the item (or the
// source's end) when there is one; otherwise it leaves `bell` where the
// sending side rings it on its next change, and answers nothing. Looking and
// leaving the bell in one locked step is what keeps a wake-up from falling
// between the two.
template <typename T>
struct SelectSource<Receiver<T>> {
  // Nothing inside: the queue is closed and drained.
  using Item = std::optional<T>;
  static std::optional<Item> poll_or_park(Receiver<T> &rx, const std::shared_ptr<Doorbell> &bell) {
    auto &s = rx.state_;
    if (!s) return Item();
    std::lock_guard lock(s->mutex);
    if (auto v = rx.take_locked()) return Item(std::move(v));
    if (s->senders == 0 || s->closed_by_receiver) return Item();
    s->receiver_bell = bell;
    return std::nullopt;
  }
};

template <typename T>
struct SelectSource<Subscriber<T>> {
  using Item = BroadcastRecv<T>;
  static std::optional<Item> poll_or_park(Subscriber<T> &rx, const std::shared_ptr<Doorbell> &bell) {
    std::lock_guard lock(rx.state_->mutex);
    if (auto v = rx.take_locked()) return v;
    if (rx.bell_ != bell) {
      // The old bell is only held weakly by the queue and goes with it.
      rx.bell_ = bell;
      rx.state_->bells.push_back(bell);
    }
    return std::nullopt;
  }
};

template <typename T>
struct SelectSource<OneshotReceiver<T>> {
  // Nothing inside: the sender went without sending (or the value was taken).
  using Item = std::optional<T>;
  static std::optional<Item> poll_or_park(OneshotReceiver<T> &rx, const std::shared_ptr<Doorbell> &bell) {
    auto &s = rx.state_;
    if (!s) return Item();
    std::lock_guard lock(s->mutex);
    if (s->value || s->sender_done) return Item(rx.take_locked());
    s->bell = bell;
    return std::nullopt;
  }
};

template <std::size_t I, typename Result, typename Sources>
std::optional<Result> poll_one(Sources &sources, const std::shared_ptr<Doorbell> &bell) {
  auto &source = std::get<I>(sources);
  using S = std::remove_reference_t<decltype(source)>;
  if (auto item = SelectSource<S>::poll_or_park(source, bell)) {
    return Result(std::in_place_index<I>, std::move(*item));
  }
  return std::nullopt;
}

// Looks at source `index` (a run-time number) through a table of the
// compile-time lookers.
template <typename Result, typename Sources, std::size_t... I>
std::optional<Result> poll_at(std::size_t index, Sources &sources, const std::shared_ptr<Doorbell> &bell,
                              std::index_sequence<I...>) {
  using Fn = std::optional<Result> (*)(Sources &, const std::shared_ptr<Doorbell> &);
  static constexpr std::array<Fn, sizeof...(I)> kLookers{&poll_one<I, Result, Sources>...};
  return kLookers[index](sources, bell);
}

}  // namespace detail

// The item of whichever source the wait picked; its index in the variant is
// the source's place in the argument list.
template <typename... Sources>
using Selected = std::variant<typename detail::SelectSource<Sources>::Item...>;

// Waits until one of the sources has an item or has ended and takes it from
// that one source only. The sources must outlive the wait.
template <typename... Sources>
boost::asio::awaitable<Selected<Sources...>> select(Sources &...sources) {
  static_assert(sizeof...(Sources) > 0);
  using Result = Selected<Sources...>;
  constexpr std::size_t n = sizeof...(Sources);
  std::tuple<Sources &...> all(sources...);

  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  const boost::asio::cancellation_state cancellation =
      co_await boost::asio::this_coro::cancellation_state;
  // As in wait_for: suspend once before the first look, so that a take and
  // the report of this branch's win run in one go on the task's strand.
  if (!(co_await boost::asio::detail::awaitable_thread_has_context_switched{})) {
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
  // One bell for every source: whichever changes first wakes the wait.
  const auto bell = std::make_shared<Doorbell>(executor);
  const std::size_t first = random_below(n);
  for (;;) {
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted, "select");
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (auto r = detail::poll_at<Result>((first + k) % n, all, bell, std::index_sequence_for<Sources...>{})) {
        co_return std::move(*r);
      }
    }
    co_await bell->wait();
  }
}

}  // namespace zp::task
