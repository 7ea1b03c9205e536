#include "relay/shared/reconnect.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwell::relay {

namespace asio = boost::asio;

asio::awaitable<ReconnectWait> select_reconnect_delay(std::chrono::steady_clock::duration delay,
                                                      feed::ShutdownReceiver& shutdown) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, delay);
  // The signal's wait is bound to this strand: a parallel group's per-operation handlers carry
  // no executor, and the watch would otherwise complete on the system executor, racing the group.
  auto [order, timer_ec, signal_ec] =
      co_await asio::experimental::make_parallel_group(
          timer.async_wait(asio::deferred),
          asio::bind_executor(ex, shutdown.async_changed(asio::deferred)))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The signal's wait may have completed too, its change then marked seen, while the timer came
  // first: that change is reported, or nothing would ever report it.
  const bool signal_completed = order[0] == 1 || signal_ec != asio::error::operation_aborted;
  co_return signal_completed ? ReconnectWait::SignalChanged : ReconnectWait::DelayElapsed;
}

}  // namespace tarnwell::relay
