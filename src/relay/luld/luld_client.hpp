// The LULD client of the broker modes: keeps a WebSocket connection to the relay's LULD endpoint
// while the LULD display is on and hands each pair of bands to the shell. Logs under
// `tarnwell::luld`.
//
// The task ends when the mode run's shutdown signal is set (or its sender is gone), so a symbol
// switch does not leave one more connection to the relay behind, and when a send finds the
// receiver gone. On the signal it lets go of the signal only once its Close frame is out, so the
// shell's quit wait sees the goodbye sent.
#pragma once

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "feed/flag.hpp"
#include "feed/records.hpp"
#include "feed/shutdown_signal.hpp"
#include "relay/ws_client/ws_liveness.hpp"
#include "relay/ws_client/ws_transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace tarnwell::luld {

struct LuldTiming {
  // The step of the wait while the display is off.
  std::chrono::steady_clock::duration display_off_step = std::chrono::seconds(1);
  // The longest wait for a frame before the display setting is looked at again.
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(1);
  // The back-off after a failed connect, a failed subscription or a lost connection.
  std::chrono::steady_clock::duration reconnect_delay = std::chrono::seconds(5);
  // A Ping after 15 s with nothing from the relay; 10 s more without anything is a read error.
  ws_client::WsLiveness liveness;
  // The connection's time limits (a write 10 s, the upgrade 30 s) and its TCP keep-alive.
  ws_client::WsTransportTiming transport;
};

// What the task owns for its whole life.
struct LuldTask {
  std::string connect_url;              // the LULD URL with the API key in its query
  std::string log_url;                  // the LULD URL without any api_key: the only form logged
  std::string symbol;                   // upper-cased by the shell
  feed::AtomicFlag luld_connected;      // written here: bands are being received
  feed::AtomicFlag luld_enabled;        // written by the screen: the LULD display is on
  feed::ShutdownReceiver shutdown;      // the mode run's order to stop
  core::Sender<feed::LuldBands> bands;  // to the broker-mode LULD forwarding task
  LuldTiming timing;
};

// Creates the bands channel (capacity feed::kLuldCapacity), spawns run_luld_task on `ex` and
// returns the receiver at once. A present `api_key` (an empty one too) is appended to the URL as
// the query parameter "api_key", percent-encoded.
core::Receiver<feed::LuldBands> start_luld_client(
    core::Executor ex, std::string luld_url, std::string symbol, feed::AtomicFlag luld_connected,
    feed::AtomicFlag luld_enabled, std::optional<std::string> api_key,
    feed::ShutdownReceiver shutdown, LuldTiming timing = {});

// The task body. Must run on a strand of its own (core::spawn).
boost::asio::awaitable<void> run_luld_task(LuldTask task);

}  // namespace tarnwell::luld
