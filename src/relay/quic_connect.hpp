// The connect steps shared by the relay client and the tunnel: URL, TLS and QUIC configuration,
// a fresh client endpoint, the connection started, the handshake.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "relay/quic_connection.hpp"
#include "relay/quic_tls.hpp"
#include "relay/quic_url.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tarnwell::quic {

inline constexpr std::string_view kRelayAlpn = "sablecrest-l2";
inline constexpr std::string_view kTunnelAlpn = "sablecrest-tunnel";

// What a connection attempt needs besides the URL.
struct ConnectOptions {
  std::string alpn;           // the one application protocol offered
  ClientTrust trust;          // the trusted roots (a CA file in tests only)
  TransportConfig transport;  // the transport defaults the relay expects
};

// Builds the TLS configuration, creates the endpoint on an ephemeral UDP port ("0.0.0.0:0";
// "[::]:0" when the server's address is IPv6) and starts the connection to the target. The
// handshake goes on in the background: await Connection::async_handshake.
core::Result<Connection> start_connect(core::Executor executor, const QuicTarget& target, const ConnectOptions& options);

struct ConnectedQuic {
  Connection connection;
  boost::asio::ip::udp::endpoint address;  // the resolved address it connected to
};

// All connect steps, the handshake awaited without a race.
boost::asio::awaitable<core::Result<ConnectedQuic>> connect_quic(std::string url, ConnectOptions options);

}  // namespace tarnwell::quic
