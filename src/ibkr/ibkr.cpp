#include "ibkr/ibkr.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "book/placed_rows.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "feed/placed_rows_removal.hpp"
#include "ibkr_client/gateway_codes.hpp"

namespace tarnwell::ibkr {

namespace asio = boost::asio;
using ibkr_client::ClientHandle;

namespace {

constexpr const char* kLog = "tarnwell::ibkr";

// What the screen should show with the book: a refusal or a failure of the depth request, and the
// loss of the connection (code 0), whose reason the connected flag alone cannot tell; not a
// reset, which only voids the rows.
bool shown_with_the_book(const ibkr_client::StreamError& error) {
  return !ibkr_client::voids_request_rows(error.code);
}

// Makes a task's streaming request, at its start and again once the gateway has lost it; a
// refusal is logged as "Failed to subscribe to <what> for <symbol>: <why>", and gives none (and
// the why in `refused` when given).
template <class Request>
auto request_stream(const Request& request, std::string_view what, const std::string& symbol,
                    std::string* refused = nullptr)
    -> std::optional<std::decay_t<decltype(*request())>> {
  auto requested = request();
  if (!requested.ok()) {
    TW_ERROR(kLog, "Failed to subscribe to {} for {}: {}", what, symbol, requested.error().message);
    if (refused != nullptr) *refused = requested.error().message;
    return std::nullopt;
  }
  return std::move(requested).value();
}

// The status line beside the book: the gateway's connection-wide notices that hold, then why the
// depth request was refused or failed; sent whenever that text changes (a receiver gone: nothing
// to show).
class DepthStatusLine {
 public:
  explicit DepthStatusLine(core::Sender<feed::FeedStatus> tx) : tx_(std::move(tx)) {}

  asio::awaitable<void> set_notices(std::string text) {
    notices_ = std::move(text);
    co_await send_if_changed();
  }
  asio::awaitable<void> set_refusal(std::string text) {
    refusal_ = std::move(text);
    co_await send_if_changed();
  }
  bool shows_refusal() const { return !refusal_.empty(); }

 private:
  asio::awaitable<void> send_if_changed() {
    std::string text = notices_;
    if (!text.empty() && !refusal_.empty()) text += "; ";
    text += refusal_;
    if (text == sent_) co_return;
    sent_ = text;
    feed::FeedStatus status{std::move(text)};  // named: g++ 12 and co_await temporaries
    (void)co_await tx_.send(std::move(status));
  }

