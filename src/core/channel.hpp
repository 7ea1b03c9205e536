// Bounded multi-producer, single-consumer channel for asio coroutines.
//
// The semantics the feeds rely on:
// - a send waits while the channel is full; the item waits with it, outside the buffer;
// - when every sender is gone the receiver still gets every queued item, then "closed";
// - when the receiver is gone every waiting and every later send fails at once;
// - a sender can end the channel for all of them, with an optional last item that is queued
//   past the capacity (a stream's closing word): waiting and later sends fail, the receiver takes
//   what is queued, the last item, then "closed";
// - a send reports success only once its item sits in the buffer (or was handed to the
//   receiver); a cancelled or failed send never delivers its item afterwards;
// - a receive that is cancelled (for instance by a parallel group) takes no item, so racing a
//   receive against another operation in a parallel group loses nothing.
// Completions are posted to the waiting handler's executor, never run under the lock.
//
// Racing a channel operation in a parallel group: bind it to the coroutine's executor
// (`rx.async_receive(asio::bind_executor(ex, asio::deferred))`). A group's per-operation handlers
// carry no executor of their own, so an unbound completion would run on the system executor,
// concurrently with the group.
//
// The coroutine forms `send` and `recv` first try without suspending, so a channel that is
// neither full nor empty costs no trip through the scheduler. A sender wakes the receiver only
// when it is parked on an empty channel; a receiver that is running finds the items on its next
// look. The bulk forms (`try_receive_all`, `recv_batch`) take everything queued under one lock, so
// a burst costs one wake-up of the receiver, not one per item. The buffer is a ring allocated up
// to the capacity and then reused: queuing an item allocates nothing.
#pragma once

#include "core/parked_handler.hpp"
#include "core/ring_buffer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwell::core {

namespace detail {

template <class T>
struct ChannelState {
  using ReceiveHandler = ParkedHandler<boost::system::error_code, std::optional<T>>;
  using SendHandler = ParkedHandler<boost::system::error_code>;

  struct WaitingSend {
    std::uint64_t id;
    T item;
    SendHandler handler;
  };

  // The ring may hold one item past the capacity: the last item of an end.
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap), buffer(capacity + 1) {}

  std::mutex mutex;
  std::size_t capacity;
  RingBuffer<T> buffer;
  std::list<WaitingSend> waiting_sends;
  ReceiveHandler waiting_receive;
  std::uint64_t waiting_receive_id = 0;
  std::uint64_t next_id = 1;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool ended = false;  // a sender ended the channel

  bool has_room() const { return buffer.size() < capacity; }
  bool takes_sends() const { return receiver_alive && !ended; }

  // Moves parked sends into the buffer while there is room; their handlers are returned so the
  // caller completes them after unlocking.
  void admit_waiting_sends(std::vector<SendHandler>& done) {
    while (!waiting_sends.empty() && has_room()) {
      auto& w = waiting_sends.front();
      buffer.push_back(std::move(w.item));
      done.push_back(std::move(w.handler));
      waiting_sends.pop_front();
    }
  }

  // Moves up to `max` queued items to `out`, oldest first, then admits parked sends into the
  // room made. Returns how many items were taken.
  std::size_t take_queued(std::vector<T>& out, std::size_t max,
                          std::vector<SendHandler>& admitted) {
    std::size_t taken = 0;
    while (taken < max && !buffer.empty()) {
      out.push_back(buffer.pop_front());
      ++taken;
    }
    admit_waiting_sends(admitted);
    return taken;
  }
};

}  // namespace detail

inline const boost::system::error_code& channel_closed_error() {
  static const boost::system::error_code ec = boost::asio::error::broken_pipe;
  return ec;
}

template <class T>
class Receiver;

