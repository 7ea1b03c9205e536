#include "relay/ws_waits.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tuple>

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

asio::awaitable<WsFrameWait> next_frame_unless_shutdown(
    WsConnection& connection, feed::ShutdownReceiver& shutdown,
    std::optional<std::chrono::steady_clock::duration> time_limit) {
  WsFrameWait wait;
  const auto ex = co_await asio::this_coro::executor;
  // With the signal unmoved and a frame already queued there is nothing to race: the frame is
  // taken at once, and a stream of frames arms no timer and builds no group per frame. The
  // transport's reader runs beside this task, one frame a turn; giving it one turn before
  // parking lets a burst flow through without a park per frame.
  if (!shutdown.has_changed() && shutdown.sender_alive()) {
    auto queued = connection.frames().try_receive();
    if (!queued) {
      co_await asio::post(ex, asio::use_awaitable);
      if (!shutdown.has_changed()) queued = connection.frames().try_receive();
    }
    if (queued) {
      wait.frame = std::move(*queued);
      co_return wait;
    }
  }
  boost::system::error_code signal_ec, frame_ec, timer_ec = asio::error::operation_aborted;
  std::optional<WsFrame> frame;
  if (time_limit) {
    asio::steady_timer timer(ex, *time_limit);
    std::tie(std::ignore, signal_ec, frame_ec, frame, timer_ec) =
        co_await asio::experimental::make_parallel_group(shutdown.async_changed(on(ex)),
                                                         connection.frames().async_receive(on(ex)),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  } else {
    // No time limit: no timer to arm.
    std::tie(std::ignore, signal_ec, frame_ec, frame) =
        co_await asio::experimental::make_parallel_group(shutdown.async_changed(on(ex)),
                                                         connection.frames().async_receive(on(ex)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }
  wait.signal_changed = fired(signal_ec);
  if (!frame_ec) {
    // An empty item means the reader is gone and every frame was taken: the stream ended.
    wait.frame = frame ? std::move(*frame) : WsFrame{WsFrameKind::End, {}};
  } else if (frame_ec != asio::error::operation_aborted) {
    wait.frame = WsFrame{WsFrameKind::End, {}};
  }
  wait.timed_out = !wait.signal_changed && !wait.frame && !timer_ec;
  co_return wait;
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
