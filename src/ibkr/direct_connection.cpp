/*
 * Three coroutines of the broker feed's client side: one connection attempt on the calling
 * coroutine's executor, a one-shot contract-details fetch whose result goes out on a channel, and
 * a watcher that holds the connect step's client reference until shutdown, then ends depth and
 * closes the connection for every holder.
 */
#include "ibkr/direct_connection.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "ibkr/ibkr.hpp"

namespace tarnwell::ibkr {

namespace asio = boost::asio;

asio::awaitable<ibkr_client::ConnectResult> connect_gateway_client(
    std::string address, std::int32_t client_id, ibkr_client::LivenessTimings liveness) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await ibkr_client::GatewayClient::connect(executor, std::move(address), client_id,
                                                         liveness);
}

asio::awaitable<void> run_contract_details_task(
    std::string symbol, ibkr_client::ClientHandle client,
    core::Sender<std::optional<feed::ContractSummary>> contract_tx) {
  auto summary = co_await fetch_contract_details(client, symbol);
  client.reset();
  co_await contract_tx.send(std::move(summary));  // a receiver that is gone is no failure here
}

asio::awaitable<void> watch_direct_connection_release(
    std::string symbol, feed::ShutdownReceiver shutdown,
    std::shared_ptr<ibkr_client::FeedHealth> health, ibkr_client::ClientHandle client) {
  // Read before the first wait, so a signal that is already true releases at once.
  bool stop = shutdown.value();
  while (!stop) {
    if (!co_await shutdown.changed()) break;  // the sending side is gone: that is the order too
    stop = shutdown.value();
  }
  // The connected flag is cleared before the close, so it is already false when the subscriptions
  // end.
  health->end_depth();
  client->close();
  client.reset();
  TW_INFO("tarnwell::ibkr_client", "IBKR direct connection released for {}", symbol);
}

}  // namespace tarnwell::ibkr
