// Connecting as a client: a fresh UDP endpoint on an ephemeral port, the TLS configuration and
// the connection started towards the server; then, awaited, the handshake.
#pragma once

#include "core/result.hpp"
#include "quic/client_trust.hpp"
#include "quic/connection.hpp"
#include "quic/transport_config.hpp"
#include "quic/url.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>

namespace tarnwell::quic {

// What a connection attempt needs besides the server's address.
struct ConnectOptions {
  std::string alpn;           // the one application protocol offered
  ClientTrust trust;          // the trusted roots (a CA file in tests only)
  TransportConfig transport;  // the transport defaults the relay expects
};

// Builds the TLS configuration, creates the endpoint on an ephemeral UDP port ("0.0.0.0:0";
// "[::]:0" when the server's address is IPv6), connected to the server's address so that no other
// sender's packets reach the connection, and starts the connection to the target; the
// connection's strand is made on `executor`. The handshake goes on in the background: await
// Connection::async_handshake for its end.
core::Result<Connection> start_connect(const boost::asio::any_io_executor& executor,
                                       const QuicTarget& target, const ConnectOptions& options);

struct ConnectedQuic {
  Connection connection;
  boost::asio::ip::udp::endpoint address;  // the resolved address it connected to
};

// The URL, then start_connect on the calling coroutine's executor, then the handshake awaited.
boost::asio::awaitable<core::Result<ConnectedQuic>> connect_quic(std::string url,
                                                                 ConnectOptions options);

}  // namespace tarnwell::quic
