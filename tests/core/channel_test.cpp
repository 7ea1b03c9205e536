#include "core/channel.hpp"
#include "core/runtime.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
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
  (asio::co_spawn(io, std::move(tasks),
                  [](std::exception_ptr e) {
                    if (e) std::rethrow_exception(e);
                  }),
   ...);
  io.run();
}

// Fills a channel of capacity 1 with a send of 1, then starts a send of 2, which waits for room;
// each send's result goes to `results`. Returns once the second send is parked.
asio::awaitable<void> fill_and_park_a_send(Sender<int> tx, std::vector<bool>& results) {
  results.push_back(co_await tx.send(1));
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [&results, tx]() mutable -> asio::awaitable<void> { results.push_back(co_await tx.send(2)); },
      asio::detached);
  asio::steady_timer t(ex, std::chrono::milliseconds(5));
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(Channel, ReceiverDrainsQueuedItemsAfterLastSenderIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(4);
  std::vector<int> got;
  bool closed_seen = false;
  run_all(
      io,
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
  run_all(
      io,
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
    // A second send waits for room; dropping the receiver must fail it.
    co_await fill_and_park_a_send(tx, results);
    rx.close();
    asio::steady_timer t(co_await asio::this_coro::executor);
    co_await t.async_wait(asio::use_awaitable);
    results.push_back(co_await tx.send(3));
    EXPECT_FALSE(tx.receiver_alive());
  }(std::move(tx), std::move(rx)));
  EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
}

// Ending is for every sender at once, while copies of the sending side still exist: the parked
// send fails, the last item goes in past the capacity, and the receiver then sees the end.
TEST(Channel, AnEndFailsWaitingSendsAndQueuesItsLastItemPastTheCapacity) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  std::vector<bool> results;
  std::vector<int> got;
  run_all(io, [&](Sender<int> tx, Receiver<int> rx) -> asio::awaitable<void> {
    co_await fill_and_park_a_send(tx, results);
    EXPECT_EQ(rx.waiting_sends(), 1u);
    tx.end(99);
    tx.end(100);  // a second end adds nothing
    EXPECT_TRUE(tx.ended());
    results.push_back(co_await tx.send(3));
    while (auto v = co_await rx.recv()) got.push_back(*v);
  }(std::move(tx), std::move(rx)));
  EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(got, (std::vector<int>{1, 99}));

  // A receiver parked on an empty channel is handed the last item, then the end.
  asio::io_context io2;
  auto [tx2, rx2] = make_channel<int>(4);
  got.clear();
  bool closed = false;
  run_all(
      io2,
      [&](Receiver<int> rx) -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) got.push_back(*v);
        closed = true;
      }(std::move(rx2)),
      [&](Sender<int> tx) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        tx.end(7);
      }(tx2));
  EXPECT_EQ(got, (std::vector<int>{7}));
  EXPECT_TRUE(closed);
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
  auto done =
      tarnwell::core::block_on(pool.get_executor(), [&](Receiver<int> rx) -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        int received = 0;
        for (;;) {
          asio::steady_timer timer(ex, std::chrono::microseconds(1));
          auto [order, ec_rx, item, ec_t] =
              co_await asio::experimental::make_parallel_group(
                  rx.async_receive(asio::bind_executor(ex, asio::deferred)),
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
  run_all(
      io,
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

TEST(Channel, BatchReceiveTakesEveryQueuedItemAtOnceAndAdmitsParkedSends) {
  // Capacity 3, five senders: three items queue, two sends park. One batch takes the three queued;
  // the two parked ones then move in, in order, and come with the next batch; then the close.
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(3);
  std::vector<std::vector<int>> batches;
  bool closed_seen = false;
  auto one_send = [](Sender<int> tx, int i) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await tx.send(i));
  };
  auto s0 = one_send(tx, 0), s1 = one_send(tx, 1), s2 = one_send(tx, 2), s3 = one_send(tx, 3),
       s4 = one_send(tx, 4);
  tx.reset();
  run_all(io, std::move(s0), std::move(s1), std::move(s2), std::move(s3), std::move(s4),
          [&](Receiver<int> rx) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
            co_await t.async_wait(asio::use_awaitable);  // let the sender fill the channel and park
            std::vector<int> batch;
            while (co_await rx.recv_batch(batch)) {
              batches.push_back(batch);
              batch.clear();
            }
            closed_seen = batch.empty();
          }(std::move(rx)));
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{0, 1, 2}, {3, 4}}));
  EXPECT_TRUE(closed_seen);
}

TEST(Channel, BatchReceiveKeepsToItsLimitAndWaitsForTheFirstItem) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(16);
  std::vector<std::size_t> sizes;
  run_all(
      io,
      [&](Receiver<int> rx) -> asio::awaitable<void> {
        std::vector<int> batch;
        // Parked on an empty channel: woken by the first send, it also takes what came after it.
        while (co_await rx.recv_batch(batch, 4)) {
          sizes.push_back(batch.size());
          batch.clear();
        }
      }(std::move(rx)),
      [](Sender<int> tx) -> asio::awaitable<void> {
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(co_await tx.send(i));
      }(std::move(tx)));
  std::size_t total = 0;
  for (auto n : sizes) {
    EXPECT_LE(n, 4u);
    total += n;
  }
  EXPECT_EQ(total, 10u);
  EXPECT_LT(sizes.size(), 10u);  // the sends after the first did not each wake the receiver
}

TEST(Channel, ItemsOutliveManyTripsRoundTheRing) {
  // The buffer is a ring: items that wrap round its end many times keep their order and values.
  auto [tx, rx] = make_channel<std::string>(5);
  std::vector<std::string> got;
  std::vector<std::string> out;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 3; ++i) {
      std::string item =
          std::to_string(round * 3 + i) + std::string(20, 'x');  // past the short-string size
      ASSERT_EQ(tx.try_send(item), Sender<std::string>::TrySend::Sent);
    }
    out.clear();
    EXPECT_EQ(rx.try_receive_all(out, round % 2 ? 2 : 3), round % 2 ? 2u : 3u);
    got.insert(got.end(), out.begin(), out.end());
    if (round % 2) {
      auto last = rx.try_receive();
      ASSERT_TRUE(last);
      got.push_back(*last);
    }
  }
  ASSERT_EQ(got.size(), 120u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(got[i], std::to_string(i) + std::string(20, 'x'));
}
