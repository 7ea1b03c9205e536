#include "relay/quic_client/quic_relay_client.hpp"

#include "core/log.hpp"
#include "quic/client.hpp"
#include "quic/url.hpp"
#include "relay/quic_client/quic_control_stream.hpp"
#include "relay/quic_client/quic_step_failure.hpp"
#include "relay/quic_client/quic_stream_message.hpp"
#include "relay/quic_client/relay_alpn.hpp"
#include "relay/shared/duration_text.hpp"
#include "relay/shared/l2_routing.hpp"
#include "relay/shared/reconnect.hpp"
#include "relay/shared/seq_gap.hpp"
#include "relay/shared/symbol_command.hpp"
#include "wire/l2_decode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <optional>

namespace tarnwell::quic_client {

namespace asio = boost::asio;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using boost::system::error_code;

// How a change of the shutdown signal reaches a relay session. Its event loop waits on the
// connection alone (one wait, not a race of two operations per wake-up), so one task per client
// forwards the signal to whichever session is attached. Where the session waits on something
// that does not look at the signal (the relay's reply on the control stream), the order to stop
// closes the connection under it instead, so a quit tells the relay at once however long that
// wait would have lasted. Stream messages are read beside the event loop, which stays in its own
// wait meanwhile.
class LoopWaker {
 public:
  enum class OnStop {
    Wake,   // the event loop is woken and closes the connection itself
    Close,  // closed with code 0 and "shutdown" right here
  };

  void attach(quic::Connection conn, OnStop on_stop) {
    std::lock_guard lock(mutex_);
    current_ = std::move(conn);
    set_locked(on_stop);
  }
  void detach() {
    quic::Connection gone;
    std::lock_guard lock(mutex_);
    std::swap(gone, current_);
    on_stop_ = OnStop::Wake;
  }
  // What the attached session is about to wait on. A stop order that came before a wait that
  // does not look at the signal closes the connection at once.
  void on_stop(OnStop on_stop) {
    std::lock_guard lock(mutex_);
    set_locked(on_stop);
  }
  // From the forwarder: the signal changed; `stop` when that is the order to stop.
  void signal_changed(bool stop) {
    quic::Connection conn;
    {
      std::lock_guard lock(mutex_);
      if (stop) {
        stopped_ = true;
        // Under the lock: a session that has just gone back to its event loop (or to a send
        // that waits for room, which a quit must not cut short) is not closed under it.
        if (on_stop_ == OnStop::Close) {
          current_.close(0, "shutdown");
          return;
        }
      }
      conn = current_;
    }
    conn.wake_incoming_wait();
  }
  // True once the order to stop has come (and maybe closed the connection).
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  void set_locked(OnStop on_stop) {
    on_stop_ = on_stop;
    if (stopped_ && on_stop_ == OnStop::Close) current_.close(0, "shutdown");
  }

  mutable std::mutex mutex_;
  quic::Connection current_;
  OnStop on_stop_ = OnStop::Wake;
  bool stopped_ = false;
};

namespace {

// A payload buffer larger than this is not kept for the next stream message.
constexpr std::size_t kKeptPayloadCapacity = 64 * 1024;

// When a stream message's reads give up: once no byte has come for the stall limit. A slow
// stream that keeps sending is read to its end, however long it takes.
struct StallWatch {
  std::chrono::steady_clock::duration limit;
  std::chrono::steady_clock::time_point last_byte;  // or when the stream was taken up
  bool fresh = false;                               // bytes taken since last_byte was set

  // The moment the read gives up, as of `now`.
  std::chrono::steady_clock::time_point deadline(std::chrono::steady_clock::time_point now) {
    if (fresh) {
      last_byte = now;
      fresh = false;
    }
    return last_byte + limit;
  }
};

// What a relay session shares with the readers of its streams, all on the session's strand: the
// messages they completed, in the order they completed, and whether the session has ended.
struct StreamInbox {
  std::deque<std::vector<std::uint8_t>> done;
  std::vector<std::uint8_t> spare;  // a payload buffer to reuse for the next message
  std::size_t readers = 0;          // readers still running
  bool ended = false;               // the session is over: readers drop what they have

