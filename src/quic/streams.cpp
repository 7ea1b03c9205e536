/*
 * Implements SendStream and RecvStream over a StreamState guarded by the connection core's mutex.
 * A write appends to the state's send buffer and queues the stream on the core. Past the
 * configured limit, the write parks among the stream's writers. A read with nothing buffered parks
 * in the stream's one reader slot. Each parked handler carries an id from the core's counter, and
 * a cancellation completes a waiter only while that id is still parked. Dropping or moving over a
 * half hands its state back to the core through release.
 */
#include "quic/streams.hpp"

#include "quic/connection_core.hpp"

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

namespace tarnwell::quic {

namespace asio = boost::asio;
using boost::system::error_code;
using detail::ConnectionCore;

namespace {

// A read waits in the stream's single reader slot; its cancellation looks for it there by id.
void park_reader(ConnectionCore& core, const std::shared_ptr<detail::StreamState>& state,
                 asio::mutable_buffer buffer, core::ParkedHandler<error_code, std::size_t> handler,
                 asio::cancellation_slot slot) {
  // The id ties the cancellation below to this read alone. The lambda holds weak pointers so it
  // keeps neither the core nor the stream alive, and it takes the mutex itself when it fires.
  const std::uint64_t id = core.next_waiter_id++;
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<ConnectionCore>(core.shared_from_this()),
                 ws = std::weak_ptr<detail::StreamState>(state), id](asio::cancellation_type t) {
      // A signal of type none cancels nothing.
      if (t == asio::cancellation_type::none) return;
      auto c = weak.lock();
      auto st = ws.lock();
      if (!c || !st) return;
      std::lock_guard l(c->mutex);
      // If the reader was already served or replaced, the id no longer matches and nothing
      // happens. Otherwise the read completes with operation_aborted and zero bytes.
      if (st->reader && st->reader->id == id) {
        auto w = std::move(*st->reader);
        st->reader.reset();
        w.handler.complete(asio::error::operation_aborted, 0);
      }
    });
  }
  state->reader = detail::ReadWaiter{id, buffer, std::move(handler)};
}

// A write waits among the stream's writers for acknowledgements to make room.
void park_writer(ConnectionCore& core, const std::shared_ptr<detail::StreamState>& state,
                 core::ParkedHandler<error_code> handler, asio::cancellation_slot slot) {
  const std::uint64_t id = core.next_waiter_id++;
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<ConnectionCore>(core.shared_from_this()),
                 ws = std::weak_ptr<detail::StreamState>(state), id](asio::cancellation_type t) {
      if (t == asio::cancellation_type::none) return;
      auto c = weak.lock();
      auto st = ws.lock();
      if (!c || !st) return;
      std::lock_guard l(c->mutex);
      // Only this writer's entry is removed; the bytes it queued stay in the send buffer.
      for (auto it = st->writers.begin(); it != st->writers.end(); ++it) {
        if (it->id == id) {
          auto h = std::move(it->handler);
          st->writers.erase(it);
          h.complete(asio::error::operation_aborted);
          return;
        }
      }
    });
  }
  state->writers.push_back({id, std::move(handler)});
}

}  // namespace

// --- SendStream ------------------------------------------------------------------------------

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    // The stream this half held is handed back before the other half's is taken over.
    release();
    owner_ = std::move(other.owner_);
    state_ = std::move(other.state_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
  if (state_ && owner_) owner_->core->release_send(state_);
  state_.reset();
  owner_.reset();
}

// -1 marks an empty half.
std::int64_t SendStream::id() const { return state_ ? state_->id : -1; }

error_code SendStream::write_nowait(std::span<const std::uint8_t> data) {
  if (!state_) return connection_lost_error();
  auto& core = *owner_->core;
  std::lock_guard lock(core.mutex);
  auto& s = *state_;
  // Checks run in this order: an ended connection, then a stopped or reset stream, then a finished
  // stream, which answers shut_down.
  if (core.terminal) return connection_lost_error();
  if (s.stopped) return make_error_code(Errc::stream_stopped);
  if (s.fin_requested) return asio::error::shut_down;
  // There is no room check here; the bytes are queued whatever the buffer already holds.
  s.sending.append(data);
  core.queue_for_send(state_);
  return {};
}

