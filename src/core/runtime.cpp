/*
 * Builds the runtime in two steps: the Unstarted constructor sizes the io_context and holds a work
 * guard, then start() launches each worker through the given starter to run io_.run(). build
 * returns a start failure as an error value, while the public constructor throws it instead.
 * shutdown releases the guard, stops the loop and joins the workers.
 */
#include "core/runtime.hpp"

#include <stdexcept>
#include <system_error>

namespace tarnwell::core {

Result<std::thread> start_worker_thread(std::size_t, std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
}

Runtime::Runtime(Unstarted, std::size_t workers)
    // A concurrency hint of 1 lets the single worker queue its own posts without locking or
    // waking anyone.
    : io_(static_cast<int>(workers == 0 ? 1 : workers)) {
  // Without this guard io_.run() returns as soon as no handler is queued, so each worker would end
  // at once.
  keep_running_.emplace(io_.get_executor());
}

Runtime::Runtime(RuntimeOptions options) : Runtime(Unstarted{}, options.workers) {
  if (auto started = start(options.workers, options.start_worker); !started.ok()) {
    throw std::runtime_error("Failed building the Runtime: " + started.error().message);
  }
}

Result<std::unique_ptr<Runtime>> Runtime::build(RuntimeOptions options) {
  std::unique_ptr<Runtime> runtime(new Runtime(Unstarted{}, options.workers));
  if (auto started = runtime->start(options.workers, options.start_worker); !started.ok()) {
    return std::move(started).error();
  }
  return runtime;
}

Status Runtime::start(std::size_t workers, const WorkerStarter& start_worker) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    auto started = start_worker(i, [this] { io_.run(); });
    if (!started.ok()) {
      // Joins the workers already started; a joinable std::thread still in the vector would call
      // std::terminate when destroyed.
      shutdown();
      return std::move(started).error();
    }
    workers_.push_back(std::move(started).value());
  }
  return {};
}

void Runtime::shutdown() {
  keep_running_.reset();
  io_.stop();
  for (auto& worker : workers_) {
    if (!worker.joinable()) continue;
    // A worker cannot wait for itself; it ends once its handler returns.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
  workers_.clear();
}

}  // namespace tarnwell::core
