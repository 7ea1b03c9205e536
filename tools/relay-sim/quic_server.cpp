#include "relay-sim/quic_server.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <array>
#include <cstring>
#include <set>

namespace tarnwell::relay_sim {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr std::size_t kSlot = 2048;
constexpr std::size_t kBatch = 64;
constexpr int kRounds = 16;
}  // namespace

QuicServer::QuicServer(core::Executor executor, QuicServerConfig config, OnConnection on_connection)
    : strand_(asio::make_strand(std::move(executor))), config_(std::move(config)), on_connection_(std::move(on_connection)) {}

core::Result<std::shared_ptr<QuicServer>> QuicServer::start(core::Executor executor, QuicServerConfig config,
                                                            OnConnection on_connection) {
  std::shared_ptr<QuicServer> server(new QuicServer(std::move(executor), std::move(config), std::move(on_connection)));
  auto tls = quic::TlsServerContext::create(server->config_.cert_pem, server->config_.key_pem, server->config_.alpns);
  if (!tls) return std::move(tls).error();
  server->tls_ = std::move(*tls);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(server->config_.host, ec);
  if (ec) return core::Error(fmt::format("bad bind address {}: {}", server->config_.host, ec.message()));
  auto socket = std::make_shared<udp::socket>(server->strand_);
  const udp::endpoint bind_at(address, server->config_.port);
  socket->open(bind_at.protocol(), ec);
  if (!ec) socket->bind(bind_at, ec);
  if (!ec) socket->non_blocking(true, ec);
  if (ec) return core::Error(fmt::format("cannot bind the QUIC server to {}: {}", server->config_.host, ec.message()));
  const int bytes = server->config_.transport.socket_buffer;
  ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  server->local_ = socket->local_endpoint();
  server->socket_ = std::move(socket);
  server->rx_.resize(kSlot * kBatch);
  asio::post(server->strand_, [server] { server->wait_readable(); });
  return server;
}

void QuicServer::stop() {
  if (stopped_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->socket_->close(ignored);
    self->peers_.clear();
  });
}

void QuicServer::wait_readable() {
  if (stopped_) return;
  socket_->async_wait(udp::socket::wait_read, asio::bind_executor(strand_, [self = shared_from_this()](
                                                                               const boost::system::error_code& ec) {
                        self->on_readable(ec);
                      }));
}

void QuicServer::on_readable(const boost::system::error_code& ec) {
  if (ec || stopped_) return;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> from{};
  std::set<udp::endpoint> touched;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {rx_.data() + i * kSlot, kSlot};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(socket_->native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      if (silent_ || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) continue;
      udp::endpoint peer;
      std::memcpy(peer.data(), &from[i], msgs[i].msg_hdr.msg_namelen);
      peer.resize(msgs[i].msg_hdr.msg_namelen);
      std::span<const std::uint8_t> packet(rx_.data() + static_cast<std::size_t>(i) * kSlot, msgs[i].msg_len);
      auto it = peers_.find(peer);
      if (it != peers_.end() && it->second.finished()) {
        peers_.erase(it);
        it = peers_.end();
      }
      if (it == peers_.end()) {
        quic::ServerParams params{strand_, socket_, local_, peer, tls_, config_.transport};
        auto accepted = quic::accept_server_connection(params, packet);
        if (!accepted) continue;  // not an Initial packet: nothing to answer
        it = peers_.emplace(peer, std::move(accepted->port)).first;
        if (on_connection_) on_connection_(std::move(accepted->connection));
        continue;
      }
      it->second.receive(packet);
      touched.insert(peer);
    }
    if (static_cast<std::size_t>(n) < kBatch) break;
  }
  for (const auto& peer : touched) {
    if (auto it = peers_.find(peer); it != peers_.end()) it->second.flush();
  }
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (it->second.finished()) it = peers_.erase(it);
    else ++it;
  }
  wait_readable();
}

}  // namespace tarnwell::relay_sim
