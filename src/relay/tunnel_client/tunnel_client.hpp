// The QUIC tunnel: a TCP listener on the loopback address whose every accepted connection is
// carried, as one bidirectional stream of a single shared QUIC connection, through the relay to
// a broker gateway behind it. In quic-tunnel mode the broker feed connects to this listener.
//
// The shared connection is made (connected and authenticated) by the first tunnel session that
// needs it, under an asynchronous lock, and replaced by the first session that finds it closed;
// nothing reconnects on its own. The mode run's shutdown signal ends the accept loop, which then
// closes the shared connection.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "feed/shutdown_signal.hpp"
#include "feed/tunnel_failure.hpp"
#include "quic/connection.hpp"
#include "quic/transport_config.hpp"
#include "relay/quic_client/quic_control_stream.hpp"
#include "relay/tunnel_client/tunnel_lock.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::tunnel_client {

inline constexpr std::string_view kLogTarget = "tarnwell::tunnel_client";

// The service every tunnel stream asks the relay for.
inline constexpr std::string_view kIbkrService = "ibkr";

// The one authenticated QUIC connection to the relay that every tunnel session shares, behind an
// asynchronous lock. Empty until the first session fills it; a connection that ended stays in it
// (closed) until the next session replaces it; the accept loop takes it out at shutdown.
using SharedTunnelConnection = AsyncMutex<std::optional<quic::Connection>>;

// Settings the mode run leaves at their defaults but for `failures`; tests name a CA and shorten
// the idle time.
struct TunnelOptions {
  std::optional<std::filesystem::path>
      ca_file;                      // tests only: trust this CA file instead of the process's roots
  quic::TransportConfig transport;  // transport parameters the relay expects
  // Where a session that could not reach the gateway leaves its error before it closes the local
  // connection (the broker feed reads it); none: the error is only logged.
  std::shared_ptr<feed::TunnelFailure> failures;
  // The relay's answers to the auth line and to a stream's service request must come within this.
  std::chrono::nanoseconds reply_limit = std::chrono::seconds(30);
  // While a tunnel stream is open, a PING after this long without a packet from the relay: a
  // gateway may hold its start-up (a TWS waiting for its user) with nothing crossing the tunnel.
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(10);
};

// Shared by the accept loop and copied for every tunnelled connection: a copy copies the texts
// and shares the connection.
struct TunnelConfig {
  std::string quic_url;  // the relay's tunnel endpoint, "quic://host:port"
  std::string api_key;   // sent on the authentication line; never logged
  std::string service;   // asked for on every stream ("ibkr")
  std::shared_ptr<SharedTunnelConnection> shared;  // the same one in every copy
  TunnelOptions options;                           // trust and transport of the connection
};

// Binds the listener on 127.0.0.1 with a port the system chooses, spawns the accept loop on
// `executor` (never joined) and returns the listener's address. Fails with "Failed to bind
// tunnel listener" (the system's error as its cause), or with the system's error alone when the
// bound address cannot be read.
core::Result<boost::asio::ip::tcp::endpoint> start_tunnel(core::Executor executor,
                                                          std::string quic_url, std::string api_key,
                                                          std::string service,
                                                          feed::ShutdownReceiver shutdown,
                                                          TunnelOptions options = {});

// Task body: accepts connections until the shutdown signal turns true (or its sender is gone),
// then closes the shared connection with code 0 and "shutdown"; an accept error ends it too,
// leaving the shared connection alone. Sessions are spawned on the listener's executor.
boost::asio::awaitable<void> run_tunnel_accept_loop(boost::asio::ip::tcp::acceptor listener,
                                                    TunnelConfig config,
                                                    feed::ShutdownReceiver shutdown);

// Task body, one per accepted TCP connection: handle_tunnel_session, a warn line if it failed
// (and the error left in the options' `failures`, once, before the TCP stream is closed); the
// TCP stream is closed when the task ends.
boost::asio::awaitable<void> run_tunnel_session(boost::asio::ip::tcp::socket tcp,
                                                boost::asio::ip::tcp::endpoint peer,
                                                TunnelConfig config);

// Told of a tunnel session's failure at once, while the local connection is still open.
using TunnelFailureReport = std::function<void(const core::Error&)>;

// The work of one tunnel session: the shared connection (made first when needed), a stream of
// its own, the service handshake, then both copy legs until both have ended. A leg that the
// relay's side ended makes the session fail with the tunnel's error, which `report_now` hears
// before the leg shuts the local connection's sending side.
boost::asio::awaitable<core::Status> handle_tunnel_session(
    boost::asio::ip::tcp::socket& tcp, const boost::asio::ip::tcp::endpoint& peer,
    TunnelConfig& config, const TunnelFailureReport& report_now = {});

// The shared connection for one session: the stored one while it is open, otherwise a new one,
// connected and authenticated under the lock and then stored.
boost::asio::awaitable<core::Result<quic::Connection>> get_shared_connection(TunnelConfig& config);

// Keeps an authenticated connection's control stream open, neither finished nor stopped and never
// read or written, for as long as the connection lasts; lets go of it once the connection has
// ended, so an ended connection is not kept in memory.
boost::asio::awaitable<void> tunnel_auth_stream_task(quic_client::RelayControlStream control,
                                                     quic::Connection connection);

}  // namespace tarnwell::tunnel_client
