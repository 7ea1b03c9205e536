#include "core/channel.hpp"
#include "core/runtime.hpp"

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace asio = boost::asio;
using tarnwell::core::make_channel;
using tarnwell::core::Receiver;
using tarnwell::core::Sender;

namespace {

// Runs the coroutines to completion on one io_context.
template <class... Tasks>
void run_all(asio::io_context& io, Tasks... tasks) {
  (asio::co_spawn(io, std::move(tasks), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); }), ...);
  io.run();
}

}  // namespace

TEST(Channel, ReceiverDrainsQueuedItemsAfterLastSenderIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(4);
  std::vector<int> got;
  bool closed_seen = false;
  run_all(io,
      [](Sender<int> tx) -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await tx.send(i));
      }(std::move(tx)),
      [&](Receiver<int> rx) -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) got.push_back(*v);
        closed_seen = true;
      }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(closed_seen);
}

TEST(Channel, FullChannelMakesSendWaitAndKeepsOrder) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(2);
  std::vector<int> got;
  std::atomic<int> sent{0};
  run_all(io,
      [&](Sender<int> tx) -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
          EXPECT_TRUE(co_await tx.send(i));
          ++sent;
        }
      }(std::move(tx)),
      [&](Receiver<int> rx) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        // The producer could only fill the buffer while nobody received.
        EXPECT_EQ(sent.load(), 2);
        EXPECT_EQ(rx.queued(), 2u);
        while (auto v = co_await rx.recv()) got.push_back(*v);
      }(std::move(rx)));
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, WaitingAndLaterSendsFailOnceReceiverIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  std::vector<bool> results;
  run_all(io, [&](Sender<int> tx, Receiver<int> rx) -> asio::awaitable<void> {
    results.push_back(co_await tx.send(1));  // fills the buffer
    auto ex = co_await asio::this_coro::executor;
    // A second send waits for room; dropping the receiver must fail it.
    asio::co_spawn(ex, [&, tx]() mutable -> asio::awaitable<void> { results.push_back(co_await tx.send(2)); },
                   asio::detached);
    asio::steady_timer t(ex, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
    rx.close();
    co_await t.async_wait(asio::use_awaitable);
    results.push_back(co_await tx.send(3));
    EXPECT_FALSE(tx.receiver_alive());
  }(std::move(tx), std::move(rx)));
  EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
}

TEST(Channel, CancelledReceiveInParallelGroupLosesNothing) {
  // Race every receive against a timer that often fires at the same moment as the item arrives.
  asio::thread_pool pool(4);
  auto [tx, rx] = make_channel<int>(8);
  constexpr int kItems = 3000;
  std::atomic<int> next_expected{0};
  std::atomic<bool> in_order{true};
  tarnwell::core::spawn(pool.get_executor(), [](Sender<int> tx) -> asio::awaitable<void> {
    for (int i = 0; i < kItems; ++i) co_await tx.send(i);
  }(std::move(tx)));
  auto done = tarnwell::core::block_on(pool.get_executor(), [&](Receiver<int> rx) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    int received = 0;
    for (;;) {
      asio::steady_timer timer(ex, std::chrono::microseconds(1));
      auto [order, ec_rx, item, ec_t] =
          co_await asio::experimental::make_parallel_group(rx.async_receive(asio::bind_executor(ex, asio::deferred)),
                                                           timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (!ec_rx) {
        if (!item) break;  // closed and drained
        if (*item != next_expected.load()) in_order = false;
        next_expected = *item + 1;
        ++received;
      }
    }
    co_return received;
  }(std::move(rx)));
  EXPECT_EQ(done, kItems);
  EXPECT_TRUE(in_order.load());
}

TEST(Channel, TryReceiveAdmitsWaitingSender) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  std::vector<int> got;
  run_all(io,
      [&](Sender<int> tx) -> asio::awaitable<void> {
        co_await tx.send(1);
        co_await tx.send(2);
      }(std::move(tx)),
      [&](Receiver<int>& rx) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        while (auto v = rx.try_receive()) got.push_back(*v);
        co_await t.async_wait(asio::use_awaitable);
        while (auto v = rx.try_receive()) got.push_back(*v);
      }(rx));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}
