// The relay's QUIC tunnel endpoint for the tests, the benchmarks and the relay-sim program: it
// checks the authentication line, then bridges every bidirectional stream that asks for the
// service "ibkr" to a gateway over TCP (the in-process gateway simulator or any TCP address),
// with faults on demand: a refused authentication, a refused or unanswered service, reset
// streams, closed connections and a relay that stops answering.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "quic/connection.hpp"
#include "relay-sim/quic_server.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::relay_sim {

struct TunnelRelaySimOptions {
  std::string cert_pem;            // the server certificate (from sim::make_test_pki)
  std::string key_pem;             // its key
  std::string api_key;             // the key an auth line must carry; empty: any key is taken
  std::string gateway;             // "host:port" that "ibkr" streams are bridged to
  std::string host = "127.0.0.1";  // address to bind
  std::uint16_t port = 0;          // 0: the system chooses
  quic::TransportConfig
      transport;  // transport parameters (a short idle timeout makes an idle relay)
};

class TunnelRelaySim {
 public:
  static core::Result<std::unique_ptr<TunnelRelaySim>> start(core::Executor executor,
                                                             TunnelRelaySimOptions options);
  ~TunnelRelaySim();
  TunnelRelaySim(const TunnelRelaySim&) = delete;
  TunnelRelaySim& operator=(const TunnelRelaySim&) = delete;

  std::uint16_t port() const { return server_->port(); }
  // "quic://127.0.0.1:<port>".
  std::string url() const;

  // Where later "ibkr" streams are bridged to ("host:port").
  void set_gateway(std::string host_port);

  // Faults. An auth reply set here answers every later auth line, whatever its key (one without
  // "ok" in quotes refuses). A service reply set here answers every later service request instead
  // of bridging it, and the stream is then finished.
  void set_auth_reply(std::optional<std::string> reply);
  void set_service_reply(std::optional<std::string> reply);
  // While set, later auth lines get no answer at all, and the connection is kept alive with
  // pings (a relay that hangs after the handshake without going quiet).
  void set_auth_unanswered(bool unanswered);
  // While set, later service requests get no answer at all: the stream stays open, unanswered
  // (a relay that takes the key and then hangs).
  void set_service_unanswered(bool unanswered);
  // While silent the endpoint reads nothing and answers nothing.
  void set_silent(bool silent) { server_->set_silent(silent); }
  // Resets the relay's sending side of every bridged stream with this code.
  void reset_tunnel_streams(std::uint64_t code);
  // Closes every open connection with an application error code and reason.
  void close_connections(std::uint64_t code, const std::string& reason);

  // Connections whose handshake completed, ever.
  std::size_t handshakes() const;
  // Connections whose auth line was accepted, ever.
  std::size_t authentications() const;
  // Every auth line and every service request line received, in arrival order.
  std::vector<std::string> auth_lines() const;
  std::vector<std::string> service_lines() const;
  // Streams bridged to the gateway: ever, and right now.
  std::size_t bridges_made() const;
  std::size_t bridges_open() const;
  // How clients closed their connections (CONNECTION_CLOSE frames received), in order.
  std::vector<quic::PeerClose> client_closes() const;
  // Live streams of the open connections, summed (see quic::Connection::stream_counts).
  quic::Connection::StreamCounts stream_counts() const;

  // Polls `done` every few milliseconds until it holds or the time is up.
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  struct State;  // internal: shared with the connection and bridge tasks, which may outlive this
                 // object

 private:
  TunnelRelaySim() = default;

  std::shared_ptr<State> state_;
  std::shared_ptr<QuicServer> server_;
};

}  // namespace tarnwell::relay_sim
