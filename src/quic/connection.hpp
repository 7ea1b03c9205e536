// One QUIC connection on ngtcp2, as the application holds it: handshake, streams, datagrams and
// the end of the connection, for coroutines on any executor.
//
// The ngtcp2 connection, its TLS session and every stream buffer sit behind one mutex; the socket,
// the timer and the write passes run on the connection's own strand. Coroutines call in from their
// own strands: an operation either completes at once (posted to the caller's executor) or parks
// its handler, which the strand completes when the awaited thing arrives. Every wait supports asio
// cancellation and takes nothing when cancelled, so waits can be raced in a parallel group
// without losing a datagram, a stream or stream bytes. In a parallel group bind each of these
// operations to the awaiting coroutine's executor (asio::bind_executor): the group's
// per-operation handlers carry none, and a parked completion would otherwise run on the system
// executor, concurrently with the group's other operations.
#pragma once

#include "core/parked_handler.hpp"
#include "core/result.hpp"
#include "quic/datagram_queue.hpp"
#include "quic/errors.hpp"
#include "quic/streams.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tarnwell::quic {

using Datagram = std::vector<std::uint8_t>;

// While it lasts the connection is kept alive: after a period without a packet from the peer a
// PING goes out, so the idle timeout ends the connection only once the peer is gone (and on a
// connected socket a dead peer's "port unreachable" ends it at once). Holds of one connection
// share one period, the latest one given. A hold does not keep the connection open.
class KeepAlive {
 public:
  KeepAlive() = default;
  KeepAlive(KeepAlive&&) noexcept = default;
  KeepAlive& operator=(KeepAlive&& other) noexcept;
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;
  ~KeepAlive();

 private:
  friend class Connection;
  explicit KeepAlive(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}
  void release();
  std::shared_ptr<detail::ConnectionCore> core_;
};

// A handle to a connection; copies share it. When the last handle and the last stream half are
// gone the connection is closed (application code 0) and its socket released.
class Connection {
 public:
  Connection() = default;

  explicit operator bool() const { return owner_ != nullptr; }

