// Helpers of the tests that run the client against the gateway simulator: bounded waits on
// channels, streams and log lines.
#pragma once

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "core/channel.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tarnwell::test {

using namespace std::chrono_literals;

// Polls `done` until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs a coroutine on the runtime and waits for its value (which need not be default-constructible,
// unlike what core::block_on can return).
template <class T>
T run(core::Runtime& rt, boost::asio::awaitable<T> task) {
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return std::move(*core::block_on(rt.executor(), wrapped(std::move(task))));
}

// What a bounded receive saw.
template <class T>
struct Received {
  bool timed_out = false;
  std::optional<T> item;  // nothing and not timed out: the channel is closed and drained
};

template <class T>
Received<T> receive_within(core::Runtime& rt, core::Receiver<T>& rx,
                           std::chrono::milliseconds timeout = 5s) {
  namespace asio = boost::asio;
  return core::block_on(rt.executor(), [&]() -> asio::awaitable<Received<T>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto [order, receive_ec, item, timer_ec] =
        co_await asio::experimental::make_parallel_group(rx.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] != 0) co_return Received<T>{true, std::nullopt};
    co_return Received<T>{false, receive_ec ? std::nullopt : std::move(item)};
  }());
}

// The next item, failing the test on a timeout or a closed channel.
template <class T>
std::optional<T> next_item(core::Runtime& rt, core::Receiver<T>& rx,
                           std::chrono::milliseconds timeout = 5s) {
  auto r = receive_within(rt, rx, timeout);
  return r.item;
}

// True once the channel reports closed within the time.
template <class T>
bool closes_within(core::Runtime& rt, core::Receiver<T>& rx,
                   std::chrono::milliseconds timeout = 5s) {
  for (;;) {
    auto r = receive_within(rt, rx, timeout);
    if (r.timed_out) return false;
    if (!r.item) return true;
  }
}

// Log helpers over a capture.
inline bool logged(const std::shared_ptr<core::Capture>& capture, const std::string& message,
                   std::chrono::milliseconds timeout = 5s) {
  return wait_until(
      [&] {
        for (const auto& e : capture->events()) {
          if (e.message == message) return true;
        }
        return false;
      },
      timeout);
}

inline std::size_t count_logged(const std::shared_ptr<core::Capture>& capture,
                                const std::string& message) {
  std::size_t n = 0;
  for (const auto& e : capture->events()) n += e.message == message;
  return n;
}

inline std::optional<core::CapturedEvent> event_of(const std::shared_ptr<core::Capture>& capture,
                                                   const std::string& message) {
  for (const auto& e : capture->events()) {
    if (e.message == message) return e;
  }
  return std::nullopt;
}

}  // namespace tarnwell::test
