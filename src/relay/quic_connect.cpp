/*
 * Turns a relay URL into a QUIC connection whose handshake has completed. connect_quic parses the
 * URL into a target. start_connect copies the target and options into ClientParams and starts the
 * client connection. The handshake is then awaited. The first failing step's error is returned as
 * the result.
 */
#include "relay/quic_connect.hpp"

#include <boost/asio/this_coro.hpp>

namespace tarnwell::quic {

namespace asio = boost::asio;
using asio::ip::udp;

core::Result<Connection> start_connect(core::Executor executor, const QuicTarget& target, const ConnectOptions& options) {
  ClientParams params;
  params.executor = std::move(executor);
  // An IPv4 socket cannot reach an IPv6 server, so the wildcard matches the server's family.
  params.local = target.address.address().is_v6() ? udp::endpoint(asio::ip::address_v6::any(), 0)
                                                  : udp::endpoint(asio::ip::address_v4::any(), 0);
  params.remote = target.address;
  params.server_name = target.server_name;
  params.alpn = options.alpn;
  params.trust = options.trust;
  params.transport = options.transport;
  return start_client_connection(params);
}

asio::awaitable<core::Result<ConnectedQuic>> connect_quic(std::string url, ConnectOptions options) {
  auto target = co_await parse_quic_url(std::move(url));
  if (!target) co_return std::move(target).error();
  auto connection = start_connect(co_await asio::this_coro::executor, *target, options);
  if (!connection) co_return std::move(connection).error();
  // On a failed handshake the error is returned and the started connection goes out of scope with
  // this frame.
  auto handshake = co_await connection->handshake();
  if (!handshake) co_return std::move(handshake).error();
  // The resolved address is returned with the connection because the URL alone does not say which
  // address was reached.
  co_return ConnectedQuic{std::move(*connection), target->address};
}

}  // namespace tarnwell::quic
