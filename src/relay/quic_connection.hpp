// One QUIC connection on ngtcp2, driven by asio, for coroutines on any executor.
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
//
// Stream data handed to ngtcp2 is never copied by it: the bytes of a write stay in the stream's
// send buffer until the peer acknowledges them. Received stream data is credited back to the
// peer (stream and connection flow control) as the application consumes it.
#pragma once

#include "core/parked_handler.hpp"
#include "core/result.hpp"
#include "relay/quic_tls.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnwell::quic {

namespace detail {
class ConnectionCore;
struct StreamState;
struct ConnectionOwner;
}  // namespace detail

// Completion codes of the transport's own failures (end of stream is asio::error::eof).
enum class Errc {
  connection_lost = 1,  // the connection ended; Connection::close_reason() says why
  stream_reset,         // the peer reset the stream (RESET_STREAM)
  stream_stopped,       // the peer asked us to stop sending (STOP_SENDING)
  datagrams_unsupported,  // the peer accepts no datagrams, or the datagram is too large for it
};
const boost::system::error_category& quic_category();
boost::system::error_code make_error_code(Errc e);

// The transport parameters and buffers of a connection. The defaults are the ones the relay
// expects of its clients; both sides use them.
struct TransportConfig {
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);  // no packet for this long ends the connection; also bounds the handshake
  std::uint64_t max_streams_bidi = 100;          // bidirectional streams the peer may have open at once
  std::uint64_t max_streams_uni = 100;           // unidirectional streams the peer may have open at once
  std::uint64_t stream_window = 1'250'000;       // bytes the peer may send ahead on one stream
  std::uint64_t connection_window = 15'000'000;  // bytes the peer may send ahead on all streams together
  std::size_t datagram_receive_buffer = 1'250'000;  // received datagrams held for the application; the oldest go first
  std::uint64_t max_datagram_frame_size = 65535;    // largest DATAGRAM frame accepted (0 would refuse datagrams)
  std::size_t send_buffer = 1 << 20;             // written, unacknowledged bytes of a stream before a write waits
  int socket_buffer = 4 << 20;                   // requested SO_RCVBUF / SO_SNDBUF of the UDP socket
};

// How the peer closed the connection (CONNECTION_CLOSE received).
struct PeerClose {
  bool application = false;  // an application close (false: a transport error)
  std::uint64_t code = 0;
  std::string reason;
};

using Datagram = std::vector<std::uint8_t>;

class Connection;

// The sending half of a stream. Dropping it finishes the stream (like finish()) unless it was
// finished already or the connection has ended.
class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& other) noexcept;
  ~SendStream();

  explicit operator bool() const { return state_ != nullptr; }
  std::int64_t id() const;

  // Queues the bytes (copied once into the stream's send buffer, where they stay until acked)
  // and completes when the buffer holds less than the configured limit. Fails with
  // stream_stopped or connection_lost.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_write(boost::asio::const_buffer data, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, boost::asio::const_buffer d) {
          boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
          start_write(d, core::ParkedHandler<boost::system::error_code>(std::move(handler)), slot);
        },
        token, data);
  }

  // Coroutine form: success, or the failure's text.
  boost::asio::awaitable<core::Status> write_all(std::span<const std::uint8_t> data);
  boost::asio::awaitable<core::Status> write_all(std::string_view data);

  // Sends the end of the stream after the queued bytes.
  core::Status finish();

  // Abandons the stream: unsent bytes are dropped and the peer sees a reset with this code.
  void reset(std::uint64_t code);

 private:
  friend class detail::ConnectionCore;
  void start_write(boost::asio::const_buffer data, core::ParkedHandler<boost::system::error_code> handler,
                   boost::asio::cancellation_slot slot);
  void release();
  std::shared_ptr<detail::ConnectionOwner> owner_;
  std::shared_ptr<detail::StreamState> state_;
};

// What a non-waiting read found.
struct ReadSome {
  boost::system::error_code ec;  // eof at the end of the stream, stream_reset, connection_lost
  std::size_t bytes = 0;
  bool would_wait = false;       // nothing buffered yet
};

// Why a stream read did not deliver what was asked for.
struct StreamReadError {
  enum class Kind { Finished, Reset, ConnectionLost } kind = Kind::Finished;
  std::string text;  // "stream finished early", "stream reset by peer: error code 3", "connection lost: ..."
};

