/*
 * Implements the Connection handle over a shared ConnectionCore, and the KeepAlive hold. Each
 * operation takes the core's mutex, then either completes its handler at once or parks it in one
 * of the core's waiter lists, which is completed later from the core's side. The try_* forms share
 * *_locked helpers with the start_* forms and return would_block exactly where the start_* form
 * would park. A set terminal text marks the end of the connection and holds its reason. A handle
 * without a core acts as a connection that is already lost, or closed for the closed and incoming
 * waits.
 */
#include "quic/connection.hpp"

#include "quic/connection_core.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>

#include <utility>

namespace tarnwell::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using detail::ConnectionCore;

// The handshake_done check comes before the terminal check, so a connection that completed its
// handshake and then closed still reports success to a late waiter.
void Connection::start_handshake_wait(core::ParkedHandler<error_code> handler,
                                      asio::cancellation_slot slot) {
  if (!core_) return handler.complete(connection_lost_error());
  std::lock_guard lock(core_->mutex);
  if (core_->handshake_done) return handler.complete({});
  if (core_->terminal) return handler.complete(connection_lost_error());
  detail::park(*core_, &ConnectionCore::handshake_waiters, std::move(handler), slot);
}

void Connection::start_closed_wait(core::ParkedHandler<error_code> handler,
                                   asio::cancellation_slot slot) {
  if (!core_) return handler.complete({});
  std::lock_guard lock(core_->mutex);
  if (core_->terminal) return handler.complete({});
  detail::park(*core_, &ConnectionCore::closed_waiters, std::move(handler), slot);
}

// Completes without handing anything over, so the caller must look again. std::exchange consumes a
// stored wake-up, which lets one wake release only one wait.
void Connection::start_incoming_wait(core::ParkedHandler<error_code> handler,
                                     asio::cancellation_slot slot) {
  if (!core_) return handler.complete({});
  std::lock_guard lock(core_->mutex);
  if (!core_->datagrams.empty() || !core_->incoming_uni.empty() || core_->terminal ||
      std::exchange(core_->incoming_woken, false)) {
    return handler.complete({});
  }
  detail::park(*core_, &ConnectionCore::incoming_waiters, std::move(handler), slot);
}

// Each call adds a hold and sets the period, so with two holds the most recent period applies. A
// period of zero or less sets nothing and returns an empty KeepAlive, which releases nothing.
KeepAlive Connection::keep_alive(std::chrono::nanoseconds period) {
  if (!core_ || period <= std::chrono::nanoseconds::zero()) return {};
  std::lock_guard lock(core_->mutex);
  ++core_->keep_alive_holds;
  core_->set_keep_alive_locked(static_cast<ngtcp2_duration>(period.count()));
  return KeepAlive(core_);
}

// The old hold is released before the new one is taken over, which keeps keep_alive_holds equal to
// the number of live holds. Self-move does nothing.
KeepAlive& KeepAlive::operator=(KeepAlive&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

KeepAlive::~KeepAlive() { release(); }

void KeepAlive::release() {
  if (!core_) return;
  // Moving core_ out first makes a second release a no-op, so the destructor after a move-from
  // does not decrement twice.
  const std::shared_ptr<detail::ConnectionCore> core = std::move(core_);
  std::lock_guard lock(core->mutex);
  // When the last hold goes, the period becomes UINT64_MAX.
  if (--core->keep_alive_holds == 0) core->set_keep_alive_locked(UINT64_MAX);
}

void Connection::wake_incoming_wait() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  // A loop between its checks and its wait finds the wake-up when it comes to wait.
  if (core_->incoming_waiters.empty()) core_->incoming_woken = true;
  else detail::complete_all(core_->incoming_waiters, error_code{});
}

// receive_datagram_locked reads the queue before it checks terminal, so datagrams that arrived
// before the close are still delivered one by one before the loss is reported.
void Connection::start_receive_datagram(core::ParkedHandler<error_code, Datagram> handler,
                                        asio::cancellation_slot slot) {
  if (!core_) return handler.complete(connection_lost_error(), Datagram{});
  std::lock_guard lock(core_->mutex);
  auto [ec, d] = receive_datagram_locked();
  if (ec != asio::error::would_block) return handler.complete(ec, std::move(d));
  detail::park(*core_, &ConnectionCore::datagram_waiters, std::move(handler), slot);
}

