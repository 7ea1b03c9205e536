/*
 * Keeps one LULD WebSocket connection alive at a time. run_luld_task is the outer loop: it waits
 * while the display is off, connects unless shutdown comes first, sends the subscription, runs
 * read_loop, then backs off and reconnects. read_loop serves one connection: each pass it checks
 * the display flag and waits for a frame, bounded by the read timeout and the silence deadline. It
 * forwards bands to the channel, answers Pings and records each handled frame as heard. The
 * ConnectionEnd it returns decides whether the outer loop reconnects or ends; luld_connected turns
 * true only once the subscription is sent.
 */
#include "relay/luld/luld_client.hpp"

#include "core/log.hpp"
#include "feed/channels.hpp"
#include "relay/luld/luld_message.hpp"
#include "relay/shared/duration_text.hpp"
#include "relay/shared/reconnect.hpp"
#include "relay/shared/url_api_key.hpp"
#include "relay/shared/url_redaction.hpp"
#include "relay/ws_client/ws_waits.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace tarnwell::luld {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tarnwell::luld";

enum class ConnectionEnd {
  Lost,          // closed by either side, ended or failed: the loop goes on
  Shutdown,      // the run is over
  ReceiverGone,  // nobody takes the bands any more
};

// Both cases count as the order to stop, so dropping the sender ends the task just as setting the
// signal does.
bool stop_ordered(const feed::ShutdownReceiver& shutdown) {
  return shutdown.peek() || !shutdown.sender_alive();
}

// Sleeps unless the run ends first; true when it did.
asio::awaitable<bool> sleep_unless_shutdown(std::chrono::steady_clock::duration delay,
                                            feed::ShutdownReceiver& shutdown) {
  const auto wait = co_await relay::select_reconnect_delay(delay, shutdown);
  // True only when the wait ended on a change that is a stop; a change that leaves the run going
  // returns false early, and the caller carries on as if the delay had passed.
  co_return wait == relay::ReconnectWait::SignalChanged&& stop_ordered(shutdown);
}

asio::awaitable<ConnectionEnd> read_loop(LuldTask& task, ws_client::WsConnection& connection) {
  using Clock = std::chrono::steady_clock;
  // The silence clock starts at connection time, so a relay that sends nothing at all is pinged
  // one liveness interval after the connect.
  ws_client::SilenceWatch silence(task.timing.liveness, Clock::now());
  ws_client::FrameWaits waits(co_await asio::this_coro::executor);
  for (;;) {
    // This flag is checked at least once per read timeout while no frames come; turning the
    // display off closes the connection, and the outer loop then waits in its display-off steps.
    if (!task.luld_enabled->load()) {
      (void)co_await connection.send_close();
      co_return ConnectionEnd::Lost;
    }
    // Whichever comes first ends the wait: the read timeout, so the flag is looked at again, or
    // the silence deadline.
    auto wait =
        co_await waits.next(connection, task.shutdown,
                            std::min(Clock::now() + task.timing.read_timeout, silence.deadline()));
    if (wait.signal_changed && stop_ordered(task.shutdown)) {
      (void)co_await connection.send_close();
      co_return ConnectionEnd::Shutdown;
    }
    // A non-stop signal change also lands here without a frame and simply starts the next pass.
    if (!wait.frame) {
      // No frame within the read timeout; after a long silence, ask, and give up on a path that
      // stays silent.
      if (wait.timed_out && ws_client::ping_or_give_up(connection, silence)) {
        TW_ERROR(kTarget, "LULD WS error: {}", silence.dead_text());
        co_return ConnectionEnd::Lost;
      }
      continue;
    }
    auto& frame = *wait.frame;
    switch (frame.kind) {
      case ws_client::WsFrameKind::Text: {
        auto message = parse_luld_message(frame.payload);
        if (auto* bands = std::get_if<feed::LuldBands>(&message)) {
          // A false send means the receiver is gone; the send may first wait for room when the
          // channel is full.
          if (!co_await task.bands.send(*bands)) {
            TW_DEBUG(kTarget, "LULD receiver dropped");
            co_return ConnectionEnd::ReceiverGone;
          }
        } else if (std::holds_alternative<PingMessage>(message)) {
          (void)co_await connection.send_text(pong_text());
        } else if (const auto* refused = std::get_if<RefusedMessage>(&message)) {
          TW_DEBUG_FOLDED_BY(core::fold_key(refused->reason), kTarget,
                             "Failed to decode LULD text message: {}", refused->reason);
        }
        break;
      }
      case ws_client::WsFrameKind::Close:
      case ws_client::WsFrameKind::End: co_return ConnectionEnd::Lost;
      case ws_client::WsFrameKind::Error:
        TW_ERROR(kTarget, "LULD WS error: {}", frame.payload);
        co_return ConnectionEnd::Lost;
      // These kinds carry nothing for the display but still count as heard below, so they keep the
      // silence watch fed.
      case ws_client::WsFrameKind::Binary:
      case ws_client::WsFrameKind::Ping:
      case ws_client::WsFrameKind::Pong: break;
    }
    // Counted from the end of the handling: a wait for room in a full channel is no silence of
    // the relay's.
    silence.heard(Clock::now());
  }
}

}  // namespace