// A sending side. Copies share the channel; the channel closes when the last copy is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { retain(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Completes with success once the item is queued, with broken_pipe when the receiver is gone or
  // the channel was ended (then or later while waiting), with operation_aborted when cancelled
  // while waiting.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_send(T item, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_](auto handler, T item) {
          initiate_send(state, std::move(handler), std::move(item));
        },
        token, std::move(item));
  }

  enum class TrySend { Sent, Full, ReceiverGone };  // ReceiverGone also once the channel is ended

  // Queues the item without waiting when there is room (the item is moved only when Sent).
  TrySend try_send(T& item) {
    if (!state_) return TrySend::ReceiverGone;
    typename detail::ChannelState<T>::ReceiveHandler wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->takes_sends()) return TrySend::ReceiverGone;
      if (!state_->has_room() || !state_->waiting_sends.empty()) return TrySend::Full;
      if (state_->waiting_receive) {
        wake = std::move(state_->waiting_receive);
      } else {
        state_->buffer.push_back(std::move(item));
        return TrySend::Sent;
      }
    }
    wake.complete({}, std::optional<T>(std::move(item)));
    return TrySend::Sent;
  }

  // Coroutine form: true when delivered, false when the receiver is gone or the channel ended.
  boost::asio::awaitable<bool> send(T item) {
    switch (try_send(item)) {
      case TrySend::Sent: co_return true;
      case TrySend::ReceiverGone: co_return false;
      case TrySend::Full: break;
    }
    auto [ec] =
        co_await async_send(std::move(item), boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  // True while the receiving side exists.
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  void reset() {
    release();
    state_.reset();
  }

  // Ends the channel for every sender, after `last` when one is given (queued even when the
  // channel is full, unless the receiver is gone). Waiting and later sends fail; the receiver
  // takes what is queued, then "closed". A second end does nothing.
  void end(std::optional<T> last = std::nullopt) {
    if (!state_) return;
    using State = detail::ChannelState<T>;
    std::list<typename State::WaitingSend> failed;
    typename State::ReceiveHandler wake;
    std::optional<T> handed;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->ended) return;
      state_->ended = true;
      failed.swap(state_->waiting_sends);
      if (last && state_->receiver_alive) state_->buffer.push_back(std::move(*last));
      if (state_->waiting_receive) {
        wake = std::move(state_->waiting_receive);
        if (!state_->buffer.empty()) handed.emplace(state_->buffer.pop_front());
      }
    }
    for (auto& w : failed) w.handler.complete(channel_closed_error());
    if (wake) wake.complete({}, std::move(handed));
  }

  // True once a sender ended the channel.
  bool ended() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->ended;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { retain(); }

  void retain() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  void release() {
    if (!state_) return;
    typename detail::ChannelState<T>::ReceiveHandler wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0 && state_->waiting_receive && state_->buffer.empty()) {
        wake = std::move(state_->waiting_receive);
      }
    }
    if (wake) wake.complete({}, std::nullopt);
  }

  template <class Handler>
  static void initiate_send(const std::shared_ptr<detail::ChannelState<T>>& state, Handler handler,
                            T item) {
    using State = detail::ChannelState<T>;
    if (!state) {
      typename State::SendHandler(std::move(handler)).complete(channel_closed_error());
      return;
    }
    typename State::ReceiveHandler wake;
    std::optional<T> handed;
    {
      std::unique_lock lock(state->mutex);
      if (!state->takes_sends()) {
        lock.unlock();
        typename State::SendHandler(std::move(handler)).complete(channel_closed_error());
        return;
      }
      if (state->has_room() && state->waiting_sends.empty()) {
        if (state->waiting_receive) {
          wake = std::move(state->waiting_receive);
          handed.emplace(std::move(item));
        } else {
          state->buffer.push_back(std::move(item));
        }
      } else {
        const std::uint64_t id = state->next_id++;
        on_cancellation(handler, [weak = std::weak_ptr<State>(state), id] {
          auto s = weak.lock();
          if (!s) return;
          typename State::SendHandler cancelled;
          {
            std::lock_guard l(s->mutex);
            for (auto it = s->waiting_sends.begin(); it != s->waiting_sends.end(); ++it) {
              if (it->id == id) {
                cancelled = std::move(it->handler);
                s->waiting_sends.erase(it);
                break;
              }
            }
          }
          if (cancelled) cancelled.complete(boost::asio::error::operation_aborted);
        });
        state->waiting_sends.push_back(
            {id, std::move(item), typename State::SendHandler(std::move(handler))});
        return;
      }
    }
    if (wake) wake.complete({}, std::move(handed));
    typename State::SendHandler(std::move(handler)).complete({});
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving side; one per channel, movable, not copyable.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Completes with the next item, or with an empty optional once the channel is closed and
  // drained. Cancellation completes with operation_aborted and takes no item.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_receive(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
        [state = state_](auto handler) { initiate_receive(state, std::move(handler)); }, token);
  }

  // Coroutine form: the next item, or nothing once closed and drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    if (auto ready = try_receive()) co_return ready;
    auto [ec, item] = co_await async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(item);
  }

  // Takes an item without waiting, if one is queued.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::vector<typename detail::ChannelState<T>::SendHandler> admitted;
    std::optional<T> item;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->buffer.empty()) return std::nullopt;
      item.emplace(state_->buffer.pop_front());
      state_->admit_waiting_sends(admitted);
    }
    for (auto& h : admitted) h.complete({});
    return item;
  }

  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

  // Appends every queued item (at most `max`) to `out` under one lock, without waiting; parked
  // sends then take the room made. Returns how many were taken.
  std::size_t try_receive_all(std::vector<T>& out, std::size_t max = kAll) {
    if (!state_ || max == 0) return 0;
    std::vector<typename detail::ChannelState<T>::SendHandler> admitted;
    std::size_t taken = 0;
    {
      std::lock_guard lock(state_->mutex);
      taken = state_->take_queued(out, max, admitted);
    }
    for (auto& h : admitted) h.complete({});
    return taken;
  }

  // Coroutine form of a bulk receive: waits for at least one item, then appends it and every
  // further queued item (at most `max` in all) to `out`. False, with nothing appended, once the
  // channel is closed and drained. A `max` of 0 takes nothing and waits for nothing.
  boost::asio::awaitable<bool> recv_batch(std::vector<T>& out, std::size_t max = kAll) {
    if (max == 0) co_return true;
    if (try_receive_all(out, max) > 0) co_return true;
    auto [ec, item] = co_await async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || !item) co_return false;
    out.push_back(std::move(*item));
    try_receive_all(out, max - 1);
    co_return true;
  }

  // True when every sender is gone (queued items may remain).
  bool senders_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

  std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->buffer.size();
  }

  // Sends parked for want of room right now.
  std::size_t waiting_sends() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->waiting_sends.size();
  }

  // Gives up the receiving side: queued items are dropped and every send fails from now on.
  void close() {
    if (!state_) return;
    std::list<typename detail::ChannelState<T>::WaitingSend> failed;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->buffer.clear();
      failed.swap(state_->waiting_sends);
    }
    for (auto& w : failed) w.handler.complete(channel_closed_error());
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  template <class Handler>
  static void initiate_receive(const std::shared_ptr<detail::ChannelState<T>>& state,
                               Handler handler) {
    using State = detail::ChannelState<T>;
    using RH = typename State::ReceiveHandler;
    if (!state) {
      RH(std::move(handler)).complete(channel_closed_error(), std::nullopt);
      return;
    }
    std::vector<typename State::SendHandler> admitted;
    std::optional<T> item;
    bool closed = false;
    {
      std::lock_guard lock(state->mutex);
      if (!state->buffer.empty()) {
        item.emplace(state->buffer.pop_front());
        state->admit_waiting_sends(admitted);
      } else if (!state->waiting_sends.empty()) {
        // Capacity is never zero, so this only happens transiently; take the oldest parked item.
        auto& w = state->waiting_sends.front();
        item.emplace(std::move(w.item));
        admitted.push_back(std::move(w.handler));
        state->waiting_sends.pop_front();
      } else if (state->senders == 0 || state->ended) {
        closed = true;
      } else {
        const std::uint64_t id = state->next_id++;
        on_cancellation(handler, [weak = std::weak_ptr<State>(state), id] {
          auto s = weak.lock();
          if (!s) return;
          RH cancelled;
          {
            std::lock_guard l(s->mutex);
            if (s->waiting_receive && s->waiting_receive_id == id)
              cancelled = std::move(s->waiting_receive);
          }
          if (cancelled) cancelled.complete(boost::asio::error::operation_aborted, std::nullopt);
        });
        state->waiting_receive = RH(std::move(handler));
        state->waiting_receive_id = id;
        return;
      }
    }
    for (auto& h : admitted) h.complete({});
    RH(std::move(handler)).complete({}, closed ? std::nullopt : std::move(item));
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tarnwell::core
