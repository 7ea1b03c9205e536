/*
 * Turns each decoded gateway message into the item it makes on one kind of request stream.
 * request_id_of finds the request a message belongs to, and the matching *_item_of function then
 * converts the message for that stream's kind. Error messages are the case that differs by kind.
 * Depth and market-data streams split them into GatewayNotice or StreamError by is_notice_code.
 * Trade streams turn every one into a StreamError. Contract-details streams drop notices and fail
 * on the rest.
 */
#include "ibkr_client/stream_items.hpp"

#include "ibkr_client/gateway_codes.hpp"

namespace tarnwell::ibkr_client {

namespace {

// Builds the display text through gateway_error_text, so code 7 with text "bad" becomes "TWS error
// 7: bad".
StreamError error_item(const ErrorMessage& e) {
  return StreamError{e.code, gateway_error_text(e.code, e.text)};
}

}  // namespace

std::optional<std::int32_t> request_id_of(const IncomingMessage& message) {
  return std::visit(
      [](const auto& m) -> std::optional<std::int32_t> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ErrorMessage>) {
          // A negative id marks a connection-wide error, which no request owns.
          if (m.id < 0) return std::nullopt;
          return m.id;
        } else if constexpr (std::is_same_v<M, NextValidId> || std::is_same_v<M, ManagedAccounts> ||
                             std::is_same_v<M, OtherMessage>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<M, ContractData>) {
          return m.request_id;
        } else {
          // Every remaining alternative is read through its request_id member, so adding an
          // alternative that lacks one stops this from compiling.
          return m.request_id;
        }
      },
      message);
}

std::optional<DepthItem> depth_item_of(IncomingMessage message) {
  if (auto* row = std::get_if<MarketDepthRow>(&message)) return DepthItem(*row);
  // The message is taken by value, so the L2 row's market-maker text is moved out rather than
  // copied.
  if (auto* row = std::get_if<MarketDepthL2Row>(&message)) return DepthItem(std::move(*row));
  if (auto* e = std::get_if<ErrorMessage>(&message)) {
    // A notice keeps its raw text; only real errors get the "TWS error" prefix.
    if (is_notice_code(e->code)) return DepthItem(GatewayNotice{e->code, std::move(e->text)});
    return DepthItem(error_item(*e));
  }
  return std::nullopt;
}

std::optional<TradeItem> trade_item_of(IncomingMessage message) {
  if (auto* trade = std::get_if<TickByTickTrade>(&message)) return TradeItem(std::move(*trade));
  if (auto* e = std::get_if<ErrorMessage>(&message)) return TradeItem(error_item(*e));
  return std::nullopt;
}

std::optional<MarketDataItem> market_data_item_of(IncomingMessage message) {
  if (auto* t = std::get_if<TickPrice>(&message)) return MarketDataItem(*t);
  if (auto* t = std::get_if<TickSize>(&message)) return MarketDataItem(*t);
  if (auto* t = std::get_if<TickString>(&message)) return MarketDataItem(std::move(*t));
  if (auto* t = std::get_if<TickGeneric>(&message)) return MarketDataItem(*t);
  if (auto* e = std::get_if<ErrorMessage>(&message)) {
    if (is_notice_code(e->code)) return MarketDataItem(GatewayNotice{e->code, std::move(e->text)});
    return MarketDataItem(error_item(*e));
  }
  return std::nullopt;
}

std::optional<ContractDetailsItem> contract_details_item_of(IncomingMessage message) {
  if (auto* d = std::get_if<ContractData>(&message))
    return ContractDetailsItem(std::move(d->details));
  if (auto* end = std::get_if<ContractDataEnd>(&message)) return ContractDetailsItem(*end);
  if (auto* e = std::get_if<ErrorMessage>(&message)) {
    if (is_notice_code(e->code)) return std::nullopt;  // a warning does not end the answer
    return ContractDetailsItem(error_item(*e));
  }
  return std::nullopt;
}

}  // namespace tarnwell::ibkr_client
