// The relay's QUIC depth endpoint as the tests and the benchmarks need it: it authenticates
// (with a reply that can be set to refuse), records the command lines it receives, and sends
// envelopes to its subscribers as the relay does: depth updates as datagrams, every other message
// (snapshots, trades, volume, contract, status) as a length-prefixed unidirectional stream of its
// own; with faults on demand (closing, stalled, slow, reset, malformed and oversized streams,
// garbage, sequence gaps).
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "quic/connection.hpp"
#include "relay-sim/quic_server.hpp"
#include "sim/market.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnwell::relay_sim {

struct QuicRelaySimOptions {
  std::string cert_pem;  // the server certificate (from sim::make_test_pki)
  std::string key_pem;   // its key
  std::string auth_reply =
      R"({"status":"ok"})";         // the line answered to an auth line, without its line feed
  std::string host = "127.0.0.1";   // address to bind
  quic::TransportConfig transport;  // transport parameters and buffers
};

class QuicRelaySim {
 public:
  static core::Result<std::unique_ptr<QuicRelaySim>> start(core::Executor executor,
                                                           QuicRelaySimOptions options);
  ~QuicRelaySim();
  QuicRelaySim(const QuicRelaySim&) = delete;
  QuicRelaySim& operator=(const QuicRelaySim&) = delete;

  std::uint16_t port() const { return server_->port(); }
  // "quic://127.0.0.1:<port>".
  std::string url() const;

  // The reply to later auth lines (one without "ok" in quotes refuses).
  void set_auth_reply(std::string reply);
  // While set, later auth lines get no reply at all (a relay that hangs after the handshake).
  void set_auth_unanswered(bool unanswered);
  // While silent the endpoint reads nothing and answers nothing.
  void set_silent(bool silent) { server_->set_silent(silent); }

  // Every line received on control streams, in arrival order, auth lines included.
  std::vector<std::string> command_lines() const;
  // Connections whose handshake completed, ever.
  std::size_t handshakes() const;
  // Open connections that sent a subscribe line.
  std::size_t subscribers() const;
  // Streams opened and reset before their first byte (reset_new_streams), ever.
  std::uint64_t streams_reset() const;
  // How clients closed their connections (CONNECTION_CLOSE frames received), in order.
  std::vector<quic::PeerClose> client_closes() const;

  // Polls `done` every few milliseconds until it holds or the time is up.
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // To every subscriber: one datagram with exactly these bytes.
  void send_datagram(const std::vector<std::uint8_t>& payload);
  // To every subscriber: several datagrams queued together (packed into as few packets as fit).
  void send_datagrams(const std::vector<std::vector<std::uint8_t>>& payloads);
  // To every subscriber: a new unidirectional stream with the 4-byte big-endian length, the
  // payload and the end of the stream. Streams are opened in call order, as many at once as the
  // client allows, the rest as it gives slots back.
  void send_stream(const std::vector<std::uint8_t>& payload);
  // The same for several payloads, one stream each, handed over in one go.
  void send_streams(const std::vector<std::vector<std::uint8_t>>& payloads);
  // To every subscriber: a new unidirectional stream with exactly these bytes; without `finish`
  // the stream stays open (a stalled stream).
  void send_stream_bytes(const std::vector<std::uint8_t>& bytes, bool finish);
  // To every subscriber: a new unidirectional stream with these bytes in `pieces` writes
  // `interval` apart (a slow but live relay), then its end; without `finish` it stays open after
  // the last piece. The first `lead` bytes (a length, say) go at once, before the pieces. Other
  // streams are opened meanwhile.
  void trickle_stream_bytes(const std::vector<std::uint8_t>& bytes, std::size_t pieces,
                            std::chrono::milliseconds interval, bool finish, std::size_t lead = 0);
  // To every subscriber: `count` new bidirectional streams, each with these bytes and left open
  // (a relay that opens streams the client never takes); as many as the client allows.
  void open_bidi_streams(std::size_t count, const std::vector<std::uint8_t>& bytes);
  // To every subscriber: `count` new unidirectional streams, each reset before its first byte
  // (as a relay does with a message it gave up on).
  void reset_new_streams(std::size_t count);
  // To every subscriber: `count` generated messages, depth updates as datagrams (or, with
  // `all_as_streams`, on streams too) and every other message on a stream.
  void send_generated(sim::Market& market, std::size_t count, bool all_as_streams);
  // Closes every open connection with an application error code and reason.
  void close_connections(std::uint64_t code, const std::string& reason);

 private:
  struct Peer;
  struct State;
  struct OutgoingStream;  // shared with the connection tasks, which may outlive the simulator
                          // object
  QuicRelaySim() = default;
  static void on_connection(const std::shared_ptr<State>& state, quic::Connection connection);
  std::vector<std::shared_ptr<Peer>> live_subscribers() const;
  void queue_streams(std::vector<OutgoingStream> streams);

  std::shared_ptr<State> state_;
  std::shared_ptr<QuicServer> server_;
};

}  // namespace tarnwell::relay_sim
