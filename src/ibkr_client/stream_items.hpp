// What each request's stream carries, and which decoded gateway message becomes which item.
// Socket-free: the connection's reader uses these to dispatch by request id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ibkr_client/tws_protocol.hpp"

namespace tarnwell::ibkr_client {

// A failure reported on a stream: a gateway error for the request (code set), or the loss of the
// connection (code 0). `text` is the display text.
struct StreamError {
  std::int32_t code = 0;
  std::string text;
};

// A gateway warning or status message for a request (codes 2100-2199); the request goes on.
struct GatewayNotice {
  std::int32_t code = 0;
  std::string message;
};

// The last item of a streaming request that the gateway dropped when its link to IB came back
// with data lost (error 1101): the request is gone at the gateway (no cancel is due) and must be
// made again, under a new request id, for the data to flow.
struct SubscriptionLost {};

// The gateway's connection-wide notices that still hold (see OpenNotices), for the status line
// beside the book: the first item of a depth stream when any holds, then one on each change;
// empty once none holds.
struct OpenNoticesText {
  std::string text;
};

// Market depth: rows without and with a market maker, notices, errors, the open notices.
using DepthItem = std::variant<MarketDepthRow, MarketDepthL2Row, GatewayNotice, StreamError,
                               SubscriptionLost, OpenNoticesText>;
// Tick-by-tick trades; every gateway message for the request, notice or not, is an error item.
using TradeItem = std::variant<TickByTickTrade, StreamError, SubscriptionLost>;
// Streaming market data: price, size, text and generic ticks, notices, errors.
using MarketDataItem = std::variant<TickPrice, TickSize, TickString, TickGeneric, GatewayNotice,
                                    StreamError, SubscriptionLost>;
// Contract details: the records, then the end marker; a gateway error fails the request.
using ContractDetailsItem = std::variant<ContractDetails, ContractDataEnd, StreamError>;

// The request a message belongs to; nothing for connection-wide messages (id -1 errors, the
// next valid id, the accounts) and for messages we do not read.
std::optional<std::int32_t> request_id_of(const IncomingMessage& message);

// The item a message makes on a stream of each kind; nothing when the message does not belong on
// such a stream (it is then dropped).
std::optional<DepthItem> depth_item_of(IncomingMessage message);
std::optional<TradeItem> trade_item_of(IncomingMessage message);
std::optional<MarketDataItem> market_data_item_of(IncomingMessage message);
std::optional<ContractDetailsItem> contract_details_item_of(IncomingMessage message);

}  // namespace tarnwell::ibkr_client
