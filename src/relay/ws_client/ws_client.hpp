// The WebSocket relay client: the depth feed of the WebSocket relay mode.
//
// One task per mode run connects to the relay's WebSocket depth endpoint, subscribes to the
// symbol (and to its LULD bands when asked), turns each binary frame's L2Envelope into channel
// records, answers the relay's pings, and reconnects after a lost connection until the run's
// shutdown signal or a receiver that is gone ends it. Logs under `tarnwell::ws_client`.
#pragma once

#include "core/runtime.hpp"
#include "feed/shutdown_signal.hpp"
#include "relay/shared/relay_channels.hpp"
#include "relay/ws_client/ws_liveness.hpp"
#include "relay/ws_client/ws_transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace tarnwell::ws_client {

// The wait after a failed connect, a failed subscription or a lost connection.
inline constexpr std::chrono::steady_clock::duration kReconnectDelay = std::chrono::seconds(5);

// The task's waits and time limits; tests shorten them.
struct WsRelayTiming {
  // The wait after a failed connect, a failed subscription or a lost connection.
  std::chrono::steady_clock::duration reconnect_delay = kReconnectDelay;
  // A Ping after 15 s with nothing from the relay; 10 s more without anything is a read error.
  WsLiveness liveness;
  // The connection's time limits (a write 10 s, the upgrade 30 s) and its TCP keep-alive.
  WsTransportTiming transport;
};

// What the task owns for its whole life.
struct WsRelayTask {
  std::string symbol;         // as the shell passes it (upper-cased there)
  std::string connect_url;    // the relay URL with the API key in its query
  std::string log_url;        // the relay URL without any api_key: the only form that is logged
  bool luld_enabled = false;  // also subscribe to the symbol's LULD bands
  feed::ShutdownReceiver shutdown;  // the mode run's order to stop
  relay::ConnectionFlag connected;  // true while subscribed; written only by the task
  relay::RelaySenders senders;      // the six record channels
  WsRelayTiming timing;             // waits and time limits
};

// Creates the six channels and the flag, spawns run_ws_relay_task on `ex` and returns at once.
// `url` is the relay's WebSocket depth URL (option remote); a present `api_key` is appended to
// it as the query parameter "api_key", percent-encoded.
relay::RelayClientHandle start_ws_client(core::Executor ex, std::string url, std::string symbol,
                                         std::optional<std::string> api_key, bool luld_enabled,
                                         feed::ShutdownReceiver shutdown,
                                         WsRelayTiming timing = {});

// The task body; ends on the shutdown signal (after its Close frame is out, so the shell's quit
// wait sees the goodbye sent) or when a receiver that counts is gone. Must run on a strand of
// its own (core::spawn).
boost::asio::awaitable<void> run_ws_relay_task(WsRelayTask task);

}  // namespace tarnwell::ws_client
