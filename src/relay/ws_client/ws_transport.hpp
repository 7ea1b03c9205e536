// A WebSocket client connection behind a small interface of our own, so that only one source
// file of the relay clients compiles the TLS and socket streams.
//
// "ws" URLs run over plain TCP, "wss" URLs over TLS, verified against the system's trusted roots
// (OpenSSL's default paths, which honour SSL_CERT_FILE) and the URL's host name, with SNI for host
// names. The opening handshake and the framing are our own (ws_handshake, ws_frames): no header,
// sub-protocol or extension is asked for, and an answer that names one fails; a message may be up
// to 16 MiB. The TCP connection has keep-alive on, so the system finds a path that went dead.
//
// One reader coroutine owns the reads: it reads the socket in large pieces, pausing briefly after
// a read that brought frames so that one read takes many of a relay that writes them one by
// one (the pause ends early once a read's worth has come, so a feed that brings more is read at
// full speed), and hands each read's frames to the task's sink at once (ws_frame_queue); it
// notes when bytes last came, for the silence watch. It answers the relay's pings itself, never
// waiting for the answer to be written: one Pong waits at most, the latest Ping's. A write that
// does not finish in time gives the connection up, so a relay that stops reading cannot hold the
// task; only 16 KiB of ours may wait unsent in the system. As the relay's system may take in far
// more than that for a relay that reads nothing, our frames (a Text, a Pong) are followed by a
// Ping of our own, one at a time, whose Pong must come within the write limit too: a relay that
// stopped reading is given up though it goes on writing. Every operation, the reader included, runs
// on the executor that made the connection, which must be a strand (a task of core::spawn) or a
// single-threaded context.
#pragma once

#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/tcp_keepalive.hpp"
#include "relay/ws_client/ws_frame_queue.hpp"
#include "relay/ws_client/ws_frames.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnwell::ws_client {

// The time limits of a connection; tests shorten them.
struct WsTransportTiming {
  using Duration = std::chrono::steady_clock::duration;
  // A write (a frame of ours) not finished by then gives the connection up, and so does a
  // relay that has not answered the Ping behind our writes by then.
  Duration write_limit = std::chrono::seconds(10);
  // From the TCP connection to the relay's upgrade answer (TLS included), as the QUIC handshake's.
  Duration upgrade_limit = std::chrono::seconds(30);
  // After our answer to the relay's Close, or our Close after its protocol fault: how long the
  // relay has to end the TCP connection before we do.
  Duration close_wait = std::chrono::seconds(1);
  // The pause after a read that brought frames, to take more of them with the next read; 0: none.
  // A relay that writes its frames one by one costs a wake-up per read (bench/scenarios/ws_load
  // weighs the pause against the QUIC feed's CPU). An update reaches the book at most this much
  // later, far below the screen's 100 ms frame. The pause ends as soon as a read's worth
  // (64 KiB) has come, so a feed that brings more is not held to a window per pause.
  Duration gather = std::chrono::milliseconds(3);
  // On the TCP connection: probes after 15 s of quiet, every 5 s, 3 unanswered ones end it.
  core::TcpKeepAlive keep_alive;
};

class WsSession;

// One open connection. Dropping it abandons the connection: the socket is closed, the reader
// stops, and frames not yet received are dropped.
class WsConnection {
 public:
  WsConnection(std::shared_ptr<WsSession> session, std::shared_ptr<WsFrameQueue> frames);
  WsConnection(WsConnection&&) noexcept;
  WsConnection& operator=(WsConnection&&) noexcept;
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;
  ~WsConnection();

  // Sends one Text frame; completes when it is written.
  boost::asio::awaitable<core::Status> send_text(std::string text);

  // Queues a Ping frame without payload, behind the writes before it, and returns: nothing waits
  // for it to be written. The peer's Pong arrives among the frames.
  void send_ping();

  // Starts the closing handshake with a Close frame without status code or reason and waits for
  // the peer's answer, at most about 100 ms in all; the connection is of no further use
  // afterwards.
  boost::asio::awaitable<core::Status> send_close();

  // Frames in arrival order; after End, Error or Close nothing more arrives (End from then on).
  WsFrameQueue& frames() { return *frames_; }

 private:
  void abandon();

  std::shared_ptr<WsSession> session_;
  std::shared_ptr<WsFrameQueue> frames_;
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

// Starts resolving, connecting, TLS for "wss" and the opening handshake of `url` on `ex`, which
// the connection keeps: pass the calling task's own strand. Errors name the step that failed
// ("resolve", "connect", "TLS handshake", "WebSocket handshake") or the URL's fault.
WsConnectAttempt start_ws_connect(core::Executor ex, std::string url,
                                  WsTransportTiming timing = {});

}  // namespace tarnwell::ws_client
