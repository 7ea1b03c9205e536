// An asynchronous lock around one value, for coroutines on any executor.
//
// Waiters are served in arrival order. The lock travels inside the completion: a waiter that is
// handed the lock receives a Guard, and whatever becomes of that completion (used, dropped by a
// parallel group that was cancelled at the same moment, destroyed with a stopped runtime), the
// Guard's destructor passes the lock on. A waiter cancelled before the hand-over leaves the queue
// and takes nothing. So no wake-up is lost and the lock is never left held by nobody.
#pragma once

#include "core/parked_handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnwell::tunnel_client {

template <class T>
class AsyncMutex {
  struct State;

 public:
  // Proof of holding the lock, and the way to the value. Moving it moves the lock; destroying
  // (or unlock()) releases it to the next waiter.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    explicit operator bool() const { return state_ != nullptr; }
    T& operator*() const { return state_->value; }
    T* operator->() const { return &state_->value; }

    void unlock() {
      if (auto s = std::move(state_)) State::release(s);
    }

   private:
    friend class AsyncMutex;
    friend struct AsyncMutex::State;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  explicit AsyncMutex(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes with the lock held (a non-empty Guard), or with operation_aborted and an empty
  // Guard when cancelled while waiting.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_lock(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Guard)>(
        [state = state_](auto handler) { initiate_lock(state, std::move(handler)); }, token);
  }

  // Coroutine form: waits for the lock; an empty Guard only when the wait was cancelled.
  boost::asio::awaitable<Guard> lock() {
    if (auto g = try_lock()) co_return std::move(*g);
    auto [ec, guard] = co_await async_lock(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return std::move(guard);
  }

  // The lock when it is free now, without waiting.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
  }

  // Coroutines parked in async_lock right now (for tests and diagnostics).
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

 private:
  struct State {
    using Handler = core::ParkedHandler<boost::system::error_code, Guard>;
    struct Waiter {
      std::uint64_t id;
      Handler handler;
    };
    explicit State(T initial) : value(std::move(initial)) {}

    // Hands the lock to the oldest waiter, or frees it when nobody waits.
    static void release(const std::shared_ptr<State>& s) {
      Handler next;
      {
        std::lock_guard lock(s->mutex);
        if (s->waiters.empty()) {
          s->locked = false;
          return;
        }
        next = std::move(s->waiters.front().handler);
        s->waiters.pop_front();
      }
      next.complete({}, Guard(s));
    }

    mutable std::mutex mutex;
    bool locked = false;
    std::uint64_t next_id = 1;
    std::list<Waiter> waiters;
    T value;  // touched only by the holder of the lock
  };

  template <class Handler>
  static void initiate_lock(const std::shared_ptr<State>& state, Handler handler) {
    {
      std::lock_guard lock(state->mutex);
      if (state->locked) {
        const std::uint64_t id = state->next_id++;
        core::on_cancellation(handler, [weak = std::weak_ptr<State>(state), id] {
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
          // Not found: the lock was handed over already and travels in that completion.
          if (cancelled) cancelled.complete(boost::asio::error::operation_aborted, Guard{});
        });
        state->waiters.push_back({id, typename State::Handler(std::move(handler))});
        return;
      }
      state->locked = true;
    }
    typename State::Handler(std::move(handler)).complete({}, Guard(state));
  }

  std::shared_ptr<State> state_;
};

}  // namespace tarnwell::tunnel_client
