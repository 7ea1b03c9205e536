// One TWS API connection to a TWS or IB Gateway, shared by the feed's tasks.
//
// One reader coroutine owns the socket's reads: it cuts the stream into messages, decodes them
// for the announced server version and dispatches them by request id to the stream of that
// request. Writes go through one queue, so requests from several tasks never interleave.
// `close` ends the connection for every holder: each stream then ends and a request still waiting
// fails. A malformed, truncated or oversized message, or a read or write failure, ends the
// connection the same way, with an error item naming the cause queued last on every stream.
// The TCP connection has keep-alive on, so a gateway host that vanished ends it too; a gateway
// that keeps the connection open but stops answering is found by GatewayLiveness and shown in
// the connection's FeedHealth, as is the gateway's own word that its link to IB went or came
// back. When it came back with data lost (error 1101), every streaming request gets
// SubscriptionLost as its last item.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ibkr_client/feed_health.hpp"
#include "ibkr_client/gateway_liveness.hpp"
#include "ibkr_client/item_queue.hpp"
#include "ibkr_client/stream_items.hpp"
#include "ibkr_client/tws_protocol.hpp"

namespace tarnwell::ibkr_client {

namespace detail {
class Connection;
}

// Items a stream holds before the reader waits for its subscriber.
inline constexpr std::size_t kStreamCapacity = 512;

// The gateway address "host:port" split into its parts ("[::1]:4001" gives "::1").
struct GatewayAddress {
  std::string host;
  std::string port;
};
core::Result<GatewayAddress> parse_gateway_address(std::string_view address);

// The executor beneath the strands that wrap `executor`: a task that runs on a strand of the
// runtime's pool gets the pool back, so the connection and the feed's tasks never share (and wait
// for) the caller's strand.
core::Executor pool_beneath(core::Executor executor);

// What is cancelled at the gateway when a subscription is dropped.
enum class CancelKind { MarketDepth, TickByTick, MarketData };

// The stream of one streaming request. Dropping it cancels the request at the gateway while the
// connection stands.
template <class Item>
class Subscription {
 public:
  Subscription(std::shared_ptr<detail::Connection> connection,
               std::shared_ptr<ItemQueue<Item>> queue, std::int32_t request_id, CancelKind cancel,
               bool smart_depth);
  Subscription(Subscription&& other) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // The next item; nothing once the stream has ended (the request's end or the connection's).
  boost::asio::awaitable<std::optional<Item>> next();

  std::int32_t request_id() const { return request_id_; }

 private:
  void release();

  std::shared_ptr<detail::Connection> connection_;
  std::shared_ptr<ItemQueue<Item>> queue_;
  std::int32_t request_id_ = 0;
  CancelKind cancel_ = CancelKind::MarketData;
  bool smart_depth_ = false;
};

using DepthSubscription = Subscription<DepthItem>;
using TradeSubscription = Subscription<TradeItem>;
using MarketDataSubscription = Subscription<MarketDataItem>;

struct ConnectResult;

class GatewayClient {
 public:
  // Opens the TCP connection to `address` ("host:port") and runs the start-up exchange: the
  // opening, the server version, START_API with `client_id`, then waits for the next valid id,
  // for as long as the gateway takes (a TWS may wait for its user to accept us). The
  // connection's work runs on the pool beneath `executor`. Errors: the resolve, connect or I/O
  // failure; error 326 ("gateway refused client id ...: TWS error 326: ..."); a close before the
  // start-up completed ("... (early eof)", or "... after TWS error ..." when the gateway gave a
  // reason first); a server version outside our range. `liveness`: when a quiet gateway is
  // asked for its clock, once the connection stands.
  static boost::asio::awaitable<ConnectResult> connect(core::Executor executor, std::string address,
                                                       std::int32_t client_id,
                                                       LivenessTimings liveness = {});

  explicit GatewayClient(std::shared_ptr<detail::Connection> connection);
  GatewayClient(const GatewayClient&) = delete;
  GatewayClient& operator=(const GatewayClient&) = delete;
  // The last holder gone closes the connection.
  ~GatewayClient();

  int server_version() const;
  const std::string& connection_time() const;
  std::int32_t client_id() const;
  std::int32_t next_valid_id() const;
  std::string managed_accounts() const;
  // Where the users of this client start their tasks: the pool beneath the connecting caller.
  core::Executor executor() const;
  // The feed's connected flag, of which the connection keeps the gateway's parts.
  const std::shared_ptr<FeedHealth>& health() const;

  // Market depth of `rows` rows. Fails when the connection is closed or the gateway's server
  // version is too old (SMART depth needs 146).
  core::Result<DepthSubscription> market_depth(const Contract& contract, std::int32_t rows,
                                               bool smart_depth);
  // Tick-by-tick data ("AllLast", ...). Fails when closed or below server version 137.
  core::Result<TradeSubscription> tick_by_tick(const Contract& contract, std::string_view tick_type,
                                               std::int32_t number_of_ticks, bool ignore_size);
  // Streaming market data with a generic tick list ("233": RT Volume).
  core::Result<MarketDataSubscription> market_data(const Contract& contract,
                                                   std::string_view generic_ticks, bool snapshot,
                                                   bool regulatory_snapshot);
  // Every contract-details record of the contract, once the gateway has sent its end marker.
  // Fails on a gateway error for the request and when the connection closes first.
  boost::asio::awaitable<core::Result<std::vector<ContractDetails>>> contract_details(
      const Contract& contract);

  // Closes the connection for every holder of this client.
  void close();
  bool is_closed() const;

 private:
  std::shared_ptr<detail::Connection> connection_;
};

using ClientHandle = std::shared_ptr<GatewayClient>;

// What one connection attempt gave.
struct ConnectResult {
  core::Result<ClientHandle> client;  // the connection, or why the attempt failed
  // After a failed start-up, what the gateway itself said: its refusal ("TWS error 326: ..."),
  // "early eof" when it closed the connection before the start-up completed without an error,
  // or the last error it sent before such a close ("TWS error 502: ..."). Empty when the gateway
  // said nothing: a bad address, a failed resolve or TCP connection, an I/O error. Text the
  // program adds (the address, the client id) is never in it.
  std::string gateway_said;
};

}  // namespace tarnwell::ibkr_client
