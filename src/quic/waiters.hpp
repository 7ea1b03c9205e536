// Handlers parked in a connection's waiter lists, and how a parked waiter is found again when its
// operation is cancelled.
#pragma once

#include "core/parked_handler.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace tarnwell::quic::detail {

template <class... A>
struct Waiter {
  std::uint64_t id = 0;
  core::ParkedHandler<A...> handler;
};

template <class... A>
using WaiterList = std::list<Waiter<A...>>;

// A read parked on one stream, with the caller's buffer.
struct ReadWaiter {
  std::uint64_t id = 0;
  boost::asio::mutable_buffer buffer;
  core::ParkedHandler<boost::system::error_code, std::size_t> handler;
};

// Completes every waiter of the list with the same arguments and empties it.
template <class... A, class... V>
void complete_all(WaiterList<A...>& waiters, const V&... values) {
  for (auto& w : waiters) w.handler.complete(values...);
  waiters.clear();
}

// Parks `handler` in `owner.*list`, with a cancellation hook that finds it again by its id under
// the owner's mutex; a cancelled waiter completes with operation_aborted and empty values.
// `Owner` has `mutex`, `next_waiter_id` and shared_from_this().
template <class Owner, class... V>
void park(Owner& owner, WaiterList<boost::system::error_code, V...> Owner::*list,
          core::ParkedHandler<boost::system::error_code, V...> handler,
          boost::asio::cancellation_slot slot) {
  const std::uint64_t id = owner.next_waiter_id++;
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<Owner>(owner.shared_from_this()), list,
                 id](boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      auto o = weak.lock();
      if (!o) return;
      std::lock_guard lock(o->mutex);
      auto& waiters = (*o).*list;
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id == id) {
          auto h = std::move(it->handler);
          waiters.erase(it);
          h.complete(boost::asio::error::operation_aborted, V{}...);
          return;
        }
      }
    });
  }
  ((owner).*list).push_back({id, std::move(handler)});
}

}  // namespace tarnwell::quic::detail