  // Completes (with success) once the connection has ended: closed by either side, timed out or
  // failed. Takes nothing from the connection, so it suits a task that only keeps streams open.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_wait_closed(Token&& token = {}) {
    return initiate<boost::system::error_code>(&Connection::start_closed_wait, token);
  }

  // Completes once the handshake has finished, or with connection_lost when it failed.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_handshake(Token&& token = {}) {
    return initiate<boost::system::error_code>(&Connection::start_handshake_wait, token);
  }

  // Completes (with success) once a datagram or a unidirectional stream from the peer is queued,
  // the connection has ended, or wake_incoming_wait() was called; then take_datagrams and
  // try_accept_uni tell which. Meant for an event loop that handles what is queued in one go:
  // the connection wakes it once per batch of packets, not once per datagram.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_wait_incoming(Token&& token = {}) {
    return initiate<boost::system::error_code>(&Connection::start_incoming_wait, token);
  }

  // The next datagram from the peer.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_receive_datagram(Token&& token = {}) {
    return initiate<boost::system::error_code, Datagram>(&Connection::start_receive_datagram,
                                                         token);
  }

  // The next unidirectional stream the peer opened.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_accept_uni(Token&& token = {}) {
    return initiate<boost::system::error_code, RecvStream>(&Connection::start_accept_uni, token);
  }

  // The next bidirectional stream the peer opened.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_accept_bidi(Token&& token = {}) {
    return initiate<boost::system::error_code, BidiStream>(&Connection::start_accept_bidi, token);
  }

  // A new bidirectional stream; waits while the peer's stream limit is reached.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_open_bidi(Token&& token = {}) {
    return initiate<boost::system::error_code, BidiStream>(&Connection::start_open_bidi, token);
  }

  // A new unidirectional stream; waits while the peer's stream limit is reached.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_open_uni(Token&& token = {}) {
    return initiate<boost::system::error_code, SendStream>(&Connection::start_open_uni, token);
  }

  // Keeps the connection alive with a PING after `period` of quiet, until the hold is dropped.
  // A period of 0 keeps nothing alive.
  KeepAlive keep_alive(std::chrono::nanoseconds period);

  // Ends the event loop's current or next async_wait_incoming at once, so that it looks at a
  // source of its own (its shutdown signal); from any thread.
  void wake_incoming_wait();

  // Non-waiting forms for an event loop that checks its sources in a fixed order. Each gives what
  // its waiting form completes with, or asio::error::would_block while nothing is queued; once the
  // connection has ended and the queue is empty, connection_lost.
  std::tuple<boost::system::error_code, Datagram> try_receive_datagram();
  std::tuple<boost::system::error_code, RecvStream> try_accept_uni();
  // Every queued datagram at once, into `out` (emptied first; its memory is reused).
  boost::system::error_code take_datagrams(DatagramBatch& out);
  // A new unidirectional stream when the peer's limit allows one now; would_block while it does
  // not (or while async_open_uni calls wait for one, which go first).
  std::tuple<boost::system::error_code, SendStream> try_open_uni();

  // Queues a datagram for the peer (sent packed with others); fails when the peer takes none.
  boost::system::error_code send_datagram(Datagram datagram);
  // Queues several at once, so they go out packed together.
  boost::system::error_code send_datagrams(std::vector<Datagram> datagrams);

  // Closes with an application error code and reason; every wait and later call fails. The
  // CONNECTION_CLOSE is handed to the UDP socket before this returns, so a program that exits
  // right after still tells the peer.
  void close(std::uint64_t code, std::string_view reason);

  // True once the connection has ended (closed by either side, timed out or failed).
  bool is_closed() const;
  // Why it ended ("timed out", "closed by peer: ...", "closed locally", ...); empty while open.
  std::string close_reason() const;
  // The peer's CONNECTION_CLOSE, when it sent one.
  std::optional<PeerClose> peer_close() const;
  // Why it ended, in a form to act on; EndCause::open while it has not.
  EndCause end_cause() const;

  // Streams alive right now, in our table and in ngtcp2's, and the bytes ngtcp2 holds for the
  // connection. A stream leaves both tables once both directions are done and the application
  // has let go of it, so none of these grows with the number of streams used.
  struct StreamCounts {
    std::size_t tracked = 0;        // entries in our own stream table
    std::size_t library = 0;        // streams ngtcp2 keeps (opened minus closed)
    std::size_t library_bytes = 0;  // memory ngtcp2 holds for this connection
  };
  StreamCounts stream_counts() const;

  boost::asio::ip::udp::endpoint remote_endpoint() const;
  // The address of this side's UDP socket, as the peer sees it.
  boost::asio::ip::udp::endpoint local_endpoint() const;
  // The application protocol the handshake agreed on.
  std::string alpn() const;

  // Coroutine forms.
  boost::asio::awaitable<core::Status> handshake();
  boost::asio::awaitable<core::Result<BidiStream>> open_bidi();

 private:
  friend class detail::ConnectionCore;

  template <class... Args, class Token>
  auto initiate(void (Connection::*start)(core::ParkedHandler<Args...>,
                                          boost::asio::cancellation_slot),
                Token& token) {
    return boost::asio::async_initiate<Token, void(Args...)>(
        [this, start](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          (this->*start)(core::ParkedHandler<Args...>(std::move(handler)), slot);
        },
        token);
  }

  void start_handshake_wait(core::ParkedHandler<boost::system::error_code> handler,
                            boost::asio::cancellation_slot slot);
  void start_closed_wait(core::ParkedHandler<boost::system::error_code> handler,
                         boost::asio::cancellation_slot slot);
  void start_incoming_wait(core::ParkedHandler<boost::system::error_code> handler,
                           boost::asio::cancellation_slot slot);
  void start_receive_datagram(core::ParkedHandler<boost::system::error_code, Datagram> handler,
                              boost::asio::cancellation_slot slot);
  void start_accept_uni(core::ParkedHandler<boost::system::error_code, RecvStream> handler,
                        boost::asio::cancellation_slot slot);
  // With the connection's mutex held, each gives what the waiting form completes with now, or
  // would_block when it would have to wait.
  std::tuple<boost::system::error_code, Datagram> receive_datagram_locked();
  std::tuple<boost::system::error_code, RecvStream> accept_uni_locked();
  std::tuple<boost::system::error_code, SendStream> open_uni_locked();
  void start_accept_bidi(core::ParkedHandler<boost::system::error_code, BidiStream> handler,
                         boost::asio::cancellation_slot slot);
  void start_open_bidi(core::ParkedHandler<boost::system::error_code, BidiStream> handler,
                       boost::asio::cancellation_slot slot);
  void start_open_uni(core::ParkedHandler<boost::system::error_code, SendStream> handler,
                      boost::asio::cancellation_slot slot);

  std::shared_ptr<detail::ConnectionOwner> owner_;
  std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace tarnwell::quic
