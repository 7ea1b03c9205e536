/*
 * Opens a client QUIC connection. start_connect builds a ConnectionCore on its own strand and
 * gives it a UDP socket connected to the server, a TLS session and an ngtcp2 client connection; it
 * then starts reading and schedules a flush before returning a Connection. connect_quic runs URL
 * parsing, start_connect and the awaited handshake in that order, and returns the first error it
 * meets.
 */
#include "quic/client.hpp"

#include "core/strand.hpp"

#include "quic/connection_core.hpp"
#include "quic/transport_params.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>

namespace tarnwell::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using detail::ConnectionCore;

core::Result<Connection> start_connect(const asio::any_io_executor& executor,
                                       const QuicTarget& target, const ConnectOptions& options) {
  // Each later step stores into this one core, and the ngtcp2 connection is created with the core
  // as its user data.
  auto core = std::make_shared<ConnectionCore>(core::make_task_strand(executor), options.transport);
  core::enrol_parked_sweep(core->strand, core);
  // An IPv4 socket cannot reach an IPv6 server, so the wildcard matches the server's family.
  const udp::endpoint local = target.address.address().is_v6()
                                  ? udp::endpoint(asio::ip::address_v6::any(), 0)
                                  : udp::endpoint(asio::ip::address_v4::any(), 0);
  auto socket = open_udp_socket(core->strand, local, options.transport.socket_buffer);
  if (!socket) return std::move(socket).error();
  core->socket = std::move(*socket);
  core->owns_socket = true;
  // Connected, the socket takes packets from the server's address only: the kernel drops any
  // other sender's, and an ICMP "port unreachable" comes back as ECONNREFUSED.
  boost::system::error_code ec;
  core->socket->connect(target.address, ec);
  if (ec) {
    return core::Error(fmt::format("cannot connect the UDP socket to {}: {}",
                                   endpoint_text(target.address), ec.message()));
  }
  // The address is read back only after connect, because the kernel picks the ephemeral port at
  // bind and the source address at connect; both ends together form the path given to ngtcp2.
  const udp::endpoint bound = core->socket->local_endpoint(ec);
  if (ec) return core::Error(fmt::format("cannot read the UDP socket's address: {}", ec.message()));
  core->set_path(bound, target.address);

  // conn_ref is set before the TLS session is made because the session receives its address, and
  // get_conn turns it back into this core's ngtcp2 connection.
  core->conn_ref = {&ConnectionCore::get_conn, core.get()};
  auto tls = make_client_tls(target.server_name, options.alpn, options.trust, &core->conn_ref);
  if (!tls) return std::move(tls).error();
  core->tls = std::move(*tls);

  // QUIC requires a client's first destination id to be unpredictable and at least 8 bytes long;
  // both ids here are filled from GnuTLS's random generator.
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  dcid.datalen = 18;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  scid.datalen = 17;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_settings settings;
  fill_settings(options.transport, now_ts(), settings);
  ngtcp2_transport_params params;
  fill_transport_params(options.transport, params);
  ngtcp2_callbacks callbacks;
  ConnectionCore::fill_callbacks(callbacks, false);
  // Settings take the current timestamp as the connection's start time, and the core pointer
  // passed last is the user data that the callbacks receive.
  const int rv =
      ngtcp2_conn_client_new(&core->conn, &dcid, &scid, &core->path, NGTCP2_PROTO_VER_V1,
                             &callbacks, &settings, &params, core->memory.mem(), core.get());
  if (rv != 0)
    return core::Error(fmt::format("ngtcp2_conn_client_new failed: {}", ngtcp2_strerror(rv)));
  // ngtcp2 drives the TLS handshake through this GnuTLS session.
  ngtcp2_conn_set_tls_native_handle(core->conn, core->tls.get());

  Connection c = ConnectionCore::make_connection(core);
  // Reading and the first flush start under the core's mutex, which every *_locked method expects
  // to be held. From here the handshake can proceed without the caller awaiting anything.
  std::lock_guard lock(core->mutex);
  core->start_wait_read_locked();
  core->schedule_flush_locked();
  return c;
}

// The handshake's error text is the connection's close reason; see Connection::handshake.
asio::awaitable<core::Result<ConnectedQuic>> connect_quic(std::string url, ConnectOptions options) {
  auto target = co_await parse_quic_url(std::move(url));
  if (!target) co_return std::move(target).error();
  auto connection = start_connect(co_await asio::this_coro::executor, *target, options);
  if (!connection) co_return std::move(connection).error();
  auto handshake = co_await connection->handshake();
  if (!handshake) co_return std::move(handshake).error();
  co_return ConnectedQuic{std::move(*connection), target->address};
}

}  // namespace tarnwell::quic
