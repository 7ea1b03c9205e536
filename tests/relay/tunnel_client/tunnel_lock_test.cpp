// The asynchronous lock behind the tunnel's shared connection: order of hand-over, cancelled
// waiters, and cancellations racing the hand-over.
#include "relay/tunnel_client/tunnel_lock.hpp"
#include "core/runtime.hpp"
#include "relay/quic_client/quic_test_support.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarnwell::core::Runtime;
using tarnwell::quic_test::eventually;
using Mutex = tarnwell::tunnel_client::AsyncMutex<int>;

// Waits for the lock until `give_up` fires or is cancelled; the guard when it got the lock.
asio::awaitable<std::optional<Mutex::Guard>> lock_until(Mutex& mutex, asio::steady_timer& give_up) {
  const auto ex = co_await asio::this_coro::executor;
  auto [order, ec, guard, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::bind_executor(ex, mutex.async_lock(asio::deferred)),
          give_up.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (guard) co_return std::move(guard);  // also when the timer fired at the same moment
  co_return std::nullopt;
}

// Waits for the lock unless `patience` passes first.
asio::awaitable<std::optional<Mutex::Guard>> lock_within(Mutex& mutex,
                                                         std::chrono::microseconds patience) {
  asio::steady_timer timer(co_await asio::this_coro::executor, patience);
  co_return co_await lock_until(mutex, timer);
}

TEST(TunnelLock, WaitersGetTheLockInArrivalOrderAndACancelledOneIsSkipped) {
  Runtime rt(4);
  Mutex mutex(0);
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());

  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> finished{0};
  auto waiter = [&](int id, asio::steady_timer& give_up) -> asio::awaitable<void> {
    auto guard = co_await lock_until(mutex, give_up);
    if (guard) {
      **guard += 1;
      std::lock_guard lock(order_mutex);
      order.push_back(id);
    }
    ++finished;
  };
  // Each waiter runs on the strand of its own timer, so the test can make one give up while it is
  // queued, however slow the machine is.
  struct Waiter {
    explicit Waiter(tarnwell::core::Executor ex) : strand(ex), give_up(strand, 60s) {}
    tarnwell::core::Executor strand;
    asio::steady_timer give_up;
  };
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int id = 1; id <= 3; ++id) {
    waiters.push_back(std::make_unique<Waiter>(tarnwell::core::make_task_strand(rt.executor())));
    asio::co_spawn(waiters.back()->strand, waiter(id, waiters.back()->give_up), asio::detached);
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(id); }));
  }
  Waiter& second = *waiters[1];
  asio::post(second.strand, [&second] { second.give_up.cancel(); });  // gives up while queued
  ASSERT_TRUE(eventually([&] { return finished == 1; }));
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));  // waiter 2 left the queue

  held->unlock();
  ASSERT_TRUE(eventually([&] { return finished == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  auto after = mutex.try_lock();
  ASSERT_TRUE(after);  // free again: nobody kept it
  EXPECT_EQ(**after, 2);
}

TEST(TunnelLock, CancellationsRacingTheHandOverNeverLoseOrDoubleTheLock) {
  Runtime rt(4);
  Mutex mutex(0);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> acquired{0};
  std::atomic<int> finished{0};
  constexpr int kTasks = 8;
  constexpr int kRounds = 400;
  auto contender = [&](int seed) -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      // Patience around the time a holder keeps the lock, so cancellations meet hand-overs.
      auto guard = co_await lock_within(mutex, std::chrono::microseconds((i * 7 + seed * 13) % 60));
      if (!guard) continue;
      if (inside.fetch_add(1) != 0) ++overlaps;
      ++acquired;
      if (i % 3 == 0) co_await tarnwell::core::sleep_for(std::chrono::microseconds(20));
      inside.fetch_sub(1);
    }
    ++finished;
  };
  for (int t = 0; t < kTasks; ++t) tarnwell::core::spawn(rt.executor(), contender(t));
  ASSERT_TRUE(eventually([&] { return finished == kTasks; }, 20s));
  EXPECT_EQ(overlaps, 0);
  EXPECT_GT(acquired, 0);
  EXPECT_TRUE(eventually([&] { return mutex.try_lock().has_value(); }));  // not left held by nobody
  EXPECT_EQ(mutex.waiting(), 0u);
}

}  // namespace
