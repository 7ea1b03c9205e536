// A QUIC server on ngtcp2 for the simulators: one UDP socket on loopback, one connection per
// client address, each connection a quic::Connection like the client's (so the endpoints speak
// through the same streams and datagrams).
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "quic/connection.hpp"
#include "quic/server.hpp"
#include "quic/tls.hpp"
#include "quic/udp_endpoint.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::relay_sim {

struct QuicServerConfig {
  std::string host = "127.0.0.1";   // address to bind (loopback in every test)
  std::uint16_t port = 0;           // 0: the system chooses
  std::string cert_pem;             // server certificate chain (PEM)
  std::string key_pem;              // its private key (PEM)
  std::vector<std::string> alpns;   // application protocols accepted; others are refused
  quic::TransportConfig transport;  // transport parameters and buffers
  // Announced for each connection's first id (tests forge a stateless reset with it).
  std::optional<std::array<std::uint8_t, 16>> stateless_reset_token = std::nullopt;
};

class QuicServer : public std::enable_shared_from_this<QuicServer> {
 public:
  // Called on the server's strand for every new client connection, before its handshake ends.
  using OnConnection = std::function<void(quic::Connection)>;

  static core::Result<std::shared_ptr<QuicServer>> start(core::Executor executor,
                                                         QuicServerConfig config,
                                                         OnConnection on_connection);
  QuicServer(const QuicServer&) = delete;
  QuicServer& operator=(const QuicServer&) = delete;

  boost::asio::ip::udp::endpoint local_endpoint() const { return local_; }
  std::uint16_t port() const { return local_.port(); }

  // While silent, every packet from clients is dropped unread (a relay that never answers).
  void set_silent(bool silent) { silent_ = silent; }

  // Stops reading at once, and closes the socket once every connection's I/O has stopped:
  // connections send on the shared socket from any thread (a close is written by the caller),
  // so closing it under a live one would race that send, or hand it a descriptor number the
  // system has given to another socket meanwhile. Connections end when closed, when their
  // handles go, or by their idle timeout, since nothing reaches them any more.
  void stop();

 private:
  QuicServer(core::Executor executor, QuicServerConfig config, OnConnection on_connection);
  void wait_readable();
  void on_readable(const boost::system::error_code& ec);
  void forget_finished_peers();
  void close_once_quiet();

  boost::asio::any_io_executor strand_;
  QuicServerConfig config_;
  OnConnection on_connection_;
  std::shared_ptr<const quic::TlsServerContext> tls_;
  std::shared_ptr<boost::asio::ip::udp::socket> socket_;
  boost::asio::ip::udp::endpoint local_;
  std::map<boost::asio::ip::udp::endpoint, quic::PacketPort> peers_;  // strand only
  quic::PacketReader reader_;                                         // strand only
  boost::asio::steady_timer quiet_check_;                             // strand only
  std::atomic<bool> silent_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace tarnwell::relay_sim
