// The waits of the WebSocket clients that race the connection against the shutdown signal and,
// for the LULD client, a read time limit. The signal is examined before the connection's side,
// so a shutdown wins over a connection or a frame that became ready at the same moment.
#pragma once

#include "core/result.hpp"
#include "feed/shutdown_signal.hpp"
#include "relay/ws_liveness.hpp"
#include "relay/ws_transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace tarnwell::relay {

struct WsConnectOutcome {
  bool signal_changed = false;             // the signal changed (or its sender is gone) first
  std::optional<WsConnection> connection;  // the open connection, unless the signal came first
  std::optional<core::Error> error;        // why the connect failed, unless the signal came first
};

// Connects to `url` (with `keep_alive` on the TCP connection) on the calling task's strand
// unless the signal changes first; then the attempt is cut off and dropped.
boost::asio::awaitable<WsConnectOutcome> connect_unless_shutdown(
    std::string url, feed::ShutdownReceiver& shutdown, core::TcpKeepAlive keep_alive = {});

struct WsFrameWait {
  bool signal_changed = false;   // the signal changed or its sender is gone
  bool timed_out = false;        // the time limit passed with no frame and no change
  std::optional<WsFrame> frame;  // the next frame; a closed frame channel gives End
};

// Waits for the next frame, a change of the signal or the time limit (none when absent),
// whichever comes first. When the signal and a frame are both ready, both are reported: a frame
// is never lost to the race.
boost::asio::awaitable<WsFrameWait> next_frame_unless_shutdown(
    WsConnection& connection, feed::ShutdownReceiver& shutdown,
    std::optional<std::chrono::steady_clock::duration> time_limit = std::nullopt);

// After a wait that ended on its time limit: sends the Ping that `silence` finds due, ignoring
// its result; true when the silence has lasted past the answer, so the connection is dead.
boost::asio::awaitable<bool> ping_or_give_up(WsConnection& connection, SilenceWatch& silence);

}  // namespace tarnwell::relay