void SendStream::start_write(asio::const_buffer data, core::ParkedHandler<error_code> handler,
                             asio::cancellation_slot slot) {
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()),
                                            data.size());
  // write_nowait takes and drops the mutex itself, so the lock below is taken afresh with the
  // bytes already queued.
  if (auto ec = write_nowait(bytes); ec) return handler.complete(ec);
  auto& core = *owner_->core;
  std::lock_guard lock(core.mutex);
  // With send_buffer at 1 MiB, 800 KiB unacked completes now and 1.2 MiB parks. An ended
  // connection or a stopped stream completes with success here, and the next write reports the
  // failure.
  if (state_->sending.unacked() <= core.cfg.send_buffer || core.terminal || state_->stopped) {
    return handler.complete({});
  }
  // Back-pressure: the bytes are queued, the writer waits for acknowledgements.
  park_writer(core, state_, std::move(handler), slot);
}

core::Error SendStream::describe_failure(const error_code& ec) const {
  if (owner_ && state_) {
    std::lock_guard lock(owner_->core->mutex);
    if (ec == connection_lost_error()) {
      // terminal, when set, holds the reason the connection ended.
      return core::Error(fmt::format("connection lost: {}", owner_->core->terminal.value_or("")));
    }
    if (ec == make_error_code(Errc::stream_stopped)) {
      return core::Error(fmt::format("stream stopped by peer: error code {}", state_->stop_code));
    }
  }
  return core::Error(ec.message());
}

