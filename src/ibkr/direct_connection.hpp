// The broker feed's client side: one connection attempt to the gateway, the contract-details task
// and the watcher that releases the connection at the end of a mode run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "feed/records.hpp"
#include "feed/shutdown_signal.hpp"
#include "ibkr_client/gateway_client.hpp"

namespace tarnwell::ibkr {

// One connection attempt: TCP connection and TWS API start-up with `client_id`. The connection
// runs on the pool beneath the calling task's strand.
boost::asio::awaitable<ibkr_client::ConnectResult> connect_gateway_client(
    std::string address, std::int32_t client_id, ibkr_client::LivenessTimings liveness = {});

// Fetches the contract details once and sends the summary, or none, on `contract_tx`; a send to
// a receiver that is gone is ignored. Ends by dropping its client reference and the sender.
boost::asio::awaitable<void> run_contract_details_task(
    std::string symbol, ibkr_client::ClientHandle client,
    core::Sender<std::optional<feed::ContractSummary>> contract_tx);

// Waits until the shutdown signal turns true or its sender is gone, then clears the feed's
// connected flag for good, closes the connection for every holder (so every subscription ends
// and a waiting request fails) and logs "IBKR direct connection released for {}".
boost::asio::awaitable<void> watch_direct_connection_release(
    std::string symbol, feed::ShutdownReceiver shutdown,
    std::shared_ptr<ibkr_client::FeedHealth> health, ibkr_client::ClientHandle client);

}  // namespace tarnwell::ibkr