  // A handled payload's buffer, kept for the next message unless it is large.
  void recycle(std::vector<std::uint8_t> payload) {
    if (payload.capacity() <= kKeptPayloadCapacity) spare = std::move(payload);
  }
};

// The message of an envelope, its sequence number checked; nothing when it does not decode.
std::optional<wire::L2Message> open_envelope(std::span<const std::uint8_t> bytes,
                                             std::string_view what, std::uint64_t& last) {
  auto decoded = wire::decode_l2_envelope(bytes);
  if (auto* failure = std::get_if<wire::L2DecodeError>(&decoded)) {
    TW_DEBUG_FOLDED_BY(logging::fold_key(what, failure->text), kLogTarget,
                       "Failed to decode QUIC {}: {}", what, failure->text);
    return std::nullopt;
  }
  auto& envelope = std::get<wire::L2Envelope>(decoded);
  check_quic_seq_gap(envelope.seq, last);
  return std::move(envelope.message);
}

// How far the bytes already buffered take a stream message.
enum class Drained { Complete, WouldWait, Failed, TooLarge };

// Reads what the stream holds now into the message, without waiting.
Drained drain(quic::RecvStream& stream, StreamMessage& message, StallWatch& watch) {
  for (;;) {
    const auto room = message.room();
    auto some = stream.try_read_some(asio::buffer(room.data(), room.size()));
    if (some.ec) return Drained::Failed;
    if (some.would_wait) return Drained::WouldWait;
    watch.fresh = true;
    switch (message.took(some.bytes)) {
      case StreamMessage::Step::Complete: return Drained::Complete;
      case StreamMessage::Step::TooLarge: return Drained::TooLarge;
      case StreamMessage::Step::NeedMore: break;
    }
  }
}

void warn_too_large(const StreamMessage& message) {
  TW_WARN_FOLDED(kLogTarget, "QUIC reliable stream payload too large: {} bytes", message.length());
}

void warn_stalled(const StreamMessage& message) {
  if (!message.has_length()) {
    TW_WARN_FOLDED(kLogTarget, "QUIC uni stream stalled before its length arrived; dropped");
  } else {
    TW_WARN_FOLDED(kLogTarget,
                   "QUIC uni stream stalled before its {}-byte payload arrived; dropped",
                   message.length());
  }
}

// Reads the rest of one stream message beside the session's event loop, as its bytes arrive,
// and leaves it in the inbox once whole. A stalled stream would otherwise hold up every datagram
// behind it, so the message is given up once no byte of it has come for the stall limit. The
// stream is dropped when this ends, which gives its credit back to the relay.
asio::awaitable<void> read_beside(quic::RecvStream stream, StreamMessage message, StallWatch watch,
                                  std::shared_ptr<StreamInbox> inbox, quic::Connection conn) {
  const auto ex = co_await asio::this_coro::executor;
  struct Count {
    StreamInbox& inbox;
    ~Count() { --inbox.readers; }
  } counted{*inbox};
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = watch.deadline(now);
    if (now >= deadline) {
      if (!inbox->ended) warn_stalled(message);
      co_return;
    }
    const auto room = message.room();
    asio::steady_timer timer(ex, deadline);
    auto [order, read_ec, n, timer_ec] =
        co_await make_parallel_group(
            asio::bind_executor(
                ex, stream.async_read_some(asio::buffer(room.data(), room.size()), asio::deferred)),
            timer.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    if (inbox->ended) co_return;
    if (read_ec == asio::error::operation_aborted) continue;  // the deadline is looked at again
    if (read_ec) co_return;  // ended early, reset or the connection lost: dropped silently
    // Bytes that arrived are used even when the deadline passed at the same moment.
    watch.fresh = true;
    auto step = message.took(n);
    Drained drained = step == StreamMessage::Step::Complete   ? Drained::Complete
                      : step == StreamMessage::Step::TooLarge ? Drained::TooLarge
                                                              : drain(stream, message, watch);
    if (drained == Drained::WouldWait) continue;
    if (drained == Drained::TooLarge) warn_too_large(message);
    if (drained == Drained::Complete) {
      inbox->done.push_back(message.take_payload());
      stream = {};  // its credit goes back before the session gets to the message
      conn.wake_incoming_wait();
    }
    co_return;
  }
}

// Forwards every change of the signal until it is true or its sender is gone (the order to
// stop); so it ends with the client task, which ends only then.
asio::awaitable<void> forward_shutdown(feed::ShutdownReceiver shutdown,
                                       std::shared_ptr<LoopWaker> waker) {
  for (;;) {
    auto [ec] = co_await shutdown.async_changed(asio::as_tuple(asio::use_awaitable));
    const bool stop = ec || shutdown.peek();
    waker->signal_changed(stop);
    if (stop) co_return;
  }
}

}  // namespace

std::string subscribe_line(std::string_view symbol) {
  return relay::symbol_command("subscribe", symbol) + '\n';
}

std::string luld_subscribe_line(std::string_view symbol) {
  return relay::symbol_command("subscribe_luld", symbol) + '\n';
}

void check_quic_seq_gap(std::uint64_t seq, std::uint64_t& last) {
  const std::uint64_t before = last;
  if (const auto missed = relay::seq_gap(seq, last)) {
    TW_WARN_FOLDED(kLogTarget, "L2 QUIC seq gap: {} messages missed (last={}, got={})", *missed,
                   before, seq);
  }
}

std::string delay_text(std::chrono::steady_clock::duration delay) {
  return relay::duration_text(delay, relay::DurationForm::DecimalSeconds);
}

asio::awaitable<core::Status> run_quic_relay_session(QuicRelayTask& task) {
  // A parallel group's per-operation handlers carry no executor, so operations that park their
  // handler are bound to this task's strand; the group's state is then only touched here.
  const auto ex = co_await asio::this_coro::executor;
  // A step that failed for want of an answer, a refused port or a transport fault, with the
  // relay's URL; the relay's own refusal ("QUIC auth failed: ...") stays in its words.
  auto step_failed = [&](relay::QuicStep step, const quic::Connection& c,
                         std::string_view detail = {}) {
    const std::string reason = detail.empty() ? c.close_reason() : std::string(detail);
    return relay::quic_step_failure("Relay connection to", task.url, step, c.end_cause(), reason,
                                    task.config.transport.idle_timeout);
  };
  auto target = co_await quic::parse_quic_url(task.url);
  if (!target) co_return std::move(target).error();
  const quic::ConnectOptions options{std::string(relay::kRelayAlpn),
                                     quic::ClientTrust{task.config.ca_file}, task.config.transport};
  auto started = quic::start_connect(ex, *target, options);
  if (!started) co_return std::move(started).error();
  quic::Connection conn = std::move(*started);
  // The session lost once subscribed: the error line in the transport's words, the session's
  // failure in the form of the connect steps' (the relay's URL, the step).
  auto lost = [&](std::string_view line, const std::string& text) -> core::Status {
    TW_ERROR(kLogTarget, "{}: {}", line, text);
    return step_failed(relay::QuicStep::Feed, conn, text);
  };

  // The handshake, unless the shutdown signal changes first (it wins when both are ready). The
  // attempt given up is closed rather than dropped, so the relay does not wait for it.
  bool signalled = task.shutdown.has_changed();
  if (!signalled) {
    auto [order, signal_ec, handshake_ec] =
        co_await make_parallel_group(
            asio::bind_executor(ex, task.shutdown.async_changed(asio::deferred)),
            asio::bind_executor(ex, conn.async_handshake(asio::deferred)))
            .async_wait(wait_for_one(), asio::use_awaitable);
    signalled = order[0] == 0 || signal_ec != asio::error::operation_aborted;
    if (!signalled && handshake_ec) co_return step_failed(relay::QuicStep::Handshake, conn);
  }
  if (signalled) {
    conn.close(0, "shutdown");
    co_return core::Status{};
  }
  TW_INFO(kLogTarget, "L2 QUIC: connected to {}", quic::endpoint_text(target->address));
  // Packets cross the connection however quiet the relay is, so the idle timeout ends it only
  // when the relay is gone, and a relay process that died answers the next PING with "port
  // unreachable", which ends the session at once.
  const quic::KeepAlive kept_alive = conn.keep_alive(task.config.keep_alive);

  // The close is handed to the socket before the task goes on, so a quit that follows at once
  // still tells the relay (the task keeps its shutdown receiver until then).
  auto shutdown_now = [&] {
    TW_INFO(kLogTarget, "L2 QUIC: shutdown signal for {}", task.symbol);
    conn.close(0, "shutdown");
  };
  if (!task.waker) {
    // One forwarder for the task's whole life, made by its first connected session.
    task.waker = std::make_shared<LoopWaker>();
    core::spawn(ex, forward_shutdown(task.shutdown, task.waker));
  }
  // The control stream's exchange does not look at the signal: a quit meanwhile closes the
  // connection under it, and the session ends as on any other quit.
  task.waker->attach(conn, LoopWaker::OnStop::Close);
  struct Detach {
    LoopWaker& waker;
    ~Detach() { waker.detach(); }
  } detach_at_end{*task.waker};
  auto failed = [&](core::Error error) -> core::Status {
    if (!task.waker->stopped()) return error;
    shutdown_now();
    return core::Status{};
  };

  auto control = co_await quic::authenticate(conn, task.api_key, "QUIC auth failed",
                                             task.config.auth_reply_limit);
  if (!control) {
    if (quic::auth_refused(control.error(), "QUIC auth failed"))
      co_return failed(std::move(control).error());
    if (quic::auth_unanswered(control.error())) {
      co_return failed(
          relay::quic_step_failure("Relay connection to", task.url, relay::QuicStep::Authentication,
                                   quic::EndCause::timed_out, {}, task.config.auth_reply_limit));
    }
    co_return failed(step_failed(relay::QuicStep::Authentication, conn, control.error().message));
  }
  // Lines are named before they are written: g++ 12 mishandles class temporaries in co_await
  // operands.
  const std::string subscribe = subscribe_line(task.symbol);
  if (auto w = co_await control->send.write_all(subscribe); !w)
    co_return failed(step_failed(relay::QuicStep::Subscription, conn, w.error().message));
  if (task.luld) {
    const std::string luld = luld_subscribe_line(task.symbol);
    if (auto w = co_await control->send.write_all(luld); !w)
      co_return failed(step_failed(relay::QuicStep::Subscription, conn, w.error().message));
  }
  // The rows of the session that was lost stayed on screen under DISCONNECTED; they go before
  // this session's first message is applied.
  if (!co_await clear_placed_rows(task.senders)) co_return core::Status{};
  task.connected->store(true);
  TW_INFO(kLogTarget, "{} QUIC: authenticated and subscribed to {}{}", "L2", task.symbol,
          task.luld ? " (with LULD)" : "");
  std::uint64_t last_seq = 0;

  // Stream messages are read beside the event loop, each as its bytes arrive, and join it whole
  // (a stream whose bytes are slow to come holds up no datagram). A session's end ends its
  // readers: the connection is closed under them, as dropping it would have done.
  auto inbox = std::make_shared<StreamInbox>();
  struct EndReaders {
    StreamInbox& inbox;
    quic::Connection& conn;
    ~EndReaders() {
      inbox.ended = true;
      if (inbox.readers > 0) conn.close(0, "");
    }
  } end_readers{*inbox, conn};

  // Each pass takes the first ready source in a fixed order (signal, datagram, stream message,
  // new stream); only when none is ready does it wait for the connection to have something (a
  // change of the signal, or a reader with a whole message, wakes that wait too). Datagrams are
  // taken from the connection all at once and then handled one per pass.
  task.waker->on_stop(LoopWaker::OnStop::Wake);
  quic::DatagramBatch datagrams;
  std::size_t next_datagram = 0;
  for (;;) {
    if (task.shutdown.has_changed()) {
      if (task.shutdown.value()) {
        shutdown_now();
        co_return core::Status{};
      }
      continue;
    }
    if (next_datagram < datagrams.size()) {
      const auto bytes = datagrams[next_datagram++];
      auto message = open_envelope(bytes, "datagram", last_seq);
      if (!message) continue;
      auto routing = start_route_l2_message(*message, task.senders);
      if (!routing.now) routing.now = co_await std::move(routing.wait);
      if (!*routing.now) co_return core::Status{};
      continue;
    }
    if (!inbox->done.empty()) {
      std::vector<std::uint8_t> payload = std::move(inbox->done.front());
      inbox->done.pop_front();
      auto message = open_envelope(payload, "stream payload", last_seq);
      inbox->recycle(std::move(payload));
      if (!message) continue;
      auto routing = start_route_l2_message(*message, task.senders);
      if (!routing.now) routing.now = co_await std::move(routing.wait);
      if (!*routing.now) co_return core::Status{};
      continue;
    }
    if (auto ec = conn.take_datagrams(datagrams); ec != asio::error::would_block) {
      next_datagram = 0;
      if (ec) co_return lost("QUIC datagram read error", conn.close_reason());
      continue;
    }
    if (auto [ec, stream] = conn.try_accept_uni(); ec != asio::error::would_block) {
      if (ec) co_return lost("QUIC uni stream accept error", conn.close_reason());
      // Mostly the whole message is here already, and it is handled in this pass; the rest of
      // one that is not goes to a reader of its own.
      StreamMessage message(kMaxStreamPayload);
      message.reuse(std::move(inbox->spare));
      StallWatch watch{task.config.stream_stall_limit, std::chrono::steady_clock::now()};
      const Drained drained = drain(stream, message, watch);
      if (drained == Drained::TooLarge) warn_too_large(message);
      if (drained == Drained::WouldWait) {
        ++inbox->readers;
        asio::co_spawn(ex, read_beside(std::move(stream), std::move(message), watch, inbox, conn),
                       asio::detached);
        continue;
      }
      if (drained != Drained::Complete) continue;
      stream = {};  // its credit goes back at once
      std::vector<std::uint8_t> payload = message.take_payload();
      auto envelope = open_envelope(payload, "stream payload", last_seq);
      inbox->recycle(std::move(payload));
      if (!envelope) continue;
      auto routing = start_route_l2_message(*envelope, task.senders);
      if (!routing.now) routing.now = co_await std::move(routing.wait);
      if (!*routing.now) co_return core::Status{};
      continue;
    }

    // A sender gone while the value is still false is taken as the order to stop too.
    if (!task.shutdown.sender_alive()) {
      shutdown_now();
      co_return core::Status{};
    }
    co_await conn.async_wait_incoming(asio::as_tuple(asio::use_awaitable));
    // The next pass finds what arrived, or the signal's change.
  }
}

asio::awaitable<void> run_quic_relay_task(QuicRelayTask task) {
  for (;;) {
    if (task.shutdown.value()) {
      TW_INFO(kLogTarget, "L2 QUIC task: shutdown before connect for {}", task.symbol);
      co_return;
    }
    auto status = co_await run_quic_relay_session(task);
    if (status) {
      TW_INFO(kLogTarget, "L2 QUIC: clean disconnect for {}", task.symbol);
    } else {
      // Told apart by the failure: a port refused, then an auth refusal, are two lines.
      TW_WARN_FOLDED_BY(logging::fold_key(status.error().message), kLogTarget,
                        "L2 QUIC connection error for {}: {}", task.symbol, status.error().message);
    }
    task.connected->store(false);
    if (task.shutdown.value()) co_return;
    TW_INFO(kLogTarget, "L2 QUIC disconnected for {}, reconnecting in {}...", task.symbol,
            delay_text(task.config.reconnect_delay));
    if (co_await select_reconnect_delay(task.config.reconnect_delay, task.shutdown) ==
        ReconnectWait::SignalChanged) {
      co_return;
    }
  }
}

relay::RelayClientHandle start_quic_client(core::Executor executor, std::string url,
                                           std::string symbol, std::optional<std::string> api_key,
                                           bool luld, feed::ShutdownReceiver shutdown,
                                           QuicClientConfig config) {
  auto [senders, handle] = relay::make_relay_channels();
  QuicRelayTask task{
      std::move(url),   std::move(symbol),  std::move(api_key), luld,   std::move(shutdown),
      handle.connected, std::move(senders), std::move(config),  nullptr};
  core::spawn(executor, run_quic_relay_task(std::move(task)));
  return std::move(handle);
}

}  // namespace tarnwell::quic_client