// The receiving half of a stream. Dropping it before the end asks the peer to stop sending and
// gives the unread bytes' flow-control credit back to the connection.
class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& other) noexcept;
  ~RecvStream();

  explicit operator bool() const { return state_ != nullptr; }
  std::int64_t id() const;

  // Completes with at least one byte, or eof / stream_reset / connection_lost. A cancelled read
  // takes no bytes.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_read_some(boost::asio::mutable_buffer buffer, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) {
          boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
          start_read(b, core::ParkedHandler<boost::system::error_code, std::size_t>(std::move(handler)), slot);
        },
        token, buffer);
  }

  // Takes what is buffered without waiting.
  ReadSome try_read_some(boost::asio::mutable_buffer buffer);

  // Reads exactly `out.size()` bytes; the three endings are told apart.
  boost::asio::awaitable<std::optional<StreamReadError>> read_exact(std::span<std::uint8_t> out);

  // The error text of a failed read, in the words of StreamReadError.
  StreamReadError describe(const boost::system::error_code& ec) const;

 private:
  friend class detail::ConnectionCore;
  void start_read(boost::asio::mutable_buffer buffer,
                  core::ParkedHandler<boost::system::error_code, std::size_t> handler,
                  boost::asio::cancellation_slot slot);
  void release();
  std::shared_ptr<detail::ConnectionOwner> owner_;
  std::shared_ptr<detail::StreamState> state_;
};

struct BidiStream {
  SendStream send;
  RecvStream recv;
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
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [core = core_](auto handler) {
          boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
          start_closed_wait(core, core::ParkedHandler<boost::system::error_code>(std::move(handler)), slot);
        },
        token);
  }

  // Completes once the handshake has finished, or with connection_lost when it failed.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_handshake(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [core = core_](auto handler) {
          boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
          start_handshake_wait(core, core::ParkedHandler<boost::system::error_code>(std::move(handler)), slot);
        },
        token);
  }

  // The next datagram from the peer.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_receive_datagram(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Datagram)>(
        [this](auto handler) {
          boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
          start_receive_datagram(core::ParkedHandler<boost::system::error_code, Datagram>(std::move(handler)), slot);
        },
        token);
  }

  // The next unidirectional stream the peer opened.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_accept_uni(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, RecvStream)>(
        [this](auto handler) {
          boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
          start_accept_uni(core::ParkedHandler<boost::system::error_code, RecvStream>(std::move(handler)), slot);
        },
        token);
  }

  // The next bidirectional stream the peer opened.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_accept_bidi(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, BidiStream)>(
        [this](auto handler) {
          boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
          start_accept_bidi(core::ParkedHandler<boost::system::error_code, BidiStream>(std::move(handler)), slot);
        },
        token);
  }

  // A new bidirectional stream; waits while the peer's stream limit is reached.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_open_bidi(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, BidiStream)>(
        [this](auto handler) {
          boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
          start_open_bidi(core::ParkedHandler<boost::system::error_code, BidiStream>(std::move(handler)), slot);
        },
        token);
  }

  // A new unidirectional stream; waits while the peer's stream limit is reached.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_open_uni(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, SendStream)>(
        [this](auto handler) {
          boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
          start_open_uni(core::ParkedHandler<boost::system::error_code, SendStream>(std::move(handler)), slot);
        },
        token);
  }

  // Non-waiting forms for an event loop that checks its sources in a fixed order. Each gives
  // nothing when nothing is queued; once the connection has ended and the queue is empty they
  // give connection_lost.
  std::optional<boost::system::error_code> try_receive_datagram(Datagram& out);
  std::optional<boost::system::error_code> try_accept_uni(RecvStream& out);

  // Queues a datagram for the peer (sent packed with others); fails when the peer takes none.
  boost::system::error_code send_datagram(Datagram datagram);
  // Queues several at once, so they go out packed together.
  boost::system::error_code send_datagrams(std::vector<Datagram> datagrams);

  // Closes with an application error code and reason; every wait and later call fails.
  void close(std::uint64_t code, std::string_view reason);

  // True once the connection has ended (closed by either side, timed out or failed).
  bool is_closed() const;
  // Why it ended ("timed out", "closed by peer: ...", "closed locally", ...); empty while open.
  std::string close_reason() const;
  // The peer's CONNECTION_CLOSE, when it sent one.
  std::optional<PeerClose> peer_close() const;

  // Streams alive right now: those this handle's table still tracks, and those ngtcp2 still holds
  // (opened and not yet reported closed by it). A stream leaves both once both directions are
  // done and the application has let go of it, so neither grows with the number of streams used.
  struct StreamCounts {
    std::size_t tracked = 0;  // entries in our own stream table
    std::size_t library = 0;  // streams ngtcp2 keeps (opened minus closed)
  };
  StreamCounts stream_counts() const;

  boost::asio::ip::udp::endpoint remote_endpoint() const;
  // The application protocol the handshake agreed on.
  std::string alpn() const;

  // Coroutine forms.
  boost::asio::awaitable<core::Status> handshake();
  boost::asio::awaitable<core::Result<BidiStream>> open_bidi();

 private:
  friend class detail::ConnectionCore;
  static void start_handshake_wait(const std::shared_ptr<detail::ConnectionCore>& core,
                                   core::ParkedHandler<boost::system::error_code> handler,
                                   boost::asio::cancellation_slot slot);
  static void start_closed_wait(const std::shared_ptr<detail::ConnectionCore>& core,
                                core::ParkedHandler<boost::system::error_code> handler,
                                boost::asio::cancellation_slot slot);
  void start_receive_datagram(core::ParkedHandler<boost::system::error_code, Datagram> handler,
                              boost::asio::cancellation_slot slot);
  void start_accept_uni(core::ParkedHandler<boost::system::error_code, RecvStream> handler,
                        boost::asio::cancellation_slot slot);
  void start_accept_bidi(core::ParkedHandler<boost::system::error_code, BidiStream> handler,
                         boost::asio::cancellation_slot slot);
  void start_open_bidi(core::ParkedHandler<boost::system::error_code, BidiStream> handler,
                       boost::asio::cancellation_slot slot);
  void start_open_uni(core::ParkedHandler<boost::system::error_code, SendStream> handler,
                      boost::asio::cancellation_slot slot);

  std::shared_ptr<detail::ConnectionOwner> owner_;
  std::shared_ptr<detail::ConnectionCore> core_;
};

