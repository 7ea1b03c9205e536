#include "relay/tunnel_client/tunnel_client.hpp"

#include "core/log.hpp"
#include "quic/client.hpp"
#include "quic/url.hpp"
#include "relay/quic_client/quic_step_failure.hpp"
#include "relay/quic_client/relay_alpn.hpp"
#include "relay/shared/url_redaction.hpp"
#include "relay/tunnel_client/tunnel_copy.hpp"
#include "relay/tunnel_client/tunnel_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace tarnwell::tunnel_client {

namespace asio = boost::asio;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
  return quic::address_text(ep.address(), ep.port());
}

// "Tunnel connection to <url>: <what>" for a step that failed on the relay's side.
core::Error tunnel_failure(const TunnelConfig& config, quic_client::QuicStep step,
                           const quic::Connection& connection, std::string_view detail) {
  return quic_client::quic_step_failure("Tunnel connection to", config.quic_url, step,
                                        connection.end_cause(), detail,
                                        config.options.transport.idle_timeout);
}

// "Tunnel connection to <url>: no answer to <the step> in <limit>" for a reply that did not come.
core::Error tunnel_unanswered(const TunnelConfig& config, quic_client::QuicStep step) {
  return quic_client::quic_step_failure("Tunnel connection to", config.quic_url, step,
                                        quic::EndCause::timed_out, {}, config.options.reply_limit);
}

// Connects and authenticates a new connection (the lock is held by the caller). Nothing is
// stored here: a failure leaves the shared connection as it was.
asio::awaitable<core::Result<quic::Connection>> connect_and_authenticate(
    const TunnelConfig& config) {
  auto target = co_await quic::parse_quic_url(config.quic_url);
  if (!target) co_return std::move(target).error();
  TW_INFO(kLogTarget, "Tunnel connecting to {} ({})", relay::strip_api_key(config.quic_url),
          quic::endpoint_text(target->address));
  // The tunnel opens its streams itself and takes none the relay opens: the relay may open no
  // bidirectional stream, whose bytes would be held for the whole connection.
  quic::TransportConfig transport = config.options.transport;
  transport.max_streams_bidi = 0;
  const quic::ConnectOptions options{std::string(quic_client::kTunnelAlpn),
                                     quic::ClientTrust{config.options.ca_file}, transport};
  auto started = quic::start_connect(co_await asio::this_coro::executor, *target, options);
  if (!started) {
    co_return tunnel_failure(config, quic_client::QuicStep::Handshake, {}, started.error().message);
  }
  quic::Connection connection = std::move(*started);
  if (auto handshake = co_await connection.handshake(); !handshake) {
    co_return tunnel_failure(config, quic_client::QuicStep::Handshake, connection,
                             handshake.error().message);
  }
  TW_INFO(kLogTarget, "Tunnel QUIC connected to {}", quic::endpoint_text(target->address));

  auto control = co_await quic_client::authenticate(
      connection, config.api_key, "Tunnel auth failed", config.options.reply_limit);
  if (!control) {
    // The relay's refusal stays in its own words, the reply whole.
    if (quic_client::auth_refused(control.error(), "Tunnel auth failed"))
      co_return std::move(control).error();
    if (quic_client::auth_unanswered(control.error()))
      co_return tunnel_unanswered(config, quic_client::QuicStep::Authentication);
    co_return tunnel_failure(config, quic_client::QuicStep::Authentication, connection,
                             control.error().message);
  }
  TW_INFO(kLogTarget, "Tunnel authenticated with {}", relay::strip_api_key(config.quic_url));
  core::spawn(co_await asio::this_coro::executor,
              tunnel_auth_stream_task(std::move(*control), connection));
  co_return connection;
}

}  // namespace

asio::awaitable<core::Result<quic::Connection>> get_shared_connection(TunnelConfig& config) {
  auto slot = co_await config.shared->lock();
  if (!slot) co_return core::Error("tunnel connection lock abandoned");
  if (*slot && !(*slot)->is_closed()) co_return **slot;
  if (*slot) TW_INFO(kLogTarget, "Tunnel QUIC connection lost, reconnecting...");
  auto made = co_await connect_and_authenticate(config);
  if (!made) co_return std::move(made).error();
  *slot = *made;  // the closed one, if any, is dropped here
  co_return std::move(*made);
}

asio::awaitable<void> tunnel_auth_stream_task(quic_client::RelayControlStream control,
                                              quic::Connection connection) {
  co_await connection.async_wait_closed(asio::as_tuple(asio::use_awaitable));
  // The connection has ended: dropping the halves now sends nothing and frees its memory.
}

