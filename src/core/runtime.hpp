// The process's async runtime: a small fixed set of worker threads running one event loop, for
// every feed and forwarding task.
//
// Every task runs as a C++20 coroutine on a strand of its own, so a task's handlers never run
// concurrently with each other; this is what makes racing operations with a parallel group
// (whose cancellation slots are not thread-safe) sound.
//
// Why one worker by default: the viewer's whole feed (decoding, the book, the forwarding tasks)
// costs a few hundredths of a core, while every hand-over between threads costs a wake-up of a
// parked thread, which under load cost several times the work itself. On one thread a record
// goes from the socket to the book without leaving it; the screen keeps the main thread.
#pragma once

#include "core/result.hpp"
#include "core/strand.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwell::core {

using Executor = boost::asio::any_io_executor;

// Starts one worker thread that runs `body`; the error names why it could not start.
using WorkerStarter =
    std::function<Result<std::thread>(std::size_t index, std::function<void()> body)>;

// The worker starter the runtime uses unless told otherwise: a std::thread.
Result<std::thread> start_worker_thread(std::size_t index, std::function<void()> body);

struct RuntimeOptions {
  std::size_t workers = 1;                           // worker threads (0 counts as 1)
  WorkerStarter start_worker = start_worker_thread;  // how each worker is started
};

class Runtime {
 public:
  // Starts the workers one by one. When one cannot start, the ones already started are stopped
  // and joined, and the error says why the last one failed.
  static Result<std::unique_ptr<Runtime>> build(RuntimeOptions options = {});

  // Throwing forms for tests and tools, where a runtime that cannot start ends the program.
  Runtime() : Runtime(RuntimeOptions{}) {}
  explicit Runtime(std::size_t workers) : Runtime(RuntimeOptions{workers, start_worker_thread}) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Dropping the runtime abandons every task still alive.
  ~Runtime() { shutdown(); }

  Executor executor() { return io_.get_executor(); }

  std::size_t worker_count() const { return workers_.size(); }

  // Stops the workers; tasks still parked are abandoned.
  void shutdown();

 private:
  struct Unstarted {};
  Runtime(Unstarted, std::size_t workers);
  explicit Runtime(RuntimeOptions options);

  // Starts the workers; on failure joins those started and returns the error.
  Status start(std::size_t workers, const WorkerStarter& start_worker);

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      keep_running_;
  std::vector<std::thread> workers_;
};

// Starts a detached task on a fresh strand of `ex`. An exception escaping the task ends the
// process: tasks report failures as values, so an escaped exception is a defect.
template <class Awaitable>
void spawn(Executor ex, Awaitable task) {
  boost::asio::co_spawn(make_task_strand(std::move(ex)), std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Runs a coroutine on a strand of `ex` and blocks the calling (non-worker) thread until it ends.
template <class T>
T block_on(Executor ex, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(make_task_strand(std::move(ex)), std::move(task),
                               boost::asio::use_future)
      .get();
}

// Waits for the given time on the calling coroutine's executor.
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace tarnwell::core