// The socket side of a connection that does not read its own socket: a server reads its socket,
// hands each packet of this peer here and flushes after a batch, all on the connection's executor.
class PacketPort {
 public:
  PacketPort() = default;
  void receive(std::span<const std::uint8_t> packet);
  void flush();
  // True once the connection has ended and its I/O stopped; the server then forgets it.
  bool finished() const;

 private:
  friend class detail::ConnectionCore;
  std::shared_ptr<detail::ConnectionCore> core_;
};

// A client connection: its own UDP socket bound to `local`, the handshake started towards
// `remote`. Await Connection::async_handshake for its end.
struct ClientParams {
  boost::asio::any_io_executor executor;  // the connection's strand is made on it
  boost::asio::ip::udp::endpoint local;   // where the socket is bound (port 0: the system chooses)
  boost::asio::ip::udp::endpoint remote;  // the server
  std::string server_name;                // checked against the server's certificate
  std::string alpn;                       // the one application protocol offered
  ClientTrust trust;                      // the trusted roots
  TransportConfig transport;              // transport parameters and buffers
};
core::Result<Connection> start_client_connection(const ClientParams& params);

// A server connection for a client's first Initial packet (already accepted by ngtcp2_accept).
// The server keeps reading its socket and hands this peer's packets to the PacketPort.
struct ServerParams {
  boost::asio::any_io_executor strand;                         // the server's strand; this connection's I/O runs there
  std::shared_ptr<boost::asio::ip::udp::socket> socket;        // the server's socket, shared
  boost::asio::ip::udp::endpoint local;                        // the server's address
  boost::asio::ip::udp::endpoint remote;                       // the client's address
  std::shared_ptr<const TlsServerContext> tls;                 // certificate, key and ALPN ids
  TransportConfig transport;                                   // transport parameters and buffers
};
struct ServerConnection {
  Connection connection;
  PacketPort port;
};
core::Result<ServerConnection> accept_server_connection(const ServerParams& params,
                                                        std::span<const std::uint8_t> first_packet);

}  // namespace tarnwell::quic

template <>
struct boost::system::is_error_code_enum<tarnwell::quic::Errc> : std::true_type {};
