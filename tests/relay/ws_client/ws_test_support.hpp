// Helpers of the WebSocket client tests: bounded waits on channels, log lines and flags.
#pragma once

#include "core/channel.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tarnwell::test {

using namespace std::chrono_literals;

enum class RecvStatus { Item, Closed, TimedOut };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::TimedOut;
  std::optional<T> item;
};

// Receives one item, waiting at most `timeout`; the receive is cancelled cleanly on time-out.
template <class T>
Received<T> recv_for(core::Executor ex, core::Receiver<T>& rx,
                     std::chrono::milliseconds timeout = 3000ms) {
  namespace asio = boost::asio;
  return core::block_on(ex, [&]() -> asio::awaitable<Received<T>> {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, timeout);
    // The receive is bound to this strand: a parallel group gives its operations no executor.
    auto [order, rx_ec, item, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            rx.async_receive(asio::bind_executor(ex, asio::deferred)),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    Received<T> out;
    if (!rx_ec) {
      out.status = item ? RecvStatus::Item : RecvStatus::Closed;
      out.item = std::move(item);
    } else if (rx_ec != asio::error::operation_aborted) {
      out.status = RecvStatus::Closed;
    }
    co_return out;
  }());
}

// Polls `condition` every few milliseconds for at most `timeout`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline bool log_line_appears(const core::Capture& capture, const std::string& text,
                             std::chrono::milliseconds timeout = 3000ms) {
  return eventually([&] { return capture.contains(text); }, timeout);
}

inline std::size_t count_lines(const core::Capture& capture, const std::string& target,
                               const std::string& text) {
  std::size_t n = 0;
  for (const auto& m : capture.messages(target)) n += m.find(text) != std::string::npos;
  return n;
}

}  // namespace tarnwell::test
