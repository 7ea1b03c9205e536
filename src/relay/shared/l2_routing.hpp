// Conversion of decoded relay messages into channel records, shared by both relay clients.
#pragma once

#include "relay/shared/relay_channels.hpp"
#include "wire/l2_message.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace tarnwell::relay {

// Sends the records of one message on its channel, in order, waiting while a channel is full.
// False when a receiver that counts is gone (depth of a Depth message, trades, volume);
// a snapshot stops at a failed row; contract, status and LULD failures are ignored.
boost::asio::awaitable<bool> route_l2_message(wire::L2Message message,
                                              relay::RelaySenders& senders);

// One message on its way, its records built once. A depth update or a trade whose channel has
// room is routed at once, without a coroutine frame: `now` holds what route_l2_message would
// return. Otherwise awaiting `wait` routes it: the send of the record already built
// (a full channel), or the route_l2_message of any other kind. Only that wait costs a coroutine
// frame, which would come from the heap for every message. `wait` is set exactly when `now` is
// empty; dropped unawaited it sends nothing. Takes the message's texts either way.
struct L2Routing {
  std::optional<bool> now;
  boost::asio::awaitable<bool> wait;
};
L2Routing start_route_l2_message(wire::L2Message& message, relay::RelaySenders& senders);

// Deletes for every row the depth records sent so far have placed (the rows of a relay session
// that was lost), ahead of the next session's first message: that session's data is the book
// now. False when the depth receiver is gone.
boost::asio::awaitable<bool> clear_placed_rows(relay::RelaySenders& senders);

// The bid side for the exact text "bid", the ask side for every other text.
book::Side side_from_text(const std::string& side);

}  // namespace tarnwell::relay
