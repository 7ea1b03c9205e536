// Removing the rows a feed has placed, through the depth channel like any other change, when
// their source is void: the gateway reset or dropped a depth request, or a relay session was lost
// and a new one has started.
#pragma once

#include "book/order_book.hpp"
#include "book/placed_rows.hpp"
#include "core/channel.hpp"

#include <boost/asio/awaitable.hpp>

namespace tarnwell::feed {

// Sends a delete for every row `placed` holds, waiting while the channel is full; false once the
// receiver is gone. Nothing is placed afterwards.
inline boost::asio::awaitable<bool> remove_placed_rows(book::PlacedRows& placed,
                                                       core::Sender<book::DepthUpdate>& depth) {
  for (auto& remove : placed.take_deletes()) {
    if (!co_await depth.send(std::move(remove))) co_return false;
  }
  co_return true;
}

}  // namespace tarnwell::feed
