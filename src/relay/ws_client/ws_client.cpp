#include "relay/ws_client/ws_client.hpp"

#include "core/log.hpp"
#include "relay/shared/duration_text.hpp"
#include "relay/shared/l2_routing.hpp"
#include "relay/shared/reconnect.hpp"
#include "relay/shared/url_api_key.hpp"
#include "relay/shared/url_redaction.hpp"
#include "relay/ws_client/ws_messages.hpp"
#include "relay/ws_client/ws_waits.hpp"
#include "wire/l2_decode.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace tarnwell::ws_client {

namespace asio = boost::asio;

namespace {

enum class ConnectionEnd { Reconnect, TaskEnds };

asio::awaitable<void> handle_text(ws_client::WsConnection& connection, const std::string& text) {
  const auto message = classify_text_message(text);
  switch (message.kind) {
    case TextMessageKind::NotJson: break;
    case TextMessageKind::Ping: (void)co_await connection.send_text(pong_command()); break;
    case TextMessageKind::Status: TW_DEBUG_FOLDED(kTarget, "L2 WS status message: {}", text); break;
    case TextMessageKind::Unknown:
      TW_DEBUG_FOLDED(kTarget, "L2 WS unknown text message: {}", text);
      break;
    case TextMessageKind::Refused:
      TW_DEBUG_FOLDED_BY(core::fold_key(message.refusal), kTarget,
                         "Failed to decode L2 WS text message: {}", message.refusal);
      break;
  }
}

// The message of a binary frame, its sequence number checked; nothing when it does not decode.
std::optional<wire::L2Message> open_binary(const std::string& bytes, std::uint64_t& last_seq) {
  auto decoded = wire::decode_l2_envelope(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (auto* failure = std::get_if<wire::L2DecodeError>(&decoded)) {
    TW_DEBUG_FOLDED_BY(core::fold_key(failure->text), kTarget,
                       "Failed to decode msgpack L2 message: {}", failure->text);
    return std::nullopt;
  }
  auto& envelope = std::get<wire::L2Envelope>(decoded);
  check_ws_seq_gap(envelope.seq, last_seq);
  return std::move(envelope.message);
}

// Routes the depth updates and trades of a read the moment the read brings them, on the task's
// strand, so a relay that writes frame by frame costs no turn of the task's loop per read. Leaves
// to the loop, in order, whatever needs a wait or a write: a full channel, a receiver gone, a
// text message, another kind of message, the end, and every frame once the signal has changed.
// A binary frame it leaves is decoded already: its routing waits in take_held() for the loop, which
// takes that frame next (the sink sees no frame while one waits for the loop).
class ReadRouter final : public ws_client::WsFrameSink {
 public:
  ReadRouter(WsRelayTask& task, std::uint64_t& last_seq, ws_client::SilenceWatch& silence)
      : task_(task), last_seq_(last_seq), silence_(silence) {}

  std::size_t take(std::span<ws_client::WsFrame> frames) override {
    const auto& shutdown = task_.shutdown;
    if (shutdown.has_changed() || shutdown.peek() || !shutdown.sender_alive()) return 0;
    std::size_t taken = 0;
    while (taken < frames.size() && route_at_once(frames[taken])) ++taken;
    if (taken > 0) silence_.heard(std::chrono::steady_clock::now());
    return taken;
  }

  // The routing of the first binary frame left to the loop, if this sink decoded it; taken once.
  std::optional<relay::L2Routing> take_held() { return std::exchange(held_, std::nullopt); }

 private:
  bool route_at_once(const ws_client::WsFrame& frame) {
    switch (frame.kind) {
      case ws_client::WsFrameKind::Ping:  // answered by the transport
      case ws_client::WsFrameKind::Pong: return true;
      case ws_client::WsFrameKind::Binary: {
        auto message = open_binary(frame.payload, last_seq_);
        if (!message) return true;
        auto routing = relay::start_route_l2_message(*message, task_.senders);
        if (routing.now && *routing.now) return true;
        held_.emplace(std::move(routing));
        return false;
      }
      default: return false;
    }
  }

  WsRelayTask& task_;
  std::uint64_t& last_seq_;
  ws_client::SilenceWatch& silence_;
  std::optional<relay::L2Routing> held_;
};

// One subscribed connection, pass by pass, until it ends or ends the task.
asio::awaitable<ConnectionEnd> run_connection(WsRelayTask& task,
                                              ws_client::WsConnection& connection) {
  using Clock = std::chrono::steady_clock;
  std::uint64_t last_seq = 0;
  ws_client::SilenceWatch silence(task.timing.liveness, Clock::now());
  ws_client::FrameWaits waits(co_await asio::this_coro::executor);
  ReadRouter router(task, last_seq, silence);
  const ws_client::WsSinkScope routing(connection.frames(), router);
  for (;;) {
    auto wait = co_await waits.next(connection, task.shutdown, silence.deadline());
    if (wait.signal_changed) {
      // A sender gone without setting true would otherwise wake every pass: take it as the order
      // too.
      const bool stop = task.shutdown.value() || !task.shutdown.sender_alive();
      if (stop) {
        TW_INFO(kTarget, "L2 WS task: shutdown signal for {}, closing", task.symbol);
        (void)co_await connection.send_close();
        task.connected->store(false);
        co_return ConnectionEnd::TaskEnds;
      }
    }
    if (!wait.frame) {
      // Nothing from the relay for a while: ask, and give up on a path that stays silent.
      if (wait.timed_out && ws_client::ping_or_give_up(connection, silence)) {
        TW_ERROR(kTarget, "L2 WS error: {}", silence.dead_text());
        co_return ConnectionEnd::Reconnect;
      }
      continue;
    }
    auto& frame = *wait.frame;
    switch (frame.kind) {
      case ws_client::WsFrameKind::Error:
        TW_ERROR(kTarget, "L2 WS error: {}", frame.payload);
        co_return ConnectionEnd::Reconnect;
      case ws_client::WsFrameKind::Close: {
        // The Close's code and reason tell one refusal from another ("bad key", "rate limited").
        const std::string close = ws_client::describe_close(frame);
        TW_WARN_FOLDED_BY(core::fold_key(close), kTarget, "The relay closed the connection: {}",
                          close);
        co_return ConnectionEnd::Reconnect;
      }
      case ws_client::WsFrameKind::End: co_return ConnectionEnd::Reconnect;
      case ws_client::WsFrameKind::Ping:  // the transport has answered it with a Pong of the same
                                          // data
      case ws_client::WsFrameKind::Pong: break;
      case ws_client::WsFrameKind::Text: co_await handle_text(connection, frame.payload); break;
      case ws_client::WsFrameKind::Binary: {
        auto routing = router.take_held();
        if (!routing) {
          auto message = open_binary(frame.payload, last_seq);
          if (!message) break;
          routing.emplace(relay::start_route_l2_message(*message, task.senders));
        }
        if (!routing->now) routing->now = co_await std::move(routing->wait);
        if (!*routing->now) {
          TW_DEBUG(kTarget, "Receiver dropped, closing WS");
          (void)co_await connection.send_close();
          co_return ConnectionEnd::TaskEnds;
        }
        break;
      }
    }
    // Counted from the end of the handling: a wait for room in a full channel is no silence of
    // the relay's.
    silence.heard(Clock::now());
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
    auto outcome = co_await ws_client::connect_unless_shutdown(task.connect_url, shutdown,
                                                               task.timing.transport);
    if (outcome.signal_changed) {
      TW_INFO(kTarget, "L2 WS task: shutdown during connect for {}", task.symbol);
      co_return;
    }
    if (outcome.error) {
      TW_WARN_FOLDED_BY(core::fold_key(outcome.error->message), kTarget,
                        "L2 WS connect failed ({}): {}", task.log_url, outcome.error->message);
    } else {
      ws_client::WsConnection connection = std::move(*outcome.connection);
      if (auto sent = co_await connection.send_text(subscribe_command(task.symbol)); !sent.ok()) {
        TW_WARN_FOLDED_BY(core::fold_key(sent.error().message), kTarget,
                          "L2 WS subscribe send failed: {}", sent.error().message);
        if (co_await relay::select_reconnect_delay(task.timing.reconnect_delay, shutdown) ==
            relay::ReconnectWait::SignalChanged) {
          co_return;
        }
        continue;
      }
      if (task.luld_enabled) {
        if (auto sent = co_await connection.send_text(luld_subscribe_command(task.symbol));
            !sent.ok()) {
          TW_WARN_FOLDED_BY(core::fold_key(sent.error().message), kTarget,
                            "L2 WS LULD subscribe send failed: {}", sent.error().message);
        }
      }
      // The rows of the connection that was lost stayed on screen under DISCONNECTED; they go
      // before this connection's first message is applied.
      if (!co_await relay::clear_placed_rows(task.senders)) {
        TW_DEBUG(kTarget, "Receiver dropped, closing WS");
        (void)co_await connection.send_close();
        co_return;
      }
      task.connected->store(true);
      TW_INFO(kTarget, "{} WS connected, subscribed to {}{}", "L2", task.symbol,
              task.luld_enabled ? " (with LULD)" : "");
      if (co_await run_connection(task, connection) == ConnectionEnd::TaskEnds) co_return;
      task.connected->store(false);
    }
    TW_INFO(kTarget, "L2 WS disconnected for {}, reconnecting in {}...", task.symbol,
            relay::duration_text(task.timing.reconnect_delay));
    if (co_await relay::select_reconnect_delay(task.timing.reconnect_delay, shutdown) ==
        relay::ReconnectWait::SignalChanged) {
      co_return;
    }
  }
}

relay::RelayClientHandle start_ws_client(core::Executor ex, std::string url, std::string symbol,
                                         std::optional<std::string> api_key, bool luld_enabled,
                                         feed::ShutdownReceiver shutdown, WsRelayTiming timing) {
  auto [senders, handle] = relay::make_relay_channels();
  WsRelayTask task{std::move(symbol),         relay::append_api_key(url, api_key),
                   relay::strip_api_key(url), luld_enabled,
                   std::move(shutdown),       handle.connected,
                   std::move(senders),        timing};
  core::spawn(ex, run_ws_relay_task(std::move(task)));
  return std::move(handle);
}

}  // namespace tarnwell::ws_client
