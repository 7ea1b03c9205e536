#include "relay/quic_client/quic_relay_client.hpp"

#include "core/log.hpp"
#include "quic/client.hpp"
#include "quic/url.hpp"
#include "relay/quic_client/quic_control_stream.hpp"
#include "relay/quic_client/quic_step_failure.hpp"
#include "relay/quic_client/quic_stream_message.hpp"
#include "relay/quic_client/quic_stream_order.hpp"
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

#include <mutex>
#include <optional>
#include <unordered_map>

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

// One stream being read beside the event loop, as the session and its reader share it.
struct StreamReading {
  StreamOrder::Ticket ticket = 0;
  std::uint32_t length = 0;  // once has_length
  bool has_length = false;
  bool admitted = false;               // its payload may be read
  bool widened = false;                // its window was raised to the whole message
  bool stop = false;                   // given up: the reader drops the stream
  asio::steady_timer* wake = nullptr;  // the reader's timer while it waits

  void wake_up() {
    if (wake) wake->cancel();
  }
};

// What a relay session shares with the readers of its streams, all on the session's strand.
struct SessionStreams {
  SessionStreams(StreamOrder::Limits limits, std::uint64_t window)
      : order(limits), wait_bound(limits.wait_bound), uni_window(window) {}

  StreamOrder order;
  std::chrono::steady_clock::duration wait_bound;
  std::unordered_map<StreamOrder::Ticket, std::shared_ptr<StreamReading>> readers;
  std::uint64_t uni_window;         // the window a stream of the relay's opens with
  std::vector<std::uint8_t> spare;  // a payload buffer to reuse for the next message
  std::size_t running = 0;          // readers still running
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
    TW_DEBUG_FOLDED_BY(core::fold_key(what, failure->text), kLogTarget,
                       "Failed to decode QUIC {}: {}", what, failure->text);
    return std::nullopt;
  }
  auto& envelope = std::get<wire::L2Envelope>(decoded);
  check_quic_seq_gap(envelope.seq, last);
  return std::move(envelope.message);
}

// Decodes and routes one envelope; false once a receiver is gone.
asio::awaitable<bool> apply_envelope(std::span<const std::uint8_t> bytes, std::string_view what,
                                     std::uint64_t& last, relay::RelaySenders& senders) {
  auto message = open_envelope(bytes, what, last);
  if (!message) co_return true;
  auto routing = relay::start_route_l2_message(*message, senders);
  if (!routing.now) routing.now = co_await std::move(routing.wait);
  co_return *routing.now;
}

// The stream's length is known: asks whether its payload may be read now.
void ask_admission(SessionStreams& streams, StreamReading& reading, const StreamMessage& message) {
  reading.has_length = true;
  reading.length = message.length();
  reading.admitted = streams.order.admit(reading.ticket, reading.length);
}

// An admitted stream may send its whole message at once, whatever window it opened with.
void widen(SessionStreams& streams, StreamReading& reading, quic::RecvStream& stream) {
  if (!reading.admitted || reading.widened) return;
  reading.widened = true;
  const std::uint64_t whole = std::uint64_t{reading.length} + 4;
  if (whole > streams.uni_window) stream.extend_window(whole - streams.uni_window);
}

// How far the bytes already buffered take a stream message.
enum class Drained { Complete, WouldWait, WaitsForCap, Failed, TooLarge };

// What one read's bytes did to the message; the length, once it came, goes to the order.
Drained took(SessionStreams& streams, StreamReading& reading, StreamMessage& message,
             std::size_t n) {
  switch (message.took(n)) {
    case StreamMessage::Step::Complete: return Drained::Complete;
    case StreamMessage::Step::TooLarge: return Drained::TooLarge;
    case StreamMessage::Step::NeedMore: break;
  }
  if (message.has_length() && !reading.has_length) ask_admission(streams, reading, message);
  return Drained::WouldWait;
}

