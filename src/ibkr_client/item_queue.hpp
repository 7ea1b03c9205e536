// The stream of one request: the connection's reader pushes items, one subscriber takes them.
// A channel whose two ends live in one object that both sides share:
//
// - a push waits while the queue is full, so a slow subscriber holds the reader back (the
//   gateway connection then waits too) and nothing is dropped for want of room;
// - `end` finishes the stream: the subscriber takes what is queued, then the end; an optional
//   last item (the reason a connection was lost) is queued past the capacity;
// - once the subscriber is gone (`detach`) every waiting and later push fails at once;
// - completions are posted to the waiting coroutine's executor, never run under the lock;
// - the coroutine forms suspend only when they must wait (a full queue, an empty one), and the
//   ring the items are kept in is reused, so queuing allocates nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "core/channel.hpp"

namespace tarnwell::ibkr_client {

template <class Item>
class ItemQueue {
 public:
  using value_type = Item;

  explicit ItemQueue(std::size_t capacity) {
    auto [tx, rx] = core::make_channel<Item>(capacity);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  ItemQueue(const ItemQueue&) = delete;
  ItemQueue& operator=(const ItemQueue&) = delete;

  // Producer side (one producer).
  enum class TryPush { Pushed, Full, Closed };

  // Queues the item without waiting when there is room (the item is moved only when Pushed).
  TryPush try_push(Item& item) {
    switch (tx_.try_send(item)) {
      case core::Sender<Item>::TrySend::Sent: return TryPush::Pushed;
      case core::Sender<Item>::TrySend::Full: return TryPush::Full;
      case core::Sender<Item>::TrySend::ReceiverGone: break;
    }
    return TryPush::Closed;
  }

  // True once queued; false when the stream has ended or the subscriber is gone. Suspends only
  // while the queue is full.
  boost::asio::awaitable<bool> push(Item item) { return tx_.send(std::move(item)); }

  // Ends the stream, after `last` when one is given.
  void end(std::optional<Item> last = std::nullopt) { tx_.end(std::move(last)); }

  // Subscriber side: the next item, or none once the stream has ended and is drained. Suspends
  // only while the queue is empty and the stream goes on.
  boost::asio::awaitable<std::optional<Item>> next() { return rx_.recv(); }

  // Takes a queued item without waiting, if there is one.
  std::optional<Item> try_next() { return rx_.try_receive(); }

  // The subscriber is gone: queued items are dropped and pushes fail from now on.
  void detach() { rx_.close(); }

  // True once the stream was ended.
  bool ended() const { return tx_.ended(); }

 private:
  core::Sender<Item> tx_;
  core::Receiver<Item> rx_;
};

}  // namespace tarnwell::ibkr_client
