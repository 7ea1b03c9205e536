/*
 * Serves QUIC over one UDP socket on a strand, routing each incoming datagram by its source
 * endpoint to that peer's connection port. A packet from an unknown source is offered to
 * accept_server_connection, and the new connection goes to the on_connection callback. Each
 * wake-up reads up to kRounds batches, flushes every peer that received data once, and then waits
 * for the socket again. stop cancels the wait but closes the socket only after every peer reports
 * finished, checking every kQuietCheck, so connections still closing can send through it. peers_
 * is only touched on the strand.
 */
#include "relay-sim/quic_server.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <set>

namespace tarnwell::relay_sim {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
// Bounds how long packets are received before the touched peers flush their replies.
constexpr int kRounds = 16;  // batches read per wake-up before the flushes
// How often a stopped server looks whether its last connection has stopped its I/O.
constexpr std::chrono::milliseconds kQuietCheck(5);
}  // namespace

QuicServer::QuicServer(core::Executor executor, QuicServerConfig config, OnConnection on_connection)
    : strand_(asio::make_strand(executor)),
      config_(std::move(config)),
      on_connection_(std::move(on_connection)),
      quiet_check_(strand_) {}

core::Result<std::shared_ptr<QuicServer>> QuicServer::start(core::Executor executor,
                                                            QuicServerConfig config,
                                                            OnConnection on_connection) {
  // Owned by shared_ptr because every handler captures shared_from_this to keep the server alive
  // while it is pending.
  std::shared_ptr<QuicServer> server(
      new QuicServer(std::move(executor), std::move(config), std::move(on_connection)));
  auto tls = quic::TlsServerContext::create(server->config_.cert_pem, server->config_.key_pem,
                                            server->config_.alpns);
  if (!tls) return std::move(tls).error();
  server->tls_ = std::move(*tls);
  boost::system::error_code ec;
  // make_address only parses a literal IP, so a host name fails here instead of being resolved.
  const auto address = asio::ip::make_address(server->config_.host, ec);
  if (ec)
    return core::Error(fmt::format("bad bind address {}: {}", server->config_.host, ec.message()));
  auto opened = quic::open_udp_socket(server->strand_, udp::endpoint(address, server->config_.port),
                                      server->config_.transport.socket_buffer);
  if (!opened) return std::move(opened).error();
  auto socket = std::move(*opened);
  // Records the port the system picked when the config asks for port 0.
  server->local_ = socket->local_endpoint();
  server->socket_ = std::move(socket);
  asio::post(server->strand_, [server] { server->wait_readable(); });
  return server;
}

void QuicServer::stop() {
  // The exchange makes stop idempotent: only the first call posts the shutdown.
  if (stopped_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->socket_->cancel(ignored);  // the pending wait for packets
    self->close_once_quiet();
  });
}

void QuicServer::forget_finished_peers() {
  std::erase_if(peers_, [](const auto& peer) { return peer.second.finished(); });
}

void QuicServer::close_once_quiet() {
  // A finished connection sends nothing more: its I/O stopped under its lock, and every later
  // send (a close from another thread among them) finds it stopped under the same lock.
  forget_finished_peers();
  // The socket is closed only once no connection that could still send through it remains.
  if (peers_.empty()) {
    boost::system::error_code ignored;
    socket_->close(ignored);
    return;
  }
  quiet_check_.expires_after(kQuietCheck);
  quiet_check_.async_wait(asio::bind_executor(
      strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
        // A timer error, cancellation included, ends the rechecking.
        if (!ec) self->close_once_quiet();
      }));
}

void QuicServer::wait_readable() {
  if (stopped_) return;
  socket_->async_wait(udp::socket::wait_read,
                      asio::bind_executor(strand_, [self = shared_from_this()](
                                                       const boost::system::error_code& ec) {
                        self->on_readable(ec);
                      }));
}

void QuicServer::on_readable(const boost::system::error_code& ec) {
  // The cancellation from stop arrives here as an error and ends reading without re-arming the
  // wait.
  if (ec || stopped_) return;
  std::set<udp::endpoint> touched;
  for (int round = 0; round < kRounds; ++round) {
    // A failed read takes nothing: the shared socket stays, and the next wake-up reads again.
    (void)reader_.read(socket_->native_handle());
    const std::size_t n = reader_.count();
    for (std::size_t i = 0; i < n; ++i) {
      // While silent, every packet is dropped, new connections' first packets included; truncated
      // packets are dropped always.
      if (silent_ || reader_.truncated(i)) continue;
      const udp::endpoint peer = reader_.source(i);
      const auto packet = reader_.packet(i);
      auto it = peers_.find(peer);
      // A finished connection at the same endpoint is replaced, so a new client reusing the port
      // is accepted afresh.
      if (it != peers_.end() && it->second.finished()) {
        peers_.erase(it);
        it = peers_.end();
      }
      if (it == peers_.end()) {
        quic::ServerParams params{
            strand_, socket_, local_, peer, tls_, config_.transport, config_.stateless_reset_token};
        auto accepted = quic::accept_server_connection(params, packet);
        if (!accepted) continue;  // not an Initial packet: nothing to answer
        it = peers_.emplace(peer, std::move(accepted->port)).first;
        // The first packet is consumed by the accept, so the new peer is not added to those
        // flushed below.
        if (on_connection_) on_connection_(std::move(accepted->connection));
        continue;
      }
      it->second.receive(packet);
      touched.insert(peer);
    }
    // A batch shorter than the reader's capacity means the socket is drained for now.
    if (n < quic::PacketReader::kBatch) break;
  }
  for (const auto& peer : touched) {
    if (auto it = peers_.find(peer); it != peers_.end()) it->second.flush();
  }
  forget_finished_peers();
  wait_readable();
}

}  // namespace tarnwell::relay_sim