std::tuple<error_code, Datagram> Connection::try_receive_datagram() {
  if (!core_) return {connection_lost_error(), Datagram{}};
  std::lock_guard lock(core_->mutex);
  return receive_datagram_locked();
}

std::tuple<error_code, Datagram> Connection::receive_datagram_locked() {
  if (auto d = core_->datagrams.take_one()) return {error_code{}, std::move(*d)};
  if (core_->terminal) return {connection_lost_error(), Datagram{}};
  return {asio::error::would_block, Datagram{}};
}

// out is cleared first, so any error leaves the caller with an empty batch. All queued datagrams
// move in one step under a single lock.
error_code Connection::take_datagrams(DatagramBatch& out) {
  out.clear();
  if (!core_) return connection_lost_error();
  std::lock_guard lock(core_->mutex);
  if (!core_->datagrams.empty()) {
    core_->datagrams.take_all(out);
    return {};
  }
  if (core_->terminal) return connection_lost_error();
  return asio::error::would_block;
}

void Connection::start_accept_uni(core::ParkedHandler<error_code, RecvStream> handler,
                                  asio::cancellation_slot slot) {
  if (!core_) return handler.complete(connection_lost_error(), RecvStream{});
  std::lock_guard lock(core_->mutex);
  auto [ec, s] = accept_uni_locked();
  if (ec != asio::error::would_block) return handler.complete(ec, std::move(s));
  detail::park(*core_, &ConnectionCore::uni_waiters, std::move(handler), slot);
}

std::tuple<error_code, RecvStream> Connection::try_accept_uni() {
  if (!core_) return {connection_lost_error(), RecvStream{}};
  std::lock_guard lock(core_->mutex);
  return accept_uni_locked();
}

// Like datagrams, streams that were already accepted stay available after the connection ends,
// until the queue is empty.
std::tuple<error_code, RecvStream> Connection::accept_uni_locked() {
  if (!core_->incoming_uni.empty()) {
    auto s = std::move(core_->incoming_uni.front());
    core_->incoming_uni.pop_front();
    return {error_code{}, ConnectionCore::make_recv(owner_, std::move(s))};
  }
  if (core_->terminal) return {connection_lost_error(), RecvStream{}};
  return {asio::error::would_block, RecvStream{}};
}

// Same order as for uni streams: a queued stream first, then loss, then park. Both halves of the
// stream share the same stream state.
void Connection::start_accept_bidi(core::ParkedHandler<error_code, BidiStream> handler,
                                   asio::cancellation_slot slot) {
  if (!core_) return handler.complete(connection_lost_error(), BidiStream{});
  std::lock_guard lock(core_->mutex);
  if (!core_->incoming_bidi.empty()) {
    auto s = std::move(core_->incoming_bidi.front());
    core_->incoming_bidi.pop_front();
    return handler.complete(
        {}, BidiStream{ConnectionCore::make_send(owner_, s), ConnectionCore::make_recv(owner_, s)});
  }
  if (core_->terminal) return handler.complete(connection_lost_error(), BidiStream{});
  detail::park(*core_, &ConnectionCore::bidi_waiters, std::move(handler), slot);
}

