#include "relay/ws_client/ws_waits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwell::ws_client {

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
                                                          WsTransportTiming timing) {
  WsConnectOutcome outcome;
  const auto ex = co_await asio::this_coro::executor;
  auto attempt = start_ws_connect(ex, std::move(url), timing);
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
          self->timer.cancel();
        })));
  }

  core::Executor strand;
  asio::steady_timer timer;  // the connection's one timer
  bool signal_armed = false;
  bool signal_fired = false;                // the signal's wait completed: report it
  asio::cancellation_signal signal_cancel;  // ends the signal's wait with the read loop
};

FrameWaits::FrameWaits(const core::Executor& strand) : state_(std::make_shared<State>(strand)) {}

FrameWaits::~FrameWaits() {
  // The completions hold the state until they have run; the signal's wait must not outlive the
  // receiver it was armed on.
  state_->signal_cancel.emit(asio::cancellation_type::terminal);
  state_->timer.cancel();
}

namespace {

// The queue wakes the task through the timer only while the task waits on it.
class TaskWake {
 public:
  TaskWake(WsFrameQueue& frames, asio::steady_timer& timer) : frames_(frames) {
    frames_.wake_task_with(&timer);
  }
  ~TaskWake() { frames_.wake_task_with(nullptr); }
  TaskWake(const TaskWake&) = delete;
  TaskWake& operator=(const TaskWake&) = delete;

 private:
  WsFrameQueue& frames_;
};

}  // namespace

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
    if (auto frame = connection.frames().take()) {
      wait.frame = std::move(*frame);
      co_return wait;
    }
    if (deadline && Clock::now() >= *deadline) {
      wait.timed_out = true;
      co_return wait;
    }
    state.arm_signal(shutdown);
    state.timer.expires_at(deadline ? *deadline : Clock::time_point::max());
    TaskWake wake(connection.frames(), state.timer);
    (void)co_await state.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Woken by a frame, the signal or the deadline: look again.
  }
}

bool ping_or_give_up(WsConnection& connection, SilenceWatch& silence) {
  silence.heard(connection.frames().last_arrival());
  switch (silence.due(std::chrono::steady_clock::now())) {
    case SilenceWatch::Due::Nothing: break;
    case SilenceWatch::Due::Ping: connection.send_ping(); break;
    case SilenceWatch::Due::Dead: return true;
  }
  return false;
}

}  // namespace tarnwell::ws_client