// Reads what the stream holds now into the message, without waiting. A payload that does not
// fit under the cap is not read (its bytes stay with the transport, which gives no credit for
// them) until the order admits it.
Drained drain(quic::RecvStream& stream, StreamMessage& message, StallWatch& watch,
              SessionStreams& streams, StreamReading& reading) {
  for (;;) {
    if (reading.has_length && !reading.admitted) return Drained::WaitsForCap;
    widen(streams, reading, stream);
    const auto room = message.room();
    auto [ec, n] = stream.try_read_some(asio::buffer(room.data(), room.size()));
    if (ec == asio::error::would_block) return Drained::WouldWait;
    if (ec) return Drained::Failed;
    watch.fresh = true;
    if (auto step = took(streams, reading, message, n); step != Drained::WouldWait) return step;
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

void warn_overtaken(const StreamReading& reading, std::chrono::steady_clock::duration bound) {
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
  if (!reading.has_length) {
    TW_WARN_FOLDED(kLogTarget,
                   "QUIC uni stream overtaken: later messages waited {} ms for its length; "
                   "dropped",
                   waited);
  } else {
    TW_WARN_FOLDED(kLogTarget,
                   "QUIC uni stream overtaken: later messages waited {} ms for its {}-byte "
                   "payload; dropped",
                   waited, reading.length);
  }
}

// Hands the order's decisions to the readers: the streams it gave up drop what they have, the
// ones it admitted read their payload.
void tell_readers(SessionStreams& streams) {
  for (const auto ticket : streams.order.take_overtaken()) {
    auto it = streams.readers.find(ticket);
    if (it == streams.readers.end()) continue;
    warn_overtaken(*it->second, streams.wait_bound);
    it->second->stop = true;
    it->second->wake_up();
  }
  for (const auto ticket : streams.order.take_admitted()) {
    auto it = streams.readers.find(ticket);
    if (it == streams.readers.end()) continue;
    it->second->admitted = true;
    it->second->wake_up();
  }
}

// Reads the rest of one stream message beside the session's event loop, as its bytes arrive,
// and hands it to the order once whole. A stalled stream is given up once no byte of it has
// come for the stall limit, and the order gives up one that later messages waited for too long.
// The stream is dropped when this ends, which gives its credit back to the relay.
asio::awaitable<void> read_beside(quic::RecvStream stream, StreamMessage message, StallWatch watch,
                                  std::shared_ptr<SessionStreams> streams,
                                  std::shared_ptr<StreamReading> reading, quic::Connection conn) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  reading->wake = &timer;
  struct Count {
    SessionStreams& streams;
    StreamReading& reading;
    ~Count() {
      reading.wake = nullptr;
      streams.readers.erase(reading.ticket);
      --streams.running;
    }
  } counted{*streams, *reading};
  // The end of a message that is not handled: the order learns of it and the loop looks again.
  auto drop = [&] {
    streams->order.dropped(reading->ticket);
    conn.wake_incoming_wait();
  };
  for (;;) {
    if (streams->ended || reading->stop) co_return;
    if (reading->has_length && !reading->admitted) {
      // Held back by the cap: its bytes wait with the transport, and no stall is counted.
      timer.expires_at(std::chrono::steady_clock::time_point::max());
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      watch.fresh = true;
      continue;
    }
    widen(*streams, *reading, stream);
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = watch.deadline(now);
    if (now >= deadline) {
      if (!streams->ended) warn_stalled(message);
      drop();
      co_return;
    }
    const auto room = message.room();
    timer.expires_at(deadline);
    auto [order, read_ec, n, timer_ec] =
        co_await make_parallel_group(
            asio::bind_executor(
                ex, stream.async_read_some(asio::buffer(room.data(), room.size()), asio::deferred)),
            timer.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    if (streams->ended || reading->stop) co_return;
    if (read_ec == asio::error::operation_aborted) continue;  // the deadline is looked at again
    if (read_ec) {  // ended early, reset or the connection lost: dropped silently
      drop();
      co_return;
    }
    // Bytes that arrived are used even when the deadline passed at the same moment.
    watch.fresh = true;
    Drained drained = took(*streams, *reading, message, n);
    if (drained == Drained::WouldWait) drained = drain(stream, message, watch, *streams, *reading);
    if (drained == Drained::WouldWait || drained == Drained::WaitsForCap) continue;
    if (drained == Drained::Complete) {
      stream = {};  // its credit goes back before the session gets to the message
      streams->order.completed(reading->ticket, message.take_payload(),
                               std::chrono::steady_clock::now());
      conn.wake_incoming_wait();
      co_return;
    }
    if (drained == Drained::TooLarge) warn_too_large(message);
    drop();
    co_return;
  }
}

// Takes up a stream the relay opened, in its place in the order: mostly its whole message is
// here already; the rest of one that is not goes to a reader of its own.
void take_up(quic::RecvStream stream, const std::shared_ptr<SessionStreams>& streams,
             const QuicRelayTask& task, const quic::Connection& conn, const core::Executor& ex) {
  auto reading = std::make_shared<StreamReading>();
  reading->ticket = streams->order.accepted();
  StreamMessage message(kMaxStreamPayload);
  message.reuse(std::move(streams->spare));
  StallWatch watch{task.config.stream_stall_limit, std::chrono::steady_clock::now()};
  const Drained drained = drain(stream, message, watch, *streams, *reading);
  switch (drained) {
    case Drained::Complete:
      stream = {};  // its credit goes back at once
      streams->order.completed(reading->ticket, message.take_payload(),
                               std::chrono::steady_clock::now());
      return;
    case Drained::WouldWait:
    case Drained::WaitsForCap:
      streams->readers.emplace(reading->ticket, reading);
      ++streams->running;
      asio::co_spawn(ex,
                     read_beside(std::move(stream), std::move(message), watch, streams,
                                 std::move(reading), conn),
                     asio::detached);
      return;
    case Drained::TooLarge: warn_too_large(message); break;
    case Drained::Failed: break;
  }
  streams->order.dropped(reading->ticket);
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

quic::TransportConfig relay_feed_transport(quic::TransportConfig transport) {
  transport.max_streams_bidi = 0;
  transport.uni_stream_window = std::min(transport.uni_stream_window, kStreamOpeningWindow);
  return transport;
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
  auto step_failed = [&](QuicStep step, const quic::Connection& c, std::string_view detail = {}) {
    const std::string reason = detail.empty() ? c.close_reason() : std::string(detail);
    return quic_step_failure("Relay connection to", task.url, step, c.end_cause(), reason,
                             task.config.transport.idle_timeout);
  };
  auto target = co_await quic::parse_quic_url(task.url);
  if (!target) co_return std::move(target).error();
  const quic::TransportConfig transport = relay_feed_transport(task.config.transport);
  const quic::ConnectOptions options{std::string(kRelayAlpn),
                                     quic::ClientTrust{task.config.ca_file}, transport};
  auto started = quic::start_connect(ex, *target, options);
  if (!started) co_return std::move(started).error();
  quic::Connection conn = std::move(*started);
  // The session lost once subscribed: the error line in the transport's words, the session's
  // failure in the form of the connect steps' (the relay's URL, the step).
  auto lost = [&](std::string_view line, const std::string& text) -> core::Status {
    TW_ERROR(kLogTarget, "{}: {}", line, text);
    return step_failed(QuicStep::Feed, conn, text);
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
    if (!signalled && handshake_ec) co_return step_failed(QuicStep::Handshake, conn);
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

  auto control =
      co_await authenticate(conn, task.api_key, "QUIC auth failed", task.config.auth_reply_limit);
  if (!control) {
    if (auth_refused(control.error(), "QUIC auth failed"))
      co_return failed(std::move(control).error());
    if (auth_unanswered(control.error())) {
      co_return failed(quic_step_failure("Relay connection to", task.url, QuicStep::Authentication,
                                         quic::EndCause::timed_out, {},
                                         task.config.auth_reply_limit));
    }
    co_return failed(step_failed(QuicStep::Authentication, conn, control.error().message));
  }
  // Lines are named before they are written: g++ 12 mishandles class temporaries in co_await
  // operands.
  const std::string subscribe = subscribe_line(task.symbol);
  if (auto w = co_await control->send.write_all(subscribe); !w)
    co_return failed(step_failed(QuicStep::Subscription, conn, w.error().message));
  if (task.luld) {
    const std::string luld = luld_subscribe_line(task.symbol);
    if (auto w = co_await control->send.write_all(luld); !w)
      co_return failed(step_failed(QuicStep::Subscription, conn, w.error().message));
  }
  // The rows of the session that was lost stayed on screen under DISCONNECTED; they go before
  // this session's first message is applied.
  if (!co_await relay::clear_placed_rows(task.senders)) co_return core::Status{};
  task.connected->store(true);
  TW_INFO(kLogTarget, "{} QUIC: authenticated and subscribed to {}{}", "L2", task.symbol,
          task.luld ? " (with LULD)" : "");
  std::uint64_t last_seq = 0;

  // Stream messages are read beside the event loop, each as its bytes arrive, and handled in the
  // order their streams were accepted (see StreamOrder). A session's end ends its readers: the
  // connection is closed under them, as dropping it would have done.
  auto streams = std::make_shared<SessionStreams>(
      StreamOrder::Limits{task.config.stream_wait_bound, kStreamPayloadCap},
      transport.uni_stream_window);
  struct EndReaders {
    SessionStreams& streams;
    quic::Connection& conn;
    ~EndReaders() {
      streams.ended = true;
      for (auto& [ticket, reading] : streams.readers) reading->wake_up();
      if (streams.running > 0) conn.close(0, "");
    }
  } end_readers{*streams, conn};

  // Each pass takes the first ready source in a fixed order (signal, a message the order lets
  // go, a stream accepted, datagram, new datagrams, new stream); only when none is ready does it
  // wait for the connection to have something (a change of the signal, or a reader done with its
  // message, wakes that wait too), or for the order's deadline. Datagrams are taken from the
  // connection all at once and then handled one per pass; a stream takes its place among them
  // by the datagrams that came before it.
  task.waker->on_stop(LoopWaker::OnStop::Wake);
  quic::DatagramBatch datagrams;
  std::size_t next_datagram = 0;
  quic::RecvStream arriving;  // accepted; taken up once the datagrams before it are handled
  asio::steady_timer order_deadline(ex);
  for (;;) {
    if (task.shutdown.has_changed()) {
      if (task.shutdown.value()) {
        shutdown_now();
        co_return core::Status{};
      }
      continue;
    }
    tell_readers(*streams);
    if (auto message = streams->order.next(std::chrono::steady_clock::now())) {
      tell_readers(*streams);
      const bool go_on = co_await apply_envelope(
          message->bytes, message->from_stream ? "stream payload" : "datagram", last_seq,
          task.senders);
      if (message->from_stream) streams->recycle(std::move(message->bytes));
      if (!go_on) co_return core::Status{};
      continue;
    }
    if (arriving && (next_datagram == datagrams.size() ||
                     arriving.datagrams_before() <= datagrams.first_arrival() + next_datagram)) {
      take_up(std::move(arriving), streams, task, conn, ex);
      arriving = {};
      continue;
    }
    if (next_datagram < datagrams.size()) {
      if (!arriving) {
        // A stream opened among these datagrams goes before the ones that came after it.
        if (auto [ec, stream] = conn.try_accept_uni(); !ec) {
          arriving = std::move(stream);
          continue;
        }
      }
      const auto bytes = datagrams[next_datagram++];
      if (streams->order.holds_back()) {
        streams->order.datagram(bytes, std::chrono::steady_clock::now());
        continue;
      }
      if (!co_await apply_envelope(bytes, "datagram", last_seq, task.senders))
        co_return core::Status{};
      continue;
    }
    next_datagram = 0;
    if (auto ec = conn.take_datagrams(datagrams); ec != asio::error::would_block) {
      if (ec) co_return lost("QUIC datagram read error", conn.close_reason());
      continue;
    }
    if (auto [ec, stream] = conn.try_accept_uni(); ec != asio::error::would_block) {
      if (ec) co_return lost("QUIC uni stream accept error", conn.close_reason());
      arriving = std::move(stream);
      continue;
    }

    // A sender gone while the value is still false is taken as the order to stop too.
    if (!task.shutdown.sender_alive()) {
      shutdown_now();
      co_return core::Status{};
    }
    if (const auto deadline = streams->order.deadline()) {
      order_deadline.expires_at(*deadline);
      co_await make_parallel_group(
          asio::bind_executor(ex, conn.async_wait_incoming(asio::deferred)),
          order_deadline.async_wait(asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
    } else {
      co_await conn.async_wait_incoming(asio::as_tuple(asio::use_awaitable));
    }
    // The next pass finds what arrived, the signal's change, or what the order now lets go.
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
      TW_WARN_FOLDED_BY(core::fold_key(status.error().message), kLogTarget,
                        "L2 QUIC connection error for {}: {}", task.symbol, status.error().message);
    }
    task.connected->store(false);
    if (task.shutdown.value()) co_return;
    TW_INFO(kLogTarget, "L2 QUIC disconnected for {}, reconnecting in {}...", task.symbol,
            delay_text(task.config.reconnect_delay));
    if (co_await relay::select_reconnect_delay(task.config.reconnect_delay, task.shutdown) ==
        relay::ReconnectWait::SignalChanged) {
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
