// A single-value broadcast: one sending side, any number of receiving sides.
//
// A receiver can read the current value and wait for a change; the wait completes when a value
// was set after this receiver last looked, and fails (broken_pipe) once the sending side is gone.
// Setting a value is skipped entirely when no receiver exists any more. Waits support asio
// cancellation, so they can be raced against other operations in a parallel group.
#pragma once

#include "core/parked_handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace tarnwell::core {

namespace detail {

template <class T>
struct WatchState {
  using Handler = ParkedHandler<boost::system::error_code>;
  struct Waiter {
    std::uint64_t id;
    std::uint64_t* seen;  // the waiting receiver's seen version; it lives while its wait is parked
    Handler handler;
  };

  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool sender_alive = true;
  std::uint64_t next_id = 1;
  std::list<Waiter> waiters;
  std::condition_variable receivers_gone;  // notified when the last receiver goes
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Stores the value and wakes every waiting receiver; skipped when no receiver exists.
  // Returns whether the value was stored.
  bool send(T value) {
    if (!state_) return false;
    std::list<typename detail::WatchState<T>::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return false;
      state_->value = std::move(value);
      ++state_->version;
      for (auto& w : state_->waiters) *w.seen = state_->version;
      woken.swap(state_->waiters);
    }
    for (auto& w : woken) w.handler.complete({});
    return true;
  }

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  WatchReceiver<T> subscribe() const;

  // Blocks the calling thread (never a worker's) until no receiver is left or the limit has
  // passed; true when none is left. The tasks that stop on a watch hold a receiver until they
  // have ended, so this is how the owner gives them a moment to say goodbye to their peers.
  bool wait_unwatched(std::chrono::steady_clock::duration limit) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->receivers_gone.wait_for(lock, limit, [&] { return state_->receivers == 0; });
  }

  // Releases the sending side: every waiting receiver wakes with the failure.
  void close() {
    if (!state_) return;
    std::list<typename detail::WatchState<T>::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      woken.swap(state_->waiters);
    }
    for (auto& w : woken) w.handler.complete(boost::asio::error::broken_pipe);
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  // A copy is a further receiving side that has seen what this one has seen.
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { retain(); }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() { release(); }

  // The current value; marks it as seen.
  T value() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // The current value without marking it seen.
  T peek() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // True when a value was set since this receiver last looked.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  bool sender_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_alive;
  }

  // Completes when a value is set after this receiver last looked (the value is then marked
  // seen), with broken_pipe when the sending side is gone, with operation_aborted on cancel.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_changed(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { this->initiate_changed(std::move(handler)); }, token);
  }

  // Coroutine form: true on a change, false when the sender is gone or the wait was cancelled.
  boost::asio::awaitable<bool> changed() {
    auto [ec] = co_await async_changed(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend class WatchSender;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {
    retain();
  }

  void retain() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->receivers == 0) state_->receivers_gone.notify_all();
  }

  template <class Handler>
  void initiate_changed(Handler handler) {
    using State = detail::WatchState<T>;
    auto state = state_;
    boost::system::error_code result;
    {
      std::lock_guard lock(state->mutex);
      if (state->version != seen_) {
        seen_ = state->version;
      } else if (!state->sender_alive) {
        result = boost::asio::error::broken_pipe;
      } else {
        const std::uint64_t id = state->next_id++;
        on_cancellation(handler, [weak = std::weak_ptr<State>(state), id] {
          auto s = weak.lock();
          if (!s) return;
          typename State::Handler cancelled;
          {
            std::lock_guard l(s->mutex);
            for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
              if (it->id == id) {
                cancelled = std::move(it->handler);
                s->waiters.erase(it);
                break;
              }
            }
          }
          if (cancelled) cancelled.complete(boost::asio::error::operation_aborted);
        });
        state->waiters.push_back({id, &seen_, typename State::Handler(std::move(handler))});
        return;
      }
    }
    typename State::Handler(std::move(handler)).complete(result);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::uint64_t version = 0;
  {
    std::lock_guard lock(state_->mutex);
    version = state_->version;
  }
  return WatchReceiver<T>(state_, version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> sender(state);
  WatchReceiver<T> receiver(state, 0);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace tarnwell::core