asio::awaitable<core::Status> SendStream::write_all(std::span<const std::uint8_t> data) {
  // as_tuple makes a failure come back as a code instead of an exception.
  auto [ec] = co_await async_write(asio::buffer(data.data(), data.size()),
                                   asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return core::Status{};
  co_return describe_failure(ec);
}

asio::awaitable<core::Status> SendStream::write_all(std::string_view data) {
  co_return co_await write_all(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

core::Status SendStream::finish() {
  if (!state_) return core::Error("connection lost: no stream");
  auto& core = *owner_->core;
  std::lock_guard lock(core.mutex);
  if (core.terminal) return core::Error(fmt::format("connection lost: {}", *core.terminal));
  if (state_->stopped) {
    return core::Error(fmt::format("stream stopped by peer: error code {}", state_->stop_code));
  }
  // Asking twice queues the end only once.
  if (!state_->fin_requested) {
    state_->fin_requested = true;
    core.queue_for_send(state_);
  }
  return {};
}

void SendStream::reset(std::uint64_t code) {
  if (!state_) return;
  auto& core = *owner_->core;
  std::lock_guard lock(core.mutex);
  if (core.terminal || state_->stopped) return;
  // These are the fields write_nowait and finish check, so later writes fail with stream_stopped.
  state_->stopped = true;
  state_->stop_code = code;
  ngtcp2_conn_shutdown_stream_write(core.conn, 0, state_->id, code);
  // Parked writers are served against the stopped state, and a flush is scheduled so the reset can
  // be sent.
  core.serve_writers(*state_);
  core.schedule_flush_locked();
}

// --- RecvStream ------------------------------------------------------------------------------

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    state_ = std::move(other.state_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (state_ && owner_) owner_->core->release_recv(state_);
  state_.reset();
  owner_.reset();
}

std::int64_t RecvStream::id() const { return state_ ? state_->id : -1; }

void RecvStream::start_read(asio::mutable_buffer buffer,
                            core::ParkedHandler<error_code, std::size_t> handler,
                            asio::cancellation_slot slot) {
  if (!state_) return handler.complete(connection_lost_error(), 0);
  auto& core = *owner_->core;
  std::lock_guard lock(core.mutex);
  auto& s = *state_;
  // Buffered bytes come first even after a reset, the end or a lost connection, so data that
  // arrived earlier is still read. A reset outranks the end.
  if (s.received.unread()) return handler.complete({}, core.take(s, buffer));
  if (s.reset) return handler.complete(make_error_code(Errc::stream_reset), 0);
  if (s.fin) return handler.complete(asio::error::eof, 0);
  if (core.terminal) return handler.complete(connection_lost_error(), 0);
  // An empty buffer completes at once with zero bytes instead of parking, but only when no ending
  // applies.
  if (buffer.size() == 0) return handler.complete({}, 0);
  // Only one read runs at a time: a second one fails with in_progress and the first stays parked.
  if (s.reader) return handler.complete(asio::error::in_progress, 0);
  park_reader(core, state_, buffer, std::move(handler), slot);
}

std::tuple<error_code, std::size_t> RecvStream::try_read_some(asio::mutable_buffer buffer) {
  if (!state_) return {connection_lost_error(), 0};
  auto& core = *owner_->core;
  std::lock_guard lock(core.mutex);
  auto& s = *state_;
  // Same order as start_read, with would_block where start_read would park.
  if (s.received.unread()) return {error_code{}, core.take(s, buffer)};
  if (s.reset) return {make_error_code(Errc::stream_reset), 0};
  if (s.fin) return {asio::error::eof, 0};
  if (core.terminal) return {connection_lost_error(), 0};
  if (buffer.size() == 0) return {error_code{}, 0};
  return {asio::error::would_block, 0};
}

void RecvStream::extend_window(std::uint64_t bytes) {
  if (!state_ || bytes == 0) return;
  auto& core = *owner_->core;
  std::lock_guard lock(core.mutex);
  auto& s = *state_;
  // Nothing is extended once the stream is closed, finished or reset, or once the connection has
  // ended.
  if (core.terminal || s.closed || s.fin || s.reset) return;
  // Raises this stream's limit in ngtcp2; the scheduled flush lets the update reach the peer.
  ngtcp2_conn_extend_max_stream_offset(core.conn, s.id, bytes);
  core.schedule_flush_locked();
}

std::uint64_t RecvStream::datagrams_before() const {
  if (!state_) return 0;
  std::lock_guard lock(owner_->core->mutex);
  return state_->datagrams_before;
}

std::string RecvStream::describe(const error_code& ec) const {
  if (ec == asio::error::eof) return "stream finished early";
  if (ec == make_error_code(Errc::stream_reset)) {
    std::uint64_t code = 0;
    if (state_ && owner_) {
      std::lock_guard lock(owner_->core->mutex);
      code = state_->reset_code;
    }
    return fmt::format("stream reset by peer: error code {}", code);
  }
  std::string why = ec.message();
  if (owner_) {
    std::lock_guard lock(owner_->core->mutex);
    if (owner_->core->terminal) why = *owner_->core->terminal;
  }
  return fmt::format("connection lost: {}", why);
}

asio::awaitable<core::Status> RecvStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // Drains what is buffered without suspending and awaits only on would_block. With 10 bytes
  // wanted and 4 buffered, the try gives 4, the next try gives would_block, and the await gives up
  // to the remaining 6, looping if fewer arrive.
  while (done < out.size()) {
    auto [now_ec, now_n] = try_read_some(asio::buffer(out.data() + done, out.size() - done));
    if (!now_ec) {
      done += now_n;
      continue;
    }
    // Any other code ends the read; bytes already copied into out stay there.
    if (now_ec != asio::error::would_block) co_return core::Error(describe(now_ec));
    auto [ec, n] = co_await async_read_some(asio::buffer(out.data() + done, out.size() - done),
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) co_return core::Error(describe(ec));
    done += n;
  }
  co_return core::Status{};
}

}  // namespace tarnwell::quic
