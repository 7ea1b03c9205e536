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

// The same for a depth update or a trade whose channel has room, without a coroutine frame: what
// route_l2_message would return. Nothing, and the message left whole, when the caller must
// await route_l2_message instead (another kind, or a full channel).
std::optional<bool> try_route_l2_message(wire::L2Message& message, relay::RelaySenders& senders);

// A message routed at once when try_route_l2_message could, otherwise the route_l2_message call
// on it (its texts moved back) to await: only that wait costs a coroutine frame, which would
// come from the heap for every message. `wait` is set, and must be awaited, exactly when `now` is
// empty.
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
