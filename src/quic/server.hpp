// The server side of a connection, for the simulators: a server reads its one socket itself and
// hands each client's packets to that client's connection.
#pragma once

#include "core/result.hpp"
#include "quic/connection.hpp"
#include "quic/tls.hpp"
#include "quic/transport_config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace tarnwell::quic {

// The socket side of a connection that does not read its own socket: the server hands each
// packet of this peer here and flushes after a batch, all on the server's strand.
class PacketPort {
 public:
  PacketPort() = default;
  void receive(std::span<const std::uint8_t> packet);
  void flush();
  // True once the connection has ended and its I/O stopped; the server then forgets it.
  bool finished() const;

 private:
  friend struct ServerConnectionMaker;
  std::shared_ptr<detail::ConnectionCore> core_;
};

struct ServerParams {
  boost::asio::any_io_executor strand;                   // the server's strand; the I/O runs there
  std::shared_ptr<boost::asio::ip::udp::socket> socket;  // the server's socket, shared
  boost::asio::ip::udp::endpoint local;                  // the server's address
  boost::asio::ip::udp::endpoint remote;                 // the client's address
  std::shared_ptr<const TlsServerContext> tls;           // certificate, key and ALPN ids
  TransportConfig transport;                             // transport parameters and buffers
  // The stateless reset token announced for the connection's first id, so that a test can forge
  // the reset a relay that lost the connection sends; none: no token is announced.
  std::optional<std::array<std::uint8_t, 16>> stateless_reset_token;
};

struct ServerConnection {
  Connection connection;
  PacketPort port;
};

// A connection for a client's first Initial packet, which is read into it at once.
core::Result<ServerConnection> accept_server_connection(const ServerParams& params,
                                                        std::span<const std::uint8_t> first_packet);

}  // namespace tarnwell::quic
