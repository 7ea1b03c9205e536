// A WebSocket client connection behind a small interface of our own, so that only one source
// file of the relay clients compiles the TLS and socket streams.
//
// "ws" URLs run over plain TCP, "wss" URLs over TLS, verified against the system's trusted roots
// (OpenSSL's default paths, which honour SSL_CERT_FILE) and the URL's host name, with SNI for host
// names. The opening handshake and the framing are our own (ws_handshake, ws_frames): no header,
// sub-protocol or extension is asked for, and no time limit is set; a message may be up to
// 16 MiB. The TCP connection has keep-alive on, so the system finds a path that went dead.
//
// One reader coroutine owns the reads: it reads the socket in large pieces and hands the frames
// of each piece to the task in one batch, in the order they arrived, so a burst of small frames
// costs one hand-over rather than one per frame; it answers the relay's pings and Close frame
// itself. Every operation, the reader included, runs on the executor that made the connection,
// which must be a strand (a task of core::spawn) or a single-threaded context.
#pragma once

#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/tcp_keepalive.hpp"
#include "relay/ws_frames.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnwell::relay {

// The frames of one read of the socket, in arrival order.
using WsFrameBatch = std::vector<WsFrame>;

// Batches waiting between the reader and the task: one, so back-pressure reaches the socket.
// What waits is bounded by the read size and the longest message.
inline constexpr std::size_t kWsBatchQueue = 1;

class WsSession;

// One open connection. Dropping it abandons the connection: the socket is closed, the reader
// stops, and frames not yet received are dropped.
class WsConnection {
 public:
  WsConnection(std::shared_ptr<WsSession> session, core::Receiver<WsFrameBatch> frames);
  WsConnection(WsConnection&&) noexcept;
  WsConnection& operator=(WsConnection&&) noexcept;
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;
  ~WsConnection();

  // Sends one Text frame; completes when it is written.
  boost::asio::awaitable<core::Status> send_text(std::string text);

  // Sends a Ping frame without payload; completes when it is written. The peer's Pong arrives
  // among the frames.
  boost::asio::awaitable<core::Status> send_ping();

  // Starts the closing handshake with a Close frame without status code or reason and waits for
  // the peer's answer, at most about 100 ms in all; the connection is of no further use
  // afterwards.
  boost::asio::awaitable<core::Status> send_close();

  // Frames in arrival order, a batch at a time; after End, Error or Close nothing more arrives
  // and the channel closes (a closed channel counts as End).
  core::Receiver<WsFrameBatch>& frames() { return frames_; }

 private:
  void abandon();

  std::shared_ptr<WsSession> session_;
  core::Receiver<WsFrameBatch> frames_;
};

// A connection being made. Its outcome arrives once on outcome(). Dropping the attempt before
// the outcome was taken abandons it: a pending resolve, connect or handshake is cut off.
class WsConnectAttempt {
 public:
  WsConnectAttempt(std::shared_ptr<WsSession> session,
                   core::Receiver<core::Result<WsConnection>> outcome);
  WsConnectAttempt(WsConnectAttempt&&) noexcept = default;
  WsConnectAttempt& operator=(WsConnectAttempt&&) noexcept = default;
  ~WsConnectAttempt();

  // Receives the connection or the error. Cancellation-safe, so it can be raced in a parallel
  // group against another wait.
  core::Receiver<core::Result<WsConnection>>& outcome() { return outcome_; }

 private:
  std::shared_ptr<WsSession> session_;
  core::Receiver<core::Result<WsConnection>> outcome_;
};

// Starts resolving, connecting (with `keep_alive` on the TCP connection), TLS for "wss" and the
// opening handshake of `url` on `ex`, which the connection keeps: pass the calling task's own
// strand. Errors name the step that failed ("resolve", "connect", "TLS handshake", "WebSocket
// handshake") or the URL's fault.
WsConnectAttempt start_ws_connect(core::Executor ex, std::string url,
                                  core::TcpKeepAlive keep_alive = {});

}  // namespace tarnwell::relay
