/*
 * Tests the runtime's worker pool: a build in which one worker cannot start returns that worker's
 * error only after the workers that did start have been joined, tasks run on a worker rather than
 * on the calling thread, shutdown leaves no workers, and the default constructor gives one.
 * FailingStarter takes the place of the thread starter in RuntimeOptions and keeps a shared atomic
 * count of live workers, so each loop pass can check it is back to zero.
 */
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace asio = boost::asio;
using tarnwell::core::Error;
using tarnwell::core::Result;
using tarnwell::core::Runtime;
using tarnwell::core::RuntimeOptions;

namespace {

// Starts real workers, but the `fail_at`-th (from 0) cannot start, as under a tight thread limit.
struct FailingStarter {
  std::size_t fail_at;
  std::atomic<int>* running;

  // Returns an Error for index fail_at; every other index gets a thread that raises *running
  // before its body and lowers it after, so the count is zero only once every started body has
  // returned.
  Result<std::thread> operator()(std::size_t index, std::function<void()> body) const {
    if (index == fail_at) return Error("Resource temporarily unavailable");
    // Copying the pointer keeps the thread from capturing this, so it does not depend on the
    // starter outliving it.
    auto* count = running;
    return std::thread([count, body = std::move(body)] {
      ++*count;
      body();
      --*count;
    });
  }
};

}  // namespace

TEST(Runtime, AWorkerThatCannotStartStopsTheOthersAndReportsWhy) {
  // 0, 1 and 3 put the failure at the first, a middle and the last of the four workers.
  for (std::size_t fail_at : {0u, 1u, 3u}) {
    std::atomic<int> running{0};
    // Built on a helper thread: before, a partly started pool waited for its missing workers.
    auto built = std::async(std::launch::async, [&] {
      return Runtime::build(RuntimeOptions{4, FailingStarter{fail_at, &running}});
    });
    // The 20 second bound makes a build that hangs fail the test instead of stalling the run.
    ASSERT_EQ(built.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "fail_at " << fail_at;
    auto runtime = built.get();
    ASSERT_FALSE(runtime.ok()) << "fail_at " << fail_at;
    EXPECT_EQ(runtime.error().message, "Resource temporarily unavailable");
    EXPECT_EQ(running.load(), 0) << "every worker that started was joined";
  }
}

TEST(Runtime, RunsTasksOnItsOwnWorkersAndStopsOnShutdown) {
  auto built = Runtime::build({2, tarnwell::core::start_worker_thread});
  ASSERT_TRUE(built.ok());
  auto& runtime = **built;
  EXPECT_EQ(runtime.worker_count(), 2u);
  const auto caller = std::this_thread::get_id();
  // The task resumes after a 1 ms sleep and reports its thread; differing from the caller's shows
  // it ran on a worker.
  auto on = tarnwell::core::block_on(runtime.executor(), []() -> asio::awaitable<std::thread::id> {
    co_await tarnwell::core::sleep_for(std::chrono::milliseconds(1));
    co_return std::this_thread::get_id();
  }());
  EXPECT_NE(on, caller);
  runtime.shutdown();
  EXPECT_EQ(runtime.worker_count(), 0u);
}

TEST(Runtime, DefaultsToOneWorker) {
  Runtime runtime;
  EXPECT_EQ(runtime.worker_count(), 1u);
}
