// The process's async runtime: one thread pool for every feed and forwarding task.
//
// Every task runs as a C++20 coroutine on a strand of its own, so a task's handlers never run
// concurrently with each other; this is what makes racing operations with a parallel group
// (whose cancellation slots are not thread-safe) sound.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace tarnwell::core {

using Executor = boost::asio::any_io_executor;

class Runtime {
 public:
  // One worker per CPU (at least two, so a blocked worker never stalls every task).
  Runtime() : pool_(worker_count()) {}
  explicit Runtime(std::size_t workers) : pool_(workers) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Dropping the runtime abandons every task still alive.
  ~Runtime() { shutdown(); }

  Executor executor() { return pool_.get_executor(); }

  // Stops the workers; tasks still parked are abandoned.
  void shutdown() {
    pool_.stop();
    pool_.join();
  }

  static std::size_t worker_count() {
    const auto n = std::thread::hardware_concurrency();
    return n < 2 ? 2 : n;
  }

 private:
  boost::asio::thread_pool pool_;
};

// Starts a detached task on a fresh strand of `ex`. An exception escaping the task ends the
// process: tasks report failures as values, so an escaped exception is a defect.
template <class Awaitable>
void spawn(Executor ex, Awaitable task) {
  boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Runs a coroutine on a strand of `ex` and blocks the calling (non-worker) thread until it ends.
template <class T>
T block_on(Executor ex, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(task), boost::asio::use_future).get();
}

// Waits for the given time on the calling coroutine's executor.
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace tarnwell::core
