/*
 * Creates the server half of a connection from a client's first Initial packet and returns two
 * handles on one shared core: a Connection for the application and a PacketPort for the server's
 * socket loop. After that, the server calls receive for each of this client's packets and flush
 * after a batch. It drops the port once finished reports true. Each port call takes the core's
 * mutex.
 */
#include "quic/server.hpp"

#include "quic/connection_core.hpp"
#include "quic/transport_params.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gnutls/crypto.h>

namespace tarnwell::quic {

using detail::ConnectionCore;

struct ServerConnectionMaker {
  static PacketPort port(std::shared_ptr<ConnectionCore> core) {
    PacketPort p;
    p.core_ = std::move(core);
    return p;
  }
};

void PacketPort::receive(std::span<const std::uint8_t> packet) {
  // A default-constructed port has no core, so it drops packets and counts as finished.
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  // Packets that arrive after the connection's I/O stopped are dropped.
  if (core_->io_stopped) return;
  core_->read_packet_locked(packet.data(), packet.size());
}

void PacketPort::flush() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  core_->notify_incoming_locked();
  core_->drive_locked();
}

bool PacketPort::finished() const {
  if (!core_) return true;
  std::lock_guard lock(core_->mutex);
  return core_->io_stopped;
}

core::Result<ServerConnection> accept_server_connection(
    const ServerParams& p, std::span<const std::uint8_t> first_packet) {
  ngtcp2_pkt_hd hd;
  // ngtcp2_accept parses the header into hd and rejects a packet that cannot open a connection,
  // before any state is built.
  if (ngtcp2_accept(&hd, first_packet.data(), first_packet.size()) != 0) {
    return core::Error("not the first packet of a connection");
  }
  auto core = std::make_shared<ConnectionCore>(p.strand, p.transport);
  core::enrol_parked_sweep(core->strand, core);
  core->socket = p.socket;
  // The socket is the server's, shared with its other clients' connections, so this core is marked
  // as not owning it.
  core->owns_socket = false;
  core->set_path(p.local, p.remote);
  core->conn_ref = {&ConnectionCore::get_conn, core.get()};
  auto tls = p.tls->make_session(&core->conn_ref);
  if (!tls) return std::move(tls).error();
  core->tls = std::move(*tls);

  ngtcp2_cid scid;
  scid.datalen = 18;
  // The server picks its own connection id as 18 random bytes; the client's id comes from the
  // header.
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_settings settings;
  fill_settings(p.transport, now_ts(), settings);
  settings.token = hd.token;  // copied by ngtcp2_conn_server_new
  settings.tokenlen = hd.tokenlen;
  ngtcp2_transport_params params;
  fill_transport_params(p.transport, params);
  // The client's first destination id is echoed back as original_dcid.
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;
  if (p.stateless_reset_token) {
    std::copy(p.stateless_reset_token->begin(), p.stateless_reset_token->end(),
              params.stateless_reset_token);
    params.stateless_reset_token_present = 1;
  }
  ngtcp2_callbacks callbacks;
  ConnectionCore::fill_callbacks(callbacks, true);
  const int rv =
      ngtcp2_conn_server_new(&core->conn, &hd.scid, &scid, &core->path, hd.version, &callbacks,
                             &settings, &params, core->memory.mem(), core.get());
  if (rv != 0)
    return core::Error(fmt::format("ngtcp2_conn_server_new failed: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(core->conn, core->tls.get());

  ServerConnection out{ConnectionCore::make_connection(core), ServerConnectionMaker::port(core)};
  // The first packet goes in only after both handles exist, under the core's mutex, and the core
  // is then driven once, as flush() does.
  std::lock_guard lock(core->mutex);
  core->read_packet_locked(first_packet.data(), first_packet.size());
  core->drive_locked();
  return out;
}

}  // namespace tarnwell::quic
