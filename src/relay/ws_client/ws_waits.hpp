// The waits of the WebSocket clients that race the connection against the shutdown signal and a
// deadline (the silence watch's, and the LULD client's read time limit). The signal is examined
// before the connection's side, so a shutdown wins over a connection or a frame that became
// ready at the same moment.
#pragma once

#include "core/result.hpp"
#include "feed/shutdown_signal.hpp"
#include "relay/ws_client/ws_liveness.hpp"
#include "relay/ws_client/ws_transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tarnwell::ws_client {

struct WsConnectOutcome {
  bool signal_changed = false;             // the signal changed (or its sender is gone) first
  std::optional<WsConnection> connection;  // the open connection, unless the signal came first
  std::optional<core::Error> error;        // why the connect failed, unless the signal came first
};

// Connects to `url` (with `timing`'s limits and keep-alive) on the calling task's strand unless
// the signal changes first; then the attempt is cut off and dropped.
boost::asio::awaitable<WsConnectOutcome> connect_unless_shutdown(std::string url,
                                                                 feed::ShutdownReceiver& shutdown,
                                                                 WsTransportTiming timing = {});

struct WsFrameWait {
  bool signal_changed = false;   // the signal changed or is set, or its sender is gone
  bool timed_out = false;        // the deadline passed with no frame and no change
  std::optional<WsFrame> frame;  // the next frame; End once the reading is over
};

// The waits of one connection's read loop: for the next frame, a change of the shutdown signal or
// a deadline, whichever comes first. The signal is looked at first, so a shutdown wins over a
// frame that is ready at the same moment, and no frame is ever lost to the race: frames wait in
// the connection's queue, and the one wait is on a timer set for the deadline, which the reader
// (a frame waits) and the signal's wait (which stays armed from one wait to the next) cut short.
// Frames that the task's sink takes as they come never wake the loop at all.
//
// Lives on the calling task's strand, as long as the connection's read loop, never longer than
// the signal's receiver it is given.
class FrameWaits {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FrameWaits(const core::Executor& strand);
  ~FrameWaits();
  FrameWaits(const FrameWaits&) = delete;
  FrameWaits& operator=(const FrameWaits&) = delete;

  // The next frame, a change of the signal, or the deadline (none when absent).
  boost::asio::awaitable<WsFrameWait> next(WsConnection& connection,
                                           feed::ShutdownReceiver& shutdown,
                                           std::optional<Clock::time_point> deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// After a wait that ended on its time limit: counts the connection's latest bytes as heard,
// then queues the Ping that `silence` finds due, waiting for no write; true when the silence has
// lasted past the answer, so the connection is dead.
bool ping_or_give_up(WsConnection& connection, SilenceWatch& silence);

}  // namespace tarnwell::ws_client