  core::Sender<feed::FeedStatus> tx_;
  std::string notices_;
  std::string refusal_;
  std::string sent_;  // the channel's receiver starts from an empty text
};

}  // namespace

asio::awaitable<core::Result<IbkrFeed>> connect_ibkr_and_subscribe(std::string symbol,
                                                                   const feed::Args& args,
                                                                   feed::ShutdownReceiver shutdown,
                                                                   FeedOptions options) {
  const std::string address = gateway_address(args);
  const std::int32_t configured_id = args.client_id;
  const std::int32_t rows = args.ibkr_rows;

  ClientHandle client;
  for (int attempt = 0; attempt < MAX_CONNECT_ATTEMPTS; ++attempt) {
    // Within the 32-bit range by the check below: the sum never overflows.
    const std::int32_t client_id = static_cast<std::int32_t>(std::int64_t{configured_id} + attempt);
    const std::string suffix =
        attempt == 0 ? std::string()
                     : fmt::format(", retry {}/{}", attempt + 1, MAX_CONNECT_ATTEMPTS);
    TW_INFO(kLog, "Connecting to IBKR at {} (client_id={}{})", address, client_id, suffix);
    auto connected = co_await connect_gateway_client(address, client_id, options.liveness);
    if (connected.client.ok()) {
      if (attempt == 0) {
        TW_INFO(kLog, "Connected to IBKR at {}", address);
      } else {
        TW_WARN(kLog, "Connected with alternate client_id={} (original {} was in use)", client_id,
                configured_id);
      }
      client = std::move(connected.client).value();
      break;
    }
    // The tunnel closed the connection because it could not carry it: its cause is the answer,
    // and no other client id would fare better.
    if (options.tunnel_failure) {
      if (auto tunnel_error = options.tunnel_failure->take()) co_return std::move(*tunnel_error);
    }
    // Only the gateway's own words count: the error text also carries the address, whose port
    // may well hold "326".
    const bool next_id_exists = client_id < std::numeric_limits<std::int32_t>::max();
    const auto* conflict = ibkr_client::client_id_conflict_in(connected.gateway_said);
    if (conflict != nullptr && attempt < MAX_CONNECT_ATTEMPTS - 1 && next_id_exists) {
      TW_LOG(conflict->level, kLog, "Client ID {} in use, trying {}", client_id, client_id + 1);
      continue;
    }
    co_return core::Error(connected.client.error().message);
  }

  auto depth = subscribe_market_depth(client, symbol, rows, options.tunnel_failure);
  auto trade_rx = subscribe_trade_ticks(client, symbol);
  auto volume_rx = subscribe_rt_volume(client, symbol);

  auto [contract_tx, contract_rx] =
      core::make_channel<std::optional<feed::ContractSummary>>(feed::kContractCapacity);
  const auto executor = client->executor();
  core::spawn(executor, run_contract_details_task(symbol, client, std::move(contract_tx)));
  // The watcher takes the connect step's own reference: nothing here keeps one afterwards.
  auto health = client->health();
  core::spawn(executor, watch_direct_connection_release(symbol, std::move(shutdown),
                                                        std::move(health), std::move(client)));

  co_return IbkrFeed{{std::move(depth.depth_rx), std::move(trade_rx), std::move(volume_rx),
                      std::move(contract_rx), std::move(depth.status_rx)},
                     std::move(depth.depth_active)};
}

DepthFeed subscribe_market_depth(ClientHandle client, const std::string& symbol, std::int32_t rows,
                                 std::shared_ptr<feed::TunnelFailure> tunnel_failure) {
  auto contract = ibkr_client::stock_contract(symbol);
  auto [depth_tx, depth_rx] = core::make_channel<book::DepthUpdate>(feed::kDepthCapacity);
  auto [status_tx, status_rx] = core::make_channel<feed::FeedStatus>(feed::kStatusCapacity);
  auto depth_active = client->health()->shown();
  TW_INFO(kLog, "Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
  const auto executor = client->executor();
  core::spawn(executor, run_market_depth_task(std::move(contract), symbol, std::move(client),
                                              std::move(depth_tx), std::move(status_tx), rows,
                                              std::move(tunnel_failure)));
  return DepthFeed{std::move(depth_rx), std::move(status_rx), std::move(depth_active)};
}

core::Receiver<feed::TradeTick> subscribe_trade_ticks(ClientHandle client,
                                                      const std::string& symbol) {
  auto contract = ibkr_client::stock_contract(symbol);
  auto [trade_tx, trade_rx] = core::make_channel<feed::TradeTick>(feed::kTradeCapacity);
  TW_INFO(kLog, "Subscribing to tick-by-tick trades for {}", symbol);
  const auto executor = client->executor();
  core::spawn(executor, run_trade_tick_task(std::move(contract), symbol, std::move(client),
                                            std::move(trade_tx)));
  return std::move(trade_rx);
}

core::Receiver<feed::VolumeTick> subscribe_rt_volume(ClientHandle client,
                                                     const std::string& symbol) {
  auto contract = ibkr_client::stock_contract(symbol);
  auto [volume_tx, volume_rx] = core::make_channel<feed::VolumeTick>(feed::kVolumeCapacity);
  TW_INFO(kLog, "Subscribing to RT Volume for {}", symbol);
  const auto executor = client->executor();
  core::spawn(executor, run_rt_volume_task(std::move(contract), symbol, std::move(client),
                                           std::move(volume_tx)));
  return std::move(volume_rx);
}

asio::awaitable<void> run_market_depth_task(ibkr_client::Contract contract, std::string symbol,
                                            ClientHandle client,
                                            core::Sender<book::DepthUpdate> depth_tx,
                                            core::Sender<feed::FeedStatus> status_tx,
                                            std::int32_t rows,
                                            std::shared_ptr<feed::TunnelFailure> tunnel_failure) {
  const auto health = client->health();
  const auto request = [&] { return client->market_depth(contract, rows, true); };
  DepthStatusLine status(std::move(status_tx));
  std::string refused;
  auto subscription = request_stream(request, "market depth", symbol, &refused);
  if (!subscription) {
    // The reason (a gateway too old for SMART depth, a closed connection) stays on the screen.
    co_await status.set_refusal(std::move(refused));
    health->end_depth();
    co_return;
  }
  TW_INFO(kLog, "Market depth subscription active for {}", symbol);
  book::PlacedRows placed;
  for (;;) {
    auto item = co_await subscription->next();
    if (!item) break;
    std::optional<book::DepthUpdate> update;
    if (auto* row = std::get_if<ibkr_client::MarketDepthRow>(&*item)) {
      update = depth_update_from_plain_row(*row);
    } else if (auto* row = std::get_if<ibkr_client::MarketDepthL2Row>(&*item)) {
      update = depth_update_from_ibkr_row(*row);
    } else if (auto* notice = std::get_if<ibkr_client::GatewayNotice>(&*item)) {
      TW_LOG_FOLDED_BY(core::fold_key(notice->code, notice->message),
                       ibkr_client::request_message_level(notice->code), kLog,
                       "Depth notice for {}: {}", symbol, notice->message);
    } else if (auto* open = std::get_if<ibkr_client::OpenNoticesText>(&*item)) {
      co_await status.set_notices(std::move(open->text));
    } else if (auto* error = std::get_if<ibkr_client::StreamError>(&*item)) {
      TW_LOG_FOLDED_BY(core::fold_key(error->code, error->text),
                       ibkr_client::request_message_level(error->code), kLog,
                       "Depth error for {}: {}", symbol, error->text);
      if (ibkr_client::voids_request_rows(error->code)) {
        // The gateway voided this request's book: its rows would stay on screen as phantom
        // liquidity, as nothing else will ever delete them.
        if (!co_await feed::remove_placed_rows(placed, depth_tx)) {
          TW_DEBUG(kLog, "Depth receiver dropped for {}", symbol);
          break;
        }
      } else if (shown_with_the_book(*error)) {
        std::string refusal = error->text;
        // The tunnel left its error before it closed the local connection it could no longer
        // carry: that is why the connection was lost, not the gateway's close.
        if (error->code == 0 && tunnel_failure) {
          if (auto tunnel_error = tunnel_failure->take()) refusal = tunnel_error->message;
        }
        co_await status.set_refusal(std::move(refusal));
      }
    } else if (std::holds_alternative<ibkr_client::SubscriptionLost>(*item)) {
      // The gateway dropped the request with the data it had sent: the rows go, and the same
      // request is made again under a new id.
      if (!co_await feed::remove_placed_rows(placed, depth_tx)) {
        TW_DEBUG(kLog, "Depth receiver dropped for {}", symbol);
        break;
      }
      TW_INFO_FOLDED(kLog, "Subscribing to market depth for {} again: the gateway lost the request",
                     symbol);
      // The old one sends no cancel: it is gone.
      subscription = request_stream(request, "market depth", symbol, &refused);
      if (!subscription) {
        co_await status.set_refusal(std::move(refused));
        break;
      }
    }
    if (!update) continue;
    placed.note(*update);
    if (!co_await depth_tx.send(std::move(*update))) {
      TW_DEBUG(kLog, "Depth receiver dropped for {}", symbol);
      break;
    }
    if (status.shows_refusal()) co_await status.set_refusal({});
  }
  TW_WARN(kLog, "Market depth stream ended for {}", symbol);
  health->end_depth();
  subscription.reset();  // cancels the request while the connection stands
}

asio::awaitable<void> run_trade_tick_task(ibkr_client::Contract contract, std::string symbol,
                                          ClientHandle client,
                                          core::Sender<feed::TradeTick> trade_tx) {
  const auto request = [&] { return client->tick_by_tick(contract, "AllLast", 0, false); };
  auto subscription = request_stream(request, "trades", symbol);
  if (!subscription) co_return;
  TW_INFO(kLog, "Trade tick subscription active for {}", symbol);
  for (;;) {
    auto item = co_await subscription->next();
    if (!item) break;
    if (auto* trade = std::get_if<ibkr_client::TickByTickTrade>(&*item)) {
      if (!co_await trade_tx.send(trade_tick_from_ibkr(*trade))) {
        TW_DEBUG(kLog, "Trade receiver dropped for {}", symbol);
        break;
      }
    } else if (auto* error = std::get_if<ibkr_client::StreamError>(&*item)) {
      TW_LOG_FOLDED_BY(core::fold_key(error->code, error->text),
                       ibkr_client::request_message_level(error->code), kLog,
                       "Trade tick error for {}: {}", symbol, error->text);
    } else if (std::holds_alternative<ibkr_client::SubscriptionLost>(*item)) {
      TW_INFO_FOLDED(
          kLog, "Subscribing to tick-by-tick trades for {} again: the gateway lost the request",
          symbol);
      subscription = request_stream(request, "trades", symbol);
      if (!subscription) break;
    }
  }
  TW_WARN(kLog, "Trade tick stream ended for {}", symbol);
}

asio::awaitable<void> run_rt_volume_task(ibkr_client::Contract contract, std::string symbol,
                                         ClientHandle client,
                                         core::Sender<feed::VolumeTick> volume_tx) {
  const auto request = [&] { return client->market_data(contract, "233", false, false); };
  auto subscription = request_stream(request, "RT Volume", symbol);
  if (!subscription) co_return;
  TW_INFO(kLog, "RT Volume subscription active for {}", symbol);
  for (;;) {
    auto item = co_await subscription->next();
    if (!item) break;
    if (auto* size = std::get_if<ibkr_client::TickSize>(&*item)) {
      if (size->tick_type != ibkr_client::kTickTypeVolume) continue;
      if (!co_await volume_tx.send(feed::VolumeTick{size->size, 0.0})) {
        TW_DEBUG(kLog, "Volume receiver dropped for {}", symbol);
        break;
      }
    } else if (auto* text = std::get_if<ibkr_client::TickString>(&*item)) {
      if (text->tick_type != ibkr_client::kTickTypeRtVolume) continue;
      const auto vwap = parse_rt_volume_vwap(text->value);
      if (!vwap) continue;
      if (!co_await volume_tx.send(feed::VolumeTick{0.0, *vwap})) {
        TW_DEBUG(kLog, "RtVolume receiver dropped for {}", symbol);
        break;
      }
    } else if (auto* error = std::get_if<ibkr_client::StreamError>(&*item)) {
      TW_LOG_FOLDED_BY(core::fold_key(error->code, error->text),
                       ibkr_client::request_message_level(error->code), kLog,
                       "RT Volume tick error for {}: {}", symbol, error->text);
    } else if (std::holds_alternative<ibkr_client::SubscriptionLost>(*item)) {
      TW_INFO_FOLDED(kLog, "Subscribing to RT Volume for {} again: the gateway lost the request",
                     symbol);
      subscription = request_stream(request, "RT Volume", symbol);
      if (!subscription) break;
    }
  }
  TW_WARN(kLog, "RT Volume stream ended for {}", symbol);
}

asio::awaitable<std::optional<feed::ContractSummary>> fetch_contract_details(ClientHandle client,
                                                                             std::string symbol) {
  auto answer = co_await client->contract_details(ibkr_client::stock_contract(symbol));
  if (!answer.ok()) {
    TW_WARN(kLog, "Failed to fetch contract details for {}: {}", symbol, answer.error().message);
    co_return std::nullopt;
  }
  if (answer->empty()) {
    TW_WARN(kLog, "No contract details found for {}", symbol);
    co_return std::nullopt;
  }
  const auto& first = answer->front();
  TW_INFO(kLog, "{}: {} | {} / {}", symbol, first.long_name, first.industry, first.category);
  co_return feed::ContractSummary{first.long_name, first.industry, first.category};
}

}  // namespace tarnwell::ibkr