asio::awaitable<void> run_luld_task(LuldTask task) {
  auto& shutdown = task.shutdown;
  for (;;) {
    if (stop_ordered(shutdown)) co_return;
    // The flag is cleared on every pass of this wait, so the screen never shows a connection while
    // the display is off.
    while (!task.luld_enabled->load()) {
      task.luld_connected->store(false);
      if (co_await sleep_unless_shutdown(task.timing.display_off_step, shutdown)) co_return;
    }

    auto outcome = co_await ws_client::connect_unless_shutdown(task.connect_url, shutdown,
                                                               task.timing.transport);
    // A change that is not a stop restarts the loop at once, with no back-off, and the display
    // flag is read again.
    if (outcome.signal_changed) {
      if (stop_ordered(shutdown)) co_return;
      continue;
    }
    if (outcome.error) {
      TW_WARN_FOLDED_BY(core::fold_key(outcome.error->message), kTarget,
                        "LULD WS connect failed ({}): {}", task.log_url, outcome.error->message);
    } else {
      ws_client::WsConnection connection = std::move(*outcome.connection);
      // A failed subscription waits the reconnect delay itself and skips the "disconnected" log
      // line below.
      if (auto sent = co_await connection.send_text(subscription_text(task.symbol)); !sent.ok()) {
        TW_WARN_FOLDED_BY(core::fold_key(sent.error().message), kTarget,
                          "LULD WS subscribe send failed: {}", sent.error().message);
        if (co_await sleep_unless_shutdown(task.timing.reconnect_delay, shutdown)) co_return;
        continue;
      }
      task.luld_connected->store(true);
      TW_INFO(kTarget, "LULD WS connected, subscribed to {}", task.symbol);
      const auto end = co_await read_loop(task, connection);
      // luld_connected is left as it was, still true, because nothing reads the bands any more.
      if (end == ConnectionEnd::ReceiverGone) co_return;  // the cells stay as they are
      task.luld_connected->store(false);
      if (end == ConnectionEnd::Shutdown) co_return;
    }
    // With the display off, the back-off is skipped: the top of the loop waits in display-off
    // steps instead.
    if (!task.luld_enabled->load()) continue;
    TW_INFO(kTarget, "LULD WS disconnected, reconnecting in {}...",
            relay::duration_text(task.timing.reconnect_delay));
    if (co_await sleep_unless_shutdown(task.timing.reconnect_delay, shutdown)) co_return;
  }
}

core::Receiver<feed::LuldBands> start_luld_client(
    core::Executor ex, std::string luld_url, std::string symbol, feed::AtomicFlag luld_connected,
    feed::AtomicFlag luld_enabled, std::optional<std::string> api_key,
    feed::ShutdownReceiver shutdown, LuldTiming timing) {
  auto [bands_tx, bands_rx] = core::make_channel<feed::LuldBands>(feed::kLuldCapacity);
  // Both URLs come from the same luld_url: the key is appended only to the one used to connect,
  // and the log form is stripped of it.
  LuldTask task{relay::append_api_key(luld_url, api_key),
                relay::strip_api_key(luld_url),
                std::move(symbol),
                std::move(luld_connected),
                std::move(luld_enabled),
                std::move(shutdown),
                std::move(bands_tx),
                timing};
  core::spawn(ex, run_luld_task(std::move(task)));
  // The receiver comes back before the spawned task has run, so early bands simply wait in the
  // channel.
  return std::move(bands_rx);
}

}  // namespace tarnwell::luld
