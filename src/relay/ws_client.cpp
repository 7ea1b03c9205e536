/*
 * Runs one L2 WebSocket relay task per symbol, reconnecting until the shutdown signal ends it.
 * start_ws_client builds the task with two URLs (with the API key to connect, stripped for logs),
 * spawns run_ws_relay_task and returns the handle that shares the task's connected flag and its
 * senders. Each pass connects, subscribes (plus LULD when enabled), marks connected and hands the
 * connection to run_connection. run_connection reads frames until an error, end or close asks for
 * a reconnect, or a shutdown or a dropped receiver ends the task. Between passes the task waits
 * out reconnect_delay, which a signal change can cut short.
 */
#include "relay/ws_client.hpp"

#include "core/log.hpp"
#include "relay/l2_routing.hpp"
#include "relay/reconnect.hpp"
#include "relay/url_api_key.hpp"
#include "relay/url_redaction.hpp"
#include "relay/ws_messages.hpp"
#include "relay/ws_waits.hpp"
#include "wire/l2_decode.hpp"

#include <cstdint>
#include <span>

namespace tarnwell::ws_client {

namespace asio = boost::asio;

namespace {

// Reconnect sends the caller to the delay and a new connection; TaskEnds returns from the task
// without waiting.
enum class ConnectionEnd { Reconnect, TaskEnds };

// "5s" for the default; shorter test delays are shown as they are.
std::string delay_text(std::chrono::steady_clock::duration delay) {
  // Sub-millisecond parts are cut off; 5000 ms gives "5s", 250 ms gives "250ms" and 1500 ms gives
  // "1500ms".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

asio::awaitable<void> handle_text(relay::WsConnection& connection, const std::string& text) {
  switch (classify_text_message(text)) {
    case TextMessageKind::NotJson: break;
    // The pong's send result is ignored, so a failed send does not end the connection here.
    case TextMessageKind::Ping: (void)co_await connection.send_text(pong_command()); break;
    case TextMessageKind::Status: TW_DEBUG(kTarget, "L2 WS status message: {}", text); break;
    case TextMessageKind::Unknown: TW_DEBUG(kTarget, "L2 WS unknown text message: {}", text); break;
  }
}

// False when a receiver that counts is gone.
asio::awaitable<bool> handle_binary(WsRelayTask& task, const std::string& bytes, std::uint64_t& last_seq) {
  auto decoded = wire::decode_l2_envelope(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  // A frame that does not decode is logged and skipped; returning true keeps the connection open.
  if (auto* failure = std::get_if<wire::L2DecodeError>(&decoded)) {
    TW_DEBUG(kTarget, "Failed to decode msgpack L2 message: {}", failure->text);
    co_return true;
  }
  auto& envelope = std::get<wire::L2Envelope>(decoded);
  check_ws_seq_gap(envelope.seq, last_seq);
  co_return co_await quic_client::route_l2_message(std::move(envelope.message), task.senders);
}

// One subscribed connection, pass by pass, until it ends or ends the task.
asio::awaitable<ConnectionEnd> run_connection(WsRelayTask& task, relay::WsConnection& connection) {
  // Reset on every connection, so sequence checks never span a reconnect.
  std::uint64_t last_seq = 0;
  for (;;) {
    auto wait = co_await relay::next_frame_unless_shutdown(connection, task.shutdown);
    if (wait.signal_changed) {
      // A sender gone without setting true would otherwise wake every pass: take it as the order too.
      const bool stop = task.shutdown.value() || !task.shutdown.sender_alive();
      // A change to false with the sender still alive falls through and is treated as no change.
      if (stop) {
        TW_INFO(kTarget, "L2 WS task: shutdown signal for {}, closing", task.symbol);
        (void)co_await connection.send_close();
        task.connected->store(false);
        co_return ConnectionEnd::TaskEnds;
      }
    }
    // No frame on this wake means only the signal moved; wait again.
    if (!wait.frame) continue;
    auto& frame = *wait.frame;
    switch (frame.kind) {
      case relay::WsFrameKind::Error:
        TW_ERROR(kTarget, "L2 WS error: {}", frame.payload);
        co_return ConnectionEnd::Reconnect;
      case relay::WsFrameKind::End:
      case relay::WsFrameKind::Close:
        co_return ConnectionEnd::Reconnect;
      case relay::WsFrameKind::Ping:  // the transport has answered it with a Pong of the same data
      case relay::WsFrameKind::Pong:
        break;
      case relay::WsFrameKind::Text:
        co_await handle_text(connection, frame.payload);
        break;
      case relay::WsFrameKind::Binary:
        if (!co_await handle_binary(task, frame.payload, last_seq)) {
          TW_DEBUG(kTarget, "Receiver dropped, closing WS");
          (void)co_await connection.send_close();
          co_return ConnectionEnd::TaskEnds;
        }
        break;
    }
  }
}

}  // namespace

asio::awaitable<void> run_ws_relay_task(WsRelayTask task) {
  auto& shutdown = task.shutdown;
  for (;;) {
    if (shutdown.value()) {
      TW_INFO(kTarget, "L2 WS task: shutdown before connect for {}", task.symbol);
      co_return;
    }
    auto outcome = co_await relay::connect_unless_shutdown(task.connect_url, shutdown);
    if (outcome.signal_changed) {
      TW_INFO(kTarget, "L2 WS task: shutdown during connect for {}", task.symbol);
      co_return;
    }
    if (outcome.error) {
      TW_WARN(kTarget, "L2 WS connect failed ({}): {}", task.log_url, outcome.error->message);
    } else {
      relay::WsConnection connection = std::move(*outcome.connection);
      // On failure the connection is dropped at the end of this branch and the delay is waited
      // here, so the "disconnected" line below is skipped.
      if (auto sent = co_await connection.send_text(subscribe_command(task.symbol)); !sent.ok()) {
        TW_WARN(kTarget, "L2 WS subscribe send failed: {}", sent.error().message);
        if (co_await quic_client::select_reconnect_delay(task.reconnect_delay, shutdown) ==
            quic_client::ReconnectWait::SignalChanged) {
          co_return;
        }
        continue;
      }
      if (task.luld_enabled) {
        // A failed LULD subscribe is only logged; the L2 subscription still carries the
        // connection.
        if (auto sent = co_await connection.send_text(luld_subscribe_command(task.symbol)); !sent.ok()) {
          TW_WARN(kTarget, "L2 WS LULD subscribe send failed: {}", sent.error().message);
        }
      }
      task.connected->store(true);
      TW_INFO(kTarget, "{} WS connected, subscribed to {}{}", "L2", task.symbol,
              task.luld_enabled ? " (with LULD)" : "");
      // Only a Reconnect end reaches the flag reset and the reconnect delay below.
      if (co_await run_connection(task, connection) == ConnectionEnd::TaskEnds) co_return;
      task.connected->store(false);
    }
    TW_INFO(kTarget, "L2 WS disconnected for {}, reconnecting in {}...", task.symbol,
            delay_text(task.reconnect_delay));
    if (co_await quic_client::select_reconnect_delay(task.reconnect_delay, shutdown) ==
        quic_client::ReconnectWait::SignalChanged) {
      co_return;
    }
  }
}

relay::RelayClientHandle start_ws_client(core::Executor ex, std::string url, std::string symbol,
                                         std::optional<std::string> api_key, bool luld_enabled,
                                         feed::ShutdownReceiver shutdown,
                                         std::chrono::steady_clock::duration reconnect_delay) {
  auto [senders, handle] = relay::make_relay_channels();
  // The API key goes only into the connect URL; the log URL is stripped of it, and the connected
  // pointer is copied so the task and handle share one flag.
  WsRelayTask task{std::move(symbol),
                   relay::append_api_key(url, api_key),
                   relay::strip_api_key(url),
                   luld_enabled,
                   std::move(shutdown),
                   handle.connected,
                   std::move(senders),
                   reconnect_delay};
  core::spawn(ex, run_ws_relay_task(std::move(task)));
  return std::move(handle);
}

}  // namespace tarnwell::ws_client