// A new stream is opened only when no caller is already waiting, so waiters keep their order.
// NGTCP2_ERR_STREAM_ID_BLOCKED means the peer's stream limit is used up, so the caller parks. Any
// other failure is reported as a lost connection.
void Connection::start_open_bidi(core::ParkedHandler<error_code, BidiStream> handler,
                                 asio::cancellation_slot slot) {
  if (!core_) return handler.complete(connection_lost_error(), BidiStream{});
  std::lock_guard lock(core_->mutex);
  if (core_->terminal) return handler.complete(connection_lost_error(), BidiStream{});
  if (core_->open_bidi_waiters.empty()) {
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(core_->conn, &id, nullptr);
    if (rv == 0) {
      auto s = core_->new_stream(id, false);
      return handler.complete({}, BidiStream{ConnectionCore::make_send(owner_, s),
                                             ConnectionCore::make_recv(owner_, s)});
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      return handler.complete(connection_lost_error(), BidiStream{});
  }
  detail::park(*core_, &ConnectionCore::open_bidi_waiters, std::move(handler), slot);
}

void Connection::start_open_uni(core::ParkedHandler<error_code, SendStream> handler,
                                asio::cancellation_slot slot) {
  if (!core_) return handler.complete(connection_lost_error(), SendStream{});
  std::lock_guard lock(core_->mutex);
  auto [ec, s] = open_uni_locked();
  if (ec != asio::error::would_block) return handler.complete(ec, std::move(s));
  detail::park(*core_, &ConnectionCore::open_uni_waiters, std::move(handler), slot);
}

std::tuple<error_code, SendStream> Connection::try_open_uni() {
  if (!core_) return {connection_lost_error(), SendStream{}};
  std::lock_guard lock(core_->mutex);
  return open_uni_locked();
}

std::tuple<error_code, SendStream> Connection::open_uni_locked() {
  if (core_->terminal) return {connection_lost_error(), SendStream{}};
  // Earlier callers waiting for a slot go first.
  if (!core_->open_uni_waiters.empty()) return {asio::error::would_block, SendStream{}};
  std::int64_t id = -1;
  const int rv = ngtcp2_conn_open_uni_stream(core_->conn, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return {asio::error::would_block, SendStream{}};
  if (rv != 0) return {connection_lost_error(), SendStream{}};
  return {error_code{}, ConnectionCore::make_send(owner_, core_->new_stream(id, false))};
}

// Each datagram is checked on its own: one that does not fit is dropped, the rest are queued, and
// the error of the last refusal is returned. Example: three datagrams with the second too large
// gives the first and third queued and that error returned. A flush is scheduled even when every
// datagram was refused.
error_code Connection::send_datagrams(std::vector<Datagram> datagrams) {
  if (!core_) return connection_lost_error();
  std::lock_guard lock(core_->mutex);
  if (core_->terminal) return connection_lost_error();
  error_code refused;
  for (auto& d : datagrams) {
    if (auto ec = core_->datagram_fits_locked(d.size()); ec) {
      refused = ec;
      continue;
    }
    core_->out_datagrams.push_back(std::move(d));
  }
  core_->schedule_flush_locked();
  return refused;
}

error_code Connection::send_datagram(Datagram datagram) {
  std::vector<Datagram> one;
  one.push_back(std::move(datagram));
  return send_datagrams(std::move(one));
}

// Does nothing without a core. close_now is called without the mutex taken here.
void Connection::close(std::uint64_t code, std::string_view reason) {
  if (core_) core_->close_now(code, std::string(reason));
}

bool Connection::is_closed() const {
  if (!core_) return true;
  std::lock_guard lock(core_->mutex);
  return core_->terminal.has_value();
}

// Empty while the connection is open, and "no connection" without a core.
std::string Connection::close_reason() const {
  if (!core_) return "no connection";
  std::lock_guard lock(core_->mutex);
  return core_->terminal.value_or(std::string());
}

std::optional<PeerClose> Connection::peer_close() const {
  if (!core_) return std::nullopt;
  std::lock_guard lock(core_->mutex);
  return core_->peer_close;
}

// Without a core the cause reads as local.
EndCause Connection::end_cause() const {
  if (!core_) return EndCause::local;
  std::lock_guard lock(core_->mutex);
  return core_->end_cause;
}

// In order: stream entries held by the core, the library_streams count, and the bytes counted by
// the core's memory allocator.
Connection::StreamCounts Connection::stream_counts() const {
  if (!core_) return {};
  std::lock_guard lock(core_->mutex);
  return {core_->streams.size(), core_->library_streams, core_->memory.bytes()};
}

// Without a core, a default endpoint.
udp::endpoint Connection::remote_endpoint() const {
  return core_ ? core_->remote_ep : udp::endpoint{};
}

udp::endpoint Connection::local_endpoint() const {
  return core_ ? core_->local_ep : udp::endpoint{};
}

std::string Connection::alpn() const {
  if (!core_) return {};
  std::lock_guard lock(core_->mutex);
  return core_->tls.selected_alpn();
}

// A failed handshake reports the close reason text rather than the error code's own message.
asio::awaitable<core::Status> Connection::handshake() {
  auto [ec] = co_await async_handshake(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return core::Error(close_reason());
  co_return core::Status{};
}

// A lost connection reports the close reason; other errors, such as a cancellation, report their
// own message.
asio::awaitable<core::Result<BidiStream>> Connection::open_bidi() {
  auto [ec, stream] = co_await async_open_bidi(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return core::Error(ec == connection_lost_error() ? close_reason() : ec.message());
  co_return std::move(stream);
}

}  // namespace tarnwell::quic