asio::awaitable<core::Status> handle_tunnel_session(tcp::socket& tcp, const tcp::endpoint& peer,
                                                    TunnelConfig& config,
                                                    const TunnelFailureReport& report_now) {
  auto shared = co_await get_shared_connection(config);
  if (!shared) co_return std::move(shared).error();
  quic::Connection connection = std::move(*shared);

  auto opened = co_await connection.open_bidi();
  if (!opened) {
    co_return tunnel_failure(config, quic_client::QuicStep::OpenStream, connection,
                             opened.error().message);
  }
  quic::BidiStream stream = std::move(*opened);
  // Nothing may cross the tunnel for long (a gateway holding its start-up), which must not end
  // the connection while the relay is there.
  const quic::KeepAlive kept_alive = connection.keep_alive(config.options.keep_alive);

  const std::string request =
      service_request_line(config.service);  // named: g++ 12 and co_await temporaries
  if (auto sent = co_await stream.send.write_all(request); !sent) {
    co_return tunnel_failure(config, quic_client::QuicStep::ServiceRequest, connection,
                             sent.error().message);
  }
  auto timed =
      co_await quic_client::read_reply_line_within(stream.recv, config.options.reply_limit);
  if (!timed) co_return tunnel_unanswered(config, quic_client::QuicStep::ServiceReply);
  auto& reply = *timed;
  if (!reply) {
    co_return tunnel_failure(config, quic_client::QuicStep::ServiceReply, connection,
                             reply.error().message);
  }
  if (!reply_connected(*reply))
    co_return core::Error(fmt::format("Tunnel handshake failed: {}", *reply));
  TW_DEBUG(kLogTarget, "Tunnel established: {} -> {} (service: {})", endpoint_text(peer),
           config.quic_url, config.service);

  // A leg that the relay's side ended (a reset or stopped stream, a closed or lost connection)
  // is the tunnel's failure, told before the local connection sees its end: the local client
  // would take that end for the gateway's. One this side closed (the shutdown) is none.
  std::optional<core::Error> quic_failure;
  auto on_quic_failure = [&](const core::Error& leg) {
    if (quic_failure || connection.end_cause() == quic::EndCause::local) return;
    quic_failure =
        tunnel_failure(config, quic_client::QuicStep::TunnelStream, connection, leg.message);
    if (report_now) report_now(*quic_failure);
  };
  auto legs = co_await copy_both_ways(tcp, stream, on_quic_failure);
  TW_DEBUG(kLogTarget, "Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", endpoint_text(peer),
           leg_text(legs.tcp_to_quic), leg_text(legs.quic_to_tcp));
  if (quic_failure) co_return std::move(*quic_failure);
  co_return core::Status{};
}

asio::awaitable<void> run_tunnel_session(tcp::socket tcp, tcp::endpoint peer, TunnelConfig config) {
  // The error goes to the broker feed once, at the first moment it is known, and always before
  // the close: the local client takes the close for the gateway's answer otherwise.
  bool reported = false;
  auto report = [&](const core::Error& error) {
    if (reported) return;
    reported = true;
    if (config.options.failures) config.options.failures->report(error);
  };
  auto status = co_await handle_tunnel_session(tcp, peer, config, report);
  if (!status) {
    TW_WARN(kLogTarget, "Tunnel session from {} ended: {}", endpoint_text(peer),
            status.error().message);
    report(status.error());
  }
  error_code ignored;
  tcp.close(ignored);
}

asio::awaitable<void> run_tunnel_accept_loop(tcp::acceptor listener, TunnelConfig config,
                                             feed::ShutdownReceiver shutdown) {
  const auto ex = co_await asio::this_coro::executor;
  // A sender that is gone while the value is still false is taken as the order to stop too: the
  // signal can tell nothing more.
  auto stop_now = [&]() -> asio::awaitable<void> {
    TW_INFO(kLogTarget, "Tunnel accept loop shutting down");
    auto slot = co_await config.shared->lock();
    if (slot && *slot) {
      std::optional<quic::Connection> taken = std::move(*slot);
      slot->reset();
      taken->close(0, "shutdown");
    }
  };
  auto accepted = [&](tcp::socket socket) {
    error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    TW_DEBUG(kLogTarget, "Tunnel accepted TCP from {}", endpoint_text(peer));
    core::spawn(listener.get_executor(), run_tunnel_session(std::move(socket), peer, config));
  };

  for (;;) {
    // The signal is looked at first, so a change wins over a connection that is ready too.
    if (shutdown.has_changed()) {
      if (shutdown.value()) break;
      continue;
    }
    if (!shutdown.sender_alive()) break;

    auto [order, signal_ec, accept_ec, socket] =
        co_await make_parallel_group(
            asio::bind_executor(ex, shutdown.async_changed(asio::deferred)),
            asio::bind_executor(ex, listener.async_accept(asio::deferred)))
            .async_wait(wait_for_one(), asio::use_awaitable);
    const bool stop = signal_ec == asio::error::broken_pipe || (!signal_ec && shutdown.peek());
    if (stop) break;
    if (!accept_ec) {
      accepted(std::move(socket));  // also when the signal changed (to false) at the same moment
    } else if (accept_ec != asio::error::operation_aborted) {
      TW_WARN(kLogTarget, "Tunnel accept error: {}", accept_ec.message());
      co_return;  // the listener closes with this frame; the shared connection is left alone
    }
  }
  // Later connections are refused from here on, also while the lock is awaited.
  error_code ignored;
  listener.close(ignored);
  co_await stop_now();
}

core::Result<tcp::endpoint> start_tunnel(core::Executor executor, std::string quic_url,
                                         std::string api_key, std::string service,
                                         feed::ShutdownReceiver shutdown, TunnelOptions options) {
  tcp::acceptor listener(executor);
  error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  listener.open(loopback.protocol(), ec);
  if (!ec) listener.bind(loopback, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Error("Failed to bind tunnel listener", {ec.message()});
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) return core::Error(ec.message());
  TW_INFO(kLogTarget, "Tunnel listener bound on {}", endpoint_text(local));

  TunnelConfig config{std::move(quic_url), std::move(api_key), std::move(service),
                      std::make_shared<SharedTunnelConnection>(), std::move(options)};
  core::spawn(executor,
              run_tunnel_accept_loop(std::move(listener), std::move(config), std::move(shutdown)));
  return local;
}

}  // namespace tarnwell::tunnel_client
