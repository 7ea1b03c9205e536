// The broker feed: connection to a TWS or IB Gateway with client-id fallback, then the
// market-depth, trade-tick, RT-volume and contract-details tasks and the release watcher.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "book/order_book.hpp"
#include "core/channel.hpp"
#include "core/result.hpp"
#include "feed/args.hpp"
#include "feed/channels.hpp"
#include "feed/records.hpp"
#include "feed/shutdown_signal.hpp"
#include "feed/tunnel_failure.hpp"
#include "ibkr/direct_connection.hpp"
#include "ibkr/feed_conversions.hpp"
#include "ibkr_client/gateway_client.hpp"

namespace tarnwell::ibkr {

inline constexpr int MAX_CONNECT_ATTEMPTS = 10;

// What the feed hands to the mode run: every feed's channels, and the feed's connected flag. The
// status channel carries the gateway's refusal of the depth request ("TWS error 309: ..."),
// shown with the book; an empty text once rows come again.
struct IbkrFeed : feed::FeedReceivers {
  // The feed's connected flag (see FeedHealth): true from the start until depth fails, ends or
  // is released, and meanwhile false while the gateway has lost IB or does not answer.
  ibkr_client::ActiveFlag depth_active;
};

// Settings the mode runs leave at their defaults but for the tunnel's failures; tests shorten
// the liveness timings.
struct FeedOptions {
  ibkr_client::LivenessTimings liveness;  // when a quiet gateway is asked for its clock
  // quic-tunnel mode: where the tunnel leaves the error of a connection it could not carry.
  std::shared_ptr<feed::TunnelFailure> tunnel_failure;
};

// Connects (up to MAX_CONNECT_ATTEMPTS client ids from args.client_id on, moving on while the
// gateway reports the id as taken) and starts the five tasks. The tasks and the connection run on
// the pool beneath the caller's strand, so the caller may block its own strand afterwards (the
// screen loop) without stalling the feed. Fails with the last attempt's error, unchanged, or at
// once with the tunnel's own error when the tunnel could not carry the attempt.
boost::asio::awaitable<core::Result<IbkrFeed>> connect_ibkr_and_subscribe(
    std::string symbol, const feed::Args& args, feed::ShutdownReceiver shutdown,
    FeedOptions options = {});

struct DepthFeed {
  core::Receiver<book::DepthUpdate> depth_rx;
  core::Receiver<feed::FeedStatus> status_rx;
  ibkr_client::ActiveFlag depth_active;
};

// Each creates its channel, logs its line and starts its task; none waits. In quic-tunnel mode
// the depth task is given the tunnel's failures: a connection lost because the tunnel could not
// carry it any more is shown in the tunnel's words, not as the gateway's close.
DepthFeed subscribe_market_depth(ibkr_client::ClientHandle client, const std::string& symbol,
                                 std::int32_t rows,
                                 std::shared_ptr<feed::TunnelFailure> tunnel_failure = {});
core::Receiver<feed::TradeTick> subscribe_trade_ticks(ibkr_client::ClientHandle client,
                                                      const std::string& symbol);
core::Receiver<feed::VolumeTick> subscribe_rt_volume(ibkr_client::ClientHandle client,
                                                     const std::string& symbol);

// Task bodies; each reports only through the log and its channels (the depth task also through
// the feed's health). A request that the gateway dropped (SubscriptionLost) is made again.
boost::asio::awaitable<void> run_market_depth_task(
    ibkr_client::Contract contract, std::string symbol, ibkr_client::ClientHandle client,
    core::Sender<book::DepthUpdate> depth_tx, core::Sender<feed::FeedStatus> status_tx,
    std::int32_t rows, std::shared_ptr<feed::TunnelFailure> tunnel_failure = {});
boost::asio::awaitable<void> run_trade_tick_task(ibkr_client::Contract contract, std::string symbol,
                                                 ibkr_client::ClientHandle client,
                                                 core::Sender<feed::TradeTick> trade_tx);
boost::asio::awaitable<void> run_rt_volume_task(ibkr_client::Contract contract, std::string symbol,
                                                ibkr_client::ClientHandle client,
                                                core::Sender<feed::VolumeTick> volume_tx);

// The long name, industry and category of the first contract-details record; none (after a warn
// line) when the answer is empty or the request fails.
boost::asio::awaitable<std::optional<feed::ContractSummary>> fetch_contract_details(
    ibkr_client::ClientHandle client, std::string symbol);

}  // namespace tarnwell::ibkr
