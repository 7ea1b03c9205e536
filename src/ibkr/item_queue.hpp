// The stream of one request: the connection's reader pushes items, one subscriber takes them.
//
// - a push waits while the queue is full, so a slow subscriber holds the reader back (the
//   gateway connection then waits too) and nothing is dropped for want of room;
// - `end` finishes the stream: the subscriber takes what is queued, then the end; an optional
//   last item (the reason a connection was lost) is queued past the capacity;
// - once the subscriber is gone (`detach`) every waiting and later push fails at once;
// - completions are posted to the waiting coroutine's executor, never run under the lock;
// - the coroutine forms suspend only when they must wait (a full queue, an empty one), so a
//   stream in full flow costs no trip through the scheduler per item, and the ring it keeps its
//   items in is reused, so queuing allocates nothing.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <mutex>
#include <optional>
#include <utility>

#include "core/parked_handler.hpp"
#include "core/ring_buffer.hpp"

namespace tarnwell::ibkr_client {

template <class Item>
class ItemQueue {
 public:
  using value_type = Item;

  // The ring holds one item past the capacity: the last item `end` may add.
  explicit ItemQueue(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), items_(capacity_ + 1) {}
  ItemQueue(const ItemQueue&) = delete;
  ItemQueue& operator=(const ItemQueue&) = delete;

  // Producer side (one producer): completes with success once the item is queued, with
  // broken_pipe when the stream has ended or the subscriber is gone.
  template <class Token>
  auto async_push(Item item, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, Item item) {
          this->initiate_push(std::move(handler), std::move(item));
        },
        token, std::move(item));
  }

  enum class TryPush { Pushed, Full, Closed };

  // Queues the item without waiting when there is room (the item is moved only when Pushed).
  TryPush try_push(Item& item) {
    NextHandler wake;
    {
      std::lock_guard lock(mutex_);
      if (ended_ || detached_) return TryPush::Closed;
      if (items_.size() >= capacity_ || push_waiter_) return TryPush::Full;
      if (!next_waiter_) {
        items_.push_back(std::move(item));
        return TryPush::Pushed;
      }
      wake = std::move(next_waiter_);
    }
    wake.complete({}, std::optional<Item>(std::move(item)));
    return TryPush::Pushed;
  }

  // Coroutine form: true once queued. Suspends only while the queue is full.
  boost::asio::awaitable<bool> push(Item item) {
    switch (try_push(item)) {
      case TryPush::Pushed: co_return true;
      case TryPush::Closed: co_return false;
      case TryPush::Full: break;
    }
    auto [ec] =
        co_await async_push(std::move(item), boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  // Ends the stream, after `last` when one is given.
  void end(std::optional<Item> last = std::nullopt) {
    PushHandler failed_push;
    NextHandler wake;
    std::optional<Item> handed;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
      if (push_waiter_) {
        failed_push = std::move(push_waiter_);
        parked_.reset();
      }
      if (last && !detached_) items_.push_back(std::move(*last));
      if (next_waiter_) {
        wake = std::move(next_waiter_);
        if (!items_.empty()) handed.emplace(items_.pop_front());
      }
    }
    if (failed_push) failed_push.complete(boost::asio::error::broken_pipe);
    if (wake) wake.complete({}, std::move(handed));
  }

  // Subscriber side: completes with the next item, or with none once the stream has ended and
  // is drained.
  template <class Token>
  auto async_next(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<Item>)>(
        [this](auto handler) { this->initiate_next(std::move(handler)); }, token);
  }

  // Suspends only while the queue is empty and the stream goes on.
  boost::asio::awaitable<std::optional<Item>> next() {
    if (auto ready = try_next()) co_return ready;
    auto [ec, item] = co_await async_next(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(item);
  }

  // Takes a queued item without waiting, if there is one.
  std::optional<Item> try_next() {
    PushHandler admitted;
    std::optional<Item> item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      item.emplace(take_front_locked(admitted));
    }
    if (admitted) admitted.complete({});
    return item;
  }

  // The subscriber is gone: queued items are dropped and pushes fail from now on.
  void detach() {
    PushHandler failed_push;
    {
      std::lock_guard lock(mutex_);
      detached_ = true;
      items_.clear();
      if (push_waiter_) {
        failed_push = std::move(push_waiter_);
        parked_.reset();
      }
    }
    if (failed_push) failed_push.complete(boost::asio::error::broken_pipe);
  }

  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  using PushHandler = core::ParkedHandler<boost::system::error_code>;
  using NextHandler = core::ParkedHandler<boost::system::error_code, std::optional<Item>>;

  template <class Handler>
  void initiate_push(Handler handler, Item item) {
    NextHandler wake;
    std::optional<Item> handed;
    {
      std::lock_guard lock(mutex_);
      if (ended_ || detached_) {
        PushHandler(std::move(handler)).complete(boost::asio::error::broken_pipe);
        return;
      }
      if (items_.size() >= capacity_) {
        parked_.emplace(std::move(item));
        push_waiter_ = PushHandler(std::move(handler));
        return;
      }
      if (next_waiter_) {
        wake = std::move(next_waiter_);
        handed.emplace(std::move(item));
      } else {
        items_.push_back(std::move(item));
      }
    }
    if (wake) wake.complete({}, std::move(handed));
    PushHandler(std::move(handler)).complete({});
  }

  template <class Handler>
  void initiate_next(Handler handler) {
    PushHandler admitted;
    std::optional<Item> item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty() && !ended_) {
        next_waiter_ = NextHandler(std::move(handler));
        return;
      }
      if (!items_.empty()) item.emplace(take_front_locked(admitted));
    }
    if (admitted) admitted.complete({});
    NextHandler(std::move(handler)).complete({}, std::move(item));
  }

  // Takes the oldest item; the waiting push, if any, moves into the room made.
  Item take_front_locked(PushHandler& admitted) {
    Item item = items_.pop_front();
    if (push_waiter_) {
      items_.push_back(std::move(*parked_));
      parked_.reset();
      admitted = std::move(push_waiter_);
    }
    return item;
  }

  mutable std::mutex mutex_;
  std::size_t capacity_;
  core::RingBuffer<Item> items_;
  std::optional<Item> parked_;  // the item of the waiting push
  PushHandler push_waiter_;
  NextHandler next_waiter_;
  bool ended_ = false;
  bool detached_ = false;
};

}  // namespace tarnwell::ibkr_client
