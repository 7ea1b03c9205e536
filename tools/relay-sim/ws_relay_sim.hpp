// The relay simulator's WebSocket endpoints, run in-process on 127.0.0.1 with a system-chosen
// port: the depth endpoint "/api/ws/l2" (MessagePack envelopes in binary frames, "Ping" and
// "Status" text messages, subscribe / subscribe_luld commands) and the LULD endpoint
// "/api/ws/luld" ("Luld" and "Ping" text messages), plain or over TLS.
//
// Tests push frames, watch what the clients sent and trigger faults; the demo lets it generate a
// market. Everything runs on one thread of the simulator's own; every call is thread-safe.
#pragma once

#include "core/result.hpp"
#include "wire/l2_message.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::relay_sim {

enum class WsEndpointKind { Depth, Luld };

inline constexpr std::string_view kDepthPath = "/api/ws/l2";
inline constexpr std::string_view kLuldPath = "/api/ws/luld";

// What the simulator does with an upgrade request, on demand.
enum class HandshakeFault {
  None,
  Refuse,  // answers 403 instead of upgrading
  Stall,   // reads the request and never answers
};

struct WsRelayConfig {
  std::string api_key{};  // required as the "api_key" query value; empty: not checked
  std::optional<std::string> cert_pem =
      std::nullopt;  // with key_pem: serve TLS ("wss"); absent: plain ("ws")
  std::optional<std::string> key_pem = std::nullopt;
  bool generate_market = false;  // stream a generated market to each subscriber (demo)
  std::chrono::milliseconds market_interval{40};    // pace of the generated messages
  std::chrono::milliseconds text_ping_interval{0};  // "Ping" text messages to every client; 0: none
  // Every frame (always written by a send of its own) leaves at once in a TCP segment of its own,
  // as from a relay that turns the merging of small writes off; otherwise the system may hold
  // small frames back and send them together.
  bool frame_per_segment = false;
};

// One thing a client sent on an open connection.
struct ReceivedFrame {
  enum class Kind { Text, Ping, Pong, Close };
  std::size_t connection = 0;  // 1, 2, ... in order of upgrade
  WsEndpointKind endpoint = WsEndpointKind::Depth;
  Kind kind = Kind::Text;
  std::string payload;  // the text, the ping or pong data, or the close reason
};

// What the simulator has seen so far.
struct WsRelayObserved {
  std::vector<std::string> targets;   // request target of every upgrade request, in order
  std::vector<ReceivedFrame> frames;  // frames from clients, in arrival order
  std::size_t tcp_connections = 0;    // TCP connections accepted
  std::size_t depth_upgrades = 0;     // WebSocket connections accepted per endpoint
  std::size_t luld_upgrades = 0;
  std::size_t depth_open = 0;  // of them still open
  std::size_t luld_open = 0;

  // The texts of one endpoint's clients, in order.
  std::vector<std::string> texts(WsEndpointKind endpoint) const;
  std::size_t count(ReceivedFrame::Kind kind, WsEndpointKind endpoint) const;
};

class WsRelaySim {
 public:
  static core::Result<std::unique_ptr<WsRelaySim>> start(WsRelayConfig config = {});
  ~WsRelaySim();
  WsRelaySim(const WsRelaySim&) = delete;
  WsRelaySim& operator=(const WsRelaySim&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port><path>" ("wss" with TLS); `host` replaces the address in the URL.
  std::string url(std::string_view path = kDepthPath, std::string_view host = "127.0.0.1") const;

  // Frames to every open connection of an endpoint, in call order.
  void push_binary(WsEndpointKind endpoint, std::vector<std::uint8_t> bytes);
  // Frames made already, as a relay writes them (unmasked), all in one write, as from a relay
  // that batches its writes; while 200 such runs wait for a slow client, more are dropped.
  void push_frames(WsEndpointKind endpoint, std::string frames);
  void push_envelope(const wire::L2Envelope& envelope);  // encoded, to the depth endpoint
  void push_text(WsEndpointKind endpoint, std::string text);
  void push_ping(WsEndpointKind endpoint, std::string payload);  // a WebSocket Ping frame
  void close_connections(WsEndpointKind endpoint);  // a Close frame, then the closing handshake
  void drop_connections(WsEndpointKind endpoint);   // the TCP connection ends, no Close frame
  void reset_connections(WsEndpointKind endpoint);  // the TCP connection is reset
  // The open connections go silent both ways, as over a dropped network: the TCP connection
  // stays open, but nothing more is read (so no ping is answered) or written.
  void silence_connections(WsEndpointKind endpoint);
  // The open connections read nothing after the client's next message (a Text or Binary one;
  // its Pings and Pongs do not end the read), but frames pushed to them are still written, with
  // the system's own buffer sizes: a relay that stopped reading. Such a connection ends when a
  // write fails.
  void stop_reading(WsEndpointKind endpoint);

  void set_handshake_fault(HandshakeFault fault);

  WsRelayObserved observed() const;
  // Waits until `condition` holds for what was seen, at most `timeout`; false on timeout.
  bool wait_until(const std::function<bool(const WsRelayObserved&)>& condition,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

  struct Impl;

 private:
  explicit WsRelaySim(std::unique_ptr<Impl> impl, std::uint16_t port, bool tls);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace tarnwell::relay_sim
