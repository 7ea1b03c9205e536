#include "relay/ws_waits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>

namespace tarnwell::relay {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A wait that ended because the race was won elsewhere reports operation_aborted; anything else
// (a change, or the sender gone) counts as the signal having fired.
bool fired(const error_code& ec) { return ec != asio::error::operation_aborted; }

// The signal's and the channels' waits complete through a post to their handler's executor; a
// parallel group gives its per-operation handlers none, so bind the task's strand, or they would
// complete (and cancel their partners) on a thread of their own.
auto on(const asio::any_io_executor& ex) { return asio::bind_executor(ex, asio::deferred); }

}  // namespace

asio::awaitable<WsConnectOutcome> connect_unless_shutdown(std::string url,
                                                          feed::ShutdownReceiver& shutdown,
                                                          core::TcpKeepAlive keep_alive) {
  WsConnectOutcome outcome;
  const auto ex = co_await asio::this_coro::executor;
  auto attempt = start_ws_connect(ex, std::move(url), keep_alive);
  auto [order, signal_ec, outcome_ec, result] =
      co_await asio::experimental::make_parallel_group(shutdown.async_changed(on(ex)),
                                                       attempt.outcome().async_receive(on(ex)))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (fired(signal_ec)) {
    outcome.signal_changed =
        true;  // a connection that was ready as well is dropped with the attempt
    co_return outcome;
  }
  if (outcome_ec || !result) {
    outcome.error = core::Error("connect: attempt ended without an outcome");
  } else if (result->ok()) {
    outcome.connection.emplace(std::move(*result).value());
  } else {
    outcome.error = std::move(*result).error();
  }
  co_return outcome;
}

struct FrameWaits::State : std::enable_shared_from_this<FrameWaits::State> {
  explicit State(const core::Executor& strand) : strand(strand), timer(strand) {}

  // Arms the signal's wait unless it is armed: it stays so until the signal changes.
  void arm_signal(feed::ShutdownReceiver& shutdown) {
    if (signal_armed) return;
    signal_armed = true;
    shutdown.async_changed(asio::bind_cancellation_slot(
        signal_cancel.slot(),
        asio::bind_executor(strand, [self = shared_from_this()](const error_code& ec) {
          self->signal_armed = false;
          if (ec == asio::error::operation_aborted) return;  // the read loop is over
          self->signal_fired = true;
          self->wake.emit(asio::cancellation_type::terminal);
        })));
  }

  // Makes the timer fire no later than `at`. One set for earlier is left alone: it wakes the
  // loop, which finds its deadline still ahead and waits on, with the timer set anew.
  void arm_timer(Clock::time_point at) {
    if (timer_at && *timer_at <= at) return;
    timer_at = at;
    const auto round = ++timer_round;
    timer.expires_at(at);  // a wait set for later ends aborted, and is recognised as stale
    timer.async_wait([self = shared_from_this(), round](const error_code& /*ec*/) {
      if (round != self->timer_round) return;
      self->timer_at.reset();
      self->wake.emit(asio::cancellation_type::terminal);
    });
  }

  // The frames of a batch are taken one by one, each after another look at the signal.
  void take(WsFrameBatch frames) {
    batch = std::move(frames);
    next_in_batch = 0;
  }

  core::Executor strand;
  WsFrameBatch batch;  // received, not all taken yet
  std::size_t next_in_batch = 0;
  asio::steady_timer timer;                   // the connection's one timer
  std::optional<Clock::time_point> timer_at;  // where it is set to fire, while armed
  std::uint64_t timer_round = 0;              // which setting a completion belongs to
  bool signal_armed = false;
  bool signal_fired = false;                // the signal's wait completed: report it
  asio::cancellation_signal signal_cancel;  // ends the signal's wait with the read loop
  asio::cancellation_signal wake;           // cuts the frame receive short
};

FrameWaits::FrameWaits(const core::Executor& strand) : state_(std::make_shared<State>(strand)) {}

FrameWaits::~FrameWaits() {
  // The completions hold the state until they have run; the signal's wait must not outlive the
  // receiver it was armed on.
  state_->signal_cancel.emit(asio::cancellation_type::terminal);
  state_->timer.cancel();
}

asio::awaitable<WsFrameWait> FrameWaits::next(WsConnection& connection,
                                              feed::ShutdownReceiver& shutdown,
                                              std::optional<Clock::time_point> deadline) {
  auto& state = *state_;
  WsFrameWait wait;
  for (;;) {
    // A change that the armed wait took is reported by it only in a later turn of the loop, so
    // the value is looked at as well: a stop order is never passed over for a queued frame.
    if (state.signal_fired || shutdown.has_changed() || shutdown.peek() ||
        !shutdown.sender_alive()) {
      state.signal_fired = false;
      (void)shutdown.value();  // seen, so a change wakes once
      wait.signal_changed = true;
      co_return wait;
    }
    if (state.next_in_batch < state.batch.size()) {
      wait.frame = std::move(state.batch[state.next_in_batch++]);
      co_return wait;
    }
    if (auto queued = connection.frames().try_receive()) {
      state.take(std::move(*queued));
      continue;
    }
    if (deadline && Clock::now() >= *deadline) {
      wait.timed_out = true;
      co_return wait;
    }
    state.arm_signal(shutdown);
    if (deadline) state.arm_timer(*deadline);
    auto [ec, batch] = co_await connection.frames().async_receive(
        asio::bind_cancellation_slot(state.wake.slot(), asio::as_tuple(asio::use_awaitable)));
    if (!ec) {
      // An empty item means the reader is gone and every frame was taken: the stream ended.
      if (!batch) {
        wait.frame = WsFrame{WsFrameKind::End, {}};
        co_return wait;
      }
      state.take(std::move(*batch));
      continue;
    }
    if (ec != asio::error::operation_aborted) {
      wait.frame = WsFrame{WsFrameKind::End, {}};
      co_return wait;
    }
    // Woken by the signal or the timer: look again.
  }
}

asio::awaitable<bool> ping_or_give_up(WsConnection& connection, SilenceWatch& silence) {
  switch (silence.due(std::chrono::steady_clock::now())) {
    case SilenceWatch::Due::Nothing: break;
    case SilenceWatch::Due::Ping: (void)co_await connection.send_ping(); break;
    case SilenceWatch::Due::Dead: co_return true;
  }
  co_return false;
}

}  // namespace tarnwell::relay
